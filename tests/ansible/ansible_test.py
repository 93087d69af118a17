#!/usr/bin/env python3
"""The Ansible role and the example playbooks (contrib/ansible), run by the real ansible-core.

Several inventory hosts play at once, all on this machine: "localhost" over `-c local`, others
with `ansible_connection=local`, and (as root) one over SSH to an sshd on a loopback port as an
unprivileged user who becomes root. Each host has its own configuration file in a temporary folder
and its secret in a vault-encrypted host_vars file. Every play runs at -vvv under
`strace -f -e trace=execve` (and the sshd with it), so that every program started on the
controller and on the target is seen with its arguments and environment. After every play, no part
of any secret may appear in the play's output, in any program's arguments or environment, or in any
file left in the temporary folders (Ansible's local and remote temporary folders, TMPDIR, HOME,
the log_path file), and no temporary folder or copy may be left.

    ansible_test.py --tool build/test/kestrelle [unittest options, e.g. -k check]

Exits 77 (skipped) when ansible-playbook, ansible-vault or strace is missing, or when a case needs
root, sshd or sudo and has none; with KESTRELLE_NO_SKIP set, such a skip fails instead.
"""
import argparse
import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
CONTRIB = REPO / "contrib" / "ansible"
PLAYBOOK = CONTRIB / "site.yml"
ROLLBACK = CONTRIB / "rollback.yml"
SETTINGS = {}
NO_SKIP = bool(os.environ.get("KESTRELLE_NO_SKIP"))

HOSTS = ("localhost", "other")
DOMAIN = "https://api.example.com"
OTHER_DOMAIN = "https://api2.example.com"
CLIENT_ID = "client-4471"
HANDLER = "Restart the kestrelle client"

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
WARNING_LINE = ('Error parsing URL: parse "https://old.example.org/{{ 6 * 7 }}%zz": '
                'invalid URL escape "%zz"')

RECAP = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)
VAULT_PASSWORD = "kestrelle-test-vault-password"
ENCRYPTED = {}  # secret -> its host_vars text; encrypting takes a second or two
SSH_USER = "kestrelle-ansible-ssh"


def interpreter_of(program):
    """The Python that runs an ansible-core program, for the managed side too."""
    first = pathlib.Path(program).read_text(encoding="utf-8", errors="replace").splitlines()[0]
    return first[2:].strip().split()[0] if first.startswith("#!") else sys.executable


def traced(log, command, quick=True):
    """`command` under strace: every execve of it and its descendants, with the whole argument
    and environment lists, into `log`. Quick: only execve stops the traced processes, through a
    seccomp filter, which also sets "no new privileges" on them, so that sudo cannot work there."""
    return [SETTINGS["strace"], "-f", *(["--seccomp-bpf"] if quick else []), "-e", "trace=execve",
            "-v", "-s", "100000", "-o", str(log), *command]


def exposed_in_trace(log):
    """The secret fragments found in any traced execve's arguments or environment, and the count
    of execve calls seen (a trace that saw nothing proves nothing)."""
    text = pathlib.Path(log).read_text(errors="replace")
    calls = [line for line in text.splitlines() if "execve(" in line]
    return sorted({f for f in FRAGMENTS for line in calls if f in line}), calls


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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
        # Ansible's own log, with every task's result as the output shows it.
        self.log = self.inputs / "ansible.log"
        (self.inputs / "ansible.cfg").write_text(f"[defaults]\nlog_path = {self.log}\n")
        self.configs = {}
        self.ssh = None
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
            # No SSH master connection outlives a play, holding a session open on the sshd.
            "ANSIBLE_SSH_ARGS": "-o ControlMaster=no",
            "HOME": str(self.temp_folders["home"]),
            "TMPDIR": str(self.temp_folders["tmp"]),
        })

    def need(self, ready, reason):
        if not ready:
            if NO_SKIP:
                self.fail(f"{reason}, and KESTRELLE_NO_SKIP is set")
            self.skipTest(reason)

    # --- the setting ------------------------------------------------------------------------

    def add_client(self, host, data=None):
        folder = self.root / "clients" / host
        folder.mkdir(parents=True)
        self.configs[host] = folder / "client.json"
        if data is not None:
            self.configs[host].write_bytes(data)

    def write_inventory(self, settings, host_settings=None, **group_vars):
        """settings: host -> (apiDomain, accessKeyId, secret); host_settings: host -> more of its
        variables; group_vars: more for every host. "localhost" plays over `-c local`, the SSH
        host over SSH, every other host over ansible_connection=local."""
        host_settings = host_settings or {}
        lines = ["[kestrelle_clients]"]
        for host, (domain, client_id, secret) in settings.items():
            if host == "sshhost":
                connection = self.ssh["inventory"]
            else:
                # The test's user owns the local files: no become.
                connection = " ansible_become=false" + (
                    "" if host == "localhost" else " ansible_connection=local")
            extra = "".join(f" {k}={shlex.quote(str(v))}"
                            for k, v in host_settings.get(host, {}).items())
            lines.append(f"{host}{connection} kestrelle_config_path={self.configs[host]}"
                         f" kestrelle_api_domain={shlex.quote(domain)}"
                         f" kestrelle_client_id={shlex.quote(client_id)}{extra}")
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

    def play(self, *options, status=0, playbook=PLAYBOOK, backups=()):
        """Plays `playbook` at -vvv under strace; checks the output, every traced program's
        arguments and environment on the controller (and on the SSH host), and what is left."""
        trace = self.root / "trace" / "controller.log"
        trace.parent.mkdir(exist_ok=True)
        result = subprocess.run(
            traced(trace, [SETTINGS["playbook"], "-vvv", "-c", "local", "-i",
                           str(self.inputs / "inventory.ini"), "--vault-password-file",
                           str(self.inputs / "vault-password"), str(playbook), *options]),
            capture_output=True, env=self.env, cwd=self.root, timeout=600)
        output = (result.stdout + result.stderr).decode(errors="replace")
        self.assertEqual(result.returncode, status, output)
        self.assertEqual([f for f in FRAGMENTS if f in output], [], "a secret in the play's output")
        exposed, calls = exposed_in_trace(trace)
        self.assertTrue(any("ansible-playbook" in c for c in calls), "the trace saw no play")
        self.assertEqual(exposed, [], "a secret in a program's arguments or environment")
        trace.unlink()
        if self.ssh is not None:
            exposed, calls = exposed_in_trace(self.ssh["trace"])
            self.assertEqual(exposed, [], "a secret in a program's arguments or environment on "
                                          "the SSH host")
            self.ssh["calls"] += calls
            self.ssh["trace"].write_bytes(b"")
        self.assert_nothing_left(backups)
        return output

    def assert_nothing_left(self, backups=()):
        for name in ("local", "remote", "tmp"):
            self.assertEqual(sorted(p.name for p in self.temp_folders[name].iterdir()), [],
                             f"left in the {name} temporary folder")
        for host, config in self.configs.items():
            if not config.exists():
                continue
            beside = sorted(p.name for p in config.parent.iterdir())
            expected = ["client.json"] + (["*.kestrelle-backup"] if host in backups else [])
            self.assertEqual(sorted(re.sub(r".*\.kestrelle-backup$", "*.kestrelle-backup", n)
                                    for n in beside), sorted(expected),
                             "left beside the configuration file")
        if self.ssh is not None:
            left = [str(p) for p in (self.ssh["home"] / ".ansible" / "tmp").glob("*")]
            self.assertEqual(left, [], "left in the SSH user's remote temporary folder")
        configs = set(self.configs.values())
        for path in [*self.root.rglob("*"), *(self.ssh["home"].rglob("*") if self.ssh else [])]:
            if path.is_file() and path not in configs and not path.name.endswith("-backup"):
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

    def assert_failed_with(self, host, line, output):
        """The host's task failed with exactly this line as its message."""
        self.assert_shown(rf'fatal: \[{re.escape(host)}\]: FAILED! => \{{\s*"changed": false,\s*'
                          rf'"msg": {re.escape(json.dumps(line))}', output)

    def results(self, output, host):
        """Each kestrelle_result that the play's -vvv output shows for the host."""
        found = []
        for match in re.finditer(rf"^ok: \[{re.escape(host)}\] => (\{{\n.*?^\}})$", output,
                                 re.M | re.S):
            facts = json.loads(match.group(1)).get("ansible_facts", {})
            if "kestrelle_result" in facts:
                found.append(facts["kestrelle_result"])
        return found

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
        # change with both secrets masked. After the role no host variable holds the file's
        # text: a second play looks.
        after_role = self.inputs / "after-role.yml"
        after_role.write_text(
            f"- import_playbook: {PLAYBOOK}\n"
            "- hosts: kestrelle_clients\n  gather_facts: false\n  tasks:\n"
            "    - name: No variable holds the file's text\n      ansible.builtin.assert:\n"
            "        that: \"'timeout_seconds' not in (hostvars[inventory_hostname] | to_json)\"\n")
        output = self.play("--diff", playbook=after_role)
        self.assertEqual(self.recap(output), {h: {"changed": 1, "failed": 0} for h in HOSTS})
        for host in HOSTS:
            with self.subTest(run="first", host=host):
                self.assertEqual(self.configs[host].read_bytes(), expected[2])
                self.assert_shown(re.escape(f"--- {self.configs[host]}\n"), output)
                self.assertEqual(self.results(output, host), [
                    {"changed": True, "failed": False, "msg": "", "warnings": [], "backup": ""}])
        self.assert_shown(re.escape('- "gcp_oauth_client_secret": "********",\n'), output)
        self.assert_shown(re.escape('+  "gcp_oauth_client_secret": "********",\n'), output)
        self.assert_shown(re.escape('+  "note": "{{ 6 * 7 }}",\n'), output)

        # The rerun is ok everywhere and the files are not touched.
        before = {h: self.identity(h) for h in HOSTS}
        output = self.play()
        self.assertEqual(self.recap(output), {h: {"changed": 0, "failed": 0} for h in HOSTS})
        for host in HOSTS:
            with self.subTest(run="rerun", host=host):
                self.assertEqual(self.identity(host), before[host])

        # Check mode: localhost would change (a new domain and a new secret), other would not.
        # Neither file is touched, and the diff masks the old and the new secret.
        self.write_inventory({"localhost": (OTHER_DOMAIN, CLIENT_ID, SECOND_SECRET),
                              "other": (DOMAIN, CLIENT_ID, SECRET)})
        output = self.play("--check", "--diff")
        self.assertEqual(self.recap(output), {"localhost": {"changed": 1, "failed": 0},
                                              "other": {"changed": 0, "failed": 0}})
        for host in HOSTS:
            with self.subTest(run="check", host=host):
                self.assertEqual(self.identity(host), before[host])
        self.assert_shown(re.escape(f"--- {self.configs['localhost']}\n"), output)
        self.assert_shown(re.escape(f"--- {self.configs['other']}\n"), output, shown=False)
        for line in ('-  "gcp_base_url": "https://api.example.com/service/api",\n',
                     '+  "gcp_base_url": "https://api2.example.com/service/api",\n',
                     '-  "gcp_oauth_client_secret": "********",\n',
                     '+  "gcp_oauth_client_secret": "********",\n'):
            self.assert_shown(re.escape(line), output)

    def test_check_mode_masks_what_the_tool_reads_as_the_secret(self):
        # The old secret under an escaped spelling of the member's name, and a new secret that is
        # part of the new domain: the diff, in the output and in the log_path file, hides the
        # first and leaves the domain as it is.
        escaped = ORIGINAL.replace(b'"gcp_oauth_client_secret"', b'"gcp_oauth_client\\u005fsecret"')
        self.configs["localhost"].write_bytes(escaped)
        self.write_inventory({"localhost": ("https://api.new.example.net", CLIENT_ID, "example")})
        before = self.identity("localhost")
        output = self.play("--check", "--diff")
        self.assertEqual(self.recap(output), {"localhost": {"changed": 1, "failed": 0}})
        self.assertEqual(self.identity("localhost"), before)
        log = self.log.read_text(errors="replace")
        for text in (output, log):
            self.assert_shown(re.escape('- "gcp_oauth_client\\u005fsecret": "********",\n'), text)
            self.assert_shown(re.escape('+  "gcp_base_url": "https://api.new.example.net/service/'
                                        'api",\n'), text)
            self.assert_shown(re.escape('+  "gcp_oauth_client_secret": "********",\n'), text)

    def test_refused_values_stop_the_play_before_any_host(self):
        # host: (variables as YAML, the one line that names it); the first host's values are
        # sound, and it is not touched either.
        cases = {
            "sound": ("", None),
            "no-domain": ("kestrelle_api_domain:\n", "kestrelle_api_domain must be a URL"),
            "no-scheme": ("kestrelle_api_domain: api.new.example.net\n",
                          "kestrelle_api_domain must be a URL"),
            "with-path": ("kestrelle_api_domain: https://api.example.com/v2\n",
                          "kestrelle_api_domain must be a URL"),
            "no-id": ("kestrelle_client_id:\n", "kestrelle_client_id must be a non-empty string"),
            "id-list": ("kestrelle_client_id: [a, b]\n",
                        "kestrelle_client_id must be a non-empty string"),
            "empty-id": ('kestrelle_client_id: ""\n',
                         "kestrelle_client_id must be a non-empty string"),
            "relative": ("kestrelle_config_path: client.json\n",
                         "kestrelle_config_path must be an absolute path"),
            "empty-path": ('kestrelle_config_path: ""\n',
                           "kestrelle_config_path must be an absolute path"),
            "no-secret": ('kestrelle_client_secret: ""\n',
                          "kestrelle_client_secret must be a non-empty string"),
            "secret-list": ("kestrelle_client_secret: [a]\n",
                            "kestrelle_client_secret must be a non-empty string"),
            "windows": ("ansible_connection: winrm\n", "a Windows host; this role runs POSIX "
                                                       "modules only"),
        }
        for host in cases:
            if host not in self.configs:
                self.add_client(host)
            self.configs[host].write_bytes(ORIGINAL)
        self.write_inventory({h: (DOMAIN, CLIENT_ID, SECRET) for h in cases})
        # Host variables from YAML, so that an empty value is null as an operator's file makes it.
        for host, (variables, _) in cases.items():
            host_vars = self.inputs / "host_vars" / f"{host}.yml"
            if variables.startswith("kestrelle_client_secret:"):
                host_vars.write_text("---\n" + variables)
            else:
                host_vars.write_text(host_vars.read_text().rstrip("\n") + "\n" + variables)
        output = self.play(status=2)
        message = re.search(r'fatal: \[sound\]: FAILED! => \{.*?"msg": (\[.*?\])\s*\}', output,
                            re.S)
        self.assertIsNotNone(message, output)
        lines = json.loads(message.group(1))
        self.assertEqual(len(lines), len(cases) - 1, lines)
        for host, (_, reason) in cases.items():
            with self.subTest(host=host):
                self.assertEqual(self.configs[host].read_bytes(), ORIGINAL)
                named = [line for line in lines if line.startswith(f"kestrelle on {host}: ")]
                self.assertEqual([reason in line for line in named], [] if reason is None else [True])
        self.assert_shown(r"TASK \[kestrelle : Preview", output, shown=False)

    def test_a_failing_batch_stops_the_rollout_with_its_reason(self):
        # site.yml rolls out one host, then a tenth of the fleet at a time, and stops after a
        # batch with a failure: "warned" runs with a warning, "broken" fails with the tool's
        # line, and "later" is never reached.
        cases = {"warned": WARNING_INPUT, "broken": NOT_JSON, "later": ORIGINAL,
                 "no-program": ORIGINAL, "no-python": ORIGINAL}
        for host, data in cases.items():
            self.add_client(host, data)
        self.write_inventory({h: (DOMAIN, CLIENT_ID, SECRET) for h in cases},
                             {"no-program": {"kestrelle_binary": "/nonexistent/kestrelle"},
                              "no-python": {"ansible_python_interpreter": "/nonexistent/python"}})
        direct = {h: self.direct(data, DOMAIN, CLIENT_ID, SECRET) for h, data in cases.items()}
        self.assertEqual(direct["warned"][:2], (WARNING_LINE + "\n", 3))
        self.assertEqual(direct["broken"][1], 1)

        output = self.play("--limit", "warned,broken,later", status=2)
        self.assertEqual(self.recap(output), {"warned": {"changed": 1, "failed": 0},
                                              "broken": {"changed": 0, "failed": 1}})
        self.assertEqual(self.configs["warned"].read_bytes(), direct["warned"][2])
        self.assert_failed_with("broken", direct["broken"][0].rstrip("\n"), output)
        for host in ("broken", "later"):
            self.assertEqual(self.configs[host].read_bytes(), cases[host])

        # A program that cannot be started: the reason, with the path as text.
        output = self.play("--limit", "no-program", status=2)
        self.assert_failed_with("no-program", "running /nonexistent/kestrelle failed: [Errno 2] "
                                "No such file or directory: /nonexistent/kestrelle", output)
        # A module that fails itself: the last line it left on standard error.
        output = self.play("--limit", "no-python", status=2)
        self.assert_failed_with("no-python", f"running {SETTINGS['tool']} failed: The module "
                                "failed to execute correctly, you probably need to set the "
                                "interpreter.: /bin/sh: 1: /nonexistent/python: not found", output)

    def test_each_warning_names_its_host_and_file_and_can_fail_the_host(self):
        hosts = ("w1", "w2", "w3")
        for host in hosts:
            self.add_client(host, WARNING_INPUT)
        self.write_inventory({h: (DOMAIN, CLIENT_ID, SECRET) for h in hosts})
        output = self.play()
        self.assertEqual(self.recap(output), {h: {"changed": 1, "failed": 0} for h in hosts})
        # Ansible wraps a warning at blanks and hyphens: compare without the blanks.
        flat = "".join(output.split())
        for host in hosts:
            with self.subTest(host=host):
                line = f"kestrelle on {host}: {self.configs[host]}: {WARNING_LINE}"
                self.assert_shown(re.escape("".join(f"[WARNING]: {line}".split())), flat)
                self.assertEqual(self.results(output, host), [
                    {"changed": True, "failed": False, "msg": "", "warnings": [WARNING_LINE],
                     "backup": ""}])

        # kestrelle_fail_on_warnings: the first host fails with its warning line (the file is
        # written, as the tool writes it), and the rollout stops there.
        for host in hosts:
            self.configs[host].write_bytes(WARNING_INPUT)
        self.write_inventory({h: (DOMAIN, CLIENT_ID, SECRET) for h in hosts},
                             kestrelle_fail_on_warnings="true")
        output = self.play(status=2)
        self.assertEqual(self.recap(output), {"w1": {"changed": 0, "failed": 1}})
        self.assert_shown(r'fatal: \[w1\]: FAILED! => \{\s*"changed": false,\s*"msg": \[\s*' +
                          re.escape(json.dumps(f"kestrelle on w1: {self.configs['w1']}: "
                                               f"{WARNING_LINE}")), output)
        self.assertEqual(self.configs["w2"].read_bytes(), WARNING_INPUT)

    def test_backup_then_rollback_and_a_handler_only_where_the_file_changed(self):
        expected = self.direct(ORIGINAL, DOMAIN, CLIENT_ID, SECRET)[2]
        self.configs["localhost"].write_bytes(ORIGINAL)
        self.configs["other"].write_bytes(expected)
        for host in HOSTS:
            self.configs[host].chmod(0o640)
        self.write_inventory({h: (DOMAIN, CLIENT_ID, SECRET) for h in HOSTS},
                             kestrelle_backup="true", kestrelle_notify=f"['{HANDLER}']")
        output = self.play(backups=("localhost",))
        # Two changes: the backup, then the file.
        self.assertEqual(self.recap(output), {"localhost": {"changed": 2, "failed": 0},
                                              "other": {"changed": 0, "failed": 0}})
        backups = list(self.configs["localhost"].parent.glob("client.json.*.kestrelle-backup"))
        self.assertEqual(len(backups), 1)
        self.assertEqual(backups[0].read_bytes(), ORIGINAL)
        self.assertEqual(stat.S_IMODE(backups[0].stat().st_mode), 0o600)
        self.assertEqual([r["backup"] for r in self.results(output, "localhost")],
                         [str(backups[0])])
        self.assertEqual([r["backup"] for r in self.results(output, "other")], [""])
        # The handler runs where the file changed (it restarts nothing here: no service is
        # named), and only there.
        handled = []
        for section in re.findall(rf"^RUNNING HANDLER \[{re.escape(HANDLER)}\].*?(?=^TASK|^PLAY)",
                                  output, re.M | re.S):
            handled += re.findall(r"^(?:skipping|ok|changed): \[(\S+)\]", section, re.M)
        self.assertEqual(handled, ["localhost"])

        # The rollback puts the old file back, with the file's permissions, and keeps the backup.
        output = self.play("--limit", "localhost", playbook=ROLLBACK, backups=("localhost",))
        self.assertEqual(self.recap(output), {"localhost": {"changed": 1, "failed": 0}})
        self.assertEqual(self.configs["localhost"].read_bytes(), ORIGINAL)
        self.assertEqual(stat.S_IMODE(self.configs["localhost"].stat().st_mode), 0o640)
        self.assertEqual(self.configs["other"].read_bytes(), expected)
        # Where there is no backup, the rollback says so.
        output = self.play("--limit", "other", playbook=ROLLBACK, status=2, backups=("localhost",))
        self.assert_failed_with("other", f"kestrelle on other: {self.configs['other']}: no backup "
                                "to put back", output)

    def test_check_mode_previews_with_the_package_then_the_run_installs_it(self):
        # A package given by URL is not fetched in check mode: the role says so, and the host
        # shows as changed without failing. (Nothing listens on that port.)
        self.configs["localhost"].write_bytes(ORIGINAL)
        url = "http://127.0.0.1:9/kestrelle.deb"
        self.write_inventory({"localhost": (DOMAIN, CLIENT_ID, SECRET)}, kestrelle_package=url)
        output = self.play("--check", "--diff")
        self.assertEqual(self.recap(output), {"localhost": {"changed": 1, "failed": 0}})
        self.assert_shown(re.escape(f"kestrelle on localhost: {self.configs['localhost']}: no diff "
                                    f"in check mode: the package {url} would be fetched and "
                                    "installed first"), output)
        self.assertEqual(self.configs["localhost"].read_bytes(), ORIGINAL)

        self.need(os.geteuid() == 0 and shutil.which("dpkg-deb"),
                  "installing a package needs root and dpkg-deb")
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
        installed = ["dpkg-query", "-W", "-f=${Status}", name]

        for host in HOSTS:
            self.configs[host].write_bytes(ORIGINAL)
        self.write_inventory({h: (DOMAIN, CLIENT_ID, SECRET) for h in HOSTS},
                             kestrelle_package=package, kestrelle_binary=program)
        # Check mode: the install would happen, and the diff comes from the package's program.
        before = self.identity("localhost")
        output = self.play("--limit", "localhost", "--check", "--diff")
        self.assertEqual(self.recap(output), {"localhost": {"changed": 2, "failed": 0}})
        self.assert_shown(re.escape('+  "gcp_base_url": "https://api.example.com/service/api",'),
                          output)
        self.assertNotEqual(subprocess.run(installed, capture_output=True).stdout,
                            b"install ok installed")
        self.assertEqual(self.identity("localhost"), before)

        output = self.play("--limit", "localhost")
        # Two changes: the package, then the file.
        self.assertEqual(self.recap(output), {"localhost": {"changed": 2, "failed": 0}})
        self.assertEqual(subprocess.run(installed, capture_output=True).stdout,
                         b"install ok installed")
        self.assertEqual(self.configs["localhost"].read_bytes(),
                         self.direct(ORIGINAL, DOMAIN, CLIENT_ID, SECRET)[2])
        self.assertEqual(self.configs["other"].read_bytes(), ORIGINAL)

    def test_every_task_carries_the_role_tag(self):
        for playbook in (PLAYBOOK, ROLLBACK):
            with self.subTest(playbook=playbook.name):
                self.write_inventory({"localhost": (DOMAIN, CLIENT_ID, SECRET)})
                listed = subprocess.run(
                    [SETTINGS["playbook"], "-i", str(self.inputs / "inventory.ini"),
                     "--list-tasks", "--skip-tags", "kestrelle", str(playbook)],
                    capture_output=True, env=self.env, timeout=120, text=True)
                self.assertEqual(listed.returncode, 0, listed.stdout + listed.stderr)
                # Only Ansible's own check of the role's arguments, which it adds and tags
                # "always", named by the role's description.
                tasks = re.findall(r"kestrelle : (.*)\t", listed.stdout)
                if playbook == ROLLBACK:
                    self.assertEqual(tasks, [])
                else:
                    self.assertEqual(len(tasks), 1, tasks)
                    self.assertTrue(tasks[0].startswith("Validating arguments against "), tasks)
                    self.assertTrue(tasks[0].endswith(
                        " - Rewrite a kestrelle client configuration file in place"), tasks)

    # --- over SSH, with become ---------------------------------------------------------------

    def start_ssh_host(self):
        """An sshd on a loopback port, traced, that lets SSH_USER in with a key; SSH_USER may
        become root with sudo. Everything is undone at the end of the test."""
        self.need(os.geteuid() == 0, "the SSH case needs root (a user, sshd, sudo)")
        sshd = shutil.which("sshd") or ("/usr/sbin/sshd" if os.path.exists("/usr/sbin/sshd")
                                        else None)
        self.need(sshd and shutil.which("sudo") and shutil.which("ssh-keygen"),
                  "the SSH case needs openssh-server, openssh-client and sudo")
        # Folders SSH_USER may enter: the test's own root is owner-only.
        shared = pathlib.Path(tempfile.mkdtemp(prefix="kestrelle-ssh-"))
        self.addCleanup(shutil.rmtree, shared, ignore_errors=True)
        shared.chmod(0o755)
        home = shared / "home"
        keys = self.root / "ssh"
        keys.mkdir()
        # One left by a run that was killed goes first.
        subprocess.run(["userdel", SSH_USER], capture_output=True)
        subprocess.run(["useradd", "--home-dir", str(home), "--create-home", "--shell",
                        "/bin/sh", SSH_USER], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", SSH_USER], capture_output=True)
        # "*": no password, but not locked, which sshd without PAM would refuse.
        subprocess.run(["usermod", "-p", "*", SSH_USER], check=True, capture_output=True)
        sudoers = pathlib.Path("/etc/sudoers.d/kestrelle-ansible-test")
        sudoers.write_text(f"{SSH_USER} ALL=(ALL) NOPASSWD: ALL\n")
        sudoers.chmod(0o440)
        self.addCleanup(sudoers.unlink, missing_ok=True)
        for key in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(keys / key)],
                           check=True, capture_output=True)
        (shared / "authorized_keys").write_text((keys / "user.pub").read_text())
        port = free_loopback_port()
        config = keys / "sshd_config"
        config.write_text(
            f"Port {port}\nListenAddress 127.0.0.1\nHostKey {keys / 'host'}\n"
            f"PidFile {keys / 'sshd.pid'}\nAuthorizedKeysFile {shared / 'authorized_keys'}\n"
            f"AllowUsers {SSH_USER}\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "UsePAM no\nStrictModes no\nPermitRootLogin no\n"
            "Subsystem sftp /usr/lib/openssh/sftp-server\n")
        os.makedirs("/run/sshd", exist_ok=True)
        trace = self.root / "trace" / "target.log"
        trace.parent.mkdir(exist_ok=True)
        server = subprocess.Popen(traced(trace, [sshd, "-D", "-e", "-f", str(config)], quick=False),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def stop():
            pid_file = keys / "sshd.pid"
            if pid_file.exists():
                os.kill(int(pid_file.read_text()), signal.SIGTERM)
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            server.stderr.close()
        self.addCleanup(stop)
        deadline = time.monotonic() + 30
        while True:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    break
            self.assertLess(time.monotonic(), deadline, "sshd did not start")
            self.assertIsNone(server.poll(), server.stderr.read() if server.poll() else "")
            time.sleep(0.1)
        self.ssh = {
            "home": home, "trace": trace, "calls": [],
            "inventory": (f" ansible_connection=ssh ansible_host=127.0.0.1 ansible_port={port}"
                          f" ansible_user={SSH_USER} ansible_ssh_private_key_file={keys / 'user'}"
                          " ansible_ssh_common_args='-o UserKnownHostsFile=/dev/null"
                          " -o StrictHostKeyChecking=no'"
                          f" ansible_remote_tmp={home / '.ansible' / 'tmp'}"),
        }
        # The file is root's alone: SSH_USER reads it only as root.
        folder = shared / "clients" / "sshhost"
        folder.mkdir(parents=True)
        self.configs["sshhost"] = folder / "client.json"

    def test_over_ssh_with_become_no_program_sees_the_secret(self):
        self.start_ssh_host()
        config = self.configs["sshhost"]
        config.write_bytes(ORIGINAL)
        config.chmod(0o600)
        self.configs["localhost"].write_bytes(ORIGINAL)
        settings = {"localhost": (DOMAIN, CLIENT_ID, SECRET), "sshhost": (DOMAIN, CLIENT_ID, SECRET)}

        # Without become, check mode cannot read the file, and says so in the tool's own words.
        self.write_inventory(settings, {"sshhost": {"ansible_become": "false"}})
        output = self.play("--limit", "sshhost", "--check", "--diff", status=2)
        self.assert_failed_with("sshhost", f"Error reading file: open {config}: Permission denied",
                                output)

        # With become: the preview, then the run; the tool ran on the SSH host as root.
        self.write_inventory(settings, {"sshhost": {"ansible_become": "true"}})
        output = self.play("--diff")
        self.assertEqual(self.recap(output), {"localhost": {"changed": 1, "failed": 0},
                                              "sshhost": {"changed": 1, "failed": 0}})
        self.assertEqual(config.read_bytes(), self.direct(ORIGINAL, DOMAIN, CLIENT_ID, SECRET)[2])
        self.assertEqual((config.stat().st_uid, stat.S_IMODE(config.stat().st_mode)), (0, 0o600))
        self.assert_shown(re.escape(f"--- {config}\n"), output)
        tool_runs = [c for c in self.ssh["calls"] if SETTINGS["tool"] in c and "execve(" in c]
        self.assertTrue(any('"--diff"' in c for c in tool_runs), "the target's trace saw no tool")
        self.assertTrue(any("sudo" in c for c in self.ssh["calls"]), "no become on the SSH host")

        # With pipelining, as the README recommends: the rerun is ok, and the same checks hold.
        self.env["ANSIBLE_PIPELINING"] = "1"
        before = config.read_bytes()
        output = self.play("--limit", "sshhost", "--diff")
        self.assertEqual(self.recap(output), {"sshhost": {"changed": 0, "failed": 0}})
        self.assertEqual(config.read_bytes(), before)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the built kestrelle executable")
    args, rest = parser.parse_known_args()
    programs = {name: shutil.which(f"ansible-{name}") for name in ("playbook", "vault")}
    missing = [f"ansible-{name}" for name, path in programs.items() if path is None]
    if shutil.which("strace") is None:
        missing.append("strace")
    if missing or os.name != "posix":
        reason = f"needs {', '.join(missing) or 'a POSIX system'}"
        if NO_SKIP:
            print(f"FAILED: {reason} and KESTRELLE_NO_SKIP is set")
            sys.exit(1)
        print(f"skipped: {reason}")
        sys.exit(77)
    SETTINGS.update(programs)
    SETTINGS["strace"] = shutil.which("strace")
    SETTINGS["tool"] = str(pathlib.Path(args.tool).resolve())
    SETTINGS["python"] = interpreter_of(programs["playbook"])
    outcome = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    if not outcome.result.wasSuccessful():
        sys.exit(1)
    # A case that could not run is reported as skipped, never as passed.
    sys.exit(77 if outcome.result.skipped else 0)


if __name__ == "__main__":
    main()
