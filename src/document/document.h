// The configuration document: a tree of JSON values, read from bytes and written back in the
// normal form.
//
// Values are small handles (16 bytes; a member 24) into memory that a JsonDocument owns: containers
// and decoded names live in the document's arena, and other strings are viewed directly in the
// bytes that were parsed; those with escapes or ill-formed UTF-8 there as they were read, to be
// decoded when they are written or asked for (stringText), not held twice. Destroying a document
// frees everything at once, so no part of the tree is destroyed level by level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/function_ref.h"
#include "common/result.h"

namespace kestrelle {

enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

class JsonArray;
class JsonObject;
class JsonMember;
class JsonDocument;
// A document's memory (document/arena.h).
class Arena;

// The first eight bytes of every value:
//
//    63   62                                  17  16                3  2      0
//   +---+--------------------------------------+-------------------+--------+
//   | E |                 size                 |    name length    |  kind  |
//   +---+--------------------------------------+-------------------+--------+
//     1                   46 bits                     14 bits         3 bits
//
//   kind         the JsonKind.
//   name length  kept here by the member that holds the value, so that a member takes 24 bytes
//                instead of 32; the value itself never reads it. All ones: the name is too long
//                for these bits and is held through a view (JsonMember::kLongName).
//   size         a string's length in bytes, a container's count, a boolean's value: 46 bits
//                count more bytes than any machine's memory holds.
//   E            the string is still as it was read, escapes and all (JsonValue::encodedString).
class ValueHeader {
 public:
  static constexpr ValueHeader of(JsonKind kind, std::size_t size) {
    return ValueHeader(static_cast<std::uint64_t>(kind) | (std::uint64_t{size} << kSizeShift));
  }

  constexpr JsonKind kind() const { return static_cast<JsonKind>(bits_ & kKindBits); }
  // A container's count or a boolean's value (never encoded).
  constexpr std::size_t size() const { return static_cast<std::size_t>(bits_ >> kSizeShift); }
  // A string's length, encoded or not.
  constexpr std::size_t stringLength() const {
    return static_cast<std::size_t>((bits_ & ~kEncodedBit) >> kSizeShift);
  }
  constexpr bool encoded() const { return (bits_ & kEncodedBit) != 0; }
  constexpr ValueHeader asEncoded() const { return ValueHeader(bits_ | kEncodedBit); }

  // The length a member keeps in its value's header.
  constexpr std::size_t nameLength() const {
    return static_cast<std::size_t>((bits_ & kNameLengthBits) >> kNameLengthShift);
  }
  // This header with `other`'s kept name length.
  constexpr ValueHeader withNameLengthOf(ValueHeader other) const {
    return ValueHeader((bits_ & ~kNameLengthBits) | (other.bits_ & kNameLengthBits));
  }
  // This header with `length` as its kept name length.
  constexpr ValueHeader withNameLength(std::size_t length) const {
    return ValueHeader((bits_ & ~kNameLengthBits) | (std::uint64_t{length} << kNameLengthShift));
  }
  // The largest name length the header can keep.
  static constexpr std::size_t kMostNameLength = 0x3FFF;

 private:
  static constexpr std::uint64_t kKindBits = 0x7;
  static constexpr unsigned kNameLengthShift = 3;
  static constexpr std::uint64_t kNameLengthBits = std::uint64_t{kMostNameLength}
                                                   << kNameLengthShift;
  static constexpr unsigned kSizeShift = 17;
  static constexpr std::uint64_t kEncodedBit = std::uint64_t{1} << 63;
  static_assert((kNameLengthBits & kKindBits) == 0 && (kNameLengthBits >> kSizeShift) == 0);
  static_assert(64 - kSizeShift - 1 == 46, "the size's bits, below the encoded bit");

  constexpr explicit ValueHeader(std::uint64_t bits) : bits_(bits) {}

  std::uint64_t bits_;
};
static_assert(sizeof(ValueHeader) == 8 && std::is_trivially_copyable_v<ValueHeader>);
static_assert(ValueHeader::of(JsonKind::object, 5).size() == 5);
static_assert(ValueHeader::of(JsonKind::string, 9).asEncoded().stringLength() == 9);
static_assert(
    ValueHeader::of(JsonKind::array, 2).withNameLength(ValueHeader::kMostNameLength).nameLength() ==
    ValueHeader::kMostNameLength);

class JsonValue {
 public:
  JsonValue() : header_(ValueHeader::of(JsonKind::null, 0)) { payload_.chars = nullptr; }

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool value);
  static JsonValue number(double value);
  // The text is not copied: it must live as long as the value (JsonDocument::makeString copies).
  static JsonValue stringView(std::string_view text);
  // A string as it stands between its quotes in JSON text, which the reader has checked: its
  // escapes are well-formed. Not copied either.
  static JsonValue encodedString(std::string_view raw);
  static JsonValue arrayOf(JsonValue* elements, std::size_t size);
  // `members` must be sorted by name with no name twice (JsonDocument::makeObject sees to it).
  static JsonValue objectOf(JsonMember* members, std::size_t size);

  JsonKind kind() const { return header_.kind(); }
  bool isNull() const { return kind() == JsonKind::null; }
  bool isString() const { return kind() == JsonKind::string; }
  bool isObject() const { return kind() == JsonKind::object; }

  bool asBoolean() const { return size() != 0; }
  double asNumber() const { return payload_.number; }
  // Whether a string is still in its encoded form (encodedString).
  bool isEncoded() const { return header_.encoded(); }
  // A string's text; for an encoded string, the text as it was read (stringText decodes it).
  std::string_view asString() const { return {payload_.chars, header_.stringLength()}; }
  JsonArray asArray() const;
  JsonObject asObject() const;

 private:
  friend class JsonMember;

  std::size_t size() const { return header_.size(); }

  ValueHeader header_;
  union {
    double number;
    const char* chars;
    JsonValue* elements;
    JsonMember* members;
  } payload_;
};
static_assert(sizeof(JsonValue) == 16 && std::is_trivially_copyable_v<JsonValue>);

// A name and its value in 24 bytes: the name's length rides in bits of the value's header that
// the value itself never reads. Members are made by a document (JsonDocument::makeMember),
// which keeps what a name too long for those bits needs.
class JsonMember {
 public:
  JsonMember() = default;
  std::string_view name() const {
    const std::size_t length = value_.header_.nameLength();
    if (length != kLongName) [[likely]] {
      return {name_, length};
    }
    return *std::launder(reinterpret_cast<const std::string_view*>(name_));
  }
  const JsonValue& value() const { return value_; }
  // Replaces the value and keeps the name.
  void setValue(JsonValue value) {
    value_.header_ = value.header_.withNameLengthOf(value_.header_);
    value_.payload_ = value.payload_;
  }

 private:
  friend class JsonDocument;
  // A name of this many bytes or more is held through a view that the document keeps, at which
  // `name_` then points.
  static constexpr std::size_t kLongName = ValueHeader::kMostNameLength;

  JsonMember(const char* name, std::size_t lengthField, JsonValue value) : name_(name) {
    value_.payload_ = value.payload_;
    value_.header_ = value.header_.withNameLength(lengthField);
  }

  const char* name_ = nullptr;
  JsonValue value_;
};
static_assert(sizeof(JsonMember) == 24 && std::is_trivially_copyable_v<JsonMember>);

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
  const JsonValue* find(std::string_view name) const;
  // The member with this name, whose value may then be replaced, or nullptr when there is none.
  JsonMember* findMember(std::string_view name) const;

 private:
  JsonMember* members_;
  std::size_t size_;
};

// The makers are inline: the reader makes a value for every one it reads.
inline JsonValue JsonValue::boolean(bool value) {
  JsonValue result;
  result.header_ = ValueHeader::of(JsonKind::boolean, value ? 1 : 0);
  return result;
}

inline JsonValue JsonValue::number(double value) {
  JsonValue result;
  result.header_ = ValueHeader::of(JsonKind::number, 0);
  result.payload_.number = value;
  return result;
}

inline JsonValue JsonValue::stringView(std::string_view text) {
  JsonValue result;
  result.header_ = ValueHeader::of(JsonKind::string, text.size());
  result.payload_.chars = text.data();
  return result;
}

inline JsonValue JsonValue::encodedString(std::string_view raw) {
  JsonValue result = stringView(raw);
  result.header_ = result.header_.asEncoded();
  return result;
}

inline JsonValue JsonValue::arrayOf(JsonValue* elements, std::size_t size) {
  JsonValue result;
  result.header_ = ValueHeader::of(JsonKind::array, size);
  result.payload_.elements = elements;
  return result;
}

inline JsonValue JsonValue::objectOf(JsonMember* members, std::size_t size) {
  JsonValue result;
  result.header_ = ValueHeader::of(JsonKind::object, size);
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
  // Memory that a document takes for a while only (a sort's scratch, the reader's containers
  // still open) and that is smaller than this comes from the C allocator instead: a source may
  // hand out memory that is costly in small pieces.
  std::size_t smallestWorkingSize = 0;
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
  // A member whose name lives as long as the document; the name's bytes are not copied.
  JsonMember makeMember(std::string_view name, JsonValue value) {
    if (name.size() < JsonMember::kLongName) [[likely]] {
      return {name.data(), name.size(), value};
    }
    return makeLongNamedMember(name, value);
  }

 private:
  friend Arena& arenaOf(JsonDocument& document);
  JsonMember makeLongNamedMember(std::string_view name, JsonValue value);

  std::unique_ptr<Arena> arena_;
  JsonValue root_;
};

// A string's text: as it stands, or decoded into `decoded` when the string is encoded.
std::string_view stringText(const JsonValue& string, std::string& decoded);

// The failure text of a reading or writing that ran out of memory.
inline constexpr std::string_view kOutOfMemoryText = "out of memory";
// The failure of a text that the one-pass reader refuses and the validator accepts: the two
// disagree on the grammar, a fault of this program, never of the file. The reader fuzzer looks for
// it at every input.
inline constexpr std::string_view kReadersDisagreeText =
    "internal error: the reader refused a text that the validator accepts";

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

// Where a piece of text lies in a larger one.
struct TextRange {
  std::size_t offset;
  std::size_t size;
};

// Every string value, quotes included, within the value of each top-level member called `name`
// in `data`, which parseDocument accepted: names are compared decoded, so that any spelling
// counts, and each member of that name counts, not only the one the tree keeps. Names of members
// nested inside are not values and are left out. In the order they stand.
std::vector<TextRange> stringsUnderMember(std::string_view data, std::string_view name);

}  // namespace kestrelle
