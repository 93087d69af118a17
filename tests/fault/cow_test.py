#!/usr/bin/env python3
"""A full copy-on-write file system under a rewrite in place: btrfs on a loop device (an image
file, mounted in a mount namespace of this process's own), a large file with a second hard link
(so that the tool rewrites it where it is), and the disk filled until only a few megabytes are
free.

On such a file system an overwrite writes every changed block elsewhere: space claimed for the
file beforehand is no promise that its blocks can be overwritten, and a full disk may stop the
overwrite halfway. Whatever the free space, a run either succeeds (status 0, the new document,
both names still one file, nothing left) or fails with status 1 and one line,
`Error writing file: write config.json: No space left on device`, and then either
- the file holds the old bytes exactly and nothing of the tool's is left; or
- the line ends with ` (the old contents are kept in PATH)`, and PATH holds the old bytes exactly.
Never a file that differs from both the old bytes and the new document without a line naming
a backup that holds the old bytes.

The way there, from a trace (strace) of a run with room to spare: the new text goes to a scratch
file, and the file takes its blocks in one clone (FICLONE), never written over where a full disk
could stop the write halfway; the backup is durable before the clone, the file before the
backup's removal (the order the durable-order suite checks on every file system).

    cow_test.py --tool build/test/kestrelle
"""
import os
import pathlib
import re

import durable_order_test
import faultlib
import tracing
from faultlib import CONFIG, command

MEGABYTE = 1024 * 1024
# mkfs.btrfs wants about 110 MB at least; sparse, so it costs only what is written.
IMAGE_SIZE = 256 * MEGABYTE
# The free space left before the run, in megabytes; None: no filler at all (room to spare).
# For a 28 MB file that grows to 44 MB: from about 72 MB down to 44 MB the backup and the space
# claimed beyond the file's end fit, and an overwrite of the file's blocks does not; below that
# even they do not.
FREE_SPACE = (None, 88, 72, 64, 56, 48, 40, 28, 4)
# Written as it is: btrfs compresses nothing unless mounted to.
FILLER = b"filler " * 9362
# The file's size: the free space above is chosen for it.
SIZE = 28_000_000



def free_bytes(path):
    status = os.statvfs(path)
    return status.f_bavail * status.f_frsize


class CopyOnWriteFullDisk(faultlib.FaultCase):
    def setUp(self):
        super().setUp()
        self.require("mkfs.btrfs", "btrfs", "mount", "umount", "losetup",
                     reason=faultlib.SETTINGS.get("mount namespace"), packages="btrfs-progs, mount")
        self.old = faultlib.sample_config(SIZE)
        self.new, reference = self.expected_output(self.old)
        self.assertEqual((reference.status, reference.stdout), (0, b""))
        self.point = self.folder / "mounted"
        self.point.mkdir()
        self.image = self.folder / "btrfs.img"
        self.mounted = False
        self.addCleanup(self.unmount)

    def unmount(self):
        if self.mounted:
            command(self, "umount", self.point)
            self.mounted = False

    def fresh_file_system(self):
        """A new, empty btrfs, mounted: every case starts from the same free space."""
        self.unmount()
        with open(self.image, "wb") as image:
            image.truncate(0)
            image.truncate(IMAGE_SIZE)
        command(self, "mkfs.btrfs", "-q", "-f", self.image)
        faultlib.mount_image(self, self.image, self.point)
        self.mounted = True

    def fill(self, free):
        """Writes a filler file until about `free` bytes are left. Returns the bytes left, as the
        file system says once everything written is on the disk."""
        filler = self.point / "filler"
        with open(filler, "ab") as stream:
            for _ in range(40):
                command(self, "btrfs", "filesystem", "sync", self.point)
                missing = free_bytes(self.point) - free
                if missing < MEGABYTE // 2:
                    break
                try:
                    for _ in range(min(missing, 64 * MEGABYTE) // len(FILLER) + 1):
                        stream.write(FILLER)
                    stream.flush()
                    os.fsync(stream.fileno())
                except OSError:
                    # The disk is full already: that is as close as it gets.
                    break
        command(self, "btrfs", "filesystem", "sync", self.point)
        return free_bytes(self.point)

    def test_a_full_disk_never_leaves_an_unnamed_mixed_file(self):
        outcomes = []
        for free in FREE_SPACE:
            wanted = "room to spare" if free is None else f"{free} MB free"
            with self.subTest(free=wanted):
                self.fresh_file_system()
                case = self.point / "case"
                case.mkdir()
                (case / CONFIG).write_bytes(self.old)
                # A second name: a new file could not replace both, so the file is rewritten
                # where it is.
                os.link(case / CONFIG, case / "other-name.json")
                left = self.fill(free * MEGABYTE) if free is not None else free_bytes(self.point)
                inode = os.stat(case / CONFIG).st_ino
                result = faultlib.run(self, faultlib.tool_args(), case, timeout=120)
                outcome = self.check(case, inode, result)
                outcomes.append(f"{wanted} ({left / MEGABYTE:.1f} MB): {outcome}")
        faultlib.FIGURES.append(
            f"btrfs, a {len(self.old) / 1e6:.1f} MB hard-linked file rewritten in place "
            f"({len(self.new) / 1e6:.1f} MB new): " + "; ".join(outcomes))

    def test_the_file_takes_its_new_blocks_in_one_clone(self):
        reason = tracing.available()
        if reason:
            self.skipTest(reason)
        self.old = faultlib.sample_config(300_000)
        self.new, _ = self.expected_output(self.old)
        self.fresh_file_system()
        case = self.point / "case"
        case.mkdir()
        (case / CONFIG).write_bytes(self.old)
        os.link(case / CONFIG, case / "other-name.json")
        inode = os.stat(case / CONFIG).st_ino
        calls, result = tracing.trace(self, case, faultlib.tool_args())
        self.check(case, inode, result)
        self.assertEqual(result.status, 0)
        changes = [c for c in calls if c.role == "target" and
                   (c.name in tracing.WRITING or c.name == "ioctl")]
        shown = ", ".join(f"{c} = {c.result}" for c in changes)
        clones = [c for c in changes if c.name == "ioctl" and "FICLONE" in c.arguments]
        self.assertTrue(clones and not clones[0].failed(),
                        f"the file did not take the new text's blocks in a clone: {shown}")
        self.assertEqual([c for c in changes if c.name in tracing.BYTES], [],
                         f"the file was written over where a full disk could stop the write "
                         f"halfway: {shown}")
        order = durable_order_test.in_place_order(calls)
        self.assertEqual(order.faults, {})
        faultlib.FIGURES.append(f"btrfs, the file's changes in a rewrite in place: {shown}")

    def check(self, case, inode, result):
        """Checks one run's outcome; returns it in a few words."""
        data = (case / CONFIG).read_bytes()
        self.assertEqual({os.stat(case / name).st_ino for name in (CONFIG, "other-name.json")},
                         {inode}, "the file's two names are no longer one file")
        self.assertEqual(result.stderr, b"")
        if result.status == 0:
            self.assertEqual(result.stdout, b"")
            self.assertEqual(data, self.new, "status 0 and the file is not the new document")
            self.assert_no_leftovers(case)
            return "replaced"
        failure = faultlib.writing_failure("write", 28).rstrip(b"\n")
        self.assertEqual(result.status, 1, result.stdout)
        self.assertTrue(result.stdout.startswith(failure), result.stdout)
        self.assertEqual(result.stdout.count(b"\n"), 1, "more than one line")
        kept = re.fullmatch(rb" \(the old contents are kept in (.+)\)\n",
                            result.stdout[len(failure):])
        if kept is None:
            self.assertEqual(result.stdout, failure + b"\n")
            self.assertTrue(data == self.old, "a failure named no backup and the file is not the "
                            "old bytes" + (" but mixed" if data != self.new else "") +
                            f"; left: {[p.name for p in faultlib.leftovers(case)]}")
            self.assert_no_leftovers(case)
            return "refused, the file untouched"
        backup = pathlib.Path(os.fsdecode(kept.group(1)))
        backup = backup if backup.is_absolute() else case / backup
        self.assertTrue(backup.is_file(), f"the named backup {backup} does not exist")
        self.assertEqual(backup.read_bytes(), self.old, "the named backup is not the old bytes")
        self.assertTrue(faultlib.owner_only(backup), "the backup is not owner-only")
        self.assertEqual([p for p in faultlib.leftovers(case) if p != backup], [],
                         "a temporary file other than the named backup was left behind")
        state = "old" if data == self.old else "new" if data == self.new else "mixed"
        return f"refused, the backup named, the file {state}"


def before_tests():
    reason = faultlib.enter_private_mount_namespace()
    if reason:
        faultlib.SETTINGS["mount namespace"] = reason


if __name__ == "__main__":
    faultlib.main([CopyOnWriteFullDisk], __doc__, before_tests=before_tests)
