#include "app/run.h"

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/diff.h"
#include "app/help.h"
#include "app/messages.h"
#include "common/utf8.h"
#include "document/document.h"
#include "host/host.h"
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

// The credentials, by their place among the arguments, in the order they are checked.
struct NamedArgument {
  std::size_t index;
  std::string_view name;
};
constexpr NamedArgument kCredentialArguments[] = {{3, "accessKeyId"}, {4, "secretAccessKey"}};

// The tree and the output buffer take their memory where the file's bytes lie, from the host's
// large buffers: filling fresh memory page by page is much of what a run costs.
constexpr MemorySource kHostMemory{host::allocateLargeBuffer, host::releaseLargeBuffer,
                                   host::shrinkLargeBuffer, host::extendLargeBuffer,
                                   host::kSmallestLargeBuffer};

// Checks the values after the path, reading the secret given as "-" first: nothing when the run
// may go on, else the exit status after the line that says what is wrong.
std::optional<int> checkValues(std::vector<std::string>& arguments) {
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
  // The file stores texts as UTF-8: a byte that no character stands for would be stored as the
  // replacement character, and the client would then fail to authenticate with a value nobody
  // gave it.
  for (const auto& [index, name] : kCredentialArguments) {
    const std::string& text = arguments[index];
    if (!utf8::isWellFormed(text.data(), text.size()) ||
        host::argumentHasUnpairedSurrogate(index)) {
      printLine({kEmptyArgumentLabel, std::string(name) + " is not valid UTF-8"});
      return kExitUsage;
    }
  }
  return std::nullopt;
}

// Writes the updated document over the file: the exit status, after the line that says what went
// wrong or what was left behind.
int writeBack(host::ConfigFile& file, const JsonDocument& config, const WarningLines& warnings) {
  // The document is formatted straight into the file's replacement, piece by piece, so that the
  // new text is never held whole beside the old one and the tree. A failure to format gives up
  // the replacement before the file changes.
  auto format = [&config](host::ContentSink sink) {
    return formatDocumentTo(config.root(), sink, &kHostMemory);
  };
  const host::Replacement replaced = host::replaceConfigFile(file, format);
  switch (replaced.end) {
    case host::Replacement::End::producerFailed:
      printLine({kMarshallingLabel, replaced.text});
      return kExitFailure;
    case host::Replacement::End::failed:
      printLine({kWritingLabel, replaced.text});
      return kExitFailure;
    case host::Replacement::End::replaced:
      break;
  }
  if (!replaced.leftBehind.empty()) {
    printLine({replaced.leftBehind});
    return kExitWarnings;
  }
  return warnings.empty() ? kExitSuccess : kExitWarnings;
}

// Shows what the run would write as a masked diff, then its warning lines: the exit status the
// run would give.
int showPreview(const host::ConfigFile& file, const JsonDocument& config,
                const WarningLines& warnings) {
  Result<std::string> diff = previewDiff(file, config.root());
  if (diff) host::writeToStandardOutput(diff.value());
  for (const std::string& line : warnings) printLine({line});
  if (!diff) {
    printLine({kMarshallingLabel, diff.failure()});
    return kExitFailure;
  }
  return warnings.empty() ? kExitSuccess : kExitWarnings;
}

}  // namespace

int run(std::vector<std::string> arguments) {
  // Asked alone, these answer and end well; with anything else they are too few arguments.
  if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h")) {
    printLine({kUsageLine});
    printLine({kHelpText, kMoreText});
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
  if (std::optional<int> refused = checkValues(arguments)) return *refused;
  const std::string& configFilePath = arguments[1];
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
  if (preview) return showPreview(file.value(), config.value(), warnings);
  for (const std::string& line : warnings) printLine({line});
  return writeBack(file.value(), config.value(), warnings);
}

}  // namespace kestrelle
