// Runs one program and reports what it cost, measured from outside so that the measuring adds
// nothing to the program itself:
//   timed_run [--stdout FILE] [--stderr FILE] -- PROGRAM ARGS...
// prints "wall_seconds user_seconds system_seconds peak_rss_kib exit_status" on one line.
// The program is started with posix_spawn from this small process, so its peak resident size is
// its own (a child forked from a large interpreter would inherit the interpreter's).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  const char* standardOutput = nullptr;
  const char* standardError = nullptr;
  int first = 1;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], "--") == 0) {
      ++first;
      break;
    }
    if (first + 1 >= argc) return 2;
    if (std::strcmp(argv[first], "--stdout") == 0) {
      standardOutput = argv[++first];
    } else if (std::strcmp(argv[first], "--stderr") == 0) {
      standardError = argv[++first];
    } else {
      return 2;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--stdout FILE] [--stderr FILE] -- PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (standardOutput != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, standardOutput, O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  if (standardError != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 2, standardError, O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  timespec start{};
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = 0;
  const int error = posix_spawnp(&child, argv[first], &actions, nullptr, argv + first, environ);
  if (error != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[first], std::strerror(error));
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double wall =
      static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
  const double user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6;
  const double system = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %.6f %.6f %ld %d\n", wall, user, system, usage.ru_maxrss, exitStatus);
  return 0;
}
