// kestrelle CONFIG DOMAIN ID SECRET: moves a service client's endpoints onto a new API domain and
// stores a new OAuth client id and secret, rewriting the configuration file in place.
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/messages.h"
#include "app/run.h"
#include "document/document.h"
#include "host/host.h"

namespace {

// Where the secret access key stands among the arguments; one further on after --diff.
constexpr std::size_t kSecretArgument = 4;
constexpr std::string_view kDiffOption = "--diff";

}  // namespace

int main(int argc, char** argv) {
  kestrelle::host::prepareProcess();
  try {
    std::vector<std::string> arguments = kestrelle::host::commandLineArguments(argc, argv);
    // Other users can list the processes with their arguments: the secret leaves that list as soon
    // as it has been taken.
    const bool preview = arguments.size() > 1 && arguments[1] == kDiffOption;
    kestrelle::host::concealArgument(argc, argv, kSecretArgument + (preview ? 1 : 0));
    return kestrelle::run(std::move(arguments));
  } catch (const std::bad_alloc&) {
    // Only the arguments themselves can meet this here: every stage of the run reports its own.
    kestrelle::printLine({"Error in arguments:", kestrelle::kOutOfMemoryText});
    return kestrelle::kExitUsage;
  }
}
