#!/usr/bin/env python3
"""SIGKILL at random moments while the tool rewrites a large file.

Half the kills fall anywhere in the run; the other half are aimed at the rewrite itself: they wait
until the temporary file appears and then strike at a random moment of the time the rewrite
usually takes. Every time, the file must be exactly the old bytes or exactly the new ones; a
temporary file may be left only by a kill, and is then readable by its owner only or carries the
target's permission bits once they were given to it (just before the rename).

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


def temporary_present(folder):
    return any(name.startswith(faultlib.TEMPORARY_PREFIX) for name in os.listdir(folder))


class RandomKills(faultlib.FaultCase):
    def start(self, folder):
        return subprocess.Popen(faultlib.tool_args(), cwd=folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def calibrate(self, old):
        """How long a run takes, and when its temporary file comes and goes (seconds from the
        start)."""
        durations, appear, vanish = [], [], []
        for _ in range(5):
            folder = self.fresh("calibration", old)
            begin = time.monotonic()
            process = self.start(folder)
            seen = None
            while process.poll() is None:
                present = temporary_present(folder)
                now = time.monotonic() - begin
                if present and seen is None:
                    seen = now
                elif not present and seen is not None:
                    appear.append(seen)
                    vanish.append(now)
                    break
            process.wait()
            durations.append(time.monotonic() - begin)
        window = statistics.median(vanish) - statistics.median(appear) if appear else 0.02
        return statistics.median(durations), max(window, 0.001)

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
                    # Wait for the temporary file, then strike within the rewrite.
                    while process.poll() is None and not temporary_present(folder):
                        if time.monotonic() - begin > 30:
                            break
                    time.sleep(chooser.uniform(0, window))
                process.send_signal(signal.SIGKILL)
                process.wait()
                if process.returncode == -signal.SIGKILL:
                    delivered += 1
                states[self.assert_old_or_new(folder / CONFIG, old, new)] += 1
                temporaries = faultlib.leftovers(folder)
                if temporaries:
                    self.assertEqual(process.returncode, -signal.SIGKILL)
                    during_rewrite += 1
                for path in temporaries:
                    mode = os.stat(path).st_mode & 0o777
                    if mode & 0o077 == 0:
                        left["owner-only"] += 1
                    else:
                        self.assertEqual(mode, 0o644)
                        left["with bits"] += 1
        faultlib.FIGURES.append(
            f"random kills (file of {len(old)} bytes, new {len(new)} bytes, run {duration:.3f} s, "
            f"rewrite {window:.3f} s, seed {seed}): {kills} kills, {delivered} struck a running "
            f"process, {during_rewrite} of them while the temporary file existed; 0 corrupted "
            f"(old {states['old']}, new {states['new']}); temporary files left: "
            f"{sum(left.values())} ({left['owner-only']} owner-only, {left['with bits']} with the "
            f"target's permission bits)")


if __name__ == "__main__":
    faultlib.main([RandomKills], __doc__)
