// The update stage: what the tool changes in the configuration document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"

namespace kestrelle {

// The member that holds the OAuth client secret; whatever lies under it is never shown.
inline constexpr std::string_view kClientSecretKey = "gcp_oauth_client_secret";

// The warning lines of the update stage, in the order they arose, each without its line end.
using WarningLines = std::vector<std::string>;

// Whether a text may appear in a message. The secret access key serves as the new domain for
// endpoint members under gcp_oauth_client_secret and must never be printed.
enum class Secrecy : bool { plain, secret };

struct UpdateArguments {
  std::string_view apiDomain;
  std::string_view accessKeyId;
  std::string_view secretAccessKey;
};

// Changes member values of the document in place and returns its warning lines, in order; it
// never ends the run. Five updateConfig calls, in this order: gcp_base_url, gcp_oauth_auth_url and
// gcp_oauth_token_url with the API domain, gcp_oauth_client_id with the access key id and
// gcp_oauth_client_secret with the secret access key.
WarningLines runUpdateStage(JsonDocument& config, const UpdateArguments& arguments);

// Updates the top-level member `key`, if there is one: a string becomes `value` (an endpoint key's
// string is moved onto `value` as the new domain), an object is walked by updateMap, and any other
// kind adds the line "Unsupported type for key '<key>'" and stays. `secrecy` says whether `value`
// may appear in a message.
void updateConfig(JsonDocument& config, std::string_view key, std::string_view value,
                  WarningLines& warnings, Secrecy secrecy = Secrecy::plain);

// Every string member of `object` and of the objects nested in it, at any depth, becomes `value`,
// or is moved onto `value` as the new domain when its name is an endpoint key. Other kinds, and
// everything inside arrays, stay. Members are only reassigned, never added or removed.
void updateMap(JsonDocument& document, JsonObject object, std::string_view value,
               WarningLines& warnings, Secrecy secrecy = Secrecy::plain);

// A name that begins with gcp_base_url, gcp_oauth_auth_url or gcp_oauth_token_url.
bool isEndpointKey(std::string_view name);

}  // namespace kestrelle
