#include "host/posix_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace kestrelle::host::posix {
namespace {

// One write moves at most this much, well inside what ssize_t counts.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

int openAt(int folder, const char* name, int flags, mode_t mode) {
  return ::openat(folder, name, flags, mode);
}

// A lock on the whole file held by its open file description, not the process: closing any other
// descriptor on the file cannot drop it, and two runs lock against each other alike. Where the
// kernel has no such locks, the whole-file lock of flock() serves.
int lockWhole(int fd, short type) {
#ifdef F_OFD_SETLK
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return 0;
  if (errno != EINVAL) return -1;
#endif
  const int operation = type == F_WRLCK ? LOCK_EX : type == F_RDLCK ? LOCK_SH : LOCK_UN;
  return ::flock(fd, operation | LOCK_NB);
}

int lockExclusive(int fd) {
  return lockWhole(fd, F_WRLCK);
}

int lockShared(int fd) {
  return lockWhole(fd, F_RDLCK);
}

int unlock(int fd) {
  return lockWhole(fd, F_UNLCK);
}

int cloneContents(int to, int from) {
#ifdef FICLONE
  return ::ioctl(to, FICLONE, from);
#else
  (void)to;
  (void)from;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

}  // namespace

SystemCalls realSystemCalls() {
  return SystemCalls{&openAt,        &::write,    &::pwrite, &::fsync,      &::ftruncate,
                     &::fchown,      &::fchmod,   &::linkat, &::renameat,   &::unlinkat,
                     &lockExclusive, &lockShared, &unlock,   &cloneContents};
}

SystemCalls& systemCalls() {
  static SystemCalls calls = realSystemCalls();
  return calls;
}

int writeAll(int fd, std::string_view bytes, off_t offset) {
  const SystemCalls& calls = systemCalls();
  while (!bytes.empty()) {
    const std::size_t chunk = std::min(bytes.size(), kLargestTransfer);
    const ssize_t written = offset < 0 ? calls.write(fd, bytes.data(), chunk)
                                       : calls.pwrite(fd, bytes.data(), chunk, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
    if (offset >= 0) offset += written;
  }
  return 0;
}

}  // namespace kestrelle::host::posix
