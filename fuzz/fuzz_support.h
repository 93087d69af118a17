// Shared by the fuzz targets: the property check that stops a run, a byte reader for building
// inputs from the fuzzer's data, and comparisons of document trees.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "document/document.h"

#include "exact_copy.h"

// A broken property is a crash to the fuzzer: it stops, keeps the input and shows the line.
#define FUZZ_REQUIRE(condition)                                                   \
  do {                                                                            \
    if (!(condition)) ::kestrelle::fuzzing::fail(#condition, __FILE__, __LINE__); \
  } while (false)

namespace kestrelle::fuzzing {

[[noreturn]] inline void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
  std::abort();
}

using testing::ExactCopy;

// Takes bytes from the front of the fuzzer's data; past the end everything reads as zero.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return position_ >= size_; }
  std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  std::uint64_t bits64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
    return value;
  }
  // Up to `limit` bytes, as many as the next byte asks for.
  std::string_view text(std::size_t limit) {
    std::size_t length = byte() % (limit + 1);
    if (length > size_ - std::min(position_, size_)) length = size_ - std::min(position_, size_);
    const std::string_view result(reinterpret_cast<const char*>(data_) + position_, length);
    position_ += length;
    return result;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

inline bool isWellFormedUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8::sequenceLength(bytes + i, text.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The text as the writer's output reads back: every byte at which no well-formed sequence starts
// becomes U+FFFD.
inline std::string replaceIllFormed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string result;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    if (bytes[i] >= 0x80) {
      length = utf8::sequenceLength(bytes + i, text.size() - i);
      if (length == 0) {
        result += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
    }
    result.append(text.substr(i, length));
    i += length;
  }
  return result;
}

inline std::uint64_t numberBits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Same kinds, same texts, numbers with the same bits, members with the same names in the same
// order, at every depth. Walks with its own stack.
inline bool sameTree(const JsonValue& left, const JsonValue& right) {
  std::vector<std::pair<const JsonValue*, const JsonValue*>> pending{{&left, &right}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->kind() != b->kind()) return false;
    switch (a->kind()) {
      case JsonKind::null:
        break;
      case JsonKind::boolean:
        if (a->asBoolean() != b->asBoolean()) return false;
        break;
      case JsonKind::number:
        if (numberBits(a->asNumber()) != numberBits(b->asNumber())) return false;
        break;
      case JsonKind::string: {
        std::string x;
        std::string y;
        if (stringText(*a, x) != stringText(*b, y)) return false;
        break;
      }
      case JsonKind::array: {
        const auto x = a->asArray().elements();
        const auto y = b->asArray().elements();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) pending.emplace_back(&x[i], &y[i]);
        break;
      }
      case JsonKind::object: {
        const auto x = a->asObject().members();
        const auto y = b->asObject().members();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
          if (x[i].name() != y[i].name()) return false;
          pending.emplace_back(&x[i].value(), &y[i].value());
        }
        break;
      }
    }
  }
  return true;
}

// Every string and name well-formed UTF-8, every number finite, every object's names strictly
// ascending: what the reader promises of each tree it returns.
inline bool isReaderShaped(const JsonValue& root) {
  std::vector<const JsonValue*> pending{&root};
  while (!pending.empty()) {
    const JsonValue* value = pending.back();
    pending.pop_back();
    switch (value->kind()) {
      case JsonKind::number: {
        const double x = value->asNumber();
        if (x - x != 0) return false;
        break;
      }
      case JsonKind::string: {
        std::string decoded;
        if (!isWellFormedUtf8(stringText(*value, decoded))) return false;
        break;
      }
      case JsonKind::array:
        for (const JsonValue& element : value->asArray().elements()) pending.push_back(&element);
        break;
      case JsonKind::object: {
        const auto members = value->asObject().members();
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (!isWellFormedUtf8(members[i].name())) return false;
          if (i > 0 && !(members[i - 1].name() < members[i].name())) return false;
          pending.push_back(&members[i].value());
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

}  // namespace kestrelle::fuzzing
