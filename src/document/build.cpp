// Pass 2 of reading a configuration file: the tree built from input that pass 1 accepted.
//
// What the builder may take for granted, because the validator checked it (and debug builds
// check again): the input is one JSON text whose top level is an object; every literal is
// complete (true, false, null); a colon follows every member name; strings are closed and hold no
// byte below 0x20, and every escape in them is complete and well formed; numbers follow the
// grammar; each container has exactly the members or elements counted for it, in the order the
// containers open.
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "grammar.h"
#include "scan.h"
#include "utf8.h"

namespace kestrelle::grammar {
namespace {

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
        assert(*p_ == ':');
        ++p_;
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
        p_ += scan::skipBlocks<scan::notBlank>(p_, 0, static_cast<std::size_t>(end_ - p_));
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
    assert(nextCount_ < counts_.counts.size());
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
        assert(end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0);
        p_ += 4;
        slot = JsonValue::boolean(true);
        return;
      case 'f':
        assert(end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0);
        p_ += 5;
        slot = JsonValue::boolean(false);
        return;
      case 'n':
        assert(end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0);
        p_ += 4;
        slot = JsonValue::null();
        return;
      default:
        assert(*p_ == '-' || hasClass(*p_, kDigit));
        slot = JsonValue::number(readNumber());
        return;
    }
  }

  void finish(const Frame& frame) {
    if (frame.isObject) {
      const std::size_t kept =
          sortMembersKeepingLast({frame.members, frame.filled}, document_.memorySource());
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
    if (const auto exact = readShortDecimal(digits, q)) {
      p_ = exact->end;
      return negative ? -exact->value : exact->value;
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

  struct ShortDecimal {
    double value;
    const unsigned char* end;
  };

  // A number of at most 19 significant digits whose digits, as an integer, a double holds
  // exactly, scaled by a power of ten that a double also holds exactly: one multiplication or
  // division, correctly rounded, gives the nearest double, as the full reader would. Nothing for
  // any other number. `digits` is where the digits begin, `q` where the integer part ends.
  static std::optional<ShortDecimal> readShortDecimal(const unsigned char* digits,
                                                      const unsigned char* q) {
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
    std::size_t count = static_cast<std::size_t>(q - digits);
    if (count > 19) return std::nullopt;
    std::uint64_t mantissa = 0;
    for (const unsigned char* d = digits; d < q; ++d) mantissa = mantissa * 10 + (*d - '0');
    std::int64_t exponent = 0;
    if (*q == '.') {
      ++q;
      while (hasClass(*q, kDigit)) {
        if (++count > 19) return std::nullopt;
        mantissa = mantissa * 10 + (*q++ - '0');
        --exponent;
      }
    }
    if (*q == 'e' || *q == 'E') {
      ++q;
      bool negativeExponent = false;
      if (*q == '+' || *q == '-') negativeExponent = *q++ == '-';
      std::int64_t written = 0;
      while (hasClass(*q, kDigit)) {
        written = written * 10 + (*q++ - '0');
        if (written > 1000) return std::nullopt;
      }
      exponent += negativeExponent ? -written : written;
    }
    if (mantissa > kExactLimit || exponent < -22 || exponent > 22) return std::nullopt;
    const double scaled = static_cast<double>(mantissa);
    const double value =
        exponent < 0 ? scaled / kPowersOfTen[-exponent] : scaled * kPowersOfTen[exponent];
    return ShortDecimal{value, q};
  }

  // A string with neither escapes nor ill-formed UTF-8 is taken over as it stands in the input;
  // any other is decoded into the document's memory.
  std::string_view readString() {
    const unsigned char* const start = ++p_;
    const unsigned char* q = start;
    for (;;) {
      if constexpr (scan::kWordScan) {
        q += scan::skipBlocks<scan::textStop>(q, 0, static_cast<std::size_t>(end_ - q));
      }
      while (hasClass(*q, kStringAscii)) ++q;
      if (*q == '"') {
        p_ = q + 1;
        return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start)};
      }
      if (*q == '\\') break;
      // Bytes from 0x80 up; the validator let nothing below 0x20 through.
      assert(q < end_ && *q >= 0x80);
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
            assert(end - q >= 4);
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

}  // namespace

Result<void> buildObject(std::string_view data, const ContainerCounts& counts,
                         JsonDocument& document, JsonValue& root) {
  Builder builder(data, counts, document);
  return builder.buildObject(root);
}

}  // namespace kestrelle::grammar
