// Naming what is wrong with a text that is not valid JSON: every byte judged against the grammar
// one at a time, and the first offending one named in the failure text. The reader takes valid
// text in one pass of its own and comes here only for the failure text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grammar.h"
#include "scan.h"

namespace kestrelle::grammar {
namespace {

// The offending byte as a failure text shows it: always one byte, always in single quotes.
std::string quoteByte(unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "'";
  switch (byte) {
    case '\'':
      quoted += "\\'";
      break;
    case '\\':
      quoted += "\\\\";
      break;
    case 0x07:
      quoted += "\\a";
      break;
    case 0x08:
      quoted += "\\b";
      break;
    case 0x09:
      quoted += "\\t";
      break;
    case 0x0A:
      quoted += "\\n";
      break;
    case 0x0B:
      quoted += "\\v";
      break;
    case 0x0C:
      quoted += "\\f";
      break;
    case 0x0D:
      quoted += "\\r";
      break;
    default:
      if (byte < 0x20 || byte == 0x7F) {
        quoted += "\\x";
        quoted += kHex[byte >> 4];
        quoted += kHex[byte & 0xF];
      } else if (byte < 0x7F) {
        quoted += static_cast<char>(byte);
      } else if (byte <= 0xA0 || byte == 0xAD) {
        quoted += "\\u00";
        quoted += kHex[byte >> 4];
        quoted += kHex[byte & 0xF];
      } else {
        // The byte read as Latin-1, written as that character's two UTF-8 bytes.
        quoted += static_cast<char>(0xC0 | (byte >> 6));
        quoted += static_cast<char>(0x80 | (byte & 0x3F));
      }
  }
  quoted += '\'';
  return quoted;
}

Failure syntaxFailure(unsigned char byte, std::string_view context) {
  std::string text(kInvalidCharacter);
  text += quoteByte(byte);
  text += ' ';
  text += context;
  return Failure{std::move(text)};
}

std::string literalContext(std::string_view word, char expected) {
  std::string context = "in literal ";
  context += word;
  context += " (expecting '";
  context += expected;
  context += "')";
  return context;
}

class Validator {
 public:
  explicit Validator(std::string_view data)
      : bytes_(reinterpret_cast<const unsigned char*>(data.data())), size_(data.size()) {}

  Result<void> run() {
    std::size_t i = 0;
    const unsigned char* const b = bytes_;
    const std::size_t n = size_;
    auto skipWhitespace = [&] {
      while (i < n && hasClass(b[i], kWhitespace)) {
        ++i;
        // Indentation comes in runs of blanks.
        if constexpr (scan::kWordScan) {
          i = scan::skipBlocks<scan::notBlank>(b, i, n);
        }
      }
    };

  valueExpected:
    skipWhitespace();
    if (i == n) return Failure{std::string(kUnexpectedEnd)};
    switch (b[i]) {
      case '{':
        if (openObjects_.size() == kMaxDepth) return Failure{depthFailureText('{')};
        openObjects_.push_back(true);
        ++i;
        skipWhitespace();
        if (i == n) return Failure{std::string(kUnexpectedEnd)};
        if (b[i] == '}') {
          ++i;
          openObjects_.pop_back();
          goto valueDone;
        }
        if (b[i] != '"') return syntaxFailure(b[i], kLookingForName);
        goto memberName;
      case '[':
        if (openObjects_.size() == kMaxDepth) return Failure{depthFailureText('[')};
        openObjects_.push_back(false);
        ++i;
        skipWhitespace();
        if (i == n) return Failure{std::string(kUnexpectedEnd)};
        if (b[i] == ']') {
          ++i;
          openObjects_.pop_back();
          goto valueDone;
        }
        goto valueExpected;
      case '"': {
        ++i;
        Result<void> string = scanString(i);
        if (!string) return string;
        goto valueDone;
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        Result<void> number = scanNumber(i);
        if (!number) return number;
        goto valueDone;
      }
      case 't': {
        Result<void> literal = scanLiteral(i, "true");
        if (!literal) return literal;
        goto valueDone;
      }
      case 'f': {
        Result<void> literal = scanLiteral(i, "false");
        if (!literal) return literal;
        goto valueDone;
      }
      case 'n': {
        Result<void> literal = scanLiteral(i, "null");
        if (!literal) return literal;
        goto valueDone;
      }
      default:
        return syntaxFailure(b[i], kLookingForValue);
    }

  memberName : {
    // At the opening quote of a member name.
    ++i;
    Result<void> name = scanString(i);
    if (!name) return name;
    skipWhitespace();
    if (i == n) return Failure{std::string(kUnexpectedEnd)};
    if (b[i] != ':') return syntaxFailure(b[i], kAfterName);
    ++i;
    goto valueExpected;
  }

  valueDone:
    skipWhitespace();
    if (openObjects_.empty()) {
      if (i == n) return {};
      return syntaxFailure(b[i], kAfterTopLevel);
    }
    if (i == n) return Failure{std::string(kUnexpectedEnd)};
    if (openObjects_.back()) {
      if (b[i] == ',') {
        ++i;
        skipWhitespace();
        if (i == n) return Failure{std::string(kUnexpectedEnd)};
        if (b[i] != '"') return syntaxFailure(b[i], kLookingForName);
        goto memberName;
      }
      if (b[i] == '}') {
        ++i;
        openObjects_.pop_back();
        goto valueDone;
      }
      return syntaxFailure(b[i], kAfterMember);
    }
    if (b[i] == ',') {
      ++i;
      goto valueExpected;
    }
    if (b[i] == ']') {
      ++i;
      openObjects_.pop_back();
      goto valueDone;
    }
    return syntaxFailure(b[i], kAfterElement);
  }

 private:
  // From just after the opening quote to just after the closing one. At the end of the input the
  // string is still open; only a pending escape makes the end a bad character.
  Result<void> scanString(std::size_t& i) const {
    const unsigned char* const b = bytes_;
    const std::size_t n = size_;
    for (;;) {
      if constexpr (scan::kWordScan) {
        i = scan::skipBlocks<scan::stringStop>(b, i, n);
      }
      while (i < n && hasClass(b[i], kStringPlain)) ++i;
      if (i == n) return Failure{std::string(kUnexpectedEnd)};
      const unsigned char byte = b[i];
      if (byte == '"') {
        ++i;
        return {};
      }
      if (byte != '\\') return syntaxFailure(byte, kInString);
      ++i;
      if (i == n) return syntaxFailure(' ', kInEscape);
      if (isLetterEscape(b[i])) {
        ++i;
      } else if (b[i] == 'u') {
        ++i;
        for (int digit = 0; digit < 4; ++digit, ++i) {
          if (i == n) return syntaxFailure(' ', kInHexEscape);
          if (!hasClass(b[i], kHexDigit)) return syntaxFailure(b[i], kInHexEscape);
        }
      } else {
        return syntaxFailure(b[i], kInEscape);
      }
    }
  }

  // A number has no terminator: the byte that ends it is judged again as the next token, so the
  // end of the input acts as a blank that completes it.
  Result<void> scanNumber(std::size_t& i) const {
    const unsigned char* const b = bytes_;
    const std::size_t n = size_;
    if (b[i] == '-') {
      ++i;
      if (i == n) return syntaxFailure(' ', kInNumber);
      if (!hasClass(b[i], kDigit)) return syntaxFailure(b[i], kInNumber);
    }
    if (b[i] == '0') {
      ++i;
    } else {
      while (i < n && hasClass(b[i], kDigit)) ++i;
    }
    if (i < n && b[i] == '.') {
      ++i;
      if (i == n) return syntaxFailure(' ', kAfterDecimalPoint);
      if (!hasClass(b[i], kDigit)) return syntaxFailure(b[i], kAfterDecimalPoint);
      while (i < n && hasClass(b[i], kDigit)) ++i;
    }
    if (i < n && (b[i] == 'e' || b[i] == 'E')) {
      ++i;
      if (i < n && (b[i] == '+' || b[i] == '-')) ++i;
      if (i == n) return syntaxFailure(' ', kInExponent);
      if (!hasClass(b[i], kDigit)) return syntaxFailure(b[i], kInExponent);
      while (i < n && hasClass(b[i], kDigit)) ++i;
    }
    return {};
  }

  Result<void> scanLiteral(std::size_t& i, std::string_view word) const {
    ++i;
    for (std::size_t k = 1; k < word.size(); ++k, ++i) {
      if (i == size_) return syntaxFailure(' ', literalContext(word, word[k]));
      if (bytes_[i] != static_cast<unsigned char>(word[k])) {
        return syntaxFailure(bytes_[i], literalContext(word, word[k]));
      }
    }
    return {};
  }

  const unsigned char* bytes_;
  std::size_t size_;
  // For each container open, the innermost last: whether it is an object.
  std::vector<bool> openObjects_;
};

}  // namespace

Result<void> validateDocument(std::string_view data) {
  Validator validator(data);
  return validator.run();
}

}  // namespace kestrelle::grammar
