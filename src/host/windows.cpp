// The host layer on Windows: the wide-character system calls behind the UTF-8 interface.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commandline_walk.h"
#include "file_contents.h"
#include "file_failure.h"
#include "host.h"
#include "utf8.h"
#include "windows_detail.h"

// After windows.h (from windows_detail.h): the process's own parameter block.
#include <winternl.h>

namespace kestrelle::host {

// The file as the lookup found it: where it is, what it is, and the folder it is in, held open so
// that the folder cannot be renamed or removed (and another put in its place) during the run.
struct FileHandles {
  FileHandles() = default;
  FileHandles(const FileHandles&) = delete;
  FileHandles& operator=(const FileHandles&) = delete;
  ~FileHandles() {
    if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
  }

  // A disk file (not a directory): anything else is never written.
  bool regularFile = false;
  // The file's real place in the long form (every link on the way resolved), and its folder
  // with the trailing separator.
  std::wstring finalPath;
  std::wstring folderPath;
  windows::FileIdentity identity{};
  HANDLE folder = INVALID_HANDLE_VALUE;
};

ConfigFile::ConfigFile() = default;
ConfigFile::ConfigFile(ConfigFile&& other) noexcept = default;
ConfigFile& ConfigFile::operator=(ConfigFile&& other) noexcept = default;
ConfigFile::~ConfigFile() = default;

namespace windows {
namespace {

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

bool isHighSurrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

Failure systemFailure(std::string_view operation, std::string_view path, DWORD code) {
  return fileFailure(operation, path, systemText(code));
}

// The failure for memory that ran out. Building its text needs a little memory too; when even that
// is missing the text stays empty, but nothing is thrown.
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

// The file's identity, from the 128-bit number where the system has it, else from the 64-bit
// index (the same choice for every file of a volume, so that two identities compare).
FileIdentity identityOf(HANDLE file, const BY_HANDLE_FILE_INFORMATION& information) {
  FileIdentity identity{};
  FILE_ID_INFO wide{};
  if (GetFileInformationByHandleEx(file, FileIdInfo, &wide, sizeof wide)) {
    identity.volume = wide.VolumeSerialNumber;
    static_assert(sizeof identity.number == sizeof wide.FileId.Identifier);
    std::memcpy(identity.number, wide.FileId.Identifier, sizeof identity.number);
    return identity;
  }
  identity.volume = information.dwVolumeSerialNumber;
  const ULONGLONG index =
      (ULONGLONG{information.nFileIndexHigh} << 32) | ULONGLONG{information.nFileIndexLow};
  std::memcpy(identity.number, &index, sizeof index);
  return identity;
}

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

DWORD seekToStart(HANDLE file) {
  const LARGE_INTEGER start{};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ? 0 : GetLastError();
}

// Makes `to` hold exactly the bytes of `from`, both from their start, and flushes it.
DWORD copyContents(HANDLE from, HANDLE to) {
  if (const DWORD error = seekToStart(from); error != 0) return error;
  if (const DWORD error = seekToStart(to); error != 0) return error;
  char buffer[kCopyChunk];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buffer, kCopyChunk, &got, nullptr)) return GetLastError();
    if (got == 0) break;
    if (const DWORD error = writeAll(to, std::string_view(buffer, got)); error != 0) return error;
  }
  if (!SetEndOfFile(to)) return GetLastError();
  return systemCalls().flushFileBuffers(to) ? 0 : GetLastError();
}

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

// Holds interrupts off while it lives. An interrupt that came meanwhile ends the process as soon
// as the hold ends: the thread that held it waits there for the handler.
class InterruptHold {
 public:
  InterruptHold() { AcquireSRWLockExclusive(&interrupts.lock); }
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
  ~InterruptHold() {
    ReleaseSRWLockExclusive(&interrupts.lock);
    if (interrupts.pending.load()) Sleep(INFINITE);
  }

  // The file that an interrupt removes; a name too long to keep is left to the run's own clean-up.
  void keepFile(std::wstring_view name) {
    if (name.size() > kLongestPath) return;
    std::memcpy(interrupts.file, name.data(), name.size() * sizeof(wchar_t));
    interrupts.file[name.size()] = L'\0';
    interrupts.haveFile = true;
  }
  void forgetFile() { interrupts.haveFile = false; }
  void keepConsole(HANDLE console, DWORD mode) {
    interrupts.console = console;
    interrupts.consoleMode = mode;
    interrupts.haveConsole = true;
  }
  void forgetConsole() { interrupts.haveConsole = false; }
};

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

// --- New files beside the target -----------------------------------------------------------------

// A security descriptor that admits only the current user and inherits nothing from the folder:
// the temporary file holds the client secret until it takes the target's place, and with it the
// target's access rules; the backup holds the old one.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      error_ = GetLastError();
      return;
    }
    DWORD size = 0;
    (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool haveUser =
        size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    if (!haveUser) error_ = GetLastError();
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
      error_ = GetLastError();
      return;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    error_ = 0;
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // 0 when the descriptor is ready.
  DWORD error() const { return error_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  DWORD error_ = ERROR_INVALID_SECURITY_DESCR;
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

// A file that this run made and that goes away again unless it is kept: an interrupt removes it
// too, from the moment it exists.
class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    if (!live_) return;
    InterruptHold hold;
    discard(hold);
  }

  // Makes a new file named `prefix` and a random tail. Returns 0 or the error of the last try.
  DWORD create(const std::wstring& prefix, SECURITY_ATTRIBUTES* security) {
    SystemCalls& calls = systemCalls();
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      std::wstring name = longFormIfNeeded(prefix + randomTail(attempt));
      InterruptHold hold;
      // Shared for deletion, so that an interrupt can remove it while it is open.
      const HANDLE file =
          calls.createFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, security,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        handle_.reset(file);
        name_ = std::move(name);
        hold.keepFile(name_);
        live_ = true;
        return 0;
      }
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return error;
    }
    return ERROR_FILE_EXISTS;
  }

  HANDLE handle() const { return handle_.get(); }
  const std::wstring& name() const { return name_; }
  // 0, or the error code of a close that failed.
  DWORD close() { return handle_.close(); }

  // Removes the file.
  void discard(InterruptHold& hold) {
    (void)handle_.close();
    DeleteFileW(name_.c_str());
    hold.forgetFile();
    live_ = false;
  }
  // The file stays, under its name or under the one it was moved to.
  void keep(InterruptHold& hold) {
    (void)handle_.close();
    hold.forgetFile();
    live_ = false;
  }

 private:
  Handle handle_;
  std::wstring name_;
  bool live_ = false;
};

// --- Replacing -----------------------------------------------------------------------------------

// What the file's name holds at the moment it is looked at.
enum class NameHolds { theFileRead, nothing, aDirectory, notAFile, anotherFile };
struct NameCheck {
  NameHolds holds;
  DWORD error;
};

// Looks at what the name now holds, without following a link that may have been put there.
NameCheck checkName(const FileHandles& handles) {
  Handle probe(systemCalls().createFile(
      handles.finalPath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!probe.valid()) return {NameHolds::nothing, GetLastError()};
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(probe.get(), &information)) {
    return {NameHolds::nothing, GetLastError()};
  }
  const DWORD attributes = information.dwFileAttributes;
  // Before the number: where numbers are used again at once, a directory made in the file's place
  // may get the file's.
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
      FILE_ATTRIBUTE_DIRECTORY) {
    return {NameHolds::aDirectory, 0};
  }
  // A link put at the name is a file of its own, with its own number. (The file read may itself
  // carry a reparse point, as files kept in the cloud or deduplicated do.)
  if (identityOf(probe.get(), information) == handles.identity) {
    return {NameHolds::theFileRead, 0};
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {NameHolds::anotherFile, 0};
  if (GetFileType(probe.get()) != FILE_TYPE_DISK) return {NameHolds::notAFile, 0};
  return {NameHolds::anotherFile, 0};
}

// The failure for a name that no longer holds the file that was read; none when it does.
std::optional<Failure> nameFailure(const std::string& path, NameCheck check) {
  switch (check.holds) {
    case NameHolds::theFileRead:
      return std::nullopt;
    case NameHolds::nothing:
      return systemFailure("open", path, check.error);
    case NameHolds::aDirectory:
      return fileFailure("open", path, kDirectoryText);
    case NameHolds::notAFile:
      return fileFailure("open", path, kNotRegularFileText);
    case NameHolds::anotherFile:
      break;
  }
  return fileFailure("open", path, kReplacedText);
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

std::wstring temporaryFolder() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return {};
  return std::wstring(folder, length);
}

// Overwrites the file from its start with `bytes`, cuts it to their length and flushes it.
DWORD overwrite(HANDLE file, std::string_view bytes) {
  // The space first, so that a full disk is found before the old contents are touched.
  LARGE_INTEGER current{};
  if (!GetFileSizeEx(file, &current)) return GetLastError();
  if (bytes.size() > static_cast<std::uint64_t>(current.QuadPart)) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(bytes.size());
    if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
      return GetLastError();
    }
  }
  if (const DWORD error = seekToStart(file); error != 0) return error;
  if (const DWORD error = writeAll(file, bytes); error != 0) return error;
  if (!SetEndOfFile(file)) return GetLastError();
  return systemCalls().flushFileBuffers(file) ? 0 : GetLastError();
}

// Rewrites the file through the handle open on it, for a file that a swap would take away from
// its other names, or in a folder that takes no new file. The whole new text is made first; the old
// bytes are copied to a backup and flushed before the first of them is overwritten, and put back
// from it when the overwrite fails.
Result<void> rewriteInPlace(const std::string& path, const FileHandles& handles, Handle& target,
                            ContentProducer producer, std::string_view oldBytes,
                            SECURITY_ATTRIBUTES* security) {
  std::string made;
  bool outOfMemory = false;
  // The producer is another module's code: running out of memory goes back to it as a refusal,
  // not as an exception through it.
  auto append = [&made, &outOfMemory](std::string_view bytes) {
    try {
      made.append(bytes);
      return true;
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
      return false;
    }
  };
  const bool produced = producer(append);
  if (outOfMemory) return windows::outOfMemory("write", path);
  if (!produced) return {};
  // Nothing to change: the file keeps its time.
  if (made == oldBytes) return {};

  ScratchFile backup;
  DWORD error = backup.create(handles.folderPath + std::wstring(kBackupNamePrefix), security);
  if (error == ERROR_ACCESS_DENIED) {
    const std::wstring own = temporaryFolder();
    if (!own.empty()) error = backup.create(own + std::wstring(kOwnBackupNamePrefix), security);
  }
  if (error != 0) return systemFailure("write", path, error);
  if (error = copyContents(target.get(), backup.handle()); error != 0) {
    return systemFailure("write", path, error);
  }

  {
    InterruptHold hold;
    error = overwrite(target.get(), made);
    if (error == 0 || copyContents(backup.handle(), target.get()) == 0) {
      backup.discard(hold);
    } else {
      // The file holds part of each: the backup keeps the old bytes.
      backup.keep(hold);
    }
  }
  if (error != 0) return systemFailure("write", path, error);
  if (error = target.close(); error != 0) return systemFailure("close", path, error);
  return {};
}

Result<void> replace(ConfigFile& file, ContentProducer producer) {
  SystemCalls& calls = systemCalls();
  const std::string& path = file.path;
  if (file.handles == nullptr) return systemFailure("open", path, ERROR_INVALID_HANDLE);
  const FileHandles& handles = *file.handles;
  if (!handles.regularFile) return fileFailure("open", path, kNotRegularFileText);

  // The name must still hold the file that was read; then opening it for writing (without
  // creating anything) makes the system check the right to change this very file. A read-only
  // file fails here; its attribute is never cleared.
  if (std::optional<Failure> failure = nameFailure(path, checkName(handles))) {
    return std::move(*failure);
  }
  // Opened as any program opens it, so that a file whose data a filter keeps elsewhere (in the
  // cloud, deduplicated) shows its bytes; what it turns out to be is checked on the handle.
  Handle target(calls.createFile(handles.finalPath.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
  if (!target.valid()) return systemFailure("open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(target.get(), &information)) {
    return systemFailure("open", path, GetLastError());
  }
  if (identityOf(target.get(), information) != handles.identity) {
    return fileFailure("open", path, kReplacedText);
  }

  OwnerOnlySecurity security;
  if (security.error() != 0) return systemFailure("write", path, security.error());
  // A swap would leave the other names with the old contents.
  if (information.nNumberOfLinks > 1) {
    return rewriteInPlace(path, handles, target, producer, file.contents.view(),
                          security.attributes());
  }
  ScratchFile temporary;
  if (const DWORD error = temporary.create(handles.folderPath + std::wstring(kTemporaryNamePrefix),
                                           security.attributes());
      error != 0) {
    if (error == ERROR_ACCESS_DENIED) {
      return rewriteInPlace(path, handles, target, producer, file.contents.view(),
                            security.attributes());
    }
    return systemFailure("write", path, error);
  }
  // The swap needs the target free of this process's own handle.
  (void)target.close();

  DWORD writeError = 0;
  auto sink = [&](std::string_view piece) {
    if (writeError == 0) writeError = writeAll(temporary.handle(), piece);
    return writeError == 0;
  };
  // While the new text is the old one nothing is written; a rerun that changes nothing leaves the
  // file untouched.
  WriteOnceChanged changed(file.contents.view(), sink);
  const bool complete = producer(changed);
  if (writeError == 0) (void)changed.finish();
  if (writeError != 0) return systemFailure("write", path, writeError);
  if (!complete || changed.unchanged()) return {};
  // Swap only after every byte is on disk, so that a crash leaves the old file or the new one.
  if (!calls.flushFileBuffers(temporary.handle())) {
    return systemFailure("write", path, GetLastError());
  }
  if (const DWORD error = temporary.close(); error != 0) {
    return systemFailure("close", path, error);
  }
  // The swap carries these over by itself on Windows, but not on every system that runs Windows
  // programs; set on the new file beforehand they survive the swap either way.
  const DWORD keptAttributes = information.dwFileAttributes & kKeptAttributes;
  if (keptAttributes != 0) (void)SetFileAttributesW(temporary.name().c_str(), keptAttributes);

  NameCheck check{};
  DWORD error = 0;
  {
    InterruptHold hold;
    check = checkName(handles);
    if (check.holds == NameHolds::theFileRead) {
      // The system's swap keeps the target's access rules, attributes and streams.
      error = replaceWithRetries(handles.finalPath, temporary.name());
      if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
        // The swap removed the target and could not move the new file in: the new file takes the
        // name it left, unless another has taken it meanwhile.
        error = calls.moveFileEx(temporary.name().c_str(), handles.finalPath.c_str(),
                                 MOVEFILE_WRITE_THROUGH)
                    ? 0
                    : GetLastError();
      }
    }
    if (check.holds == NameHolds::theFileRead && error == 0) {
      temporary.keep(hold);
    } else {
      temporary.discard(hold);
    }
  }
  if (std::optional<Failure> failure = nameFailure(path, check)) return std::move(*failure);
  // The name went away between the look and the swap.
  if (error == ERROR_FILE_NOT_FOUND) return systemFailure("open", path, error);
  if (error != 0) return systemFailure("write", path, error);
  return {};
}

Result<ConfigFile> open(const std::string& path) {
  // The empty path names no file; asking the system would only resolve it against something.
  if (path.empty()) return systemFailure("open", path, ERROR_FILE_NOT_FOUND);
  const std::wstring wide = toWide(path);
  const std::wstring name = systemPath(wide);
  // Backup semantics let a directory open too, so that it fails at the first read.
  Handle file(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return systemFailure("open", path, GetLastError());

  ConfigFile config;
  config.path = path;
  config.handles = std::make_unique<FileHandles>();
  FileHandles& handles = *config.handles;
  const bool onDisk = GetFileType(file.get()) == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION information{};
  if (onDisk) {
    if (!GetFileInformationByHandle(file.get(), &information)) {
      return systemFailure("open", path, GetLastError());
    }
    handles.identity = identityOf(file.get(), information);
    handles.regularFile = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  std::size_t capacity = 64 * 1024;
  LARGE_INTEGER fileSize{};
  if (onDisk && GetFileSizeEx(file.get(), &fileSize) && fileSize.QuadPart >= 0 &&
      static_cast<std::uint64_t>(fileSize.QuadPart) < SIZE_MAX) {
    // One byte more than the size, so that the read that finds the end needs no larger buffer.
    capacity = static_cast<std::size_t>(fileSize.QuadPart) + 1;
  }
  DWORD readError = 0;
  auto readChunk = [&file, &readError](char* into, std::size_t most) -> std::ptrdiff_t {
    const DWORD want = most < kTransferChunk ? static_cast<DWORD>(most) : kTransferChunk;
    DWORD got = 0;
    if (ReadFile(file.get(), into, want, &got, nullptr)) return static_cast<std::ptrdiff_t>(got);
    readError = GetLastError();
    // A pipe whose writer has gone has simply ended.
    if (readError == ERROR_BROKEN_PIPE || readError == ERROR_HANDLE_EOF) return 0;
    return -1;
  };
  const ReadEnd end = readToEnd(capacity, readChunk, config.contents);
  if (end == ReadEnd::outOfMemory) return systemFailure("read", path, ERROR_NOT_ENOUGH_MEMORY);
  if (end == ReadEnd::failed) return systemFailure("read", path, readError);
  if (!handles.regularFile) return config;

  // Everything later works on the file's real place, so that a link on the way stays a link and
  // the temporary file lands on the file's own volume; the full path serves where the system
  // cannot name that place.
  handles.finalPath = finalPathName(file.get());
  const bool fromHandle = !handles.finalPath.empty();
  if (!fromHandle) handles.finalPath = longFormIfNeeded(fullPathName(wide));
  const std::size_t separator = handles.finalPath.find_last_of(L'\\');
  if (separator == std::wstring::npos) return systemFailure("open", path, ERROR_INVALID_NAME);
  handles.folderPath = handles.finalPath.substr(0, separator + 1);
  // Listing rights, shared for reading and writing but not deletion: while it is open the folder
  // cannot be renamed or removed. It counts only when the file is still found in it afterwards.
  handles.folder = CreateFileW(handles.folderPath.c_str(), FILE_LIST_DIRECTORY,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handles.folder != INVALID_HANDLE_VALUE && fromHandle &&
      finalPathName(file.get()) != handles.finalPath) {
    CloseHandle(std::exchange(handles.folder, INVALID_HANDLE_VALUE));
  }
  return config;
}

// --- The secret on standard input ----------------------------------------------------------------

// The console's echo off while it lives, and the mode it had back afterwards, however the read
// ends; an interrupt meanwhile puts the mode back too.
class QuietConsole {
 public:
  QuietConsole(HANDLE input, DWORD mode) : input_(input), mode_(mode) {
    InterruptHold hold;
    hold.keepConsole(input, mode);
    const DWORD quiet = (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                        ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
    if (!SetConsoleMode(input, quiet)) {
      error_ = GetLastError();
      hold.forgetConsole();
    }
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
  ~QuietConsole() {
    if (error_ != 0) return;
    InterruptHold hold;
    SetConsoleMode(input_, mode_);
    hold.forgetConsole();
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

std::vector<ArgumentSpan> argumentSpans(std::wstring_view commandLine) {
  // The walk of splitCommandLine, keeping where each argument starts and ends instead of its text.
  struct Spans {
    std::vector<ArgumentSpan> all;
    std::size_t start = 0;

    void begin(std::size_t at) { start = at; }
    void text(wchar_t, std::size_t) {}
    void end(std::size_t at) { all.push_back({start, at}); }
  } spans;
  walkCommandLine(commandLine, spans);
  return std::move(spans.all);
}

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

BOOL WINAPI consoleControlHandler(DWORD event) {
  return onConsoleControl(event);
}

}  // namespace windows

void prepareProcess() {
  // A drive that is not ready must fail the open, not stop the run with a dialog box; nor does a
  // crash wait for one.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(&windows::onUnhandledException);
  SetConsoleCtrlHandler(&windows::onConsoleControl, TRUE);
}

std::vector<std::string> commandLineArguments(int, char**) {
  // The C runtime's argv has passed through the ANSI code page; the wide command line has not.
  return splitCommandLine(windows::toUtf8(GetCommandLineW()));
}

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
      ++i;
    } else if (windows::isHighSurrogate(unit) || windows::isLowSurrogate(unit)) {
      return true;
    }
  }
  return false;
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

Result<ConfigFile> openConfigFile(const std::string& path) {
  try {
    return windows::open(path);
  } catch (const std::bad_alloc&) {
    return windows::outOfMemory("read", path);
  }
}

Result<void> replaceConfigFile(ConfigFile& file, ContentProducer producer) {
  try {
    return windows::replace(file, producer);
  } catch (const std::bad_alloc&) {
    return windows::outOfMemory("write", file.path);
  }
}

Result<void> replaceConfigFile(ConfigFile& file, std::string_view bytes) {
  auto whole = [bytes](ContentSink sink) { return sink(bytes); };
  return replaceConfigFile(file, whole);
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
