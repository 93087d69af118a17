#!/usr/bin/env python3
"""Paths through links whose meaning only the kernel knows: the file rewritten is always the one
the kernel opens for the path, and a link the kernel refuses to follow is refused by the tool too.

The links of /proc: a process in a mount namespace of its own has a tmpfs over a folder that holds
config.json in this namespace too, with other contents. Through /proc/PID/root/FOLDER/config.json
and /proc/PID/cwd/config.json (the process works in that folder) the tool rewrites the namespace's
file, the one `cat` shows for that path; through /proc/PID/fd/N (the process holds the file open)
the file behind the descriptor is rewritten where it is. Each time this namespace's file of the
same name stays byte for byte as it was, and nothing is left beside either file or in /var/tmp.

The kernel's link protections: with fs.protected_symlinks=1 (set by the test, restored after), a
link that another user owns in a sticky world-writable folder is not followed for root: the tool
says `Error reading file: open PATH: Permission denied` and writes nothing, whether the link leads
to a root-only file or to that user's own file (which must not receive the new secret). On a
mount with nosymfollow no link is followed: the kernel's own line for it (`Too many levels of
symbolic links`) and nothing written. A link the kernel does follow still leads to its target,
which is rewritten.

    links_test.py --tool build/test/kestrelle
"""
import errno
import os
import pathlib
import shutil
import subprocess

import faultlib
from faultlib import CONFIG, NOBODY

PROTECTED_SYMLINKS = pathlib.Path("/proc/sys/fs/protected_symlinks")


def mount(test, *args):
    completed = subprocess.run(["mount", *map(str, args)], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    if completed.returncode != 0:
        test.skipTest(f"mount {' '.join(map(str, args))}: " +
                      completed.stdout.decode(errors="replace").strip())
    test.addCleanup(subprocess.run, ["umount", "-l", str(args[-1])], stderr=subprocess.DEVNULL)


class ProcLinks(faultlib.FaultCase):
    """The links of /proc into another mount namespace."""

    def setUp(self):
        super().setUp()
        if faultlib.SETTINGS.get("mount namespace"):
            self.skipTest(faultlib.SETTINGS["mount namespace"])
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        self.host_old = faultlib.sample_config(3000)
        # Other contents in the namespace, so that which file was rewritten shows.
        self.namespace_old = self.host_old.replace(b'"retries":3', b'"retries":7')
        self.assertNotEqual(self.namespace_old, self.host_old)
        self.namespace_new, reference = self.expected_output(self.namespace_old)
        self.assertEqual((reference.status, reference.stdout), (0, b""))

    def start_namespace(self, name):
        """A folder holding config.json here, and a process in a mount namespace of its own that
        sees a tmpfs there holding another config.json, works in it and holds that file open as
        its descriptor 3. Returns (the folder, the process's id)."""
        shared = self.fresh(name, self.host_old)
        staging = self.fresh(name + "-staging", self.namespace_old)
        script = ('mount -t tmpfs -o mode=0755 kestrelle-namespace "$1" && '
                  'cp "$2/config.json" "$1/config.json" && cd "$1" && exec 3< config.json && '
                  'echo ready && exec sleep 600')
        process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                    script, "sh", str(shared), str(staging)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)

        def stop():
            process.kill()
            process.wait()
            process.stdout.close()

        self.addCleanup(stop)
        line = process.stdout.readline()
        if line != b"ready\n":
            process.kill()
            self.skipTest("cannot make a mount namespace with a tmpfs here: " +
                          (line + process.stdout.read()).decode(errors="replace").strip())
        inside = pathlib.Path(f"/proc/{process.pid}/root{shared}")
        self.assertTrue((inside / CONFIG).read_bytes() == self.namespace_old)
        self.assertTrue((shared / CONFIG).read_bytes() == self.host_old)
        return shared, process.pid

    def test_each_proc_link_rewrites_the_file_the_kernel_opens(self):
        cases = (
            ("the process's root", lambda shared, pid: f"/proc/{pid}/root{shared}/{CONFIG}",
             False),
            ("the process's working folder", lambda shared, pid: f"/proc/{pid}/cwd/{CONFIG}",
             False),
            # The folder of a file reached through a descriptor cannot be known: rewritten where
            # it is.
            ("a descriptor the process holds", lambda shared, pid: f"/proc/{pid}/fd/3", True),
        )
        for index, (name, make_path, in_place) in enumerate(cases):
            with self.subTest(link=name):
                shared, pid = self.start_namespace(f"shared-{index}")
                inside = pathlib.Path(f"/proc/{pid}/root{shared}")
                inode = os.stat(inside / CONFIG).st_ino
                host = faultlib.snapshot(shared)
                backups = faultlib.system_backups()
                path = make_path(shared, pid)
                result = faultlib.run(self, faultlib.tool_args(path=path), self.folder)
                self.assertEqual((result.status, result.stdout, result.stderr), (0, b"", b""))
                self.assert_unchanged(host, faultlib.snapshot(shared),
                                      "this namespace's file of the same name")
                data = (inside / CONFIG).read_bytes()
                self.assertTrue(data == self.namespace_new,
                                "the file the kernel opens for the path is not the new document" +
                                (" (it is the old one)" if data == self.namespace_old else ""))
                if in_place:
                    self.assertEqual(os.stat(inside / CONFIG).st_ino, inode,
                                     "the file was not rewritten where it is")
                self.assert_no_leftovers(inside)
                self.assertEqual(faultlib.system_backups() - backups, set(),
                                 "a backup was left in /var/tmp")
                faultlib.FIGURES.append(
                    f"/proc link, {name} ({path.replace(str(shared), '/FOLDER')}): the "
                    f"namespace's file rewritten{' in place' if in_place else ''}, this "
                    f"namespace's file of the same name unchanged")


class LinkProtections(faultlib.FaultCase):
    """The kernel's rules for following links, kept by the tool."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root, to act as another user and to set fs.protected_symlinks")
        self.old = faultlib.sample_config(2000)
        self.new, reference = self.expected_output(self.old)
        self.assertEqual((reference.status, reference.stdout), (0, b""))

    def protect_symlinks(self):
        if not PROTECTED_SYMLINKS.exists():
            self.skipTest(f"{PROTECTED_SYMLINKS} does not exist here")
        before = PROTECTED_SYMLINKS.read_text().strip()
        self.addCleanup(PROTECTED_SYMLINKS.write_text, before + "\n")
        try:
            PROTECTED_SYMLINKS.write_text("1\n")
        except OSError as error:
            self.skipTest(f"cannot set fs.protected_symlinks: {error}")

    def target(self, name, owner):
        """A folder holding config.json (mode 0600 for root, 0644 for another user), owned by
        `owner`."""
        folder = self.fresh(name, self.old)
        (folder / CONFIG).chmod(0o600 if owner == 0 else 0o644)
        os.chown(folder, owner, owner)
        os.chown(folder / CONFIG, owner, owner)
        return folder

    def sticky_folder(self, owner=0):
        folder = self.fresh("sticky")
        folder.chmod(0o1777)
        os.chown(folder, owner, owner)
        return folder

    def link_as(self, uid, text, link):
        if uid == 0:
            os.symlink(text, link)
        else:
            self.assertTrue(faultlib.as_user(uid, lambda: os.symlink(text, link)),
                            f"user {uid} could not make its link")
        self.assertEqual(os.lstat(link).st_uid, uid)

    def assert_refused(self, path, code):
        """The tool, as root, on `path`: the kernel's refusal as the reading failure, status 1,
        nothing written anywhere under the test's folder or in /var/tmp. Returns what was seen,
        for the figures."""
        before = faultlib.snapshot(self.folder)
        backups = faultlib.system_backups()
        # Whatever the kernel refuses, `cat` is refused too: the tool's line is the kernel's.
        shown = subprocess.run(["cat", path], cwd=self.folder, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        self.assertNotEqual(shown.returncode, 0, f"cat {path} is not refused")
        self.assertIn(os.strerror(code).encode(), shown.stderr)
        result = faultlib.run(self, faultlib.tool_args(path=path), self.folder)
        written = before != faultlib.snapshot(self.folder)
        seen = (f"status {result.status}" + (f" ({result.stdout.decode().strip()})"
                                             if result.stdout else "") +
                (", files written" if written else ", nothing written"))
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, faultlib.reading_failure("open", code, path), b""))
        self.assert_unchanged(before, faultlib.snapshot(self.folder))
        self.assertEqual(faultlib.system_backups(), backups)
        return seen

    def test_another_users_link_in_a_sticky_world_writable_folder_is_not_followed(self):
        self.protect_symlinks()
        cases = (
            ("to a root-only file", 0),
            # The new secret must not reach that user.
            ("to that user's own file", NOBODY),
        )
        seen = []
        for name, owner in cases:
            with self.subTest(link=name):
                target = self.target("target", owner)
                sticky = self.sticky_folder()
                self.link_as(NOBODY, str(target / CONFIG), sticky / "client.json")
                seen.append(f"{name}: " + self.assert_refused("sticky/client.json", errno.EACCES))
                self.assertTrue((target / CONFIG).read_bytes() == self.old, "the target changed")
        faultlib.FIGURES.append(
            "fs.protected_symlinks=1, another user's link in a sticky world-writable folder, run "
            "by root: " + "; ".join(seen))

    def test_a_link_the_kernel_follows_leads_to_its_target(self):
        self.protect_symlinks()
        cases = (
            ("root's own link in a sticky world-writable folder", 0, 0),
            ("another user's link in a sticky folder that user owns", NOBODY, NOBODY),
        )
        for name, link_owner, folder_owner in cases:
            with self.subTest(link=name):
                target = self.target("target", 0)
                sticky = self.sticky_folder(folder_owner)
                self.link_as(link_owner, str(target / CONFIG), sticky / "client.json")
                result = faultlib.run(self, faultlib.tool_args(path="sticky/client.json"),
                                      self.folder)
                self.assertEqual((result.status, result.stdout, result.stderr), (0, b"", b""))
                self.assertTrue((target / CONFIG).read_bytes() == self.new,
                                "the target is not the new document")
                self.assertEqual(os.readlink(sticky / "client.json"), str(target / CONFIG),
                                 "the link was replaced")
                self.assert_no_leftovers(target)
                self.assert_no_leftovers(sticky)

    def test_no_link_is_followed_on_a_nosymfollow_mount(self):
        if faultlib.SETTINGS.get("mount namespace"):
            self.skipTest(faultlib.SETTINGS["mount namespace"])
        cases = (
            ("a link to the file", lambda target: (str(target / CONFIG), "client.json")),
            ("a link to its folder, on the way", lambda target: (str(target),
                                                                f"folder/{CONFIG}")),
        )
        seen = []
        for index, (name, make) in enumerate(cases):
            with self.subTest(link=name):
                target = self.target(f"target-{index}", 0)
                mounted = self.fresh(f"nosymfollow-{index}")
                mount(self, "-t", "tmpfs", "-o", "nosymfollow,mode=0755", "kestrelle-nosymfollow",
                      mounted)
                text, path = make(target)
                os.symlink(text, mounted / path.split("/")[0])
                seen.append(f"{name}: " + self.assert_refused(f"{mounted.name}/{path}",
                                                               errno.ELOOP))
                self.assertTrue((target / CONFIG).read_bytes() == self.old, "the target changed")
        faultlib.FIGURES.append("nosymfollow mount, run by root: " + "; ".join(seen))


def before_tests():
    reason = faultlib.enter_private_mount_namespace()
    if reason:
        faultlib.SETTINGS["mount namespace"] = reason


if __name__ == "__main__":
    faultlib.main([ProcLinks, LinkProtections], __doc__, before_tests=before_tests)
