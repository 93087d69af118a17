// The configuration document: a tree of JSON values, read from bytes and written back in the
// normal form.
//
// Values are small handles (16 bytes) into memory that a JsonDocument owns: containers and
// decoded strings live in the document's arena, and strings that needed no decoding are viewed
// directly in the bytes that were parsed. Destroying a document frees everything at once, so no
// part of the tree is destroyed level by level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "function_ref.h"
#include "result.h"

namespace kestrelle {

enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

class JsonArray;
class JsonObject;
class JsonMember;
class JsonDocument;

class JsonValue {
 public:
  JsonValue() : header_(static_cast<std::uint64_t>(JsonKind::null)) { payload_.chars = nullptr; }

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool value);
  static JsonValue number(double value);
  // The text is not copied: it must live as long as the value (JsonDocument::makeString copies).
  static JsonValue stringView(std::string_view text);
  static JsonValue arrayOf(JsonValue* elements, std::size_t size);
  // `members` must be sorted by name with no name twice (JsonDocument::makeObject sees to it).
  static JsonValue objectOf(JsonMember* members, std::size_t size);

  JsonKind kind() const { return static_cast<JsonKind>(header_ & 0xFF); }
  bool isNull() const { return kind() == JsonKind::null; }
  bool isString() const { return kind() == JsonKind::string; }
  bool isObject() const { return kind() == JsonKind::object; }

  bool asBoolean() const { return size() != 0; }
  double asNumber() const { return payload_.number; }
  std::string_view asString() const { return {payload_.chars, size()}; }
  JsonArray asArray() const;
  JsonObject asObject() const;

 private:
  std::size_t size() const { return static_cast<std::size_t>(header_ >> 8); }

  // The kind in the low byte; a string's length, a container's count or a boolean above it.
  std::uint64_t header_;
  union {
    double number;
    const char* chars;
    JsonValue* elements;
    JsonMember* members;
  } payload_;
};
static_assert(sizeof(JsonValue) == 16);

class JsonMember {
 public:
  JsonMember() = default;
  JsonMember(std::string_view name, JsonValue value) : name_(name), value_(value) {}
  std::string_view name() const { return name_; }
  JsonValue& value() { return value_; }
  const JsonValue& value() const { return value_; }

 private:
  std::string_view name_;
  JsonValue value_;
};

class JsonArray {
 public:
  JsonArray(JsonValue* elements, std::size_t size) : elements_(elements), size_(size) {}
  std::size_t size() const { return size_; }
  std::span<JsonValue> elements() const { return {elements_, size_}; }

 private:
  JsonValue* elements_;
  std::size_t size_;
};

// Members with unique names, held in ascending byte order of their names. The order is the
// writer's, not the input's: nothing of the input's member order is kept.
class JsonObject {
 public:
  JsonObject(JsonMember* members, std::size_t size) : members_(members), size_(size) {}
  std::size_t size() const { return size_; }
  std::span<JsonMember> members() const { return {members_, size_}; }
  // The value of the member with this name, or nullptr when there is none.
  JsonValue* find(std::string_view name) const;

 private:
  JsonMember* members_;
  std::size_t size_;
};

// The makers are inline: the reader makes a value for every one it reads.
inline JsonValue JsonValue::boolean(bool value) {
  JsonValue result;
  result.header_ = static_cast<std::uint64_t>(JsonKind::boolean) | (std::uint64_t{value} << 8);
  return result;
}

inline JsonValue JsonValue::number(double value) {
  JsonValue result;
  result.header_ = static_cast<std::uint64_t>(JsonKind::number);
  result.payload_.number = value;
  return result;
}

inline JsonValue JsonValue::stringView(std::string_view text) {
  JsonValue result;
  result.header_ = static_cast<std::uint64_t>(JsonKind::string) | (std::uint64_t{text.size()} << 8);
  result.payload_.chars = text.data();
  return result;
}

inline JsonValue JsonValue::arrayOf(JsonValue* elements, std::size_t size) {
  JsonValue result;
  result.header_ = static_cast<std::uint64_t>(JsonKind::array) | (std::uint64_t{size} << 8);
  result.payload_.elements = elements;
  return result;
}

inline JsonValue JsonValue::objectOf(JsonMember* members, std::size_t size) {
  JsonValue result;
  result.header_ = static_cast<std::uint64_t>(JsonKind::object) | (std::uint64_t{size} << 8);
  result.payload_.members = members;
  return result;
}

inline JsonArray JsonValue::asArray() const {
  return {payload_.elements, size()};
}
inline JsonObject JsonValue::asObject() const {
  return {payload_.members, size()};
}

// Where a document's blocks of memory come from; by default the C allocator. A host can hand out
// memory that the system backs with large pages, which costs far less to fill.
struct MemorySource {
  // Null when there is no memory.
  void* (*allocate)(std::size_t bytes);
  void (*release)(void* memory, std::size_t bytes);
  // Optional: told that only the first `kept` of a block's `bytes` will be used, so that the
  // rest may serve the next blocks. True when the block is then to be given back with its size
  // as `kept`.
  bool (*shrink)(void* memory, std::size_t bytes, std::size_t kept) = nullptr;
  // Optional: makes a block of `bytes` `larger` bytes long where it lies, when the memory after
  // it is free; false when it cannot. The block is then given back with its size as `larger`.
  bool (*extend)(void* memory, std::size_t bytes, std::size_t larger) = nullptr;
};

// Owns the memory of one tree and its top-level value.
class JsonDocument {
 public:
  explicit JsonDocument(const MemorySource* memory = nullptr);
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  JsonValue& root() { return root_; }
  const JsonValue& root() const { return root_; }

  // Makers whose results live as long as the document. makeObject keeps, of several members with
  // the same name, the last one.
  JsonValue makeString(std::string_view text);
  JsonValue makeArray(std::span<const JsonValue> elements);
  JsonValue makeObject(std::span<const JsonMember> members);

  // Raw storage from the document's arena, aligned for any value; used by the reader.
  void* allocate(std::size_t bytes);
  // Makes the next block taken at least `bytes` large, for a reader that expects the tree to
  // take about that much.
  void expect(std::size_t bytes);
  // Gives the unused end of the newest block back to the memory source where it can, once the
  // document expects to grow no more: memory taken after it then lies close behind the tree.
  void trim();
  // Takes over `memory`, `bytes` long, which came from the document's memory source (the C
  // allocator where it has none), to give it back with the document's own.
  void adopt(void* memory, std::size_t bytes);
  // Where the document's memory comes from; null for the C allocator.
  const MemorySource* memorySource() const;
  // Gives back the unused end of the most recent allocation.
  void shrinkLast(void* start, std::size_t used, std::size_t allocated);

 private:
  struct Arena;
  std::unique_ptr<Arena> arena_;
  JsonValue root_;
};

// The failure text of a reading or writing that ran out of memory.
inline constexpr std::string_view kOutOfMemoryText = "out of memory";

// Reads a whole configuration file: an object or the literal null at the top level, or the one
// failure text that says what is wrong. Strings that needed no decoding are viewed in `data`,
// which must therefore outlive the document.
Result<JsonDocument> parseDocument(std::string_view data, const MemorySource* memory = nullptr);

// The tree in the normal form: members sorted by name, two blanks of indentation per level, one
// member or element per line, shortest round-trip numbers, a fixed set of string escapes.
Result<std::string> formatDocument(const JsonValue& value);

// Takes formatted text piece by piece, in order; returns false when it could not take a piece,
// and the writing then stops.
using TextSink = FunctionRef<bool(std::string_view)>;

// The same bytes as formatDocument, handed to `sink` in pieces as they are made, so that a large
// document's text need not be held whole. On a failure some pieces may already have gone out. A
// sink that refuses a piece ends the writing early with a success: the sink knows why. The text
// is made in a buffer of 128 KiB from `memory` (by default the C allocator).
Result<void> formatDocumentTo(const JsonValue& value, TextSink sink,
                              const MemorySource* memory = nullptr);

// Sorts members by name and keeps, of equal names, the one that stands last; returns how many
// remain at the front of the span. A large object's sort takes its scratch memory from `memory`
// (by default the C allocator).
std::size_t sortMembersKeepingLast(std::span<JsonMember> members,
                                   const MemorySource* memory = nullptr);

}  // namespace kestrelle
