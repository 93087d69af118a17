// The host layer on Windows: the wide-character system calls behind the UTF-8 interface.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_contents.h"
#include "host.h"
#include "utf8.h"
#include "windows_detail.h"

namespace kestrelle::host {
namespace windows {
namespace {

// Texts that the layer itself puts in a failure, in place of the system's message.
constexpr std::string_view kDirectoryText = "is a directory";
constexpr std::string_view kNoMessagePrefix = "winapi error #";

// Buffers this large come straight from the system, so that they go back to it whole when freed.
constexpr std::size_t kMappedBufferThreshold = std::size_t{1} << 20;

// One read or write moves at most this much, well inside what a DWORD count can hold.
constexpr DWORD kTransferChunk = DWORD{1} << 30;

// The temporary file stands beside the target under a short fixed prefix and a random tail.
constexpr std::wstring_view kTemporaryNamePrefix = L".kestrelle.";
constexpr std::size_t kTemporaryNameRandomLength = 6;
constexpr int kTemporaryNameAttempts = 100;

// Indexers and virus scanners open a freshly written file for a moment; the swap waits this long
// for them before it gives up.
constexpr ULONGLONG kReplaceRetryMilliseconds = 1000;
constexpr DWORD kFirstRetryPause = 10;
constexpr DWORD kLongestRetryPause = 200;

// The attributes of the target that its replacement takes over.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool isHighSurrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

Failure fileFailure(std::string_view operation, const std::string& path, DWORD code) {
  return Failure{std::string(operation) + " " + path + ": " + systemText(code)};
}

bool startsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A path that already says how the system must take it (\\?\ or \\.\) is never rewritten.
bool hasDevicePrefix(std::wstring_view path) {
  return startsWith(path, L"\\\\?\\") || startsWith(path, L"\\\\.\\");
}

std::wstring fullPathName(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return {};
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return {};
  full.resize(length);
  return full;
}

// An absolute path in the form that the system takes at any length, when it is too long for the
// classic limit; shorter ones stay as they are.
std::wstring longFormIfNeeded(const std::wstring& full) {
  if (full.size() < MAX_PATH || hasDevicePrefix(full)) return full;
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The path to hand to the system: the user's own while it resolves within the classic length
// limit (so that relative paths and device names mean what they always mean), else the
// absolute long form.
std::wstring systemPath(const std::wstring& path) {
  if (hasDevicePrefix(path)) return path;
  const std::wstring full = fullPathName(path);
  if (full.size() < MAX_PATH) return path;
  return longFormIfNeeded(full);
}

// Writes every byte at the current position; returns 0 or the error code of the failed write.
DWORD writeAll(HANDLE file, std::string_view bytes) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = left < kTransferChunk ? static_cast<DWORD>(left) : kTransferChunk;
    DWORD written = 0;
    if (!systemCalls().writeFile(file, next, chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    next += written;
    left -= written;
  }
  return 0;
}

// A security descriptor that admits only the current user and inherits nothing from the folder:
// the temporary file holds the client secret until it takes the target's place, and with it the
// target's access rules.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool haveUser =
        size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!haveUser) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

std::wstring randomTail(int attempt) {
  constexpr std::wstring_view alphabet = L"0123456789abcdefghijklmnopqrstuvwxyz";
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  std::uint64_t state = static_cast<std::uint64_t>(counter.QuadPart) ^
                        (std::uint64_t{GetCurrentProcessId()} << 32) ^
                        (static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15u);
  // splitmix64: every bit of the seed reaches every character.
  state += 0x9E3779B97F4A7C15u;
  state = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9u;
  state = (state ^ (state >> 27)) * 0x94D049BB133111EBu;
  state ^= state >> 31;
  std::wstring tail;
  for (std::size_t i = 0; i < kTemporaryNameRandomLength; ++i) {
    tail.push_back(alphabet[state % alphabet.size()]);
    state /= alphabet.size();
  }
  return tail;
}

// The file's real place, with every link on the way resolved, in the long form.
std::wstring finalPathName(HANDLE file) {
  const DWORD needed = GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED);
  if (needed == 0) return {};
  std::wstring name(needed, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file, name.data(), needed, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= needed) return {};
  name.resize(length);
  return name;
}

// The errors that a scanner or indexer holding either file for a moment causes.
bool isPassingHold(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

DWORD replaceWithRetries(const std::wstring& replaced, const std::wstring& replacement) {
  SystemCalls& calls = systemCalls();
  const ULONGLONG start = calls.tickCount();
  DWORD pause = kFirstRetryPause;
  for (;;) {
    if (calls.replaceFile(replaced.c_str(), replacement.c_str(), nullptr, 0, nullptr, nullptr)) {
      return 0;
    }
    const DWORD error = GetLastError();
    const ULONGLONG elapsed = calls.tickCount() - start;
    if (!isPassingHold(error) || elapsed >= kReplaceRetryMilliseconds) return error;
    const ULONGLONG left = kReplaceRetryMilliseconds - elapsed;
    calls.sleep(pause < left ? pause : static_cast<DWORD>(left));
    pause = pause * 2 < kLongestRetryPause ? pause * 2 : kLongestRetryPause;
  }
}

// Rewrites the file through the handle already open on it. Used where a swap would change what the
// path is (a file with other hard links, a device or pipe) or cannot be made (no temporary file
// may be created beside the target).
Result<void> rewriteInPlace(const std::string& path, HANDLE file, bool onDisk,
                            std::string_view bytes) {
  SystemCalls& calls = systemCalls();
  auto fail = [&](DWORD error) {
    calls.closeHandle(file);
    return fileFailure("write", path, error);
  };
  if (onDisk) {
    // Claim the space first, so that a full disk is found before the old contents are touched.
    LARGE_INTEGER current{};
    if (GetFileSizeEx(file, &current) &&
        bytes.size() > static_cast<std::uint64_t>(current.QuadPart)) {
      LARGE_INTEGER end{};
      end.QuadPart = static_cast<LONGLONG>(bytes.size());
      if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
        return fail(GetLastError());
      }
    }
    const LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return fail(GetLastError());
  }
  if (const DWORD error = writeAll(file, bytes); error != 0) return fail(error);
  if (onDisk && (!SetEndOfFile(file) || !calls.flushFileBuffers(file))) {
    return fail(GetLastError());
  }
  if (!calls.closeHandle(file)) return fileFailure("close", path, GetLastError());
  return {};
}

}  // namespace

std::string toUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  char encoded[4];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = static_cast<std::uint16_t>(text[i]);
    std::uint32_t codePoint = unit;
    if (isHighSurrogate(unit) && i + 1 < text.size() &&
        isLowSurrogate(static_cast<std::uint16_t>(text[i + 1]))) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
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
    if (length == 0) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    const std::uint32_t codePoint = utf8::decode(bytes + i, length);
    if (codePoint >= 0x10000) {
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
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
      if (buffer != nullptr) LocalFree(buffer);
      continue;
    }
    std::wstring_view message(buffer, length);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) {
      message.remove_suffix(1);
    }
    std::string text = toUtf8(message);
    LocalFree(buffer);
    return text;
  }
  return std::string(kNoMessagePrefix) + std::to_string(code);
}

SystemCalls realSystemCalls() {
  return SystemCalls{&CreateFileW, &WriteFile, &FlushFileBuffers, &CloseHandle, &ReplaceFileW,
                     &MoveFileExW, &Sleep,     &GetTickCount64};
}

SystemCalls& systemCalls() {
  static SystemCalls calls = realSystemCalls();
  return calls;
}

}  // namespace windows

using windows::fileFailure;
using windows::rewriteInPlace;
using windows::SystemCalls;
using windows::systemCalls;
using windows::systemPath;
using windows::toWide;

void prepareProcess() {
  // A drive that is not ready must fail the open, not stop the run with a dialog box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::vector<std::string> commandLineArguments(int, char**) {
  // The C runtime's argv has passed through the ANSI code page; the wide command line has not.
  return splitCommandLine(windows::toUtf8(GetCommandLineW()));
}

void* allocateLargeBuffer(std::size_t bytes) {
  if (bytes >= windows::kMappedBufferThreshold) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  }
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void releaseLargeBuffer(void* memory, std::size_t bytes) {
  if (bytes >= windows::kMappedBufferThreshold) {
    VirtualFree(memory, 0, MEM_RELEASE);
  } else {
    std::free(memory);
  }
}

void prepareLargeBuffer(void*, std::size_t, PrepareOrder) {
  // Memory is made ready where it is first used; the helper is measured only on Linux.
}

Result<FileContents> readWholeFile(const std::string& path) {
  // The empty path names no file; asking the system would only resolve it against something.
  if (path.empty()) return fileFailure("open", path, ERROR_FILE_NOT_FOUND);
  const std::wstring name = systemPath(toWide(path));
  // Backup semantics let a directory open too, so that it fails at the first read.
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fileFailure("open", path, GetLastError());

  std::size_t capacity = 64 * 1024;
  LARGE_INTEGER fileSize{};
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &fileSize) &&
      fileSize.QuadPart >= 0 && static_cast<std::uint64_t>(fileSize.QuadPart) < SIZE_MAX) {
    // One byte more than the size, so that the read that finds the end needs no larger buffer.
    capacity = static_cast<std::size_t>(fileSize.QuadPart) + 1;
  }
  FileContents contents;
  DWORD readError = 0;
  auto readChunk = [file, &readError](char* into, std::size_t most) -> std::ptrdiff_t {
    const DWORD want =
        most < windows::kTransferChunk ? static_cast<DWORD>(most) : windows::kTransferChunk;
    DWORD got = 0;
    if (ReadFile(file, into, want, &got, nullptr)) return static_cast<std::ptrdiff_t>(got);
    readError = GetLastError();
    // A pipe whose writer has gone has simply ended.
    if (readError == ERROR_BROKEN_PIPE || readError == ERROR_HANDLE_EOF) return 0;
    return -1;
  };
  const ReadEnd end = readToEnd(capacity, readChunk, contents);
  CloseHandle(file);
  if (end == ReadEnd::outOfMemory) return fileFailure("read", path, ERROR_NOT_ENOUGH_MEMORY);
  if (end == ReadEnd::failed) return fileFailure("read", path, readError);
  return contents;
}

Result<void> replaceFileContents(const std::string& path, std::string_view bytes) {
  if (path.empty()) return fileFailure("open", path, ERROR_FILE_NOT_FOUND);
  SystemCalls& calls = systemCalls();
  const std::wstring wide = toWide(path);
  const std::wstring name = systemPath(wide);

  // Opening the target for writing first (without truncating it) makes the system check the
  // caller's right to change this very file, and finds a directory, before anything is written.
  // A read-only file fails here; its attribute is never cleared.
  HANDLE target = calls.createFile(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (target == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Failure{"open " + path + ": " + std::string(windows::kDirectoryText)};
    }
    return fileFailure("open", path, error);
  }
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;

  const bool onDisk = GetFileType(target) == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!onDisk || !GetFileInformationByHandle(target, &information) ||
      information.nNumberOfLinks != 1) {
    return rewriteInPlace(path, target, onDisk, bytes);
  }

  // The swap works on the file's real place, so that a link on the way stays a link and the
  // temporary file lands on the file's own volume; the full path serves where the system cannot
  // name that place.
  std::wstring replaced = windows::finalPathName(target);
  if (replaced.empty()) replaced = windows::longFormIfNeeded(windows::fullPathName(wide));
  const std::size_t separator = replaced.find_last_of(L'\\');
  if (replaced.empty() || separator == std::wstring::npos) {
    return rewriteInPlace(path, target, onDisk, bytes);
  }
  const std::wstring folder = replaced.substr(0, separator + 1);

  windows::OwnerOnlySecurity security;
  if (security.attributes() == nullptr) return rewriteInPlace(path, target, onDisk, bytes);
  std::wstring temporaryName;
  HANDLE temporary = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < windows::kTemporaryNameAttempts; ++attempt) {
    temporaryName = windows::longFormIfNeeded(folder + std::wstring(windows::kTemporaryNamePrefix) +
                                              windows::randomTail(attempt));
    temporary = calls.createFile(temporaryName.c_str(), GENERIC_WRITE, 0, security.attributes(),
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (temporary != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  // A folder that refuses new files still lets the file be rewritten where it is.
  if (temporary == INVALID_HANDLE_VALUE) return rewriteInPlace(path, target, onDisk, bytes);
  // The swap needs the target free of this process's own handle.
  CloseHandle(target);

  auto abandon = [&](std::string_view operation, DWORD error) {
    if (temporary != INVALID_HANDLE_VALUE) calls.closeHandle(temporary);
    DeleteFileW(temporaryName.c_str());
    // A file that this run created is taken away again, so that the folder is as it was.
    if (created) DeleteFileW(replaced.c_str());
    return fileFailure(operation, path, error);
  };
  if (const DWORD error = windows::writeAll(temporary, bytes); error != 0) {
    return abandon("write", error);
  }
  // Swap only after every byte is on disk, so that a crash leaves the old file or the new one.
  if (!calls.flushFileBuffers(temporary)) return abandon("write", GetLastError());
  if (!calls.closeHandle(temporary)) {
    const DWORD error = GetLastError();
    temporary = INVALID_HANDLE_VALUE;
    return abandon("close", error);
  }
  temporary = INVALID_HANDLE_VALUE;
  // The swap carries these over by itself on Windows, but not on every system that runs Windows
  // programs; set on the new file beforehand they survive the swap either way.
  const DWORD keptAttributes = information.dwFileAttributes & windows::kKeptAttributes;
  if (keptAttributes != 0) (void)SetFileAttributesW(temporaryName.c_str(), keptAttributes);

  // The system's swap keeps the target's access rules, attributes and streams.
  DWORD error = windows::replaceWithRetries(replaced, temporaryName);
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_FILE_NOT_FOUND) {
    // The target is gone (the swap removed it and could not move the new file in, or another
    // program deleted it meanwhile): the new file takes the free name.
    error = calls.moveFileEx(temporaryName.c_str(), replaced.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                ? 0
                : GetLastError();
  }
  if (error != 0) return abandon("write", error);
  return {};
}

// The swap-based rewrite needs the whole text first: here the contents are made in memory.
Result<void> replaceFileContents(const std::string& path, ContentProducer producer) {
  std::string made;
  auto append = [&made](std::string_view bytes) {
    made.append(bytes);
    return true;
  };
  if (!producer(append)) return {};
  return replaceFileContents(path, made);
}

void writeToStandardOutput(std::string_view text) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (!GetConsoleMode(output, &mode)) {
    // A file or a pipe gets the UTF-8 bytes as they are.
    (void)windows::writeAll(output, text);
    return;
  }
  // A console shows characters, whatever its code page.
  const std::wstring wide = toWide(text);
  const wchar_t* next = wide.data();
  std::size_t left = wide.size();
  constexpr std::size_t kConsoleChunk = 8192;
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(left < kConsoleChunk ? left : kConsoleChunk);
    // A surrogate pair must not be cut between two writes.
    if (chunk < left && windows::isHighSurrogate(static_cast<std::uint16_t>(next[chunk - 1]))) {
      --chunk;
    }
    DWORD written = 0;
    if (!WriteConsoleW(output, next, chunk, &written, nullptr) || written == 0) return;
    next += written;
    left -= written;
  }
}

}  // namespace kestrelle::host
