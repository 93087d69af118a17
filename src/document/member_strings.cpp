// Finding the strings held under a top-level member in a file's own bytes, for a preview that
// must hide them however the file spells them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "document/grammar.h"

namespace kestrelle {
namespace {

// The offset of the quote that closes the string whose opening quote is at `open`; the reader
// has checked that there is one.
std::size_t closingQuote(std::string_view data, std::size_t open) {
  std::size_t at = open + 1;
  while (data[at] != '"') at += data[at] == '\\' ? 2 : 1;
  return at;
}

bool decodesTo(std::string_view raw, std::string_view name) {
  if (raw.find('\\') == std::string_view::npos) return raw == name;
  std::string decoded(grammar::decodedRoom(raw.size()), '\0');
  decoded.resize(grammar::decodeCheckedString(raw, decoded.data()));
  return decoded == name;
}

}  // namespace

std::vector<TextRange> stringsUnderMember(std::string_view data, std::string_view name) {
  std::vector<TextRange> found;
  // For each open container, whether it is an object; the walk keeps its own stack, as deep as
  // the reader allowed.
  std::vector<bool> inObject;
  bool expectName = false;
  // Whether the current top-level member has the name; its value runs to the comma or the brace
  // that ends the member at the first level again.
  bool underMember = false;
  bool nameMatches = false;
  for (std::size_t at = 0; at < data.size(); ++at) {
    switch (data[at]) {
      case '"': {
        const std::size_t close = closingQuote(data, at);
        if (expectName) {
          expectName = false;
          if (inObject.size() == 1) {
            nameMatches = decodesTo(data.substr(at + 1, close - at - 1), name);
          }
        } else if (underMember) {
          found.push_back({at, close + 1 - at});
        }
        at = close;
        break;
      }
      case ':':
        if (inObject.size() == 1) underMember = nameMatches;
        break;
      case '{':
        inObject.push_back(true);
        expectName = true;
        break;
      case '[':
        inObject.push_back(false);
        break;
      case '}':
      case ']':
        // A closed container is a value: a comma or a closing bracket comes next.
        inObject.pop_back();
        expectName = false;
        if (inObject.empty()) underMember = false;
        break;
      case ',':
        expectName = !inObject.empty() && inObject.back();
        if (inObject.size() == 1) underMember = false;
        break;
      default:
        break;
    }
  }
  return found;
}

}  // namespace kestrelle
