#!/usr/bin/env python3
"""The secret access key stays the caller's.

- Given as `-`, it is read from standard input: to the end of a pipe, less one trailing LF or
  CRLF; empty input gives the empty-argument line (status 2); a standard input that cannot be read
  gives `Error in arguments: read standard input: TEXT`; it is not read at all when an earlier
  argument is empty. From a terminal (a pseudo-terminal here) one line is read with echo off and
  nothing appears on the terminal; the terminal's echo is back on afterwards, also when an
  interrupt ends the wait.
- Another user (uid 65534) reading /proc/PID/cmdline thousands of times during a long run (the
  tool held by strace, the polling started only once the tool has begun looking up its file, that
  is, after its start-up) never sees it.
- No core dump holds it: with the core size unlimited, a SIGQUIT or SIGSEGV ends the run without
  a core (the wait status says no core was written, and none is in the working folder).

    secret_test.py --tool build/test/kestrelle
"""
import json
import os
import pty
import resource
import select
import signal
import subprocess
import sys
import termios
import time

import faultlib
import tracing
from faultlib import CONFIG

TYPED = "Typed-Secret 7f3k9Q"
EMPTY_SECRET = b"Error in arguments: secretAccessKey must not be empty\n"

# (name, standard input, the secret the file must hold, or None for the empty-argument line)
PIPED = [
    ("line feed", b"Piped-Secret 1\n", "Piped-Secret 1"),
    ("CRLF", b"Piped-Secret 2\r\n", "Piped-Secret 2"),
    ("no line end", b"Piped-Secret 3", "Piped-Secret 3"),
    ("two line feeds: one is removed", b"Piped-Secret 4\n\n", "Piped-Secret 4\n"),
    ("a carriage return alone stays", b"Piped-Secret 5\r", "Piped-Secret 5\r"),
    ("a line feed inside stays", b"Piped\nSecret 6\n", "Piped\nSecret 6"),
    ("a secret of 100000 bytes", b"s" * 100_000 + b"\n", "s" * 100_000),
    ("empty input", b"", None),
    ("a line feed alone", b"\n", None),
    ("CRLF alone", b"\r\n", None),
]

# Polls /proc/PID/cmdline as long as the process lives; prints how often it read it, how often it
# saw the tool's arguments, and how often the secret (given on its standard input).
POLLER = r"""
import json, sys
pid, secret = sys.argv[1], sys.stdin.buffer.read()
polls = seen = found = 0
sys.stdout.write("ready\n"); sys.stdout.flush()
while True:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as stream:
            text = stream.read()
    except (FileNotFoundError, ProcessLookupError):
        break
    polls += 1
    if b"config.json" in text:
        seen += 1
    if secret in text or secret[-9:] in text:
        found += 1
print(json.dumps({"polls": polls, "seen": seen, "found": found}))
"""


class Secret(faultlib.FaultCase):
    def setUp(self):
        super().setUp()
        self.old = faultlib.sample_config(20000)

    def written_with(self, secret):
        written, result = self.expected_output(self.old, faultlib.tool_args(secret=secret))
        self.assertEqual((result.status, result.stdout), (0, b""))
        return written

    def test_the_secret_from_a_pipe(self):
        for name, given, secret in PIPED:
            with self.subTest(input=name):
                folder = self.fresh("case", self.old)
                result = faultlib.run(self, faultlib.tool_args(secret="-"), folder, input=given)
                if secret is None:
                    self.assertEqual((result.stdout, result.status, result.stderr),
                                     (EMPTY_SECRET, 2, b""))
                    self.assertEqual((folder / CONFIG).read_bytes(), self.old)
                else:
                    self.assertEqual((result.stdout, result.status, result.stderr), (b"", 0, b""))
                    self.assertEqual((folder / CONFIG).read_bytes(), self.written_with(secret))
                    self.assertEqual(json.loads((folder / CONFIG).read_bytes())[
                        "gcp_oauth_client_secret"], secret)
                self.assert_no_leftovers(folder)

    def test_standard_input_that_cannot_be_read_or_is_not_needed(self):
        cases = [
            ("closed", {"preexec_fn": lambda: os.close(0)}, faultlib.tool_args(secret="-"),
             b"Error in arguments: read standard input: Bad file descriptor\n"),
            ("a folder", {"stdin": "folder"}, faultlib.tool_args(secret="-"),
             b"Error in arguments: read standard input: Is a directory\n"),
            # A pipe that never ends would hold the run if it were read.
            ("never read when the domain is empty", {"stdin": "endless"},
             faultlib.tool_args(domain="", secret="-"),
             b"Error in arguments: apiDomain must not be empty\n"),
            ("never read when the id is empty", {"stdin": "endless"},
             faultlib.tool_args(key_id="", secret="-"),
             b"Error in arguments: accessKeyId must not be empty\n"),
        ]
        for name, options, args, line in cases:
            with self.subTest(stdin=name):
                folder = self.fresh("case", self.old)
                opened = []
                if options.get("stdin") == "folder":
                    options = {"stdin": os.open(folder, os.O_RDONLY)}
                    opened.append(options["stdin"])
                elif options.get("stdin") == "endless":
                    reader, writer = os.pipe()
                    opened += [reader, writer]
                    options = {"stdin": reader}
                try:
                    result = faultlib.run(self, args, folder, timeout=20, **options)
                finally:
                    for fd in opened:
                        os.close(fd)
                self.assertEqual((result.stdout, result.status, result.stderr), (line, 2, b""))
                self.assertEqual((folder / CONFIG).read_bytes(), self.old)

    def start_on_terminal(self, folder):
        master, slave = pty.openpty()
        process = subprocess.Popen(faultlib.tool_args(secret="-"), cwd=folder, stdin=slave,
                                   stdout=slave, stderr=slave, start_new_session=True)
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        deadline = time.monotonic() + 20
        # The tool turns echo off before it reads; what is typed before that would be echoed by
        # the terminal itself, whatever the tool does.
        while termios.tcgetattr(slave)[3] & termios.ECHO:
            self.assertIsNone(process.poll(), "the tool ended without reading the terminal")
            self.assertLess(time.monotonic(), deadline, "the tool never turned echo off")
            time.sleep(0.002)
        return master, slave, process

    @staticmethod
    def terminal_output(master):
        output = b""
        while select.select([master], [], [], 0.2)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        return output

    def test_the_secret_typed_on_a_terminal(self):
        folder = self.fresh("case", self.old)
        master, slave, process = self.start_on_terminal(folder)
        os.write(master, TYPED.encode() + b"\n")
        self.assertEqual(process.wait(timeout=20), 0)
        self.assertEqual(self.terminal_output(master), b"", "the terminal showed something")
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO, "echo was left off")
        self.assertEqual((folder / CONFIG).read_bytes(), self.written_with(TYPED))
        self.assert_no_leftovers(folder)

    def test_an_interrupt_while_waiting_for_the_typed_secret_restores_the_terminal(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=signal.Signals(number).name):
                folder = self.fresh("case", self.old)
                master, slave, process = self.start_on_terminal(folder)
                os.write(master, b"half-typ")
                process.send_signal(number)
                self.assertEqual(process.wait(timeout=20), -number)
                self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO, "echo was left off")
                self.assertNotIn(b"half-typ", self.terminal_output(master))
                self.assertEqual((folder / CONFIG).read_bytes(), self.old)
                self.assert_no_leftovers(folder)

    def test_other_users_never_see_the_secret_in_the_process_list(self):
        reason = tracing.available()
        if reason:
            self.skipTest(reason)
        prefix = faultlib.unprivileged_prefix()
        if not prefix:
            self.skipTest("needs root and setpriv to read the process list as another user")
        folder = self.fresh("case", self.old)
        calls, _ = tracing.trace(self, folder, faultlib.tool_args())
        # The lookup of the file: the tool's own first step (a sanitizer's start-up opens files
        # of its own before the program starts).
        first_file_call = next((c for c in calls if c.main and c.name in tracing.OPENING and
                                tracing.opened_as(c) in ("handle", "read")), None)
        late = next((c for c in tracing.write_side(calls) if c.name in tracing.RENAMING), None)
        self.assertIsNotNone(first_file_call)
        self.assertIsNotNone(late)
        self.assertNotEqual(first_file_call.name, late.name)
        folder = self.fresh("case", self.old)
        # Held a moment at its first file call (start-up done: the polling starts there), then
        # for a while at the rename.
        options = ["-s", "64", "-e", f"trace={first_file_call.name},{late.name}",
                   "-e", f"inject={first_file_call.name}:delay_enter=300000:"
                         f"when={first_file_call.ordinal}",
                   "-e", f"inject={late.name}:delay_enter={tracing.HOLD_MICROSECONDS}:"
                         f"when={late.ordinal}"]
        tracee = tracing.Tracee(self, faultlib.tool_args(), folder, options)
        self.assertTrue(tracee.wait_held(first_file_call))
        poller = subprocess.Popen(list(prefix) + [sys.executable, "-c", POLLER, str(tracee.pid)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        poller.stdin.write(faultlib.SECRET.encode())
        poller.stdin.close()
        self.assertEqual(poller.stdout.readline(), b"ready\n")
        self.assertTrue(tracee.wait_held(late))
        time.sleep(1.0)
        tracee.release()
        result = tracee.finish()
        self.assertEqual((result.stdout, result.status), (b"", 0))
        counts = json.loads(poller.stdout.read())
        poller.stdout.close()
        poller.wait(timeout=20)
        self.assertEqual(counts["found"], 0, "another user saw the secret")
        self.assertGreater(counts["seen"], 100, f"too few reads of the arguments: {counts}")
        faultlib.FIGURES.append(
            f"/proc/PID/cmdline read by another user during a run: {counts['polls']} reads, "
            f"{counts['seen']} showed the tool's arguments; secret found: {counts['found']}")

    def test_no_core_dump_holds_the_secret(self):
        reason = tracing.available()
        if reason:
            self.skipTest(reason)
        folder = self.fresh("case", self.old)
        calls, _ = tracing.trace(self, folder, faultlib.tool_args())
        read = next(c for c in calls if c.main and c.role == "read" and c.name == "read")
        env = dict(os.environ)
        # A sanitized build would report the SIGSEGV itself instead of dying of it.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0",
                                                     "handle_segv=0", "disable_coredump=0"]))

        def unlimited_cores():
            resource.setrlimit(resource.RLIMIT_CORE,
                               (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        for number in (signal.SIGQUIT, signal.SIGSEGV, signal.SIGABRT):
            with self.subTest(signal=signal.Signals(number).name):
                folder = self.fresh("case", self.old)
                tracee, reached = tracing.hold(self, read, faultlib.tool_args(), folder,
                                               preexec_fn=unlimited_cores, env=env)
                self.assertTrue(reached)
                tracee.signal(number)
                tracee.release()
                result = tracee.finish()
                self.assertEqual(result.status, -number)
                self.assertFalse(tracee.core_dumped, "the kernel wrote a core dump")
                self.assertEqual([p for p in os.listdir(folder) if p.startswith("core")], [])
                self.assertEqual((folder / CONFIG).read_bytes(), self.old)


if __name__ == "__main__":
    faultlib.main([Secret], __doc__)
