#include "run.h"

#include <string_view>

#include "document/document.h"
#include "host/host.h"
#include "messages.h"
#include "update.h"

namespace kestrelle {
namespace {

constexpr std::string_view kUsageLine =
    "Usage: kestrelle <configFilePath> <apiDomain> <accessKeyId> <secretAccessKey>";
constexpr std::string_view kEmptyArgumentLabel = "Error in arguments:";
constexpr std::string_view kReadingLabel = "Error reading file:";
constexpr std::string_view kUnmarshallingLabel = "Error unmarshalling JSON:";
constexpr std::string_view kMarshallingLabel = "Error marshalling JSON:";
constexpr std::string_view kWritingLabel = "Error writing file:";

int statusAfterRun() {
  return anyLinePrinted() ? kExitReported : kExitSuccess;
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
  if (arguments.size() < 5) {
    printLine({kUsageLine});
    return kExitUsage;
  }
  const std::string& configFilePath = arguments[1];
  const UpdateArguments update{arguments[2], arguments[3], arguments[4]};

  // An empty value would silently blank the endpoints or the credentials; say which one it is.
  const std::pair<std::string_view, std::string_view> required[] = {
      {"apiDomain", update.apiDomain},
      {"accessKeyId", update.accessKeyId},
      {"secretAccessKey", update.secretAccessKey}};
  for (const auto& [name, value] : required) {
    if (value.empty()) {
      const std::string reason = std::string(name) + " must not be empty";
      printLine({kEmptyArgumentLabel, reason});
      return kExitUsage;
    }
  }

  Result<host::FileContents> data = host::readWholeFile(configFilePath);
  if (!data) {
    printLine({kReadingLabel, data.failure()});
    return statusAfterRun();
  }

  Result<JsonDocument> config = parseDocument(data.value().view());
  if (!config) {
    printLine({kUnmarshallingLabel, config.failure()});
    return statusAfterRun();
  }

  runUpdateStage(config.value(), update);

  Result<std::string> updatedData = formatDocument(config.value().root());
  if (!updatedData) {
    printLine({kMarshallingLabel, updatedData.failure()});
    return statusAfterRun();
  }

  Result<void> written = host::replaceFileContents(configFilePath, updatedData.value());
  if (!written) printLine({kWritingLabel, written.failure()});
  return statusAfterRun();
}

}  // namespace kestrelle
