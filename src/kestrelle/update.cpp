/*
 * Accepts the document and the arguments and leaves both untouched.
 */
#include "update.h"

namespace kestrelle {

void runUpdateStage(JsonDocument& config, const UpdateArguments& arguments) {
  (void)config;
  (void)arguments;
}

}  // namespace kestrelle
