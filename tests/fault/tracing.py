"""The tool under strace: the system calls of an undisturbed run, and runs held at one of those
calls so that a test can act at that exact moment (swap a file, copy a disk, send a signal).

Every point a test aims at comes from a trace of the same run (same files, same arguments, same
user), never from a count assumed in advance; a held run then checks, in /proc, that the tool
stopped at the very call the trace showed (strace's own record shows that call entered and not
left; /proc shows its number and first argument), and an injected error is checked against
strace's record of the call it struck. The tool is started stopped, under
its own process id, and strace attaches to it: the test stays the tool's parent (its exit status
and the signal that ended it come straight from the kernel), and ending strace releases a held
call at once.
"""
import os
import re
import shutil
import signal
import subprocess
import time

import faultlib

# Stops itself so that strace can attach before the tool's first instruction, then becomes the
# tool under the same process id.
LAUNCHER = ("sh", "-c", 'kill -STOP $$; exec "$@"', "sh")
# Longer than any test waits: a held call is always released by the test, by detaching strace or
# by ending the tool.
HOLD_MICROSECONDS = 120_000_000

FULL = re.compile(r"^(\d+)\s+\[\s*(\d+)\]\s+(\w+)\((.*)\)\s+=\s+(.*)$")
UNFINISHED = re.compile(r"^(\d+)\s+\[\s*(\d+)\]\s+(\w+)\((.*?)\s*<unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+)\s+\[\s*(\d+)\]\s+<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(.*)$")
# Calls that only touch memory, time or signal masks: no file changes at them.
QUIET = {"mmap", "munmap", "mremap", "mprotect", "madvise", "brk", "rt_sigprocmask",
         "rt_sigaction", "rt_sigreturn", "clock_gettime", "gettid", "getpid", "futex",
         "sched_yield", "getrandom", "prctl", "prlimit64", "setrlimit", "getrlimit", "membarrier",
         "rseq", "set_robust_list", "set_tid_address", "arch_prctl", "sigaltstack", "clone",
         "clone3", "exit", "uname", "sysinfo", "ioctl", "readlink", "execve"}
OPENING = {"open", "openat", "openat2", "creat"}
# Calls that change a file's bytes, and calls that change its size or space.
BYTES = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "copy_file_range", "sendfile"}
WRITING = BYTES | {"fallocate", "ftruncate"}
FLUSHING = {"fsync", "fdatasync", "syncfs", "sync", "sync_file_range"}
RENAMING = {"rename", "renameat", "renameat2"}
# Calls that name a file by a folder descriptor and a name, or by a path.
NAMING = {"newfstatat", "fstatat64", "statx", "stat", "lstat", "openat", "open", "openat2",
          "readlinkat", "faccessat", "faccessat2", "access"}
RANDOM_NAME = re.compile(r"(\.?kestrelle(?:-backup)?\.)[A-Za-z0-9]{6}")


def available():
    """None when the tool can be traced here, else why not."""
    if shutil.which("strace") is None:
        return "strace is not installed"
    return None


class Call:
    """One system call of a traced run."""

    def __init__(self, index, tid, number, name, arguments, result):
        self.index = index
        self.tid = tid
        self.number = number
        self.name = name
        self.arguments = arguments
        self.result = result
        # Which call of this name it is in its thread, counting from 1: strace's "when".
        self.ordinal = 0
        self.main = True
        # What the descriptor in the first argument was opened as (see roles()).
        self.role = None

    def first_argument(self):
        return self.arguments.split(",", 1)[0].strip()

    def descriptor(self):
        """The first argument as strace passes it to the kernel, when it is a number."""
        first = self.first_argument()
        if first == "AT_FDCWD":
            return -100
        return int(first) if re.fullmatch(r"-?\d+", first) else None

    def value(self):
        """The result as a number, or None (an error, or no result)."""
        first = self.result.split(" ", 1)[0]
        try:
            return int(first, 0)
        except ValueError:
            return None

    def failed(self):
        return self.result.startswith("-1 ")

    def signature(self):
        """What identifies the call between two runs of the same work: its name, its descriptor
        and the names it is given (a temporary name less its random letters), not what it reads
        or writes, nor addresses."""
        names = RANDOM_NAME.sub(r"\1XXXXXX", " ".join(re.findall(r'"(?:[^"\\]|\\.)*"',
                                                                  self.arguments)))
        if self.name not in NAMING | RENAMING | {"linkat", "unlinkat", "symlinkat", "mkdirat"}:
            names = ""
        first = self.first_argument()
        # A hexadecimal first argument is an address (mmap, madvise, munmap...): a sanitizer's
        # allocator maps its regions at addresses that differ between runs.
        if first.startswith("0x"):
            first = "ADDRESS"
        return f"{self.name}({first} {names})"

    def names(self, name):
        return f'"{name}"' in self.arguments

    def __str__(self):
        where = "" if self.main else f" in thread {self.tid}"
        return f"{self.name}#{self.ordinal}({self.arguments[:70]}){where}"


def parse(text):
    """The calls in a log of `strace -f -n`, in the order they were entered, with their ordinals
    counted per thread from the tool's start."""
    calls = []
    pending = {}
    for line in text.splitlines():
        match = FULL.match(line)
        if match:
            tid, number, name, arguments, result = match.groups()
            calls.append(Call(len(calls), int(tid), int(number), name, arguments, result))
            continue
        match = UNFINISHED.match(line)
        if match:
            tid, number, name, arguments = match.groups()
            call = Call(len(calls), int(tid), int(number), name, arguments, "?")
            calls.append(call)
            pending[int(tid)] = call
            continue
        match = RESUMED.match(line)
        if match and int(match.group(1)) in pending:
            call = pending.pop(int(match.group(1)))
            call.arguments += match.group(4)
            call.result = match.group(5)
    # The launcher's own calls end with the tool's execve; counting starts there, as strace's
    # counters, which start at the attach, see nothing of the same names before it.
    start = next((c.index for c in calls if c.name == "execve"), 0)
    calls = calls[start:]
    main = calls[0].tid if calls else 0
    counts = {}
    for index, call in enumerate(calls):
        call.index = index
        call.main = call.tid == main
        key = (call.tid, call.name)
        counts[key] = counts.get(key, 0) + 1
        call.ordinal = counts[key]
    roles(calls)
    return number_occurrences(calls)


def roles(calls, config=faultlib.CONFIG):
    """Marks each call whose first argument is a descriptor with what that descriptor was opened
    as: "read" and "target" (the file for reading and for writing in place), "handle" (a lookup
    handle, O_PATH), "folder", "temporary" (the new file), "backup" (the copy of the old bytes),
    "pipe" (a sanitizer's own), "other"."""
    base = os.path.basename(config)
    open_now = {}
    for call in calls:
        fd = call.descriptor()
        if fd is not None and fd in open_now:
            call.role = open_now[fd]
        if call.name in OPENING and call.value() is not None and call.value() >= 0:
            arguments = call.arguments
            if "O_TMPFILE" in arguments or re.search(r"\.kestrelle\.", arguments):
                role = "temporary"
            elif "kestrelle-backup." in arguments:
                role = "backup"
            elif "O_PATH" in arguments:
                role = "handle"
            elif "O_DIRECTORY" in arguments:
                role = "folder"
            elif re.search(r'"(?:[^"]*/)?' + re.escape(base) + '"', arguments) or \
                    re.search(r'"/proc/self/fd/\d+"', arguments):
                role = "target" if ("O_WRONLY" in arguments or "O_RDWR" in arguments) else "read"
            else:
                role = "other"
            open_now[call.value()] = role
            call.opens = role
        elif call.name in ("pipe", "pipe2") and call.value() == 0:
            # A sanitized build checks memory by writing it into a pipe of its own.
            for fd in re.findall(r"\d+", call.arguments.split("]")[0]):
                open_now[int(fd)] = "pipe"
        elif call.name in ("dup", "dup2", "dup3") or (call.name == "fcntl" and "F_DUPFD" in
                                                       call.arguments):
            if call.role and call.value() is not None:
                open_now[call.value()] = call.role
        elif call.name == "close" and fd in open_now:
            del open_now[fd]
    return calls


def opened_as(call):
    return getattr(call, "opens", None)


def write_side(calls):
    """The calls from the one that makes the new file, the backup, or opens the file for writing
    in place, up to the end of the process, in the main thread."""
    start = next((c.index for c in calls if c.main and opened_as(c) in
                  ("temporary", "backup", "target")), None)
    if start is None:
        return []
    return [c for c in calls[start:] if steady(c)]


# Calls whose count in the main thread can vary between two runs of the same work (waiting for
# the helper thread): never a point to aim at.
VARYING = {"futex", "sched_yield", "nanosleep", "clock_nanosleep"}


def steady(call):
    return call.main and call.name not in VARYING


def after_read(calls):
    """The first call of the main thread after the last read of the file's bytes (not counting
    the look at them again before a rewrite in place)."""
    side = write_side(calls)
    start = side[0].index if side else len(calls)
    last = max((c.index for c in calls if c.main and c.role == "read" and c.name in
                ("read", "pread64", "readv", "mmap") and c.index < start), default=None)
    if last is None:
        return None
    return next((c for c in calls[last + 1:] if steady(c)), None)


def launch(args, cwd, prefix=(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=None,
           preexec_fn=None, pass_fds=(), start_new_session=False):
    """Starts the tool stopped before its first instruction."""
    if env is None:
        env = dict(os.environ)
        # LeakSanitizer cannot work under a tracer; a sanitized build would fail for that alone.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    process = subprocess.Popen(list(prefix) + list(LAUNCHER) + list(args), cwd=cwd, stdin=stdin,
                               stdout=stdout, stderr=subprocess.PIPE, env=env,
                               preexec_fn=preexec_fn, pass_fds=pass_fds,
                               start_new_session=start_new_session)
    deadline = time.monotonic() + 30
    while process_state(process.pid) != "T":
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the launcher did not stop itself")
        time.sleep(0.0005)
    return process


def process_state(pid, tid=None):
    try:
        with open(f"/proc/{pid}/task/{tid or pid}/stat") as stream:
            return stream.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def tracer_of(pid):
    try:
        with open(f"/proc/{pid}/status") as stream:
            for line in stream:
                if line.startswith("TracerPid:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        return None
    return 0


class Tracee:
    """One run of the tool with strace attached from its first instruction; strace's record goes
    to `log` (in the test's folder unless given)."""

    serial = 0

    def __init__(self, test, args, cwd, strace_options, log=None, **launch_options):
        self.test = test
        if log is None:
            Tracee.serial += 1
            log = test.folder / f"strace-{Tracee.serial}.log"
        self.log = log
        self.process = launch(args, cwd, **launch_options)
        self.pid = self.process.pid
        self.strace = subprocess.Popen(
            ["strace", "-qq", "-o", str(log)] + list(strace_options) + ["-p", str(self.pid)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        test.addCleanup(self.end)
        deadline = time.monotonic() + 30
        while tracer_of(self.pid) != self.strace.pid:
            if self.strace.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("strace could not attach: " +
                                   self.strace.stderr.read().decode(errors="replace"))
            time.sleep(0.0005)
        os.kill(self.pid, signal.SIGCONT)

    def current_call(self):
        """The call the main thread is stopped in, as (number, first argument), or None."""
        try:
            with open(f"/proc/{self.pid}/syscall") as stream:
                fields = stream.read().split()
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            return None
        if len(fields) < 2 or not fields[0].lstrip("-").isdigit():
            return None
        # Descriptors are C ints: the low 32 bits, signed (AT_FDCWD is -100).
        first = int(fields[1], 16) & 0xFFFFFFFF
        if first >= 1 << 31:
            first -= 1 << 32
        return int(fields[0]), first

    def logged(self, name):
        """strace's record so far of the calls named `name`, as (arguments, result or None for a
        call entered and not yet left)."""
        try:
            text = self.log.read_text(errors="replace")
        except FileNotFoundError:
            return []
        entries = []
        for line in text.splitlines():
            body = re.sub(r"^\d+\s+", "", line)
            if not body.startswith(name + "("):
                continue
            match = re.match(r"^\w+\((.*)\)\s+=\s+(.*)$", body)
            if match:
                entries.append((match.group(1), match.group(2)))
            else:
                entries.append((body[len(name) + 1:], None))
        return entries

    def wait_held(self, call, timeout=60):
        """Waits until the tool is held at the entry of `call` (strace's delay): strace's record
        shows the call's ordinal-th entry, not yet left, and /proc shows the thread stopped in a
        call of that number with the same first argument where that is a descriptor. Returns
        False when the tool ended first, or is held at a call on another descriptor (the run took
        another way than the trace showed)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            entries = self.logged(call.name)
            self.test.assertLessEqual(len(entries), call.ordinal,
                                      f"the tool passed {call} without being held")
            if len(entries) == call.ordinal and entries[-1][1] is None:
                current = self.current_call()
                if current is not None and current[0] == call.number:
                    wanted = call.descriptor()
                    # Another descriptor: the run took another way than the trace showed.
                    return wanted is None or current[1] == wanted
            if self.process.poll() is not None:
                return False
            time.sleep(0.001)
        self.test.fail(f"the tool was not held at {call} within {timeout} s")

    def release(self):
        """Ends strace: the kernel detaches it from the tool, a held call goes on at once (or, with
        a kill already pending, is never made), and nothing more is injected."""
        if self.strace.poll() is None:
            self.strace.kill()
        self.strace.wait()

    def signal(self, number):
        """Sends a signal to the tool. While the tool is held, it takes effect once released: a
        kill before the held call is made, another signal after it, on the way back from it."""
        try:
            os.kill(self.pid, number)
        except ProcessLookupError:
            pass

    def kill(self):
        """Kills the tool where it stands; at a held call, before that call is made."""
        self.signal(signal.SIGKILL)
        self.release()

    def finish(self, timeout=120):
        """Waits for the tool's end; the outcome as a faultlib.Run (a signal as a negative
        status). `core_dumped` then says whether the kernel wrote a core dump."""
        result, self.core_dumped = faultlib.wait_for(self.test, self.process, timeout)
        self.strace.wait(timeout=30)
        return result

    def end(self):
        if self.process.poll() is None:
            self.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream:
                stream.close()
        if self.strace.poll() is None:
            self.strace.kill()
        self.strace.wait()
        if self.strace.stderr:
            self.strace.stderr.close()
        try:
            self.log.unlink()
        except FileNotFoundError:
            pass


def trace(test, folder, args, inject=(), **launch_options):
    """The calls of one run in `folder`, undisturbed but for the errors in `inject` (strace
    "inject" rules, e.g. "openat:error=EOPNOTSUPP:when=4", which the runs held at one of its calls
    repeat), and its outcome."""
    options = ["-f", "-n", "-s", "64"]
    for rule in inject:
        options += ["-e", f"inject={rule}"]
    tracee = Tracee(test, args, folder, options, **launch_options)
    outcome = tracee.finish()
    calls = parse(tracee.log.read_text(errors="replace"))
    tracee.log.unlink()
    test.assertTrue(calls and calls[0].name == "execve", "the trace did not catch the start")
    return calls, outcome


def hold_options(call, inject=()):
    """strace options that hold the main thread at the entry of `call`, with the errors in
    `inject` (as for trace())."""
    names = [call.name] + [rule.split(":", 1)[0] for rule in inject]
    options = ["-s", "64", "-e", "trace=" + ",".join(dict.fromkeys(names)), "-e",
               f"inject={call.name}:delay_enter={HOLD_MICROSECONDS}:when={call.ordinal}"]
    for rule in inject:
        options += ["-e", f"inject={rule}"]
    return options


def hold(test, call, args, cwd, inject=(), **launch_options):
    """Starts the tool and waits until it is held at `call`. Returns the run and whether it got
    there (False: the run ended before it, having taken another way than the trace showed)."""
    tracee = Tracee(test, args, cwd, hold_options(call, inject), **launch_options)
    return tracee, tracee.wait_held(call)


def matching(calls, call):
    """The call of `calls` (another trace of the same work) that stands where `call` stood in its
    own trace: the same signature, the same count of calls of that signature before it in the
    main thread. None when there is none."""
    if call is None:
        return None
    return next((c for c in calls if c.main and c.signature() == call.signature() and
                 occurrence(calls, c) == call.occurrence), None)


def occurrence(calls, call):
    """How many calls of the main thread with the same signature come before `call`, plus one."""
    return sum(1 for c in calls[:call.index + 1] if c.main and c.signature() == call.signature())


def number_occurrences(calls):
    for call in calls:
        call.occurrence = 0
    seen = {}
    for call in calls:
        if call.main:
            seen[call.signature()] = seen.get(call.signature(), 0) + 1
            call.occurrence = seen[call.signature()]
    return calls


def inject(test, call, action, args, cwd, **launch_options):
    """Runs the tool with `action` (e.g. "error=EIO") injected at `call`. Returns the outcome and
    whether strace's own record shows that the call it struck is `call` (the same ordinal and the
    same arguments, less what differs between runs)."""
    tracee = Tracee(test, args, cwd, ["-s", "64", "-e", f"trace={call.name}", "-e",
                                      f"inject={call.name}:{action}:when={call.ordinal}"],
                    **launch_options)
    outcome = tracee.finish()
    entries = tracee.logged(call.name)
    struck = [index for index, (_, result) in enumerate(entries, 1)
              if result is not None and "(INJECTED)" in result]
    same = False
    if struck == [call.ordinal]:
        seen = Call(0, 0, call.number, call.name, entries[call.ordinal - 1][0], "")
        same = seen.signature() == call.signature()
    return outcome, same


def act_at(test, point, run_trace, act, attempts=3):
    """Calls act(call) with `point`, a call from one trace. Where act returns False (the run took
    another way than that trace showed at this call, as when a count of calls varies between
    runs), takes a new trace with run_trace() and acts at the matching call, up to `attempts`
    times in all, then fails."""
    call = point
    for _ in range(attempts):
        if call is not None and act(call):
            return
        call = matching(run_trace(), point)
    test.fail(f"the run never reached {point} in {attempts} traced runs")


class TracedCase(faultlib.FaultCase):
    """A case that holds the tool at system calls: skipped where strace cannot trace it, with a
    configuration of `size` bytes (`old`) and the bytes an undisturbed run makes of it (`new`)."""

    size = 600_000

    def setUp(self):
        super().setUp()
        reason = available()
        if reason:
            self.skipTest(reason)
        self.old = faultlib.sample_config(self.size)
        self.new, reference = self.expected_output(self.old)
        self.assertEqual((reference.status, reference.stdout), (0, b""))
