#!/usr/bin/env python3
"""SIGKILL and SIGINT while a file is rewritten in place: a file with a second hard link, and a
single file bind-mounted onto the name (as in a container: the rename fails with EBUSY).

The tool is held (strace) at its first write to the file's own descriptor, the moment the file's
bytes start to change (taken from a trace of the same run), then released, and struck after a
random delay, spread over the rest of the run (log-uniformly, so that the overwrite itself, the
first few milliseconds, gets its share). After a SIGKILL the file is the old bytes, the new
document, or a mix of both only while the backup `.kestrelle-backup.XXXXXX` beside it (owner-only)
holds the old bytes exactly. After a SIGINT the process has died of SIGINT, the file is old or new,
never mixed, and nothing of the tool's is left. The hard link and the bind mount's source keep
sharing the file.

A shorter new text is written with blanks up to the old length and the file cut to size after:
killed at that cut (held there by strace), the file reads as the new document followed by
blanks, valid as it stands, never with old bytes after it, and the backup still holds the old
bytes.

    in_place_kills_test.py --tool build/test/kestrelle [rounds=20] [size=2000000] [seed=N]
"""
import json
import os
import random
import signal
import statistics
import subprocess
import time

import faultlib
import tracing
from faultlib import CONFIG

SIGNALS = (signal.SIGKILL, signal.SIGINT)


class InPlaceKills(tracing.TracedCase):
    def setUp(self):
        self.size = int(faultlib.SETTINGS.get("size", 2_000_000))
        super().setUp()
        self.mounted = None
        self.addCleanup(self.unmount)

    def unmount(self):
        if self.mounted is not None:
            subprocess.run(["umount", str(self.mounted)], check=True)
            self.mounted = None

    def prepare(self, layout):
        """A folder holding the old file, laid out so that a rename cannot replace it; returns
        the folder and the other name that must keep sharing the file."""
        self.unmount()
        folder = self.fresh("run")
        if layout == "hard link":
            (folder / CONFIG).write_bytes(self.old)
            os.link(folder / CONFIG, folder / "other-name.json")
            return folder, folder / "other-name.json"
        source = self.fresh("outside") / "source.json"
        source.write_bytes(self.old)
        (folder / CONFIG).write_bytes(b"")
        subprocess.run(["mount", "--bind", str(source), str(folder / CONFIG)], check=True)
        self.mounted = folder / CONFIG
        return folder, source

    def state(self, folder, other):
        data = (folder / CONFIG).read_bytes()
        self.assertEqual(other.read_bytes(), data, "the other name no longer shares the file")
        if data in (self.old, self.new):
            return "old" if data == self.old else "new"
        if len(data) > len(self.new) and data == self.new.ljust(len(data), b" "):
            return "new then blanks"
        backups = [p for p in faultlib.leftovers(folder) if p.name.startswith(".kestrelle-backup.")]
        self.assertTrue(any(p.read_bytes() == self.old for p in backups),
                        "the file is mixed and no backup beside it holds the old bytes")
        return "mixed, the backup holds the old bytes"

    def test_a_file_with_a_second_hard_link(self):
        self.strike("hard link")

    def test_a_single_bind_mounted_file(self):
        if faultlib.SETTINGS.get("mount namespace"):
            self.skipTest(faultlib.SETTINGS["mount namespace"])
        self.strike("bind-mounted file")

    def test_a_shrinking_rewrite_killed_before_the_cut_to_size(self):
        # The same document, widely indented: the new text is shorter than the old.
        self.old = json.dumps(json.loads(self.old), indent=12).encode()
        self.assertGreater(len(self.old), len(self.new))
        padded = self.new.ljust(len(self.old), b" ")
        for layout in ("hard link", "bind-mounted file"):
            if layout == "bind-mounted file" and faultlib.SETTINGS.get("mount namespace"):
                continue
            with self.subTest(layout=layout):
                folder, other = self.prepare(layout)
                calls, outcome = tracing.trace(self, folder, faultlib.tool_args())
                self.assertEqual((outcome.stdout, outcome.status), (b"", 0))
                first_write = next((c for c in calls if c.main and c.role == "target" and
                                    c.name in tracing.BYTES | {"ioctl"}), None)
                self.assertIsNotNone(first_write, "the trace shows no write to the file itself")
                cut = next((c for c in calls[first_write.index:] if c.main and
                            c.role == "target" and c.name == "ftruncate"), None)
                self.assertIsNotNone(cut, "the trace shows no cut of the file to size")
                folder, other = self.prepare(layout)
                tracee, reached = tracing.hold(self, cut, faultlib.tool_args(), folder)
                self.assertTrue(reached, f"the run ended before {cut}")
                tracee.kill()
                result = tracee.finish()
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (-signal.SIGKILL, b"", b""))
                data = (folder / CONFIG).read_bytes()
                differs = next((at for at, (a, b) in enumerate(zip(data, padded)) if a != b),
                               min(len(data), len(padded)))
                self.assertEqual(self.state(folder, other), "new then blanks",
                                 f"killed before the cut to size, the file is not the new "
                                 f"document followed by blanks (it differs from byte {differs})")
                json.loads(data)
                backups = [p for p in faultlib.leftovers(folder)
                           if p.name.startswith(".kestrelle-backup.")]
                self.assertEqual([p.read_bytes() == self.old for p in backups], [True],
                                 "no backup (or more than one) holds the old bytes")
                self.assertTrue(faultlib.owner_only(backups[0]))
                faultlib.FIGURES.append(
                    f"SIGKILL at the cut to size of a shrinking rewrite in place ({layout}, "
                    f"{len(self.old)} bytes to {len(self.new)}): the new document and "
                    f"{len(self.old) - len(self.new)} blanks, the backup holds the old bytes")
                self.unmount()

    def strike(self, layout):
        rounds = int(faultlib.SETTINGS.get("rounds", 20))
        seed = int(faultlib.SETTINGS.get("seed", time.time_ns() % 1_000_000))
        chooser = random.Random(seed)
        for layout in (layout,):
            folder, _ = self.prepare(layout)
            calls, outcome = tracing.trace(self, folder, faultlib.tool_args())
            self.assertEqual((outcome.stdout, outcome.status), (b"", 0))
            first_write = next((c for c in calls if c.main and c.role == "target" and
                                c.name in tracing.BYTES), None)
            with self.subTest(layout=layout):
                self.assertIsNotNone(first_write, "the trace shows no write to the file itself")
            if first_write is None:
                continue
            # How long the rest of the run takes once released at that write.
            durations = []
            for _ in range(3):
                folder, other = self.prepare(layout)
                tracee, reached = tracing.hold(self, first_write, faultlib.tool_args(), folder)
                self.assertTrue(reached)
                tracee.release()
                begin = time.monotonic()
                result = tracee.finish()
                durations.append(time.monotonic() - begin)
                self.assertEqual((result.stdout, result.status), (b"", 0))
                self.assertEqual(self.state(folder, other), "new")
                self.assert_no_leftovers(folder)
            window = statistics.median(durations)
            for number in SIGNALS:
                name = signal.Signals(number).name
                states = {}
                struck = 0
                backups_left = 0
                backups = faultlib.system_backups()
                for attempt in range(rounds):
                    with self.subTest(layout=layout, signal=name, attempt=attempt, seed=seed):
                        folder, other = self.prepare(layout)
                        tracee, reached = tracing.hold(self, first_write, faultlib.tool_args(),
                                                       folder)
                        self.assertTrue(reached)
                        delay = window * 10 ** chooser.uniform(-4, 0)
                        tracee.release()
                        time.sleep(delay)
                        tracee.signal(number)
                        result = tracee.finish()
                        self.assertEqual((result.stdout, result.stderr), (b"", b""))
                        self.assertIn(result.status, (-number, 0))
                        if result.status == -number:
                            struck += 1
                        state = self.state(folder, other)
                        states[state] = states.get(state, 0) + 1
                        left = faultlib.leftovers(folder)
                        if number == signal.SIGKILL and result.status == -number:
                            for path in left:
                                self.assertTrue(path.name.startswith(".kestrelle-backup."),
                                                f"{path.name} left by a kill in place")
                                self.assertTrue(faultlib.owner_only(path))
                            backups_left += len(left)
                        else:
                            self.assertIn(state, ("old", "new"))
                            self.assertEqual(left, [], "an interrupted run left a file behind")
                        self.assertEqual(faultlib.system_backups() - backups, set())
                self.unmount()
                faultlib.FIGURES.append(
                    f"{name} while overwriting in place ({layout}, {len(self.old)} bytes, seed "
                    f"{seed}): {rounds} runs, {struck} struck the running process; " +
                    ", ".join(f"{s} {n}" for s, n in sorted(states.items())) +
                    f"; backups left: {backups_left}; corrupted without a backup: 0")


def before_tests():
    reason = faultlib.enter_private_mount_namespace()
    if reason:
        faultlib.SETTINGS["mount namespace"] = reason


if __name__ == "__main__":
    faultlib.main([InPlaceKills], __doc__, before_tests=before_tests)
