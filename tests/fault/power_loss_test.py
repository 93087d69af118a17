#!/usr/bin/env python3
"""Emulated power loss: the tool rewrites a file on an ext4 file system in an image file (a loop
device, mounted in a mount namespace of this process's own), and the power goes at each step of
the write. Each layout runs on ext4 as mounted by default (ordered data: the journal writes a
file's data before the names that lead to it) and mounted `data=writeback,noauto_da_alloc`, where
nothing writes a file's data before its rename reaches the disk unless the tool flushes it.

What it emulates: the tool is held (strace) at the entry of one of its write-side calls, and the
image file is copied. A loop device sends what the file system writes to its image file; what the
kernel still holds in memory (dirty pages, the running journal transaction) is not there. A copy
taken while the tool is held is therefore the disk as a power loss at that moment would leave it,
for a disk that keeps every write it has completed (no volatile cache that reorders). The file
system is mounted with a long journal commit interval, so that only what the tool forces out (and
what the kernel wrote back on its own) is in the copy. Each step is copied twice: as it stands,
and after the whole file system was written back (syncfs from the test), since the kernel may
write back any dirty page at any moment before a power loss. Each copy is then mounted as after a
reboot (the journal replays), checked by e2fsck, and inspected.

At every step: the file is the old bytes or the new document, or, in place, mixed only while a
backup (`.kestrelle-backup.XXXXXX`, owner-only) holds the old bytes exactly; its hard link still
shares it; a `.kestrelle.XXXXXX` left behind is owner-only unless it is the complete new document.
After the run's end, a copy taken at once (nothing written back by the test) holds the new
document: a run that ended with status 0 has made its work durable, also where the folder cannot
be opened for its flush (a folder of mode 0333, the run by another user: the whole file system is
flushed instead).

    power_loss_test.py --tool build/test/kestrelle
"""
import json
import os
import stat

import faultlib
import tracing
from faultlib import CONFIG, NOBODY, command

IMAGE_SIZE = 32 * 1024 * 1024
# Longer than any run of this suite: the journal commits only when the tool (or the test) forces
# it.
MOUNT_OPTIONS = "loop,commit=600"
# (name, mount options, which copies to take at each step: as it stood, and after the whole file
#  system was written back). With data=writeback, a journal commit (the folder's flush) makes a
# renamed file's name and size durable whether or not its data was written, and noauto_da_alloc
# stops ext4 from writing that data itself on a rename over a file: a new file not flushed before
# its rename is then found empty or with stray bytes. A copy after the whole file system was
# written back is the same there as with ordered data, so that mode takes the copies as they
# stood only.
FILE_SYSTEMS = [
    ("ext4", MOUNT_OPTIONS, (False, True)),
    ("ext4 data=writeback,noauto_da_alloc", MOUNT_OPTIONS + ",data=writeback,noauto_da_alloc",
     (False,)),
]



class PowerLoss(faultlib.FaultCase):
    def setUp(self):
        super().setUp()
        self.require("mkfs.ext4", "e2fsck", "mount", "umount", "losetup",
                     reason=tracing.available() or faultlib.SETTINGS.get("mount namespace"))
        self.old = faultlib.sample_config(300_000)
        self.new, reference = self.expected_output(self.old)
        self.assertEqual((reference.status, reference.stdout), (0, b""))
        self.point = self.folder / "mounted"
        self.point.mkdir()
        self.base = self.folder / "base.img"
        self.work = self.folder / "work.img"
        self.copy = self.folder / "copy.img"
        with open(self.base, "wb") as image:
            image.truncate(IMAGE_SIZE)
        command(self, "mkfs.ext4", "-q", "-F", "-b", "4096", "-E",
                "lazy_itable_init=0,lazy_journal_init=0", str(self.base))
        self.options = MOUNT_OPTIONS
        faultlib.mount_image(self, self.base, self.point, self.options)
        self.mounted = True
        self.addCleanup(self.unmount)

    def mount(self, image):
        command(self, "mount", "-o", self.options, str(image), str(self.point))
        self.mounted = True

    def unmount(self):
        if self.mounted:
            command(self, "umount", str(self.point))
            self.mounted = False

    def lay_out(self, layout):
        """The base image: the folder `case` holding the old file, as the layout wants it."""
        if layout.endswith("shrinking"):
            # The same document, widely indented: the new bytes are shorter, so that between
            # the overwrite and the cut to size the file holds a mix of both.
            self.old = json.dumps(json.loads(self.old), indent=12, ensure_ascii=False).encode()
            self.assertGreater(len(self.old), len(self.new))
        case = self.point / "case"
        case.mkdir()
        (case / CONFIG).write_bytes(self.old)
        (case / CONFIG).chmod(0o644)
        if layout.startswith("in place"):
            os.link(case / CONFIG, case / "other-name.json")
        if layout == "folder that cannot be opened (mode 0333, another user)":
            os.chown(case / CONFIG, NOBODY, NOBODY)
            case.chmod(0o333)
        self.unmount()

    def fresh_work(self):
        # Still mounted where a step before failed halfway.
        self.unmount()
        command(self, "cp", "--sparse=always", str(self.base), str(self.work))
        self.mount(self.work)

    def run_options(self, layout):
        if layout.startswith("folder that cannot"):
            return {"prefix": faultlib.unprivileged_prefix()}
        return {}

    def take_copy(self):
        """The disk as a power loss now would leave it."""
        command(self, "cp", "--sparse=always", str(self.work), str(self.copy))

    def inspect_copy(self, layout):
        """Mounts the copy as after a reboot and says what it holds: "old", "new" or "mixed, the
        backup holds the old bytes", and the leftovers as (kind, state)."""
        self.unmount()
        self.mount(self.copy)
        try:
            case = self.point / "case"
            data = (case / CONFIG).read_bytes()
            status = os.stat(case / CONFIG)
            self.assertEqual(stat.S_IMODE(status.st_mode), 0o644)
            owner = NOBODY if layout.startswith("folder that cannot") else 0
            self.assertEqual((status.st_uid, status.st_gid), (owner, owner))
            if layout.startswith("in place"):
                self.assertEqual(os.stat(case / "other-name.json").st_ino, status.st_ino,
                                 "the hard link no longer shares the file")
            backups = [p for p in faultlib.leftovers(case)
                       if p.name.startswith(".kestrelle-backup.")]
            left = []
            for path in faultlib.leftovers(case):
                kind = "backup" if path in backups else "temporary"
                content = path.read_bytes()
                if kind == "backup":
                    self.assertTrue(faultlib.owner_only(path), f"{path.name} is not owner-only")
                elif not faultlib.owner_only(path):
                    self.assertEqual(content, self.new,
                                     f"{path.name} has the file's permission bits but is not the "
                                     f"complete new document")
                left.append((kind, "complete" if content in (self.old, self.new) else "partial"))
            if data == self.old:
                state = "old"
            elif data == self.new:
                state = "new"
            else:
                self.assertTrue(layout.startswith("in place"),
                                "the file is neither the old nor the new bytes")
                self.assertTrue(any(p.read_bytes() == self.old for p in backups),
                                "the file is mixed and no backup holds the old bytes")
                state = "mixed, the backup holds the old bytes"
        finally:
            self.unmount()
        fsck = command(self, "e2fsck", "-fn", str(self.copy), check=False)
        self.assertEqual(fsck.returncode, 0, "the copy is not a consistent file system: " +
                         fsck.stdout.decode(errors="replace"))
        return state, left

    def power_loss_at_each_step(self, layout):
        self.lay_out(layout)
        for file_system, options, copies in FILE_SYSTEMS:
            with self.subTest(file_system=file_system):
                self.options = options
                self.power_loss_on(file_system, copies, layout)

    def power_loss_on(self, file_system, copies_taken, layout):
        options = self.run_options(layout)
        self.fresh_work()
        calls, outcome = tracing.trace(self, self.point / "case", faultlib.tool_args(),
                                       **options)
        self.assertEqual((outcome.stdout, outcome.status), (b"", 0))
        self.unmount()
        steps = [c for c in tracing.write_side(calls) if c.name not in tracing.QUIET]
        self.assertTrue(steps, "the trace shows no write")
        states = {}
        leftovers = {}
        copies = 0
        for step in steps:
            for written_back in copies_taken:
                with self.subTest(file_system=file_system, step=str(step),
                                  written_back=written_back):
                    self.fresh_work()
                    tracee, reached = tracing.hold(self, step, faultlib.tool_args(),
                                                   self.point / "case", **options)
                    try:
                        self.assertTrue(reached, f"the run ended before {step}")
                        if written_back:
                            command(self, "sync", "-f", str(self.point))
                        self.take_copy()
                    finally:
                        # Ended whatever happened, so that the file system can be unmounted.
                        tracee.kill()
                        tracee.finish()
                    state, left = self.inspect_copy(layout)
                    copies += 1
                    states[state] = states.get(state, 0) + 1
                    for item in left:
                        leftovers[item] = leftovers.get(item, 0) + 1
        # The end of the run: what it reported done is on the disk, and nothing else of its own.
        end = "not reached"
        with self.subTest(file_system=file_system, step="after the run's end"):
            self.fresh_work()
            result = faultlib.run(self, faultlib.tool_args(), self.point / "case",
                                  prefix=options.get("prefix", ()))
            self.assertEqual((result.stdout, result.status), (b"", 0))
            self.take_copy()
            self.unmount()
            state, left = self.inspect_copy(layout)
            end = state + "".join(f", {kind} ({how}) left" for kind, how in left)
            self.assertEqual((state, left), ("new", []),
                             "a run that ended with status 0 did not leave the new document, "
                             "and only it, on the disk")
        taken = " x 2 (as it stood, written back)" if len(copies_taken) == 2 else " (as it stood)"
        faultlib.FIGURES.append(
            f"power loss, {file_system}, {layout}: {len(steps)} steps{taken} = {copies} "
            f"copies: " + ", ".join(f"{name} {count}" for name, count in sorted(states.items())) +
            "; leftovers: " + (", ".join(f"{kind} ({state}) {count}" for (kind, state), count in
                                         sorted(leftovers.items())) or "none") +
            f"; a copy at the run's end: {end}")

    def test_rename_path(self):
        self.power_loss_at_each_step("rename path")

    def test_in_place_path(self):
        self.power_loss_at_each_step("in place (hard link), growing")

    def test_in_place_path_shrinking(self):
        self.power_loss_at_each_step("in place (hard link), shrinking")

    def test_a_folder_that_cannot_be_opened_for_its_flush(self):
        if faultlib.unprivileged_prefix() in (None, ()):
            self.skipTest("needs root to run the tool as another user")
        self.power_loss_at_each_step("folder that cannot be opened (mode 0333, another user)")


def before_tests():
    reason = faultlib.enter_private_mount_namespace()
    if reason:
        faultlib.SETTINGS["mount namespace"] = reason


if __name__ == "__main__":
    faultlib.main([PowerLoss], __doc__, before_tests=before_tests)
