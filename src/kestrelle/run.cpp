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

// Formats the document straight into the file's replacement, piece by piece, so that the new
// text is never held whole beside the old one and the tree. A failure to format gives up the
// replacement before the file changes. (The reader's tree cannot make the writer fail, so the
// write is never reported in the place of a format failure.)
class FormattedConfig final : public host::ContentProducer {
 public:
  explicit FormattedConfig(const JsonValue& root) : root_(root) {}

  bool produce(host::ContentSink& sink) override {
    Forward forward(sink);
    formatted_ = formatDocumentTo(root_, forward);
    return formatted_.ok();
  }
  const Result<void>& formatted() const { return formatted_; }

 private:
  struct Forward final : TextSink {
    explicit Forward(host::ContentSink& target) : sink(target) {}
    bool write(std::string_view bytes) override { return sink.write(bytes); }
    host::ContentSink& sink;
  };

  const JsonValue& root_;
  Result<void> formatted_;
};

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

  FormattedConfig updatedData(config.value().root());
  Result<void> written = host::replaceFileContents(configFilePath, updatedData);
  if (!updatedData.formatted()) {
    printLine({kMarshallingLabel, updatedData.formatted().failure()});
    return statusAfterRun();
  }
  if (!written) printLine({kWritingLabel, written.failure()});
  return statusAfterRun();
}

}  // namespace kestrelle
