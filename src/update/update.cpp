#include "update/update.h"

#include <string>
#include <utility>
#include <vector>

#include "update/endpoint.h"

namespace kestrelle {
namespace {

constexpr std::string_view kBaseUrlKey = "gcp_base_url";
constexpr std::string_view kAuthUrlKey = "gcp_oauth_auth_url";
constexpr std::string_view kTokenUrlKey = "gcp_oauth_token_url";
constexpr std::string_view kClientIdKey = "gcp_oauth_client_id";

constexpr std::string_view kUnsupportedTypeStart = "Unsupported type for key '";
constexpr std::string_view kUnsupportedTypeEnd = "'";

// An endpoint member's text moved onto `newDomain`; the value itself when nothing changed.
JsonValue rewrittenUrl(JsonDocument& document, const JsonValue& current, std::string_view newDomain,
                       WarningLines& warnings, Secrecy secrecy) {
  std::string decoded;
  const std::string_view currentUrl = stringText(current, decoded);
  const std::string rewritten = replaceJsonUrlValue(currentUrl, newDomain, warnings, secrecy);
  return rewritten == currentUrl ? current : document.makeString(rewritten);
}

}  // namespace

bool isEndpointKey(std::string_view name) {
  return name.starts_with(kBaseUrlKey) || name.starts_with(kAuthUrlKey) ||
         name.starts_with(kTokenUrlKey);
}

void updateMap(JsonDocument& document, JsonObject object, std::string_view value,
               WarningLines& warnings, Secrecy secrecy) {
  // One copy of the value serves every member that takes it as it is.
  const JsonValue replacement = document.makeString(value);
  // Objects nest as deep as the reader allows, so the walk keeps its own stack: for each open
  // object, the next member to visit and the end of its members. Members are visited in name
  // order, each nested object as soon as its member is reached.
  struct Frame {
    JsonMember* next;
    JsonMember* end;
  };
  std::vector<Frame> open;
  open.push_back({object.members().data(), object.members().data() + object.size()});
  while (!open.empty()) {
    Frame& top = open.back();
    if (top.next == top.end) {
      open.pop_back();
      continue;
    }
    JsonMember& member = *top.next++;
    const JsonValue& current = member.value();
    if (current.isString()) {
      member.setValue(isEndpointKey(member.name())
                          ? rewrittenUrl(document, current, value, warnings, secrecy)
                          : replacement);
    } else if (current.isObject()) {
      const JsonObject nested = current.asObject();
      if (nested.size() != 0) {
        open.push_back({nested.members().data(), nested.members().data() + nested.size()});
      }
    }
  }
}

void updateConfig(JsonDocument& config, std::string_view key, std::string_view value,
                  WarningLines& warnings, Secrecy secrecy) {
  if (!config.root().isObject()) return;
  JsonMember* member = config.root().asObject().findMember(key);
  if (member == nullptr) return;
  const JsonValue& current = member->value();
  if (current.isString()) {
    member->setValue(isEndpointKey(key) ? rewrittenUrl(config, current, value, warnings, secrecy)
                                        : config.makeString(value));
  } else if (current.isObject()) {
    updateMap(config, current.asObject(), value, warnings, secrecy);
  } else {
    std::string line(kUnsupportedTypeStart);
    line += key;
    line += kUnsupportedTypeEnd;
    warnings.push_back(std::move(line));
  }
}

WarningLines runUpdateStage(JsonDocument& config, const UpdateArguments& arguments) {
  WarningLines warnings;
  updateConfig(config, kBaseUrlKey, arguments.apiDomain, warnings);
  updateConfig(config, kAuthUrlKey, arguments.apiDomain, warnings);
  updateConfig(config, kTokenUrlKey, arguments.apiDomain, warnings);
  updateConfig(config, kClientIdKey, arguments.accessKeyId, warnings);
  updateConfig(config, kClientSecretKey, arguments.secretAccessKey, warnings, Secrecy::secret);
  return warnings;
}

}  // namespace kestrelle
