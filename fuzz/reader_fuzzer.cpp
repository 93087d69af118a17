// The reader against a plain model of the grammar. For every input the model decides, one byte
// at a time, whether it is valid and which text a refusal carries; the reader must agree to the
// byte. An accepted document must also survive the writer: its bytes read back as the same tree,
// and writing that tree again gives the same bytes.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "fuzz_support.h"

namespace {

using kestrelle::JsonDocument;
using kestrelle::Result;
using kestrelle::fuzzing::ExactCopy;

// The most containers that may be open at once. beginValue tests the stack before it pushes, so
// 10000 nested arrays pass and the bracket that would open number 10001 is refused.
constexpr std::size_t kMaxDepth = 10000;

// Treats the byte as the code point of the same number, U+0000 to U+00FF, and quotes it on its own
// even when it belongs to a longer UTF-8 sequence. The branches run in ascending order after the
// two characters that need a backslash, so each test relies on the earlier ones having taken the
// lower bytes.
std::string quoteByte(unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "'";
  // Indexed by the byte less 0x07, so the order of the letters matters: a line feed, 0x0A, gives
  // index 3 and the letter n.
  static constexpr std::string_view kShortEscapes = "abtnvfr";
  if (byte == '\'') {
    text += "\\'";
  } else if (byte == '\\') {
    text += "\\\\";
  } else if (byte >= 0x07 && byte <= 0x0D) {
    text += '\\';
    text += kShortEscapes[byte - 0x07];
  } else if (byte < 0x20 || byte == 0x7F) {
    text += "\\x";
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  } else if (byte < 0x7F) {
    text += static_cast<char>(byte);
  } else if (byte <= 0xA0 || byte == 0xAD) {
    text += "\\u00";
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  } else {
    // Two-byte UTF-8 for U+00A1 to U+00FF: 0xE9 becomes 0xC3 0xA9, because 0xE9 >> 6 is 3 and 0xE9
    // & 0x3F is 0x29.
    text += static_cast<char>(0xC0 | (byte >> 6));
    text += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return text + "'";
}

// The positions of the validator, named as a reader of the grammar would name them.
enum class At {
  beforeValue,
  // Apart from beforeValue because a closing bracket may follow the opening one but not a comma:
  // [] is valid and [1,] is not. The two object positions below differ in the same way.
  afterArrayOpen,
  afterObjectOpen,
  afterObjectComma,
  afterName,
  afterMemberValue,
  afterElement,
  afterTopLevel,
  inString,
  afterBackslash,
  inHexEscape,
  afterMinus,
  inIntegerDigits,
  afterLeadingZero,
  afterDecimalPoint,
  inFractionDigits,
  afterExponentMark,
  afterExponentSign,
  inExponentDigits,
  inLiteral,
};

// The numbers are filled in only when there is no syntax failure. They are views into the input
// given to the Model, so that text must outlive the verdict.
struct Verdict {
  std::optional<std::string> syntaxFailure;
  // The literals of every number in input order, for the range check.
  std::vector<std::string_view> numbers;
};

class Model {
 public:
  explicit Model(std::string_view input) : input_(input) {}

  // Stops at the first refused byte, so the text names the earliest fault in the input.
  Verdict run() {
    for (std::size_t i = 0; i < input_.size(); ++i) {
      if (auto failure = step(static_cast<unsigned char>(input_[i]), i)) return {failure, {}};
    }
    // The end of the input reads as one more blank.
    if (auto failure = step(' ', input_.size())) return {failure, {}};
    // The added blank has already ended a number at the very end, so a bare 12 arrives here as
    // finished. Empty input, an open container or an open string is still in another position and
    // fails here. A cut literal or a lone minus never gets this far, as the blank itself is
    // refused: tru fails with the quoted blank and "expecting 'e'".
    if (at_ != At::afterTopLevel) return {std::string("unexpected end of JSON input"), {}};
    return {std::nullopt, std::move(numbers_)};
  }

 private:
  static bool isWhitespace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool isHex(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static std::string refuse(unsigned char c, std::string_view context) {
    return "invalid character " + quoteByte(c) + " " + std::string(context);
  }

  // Where a finished value leads.
  void valueDone() {
    if (stack_.empty()) {
      at_ = At::afterTopLevel;
    } else {
      at_ = stack_.back() ? At::afterMemberValue : At::afterElement;
    }
  }
  // The end is the index of the first byte past the number: in [12,3] the comma at 3 ends the
  // number begun at 1, which gives the two bytes 12. For a number that ends the input it is the
  // input's size, which run passes along with its blank.
  void numberDone(std::size_t end) {
    numbers_.push_back(input_.substr(numberStart_, end - numberStart_));
    valueDone();
  }

  std::optional<std::string> beginValue(unsigned char c, std::size_t i) {
    switch (c) {
      case '{':
      case '[':
        if (stack_.size() == kMaxDepth) return refuse(c, "exceeded max depth");
        stack_.push_back(c == '{');
        at_ = c == '{' ? At::afterObjectOpen : At::afterArrayOpen;
        return std::nullopt;
      case '"':
        // Names and string values share the string positions, so this flag must be set at each
        // opening quote; the closing quote reads it to choose between a colon and the end of a
        // value.
        inName_ = false;
        at_ = At::inString;
        return std::nullopt;
      case '-':
        numberStart_ = i;
        at_ = At::afterMinus;
        return std::nullopt;
      case 't':
      case 'f':
      case 'n':
        word_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
        // The switch has already matched the first letter.
        letter_ = 1;
        at_ = At::inLiteral;
        return std::nullopt;
      default:
        if (isDigit(c)) {
          numberStart_ = i;
          at_ = c == '0' ? At::afterLeadingZero : At::inIntegerDigits;
          return std::nullopt;
        }
        return refuse(c, "looking for beginning of value");
    }
  }

  // Callers have matched the bracket to the innermost container through the position they are in,
  // so the stack is not empty. The pop comes first because valueDone must look at the container
  // around the closed one.
  std::optional<std::string> close() {
    stack_.pop_back();
    valueDone();
    return std::nullopt;
  }

  // Judges one byte and moves the position; nothing returned means the byte was accepted. The
  // index matters only for marking where numbers start and end. The call to itself goes one level
  // deep, since numberDone leaves a position that follows a value, and none of those calls step
  // again.
  std::optional<std::string> step(unsigned char c, std::size_t i) {
    switch (at_) {
      case At::beforeValue:
        if (isWhitespace(c)) return std::nullopt;
        return beginValue(c, i);
      case At::afterArrayOpen:
        if (isWhitespace(c)) return std::nullopt;
        if (c == ']') return close();
        return beginValue(c, i);
      case At::afterObjectOpen:
        if (isWhitespace(c)) return std::nullopt;
        if (c == '}') return close();
        [[fallthrough]];
      case At::afterObjectComma:
        if (isWhitespace(c)) return std::nullopt;
        if (c != '"') return refuse(c, "looking for beginning of object key string");
        inName_ = true;
        at_ = At::inString;
        return std::nullopt;
      case At::afterName:
        if (isWhitespace(c)) return std::nullopt;
        if (c != ':') return refuse(c, "after object key");
        at_ = At::beforeValue;
        return std::nullopt;
      case At::afterMemberValue:
        if (isWhitespace(c)) return std::nullopt;
        if (c == ',') {
          at_ = At::afterObjectComma;
          return std::nullopt;
        }
        if (c == '}') return close();
        return refuse(c, "after object key:value pair");
      case At::afterElement:
        if (isWhitespace(c)) return std::nullopt;
        if (c == ',') {
          at_ = At::beforeValue;
          return std::nullopt;
        }
        if (c == ']') return close();
        return refuse(c, "after array element");
      case At::afterTopLevel:
        if (isWhitespace(c)) return std::nullopt;
        return refuse(c, "after top-level value");
      case At::inString:
        if (c == '"') {
          if (inName_) {
            at_ = At::afterName;
          } else {
            valueDone();
          }
          return std::nullopt;
        }
        if (c == '\\') {
          at_ = At::afterBackslash;
          return std::nullopt;
        }
        // Bytes from 0x7F up pass, so ill-formed UTF-8 is no syntax failure to the model.
        if (c < 0x20) return refuse(c, "in string literal");
        return std::nullopt;
      case At::afterBackslash:
        if (c == 'u') {
          hexLeft_ = 4;
          at_ = At::inHexEscape;
          return std::nullopt;
        }
        if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) == std::string_view::npos) {
          return refuse(c, "in string escape code");
        }
        at_ = At::inString;
        return std::nullopt;
      case At::inHexEscape:
        if (!isHex(c)) return refuse(c, "in \\u hexadecimal character escape");
        if (--hexLeft_ == 0) at_ = At::inString;
        return std::nullopt;
      case At::afterMinus:
        if (c == '0') {
          at_ = At::afterLeadingZero;
          return std::nullopt;
        }
        if (isDigit(c)) {
          at_ = At::inIntegerDigits;
          return std::nullopt;
        }
        return refuse(c, "in numeric literal");
      case At::inIntegerDigits:
        if (isDigit(c)) return std::nullopt;
        // A digit that continues the number has returned above; what may follow is then the same
        // as after a leading zero. After that zero a digit ends the number, so 01 is refused for
        // the 1 "after top-level value".
        [[fallthrough]];
      case At::afterLeadingZero:
        if (c == '.') {
          at_ = At::afterDecimalPoint;
          return std::nullopt;
        }
        if (c == 'e' || c == 'E') {
          at_ = At::afterExponentMark;
          return std::nullopt;
        }
        // A number has no terminator: the byte that ends it is judged again.
        numberDone(i);
        return step(c, i);
      case At::afterDecimalPoint:
        if (!isDigit(c)) return refuse(c, "after decimal point in numeric literal");
        at_ = At::inFractionDigits;
        return std::nullopt;
      case At::inFractionDigits:
        if (isDigit(c)) return std::nullopt;
        if (c == 'e' || c == 'E') {
          at_ = At::afterExponentMark;
          return std::nullopt;
        }
        numberDone(i);
        return step(c, i);
      case At::afterExponentMark:
        if (c == '+' || c == '-') {
          at_ = At::afterExponentSign;
          return std::nullopt;
        }
        // The sign is optional, but at least one digit is not: 1e5 passes here, while 1e and 1e+
        // are refused at the next byte.
        [[fallthrough]];
      case At::afterExponentSign:
        if (!isDigit(c)) return refuse(c, "in exponent of numeric literal");
        at_ = At::inExponentDigits;
        return std::nullopt;
      case At::inExponentDigits:
        if (isDigit(c)) return std::nullopt;
        numberDone(i);
        return step(c, i);
      case At::inLiteral:
        if (c != static_cast<unsigned char>(word_[letter_])) {
          return refuse(
              c, "in literal " + std::string(word_) + " (expecting '" + word_[letter_] + "')");
        }
        // Unlike a number, a literal ends with its last letter, so the next byte is judged as one
        // after a value.
        if (++letter_ == word_.size()) valueDone();
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::string_view input_;
  At at_ = At::beforeValue;
  // One entry per open container: true for an object.
  std::vector<bool> stack_;
  bool inName_ = false;
  int hexLeft_ = 0;
  std::string_view word_;
  std::size_t letter_ = 0;
  std::size_t numberStart_ = 0;
  std::vector<std::string_view> numbers_;
};

// The text the reader must give for this input, or nothing when it must accept it.
std::optional<std::string> expectedFailure(std::string_view input) {
  // The order of the checks decides which text wins: syntax over the whole input, then the type of
  // the top-level value, then the range of the numbers. A lone 1e999 is therefore refused for its
  // type, not its range.
  Verdict verdict = Model(input).run();
  if (verdict.syntaxFailure) return verdict.syntaxFailure;
  std::size_t first = 0;
  // Needs no bound: input without a syntax failure holds a value, so a byte that is not blank
  // comes before the end.
  while (input[first] == ' ' || input[first] == '\t' || input[first] == '\n' ||
         input[first] == '\r') {
    ++first;
  }
  const char lead = input[first];
  if (lead == 'n') return std::nullopt;
  const std::string prefix = "json: cannot unmarshal ";
  if (lead != '{') {
    const char* kind = lead == '['                    ? "array"
                       : lead == '"'                  ? "string"
                       : (lead == 't' || lead == 'f') ? "bool"
                                                      : "number";
    return prefix + kind + " ";
  }
  // Input order makes the first number that overflows the one reported. One too small for a double
  // reads as zero or nearly so, and passes.
  for (std::string_view literal : verdict.numbers) {
    const std::string text(literal);
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    if (std::isinf(value)) return prefix + "number " + text + " ";
  }
  return std::nullopt;
}

}  // namespace

// A string read with escapes or ill-formed bytes is written from its encoded form; it must come
// out as its decoded text does.
bool encodedStringsWriteAsDecoded(const kestrelle::JsonValue& root) {
  // An explicit stack keeps deep nesting off the call stack.
  std::vector<const kestrelle::JsonValue*> pending{&root};
  JsonDocument plain;
  std::string decoded;
  while (!pending.empty()) {
    const kestrelle::JsonValue* value = pending.back();
    pending.pop_back();
    if (value->isString() && value->isEncoded()) {
      const Result<std::string> asRead = kestrelle::formatDocument(*value);
      const Result<std::string> asDecoded =
          kestrelle::formatDocument(plain.makeString(kestrelle::stringText(*value, decoded)));
      if (!asRead.ok() || !asDecoded.ok() || asRead.value() != asDecoded.value()) return false;
    } else if (value->kind() == kestrelle::JsonKind::array) {
      for (const kestrelle::JsonValue& element : value->asArray().elements()) {
        pending.push_back(&element);
      }
    } else if (value->isObject()) {
      for (const kestrelle::JsonMember& member : value->asObject().members()) {
        pending.push_back(&member.value());
      }
    }
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExactCopy input({reinterpret_cast<const char*>(data), size});
  Result<JsonDocument> parsed = kestrelle::parseDocument(input.view());
  const std::optional<std::string> expected = expectedFailure(input.view());

  if (!parsed) {
    const std::string& failure = parsed.failure();
    // The one-pass reader and the validator must agree on every input.
    FUZZ_REQUIRE(failure != kestrelle::kReadersDisagreeText);
    FUZZ_REQUIRE(expected.has_value());
    // The model's syntax texts begin with "invalid character" or "unexpected end", so this prefix
    // marks the type and range refusals.
    if (expected->rfind("json: cannot unmarshal ", 0) == 0) {
      // The two type and range texts are fixed only up to the phrase that names the type.
      FUZZ_REQUIRE(failure.rfind(*expected, 0) == 0);
      FUZZ_REQUIRE(failure.find('\n') == std::string::npos);
    } else {
      FUZZ_REQUIRE(failure == *expected);
    }
    return 0;
  }
  FUZZ_REQUIRE(!expected.has_value());

  const kestrelle::JsonValue& root = parsed.value().root();
  // Follows from the model, which expects a refusal for every other kind of top-level value.
  FUZZ_REQUIRE(root.isObject() || root.isNull());
  FUZZ_REQUIRE(kestrelle::fuzzing::isReaderShaped(root));
  FUZZ_REQUIRE(encodedStringsWriteAsDecoded(root));

  Result<std::string> written = kestrelle::formatDocument(root);
  FUZZ_REQUIRE(written.ok());
  const ExactCopy writtenCopy(written.value());
  Result<JsonDocument> reread = kestrelle::parseDocument(writtenCopy.view());
  FUZZ_REQUIRE(reread.ok());
  FUZZ_REQUIRE(kestrelle::fuzzing::sameTree(root, reread.value().root()));
  Result<std::string> rewritten = kestrelle::formatDocument(reread.value().root());
  FUZZ_REQUIRE(rewritten.ok());
  // Compared with the first output and not with the input, whose blanks and escapes may be written
  // differently.
  FUZZ_REQUIRE(rewritten.value() == written.value());
  return 0;
}
