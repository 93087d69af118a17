// The host's large buffers share regions of memory: no buffer may overlap another, whatever the
// sizes and the order in which they come, grow, shrink and go, and a file read through a growing
// buffer must arrive whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/host.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#endif

namespace kestrelle::host {
namespace {

struct Buffer {
  unsigned char* memory;
  std::size_t size;
  unsigned char fill;
};

void expectFilled(const Buffer& buffer) {
  const auto wrong = std::find_if(buffer.memory, buffer.memory + buffer.size,
                                  [&](unsigned char b) { return b != buffer.fill; });
  EXPECT_EQ(wrong, buffer.memory + buffer.size)
      << "a buffer of " << buffer.size << " bytes was overwritten at byte "
      << (wrong - buffer.memory);
}

TEST(LargeBuffers, NeverOverlapWhateverOrderTheyComeGrowShrinkAndGoIn) {
  // Sizes on both sides of where buffers start a region of their own, and the sizes a run asks
  // for: a file's bytes plus one, a tree, the output buffer.
  const std::size_t sizes[] = {1,         4096,    64 << 10, (256 << 10), (512 << 10) - 1,
                               512 << 10, 1056569, 3 << 20};
  std::mt19937 random(20261215);
  std::vector<Buffer> live;
  unsigned char nextFill = 1;
  for (int step = 0; step < 400; ++step) {
    const bool allocate = live.empty() || (live.size() < 12 && random() % 3 != 0);
    const unsigned change = static_cast<unsigned>(random() % 6);
    if (!live.empty() && change == 0) {
      // A buffer told that only its front will be used, as the tree's last block after reading:
      // the rest may go to the next buffers, and the buffer is given back with the front's size.
      Buffer& buffer = live[static_cast<std::size_t>(random() % live.size())];
      const std::size_t kept = buffer.size / (1 + random() % 4);
      if (shrinkLargeBuffer(buffer.memory, buffer.size, kept)) buffer.size = kept;
    } else if (!live.empty() && change == 1) {
      // A buffer grown where it lies, as a reader's stack: only when nothing came after it.
      Buffer& buffer = live[random() % 2 == 0 ? live.size() - 1
                                              : static_cast<std::size_t>(random() % live.size())];
      const std::size_t larger = buffer.size * 2 + random() % 4096;
      if (extendLargeBuffer(buffer.memory, buffer.size, larger)) {
        std::memset(buffer.memory + buffer.size, buffer.fill, larger - buffer.size);
        buffer.size = larger;
      }
    } else if (allocate) {
      const std::size_t size = sizes[random() % std::size(sizes)];
      auto* memory = static_cast<unsigned char*>(allocateLargeBuffer(size));
      ASSERT_NE(memory, nullptr);
      std::memset(memory, nextFill, size);
      live.push_back({memory, size, nextFill});
      nextFill = static_cast<unsigned char>(nextFill % 250 + 1);
    } else {
      // Mostly the newest first, as a run gives its buffers back, but any order must work.
      const std::size_t index =
          random() % 2 == 0 ? live.size() - 1 : static_cast<std::size_t>(random() % live.size());
      expectFilled(live[index]);
      releaseLargeBuffer(live[index].memory, live[index].size);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
    }
    for (const Buffer& buffer : live) expectFilled(buffer);
    if (HasFailure()) return;
  }
  for (const Buffer& buffer : live) releaseLargeBuffer(buffer.memory, buffer.size);
}

// Another core may be making a buffer's memory ready while this one writes into it, and a new
// request or a release ends that work early: no byte written may change either way.
TEST(LargeBuffers, PreparingMemoryNeverChangesWhatIsWritten) {
  constexpr std::size_t kSize = std::size_t{24} << 20;
  auto* first = static_cast<unsigned char*>(allocateLargeBuffer(kSize));
  auto* second = static_cast<unsigned char*>(allocateLargeBuffer(kSize));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  prepareLargeBuffer(first, kSize, PrepareOrder::fromFront);
  std::memset(first, 0xA5, kSize);
  prepareLargeBuffer(second, kSize, PrepareOrder::fromEnd);
  std::memset(second, 0x5A, kSize / 2);
  expectFilled({first, kSize, 0xA5});
  expectFilled({second, kSize / 2, 0x5A});
  // Odd bounds: only whole pages inside the range are asked for.
  prepareLargeBuffer(first + 3, kSize - 7, PrepareOrder::fromEnd);
  releaseLargeBuffer(second, kSize);
  expectFilled({first, kSize, 0xA5});
  releaseLargeBuffer(first, kSize);
}

#ifndef _WIN32
// A pipe has no size to start from: the read begins small and doubles, across the size where
// buffers move into regions, giving each outgrown buffer back.
TEST(OpenConfigFile, PipeLongerThanEveryBufferBeforeTheLastArrivesWhole) {
  std::string directory = ::testing::TempDir() + "kestrelle-read-XXXXXX";
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  const std::string path = directory + "/fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  std::string sent(3'500'000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i * 7 % 26);
  // The reader may open, find no writer yet and give up before this thread's open: then it
  // starts again, the writer meets a closed pipe and starts again too.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    for (;;) {
      const int fd = ::open(path.c_str(), O_WRONLY);
      if (fd < 0) return;
      bool whole = true;
      // In small pieces, so that the reader sees many short reads.
      for (std::size_t at = 0; whole && at < sent.size(); at += 10'000) {
        const std::size_t piece = std::min<std::size_t>(10'000, sent.size() - at);
        whole = ::write(fd, sent.data() + at, piece) == static_cast<ssize_t>(piece);
      }
      ::close(fd);
      if (whole) return;
    }
  });
  Result<ConfigFile> read{Failure{"not read"}};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    read = openConfigFile(path);
    if (read && !read.value().contents.view().empty()) break;
    ::usleep(1000);
  }
  writer.join();
  ::unlink(path.c_str());
  ::rmdir(directory.c_str());
  ASSERT_TRUE(read) << read.failure();
  EXPECT_TRUE(read.value().contents.view() == sent)
      << "read " << read.value().contents.view().size() << " bytes";
}
#endif

}  // namespace
}  // namespace kestrelle::host
