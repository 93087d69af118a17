// The Windows host layer's configuration file: finding and reading it, and the steps of its
// replacement, each a system call or a few.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/file_contents.h"
#include "host/file_failure.h"
#include "host/host.h"
#include "host/interrupts.h"
#include "host/replace.h"
#include "host/windows_internal.h"
#include "host/windows_run_file.h"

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

std::wstring fullPathName(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return {};
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return {};
  full.resize(length);
  return full;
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

DWORD seekToStart(HANDLE file) {
  const LARGE_INTEGER start{};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ? 0 : GetLastError();
}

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

// Another run's in-place rewrite of the same file is kept out by a lock on one byte far beyond any
// file's end: it stands in no reader's way, as a lock on the contents would.
constexpr ULONGLONG kClaimOffset = ULONGLONG{1} << 62;
// How long a rewrite in place waits for another run that holds that lock.
constexpr DWORD kClaimWaitMilliseconds = 30000;

OVERLAPPED claimPlace() {
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(kClaimOffset);
  place.OffsetHigh = static_cast<DWORD>(kClaimOffset >> 32);
  return place;
}

// Takes the claim, exclusive to rewrite the file in place or shared to read it, waiting a while
// for another run that holds it: 0 or the error.
DWORD waitForClaim(HANDLE file, bool exclusive) {
  SystemCalls& calls = systemCalls();
  const ULONGLONG start = calls.tickCount();
  DWORD pause = kFirstRetryPause;
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  for (;;) {
    OVERLAPPED place = claimPlace();
    if (LockFileEx(file, flags, 0, 1, 0, &place)) return 0;
    const DWORD error = GetLastError();
    // A file system without locks has no other run to keep out either.
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return 0;
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return error;
    if (calls.tickCount() - start >= kClaimWaitMilliseconds) return error;
    calls.sleep(pause);
    pause = pause * 2 < kLongestRetryPause ? pause * 2 : kLongestRetryPause;
  }
}

// A path for the user: without the prefix that long paths carry for the system.
std::string pathForUser(const std::wstring& name) {
  std::wstring_view shown = name;
  if (startsWith(shown, L"\\\\?\\UNC\\")) {
    return displayPath("\\\\" + toUtf8(shown.substr(8)));
  }
  if (startsWith(shown, L"\\\\?\\")) shown.remove_prefix(4);
  return displayPath(toUtf8(shown));
}

class WindowsSteps final : public ReplacementSteps {
 public:
  WindowsSteps(const std::string& path, const FileHandles& handles)
      : path_(path), handles_(handles) {}

  std::optional<Failure> openForWriting() override {
    if (!handles_.regularFile) return fileFailure("open", path_, kNotRegularFileText);
    // The name must still hold the file that was read; then opening it for writing (without
    // creating anything) makes the system check the right to change this very file. A read-only
    // file fails here; its attribute is never cleared.
    if (std::optional<Failure> failure = nameFailure(path_, checkName(handles_))) return failure;
    // Opened as any program opens it, so that a file whose data a filter keeps elsewhere (in the
    // cloud, deduplicated) shows its bytes; what it turns out to be is checked on the handle.
    target_.reset(systemCalls().createFile(handles_.finalPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                           kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!target_.valid()) return systemFailure("open", path_, GetLastError());
    if (!GetFileInformationByHandle(target_.get(), &information_)) {
      return systemFailure("open", path_, GetLastError());
    }
    if (identityOf(target_.get(), information_) != handles_.identity) {
      return fileFailure("open", path_, kReplacedText);
    }
    if (security_.error() != 0) return systemFailure("write", path_, security_.error());
    return std::nullopt;
  }

  // A swap would leave the other names with the old contents.
  bool knownToNeedRewriteInPlace() override { return information_.nNumberOfLinks > 1; }

  std::optional<Failure> checkIdentity() override {
    return nameFailure(path_, checkName(handles_));
  }

  StepResult createNewFile(bool) override {
    const DWORD error = newFile_.createNamed(
        handles_.folderPath + std::wstring(kTemporaryNamePrefix), security_.attributes());
    if (error == ERROR_ACCESS_DENIED) return StepResult::refusal(error);
    if (error != 0) return StepResult::failed(error);
    // The swap needs the file free of this process's own handle, and so does another program
    // that removes or renames it meanwhile (the swap then finds out).
    (void)target_.close();
    return StepResult::done();
  }

  SystemError writeNewFile(std::string_view piece) override {
    return writeAll(newFile_.handle(), piece);
  }

  StepResult carryRights() override {
    // The swap carries these over by itself on Windows, but not on every system that runs
    // Windows programs; set on the new file beforehand they survive the swap either way.
    const DWORD kept = information_.dwFileAttributes & kKeptAttributes;
    if (kept != 0) {
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = kept;
      (void)SetFileInformationByHandle(newFile_.handle(), FileBasicInfo, &basic, sizeof basic);
    }
    return StepResult::done();
  }

  StepResult flushNewFile() override {
    if (!systemCalls().flushFileBuffers(newFile_.handle())) {
      return StepResult::failed(GetLastError());
    }
    // The swap needs the new file free of this process's own handle.
    if (const DWORD error = newFile_.close(); error != 0) return StepResult::failed(error, "close");
    return StepResult::done();
  }

  SystemError nameNewFile() override { return 0; }

  StepResult swap() override {
    // The system's swap keeps the file's access rules, attributes and streams.
    DWORD error = replaceWithRetries(handles_.finalPath, newFile_.name());
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
      // The swap removed the file and could not move the new file in: the new file takes the
      // name it left, unless another has taken it meanwhile.
      error = systemCalls().moveFileEx(newFile_.name().c_str(), handles_.finalPath.c_str(),
                                       MOVEFILE_WRITE_THROUGH)
                  ? 0
                  : GetLastError();
    }
    if (error == 0) {
      newFile_.commit();
      return StepResult::done();
    }
    // The name went away between the look and the swap.
    if (error == ERROR_FILE_NOT_FOUND) return StepResult::failed(error, "open");
    return StepResult::failed(error);
  }

  // The swap and the move write through to the disk themselves.
  SystemError flushFolder() override { return 0; }

  void discardNewFile() override { (void)newFile_.remove(); }

  SystemError claimAgainstOtherRuns() override { return waitForClaim(target_.get(), true); }

  SystemError holds(std::string_view old, bool& same) override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(target_.get(), &size)) return GetLastError();
    same = static_cast<ULONGLONG>(size.QuadPart) == old.size();
    if (const DWORD error = seekToStart(target_.get()); error != 0) return error;
    char buffer[kCopyChunk];
    for (std::size_t at = 0; same && at < old.size();) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(kCopyChunk, old.size() - at));
      DWORD got = 0;
      if (!ReadFile(target_.get(), buffer, want, &got, nullptr)) return GetLastError();
      same = got > 0 && std::memcmp(buffer, old.data() + at, got) == 0;
      at += got;
    }
    return 0;
  }

  SystemError claimSpace(std::size_t size) override {
    // Room for the longer text, without changing the file's length, so that a full disk is
    // found before the old contents are touched.
    LARGE_INTEGER current{};
    if (!GetFileSizeEx(target_.get(), &current)) return GetLastError();
    if (size <= static_cast<ULONGLONG>(current.QuadPart)) return 0;
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(target_.get(), FileAllocationInfo, &allocation,
                                   sizeof allocation)) {
      return 0;
    }
    const DWORD error = GetLastError();
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? error : 0;
  }

  SystemError createBackup(std::string_view old) override {
    DWORD error = backup_.createNamed(handles_.folderPath + std::wstring(kBackupNamePrefix),
                                      security_.attributes());
    if (error == ERROR_ACCESS_DENIED) {
      const std::wstring own = temporaryFolder();
      if (!own.empty()) {
        error =
            backup_.createNamed(own + std::wstring(kOwnBackupNamePrefix), security_.attributes());
      }
    }
    if (error != 0) return error;
    if ((error = writeAll(backup_.handle(), old)) != 0) return error;
    return systemCalls().flushFileBuffers(backup_.handle()) ? 0 : GetLastError();
  }

  SystemError overwrite(std::string_view bytes, std::size_t size, bool& touched) override {
    touched = false;
    if (const DWORD error = seekToStart(target_.get()); error != 0) return error;
    touched = true;
    if (const DWORD error = writeAll(target_.get(), bytes); error != 0) return error;
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(target_.get(), end, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(target_.get())) {
      return GetLastError();
    }
    return systemCalls().flushFileBuffers(target_.get()) ? 0 : GetLastError();
  }

  std::string backupLocation() override { return pathForUser(backup_.name()); }

  SystemError removeBackup() override { return backup_.remove(); }

  void keepBackup() override { backup_.keep(); }

  SystemError closeFile() override { return target_.close(); }

  SystemError outOfMemory() override { return ERROR_NOT_ENOUGH_MEMORY; }

 private:
  const std::string& path_;
  const FileHandles& handles_;
  Handle target_;
  BY_HANDLE_FILE_INFORMATION information_{};
  OwnerOnlySecurity security_;
  RunFile newFile_;
  RunFile backup_;
};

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
  // A run that rewrites the file in place holds the claim for that time: the read waits, so that
  // it never sees the file halfway rewritten.
  if (handles.regularFile) {
    if (const DWORD error = waitForClaim(file.get(), false); error != 0) {
      return systemFailure("read", path, error);
    }
  }
  const ReadEnd end = readToEnd(capacity, readChunk, config.contents);
  if (handles.regularFile) {
    OVERLAPPED place = claimPlace();
    (void)UnlockFileEx(file.get(), 0, 1, 0, &place);
  }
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

}  // namespace
}  // namespace windows

Result<ConfigFile> openConfigFile(const std::string& path) {
  try {
    return windows::open(path);
  } catch (const std::bad_alloc&) {
    return windows::outOfMemory("read", path);
  }
}

Replacement replaceConfigFile(ConfigFile& file, ContentProducer producer) {
  try {
    if (file.handles == nullptr) {
      return {Replacement::End::failed,
              windows::systemFailure("open", file.path, ERROR_INVALID_HANDLE).text,
              {}};
    }
    windows::WindowsSteps steps(file.path, *file.handles);
    return replaceFile(file.path, file.contents.view(), producer, steps);
  } catch (const std::bad_alloc&) {
    return {Replacement::End::failed, windows::outOfMemory("write", file.path).text, {}};
  }
}

}  // namespace kestrelle::host
