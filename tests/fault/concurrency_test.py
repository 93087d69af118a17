#!/usr/bin/env python3
"""Several runs at once on one file, many times over, each with its own domain, id and secret.

By rename: four runs on a file with one name. Every run reads a whole file (the old one or another
run's result). A run whose file was replaced by another run between its read and its write refuses
to write over a file it did not read, with one line; every other run succeeds quietly.

In place: runs on a file that no new file can replace (a second hard link; another file
bind-mounted over it, in a mount namespace of this process's own), whose texts differ in length
(secrets of 1 to 54 bytes), so that one run's overwrite and cut to size would tear another's. A run
claims the file against the others before it checks that the file still holds what it read; a run
that finds it changed (or replaced) refuses with one line.

Either way, afterwards the file is exactly the output of one of the runs that succeeded, and no
temporary file or backup is left, neither beside the file nor in /var/tmp.

    concurrency_test.py --tool build/test/kestrelle [rounds=N]

rounds= sets the rounds of every case (by default 200 by rename, 500 in place).
"""
import os
import pathlib
import subprocess

import faultlib
from faultlib import CONFIG

RUNNERS = 4
REPLACED = faultlib.writing_failure_text("open", "the file was replaced by another during the run")
CHANGED = faultlib.writing_failure_text("open", "the file was changed by another during the run")
# Secrets of several lengths, the shortest and the longest as the fault was first seen with: texts
# of different lengths are what an overwrite and a cut to size by two runs at once would mix.
IN_PLACE_SECRETS = ("Z", faultlib.SECRET + "-" + "q" * 27, faultlib.SECRET[:13],
                    faultlib.SECRET + "-37")
# The size the fault was first seen with; the tool writes it back indented, about 2.2 KB.
IN_PLACE_SIZE = 1400


class ConcurrencyCase(faultlib.FaultCase):
    def outputs_of(self, old, arguments):
        outputs = []
        for args in arguments:
            written, result = self.expected_output(old, args)
            self.assertEqual((result.status, result.stdout), (0, b""))
            outputs.append(written)
        self.assertEqual(len(set(outputs)), len(arguments))
        return outputs

    def race(self, folder, path, old, arguments, outputs, rounds, refusals_allowed):
        """Runs every argument list at once on `path` (in `folder`), `rounds` times, from `old`
        each time (written into the same file, so that its other names still share it). Returns
        the counts: refusals, other failures, corrupt files, last writer by run."""
        winners = [0] * len(arguments)
        refusals = others = corrupt = 0
        expected_ends = [(0, b"", b"")] + [(1, line, b"") for line in refusals_allowed]
        for round_number in range(rounds):
            with self.subTest(round=round_number):
                # Written over, not replaced: the file keeps its inode, its links and its mount.
                with open(path, "r+b") as stream:
                    stream.write(old)
                    stream.truncate()
                processes = [subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                             for args in arguments]
                succeeded = []
                ends = []
                for index, process in enumerate(processes):
                    stdout, stderr = process.communicate(timeout=60)
                    faultlib.check_secret(self, stdout, stderr)
                    ends.append((process.returncode, stdout, stderr))
                    if process.returncode == 0:
                        succeeded.append(outputs[index])
                    elif ends[-1] in expected_ends:
                        refusals += 1
                    else:
                        others += 1
                final = pathlib.Path(path).read_bytes()
                if final in succeeded:
                    winners[outputs.index(final)] += 1
                else:
                    corrupt += 1
                self.assertTrue(final in succeeded,
                                f"the file ({len(final)} bytes, ending {final[-24:]!r}) is not the "
                                f"output of a run that succeeded (corrupt)")
                for end in ends:
                    self.assertIn(end, expected_ends, "a run neither succeeded nor refused a file "
                                  "changed since its read")
                self.assert_no_leftovers(folder)
        return refusals, others, corrupt, winners


class Concurrency(ConcurrencyCase):
    def test_simultaneous_runs_leave_one_runs_output(self):
        rounds = int(faultlib.SETTINGS.get("rounds", 200))
        old = faultlib.sample_config(20000)
        arguments = [faultlib.tool_args(domain=f"https://api{i}.example.com", key_id=f"id-{i}",
                                        secret=f"{faultlib.SECRET}-{i}") for i in range(RUNNERS)]
        outputs = self.outputs_of(old, arguments)
        folder = self.fresh("case")
        (folder / CONFIG).write_bytes(old)
        refusals, _, _, winners = self.race(folder, folder / CONFIG, old, arguments, outputs,
                                            rounds, [REPLACED])
        faultlib.FIGURES.append(
            f"{RUNNERS} runs at once on one file, {rounds} rounds: {refusals} runs refused a file "
            f"replaced since their read, the others succeeded; the file was one successful run's "
            f"output every time (last writer by run: {winners}), temporary files left: 0")


class InPlaceConcurrency(ConcurrencyCase):
    """Runs at once on a file rewritten where it is."""

    def setUp(self):
        super().setUp()
        self.old = faultlib.sample_config(IN_PLACE_SIZE)
        self.arguments = [faultlib.tool_args(domain=f"https://api{i}.example.com",
                                             key_id=f"id-{i}", secret=secret)
                          for i, secret in enumerate(IN_PLACE_SECRETS)]
        self.outputs = self.outputs_of(self.old, self.arguments)
        self.assertEqual(len({len(output) for output in self.outputs}), len(self.outputs),
                         "the runs' texts must differ in length")

    def in_place_race(self, layout, folder, path):
        rounds = int(faultlib.SETTINGS.get("rounds", 500))
        backups = faultlib.system_backups()
        refusals, others, corrupt, winners = self.race(folder, path, self.old, self.arguments,
                                                       self.outputs, rounds, [CHANGED, REPLACED])
        self.assertEqual(faultlib.system_backups() - backups, set(),
                         "a backup was left in /var/tmp")
        faultlib.FIGURES.append(
            f"in place, {layout}: {len(self.arguments)} runs at once with texts of "
            f"{sorted(len(o) for o in self.outputs)} bytes, {rounds} rounds: corrupt {corrupt}, "
            f"{refusals} runs refused a file changed since their read, {others} failed otherwise, "
            f"the others succeeded (last writer by run: {winners}), temporary files and backups "
            f"left: 0")

    def test_a_file_with_a_second_hard_link(self):
        folder = self.fresh("case", self.old)
        os.link(folder / CONFIG, folder / "other-name.json")
        self.in_place_race("hard link", folder, folder / CONFIG)
        self.assertEqual(os.stat(folder / CONFIG).st_ino,
                         os.stat(folder / "other-name.json").st_ino,
                         "the hard link no longer shares the file")

    def test_another_file_bind_mounted_over_it(self):
        if faultlib.SETTINGS.get("mount namespace"):
            self.skipTest(faultlib.SETTINGS["mount namespace"])
        # A container's view: the file seen at the path is another one, mounted over it; it can
        # be neither renamed over nor removed, only rewritten.
        source = self.fresh("source", self.old)
        folder = self.fresh("case", b'{"hidden": "the file under the mount"}')
        hidden = (folder / CONFIG).read_bytes()
        mounted = subprocess.run(["mount", "--bind", str(source / CONFIG), str(folder / CONFIG)],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            self.skipTest("cannot bind-mount a file here: " + mounted.stdout.decode().strip())
        self.addCleanup(subprocess.run, ["umount", str(folder / CONFIG)],
                        stderr=subprocess.DEVNULL)
        self.in_place_race("another file bind-mounted over it", folder, folder / CONFIG)
        self.assertEqual(os.stat(source / CONFIG).st_ino, os.stat(folder / CONFIG).st_ino,
                         "the mount no longer shows the bound file")
        self.assert_no_leftovers(source)
        subprocess.run(["umount", str(folder / CONFIG)], check=True)
        self.assertEqual((folder / CONFIG).read_bytes(), hidden,
                         "the file under the mount was written")


def before_tests():
    reason = faultlib.enter_private_mount_namespace()
    if reason:
        faultlib.SETTINGS["mount namespace"] = reason


if __name__ == "__main__":
    faultlib.main([Concurrency, InPlaceConcurrency], __doc__, before_tests=before_tests)
