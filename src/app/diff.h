// --diff: what a run would do to the file, shown as a unified diff in which the secrets are
// masked, without writing anything.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "document/document.h"
#include "host/host.h"

namespace kestrelle {

// The unified diff of `before` against `after` with three lines of context, headed by
// "--- <path>" and "+++ <path>", that patch applies to `before`; empty when the texts are equal.
// Lines are compared as they are; each is printed with every string under the secret member
// written as "********". A text that does not end in a line feed says so after its last line.
std::string maskedUnifiedDiff(std::string_view path, std::string_view before,
                              std::string_view after);

// The masked diff of the file's bytes against the text the run would write for `root`, or the
// failure to make that text. The file is only read.
Result<std::string> previewDiff(const host::ConfigFile& file, const JsonValue& root);

}  // namespace kestrelle
