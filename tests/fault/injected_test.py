#!/usr/bin/env python3
"""Faults injected with strace into the system calls of a real run. Every point comes from a trace
of the same run; each kill is made while the tool is held at that very call (checked in /proc),
and each injected error is checked against strace's record of the call it struck. A point that a
run does not reach as its trace showed is taken again from a new trace, so that a call count that
varies between runs can never make the test aim at the wrong call.

- A kill (SIGKILL) at the entry of every system call of the main thread from the first one that
  opens the file for writing up to the end of the process, by rename and in place (growing and
  shrinking): the file is the old or the new bytes every time (in place, a shorter new text may
  still be followed by blanks up to the old length, or be mixed while a backup holds the old
  bytes); a `.kestrelle.XXXXXX` left by a kill is the complete new document, and a
  `.kestrelle-backup.XXXXXX` is owner-only.
- An error at each file call of the read and write paths, with the errors that call can really
  give: exactly the line the failure calls for (which operation, the system's text), status 1 with
  a line and 0 without, the file old after a failure line (new after one that comes once it is
  replaced), quiet and new where the tool may take another way (a named new file, the in-place
  rewrite, a backup in the shared folder, a flush of the whole file system); no file of the
  tool's left, and the file's access rules unchanged.

    injected_test.py --tool build/test/kestrelle
"""
import errno
import json
import os
import stat
import subprocess
import shutil

import faultlib
import tracing
from faultlib import CONFIG, NOBODY

# Errors worth injecting, by system call, named as strace names them; calls not listed get no
# error (memory and identity calls), though they get a kill.
ERRORS = {
    "openat": ("EACCES", "ENOSPC", "EMFILE", "EIO"),
    "open": ("EACCES", "ENOSPC", "EMFILE", "EIO"),
    "newfstatat": ("EIO",),
    "fstat": ("EIO",),
    "fcntl": ("EIO",),
    "read": ("EIO",),
    "write": ("ENOSPC", "EIO", "EFBIG", "EDQUOT"),
    "pwrite64": ("ENOSPC", "EIO", "EFBIG"),
    "fallocate": ("ENOSPC", "EFBIG", "EOPNOTSUPP"),
    "ftruncate": ("EIO",),
    "fsync": ("EIO", "ENOSPC"),
    "fdatasync": ("EIO", "ENOSPC"),
    "syncfs": ("EIO",),
    "fchmod": ("EPERM",),
    "fchown": ("EPERM", "EIO"),
    "fsetxattr": ("EPERM", "EIO"),
    "linkat": ("EIO", "ENOSPC"),
    "close": ("EIO",),
    "rename": ("EIO", "ENOSPC", "EACCES", "EXDEV", "EBUSY"),
    "renameat": ("EIO", "ENOSPC", "EACCES", "EXDEV", "EBUSY"),
    "renameat2": ("EIO", "ENOSPC", "EACCES", "EXDEV", "EBUSY"),
}

BACKUP = ".kestrelle-backup."


def expected(call, name, calls, in_place):
    """The line and the file's state that an error `name` at `call` calls for: (line, state),
    or None where the tool goes on another way and the run must end quietly with the new
    document."""
    code = getattr(errno, name)
    opens = tracing.opened_as(call)
    role = call.role
    reading = lambda operation: (faultlib.reading_failure(operation, code), "old")  # noqa: E731
    writing = lambda operation, state="old": (  # noqa: E731
        faultlib.writing_failure(operation, code), state)
    if opens in ("handle", "read"):
        return reading("open")
    first_read = next((c.index for c in calls if c.main and c.role == "read" and
                       c.name in ("read", "pread64")), None)
    if first_read is not None and call.index < first_read and call.name in tracing.NAMING \
            and role != "read":
        # The search for the folder that holds the file by name, part of opening it.
        return reading("open")
    write_side = tracing.write_side(calls)
    if role == "read" and write_side and call.index > write_side[0].index and \
            call.name in ("newfstatat", "fstat", "pread64"):
        # Before a rewrite in place: does the file still hold what was read?
        return writing("open")
    if call.name == "fcntl" and "F_OFD_SETLK" in call.arguments:
        if "F_RDLCK" in call.arguments or "F_UNLCK" in call.arguments:
            # The read waits for a run that rewrites the file in place, and lets go after it.
            return reading("read")
        # The claim against another run rewriting the file in place.
        return writing("open")
    if role == "read":
        if call.name in ("read", "newfstatat", "fstat"):
            return reading("read")
        # Making the descriptor blocking again, or closing it at the end: nothing depends on it.
        return None
    if opens == "target" or (role == "target" and call.name in ("newfstatat", "fstat")):
        return writing("open")
    if call.name in ("newfstatat", "fstatat64", "statx") and call.names(CONFIG):
        # The last check that the name is still the file that was read.
        return writing("open")
    rename = next((c for c in calls if c.main and c.name in tracing.RENAMING), None)
    replaced = rename is not None and call.index > rename.index
    if opens == "temporary":
        # A folder that refuses a new file is rewritten in place; a file system without unnamed
        # files gets a named one.
        if name in ("EACCES", "EPERM", "EOPNOTSUPP", "EISDIR"):
            return None
        return writing("write")
    if call.name in ("linkat", "link"):
        # Linking an unnamed file by its descriptor needs a right the user may lack; the tool
        # then links it through /proc/self/fd.
        return None if "AT_EMPTY_PATH" in call.arguments else writing("write")
    if role == "temporary":
        if call.name == "close":
            return None
        if call.name in ("fchown", "fsetxattr") and name == "EPERM":
            # An owner or an access rule this user cannot give a new file: in place.
            return None
        return writing("write")
    if call.name in tracing.RENAMING:
        # A file that is a mount point of its own cannot be renamed over: in place.
        return None if name in ("EXDEV", "EBUSY") else writing("write")
    if opens == "folder":
        # A folder that cannot be opened for its flush gets the whole file system flushed.
        return None
    removal = next((c for c in calls if c.main and c.name in ("unlinkat", "unlink")
                    and BACKUP.strip(".") in c.arguments), None)
    flushes_folder = (role == "folder" and call.name in ("fsync", "fdatasync")) or \
        call.name == "syncfs"
    if flushes_folder and removal is not None and call.index > removal.index:
        # The flush that makes the backup's removal durable comes after the file is new: its
        # failure changes nothing the run reports.
        return None
    if flushes_folder:
        # The flush that makes the rename (or the backup's name) durable: a failure is reported,
        # after the rename with the new document in place, before an in-place rewrite with the
        # file untouched.
        return writing("write", "new" if replaced else "old")
    if role == "folder":
        return None
    if opens == "backup":
        # A folder that refuses a new file gets the backup in the shared folder.
        return None if name in ("EACCES", "EPERM") else writing("write")
    if role == "backup":
        return None if call.name == "close" else writing("write")
    if in_place and role == "target":
        if call.name == "fallocate" and name == "EOPNOTSUPP":
            return None
        if call.name == "close":
            return writing("close", "new")
        # Until the new bytes are flushed, a failure puts the old bytes back.
        return writing("write")
    return None


class InjectedFaults(tracing.TracedCase):
    # Large enough that the new contents go out in several writes.
    size = 600_000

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
        if layout.startswith("single file of another owner"):
            if os.geteuid() != 0 or shutil.which("setfacl") is None or \
                    shutil.which("setfattr") is None:
                self.skipTest("needs root, setfacl and setfattr (packages acl, attr)")
            os.chown(folder / CONFIG, NOBODY, NOBODY)
            subprocess.run(["setfacl", "-m", f"u:{NOBODY}:r,g::r", str(folder / CONFIG)],
                           check=True)
            subprocess.run(["setfattr", "-n", "user.origin", "-v", "kept", str(folder / CONFIG)],
                           check=True)
        return folder

    def access_rules(self, path):
        status = os.lstat(path)
        attributes = {name: os.getxattr(path, name, follow_symlinks=False)
                      for name in os.listxattr(path, follow_symlinks=False)}
        return stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid, attributes

    def trace_of(self, layout):
        def run_trace():
            folder = self.prepare(layout)
            calls, outcome = tracing.trace(self, folder, faultlib.tool_args())
            self.assertEqual((outcome.stdout, outcome.status), (b"", 0))
            return calls
        return run_trace

    def state_after_kill(self, folder, layout):
        """"old", "new", "new then blanks" (a shorter text rewritten in place is padded with
        blanks up to the old length until the file is cut to size), or "mixed" while a backup
        holds the old bytes."""
        old = self.old_bytes(layout)
        data = (folder / CONFIG).read_bytes()
        if data in (old, self.new):
            return "old" if data == old else "new"
        self.assertTrue(layout.startswith("hard link"), "the file is neither old nor new")
        if data.startswith(self.new) and data[len(self.new):].strip(b" ") == b"":
            return "new then blanks"
        backups = [p for p in faultlib.leftovers(folder) if p.name.startswith(BACKUP)]
        self.assertTrue(any(p.read_bytes() == old for p in backups),
                        "the file is mixed and no backup holds the old bytes")
        return "mixed, the backup holds the old bytes"

    def kill_everywhere(self, layout):
        run_trace = self.trace_of(layout)
        calls = run_trace()
        points = tracing.write_side(calls)
        self.assertTrue(points and points[-1].name == "exit_group")
        outcomes = {}
        left = {"new file, complete": 0, "backup, owner-only": 0}
        system_backups = faultlib.system_backups()

        def kill(call):
            folder = self.prepare(layout)
            tracee, reached = tracing.hold(self, call, faultlib.tool_args(), folder)
            if not reached:
                tracee.end()
                return False
            tracee.kill()
            result = tracee.finish()
            self.assertEqual(result.status, -9, "the kill was not delivered")
            state = self.state_after_kill(folder, layout)
            outcomes[state] = outcomes.get(state, 0) + 1
            if layout.startswith("hard link"):
                self.assertEqual((folder / "other-name.json").read_bytes(),
                                 (folder / CONFIG).read_bytes())
            for path in faultlib.leftovers(folder):
                if path.name.startswith(BACKUP):
                    self.assertTrue(faultlib.owner_only(path), f"{path.name} is not owner-only")
                    left["backup, owner-only"] += 1
                else:
                    self.assertEqual(path.read_bytes(), self.new,
                                     f"{path.name} is not the complete new document")
                    left["new file, complete"] += 1
            self.assertEqual(faultlib.system_backups() - system_backups, set())
            return True

        for point in points:
            with self.subTest(call=str(point)):
                tracing.act_at(self, point, run_trace, kill)
        faultlib.FIGURES.append(
            f"kill at every system call of the rewrite ({layout}): {len(points)} kill points, "
            f"0 corrupted (" + ", ".join(f"{s} {n}" for s, n in sorted(outcomes.items())) +
            f"); files left: {sum(left.values())} (" +
            ", ".join(f"{s} {n}" for s, n in left.items()) + ")")

    def test_a_kill_at_every_call_of_the_rename_path_leaves_old_or_new(self):
        self.kill_everywhere("single file")

    def test_a_kill_at_every_call_of_the_in_place_path_leaves_old_or_new(self):
        # The new bytes are longer than the old ones, as when a compact file is first rewritten.
        self.kill_everywhere("hard link")

    def test_a_kill_at_every_call_of_a_shrinking_in_place_rewrite_leaves_old_or_new(self):
        self.kill_everywhere("hard link, shrinking")

    def inject_errors(self, layout):
        run_trace = self.trace_of(layout)
        calls = run_trace()
        in_place = layout.startswith("hard link")
        lookup = next(c.index for c in calls if c.main and tracing.opened_as(c) in
                      ("handle", "read"))
        injected = 0
        outcomes = {"reported old": 0, "reported new": 0, "quiet": 0}
        system_backups = faultlib.system_backups()
        for point in calls[lookup:]:
            # A sanitized build's own pipe is not the tool's to answer for.
            if not point.main or point.role == "pipe":
                continue
            for name in ERRORS.get(point.name, ()):
                with self.subTest(call=str(point), error=name):
                    def inject(call):
                        nonlocal injected
                        folder = self.prepare(layout)
                        rules = self.access_rules(folder / CONFIG)
                        result, same = tracing.inject(self, call, f"error={name}",
                                                      faultlib.tool_args(), folder)
                        if not same:
                            return False
                        injected += 1
                        self.assertEqual(result.stderr, b"")
                        state = self.assert_old_or_new(folder / CONFIG, self.old, self.new)
                        wanted = expected(point, name, calls, in_place)
                        if wanted is not None:
                            self.assertEqual((result.stdout, result.status, state),
                                             (wanted[0], 1, wanted[1]))
                        else:
                            self.assertEqual((result.stdout, result.status, state),
                                             (b"", 0, "new"))
                        self.assertEqual(self.access_rules(folder / CONFIG), rules)
                        self.assert_no_leftovers(folder)
                        self.assertEqual(faultlib.system_backups() - system_backups, set())
                        outcomes["quiet" if not result.stdout else f"reported {state}"] += 1
                        return True

                    tracing.act_at(self, point, run_trace, inject)
        faultlib.FIGURES.append(
            f"errors injected into the file calls ({layout}): {injected} runs, "
            f"{outcomes['reported old']} reported in one line with the file unchanged, "
            f"{outcomes['reported new']} reported in one line after the new bytes were in place, "
            f"{outcomes['quiet']} taken another way (named new file, in place, shared backup "
            f"folder, file-system flush) with the file new; files left: 0")

    def test_errors_at_each_file_call_of_the_rename_path(self):
        self.inject_errors("single file")

    def test_errors_at_each_file_call_of_the_in_place_path(self):
        # In place, the rewrite claims the space first so that a full disk or a size limit stops
        # it before the old bytes are touched, and a backup holds them while they are.
        self.inject_errors("hard link")

    def test_errors_where_the_new_file_takes_an_owner_and_access_rules(self):
        self.inject_errors("single file of another owner, with an ACL and an attribute")


if __name__ == "__main__":
    faultlib.main([InjectedFaults], __doc__)
