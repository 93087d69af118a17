"""Shared by the fault tests: running the real tool on real files and checking what it promises.

Whatever happens, the configuration file is either exactly as it was or exactly the new document,
at most one line says what went wrong, the exit status says it too, the secret access key never
appears in the output, and no temporary file is left behind by a failure the process survives.
"""
import ctypes
import hashlib
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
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
    if "input" not in popen:
        popen.setdefault("stdin", subprocess.DEVNULL)
    if prefix and prefix[0] == "strace":
        # LeakSanitizer cannot work under a tracer; a sanitized build would fail for that alone.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        popen.setdefault("env", env)
    completed = subprocess.run(list(prefix) + list(args), cwd=cwd, stdout=stdout,
                               stderr=subprocess.PIPE, timeout=timeout,
                               **popen)
    check_secret(test, completed.stdout, completed.stderr)
    return Run(completed.returncode, completed.stdout or b"", completed.stderr)


def wait_for(test, process, timeout=120):
    """Reads what a started process prints and waits for its end, keeping what Popen forgets:
    whether the kernel wrote a core dump. Returns (Run, core dumped)."""
    chunks = {"stdout": [], "stderr": []}

    def drain(name):
        stream = getattr(process, name)
        if stream is not None:
            chunks[name].append(stream.read())

    readers = [threading.Thread(target=drain, args=(name,), daemon=True) for name in chunks]
    for reader in readers:
        reader.start()
    deadline = time.monotonic() + timeout
    while True:
        pid, status = os.waitpid(process.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            process.kill()
            test.fail(f"the process did not end within {timeout} s")
        time.sleep(0.002)
    process.returncode = os.waitstatus_to_exitcode(status)
    for reader in readers:
        reader.join(30)
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream is not None:
            stream.close()
    stdout, stderr = b"".join(chunks["stdout"]), b"".join(chunks["stderr"])
    check_secret(test, stdout, stderr)
    return Run(process.returncode, stdout, stderr), os.WCOREDUMP(status)


def leftovers(folder):
    return sorted(p for p in pathlib.Path(folder).iterdir() if p.name.startswith(TEMPORARY_PREFIX))


def system_backups():
    """The backups in the system's place for them (made where a folder refuses new files)."""
    return {name for name in os.listdir("/var/tmp") if name.startswith("kestrelle-backup.")}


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


def as_user(uid, action):
    """Runs `action` in a child process that has dropped to user and group `uid` with no other
    groups, as another user of the machine would act. True when it returned without an error."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            action()
        except BaseException as error:  # noqa: B902 - reported through the exit status
            try:
                os.write(2, f"as user {uid}: {error!r}\n".encode())
            except OSError:
                pass
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0


def snapshot(root, skip=()):
    """What can be seen of every entry under `root` (and of `root` itself), except the subtrees in
    `skip`: type, permission bits, owner, group, size, inode, link count, modification and change
    times, and the hash of a file's bytes or a link's text. Equal snapshots: nothing there was
    written, created, removed, renamed, or given another owner or mode, even for a moment."""
    root = str(root)
    skip = {str(path) for path in skip}
    entries = {}

    def note(path):
        status = os.lstat(path)
        content = None
        if stat.S_ISREG(status.st_mode):
            with open(path, "rb") as stream:
                content = hashlib.sha256(stream.read()).hexdigest()
        elif stat.S_ISLNK(status.st_mode):
            content = os.readlink(path)
        entries[os.path.relpath(path, root)] = (
            stat.S_IFMT(status.st_mode), oct(stat.S_IMODE(status.st_mode)), status.st_uid,
            status.st_gid, status.st_size, status.st_ino, status.st_nlink, status.st_mtime_ns,
            status.st_ctime_ns, content)

    note(root)
    for folder, folders, files in os.walk(root):
        folders[:] = [name for name in folders if os.path.join(folder, name) not in skip]
        for name in folders + files:
            path = os.path.join(folder, name)
            if path not in skip:
                note(path)
    return entries


def command(test, *args, check=True):
    """Runs a command of the system (arguments of any kind are passed as text); with `check`, a
    failure fails the test and shows what the command said."""
    completed = subprocess.run(list(map(str, args)), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    if check:
        test.assertEqual(completed.returncode, 0,
                         f"{' '.join(map(str, args))}: {completed.stdout.decode(errors='replace')}")
    return completed


def mount_image(test, image, point, options="loop"):
    """Mounts a file system image on a loop device at `point`, or skips the test where this
    machine cannot mount one."""
    probe = command(test, "mount", "-o", options, image, point, check=False)
    if probe.returncode != 0:
        test.skipTest("cannot mount an image on a loop device here: " +
                      probe.stdout.decode(errors="replace").strip())


def enter_private_mount_namespace():
    """Moves this process (before it starts any thread) into a mount namespace of its own, so
    that what the tests mount is seen by them and the tool only, and goes with the process
    whatever happens. Returns None, or why it cannot be done here."""
    if os.geteuid() != 0:
        return "a mount namespace of its own needs root"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        return f"unshare(CLONE_NEWNS): {os.strerror(ctypes.get_errno())}"
    private = subprocess.run(["mount", "--make-rprivate", "/"], stderr=subprocess.PIPE)
    if private.returncode != 0:
        return "mount --make-rprivate /: " + private.stderr.decode(errors="replace").strip()
    return None


class FaultCase(unittest.TestCase):
    """A fresh folder per test, open to the unprivileged user, removed afterwards."""

    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="kestrelle-fault-"))
        self.folder.chmod(0o755)
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def require(self, *tools, reason=None, packages=None):
        """Skips the test where `reason` is given (why it cannot run here) or one of `tools` is
        not installed; `packages` names what brings them."""
        for tool in tools:
            if reason is None and shutil.which(tool) is None:
                reason = f"{tool} is not installed" + (f" (packages {packages})" if packages else "")
        if reason:
            self.skipTest(reason)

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

    def assert_unchanged(self, before, after, what="the files"):
        """Compares two snapshots and names every entry that differs."""
        changed = sorted(name for name in set(before) | set(after)
                         if before.get(name) != after.get(name))
        self.assertEqual(changed, [], f"{what} changed: " + "; ".join(
            f"{name}: {before.get(name)} -> {after.get(name)}" for name in changed))

    def assert_no_leftovers(self, folder):
        self.assertEqual(leftovers(folder), [], "a temporary file was left behind")


def finish(result, what="test"):
    """The exit status for CTest: 1 when anything failed; 77 (skipped) when anything was skipped,
    so that a suite that could not run whole never reports itself passed; 0 otherwise. Where
    KESTRELLE_NO_SKIP is set (continuous integration, which installs everything), a skip fails."""
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("FAILED: no test ran (does the -k pattern or the test name match any?)")
        return 1
    if result.skipped:
        reasons = sorted({reason for _, reason in result.skipped})
        if os.environ.get("KESTRELLE_NO_SKIP"):
            print(f"FAILED: {len(result.skipped)} {what}(s) skipped where nothing may be skipped "
                  f"(KESTRELLE_NO_SKIP): " + "; ".join(reasons))
            return 1
        print(f"SKIPPED: {len(result.skipped)} {what}(s) could not run here: " + "; ".join(reasons))
        return 77
    return 0


def split_arguments(argv):
    """--tool PATH, the suite's NAME=VALUE settings, and what is left for unittest (-k PATTERN,
    -f, test names...)."""
    tool, settings, rest = None, [], []
    items = iter(argv)
    for item in items:
        if item == "--tool":
            tool = next(items, None)
        elif item.startswith("--tool="):
            tool = item.partition("=")[2]
        elif "=" in item and not item.startswith("-") and item.partition("=")[0].isidentifier():
            settings.append(item)
        else:
            rest.append(item)
    return tool, settings, rest


def main(test_classes, description, before_tests=None):
    """Runs the suite's test classes on the tool given by --tool. Other arguments are the suite's
    settings (NAME=VALUE) and unittest's own options and test names, so that one case can run
    alone: `injected_test.py --tool build/test/kestrelle -k in_place`. `before_tests`, when given,
    is called once before the tests (for instance to enter a private mount namespace)."""
    tool_path, settings, rest = split_arguments(sys.argv[1:])
    if tool_path is None or "-h" in rest or "--help" in rest:
        print(description.strip())
        print("\nusage: SUITE --tool KESTRELLE [NAME=VALUE ...] [unittest options: -k PATTERN, "
              "-f, TestClass.test_name ...]")
        sys.exit(2 if tool_path is None else 0)
    if os.name != "posix":
        print("skipped: the fault tests need a POSIX system")
        sys.exit(1 if os.environ.get("KESTRELLE_NO_SKIP") else 77)
    # A private copy that every user may run, wherever the build folder is.
    copies = pathlib.Path(tempfile.mkdtemp(prefix="kestrelle-tool-"))
    copies.chmod(0o755)
    tool = copies / "kestrelle"
    shutil.copy2(tool_path, tool)
    tool.chmod(0o755)
    SETTINGS["tool"] = str(tool)
    for setting in settings:
        name, _, value = setting.partition("=")
        SETTINGS[name] = value
    try:
        if before_tests is not None:
            before_tests()
        module = sys.modules[test_classes[0].__module__]
        program = unittest.TestProgram(
            module=module, defaultTest=[c.__name__ for c in test_classes],
            argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        result = program.result
    finally:
        shutil.rmtree(copies, ignore_errors=True)
    if FIGURES:
        print("\nFigures:")
        for line in FIGURES:
            print(f"  {line}")
    sys.exit(finish(result))
