#!/usr/bin/env python3
"""What a rewrite keeps and what it refuses: access rules, a file removed during the run, targets
that are not regular files, and paths with control bytes in the one failure line.

- Access rules survive the rewrite, by rename and in place: an ACL entry for another user (the
  ACL and its mask exactly as before), a `user.*` extended attribute, a folder's default ACL that
  the file did not have (not taken on), and in a set-group-id folder a file whose group is not the
  folder's (the group kept).
- The set-user-id, set-group-id and sticky bits (all of 07777) are kept exactly, by rename and in
  place, run by root and by the file's owner (for whom the kernel clears the set-id bits of a file
  it writes to).
- A second run with the same arguments on a file rewritten in place (a second hard link, a folder
  that takes no new file) changes nothing at all: not the bytes, the inode, the times, nor the
  folder.
- The file removed between the read and the write (the tool held there by strace, the moments
  taken from a trace): exactly `Error writing file: open config.json: No such file or directory`,
  and nothing created.
- A FIFO fed by a writer and `/dev/stdin` fed by a pipe are read and never written:
  `Error writing file: open PATH: not a regular file`, no hang.
- A path with a line feed, an escape and a delete byte shows them as `\\x0a`, `\\x1b`, `\\x7f`,
  and the message stays one line.

    rights_test.py --tool build/test/kestrelle
"""
import os
import stat
import subprocess
import time

import faultlib
import tracing
from faultlib import CONFIG, NOBODY

# A group that is neither root's nor the folder's.
OTHER_GROUP = 4242
FOLDER_GROUP = 100


def access_rules(path):
    """Everything that decides who may do what with the file: type and permission bits, owner,
    group, the ACL as getfacl shows it, and every extended attribute as getfattr shows it."""
    status = os.lstat(path)
    acl = subprocess.run(["getfacl", "-n", "--absolute-names", str(path)], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    attributes = subprocess.run(["getfattr", "-d", "-m", "-", "-e", "hex", "--absolute-names",
                                 str(path)], check=True, stdout=subprocess.PIPE).stdout.decode()
    return {"mode": oct(status.st_mode), "owner": status.st_uid, "group": status.st_gid,
            "acl": acl, "attributes": attributes}


def add_acl_entry(folder, path):
    subprocess.run(["setfacl", "-m", f"u:{NOBODY}:r", str(path)], check=True)


def add_attribute(folder, path):
    subprocess.run(["setfattr", "-n", "user.origin", "-v", "kept across rewrites", str(path)],
                   check=True)


def add_acl_and_attribute(folder, path):
    add_acl_entry(folder, path)
    add_attribute(folder, path)


def folder_default_acl(folder, path):
    # New files in the folder would get this ACL; the file itself has none.
    subprocess.run(["setfacl", "-d", "-m", f"u:{NOBODY}:rw", str(folder)], check=True)


def set_group_id_folder(folder, path):
    # The file's group is the running user's own: only a comparison with the new file's group
    # (the folder's, by the set-group-id bit) shows that it must be given back.
    os.chown(folder, 0, FOLDER_GROUP)
    folder.chmod(0o2775)
    os.chown(path, 0, 0)


def set_group_id_folder_other_owner(folder, path):
    set_group_id_folder(folder, path)
    os.chown(path, NOBODY, OTHER_GROUP)


def group_the_owner_is_not_in(folder, path):
    # The owner runs the tool but may not give a new file this group: only an in-place rewrite
    # keeps it.
    os.chown(folder, NOBODY, NOBODY)
    os.chown(path, NOBODY, OTHER_GROUP)


def acl_of_the_owners_file(folder, path):
    os.chown(folder, NOBODY, NOBODY)
    os.chown(path, NOBODY, NOBODY)
    add_acl_and_attribute(folder, path)


# (name, what sets the rule up given the folder and the file, whether the file's owner (another
#  user than root) runs the tool)
RULES = [
    ("an ACL entry for another user", add_acl_entry, False),
    ("a user.* extended attribute", add_attribute, False),
    ("an ACL entry and an extended attribute", add_acl_and_attribute, False),
    ("a default ACL on the folder that the file does not have", folder_default_acl, False),
    ("a set-group-id folder, the file in the user's own group", set_group_id_folder, False),
    ("a set-group-id folder, the file of another owner and group", set_group_id_folder_other_owner,
     False),
    ("an ACL entry and an attribute, the file's owner runs the tool", acl_of_the_owners_file, True),
    ("a group the file's owner is not in, the owner runs the tool", group_the_owner_is_not_in,
     True),
]


# Permission bits with set-user-id, set-group-id and sticky bits, with and without the execute
# bits that make the kernel clear set-group-id on a write.
SPECIAL_MODES = (0o7755, 0o6640, 0o6750, 0o2755, 0o1600)


def folder_of_the_owner(folder, path):
    os.chown(folder, NOBODY, NOBODY)
    os.chown(path, NOBODY, NOBODY)


def second_name(folder, path):
    os.link(path, folder / "other-name.json")


def second_name_of_the_owners_file(folder, path):
    folder_of_the_owner(folder, path)
    second_name(folder, path)


def folder_that_takes_no_new_file(folder, path):
    # The file is the running user's, its folder root's: no new file can replace it.
    os.chown(path, NOBODY, NOBODY)


# (layout, how it is set up given the folder and the file, whether the file's owner (another
#  user than root, in the file's group) runs the tool)
LAYOUTS = [
    ("single file, by rename, root runs the tool", None, False),
    ("hard link, in place, root runs the tool", second_name, False),
    ("single file, by rename, the owner runs the tool", folder_of_the_owner, True),
    ("hard link, in place, the owner runs the tool", second_name_of_the_owners_file, True),
    ("a folder that takes no new file, in place, the owner runs the tool",
     folder_that_takes_no_new_file, True),
]


class Rights(faultlib.FaultCase):
    def setUp(self):
        super().setUp()
        self.old = faultlib.sample_config(20000)
        self.new, reference = self.expected_output(self.old)
        self.assertEqual((reference.status, reference.stdout), (0, b""))

    def test_access_rules_survive_the_rewrite(self):
        self.require("setfacl", "getfacl", "setfattr", "getfattr", packages="acl, attr")
        if os.geteuid() != 0:
            self.skipTest("giving a file another owner and group needs root")
        for name, set_up, by_owner in RULES:
            for layout in ("single file, by rename", "hard link, in place"):
                with self.subTest(rule=name, layout=layout):
                    folder = self.fresh("case", self.old)
                    (folder / CONFIG).chmod(0o640)
                    set_up(folder, folder / CONFIG)
                    if layout.startswith("hard link"):
                        os.link(folder / CONFIG, folder / "other-name.json")
                    before = access_rules(folder / CONFIG)
                    prefix = faultlib.unprivileged_prefix() if by_owner else ()
                    result = faultlib.run(self, faultlib.tool_args(), folder, prefix=prefix)
                    self.assertEqual((result.stdout, result.status, result.stderr),
                                     (b"", 0, b""))
                    self.assertEqual((folder / CONFIG).read_bytes(), self.new)
                    self.assertEqual(access_rules(folder / CONFIG), before)
                    self.assert_no_leftovers(folder)

    def test_set_id_and_sticky_bits_are_kept(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file to another user needs root")
        kept = 0
        for layout, set_up, by_owner in LAYOUTS:
            for mode in SPECIAL_MODES:
                with self.subTest(layout=layout, mode=oct(mode)):
                    folder = self.fresh("case", self.old)
                    if set_up is not None:
                        set_up(folder, folder / CONFIG)
                    (folder / CONFIG).chmod(mode)
                    before = os.stat(folder / CONFIG)
                    prefix = faultlib.unprivileged_prefix() if by_owner else ()
                    result = faultlib.run(self, faultlib.tool_args(), folder, prefix=prefix)
                    self.assertEqual((result.stdout, result.status, result.stderr),
                                     (b"", 0, b""))
                    self.assertEqual((folder / CONFIG).read_bytes(), self.new)
                    after = os.stat(folder / CONFIG)
                    # A write by a user without the right to keep them clears the set-id bits
                    # (the kernel's rule): a rewrite in place must give them back.
                    self.assertEqual(oct(stat.S_IMODE(after.st_mode)), oct(mode),
                                     "the permission bits are not as before")
                    self.assertEqual((after.st_uid, after.st_gid),
                                     (before.st_uid, before.st_gid))
                    if "in place" in layout:
                        self.assertEqual(after.st_ino, before.st_ino, "not rewritten in place")
                    self.assert_no_leftovers(folder)
                    kept += 1
        faultlib.FIGURES.append(
            f"set-id and sticky bits: {kept} of {len(LAYOUTS) * len(SPECIAL_MODES)} rewrites "
            f"({len(LAYOUTS)} layouts x modes {', '.join(map(oct, SPECIAL_MODES))}) kept the mode")

    def test_a_rerun_in_place_changes_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file to another user needs root")
        for layout, set_up, by_owner in LAYOUTS:
            if "in place" not in layout:
                continue
            with self.subTest(layout=layout):
                folder = self.fresh("case", self.old)
                set_up(folder, folder / CONFIG)
                prefix = faultlib.unprivileged_prefix() if by_owner else ()
                first = faultlib.run(self, faultlib.tool_args(), folder, prefix=prefix)
                self.assertEqual((first.stdout, first.status, first.stderr), (b"", 0, b""))
                self.assertEqual((folder / CONFIG).read_bytes(), self.new)
                before = faultlib.snapshot(folder)
                backups = faultlib.system_backups()
                # A rewrite now would show in the change time even if it wrote the same bytes.
                time.sleep(0.02)
                again = faultlib.run(self, faultlib.tool_args(), folder, prefix=prefix)
                self.assertEqual((again.stdout, again.status, again.stderr), (b"", 0, b""))
                self.assert_unchanged(before, faultlib.snapshot(folder), "a rerun's folder")
                self.assertEqual(faultlib.system_backups(), backups)

    def test_a_file_removed_between_the_read_and_the_write(self):
        reason = tracing.available()
        if reason:
            self.skipTest(reason)
        missing = faultlib.writing_failure("open", 2)
        for layout in ("single file", "hard link"):
            def prepare():
                folder = self.fresh("case", self.old)
                if layout == "hard link":
                    os.link(folder / CONFIG, folder / "other-name.json")
                return folder

            def run_trace():
                calls, outcome = tracing.trace(self, prepare(), faultlib.tool_args())
                self.assertEqual((outcome.stdout, outcome.status), (b"", 0))
                return calls

            calls = run_trace()
            write_side = tracing.write_side(calls)
            rename = next((c for c in write_side if c.name in tracing.RENAMING), None)
            points = [("after the read", tracing.after_read(calls)),
                      ("at the opening for the write", write_side[0] if write_side else None)]
            if layout == "single file":
                check = [c for c in write_side if rename is not None and
                         c.index < rename.index and c.names(CONFIG) and c.name in tracing.NAMING]
                points.append(("at the last check of the name", check[-1] if check else None))
            for moment, point in points:
                with self.subTest(layout=layout, moment=moment, call=str(point)):
                    self.assertIsNotNone(point, "the trace shows no such moment")

                    def remove(call):
                        folder = prepare()
                        tracee, reached = tracing.hold(self, call, faultlib.tool_args(), folder)
                        if not reached:
                            tracee.end()
                            return False
                        (folder / CONFIG).unlink()
                        tracee.release()
                        result = tracee.finish()
                        self.assertEqual((result.stdout, result.status, result.stderr),
                                         (missing, 1, b""))
                        expected = ["other-name.json"] if layout == "hard link" else []
                        self.assertEqual(sorted(os.listdir(folder)), expected,
                                         "a file was created or left behind")
                        if layout == "hard link":
                            self.assertEqual((folder / "other-name.json").read_bytes(), self.old)
                        return True

                    tracing.act_at(self, point, run_trace, remove)

    def feed_fifo_and_run(self, folder, name):
        """A FIFO at `name` holding the old document, its writer gone only once the tool has
        opened it, so that the tool reads it whole and then meets its end."""
        fifo = folder / name
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR)
        try:
            os.write(writer, self.old[:60000] if len(self.old) > 60000 else self.old)
            process = subprocess.Popen(faultlib.tool_args(path=name), cwd=folder,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            deadline = time.monotonic() + 20
            identity = os.stat(fifo)
            while not self.has_open(process.pid, identity):
                self.assertIsNone(process.poll(), "the tool ended before it opened the FIFO")
                self.assertLess(time.monotonic(), deadline, "the tool never opened the FIFO")
                time.sleep(0.001)
        finally:
            os.close(writer)
        stdout, stderr = process.communicate(timeout=20)
        faultlib.check_secret(self, stdout, stderr)
        return faultlib.Run(process.returncode, stdout, stderr)

    @staticmethod
    def has_open(pid, identity):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    status = os.stat(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if (status.st_dev, status.st_ino) == (identity.st_dev, identity.st_ino):
                    return True
        except FileNotFoundError:
            pass
        return False

    def test_targets_that_are_not_regular_files_are_read_and_never_written(self):
        self.assertLess(len(self.old), 60000, "the document must fit a pipe's buffer")
        with self.subTest(target="a FIFO fed by a writer"):
            folder = self.fresh("case")
            result = self.feed_fifo_and_run(folder, CONFIG)
            self.assertEqual((result.stdout, result.status, result.stderr),
                             (faultlib.writing_failure_text("open", "not a regular file"), 1, b""))
            self.assertTrue(stat.S_ISFIFO(os.lstat(folder / CONFIG).st_mode))
            self.assertEqual(sorted(os.listdir(folder)), [CONFIG])
        with self.subTest(target="/dev/stdin fed by a pipe"):
            folder = self.fresh("case")
            reader, writer = os.pipe()
            os.write(writer, self.old)
            os.close(writer)
            try:
                result = faultlib.run(self, faultlib.tool_args(path="/dev/stdin"), folder,
                                      stdin=reader, timeout=20)
            finally:
                os.close(reader)
            self.assertEqual((result.stdout, result.status, result.stderr),
                             (faultlib.writing_failure_text("open", "not a regular file",
                                                            path="/dev/stdin"), 1, b""))
            self.assertEqual(os.listdir(folder), [])

    def test_control_bytes_of_a_path_are_shown_escaped_on_one_line(self):
        name = "fi\nfo\x1b[31m\x7f.json"
        shown = "fi\\x0afo\\x1b[31m\\x7f.json"
        with self.subTest(stage="writing"):
            folder = self.fresh("case")
            result = self.feed_fifo_and_run(folder, name)
            self.assertEqual((result.stdout, result.status),
                             (f"Error writing file: open {shown}: not a regular file\n".encode(),
                              1))
        with self.subTest(stage="reading"):
            folder = self.fresh("case")
            path = "missing\n/" + name
            result = faultlib.run(self, faultlib.tool_args(path=path), folder)
            self.assertEqual((result.stdout, result.status),
                             (faultlib.reading_failure("open", 2, path="missing\\x0a/" + shown),
                              1))
        self.assertEqual(result.stdout.count(b"\n"), 1)


if __name__ == "__main__":
    faultlib.main([Rights], __doc__)
