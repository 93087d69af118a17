"""The update stage: which members change and how, endpoint rewriting in the file, the lines it
prints, and the secret and passwords that no line may show."""
import json

DOMAIN = "https://api.example.com"
# Realistic secret access keys of 40 random characters. The first parses as a relative URL
# reference; the others do not (a colon in the first segment, a bad escape, a blank in a host).
SECRET = "Zq8vN3xR7tK2mW9pL4sH6yB1cF5dG0jE8nU3aV7i"
FAILING_SECRETS = [
    "4hT9:qW2eR7yU1iO5pA3sD8fG6hJ0kL4zX9cV2bN",
    "mK3%xQ8wE5rT1yU7iO2pA9sD4fG6hJ0kL3zX8cV5",
    "pY7nB2vC://x5zL9kJ4hG1fD6sA3 qW8eR0tY7uI",
]
ARGS = ["{config}", DOMAIN, "id", SECRET]
HIDDEN = (b"Error parsing new domain URL: the secret access key is not a valid URL "
          b"(its text is not shown)\n")


def text(value):
    """A string as the writer puts it in the file (the inputs here are ASCII)."""
    out = []
    for ch in value:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif ord(ch) < 0x20 or ch in "<>&":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def written(value, depth=0):
    """The writer's normal form of a small document: members sorted by name, two blanks a level."""
    inner = "  " * (depth + 1)
    if isinstance(value, dict):
        if not value:
            return "{}"
        names = sorted(value, key=lambda name: name.encode())
        items = [f"{inner}{text(n)}: {written(value[n], depth + 1)}" for n in names]
        return "{\n" + ",\n".join(items) + "\n" + "  " * depth + "}"
    if isinstance(value, list):
        if not value:
            return "[]"
        items = [inner + written(v, depth + 1) for v in value]
        return "[\n" + ",\n".join(items) + "\n" + "  " * depth + "]"
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return text(value)


def case(name, before, after, stdout=b"", args=ARGS, **extra):
    """A row whose file holds `before` and is written back as `after`; the update stage prints only
    warnings, so the status is 3 when it printed anything and 0 otherwise."""
    return dict(name=name, input=json.dumps(before).encode(), args=args, stdout=stdout,
                status=3 if stdout else 0, output=written(after).encode(), **extra)


def unsupported(key):
    return b"Unsupported type for key '" + key.encode() + b"'\n"


def deep_under(key, levels):
    """`key` holding objects nested until `levels` objects are open, the top-level one included;
    the innermost holds an endpoint URL and a plain string."""
    chain = levels - 2
    before = (b'{"' + key.encode() + b'":' + b'{"a":' * chain +
              b'{"gcp_base_url":"https://old.example.org/p","k":"v"}' + b"}" * (chain + 1))
    lines = ["{", f'  "{key}": {{']
    for level in range(2, levels):
        lines.append("  " * level + '"a": {')
    lines.append("  " * levels + f'"gcp_base_url": "{DOMAIN}/p",')
    lines.append("  " * levels + f'"k": {text(DOMAIN)}')
    for level in range(levels - 1, 0, -1):
        lines.append("  " * level + "}")
    lines.append("}")
    return before, "\n".join(lines).encode()


FIVE = {
    "gcp_base_url": "https://old.example.org/service/api?v=2#top",
    "gcp_oauth_auth_url": "https://old.example.org/oauth/authorize",
    "gcp_oauth_token_url": "https://user:pw@old.example.org:8443/oauth/token",
    "gcp_oauth_client_id": "old-id",
    "gcp_oauth_client_secret": "old-secret",
    "timeout": 30,
    "gcp_base_url_backup": "https://old.example.org/backup",
    "GCP_BASE_URL": "https://old.example.org/upper",
}

NESTED = {
    "gcp_oauth_client_id": {
        "gcp_base_url": "https://old.example.org/by-id",
        "label": "x",
    },
    "gcp_oauth_client_secret": {
        "region": "eu",
        "gcp_base_url_backup": "https://old.example.org/b?x=1",
        "GCP_BASE_URL": "https://old.example.org/upper",
        "deeper": {"gcp_oauth_token_url_alt": "//old.example.org/t", "name": "n", "empty": {}},
        "retries": 3, "on": True, "none": None,
        "hosts": ["https://old.example.org", {"gcp_base_url": "https://old.example.org/in-array"}],
    },
    "gcp_oauth_auth_url": {},
}

UNPARSABLE = {"gcp_base_url": "192.0.2.10:8443/x",
              "gcp_oauth_auth_url": "https://old.example.org/a#%zz",
              "gcp_oauth_token_url": "https://old.example.org/t\tu"}

# Every line the update stage prints, in one file.
EVERY_LINE = {
    "gcp_base_url": "https://admin:hunter2@old example.org/x",
    "gcp_oauth_auth_url": {"gcp_oauth_auth_url": "https://old.example.org/a", "note": "n"},
    "gcp_oauth_token_url": None,
    "gcp_oauth_client_id": {"gcp_base_url": "https://old.example.org/b"},
    "gcp_oauth_client_secret": {"gcp_base_url": "https://old.example.org/c",
                                "inner": {"token": "t"}},
}
EVERY_LINE_ARGS = ["{config}", "https://admin:hunter2@api.example.com:port", "9:id"]
EVERY_LINE_STDOUT = (
    b'Error parsing URL: parse "https://admin:xxxxx@old example.org/x": '
    b'invalid character " " in host name\n'
    b'Error parsing new domain URL: parse "https://admin:xxxxx@api.example.com:port": '
    b'invalid port ":port" after host\n'
    + unsupported("gcp_oauth_token_url") +
    b'Error parsing new domain URL: parse "9:id": first path segment in URL cannot contain colon\n')


def every_line_after(secret, rewritten_c):
    after = json.loads(json.dumps(EVERY_LINE))
    after["gcp_oauth_auth_url"]["note"] = "https://admin:hunter2@api.example.com:port"
    after["gcp_oauth_client_secret"]["inner"]["token"] = secret
    after["gcp_oauth_client_secret"]["gcp_base_url"] = rewritten_c
    return after


DEEP_BEFORE, DEEP_AFTER = deep_under("gcp_oauth_auth_url", 10000)

# Passwords holding a raw "#", "?" or "/", which end the authority before the at sign.
PASSWORD_CUT_SHORT = {"gcp_base_url": "https://svc:Pw0rd#zz@old.example.org/x",
                      "gcp_oauth_auth_url": "https://svc:Pw?rd@old.example.org/x",
                      "gcp_oauth_token_url": "https://svc:12/P%zz@old.example.org/x"}
PASSWORDS = ["Pw0rd", "Pw?rd", "12/P%zz", "P w:80/d", "pa%zzss", "hunter2"]

CASES = [
    case("the five members: endpoints onto the new domain, id and secret replaced, others left",
         FIVE, dict(FIVE, gcp_base_url=f"{DOMAIN}/service/api?v=2#top",
                    gcp_oauth_auth_url=f"{DOMAIN}/oauth/authorize",
                    gcp_oauth_token_url="https://user:pw@api.example.com/oauth/token",
                    gcp_oauth_client_id="id", gcp_oauth_client_secret=SECRET)),
    case("unsupported kinds: one line per key, in the stage's order; arrays are not entered",
         {"gcp_oauth_client_secret": 12, "gcp_oauth_client_id": True,
          "gcp_oauth_token_url": [{"gcp_base_url": "https://old.example.org/x", "k": "v"}],
          "gcp_oauth_auth_url": False, "gcp_base_url": None},
         {"gcp_oauth_client_secret": 12, "gcp_oauth_client_id": True,
          "gcp_oauth_token_url": [{"gcp_base_url": "https://old.example.org/x", "k": "v"}],
          "gcp_oauth_auth_url": False, "gcp_base_url": None},
         stdout=b"".join(unsupported(k) for k in (
             "gcp_base_url", "gcp_oauth_auth_url", "gcp_oauth_token_url", "gcp_oauth_client_id",
             "gcp_oauth_client_secret"))),
    case("objects under the keys: every string at any depth takes the value, endpoint names "
         "are rewritten with it as the new domain, other kinds stay",
         NESTED,
         {"gcp_oauth_client_id": {"gcp_base_url": "/by-id", "label": "id"},
          "gcp_oauth_client_secret": dict(
              NESTED["gcp_oauth_client_secret"], region=SECRET,
              gcp_base_url_backup="/b?x=1", GCP_BASE_URL=SECRET,
              deeper={"gcp_oauth_token_url_alt": "/t", "name": SECRET, "empty": {}}),
          "gcp_oauth_auth_url": {}}),
    case("current values that do not parse keep their text; the new domain is not parsed for them",
         UNPARSABLE, UNPARSABLE,
         stdout=b'Error parsing URL: parse "192.0.2.10:8443/x": first path segment in URL cannot '
                b'contain colon\n'
                b'Error parsing URL: parse "https://old.example.org/a#%zz": invalid URL escape '
                b'"%zz"\n'
                b'Error parsing URL: parse "https://old.example.org/t\\tu": kestrelle/url: '
                b'invalid control character in URL\n',
         args=["{config}", "192.0.2.10:8443", "id", SECRET]),
    case("a new domain that does not parse: one line per endpoint string that parses, in the "
         "walk's order; other nested strings still take it",
         {"gcp_base_url": {"z": "old", "gcp_oauth_auth_url_x": "https://old.example.org/1",
                           "a": {"gcp_base_url": "https://old.example.org/2"}},
          "gcp_oauth_token_url": "https://old.example.org/3"},
         {"gcp_base_url": {"z": "192.0.2.10:8443",
                           "gcp_oauth_auth_url_x": "https://old.example.org/1",
                           "a": {"gcp_base_url": "https://old.example.org/2"}},
          "gcp_oauth_token_url": "https://old.example.org/3"},
         stdout=b'Error parsing new domain URL: parse "192.0.2.10:8443": first path segment in '
                b'URL cannot contain colon\n' * 3,
         args=["{config}", "192.0.2.10:8443", "id", SECRET]),
    case("endpoint values of every shape",
         {"gcp_base_url": "", "gcp_oauth_auth_url": "urn:example:item",
          "gcp_oauth_token_url": {"gcp_base_url_1": "*", "gcp_base_url_2": "a%3Ab c",
                                  "gcp_base_url_3": "https://a!b@old.example.org/caf\u00e9#a b",
                                  "gcp_base_url_4": "https://old.example.org/a%2fb?q=1 2&r"}},
         {"gcp_base_url": "https://api.example.com", "gcp_oauth_auth_url": "https:example:item",
          "gcp_oauth_token_url": {"gcp_base_url_1": "https://api.example.com/*",
                                  "gcp_base_url_2": "https://api.example.com/a:b%20c",
                                  "gcp_base_url_3": "https://a%21b@api.example.com/caf%C3%A9#a%20b",
                                  "gcp_base_url_4": "https://api.example.com/a%2fb?q=1 2&r"}}),
    case("a bare host name as the new domain has no scheme and no host",
         {"gcp_base_url": "https://old.example.org/p?a=1#f", "gcp_oauth_auth_url": "a%3Ab c"},
         {"gcp_base_url": "/p?a=1#f", "gcp_oauth_auth_url": "./a:b%20c"},
         args=["{config}", "api.example.com", "id", SECRET]),
    case("the new domain gives its scheme and host with port, as written; nothing else of it",
         {"gcp_base_url": "https://old.example.org:1/x"},
         {"gcp_base_url": "https://API.Example.COM:8443/x"},
         args=["{config}", "HTTPS://who:pw@API.Example.COM:8443/base?q#f", "id", SECRET]),
    case("a password is masked in both lines, and so is an escape in it; a port outside it is not",
         {"gcp_base_url": "https://user:pa%zzss@old.example.org/x",
          "gcp_oauth_auth_url": "https://user:pass@old.example.org/x"},
         {"gcp_base_url": "https://user:pa%zzss@old.example.org/x",
          "gcp_oauth_auth_url": "https://user:pass@old.example.org/x"},
         stdout=b'Error parsing URL: parse "https://user:xxxxx@old.example.org/x": invalid URL '
                b'escape "xxxxx"\n'
                b'Error parsing new domain URL: parse "https://a:xxxxx@[::1]x": invalid port "x" '
                b'after host\n',
         args=["{config}", "https://a:b@[::1]x", "id", SECRET]),
    case("a raw '#', '?' or '/' in a password ends the authority early; the password still runs "
         "up to the at sign, and the port or escape the reason quotes from it is masked",
         PASSWORD_CUT_SHORT, PASSWORD_CUT_SHORT,
         stdout=b'Error parsing URL: parse "https://svc:xxxxx": invalid port "xxxxx" after host\n'
                b'Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": invalid port '
                b'"xxxxx" after host\n'
                b'Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": invalid URL '
                b'escape "xxxxx"\n'),
    case("a new domain whose password holds a raw '#' shows the quoted text up to the '#' only",
         {"gcp_base_url": "https://old.example.org/x"}, {"gcp_base_url": "https://old.example.org/x"},
         stdout=b'Error parsing new domain URL: parse "https://svc:xxxxx": invalid port "xxxxx" '
                b'after host\n',
         args=["{config}", "https://svc:Pw0rd#zz@api.example.com", "id", SECRET]),
    case("a new domain whose password holds a '/' and a blank: the host name character from it "
         "is masked",
         {"gcp_base_url": "https://old.example.org/x"}, {"gcp_base_url": "https://old.example.org/x"},
         stdout=b'Error parsing new domain URL: parse "https://svc:xxxxx@api.example.com": '
                b'invalid character "xxxxx" in host name\n',
         args=["{config}", "https://svc:P w:80/d@api.example.com", "id", SECRET]),
    case("no password: a bracketed host, or no at sign at all, leaves the line as it is",
         {"gcp_base_url": "https://[fe80::1]:port/x@y",
          "gcp_oauth_auth_url": "https://old.example.org:port/x#top"},
         {"gcp_base_url": "https://[fe80::1]:port/x@y",
          "gcp_oauth_auth_url": "https://old.example.org:port/x#top"},
         stdout=b'Error parsing URL: parse "https://[fe80::1]:port/x@y": invalid port ":port" '
                b'after host\n'
                b'Error parsing URL: parse "https://old.example.org:port/x": invalid port ":port" '
                b'after host\n'),
    dict(name="10000 open levels under a key are all reached, on a 1 MiB stack",
         input=DEEP_BEFORE, args=ARGS, stdout=b"", status=0, output=DEEP_AFTER, stack_kib=1024,
         platforms=("posix",)),
]

# The secret access key under every path that prints: none of its lines may show the secret.
for secret in [SECRET] + FAILING_SECRETS:
    parses = secret == SECRET
    CASES += [
        case(f"every update line, secret {secret!r}", EVERY_LINE,
             every_line_after(secret, "/c" if parses else "https://old.example.org/c"),
             stdout=EVERY_LINE_STDOUT + (b"" if parses else HIDDEN),
             args=EVERY_LINE_ARGS + [secret]),
        dict(name=f"usage, secret {secret!r}", input=b"{}", args=["{config}", secret, secret],
             stdout=b"Usage: kestrelle <configFilePath> <apiDomain> <accessKeyId> "
                    b"<secretAccessKey>\n", status=2, output=None),
        dict(name=f"empty argument, secret {secret!r}", input=b"{}",
             args=["{config}", "", "id", secret],
             stdout=b"Error in arguments: apiDomain must not be empty\n", status=2, output=None),
        dict(name=f"missing file, secret {secret!r}", input=None,
             args=["missing.json", DOMAIN, "id", secret],
             stdout=b"Error reading file: open missing.json: {ENOENT}\n", status=1, output=None),
        dict(name=f"file that does not parse, secret {secret!r}", input=b'{"a":}',
             args=["{config}", DOMAIN, "id", secret],
             stdout=b"Error unmarshalling JSON: invalid character '}' looking for beginning of "
                    b"value\n", status=1, output=None),
    ]

for row in CASES:
    for secret in [SECRET] + FAILING_SECRETS + PASSWORDS:
        assert secret.encode() not in row["stdout"], row["name"]
