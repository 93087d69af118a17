// The update stage: what the tool changes in the configuration document.
#pragma once

#include <string_view>

#include "document/document.h"

namespace kestrelle {

struct UpdateArguments {
  std::string_view apiDomain;
  std::string_view accessKeyId;
  std::string_view secretAccessKey;
};

// Changes member values of the document in place; prints its own warning lines and never ends
// the run.
void runUpdateStage(JsonDocument& config, const UpdateArguments& arguments);

}  // namespace kestrelle
