// The writer on trees built from the fuzzer's bytes, with any number bits and any string bytes.
// Its output must read back as the tree it was given (numbers to the same bits, and strings with
// each ill-formed byte as U+FFFD), and writing that again must give the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "fuzz_support.h"

namespace {

using kestrelle::JsonDocument;
using kestrelle::JsonMember;
using kestrelle::JsonValue;
using kestrelle::Result;
using kestrelle::fuzzing::ByteReader;
using kestrelle::fuzzing::ExactCopy;

constexpr std::size_t kMaxDepth = 10000;

// One value as the writer gets it and as its output must read back.
struct Built {
  std::string_view name;
  JsonValue given;
  JsonValue expected;
};

struct Frame {
  bool isObject;
  std::vector<Built> items;
};

class TreeBuilder {
 public:
  TreeBuilder(ByteReader& reader, bool allowNonFinite)
      : reader_(reader), allowNonFinite_(allowNonFinite) {}

  // Builds the top-level object; returns it as given and as expected back.
  Built build() {
    frames_.push_back({true, {}});
    while (!reader_.empty()) {
      switch (reader_.byte() % 10) {
        case 0:
          add(JsonValue::null(), JsonValue::null());
          break;
        case 1: {
          const bool value = (reader_.byte() & 1) != 0;
          add(JsonValue::boolean(value), JsonValue::boolean(value));
          break;
        }
        case 2:
          addNumber(bitsNumber());
          break;
        case 3:
          addNumber(static_cast<double>(static_cast<std::int16_t>(reader_.bits64())));
          break;
        case 4:
          addNumber(decimalNumber());
          break;
        case 5:
        case 6: {
          const std::string_view text = reader_.text(32);
          allWellFormed_ = allWellFormed_ && kestrelle::fuzzing::isWellFormedUtf8(text);
          add(given_.makeString(text),
              expected_.makeString(kestrelle::fuzzing::replaceIllFormed(text)));
          break;
        }
        case 7:
        case 8:
          if (frames_.size() < kMaxDepth) {
            names_.push_back(frames_.back().isObject ? reader_.text(16) : std::string_view());
            allWellFormed_ = allWellFormed_ && kestrelle::fuzzing::isWellFormedUtf8(names_.back());
            frames_.push_back({reader_.byte() % 2 == 0, {}});
          }
          break;
        default:
          if (frames_.size() > 1) closeFrame();
          break;
      }
    }
    while (frames_.size() > 1) closeFrame();
    return finish(frames_.back());
  }

  bool allWellFormed() const { return allWellFormed_; }

 private:
  double bitsNumber() {
    const std::uint64_t bits = reader_.bits64();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // A short decimal with an exponent, so that both notations and their boundaries come up often.
  double decimalNumber() {
    const auto mantissa = static_cast<std::int32_t>(reader_.bits64());
    const int exponent = static_cast<int>(reader_.byte() % 61) - 30;
    const std::string text = std::to_string(mantissa) + "e" + std::to_string(exponent);
    return std::strtod(text.c_str(), nullptr);
  }

  void addNumber(double value) {
    if (value - value != 0) {
      // At most one, so that the failure text is known; a later member of the same name may
      // still drop it.
      if (!allowNonFinite_ || placedNonFinite_) value = 0.5;
      placedNonFinite_ = true;
    }
    add(JsonValue::number(value), JsonValue::number(value));
  }

  void add(JsonValue given, JsonValue expected) {
    Frame& frame = frames_.back();
    const std::string_view name = frame.isObject ? reader_.text(16) : std::string_view();
    allWellFormed_ = allWellFormed_ && kestrelle::fuzzing::isWellFormedUtf8(name);
    frame.items.push_back({given_.makeString(name).asString(), given, expected});
  }

  Built finish(Frame& frame) {
    if (!frame.isObject) {
      std::vector<JsonValue> given;
      std::vector<JsonValue> expected;
      for (const Built& item : frame.items) {
        given.push_back(item.given);
        expected.push_back(item.expected);
      }
      return {{}, given_.makeArray(given), expected_.makeArray(expected)};
    }
    // The writer sees the members in name order, one per name (the last one given). Names that
    // become equal only once ill-formed bytes turn into U+FFFD are read back as one member: the
    // last in the written order.
    std::stable_sort(frame.items.begin(), frame.items.end(),
                     [](const Built& a, const Built& b) { return a.name < b.name; });
    std::vector<JsonMember> given;
    std::vector<JsonMember> expected;
    for (std::size_t i = 0; i < frame.items.size(); ++i) {
      const Built& item = frame.items[i];
      if (i + 1 < frame.items.size() && frame.items[i + 1].name == item.name) continue;
      given.push_back(given_.makeMember(item.name, item.given));
      const JsonValue name = expected_.makeString(kestrelle::fuzzing::replaceIllFormed(item.name));
      expected.push_back(expected_.makeMember(name.asString(), item.expected));
    }
    return {{}, given_.makeObject(given), expected_.makeObject(expected)};
  }

  void closeFrame() {
    Built built = finish(frames_.back());
    frames_.pop_back();
    built.name = given_.makeString(names_.back()).asString();
    names_.pop_back();
    frames_.back().items.push_back(built);
  }

  // The values live in these two documents, which the builder owns.
  JsonDocument given_;
  JsonDocument expected_;
  ByteReader& reader_;
  bool allowNonFinite_;
  std::vector<Frame> frames_;
  std::vector<std::string_view> names_;
  bool placedNonFinite_ = false;
  bool allWellFormed_ = true;
};

// "NaN", "+Inf" or "-Inf" for the number that is not finite, or empty when all are.
std::string nonFiniteText(const JsonValue& root) {
  std::vector<const JsonValue*> pending{&root};
  while (!pending.empty()) {
    const JsonValue* value = pending.back();
    pending.pop_back();
    if (value->kind() == kestrelle::JsonKind::number) {
      const double x = value->asNumber();
      if (x != x) return "NaN";
      if (x - x != 0) return x > 0 ? "+Inf" : "-Inf";
    } else if (value->kind() == kestrelle::JsonKind::array) {
      for (const JsonValue& element : value->asArray().elements()) pending.push_back(&element);
    } else if (value->kind() == kestrelle::JsonKind::object) {
      for (const JsonMember& member : value->asObject().members())
        pending.push_back(&member.value());
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader reader(data, size);
  const std::uint8_t mode = reader.byte();

  if (mode % 16 == 0) {
    // The null document.
    Result<std::string> written = kestrelle::formatDocument(JsonValue::null());
    FUZZ_REQUIRE(written.ok() && written.value() == "null");
    return 0;
  }

  TreeBuilder builder(reader, (mode & 0x10) != 0);
  const Built tree = builder.build();
  Result<std::string> written = kestrelle::formatDocument(tree.given);
  if (const std::string nonFinite = nonFiniteText(tree.given); !nonFinite.empty()) {
    FUZZ_REQUIRE(!written.ok());
    FUZZ_REQUIRE(written.failure() == "json: unsupported value: " + nonFinite);
    return 0;
  }
  FUZZ_REQUIRE(written.ok());
  const std::string& bytes = written.value();
  // One line feed per line break, no carriage return, no trailing blank, nothing after the end.
  FUZZ_REQUIRE(bytes.find('\r') == std::string::npos);
  FUZZ_REQUIRE(bytes.find(" \n") == std::string::npos);
  FUZZ_REQUIRE(!bytes.empty() && bytes.back() == '}');

  const ExactCopy copy(bytes);
  Result<JsonDocument> reread = kestrelle::parseDocument(copy.view());
  FUZZ_REQUIRE(reread.ok());
  FUZZ_REQUIRE(kestrelle::fuzzing::sameTree(tree.expected, reread.value().root()));
  // Writing is stable once every string is well-formed, as it is in what the reader returns.
  Result<std::string> rewritten = kestrelle::formatDocument(reread.value().root());
  Result<std::string> writtenExpected = kestrelle::formatDocument(tree.expected);
  FUZZ_REQUIRE(rewritten.ok() && writtenExpected.ok());
  FUZZ_REQUIRE(rewritten.value() == writtenExpected.value());
  if (builder.allWellFormed()) FUZZ_REQUIRE(rewritten.value() == bytes);
  return 0;
}
