// What --help and --version print, besides the usage line (the version and where the documents
// are come from the build, in app/version.h).
#pragma once

#include <string_view>

#include "app/version.h"

namespace kestrelle {

constexpr std::string_view kProgramName = "kestrelle";

// After the usage line: what a run does and what its exit status tells a script, up to the label
// of where to read more.
constexpr std::string_view kHelpText =
    "\n"
    "Rewrites the JSON configuration file at configFilePath: moves the endpoints\n"
    "gcp_base_url, gcp_oauth_auth_url and gcp_oauth_token_url onto apiDomain, a URL\n"
    "with its scheme (https://api.example.com), stores accessKeyId and\n"
    "secretAccessKey as gcp_oauth_client_id and gcp_oauth_client_secret, and writes\n"
    "the file back with its members sorted by name. A secretAccessKey of - is read\n"
    "from standard input. A file that would not change is left untouched.\n"
    "\n"
    "kestrelle --diff configFilePath apiDomain accessKeyId secretAccessKey\n"
    "does all of that but the write: it prints a unified diff of the file against\n"
    "the new text, with every string under gcp_oauth_client_secret shown as\n"
    "\"********\", then the warning lines, and ends with the status the run would\n"
    "give. No diff lines: the file would not change. The file is only read.\n"
    "\n"
    "Exit status:\n"
    "  0  the file holds the new document; nothing was printed\n"
    "  1  a failure line was printed; the file was not written\n"
    "  2  the usage line, or an error in the arguments\n"
    "  3  the file holds the new document; warning lines were printed\n"
    "\n"
    "More:";

}  // namespace kestrelle
