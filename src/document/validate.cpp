// Naming what is wrong with a text that is not valid JSON: every byte judged against the grammar
// one at a time, and the first offending one named in the failure text. The reader takes valid
// text in one pass of its own and comes here only for the failure text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "document/grammar.h"
#include "document/scan.h"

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

// Walks the whole text once, as a loop over named steps with an explicit stack of the open
// containers (no recursion, so the deepest document needs no deep stack), and stops at the first
// byte the grammar refuses.
class Validator {
 public:
  explicit Validator(std::string_view data)
      : bytes_(reinterpret_cast<const unsigned char*>(data.data())), size_(data.size()) {}

  Result<void> run() {
    Step step = Step::value;
    while (step != Step::end) {
      Result<Step> next = take(step);
      if (!next) return Failure{next.failure()};
      step = next.value();
    }
    return {};
  }

 private:
  // Where the walk stands: before a value, at the opening quote of a member's name, after a
  // value, or at the end of a complete text.
  enum class Step { value, memberName, afterValue, end };

  Result<Step> take(Step step) {
    switch (step) {
      case Step::value:
        return beginValue();
      case Step::memberName:
        return memberName();
      case Step::afterValue:
        return afterValue();
      case Step::end:
        break;
    }
    return Step::end;
  }

  void skipWhitespace() {
    while (i_ < size_ && hasClass(bytes_[i_], kWhitespace)) {
      ++i_;
      // Indentation comes in runs of blanks.
      if constexpr (scan::kWordScan) {
        i_ = scan::skipBlocks<scan::notBlank>(bytes_, i_, size_);
      }
    }
  }

  static Failure unexpectedEnd() { return Failure{std::string(kUnexpectedEnd)}; }

  static unsigned char closing(bool object) { return object ? '}' : ']'; }

  Result<Step> beginValue() {
    skipWhitespace();
    if (i_ == size_) return unexpectedEnd();
    const unsigned char byte = bytes_[i_];
    Result<void> scanned{};
    switch (byte) {
      case '{':
      case '[':
        return openContainer(byte == '{');
      case '"':
        ++i_;
        scanned = scanString();
        break;
      case 't':
        scanned = scanLiteral("true");
        break;
      case 'f':
        scanned = scanLiteral("false");
        break;
      case 'n':
        scanned = scanLiteral("null");
        break;
      default:
        if (byte != '-' && !hasClass(byte, kDigit)) return syntaxFailure(byte, kLookingForValue);
        scanned = scanNumber();
        break;
    }
    if (!scanned) return Failure{scanned.failure()};
    return Step::afterValue;
  }

  // At the opening bracket: an empty container is a complete value; an object goes on with its
  // first member's name, an array with its first element.
  Result<Step> openContainer(bool object) {
    if (openObjects_.size() == kMaxDepth) return Failure{depthFailureText(object ? '{' : '[')};
    openObjects_.push_back(object);
    ++i_;
    skipWhitespace();
    if (i_ == size_) return unexpectedEnd();
    if (bytes_[i_] == closing(object)) return closeContainer();
    if (!object) return Step::value;
    if (bytes_[i_] != '"') return syntaxFailure(bytes_[i_], kLookingForName);
    return Step::memberName;
  }

  Result<Step> closeContainer() {
    ++i_;
    openObjects_.pop_back();
    return Step::afterValue;
  }

  // At the opening quote of a member's name: the name, then the colon.
  Result<Step> memberName() {
    ++i_;
    if (Result<void> name = scanString(); !name) return Failure{name.failure()};
    skipWhitespace();
    if (i_ == size_) return unexpectedEnd();
    if (bytes_[i_] != ':') return syntaxFailure(bytes_[i_], kAfterName);
    ++i_;
    return Step::value;
  }

  // After a complete value: the end of the text, or what its container takes next.
  Result<Step> afterValue() {
    skipWhitespace();
    if (openObjects_.empty()) {
      if (i_ == size_) return Step::end;
      return syntaxFailure(bytes_[i_], kAfterTopLevel);
    }
    if (i_ == size_) return unexpectedEnd();
    const unsigned char byte = bytes_[i_];
    const bool object = openObjects_.back();
    if (byte == closing(object)) return closeContainer();
    if (byte != ',') return syntaxFailure(byte, object ? kAfterMember : kAfterElement);
    ++i_;
    if (!object) return Step::value;
    skipWhitespace();
    if (i_ == size_) return unexpectedEnd();
    if (bytes_[i_] != '"') return syntaxFailure(bytes_[i_], kLookingForName);
    return Step::memberName;
  }

  // From just after the opening quote to just after the closing one. At the end of the input the
  // string is still open; only a pending escape makes the end a bad character.
  Result<void> scanString() {
    for (;;) {
      if constexpr (scan::kWordScan) {
        i_ = scan::skipBlocks<scan::stringStop>(bytes_, i_, size_);
      }
      while (i_ < size_ && hasClass(bytes_[i_], kStringPlain)) ++i_;
      if (i_ == size_) return unexpectedEnd();
      const unsigned char byte = bytes_[i_++];
      if (byte == '"') return {};
      if (byte != '\\') return syntaxFailure(byte, kInString);
      if (Result<void> escape = scanEscape(); !escape) return escape;
    }
  }

  // Just after a backslash: a single-letter escape, or "u" and four hexadecimal digits.
  Result<void> scanEscape() {
    if (i_ == size_) return syntaxFailure(' ', kInEscape);
    if (isLetterEscape(bytes_[i_])) {
      ++i_;
      return {};
    }
    if (bytes_[i_] != 'u') return syntaxFailure(bytes_[i_], kInEscape);
    ++i_;
    for (int digit = 0; digit < 4; ++digit, ++i_) {
      if (i_ == size_) return syntaxFailure(' ', kInHexEscape);
      if (!hasClass(bytes_[i_], kHexDigit)) return syntaxFailure(bytes_[i_], kInHexEscape);
    }
    return {};
  }

  // A number has no terminator: the byte that ends it is judged again as the next token, so the
  // end of the input acts as a blank that completes it.
  Result<void> scanNumber() {
    const NumberExtent number = grammar::scanNumber(bytes_ + i_, bytes_ + size_);
    i_ = static_cast<std::size_t>(number.end - bytes_);
    if (number.broken.empty()) return {};
    return syntaxFailure(i_ == size_ ? ' ' : bytes_[i_], number.broken);
  }

  Result<void> scanLiteral(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (i_ == size_) return syntaxFailure(' ', literalContext(word, word[k]));
      if (bytes_[i_] != static_cast<unsigned char>(word[k])) {
        return syntaxFailure(bytes_[i_], literalContext(word, word[k]));
      }
    }
    return {};
  }

  const unsigned char* bytes_;
  std::size_t size_;
  std::size_t i_ = 0;
  // For each container open, the innermost last: whether it is an object.
  std::vector<bool> openObjects_;
};

}  // namespace

Result<void> validateDocument(std::string_view data) {
  Validator validator(data);
  return validator.run();
}

}  // namespace kestrelle::grammar
