// Reading a configuration file whose top level is an object, in one pass: every byte is checked
// against the grammar as the tree is built. At the first byte that breaks the grammar the reading
// stops and the caller has the validator name that byte; so this pass only has to tell valid
// from not, and the failure texts stay in one place.
//
// What the reading relies on: the text it gets runs from the top-level object's opening brace to
// the brace that is its last byte other than blanks. Scans that stop at a closing brace (blanks,
// digits, literals, escapes) therefore never run past the end; only string scans, which a brace
// does not stop, watch for it. A brace at the very end that closes anything but the top-level
// object, or a top-level object closed before it, means the text is not one object.
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/utf8.h"
#include "document/arena.h"
#include "document/grammar.h"
#include "document/scan.h"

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

// Members or elements of the containers still open, in input order; a container's own ones are
// on top. They move into the tree's memory when the container closes, so each container gets a
// block exactly its size without counting first.
template <typename Entry>
class OpenEntries {
 public:
  explicit OpenEntries(const MemorySource* source) : source_(source) {}
  OpenEntries(const OpenEntries&) = delete;
  OpenEntries& operator=(const OpenEntries&) = delete;
  ~OpenEntries() { giveBack(); }

  Entry& push(const Entry& entry) {
    if (size_ == capacity_) grow();
    return *new (&entries_[size_++]) Entry(entry);
  }
  Entry& back() { return entries_[size_ - 1]; }
  std::size_t size() const { return size_; }
  const Entry* from(std::size_t first) const { return entries_ + first; }
  void dropFrom(std::size_t first) { size_ = first; }

  // Whether the entries' memory came from the document's memory source and can be handed to
  // the document as it stands.
  bool fromSource() const {
    return entries_ != nullptr && workingMemoryFromSource(source_, capacityBytes());
  }
  Entry* data() { return entries_; }
  std::size_t capacityBytes() const { return capacity_ * sizeof(Entry); }
  // Hands the memory over to whoever takes it next; none is left.
  void release() {
    entries_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  static constexpr std::size_t kFirstCapacity = 256;

  void grow() {
    const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    const std::size_t bytes = capacity * sizeof(Entry);
    // A source that can grow the memory where it lies spares the copy and the hole left behind.
    if (fromSource() && source_ != nullptr && source_->extend != nullptr &&
        source_->extend(entries_, capacityBytes(), bytes)) {
      capacity_ = capacity;
      return;
    }
    void* memory = takeWorkingMemory(source_, bytes);
    if (memory == nullptr) throw std::bad_alloc();
    auto* grown = static_cast<Entry*>(memory);
    if (size_ != 0) std::memcpy(static_cast<void*>(grown), entries_, size_ * sizeof(Entry));
    giveBack();
    entries_ = grown;
    capacity_ = capacity;
  }

  void giveBack() {
    if (entries_ != nullptr) giveWorkingMemory(source_, entries_, capacityBytes());
  }

  const MemorySource* source_;
  Entry* entries_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class ObjectReader {
 public:
  ObjectReader(std::string_view text, JsonDocument& document)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        document_(document),
        arena_(arenaOf(document)),
        members_(arena_.source()),
        elements_(arena_.source()) {}

  // True when the whole text is one valid object, then in `root`.
  // NOLINTNEXTLINE(readability-function-cognitive-complexity): the one-pass reader's loop
  bool read(JsonValue& root) {
    root_ = &root;
    assert(p_ < end_ && *p_ == '{' && end_[-1] == '}');
    ++p_;
    frames_.push_back({members_.size(), true});

  objectOpened:
    skipWhitespace();
    if (*p_ == '}') {
      ++p_;
      goto containerClosed;
    }
    if (*p_ != '"') return false;

  memberName : {
    std::string_view name;
    if (!readName(name)) return false;
    skipWhitespace();
    if (*p_ != ':') return false;
    ++p_;
    members_.push(document_.makeMember(name, JsonValue()));
    skipWhitespace();
    goto value;
  }

  arrayOpened:
    skipWhitespace();
    if (*p_ == ']') {
      ++p_;
      goto containerClosed;
    }
  elementValue:
    elements_.push(JsonValue());
  value:
    switch (beginValue()) {
      case Begun::scalar:
        goto valueDone;
      case Begun::object:
        goto objectOpened;
      case Begun::array:
        goto arrayOpened;
      case Begun::refused:
        return false;
    }

  valueDone:
    skipWhitespace();
    if (frames_.back().isObject) {
      if (*p_ == ',') {
        ++p_;
        skipWhitespace();
        if (*p_ != '"') return false;
        goto memberName;
      }
      if (*p_ != '}') return false;
    } else {
      if (*p_ == ',') {
        ++p_;
        skipWhitespace();
        goto elementValue;
      }
      if (*p_ != ']') return false;
    }
    ++p_;

  containerClosed:
    // The brace at the end closes the top-level object and nothing else.
    if ((p_ == end_) != (frames_.size() == 1)) return false;
    close();
    if (!frames_.empty()) goto valueDone;
    return true;
  }

  std::string_view rangeFailure() const { return rangeFailure_; }

 private:
  struct Frame {
    // Where the container's members or elements begin among the open ones.
    std::size_t first;
    bool isObject;
  };

  enum class Begun { scalar, object, array, refused };

  void skipWhitespace() {
    while (hasClass(*p_, kWhitespace)) {
      ++p_;
      if constexpr (scan::kWordScan) {
        p_ += scan::skipBlocks<scan::notBlank>(p_, 0, static_cast<std::size_t>(end_ - p_));
      }
    }
  }

  // The value being read goes to the last open member or element.
  void store(JsonValue value) {
    if (frames_.back().isObject) {
      members_.back().setValue(value);
    } else {
      elements_.back() = value;
    }
  }

  // Reads a scalar into the slot, or opens a container whose members later fill it.
  Begun beginValue() {
    switch (*p_) {
      case '{':
        if (frames_.size() == kMaxDepth) return Begun::refused;
        ++p_;
        frames_.push_back({members_.size(), true});
        return Begun::object;
      case '[':
        if (frames_.size() == kMaxDepth) return Begun::refused;
        ++p_;
        frames_.push_back({elements_.size(), false});
        return Begun::array;
      case '"': {
        std::string_view text;
        bool encoded = false;
        if (!readString(text, encoded)) return Begun::refused;
        store(encoded ? JsonValue::encodedString(text) : JsonValue::stringView(text));
        return Begun::scalar;
      }
      case 't':
        if (!readLiteral("true")) return Begun::refused;
        store(JsonValue::boolean(true));
        return Begun::scalar;
      case 'f':
        if (!readLiteral("false")) return Begun::refused;
        store(JsonValue::boolean(false));
        return Begun::scalar;
      case 'n':
        if (!readLiteral("null")) return Begun::refused;
        store(JsonValue::null());
        return Begun::scalar;
      default: {
        double value = 0;
        if (!readNumber(value)) return Begun::refused;
        store(JsonValue::number(value));
        return Begun::scalar;
      }
    }
  }

  bool readLiteral(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Moves the innermost container's members or elements into a block of the tree's own and
  // stores the container where its parent expects it.
  void close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    JsonValue made;
    if (frame.isObject) {
      const std::size_t count = members_.size() - frame.first;
      JsonMember* members = nullptr;
      if (frames_.empty() && count != 0 && members_.fromSource()) {
        // The top-level object's members stay where they are, at the bottom: it is often the
        // largest object, and nothing is read after it.
        arena_.adopt(members_.data(), members_.capacityBytes());
        members = members_.data();
        members_.release();
      } else {
        members = static_cast<JsonMember*>(arena_.allocate(count * sizeof(JsonMember)));
        if (count != 0) {
          std::memcpy(static_cast<void*>(members), members_.from(frame.first),
                      count * sizeof(JsonMember));
        }
        members_.dropFrom(frame.first);
      }
      const std::size_t kept = sortMembersKeepingLast({members, count}, arena_.source());
      made = JsonValue::objectOf(members, kept);
    } else {
      const std::size_t count = elements_.size() - frame.first;
      auto* elements = static_cast<JsonValue*>(arena_.allocate(count * sizeof(JsonValue)));
      if (count != 0) {
        std::memcpy(static_cast<void*>(elements), elements_.from(frame.first),
                    count * sizeof(JsonValue));
      }
      elements_.dropFrom(frame.first);
      made = JsonValue::arrayOf(elements, count);
    }
    if (frames_.empty()) {
      *root_ = made;
    } else {
      store(made);
    }
  }

  // A number, whose literal ends at the first byte that cannot go on.
  bool readNumber(double& value) {
    const unsigned char* const start = p_;
    const NumberExtent extent = scanNumber(p_, end_);
    if (!extent.broken.empty()) return false;
    const bool negative = *p_ == '-';
    const unsigned char* const digits = negative ? p_ + 1 : p_;
    const unsigned char* const integerEnd = extent.integerEnd;
    const unsigned char* const q = extent.end;
    // Up to 15 digits an integer is exact as a double, and no further rounding is needed.
    if (q == integerEnd && q - digits <= 15) {
      std::uint64_t integer = 0;
      for (const unsigned char* d = digits; d < q; ++d) integer = integer * 10 + (*d - '0');
      p_ = q;
      value = negative ? -static_cast<double>(integer) : static_cast<double>(integer);
      return true;
    }
    p_ = q;
    if (const auto exact = readShortDecimal(digits, integerEnd)) {
      value = negative ? -*exact : *exact;
      return true;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(q);
    const auto [end, error] = std::from_chars(first, last, value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
      const std::string_view literal(first, static_cast<std::size_t>(last - first));
      if (isBelowOne(literal)) {
        value = negative ? -0.0 : 0.0;
      } else {
        // The first number too large for a double fails the reading, once the rest of the
        // text has proved valid.
        if (rangeFailure_.empty()) rangeFailure_ = literal;
        value = 0;
      }
    }
    return true;
  }

  // A number of at most 19 significant digits whose digits, as an integer, a double holds
  // exactly, scaled by a power of ten that a double also holds exactly: one multiplication or
  // division, correctly rounded, gives the nearest double, as the full reader would. Nothing for
  // any other number. `digits` is where the digits begin, `q` where the integer part ends; the
  // number has been checked.
  static std::optional<double> readShortDecimal(const unsigned char* digits,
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
    return exponent < 0 ? scaled / kPowersOfTen[-exponent] : scaled * kPowersOfTen[exponent];
  }

  // From the opening quote: the string's text as it stands between the quotes, viewed in the
  // input. `encoded` tells whether it has escapes or ill-formed UTF-8, which are then checked but
  // not decoded.
  bool readString(std::string_view& text, bool& encoded) {
    const unsigned char* const start = ++p_;
    const unsigned char* q = start;
    for (;;) {
      if constexpr (scan::kWordScan) {
        q += scan::skipBlocks<scan::textStop>(q, 0, static_cast<std::size_t>(end_ - q));
      }
      while (q < end_ && hasClass(*q, kStringAscii)) ++q;
      if (q == end_) return false;
      if (*q == '"') {
        p_ = q + 1;
        text = {reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start)};
        encoded = false;
        return true;
      }
      if (*q < 0x80) break;  // a backslash, or a byte below 0x20
      const std::size_t length =
          utf8::sequenceLength(q, std::min<std::size_t>(4, static_cast<std::size_t>(end_ - q)));
      if (length == 0) break;
      q += length;
    }
    if (*q < 0x20) return false;
    const unsigned char* const end = checkedStringEnd(q);
    if (end == nullptr) return false;
    p_ = end + 1;
    text = {reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start)};
    encoded = true;
    return true;
  }

  // A name is decoded into the document's memory at once: the sort compares names as they are
  // meant. A value's text waits for the writer, which decodes it as it goes.
  bool readName(std::string_view& name) {
    bool encoded = false;
    if (!readString(name, encoded)) return false;
    if (encoded) {
      const std::size_t capacity = decodedRoom(name.size());
      char* out = arena_.allocateText(capacity);
      const std::size_t used = decodeCheckedString(name, out);
      arena_.shrinkLast(out, used, capacity);
      name = {out, used};
    }
    return true;
  }

  // The end of a string from `from` on, its escapes checked: the place of the closing quote, or
  // null when the string breaks the grammar or does not end.
  const unsigned char* checkedStringEnd(const unsigned char* from) const {
    const unsigned char* q = from;
    for (;;) {
      if constexpr (scan::kWordScan) {
        q += scan::skipBlocks<scan::stringStop>(q, 0, static_cast<std::size_t>(end_ - q));
      }
      while (q < end_ && hasClass(*q, kStringPlain)) ++q;
      if (q == end_) return nullptr;
      if (*q == '"') return q;
      if (*q != '\\') return nullptr;
      // The closing brace at the end is never an escape's letter or digit, so neither of these
      // reads runs past it.
      if (isLetterEscape(q[1])) {
        q += 2;
      } else if (q[1] == 'u') {
        for (int digit = 2; digit < 6; ++digit) {
          if (!hasClass(q[digit], kHexDigit)) return nullptr;
        }
        q += 6;
      } else {
        return nullptr;
      }
    }
  }

  const unsigned char* p_;
  const unsigned char* const end_;
  JsonDocument& document_;
  Arena& arena_;
  JsonValue* root_ = nullptr;
  OpenEntries<JsonMember> members_;
  OpenEntries<JsonValue> elements_;
  std::vector<Frame> frames_;
  std::string_view rangeFailure_;
};

}  // namespace

// NOLINTNEXTLINE(readability-function-cognitive-complexity): every escape's decoding loop
std::size_t decodeCheckedString(std::string_view raw, char* out) {
  const auto* q = reinterpret_cast<const unsigned char*>(raw.data());
  const unsigned char* const end = q + raw.size();
  // Up to the first byte that needs decoding the text is copied as it stands.
  std::size_t plain = 0;
  if constexpr (scan::kWordScan) plain = scan::skipBlocks<scan::textStop>(q, 0, raw.size());
  while (plain < raw.size() && hasClass(q[plain], kStringAscii)) ++plain;
  std::memcpy(out, q, plain);
  char* w = out + plain;
  q += plain;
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
  return static_cast<std::size_t>(w - out);
}

Result<bool> readObject(std::string_view text, JsonDocument& document) {
  // Most configuration files make a tree smaller than their text.
  arenaOf(document).expect(text.size());
  bool valid = false;
  std::string_view tooLarge;
  {
    ObjectReader reader(text, document);
    valid = reader.read(document.root());
    tooLarge = reader.rangeFailure();
  }
  if (!valid) return false;
  // With the reader's own memory given back, the tree's unused end can go too.
  arenaOf(document).trim();
  if (tooLarge.empty()) return true;
  std::string failure(kCannotUnmarshal);
  failure += "number ";
  failure += tooLarge;
  failure += kIntoNumberType;
  return Failure{std::move(failure)};
}

}  // namespace kestrelle::grammar
