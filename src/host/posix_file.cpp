// The POSIX host layer's configuration file: one lookup of the path, the read, and the
// replacement by rename or, for named reasons only, in place behind a backup.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/random.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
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

#include "file_contents.h"
#include "file_failure.h"
#include "host.h"
#include "posix_detail.h"

namespace kestrelle::host {
namespace {

using posix::Descriptor;
using posix::forgetForInterrupt;
using posix::InterruptsHeld;
using posix::rememberForInterrupt;
using posix::systemText;
using posix::writeAll;

Failure fileFailure(std::string_view operation, const std::string& path, int errorNumber) {
  return host::fileFailure(operation, path, systemText(errorNumber));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int writeAllAt(int fd, std::string_view bytes) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  off_t offset = 0;
  while (left > 0) {
    const std::size_t chunk = left < (std::size_t{1} << 30) ? left : (std::size_t{1} << 30);
    const ssize_t written = ::pwrite(fd, next, chunk, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    next += written;
    offset += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}

// ---- Finding the file ----------------------------------------------------------------------

// As many links as the system itself follows in one path.
constexpr int kMostLinks = 40;
// procfs: its links name the kernel's own objects.
constexpr unsigned long kProcFileSystem = 0x9fa0;

void appendComponents(std::string_view path, std::vector<std::string>& components) {
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) components.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  // A trailing slash asks for a folder: "." under it says so, and fails under anything else.
  if (!path.empty() && path.back() == '/') components.emplace_back(".");
}

bool onProcFileSystem(int fd) {
#ifdef __linux__
  struct statfs status {};
  return ::fstatfs(fd, &status) == 0 &&
         static_cast<unsigned long>(status.f_type) == kProcFileSystem;
#else
  (void)fd;
  return false;
#endif
}

// A link's text, read from a descriptor of the link itself, so that it is the link just looked
// at. Empty with errno set when it cannot be read.
bool readLinkText(int linkFd, std::string& text) {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    const ssize_t length = ::readlinkat(linkFd, "", buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      text.assign(buffer.data(), static_cast<std::size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

struct Found {
  // The real folder (O_PATH), and the file's name in it. The folder is missing for an object of
  // the kernel's own (a pipe named through /proc), which has no place in any folder.
  Descriptor folder;
  std::string name;
  // Opened for reading.
  Descriptor file;
};

// Looks the path up once, one component at a time from a folder descriptor to the next, following
// each symbolic link by its text, so that no step can be redirected by a change made between two
// steps: every later operation works on the descriptors found here. Returns 0 or the errno.
int lookUp(const std::string& path, Found& found) {
  std::vector<std::string> components;
  appendComponents(path, components);
  std::reverse(components.begin(), components.end());
  if (components.empty()) components.emplace_back(".");
  Descriptor folder(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return errno;
  int links = 0;
  while (!components.empty()) {
    const std::string component = std::move(components.back());
    components.pop_back();
    const bool last = components.empty();
    if (!last && component == ".") continue;

    if (last) {
      // O_NONBLOCK: a FIFO without a writer must not hang the open.
      const int fd = ::openat(folder.get(), component.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) {
        found.folder = std::move(folder);
        found.name = component;
        found.file = Descriptor(fd);
        return 0;
      }
      if (errno != ELOOP) return errno;
    }
    Descriptor next(::openat(folder.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return errno;
    struct stat status {};
    if (::fstat(next.get(), &status) != 0) return errno;
    if (!S_ISLNK(status.st_mode)) {
      if (last) {
        // Replaced by something else since the open above: look at it again.
        if (++links > kMostLinks) return ELOOP;
        components.push_back(component);
        continue;
      }
      if (!S_ISDIR(status.st_mode)) return ENOTDIR;
      folder = std::move(next);
      continue;
    }
    if (++links > kMostLinks) return ELOOP;
    std::string text;
    if (!readLinkText(next.get(), text)) return errno;
    if (onProcFileSystem(folder.get()) && (text.empty() || text.front() != '/')) {
      // A pipe or socket named through /proc: only the kernel can follow that link.
      const int flags = last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH;
      Descriptor object(::openat(folder.get(), component.c_str(), flags | O_CLOEXEC));
      if (!object.valid()) return errno;
      if (last) {
        found.folder = Descriptor();
        found.name = component;
        found.file = std::move(object);
        return 0;
      }
      folder = std::move(object);
      continue;
    }
    if (text.empty()) return ENOENT;
    std::vector<std::string> target;
    appendComponents(text, target);
    if (target.empty()) target.emplace_back(".");
    components.insert(components.end(), target.rbegin(), target.rend());
    if (text.front() == '/') {
      folder = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!folder.valid()) return errno;
    }
  }
  return ENOENT;
}

// ---- Replacing the file ----------------------------------------------------------------------

// The new file and the backup stand beside the file under short fixed prefixes, so that even a
// file whose name is as long as the file system allows gets them.
constexpr std::string_view kTemporaryPrefix = ".kestrelle.";
constexpr std::string_view kBackupPrefix = ".kestrelle-backup.";
// Where the backup goes when the file's folder refuses new files: kept across a restart, unlike
// /tmp on many systems.
constexpr const char* kSharedBackupFolder = "/var/tmp";
constexpr std::string_view kSharedBackupPrefix = "kestrelle-backup.";
constexpr std::size_t kRandomNameLength = 6;
constexpr int kNameAttempts = 100;

std::string randomName(std::string_view prefix) {
  constexpr std::string_view alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uint64_t state = 0;
#ifdef GRND_NONBLOCK
  if (::getrandom(&state, sizeof state, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof state))
#endif
  {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    state = static_cast<std::uint64_t>(now.tv_nsec) ^
            (static_cast<std::uint64_t>(now.tv_sec) << 32) ^
            (static_cast<std::uint64_t>(::getpid()) << 16);
  }
  // splitmix64: every bit of the seed reaches every character.
  state += 0x9E3779B97F4A7C15u;
  state = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9u;
  state = (state ^ (state >> 27)) * 0x94D049BB133111EBu;
  state ^= state >> 31;
  std::string name(prefix);
  for (std::size_t i = 0; i < kRandomNameLength; ++i) {
    name.push_back(alphabet[state % alphabet.size()]);
    state /= alphabet.size();
  }
  return name;
}

bool refusesNewFiles(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// Makes what was written to a file in `folder` durable: the folder's own flush records the file's
// name; a folder that cannot be opened for it (no read right) gets the whole file system flushed
// instead, through `anyFile` on it. Returns 0 or the errno of the flush.
int flushFolder(int folder, int anyFile) {
  const Descriptor readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.valid()) return ::fsync(readable.get()) == 0 ? 0 : errno;
#ifdef __linux__
  return ::syncfs(anyFile) == 0 ? 0 : errno;
#else
  (void)anyFile;
  ::sync();
  return 0;
#endif
}

// A file the run creates by name in a folder: removed again unless kept, on every path out, and by
// an interrupt while it has a name.
class OwnFile {
 public:
  OwnFile() = default;
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;
  ~OwnFile() { remove(); }

  int fd() const { return fd_.get(); }
  int folder() const { return folder_; }
  bool named() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

  // An unnamed file in `folder`, where the file system can make one; false otherwise (errno).
  bool createUnnamed(int folder) {
#ifdef O_TMPFILE
    folder_ = folder;
    fd_ = Descriptor(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    return fd_.valid();
#else
    (void)folder;
    errno = EOPNOTSUPP;
    return false;
#endif
  }

  // A new name `prefix` + random characters in `folder`, never following a link; 0 or the errno.
  int createNamed(int folder, std::string_view prefix) {
    folder_ = folder;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::string name = randomName(prefix);
      const InterruptsHeld held;
      const int fd = ::openat(folder, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = Descriptor(fd);
        nameIt(name);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  // Gives an unnamed file a name in its folder; 0 or the errno. Call with interrupts held, so
  // that the name is known to the handler from its first moment.
  int link() {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::string name = randomName(kTemporaryPrefix);
      // Linking a descriptor directly needs a privilege; its /proc name serves everyone else.
      if (::linkat(fd_.get(), "", folder_, name.c_str(), AT_EMPTY_PATH) != 0) {
        if (errno == EEXIST) continue;
        const std::string byNumber = "/proc/self/fd/" + std::to_string(fd_.get());
        if (::linkat(AT_FDCWD, byNumber.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          if (errno == EEXIST) continue;
          return errno;
        }
      }
      nameIt(name);
      return 0;
    }
    return EEXIST;
  }

  // The name now belongs to whatever took it over (a rename): it is no longer this run's to
  // remove.
  void keep() {
    forgetForInterrupt();
    name_.clear();
  }

  void remove() {
    if (named()) {
      (void)::unlinkat(folder_, name_.c_str(), 0);
      keep();
    }
    fd_.reset();
  }

  int close() {
    return fd_.close();
  }

 private:
  void nameIt(const std::string& name) {
    name_ = name;
    rememberForInterrupt(folder_, name_);
  }

  Descriptor fd_;
  int folder_ = -1;
  std::string name_;
};

// The extended attributes that carry a file's access rules and labels: its ACL, the security
// modules' labels and the user's own.
bool isCarriedAttribute(std::string_view name) {
  return name.starts_with("user.") || name.starts_with("security.") ||
         name.starts_with("system.posix_acl_");
}

#ifdef __linux__
// The names of a file's extended attributes, or an errno; none where the file system has none.
int attributeNames(int fd, std::vector<std::string>& names) {
  names.clear();
  std::vector<char> list;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    if (size == 0) return 0;
    list.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, list.data(), list.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // it grew meanwhile
      return errno;
    }
    list.resize(static_cast<std::size_t>(got));
    break;
  }
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = std::min(list.size(), std::strlen(list.data() + at) + at);
    names.emplace_back(list.data() + at, end - at);
    at = end + 1;
  }
  return 0;
}

int attributeValue(int fd, const std::string& name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return errno;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}
#endif

enum class Carried { done, refused, failed };

// Gives the new file the old file's ACL and extended attributes, and takes away what it inherited
// from the folder that the old file did not have (a default ACL): the new file must admit exactly
// whom the old one admitted. `refused` where the system will not let this process set them.
Carried carryAttributes(int from, int to, int& error) {
#ifdef __linux__
  std::vector<std::string> wanted;
  std::vector<std::string> present;
  if ((error = attributeNames(from, wanted)) != 0 || (error = attributeNames(to, present)) != 0) {
    return Carried::failed;
  }
  auto refusal = [](int code) {
    return code == EPERM || code == EACCES || code == ENOTSUP || code == EOPNOTSUPP;
  };
  for (const std::string& name : present) {
    // Labels that the security modules give every new file are set over, not taken away.
    if (!isCarriedAttribute(name) || name.starts_with("security.")) continue;
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) continue;
    if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) {
      error = errno;
      return refusal(error) ? Carried::refused : Carried::failed;
    }
  }
  std::vector<char> value;
  for (const std::string& name : wanted) {
    if (!isCarriedAttribute(name)) continue;
    if ((error = attributeValue(from, name, value)) != 0) {
      if (error == ENODATA) continue;  // removed meanwhile
      return Carried::failed;
    }
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
      error = errno;
      return refusal(error) ? Carried::refused : Carried::failed;
    }
  }
#else
  (void)from;
  (void)to;
#endif
  error = 0;
  return Carried::done;
}

// Before a file is rewritten in place: finds a full disk, a quota or a file-size limit that
// would stop the write halfway, while the old contents are still whole. The file keeps its length
// (space claimed beyond the end is not part of it), so that a crash meanwhile leaves it as it was.
// Returns 0 or the errno that the write would meet; 0 also where the system cannot claim space.
int claimSpace(int fd, std::size_t size) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur) {
    return EFBIG;
  }
#ifdef FALLOC_FL_KEEP_SIZE
  if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
    const int error = errno;
    if (error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) return error;
  }
#else
  (void)fd;
#endif
  return 0;
}

// Starts the disk writes of a file being produced while the rest is still being made, so that the
// flush at the end waits only for the last part. Only a hint: the flush reports any error.
class EarlyWriteback {
 public:
  explicit EarlyWriteback(int fd) : fd_(fd) {}

  void written(std::size_t bytes) {
    end_ += bytes;
#ifdef SYNC_FILE_RANGE_WRITE
    if (end_ - started_ >= kStep) {
      (void)::sync_file_range(fd_, static_cast<off_t>(started_),
                              static_cast<off_t>(end_ - started_), SYNC_FILE_RANGE_WRITE);
      started_ = end_;
    }
#else
    (void)fd_;
#endif
  }

 private:
  static constexpr std::size_t kStep = std::size_t{256} << 10;
  int fd_;
  std::size_t started_ = 0;
  std::size_t end_ = 0;
};

// The new contents: bytes already made, or a producer that makes them while they are written.
class NewContents {
 public:
  // What writeTo returns when the producer gave up.
  static constexpr int kAbandoned = -1;

  // `old` is what the file holds: a rerun that would write the same bytes leaves it untouched.
  NewContents(std::string_view bytes, std::string_view old) : bytes_(bytes), old_(old) {}
  NewContents(ContentProducer producer, std::string_view old) : producer_(producer), old_(old) {}

  // Writes everything at the descriptor's position; 0, the errno of a failed write, or
  // kAbandoned.
  int writeTo(int fd) {
    int error = 0;
    EarlyWriteback writeback(fd);
    auto write = [fd, &error, &writeback](std::string_view bytes) {
      error = writeAll(fd, bytes);
      if (error != 0) return false;
      writeback.written(bytes.size());
      return true;
    };
    // While the new text is the old one nothing is written: a rerun that changes nothing costs no
    // disk writes.
    WriteOnceChanged changed(old_, write);
    const bool produced = producer_ ? (*producer_)(changed) : changed(bytes_);
    if (error == 0) (void)changed.finish();
    if (error != 0) return error;
    same_ = changed.unchanged();
    return produced ? 0 : kAbandoned;
  }

  // After writeTo: whether the bytes written are exactly the old ones.
  bool unchanged() const { return same_; }

  // The whole contents in memory, for a rewrite in place, which must know them before it touches
  // the file: 0, kAbandoned when the producer gave up, or ENOMEM.
  int inMemory(std::string_view& bytes) {
    if (producer_) {
      made_.clear();
      bool outOfMemory = false;
      // The producer is another module's code: the failure goes back as a refusal, not as an
      // exception through it.
      auto append = [this, &outOfMemory](std::string_view piece) {
        try {
          made_.append(piece);
          return true;
        } catch (const std::bad_alloc&) {
          outOfMemory = true;
          return false;
        }
      };
      const bool produced = (*producer_)(append);
      if (outOfMemory) return ENOMEM;
      if (!produced) return kAbandoned;
      bytes_ = made_;
    }
    bytes = bytes_;
    return 0;
  }

 private:
  std::string_view bytes_;
  std::optional<ContentProducer> producer_;
  std::string_view old_;
  bool same_ = false;
  std::string made_;
};

enum class Outcome { replaced, failed, inPlace, abandoned };

struct Attempt {
  Outcome outcome;
  Failure failure;
};

Attempt failedAttempt(std::string_view operation, const std::string& path, int error) {
  return {Outcome::failed, fileFailure(operation, path, error)};
}

Failure replacedFailure(const std::string& path) {
  return host::fileFailure("open", path, kReplacedText);
}

}  // namespace

struct FileHandles {
  // The real folder (O_PATH), or none for an object of the kernel's own.
  Descriptor folder;
  // The file's name in that folder.
  std::string name;
  // The file that was read, still open: its identity, and where its attributes are read from.
  Descriptor file;
  struct stat status {};
};

namespace {

// Whether the name in the folder still stands for the file that was read; else the errno, or
// -1 when something else stands there now.
int stillTheFileRead(const FileHandles& handles) {
  struct stat now {};
  if (::fstatat(handles.folder.get(), handles.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  return sameFile(now, handles.status) ? 0 : -1;
}

// Writes the new bytes to a fresh file in the file's real folder and renames it over the file, so
// that a crash or a full disk leaves the old file or the new one, never half of each. Returns
// inPlace where a rename would change what the file is or who may read it: a folder that refuses
// new files, an owner, group or access rule that the new file cannot be given, a file that is a
// mount point of its own.
Attempt replaceByRename(const std::string& path, const FileHandles& handles,
                        const struct stat& target, NewContents& contents) {
  const int folder = handles.folder.get();
  // The new file holds the client secret: only its owner may read it, and where the system can
  // make it unnamed, nobody can even open it until it is complete.
  OwnFile temporary;
  if (!temporary.createUnnamed(folder)) {
    const int unnamedError = errno;
    if (unnamedError != EOPNOTSUPP && unnamedError != EISDIR && unnamedError != EINVAL &&
        unnamedError != ENOENT) {
      if (refusesNewFiles(unnamedError)) return {Outcome::inPlace, {}};
      return failedAttempt("write", path, unnamedError);
    }
    if (const int error = temporary.createNamed(folder, kTemporaryPrefix); error != 0) {
      if (refusesNewFiles(error)) return {Outcome::inPlace, {}};
      return failedAttempt("write", path, error);
    }
  }

  if (const int error = contents.writeTo(temporary.fd()); error != 0) {
    if (error == NewContents::kAbandoned) return {Outcome::abandoned, {}};
    return failedAttempt("write", path, error);
  }
  // Nothing to change: the file keeps its inode and its time, so that a caller can tell.
  if (contents.unchanged()) return {Outcome::abandoned, {}};

  // The file's owner, group, access rules and permission bits, in this order: a change of owner
  // clears the set-id bits, and setting an ACL sets the group bits, so the mode comes last.
  struct stat mine {};
  if (::fstat(temporary.fd(), &mine) != 0) return failedAttempt("write", path, errno);
  if ((mine.st_uid != target.st_uid || mine.st_gid != target.st_gid) &&
      ::fchown(temporary.fd(), target.st_uid, target.st_gid) != 0) {
    const int error = errno;
    if (error == EPERM || error == EACCES) return {Outcome::inPlace, {}};
    return failedAttempt("write", path, error);
  }
  int attributeError = 0;
  switch (carryAttributes(handles.file.get(), temporary.fd(), attributeError)) {
    case Carried::done:
      break;
    case Carried::refused:
      return {Outcome::inPlace, {}};
    case Carried::failed:
      return failedAttempt("write", path, attributeError);
  }
  if (::fchmod(temporary.fd(), target.st_mode & 07777) != 0) {
    return failedAttempt("write", path, errno);
  }
  // Rename only after every byte is on disk, so that a crash leaves the old file or the new one.
  if (::fsync(temporary.fd()) != 0) return failedAttempt("write", path, errno);

  {
    // From the moment the new file has a name until it has taken the file's, an interrupt would
    // leave it behind: hold interrupts off.
    const InterruptsHeld held;
    if (!temporary.named()) {
      if (const int error = temporary.link(); error != 0) {
        return failedAttempt("write", path, error);
      }
    }
    // The file must still be the one that was read: whatever another user put in its place since
    // is not this run's to replace.
    if (const int identity = stillTheFileRead(handles); identity != 0) {
      if (identity > 0) return failedAttempt("open", path, identity);
      return {Outcome::failed, replacedFailure(path)};
    }
    if (::renameat(folder, temporary.name().c_str(), folder, handles.name.c_str()) != 0) {
      const int error = errno;
      // A file that is a mount point of its own cannot be renamed over; it can still be
      // rewritten where it is.
      if (error == EBUSY || error == EXDEV) return {Outcome::inPlace, {}};
      return failedAttempt("write", path, error);
    }
    temporary.keep();
  }
  // The rename itself must reach the disk too. The file is already replaced; a failure here is
  // still said, since a crash could yet bring the old file back.
  if (const int error = flushFolder(folder, temporary.fd()); error != 0) {
    return failedAttempt("write", path, error);
  }
  return {Outcome::replaced, {}};
}

// Flushes a copy of the file's old bytes before it is rewritten in place: beside it, or where the
// folder refuses new files, in the shared folder that survives a restart. A crash in the middle of
// the rewrite then still leaves the old bytes on disk.
int makeBackup(const FileHandles& handles, std::string_view oldBytes, Descriptor& sharedFolder,
               OwnFile& backup) {
  int folder = handles.folder.get();
  int error = backup.createNamed(folder, kBackupPrefix);
  if (error != 0 && refusesNewFiles(error)) {
    sharedFolder = Descriptor(::open(kSharedBackupFolder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!sharedFolder.valid()) return errno;
    folder = sharedFolder.get();
    error = backup.createNamed(folder, kSharedBackupPrefix);
  }
  if (error != 0) return error;
  if ((error = writeAll(backup.fd(), oldBytes)) != 0) return error;
  if (::fsync(backup.fd()) != 0) return errno;
  return flushFolder(folder, backup.fd());
}

// Rewrites the file through the descriptor open on it, where a rename would change what the path
// is (other hard links, a mount point) or who may read it, or cannot be made.
Result<void> rewriteInPlace(const std::string& path, const FileHandles& handles, Descriptor& target,
                            const struct stat& status, NewContents& contents,
                            std::string_view oldBytes) {
  std::string_view bytes;
  if (const int made = contents.inMemory(bytes); made != 0) {
    if (made == NewContents::kAbandoned) return {};
    return fileFailure("write", path, made);
  }
  if (bytes == oldBytes) return {};
  if (const int error = claimSpace(target.get(), bytes.size()); error != 0) {
    return fileFailure("write", path, error);
  }
  // Shorter contents go out with blanks up to the old length, so that until the file is cut to
  // size it reads as the new document followed by white space, never with old bytes after it.
  std::string padded;
  if (bytes.size() < static_cast<std::size_t>(status.st_size)) {
    padded.reserve(static_cast<std::size_t>(status.st_size));
    padded.append(bytes);
    padded.append(static_cast<std::size_t>(status.st_size) - bytes.size(), ' ');
  }
  Descriptor sharedFolder;
  OwnFile backup;
  if (const int error = makeBackup(handles, oldBytes, sharedFolder, backup); error != 0) {
    return fileFailure("write", path, error);
  }
  {
    // An interrupt now would leave the file half written.
    const InterruptsHeld held;
    int error = writeAllAt(target.get(), padded.empty() ? bytes : padded);
    if (error == 0 && (::ftruncate(target.get(), static_cast<off_t>(bytes.size())) != 0 ||
                       ::fsync(target.get()) != 0)) {
      error = errno;
    }
    if (error != 0) {
      // Put the old bytes back; only if that fails too does the backup stay, holding them.
      if (writeAllAt(target.get(), oldBytes) == 0 &&
          ::ftruncate(target.get(), static_cast<off_t>(oldBytes.size())) == 0 &&
          ::fsync(target.get()) == 0) {
        backup.remove();
      } else {
        backup.keep();
      }
      return fileFailure("write", path, error);
    }
    backup.remove();
  }
  // Its removal must reach the disk too, or a crash could bring back the old bytes (and the old
  // secret) beside the new file; the file is new whatever this says.
  (void)flushFolder(backup.folder(), target.get());
  if (const int error = target.close(); error != 0) return fileFailure("close", path, error);
  return {};
}

Result<void> replaceContents(ConfigFile& file, NewContents& contents) {
  const std::string& path = file.path;
  const FileHandles& handles = *file.handles;
  if (S_ISDIR(handles.status.st_mode)) {
    return host::fileFailure("open", path, kDirectoryText);
  }
  // A pipe, a socket or a device is no file to rewrite: writing into it would send the document
  // somewhere, or wait for a reader that never comes.
  if (!S_ISREG(handles.status.st_mode) || !handles.folder.valid()) {
    return host::fileFailure("open", path, kNotRegularFileText);
  }
  // Opening the file for writing first (without creating or truncating it) makes the system check
  // the caller's right to change this very file before anything is written.
  Descriptor target(::openat(handles.folder.get(), handles.name.c_str(),
                             O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!target.valid()) {
    const int error = errno;
    // A link, a folder or a pipe where the file was: something else stands there now.
    if (error == ELOOP || error == EISDIR || error == ENXIO) return replacedFailure(path);
    return fileFailure("open", path, error);
  }
  struct stat status {};
  if (::fstat(target.get(), &status) != 0) return fileFailure("open", path, errno);
  if (!sameFile(status, handles.status)) return replacedFailure(path);

  if (status.st_nlink == 1) {
    Attempt attempt = replaceByRename(path, handles, status, contents);
    switch (attempt.outcome) {
      case Outcome::replaced:
      case Outcome::abandoned:
        return {};
      case Outcome::failed:
        return std::move(attempt.failure);
      case Outcome::inPlace:
        break;
    }
  }
  return rewriteInPlace(path, handles, target, status, contents, file.contents.view());
}

}  // namespace

ConfigFile::ConfigFile() = default;
ConfigFile::ConfigFile(ConfigFile&& other) noexcept = default;
ConfigFile& ConfigFile::operator=(ConfigFile&& other) noexcept = default;
ConfigFile::~ConfigFile() = default;

namespace {

Result<ConfigFile> openAndRead(const std::string& path) {
  // The empty path names no file; asking the system would only resolve it against something.
  if (path.empty()) return fileFailure("open", path, ENOENT);
  Found found;
  if (const int error = lookUp(path, found); error != 0) return fileFailure("open", path, error);
  const int fd = found.file.get();
  // Opened without blocking, so that a pipe without a writer reads as empty instead of hanging;
  // read blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  auto handles = std::make_unique<FileHandles>();
  if (::fstat(fd, &handles->status) != 0) return fileFailure("read", path, errno);
  std::size_t capacity = std::size_t{64} * 1024;
  if (S_ISREG(handles->status.st_mode)) {
    // One byte more than the size, so that the read that finds the end needs no larger buffer.
    capacity = static_cast<std::size_t>(handles->status.st_size) + 1;
  }
  ConfigFile file;
  int readError = 0;
  auto readChunk = [fd, &readError](char* into, std::size_t most) -> std::ptrdiff_t {
    const std::size_t want = most < (std::size_t{1} << 30) ? most : (std::size_t{1} << 30);
    for (;;) {
      const ssize_t got = ::read(fd, into, want);
      if (got >= 0) return got;
      if (errno != EINTR) {
        readError = errno;
        return -1;
      }
    }
  };
  const ReadEnd end = readToEnd(capacity, readChunk, file.contents);
  if (end == ReadEnd::outOfMemory) return fileFailure("read", path, ENOMEM);
  if (end == ReadEnd::failed) return fileFailure("read", path, readError);
  handles->folder = std::move(found.folder);
  handles->name = std::move(found.name);
  handles->file = std::move(found.file);
  file.path = path;
  file.handles = std::move(handles);
  return file;
}

}  // namespace

Result<ConfigFile> openConfigFile(const std::string& path) {
  try {
    return openAndRead(path);
  } catch (const std::bad_alloc&) {
    return fileFailure("read", path, ENOMEM);
  }
}

Result<void> replaceConfigFile(ConfigFile& file, std::string_view bytes) {
  NewContents contents(bytes, file.contents.view());
  try {
    return replaceContents(file, contents);
  } catch (const std::bad_alloc&) {
    return fileFailure("write", file.path, ENOMEM);
  }
}

Result<void> replaceConfigFile(ConfigFile& file, ContentProducer producer) {
  NewContents contents(producer, file.contents.view());
  try {
    return replaceContents(file, contents);
  } catch (const std::bad_alloc&) {
    return fileFailure("write", file.path, ENOMEM);
  }
}

}  // namespace kestrelle::host
