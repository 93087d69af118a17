#!/usr/bin/env python3
"""End-to-end tests: the built tool on real files in fresh temporary folders.

Case tables live in cases_*.py beside this file (see README.md). Each case writes its input to
config.json in a new folder, runs the tool there and compares standard output, exit status and the
file's bytes afterwards.

    e2e_test.py --tool build/test/kestrelle [--platform posix|windows] [--texts texts.json]
"""
import argparse
import errno
import importlib.util
import json
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
CONFIG_NAME = "config.json"

# Filled in by main() from the command line.
SETTINGS = {"tool": [], "platform": "posix", "texts": {}}


def system_texts():
    """The host's texts for the error codes that cases name as {ENOENT} and the like."""
    texts = {name: os.strerror(getattr(errno, name)) for name in ("ENOENT", "EISDIR", "EACCES")}
    texts.update(SETTINGS["texts"])
    return texts


def expand(value, folder):
    if isinstance(value, bytes):
        for name, text in system_texts().items():
            value = value.replace(b"{" + name.encode() + b"}", text.encode())
        return value
    return value.replace("{config}", CONFIG_NAME).replace("{folder}", str(folder))


def run_tool(args, folder, stack_kib=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
             preexec_fn=None, input=None):
    command = SETTINGS["tool"] + list(args)
    if stack_kib is not None:
        # The stack limit of the tool itself, as on a host whose default stack is small.
        command = ["sh", "-c", f"ulimit -s {stack_kib} && exec {shlex.join(command)}"]
    return subprocess.run(command, cwd=folder, stdin=stdin, stdout=stdout, input=input,
                          stderr=subprocess.PIPE, timeout=120, preexec_fn=preexec_fn)


def leftover_temporary_files(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir() if p.name.startswith(".kestrelle"))


def load_cases():
    tables = {}
    for path in sorted(HERE.glob("cases_*.py")):
        module_spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(module)
        tables[path.stem] = module.CASES
    return tables


class CaseTables(unittest.TestCase):
    """One test per table; every row is a subtest."""

    def check_case(self, case):
        platforms = case.get("platforms", ("posix", "windows"))
        if SETTINGS["platform"] not in platforms:
            return
        with tempfile.TemporaryDirectory() as folder:
            config = pathlib.Path(folder, CONFIG_NAME)
            if case.get("input") is not None:
                config.write_bytes(case["input"])
            if "setup" in case:
                case["setup"](pathlib.Path(folder))
            before = config.read_bytes() if config.is_file() else None
            stdin = case.get("stdin")
            result = run_tool([expand(a, folder) for a in case["args"]], folder,
                              stack_kib=case.get("stack_kib"),
                              **({"stdin": None, "input": stdin} if stdin is not None else {}))
            self.assertEqual(result.stdout, expand(case["stdout"], folder))
            self.assertEqual(result.returncode, case["status"])
            self.assertEqual(result.stderr, b"")
            after = config.read_bytes() if config.is_file() else None
            expected = before if case.get("output") is None else case["output"]
            self.assertEqual(after, expected)
            self.assertEqual(leftover_temporary_files(folder), [])


def add_table_tests():
    for table, cases in load_cases().items():
        def test(self, cases=cases):
            for case in cases:
                with self.subTest(case=case["name"]):
                    self.check_case(case)
        setattr(CaseTables, f"test_{table}", test)


SECRET = "Zq8vN3xR7tK2mW9pL4sH6yB1cF5dG0jE8nU3aV7i"
SAMPLE = b'{"other":[1,2],"name":"x"}'
SAMPLE_WRITTEN = b'{\n  "name": "x",\n  "other": [\n    1,\n    2\n  ]\n}'


class Reruns(unittest.TestCase):
    """A rerun that would write the bytes the file already holds leaves it untouched: the same
    file, the same time, no temporary file; the status still says what the run found."""

    def test_an_unchanged_file_is_left_untouched(self):
        cases = [
            # (name, arguments after the path, status, line)
            ("quiet", ["https://api.example.com", "id", SECRET], 0, b""),
            ("with a warning", ["https://api.example.com", "id", SECRET], 3,
             b"Unsupported type for key 'gcp_oauth_client_id'\n"),
        ]
        for name, args, status, line in cases:
            with self.subTest(case=name), tempfile.TemporaryDirectory() as folder:
                config = pathlib.Path(folder, CONFIG_NAME)
                config.write_bytes(SAMPLE if status == 0 else b'{"gcp_oauth_client_id":[1]}')
                first = run_tool([CONFIG_NAME] + args, folder)
                self.assertEqual((first.stdout, first.returncode), (line, status))
                written = config.read_bytes()
                # A time in the past, so that any rewrite would show in it.
                os.utime(config, (1_000_000_000, 1_000_000_000))
                before = config.stat()
                second = run_tool([CONFIG_NAME] + args, folder)
                self.assertEqual((second.stdout, second.returncode, second.stderr),
                                 (line, status, b""))
                after = config.stat()
                self.assertEqual(config.read_bytes(), written)
                self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
                self.assertEqual(leftover_temporary_files(folder), [])


@unittest.skipUnless(os.name == "posix", "file modes, links and users are POSIX notions")
class FileReplacement(unittest.TestCase):
    """What the rewrite keeps of the file: its mode, a symbolic link, a hard link, its rights."""

    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.folder)])

    def run_on(self, path_argument, **kwargs):
        return run_tool([path_argument, "https://api.example.com", "id", SECRET], self.folder,
                        **kwargs)

    def test_permission_bits_are_kept(self):
        config = self.folder / CONFIG_NAME
        config.write_bytes(SAMPLE)
        config.chmod(0o640)
        result = self.run_on(CONFIG_NAME)
        self.assertEqual((result.stdout, result.returncode), (b"", 0))
        self.assertEqual(config.stat().st_mode & 0o7777, 0o640)
        self.assertEqual(config.read_bytes(), SAMPLE_WRITTEN)
        self.assertEqual(leftover_temporary_files(self.folder), [])

    def test_symbolic_links_stay_links_and_their_target_is_replaced(self):
        (self.folder / "real").mkdir()
        target = self.folder / "real" / "settings.json"
        for link_text in ("real/settings.json", str(target)):
            with self.subTest(link=link_text):
                target.write_bytes(SAMPLE)
                link = self.folder / CONFIG_NAME
                if link.is_symlink():
                    link.unlink()
                link.symlink_to(link_text)
                result = self.run_on(CONFIG_NAME)
                self.assertEqual((result.stdout, result.returncode), (b"", 0))
                self.assertTrue(link.is_symlink())
                self.assertEqual(os.readlink(link), link_text)
                self.assertEqual(target.read_bytes(), SAMPLE_WRITTEN)
                self.assertEqual(leftover_temporary_files(self.folder / "real"), [])

    def test_hard_links_keep_sharing_the_new_contents(self):
        config = self.folder / CONFIG_NAME
        config.write_bytes(SAMPLE)
        other = self.folder / "other-name.json"
        os.link(config, other)
        result = self.run_on(CONFIG_NAME)
        self.assertEqual((result.stdout, result.returncode), (b"", 0))
        self.assertEqual(config.stat().st_ino, other.stat().st_ino)
        self.assertEqual(other.read_bytes(), SAMPLE_WRITTEN)
        self.assertEqual(leftover_temporary_files(self.folder), [])

    def test_a_read_only_file_fails_at_the_open_and_stays_as_it_was(self):
        config = self.folder / CONFIG_NAME
        config.write_bytes(SAMPLE)
        config.chmod(0o444)
        self.folder.chmod(0o755)
        # Root may write any file; the check needs a user without that right.
        drop = None
        if os.geteuid() == 0:
            drop = lambda: (os.setgroups([]), os.setgid(65534), os.setuid(65534))  # noqa: E731
        result = self.run_on(CONFIG_NAME, preexec_fn=drop)
        expected = f"Error writing file: open {CONFIG_NAME}: {system_texts()['EACCES']}\n"
        self.assertEqual((result.stdout, result.returncode), (expected.encode(), 1))
        self.assertEqual(config.read_bytes(), SAMPLE)
        self.assertEqual(leftover_temporary_files(self.folder), [])
        # A file that already holds the new document is refused all the same: a rerun finds
        # what the first run would have found.
        config.chmod(0o644)
        self.assertEqual(self.run_on(CONFIG_NAME).returncode, 0)
        config.chmod(0o444)
        result = self.run_on(CONFIG_NAME, preexec_fn=drop)
        self.assertEqual((result.stdout, result.returncode), (expected.encode(), 1))

    def test_a_closed_standard_output_loses_the_message_and_the_run_goes_on(self):
        config = self.folder / CONFIG_NAME
        config.write_bytes(SAMPLE)
        for path, status, contents in ((CONFIG_NAME, 0, SAMPLE_WRITTEN), ("missing.json", 1, None)):
            with self.subTest(path=path):
                closed = subprocess.run(
                    ["sh", "-c", f"exec {shlex.join(SETTINGS['tool'])} {path} h i s >&-"],
                    cwd=self.folder, stderr=subprocess.PIPE, timeout=60)
                # The failure line counts in the exit status even when nobody could read it.
                self.assertEqual((closed.returncode, closed.stderr), (status, b""))
                if contents is not None:
                    self.assertEqual(config.read_bytes(), contents)


def main():
    """Runs the tables and checks on the tool. Options other than the ones below go to unittest,
    so that one case can run alone: `e2e_test.py --tool build/test/kestrelle -k rerun`."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True,
                        help="the command that runs the tool, e.g. 'wine64 kestrelle.exe'")
    parser.add_argument("--platform", default="posix", choices=("posix", "windows"))
    parser.add_argument("--texts", help="JSON file: error code names to the host's texts")
    parser.add_argument("--more", help="where --help sends a reader (the build's install folders)")
    args, rest = parser.parse_known_args()
    SETTINGS["tool"] = [os.path.abspath(w) if os.path.exists(w) else w
                        for w in shlex.split(args.tool)]
    SETTINGS["platform"] = args.platform
    if args.texts:
        SETTINGS["texts"] = json.loads(pathlib.Path(args.texts).read_text(encoding="utf-8"))
    SETTINGS["texts"]["MORE"] = args.more or (
        "README.md beside kestrelle.exe" if args.platform == "windows" else
        "man kestrelle, and /usr/local/share/doc/kestrelle/README.md")
    add_table_tests()
    classes = ["CaseTables", "Reruns"]
    if SETTINGS["platform"] == "posix":
        classes.append("FileReplacement")
    program = unittest.TestProgram(module=sys.modules[__name__], defaultTest=classes,
                                   argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    outcome = program.result
    if not outcome.wasSuccessful() or outcome.testsRun == 0:
        sys.exit(1)
    if outcome.skipped:
        # A skipped check is never a pass: CTest shows it as skipped, and CI (which sets
        # KESTRELLE_NO_SKIP) fails.
        reasons = "; ".join(sorted({reason for _, reason in outcome.skipped}))
        print(f"{len(outcome.skipped)} test(s) skipped: {reasons}")
        sys.exit(1 if os.environ.get("KESTRELLE_NO_SKIP") else 77)
    sys.exit(0)


if __name__ == "__main__":
    main()
