#!/usr/bin/env python3
"""Faults injected with strace into the system calls of a real run.

- A kill (SIGKILL) at the entry of every system call from the first one that opens the file for
  writing up to the end of the process, on the rename path and on the in-place path: the file is
  the old or the new bytes every time; a temporary file is left only by a kill, and is then
  readable by its owner only.
- An error at each file call of the read and write paths, with the errors that call can really
  give: at most one line, which says which operation failed with the system's text for the error,
  status 1 with a line and 0 without, the file old after a failure line and new after a quiet run,
  no temporary file left.

    injected_test.py --tool build/test/kestrelle
"""
import errno
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

import faultlib
from faultlib import CONFIG

# Errors worth injecting, by system call, named as strace names them; calls not listed get no
# error (memory and identity calls), though they get a kill.
ERRORS = {
    "openat": ("EACCES", "ENOSPC", "EMFILE", "EIO"),
    "open": ("EACCES", "ENOSPC", "EMFILE", "EIO"),
    "newfstatat": ("EIO",),
    "fstat": ("EIO",),
    "fcntl": ("EIO",),
    "read": ("EIO",),
    "getcwd": ("EACCES",),
    "readlink": ("EIO",),
    "write": ("ENOSPC", "EIO", "EFBIG", "EDQUOT"),
    "pwrite64": ("ENOSPC", "EIO", "EFBIG"),
    "fallocate": ("ENOSPC", "EFBIG", "EOPNOTSUPP"),
    "ftruncate": ("EIO",),
    "fsync": ("EIO", "ENOSPC"),
    "fdatasync": ("EIO", "ENOSPC"),
    "fchmod": ("EPERM",),
    "fchown": ("EPERM",),
    "close": ("EIO",),
    "rename": ("EIO", "ENOSPC", "EACCES", "EXDEV", "EBUSY"),
    "renameat": ("EIO", "ENOSPC", "EACCES", "EXDEV", "EBUSY"),
    "renameat2": ("EIO", "ENOSPC", "EACCES", "EXDEV", "EBUSY"),
}

CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(\S+)")


class Call:
    def __init__(self, index, name, arguments, result, ordinal):
        self.index = index
        self.name = name
        self.arguments = arguments
        self.result = result
        # Which call of this name it is, counting from 1: strace's "when".
        self.ordinal = ordinal

    def first_argument(self):
        return self.arguments.split(",", 1)[0].strip()

    def __str__(self):
        return f"{self.name}#{self.ordinal}({self.arguments[:60]})"


def trace(test, folder, args):
    """The system calls of one undisturbed run, in order."""
    log = folder.parent / "trace.txt"
    faultlib.run(test, args, folder, prefix=("strace", "-qq", "-o", str(log)))
    calls = []
    counts = {}
    for line in log.read_text(errors="replace").splitlines():
        match = CALL.match(line)
        if not match:
            continue
        name = match.group(1)
        counts[name] = counts.get(name, 0) + 1
        calls.append(Call(len(calls), name, match.group(2), match.group(3), counts[name]))
    log.unlink()
    return calls


def strace_prefix(call, action):
    return ("strace", "-qq", "-o", "/dev/null", "-e", f"trace={call.name}",
            "-e", f"inject={call.name}:{action}:when={call.ordinal}")


def file_calls(calls):
    """The index of the read's open, and the index of the first open of the file for writing."""
    read_open = next(c.index for c in calls
                     if c.name in ("openat", "open") and f'"{CONFIG}"' in c.arguments
                     and "O_WRONLY" not in c.arguments and "O_RDWR" not in c.arguments)
    write_open = next(c.index for c in calls
                      if c.name in ("openat", "open") and f'"{CONFIG}"' in c.arguments
                      and "O_WRONLY" in c.arguments)
    return read_open, write_open


def descriptor_roles(calls):
    """For each call that acts on a descriptor, what that descriptor was opened as: "read" and
    "target" (the configuration file for reading and for writing), "temporary", "directory"."""
    open_now = {}
    roles = {}
    for call in calls:
        if call.name in ("openat", "open") and call.result.isdigit():
            if f'"{CONFIG}"' in call.arguments:
                role = "target" if "O_WRONLY" in call.arguments else "read"
            elif faultlib.TEMPORARY_PREFIX in call.arguments:
                role = "temporary"
            elif "O_DIRECTORY" in call.arguments:
                role = "directory"
            else:
                role = "other"
            open_now[call.result] = role
            roles[call.index] = role
            continue
        fd = call.first_argument()
        if fd in open_now:
            roles[call.index] = open_now[fd]
            if call.name == "close":
                del open_now[fd]
    return roles


class InjectedFaults(faultlib.FaultCase):
    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        # Large enough that the new contents go out in several writes.
        self.old = faultlib.sample_config(600_000)
        self.new, reference = self.expected_output(self.old)
        self.assertEqual((reference.status, reference.stdout), (0, b""))

    def old_bytes(self, layout):
        if layout == "hard link, shrinking":
            # The same document, widely indented: the new bytes are shorter than the old ones.
            wide = json.dumps(json.loads(self.old), indent=12, ensure_ascii=False).encode()
            self.assertGreater(len(wide), len(self.new))
            return wide
        return self.old

    def prepare(self, layout):
        """A folder holding the old file, laid out so that the run takes a given path."""
        folder = self.fresh("run", self.old_bytes(layout))
        if layout.startswith("hard link"):
            os.link(folder / CONFIG, folder / "other-name.json")
        return folder

    def state_after_kill(self, folder, layout):
        """"old", "new", or "new then blanks": a shorter text rewritten in place is padded with
        blanks up to the old length until the file is cut to size, so that it always reads as one
        of the two documents."""
        data = (folder / CONFIG).read_bytes()
        if layout == "hard link, shrinking" and data.startswith(self.new) and data != self.new:
            self.assertEqual(data[len(self.new):].strip(b" "), b"")
            return "new then blanks"
        return self.assert_old_or_new(folder / CONFIG, self.old_bytes(layout), self.new)

    def kill_everywhere(self, layout):
        folder = self.prepare(layout)
        calls = trace(self, folder, faultlib.tool_args())
        _, write_open = file_calls(calls)
        points = calls[write_open:]
        self.assertTrue(points and points[-1].name == "exit_group")
        outcomes = {"old": 0, "new": 0, "new then blanks": 0}
        left = {"owner-only": 0, "with bits": 0}
        permissions_given = False
        for call in points:
            # From the call that gives the temporary file the target's permission bits up to the
            # rename, a kill leaves it with those bits: no wider open than the file it replaces.
            permissions_given = permissions_given or call.name in ("fchmod", "chmod", "fchmodat")
            with self.subTest(call=str(call)):
                folder = self.prepare(layout)
                result = faultlib.run(self, faultlib.tool_args(), folder,
                                      prefix=strace_prefix(call, "signal=KILL"))
                self.assertEqual(result.status, -9, "the kill was not delivered")
                outcomes[self.state_after_kill(folder, layout)] += 1
                if layout.startswith("hard link"):
                    self.assertEqual((folder / "other-name.json").read_bytes(),
                                     (folder / CONFIG).read_bytes())
                for path in faultlib.leftovers(folder):
                    if faultlib.owner_only(path):
                        left["owner-only"] += 1
                    else:
                        self.assertTrue(permissions_given, f"{path.name} is not owner-only")
                        self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o644)
                        left['with bits'] += 1
        faultlib.FIGURES.append(
            f"kill at every system call of the rewrite ({layout}): {len(points)} kill points, "
            f"0 corrupted (old {outcomes['old']}, new {outcomes['new']}, new followed by blanks "
            f"{outcomes['new then blanks']}); temporary files left: "
            f"{sum(left.values())} ({left['owner-only']} owner-only, {left['with bits']} "
            f"with the target's permission bits after they were given)")

    def test_a_kill_at_every_call_of_the_rename_path_leaves_old_or_new(self):
        self.kill_everywhere("single file")

    def test_a_kill_at_every_call_of_the_in_place_path_leaves_old_or_new(self):
        # The new bytes are longer than the old ones, as when a compact file is first rewritten;
        # the in-place path then never shows a mix of both at a call boundary.
        self.kill_everywhere("hard link")

    def test_a_kill_at_every_call_of_a_shrinking_in_place_rewrite_leaves_old_or_new(self):
        self.kill_everywhere("hard link, shrinking")

    def inject_errors(self, layout):
        folder = self.prepare(layout)
        calls = trace(self, folder, faultlib.tool_args())
        read_open, _ = file_calls(calls)
        roles = descriptor_roles(calls)
        in_place = layout == "hard link"

        def expected(call, name):
            """The exact line and the file's state for the calls whose failure must be reported;
            None where the tool may go on another way (the in-place rewrite after a failed
            temporary file or rename, or a failure it may ignore)."""
            code = getattr(errno, name)
            role = roles.get(call.index)
            if role == "read" and call.name in ("openat", "open", "read"):
                operation = "read" if call.name == "read" else "open"
                return faultlib.reading_failure(operation, code), "old"
            if role == "target" and call.name in ("openat", "open", "newfstatat", "fstat"):
                return faultlib.writing_failure("open", code), "old"
            if role == "temporary" and call.name in ("write", "fsync", "fdatasync", "fchmod"):
                return faultlib.writing_failure("write", code), "old"
            if role == "temporary" and call.name == "close":
                return faultlib.writing_failure("close", code), "old"
            if call.name.startswith("rename") and name not in ("EXDEV", "EBUSY"):
                return faultlib.writing_failure("write", code), "old"
            if in_place and role == "target":
                if call.name in ("pwrite64", "write") or (
                        call.name == "fallocate" and name != "EOPNOTSUPP"):
                    return faultlib.writing_failure("write", code), "old"
                # Once the new bytes are written in place, a later failure is still reported.
                if call.name in ("ftruncate", "fsync", "fdatasync"):
                    return faultlib.writing_failure("write", code), "new"
                if call.name == "close":
                    return faultlib.writing_failure("close", code), "new"
            return None

        injected = 0
        outcomes = {"reported old": 0, "reported new": 0, "quiet": 0}
        for call in calls[read_open:]:
            for name in ERRORS.get(call.name, ()):
                with self.subTest(call=str(call), error=name):
                    folder = self.prepare(layout)
                    result = faultlib.run(self, faultlib.tool_args(), folder,
                                          prefix=strace_prefix(call, f"error={name}"))
                    injected += 1
                    self.assertEqual(result.stderr, b"")
                    state = self.assert_old_or_new(folder / CONFIG, self.old, self.new)
                    wanted = expected(call, name)
                    if wanted is not None:
                        self.assertEqual((result.stdout, result.status, state),
                                         (wanted[0], 1, wanted[1]))
                    else:
                        # Absorbed: the rewrite took another way or the call did not matter.
                        self.assertEqual((result.stdout, result.status, state), (b"", 0, "new"))
                    self.assert_no_leftovers(folder)
                    outcomes["quiet" if not result.stdout else f"reported {state}"] += 1
        faultlib.FIGURES.append(
            f"errors injected into the file calls ({layout}): {injected} runs, "
            f"{outcomes['reported old']} reported in one line with the file unchanged, "
            f"{outcomes['reported new']} reported in one line after the new bytes were in place, "
            f"{outcomes['quiet']} absorbed (fallback or ignorable call) with the file new; "
            f"temporary files left: 0")

    def test_errors_at_each_file_call_of_the_rename_path(self):
        self.inject_errors("single file")

    def test_errors_at_each_file_call_of_the_in_place_path(self):
        # In place, a failure after the first byte is written cannot restore the old bytes; the
        # rewrite claims the space first so that a full disk or a size limit stops it before.
        self.inject_errors("hard link")


if __name__ == "__main__":
    faultlib.main([InjectedFaults], __doc__)
