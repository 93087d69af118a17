#!/usr/bin/env python3
"""Real resources that run out or refuse: a small file system, a file-size limit, rights, links,
a directory, a FIFO and a name as long as the system allows. Runs as an unprivileged user where
root's rights would change the outcome.

    resources_test.py --tool build/test/kestrelle
"""
import errno
import os
import resource
import shutil
import subprocess
import threading
import time

import faultlib
from faultlib import CONFIG


def size_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    return apply


class Resources(faultlib.FaultCase):
    def setUp(self):
        super().setUp()
        self.old = faultlib.sample_config(20000)
        self.new, reference = self.expected_output(self.old)
        self.assertEqual((reference.status, reference.stdout), (0, b""))
        self.assertGreater(len(self.new), len(self.old))
        self.unprivileged = faultlib.unprivileged_prefix()

    def as_user(self):
        if self.unprivileged is None:
            self.skipTest("runs as root and setpriv is missing")
        return self.unprivileged

    def check_failure(self, folder, result, line, config=CONFIG):
        self.assertEqual((result.stdout, result.status, result.stderr), (line, 1, b""))
        self.assertEqual((folder / config).read_bytes(), self.old)
        self.assert_no_leftovers(folder)

    def check_success(self, folder, result, config=CONFIG):
        self.assertEqual((result.stdout, result.status, result.stderr), (b"", 0, b""))
        self.assertEqual((folder / config).read_bytes(), self.new)
        self.assert_no_leftovers(folder)

    def mount_small_file_system(self, size):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        point = self.folder / "small"
        point.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs",
                                  str(point)], stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", str(point)])
        return point

    def test_a_full_file_system_refuses_the_new_file_and_keeps_the_old(self):
        # The old file and the new one do not fit side by side: the write of the temporary file
        # runs out of space after its first part, and in place the claim finds it.
        point = self.mount_small_file_system(64 * 1024)
        for layout in ("single file", "hard link"):
            with self.subTest(layout=layout):
                folder = point / "case"
                shutil.rmtree(folder, ignore_errors=True)
                folder.mkdir()
                (folder / CONFIG).write_bytes(self.old)
                if layout == "hard link":
                    os.link(folder / CONFIG, folder / "other-name.json")
                # Fill the rest so that half the space the new contents need remains free.
                needed = len(self.new) - (len(self.old) if layout == "hard link" else 0)
                free = os.statvfs(point).f_bavail * os.statvfs(point).f_frsize
                filler = max(0, free - needed // 2)
                (point / "filler").write_bytes(b"\0" * filler)
                try:
                    result = faultlib.run(self, faultlib.tool_args(), folder)
                    self.check_failure(folder, result,
                                       faultlib.writing_failure("write", errno.ENOSPC))
                finally:
                    (point / "filler").unlink()

    def test_a_file_size_limit_below_the_new_size_refuses_it_and_keeps_the_old(self):
        limit = (len(self.old) + len(self.new)) // 2
        for layout in ("single file", "hard link"):
            with self.subTest(layout=layout):
                folder = self.fresh("case", self.old)
                if layout == "hard link":
                    os.link(folder / CONFIG, folder / "other-name.json")
                result = faultlib.run(self, faultlib.tool_args(), folder,
                                      preexec_fn=size_limit(limit))
                self.check_failure(folder, result, faultlib.writing_failure("write", errno.EFBIG))

    def test_rights_that_refuse_the_rewrite(self):
        prefix = self.as_user()
        cases = [
            # (name, mode of the file, mode of the folder, the line, or None for success)
            ("read-only file", 0o444, 0o755, faultlib.writing_failure("open", errno.EACCES)),
            ("unreadable file", 0o200, 0o755, faultlib.reading_failure("open", errno.EACCES)),
            # No new file may be made beside it, so it is rewritten in place.
            ("folder without write permission", 0o644, 0o555, None),
        ]
        backups = faultlib.system_backups()
        for name, file_mode, folder_mode, line in cases:
            with self.subTest(case=name):
                folder = self.fresh("case", self.old)
                faultlib.give_to_nobody(folder, folder / CONFIG)
                (folder / CONFIG).chmod(file_mode)
                folder.chmod(folder_mode)
                result = faultlib.run(self, faultlib.tool_args(), folder, prefix=prefix)
                folder.chmod(0o755)
                if line is None:
                    self.check_success(folder, result)
                    self.assertEqual(os.stat(folder / CONFIG).st_mode & 0o777, file_mode)
                    # The backup of the in-place rewrite went to the shared folder, and is gone.
                    self.assertEqual(faultlib.system_backups() - backups, set())
                else:
                    self.check_failure(folder, result, line)

    def test_a_file_of_another_owner_keeps_its_owner(self):
        # Root can give the new file the old owner; the file stays where and whose it was.
        if os.geteuid() != 0:
            self.skipTest("needs root to make a file of another owner")
        folder = self.fresh("case", self.old)
        os.chown(folder / CONFIG, faultlib.NOBODY, faultlib.NOBODY)
        result = faultlib.run(self, faultlib.tool_args(), folder)
        self.check_success(folder, result)
        status = os.stat(folder / CONFIG)
        self.assertEqual((status.st_uid, status.st_gid), (faultlib.NOBODY, faultlib.NOBODY))

    def test_a_directory_in_place_of_the_file(self):
        folder = self.fresh("case")
        (folder / CONFIG).mkdir()
        result = faultlib.run(self, faultlib.tool_args(), folder)
        self.assertEqual((result.stdout, result.status),
                         (faultlib.reading_failure("read", errno.EISDIR), 1))
        self.assertTrue((folder / CONFIG).is_dir())
        self.assert_no_leftovers(folder)

    def test_symbolic_links(self):
        cases = [
            ("relative", "real/settings.json"),
            ("absolute", None),
            ("to a link", "second-link.json"),
        ]
        for name, link_text in cases:
            with self.subTest(link=name):
                folder = self.fresh("case")
                (folder / "real").mkdir()
                target = folder / "real" / "settings.json"
                target.write_bytes(self.old)
                target.chmod(0o640)
                (folder / "second-link.json").symlink_to("real/settings.json")
                link_text = link_text or str(target)
                (folder / CONFIG).symlink_to(link_text)
                result = faultlib.run(self, faultlib.tool_args(), folder)
                self.assertEqual((result.stdout, result.status), (b"", 0))
                self.assertEqual(os.readlink(folder / CONFIG), link_text)
                self.assertEqual(target.read_bytes(), self.new)
                self.assertEqual(target.stat().st_mode & 0o777, 0o640)
                self.assert_no_leftovers(folder)
                self.assert_no_leftovers(folder / "real")

    def test_a_dangling_symbolic_link_fails_at_the_read_and_creates_nothing(self):
        folder = self.fresh("case")
        (folder / CONFIG).symlink_to("missing/settings.json")
        result = faultlib.run(self, faultlib.tool_args(), folder)
        self.assertEqual((result.stdout, result.status),
                         (faultlib.reading_failure("open", errno.ENOENT), 1))
        self.assertTrue((folder / CONFIG).is_symlink())
        self.assertEqual(sorted(p.name for p in folder.iterdir()), [CONFIG])

    def test_a_hard_link_keeps_sharing_the_new_contents(self):
        folder = self.fresh("case", self.old)
        os.link(folder / CONFIG, folder / "other-name.json")
        result = faultlib.run(self, faultlib.tool_args(), folder)
        self.check_success(folder, result)
        self.assertEqual((folder / "other-name.json").read_bytes(), self.new)
        self.assertEqual(os.stat(folder / CONFIG).st_nlink, 2)

    def test_a_fifo_never_hangs_the_tool(self):
        # Without a writer it reads as empty; fed by a writer it is read, and it is never written:
        # only a regular file is rewritten.
        for fed in (False, True):
            with self.subTest(fed=fed):
                folder = self.fresh("case")
                fifo = folder / CONFIG
                os.mkfifo(fifo)
                feeder = None
                if fed:
                    def feed():
                        with open(fifo, "wb") as stream:
                            stream.write(self.old)
                    feeder = threading.Thread(target=feed, daemon=True)
                    feeder.start()
                    # The tool must meet the writer already waiting, or it reads nothing.
                    time.sleep(0.2)
                result = faultlib.run(self, faultlib.tool_args(), folder, timeout=20)
                if not fed:
                    self.assertEqual((result.stdout, result.status),
                                     (b"Error unmarshalling JSON: unexpected end of JSON input\n",
                                      1))
                elif result.stdout.startswith(b"Error unmarshalling JSON"):
                    # The writer had not opened the FIFO yet: the same as no writer.
                    self.assertEqual(result.status, 1)
                    with open(fifo, "rb") as stream:
                        stream.read()
                else:
                    # Read whole, and never written: a FIFO is no file to rewrite.
                    self.assertEqual((result.stdout, result.status),
                                     (faultlib.writing_failure_text("open", "not a regular file"),
                                      1))
                if feeder:
                    feeder.join(5)
                self.assertTrue(fifo.is_fifo())
                self.assert_no_leftovers(folder)

    def test_a_name_as_long_as_the_file_system_allows(self):
        name = "c" * 250 + ".json"
        folder = self.fresh("case")
        (folder / name).write_bytes(self.old)
        result = faultlib.run(self, faultlib.tool_args(path=name), folder)
        self.check_success(folder, result, config=name)

    def test_a_path_through_a_missing_folder(self):
        folder = self.fresh("case")
        path = "missing/" + CONFIG
        result = faultlib.run(self, faultlib.tool_args(path=path), folder)
        self.assertEqual((result.stdout, result.status),
                         (faultlib.reading_failure("open", errno.ENOENT, path=path), 1))
        self.assertEqual(list(folder.iterdir()), [])


if __name__ == "__main__":
    faultlib.main([Resources], __doc__)
