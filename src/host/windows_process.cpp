// The Windows host layer's process: interrupts and the console, the secret on standard input, the
// command line in the process's memory, memory for large buffers, standard output.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/interrupts.h"
#include "host/windows_internal.h"

// After windows.h (from windows_internal.h): the process's own parameter block.
#include <winternl.h>

namespace kestrelle::host {
namespace windows {
namespace {

// --- Interrupts ----------------------------------------------------------------------------------

// What an interrupt must undo, kept where the console's control handler finds it without
// allocating. The handler runs on a thread of its own: it takes the lock and never gives it back,
// so the main thread holds the lock over every step that must not be cut short (changing what is
// kept here, overwriting a file, the swap).
struct InterruptState {
  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<bool> pending{false};
  bool haveFile = false;
  wchar_t file[kLongestPath + 1] = {};
  bool haveConsole = false;
  HANDLE console = nullptr;
  DWORD consoleMode = 0;
};
InterruptState interrupts;

// How many holds are open: only the outermost takes and gives back the lock.
int holdDepth = 0;

}  // namespace

void rememberForInterrupt(std::wstring_view file) {
  const InterruptHold hold;
  if (file.size() > kLongestPath) return;
  std::memcpy(interrupts.file, file.data(), file.size() * sizeof(wchar_t));
  interrupts.file[file.size()] = L'\0';
  interrupts.haveFile = true;
}

void forgetForInterrupt() {
  const InterruptHold hold;
  interrupts.haveFile = false;
}

void rememberConsole(HANDLE console, DWORD mode) {
  const InterruptHold hold;
  interrupts.console = console;
  interrupts.consoleMode = mode;
  interrupts.haveConsole = true;
}

void forgetConsole() {
  const InterruptHold hold;
  interrupts.haveConsole = false;
}

namespace {

// How long a console read that Ctrl+C cut short waits for the handler, which the system starts on
// a thread of its own a moment later.
constexpr DWORD kInterruptArrivalMilliseconds = 2000;

// After a console read that Ctrl+C cut short: the handler ends the process, and this thread must
// not carry on meanwhile (it would report an empty line).
void awaitInterrupt() {
  for (DWORD waited = 0; waited < kInterruptArrivalMilliseconds; waited += 10) {
    if (interrupts.pending.load()) Sleep(INFINITE);
    Sleep(10);
  }
}

// --- The secret on standard input ----------------------------------------------------------------

// The console's echo off while it lives, and the mode it had back afterwards, however the read
// ends; an interrupt meanwhile puts the mode back too.
class QuietConsole {
 public:
  QuietConsole(HANDLE input, DWORD mode) : input_(input), mode_(mode) {
    rememberConsole(input, mode);
    const DWORD quiet = (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                        ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
    if (!SetConsoleMode(input, quiet)) {
      error_ = GetLastError();
      forgetConsole();
    }
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
  ~QuietConsole() {
    if (error_ != 0) return;
    const InterruptHold hold;
    SetConsoleMode(input_, mode_);
    forgetConsole();
  }

  // 0 when the echo is off.
  DWORD error() const { return error_; }

 private:
  HANDLE input_;
  DWORD mode_;
  DWORD error_ = 0;
};

// One line typed on the console, not shown.
Result<std::string> readConsoleLine(HANDLE input, DWORD mode) {
  std::wstring line;
  DWORD error = 0;
  {
    QuietConsole quiet(input, mode);
    if (quiet.error() != 0) return inputFailure(quiet.error());
    wchar_t buffer[256];
    for (;;) {
      DWORD got = 0;
      SetLastError(0);
      const bool read =
          ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &got, nullptr);
      const DWORD readError = GetLastError();
      if (readError == ERROR_OPERATION_ABORTED && (!read || got == 0)) awaitInterrupt();
      if (!read) {
        error = readError;
        break;
      }
      if (got == 0) break;
      line.append(buffer, got);
      SecureZeroMemory(buffer, sizeof buffer);
      if (line.find(L'\n') != std::wstring::npos) break;
    }
  }
  // The line ends at its line end; Ctrl+Z ends the input where it stands.
  std::size_t length = line.find_first_of(L"\r\n\x1a");
  if (length == std::wstring::npos) length = line.size();
  std::string secret = toUtf8(std::wstring_view(line).substr(0, length));
  SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  if (error != 0) return inputFailure(error);
  return secret;
}

Result<std::string> readSecret() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)) {
    return readConsoleLine(input, mode);
  }
  std::string secret;
  char buffer[kCopyChunk];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(input, buffer, kCopyChunk, &got, nullptr)) {
      const DWORD error = GetLastError();
      // A pipe whose writer has gone has simply ended.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
      return inputFailure(error);
    }
    if (got == 0) break;
    secret.append(buffer, got);
  }
  if (secret.size() >= 2 && secret.compare(secret.size() - 2, 2, "\r\n") == 0) {
    secret.resize(secret.size() - 2);
  } else if (!secret.empty() && secret.back() == '\n') {
    secret.pop_back();
  }
  return secret;
}

// --- The command line in the process's memory ----------------------------------------------------

// Replaces argument `index` of the command line in `text` (of `length` units, terminated) with
// one character, moving the rest up and clearing what is left behind. Returns the new length, or
// the old one when the argument is not there.
std::size_t concealIn(wchar_t* text, std::size_t length, std::size_t index) {
  const std::wstring_view line(text, length);
  const std::vector<ArgumentSpan> spans = argumentSpans(line);
  // The same rules as the arguments that the run took, or nothing is touched.
  if (index >= spans.size() || splitCommandLine(toUtf8(line)).size() != spans.size()) {
    return length;
  }
  const ArgumentSpan span = spans[index];
  text[span.begin] = kConcealedArgument;
  const std::size_t rest = length - span.end;
  std::memmove(text + span.begin + 1, text + span.end, rest * sizeof(wchar_t));
  const std::size_t newLength = span.begin + 1 + rest;
  SecureZeroMemory(text + newLength, (length - newLength) * sizeof(wchar_t));
  return newLength;
}

// The same for the ANSI copy, where it holds exactly the wide text (only ASCII): a character may
// take several bytes in other code pages, and then the place is not known for sure.
void concealInAnsiCopy(char* ansi, std::wstring_view wideBefore, std::size_t index) {
  const std::size_t length = std::strlen(ansi);
  if (length != wideBefore.size()) return;
  std::wstring wide(length, L'\0');
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(ansi[i]);
    if (byte >= 0x80 || static_cast<wchar_t>(byte) != wideBefore[i]) return;
    wide[i] = static_cast<wchar_t>(byte);
  }
  const std::size_t newLength = concealIn(wide.data(), length, index);
  for (std::size_t i = 0; i < newLength; ++i) ansi[i] = static_cast<char>(wide[i]);
  SecureZeroMemory(ansi + newLength, length - newLength);
  SecureZeroMemory(wide.data(), length * sizeof(wchar_t));
}

// The process's own parameter block, found the way a debugger finds another process's.
PEB* processBlock() {
  using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  if (query == nullptr) return nullptr;
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  if (query(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, &size) != 0) {
    return nullptr;
  }
  return basic.PebBaseAddress;
}

void conceal(std::size_t index) {
  // What other programs read as this process's command line: the parameter block's copy.
  PEB* block = processBlock();
  if (block == nullptr || block->ProcessParameters == nullptr) return;
  UNICODE_STRING& commandLine = block->ProcessParameters->CommandLine;
  if (commandLine.Buffer == nullptr) return;
  const std::size_t length = commandLine.Length / sizeof(wchar_t);
  std::wstring before(commandLine.Buffer, length);
  const std::size_t newLength = concealIn(commandLine.Buffer, length, index);
  commandLine.Length = static_cast<USHORT>(newLength * sizeof(wchar_t));

  // The system may hand out copies of its own.
  wchar_t* wideCopy = GetCommandLineW();
  if (wideCopy != nullptr && wideCopy != commandLine.Buffer) {
    (void)concealIn(wideCopy, std::wcslen(wideCopy), index);
  }
  char* ansiCopy = GetCommandLineA();
  if (ansiCopy != nullptr) concealInAnsiCopy(ansiCopy, before, index);
  SecureZeroMemory(before.data(), before.size() * sizeof(wchar_t));
}

// --- The process ---------------------------------------------------------------------------------

// Ctrl+C, Ctrl+Break and a closing console: the run's temporary file or backup goes, the console
// echoes again, and the process ends as Ctrl+C ends it.
BOOL WINAPI onConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  interrupts.pending.store(true);
  AcquireSRWLockExclusive(&interrupts.lock);
  if (interrupts.haveFile) DeleteFileW(interrupts.file);
  if (interrupts.haveConsole) SetConsoleMode(interrupts.console, interrupts.consoleMode);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// A crash ends the process at once, before the system can write its memory, which holds the
// secret, to a crash report.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

SystemCalls realSystemCalls() {
  return SystemCalls{&CreateFileW, &WriteFile, &FlushFileBuffers, &CloseHandle, &ReplaceFileW,
                     &MoveFileExW, &Sleep,     &GetTickCount64};
}

SystemCalls& systemCalls() {
  static SystemCalls calls = realSystemCalls();
  return calls;
}

BOOL WINAPI consoleControlHandler(DWORD event) {
  return onConsoleControl(event);
}

}  // namespace windows

void holdInterrupts() {
  if (windows::holdDepth++ == 0) AcquireSRWLockExclusive(&windows::interrupts.lock);
}

void releaseInterrupts() {
  if (--windows::holdDepth != 0) return;
  ReleaseSRWLockExclusive(&windows::interrupts.lock);
  // An interrupt that came meanwhile ends the process now: the handler waits for the lock, and
  // this thread must not carry on.
  if (windows::interrupts.pending.load()) Sleep(INFINITE);
}

void prepareProcess() {
  // A drive that is not ready must fail the open, not stop the run with a dialog box; nor does a
  // crash wait for one.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(&windows::onUnhandledException);
  SetConsoleCtrlHandler(&windows::onConsoleControl, TRUE);
}

void concealArgument(int, char**, std::size_t index) {
  try {
    windows::conceal(index);
  } catch (const std::bad_alloc&) {
    // Concealing is a precaution; without memory for it the run goes on as it is.
  }
}

Result<std::string> readSecretFromStandardInput() {
  try {
    return windows::readSecret();
  } catch (const std::bad_alloc&) {
    return windows::inputFailure(ERROR_NOT_ENOUGH_MEMORY);
  }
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

// Buffers are not carved out of shared regions here, so there is nothing to hand on; and the
// size a buffer is given back with tells how it was taken, so it stays.
bool shrinkLargeBuffer(void*, std::size_t, std::size_t) {
  return false;
}

bool extendLargeBuffer(void*, std::size_t, std::size_t) {
  return false;
}

void prepareLargeBuffer(void*, std::size_t, PrepareOrder) {
  // Memory is made ready where it is first used; the helper is measured only on Linux.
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
  try {
    // A console shows characters, whatever its code page.
    const std::wstring wide = windows::toWide(text);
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
  } catch (const std::bad_alloc&) {
    // Without memory for the wide text, the message is lost as on a refusing output.
  }
}

}  // namespace kestrelle::host
