"""--diff: the run without the write. The diff masks every string under the secret member, the
warnings follow it, the status is the run's, and the file keeps its bytes (the table checks them
and that no temporary file is left; preview_test.py checks the rest)."""

USAGE = b"Usage: kestrelle <configFilePath> <apiDomain> <accessKeyId> <secretAccessKey>\n"
ARGS = ["--diff", "{config}", "https://api.new.example.net", "id", "example"]

# One line, no final line feed, the secret member's name escaped, the new secret a substring of
# another value, and an endpoint that does not parse.
ONE_LINE = (b'{"gcp_base_url": "https://old.example.org/service/api", "gcp_oauth_client\\u005fsecret":'
            b' "OLDsecretAAA111", "note": "api.new.example.net", "gcp_oauth_auth_url":'
            b' "https://old.example.org/%zz"}')
ONE_LINE_DIFF = (
    b'--- config.json\n+++ config.json\n@@ -1 +1,6 @@\n'
    b'-{"gcp_base_url": "https://old.example.org/service/api", "gcp_oauth_client\\u005fsecret":'
    b' "********", "note": "api.new.example.net", "gcp_oauth_auth_url":'
    b' "https://old.example.org/%zz"}\n'
    b'\\ No newline at end of file\n'
    b'+{\n'
    b'+  "gcp_base_url": "https://api.new.example.net/service/api",\n'
    b'+  "gcp_oauth_auth_url": "https://old.example.org/%zz",\n'
    b'+  "gcp_oauth_client_secret": "********",\n'
    b'+  "note": "api.new.example.net"\n'
    b'+}\n'
    b'\\ No newline at end of file\n')
WARNING = b'Error parsing URL: parse "https://old.example.org/%zz": invalid URL escape "%zz"\n'



def normal(secret):
    """A file in the normal form, eleven lines, the secret's line in the middle."""
    lines = [b'  "a%d": %d' % (i, i) for i in range(4)]
    lines.append(b'  "gcp_oauth_client_secret": "' + secret + b'"')
    lines += [b'  "z%d": %d' % (i, i) for i in range(4)]
    return b"{\n" + b",\n".join(lines) + b"\n}"


CASES = [
    dict(name="one line, escaped secret name, secret inside another value, a warning",
         input=ONE_LINE, args=ARGS, stdout=ONE_LINE_DIFF + WARNING, status=3, output=None),
    dict(name="only the secret changes: its line is removed and added, masked, with three lines"
              " of context on either side",
         input=normal(b"OLDsecretAAA111"), args=ARGS[:2] + ["https://h", "id", "example"],
         stdout=(b'--- config.json\n+++ config.json\n@@ -3,7 +3,7 @@\n'
                 b'   "a1": 1,\n   "a2": 2,\n   "a3": 3,\n'
                 b'-  "gcp_oauth_client_secret": "********",\n'
                 b'+  "gcp_oauth_client_secret": "********",\n'
                 b'   "z0": 0,\n   "z1": 1,\n   "z2": 2,\n'),
         status=0, output=None),
    dict(name="nothing would change: no diff lines", input=normal(b"example"),
         args=ARGS[:2] + ["https://h", "id", "example"], stdout=b"", status=0, output=None),
    dict(name="a file the tool refuses", input=b'{"gcp_oauth_client_secret": "OLD", nope}',
         args=ARGS, stdout=b"Error unmarshalling JSON: invalid character 'n' looking for "
                           b"beginning of object key string\n", status=1, output=None),
    dict(name="--diff alone", input=ONE_LINE, args=["--diff"], stdout=USAGE, status=2,
         output=None),
    dict(name="--diff with three arguments", input=ONE_LINE, args=ARGS[:4], stdout=USAGE,
         status=2, output=None),
    dict(name="--diff with an empty id", input=ONE_LINE,
         args=["--diff", "{config}", "https://h", "", "s"],
         stdout=b"Error in arguments: accessKeyId must not be empty\n", status=2, output=None),
    dict(name="--diff of a missing file", input=None, args=ARGS,
         stdout=b"Error reading file: open config.json: {ENOENT}\n", status=1, output=None),
]
