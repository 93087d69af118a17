// The lookup leaves every decision about links to the kernel: it opens the whole path as any
// program would, so the file read is the file `cat` shows, and the kernel's link protections hold.
// Only the folder that holds the file by name is searched for afterwards, and what is found is
// checked against the file opened, so that a change made meanwhile can only lead to a rewrite
// through the descriptor, never to another file.
#include "host/posix_lookup.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <string_view>
#include <vector>

namespace kestrelle::host::posix {
namespace {

// As many links as the kernel itself follows in one path.
constexpr int kMostLinks = 40;
// procfs: its links name the kernel's own objects, and their text is no path to them.
constexpr unsigned long kProcFileSystem = 0x9fa0;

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

// A link's text; false when it cannot be read.
bool readLinkText(int folder, const std::string& name, std::string& text) {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      text.assign(buffer.data(), static_cast<std::size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// A path cut before its last component: the folder part ("" for none) and the name. A name
// that is empty (a trailing slash), "." or ".." names a folder, not a file in one.
struct SplitPath {
  std::string folder;
  std::string name;
};

SplitPath splitPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  // "/name" lies in "/", not in "".
  return {std::string(path.substr(0, slash == 0 ? 1 : slash)), std::string(path.substr(slash + 1))};
}

bool namesAFolder(const std::string& name) {
  return name.empty() || name == "." || name == "..";
}

// Opens the folder part of a path, relative to `base` (a descriptor or AT_FDCWD), by the kernel.
Descriptor openFolder(int base, const std::string& folder) {
  const char* text = folder.empty() ? "." : folder.c_str();
  return Descriptor(::openat(base, text, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int openFile(const std::string& path, Descriptor& file) {
  file = Descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return file.valid() ? 0 : errno;
}

int findFolder(const std::string& path, const struct stat& opened, FoundFolder& found) {
  SplitPath split = splitPath(path);
  if (namesAFolder(split.name)) return 0;
  Descriptor folder = openFolder(AT_FDCWD, split.folder);
  std::string name = std::move(split.name);
  for (int links = 0;; ++links) {
    if (!folder.valid()) return errno;
    struct stat status {};
    if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISLNK(status.st_mode)) {
      // Something else than the file opened stands there now: the descriptor is all there is.
      if (!sameFile(status, opened)) return 0;
      found.folder = std::move(folder);
      found.name = std::move(name);
      return 0;
    }
    // A link of /proc stands for an object of the kernel's; its text only describes it.
    if (links >= kMostLinks || onProcFileSystem(folder.get())) return 0;
    std::string text;
    if (!readLinkText(folder.get(), name, text)) return errno;
    split = splitPath(text);
    if (text.empty() || namesAFolder(split.name)) return 0;
    folder = text.front() == '/' ? openFolder(AT_FDCWD, split.folder)
                                 : openFolder(folder.get(), split.folder);
    name = std::move(split.name);
  }
}

}  // namespace kestrelle::host::posix
