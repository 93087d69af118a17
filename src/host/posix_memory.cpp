// The POSIX host layer's large buffers: regions backed by huge pages, made ready by a helper
// thread while the main thread works.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "host/host.h"
#include "host/posix_detail.h"

namespace kestrelle::host {
namespace {

using posix::interruptSet;

// A buffer of kSmallestLargeBuffer or more starts a region mapped straight from the kernel; a
// smaller one goes beside the buffers already in a region, or, when there is none, comes from the
// C allocator: for a small file a huge page would cost more to clear than the faults it saves.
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
    if (bytes < kSmallestLargeBuffer) return std::malloc(bytes == 0 ? 1 : bytes);
    // Room for this buffer and about as much again: the first large buffer of a run holds the
    // file's bytes, and what the run builds from them is usually smaller.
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

  // Any buffer, from a region or from the C allocator, may then be given back with `kept`.
  bool shrink(void* memory, std::size_t bytes, std::size_t kept) {
    char* start = static_cast<char*>(memory);
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Region& region : regions_) {
      if (!region.holds(start)) continue;
      if (region.endsWith(start, bytes)) {
        region.used =
            static_cast<std::size_t>(start - region.base) + roundUp(kept, kLargeBufferAlignment);
      }
      break;
    }
    return true;
  }

  bool extend(void* memory, std::size_t bytes, std::size_t larger) {
    char* start = static_cast<char*>(memory);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (regions_.empty()) return false;
    Region& region = regions_.back();
    if (!region.holds(start) || !region.endsWith(start, bytes)) return false;
    const std::size_t end =
        static_cast<std::size_t>(start - region.base) + roundUp(larger, kLargeBufferAlignment);
    if (end > region.size) return false;
    region.used = end;
    return true;
  }

  // Also takes the buffers that came from the C allocator.
  void release(void* memory, std::size_t bytes) {
    // The helper must not be working in memory that may go back to the system.
    stopPreparing();
    char* start = static_cast<char*>(memory);
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < regions_.size(); ++i) {
      Region& region = regions_[i];
      if (!region.holds(start)) continue;
      char* const end = start + roundUp(bytes, kLargeBufferAlignment);
      if (region.endsWith(start, bytes)) {
        region.used = static_cast<std::size_t>(start - region.base);
      }
      // Carving goes on in the newest region only, so a released buffer's memory is seldom
      // used again: its whole huge pages go back to the system now rather than with the region.
      char* const first =
          region.base + roundUp(static_cast<std::size_t>(start - region.base), kHugePageSize);
      char* const last =
          region.base + static_cast<std::size_t>(end - region.base) / kHugePageSize * kHugePageSize;
      if (first < last && region.live > 1) {
        (void)::madvise(first, static_cast<std::size_t>(last - first), MADV_DONTNEED);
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
    bool holds(const char* start) const { return start >= base && start < base + size; }
    // Whether the buffer at `start` of `bytes` is the last one carved out so far.
    bool endsWith(const char* start, std::size_t bytes) const {
      return start + roundUp(bytes, kLargeBufferAlignment) == base + used;
    }
  };

  static char* mapAligned(std::size_t size) {
    // Mapped one huge page larger, then trimmed at both ends to an aligned start.
    const std::size_t mapped = size + kHugePageSize;
    void* memory =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    char* start = static_cast<char*>(memory);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    char* aligned = start + (roundUp(address, kHugePageSize) - address);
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
    char* const base = static_cast<char*>(memory);
    const auto first = reinterpret_cast<std::uintptr_t>(memory);
    job_.start = base + (roundUp(first, pageSize) - first);
    job_.end = base + ((first + bytes) / pageSize * pageSize - first);
    job_.order = order;
    job_.stop.store(false, std::memory_order_relaxed);
    // Without a thread the memory is simply filled where it is first used.
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return;
    // The helper only makes system calls: a small stack is plenty.
    (void)::pthread_attr_setstacksize(&attributes, kPreparerStackSize);
    // The helper inherits a mask that keeps the interrupt signals away from it: their handler
    // belongs with the thread that knows what to undo.
    const sigset_t interrupts = interruptSet();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    preparing_ = ::pthread_create(&preparer_, &attributes, &LargeBuffers::populate, &job_) == 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
      return at - reinterpret_cast<std::uintptr_t>(at) % kHugePageSize;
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

}  // namespace

void* allocateLargeBuffer(std::size_t bytes) {
  return largeBuffers().allocate(bytes);
}

void releaseLargeBuffer(void* memory, std::size_t bytes) {
  largeBuffers().release(memory, bytes);
}

bool shrinkLargeBuffer(void* memory, std::size_t bytes, std::size_t kept) {
  return largeBuffers().shrink(memory, bytes, kept);
}

bool extendLargeBuffer(void* memory, std::size_t bytes, std::size_t larger) {
  return largeBuffers().extend(memory, bytes, larger);
}

void prepareLargeBuffer(void* memory, std::size_t bytes, PrepareOrder order) {
  largeBuffers().prepare(memory, bytes, order);
}

}  // namespace kestrelle::host
