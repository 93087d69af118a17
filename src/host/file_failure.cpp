/*
 * Builds one-line failure texts for file operations, escaping control bytes in the path but taking
 * operation and text as given.
 */
#include "host/file_failure.h"

#include <utility>

namespace kestrelle::host {

std::string displayPath(std::string_view path) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string shown;
  shown.reserve(path.size());
  for (const char c : path) {
    // Unsigned, so that bytes from 0x80 up never compare as negative; 0x1B fails the test below
    // and shows as \x1b.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      shown += "\\x";
      shown += kHexDigits[byte >> 4];
      shown += kHexDigits[byte & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

Failure fileFailure(std::string_view operation, std::string_view path, std::string_view text) {
  std::string line(operation);
  line += ' ';
  line += displayPath(path);
  line += ": ";
  line += text;
  return Failure{std::move(line)};
}

}  // namespace kestrelle::host
