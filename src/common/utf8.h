// Well-formed UTF-8 as RFC 3629 defines it: shortest form, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrelle::utf8 {

// The length (2 to 4) of the well-formed sequence that starts at `bytes`, whose first byte is at
// least 0x80; 0 when no well-formed sequence starts there (also when the text ends too early).
inline std::size_t sequenceLength(const unsigned char* bytes, std::size_t available) {
  const unsigned char lead = bytes[0];
  auto continuation = [&](std::size_t i, unsigned char low, unsigned char high) {
    return i < available && bytes[i] >= low && bytes[i] <= high;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// The code point of a well-formed sequence of `length` bytes.
inline std::uint32_t decode(const unsigned char* bytes, std::size_t length) {
  switch (length) {
    case 1:
      return bytes[0];
    case 2:
      return (std::uint32_t{bytes[0] & 0x1Fu} << 6) | (bytes[1] & 0x3Fu);
    case 3:
      return (std::uint32_t{bytes[0] & 0x0Fu} << 12) | (std::uint32_t{bytes[1] & 0x3Fu} << 6) |
             (bytes[2] & 0x3Fu);
    default:
      return (std::uint32_t{bytes[0] & 0x07u} << 18) | (std::uint32_t{bytes[1] & 0x3Fu} << 12) |
             (std::uint32_t{bytes[2] & 0x3Fu} << 6) | (bytes[3] & 0x3Fu);
  }
}

// Whether the whole text is well-formed UTF-8.
inline bool isWellFormed(const char* text, std::size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t at = 0;
  while (at < size) {
    if (bytes[at] < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = sequenceLength(bytes + at, size - at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Writes the code point (at most U+10FFFF, not a surrogate) and returns how many bytes it took.
inline std::size_t encode(std::uint32_t codePoint, char* out) {
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
  out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
  return 4;
}

}  // namespace kestrelle::utf8
