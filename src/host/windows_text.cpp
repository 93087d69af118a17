// The Windows host layer's texts: UTF-16 and UTF-8, the system's messages, the command line.
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "host/commandline_walk.h"
#include "host/host.h"
#include "host/replace.h"
#include "host/windows_internal.h"

namespace kestrelle::host {
namespace windows {

Failure systemFailure(std::string_view operation, std::string_view path, DWORD code) {
  return fileFailure(operation, path, systemText(code));
}

// Building the message allocates too, so a second std::bad_alloc is caught here and yields a
// Failure without text; leaving a noexcept function by an exception would end the process.
Failure outOfMemory(std::string_view operation, std::string_view path) noexcept {
  try {
    return systemFailure(operation, path, ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::bad_alloc&) {
    return Failure{};
  }
}

Failure inputFailure(DWORD code) noexcept {
  try {
    return Failure{std::string(kStandardInputOperation) + ": " + systemText(code)};
  } catch (const std::bad_alloc&) {
    return Failure{};
  }
}

std::vector<ArgumentSpan> argumentSpans(std::wstring_view commandLine) {
  // The walk of splitCommandLine, keeping where each argument starts and ends instead of its text.
  struct Spans {
    std::vector<ArgumentSpan> all;
    std::size_t start = 0;

    void begin(std::size_t at) { start = at; }
    void text(wchar_t, std::size_t) {}
    // Pairs with the latest begin, so the walk must report each argument's begin before its end.
    void end(std::size_t at) { all.push_back({start, at}); }
  } spans;
  walkCommandLine(commandLine, spans);
  // A member of a local is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(spans.all);
}

// Lossy for ill-formed input: each unpaired surrogate becomes U+FFFD, so a caller who must know
// whether one was there has to look at the UTF-16 text.
std::string toUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  char encoded[4];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = static_cast<std::uint16_t>(text[i]);
    std::uint32_t codePoint = unit;
    // The bound check comes before the look at the next unit; a high surrogate at the very end
    // falls through to the replacement below.
    if (isHighSurrogate(unit) && i + 1 < text.size() &&
        isLowSurrogate(static_cast<std::uint16_t>(text[i + 1]))) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      codePoint = 0xFFFD;
    }
    out.append(encoded, utf8::encode(codePoint, encoded));
  }
  return out;
}

std::wstring toWide(std::string_view text) {
  std::wstring out;
  // Enough for any input: no UTF-8 sequence needs more UTF-16 units than it has bytes (four bytes
  // give two units).
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<wchar_t>(bytes[i]));
      ++i;
      continue;
    }
    const std::size_t length = utf8::sequenceLength(bytes + i, text.size() - i);
    // Only one byte is skipped, so decoding resumes at the very next byte and a valid sequence
    // after a bad byte is kept.
    if (length == 0) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    const std::uint32_t codePoint = utf8::decode(bytes + i, length);
    if (codePoint >= 0x10000) {
      // The reverse of the pairing in toUtf8: 0x1F600 less 0x10000 is 0xF600, whose upper bits
      // 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
      out.push_back(static_cast<wchar_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(codePoint));
    }
    i += length;
  }
  return out;
}

std::string systemText(DWORD code) {
  // US English first, so that messages read the same on every installation that has it; then
  // whatever the system picks when no language is asked for.
  const DWORD languages[] = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
  for (const DWORD language : languages) {
    LPWSTR buffer = nullptr;
    // With ALLOCATE_BUFFER the function stores the address of its own buffer through the pointer
    // argument, hence the cast of &buffer; LocalFree must release it. IGNORE_INSERTS leaves
    // placeholders such as %1 as they are, since no arguments are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
      if (buffer != nullptr) LocalFree(buffer);
      continue;
    }
    std::wstring_view message(buffer, length);
    // System messages usually end in a line break, which would split the single line they are
    // quoted in.
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) {
      message.remove_suffix(1);
    }
    std::string text = toUtf8(message);
    // `message` views this buffer, so it may be freed only after the conversion has copied the
    // text.
    LocalFree(buffer);
    return text;
  }
  // Reached when neither language yields a text; the decimal code still identifies the error.
  return std::string(kNoMessagePrefix) + std::to_string(code);
}

}  // namespace windows

std::string systemErrorText(SystemError error) {
  return windows::systemText(static_cast<DWORD>(error));
}

std::vector<std::string> commandLineArguments(int, char**) {
  // The C runtime's argv has passed through the ANSI code page; the wide command line has not.
  return splitCommandLine(windows::toUtf8(GetCommandLineW()));
}

// Works on the wide command line because toUtf8 has already turned unpaired surrogates into U+FFFD
// in the arguments the program receives. An index past the last argument answers false.
bool argumentHasUnpairedSurrogate(std::size_t index) {
  const std::wstring_view line = GetCommandLineW();
  const std::vector<windows::ArgumentSpan> spans = windows::argumentSpans(line);
  if (index >= spans.size()) return false;
  const std::wstring_view argument =
      line.substr(spans[index].begin, spans[index].end - spans[index].begin);
  for (std::size_t i = 0; i < argument.size(); ++i) {
    const std::uint32_t unit = static_cast<std::uint16_t>(argument[i]);
    if (windows::isHighSurrogate(unit) && i + 1 < argument.size() &&
        windows::isLowSurrogate(static_cast<std::uint16_t>(argument[i + 1]))) {
      // Steps over the low half of a valid pair, which would otherwise count as unpaired on the
      // next turn.
      ++i;
    } else if (windows::isHighSurrogate(unit) || windows::isLowSurrogate(unit)) {
      return true;
    }
  }
  return false;
}

}  // namespace kestrelle::host
