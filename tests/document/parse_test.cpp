/*
 * Feeds JSON texts to the document reader and checks either the exact failure text or the tree
 * that comes back. The tests run in two styles: tables of inputs with their expected outcome, and
 * large or random inputs built in the test and compared with an independent reference, such as
 * strtod, a stable sort or a model tree. Inputs go through parseExactly, and its result must be
 * found ok before its value is taken. Random inputs come from generators with fixed seeds, so a
 * failing run can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "document/document.h"
#include "exact_input.h"

namespace kestrelle {
namespace {

using testing::parseExactly;

// Both fields are views of string literals, which live as long as the program. A view made from a
// plain literal stops at the first zero byte, so inputs that hold one must be given with an
// explicit length, as the zero-byte rows below are.
struct FailureCase {
  std::string_view input;
  std::string_view failure;
};

// The failure texts are compared whole, so these tails must match the reader's wording to the last
// character, the leading space included.
constexpr std::string_view kTypeTail =
    " into the document object, a map from text names to values of any kind";
constexpr std::string_view kRangeTail = " into a 64-bit floating-point number";

// Reads each input and expects it to fail with exactly its failure text.
void expectEachFails(std::span<const FailureCase> cases) {
  for (const auto& [input, failure] : cases) {
    // The trace adds the input to the message of a failure inside this loop, since the assertions
    // themselves don't show which row they are on.
    SCOPED_TRACE(std::string(input));
    auto parsed = parseExactly(input);
    // An ASSERT returns from this helper at once, so an input that wrongly parses ends the loop
    // and the rows after it are not tried. It also keeps failure() from being asked of a
    // successful result.
    ASSERT_FALSE(parsed.result.ok());
    EXPECT_EQ(parsed.result.failure(), failure);
  }
}

// For "array" this gives "json: cannot unmarshal array into the document object, a map from text
// names to values of any kind".
std::string typeFailure(std::string_view kind) {
  return "json: cannot unmarshal " + std::string(kind) + std::string(kTypeTail);
}
// The literal goes in as the input spells it, so 1E+400 is expected back with its capital E and
// plus sign.
std::string rangeFailure(std::string_view literal) {
  return "json: cannot unmarshal number " + std::string(literal) + std::string(kRangeTail);
}

TEST(ParseDocument, SyntaxFailuresNameTheFirstOffendingByteAndItsContext) {
  const FailureCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n ", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\xFF\xFE{}", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"[1,2", "unexpected end of JSON input"},
      {"[1,2]x", "invalid character 'x' after top-level value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":[1,]}", "invalid character ']' looking for beginning of value"},
      {"/* c */{}", "invalid character '/' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"{\"a\":[01]}", "invalid character '1' after array element"},
      {"{\"a\":tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"{\"a\":t", "invalid character ' ' in literal true (expecting 'r')"},
      {"{\"a\":tx}", "invalid character 'x' in literal true (expecting 'r')"},
      {"{\"a\":trUe}", "invalid character 'U' in literal true (expecting 'u')"},
      {"{\"a\":fals}", "invalid character '}' in literal false (expecting 'e')"},
      {"{\"a\":fa}", "invalid character '}' in literal false (expecting 'l')"},
      {"{\"a\":fal}", "invalid character '}' in literal false (expecting 's')"},
      {"{\"a\":fx}", "invalid character 'x' in literal false (expecting 'a')"},
      {"{\"a\":nx}", "invalid character 'x' in literal null (expecting 'u')"},
      {"{\"a\":nu}", "invalid character '}' in literal null (expecting 'l')"},
      {"{\"a\":nul}", "invalid character '}' in literal null (expecting 'l')"},
      {"{\"a\":truex}", "invalid character 'x' after object key:value pair"},
      {"{\"a\":-", "invalid character ' ' in numeric literal"},
      {"{\"a\":-x}", "invalid character 'x' in numeric literal"},
      {"{\"a\":1.", "invalid character ' ' after decimal point in numeric literal"},
      {"{\"a\":1.e5}", "invalid character 'e' after decimal point in numeric literal"},
      {"{\"a\":1e", "invalid character ' ' in exponent of numeric literal"},
      {"{\"a\":1e+", "invalid character ' ' in exponent of numeric literal"},
      {"{\"a\":1e+x}", "invalid character 'x' in exponent of numeric literal"},
      {"{\"a\":1ex}", "invalid character 'x' in exponent of numeric literal"},
      {"{\"a\":+1}", "invalid character '+' looking for beginning of value"},
      {"{\"a\":.5}", "invalid character '.' looking for beginning of value"},
      {"{\"a\":0x10}", "invalid character 'x' after object key:value pair"},
      {"{\"a\":NaN}", "invalid character 'N' looking for beginning of value"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\":\"x", "unexpected end of JSON input"},
      {"{\"a\":\"x\\", "invalid character ' ' in string escape code"},
      {"{\"a\":\"x\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"{\"a\":\"\t\"}", "invalid character '\\t' in string literal"},
      {"{\"a\":\"\n\"}", "invalid character '\\n' in string literal"},
      {std::string_view("{\"a\":\"\0\"}", 8), "invalid character '\\x00' in string literal"},
      {"{\"a\":\"\x1f\"}", "invalid character '\\x1f' in string literal"},
      {"{\"a\":\"\\'\"}", "invalid character '\\'' in string escape code"},
      {"{\"a\":\"\\U0041\"}", "invalid character 'U' in string escape code"},
      {"{\"a\":\"\\u00G1\"}", "invalid character 'G' in \\u hexadecimal character escape"},
      {"{\"a\":\"\\x\"}", "invalid character 'x' in string escape code"},
      {"\f{}", "invalid character '\\f' looking for beginning of value"},
      {"{}\v", "invalid character '\\v' after top-level value"},
      {"{}\a", "invalid character '\\a' after top-level value"},
      {"{}\b", "invalid character '\\b' after top-level value"},
      {"{}\r\x7f", "invalid character '\\x7f' after top-level value"},
      {std::string_view("{}\0", 3), "invalid character '\\x00' after top-level value"},
      {"{\"a\"\x80}", "invalid character '\\u0080' after object key"},
      {"{\"a\":\xA0}", "invalid character '\\u00a0' looking for beginning of value"},
      {"{\"a\":\xAD}", "invalid character '\\u00ad' looking for beginning of value"},
      {"{\"a\":\xA1}", "invalid character '\xC2\xA1' looking for beginning of value"},
      {"{\"a\":\xC3}", "invalid character '\xC3\x83' looking for beginning of value"},
      {"{\"a\":\\}", "invalid character '\\\\' looking for beginning of value"},
      {"{\"a\":\"}", "unexpected end of JSON input"},
      {"{\"a\":[}", "invalid character '}' looking for beginning of value"},
      {"{\"a\"}", "invalid character '}' after object key"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"[,]", "invalid character ',' looking for beginning of value"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"[1}", "invalid character '}' after array element"},
      {"[1 2]", "invalid character '2' after array element"},
      {"]", "invalid character ']' looking for beginning of value"},
      // A syntax failure anywhere outranks the kind of the top-level value and number ranges.
      {"[1e999] x", "invalid character 'x' after top-level value"},
      {"{\"a\":1e999,\"b\":x}", "invalid character 'x' looking for beginning of value"},
  };
  expectEachFails(cases);
}

// Null is left out because it is accepted as a document. The 1e999 row shows that the kind is
// reported ahead of the range: a top-level number fails as a number, not as one too large.
TEST(ParseDocument, TopLevelKindsOtherThanObjectAndNullFailWithTheirKindWord) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[]", "array"},     {"[1,2,3]", "array"}, {"\"text\"", "string"}, {"42", "number"},
      {"1e999", "number"}, {"-0", "number"},     {"true", "bool"},       {" false ", "bool"},
  };
  for (const auto& [input, kind] : cases) {
    SCOPED_TRACE(std::string(input));
    auto parsed = parseExactly(input);
    ASSERT_FALSE(parsed.result.ok());
    EXPECT_EQ(parsed.result.failure(), typeFailure(kind));
  }
}

// "First" means first in input order at any depth: in {"a":[1,{"b":2e400}],"c":3e400} the nested
// 2e400 is named, not the shallower 3e400. The row ending in 159e308 lies just past the midpoint
// between the largest double and 2^1024, so it rounds out of range; 158e308, in the table of
// accepted numbers below, lies just under it.
TEST(ParseDocument, NumbersTooLargeFailWithTheFirstLiteralAsWritten) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{\"a\":1e400}", "1e400"},
      {"{\"a\":1E+400}", "1E+400"},
      {"{\"a\":-1.5e309}", "-1.5e309"},
      {"{\"a\":1.7976931348623159e308}", "1.7976931348623159e308"},
      {"{\"a\":[1,{\"b\":2e400}],\"c\":3e400}", "2e400"},
      // A value that a later member of the same name replaces is still read.
      {"{\"a\":1e400,\"a\":1}", "1e400"},
  };
  for (const auto& [input, literal] : cases) {
    SCOPED_TRACE(std::string(input));
    auto parsed = parseExactly(input);
    ASSERT_FALSE(parsed.result.ok());
    EXPECT_EQ(parsed.result.failure(), rangeFailure(literal));
  }
}

// Reads the literal as the value of member "n" and gives back the double. A failure is recorded
// with EXPECT because ASSERT can't be used in a function that returns a value; the NaN then
// returned matches none of the bit patterns in the table, so the caller's comparison fails as
// well.
double onlyNumber(std::string_view literal) {
  const std::string input = "{\"n\":" + std::string(literal) + "}";
  auto parsed = parseExactly(input);
  EXPECT_TRUE(parsed.result.ok()) << (parsed.result.ok() ? "" : parsed.result.failure());
  if (!parsed.result.ok()) return std::nan("");
  // The pointer leads into the tree that parsed holds, so the number is taken out before parsed
  // goes out of scope.
  const JsonValue* value = parsed.result.value().root().asObject().find("n");
  EXPECT_NE(value, nullptr);
  return value == nullptr ? std::nan("") : value->asNumber();
}

// The expected values are bit patterns because == treats 0 and -0 as equal and would miss a lost
// sign. The tie rows: 9007199254740993 is 2^53 + 1, halfway between 2^53 and 2^53 + 2, and goes to
// the even 2^53; 9007199254740995 is halfway between 2^53 + 2 and 2^53 + 4 and goes up to 2^53 +
// 4, whose pattern ends in 2.
TEST(ParseDocument, NumbersBecomeTheNearestDoubleWithTheirSign) {
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"0", 0},
      {"-0", 0x8000000000000000},
      {"-0.0", 0x8000000000000000},
      {"-0e5", 0x8000000000000000},
      {"1e-400", 0},
      {"-1e-400", 0x8000000000000000},
      {"0e999999999999999999999", 0},
      {"1e-999999999999999999999", 0},
      {"2.4703282292062327e-324", 0},  // just below half the least subnormal
      {"2.4703282292062328e-324", 1},  // just above: the least subnormal
      {"5e-324", 1},
      {"1.7976931348623157e308", 0x7FEFFFFFFFFFFFFF},
      {"1.7976931348623158e308", 0x7FEFFFFFFFFFFFFF},
      {"9007199254740993", 0x4340000000000000},  // ties to even: 2^53
      {"9007199254740995", 0x4340000000000002},
      {"0.1", 0x3FB999999999999A},
      {"1.0", 0x3FF0000000000000},
      {"10E-1", 0x3FF0000000000000},
      {"123456789012345", 0x42DC12218377DE40},
      {"-123456789012345", 0xC2DC12218377DE40},
      {"1234567890123456", 0x43118B54F22AEB00},
      // Many digits still round correctly: this is 1 + 2^-53 + a little, which rounds up.
      {"1.00000000000000011102230246251565404236316680908203125000000000000000000001",
       0x3FF0000000000001},
      {"1.00000000000000011102230246251565404236316680908203125", 0x3FF0000000000000},
  };
  for (const auto& [literal, bits] : cases) {
    SCOPED_TRACE(std::string(literal));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(onlyNumber(literal)), bits);
  }
}

// The text of the one string in a document. A string read with escapes or ill-formed bytes is
// decoded only when it is asked for or written: written as it stands, it must give the same bytes
// as its decoded text does.
std::string onlyString(std::string_view quoted) {
  const std::string input = "{\"s\":" + std::string(quoted) + "}";
  auto parsed = parseExactly(input);
  EXPECT_TRUE(parsed.result.ok()) << (parsed.result.ok() ? "" : parsed.result.failure());
  // The placeholder texts returned here and below equal no expected text in the table, so the
  // caller's comparison fails too, even where no EXPECT has fired.
  if (!parsed.result.ok()) return "<failed>";
  const JsonValue* value = parsed.result.value().root().asObject().find("s");
  if (value == nullptr) return "<missing>";
  std::string decoded;
  // stringText is handed decoded as room for its result; copying what it returns gives a text that
  // depends on neither that buffer nor the document.
  const std::string text(stringText(*value, decoded));
  JsonDocument plain;
  // This formats the value as the reader left it, while the next line formats a fresh string made
  // from the decoded text. Equal output shows that writing an undecoded string applies the same
  // decoding and repairs as asking for its text.
  const Result<std::string> asRead = formatDocument(*value);
  const Result<std::string> asDecoded = formatDocument(plain.makeString(text));
  EXPECT_TRUE(asRead.ok() && asDecoded.ok());
  // Taking value() is valid after success alone, so the two outputs are compared when both writes
  // went through; otherwise the EXPECT above has already reported the failure.
  if (asRead.ok() && asDecoded.ok()) {
    EXPECT_EQ(asRead.value(), asDecoded.value());
  }
  return text;
}

// Short decimals take a quicker road than long ones; both must give the nearest double, as the
// C library's reader does, on either side of the limits of that road (19 digits, 2^53, 1e22).
TEST(ParseDocument, DecimalsOfEveryLengthAndScaleReadAsTheNearestDouble) {
  // The fixed seed gives the same literals on each run, since the standard defines this
  // generator's output exactly.
  std::mt19937_64 random(20261217);
  for (int round = 0; round < 100000; ++round) {
    // Each part gets 0 to 11 digits, so a literal has up to 22 in all and falls on both sides of
    // the 19-digit limit.
    const int integerDigits = static_cast<int>(random() % 12);
    const int fractionDigits = static_cast<int>(random() % 12);
    std::string literal = random() % 2 == 0 ? "-" : "";
    if (integerDigits == 0) {
      // JSON needs a digit before the point, so an empty integer part is written as a single 0.
      // With the minus sign this also yields negative zeros such as -0 or -0.00.
      literal += '0';
    } else {
      // The first digit is 1 to 9, because a leading zero followed by another digit is a syntax
      // failure.
      literal += static_cast<char>('1' + random() % 9);
      for (int i = 1; i < integerDigits; ++i) literal += static_cast<char>('0' + random() % 10);
    }
    if (fractionDigits > 0) {
      literal += '.';
      for (int i = 0; i < fractionDigits; ++i) literal += static_cast<char>('0' + random() % 10);
    }
    // Half of the literals get an exponent, from e0 to e29 or from E-0 to E-29, which passes 1e22
    // both ways. Magnitudes stay below 1e40, and nonzero ones at 1e-40 or above, so no literal
    // overflows and the parse below is expected to succeed.
    if (random() % 2 == 0) {
      literal += random() % 2 == 0 ? "e" : "E-";
      literal += std::to_string(random() % 30);
    }
    const std::string input = "{\"n\":" + literal + "}";
    auto parsed = parseExactly(input);
    ASSERT_TRUE(parsed.result.ok()) << input << ": " << parsed.result.failure();
    const double read = parsed.result.value().root().asObject().find("n")->asNumber();
    // strtod reads the bare literal, without the JSON around it. It takes '.' as the decimal point
    // in the "C" locale, which a program starts in.
    const double expected = std::strtod(literal.c_str(), nullptr);
    // Comparing bits also checks the sign of zero. The input is streamed into the message, so the
    // failing literal can be read from it directly.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(expected)) << input;
  }
}

TEST(ParseDocument, StringsDecodeEscapesSurrogatesAndRepairIllFormedBytes) {
  // Some literals are split before an A because a C++ hex escape takes in every hex digit that
  // follows, so \xBD and A in one literal would be read as a single escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("a\u0000b")", std::string_view("a\0b", 3)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
      {"\"\xFF\"", "\xEF\xBF\xBD"},
      {"\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82"
       "A\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\"", "caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F"},
      {"\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
      {"\"x\\n\xFF\"", "x\n\xEF\xBF\xBD"},
  };
  for (const auto& [quoted, text] : cases) {
    SCOPED_TRACE(std::string(quoted));
    EXPECT_EQ(onlyString(quoted), text);
  }
}

TEST(ParseDocument, TheLastOfMembersWithTheSameDecodedNameWinsAtEveryDepth) {
  auto parsed = parseExactly(
      "{\"a\":1,\"b\":{\"x\":1,\"y\":0,\"x\":2},\"a\":2,\"\\u0041\":3,\"A\":4,"
      "\"\xFE\":5,\"\xFF\":6,\"\\ud800\":7,\"\xEF\xBF\xBD\":8,\"\":9}");
  ASSERT_TRUE(parsed.result.ok()) << parsed.result.failure();
  const JsonObject root = parsed.result.value().root().asObject();
  EXPECT_EQ(root.size(), 5u);  // "", "A", "a", "b", U+FFFD
  EXPECT_EQ(root.find("a")->asNumber(), 2);
  EXPECT_EQ(root.find("A")->asNumber(), 4);
  EXPECT_EQ(root.find("\xEF\xBF\xBD")->asNumber(), 8);
  EXPECT_EQ(root.find("")->asNumber(), 9);
  const JsonObject nested = root.find("b")->asObject();
  // x appears twice around y, so two members remain and x holds the later value, 2; duplicates
  // need not be neighbours to be merged.
  EXPECT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested.find("x")->asNumber(), 2);
}

// Reads `input`, an object of `members` (names with their values, in input order), and checks
// that it holds them as a plain stable sort by name gives them, of equal names the last one kept,
// and finds each by its name.
void expectSortedKeepingLast(const std::string& input,
                             std::vector<std::pair<std::string, int>> members) {
  // Stability keeps equal names in input order, so the last of a run is the latest member.
  // std::string compares characters as unsigned bytes, which puts 0xFF after the ASCII letters and
  // gives the byte order expected of the reader.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, int>> expected;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // A member is dropped when the next one has the same name. With a:1, b:2, a:3 the sort gives
    // a:1, a:3, b:2, and a:3 and b:2 are kept.
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    expected.push_back(members[i]);
  }

  auto parsed = parseExactly(input);
  ASSERT_TRUE(parsed.result.ok()) << parsed.result.failure();
  const JsonObject root = parsed.result.value().root().asObject();
  // The sizes must agree before the loop indexes members() by the expected positions.
  ASSERT_EQ(root.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const JsonMember& member = root.members()[i];
    ASSERT_EQ(member.name(), expected[i].first) << "at " << i;
    ASSERT_EQ(member.value().asNumber(), expected[i].second) << "at " << i;
    // The addresses are compared, not the values: a lookup must lead to the very member that
    // stands at this place in the sorted list.
    ASSERT_EQ(root.find(expected[i].first), &member.value()) << "at " << i;
  }
}

// Large objects are sorted through fixed-width keys taken after the names' common prefix; names
// that tie on the keys, end inside them, hold zero bytes or repeat must still come out in byte
// order with the last of equal names kept, as a plain stable sort gives.
TEST(ParseDocument, LargeObjectsSortByNameAndKeepTheLastOfEqualNames) {
  std::mt19937_64 random(20261216);
  auto randomName = [&](std::string_view prefix, std::size_t longest, std::string_view alphabet) {
    std::string name(prefix);
    // Lengths run from 0 to longest inclusive, so a name can be the bare prefix, or empty where
    // there is no prefix.
    const std::size_t length = random() % (longest + 1);
    for (std::size_t i = 0; i < length; ++i) name += alphabet[random() % alphabet.size()];
    return name;
  };
  struct Shape {
    std::string_view label;
    std::size_t members;
    std::string_view prefix;
    std::size_t longest;
    std::string_view alphabet;
    // Every so many members the name goes without the prefix, so that the names' common
    // prefix is empty and the keys must tell the prefix's bytes apart themselves.
    std::size_t unprefixedEvery = 0;
  };
  using namespace std::string_view_literals;
  // Few letters and short lengths force repeats: up to two letters of "ab" make 7 possible names
  // for 300 members, and the shape with longest 0 makes one name 400 times. The sv suffix keeps
  // the zero byte at the head of its alphabet, where a plain literal would give an empty view.
  const Shape shapes[] = {
      {"few letters, many repeats", 300, "", 2, "ab"},
      {"long shared prefix, ties past the keys", 1000, "member_", 20, "xy"},
      {"zero bytes and ends inside the keys", 800, "p", 14, "\0\x01\xFF"sv},
      {"hex after a prefix", 5000, "member_", 16, "0123456789abcdef"},
      {"all one name", 400, "same", 0, "z"},
      {"names alike in their first ten bytes", 3000, "abcdefghij", 6, "xyz", 100},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string(shape.label));
    std::vector<std::pair<std::string, int>> members;
    std::string input = "{";
    for (std::size_t i = 0; i < shape.members; ++i) {
      // With unprefixedEvery at 100, members 0, 100, 200 and so on lose the prefix. The test for
      // zero comes first because zero means no such members and must not reach the remainder.
      const bool unprefixed = shape.unprefixedEvery != 0 && i % shape.unprefixedEvery == 0;
      // The value is the member's position in the input, so after sorting it tells which of
      // several equal names was kept.
      members.emplace_back(
          randomName(unprefixed ? "" : shape.prefix, shape.longest, shape.alphabet),
          static_cast<int>(i));
      if (i > 0) input += ',';
      input += '"';
      // The bytes are taken as unsigned char; with a signed char 0xFF would be negative, and both
      // the comparisons and the table index would go wrong.
      for (const unsigned char c : members.back().first) {
        static constexpr char kHex[] = "0123456789abcdef";
        if (c < 0x20 || c >= 0x80) {
          input += "\\u00";
          input += kHex[c >> 4];
          input += kHex[c & 0xF];
        } else {
          input += static_cast<char>(c);
        }
      }
      input += "\":" + std::to_string(i);
    }
    input += '}';
    // \u00ff decodes to two bytes; the expected names are the decoded ones.
    for (auto& [name, index] : members) {
      std::string decoded;
      for (const unsigned char c : name) {
        if (c >= 0x80) {
          // This is the two-byte UTF-8 form of a code point from U+0080 to U+00FF. For 0xFF the
          // first byte is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x3F = 0xBF.
          decoded += static_cast<char>(0xC0 | (c >> 6));
          decoded += static_cast<char>(0x80 | (c & 0x3F));
        } else {
          decoded += static_cast<char>(c);
        }
      }
      name = decoded;
    }
    expectSortedKeepingLast(input, std::move(members));
  }
}

// A member keeps a short name's length beside its value; longer names are held another way. Names
// on both sides of that limit, read as they stand or decoded from escapes, must sort and keep the
// last of equal names alike, in small objects and in large ones (which sort through keys).
TEST(ParseDocument, NamesOfEveryLengthSortAndKeepTheLastOfEqualNames) {
  // The first three lengths stand around 2^14 = 16384. The small object uses four names and so the
  // first four lengths; 5 and 0 come into play in the large one.
  const std::size_t lengths[] = {16382, 16383, 16384, 70000, 5, 0};
  for (const std::size_t count : {std::size_t{7}, std::size_t{300}}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<std::string, int>> members;
    std::string input = "{";
    for (std::size_t i = 0; i < count; ++i) {
      // Names come again further on, every other one escaped: the last of each is kept.
      const std::size_t which = i % (count / 2 + 1);
      // Two different numbers can share a length, so the tag written below keeps their names
      // apart. The exception is length 0, where all of them are the same empty name and just the
      // last may be kept.
      const std::size_t length = lengths[which % std::size(lengths)];
      std::string name(length, 'n');
      const std::string tag = std::to_string(which);
      // The tag overwrites the end of the name, so names of equal length differ only in their last
      // bytes: number 4, of length 5, becomes nnnn4. The min keeps the start position from
      // wrapping below zero when the name is empty.
      name.replace(name.size() - std::min(name.size(), tag.size()), tag.size(), tag);
      // For the empty name the replacement above has inserted the tag; this cuts it back to length
      // 0. Other names already have their length.
      name.resize(length);
      members.emplace_back(name, static_cast<int>(i));
      if (i > 0) input += ',';
      // In the object of 300 a name returns after 151 members, an odd distance, so one copy is
      // plain and the other escaped, and the two forms must be found equal. An empty name has no
      // first character to escape.
      const bool escaped = i % 2 == 1 && !name.empty();
      input += '"' + (escaped ? "\\u00" + std::to_string(static_cast<int>(name[0]) / 16) +
                                    "0123456789abcdef"[name[0] % 16] + name.substr(1)
                              : name);
      input += "\":" + std::to_string(i);
    }
    input += '}';
    expectSortedKeepingLast(input, std::move(members));
  }
}

// A closing brace at the end does not prove that the object was closed. In {"a":"x } it lies
// inside an open string and the input runs out, while in {"a":{}}} the object has already ended
// and the last brace is the offending byte.
TEST(ParseDocument, TextsEndingInABraceThatAreNotOneObjectFail) {
  // Each ends in a closing brace after an opening one, so the whole text is read before the
  // failure is known.
  const FailureCase cases[] = {
      {"{\"a\":{\"b\":1}", "unexpected end of JSON input"},
      {"{\"a\":[{}  }  \n", "invalid character '}' after array element"},
      {"{\"a\":{}}}", "invalid character '}' after top-level value"},
      {"{\"a\":1} {\"b\":2}", "invalid character '{' after top-level value"},
      {"{\"a\":\"x }", "unexpected end of JSON input"},
      {"{\"a\":\"x\\}", "invalid character '}' in string escape code"},
      {"{\"a\":\"\\u12}", "invalid character '}' in \\u hexadecimal character escape"},
      {"{\"a\":t}", "invalid character '}' in literal true (expecting 'r')"},
      {"{\"a\":-}", "invalid character '}' in numeric literal"},
      {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal"},
      {"{\"a\":1e+}", "invalid character '}' in exponent of numeric literal"},
      {"{\"a\":[1,2}", "invalid character '}' after array element"},
      {"{\"a\":\"x\x01y\"}", "invalid character '\\x01' in string literal"},
      {"{\"a\":\"x\xC3\xA9\x1f\"}", "invalid character '\\x1f' in string literal"},
      {"{\"a\":\"\\n\x1f\"}", "invalid character '\\x1f' in string literal"},
      {"{\"a\":1e999,\"b\":[}", "invalid character '}' looking for beginning of value"},
  };
  expectEachFails(cases);
}

// A tree of known shape, written out as JSON, for comparing with what the reader builds.
struct ModelValue {
  // This counts when neither flag is set; a default ModelValue is therefore the number 0. At most
  // one flag should be set, as the functions below test isObject first and would ignore the
  // elements.
  double number = 0;
  bool isObject = false;
  bool isArray = false;
  std::vector<std::pair<std::string, ModelValue>> members;
  std::vector<ModelValue> elements;
};

// Appends to out without clearing it, so a caller that reuses a string must empty it first. Names
// are written without escaping and so must hold no quotes, backslashes or control characters.
void writeModel(const ModelValue& value, std::string& out) {
  if (value.isObject) {
    out += '{';
    for (std::size_t i = 0; i < value.members.size(); ++i) {
      if (i > 0) out += ',';
      out += '"' + value.members[i].first + "\":";
      writeModel(value.members[i].second, out);
    }
    out += '}';
  } else if (value.isArray) {
    out += '[';
    for (std::size_t i = 0; i < value.elements.size(); ++i) {
      if (i > 0) out += ',';
      writeModel(value.elements[i], out);
    }
    out += ']';
  } else {
    // The cast drops any fraction, so model numbers must be whole for the reader's value to equal
    // them.
    out += std::to_string(static_cast<long long>(value.number));
  }
}

// Walks the model and the tree in step; at gathers the path, such as root.m00000001[1000], for the
// messages. Members are compared by position, so the model must list its names unique and in byte
// order. An ASSERT leaves just the current call: the callers go on with their next entries, and
// one fault can bring several reports.
void expectSameTree(const ModelValue& model, const JsonValue& value, const std::string& at) {
  if (model.isObject) {
    ASSERT_EQ(value.kind(), JsonKind::object) << at;
    const JsonObject object = value.asObject();
    ASSERT_EQ(object.size(), model.members.size()) << at;
    for (std::size_t i = 0; i < model.members.size(); ++i) {
      ASSERT_EQ(object.members()[i].name(), model.members[i].first) << at;
      expectSameTree(model.members[i].second, object.members()[i].value(),
                     at + "." + model.members[i].first);
    }
  } else if (model.isArray) {
    ASSERT_EQ(value.kind(), JsonKind::array) << at;
    const JsonArray array = value.asArray();
    ASSERT_EQ(array.size(), model.elements.size()) << at;
    for (std::size_t i = 0; i < model.elements.size(); ++i) {
      expectSameTree(model.elements[i], array.elements()[i], at + "[" + std::to_string(i) + "]");
    }
  } else {
    ASSERT_EQ(value.kind(), JsonKind::number) << at;
    ASSERT_EQ(value.asNumber(), model.number) << at;
  }
}

TEST(ParseDocument, ContainersLargeAndSmallKeepEveryMemberAndElementAtEveryDepth) {
  // Members and elements of open containers wait on stacks that grow as they fill; large
  // containers beside, inside and after small ones check that each container gets its own
  // entries back, and that its parent's entry is where it was left.
  std::mt19937_64 random(20261216);
  long long next = 0;
  auto number = [&] {
    ModelValue value;
    // Each number made is one more than the last, so an entry that ends up in another container or
    // place shows as a wrong value.
    value.number = static_cast<double>(next++);
    return value;
  };
  auto name = [](std::size_t i) {
    std::string text = std::to_string(i);
    // The zeros make byte order the same as number order; without them m10 would come before m9.
    // Index 42 gives m00000042. The index must have at most 8 digits, or the subtraction wraps
    // around.
    return "m" + std::string(8 - text.size(), '0') + text;
  };
  // Names in byte order and unique, so that the model's order is the tree's.
  auto object = [&](std::size_t size, auto&& member) {
    ModelValue value;
    value.isObject = true;
    for (std::size_t i = 0; i < size; ++i) value.members.emplace_back(name(i), member(i));
    return value;
  };
  auto array = [&](std::size_t size, auto&& element) {
    ModelValue value;
    value.isArray = true;
    for (std::size_t i = 0; i < size; ++i) value.elements.push_back(element(i));
    return value;
  };
  auto small = [&](std::size_t depth) {
    // The core is an object or an array of 0 to 3 numbers, so empty containers of both kinds turn
    // up as well.
    ModelValue value = random() % 2 == 0
                           ? object(random() % 4, [&](std::size_t) { return number(); })
                           : array(random() % 4, [&](std::size_t) { return number(); });
    for (std::size_t level = 0; level < depth; ++level) {
      // The lambda copies the current value into a new one-element array, which is complete before
      // it is assigned back. Each pass thus adds one level: depth 2 turns x into [[x]].
      value = array(1, [&](std::size_t) { return value; });
    }
    return value;
  };
  ModelValue root = object(6, [&](std::size_t i) -> ModelValue {
    switch (i) {
      // Index 2 is the wide object, with small containers before and after it in the same array;
      // every 997th of its members is a small container instead of a number.
      case 0:  // a wide object among small ones, inside an array
        return array(5, [&](std::size_t k) {
          return k == 2
                     ? object(40000,
                              [&](std::size_t j) { return j % 997 == 0 ? small(j % 5) : number(); })
                     : small(k);
        });
      case 1:  // a long array of small containers, with a long array among them
        return array(30000, [&](std::size_t k) {
          if (k == 1000) return array(50000, [&](std::size_t) { return number(); });
          return k % 3 == 0 ? small(k % 4) : number();
        });
      case 2:  // a wide object whose last member is a long array
        return object(20000, [&](std::size_t j) {
          return j == 19999 ? array(50000, [&](std::size_t) { return number(); }) : number();
        });
      case 3:
        return small(30);
      // Members 4 and 5 are plain numbers read after the big containers have closed, so they show
      // that the root still gathers its own members correctly.
      default:
        return number();
    }
  });
  std::string input;
  writeModel(root, input);
  auto parsed = parseExactly(input);
  ASSERT_TRUE(parsed.result.ok()) << parsed.result.failure();
  expectSameTree(root, parsed.result.value().root(), "root");

  // The top-level object alone wide: its members stay where the reader gathered them.
  ModelValue wide =
      object(70000, [&](std::size_t j) { return j % 5000 == 0 ? small(2) : number(); });
  // writeModel appends, so without this the second text would follow the first and fail as data
  // after the top-level value.
  input.clear();
  writeModel(wide, input);
  auto parsedWide = parseExactly(input);
  ASSERT_TRUE(parsedWide.result.ok()) << parsedWide.result.failure();
  expectSameTree(wide, parsedWide.result.value().root(), "root");
}

TEST(ParseDocument, NullAndEmptyObjectAreDocuments) {
  for (std::string_view input : {"null", " \n null\t"}) {
    auto parsed = parseExactly(input);
    ASSERT_TRUE(parsed.result.ok());
    // A null text gives a document whose root is null, not an empty object, so code that calls
    // asObject() on a root has to tell the two apart.
    EXPECT_TRUE(parsed.result.value().root().isNull());
  }
  auto parsed = parseExactly("{}");
  ASSERT_TRUE(parsed.result.ok());
  EXPECT_TRUE(parsed.result.value().root().isObject());
  EXPECT_EQ(parsed.result.value().root().asObject().size(), 0u);
}

// The enclosing object is a level too, so this opens arrays + 1 levels before inner: nested(2,
// "{}") gives {"a":[[{}]]}, with three levels around the innermost object.
std::string nested(std::size_t arrays, std::string_view inner = "") {
  return "{\"a\":" + std::string(arrays, '[') + std::string(inner) + std::string(arrays, ']') + "}";
}

TEST(ParseDocument, TenThousandOpenLevelsAreAcceptedAndOneMoreFails) {
  // 9999 arrays inside the object make exactly 10000 open levels, the deepest that is accepted.
  auto deepest = parseExactly(nested(9999));
  ASSERT_TRUE(deepest.result.ok()) << deepest.result.failure();

  auto tooDeep = parseExactly(nested(10000));
  ASSERT_FALSE(tooDeep.result.ok());
  EXPECT_EQ(tooDeep.result.failure(), "invalid character '[' exceeded max depth");

  // The 10000 levels are filled by the object and its arrays, and the inner brace would open one
  // more. Objects and arrays share the one limit, and the failure names the bracket that passes
  // it.
  auto tooDeepObject = parseExactly(nested(9999, "{}"));
  ASSERT_FALSE(tooDeepObject.result.ok());
  EXPECT_EQ(tooDeepObject.result.failure(), "invalid character '{' exceeded max depth");

  // Depth counts open levels, not brackets seen: closed siblings give their level back.
  std::string wide = "{\"a\":[" + std::string(9998, '[') + std::string(9998, ']') + "," +
                     std::string(9998, '[') + std::string(9998, ']') + "]}";
  // The outer object and array take 2 levels and each run of 9998 brackets brings the count to
  // 10000. The text opens 19998 levels in all but never more than 10000 at once, so it must parse.
  auto siblings = parseExactly(wide);
  EXPECT_TRUE(siblings.result.ok());
}

}  // namespace
}  // namespace kestrelle
