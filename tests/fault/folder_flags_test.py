#!/usr/bin/env python3
"""Folders that keep their names for good: append-only (`chattr +a`) and immutable (`chattr +i`),
on ext4 in an image file (a loop device, mounted in a mount namespace of this process's own; tmpfs
has no such flags).

A new file made in such a folder could never be renamed over the file nor removed again: it would
stay, holding the new secret (or, as a backup, the old one). So the tool makes nothing there: it
rewrites the file where it is (the file itself stays writable), with its backup in /var/tmp, and
removes that backup. For a file with one name and for one with a second hard link, under each
flag: status 0, nothing printed, the file is the new document (and still shared by its other
name), the folder holds exactly what it held before, and no `kestrelle-backup.*` is left in
/var/tmp. The flags are removed afterwards, whatever happened.

    folder_flags_test.py --tool build/test/kestrelle
"""
import os

import faultlib
from faultlib import CONFIG, command

IMAGE_SIZE = 16 * 1024 * 1024


class FolderFlags(faultlib.FaultCase):
    def setUp(self):
        super().setUp()
        self.require("mkfs.ext4", "mount", "umount", "chattr", "lsattr",
                     reason=faultlib.SETTINGS.get("mount namespace"))
        self.old = faultlib.sample_config(3000)
        self.new, reference = self.expected_output(self.old)
        self.assertEqual((reference.status, reference.stdout), (0, b""))
        image = self.folder / "ext4.img"
        with open(image, "wb") as stream:
            stream.truncate(IMAGE_SIZE)
        command(self, "mkfs.ext4", "-q", "-F", image)
        self.point = self.folder / "mounted"
        self.point.mkdir()
        faultlib.mount_image(self, image, self.point)
        self.addCleanup(command, self, "umount", self.point)

    def flag(self, folder, flag):
        """Sets `flag` (a or i) on `folder` until the test's end."""
        # Added before the flag is set: removed on every path, also when setting it half failed.
        self.addCleanup(command, self, "chattr", f"-{flag}", folder, check=False)
        command(self, "chattr", f"+{flag}", folder)
        shown = command(self, "lsattr", "-d", folder).stdout.split()[0]
        self.assertIn(flag.encode(), shown, f"lsattr does not show +{flag} on the folder")

    def test_a_folder_that_keeps_its_names_gets_nothing_new(self):
        cases = [(flag, layout) for flag in ("a", "i") for layout in ("one name", "hard link")]
        seen = []
        for flag, layout in cases:
            with self.subTest(flag=f"+{flag}", layout=layout):
                folder = self.point / f"{flag}-{layout.replace(' ', '-')}"
                folder.mkdir()
                (folder / CONFIG).write_bytes(self.old)
                (folder / CONFIG).chmod(0o640)
                if layout == "hard link":
                    os.link(folder / CONFIG, folder / "other-name.json")
                inode = os.stat(folder / CONFIG).st_ino
                names = sorted(os.listdir(folder))
                self.flag(folder, flag)
                backups = faultlib.system_backups()
                result = faultlib.run(self, faultlib.tool_args(), folder)
                left = faultlib.leftovers(folder)
                system_left = faultlib.system_backups() - backups
                for name in system_left:
                    # What a failing run left there is this test's to clear.
                    self.addCleanup(os.unlink, os.path.join("/var/tmp", name))
                seen.append(f"+{flag}, {layout}: status {result.status}" +
                            (f" ({result.stdout.decode().strip()})" if result.stdout else "") +
                            f", left in the folder {len(left)}, in /var/tmp {len(system_left)}")
                self.assertEqual((result.status, result.stdout, result.stderr), (0, b"", b""))
                self.assertTrue((folder / CONFIG).read_bytes() == self.new,
                                "the file is not the new document")
                self.assertEqual(os.stat(folder / CONFIG).st_ino, inode,
                                 "the file was not rewritten where it is")
                if layout == "hard link":
                    self.assertEqual(os.stat(folder / "other-name.json").st_ino, inode,
                                     "the hard link no longer shares the file")
                self.assertEqual([p.name for p in left], [],
                                 "a file was made in the folder and left there")
                self.assertEqual(sorted(os.listdir(folder)), names)
                self.assertEqual(system_left, set(), "a backup was left in /var/tmp")
                self.assertEqual(os.stat(folder / CONFIG).st_mode & 0o7777, 0o640)
        faultlib.FIGURES.append("folders that keep their names, rewritten in place: " +
                                "; ".join(seen))


def before_tests():
    reason = faultlib.enter_private_mount_namespace()
    if reason:
        faultlib.SETTINGS["mount namespace"] = reason


if __name__ == "__main__":
    faultlib.main([FolderFlags], __doc__, before_tests=before_tests)
