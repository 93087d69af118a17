// Inputs copied into heap buffers of exactly their size, so that AddressSanitizer reports a read
// one byte past the end; the buffer lives as long as the parsed document that views it.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

#include "document/document.h"

namespace kestrelle::testing {

struct ParsedExactly {
  std::unique_ptr<char[]> buffer;
  Result<JsonDocument> result;
};

inline ParsedExactly parseExactly(std::string_view input) {
  std::unique_ptr<char[]> buffer(new char[input.size()]);
  if (!input.empty()) std::memcpy(buffer.get(), input.data(), input.size());
  Result<JsonDocument> result = parseDocument({buffer.get(), input.size()});
  return {std::move(buffer), std::move(result)};
}

}  // namespace kestrelle::testing
