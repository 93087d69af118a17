#include "run.h"

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "diff.h"
#include "document/document.h"
#include "help.h"
#include "host/host.h"
#include "messages.h"
#include "update/update.h"

namespace kestrelle {
namespace {

constexpr std::string_view kUsageLine =
    "Usage: kestrelle <configFilePath> <apiDomain> <accessKeyId> <secretAccessKey>";
constexpr std::string_view kEmptyArgumentLabel = "Error in arguments:";
constexpr std::string_view kReadingLabel = "Error reading file:";
constexpr std::string_view kUnmarshallingLabel = "Error unmarshalling JSON:";
constexpr std::string_view kMarshallingLabel = "Error marshalling JSON:";
constexpr std::string_view kWritingLabel = "Error writing file:";
constexpr std::string_view kSecretFromStandardInput = "-";
constexpr std::string_view kDiffOption = "--diff";

// The tree and the output buffer take their memory where the file's bytes lie, from the host's
// large buffers: filling fresh memory page by page is much of what a run costs.
constexpr MemorySource kHostMemory{host::allocateLargeBuffer, host::releaseLargeBuffer,
                                   host::shrinkLargeBuffer, host::extendLargeBuffer};

}  // namespace

int run(std::vector<std::string> arguments) {
  // Asked alone, these answer and end well; with anything else they are too few arguments.
  if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h")) {
    printLine({kUsageLine});
    printLine({kHelpText, kReadmeAddress});
    return kExitSuccess;
  }
  if (arguments.size() == 2 && arguments[1] == "--version") {
    printLine({kProgramName, kVersion});
    return kExitSuccess;
  }
  // --diff before the usual arguments: the same run up to the write, which it shows instead.
  const bool preview = arguments.size() > 1 && arguments[1] == kDiffOption;
  if (preview) arguments.erase(arguments.begin() + 1);
  if (arguments.size() < 5) {
    printLine({kUsageLine});
    return kExitUsage;
  }
  const std::string& configFilePath = arguments[1];

  // An empty value would silently blank the endpoints or the credentials; say which one it is.
  auto emptyArgument = [](std::string_view name) {
    const std::string reason = std::string(name) + " must not be empty";
    printLine({kEmptyArgumentLabel, reason});
    return kExitUsage;
  };
  if (arguments[2].empty()) return emptyArgument("apiDomain");
  if (arguments[3].empty()) return emptyArgument("accessKeyId");
  // "-" keeps the secret off the command line, where other users could list it.
  if (arguments[4] == kSecretFromStandardInput) {
    Result<std::string> secret = host::readSecretFromStandardInput();
    if (!secret) {
      printLine({kEmptyArgumentLabel, secret.failure()});
      return kExitUsage;
    }
    arguments[4] = std::move(secret.value());
  }
  if (arguments[4].empty()) return emptyArgument("secretAccessKey");
  const UpdateArguments update{arguments[2], arguments[3], arguments[4]};

  Result<host::ConfigFile> file = host::openConfigFile(configFilePath);
  if (!file) {
    printLine({kReadingLabel, file.failure()});
    return kExitFailure;
  }

  Result<JsonDocument> config = parseDocument(file.value().contents.view(), &kHostMemory);
  if (!config) {
    printLine({kUnmarshallingLabel, config.failure()});
    return kExitFailure;
  }

  // The new values are the only memory the update stage takes; without it there is no new
  // document to write.
  WarningLines warnings;
  try {
    warnings = runUpdateStage(config.value(), update);
  } catch (const std::bad_alloc&) {
    printLine({kMarshallingLabel, kOutOfMemoryText});
    return kExitFailure;
  }
  if (preview) {
    Result<std::string> diff = previewDiff(file.value(), config.value().root());
    if (diff) host::writeToStandardOutput(diff.value());
    for (const std::string& line : warnings) printLine({line});
    if (!diff) {
      printLine({kMarshallingLabel, diff.failure()});
      return kExitFailure;
    }
    return warnings.empty() ? kExitSuccess : kExitWarnings;
  }
  for (const std::string& line : warnings) printLine({line});

  // The document is formatted straight into the file's replacement, piece by piece, so that the
  // new text is never held whole beside the old one and the tree. A failure to format gives up
  // the replacement before the file changes. (The reader's tree cannot make the writer fail, so
  // a write failure is never reported in the place of a format failure.)
  Result<void> updatedData{};
  auto format = [&](host::ContentSink sink) {
    updatedData = formatDocumentTo(config.value().root(), sink, &kHostMemory);
    return updatedData.ok();
  };
  Result<void> written = host::replaceConfigFile(file.value(), format);
  if (!updatedData) {
    printLine({kMarshallingLabel, updatedData.failure()});
    return kExitFailure;
  }
  if (!written) {
    printLine({kWritingLabel, written.failure()});
    return kExitFailure;
  }
  return warnings.empty() ? kExitSuccess : kExitWarnings;
}

}  // namespace kestrelle
