// Writing the tree in the normal form. The output is built in one buffer; nothing reaches the
// file before the whole text exists.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "document.h"
#include "utf8.h"

namespace kestrelle {
namespace {

constexpr std::string_view kUnsupportedValue = "json: unsupported value: ";
constexpr std::string_view kExceededDepth = "exceeded max depth";
constexpr std::size_t kMaxDepth = 10000;

// How each byte below 0x80 is written inside a string: 0 as it is, otherwise the escape's
// second character ('u' for the six-character form).
constexpr std::array<char, 128> makeAsciiEscapes() {
  std::array<char, 128> escapes{};
  for (int b = 0; b < 0x20; ++b) escapes[static_cast<std::size_t>(b)] = 'u';
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  escapes['\n'] = 'n';
  escapes['\r'] = 'r';
  escapes['\t'] = 't';
  // These three would let the text be read as markup where it is embedded in a page.
  escapes['<'] = 'u';
  escapes['>'] = 'u';
  escapes['&'] = 'u';
  return escapes;
}
constexpr std::array<char, 128> kAsciiEscapes = makeAsciiEscapes();
static_assert(kAsciiEscapes['/'] == 0 && kAsciiEscapes[0x7F] == 0 && kAsciiEscapes['\b'] == 'u');

constexpr char kHexDigits[] = "0123456789abcdef";

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      const char escape = kAsciiEscapes[c];
      if (escape == 0) {
        ++i;
        continue;
      }
      out.append(text.data() + runStart, i - runStart);
      if (escape == 'u') {
        const char sequence[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out.append(sequence, 6);
      } else {
        const char sequence[2] = {'\\', escape};
        out.append(sequence, 2);
      }
      runStart = ++i;
      continue;
    }
    const std::size_t length = utf8::sequenceLength(bytes + i, size - i);
    if (length == 0) {
      out.append(text.data() + runStart, i - runStart);
      out.append("\\ufffd");
      runStart = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some readers of JSON text.
    if (length == 3 && c == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] & 0xFE) == 0xA8) {
      out.append(text.data() + runStart, i - runStart);
      out.append(bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      runStart = i;
      continue;
    }
    i += length;
  }
  out.append(text.data() + runStart, size - runStart);
  out.push_back('"');
}

// The shortest digits that read back as the value, laid out in plain notation from 1e-6 up to
// below 1e21 and in exponent notation outside.
void appendNumber(std::string& out, double value) {
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  const double magnitude = std::fabs(value);
  // Integers below 2^53 are exact, and their decimal digits are their shortest form.
  if (magnitude < 9007199254740992.0 && value == std::trunc(value)) {
    char buffer[24];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
    out.append(buffer, result.ptr);
    return;
  }
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // The form is -d.ddde±x: collect the significant digits and the exponent.
  const char* p = buffer;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[32];
  std::size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;
  const bool negativeExponent = *p == '-';
  ++p;
  int exponent = 0;
  for (; p < result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (negativeExponent) exponent = -exponent;

  if (negative) out.push_back('-');
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= 0) {
      const std::size_t integerDigits = static_cast<std::size_t>(exponent) + 1;
      if (count <= integerDigits) {
        out.append(digits, count);
        out.append(integerDigits - count, '0');
      } else {
        out.append(digits, integerDigits);
        out.push_back('.');
        out.append(digits + integerDigits, count - integerDigits);
      }
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, count);
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  char exponentText[8];
  const auto written = std::to_chars(exponentText, exponentText + sizeof exponentText,
                                     exponent < 0 ? -exponent : exponent);
  out.append(exponentText, written.ptr);
}

void appendIndent(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

// One open container on the way down: what it holds and how far it has been written.
struct Frame {
  const JsonValue* elements;
  const JsonMember* members;
  std::size_t size;
  std::size_t next;
};

}  // namespace

Result<std::string> formatDocument(const JsonValue& value) {
  std::string out;
  std::vector<Frame> frames;
  const JsonValue* current = &value;
  for (;;) {
    // Write `current` (if any), then climb out of finished containers until one has more.
    if (current != nullptr) {
      switch (current->kind()) {
        case JsonKind::null:
          out.append("null");
          break;
        case JsonKind::boolean:
          out.append(current->asBoolean() ? "true" : "false");
          break;
        case JsonKind::number: {
          const double number = current->asNumber();
          if (!std::isfinite(number)) {
            std::string text(kUnsupportedValue);
            text += std::isnan(number) ? "NaN" : (number > 0 ? "+Inf" : "-Inf");
            return Failure{std::move(text)};
          }
          appendNumber(out, number);
          break;
        }
        case JsonKind::string:
          appendString(out, current->asString());
          break;
        case JsonKind::array:
        case JsonKind::object: {
          const bool isObject = current->kind() == JsonKind::object;
          if (frames.size() == kMaxDepth) {
            return Failure{std::string("invalid character '") + (isObject ? '{' : '[') + "' " +
                           std::string(kExceededDepth)};
          }
          const std::size_t size =
              isObject ? current->asObject().size() : current->asArray().size();
          out.push_back(isObject ? '{' : '[');
          if (size == 0) {
            out.push_back(isObject ? '}' : ']');
            break;
          }
          frames.push_back({isObject ? nullptr : current->asArray().elements().data(),
                            isObject ? current->asObject().members().data() : nullptr, size, 0});
          break;
        }
      }
      current = nullptr;
    }
    if (frames.empty()) break;
    Frame& frame = frames.back();
    if (frame.next == frame.size) {
      const bool isObject = frame.members != nullptr;
      frames.pop_back();
      appendIndent(out, frames.size());
      out.push_back(isObject ? '}' : ']');
      continue;
    }
    if (frame.next > 0) out.push_back(',');
    appendIndent(out, frames.size());
    if (frame.members != nullptr) {
      const JsonMember& member = frame.members[frame.next++];
      appendString(out, member.name());
      out.append(": ");
      current = &member.value();
    } else {
      current = &frame.elements[frame.next++];
    }
  }
  return out;
}

}  // namespace kestrelle
