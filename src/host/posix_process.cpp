// The POSIX host layer's process: start-up, interrupts, the arguments, the secret from standard
// input, standard output.
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/interrupts.h"
#include "host/posix_calls.h"
#include "host/posix_detail.h"

namespace kestrelle::host {
namespace posix {
namespace {

// Every signal whose default action ends the process, apart from SIGKILL and SIGSTOP, which
// cannot be caught, and SIGPIPE and SIGXFSZ, which prepareProcess ignores so that a closed output
// or a file-size limit reaches the normal error paths. A fault (SIGSEGV, SIGBUS...) cleans up too:
// the file it would leave holds the secret. The real-time signals follow, from the first that the
// C library leaves to programs.
constexpr int kInterruptSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

template <class Action>
void forEachInterruptSignal(Action action) {
  for (const int signal : kInterruptSignals) action(signal);
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) action(signal);
#endif
}

}  // namespace

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  forEachInterruptSignal([&set](int signal) { sigaddset(&set, signal); });
  return set;
}

namespace {

// What the handler undoes. Written only while the interrupts are held off, so that the handler
// never sees half of it; it only calls functions that are safe in a signal handler.
struct InterruptCleanup {
  int folder = -1;
  char name[NAME_MAX + 1] = {};
  bool removeName = false;
  bool restoreTerminal = false;
  struct termios terminal {};
};
InterruptCleanup interruptCleanup;

void onInterrupt(int signal) {
  const int savedErrno = errno;
  if (interruptCleanup.removeName) {
    (void)::unlinkat(interruptCleanup.folder, interruptCleanup.name, 0);
  }
  if (interruptCleanup.restoreTerminal) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &interruptCleanup.terminal);
  }
  // The signal is held while its handler runs: with the default action back, it ends the process
  // as soon as the handler returns, and the caller sees the signal it sent.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  errno = savedErrno;
}

}  // namespace

namespace {

// How many holds are open, and the signal mask from before the outermost. One thread changes files
// and holds; the helper thread that prepares memory blocks every signal itself.
int holdDepth = 0;
sigset_t maskBeforeHold;

}  // namespace

void rememberForInterrupt(int folder, std::string_view name) {
  const InterruptHold held;
  const std::size_t length = std::min(name.size(), sizeof(interruptCleanup.name) - 1);
  std::memcpy(interruptCleanup.name, name.data(), length);
  interruptCleanup.name[length] = '\0';
  interruptCleanup.folder = folder;
  interruptCleanup.removeName = true;
}

void forgetForInterrupt() {
  const InterruptHold held;
  interruptCleanup.removeName = false;
}

std::string systemText(int errorNumber) {
  return std::strerror(errorNumber);
}

namespace {

// Reads all of standard input; false with errno set when a read fails.
bool readStandardInput(std::string& text, bool oneLine) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, oneLine ? 1 : sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    text.append(buffer, static_cast<std::size_t>(got));
    if (oneLine && buffer[0] == '\n') return true;
  }
}

}  // namespace
}  // namespace posix

using posix::forEachInterruptSignal;
using posix::interruptCleanup;
using posix::interruptSet;
using posix::onInterrupt;
using posix::readStandardInput;
using posix::systemText;

void holdInterrupts() {
  if (posix::holdDepth++ == 0) {
    const sigset_t set = interruptSet();
    ::pthread_sigmask(SIG_BLOCK, &set, &posix::maskBeforeHold);
  }
}

void releaseInterrupts() {
  if (--posix::holdDepth == 0) ::pthread_sigmask(SIG_SETMASK, &posix::maskBeforeHold, nullptr);
}

void prepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // The process's memory holds the secret: no core file may keep a copy of it.
  const struct rlimit noCore {};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
#ifdef PR_SET_DUMPABLE
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  struct sigaction interrupt {};
  interrupt.sa_handler = &onInterrupt;
  interrupt.sa_mask = interruptSet();
  forEachInterruptSignal([&interrupt](int signal) {
    struct sigaction previous {};
    // A signal that the caller chose to ignore (nohup) stays ignored.
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
    (void)::sigaction(signal, &interrupt, nullptr);
  });
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

bool argumentHasUnpairedSurrogate(std::size_t) {
  return false;
}

void concealArgument(int argc, char** argv, std::size_t index) {
  // The system shows other users the process's own argument memory, as it is now.
  if (index < static_cast<std::size_t>(argc) && argv[index] != nullptr) {
    std::memset(argv[index], 0, std::strlen(argv[index]));
  }
}

Result<std::string> readSecretFromStandardInput() {
  std::string secret;
  struct termios terminal {};
  const bool fromTerminal =
      ::isatty(STDIN_FILENO) != 0 && ::tcgetattr(STDIN_FILENO, &terminal) == 0;
  if (fromTerminal) {
    // Typed without echo, as a password is; an interrupt gives the terminal its echo back.
    {
      const InterruptHold held;
      interruptCleanup.terminal = terminal;
      interruptCleanup.restoreTerminal = true;
    }
    struct termios silent = terminal;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  const bool read = readStandardInput(secret, fromTerminal);
  const int readError = errno;
  if (fromTerminal) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminal);
    const InterruptHold held;
    interruptCleanup.restoreTerminal = false;
  }
  if (!read) return Failure{"read standard input: " + systemText(readError)};
  // One line end, LF or CRLF, is the end of the line and not part of the secret.
  if (secret.ends_with('\n')) {
    secret.pop_back();
    if (secret.ends_with('\r')) secret.pop_back();
  }
  return secret;
}

void writeToStandardOutput(std::string_view text) {
  (void)posix::writeAll(STDOUT_FILENO, text);
}

}  // namespace kestrelle::host
