// Inputs copied into heap buffers of exactly their size, so that AddressSanitizer reports a read
// one byte past the end; the buffer lives as long as the parsed document that views it.
#pragma once

#include <string_view>

#include "document/document.h"
#include "exact_copy.h"

namespace kestrelle::testing {

struct ParsedExactly {
  ExactCopy buffer;
  Result<JsonDocument> result;
};

inline ParsedExactly parseExactly(std::string_view input) {
  ExactCopy buffer(input);
  Result<JsonDocument> result = parseDocument(buffer.view());
  return {std::move(buffer), std::move(result)};
}

}  // namespace kestrelle::testing
