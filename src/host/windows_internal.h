// What the Windows host layer's files share: limits and names, the owner of a handle, whole
// writes, failure texts, and what an interrupt must undo. Inside the host layer only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "host/file_failure.h"
#include "host/windows_detail.h"

namespace kestrelle::host::windows {

constexpr std::string_view kNoMessagePrefix = "winapi error #";
constexpr std::string_view kStandardInputOperation = "read standard input";

// Buffers this large come straight from the system, so that they go back to it whole when freed.
constexpr std::size_t kMappedBufferThreshold = std::size_t{1} << 20;

// One read or write moves at most this much, well inside what a DWORD count can hold.
constexpr DWORD kTransferChunk = DWORD{1} << 30;

// Copies between a file and its backup go through a buffer of this size on the stack.
constexpr DWORD kCopyChunk = 64 * 1024;

// The temporary file stands beside the target under a short fixed prefix and a random tail; so
// does the copy of the old bytes kept while a file is rewritten where it is, or it goes to the
// user's temporary folder when the file's folder takes no new file.
constexpr std::wstring_view kTemporaryNamePrefix = L".kestrelle.";
constexpr std::wstring_view kBackupNamePrefix = L".kestrelle-backup.";
constexpr std::wstring_view kOwnBackupNamePrefix = L"kestrelle-backup.";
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

// The longest path the system takes, in UTF-16 units, and its terminator.
constexpr std::size_t kLongestPath = 32767;

// What the concealed argument reads as afterwards.
constexpr wchar_t kConcealedArgument = L'*';

// Every share mode: the layer's own handles never stand in another program's way.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline bool isHighSurrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool isLowSurrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

inline bool startsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A path that already says how the system must take it (\\?\ or \\.\) is never rewritten.
inline bool hasDevicePrefix(std::wstring_view path) {
  return startsWith(path, L"\\\\?\\") || startsWith(path, L"\\\\.\\");
}

// An absolute path in the form that the system takes at any length, when it is too long for the
// classic limit; shorter ones stay as they are.
inline std::wstring longFormIfNeeded(const std::wstring& full) {
  if (full.size() < MAX_PATH || hasDevicePrefix(full)) return full;
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// "<operation> <path>: <the system's text for code>".
Failure systemFailure(std::string_view operation, std::string_view path, DWORD code);
// The failure for memory that ran out. Building its text needs a little memory too; when even that
// is missing the text stays empty, but nothing is thrown.
Failure outOfMemory(std::string_view operation, std::string_view path) noexcept;
// "read standard input: <the system's text for code>".
Failure inputFailure(DWORD code) noexcept;

// Owns one handle of the system; closes it through the table of calls, so that a test can make
// the close fail.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { (void)close(); }

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  void reset(HANDLE handle) {
    (void)close();
    handle_ = handle;
  }
  // 0, or the error code of a close that failed.
  DWORD close() {
    if (!valid()) return 0;
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    return systemCalls().closeHandle(handle) ? 0 : GetLastError();
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Writes every byte at the current position; returns 0 or the error code of the failed write.
inline DWORD writeAll(HANDLE file, std::string_view bytes) {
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

// The file that an interrupt removes, from just before it exists until it is forgotten (a name
// too long to keep is left to the run's own clean-up); and the console mode it puts back.
void rememberForInterrupt(std::wstring_view file);
void forgetForInterrupt();
void rememberConsole(HANDLE console, DWORD mode);
void forgetConsole();

}  // namespace kestrelle::host::windows
