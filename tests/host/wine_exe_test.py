#!/usr/bin/env python3
"""kestrelle.exe under Wine, for what the end-to-end tables check only on POSIX or cannot show: a
console on a terminal (its characters, a secret typed with echo off), a closed standard output, a
read-only file, Unix symbolic links.

    wine_exe_test.py KESTRELLE_EXE      (WINEPREFIX and the rest from the environment)
"""
import os
import pathlib
import pty
import select
import shlex
import subprocess
import sys
import tempfile
import termios
import time
import unittest

TOOL = ""
SAMPLE = b'{"b":1,"a":2}'
SAMPLE_WRITTEN = b'{\n  "a": 2,\n  "b": 1\n}'


def may_override_permissions():
    """Whether this process holds CAP_DAC_OVERRIDE (bit 1 of its effective capabilities)."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("CapEff:"):
            return bool(int(line.split()[1], 16) & 0b10)
    return os.geteuid() == 0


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

    def test_a_secret_typed_on_the_console_is_not_shown(self):
        config = self.folder / "config.json"
        config.write_bytes(b'{"gcp_oauth_client_secret":"old"}')
        secret = "typed-Secret9"
        main, terminal = pty.openpty()
        self.addCleanup(os.close, main)
        tool = subprocess.Popen(["wine", TOOL, "config.json", "https://h", "id", "-"],
                                cwd=self.folder, stdin=terminal, stdout=terminal, stderr=terminal,
                                start_new_session=True)
        try:
            # Until Wine's console takes the terminal, the terminal itself would echo the keys.
            deadline = time.monotonic() + 60
            while termios.tcgetattr(terminal)[3] & termios.ECHO:
                self.assertLess(time.monotonic(), deadline, "the console never took the terminal")
                time.sleep(0.05)
            os.write(main, (secret + "\r").encode())
            shown = b""
            while tool.poll() is None or select.select([main], [], [], 0)[0]:
                if select.select([main], [], [], 0.1)[0]:
                    try:
                        shown += os.read(main, 4096)
                    except OSError:
                        break
        finally:
            os.close(terminal)
            tool.wait(timeout=120)
        self.assertNotIn(secret.encode(), shown)
        self.assertEqual(tool.returncode, 0, shown)
        self.assertEqual(config.read_bytes(),
                         ('{\n  "gcp_oauth_client_secret": "%s"\n}' % secret).encode())

    def test_a_closed_standard_output_loses_the_message_and_the_run_goes_on(self):
        config = self.folder / "config.json"
        config.write_bytes(SAMPLE)
        rows = (("config.json", 0, SAMPLE_WRITTEN), ("missing.json", 1, None))
        for path, status, contents in rows:
            with self.subTest(path=path):
                command = shlex.join(["wine", TOOL, path, "h", "i", "s"]) + " >&-"
                closed = subprocess.run(["sh", "-c", command], cwd=self.folder,
                                        stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        timeout=120)
                # The failure line counts in the exit status even when nobody could read it.
                self.assertEqual((closed.returncode, closed.stderr), (status, b""))
                if contents is not None:
                    self.assertEqual(config.read_bytes(), contents)

    @unittest.skipIf(may_override_permissions(),
                     "Wine lets a user who may override file permissions (root) write a read-only "
                     "file; run under setpriv --bounding-set=-dac_override")
    def test_a_read_only_file_fails_at_the_open_and_stays_as_it_was(self):
        # Wine shows a file without write permission as read-only.
        config = self.folder / "config.json"
        config.write_bytes(SAMPLE)
        config.chmod(0o444)
        result = run_tool(["config.json", "https://api.example.com", "id", "secret"], self.folder)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.startswith(b"Error writing file: open config.json: "),
                        result.stdout)
        self.assertEqual(config.read_bytes(), SAMPLE)
        self.assertEqual(config.stat().st_mode & 0o777, 0o444)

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
