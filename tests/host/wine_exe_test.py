#!/usr/bin/env python3
"""kestrelle.exe under Wine where Wine has something that the end-to-end tables cannot show: a
console on a terminal, and Unix symbolic links.

    wine_exe_test.py KESTRELLE_EXE      (WINEPREFIX and the rest from the environment)
"""
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import unittest

TOOL = ""
SAMPLE = b'{"b":1,"a":2}'
SAMPLE_WRITTEN = b'{\n  "a": 2,\n  "b": 1\n}'


def run_tool(args, folder):
    return subprocess.run(["wine", TOOL] + args, cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


class WineExe(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.folder)])

    def test_console_shows_characters_whatever_its_code_page(self):
        # Under a terminal Wine gives the program a console with code page 437, which has neither
        # "é" nor "€": only text handed over as characters reaches the terminal intact, where the
        # UTF-8 bytes written as they are would show as "caf├⌐".
        command = shlex.join(["wine", TOOL, "café-€.json", "https://h", "id", "secret"])
        result = subprocess.run(["script", "-qec", command, "/dev/null"], cwd=self.folder,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Error reading file: open café-€.json: ".encode(), result.stdout)

    def test_symbolic_links_stay_links_and_their_target_is_replaced(self):
        # Wine shows a Unix symbolic link as a plain file; the rewrite still finds the real one.
        (self.folder / "real").mkdir()
        target = self.folder / "real" / "settings.json"
        link = self.folder / "config.json"
        for link_text in ("real/settings.json", str(target)):
            with self.subTest(link=link_text):
                target.write_bytes(SAMPLE)
                if link.is_symlink():
                    link.unlink()
                link.symlink_to(link_text)
                result = run_tool(["config.json", "https://api.example.com", "id", "secret"],
                                  self.folder)
                self.assertEqual((result.stdout, result.stderr, result.returncode), (b"", b"", 0))
                self.assertTrue(link.is_symlink())
                self.assertEqual(os.readlink(link), link_text)
                self.assertEqual(target.read_bytes(), SAMPLE_WRITTEN)
                leftovers = [p.name for p in (self.folder / "real").iterdir()
                             if p.name.startswith(".kestrelle")]
                self.assertEqual(leftovers, [])


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
