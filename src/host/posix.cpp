// The host layer on POSIX systems.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_contents.h"
#include "host.h"

namespace kestrelle::host {
namespace {

// A buffer this large starts a region mapped straight from the kernel; a smaller one goes beside
// the buffers already in a region, or, when there is none, comes from the C allocator: for a small
// file a huge page would cost more to clear than the faults it saves.
constexpr std::size_t kLargeBufferThreshold = std::size_t{512} << 10;
constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
constexpr std::size_t kLargeBufferAlignment = 64;
// Below this, starting a helper costs about what it saves.
constexpr std::size_t kPrepareThreshold = std::size_t{8} << 20;
constexpr std::size_t kPreparerStackSize = std::size_t{64} << 10;

std::size_t roundUp(std::size_t size, std::size_t step) {
  return (size + step - 1) / step * step;
}

// Large buffers are carved front to back out of regions aligned to the huge-page size and marked
// for huge pages. A run's buffers (the file's bytes, then the tree, then the text being written)
// then lie side by side, so that a 1 MB file fills one huge page instead of some 500 small ones,
// each of whose first touch costs a fault. A region goes back to the system when the last buffer
// in it is released.
class LargeBuffers {
 public:
  LargeBuffers() = default;
  LargeBuffers(const LargeBuffers&) = delete;
  LargeBuffers& operator=(const LargeBuffers&) = delete;
  ~LargeBuffers() { stopPreparing(); }

  void* allocate(std::size_t bytes) {
    const std::size_t size = roundUp(bytes, kLargeBufferAlignment);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!regions_.empty()) {
      Region& region = regions_.back();
      if (region.size - region.used >= size) return region.take(size);
    }
    if (bytes < kLargeBufferThreshold) return std::malloc(bytes == 0 ? 1 : bytes);
    // Room for this buffer and about as much again: the tree a file's bytes make is usually
    // smaller than the file, and the text being written is buffered in a few hundred KiB.
    std::size_t regionSize = roundUp(2 * size + kHugePageSize, kHugePageSize);
    char* base = mapAligned(regionSize);
    if (base == nullptr) {
      regionSize = roundUp(size, kHugePageSize);
      base = mapAligned(regionSize);
      if (base == nullptr) return nullptr;
    }
    regions_.push_back({base, regionSize, 0, 0});
    return regions_.back().take(size);
  }

  // Also takes the buffers that came from the C allocator.
  void release(void* memory, std::size_t bytes) {
    // The helper must not be working in memory that may go back to the system.
    stopPreparing();
    char* start = static_cast<char*>(memory);
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < regions_.size(); ++i) {
      Region& region = regions_[i];
      if (start < region.base || start >= region.base + region.size) continue;
      if (start + roundUp(bytes, kLargeBufferAlignment) == region.base + region.used) {
        region.used = static_cast<std::size_t>(start - region.base);
      }
      if (--region.live == 0) {
        ::munmap(region.base, region.size);
        regions_.erase(regions_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return;
    }
    std::free(memory);
  }

 private:
  struct Region {
    char* base;
    std::size_t size;
    std::size_t used;
    std::size_t live;

    void* take(std::size_t bytes) {
      void* result = base + used;
      used += bytes;
      ++live;
      return result;
    }
  };

  static char* mapAligned(std::size_t size) {
    // Mapped one huge page larger, then trimmed at both ends to an aligned start.
    const std::size_t mapped = size + kHugePageSize;
    void* memory =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    char* start = static_cast<char*>(memory);
    char* aligned =
        reinterpret_cast<char*>(roundUp(reinterpret_cast<std::uintptr_t>(start), kHugePageSize));
    if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    const std::size_t tail = mapped - static_cast<std::size_t>(aligned - start) - size;
    if (tail != 0) ::munmap(aligned + size, tail);
#ifdef MADV_HUGEPAGE
    (void)::madvise(aligned, size, MADV_HUGEPAGE);
#endif
    return aligned;
  }

  std::mutex mutex_;
  std::vector<Region> regions_;

 public:
  void prepare(void* memory, std::size_t bytes, PrepareOrder order) {
    stopPreparing();
#ifdef MADV_POPULATE_WRITE
    if (bytes < kPrepareThreshold) return;
    const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(memory);
    job_.start = reinterpret_cast<char*>(roundUp(first, pageSize));
    job_.end = reinterpret_cast<char*>((first + bytes) / pageSize * pageSize);
    job_.order = order;
    job_.stop.store(false, std::memory_order_relaxed);
    // Without a thread the memory is simply filled where it is first used.
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return;
    // The helper only makes system calls: a small stack is plenty.
    (void)::pthread_attr_setstacksize(&attributes, kPreparerStackSize);
    preparing_ = ::pthread_create(&preparer_, &attributes, &LargeBuffers::populate, &job_) == 0;
    (void)::pthread_attr_destroy(&attributes);
#else
    (void)memory;
    (void)bytes;
    (void)order;
#endif
  }

 private:
  // Populating happens in steps of a huge page, so that a request to stop is seen soon and a
  // caller filling the range from the other end meets prepared memory early.
  struct PrepareJob {
    char* start = nullptr;
    char* end = nullptr;
    PrepareOrder order = PrepareOrder::fromFront;
    std::atomic<bool> stop{false};
  };

  static void* populate(void* argument) {
#ifdef MADV_POPULATE_WRITE
    PrepareJob& job = *static_cast<PrepareJob*>(argument);
    // Populating for writing changes no byte, so it is safe beside a caller that is writing.
    auto step = [&job](char* from, char* to) {
      return !job.stop.load(std::memory_order_relaxed) &&
             ::madvise(from, static_cast<std::size_t>(to - from), MADV_POPULATE_WRITE) == 0;
    };
    auto hugePageBelow = [](char* at) {
      return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(at) / kHugePageSize *
                                     kHugePageSize);
    };
    if (job.order == PrepareOrder::fromFront) {
      for (char* at = job.start; at < job.end;) {
        char* const next = std::min(job.end, hugePageBelow(at) + kHugePageSize);
        if (!step(at, next)) break;
        at = next;
      }
    } else {
      for (char* at = job.end; at > job.start;) {
        char* const previous = std::max(job.start, hugePageBelow(at - 1));
        if (!step(previous, at)) break;
        at = previous;
      }
    }
#else
    (void)argument;
#endif
    return nullptr;
  }

  void stopPreparing() {
    if (!preparing_) return;
    job_.stop.store(true, std::memory_order_relaxed);
    ::pthread_join(preparer_, nullptr);
    preparing_ = false;
  }

  PrepareJob job_;
  pthread_t preparer_{};
  bool preparing_ = false;
};

LargeBuffers& largeBuffers() {
  static LargeBuffers buffers;
  return buffers;
}

// The temporary file stands beside the target under a short fixed prefix, so that even a target
// whose name is as long as the file system allows gets one.
constexpr std::string_view kTemporaryNamePattern = ".kestrelle.XXXXXX";

std::string systemText(int errorNumber) {
  return std::strerror(errorNumber);
}

Failure fileFailure(std::string_view operation, const std::string& path, int errorNumber) {
  return Failure{std::string(operation) + " " + path + ": " + systemText(errorNumber)};
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Writes every byte at the current position; returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view bytes) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t chunk = left < (std::size_t{1} << 30) ? left : (std::size_t{1} << 30);
    const ssize_t written = ::write(fd, next, chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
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

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

  explicit NewContents(std::string_view bytes) : bytes_(bytes) {}
  explicit NewContents(ContentProducer producer) : producer_(producer) {}

  // Writes everything at the descriptor's position; 0, the errno of a failed write, or
  // kAbandoned.
  int writeTo(int fd) {
    if (!producer_) return writeAll(fd, bytes_);
    int error = 0;
    EarlyWriteback writeback(fd);
    auto write = [fd, &error, &writeback](std::string_view bytes) {
      error = writeAll(fd, bytes);
      if (error != 0) return false;
      writeback.written(bytes.size());
      return true;
    };
    const bool produced = (*producer_)(write);
    if (error != 0) return error;
    return produced ? 0 : kAbandoned;
  }

  // The whole contents in memory, for a rewrite in place, which must know them before it touches
  // the file; false when the producer gave up.
  bool inMemory(std::string_view& bytes) {
    if (producer_) {
      made_.clear();
      auto append = [this](std::string_view piece) {
        made_.append(piece);
        return true;
      };
      if (!(*producer_)(append)) return false;
      bytes_ = made_;
    }
    bytes = bytes_;
    return true;
  }

 private:
  std::string_view bytes_;
  std::optional<ContentProducer> producer_;
  std::string made_;
};

enum class Outcome { replaced, failed, useInPlace, abandoned };

struct AtomicAttempt {
  Outcome outcome;
  Failure failure;
};

// Writes the new bytes to a fresh file beside the target and renames it over the target, so that a
// crash or a full disk leaves the old file or the new one, never half of each. Returns useInPlace
// when a rename would change what the path is (another owner that cannot be kept, a directory that
// refuses new files, a path that cannot be resolved).
AtomicAttempt replaceByRename(const std::string& path, const struct stat& targetStatus,
                              NewContents& contents) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {Outcome::useInPlace, {}};
  const std::string target(resolved);
  std::free(resolved);

  const std::string directory = directoryOf(target);
  std::string temporaryPath = directory == "/" ? "/" : directory + "/";
  temporaryPath += kTemporaryNamePattern;
  // The temporary file holds the client secret: only its owner may read it until it takes the
  // target's permission bits at the very end.
  const int temporaryFd = ::mkostemp(temporaryPath.data(), O_CLOEXEC);
  if (temporaryFd < 0) return {Outcome::useInPlace, {}};

  auto abandon = [&](Outcome outcome, Failure failure) {
    closeQuietly(temporaryFd);
    ::unlink(temporaryPath.c_str());
    return AtomicAttempt{outcome, std::move(failure)};
  };

  if (targetStatus.st_uid != ::geteuid() || targetStatus.st_gid != ::getegid()) {
    struct stat temporaryStatus {};
    if (::fstat(temporaryFd, &temporaryStatus) != 0 ||
        temporaryStatus.st_uid != targetStatus.st_uid ||
        temporaryStatus.st_gid != targetStatus.st_gid) {
      if (::fchown(temporaryFd, targetStatus.st_uid, targetStatus.st_gid) != 0) {
        return abandon(Outcome::useInPlace, {});
      }
    }
  }

  if (const int error = contents.writeTo(temporaryFd); error != 0) {
    if (error == NewContents::kAbandoned) return abandon(Outcome::abandoned, {});
    return abandon(Outcome::failed, fileFailure("write", path, error));
  }
  // Rename only after every byte is on disk, so that a crash leaves the old file or the new one.
  if (::fsync(temporaryFd) != 0) {
    const int error = errno;
    return abandon(Outcome::failed, fileFailure("write", path, error));
  }
  if (::fchmod(temporaryFd, targetStatus.st_mode & 07777) != 0) {
    const int error = errno;
    return abandon(Outcome::failed, fileFailure("write", path, error));
  }
  if (::close(temporaryFd) != 0) {
    const int error = errno;
    ::unlink(temporaryPath.c_str());
    return {Outcome::failed, fileFailure("close", path, error)};
  }
  if (::rename(temporaryPath.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporaryPath.c_str());
    // A target that is a mount point of its own cannot be renamed over; it can still be
    // rewritten where it is.
    if (error == EBUSY || error == EXDEV) return {Outcome::useInPlace, {}};
    return {Outcome::failed, fileFailure("write", path, error)};
  }
  // The rename itself must reach the disk too; the file is already replaced whatever this says.
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd >= 0) {
    (void)::fsync(directoryFd);
    ::close(directoryFd);
  }
  return {Outcome::replaced, {}};
}

// Rewrites the file through the descriptor already open on it. Used where a rename would change
// what the path is: a file with other hard links, a device or pipe, a foreign owner.
Result<void> rewriteInPlace(const std::string& path, int fd, const struct stat& status,
                            std::string_view bytes) {
  if (S_ISREG(status.st_mode)) {
    if (const int error = claimSpace(fd, bytes.size()); error != 0) {
      closeQuietly(fd);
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
    if (const int error = writeAllAt(fd, padded.empty() ? bytes : padded); error != 0) {
      closeQuietly(fd);
      return fileFailure("write", path, error);
    }
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd) != 0) {
      const int error = errno;
      closeQuietly(fd);
      return fileFailure("write", path, error);
    }
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (const int error = writeAll(fd, bytes); error != 0) {
      closeQuietly(fd);
      return fileFailure("write", path, error);
    }
  }
  if (::close(fd) != 0) return fileFailure("close", path, errno);
  return {};
}

}  // namespace

void prepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

void* allocateLargeBuffer(std::size_t bytes) {
  return largeBuffers().allocate(bytes);
}

void releaseLargeBuffer(void* memory, std::size_t bytes) {
  largeBuffers().release(memory, bytes);
}

void prepareLargeBuffer(void* memory, std::size_t bytes, PrepareOrder order) {
  largeBuffers().prepare(memory, bytes, order);
}

Result<FileContents> readWholeFile(const std::string& path) {
  // The empty path names no file; asking the system would only resolve it against something.
  if (path.empty()) return fileFailure("open", path, ENOENT);
  // Not blocking at the open, so that a pipe without a writer reads as empty instead of hanging.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fileFailure("open", path, errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  struct stat status {};
  std::size_t capacity = 64 * 1024;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    // One byte more than the size, so that the read that finds the end needs no larger buffer.
    capacity = static_cast<std::size_t>(status.st_size) + 1;
  }
  FileContents contents;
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
  const ReadEnd end = readToEnd(capacity, readChunk, contents);
  closeQuietly(fd);
  if (end == ReadEnd::outOfMemory) return fileFailure("read", path, ENOMEM);
  if (end == ReadEnd::failed) return fileFailure("read", path, readError);
  return contents;
}

namespace {

Result<void> replaceContents(const std::string& path, NewContents& contents) {
  if (path.empty()) return fileFailure("open", path, ENOENT);
  // Opening the target for writing first (without truncating it) makes the system check the
  // caller's right to change this file, and finds a directory, before anything is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int error = errno;
    struct stat status {};
    if (error == EISDIR || (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
      return Failure{"open " + path + ": is a directory"};
    }
    return fileFailure("open", path, error);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    closeQuietly(fd);
    return fileFailure("open", path, error);
  }
  if (S_ISREG(status.st_mode) && status.st_nlink == 1) {
    AtomicAttempt attempt = replaceByRename(path, status, contents);
    if (attempt.outcome == Outcome::replaced || attempt.outcome == Outcome::abandoned) {
      closeQuietly(fd);
      return {};
    }
    if (attempt.outcome == Outcome::failed) {
      closeQuietly(fd);
      return std::move(attempt.failure);
    }
  }
  std::string_view bytes;
  if (!contents.inMemory(bytes)) {
    closeQuietly(fd);
    return {};
  }
  return rewriteInPlace(path, fd, status, bytes);
}

}  // namespace

Result<void> replaceFileContents(const std::string& path, std::string_view bytes) {
  NewContents contents(bytes);
  return replaceContents(path, contents);
}

Result<void> replaceFileContents(const std::string& path, ContentProducer producer) {
  NewContents contents(producer);
  return replaceContents(path, contents);
}

void writeToStandardOutput(std::string_view text) {
  (void)writeAll(STDOUT_FILENO, text);
}

}  // namespace kestrelle::host
