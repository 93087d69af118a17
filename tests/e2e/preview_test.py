#!/usr/bin/env python3
"""--diff against the real run, on files built to trip a masking that follows the text instead of
the tool's reading of it.

For each file: `kestrelle --diff` leaves the file as it was (bytes, inode, modification time, no
other file in the folder); every string it masks is one that lies under the secret member, and no
secret is shown; its status and its lines after the diff are the run's; and the diff, with each
masked line put back as it stands in the old file or in the run's new text, is what `patch`
needs to turn a copy of the old file into exactly what the run writes.

    preview_test.py --tool build/test/kestrelle

Also: a secret given on the command line after --diff leaves the process list (Linux's /proc).

Exits 77 (skipped) when patch is missing.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SETTINGS = {}
MASK = b'"********"'
DOMAIN = "https://api.new.example.net"
HUNK = re.compile(rb"^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@$")
STRING = rb'"(?:[^"\\]|\\.)*"'


def many(prefix, count):
    """Lines of members in the normal form, which the run leaves as they are."""
    return b"".join(b'  "%s%02d": %d,\n' % (prefix, i, i) for i in range(count))


# name, the file's bytes, the new secret, the spellings that must never show (as the file or the
# run's text holds them), the texts that must still show.
CASES = [
    ("the member's name escaped",
     b'{"gcp_oauth_client\\u005fsecret": "OLDsecretAAA111", "gcp_base_url": "https://o.example"}\n',
     "NEWsecretBBB222", [b"OLDsecretAAA111", b"NEWsecretBBB222"], []),
    ("the values escaped, the new one with bytes the tool escapes",
     b'{"gcp_oauth_client_secret": "\\u004fLD\\"esc\\u0061ped\\/111"}',
     'NEW<&>"esc', [b"LD\\\"esc", b"\\u0061ped", b"NEW\\u003c\\u0026\\u003e\\\"esc"], []),
    ("two members of that name: both are masked, the run keeps the last",
     b'{"gcp_oauth_client_secret": "DUPfirst111",\n "a": 1,\n'
     b' "gcp_oauth_client_secret": "DUPlast222"}\n',
     "NEWdup333", [b"DUPfirst111", b"DUPlast222", b"NEWdup333"], []),
    ("a secret that is part of other values",
     b'{"gcp_oauth_client_secret": "example",\n "note": "old example note",\n'
     b' "gcp_base_url": "https://api.old.example.org/x"}\n',
     "api", [b'"example"', b'"api"'], [b"api.new.example.net/x", b"old example note"]),
    ("the member holds an object with an object and an array inside",
     b'{"gcp_oauth_client_secret": {"primary": "OBJone111", "more": {"backup": "OBJtwo222"},'
     b' "list": ["OBJthree333", 7], "count": 2}, "z": "visible"}',
     "NEWobj444", [b"OBJone111", b"OBJtwo222", b"OBJthree333", b"NEWobj444"],
     [b'"primary"', b'"backup"', b'"visible"']),
    ("a file on one line, CRLF elsewhere, and a name that only begins like the member's",
     b'{"gcp_oauth_client_secretX": "NOTsecret", "gcp_oauth_client_secret": "ONEline111"}\r\n',
     "NEWline222", [b"ONEline111", b"NEWline222"], [b'"NOTsecret"']),
    ("changes far apart make two hunks",
     b"{\n" + many(b"a", 12) + b'  "gcp_base_url": "https://o.example/p",\n' +
     many(b"gcp_m", 12) + b'  "gcp_oauth_client_secret": "FARold111",\n' + many(b"z", 12) +
     b'  "zz": 0\n}',
     "FARnew222", [b"FARold111", b"FARnew222"], []),
    ("members in reverse order: more changes than the search looks for, shown whole",
     b"{\n" + b"".join(b'  "k%04d": %d,\n' % (i, i) for i in range(3000, 0, -1)) +
     b'  "gcp_oauth_client_secret": "REVold111"\n}', "REVnew222", [b"REVold111", b"REVnew222"],
     []),
]


def run(args, folder, secret):
    return subprocess.run([SETTINGS["tool"], *args, "-"], cwd=folder, input=secret.encode(),
                          capture_output=True, timeout=60)


class Preview(unittest.TestCase):
    def test_masked_diff_put_back_is_the_run(self):
        for name, data, secret, hidden, shown in CASES:
            with self.subTest(case=name), tempfile.TemporaryDirectory() as folder:
                self.check(pathlib.Path(folder), data, secret, hidden, shown)

    def check(self, folder, data, secret, hidden, shown):
        config = folder / "config.json"
        config.write_bytes(data)
        before = config.stat()
        preview = run(["--diff", "config.json", DOMAIN, "client-id"], folder, secret)
        after = config.stat()
        self.assertEqual(preview.stderr, b"")
        self.assertEqual(config.read_bytes(), data)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["config.json"])
        for spelling in hidden:
            self.assertNotIn(spelling, preview.stdout)
        for text in shown:
            self.assertIn(text, preview.stdout)

        # The real run on a copy: its status and lines are the preview's, after the diff.
        copy = folder / "run"
        copy.mkdir()
        (copy / "config.json").write_bytes(data)
        real = run(["config.json", DOMAIN, "client-id"], copy, secret)
        written = (copy / "config.json").read_bytes()
        self.assertEqual(preview.returncode, real.returncode)
        diff, lines = self.split(preview.stdout)
        self.assertEqual(lines, real.stdout)

        # Put each masked line back as the old file or the new text has it, and patch a copy.
        sides = {b"-": data.splitlines(keepends=True), b"+": written.splitlines(keepends=True)}
        restored = []
        at = {}
        for line in diff.splitlines(keepends=True)[2:]:
            hunk = HUNK.match(line.rstrip(b"\n"))
            kind = line[:1]
            if hunk:
                at = {b"-": int(hunk.group(1)) - 1, b"+": int(hunk.group(2)) - 1}
            elif kind in (b" ", b"-", b"+"):
                real_line = sides[b"+" if kind == b"+" else b"-"][at[b"+" if kind == b"+" else b"-"]]
                self.assert_masks_only_secrets(line[1:], real_line, hidden)
                line = kind + real_line + (b"" if real_line.endswith(b"\n") else b"\n")
                for side in (b"-", b"+"):
                    at[side] += kind in (b" ", side)
            restored.append(line)
        patched = folder / "patched.json"
        patched.write_bytes(data)
        (folder / "restored.diff").write_bytes(diff[: diff.index(b"@@")] + b"".join(restored))
        applied = subprocess.run(["patch", "--quiet", "--no-backup-if-mismatch", str(patched),
                                  str(folder / "restored.diff")], capture_output=True, timeout=60)
        self.assertEqual(applied.returncode, 0, applied.stdout + applied.stderr)
        self.assertEqual(patched.read_bytes(), written)

    def split(self, output):
        """The diff and the lines after it: a diff line begins with one of ' -+@\\'."""
        lines = output.splitlines(keepends=True)
        cut = len(lines)
        while cut > 0 and lines[cut - 1][:1] not in (b" ", b"-", b"+", b"@", b"\\"):
            cut -= 1
        return b"".join(lines[:cut]), b"".join(lines[cut:])

    def assert_masks_only_secrets(self, shown, real, hidden):
        """`shown` is `real` with some JSON strings written as the mask, each holding one of the
        spellings that must not show."""
        pieces = shown.rstrip(b"\n").split(MASK)
        regex = b"(" + STRING + b")"
        match = re.fullmatch(regex.join(re.escape(p) for p in pieces) + b"\n?", real)
        self.assertIsNotNone(match, (shown, real))
        for masked in match.groups():
            self.assertTrue(any(h in masked for h in hidden), masked)


class ProcessList(unittest.TestCase):
    @staticmethod
    def holds(pid, path):
        try:
            return any(os.readlink(f"/proc/{pid}/fd/{fd}") == str(path)
                       for fd in os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            return False

    def test_a_secret_given_after_diff_leaves_the_process_list(self):
        """The secret stands one argument further on after --diff; it must still be hidden."""
        secret = "CMDline7Secret3Q"
        with tempfile.TemporaryDirectory() as folder:
            fifo = pathlib.Path(folder, "config.json")
            os.mkfifo(fifo)
            # Held open for writing first, so that the tool's read waits for the bytes.
            writer = os.open(fifo, os.O_RDWR)
            tool = subprocess.Popen([SETTINGS["tool"], "--diff", str(fifo), DOMAIN, "id", secret],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                # The tool opens the file after hiding its arguments.
                deadline = time.monotonic() + 60
                while not self.holds(tool.pid, fifo):
                    self.assertIsNone(tool.poll(), "the tool ended before it opened the file")
                    self.assertLess(time.monotonic(), deadline, "the tool never opened the file")
                    time.sleep(0.01)
                arguments = pathlib.Path(f"/proc/{tool.pid}/cmdline").read_bytes()
                os.write(writer, b'{"gcp_oauth_client_secret": "old"}')
                os.close(writer)
                stdout, stderr = tool.communicate(timeout=60)
            finally:
                tool.kill()
                tool.wait()
            self.assertIn(b"--diff", arguments)
            self.assertNotIn(secret.encode(), arguments)
            self.assertNotIn(secret.encode(), stdout)
            self.assertEqual((stderr, tool.returncode), (b"", 0))
            self.assertIn(b'+  "gcp_oauth_client_secret": "********"\n', stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the built kestrelle executable")
    args, rest = parser.parse_known_args()
    if shutil.which("patch") is None:
        if os.environ.get("KESTRELLE_NO_SKIP"):
            print("FAILED: patch is missing (Debian: patch) and KESTRELLE_NO_SKIP is set")
            sys.exit(1)
        print("skipped: needs patch (Debian: patch)")
        sys.exit(77)
    SETTINGS["tool"] = str(pathlib.Path(args.tool).resolve())
    outcome = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    sys.exit(0 if outcome.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
