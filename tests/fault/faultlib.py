"""Shared by the fault tests: running the real tool on real files and checking what it promises.

Whatever happens, the configuration file is either exactly as it was or exactly the new document,
at most one line says what went wrong, the exit status says it too, the secret access key never
appears in the output, and no temporary file is left behind by a failure the process survives.
"""
import argparse
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

CONFIG = "config.json"
DOMAIN = "https://api.example.com"
KEY_ID = "client-7731"
# Distinctive, so that any trace of it in an output is found; not a URL, so that it makes the
# "new domain" failure path print when it serves as a domain.
SECRET = "Zq8v N3xR%7tK2mW9pL4sH6yB1"
TEMPORARY_PREFIX = ".kestrelle"
# An unprivileged user for the checks that root would pass by its rights alone.
NOBODY = 65534

SETTINGS = {"tool": None}
# Figures that each suite reports at its end, for the reliability table.
FIGURES = []


def sample_config(size_hint=0):
    """A compact configuration with the five keys, padded with filler members to about
    `size_hint` bytes; the tool writes it back longer (indented), so old and new bytes differ."""
    parts = [
        b'{"gcp_base_url":"https://old.example.org/service/api",',
        b'"gcp_oauth_auth_url":"https://old.example.org/authorize?a=1&b=2",',
        b'"gcp_oauth_token_url":"https://old.example.org/token",',
        b'"gcp_oauth_client_id":"old-id","gcp_oauth_client_secret":"old-secret",',
        b'"settings":{"retries":3,"regions":["eu","us"],"ratio":0.25}',
    ]
    size = sum(len(p) for p in parts)
    index = 0
    while size < size_hint:
        filler = b',"filler%06d":[%d,"text \\u00e9 %d",{"nested":true,"n":null}]' % (
            index, index, index)
        parts.append(filler)
        size += len(filler)
        index += 1
    parts.append(b"}")
    return b"".join(parts)


def tool_args(path=CONFIG, domain=DOMAIN, key_id=KEY_ID, secret=SECRET):
    return [SETTINGS["tool"], path, domain, key_id, secret]


class Run:
    """The outcome of one run: exit status, standard output and standard error."""

    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def lines(self):
        return self.stdout.splitlines(keepends=True)


def check_secret(test, *outputs):
    for output in outputs:
        if output:
            test.assertNotIn(SECRET.encode(), output)
            # Also not its longest run without blanks or escapes, as a quoted form would show it.
            test.assertNotIn(b"pL4sH6yB1", output)


def run(test, args, cwd, prefix=(), timeout=60, **popen):
    """Runs a command (the tool, possibly under strace or setpriv) and checks that the secret is
    not in what it printed."""
    stdout = popen.pop("stdout", subprocess.PIPE)
    if prefix and prefix[0] == "strace":
        # LeakSanitizer cannot work under a tracer; a sanitized build would fail for that alone.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        popen.setdefault("env", env)
    completed = subprocess.run(list(prefix) + list(args), cwd=cwd, stdout=stdout,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=timeout,
                               **popen)
    check_secret(test, completed.stdout, completed.stderr)
    return Run(completed.returncode, completed.stdout or b"", completed.stderr)


def leftovers(folder):
    return sorted(p for p in pathlib.Path(folder).iterdir() if p.name.startswith(TEMPORARY_PREFIX))


def owner_only(path):
    return stat.S_IMODE(os.lstat(path).st_mode) & 0o077 == 0


def system_text(code):
    return os.strerror(code)


def writing_failure(operation, code, path=CONFIG):
    return f"Error writing file: {operation} {path}: {system_text(code)}\n".encode()


def writing_failure_text(operation, text, path=CONFIG):
    return f"Error writing file: {operation} {path}: {text}\n".encode()


def reading_failure(operation, code, path=CONFIG):
    return f"Error reading file: {operation} {path}: {system_text(code)}\n".encode()


def unprivileged_prefix():
    """The command prefix that runs the tool as an unprivileged user, or () when this process is
    not root already."""
    if os.geteuid() != 0:
        return ()
    if shutil.which("setpriv") is None:
        return None
    return ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")


def give_to_nobody(*paths):
    if os.geteuid() == 0:
        for path in paths:
            os.lchown(path, NOBODY, NOBODY)


class FaultCase(unittest.TestCase):
    """A fresh folder per test, open to the unprivileged user, removed afterwards."""

    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="kestrelle-fault-"))
        self.folder.chmod(0o755)
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def fresh(self, name="case", data=None):
        """A new empty folder (with config.json holding `data` when given)."""
        folder = self.folder / name
        if folder.exists():
            shutil.rmtree(folder)
        folder.mkdir()
        folder.chmod(0o755)
        if data is not None:
            (folder / CONFIG).write_bytes(data)
        return folder

    def expected_output(self, data, args=None):
        """The bytes the tool writes for `data` in an undisturbed run, with its status and lines."""
        folder = self.fresh("reference", data)
        result = run(self, args or tool_args(), folder)
        written = (folder / CONFIG).read_bytes()
        shutil.rmtree(folder)
        return written, result

    def assert_old_or_new(self, path, old, new):
        data = pathlib.Path(path).read_bytes()
        self.assertIn(data, (old, new), "the file is neither the old nor the new bytes")
        return "old" if data == old else "new"

    def assert_no_leftovers(self, folder):
        self.assertEqual(leftovers(folder), [], "a temporary file was left behind")


def main(test_classes, description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--tool", required=True, help="the built kestrelle executable")
    parser.add_argument("extra", nargs="*", help="settings of the suite, NAME=VALUE")
    parser.add_argument("-k", dest="patterns", action="append", default=[], metavar="PATTERN",
                        help="run only the tests whose name matches, as unittest's -k")
    args = parser.parse_args()
    if os.name != "posix":
        print("skipped: the fault tests need a POSIX system")
        sys.exit(77)
    # A private copy that every user may run, wherever the build folder is.
    copies = pathlib.Path(tempfile.mkdtemp(prefix="kestrelle-tool-"))
    copies.chmod(0o755)
    tool = copies / "kestrelle"
    shutil.copy2(args.tool, tool)
    tool.chmod(0o755)
    SETTINGS["tool"] = str(tool)
    for setting in args.extra:
        name, _, value = setting.partition("=")
        SETTINGS[name] = value
    try:
        loader = unittest.TestLoader()
        loader.testNamePatterns = [p if "*" in p else f"*{p}*" for p in args.patterns] or None
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in test_classes)
        outcome = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        shutil.rmtree(copies, ignore_errors=True)
    if FIGURES:
        print("\nFigures:")
        for line in FIGURES:
            print(f"  {line}")
    sys.exit(0 if outcome.wasSuccessful() else 1)


