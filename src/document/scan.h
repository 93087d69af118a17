// Word-at-a-time byte tests for the reader's and the writer's scanning loops: eight bytes are
// judged in a handful of instructions instead of one at a time. Internal to the document module.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrelle::scan {

// The word tests read bytes in memory order from the low end of the word; elsewhere the callers
// take their byte-at-a-time loops.
inline constexpr bool kWordScan = std::endian::native == std::endian::little;

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// High bit set in the bytes of `word` below `limit` (at most 0x80). Bytes above the lowest
// flagged one may be flagged wrongly, but the lowest flag is always right, which is all the
// callers use.
constexpr std::uint64_t below(std::uint64_t word, unsigned char limit) {
  return (word - kOnes * limit) & ~word & kHighs;
}

// High bit set in the bytes equal to `value`; the lowest flag is right as for `below`.
constexpr std::uint64_t equal(std::uint64_t word, unsigned char value) {
  return below(word ^ (kOnes * value), 1);
}

// High bit set exactly in the bytes that differ from `value`.
constexpr std::uint64_t differ(std::uint64_t word, unsigned char value) {
  const std::uint64_t x = word ^ (kOnes * value);
  return (((x & ~kHighs) + ~kHighs) | x) & kHighs;
}

// The index of the byte that holds the lowest flag of a non-zero mask.
constexpr std::size_t firstFlagged(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

static_assert(firstFlagged(below(0x2020202020201F41ULL, 0x20)) == 1);
static_assert(firstFlagged(equal(0x4122414141224141ULL, '"')) == 2);
static_assert(below(0x7F8020207E412121ULL, 0x20) == 0);
static_assert(differ(0x2020202020202041ULL, ' ') == 0x0000000000000080ULL);
static_assert(differ(0x2020202020202020ULL, ' ') == 0);

// A hint to fetch memory that will be read soon; large objects scatter their names.
inline void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace kestrelle::scan
