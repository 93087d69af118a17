// The system calls through which the POSIX layer changes files. Tests swap single entries to
// reproduce what cannot be caused on purpose without root or a special file system: a write that
// fails halfway, a restore that fails too, a link that cannot be made, a backup that cannot be
// removed.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace kestrelle::host::posix {

struct SystemCalls {
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* bytes, size_t size);
  ssize_t (*pwrite)(int fd, const void* bytes, size_t size, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t size);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to, int flags);
  int (*renameat)(int fromFolder, const char* from, int toFolder, const char* to);
  int (*unlinkat)(int folder, const char* name, int flags);
  // Locks on the whole file held by its open file description, without waiting: exclusive for a
  // rewrite in place, shared for a read, so that no run reads a file halfway rewritten by another.
  int (*lockExclusive)(int fd);
  int (*lockShared)(int fd);
  int (*unlock)(int fd);
  // Makes `to`'s contents a copy of `from`'s by sharing its blocks, where the file system can.
  int (*cloneContents)(int to, int from);
};

// The table in use; it starts with the real calls.
SystemCalls& systemCalls();

// The real calls, for a test to put back.
SystemCalls realSystemCalls();

// Writes every byte, through the table's calls: at the current position (`offset` < 0) or from
// `offset` on. Returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view bytes, off_t offset = -1);

}  // namespace kestrelle::host::posix
