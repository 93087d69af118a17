// Reading a configuration file: pass 1 validates every byte and counts the members and elements
// of every container; pass 2, which runs only on valid input, builds the tree into memory sized by
// those counts.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "document.h"
#include "scan.h"
#include "utf8.h"

namespace kestrelle {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
constexpr std::string_view kInvalidCharacter = "invalid character ";
constexpr std::string_view kLookingForValue = "looking for beginning of value";
constexpr std::string_view kLookingForName = "looking for beginning of object key string";
constexpr std::string_view kAfterName = "after object key";
constexpr std::string_view kAfterMember = "after object key:value pair";
constexpr std::string_view kAfterElement = "after array element";
constexpr std::string_view kAfterTopLevel = "after top-level value";
constexpr std::string_view kInString = "in string literal";
constexpr std::string_view kInEscape = "in string escape code";
constexpr std::string_view kInHexEscape = "in \\u hexadecimal character escape";
constexpr std::string_view kInNumber = "in numeric literal";
constexpr std::string_view kAfterDecimalPoint = "after decimal point in numeric literal";
constexpr std::string_view kInExponent = "in exponent of numeric literal";
constexpr std::string_view kExceededDepth = "exceeded max depth";
constexpr std::string_view kCannotUnmarshal = "json: cannot unmarshal ";
constexpr std::string_view kIntoDocumentType =
    " into the document object, a map from text names to values of any kind";
constexpr std::string_view kIntoNumberType = " into a 64-bit floating-point number";

// The most arrays and objects that may be open at once, the top-level one included.
constexpr std::size_t kMaxDepth = 10000;

// Byte classes, one bit each.
constexpr std::uint8_t kWhitespace = 1;
// Stays inside a string as it is: from 0x20 up, except the quote and the backslash.
constexpr std::uint8_t kStringPlain = 2;
constexpr std::uint8_t kDigit = 4;
constexpr std::uint8_t kHexDigit = 8;
// Can stand in a number literal; a valid number ends at the first byte that cannot.
constexpr std::uint8_t kNumberByte = 16;
// Taken over into a string's text unchanged: printable ASCII except the quote and the backslash.
constexpr std::uint8_t kStringAscii = 32;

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
constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();
static_assert((kByteClasses[' '] & kWhitespace) != 0 && kByteClasses['\f'] == 0);
static_assert(kByteClasses[0x7F] == (kStringPlain | kStringAscii));
static_assert(kByteClasses[0x80] == kStringPlain && kByteClasses['"'] == 0);

inline bool hasClass(unsigned char byte, std::uint8_t mask) {
  return (kByteClasses[byte] & mask) != 0;
}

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

// Counts of members or elements, one per container in the order the containers open. A count
// that does not fit 32 bits (only in inputs of many gigabytes) is kept apart.
struct ContainerCounts {
  static constexpr std::uint32_t kLarge = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> counts;
  std::vector<std::uint64_t> largeCounts;
  // All members and all elements of the document, which size the tree's memory.
  std::uint64_t members = 0;
  std::uint64_t elements = 0;
};

class Validator {
 public:
  Validator(std::string_view data, ContainerCounts& counts)
      : bytes_(reinterpret_cast<const unsigned char*>(data.data())),
        size_(data.size()),
        counts_(counts) {}

  Result<void> run() {
    std::size_t i = 0;
    const unsigned char* const b = bytes_;
    const std::size_t n = size_;
    auto skipWhitespace = [&] {
      while (i < n && hasClass(b[i], kWhitespace)) {
        ++i;
        // Indentation comes in runs of blanks.
        if constexpr (scan::kWordScan) {
          while (n - i >= 8) {
            const std::uint64_t other = scan::differ(scan::load(b + i), ' ');
            if (other != 0) {
              i += scan::firstFlagged(other);
              break;
            }
            i += 8;
          }
        }
      }
    };

  valueExpected:
    skipWhitespace();
    if (i == n) return Failure{std::string(kUnexpectedEnd)};
    switch (b[i]) {
      case '{':
        if (frames_.size() == kMaxDepth) return syntaxFailure('{', kExceededDepth);
        open(true);
        ++i;
        skipWhitespace();
        if (i == n) return Failure{std::string(kUnexpectedEnd)};
        if (b[i] == '}') {
          ++i;
          close();
          goto valueDone;
        }
        if (b[i] != '"') return syntaxFailure(b[i], kLookingForName);
        ++frames_.back().count;
        goto memberName;
      case '[':
        if (frames_.size() == kMaxDepth) return syntaxFailure('[', kExceededDepth);
        open(false);
        ++i;
        skipWhitespace();
        if (i == n) return Failure{std::string(kUnexpectedEnd)};
        if (b[i] == ']') {
          ++i;
          close();
          goto valueDone;
        }
        ++frames_.back().count;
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
    if (frames_.empty()) {
      if (i == n) return {};
      return syntaxFailure(b[i], kAfterTopLevel);
    }
    if (i == n) return Failure{std::string(kUnexpectedEnd)};
    if (frames_.back().isObject) {
      if (b[i] == ',') {
        ++i;
        skipWhitespace();
        if (i == n) return Failure{std::string(kUnexpectedEnd)};
        if (b[i] != '"') return syntaxFailure(b[i], kLookingForName);
        ++frames_.back().count;
        goto memberName;
      }
      if (b[i] == '}') {
        ++i;
        close();
        goto valueDone;
      }
      return syntaxFailure(b[i], kAfterMember);
    }
    if (b[i] == ',') {
      ++i;
      ++frames_.back().count;
      goto valueExpected;
    }
    if (b[i] == ']') {
      ++i;
      close();
      goto valueDone;
    }
    return syntaxFailure(b[i], kAfterElement);
  }

 private:
  struct Frame {
    std::uint64_t count;
    std::size_t countIndex;
    bool isObject;
  };

  void open(bool isObject) {
    frames_.push_back({0, counts_.counts.size(), isObject});
    counts_.counts.push_back(0);
  }

  void close() {
    const Frame& frame = frames_.back();
    (frame.isObject ? counts_.members : counts_.elements) += frame.count;
    if (frame.count < ContainerCounts::kLarge) {
      counts_.counts[frame.countIndex] = static_cast<std::uint32_t>(frame.count);
    } else {
      counts_.counts[frame.countIndex] = ContainerCounts::kLarge;
      counts_.largeCounts.push_back(frame.count);
    }
    frames_.pop_back();
  }

  // From just after the opening quote to just after the closing one. At the end of the input the
  // string is still open; only a pending escape makes the end a bad character.
  Result<void> scanString(std::size_t& i) const {
    const unsigned char* const b = bytes_;
    const std::size_t n = size_;
    for (;;) {
      if constexpr (scan::kWordScan) {
        while (n - i >= 8) {
          const std::uint64_t word = scan::load(b + i);
          const std::uint64_t stop =
              scan::equal(word, '"') | scan::equal(word, '\\') | scan::below(word, 0x20);
          if (stop != 0) {
            i += scan::firstFlagged(stop);
            break;
          }
          i += 8;
        }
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
      switch (b[i]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++i;
          break;
        case 'u':
          ++i;
          for (int digit = 0; digit < 4; ++digit, ++i) {
            if (i == n) return syntaxFailure(' ', kInHexEscape);
            if (!hasClass(b[i], kHexDigit)) return syntaxFailure(b[i], kInHexEscape);
          }
          break;
        default:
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
  ContainerCounts& counts_;
  std::vector<Frame> frames_;
};

unsigned hexValue(unsigned char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

unsigned readHex4(const unsigned char* p) {
  return (hexValue(p[0]) << 12) | (hexValue(p[1]) << 8) | (hexValue(p[2]) << 4) | hexValue(p[3]);
}

// Decides, for a literal that the number reader found out of range, whether it is too small for
// any double (it then becomes zero with its sign) or too large. The decimal exponent of the first
// significant digit tells: at or above zero the value is at least 1.
bool isBelowOne(std::string_view literal) {
  std::size_t i = literal.front() == '-' ? 1 : 0;
  // The power of ten of the first significant digit, before the exponent is applied.
  std::int64_t leading = 0;
  if (literal[i] != '0') {
    const std::size_t integerStart = i;
    while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9') ++i;
    leading = static_cast<std::int64_t>(i - integerStart) - 1;
  } else {
    ++i;
    leading = -1;
    if (i < literal.size() && literal[i] == '.') {
      ++i;
      while (i < literal.size() && literal[i] == '0') {
        ++i;
        --leading;
      }
    }
  }
  std::int64_t exponent = 0;
  const auto mark = literal.find_first_of("eE");
  if (mark != std::string_view::npos) {
    std::size_t k = mark + 1;
    bool negative = false;
    if (literal[k] == '+' || literal[k] == '-') negative = literal[k++] == '-';
    // Past this the exponent outweighs any number of digits a file can hold.
    constexpr std::int64_t kSaturated = 100000000000000000;
    for (; k < literal.size() && exponent < kSaturated; ++k) {
      exponent = exponent * 10 + (literal[k] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return leading + exponent < 0;
}

class Builder {
 public:
  Builder(std::string_view data, const ContainerCounts& counts, JsonDocument& document)
      : p_(reinterpret_cast<const unsigned char*>(data.data())),
        end_(p_ + data.size()),
        counts_(counts),
        document_(document) {}

  // Builds the object that starts at the current byte into `root`.
  Result<void> buildObject(JsonValue& root) {
    beginValue(root);
    while (!frames_.empty()) {
      skipWhitespace();
      unsigned char c = *p_;
      if (c == '}' || c == ']') {
        ++p_;
        finish(frames_.back());
        frames_.pop_back();
        continue;
      }
      if (c == ',') {
        ++p_;
        skipWhitespace();
      }
      Frame& frame = frames_.back();
      JsonValue* slot;
      if (frame.isObject) {
        const std::string_view name = readString();
        skipWhitespace();
        ++p_;  // the colon
        JsonMember* member = new (&frame.members[frame.filled++]) JsonMember(name, JsonValue());
        slot = &member->value();
      } else {
        slot = &frame.elements[frame.filled++];
      }
      beginValue(*slot);
      if (!rangeFailure_.empty()) {
        std::string text(kCannotUnmarshal);
        text += "number ";
        text += rangeFailure_;
        text += kIntoNumberType;
        return Failure{std::move(text)};
      }
    }
    return {};
  }

  void skipWhitespace() {
    while (hasClass(*p_, kWhitespace)) {
      ++p_;
      if constexpr (scan::kWordScan) {
        while (end_ - p_ >= 8) {
          const std::uint64_t other = scan::differ(scan::load(p_), ' ');
          if (other != 0) {
            p_ += scan::firstFlagged(other);
            break;
          }
          p_ += 8;
        }
      }
    }
  }

 private:
  struct Frame {
    JsonValue* slot;
    JsonValue* elements;
    JsonMember* members;
    std::size_t filled;
    bool isObject;
  };

  std::size_t nextCount() {
    const std::uint32_t count = counts_.counts[nextCount_++];
    if (count != ContainerCounts::kLarge) return count;
    return static_cast<std::size_t>(counts_.largeCounts[nextLargeCount_++]);
  }

  // Reads a scalar into `slot`, or opens a container whose members later fill it.
  void beginValue(JsonValue& slot) {
    skipWhitespace();
    switch (*p_) {
      case '{': {
        ++p_;
        const std::size_t count = nextCount();
        auto* members = static_cast<JsonMember*>(document_.allocate(count * sizeof(JsonMember)));
        frames_.push_back({&slot, nullptr, members, 0, true});
        return;
      }
      case '[': {
        ++p_;
        const std::size_t count = nextCount();
        auto* elements = static_cast<JsonValue*>(document_.allocate(count * sizeof(JsonValue)));
        frames_.push_back({&slot, elements, nullptr, 0, false});
        return;
      }
      case '"':
        slot = JsonValue::stringView(readString());
        return;
      case 't':
        p_ += 4;
        slot = JsonValue::boolean(true);
        return;
      case 'f':
        p_ += 5;
        slot = JsonValue::boolean(false);
        return;
      case 'n':
        p_ += 4;
        slot = JsonValue::null();
        return;
      default:
        slot = JsonValue::number(readNumber());
        return;
    }
  }

  void finish(const Frame& frame) {
    if (frame.isObject) {
      const std::size_t kept = sortMembersKeepingLast({frame.members, frame.filled});
      *frame.slot = JsonValue::objectOf(frame.members, kept);
    } else {
      *frame.slot = JsonValue::arrayOf(frame.elements, frame.filled);
    }
  }

  double readNumber() {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    const unsigned char* digits = negative ? p_ + 1 : p_;
    const unsigned char* q = digits;
    std::uint64_t integer = 0;
    while (hasClass(*q, kDigit)) integer = integer * 10 + (*q++ - '0');
    // Up to 15 digits an integer is exact as a double, and no further rounding is needed.
    if (!hasClass(*q, kNumberByte) && q - digits <= 15) {
      p_ = q;
      const double value = static_cast<double>(integer);
      return negative ? -value : value;
    }
    while (hasClass(*q, kNumberByte)) ++q;
    p_ = q;
    double value = 0;
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(q);
    const auto [end, error] = std::from_chars(first, last, value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
      const std::string_view literal(first, static_cast<std::size_t>(last - first));
      if (isBelowOne(literal)) return negative ? -0.0 : 0.0;
      if (rangeFailure_.empty()) rangeFailure_ = literal;
      return 0;
    }
    return value;
  }

  // A string with neither escapes nor ill-formed UTF-8 is taken over as it stands in the input;
  // any other is decoded into the document's memory.
  std::string_view readString() {
    const unsigned char* const start = ++p_;
    const unsigned char* q = start;
    for (;;) {
      if constexpr (scan::kWordScan) {
        while (end_ - q >= 8) {
          const std::uint64_t word = scan::load(q);
          const std::uint64_t stop =
              scan::equal(word, '"') | scan::equal(word, '\\') | (word & scan::kHighs);
          if (stop != 0) {
            q += scan::firstFlagged(stop);
            break;
          }
          q += 8;
        }
      }
      while (hasClass(*q, kStringAscii)) ++q;
      if (*q == '"') {
        p_ = q + 1;
        return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start)};
      }
      if (*q == '\\') break;
      // Bytes from 0x80 up; the validator let nothing below 0x20 through.
      const std::size_t length = utf8::sequenceLength(q, 4);
      if (length == 0) break;
      q += length;
    }
    return decodeString(start, q);
  }

  std::string_view decodeString(const unsigned char* start, const unsigned char* from) {
    const unsigned char* end = from;
    while (*end != '"') end += *end == '\\' ? 2 : 1;
    const std::size_t rawLength = static_cast<std::size_t>(end - start);
    // No escape or byte grows by more than three times in decoding: a lone byte becomes the
    // three bytes of U+FFFD.
    const std::size_t capacity = rawLength * 3;
    char* out = static_cast<char*>(document_.allocate(capacity));
    const std::size_t prefix = static_cast<std::size_t>(from - start);
    std::memcpy(out, start, prefix);
    char* w = out + prefix;
    const unsigned char* q = from;
    while (q < end) {
      const unsigned char c = *q;
      if (c == '\\') {
        const unsigned char e = q[1];
        q += 2;
        switch (e) {
          case 'b':
            *w++ = '\b';
            break;
          case 'f':
            *w++ = '\f';
            break;
          case 'n':
            *w++ = '\n';
            break;
          case 'r':
            *w++ = '\r';
            break;
          case 't':
            *w++ = '\t';
            break;
          case 'u': {
            std::uint32_t codePoint = readHex4(q);
            q += 4;
            if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
              if (end - q >= 6 && q[0] == '\\' && q[1] == 'u') {
                const std::uint32_t low = readHex4(q + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                  codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                  q += 6;
                } else {
                  codePoint = 0xFFFD;
                }
              } else {
                codePoint = 0xFFFD;
              }
            } else if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
              codePoint = 0xFFFD;
            }
            w += utf8::encode(codePoint, w);
            break;
          }
          default:  // the quote, the backslash and the slash stand for themselves
            *w++ = static_cast<char>(e);
        }
      } else if (c < 0x80) {
        *w++ = static_cast<char>(c);
        ++q;
      } else {
        const std::size_t length = utf8::sequenceLength(q, static_cast<std::size_t>(end - q));
        if (length == 0) {
          w += utf8::encode(0xFFFD, w);
          ++q;
        } else {
          std::memcpy(w, q, length);
          w += length;
          q += length;
        }
      }
    }
    p_ = end + 1;
    const std::size_t used = static_cast<std::size_t>(w - out);
    document_.shrinkLast(out, used, capacity);
    return {out, used};
  }

  const unsigned char* p_;
  const unsigned char* const end_;
  const ContainerCounts& counts_;
  JsonDocument& document_;
  std::vector<Frame> frames_;
  std::size_t nextCount_ = 0;
  std::size_t nextLargeCount_ = 0;
  std::string_view rangeFailure_;
};

std::string_view topLevelKindWord(unsigned char first) {
  switch (first) {
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

Result<JsonDocument> parseWithinMemory(std::string_view data, const MemorySource* memory) {
  ContainerCounts counts;
  {
    Validator validator(data, counts);
    Result<void> valid = validator.run();
    if (!valid) return Failure{valid.failure()};
  }
  JsonDocument document(memory);
  std::size_t first = 0;
  while (hasClass(static_cast<unsigned char>(data[first]), kWhitespace)) ++first;
  const auto firstByte = static_cast<unsigned char>(data[first]);
  if (firstByte == 'n') return document;
  if (firstByte != '{') {
    return Failure{std::string(kCannotUnmarshal) + std::string(topLevelKindWord(firstByte)) +
                   std::string(kIntoDocumentType)};
  }
  // Every container's members and elements in one block; decoded strings follow as they come.
  document.reserve(static_cast<std::size_t>(counts.members * sizeof(JsonMember) +
                                            counts.elements * sizeof(JsonValue)));
  Builder builder(data.substr(first), counts, document);
  Result<void> built = builder.buildObject(document.root());
  if (!built) return Failure{built.failure()};
  return document;
}

}  // namespace

Result<JsonDocument> parseDocument(std::string_view data, const MemorySource* memory) {
  // The tree's memory is freed on the way out, so that the failure can still be told.
  try {
    return parseWithinMemory(data, memory);
  } catch (const std::bad_alloc&) {
    return Failure{std::string(kOutOfMemoryText)};
  }
}

}  // namespace kestrelle
