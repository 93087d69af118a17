/*
 * Creates files under random names, or with no name at all, and tracks whether a name still has to
 * be removed. createNamed and link both draw a name, register it through named(), make the system
 * call, and undo the registration through forget() when the call fails. Committing, keeping or
 * removing a named file ends the registration the same way, so state_ and the interrupt handler's
 * record change together. link needs a successful createUnnamed first, since it uses the
 * descriptor and folder stored there.
 */
#include "host/posix_run_file.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstdint>
#include <utility>

#include "host/interrupts.h"
#include "host/posix_calls.h"

namespace kestrelle::host::posix {
namespace {

constexpr std::size_t kRandomNameLength = 6;
constexpr int kNameAttempts = 100;

}  // namespace

std::string randomName(std::string_view prefix) {
  constexpr std::string_view alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uint64_t state = 0;
#ifdef GRND_NONBLOCK
  // Fails rather than waits when the system's random pool is not ready; a failed or short read
  // falls back to a seed from the clock and process number.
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
    // Takes base-62 digits, lowest first: a state of 700 gives 'i' (700 % 62 = 18), then 'b' (700
    // / 62 = 11).
    name.push_back(alphabet[state % alphabet.size()]);
    state /= alphabet.size();
  }
  return name;
}

bool RunFile::createUnnamed(int folder) {
#ifdef O_TMPFILE
  folder_ = folder;
  // O_EXCL is left out because with O_TMPFILE it would forbid link() from naming the file later.
  fd_ = Descriptor(systemCalls().openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd_.valid()) return false;
  state_ = State::unnamed;
  return true;
#else
  (void)folder;
  errno = EOPNOTSUPP;
  return false;
#endif
}

int RunFile::createNamed(int folder, std::string_view prefix) {
  folder_ = folder;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = randomName(prefix);
    const InterruptHold hold;
    // The handler knows the name before it exists; if the create fails, it forgets it again.
    named(name);
    const int fd = systemCalls().openat(folder, name_.c_str(),
                                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = Descriptor(fd);
      return 0;
    }
    // Saved before forget(), whose further call could change errno.
    const int error = errno;
    forget(State::empty);
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

int RunFile::link(std::string_view prefix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = randomName(prefix);
    const InterruptHold hold;
    named(name);
    // Linking a descriptor directly needs a privilege; its /proc name serves everyone else.
    if (systemCalls().linkat(fd_.get(), "", folder_, name_.c_str(), AT_EMPTY_PATH) == 0) return 0;
    int error = errno;
    // A taken name would fail by the second route too, so only other errors try it.
    if (error != EEXIST) {
      const std::string byNumber = "/proc/self/fd/" + std::to_string(fd_.get());
      if (systemCalls().linkat(AT_FDCWD, byNumber.c_str(), folder_, name_.c_str(),
                               AT_SYMLINK_FOLLOW) == 0) {
        return 0;
      }
      error = errno;
    }
    // The open file is intact for the next try, and remove() will not delete a name that belongs
    // to another file.
    forget(State::unnamed);
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

void RunFile::commit() {
  const InterruptHold hold;
  forget(State::committed);
}

void RunFile::keep() {
  const InterruptHold hold;
  forget(State::kept);
}

int RunFile::remove() {
  int error = 0;
  if (state_ == State::named) {
    const InterruptHold hold;
    if (systemCalls().unlinkat(folder_, name_.c_str(), 0) != 0 && errno != ENOENT) error = errno;
    // After a failed removal the state is kept, so the destructor's remove() does not try again.
    forget(error == 0 ? State::empty : State::kept);
  } else if (state_ == State::unnamed) {
    state_ = State::empty;
  }
  fd_.reset();
  return error;
}

void RunFile::named(std::string name) {
  name_ = std::move(name);
  state_ = State::named;
  rememberForInterrupt(folder_, name_);
}

// Leaves name_ and fd_ alone, so a kept file's name can still be read.
void RunFile::forget(State next) {
  if (state_ == State::named) forgetForInterrupt();
  state_ = next;
}

}  // namespace kestrelle::host::posix
