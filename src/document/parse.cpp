// Reading a configuration file: pass 1 (validate.cpp) checks every byte and counts the members
// and elements of every container; pass 2 (build.cpp), which runs only on valid input, builds the
// tree into memory sized by those counts.
#include <new>
#include <string>
#include <string_view>

#include "document.h"
#include "grammar.h"

namespace kestrelle {
namespace {

using namespace grammar;

std::string_view topLevelKindWord(unsigned char first) {
  switch (first) {
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

Result<JsonDocument> parseWithinMemory(std::string_view data, const MemorySource* memory) {
  ContainerCounts counts;
  if (Result<void> valid = validateDocument(data, counts); !valid) {
    return Failure{valid.failure()};
  }
  JsonDocument document(memory);
  std::size_t first = 0;
  while (hasClass(static_cast<unsigned char>(data[first]), kWhitespace)) ++first;
  const auto firstByte = static_cast<unsigned char>(data[first]);
  if (firstByte == 'n') return document;
  if (firstByte != '{') {
    return Failure{std::string(kCannotUnmarshal) + std::string(topLevelKindWord(firstByte)) +
                   std::string(kIntoDocumentType)};
  }
  // Every container's members and elements in one block; decoded strings follow as they come.
  document.reserve(static_cast<std::size_t>(counts.members * sizeof(JsonMember) +
                                            counts.elements * sizeof(JsonValue)));
  Result<void> built = buildObject(data.substr(first), counts, document, document.root());
  if (!built) return Failure{built.failure()};
  return document;
}

}  // namespace

Result<JsonDocument> parseDocument(std::string_view data, const MemorySource* memory) {
  // The tree's memory is freed on the way out, so that the failure can still be told.
  try {
    return parseWithinMemory(data, memory);
  } catch (const std::bad_alloc&) {
    return Failure{std::string(kOutOfMemoryText)};
  }
}

}  // namespace kestrelle
