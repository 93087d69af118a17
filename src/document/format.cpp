// Writing the tree in the normal form. The text is made in one reused buffer and handed on each
// time the buffer fills, so that memory stays small and already touched however long the text.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "document/arena.h"
#include "document/document.h"
#include "document/grammar.h"
#include "document/scan.h"

namespace kestrelle {
namespace {

constexpr std::string_view kUnsupportedValue = "json: unsupported value: ";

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

// The buffer the text is made in. Large enough that handing it on costs little per byte, small
// enough to stay in the caches.
constexpr std::size_t kChunkSize = std::size_t{1} << 17;
// The most one step writes without asking for room again: an escape, a number, a short text.
constexpr std::size_t kLongestStep = 64;

class Output {
 public:
  Output(TextSink sink, const MemorySource* memory)
      : memory_(memory),
        buffer_(static_cast<char*>(takeMemory(memory, kChunkSize))),
        next_(buffer_),
        end_(next_ + kChunkSize),
        sink_(sink) {
    if (buffer_ == nullptr) throw std::bad_alloc();
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { giveMemory(memory_, buffer_, kChunkSize); }

  // A place for at least `size` bytes (at most kChunkSize); commit says how many were written.
  char* room(std::size_t size) {
    if (static_cast<std::size_t>(end_ - next_) < size) flush();
    return next_;
  }
  void commit(char* to) { next_ = to; }

  void append(const char* bytes, std::size_t size) {
    if (static_cast<std::size_t>(end_ - next_) >= size) {
      // An empty text may have no storage at all, and memcpy must not be given a null pointer.
      if (size != 0) std::memcpy(next_, bytes, size);
      next_ += size;
      return;
    }
    while (size > 0) {
      if (next_ == end_) flush();
      const std::size_t piece = std::min(size, static_cast<std::size_t>(end_ - next_));
      std::memcpy(next_, bytes, piece);
      next_ += piece;
      bytes += piece;
      size -= piece;
    }
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push(char c) {
    if (next_ == end_) flush();
    *next_++ = c;
  }

  // A line break and the blanks of `depth` levels.
  void newLine(std::size_t depth) {
    std::size_t blanks = 2 * depth;
    if (static_cast<std::size_t>(end_ - next_) > blanks) {
      *next_ = '\n';
      std::memset(next_ + 1, ' ', blanks);
      next_ += blanks + 1;
      return;
    }
    push('\n');
    while (blanks > 0) {
      if (next_ == end_) flush();
      const std::size_t piece = std::min(blanks, static_cast<std::size_t>(end_ - next_));
      std::memset(next_, ' ', piece);
      next_ += piece;
      blanks -= piece;
    }
  }

  // Hands on what the buffer holds; after a refusal the rest of the text is dropped.
  void flush() {
    if (next_ != buffer_ && !refused_) {
      refused_ = !sink_({buffer_, static_cast<std::size_t>(next_ - buffer_)});
    }
    next_ = buffer_;
  }
  bool refused() const { return refused_; }

 private:
  const MemorySource* memory_;
  char* buffer_;
  char* next_;
  char* end_;
  TextSink sink_;
  bool refused_ = false;
};

// Which bytes below 0x80 a string takes over unchanged, as a table for the scanning loop.
constexpr std::array<bool, 256> makePlainBytes() {
  std::array<bool, 256> plain{};
  for (int b = 0; b < 0x80; ++b) plain[static_cast<std::size_t>(b)] = kAsciiEscapes[b] == 0;
  return plain;
}
constexpr std::array<bool, 256> kPlainBytes = makePlainBytes();
static_assert(kPlainBytes['a'] && !kPlainBytes['<'] && !kPlainBytes[0x80]);

// A string's escape for one byte below 0x80 that needs one; returns the end of what it wrote.
char* writeAsciiEscape(char* w, unsigned char c) {
  const char escape = kAsciiEscapes[c];
  w[0] = '\\';
  if (escape != 'u') {
    w[1] = escape;
    return w + 2;
  }
  w[1] = 'u';
  w[2] = '0';
  w[3] = '0';
  w[4] = kHexDigits[c >> 4];
  w[5] = kHexDigits[c & 0xF];
  return w + 6;
}

// How a string writes the sequence that starts at a byte from 0x80 up: as it stands (no escape,
// `length` bytes), or as an escape: \ufffd in place of a byte that starts no well-formed
// sequence, \u2028 and \u2029 for the two characters that end lines in some readers of JSON text.
struct NonAsciiStep {
  std::string_view escape;
  std::size_t length;
};

inline NonAsciiStep judgeNonAscii(const unsigned char* bytes, std::size_t left) {
  const std::size_t length = utf8::sequenceLength(bytes, left);
  if (length == 0) return {"\\ufffd", 1};
  if (length == 3 && bytes[0] == 0xE2 && bytes[1] == 0x80 && (bytes[2] & 0xFE) == 0xA8) {
    return {bytes[2] == 0xA8 ? "\\u2028" : "\\u2029", 3};
  }
  return {{}, length};
}

// Strings up to this length are written straight into the buffer: even if every byte became a
// six-byte escape, the string, its quotes and a block of slack fit in one request for room.
constexpr std::size_t kDirectStringLimit = (kChunkSize - 2 - scan::kBlockSize) / 6;

// The room writeQuoted may use for a string of `size` bytes: every byte a six-byte escape, the
// quotes, and a block of slack, since whole blocks are copied before they are judged.
constexpr std::size_t quotedRoom(std::size_t size) {
  return 6 * size + 2 + scan::kBlockSize;
}

// Writes a string of at most kDirectStringLimit bytes, quoted, at `w`; returns the end.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): the writer's per-byte loop
char* writeQuoted(char* w, const unsigned char* bytes, std::size_t size) {
  *w++ = '"';
  std::size_t i = 0;
  while (i < size) {
    if constexpr (scan::kWordScan) {
      if (size - i >= scan::kBlockSize) {
        const scan::Block block = scan::loadBlock(bytes + i);
        scan::storeBlock(w, block);
        const scan::Flags stop = scan::writerStop(block);
        if (stop == 0) {
          w += scan::kBlockSize;
          i += scan::kBlockSize;
          continue;
        }
        const std::size_t plain = scan::firstFlag(stop);
        w += plain;
        i += plain;
#if KESTRELLE_VECTOR_SCAN
      } else if (size - i >= 8) {
        // Eight to fifteen bytes left: one block of them with zeros above, which are flagged and
        // so end the run at the string's end at the latest.
        const scan::Block block = scan::loadShort(bytes + i, size - i);
        scan::storeBlock(w, block);
        const std::size_t plain = scan::firstFlag(scan::writerStop(block));
        w += plain;
        i += plain;
        if (i == size) break;
#endif
      } else if (size >= 8) {
        // The last few bytes, read as the string's last word shifted down past the bytes
        // already written: the zeros shifted in are flagged, which ends the run at the
        // string's end at the latest.
        const std::size_t left = size - i;
        const std::uint64_t word = scan::load(bytes + size - 8) >> (8 * (8 - left));
        std::memcpy(w, &word, sizeof word);
        const std::size_t plain = scan::firstFlagged(scan::writerStopWord(word));
        w += plain;
        i += plain;
        if (i == size) break;
      }
    }
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      if (kPlainBytes[c]) {
        *w++ = static_cast<char>(c);
      } else {
        w = writeAsciiEscape(w, c);
      }
      ++i;
      continue;
    }
    const NonAsciiStep step = judgeNonAscii(bytes + i, size - i);
    if (step.escape.empty()) {
      // One to four bytes: copied here rather than by a call.
      for (std::size_t k = 0; k < step.length; ++k) w[k] = static_cast<char>(bytes[i + k]);
      w += step.length;
    } else {
      std::memcpy(w, step.escape.data(), 6);
      w += 6;
    }
    i += step.length;
  }
  *w++ = '"';
  return w;
}

void appendString(Output& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  if (size <= kDirectStringLimit) {
    out.commit(writeQuoted(out.room(quotedRoom(size)), bytes, size));
    return;
  }

  // A longer string goes out in runs, asking for room as it goes.
  out.push('"');
  std::size_t runStart = 0;
  std::size_t i = 0;
  for (;;) {
    if constexpr (scan::kWordScan) {
      i = scan::skipBlocks<scan::writerStop>(bytes, i, size);
    }
    while (i < size && kPlainBytes[bytes[i]]) ++i;
    if (i == size) break;
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      out.append(text.data() + runStart, i - runStart);
      out.commit(writeAsciiEscape(out.room(6), c));
      runStart = ++i;
      continue;
    }
    const NonAsciiStep step = judgeNonAscii(bytes + i, size - i);
    if (!step.escape.empty()) {
      out.append(text.data() + runStart, i - runStart);
      out.append(step.escape);
      runStart = i + step.length;
    }
    i += step.length;
  }
  out.append(text.data() + runStart, size - runStart);
  out.push('"');
}

// The shortest digits that read back as the value, laid out in plain notation from 1e-6 up to
// below 1e21 and in exponent notation outside. Writes at most kLongestStep bytes at `w`.
char* writeNumber(char* w, double value) {
  if (value == 0) {
    if (std::signbit(value)) *w++ = '-';
    *w++ = '0';
    return w;
  }
  const double magnitude = std::fabs(value);
  // Integers below 2^53 are exact, and their decimal digits are their shortest form.
  if (magnitude < 9007199254740992.0 && value == std::trunc(value)) {
    return std::to_chars(w, w + kLongestStep, static_cast<std::int64_t>(value)).ptr;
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

  if (negative) *w++ = '-';
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= 0) {
      const std::size_t integerDigits = static_cast<std::size_t>(exponent) + 1;
      if (count <= integerDigits) {
        std::memcpy(w, digits, count);
        std::memset(w + count, '0', integerDigits - count);
        return w + integerDigits;
      }
      std::memcpy(w, digits, integerDigits);
      w += integerDigits;
      *w++ = '.';
      std::memcpy(w, digits + integerDigits, count - integerDigits);
      return w + (count - integerDigits);
    }
    *w++ = '0';
    *w++ = '.';
    const std::size_t zeros = static_cast<std::size_t>(-exponent - 1);
    std::memset(w, '0', zeros);
    w += zeros;
    std::memcpy(w, digits, count);
    return w + count;
  }
  // The scientific form always begins with a digit, so digits[0] is set.
  *w++ = digits[0];  // NOLINT(clang-analyzer-core.uninitialized.Assign)
  if (count > 1) {
    *w++ = '.';
    std::memcpy(w, digits + 1, count - 1);
    w += count - 1;
  }
  *w++ = 'e';
  *w++ = exponent < 0 ? '-' : '+';
  return std::to_chars(w, w + 8, exponent < 0 ? -exponent : exponent).ptr;
}

constexpr std::size_t kPrefetchDistance = 16;

// One open container on the way down: what it holds and how far it has been written.
struct Frame {
  const JsonValue* elements;
  const JsonMember* members;
  std::size_t size;
  std::size_t next;
};

// Writes the tree as one loop over an explicit stack of the open containers: the output's cursor
// and the stack stay in registers, and on a large file this walk is most of the writer's time.
// NOLINTNEXTLINE(readability-function-cognitive-complexity,readability-function-size): hot loop
Result<void> formatWithinMemory(const JsonValue& value, TextSink sink, const MemorySource* memory) {
  Output out(sink, memory);
  std::vector<Frame> frames;
  // Where a string still encoded as it was read is decoded before it is written; it grows to the
  // largest such string's needs.
  std::unique_ptr<char[]> decoded;
  std::size_t decodedSize = 0;
  const JsonValue* current = &value;
  for (;;) {
    // Write `current` (if any), then climb out of finished containers until one has more.
    if (current != nullptr) {
      switch (current->kind()) {
        case JsonKind::null:
          out.append("null");
          break;
        case JsonKind::boolean:
          out.append(current->asBoolean() ? std::string_view("true") : std::string_view("false"));
          break;
        case JsonKind::number: {
          const double number = current->asNumber();
          if (!std::isfinite(number)) {
            std::string text(kUnsupportedValue);
            text += std::isnan(number) ? "NaN" : (number > 0 ? "+Inf" : "-Inf");
            return Failure{std::move(text)};
          }
          out.commit(writeNumber(out.room(kLongestStep), number));
          break;
        }
        case JsonKind::string: {
          const std::string_view text = current->asString();
          if (!current->isEncoded()) {
            appendString(out, text);
            break;
          }
          if (decodedSize < grammar::decodedRoom(text.size())) {
            decodedSize = grammar::decodedRoom(text.size());
            decoded = std::make_unique_for_overwrite<char[]>(decodedSize);
          }
          appendString(out, {decoded.get(), grammar::decodeCheckedString(text, decoded.get())});
          break;
        }
        case JsonKind::array:
        case JsonKind::object: {
          const bool isObject = current->kind() == JsonKind::object;
          if (frames.size() == grammar::kMaxDepth) {
            return Failure{grammar::depthFailureText(isObject ? '{' : '[')};
          }
          const std::size_t size =
              isObject ? current->asObject().size() : current->asArray().size();
          out.push(isObject ? '{' : '[');
          if (size == 0) {
            out.push(isObject ? '}' : ']');
            break;
          }
          frames.push_back({isObject ? nullptr : current->asArray().elements().data(),
                            isObject ? current->asObject().members().data() : nullptr, size, 0});
          break;
        }
      }
      current = nullptr;
      if (out.refused()) return {};
    }
    if (frames.empty()) break;
    Frame& frame = frames.back();
    if (frame.next == frame.size) {
      const bool isObject = frame.members != nullptr;
      frames.pop_back();
      out.newLine(frames.size());
      out.push(isObject ? '}' : ']');
      continue;
    }
    const std::size_t blanks = 2 * frames.size();
    if (frame.members != nullptr) {
      // Members are kept in name order, their texts in input order: in a large object each name
      // lies elsewhere in memory. Asking for a name some members ahead hides the wait for it.
      if (frame.next + kPrefetchDistance < frame.size) {
        const JsonMember& ahead = frame.members[frame.next + kPrefetchDistance];
        scan::prefetch(ahead.name().data());
        if (ahead.value().isString()) scan::prefetch(ahead.value().asString().data());
      }
      const JsonMember& member = frame.members[frame.next++];
      const std::string_view name = member.name();
      // The comma, the line break, the indentation, the name and the colon in one request for
      // room when they fit in one.
      if (name.size() <= kDirectStringLimit && blanks + quotedRoom(name.size()) + 4 <= kChunkSize) {
        char* w = out.room(blanks + quotedRoom(name.size()) + 4);
        if (frame.next > 1) *w++ = ',';
        *w = '\n';
        std::memset(w + 1, ' ', blanks);
        w = writeQuoted(w + 1 + blanks, reinterpret_cast<const unsigned char*>(name.data()),
                        name.size());
        w[0] = ':';
        w[1] = ' ';
        out.commit(w + 2);
      } else {
        if (frame.next > 1) out.push(',');
        out.newLine(frames.size());
        appendString(out, name);
        out.append(": ");
      }
      current = &member.value();
    } else {
      if (frame.next > 0) out.push(',');
      out.newLine(frames.size());
      current = &frame.elements[frame.next++];
    }
  }
  out.flush();
  return {};
}

}  // namespace

Result<void> formatDocumentTo(const JsonValue& value, TextSink sink, const MemorySource* memory) {
  try {
    return formatWithinMemory(value, sink, memory);
  } catch (const std::bad_alloc&) {
    return Failure{std::string(kOutOfMemoryText)};
  }
}

Result<std::string> formatDocument(const JsonValue& value) {
  std::string text;
  auto append = [&text](std::string_view bytes) {
    text.append(bytes);
    return true;
  };
  Result<void> formatted = formatDocumentTo(value, append);
  if (!formatted) return Failure{formatted.failure()};
  return text;
}

}  // namespace kestrelle
