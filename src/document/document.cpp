/*
 * Looks up object members by name and builds strings, arrays and objects in a document's arena.
 * The makers copy the handles they are given, not what those point to, so nested values must
 * already live long enough. Lookup is a binary search, which relies on the sorted, unique names
 * that makeObject produces.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "document/arena.h"
#include "document/document.h"
#include "document/grammar.h"

namespace kestrelle {

JsonMember* JsonObject::findMember(std::string_view name) const {
  JsonMember* end = members_ + size_;
  JsonMember* found = std::lower_bound(
      members_, end, name,
      [](const JsonMember& member, std::string_view wanted) { return member.name() < wanted; });
  // The search yields the first name not less than the wanted one: among "a" and "c", "b" lands on
  // "c" and must be rejected.
  if (found == end || found->name() != name) return nullptr;
  return found;
}

const JsonValue* JsonObject::find(std::string_view name) const {
  const JsonMember* member = findMember(name);
  return member == nullptr ? nullptr : &member->value();
}

Arena& arenaOf(JsonDocument& document) {
  return *document.arena_;
}

JsonDocument::JsonDocument(const MemorySource* memory) : arena_(std::make_unique<Arena>(memory)) {}
// Moving hands over the arena pointer, so existing handles stay valid, but the moved-from document
// has no arena and its makers must not be called.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

std::string_view stringText(const JsonValue& string, std::string& decoded) {
  const std::string_view text = string.asString();
  if (!string.isEncoded()) return text;
  decoded.resize(grammar::decodedRoom(text.size()));
  // Shrinks the buffer to the decoded length; the returned view lasts only while `decoded` is
  // unchanged.
  decoded.resize(grammar::decodeCheckedString(text, decoded.data()));
  return decoded;
}

JsonValue JsonDocument::makeString(std::string_view text) {
  char* copy = arena_->allocateText(text.size());
  // An empty view may hold a null pointer, which memcpy must not receive.
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  return JsonValue::stringView({copy, text.size()});
}

JsonValue JsonDocument::makeArray(std::span<const JsonValue> elements) {
  auto* copy = static_cast<JsonValue*>(arena_->allocate(elements.size() * sizeof(JsonValue)));
  std::copy(elements.begin(), elements.end(), copy);
  return JsonValue::arrayOf(copy, elements.size());
}

JsonMember JsonDocument::makeLongNamedMember(std::string_view name, JsonValue value) {
  void* view = arena_->allocate(sizeof(std::string_view));
  ::new (view) std::string_view(name);
  // The marker 0x3FFF makes name() read the view stored here, which carries the real length, say
  // 20000.
  return {static_cast<const char*>(view), JsonMember::kLongName, value};
}

JsonValue JsonDocument::makeObject(std::span<const JsonMember> members) {
  auto* copy = static_cast<JsonMember*>(arena_->allocate(members.size() * sizeof(JsonMember)));
  std::uninitialized_copy(members.begin(), members.end(), copy);
  // Names a, b, a leave two members; the third slot stays unused.
  const std::size_t kept = sortMembersKeepingLast({copy, members.size()}, arena_->source());
  return JsonValue::objectOf(copy, kept);
}

}  // namespace kestrelle
