// What the POSIX host layer's files share: descriptors, the interrupt signals and what they
// undo, writing whole buffers. Inside the host layer only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kestrelle::host::posix {

// The signals that would end the process: they still end it as they would, after removing the one
// new file or backup it holds and giving the terminal its echo back.
sigset_t interruptSet();

// The name in `folder` (a descriptor) that an interrupt removes, until forgotten. The name is
// copied; the folder descriptor must stay open until then. One name at a time: the run's new file
// or its backup.
void rememberForInterrupt(int folder, std::string_view name);
void forgetForInterrupt();

// Owns one descriptor and closes it on every path.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes it and says how that went: 0 or the errno.
  int close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_ = -1;
};

// The system's text for an errno value.
std::string systemText(int errorNumber);

}  // namespace kestrelle::host::posix
