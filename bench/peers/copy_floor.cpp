// The floor of any rewrite: read the whole file into one buffer of its size, write the same bytes
// back. copy_floor [--durable] INPUT OUTPUT (OUTPUT may be INPUT). Only system calls, so that it
// also shows the start-up cost of a program that loads nothing. With --durable it replaces OUTPUT
// as a careful rewrite does: a new file beside it, flushed to disk, renamed over it, and the
// directory flushed; the floor of a rewrite that survives a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool readAll(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::write(fd, buffer + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool durable = argc == 4 && std::strcmp(argv[1], "--durable") == 0;
  if (durable) {
    --argc;
    ++argv;
  }
  if (argc != 3) return 2;
  const int input = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (input < 0 || ::fstat(input, &status) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::size_t size = static_cast<std::size_t>(status.st_size);
  char* buffer = static_cast<char*>(std::malloc(size + 1));
  if (buffer == nullptr || !readAll(input, buffer, size)) {
    std::perror(argv[1]);
    return 1;
  }
  ::close(input);
  if (!durable) {
    const int output = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0 || !writeAll(output, buffer, size) || ::close(output) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    std::free(buffer);
    return 0;
  }
  const std::string target = argv[2];
  const auto slash = target.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string temporary = directory + "/.floor.XXXXXX";
  const int output = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (output < 0 || !writeAll(output, buffer, size) || ::fsync(output) != 0 ||
      ::fchmod(output, 0644) != 0 || ::close(output) != 0 ||
      ::rename(temporary.c_str(), target.c_str()) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::fsync(folder) != 0 || ::close(folder) != 0) {
    std::perror(directory.c_str());
    return 1;
  }
  std::free(buffer);
  return 0;
}
