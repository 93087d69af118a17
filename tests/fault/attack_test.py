#!/usr/bin/env python3
"""A hostile neighbour: root runs the tool on a file in a folder that another user (uid 65534)
owns, and that user swaps the file or a folder on the path for a symbolic link while the tool is
held (strace) at a chosen moment of its run: after the read, during the parse, at the opening for
the write, at the last check of the name, at the rename.

Whatever the swap and the moment, no file outside the attacker's folder changes in any way (bytes,
owner, mode, inode, times; nothing created there): a root-only file the link leads to stays as it
was, a dangling link's target is never created. Before the last check of the name, a swapped file
gives exactly "Error writing file: open PATH: the file was replaced by another during the run";
a swapped folder changes nothing, since the tool works in the folder it found: the new document
lands in the original folder. No temporary file is left anywhere.

    attack_test.py --tool build/test/kestrelle
"""
import os

import faultlib
import tracing
from faultlib import CONFIG, NOBODY

REPLACED = "the file was replaced by another during the run"
# The folder swap works on a path with a folder component the attacker can swap.
NESTED = "app/" + CONFIG
MOMENTS = ("after the read", "during the parse", "at the opening for the write",
           "at the last check of the name", "at the rename")


def moments(calls, name):
    """The moments to hold the tool at, from the trace of an undisturbed run: name -> call."""
    points = {}
    after = tracing.after_read(calls)
    write_side = tracing.write_side(calls)
    if after is not None:
        points["after the read"] = after
    if after is not None and write_side:
        # The calls the main thread makes while it parses and builds the new document (memory
        # for the tree and the text): the one in the middle.
        between = [c for c in calls[after.index + 1:write_side[0].index] if tracing.steady(c)]
        if between:
            points["during the parse"] = between[len(between) // 2]
    if write_side:
        points["at the opening for the write"] = write_side[0]
    rename = next((c for c in write_side if c.name in tracing.RENAMING), None)
    if rename is not None:
        check = [c for c in write_side if c.index < rename.index and c.names(name) and
                 c.name in tracing.NAMING]
        if check:
            points["at the last check of the name"] = check[-1]
        points["at the rename"] = rename
    return points


class Attack(tracing.TracedCase):
    # Large enough that the parse takes a while and allocates as it goes.
    size = 4_000_000

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the attack needs root to run the tool and another user to attack")
        super().setUp()

    def lay_out(self):
        """A root-only folder with root-only files, and the attacker's folder holding the
        attacker's file (read and written by everyone, as the attacker chose): the root folder
        /attacker/config.json and /attacker/app/config.json."""
        root = self.fresh("scene")
        victim = root / "victim"
        victim.mkdir(mode=0o700)
        for name in ("secret.json", CONFIG):
            path = victim / name
            path.write_bytes(b'{"gcp_oauth_client_secret":"root-only ' + name.encode() + b'"}')
            path.chmod(0o600)
        attacker = root / "attacker"
        (attacker / "app").mkdir(parents=True)
        for path in (attacker / CONFIG, attacker / NESTED):
            path.write_bytes(self.old)
            path.chmod(0o666)
        for path in (attacker, attacker / "app", attacker / CONFIG, attacker / NESTED):
            os.chown(path, NOBODY, NOBODY)
        return root, victim, attacker

    def swaps(self, victim, attacker):
        """(name, path given to the tool, what the attacker does, the name the original file has
        afterwards, whether the new document may land in the original folder)."""
        def file_to_link(target):
            def swap():
                os.rename(attacker / CONFIG, attacker / "config.json.orig")
                os.symlink(target, attacker / CONFIG)
            return swap

        def folder_to_link():
            os.rename(attacker / "app", attacker / "app.orig")
            os.symlink(victim, attacker / "app")

        return [
            ("the file becomes a link to a root-only file", "attacker/" + CONFIG,
             file_to_link(victim / "secret.json"), "attacker/config.json.orig", False),
            ("the file becomes a dangling link to a path outside", "attacker/" + CONFIG,
             file_to_link(victim / "created.json"), "attacker/config.json.orig", False),
            ("a folder on the path becomes a link to another folder", "attacker/" + NESTED,
             folder_to_link, "attacker/app.orig/" + CONFIG, True),
        ]

    def check_outcome(self, moment, path, root, victim, attacker, original, lands, outside,
                      backups, result):
        self.assertEqual(result.stderr, b"")
        self.assert_unchanged(outside, faultlib.snapshot(root, skip=[attacker]),
                              "outside the attacker's folder, the files")
        self.assertFalse((victim / "created.json").exists())
        refused = (faultlib.writing_failure_text("open", REPLACED, path=path), 1)
        landed = (b"", 0)
        if lands:
            # The tool works in the folder it found; the name there is still the file it read.
            self.assertEqual((result.stdout, result.status), landed)
            self.assertEqual((root / original).read_bytes(), self.new)
        elif moment != "at the rename":
            self.assertEqual((result.stdout, result.status), refused)
            self.assertEqual((root / original).read_bytes(), self.old)
            self.assertTrue((attacker / CONFIG).is_symlink())
        else:
            # After the last check the rename may still replace the attacker's link with the new
            # file, in the attacker's folder and nowhere else.
            self.assertIn((result.stdout, result.status), [refused, landed])
            self.assertEqual((root / original).read_bytes(), self.old)
            if result.status == 0:
                self.assertFalse((attacker / CONFIG).is_symlink())
                self.assertEqual((attacker / CONFIG).read_bytes(), self.new)
        status = os.lstat(root / original)
        self.assertEqual((status.st_uid, status.st_gid, status.st_mode & 0o7777),
                         (NOBODY, NOBODY, 0o666))
        for folder in (attacker, attacker / "app.orig", attacker / "app", victim):
            if folder.is_dir():
                self.assert_no_leftovers(folder)
        self.assertEqual(faultlib.system_backups() - backups, set(),
                         "a backup was left in /var/tmp")

    def test_swaps_by_another_user_never_touch_anything_outside_their_folder(self):
        attempts = 0
        outcomes = {"refused": 0, "landed in the original folder": 0}
        root, victim, attacker = self.lay_out()
        for swap_name, path, _, _, _ in self.swaps(victim, attacker):
            def run_trace():
                # The moments come from a trace of the same run, undisturbed.
                root, _, _ = self.lay_out()
                calls, outcome = tracing.trace(self, root, faultlib.tool_args(path=path))
                self.assertEqual((outcome.stdout, outcome.status), (b"", 0))
                return calls

            calls = run_trace()
            points = moments(calls, CONFIG)
            for moment in MOMENTS:
                point = points.get(moment)
                with self.subTest(swap=swap_name, moment=moment, call=str(point)):
                    self.assertIsNotNone(point, "the trace shows no such moment")

                    def attack(call):
                        nonlocal attempts
                        root, victim, attacker = self.lay_out()
                        swap = {s[0]: s for s in self.swaps(victim, attacker)}[swap_name]
                        _, _, action, original, lands = swap
                        outside = faultlib.snapshot(root, skip=[attacker])
                        backups = faultlib.system_backups()
                        tracee, reached = tracing.hold(self, call, faultlib.tool_args(path=path),
                                                       root)
                        if not reached:
                            tracee.end()
                            return False
                        self.assertTrue(faultlib.as_user(NOBODY, action), "the swap failed")
                        tracee.release()
                        result = tracee.finish()
                        attempts += 1
                        self.check_outcome(moment, path, root, victim, attacker, original, lands,
                                           outside, backups, result)
                        outcomes["refused" if result.status else
                                 "landed in the original folder"] += 1
                        return True

                    tracing.act_at(self, point, run_trace, attack)
        faultlib.FIGURES.append(
            f"attack by another user (3 swaps x {len(MOMENTS)} moments: "
            f"{', '.join(MOMENTS)}): {attempts} attempts, {outcomes['refused']} refused with "
            f"one line, {outcomes['landed in the original folder']} wrote the original folder "
            f"only; files changed outside the attacker's folder: 0")


if __name__ == "__main__":
    faultlib.main([Attack], __doc__)
