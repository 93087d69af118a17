// The run of the tool from its arguments to its exit status.
#pragma once

#include <string>
#include <vector>

namespace kestrelle {

// Exit statuses: the run printed nothing; it printed a failure or warning line; its arguments
// were unusable.
constexpr int kExitSuccess = 0;
constexpr int kExitReported = 1;
constexpr int kExitUsage = 2;

// `arguments` holds the program name first, as the host gives it. A secret access key of "-" is
// read from standard input.
int run(std::vector<std::string> arguments);

}  // namespace kestrelle
