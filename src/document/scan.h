// Block-at-a-time byte tests for the reader's and the writer's scanning loops: a block of bytes
// is judged in a handful of instructions instead of one at a time. A block is sixteen bytes in a
// vector register where every x86-64 processor has one (SSE2), otherwise eight bytes in a word;
// building with KESTRELLE_PORTABLE_SCAN takes the word form everywhere, so that tests run it too.
// Internal to the document module.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(KESTRELLE_PORTABLE_SCAN)
#include <emmintrin.h>
#define KESTRELLE_VECTOR_SCAN 1
#else
#define KESTRELLE_VECTOR_SCAN 0
#endif

namespace kestrelle::scan {

// The tests read bytes in memory order from the low end of a word or mask; where neither form
// works the callers take their byte-at-a-time loops.
inline constexpr bool kWordScan =
    KESTRELLE_VECTOR_SCAN != 0 || std::endian::native == std::endian::little;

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

// The bytes of a word that the writer does not take over into a string unchanged: the quote, the
// backslash, the three markup characters (escaped so that the text can stand in a web page), the
// bytes below 0x20 and the bytes from 0x80 up (whose sequences are judged one by one). The lowest
// flag is right as for `below`.
constexpr std::uint64_t writerStopWord(std::uint64_t word) {
  return below(word, 0x20) | equal(word, '"') | equal(word, '\\') | equal(word, '<') |
         equal(word, '>') | equal(word, '&') | (word & kHighs);
}

static_assert(firstFlagged(below(0x2020202020201F41ULL, 0x20)) == 1);
static_assert(firstFlagged(equal(0x4122414141224141ULL, '"')) == 2);
static_assert(below(0x7F8020207E412121ULL, 0x20) == 0);
static_assert(differ(0x2020202020202041ULL, ' ') == 0x0000000000000080ULL);
static_assert(differ(0x2020202020202020ULL, ' ') == 0);

#if KESTRELLE_VECTOR_SCAN
inline constexpr std::size_t kBlockSize = 16;
using Block = __m128i;
// One bit per byte of a block, exact for every byte.
using Flags = std::uint32_t;

inline Block loadBlock(const unsigned char* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}
inline void storeBlock(char* to, Block block) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block);
}
inline Block same(Block block, char value) {
  return _mm_cmpeq_epi8(block, _mm_set1_epi8(value));
}
inline Flags flags(Block marked) {
  return static_cast<Flags>(_mm_movemask_epi8(marked));
}
inline std::size_t firstFlag(Flags set) {
  return static_cast<std::size_t>(std::countr_zero(set));
}

// The `left` bytes at `bytes` (eight to fifteen) in the low end of a block, zeros above, read
// without touching a byte past them.
inline Block loadShort(const unsigned char* bytes, std::size_t left) {
  const std::uint64_t low = load(bytes);
  const std::uint64_t high = left == 8 ? 0 : load(bytes + left - 8) >> (8 * (16 - left));
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// The bytes that are not blanks.
inline Flags notBlank(Block block) {
  return flags(same(block, ' ')) ^ 0xFFFFu;
}
// The bytes that end a run of a string that the reader checks: the quote, the backslash and
// the bytes below 0x20.
inline Flags stringStop(Block block) {
  const Block control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
  return flags(_mm_or_si128(_mm_or_si128(same(block, '"'), same(block, '\\')), control));
}
// The bytes that end a run of a string that the reader takes over as it stands: the quote, the
// backslash, the bytes below 0x20 (which it refuses) and the bytes from 0x80 up (whose sequences
// are checked one by one); the last two are the bytes below 0x20 as signed.
inline Flags textStop(Block block) {
  const Block outside = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
  return flags(_mm_or_si128(_mm_or_si128(same(block, '"'), same(block, '\\')), outside));
}
// The bytes that the writer does not take over unchanged: the quote, the backslash, the three
// markup characters, the bytes below 0x20 and the bytes from 0x80 up (all below 0x20 as signed).
inline Flags writerStop(Block block) {
  const Block quoting = _mm_or_si128(same(block, '"'), same(block, '\\'));
  const Block markup =
      _mm_or_si128(_mm_or_si128(same(block, '<'), same(block, '>')), same(block, '&'));
  const Block outside = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
  return flags(_mm_or_si128(_mm_or_si128(quoting, markup), outside));
}
#else
inline constexpr std::size_t kBlockSize = 8;
using Block = std::uint64_t;
// The high bit of each flagged byte; only the lowest flag is sure to be right.
using Flags = std::uint64_t;

inline Block loadBlock(const unsigned char* bytes) {
  return load(bytes);
}
inline void storeBlock(char* to, Block block) {
  std::memcpy(to, &block, sizeof block);
}
inline std::size_t firstFlag(Flags set) {
  return firstFlagged(set);
}
inline Flags notBlank(Block block) {
  return differ(block, ' ');
}
inline Flags stringStop(Block block) {
  return equal(block, '"') | equal(block, '\\') | below(block, 0x20);
}
inline Flags textStop(Block block) {
  return below(block, 0x20) | equal(block, '"') | equal(block, '\\') | (block & kHighs);
}
inline Flags writerStop(Block block) {
  return writerStopWord(block);
}
#endif

// The place of the first byte from `i` on that `stop` flags, judged a block at a time; where less
// than a block is left before `size`, the place where the blocks ended (the caller goes on a byte
// at a time).
template <Flags (*stop)(Block)>
inline std::size_t skipBlocks(const unsigned char* bytes, std::size_t i, std::size_t size) {
  while (size - i >= kBlockSize) {
    const Flags flagged = stop(loadBlock(bytes + i));
    if (flagged != 0) return i + firstFlag(flagged);
    i += kBlockSize;
  }
  return i;
}

// A hint to fetch memory that will be read soon; large objects scatter their names.
inline void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace kestrelle::scan
