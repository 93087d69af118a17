"""The driver: arguments, reading, parsing and writing failures, and the rewrite itself."""
import pathlib
import re

USAGE = b"Usage: kestrelle <configFilePath> <apiDomain> <accessKeyId> <secretAccessKey>\n"
ARGS = ["{config}", "https://api.example.com", "id", "secret"]
SAMPLE = b'{"b":1,"a":2}'
SAMPLE_WRITTEN = b'{\n  "a": 2,\n  "b": 1\n}'

# The one version of the project, as the build configuration states it.
VERSION = re.search(r"project\(kestrelle\s+VERSION\s+(\S+)",
                    (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
                    ).group(1).encode()
HELP = USAGE + b"""
Rewrites the JSON configuration file at configFilePath: moves the endpoints
gcp_base_url, gcp_oauth_auth_url and gcp_oauth_token_url onto apiDomain, a URL
with its scheme (https://api.example.com), stores accessKeyId and
secretAccessKey as gcp_oauth_client_id and gcp_oauth_client_secret, and writes
the file back with its members sorted by name. A secretAccessKey of - is read
from standard input. A file that would not change is left untouched.

kestrelle --diff configFilePath apiDomain accessKeyId secretAccessKey
does all of that but the write: it prints a unified diff of the file against
the new text, with every string under gcp_oauth_client_secret shown as
"********", then the warning lines, and ends with the status the run would
give. No diff lines: the file would not change. The file is only read.

Exit status:
  0  the file holds the new document; nothing was printed
  1  a failure line was printed; the file was not written
  2  the usage line, or an error in the arguments
  3  the file holds the new document; warning lines were printed

More: {MORE}
"""

WORKED_INPUT = (b'{ "b": [1.0, 2E3, -0.0, 1e-7, 123456789012345678901],\n'
                b'  "a": {"x": "\\u0041<\\/b>", "e": {}, "l": []},\n'
                b'  "B": null, "c": true }')
WORKED_OUTPUT = (b'{\n  "B": null,\n  "a": {\n    "e": {},\n    "l": [],\n'
                 b'    "x": "A\\u003c/b\\u003e"\n  },\n  "b": [\n    1,\n    2000,\n    -0,\n'
                 b'    1e-7,\n    123456789012345680000\n  ],\n  "c": true\n}')


def deep(arrays):
    return b'{"a":' + b"[" * arrays + b"]" * arrays + b"}"


def deep_written(arrays):
    lines = [b"{", b'  "a": ' + b"[" * min(arrays, 1)]
    for level in range(2, arrays + 1):
        lines.append(b"  " * level + b"[")
    # The innermost array is empty and stays on its opening line.
    if arrays >= 1:
        lines[-1] = lines[-1] + b"]"
    for level in range(arrays - 1, 0, -1):
        lines.append(b"  " * level + b"]")
    lines.append(b"}")
    return b"\n".join(lines)


def make_directory(folder):
    (folder / "adir").mkdir()


def make_directory_with_line_feed(folder):
    (folder / "a\ndir").mkdir()


def unmarshal(text):
    return b"Error unmarshalling JSON: " + text + b"\n"


CASES = [
    dict(name="--help alone", input=SAMPLE, args=["--help"], stdout=HELP, status=0, output=None),
    dict(name="-h alone", input=SAMPLE, args=["-h"], stdout=HELP, status=0, output=None),
    dict(name="--version alone", input=SAMPLE, args=["--version"],
         stdout=b"kestrelle " + VERSION + b"\n", status=0, output=None),
    dict(name="--help with another argument is a short list", input=SAMPLE,
         args=["--help", "{config}"], stdout=USAGE, status=2, output=None),
    dict(name="--version after another argument is a short list", input=SAMPLE,
         args=["{config}", "--version"], stdout=USAGE, status=2, output=None),
    dict(name="options are matched exactly", input=SAMPLE, args=["-V"], stdout=USAGE, status=2,
         output=None),
    dict(name="a one-argument list that is the file", input=SAMPLE, args=["{config}"],
         stdout=USAGE, status=2, output=None),
    dict(name="no arguments", input=SAMPLE, args=[], stdout=USAGE, status=2, output=None),
    dict(name="three arguments", input=SAMPLE, args=ARGS[:3], stdout=USAGE, status=2,
         output=None),
    dict(name="arguments after the fourth are ignored", input=SAMPLE, args=ARGS + ["extra", ""],
         stdout=b"", status=0, output=SAMPLE_WRITTEN),
    dict(name="empty domain", input=SAMPLE, args=["{config}", "", "id", "secret"],
         stdout=b"Error in arguments: apiDomain must not be empty\n", status=2, output=None),
    dict(name="empty id", input=SAMPLE, args=["{config}", "https://h", "", "secret"],
         stdout=b"Error in arguments: accessKeyId must not be empty\n", status=2, output=None),
    dict(name="empty secret, named first although the id is empty too", input=SAMPLE,
         args=["{config}", "https://h", "x", ""],
         stdout=b"Error in arguments: secretAccessKey must not be empty\n", status=2,
         output=None),
    dict(name="empty argument is reported before the file is looked at", input=None,
         args=["missing.json", "https://h", "", ""],
         stdout=b"Error in arguments: accessKeyId must not be empty\n", status=2, output=None),
    # Python hands "\udcff" to a POSIX program as the byte 0xFF. (Wine turns such bytes into
    # characters before a Windows program sees them; the Windows host layer's own tests give it
    # unpaired surrogates instead.)
    dict(name="id not UTF-8, refused before the file is looked at", input=None,
         args=["missing.json", "https://h", "ab\udcffcd", "secret"],
         stdout=b"Error in arguments: accessKeyId is not valid UTF-8\n", status=2, output=None,
         platforms=("posix",)),
    dict(name="secret not UTF-8", input=SAMPLE, args=["{config}", "https://h", "id", "\udcff"],
         stdout=b"Error in arguments: secretAccessKey is not valid UTF-8\n", status=2,
         output=None, platforms=("posix",)),
    dict(name="id and secret not UTF-8: the id is named", input=SAMPLE,
         args=["{config}", "https://h", "\udcc3", "\udce9"],
         stdout=b"Error in arguments: accessKeyId is not valid UTF-8\n", status=2, output=None,
         platforms=("posix",)),
    dict(name="secret read from standard input, not UTF-8", input=SAMPLE,
         args=["{config}", "https://h", "id", "-"], stdin=b"ab\xffcd\n",
         stdout=b"Error in arguments: secretAccessKey is not valid UTF-8\n", status=2,
         output=None),
    dict(name="secret with an encoded surrogate or an overlong form", input=SAMPLE,
         args=["{config}", "https://h", "id", "-"], stdin=b"\xed\xa0\x80\xc0\xaf",
         stdout=b"Error in arguments: secretAccessKey is not valid UTF-8\n", status=2,
         output=None),
    dict(name="secret read from standard input, empty before its check for UTF-8", input=SAMPLE,
         args=["{config}", "https://h", "\udcff", "-"], stdin=b"\n",
         stdout=b"Error in arguments: secretAccessKey must not be empty\n", status=2,
         output=None),
    dict(name="id and secret of four-byte characters", input=SAMPLE,
         args=["{config}", "https://h", "\U0001F511", "\u00e9\u4e2d"],
         stdout=b"", status=0, output=SAMPLE_WRITTEN),
    dict(name="empty path", input=SAMPLE, args=["", "https://h", "id", "secret"],
         stdout=b"Error reading file: open : {ENOENT}\n", status=1, output=None),
    dict(name="missing file", input=None, args=["missing.json", "https://h", "id", "secret"],
         stdout=b"Error reading file: open missing.json: {ENOENT}\n", status=1, output=None),
    dict(name="control bytes of the path are shown as \\xNN, and the message stays one line",
         input=None, args=["new\nline\x1b[2J\x7f.json", "https://h", "id", "secret"],
         stdout=b"Error reading file: open new\\x0aline\\x1b[2J\\x7f.json: {ENOENT}\n", status=1,
         output=None, platforms=("posix",)),
    dict(name="a directory named with a line feed", input=None, setup=make_directory_with_line_feed,
         args=["a\ndir", "https://h", "id", "secret"],
         stdout=b"Error reading file: read a\\x0adir: {EISDIR}\n", status=1, output=None,
         platforms=("posix",)),
    dict(name="the secret given as - with nothing on standard input", input=SAMPLE,
         args=["{config}", "https://h", "id", "-"],
         stdout=b"Error in arguments: secretAccessKey must not be empty\n", status=2, output=None,
         platforms=("posix",)),
    dict(name="a directory fails at the first read", input=None, setup=make_directory,
         args=["adir", "https://h", "id", "secret"],
         stdout=b"Error reading file: read adir: {EISDIR}\n", status=1, output=None),
    dict(name="empty file", input=b"", args=ARGS,
         stdout=unmarshal(b"unexpected end of JSON input"), status=1, output=None),
    dict(name="blanks and line breaks only", input=b" \r\n\t\n", args=ARGS,
         stdout=unmarshal(b"unexpected end of JSON input"), status=1, output=None),
    dict(name="byte-order mark", input=b"\xef\xbb\xbf{}", args=ARGS,
         stdout=unmarshal(b"invalid character '\xc3\xaf' looking for beginning of value"),
         status=1, output=None),
    dict(name="top-level array", input=b"[1,2,3]", args=ARGS,
         stdout=unmarshal(b"json: cannot unmarshal array into the document object, "
                          b"a map from text names to values of any kind"),
         status=1, output=None),
    dict(name="number out of range", input=b'{"a":{"b":[1E+400]}}', args=ARGS,
         stdout=unmarshal(b"json: cannot unmarshal number 1E+400 into a 64-bit "
                          b"floating-point number"),
         status=1, output=None),
    dict(name="null document is written back as null", input=b" null\n", args=ARGS,
         stdout=b"", status=0, output=b"null"),
    dict(name="empty object", input=b"{ }", args=ARGS, stdout=b"", status=0, output=b"{}"),
    dict(name="no member to update: same content in the normal form", input=WORKED_INPUT,
         args=ARGS, stdout=b"", status=0, output=WORKED_OUTPUT),
    dict(name="10000 open levels on a 1 MiB stack", input=deep(9999), args=ARGS, stdout=b"",
         status=0, output=deep_written(9999), stack_kib=1024, platforms=("posix",)),
    dict(name="one level more fails", input=deep(10000), args=ARGS,
         stdout=unmarshal(b"invalid character '[' exceeded max depth"), status=1, output=None),
]
