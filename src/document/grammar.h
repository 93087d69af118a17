// What the reader and the validator share: the failure texts, the byte classes and the nesting
// limit. Inside the document module only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "document/document.h"

namespace kestrelle::grammar {

inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
inline constexpr std::string_view kInvalidCharacter = "invalid character ";
inline constexpr std::string_view kLookingForValue = "looking for beginning of value";
inline constexpr std::string_view kLookingForName = "looking for beginning of object key string";
inline constexpr std::string_view kAfterName = "after object key";
inline constexpr std::string_view kAfterMember = "after object key:value pair";
inline constexpr std::string_view kAfterElement = "after array element";
inline constexpr std::string_view kAfterTopLevel = "after top-level value";
inline constexpr std::string_view kInString = "in string literal";
inline constexpr std::string_view kInEscape = "in string escape code";
inline constexpr std::string_view kInHexEscape = "in \\u hexadecimal character escape";
inline constexpr std::string_view kInNumber = "in numeric literal";
inline constexpr std::string_view kAfterDecimalPoint = "after decimal point in numeric literal";
inline constexpr std::string_view kInExponent = "in exponent of numeric literal";
inline constexpr std::string_view kExceededDepth = "exceeded max depth";
inline constexpr std::string_view kCannotUnmarshal = "json: cannot unmarshal ";
inline constexpr std::string_view kIntoDocumentType =
    " into the document object, a map from text names to values of any kind";
inline constexpr std::string_view kIntoNumberType = " into a 64-bit floating-point number";

// The most arrays and objects that may be open at once, the top-level one included; the reader
// and the writer hold documents to the same limit.
inline constexpr std::size_t kMaxDepth = 10000;

// The failure of a document nested deeper than kMaxDepth, at the bracket that opens one too many.
inline std::string depthFailureText(char open) {
  std::string text(kInvalidCharacter);
  text += '\'';
  text += open;
  text += "' ";
  text += kExceededDepth;
  return text;
}

// Byte classes, one bit each.
inline constexpr std::uint8_t kWhitespace = 1;
// Stays inside a string as it is: from 0x20 up, except the quote and the backslash.
inline constexpr std::uint8_t kStringPlain = 2;
inline constexpr std::uint8_t kDigit = 4;
inline constexpr std::uint8_t kHexDigit = 8;
// Can stand in a number literal; a valid number ends at the first byte that cannot.
inline constexpr std::uint8_t kNumberByte = 16;
// Taken over into a string's text unchanged: printable ASCII except the quote and the backslash.
inline constexpr std::uint8_t kStringAscii = 32;

constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    std::uint8_t c = 0;
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') c |= kWhitespace;
    if (b >= 0x20 && b != '"' && b != '\\') c |= kStringPlain;
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') c |= kStringAscii;
    if (b >= '0' && b <= '9') c |= kDigit | kHexDigit | kNumberByte;
    if ((b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F')) c |= kHexDigit;
    if (b == '-' || b == '+' || b == '.' || b == 'e' || b == 'E') c |= kNumberByte;
    classes[static_cast<std::size_t>(b)] = c;
  }
  return classes;
}
inline constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();
static_assert((kByteClasses[' '] & kWhitespace) != 0 && kByteClasses['\f'] == 0);
static_assert(kByteClasses[0x7F] == (kStringPlain | kStringAscii));
static_assert(kByteClasses[0x80] == kStringPlain && kByteClasses['"'] == 0);

inline bool hasClass(unsigned char byte, std::uint8_t mask) {
  return (kByteClasses[byte] & mask) != 0;
}

// Where a number literal's parts end. A number as the grammar has it is a minus, then zero or
// digits not led by a zero, then perhaps a point and digits, then perhaps an exponent with a sign
// and digits; it has no terminator, but ends at the first byte that cannot go on, which is judged
// as what follows it.
struct NumberExtent {
  // Where the digits of the integer part end.
  const unsigned char* integerEnd;
  // The first byte after the literal; for a broken one, where a digit had to stand (the end of the
  // input when it came first).
  const unsigned char* end;
  // Empty for a whole literal; else the failure's context: kInNumber, kAfterDecimalPoint or
  // kInExponent.
  std::string_view broken;
};

// The literal from `first`, a minus or a digit for a number to stand there, up to `last`.
inline NumberExtent scanNumber(const unsigned char* first, const unsigned char* last) {
  const unsigned char* q = first;
  auto digitAt = [last](const unsigned char* at) { return at < last && hasClass(*at, kDigit); };
  auto skipDigits = [&] {
    while (digitAt(q)) ++q;
  };
  if (q < last && *q == '-') ++q;
  if (!digitAt(q)) return {q, q, kInNumber};
  if (*q == '0') {
    ++q;
  } else {
    skipDigits();
  }
  const unsigned char* const integerEnd = q;
  if (q < last && *q == '.') {
    ++q;
    if (!digitAt(q)) return {integerEnd, q, kAfterDecimalPoint};
    skipDigits();
  }
  if (q < last && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < last && (*q == '+' || *q == '-')) ++q;
    if (!digitAt(q)) return {integerEnd, q, kInExponent};
    skipDigits();
  }
  return {integerEnd, q, {}};
}

// Whether a backslash and this byte make one of the escapes written with a single letter or
// sign (the other escape is \u and four hexadecimal digits).
inline bool isLetterEscape(unsigned char byte) {
  switch (byte) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    default:
      return false;
  }
}

// The most bytes a string's text of `rawSize` bytes decodes to: no escape or byte grows by more
// than three times (a lone byte becomes the three bytes of U+FFFD).
constexpr std::size_t decodedRoom(std::size_t rawSize) {
  return 3 * rawSize;
}

// Decodes a string's text as it stands between its quotes, whose escapes are known to be
// well-formed, into `out`, which has decodedRoom(raw.size()) bytes; returns the decoded length.
std::size_t decodeCheckedString(std::string_view raw, char* out);

// Checks every byte of `data` against the grammar, failing with the text that names the first
// offending one.
Result<void> validateDocument(std::string_view data);

// Reads `text`, which runs from a top-level object's opening brace to the closing brace that is
// its last byte other than blanks, into `document`'s root as it checks every byte: true when the
// text is that one object, false at a byte that breaks the grammar or the nesting limit (the
// validator then names it), or the failure of a number out of a double's range.
Result<bool> readObject(std::string_view text, JsonDocument& document);

}  // namespace kestrelle::grammar
