// Reading a configuration file: a file whose top level is an object (nearly every one) is read in
// one pass that checks and builds together (build.cpp); any other file, and one that pass
// refuses, goes to the validator (validate.cpp), which names what is wrong.
#include <new>
#include <string>
#include <string_view>

#include "document/document.h"
#include "document/grammar.h"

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

bool isBlank(char byte) {
  return hasClass(static_cast<unsigned char>(byte), kWhitespace);
}

// Any text but an object at the top level: a failure, or null.
Result<JsonDocument> parseOther(std::string_view data, const MemorySource* memory) {
  if (Result<void> valid = validateDocument(data); !valid) return Failure{valid.failure()};
  std::size_t first = 0;
  while (isBlank(data[first])) ++first;
  const auto firstByte = static_cast<unsigned char>(data[first]);
  if (firstByte == 'n') return JsonDocument(memory);
  // The one pass refused what the validator takes: they disagree on the grammar.
  if (firstByte == '{') return Failure{std::string(kReadersDisagreeText)};
  return Failure{std::string(kCannotUnmarshal) + std::string(topLevelKindWord(firstByte)) +
                 std::string(kIntoDocumentType)};
}

Result<JsonDocument> parseWithinMemory(std::string_view data, const MemorySource* memory) {
  std::size_t first = 0;
  while (first < data.size() && isBlank(data[first])) ++first;
  std::size_t end = data.size();
  while (end > first && isBlank(data[end - 1])) --end;
  if (end - first < 2 || data[first] != '{' || data[end - 1] != '}') {
    return parseOther(data, memory);
  }
  try {
    JsonDocument document(memory);
    Result<bool> read = readObject(data.substr(first, end - first), document);
    if (!read) return Failure{read.failure()};
    if (read.value()) return document;
  } catch (const std::bad_alloc&) {
    // What is wrong with the text, if anything, comes before the memory it ran out of.
    if (Result<void> valid = validateDocument(data); !valid) return Failure{valid.failure()};
    throw;
  }
  return parseOther(data, memory);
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
