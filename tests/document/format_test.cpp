/*
 * Checks the document writer by comparing the text it produces, mostly with literals and at the
 * end with the bits of random numbers. Much of the input goes through the parser first, by way of
 * reformat. Trees that parsing would not yield, such as ones holding infinities or 10001 levels,
 * are built directly with JsonDocument and JsonValue. One test goes below the writer and compares
 * its block and word scans with what formatting really does to each byte value. Tests share no
 * state, but a parsed result must outlive the formatting that reads it, since its document views
 * the input buffer.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "document/document.h"
#include "document/scan.h"
#include "exact_input.h"

namespace kestrelle {
namespace {

using testing::parseExactly;

// Parses and formats in one step. A failure comes back as text in angle brackets, which matches no
// expected output here, so a failed comparison prints the reason.
std::string reformat(std::string_view input) {
  auto parsed = parseExactly(input);
  if (!parsed.result.ok()) return "<parse failed: " + parsed.result.failure() + ">";
  Result<std::string> formatted = formatDocument(parsed.result.value().root());
  return formatted.ok() ? formatted.value() : "<format failed: " + formatted.failure() + ">";
}

TEST(FormatDocument, WritesTheNormalForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"null", "null"},
      {" {} ", "{}"},
      {"{\"e\":{},\"l\":[]}", "{\n  \"e\": {},\n  \"l\": []\n}"},
      {"{\"a\":{\"b\":[[],[{}]]}}",
       "{\n  \"a\": {\n    \"b\": [\n      [],\n      [\n        {}\n      ]\n    ]\n  }\n}"},
      {"{ \"b\": [1.0, 2E3, -0.0, 1e-7, 123456789012345678901],\n"
       "  \"a\": {\"x\": \"\\u0041<\\/b>\", \"e\": {}, \"l\": []},\n"
       "  \"B\": null, \"c\": true }",
       "{\n  \"B\": null,\n  \"a\": {\n    \"e\": {},\n    \"l\": [],\n    \"x\": "
       "\"A\\u003c/b\\u003e\"\n  },\n  \"b\": [\n    1,\n    2000,\n    -0,\n    1e-7,\n    "
       "123456789012345680000\n  ],\n  \"c\": true\n}"},
      // Byte order of the names: upper case, underscore, lower case, then all that is not ASCII.
      {"{\"nam\xC3\xA9\":1,\"name_2\":2,\"nameA\":3,\"name\":4,\"Name\":5,\"\":6}",
       "{\n  \"\": 6,\n  \"Name\": 5,\n  \"name\": 4,\n  \"nameA\": 3,\n  \"name_2\": 2,\n  "
       "\"nam\xC3\xA9\": 1\n}"},
      {"{\"a&b\":\"https://h/p?x=1&y=2\"}", "{\n  \"a\\u0026b\": \"https://h/p?x=1\\u0026y=2\"\n}"},
      {"{\"s\":\"\\t\\u2028\\u2029\\b\\f\x7F/\xC3\xA9\xF0\x9F\x98\x80\\\"\\\\\\u001f\\r\\n\"}",
       "{\n  \"s\": \"\\t\\u2028\\u2029\\u0008\\u000c\x7F/\xC3\xA9\xF0\x9F\x98\x80\\\"\\\\\\u001f"
       "\\r\\n\"\n}"},
      {"{\"a\":[true,false,null,\"\"]}",
       "{\n  \"a\": [\n    true,\n    false,\n    null,\n    \"\"\n  ]\n}"},
  };
  for (const auto& [input, output] : cases) {
    SCOPED_TRACE(std::string(input));
    EXPECT_EQ(reformat(input), output);
  }
}

// The notation follows the double that was read, not the spelling: plain digits from 0.000001 up
// to below 1e21, an exponent outside that range. So 999999999999999999999, which rounds to 1e21,
// is written as 1e+21. Digits stop once they identify the double and zeros fill the rest, as in
// 12345678901234567000. 9007199254740993 lies halfway between two doubles and goes to the even
// one, ending in 2. Underflow to zero keeps the sign.
TEST(FormatDocument, WritesNumbersInShortestFormAndTheRightNotation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1.0", "1"},
      {"2E3", "2000"},
      {"0.1", "0.1"},
      {"123456789.123456789", "123456789.12345679"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1.5e-10", "1.5e-10"},
      {"-0.0", "-0"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"9007199254740993", "9007199254740992"},
      {"12345678901234567890", "12345678901234567000"},
      {"0.5", "0.5"},
      {"0.001234", "0.001234"},
      {"123.456", "123.456"},
      {"-2.5e-8", "-2.5e-8"},
      {"1.5e300", "1.5e+300"},
      {"100e-2", "1"},
      {"-9007199254740991", "-9007199254740991"},
      {"9007199254740994", "9007199254740994"},
      {"999999999999999999999", "1e+21"},
      {"999999999999999900000", "999999999999999900000"},
      {"0.0000009999999999999999", "0.000001"},
      {"0.00000099999999999999", "9.9999999999999e-7"},
      {"-1e-7", "-1e-7"},
      {"4.35", "4.35"},
  };
  for (const auto& [literal, written] : cases) {
    SCOPED_TRACE(std::string(literal));
    EXPECT_EQ(reformat("{\"n\":" + std::string(literal) + "}"),
              "{\n  \"n\": " + std::string(written) + "\n}");
  }
}

// Each byte that belongs to no well-formed sequence gives its own escape: E2 82 before an "A"
// gives two, and the "A" survives. A replacement character already present as EF BF BD is well
// formed and stays as its three bytes.
TEST(FormatDocument, WritesIllFormedBytesOfATreeAsReplacementEscapes) {
  JsonDocument document;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xFF", "\\ufffd"},
      {"\xE2\x82"
       "A",
       "\\ufffd\\ufffdA"},
      {"\xC0\x80", "\\ufffd\\ufffd"},
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd"},
      {"a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& [text, body] : cases) {
    SCOPED_TRACE(std::string(text));
    Result<std::string> formatted = formatDocument(document.makeString(text));
    ASSERT_TRUE(formatted.ok());
    EXPECT_EQ(formatted.value(), "\"" + std::string(body) + "\"");
  }
}

// Strings are judged a block or a word at a time, with the tail of a string read as its last
// word: every kind of byte that needs care, at every place in strings of every length around
// those widths, must come out as the one-byte-at-a-time rules say.
TEST(FormatDocument, WritesEveryEscapeWhereverItStandsInAString) {
  // The bytes put into a string and the form expected for them between the quotes.
  struct Piece {
    std::string_view raw;
    std::string_view written;
  };
  const Piece pieces[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x7F", "\x7F"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xFF", "\\ufffd"},
      {"/", "/"},
  };
  JsonDocument document;
  for (std::size_t length = 1; length <= 40; ++length) {
    for (const Piece& piece : pieces) {
      // The bound skips pieces longer than the string and keeps the unsigned subtractions below
      // from wrapping. With length 5 and a two-byte piece at 2, the text is "aa", the piece and
      // one "z".
      for (std::size_t at = 0; at + piece.raw.size() <= length; ++at) {
        std::string raw(at, 'a');
        raw += piece.raw;
        raw += std::string(length - raw.size(), 'z');
        std::string expected = "\"" + std::string(at, 'a');
        expected += piece.written;
        expected += std::string(length - at - piece.raw.size(), 'z') + "\"";
        // Stored apart from other text, so that reading past the string's end would be caught.
        const std::vector<char> alone(raw.begin(), raw.end());
        // The vector has neither the terminator nor the inline storage of a std::string, either of
        // which could hide a read one byte too far. It must stay alive until formatting is done.
        Result<std::string> formatted =
            formatDocument(JsonValue::stringView({alone.data(), alone.size()}));
        // Assertions that end the test, because one broken rule could otherwise report thousands
        // of cases.
        ASSERT_TRUE(formatted.ok());
        ASSERT_EQ(formatted.value(), expected) << "length " << length << " at " << at;
      }
    }
  }
}

TEST(FormatDocument, RefusesNumbersThatAreNotFinite) {
  const std::pair<double, std::string_view> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  JsonDocument document;
  for (const auto& [number, failure] : cases) {
    SCOPED_TRACE(std::string(failure));
    // A finite number comes first, so the refusal has to surface from inside an array that already
    // has a good element.
    const JsonValue elements[] = {JsonValue::number(1), JsonValue::number(number)};
    Result<std::string> formatted = formatDocument(document.makeArray(elements));
    ASSERT_FALSE(formatted.ok());
    EXPECT_EQ(formatted.failure(), failure);
  }
}

TEST(FormatDocument, WritesTenThousandLevelsAndRefusesOneMore) {
  JsonDocument document;
  JsonValue inner = JsonValue::null();
  // The variable passed as the element is overwritten with the new array, so this relies on
  // makeArray not referring to it after returning.
  for (int level = 0; level < 9999; ++level) inner = document.makeArray({&inner, 1});
  // The object around the 9999 arrays is the 10000th level, so the limit is tested with both kinds
  // of container.
  const JsonMember member = document.makeMember("a", inner);
  const JsonValue root = document.makeObject({&member, 1});
  Result<std::string> deepest = formatDocument(root);
  ASSERT_TRUE(deepest.ok()) << deepest.failure();
  // The innermost null stands 10000 levels in, after 2 blanks a level.
  EXPECT_NE(deepest.value().find("\n" + std::string(20000, ' ') + "null\n"), std::string::npos);

  const JsonValue deeper = document.makeArray({&root, 1});
  Result<std::string> tooDeep = formatDocument(deeper);
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.failure(), "invalid character '[' exceeded max depth");
}

// The writer's block test skips what it takes over unchanged; it must stop at exactly the bytes
// its byte-by-byte path writes otherwise: every byte below 0x80 that a string does not hold as it
// stands after formatting, and every byte from 0x80 up (whose sequence is judged whole).
TEST(FormatDocument, WriterStopsAtExactlyTheBytesItDoesNotTakeOverUnchanged) {
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    const auto byte = static_cast<unsigned char>(value);
    bool takenOver = false;
    if (byte < 0x80) {
      char escaped[8];
      // The escape lets quotes, backslashes and control characters through the parser. Its six
      // characters and the terminator fit into the eight bytes.
      std::snprintf(escaped, sizeof escaped, "\\u%04x", value);
      const std::string written = reformat(std::string("{\"a\":\"") + escaped + "\"}");
      takenOver = written == std::string("{\n  \"a\": \"") + static_cast<char>(byte) + "\"\n}";
    }
    for (std::size_t place = 0; place < scan::kBlockSize; ++place) {
      unsigned char bytes[scan::kBlockSize];
      // The filler "a" is itself taken over unchanged, so a flag can only come from the byte under
      // test.
      std::memset(bytes, 'a', sizeof bytes);
      bytes[place] = byte;
      const scan::Flags stop = scan::writerStop(scan::loadBlock(bytes));
      if (takenOver) {
        EXPECT_EQ(stop, 0u) << "at " << place;
      } else {
        // Must hold before firstFlag is asked, as an empty set of flags has no first one.
        ASSERT_NE(stop, 0u) << "at " << place;
        EXPECT_EQ(scan::firstFlag(stop), place);
      }
      // The word is loaded from the start of the block and covers eight bytes, so a later place
      // would lie outside it.
      if (place < 8) {
        const std::uint64_t word = scan::load(bytes);
        EXPECT_EQ(scan::writerStopWord(word) == 0, takenOver) << "at " << place;
      }
    }
  }
}

// The order and the removal of duplicates are checked on members that never passed through the
// parser: of the two values for "b", 3 replaces 1.
TEST(FormatDocument, MakeObjectSortsAndKeepsTheLastOfEqualNames) {
  JsonDocument document;
  const JsonMember members[] = {document.makeMember("b", JsonValue::number(1)),
                                document.makeMember("a", JsonValue::number(2)),
                                document.makeMember("b", JsonValue::number(3))};
  Result<std::string> formatted = formatDocument(document.makeObject(members));
  ASSERT_TRUE(formatted.ok());
  EXPECT_EQ(formatted.value(), "{\n  \"a\": 2,\n  \"b\": 3\n}");
}

// The raw FF byte makes this depend on the parser too. It has to be a replacement character in the
// tree already, because an escape written for it would read back as EF BF BD and the second output
// would differ.
TEST(FormatDocument, FormattingWhatItWroteChangesNothing) {
  const std::string_view inputs[] = {
      "{\"z\":[1,2,{\"y\":\"\\u00e9\\ud83d\\ude00\xFF\",\"x\":-1.5e-300}],\"a\":{\"\":null}}",
      "{\"k\":\"<tag attr='v'>&amp;\\u2028</tag>\",\"n\":[0.1,1e21,-0,5e-324]}",
  };
  for (std::string_view input : inputs) {
    SCOPED_TRACE(std::string(input));
    const std::string once = reformat(input);
    EXPECT_EQ(reformat(once), once);
  }
}

// Every finite double the writer writes reads back as exactly that double: random bit patterns
// cover every exponent and the subnormals, random integers and short decimals the common cases.
TEST(FormatDocument, NumbersReadBackBitForBit) {
  // The fixed seed repeats the same bit patterns on every run, so a failure can be reproduced.
  std::mt19937_64 random(20261216);
  std::uniform_int_distribution<int> digits(1, 17);
  // Returns an assertion result instead of asserting, so that the failing literal and the value
  // read back reach the message of the caller.
  auto roundTrips = [](double value) {
    Result<std::string> written = formatDocument(JsonValue::number(value));
    if (!written) return ::testing::AssertionFailure() << written.failure();
    const std::string member = "{\"n\":" + written.value() + "}";
    auto parsed = parseExactly(member);
    if (!parsed.result)
      return ::testing::AssertionFailure() << member << ": " << parsed.result.failure();
    const double read = parsed.result.value().root().asObject().find("n")->asNumber();
    // Compares bits because -0.0 == 0.0 holds, and a lost sign would go unnoticed.
    if (std::bit_cast<std::uint64_t>(read) != std::bit_cast<std::uint64_t>(value)) {
      return ::testing::AssertionFailure() << member << " read back as " << read;
    }
    return ::testing::AssertionSuccess();
  };
  for (int round = 0; round < 200000; ++round) {
    double value = std::bit_cast<double>(random());
    // Infinities and NaNs, about one pattern in 2048, are refused by the writer. Skipping them
    // also drops the integer and the fraction of that round.
    if (!std::isfinite(value)) continue;
    ASSERT_TRUE(roundTrips(value));
    // An integer of up to 17 digits and the same digits as a decimal fraction.
    const auto integer = static_cast<std::int64_t>(random() % 100000000000000000);
    // Integers above 2^53 may round in the cast. That does no harm, as only the resulting double
    // has to survive.
    ASSERT_TRUE(roundTrips(static_cast<double>(integer)));
    // Moves the decimal point left by 1 to 17 places: 12345 with 3 gives 12.345.
    ASSERT_TRUE(roundTrips(static_cast<double>(integer) / std::pow(10.0, digits(random))));
  }
}

}  // namespace
}  // namespace kestrelle
