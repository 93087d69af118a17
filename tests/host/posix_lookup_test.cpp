// The lookup over a temporary tree of links: the file opened is the one the kernel opens for the
// path, and the folder found holds that very file by name, or none is found where none can be
// known (a link of /proc, a path changed meanwhile). The kernel's own link protections are left
// to it: a link in a sticky world-writable folder that another user owns is refused as `cat`
// would refuse it.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host/posix_lookup.h"

namespace kestrelle::host::posix {
namespace {

namespace fs = std::filesystem;

struct Looked {
  int error = 0;
  // The folder's path and the name found, empty when no folder was found.
  std::string folder;
  std::string name;
  ino_t inode = 0;
};

Looked lookUp(const std::string& path) {
  Looked looked;
  Descriptor file;
  if ((looked.error = openFile(path, file)) != 0) return looked;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) {
    looked.error = errno;
    return looked;
  }
  looked.inode = opened.st_ino;
  FoundFolder found;
  if ((looked.error = findFolder(path, opened, found)) != 0) return looked;
  if (found.folder.valid()) {
    looked.folder = fs::read_symlink("/proc/self/fd/" + std::to_string(found.folder.get()));
    looked.name = found.name;
  }
  return looked;
}

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class PosixLookup : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrelle-lookup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    // Open to the other user that plays the attacker.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    previous_ = fs::current_path();
    fs::current_path(root_);
    fs::create_directories("real/deep");
    std::ofstream("real/config.json") << "{}";
    std::ofstream("real/deep/other.json") << "{}";
    fs::create_directory_symlink("real", "folder-link");
    fs::create_symlink("real/config.json", "relative");
    fs::create_symlink(root_ / "real/config.json", "absolute");
    fs::create_symlink("relative", "chain");
    fs::create_symlink("../config.json", "real/deep/up");
    fs::create_symlink("real/deep/up", "through-a-folder");
    fs::create_symlink("missing.json", "dangling");
    fs::create_symlink("loop-b", "loop-a");
    fs::create_symlink("loop-a", "loop-b");
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path previous_;
};

TEST_F(PosixLookup, FindsTheFolderThatHoldsTheFileByName) {
  const struct {
    const char* path;
    const char* folder;
    const char* name;
  } rows[] = {
      {"real/config.json", "real", "config.json"},
      {"./real/../real/config.json", "real", "config.json"},
      {"folder-link/config.json", "real", "config.json"},
      {"relative", "real", "config.json"},
      {"absolute", "real", "config.json"},
      {"chain", "real", "config.json"},
      {"through-a-folder", "real", "config.json"},
      {"real/deep/other.json", "real/deep", "other.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const Looked looked = lookUp(row.path);
    ASSERT_EQ(looked.error, 0) << std::strerror(looked.error);
    EXPECT_EQ(looked.folder, (root_ / row.folder).string());
    EXPECT_EQ(looked.name, row.name);
    EXPECT_EQ(looked.inode, inodeOf(root_ / row.folder / row.name));
  }
  // An absolute path to it too.
  EXPECT_EQ(lookUp((root_ / "chain").string()).folder, (root_ / "real").string());
}

TEST_F(PosixLookup, FailsAsTheKernelFailsToOpen) {
  const struct {
    const char* path;
    int error;
  } rows[] = {
      {"dangling", ENOENT},
      {"loop-a", ELOOP},
      {"real/config.json/", ENOTDIR},
      {"real/nothing/config.json", ENOENT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(lookUp(row.path).error, row.error);
  }
}

// A link of /proc stands for the kernel's object, whatever its text says: no folder is guessed
// from the text, and the file opened is the one the descriptor holds.
TEST_F(PosixLookup, LinksOfProcAreFollowedByTheKernelOnly) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here";
  const int held = ::open("real/config.json", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Renamed while held: the link's text now names nothing, but the kernel still opens the file.
  fs::rename("real/config.json", "real/renamed.json");
  const Looked byDescriptor = lookUp("/proc/self/fd/" + std::to_string(held));
  ::close(held);
  ASSERT_EQ(byDescriptor.error, 0);
  EXPECT_EQ(byDescriptor.inode, inodeOf("real/renamed.json"));
  EXPECT_EQ(byDescriptor.folder, "");

  // A folder reached through /proc is a folder the kernel opened.
  const Looked throughCwd = lookUp("/proc/self/cwd/real/renamed.json");
  ASSERT_EQ(throughCwd.error, 0);
  EXPECT_EQ(throughCwd.folder, (root_ / "real").string());
  EXPECT_EQ(throughCwd.name, "renamed.json");
}

// Another user's link in a sticky world-writable folder, to a file that user may not read: the
// kernel refuses to follow it (fs.protected_symlinks, on by default), and so does the lookup.
TEST_F(PosixLookup, AnotherUsersLinkInAStickyFolderIsRefusedWhereTheKernelRefusesIt) {
  const bool noSkip = std::getenv("KESTRELLE_NO_SKIP") != nullptr;
  std::ifstream setting("/proc/sys/fs/protected_symlinks");
  int protectedLinks = 0;
  if (::geteuid() != 0 || !(setting >> protectedLinks)) {
    if (noSkip) FAIL() << "needs root and /proc/sys/fs/protected_symlinks";
    GTEST_SKIP() << "needs root and /proc/sys/fs/protected_symlinks";
  }
  fs::create_directory("sticky");
  fs::permissions("sticky", fs::perms::all | fs::perms::sticky_bit);
  fs::permissions("real/config.json", fs::perms::owner_read | fs::perms::owner_write);
  // The link is made by another user, as an attacker would make it.
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool made = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
                      ::symlink((root_ / "real/config.json").c_str(), "sticky/x.json") == 0;
    ::_exit(made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user made no link";
  if (protectedLinks != 0) {
    EXPECT_EQ(lookUp("sticky/x.json").error, EACCES);
  } else {
    // Where the kernel follows such links, so does the lookup.
    EXPECT_EQ(lookUp("sticky/x.json").folder, (root_ / "real").string());
  }
}

}  // namespace
}  // namespace kestrelle::host::posix
