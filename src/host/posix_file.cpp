// The POSIX host layer's configuration file: the lookup and the read, and the steps of its
// replacement, each one system call or a few.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/file_contents.h"
#include "host/file_failure.h"
#include "host/host.h"
#include "host/posix_calls.h"
#include "host/posix_detail.h"
#include "host/posix_lookup.h"
#include "host/posix_rights.h"
#include "host/posix_run_file.h"
#include "host/replace.h"

namespace kestrelle::host {

struct FileHandles {
  // The folder (O_PATH) that holds the file under `name`; none where it cannot be known (the file
  // was reached through a link of the kernel's own), and the file is then rewritten in place.
  posix::Descriptor folder;
  std::string name;
  // The file that was read, still open: its identity, its bytes and its rights.
  posix::Descriptor file;
  struct stat status {};
};

std::string systemErrorText(SystemError error) {
  return posix::systemText(static_cast<int>(error));
}

namespace {

using posix::Descriptor;
using posix::RunFile;
using posix::systemCalls;
using posix::systemText;
using posix::writeAll;

// The new file and the backup stand beside the file under short fixed prefixes, so that even a
// file whose name is as long as the file system allows gets them.
constexpr std::string_view kTemporaryPrefix = ".kestrelle.";
constexpr std::string_view kBackupPrefix = ".kestrelle-backup.";
// Where the backup goes when the file's folder takes no new file: kept across a restart, unlike
// /tmp on many systems.
constexpr const char* kSharedBackupFolder = "/var/tmp";
constexpr std::string_view kSharedBackupPrefix = "kestrelle-backup.";
// How long a rewrite in place waits for another run that rewrites the same file: far longer than
// such a rewrite takes, short enough that a reader holding a lock on the file cannot stall the run
// for good.
constexpr long kClaimWaitMilliseconds = 30'000;
constexpr long kLongestClaimPause = 50;
// One read or write moves at most this much.
constexpr std::size_t kTransferChunk = std::size_t{1} << 30;

// File systems that write every changed block elsewhere (copy on write): space claimed for a file
// is no promise that its blocks can be overwritten.
constexpr unsigned long kCopyOnWriteFileSystems[] = {
    0x9123683e,  // btrfs
    0x58465342,  // XFS (with shared blocks)
    0x2fc12fc1,  // ZFS
    0xca451a4e,  // bcachefs
};

Failure fileFailure(std::string_view operation, const std::string& path, int errorNumber) {
  return host::fileFailure(operation, path, systemText(errorNumber));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool refusesNewFiles(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// Makes what was written to a file in `folder` durable: the folder's own flush records the file's
// name; a folder that cannot be opened for it (no read right) gets the whole file system flushed
// instead, through `anyFile` on it. Returns 0 or the errno of the flush.
int flushFolderOf(int folder, int anyFile) {
  const Descriptor readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.valid()) return systemCalls().fsync(readable.get()) == 0 ? 0 : errno;
#ifdef __linux__
  return ::syncfs(anyFile) == 0 ? 0 : errno;
#else
  (void)anyFile;
  ::sync();
  return 0;
#endif
}

// Whether the folder keeps every name it has for good (append-only or immutable): a new file
// could be made there but never renamed or removed again.
bool keepsItsNames(int folder) {
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
  struct statx status {};
  if (::statx(folder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) != 0) {
    return false;
  }
  constexpr std::uint64_t kKeeping = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  return (status.stx_attributes & status.stx_attributes_mask & kKeeping) != 0;
#else
  (void)folder;
  return false;
#endif
}

bool onCopyOnWriteFileSystem(int fd) {
#ifdef __linux__
  struct statfs status {};
  if (::fstatfs(fd, &status) != 0) return false;
  const auto type = static_cast<unsigned long>(status.f_type) & 0xffffffffu;
  return std::find(std::begin(kCopyOnWriteFileSystems), std::end(kCopyOnWriteFileSystems), type) !=
         std::end(kCopyOnWriteFileSystems);
#else
  (void)fd;
  return false;
#endif
}

// Where a descriptor's folder is, as the system names it; empty where it cannot say.
std::string folderPath(int folder) {
  const std::string byNumber = "/proc/self/fd/" + std::to_string(folder);
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(byNumber.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

void pause(long milliseconds) {
  struct timespec length {};
  length.tv_sec = milliseconds / 1000;
  length.tv_nsec = (milliseconds % 1000) * 1'000'000;
  while (::nanosleep(&length, &length) != 0 && errno == EINTR) {
  }
}

// Takes a lock on the file with `lock`, waiting a while for another run that holds one: 0 or the
// errno. A file system without locks has no other run to keep out.
int waitForLock(int fd, int (*lock)(int)) {
  long waited = 0;
  for (long next = 1;; next = std::min(next * 2, kLongestClaimPause)) {
    if (lock(fd) == 0) return 0;
    const int error = errno;
    if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS) return 0;
    if ((error != EAGAIN && error != EACCES && error != EWOULDBLOCK) ||
        waited >= kClaimWaitMilliseconds) {
      return error;
    }
    pause(next);
    waited += next;
  }
}

// Starts the disk writes of a file being produced while the rest is still being made, so that the
// flush at the end waits only for the last part. Only a hint: the flush reports any error.
class EarlyWriteback {
 public:
  void reset(int fd) {
    fd_ = fd;
    started_ = end_ = 0;
  }

  void written(std::size_t bytes) {
    end_ += bytes;
#ifdef SYNC_FILE_RANGE_WRITE
    if (end_ - started_ >= kStep) {
      (void)::sync_file_range(fd_, static_cast<off_t>(started_),
                              static_cast<off_t>(end_ - started_), SYNC_FILE_RANGE_WRITE);
      started_ = end_;
    }
#endif
  }

 private:
  static constexpr std::size_t kStep = std::size_t{256} << 10;
  int fd_ = -1;
  std::size_t started_ = 0;
  std::size_t end_ = 0;
};

class PosixSteps final : public ReplacementSteps {
 public:
  PosixSteps(const std::string& path, const FileHandles& handles)
      : path_(path), handles_(handles) {}

  std::optional<Failure> openForWriting() override {
    const struct stat& read = handles_.status;
    if (S_ISDIR(read.st_mode)) return host::fileFailure("open", path_, kDirectoryText);
    // A pipe, a socket or a device is no file to rewrite: writing into it would send the document
    // somewhere, or wait for a reader that never comes.
    if (!S_ISREG(read.st_mode)) return host::fileFailure("open", path_, kNotRegularFileText);
    // Opening the file for writing first (without creating or truncating it) makes the system
    // check the caller's right to change this very file before anything is written. A file whose
    // folder is unknown is opened again through its descriptor, with the same check.
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (handles_.folder.valid()) {
      target_ =
          Descriptor(systemCalls().openat(handles_.folder.get(), handles_.name.c_str(), kFlags, 0));
    } else {
      const std::string byNumber = "/proc/self/fd/" + std::to_string(handles_.file.get());
      target_ =
          Descriptor(systemCalls().openat(AT_FDCWD, byNumber.c_str(), kFlags & ~O_NOFOLLOW, 0));
    }
    if (!target_.valid()) {
      const int error = errno;
      // A link, a folder or a pipe where the file was: something else stands there now.
      if (error == ELOOP || error == EISDIR || error == ENXIO) return replaced();
      return fileFailure("open", path_, error);
    }
    if (::fstat(target_.get(), &status_) != 0) return fileFailure("open", path_, errno);
    if (!sameFile(status_, read)) return replaced();
    return std::nullopt;
  }

  bool knownToNeedRewriteInPlace() override {
    if (!handles_.folder.valid()) return true;
    // Known before anything is made there: the backup must not land in such a folder either.
    folderKeepsNames_ = keepsItsNames(handles_.folder.get());
    // A new file would leave the other names with the old contents.
    return status_.st_nlink != 1 || folderKeepsNames_;
  }

  std::optional<Failure> checkIdentity() override {
    if (!handles_.folder.valid()) return std::nullopt;  // the descriptor is the file
    struct stat now {};
    if (::fstatat(handles_.folder.get(), handles_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      return fileFailure("open", path_, errno);
    }
    if (!sameFile(now, handles_.status)) return replaced();
    return std::nullopt;
  }

  StepResult createNewFile(bool unnamed) override {
    // The new file holds the client secret: only its owner may read it, and where the system can
    // make it unnamed, nobody can even open it until it is complete.
    newFile_.remove();
    const int folder = handles_.folder.get();
    if (unnamed && !newFile_.createUnnamed(folder)) {
      const int error = errno;
      if (refusesNewFiles(error)) return StepResult::refusal(error);
      // Not a file system or a kernel that makes unnamed files: a named one then.
      if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL && error != ENOENT) {
        return StepResult::failed(error);
      }
      unnamed = false;
    }
    if (!unnamed) {
      if (const int error = newFile_.createNamed(folder, kTemporaryPrefix); error != 0) {
        return refusesNewFiles(error) ? StepResult::refusal(error) : StepResult::failed(error);
      }
    }
    writeback_.reset(newFile_.fd());
    return StepResult::done();
  }

  SystemError writeNewFile(std::string_view piece) override {
    const int error = writeAll(newFile_.fd(), piece);
    if (error == 0) writeback_.written(piece.size());
    return error;
  }

  StepResult carryRights() override {
    int error = 0;
    switch (posix::carryRights(handles_.file.get(), status_, newFile_.fd(), error)) {
      case posix::Carried::done:
        return StepResult::done();
      case posix::Carried::refused:
        return StepResult::refusal(error);
      case posix::Carried::failed:
        break;
    }
    return StepResult::failed(error);
  }

  StepResult flushNewFile() override {
    if (systemCalls().fsync(newFile_.fd()) != 0) return StepResult::failed(errno);
    return StepResult::done();
  }

  SystemError nameNewFile() override {
    if (newFile_.state() != RunFile::State::unnamed) return 0;
    return newFile_.link(kTemporaryPrefix);
  }

  StepResult swap() override {
    const int folder = handles_.folder.get();
    if (systemCalls().renameat(folder, newFile_.name().c_str(), folder, handles_.name.c_str()) !=
        0) {
      const int error = errno;
      // A file that is a mount point of its own cannot be renamed over; it can still be
      // rewritten where it is.
      if (error == EBUSY || error == EXDEV) return StepResult::refusal(error);
      return StepResult::failed(error);
    }
    newFile_.commit();
    return StepResult::done();
  }

  SystemError flushFolder() override {
    return host::flushFolderOf(handles_.folder.get(), newFile_.fd());
  }

  void discardNewFile() override { (void)newFile_.remove(); }

  SystemError claimAgainstOtherRuns() override {
    return waitForLock(target_.get(), systemCalls().lockExclusive);
  }

  SystemError holds(std::string_view old, bool& same) override {
    // Read through the descriptor that read it: the file opened for writing may not be readable.
    struct stat now {};
    if (::fstat(handles_.file.get(), &now) != 0) return errno;
    same = static_cast<std::uint64_t>(now.st_size) == old.size();
    char buffer[64 * 1024];
    for (std::size_t at = 0; same && at < old.size();) {
      const ssize_t got = ::pread(handles_.file.get(), buffer,
                                  std::min(sizeof buffer, old.size() - at), static_cast<off_t>(at));
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      same = got > 0 && std::memcmp(buffer, old.data() + at, static_cast<std::size_t>(got)) == 0;
      at += static_cast<std::size_t>(got);
    }
    return 0;
  }

  SystemError claimSpace(std::size_t size) override {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
      return EFBIG;
    }
    // Space claimed for a file on a copy-on-write file system is no promise for overwriting its
    // blocks; there the scratch copy (overwriteByCopy) finds a full disk, and a claim would only
    // take the space it needs.
    copyOnWrite_ = onCopyOnWriteFileSystem(target_.get());
    if (copyOnWrite_) return 0;
#ifdef FALLOC_FL_KEEP_SIZE
    // The file keeps its length (space claimed beyond the end is not part of it), so that a crash
    // meanwhile leaves it as it was.
    if (size > 0 &&
        ::fallocate(target_.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
      const int error = errno;
      if (error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) return error;
    }
#endif
    return 0;
  }

  SystemError createBackup(std::string_view old) override {
    int folder = handles_.folder.get();
    int error = EACCES;
    // A folder that keeps its names would keep the backup, and the old secret in it, for good.
    if (handles_.folder.valid() && !folderKeepsNames_) {
      error = backup_.createNamed(folder, kBackupPrefix);
    }
    if (error != 0 && refusesNewFiles(error)) {
      sharedFolder_ = Descriptor(::open(kSharedBackupFolder, O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!sharedFolder_.valid()) return errno;
      folder = sharedFolder_.get();
      error = backup_.createNamed(folder, kSharedBackupPrefix);
    }
    if (error != 0) return error;
    if ((error = writeAll(backup_.fd(), old)) != 0) return error;
    if (systemCalls().fsync(backup_.fd()) != 0) return errno;
    return host::flushFolderOf(folder, backup_.fd());
  }

  SystemError overwrite(std::string_view bytes, std::size_t size, bool& touched) override {
    touched = false;
    if (const int error = overwriteByCopy(bytes, touched); error >= 0) {
      if (error != 0) return error;
    } else {
      touched = true;
      if (const int error = writeAll(target_.get(), bytes, 0); error != 0) return error;
    }
    touched = true;
    if (systemCalls().ftruncate(target_.get(), static_cast<off_t>(size)) != 0) return errno;
    // The kernel takes the set-id bits away when a user who may not set them writes the file,
    // even its owner; the owner may put them back.
    if ((status_.st_mode & (S_ISUID | S_ISGID)) != 0) {
      (void)systemCalls().fchmod(target_.get(), status_.st_mode & 07777);
    }
    return systemCalls().fsync(target_.get()) == 0 ? 0 : errno;
  }

  std::string backupLocation() override {
    std::string folder = backup_.folder() == sharedFolder_.get() && sharedFolder_.valid()
                             ? std::string(kSharedBackupFolder)
                             : folderPath(backup_.folder());
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    return displayPath(folder + backup_.name());
  }

  SystemError removeBackup() override {
    const int folder = backup_.folder();
    if (const int error = backup_.remove(); error != 0) return error;
    // The removal is durable too, or a crash could bring back the old bytes (and the old secret)
    // beside the new file; the file is new whatever this says.
    (void)host::flushFolderOf(folder, target_.get());
    return 0;
  }

  void keepBackup() override {
    backup_.keep();
  }

  SystemError closeFile() override {
    return target_.close();
  }

  SystemError outOfMemory() override {
    return ENOMEM;
  }

 private:
  Failure replaced() const {
    return host::fileFailure("open", path_, kReplacedText);
  }

  // On a copy-on-write file system an overwrite needs as much free space as it writes, and a full
  // disk would stop it halfway. There the bytes go to an unnamed scratch file first, and the file
  // then takes that file's blocks in one step: a full disk is met before the file is touched.
  // Returns -1 where this cannot be done (the caller overwrites), else 0 or the errno.
  int overwriteByCopy(std::string_view bytes, bool& touched) {
    if (!copyOnWrite_ || !handles_.folder.valid()) return -1;
    RunFile scratch;
    if (!scratch.createUnnamed(handles_.folder.get())) return -1;
    if (const int error = writeAll(scratch.fd(), bytes); error != 0) {
      // Out of space or quota: the file is untouched, and the same write would fail on it.
      return error == ENOSPC || error == EDQUOT || error == EFBIG ? error : -1;
    }
    if (systemCalls().fsync(scratch.fd()) != 0) {
      const int error = errno;
      return error == ENOSPC || error == EDQUOT ? error : -1;
    }
    touched = true;
    if (systemCalls().cloneContents(target_.get(), scratch.fd()) == 0) return 0;
    const int error = errno;
    // Not this file system's or this kernel's: overwritten as anywhere else. A full disk may
    // still meet the clone's own records: the file is then as it was.
    if (error == ENOSPC || error == EDQUOT) return error;
    return -1;
  }

  const std::string& path_;
  const FileHandles& handles_;
  Descriptor target_;
  struct stat status_ {};
  bool folderKeepsNames_ = false;
  bool copyOnWrite_ = false;
  RunFile newFile_;
  EarlyWriteback writeback_;
  Descriptor sharedFolder_;
  RunFile backup_;
};

Result<ConfigFile> openAndRead(const std::string& path) {
  // The empty path names no file; asking the system would only resolve it against something.
  if (path.empty()) return fileFailure("open", path, ENOENT);
  Descriptor opened;
  if (const int error = posix::openFile(path, opened); error != 0) {
    return fileFailure("open", path, error);
  }
  const int fd = opened.get();
  // Opened without blocking, so that a pipe without a writer reads as empty instead of hanging;
  // read blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  auto handles = std::make_unique<FileHandles>();
  if (::fstat(fd, &handles->status) != 0) return fileFailure("read", path, errno);
  posix::FoundFolder found;
  if (const int error = posix::findFolder(path, handles->status, found); error != 0) {
    return fileFailure("open", path, error);
  }
  std::size_t capacity = std::size_t{64} * 1024;
  if (S_ISREG(handles->status.st_mode)) {
    // One byte more than the size, so that the read that finds the end needs no larger buffer.
    capacity = static_cast<std::size_t>(handles->status.st_size) + 1;
  }
  ConfigFile file;
  int readError = 0;
  auto readChunk = [fd, &readError](char* into, std::size_t most) -> std::ptrdiff_t {
    const std::size_t want = std::min(most, kTransferChunk);
    for (;;) {
      const ssize_t got = ::read(fd, into, want);
      if (got >= 0) return got;
      if (errno != EINTR) {
        readError = errno;
        return -1;
      }
    }
  };
  // A run that rewrites the file in place holds it for that time: the read waits, so that it never
  // sees the file halfway rewritten.
  const bool locked = S_ISREG(handles->status.st_mode);
  if (locked) {
    if (const int error = waitForLock(fd, systemCalls().lockShared); error != 0) {
      return fileFailure("read", path, error);
    }
  }
  const ReadEnd end = readToEnd(capacity, readChunk, file.contents);
  // Held on, the lock would keep this run's own rewrite in place waiting.
  if (locked && systemCalls().unlock(fd) != 0) return fileFailure("read", path, errno);
  if (end == ReadEnd::outOfMemory) return fileFailure("read", path, ENOMEM);
  if (end == ReadEnd::failed) return fileFailure("read", path, readError);
  handles->folder = std::move(found.folder);
  handles->name = std::move(found.name);
  handles->file = std::move(opened);
  file.path = path;
  file.handles = std::move(handles);
  return file;
}

}  // namespace

ConfigFile::ConfigFile() = default;
ConfigFile::ConfigFile(ConfigFile&& other) noexcept = default;
ConfigFile& ConfigFile::operator=(ConfigFile&& other) noexcept = default;
ConfigFile::~ConfigFile() = default;

Result<ConfigFile> openConfigFile(const std::string& path) {
  try {
    return openAndRead(path);
  } catch (const std::bad_alloc&) {
    return fileFailure("read", path, ENOMEM);
  }
}

Replacement replaceConfigFile(ConfigFile& file, ContentProducer producer) {
  try {
    PosixSteps steps(file.path, *file.handles);
    return replaceFile(file.path, file.contents.view(), producer, steps);
  } catch (const std::bad_alloc&) {
    return {Replacement::End::failed, fileFailure("write", file.path, ENOMEM).text, {}};
  }
}

}  // namespace kestrelle::host
