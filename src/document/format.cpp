#include "document.h"

namespace kestrelle {

Result<std::string> formatDocument(const JsonValue& value) {
  (void)value;
  return std::string("null");
}

}  // namespace kestrelle
