// The replacement's failure paths on real files, with single system calls made to fail through the
// layer's table of calls: a write that stops halfway, a restore that fails too, a link that cannot
// be made, a backup that cannot be removed, another run that changed the file meanwhile. None of
// these needs root or a special file system.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/posix_calls.h"

namespace kestrelle::host {
namespace {

namespace fs = std::filesystem;

std::string readBytes(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names the run may leave: its new file and its backup.
std::vector<std::string> runFilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".kestrelle")) names.push_back(name);
  }
  return names;
}

// What the fake calls do, set by each test.
struct Fakes {
  int failWith = 0;
  // pwrite: how many bytes of the first write still go through before it fails; and whether
  // later writes (the restore) fail too.
  std::size_t bytesBeforeFailure = 0;
  bool writesKeepFailing = false;
  int pwrites = 0;
  int linkCalls = 0;
  int lockCalls = 0;
  int namedCreates = 0;
  fs::path changedBy;
};
Fakes fakes;

// The first write goes through in part, the next (its rest) fails; the restore's writes fail too,
// or go through.
ssize_t pwriteFailingMidway(int fd, const void* bytes, size_t size, off_t offset) {
  const int call = fakes.pwrites++;
  if (call == 0) return ::pwrite(fd, bytes, std::min(size, fakes.bytesBeforeFailure), offset);
  if (call >= 2 && !fakes.writesKeepFailing) return ::pwrite(fd, bytes, size, offset);
  errno = fakes.failWith;
  return -1;
}

int linkFailing(int, const char*, int, const char*, int) {
  ++fakes.linkCalls;
  errno = fakes.failWith;
  return -1;
}

int openatCountingNamed(int folder, const char* name, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) ++fakes.namedCreates;
  return ::openat(folder, name, flags, mode);
}

int unlinkRefusingBackups(int folder, const char* name, int flags) {
  if (std::string_view(name).starts_with(".kestrelle-backup.")) {
    errno = fakes.failWith;
    return -1;
  }
  return ::unlinkat(folder, name, flags);
}

int fsyncFailing(int) {
  errno = fakes.failWith;
  return -1;
}

int renameFailing(int, const char*, int, const char*) {
  errno = fakes.failWith;
  return -1;
}

// Another run holds the file for a while, and rewrites it before it lets go.
int lockHeldByAnotherRun(int fd) {
  if (++fakes.lockCalls < 3) {
    errno = EAGAIN;
    return -1;
  }
  writeBytes(fakes.changedBy, "{\"another\": \"run\"}");
  return posix::realSystemCalls().lockExclusive(fd);
}

class PosixReplace : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrelle-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(folder_);
    fakes = Fakes{};
  }
  void TearDown() override {
    posix::systemCalls() = posix::realSystemCalls();
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }

  // Opens config.json and replaces its contents with `bytes`, or with what `producer` makes.
  Replacement rewrite(std::string_view bytes) {
    auto whole = [bytes](ContentSink sink) -> Result<void> {
      (void)sink(bytes);
      return {};
    };
    return rewrite(whole);
  }
  Replacement rewrite(ContentProducer producer) {
    Result<ConfigFile> file = openConfigFile("config.json");
    EXPECT_TRUE(file) << file.failure();
    if (!file) return {};
    return replaceConfigFile(file.value(), producer);
  }

  fs::path folder_;
  fs::path previous_;
};

constexpr std::string_view kOld = "{\"old\": \"contents that are long enough to be cut\"}";
constexpr std::string_view kNew = "{\n  \"new\": true\n}";

std::string writeFailure(std::string_view operation, int error) {
  return std::string(operation) + " config.json: " + std::strerror(error);
}

TEST_F(PosixReplace, FailedStepsOfARenameLeaveTheFileAsItWasAndNothingBehind) {
  using Install = void (*)();
  const struct {
    const char* what;
    Install install;
    int error;
  } rows[] = {
      {"full disk at the flush of the new file", [] { posix::systemCalls().fsync = &fsyncFailing; },
       ENOSPC},
      {"the rename fails", [] { posix::systemCalls().renameat = &renameFailing; }, EIO},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    writeBytes("config.json", kOld);
    fakes = Fakes{};
    fakes.failWith = row.error;
    row.install();
    const Replacement replaced = rewrite(kNew);
    posix::systemCalls() = posix::realSystemCalls();
    EXPECT_EQ(replaced.end, Replacement::End::failed);
    EXPECT_EQ(replaced.text, writeFailure("write", row.error));
    EXPECT_EQ(readBytes("config.json"), kOld);
    EXPECT_EQ(runFilesIn(folder_), std::vector<std::string>{});
  }
}

// Without /proc (a chroot, a container), an unnamed new file cannot be linked in by an
// unprivileged run: a named one takes its place, and the run succeeds.
TEST_F(PosixReplace, NewFileThatCannotBeLinkedIsMadeAgainWithAName) {
  writeBytes("config.json", kOld);
  fakes.failWith = ENOENT;
  posix::systemCalls().linkat = &linkFailing;
  posix::systemCalls().openat = &openatCountingNamed;
  const Replacement replaced = rewrite(kNew);
  EXPECT_EQ(replaced.end, Replacement::End::replaced) << replaced.text;
  EXPECT_EQ(readBytes("config.json"), kNew);
  EXPECT_EQ(runFilesIn(folder_), std::vector<std::string>{});
  struct stat status {};
  ASSERT_EQ(::stat("config.json", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u & ~static_cast<unsigned>(::umask(::umask(0))));
  // Where the system made an unnamed file, linking it was tried before the named one.
  if (fakes.linkCalls > 0) {
    EXPECT_EQ(fakes.namedCreates, 1);
  }
}

// A write that stops halfway through a rewrite in place: the old bytes are put back and the backup
// goes; where they cannot be put back, the backup stays with them and the line says where.
TEST_F(PosixReplace, FailedOverwriteRestoresTheOldBytesOrNamesTheBackupThatHoldsThem) {
  for (const bool writesKeepFailing : {false, true}) {
    SCOPED_TRACE(writesKeepFailing ? "the disk stays full" : "the disk has room again");
    writeBytes("config.json", kOld);
    fs::remove("other-name.json");
    fs::create_hard_link("config.json", "other-name.json");
    fakes = Fakes{};
    fakes.failWith = ENOSPC;
    fakes.bytesBeforeFailure = 5;
    fakes.writesKeepFailing = writesKeepFailing;
    posix::systemCalls().pwrite = &pwriteFailingMidway;
    const Replacement replaced = rewrite(kNew);
    posix::systemCalls() = posix::realSystemCalls();
    EXPECT_EQ(replaced.end, Replacement::End::failed);
    const std::string expected = writeFailure("write", ENOSPC);
    const std::vector<std::string> left = runFilesIn(folder_);
    if (!writesKeepFailing) {
      EXPECT_EQ(replaced.text, expected);
      EXPECT_EQ(readBytes("config.json"), kOld);
      EXPECT_EQ(left, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".kestrelle-backup."));
    EXPECT_EQ(readBytes(left[0]), kOld);
    const fs::path backup = fs::canonical(folder_) / left[0];
    EXPECT_EQ(replaced.text, expected + " (the old contents are kept in " + backup.string() + ")");
    // Mixed: the first bytes are new.
    EXPECT_NE(readBytes("config.json"), kOld);
    struct stat status {};
    ASSERT_EQ(::stat(left[0].c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 077, 0u) << "the backup holds the old secret";
    fs::remove(left[0]);
  }
}

TEST_F(PosixReplace, BackupThatCannotBeRemovedIsNamedWhenTheFileIsNew) {
  writeBytes("config.json", kOld);
  fs::create_hard_link("config.json", "other-name.json");
  fakes.failWith = EPERM;
  posix::systemCalls().unlinkat = &unlinkRefusingBackups;
  const Replacement replaced = rewrite(kNew);
  posix::systemCalls() = posix::realSystemCalls();
  EXPECT_EQ(replaced.end, Replacement::End::replaced) << replaced.text;
  EXPECT_EQ(readBytes("other-name.json"), kNew);
  const std::vector<std::string> left = runFilesIn(folder_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(readBytes(left[0]), kOld);
  const fs::path backup = fs::canonical(folder_) / left[0];
  EXPECT_EQ(replaced.leftBehind,
            "Warning: the backup " + backup.string() +
                " holds the old contents and could not be removed: " + std::strerror(EPERM));
}

// Another run that rewrote the file in place while this one waited for it: its output stays.
TEST_F(PosixReplace, RewriteInPlaceWaitsForAnotherRunAndLeavesItsOutput) {
  writeBytes("config.json", kOld);
  fs::create_hard_link("config.json", "other-name.json");
  fakes.changedBy = folder_ / "config.json";
  posix::systemCalls().lockExclusive = &lockHeldByAnotherRun;
  const Replacement replaced = rewrite(kNew);
  EXPECT_EQ(replaced.end, Replacement::End::failed);
  EXPECT_EQ(replaced.text, "open config.json: the file was changed by another during the run");
  EXPECT_EQ(fakes.lockCalls, 3);
  EXPECT_EQ(readBytes("other-name.json"), "{\"another\": \"run\"}");
  EXPECT_EQ(runFilesIn(folder_), std::vector<std::string>{});
}

// The producer's failure is the replacement's, on either way of replacing, and the file stays.
TEST_F(PosixReplace, ProducerFailureIsTheResultAndTheFileStays) {
  for (const bool otherName : {false, true}) {
    SCOPED_TRACE(otherName ? "in place" : "by rename");
    writeBytes("config.json", kOld);
    fs::remove("other-name.json");
    if (otherName) fs::create_hard_link("config.json", "other-name.json");
    auto failing = [](ContentSink sink) -> Result<void> {
      (void)sink("{\"half");
      return Failure{"out of memory"};
    };
    const Replacement replaced = rewrite(failing);
    EXPECT_EQ(replaced.end, Replacement::End::producerFailed);
    EXPECT_EQ(replaced.text, "out of memory");
    EXPECT_EQ(readBytes("config.json"), kOld);
    EXPECT_EQ(runFilesIn(folder_), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestrelle::host
