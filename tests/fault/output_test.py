#!/usr/bin/env python3
"""Every path that prints, with a standard output that works, that is closed, that is a pipe
nobody reads, and that is /dev/full.

With a working output each path prints exactly its one line and never the secret access key. With
a broken one the line is lost and nothing else changes: the file comes out as in the normal run,
with the same exit status, and nothing goes to standard error.

    output_test.py --tool build/test/kestrelle
"""
import errno
import os

import faultlib
from faultlib import CONFIG, DOMAIN, KEY_ID, SECRET

NORMAL = b'{"gcp_base_url":"https://old.example.org/x","gcp_oauth_client_secret":"old","n":[1]}'

# (name, file contents or None, arguments after the program, the line, status, file afterwards:
#  "old", "new" or None when there is no file, run as an unprivileged user)
PATHS = [
    ("success", NORMAL, [CONFIG, DOMAIN, KEY_ID, SECRET], b"", 0, "new", False),
    ("usage", NORMAL, [CONFIG, DOMAIN, SECRET],
     b"Usage: kestrelle <configFilePath> <apiDomain> <accessKeyId> <secretAccessKey>\n", 2, "old",
     False),
    ("empty argument", NORMAL, [CONFIG, "", KEY_ID, SECRET],
     b"Error in arguments: apiDomain must not be empty\n", 2, "old", False),
    ("read failure", None, ["missing.json", DOMAIN, KEY_ID, SECRET],
     faultlib.reading_failure("open", errno.ENOENT, path="missing.json"), 1, None, False),
    ("parse failure next to the secret", b'{"gcp_oauth_client_secret":"' + SECRET.encode() + b'" x}',
     [CONFIG, DOMAIN, KEY_ID, SECRET],
     b"Error unmarshalling JSON: invalid character 'x' after object key:value pair\n", 1, "old",
     False),
    ("unsupported type", b'{"gcp_base_url":null,"gcp_oauth_client_secret":"old"}',
     [CONFIG, DOMAIN, KEY_ID, SECRET], b"Unsupported type for key 'gcp_base_url'\n", 3, "new",
     False),
    ("current URL that does not parse", b'{"gcp_base_url":"https://old.example.org/a%zz"}',
     [CONFIG, DOMAIN, KEY_ID, SECRET],
     b'Error parsing URL: parse "https://old.example.org/a%zz": invalid URL escape "%zz"\n', 3,
     "new", False),
    ("secret as the new domain",
     b'{"gcp_oauth_client_secret":{"gcp_base_url":"https://old.example.org/x","plain":"y"}}',
     [CONFIG, DOMAIN, KEY_ID, SECRET],
     b"Error parsing new domain URL: the secret access key is not a valid URL (its text is not "
     b"shown)\n", 3, "new", False),
    ("write refused", NORMAL, [CONFIG, DOMAIN, KEY_ID, SECRET],
     faultlib.writing_failure("open", errno.EACCES), 1, "old", True),
]


def close_standard_output():
    os.close(1)


class Outputs(faultlib.FaultCase):
    def prepare(self, data, unprivileged):
        folder = self.fresh("case", data)
        if unprivileged and data is not None:
            faultlib.give_to_nobody(folder / CONFIG)
            (folder / CONFIG).chmod(0o444)
        return folder

    def prefix(self, unprivileged):
        if not unprivileged:
            return ()
        prefix = faultlib.unprivileged_prefix()
        if prefix is None:
            self.skipTest("runs as root and setpriv is missing")
        return prefix

    def test_every_printing_path_prints_its_one_line_and_never_the_secret(self):
        for name, data, args, line, status, after, unprivileged in PATHS:
            with self.subTest(path=name):
                folder = self.prepare(data, unprivileged)
                result = faultlib.run(self, [faultlib.SETTINGS["tool"]] + args, folder,
                                      prefix=self.prefix(unprivileged))
                self.assertEqual((result.stdout, result.status, result.stderr), (line, status, b""))
                if after == "old":
                    self.assertEqual((folder / CONFIG).read_bytes(), data)
                elif after == "new":
                    self.assertNotEqual((folder / CONFIG).read_bytes(), data)
                self.assert_no_leftovers(folder)

    def test_a_broken_standard_output_changes_nothing_but_the_lost_line(self):
        broken_outputs = ("closed", "pipe without reader", "/dev/full")
        for name, data, args, _, _, _, unprivileged in PATHS:
            folder = self.prepare(data, unprivileged)
            prefix = self.prefix(unprivileged)
            normal = faultlib.run(self, [faultlib.SETTINGS["tool"]] + args, folder, prefix=prefix)
            expected = (folder / CONFIG).read_bytes() if data is not None else None
            for output in broken_outputs:
                with self.subTest(path=name, output=output):
                    folder = self.prepare(data, unprivileged)
                    options = {}
                    if output == "closed":
                        options["preexec_fn"] = close_standard_output
                    elif output == "/dev/full":
                        options["stdout"] = open("/dev/full", "wb")
                    else:
                        reader, writer = os.pipe()
                        os.close(reader)
                        options["stdout"] = writer
                    try:
                        result = faultlib.run(self, [faultlib.SETTINGS["tool"]] + args, folder,
                                              prefix=prefix, **options)
                    finally:
                        stream = options.get("stdout")
                        if isinstance(stream, int):
                            os.close(stream)
                        elif stream is not None:
                            stream.close()
                    self.assertEqual((result.status, result.stderr), (normal.status, b""))
                    after = (folder / CONFIG).read_bytes() if data is not None else None
                    self.assertEqual(after, expected)
                    self.assert_no_leftovers(folder)


if __name__ == "__main__":
    faultlib.main([Outputs], __doc__)
