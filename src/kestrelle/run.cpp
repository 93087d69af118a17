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

// The tree and the output buffer take their memory where the file's bytes lie, from the host's
// large buffers: filling fresh memory page by page is much of what a run costs.
void prepareTreeMemory(void* memory, std::size_t bytes) {
  host::prepareLargeBuffer(memory, bytes, host::PrepareOrder::fromFront);
}
constexpr MemorySource kHostMemory{host::allocateLargeBuffer, host::releaseLargeBuffer,
                                   prepareTreeMemory};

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

  Result<JsonDocument> config = parseDocument(data.value().view(), &kHostMemory);
  if (!config) {
    printLine({kUnmarshallingLabel, config.failure()});
    return statusAfterRun();
  }

  runUpdateStage(config.value(), update);

  // The document is formatted straight into the file's replacement, piece by piece, so that the
  // new text is never held whole beside the old one and the tree. A failure to format gives up
  // the replacement before the file changes. (The reader's tree cannot make the writer fail, so
  // a write failure is never reported in the place of a format failure.)
  Result<void> updatedData{};
  auto format = [&](host::ContentSink sink) {
    updatedData = formatDocumentTo(config.value().root(), sink, &kHostMemory);
    return updatedData.ok();
  };
  Result<void> written = host::replaceFileContents(configFilePath, format);
  if (!updatedData) {
    printLine({kMarshallingLabel, updatedData.failure()});
    return statusAfterRun();
  }
  if (!written) printLine({kWritingLabel, written.failure()});
  return statusAfterRun();
}

}  // namespace kestrelle
