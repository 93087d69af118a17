#!/usr/bin/env python3
"""The Ansible role and the example playbook (contrib/ansible), run by the real ansible-core.

Several inventory hosts play at once, all on this machine: "localhost" over `-c local` and the
others with `ansible_connection=local`, each with its own configuration file in a temporary folder
and its secret in a vault-encrypted host_vars file. The cases: a first run, a quiet rerun and check
mode with --diff; failures beside a warning; the tool's Debian package installed first (as root).
Every play runs at -vvv while a thread polls `ps -eo args`; after every play, no part of any secret
may appear in the play's output, in the process list, or in any file left in the temporary folders
(Ansible's local and remote temporary folders, TMPDIR, HOME), and no temporary folder or copy may
be left.

    ansible_test.py --tool build/test/kestrelle [unittest options, e.g. -k check]

Exits 77 (skipped) when ansible-playbook or ansible-vault is missing.
"""
import argparse
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
PLAYBOOK = REPO / "contrib" / "ansible" / "site.yml"
SETTINGS = {}

HOSTS = ("localhost", "other")
DOMAIN = "https://api.example.com"
OTHER_DOMAIN = "https://api2.example.com"
CLIENT_ID = "client-4471"

# Distinctive secrets holding characters that kestrelle escapes inside JSON strings, so that the
# forms it writes differ from the forms given. Each secret is two fragments that no other text
# holds, around those characters: a secret shown in any form, or cut at an escape, is still found.
# The first also reads as a list, which Ansible's templating would turn into one if it could.
SECRET = '["Qv7Rk2Tm9Xw", "<&>", "Lp4Hs8Nd3Jy"]'
# The second ends with a line end, as one typed or piped into ansible-vault does; the tool drops it.
SECOND_SECRET = "Bn5Gc1Zf6Wd\\\tMe2Yt7Ka4Pq\n"
OLD_SECRET = "Ow3Ld5Sc6Rt8Vb"
FRAGMENTS = ("Qv7Rk2Tm9Xw", "Lp4Hs8Nd3Jy", "Bn5Gc1Zf6Wd", "Me2Yt7Ka4Pq", OLD_SECRET)

# Written by hand, not in kestrelle's normal form, so that the first run rewrites it. The file's
# texts reach the control machine in the diff and in the tool's lines: Jinja in them must stay text.
ORIGINAL = (b'{"gcp_base_url": "https://old.example.org/service/api",\n'
            b' "gcp_oauth_token_url": "https://old.example.org/oauth/token",\n'
            b' "gcp_oauth_client_id": "old-client-id",\n'
            b' "gcp_oauth_client_secret": "' + OLD_SECRET.encode() + b'",\n'
            b' "note": "{{ 6 * 7 }}",\n'
            b' "timeout_seconds": 30}\n')
NOT_JSON = b'{"gcp_oauth_client_secret": "' + OLD_SECRET.encode() + b'", nope}\n'
# A URL that does not parse: the tool stores the rest and warns, status 3.
WARNING_INPUT = (b'{"gcp_base_url": "https://old.example.org/{{ 6 * 7 }}%zz",'
                 b' "gcp_oauth_client_secret": "' + OLD_SECRET.encode() + b'"}\n')

RECAP = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)
VAULT_PASSWORD = "kestrelle-test-vault-password"
ENCRYPTED = {}  # secret -> its host_vars text; encrypting takes a second or two


def interpreter_of(program):
    """The Python that runs an ansible-core program, for the managed side too."""
    first = pathlib.Path(program).read_text(encoding="utf-8", errors="replace").splitlines()[0]
    return first[2:].strip().split()[0] if first.startswith("#!") else sys.executable


class ProcessWatch(threading.Thread):
    """Polls the process list while a play runs and keeps what it must judge."""

    def __init__(self):
        super().__init__(daemon=True)
        self.done = threading.Event()
        self.polls = 0
        self.saw_playbook = False
        self.exposed = set()

    def run(self):
        while not self.done.is_set():
            listing = subprocess.run(["ps", "-eo", "args", "-ww"], capture_output=True, text=True,
                                     errors="replace").stdout
            self.polls += 1
            self.saw_playbook |= "ansible-playbook" in listing
            self.exposed.update(f for f in FRAGMENTS if f in listing)
            self.done.wait(0.25)


class Playbook(unittest.TestCase):
    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="kestrelle-ansible-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.temp_folders = {}
        for name in ("local", "remote", "tmp", "home"):
            self.temp_folders[name] = self.root / name
            self.temp_folders[name].mkdir()
        self.inputs = self.root / "inputs"
        (self.inputs / "host_vars").mkdir(parents=True)
        (self.inputs / "vault-password").write_text(VAULT_PASSWORD + "\n")
        (self.inputs / "ansible.cfg").write_text("")
        self.configs = {}
        for host in HOSTS:
            self.add_client(host)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
        self.env.update({
            "ANSIBLE_CONFIG": str(self.inputs / "ansible.cfg"),
            "ANSIBLE_LOCAL_TEMP": str(self.temp_folders["local"]),
            "ANSIBLE_REMOTE_TEMP": str(self.temp_folders["remote"]),
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORCE_COLOR": "0",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_HOST_KEY_CHECKING": "0",
            "ANSIBLE_STDOUT_CALLBACK": "default",
            "HOME": str(self.temp_folders["home"]),
            "TMPDIR": str(self.temp_folders["tmp"]),
        })

    # --- the setting ------------------------------------------------------------------------

    def add_client(self, host):
        folder = self.root / "clients" / host
        folder.mkdir(parents=True)
        self.configs[host] = folder / "client.json"

    def write_inventory(self, settings, **group_vars):
        """settings: host -> (apiDomain, accessKeyId, secret); group_vars: more for every host.
        "localhost" plays over `-c local`, every other host over ansible_connection=local."""
        lines = ["[kestrelle_clients]"]
        for host, (domain, client_id, secret) in settings.items():
            connection = "" if host == "localhost" else " ansible_connection=local"
            lines.append(f"{host}{connection} kestrelle_config_path={self.configs[host]}"
                         f" kestrelle_api_domain={shlex.quote(domain)}"
                         f" kestrelle_client_id={shlex.quote(client_id)}")
            (self.inputs / "host_vars" / f"{host}.yml").write_text(self.encrypted(secret))
        group_vars = {"ansible_python_interpreter": SETTINGS["python"],
                      "kestrelle_binary": SETTINGS["tool"], **group_vars}
        lines += ["", "[kestrelle_clients:vars]", *(f"{k}={v}" for k, v in group_vars.items()), ""]
        (self.inputs / "inventory.ini").write_text("\n".join(lines))

    def encrypted(self, secret):
        if secret == "":  # ansible-vault encrypts no empty text
            return '---\nkestrelle_client_secret: ""\n'
        if secret not in ENCRYPTED:
            result = subprocess.run(
                [SETTINGS["vault"], "encrypt_string", "--vault-password-file",
                 str(self.inputs / "vault-password"), "--stdin-name", "kestrelle_client_secret"],
                input=secret.encode(), capture_output=True, env=self.env, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
            ENCRYPTED[secret] = "---\n" + result.stdout.decode()
        return ENCRYPTED[secret]

    def direct(self, data, domain, client_id, secret):
        """What the tool alone makes of these bytes: (stdout, status, the file's bytes after)."""
        folder = pathlib.Path(tempfile.mkdtemp(prefix="kestrelle-direct-"))
        try:
            config = folder / "client.json"
            config.write_bytes(data)
            result = subprocess.run([SETTINGS["tool"], str(config), domain, client_id, "-"],
                                    input=secret.encode(), capture_output=True, timeout=60)
            return result.stdout.decode(), result.returncode, config.read_bytes()
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    # --- a play and what every play must leave ---------------------------------------------

    def play(self, *options, status=0):
        watch = ProcessWatch()
        watch.start()
        try:
            result = subprocess.run(
                [SETTINGS["playbook"], "-vvv", "-c", "local", "-i",
                 str(self.inputs / "inventory.ini"), "--vault-password-file",
                 str(self.inputs / "vault-password"), str(PLAYBOOK), *options],
                capture_output=True, env=self.env, cwd=self.root, timeout=600)
        finally:
            watch.done.set()
            watch.join()
        output = (result.stdout + result.stderr).decode(errors="replace")
        self.assertEqual(result.returncode, status, output)
        self.assertEqual([f for f in FRAGMENTS if f in output], [], "a secret in the play's output")
        self.assertTrue(watch.saw_playbook, f"ps never saw the play ({watch.polls} polls)")
        self.assertEqual(watch.exposed, set(), "a secret in the process list")
        self.assert_nothing_left()
        return output

    def assert_nothing_left(self):
        for name in ("local", "remote", "tmp"):
            self.assertEqual(sorted(p.name for p in self.temp_folders[name].iterdir()), [],
                             f"left in the {name} temporary folder")
        for host in HOSTS:
            self.assertEqual([p.name for p in self.configs[host].parent.iterdir()],
                             ["client.json"], "left beside the configuration file")
        configs = set(self.configs.values())
        for path in self.root.rglob("*"):
            if path.is_file() and path not in configs:
                data = path.read_bytes()
                self.assertEqual([f for f in FRAGMENTS if f.encode() in data], [],
                                 f"a secret in {path}")

    def recap(self, output):
        return {m.group(1): {"changed": int(m.group(3)), "failed": int(m.group(5))}
                for m in RECAP.finditer(output)}

    def assert_shown(self, pattern, output, shown=True):
        """pattern: a regular expression; the output is printed as it is when the check fails."""
        if (re.search(pattern, output) is not None) != shown:
            self.fail(f"{pattern!r} {'not ' if shown else ''}found in the play's output:\n{output}")

    def identity(self, host):
        info = self.configs[host].stat()
        return self.configs[host].read_bytes(), info.st_ino, info.st_mtime_ns

    # --- the cases -------------------------------------------------------------------------

    def test_rollout_then_quiet_rerun_then_check_mode_that_touches_nothing(self):
        for host in HOSTS:
            self.configs[host].write_bytes(ORIGINAL)
        self.write_inventory({h: (DOMAIN, CLIENT_ID, SECRET) for h in HOSTS})
        expected = self.direct(ORIGINAL, DOMAIN, CLIENT_ID, SECRET)
        self.assertEqual(expected[:2], ("", 0))

        # The first run changes both files, as the tool alone would, and --diff shows each
        # change with both secrets masked.
        output = self.play("--diff")
        self.assertEqual(self.recap(output), {h: {"changed": 1, "failed": 0} for h in HOSTS})
        for host in HOSTS:
            with self.subTest(run="first", host=host):
                self.assertEqual(self.configs[host].read_bytes(), expected[2])
                header = f"--- before: {self.configs[host]} (secrets masked)"
                self.assert_shown(re.escape(header), output)
        self.assert_shown(re.escape('"gcp_oauth_client_secret": "*** old secret ***",\n'), output)
        self.assert_shown(re.escape('+  "gcp_oauth_client_secret": "*** new secret ***",\n'),
                          output)
        self.assert_shown(re.escape('+  "note": "{{ 6 * 7 }}",\n'), output)

        # The rerun is ok everywhere and the files are not touched.
        before = {h: self.identity(h) for h in HOSTS}
        output = self.play()
        self.assertEqual(self.recap(output), {h: {"changed": 0, "failed": 0} for h in HOSTS})
        for host in HOSTS:
            with self.subTest(run="rerun", host=host):
                self.assertEqual(self.identity(host), before[host])

        # Check mode: localhost would change (a new domain and a new secret), other would not.
        # Neither file is touched, the diff masks the old and the new secret, and the private
        # copies are gone (play() looks in TMPDIR and beside the files).
        self.write_inventory({"localhost": (OTHER_DOMAIN, CLIENT_ID, SECOND_SECRET),
                              "other": (DOMAIN, CLIENT_ID, SECRET)})
        output = self.play("--check", "--diff")
        self.assertEqual(self.recap(output), {"localhost": {"changed": 1, "failed": 0},
                                              "other": {"changed": 0, "failed": 0}})
        for host in HOSTS:
            with self.subTest(run="check", host=host):
                self.assertEqual(self.identity(host), before[host])
        self.assert_shown(re.escape(f"--- before: {self.configs['localhost']} (secrets masked)"),
                          output)
        self.assert_shown(re.escape(f"--- before: {self.configs['other']}"), output, shown=False)
        for line in ('-  "gcp_base_url": "https://api.example.com/service/api",\n',
                     '+  "gcp_base_url": "https://api2.example.com/service/api",\n',
                     '-  "gcp_oauth_client_secret": "*** old secret ***",\n',
                     '+  "gcp_oauth_client_secret": "*** new secret ***",\n'):
            self.assert_shown(re.escape(line), output)

    def test_failures_on_some_hosts_leave_the_others_to_succeed(self):
        # host: (file's bytes, accessKeyId, secret); every failure is the tool's own line, the
        # last two refused before the tool reads its standard input, or after it read nothing.
        cases = {"localhost": (NOT_JSON, CLIENT_ID, SECRET),
                 "other": (WARNING_INPUT, CLIENT_ID, SECRET),
                 "empty-secret": (ORIGINAL, CLIENT_ID, ""),
                 "empty-id": (ORIGINAL, "", SECRET)}
        for host, (data, _, _) in cases.items():
            if host not in self.configs:
                self.add_client(host)
            self.configs[host].write_bytes(data)
        self.write_inventory({h: (DOMAIN, i, secret) for h, (_, i, secret) in cases.items()})
        direct = {h: self.direct(data, DOMAIN, i, secret) for h, (data, i, secret) in cases.items()}
        self.assertEqual(direct["localhost"][1], 1)
        self.assertTrue(direct["localhost"][0].startswith("Error unmarshalling JSON: "))
        self.assertEqual(direct["other"][:2], ('Error parsing URL: parse "https://old.example.org/'
                                               '{{ 6 * 7 }}%zz": invalid URL escape "%zz"\n', 3))
        self.assertEqual(direct["empty-secret"][:2],
                         ("Error in arguments: secretAccessKey must not be empty\n", 2))
        self.assertEqual(direct["empty-id"][:2],
                         ("Error in arguments: accessKeyId must not be empty\n", 2))

        output = self.play(status=2)
        self.assertEqual(self.recap(output), {
            "localhost": {"changed": 0, "failed": 1}, "other": {"changed": 1, "failed": 0},
            "empty-secret": {"changed": 0, "failed": 1}, "empty-id": {"changed": 0, "failed": 1}})
        for host in ("localhost", "empty-secret", "empty-id"):
            with self.subTest(host=host):
                # The task fails with the tool's own line as its message; the file is as it was.
                line = direct[host][0].rstrip("\n")
                self.assert_shown(rf'fatal: \[{host}\]: FAILED! => \{{\s*"changed": false,\s*'
                                  rf'"msg": {re.escape(json.dumps(line))}', output)
                self.assertEqual(self.configs[host].read_bytes(), cases[host][0])
        # Status 3 is success, with the tool's line as an Ansible warning (which may be wrapped).
        self.assert_shown(re.escape("[WARNING]: " + direct["other"][0].rstrip("\n")),
                          " ".join(output.split()))
        self.assertEqual(self.configs["other"].read_bytes(), direct["other"][2])

    def test_the_package_given_is_installed_before_the_run(self):
        if os.geteuid() != 0 or not shutil.which("dpkg-deb"):
            self.skipTest("installing a package needs root and dpkg-deb")
        # A package of its own name and folder, so that nothing else on the machine is touched.
        name = "kestrelle-ansible-test"
        program = f"/opt/{name}/kestrelle"
        root = self.inputs / "package"
        (root / "DEBIAN").mkdir(parents=True)
        (root / "DEBIAN" / "control").write_text(
            f"Package: {name}\nVersion: 1.0\nArchitecture: all\nMaintainer: kestrelle tests"
            " <tests@example.com>\nDescription: kestrelle for the Ansible role's tests\n")
        (root / program[1:]).parent.mkdir(parents=True)
        shutil.copy2(SETTINGS["tool"], root / program[1:])
        package = self.inputs / f"{name}.deb"
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(root), str(package)],
                       check=True, capture_output=True)
        remove = ["dpkg", "--purge", name]
        subprocess.run(remove, capture_output=True)
        self.addCleanup(subprocess.run, remove, capture_output=True)

        for host in HOSTS:
            self.configs[host].write_bytes(ORIGINAL)
        self.write_inventory({h: (DOMAIN, CLIENT_ID, SECRET) for h in HOSTS},
                             kestrelle_package=package, kestrelle_binary=program)
        output = self.play("--limit", "localhost")
        # Two changes: the package, then the file.
        self.assertEqual(self.recap(output), {"localhost": {"changed": 2, "failed": 0}})
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True)
        self.assertEqual(status.stdout, b"install ok installed")
        self.assertEqual(self.configs["localhost"].read_bytes(),
                         self.direct(ORIGINAL, DOMAIN, CLIENT_ID, SECRET)[2])
        self.assertEqual(self.configs["other"].read_bytes(), ORIGINAL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the built kestrelle executable")
    args, rest = parser.parse_known_args()
    programs = {name: shutil.which(f"ansible-{name}") for name in ("playbook", "vault")}
    missing = [f"ansible-{name}" for name, path in programs.items() if path is None]
    if missing or shutil.which("ps") is None or os.name != "posix":
        print(f"skipped: needs {', '.join(missing) or 'ps on a POSIX system'}")
        sys.exit(77)
    SETTINGS.update(programs)
    SETTINGS["tool"] = str(pathlib.Path(args.tool).resolve())
    SETTINGS["python"] = interpreter_of(programs["playbook"])
    outcome = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    sys.exit(0 if outcome.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
