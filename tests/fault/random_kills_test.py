#!/usr/bin/env python3
"""SIGKILL at random moments while the tool rewrites a large file.

Half the kills fall anywhere in the run; the other half are aimed at the rewrite itself: they wait
until the tool holds its new file open (seen in /proc/PID/fd: the new file is unnamed until it is
complete) and then strike at a random moment of the time the rest of the run usually takes. Every
time, the file must be exactly the old bytes or exactly the new ones; a `.kestrelle.XXXXXX` may be
left only by a kill, in the instant between its link into the folder and the rename, and is then
the complete new document.

    random_kills_test.py --tool build/test/kestrelle [kills=1000] [size=500000] [seed=N]
"""
import os
import random
import signal
import statistics
import subprocess
import time

import faultlib
from faultlib import CONFIG


def rewriting(pid, folder):
    """Whether the process holds its new file open: an unnamed file in the folder ("#NNN
    (deleted)" in /proc), or a named temporary one."""
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except (FileNotFoundError, ProcessLookupError):
        return False
    prefix = str(folder) + "/"
    for fd in descriptors:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(prefix) and (target[len(prefix):].startswith("#") or
                                          faultlib.TEMPORARY_PREFIX in target[len(prefix):]):
            return True
    return False


class RandomKills(faultlib.FaultCase):
    def start(self, folder):
        return subprocess.Popen(faultlib.tool_args(), cwd=folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def calibrate(self, old):
        """How long a run takes, and how long from the moment its new file is seen open to its
        end (seconds)."""
        durations, windows = [], []
        for _ in range(5):
            folder = self.fresh("calibration", old)
            begin = time.monotonic()
            process = self.start(folder)
            seen = None
            while process.poll() is None:
                if seen is None and rewriting(process.pid, folder):
                    seen = time.monotonic()
            process.wait()
            end = time.monotonic()
            durations.append(end - begin)
            if seen is not None:
                windows.append(end - seen)
        self.assertTrue(windows, "the new file was never seen open in 5 runs")
        return statistics.median(durations), max(statistics.median(windows), 0.001)

    def test_random_kills_leave_old_or_new(self):
        kills = int(faultlib.SETTINGS.get("kills", 1000))
        size = int(faultlib.SETTINGS.get("size", 500_000))
        seed = int(faultlib.SETTINGS.get("seed", time.time_ns() % 1_000_000))
        chooser = random.Random(seed)
        old = faultlib.sample_config(size)
        new, reference = self.expected_output(old)
        self.assertEqual((reference.status, reference.stdout), (0, b""))
        duration, window = self.calibrate(old)

        delivered = 0
        states = {"old": 0, "new": 0}
        left = {"owner-only": 0, "with bits": 0}
        during_rewrite = 0
        for attempt in range(kills):
            with self.subTest(attempt=attempt, seed=seed):
                folder = self.fresh("case", old)
                process = self.start(folder)
                begin = time.monotonic()
                if attempt % 2 == 0:
                    time.sleep(chooser.uniform(0, duration))
                else:
                    # Wait for the new file, then strike within the rewrite.
                    while process.poll() is None and not rewriting(process.pid, folder):
                        if time.monotonic() - begin > 30:
                            break
                    time.sleep(chooser.uniform(0, window))
                process.send_signal(signal.SIGKILL)
                process.wait()
                if process.returncode == -signal.SIGKILL:
                    delivered += 1
                states[self.assert_old_or_new(folder / CONFIG, old, new)] += 1
                if attempt % 2 == 1 and process.returncode == -signal.SIGKILL:
                    during_rewrite += 1
                temporaries = faultlib.leftovers(folder)
                if temporaries:
                    self.assertEqual(process.returncode, -signal.SIGKILL)
                for path in temporaries:
                    self.assertTrue(path.name.startswith(".kestrelle."), path.name)
                    self.assertEqual(path.read_bytes(), new,
                                     f"{path.name} is not the complete new document")
                    mode = os.stat(path).st_mode & 0o777
                    if mode & 0o077 == 0:
                        left["owner-only"] += 1
                    else:
                        self.assertEqual(mode, 0o644)
                        left["with bits"] += 1
        faultlib.FIGURES.append(
            f"random kills (file of {len(old)} bytes, new {len(new)} bytes, run {duration:.3f} s, "
            f"rewrite {window:.3f} s, seed {seed}): {kills} kills, {delivered} struck a running "
            f"process, {during_rewrite} of them aimed at the rewrite; 0 corrupted "
            f"(old {states['old']}, new {states['new']}); new files left (complete): "
            f"{sum(left.values())} ({left['owner-only']} owner-only, {left['with bits']} with the "
            f"file's permission bits)")


if __name__ == "__main__":
    faultlib.main([RandomKills], __doc__)
