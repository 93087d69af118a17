#include "posix_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstdio>

namespace kestrelle::host::posix {
namespace {

int openAt(int folder, const char* name, int flags, mode_t mode) {
  return ::openat(folder, name, flags, mode);
}

int lockExclusive(int fd) {
#ifdef F_OFD_SETLK
  // Held by the open file description, not the process: closing any other descriptor on the
  // file cannot drop it, and two runs lock against each other alike.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return 0;
  if (errno != EINVAL) return -1;
#endif
  return ::flock(fd, LOCK_EX | LOCK_NB);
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
  return SystemCalls{&openAt,      &::write,    &::pwrite,      &::fsync,
                     &::ftruncate, &::fchown,   &::fchmod,      &::linkat,
                     &::renameat,  &::unlinkat, &lockExclusive, &cloneContents};
}

SystemCalls& systemCalls() {
  static SystemCalls calls = realSystemCalls();
  return calls;
}

}  // namespace kestrelle::host::posix
