#!/usr/bin/env python3
"""Four runs at once on one file, many times over, each with its own domain, id and secret.

Every run reads a whole file (the old one or another run's result). A run whose file was replaced
by another run between its read and its write refuses to write over a file it did not read, with
one line; every other run succeeds quietly. Afterwards the file is exactly the output of one of the
runs that succeeded, and no temporary file is left.

    concurrency_test.py --tool build/test/kestrelle [rounds=200]
"""
import subprocess

import faultlib
from faultlib import CONFIG

RUNNERS = 4


class Concurrency(faultlib.FaultCase):
    def test_simultaneous_runs_leave_one_runs_output(self):
        rounds = int(faultlib.SETTINGS.get("rounds", 200))
        old = faultlib.sample_config(20000)
        arguments = [faultlib.tool_args(domain=f"https://api{i}.example.com", key_id=f"id-{i}",
                                        secret=f"{faultlib.SECRET}-{i}") for i in range(RUNNERS)]
        outputs = []
        for args in arguments:
            written, result = self.expected_output(old, args)
            self.assertEqual((result.status, result.stdout), (0, b""))
            outputs.append(written)
        self.assertEqual(len(set(outputs)), RUNNERS)

        winners = [0] * RUNNERS
        refusals = 0
        refused = faultlib.writing_failure_text(
            "open", "the file was replaced by another during the run")
        folder = self.fresh("case")
        for round_number in range(rounds):
            with self.subTest(round=round_number):
                (folder / CONFIG).write_bytes(old)
                processes = [subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                             for args in arguments]
                succeeded = []
                for index, process in enumerate(processes):
                    stdout, stderr = process.communicate(timeout=60)
                    faultlib.check_secret(self, stdout, stderr)
                    self.assertIn((process.returncode, stdout, stderr),
                                  [(0, b"", b""), (1, refused, b"")])
                    if process.returncode == 0:
                        succeeded.append(outputs[index])
                    else:
                        refusals += 1
                self.assertTrue(succeeded, "no run succeeded")
                final = (folder / CONFIG).read_bytes()
                self.assertIn(final, succeeded, "the file is not the output of a run that succeeded")
                winners[outputs.index(final)] += 1
                self.assert_no_leftovers(folder)
        faultlib.FIGURES.append(
            f"{RUNNERS} runs at once on one file, {rounds} rounds: {refusals} runs refused a file "
            f"replaced since their read, the others succeeded; the file was one successful run's "
            f"output every time (last writer by run: {winners}), temporary files left: 0")


if __name__ == "__main__":
    faultlib.main([Concurrency], __doc__)
