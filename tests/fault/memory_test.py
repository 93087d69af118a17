#!/usr/bin/env python3
"""Out of memory: the tool run on a large file under address-space limits (RLIMIT_AS, as
`prlimit --as` sets it) from the smallest that lets it start at all up to four times the file's
size, with core dumps allowed.

Every run ends with status 0 and the new document, or with exactly one of the stage lines below
and status 1, the file unchanged; never by a signal (no abort), never with a core dump, never a
`.kestrelle*` file left, nothing on standard error.

    memory_test.py --tool build/test/kestrelle [size=10000000]

An address-space limit means nothing to a build with AddressSanitizer (its shadow memory alone
reserves terabytes), so CMake registers this suite only for builds without it.
"""
import os
import resource
import subprocess

import faultlib
from faultlib import CONFIG

MEGABYTE = 1024 * 1024
LINES = {
    b"Error reading file: read config.json: Cannot allocate memory\n",
    b"Error unmarshalling JSON: out of memory\n",
    b"Error marshalling JSON: out of memory\n",
    b"Error writing file: write config.json: Cannot allocate memory\n",
}


def limited(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    return apply


class Memory(faultlib.FaultCase):
    def run_limited(self, args, folder, limit):
        """The run under the limit, or None when the system cannot even start the tool."""
        try:
            process = subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       preexec_fn=limited(limit))
        except OSError:
            return None, False
        return faultlib.wait_for(self, process)

    def smallest_start(self):
        """The smallest limit, in whole megabytes, under which the tool starts and prints its
        usage line."""
        folder = self.fresh("probe")
        low, high = 1, 256
        result, _ = self.run_limited([faultlib.SETTINGS["tool"]], folder, high * MEGABYTE)
        self.assertIsNotNone(result)
        self.assertEqual(result.status, 2)
        while low < high:
            middle = (low + high) // 2
            result, _ = self.run_limited([faultlib.SETTINGS["tool"]], folder, middle * MEGABYTE)
            if result is not None and result.status == 2:
                high = middle
            else:
                low = middle + 1
        return high * MEGABYTE

    def smallest_success(self, old, low, high):
        """The smallest limit, in whole megabytes between `low` and `high`, under which the run
        succeeds: just below it the late stages (formatting, writing) run out."""
        low, high = low // MEGABYTE, high // MEGABYTE
        while low < high:
            middle = (low + high) // 2
            result, _ = self.run_limited(faultlib.tool_args(), self.fresh("probe", old),
                                         middle * MEGABYTE)
            if result is not None and result.status == 0:
                high = middle
            else:
                low = middle + 1
        return high * MEGABYTE

    def test_every_limit_ends_in_one_line_or_success(self):
        size = int(faultlib.SETTINGS.get("size", 10_000_000))
        old = faultlib.sample_config(size)
        new, reference = self.expected_output(old)
        self.assertEqual((reference.status, reference.stdout), (0, b""))
        start = self.smallest_start()
        limits = [start, start + MEGABYTE, start + 4 * MEGABYTE, start + 16 * MEGABYTE]
        limits += [int(size * factor) for factor in
                   (1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75, 3, 3.5, 4)]
        enough = self.smallest_success(old, start, 64 * size)
        limits += [enough - step * MEGABYTE for step in (16, 8, 4, 2, 1)] + [enough]
        outcomes = {}
        for limit in sorted(set(limit for limit in limits if limit >= start)):
            with self.subTest(limit=limit):
                folder = self.fresh("case", old)
                result, core = self.run_limited(faultlib.tool_args(), folder, limit)
                self.assertIsNotNone(result, "the tool could not be started")
                self.assertFalse(core, "a core dump was written")
                self.assertEqual([p for p in os.listdir(folder) if p.startswith("core")], [])
                self.assertEqual(result.stderr, b"")
                if result.status == 0:
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual((folder / CONFIG).read_bytes(), new)
                    outcome = "success"
                else:
                    self.assertEqual(result.status, 1, f"ended by {result.status}")
                    self.assertIn(result.stdout, LINES)
                    self.assertEqual((folder / CONFIG).read_bytes(), old)
                    outcome = result.stdout.decode().split(":")[0]
                self.assert_no_leftovers(folder)
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
        faultlib.FIGURES.append(
            f"address-space limits from {start // MEGABYTE} MiB (the least that starts the tool) "
            f"to 4x a {size}-byte file, and up to {enough // MEGABYTE} MiB (the least under which "
            f"it succeeds): {len(set(limits))} runs; " +
            ", ".join(f"{name} {count}" for name, count in sorted(outcomes.items())) +
            "; aborted: 0, core dumps: 0, files left: 0")


if __name__ == "__main__":
    faultlib.main([Memory], __doc__)
