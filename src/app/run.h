// The run of the tool from its arguments to its exit status.
#pragma once

#include <string>
#include <vector>

namespace kestrelle {

// Exit statuses: the file holds the new document and nothing was printed; a failure line ended the
// run and the file was not written; the arguments were unusable; the file holds the new document
// and warning lines were printed.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWarnings = 3;

// `arguments` holds the program name first, as the host gives it. A secret access key of "-" is
// read from standard input.
int run(std::vector<std::string> arguments);

}  // namespace kestrelle
