// Putting an object's members in name order, keeping the last of equal names, in one of three
// ways by the object's size:
//
// - Small objects (up to kInsertionSortLimit members) by insertion, in place, comparing names
//   through their first eight bytes as one number; medium ones by a stable merge sort.
// - From kKeyedSortThreshold members on, through 12-byte keys (eight name bytes after the prefix
//   all names share, and the member's place): the keys are dealt into buckets by their first one
//   or two bytes, each bucket ordered a byte at a time by counting (radixSortKeys), short runs and
//   ties by insertion on the names themselves.
// - The members then move into the keys' order in place (moveIntoOrder), instead of being
//   gathered into a copy as large as they are: a million members take 12 MB less. Moving a member
//   to its place frees the place it left, which then takes its own member, and so on: the moves
//   form chains, cycles or runs that begin where a dropped member (a repeated name) stood.
//   Following one chain waits on memory at every step, so sixteen chains are followed at once,
//   each next move planned a round ahead, so that their waits overlap; chains start at every
//   kLeaderSpacing-th place (whose members are put aside first) and at the places of dropped
//   members, and the cycles that hold no such place come last. Against one chain at a time
//   (the same walk with kChainsAtOnce = 1), the sixteen chains win: whole runs on a million
//   members take 1.18 times as long with one chain, on 250,000 members 1.05 times (medians of 21
//   back-to-back pairs, both beyond their 95% intervals), and reading 250,000 members alone
//   1.15 times.
//
// Files this tool wrote are sorted already: one linear check spares them any of this.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "document/arena.h"
#include "document/document.h"
#include "document/scan.h"

namespace kestrelle {
namespace {

// Up to this many members an insertion sort beats a merge sort.
constexpr std::size_t kInsertionSortLimit = 24;
// From this many members on, names are sorted through keys that hold their first 16 bytes: most
// comparisons then stay inside one array instead of reaching into the text for two names.
constexpr std::size_t kKeyedSortThreshold = 256;

// Up to `width` bytes (at most eight) of a name from `offset` on, the first in the highest
// byte, zeros after the end. Keys compare as the names do wherever they differ: a name that ends
// is padded with the smallest byte, as a proper prefix sorts first.
std::uint64_t keyBytes(std::string_view name, std::size_t offset, std::size_t width) {
  std::uint64_t word = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  if (name.size() >= offset + width) {
    for (std::size_t i = 0; i < width; ++i) word = (word << 8) | p[offset + i];
    return word;
  }
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t at = offset + i;
    word = (word << 8) | (at < name.size() ? p[at] : 0);
  }
  return word;
}

// How many bytes every name begins with: generated names often share a long prefix, which keys
// taken after it need not hold.
std::size_t commonPrefixLength(std::span<const JsonMember> members) {
  const std::string_view first = members.front().name();
  std::size_t common = first.size();
  for (const JsonMember& member : members) {
    const std::string_view name = member.name();
    std::size_t same = 0;
    const std::size_t limit = std::min(common, name.size());
    while (same < limit && name[same] == first[same]) ++same;
    common = same;
    if (common == 0) break;
  }
  return common;
}

// Eight bytes of a name after the common prefix, as two halves that order as the bytes do, and
// the member's place in the input, which decides between equal names: twelve bytes, so that a
// million members' keys take 12 MB.
struct SortKey {
  std::uint32_t high;
  std::uint32_t low;
  std::uint32_t index;
};
static_assert(sizeof(SortKey) == 12);

// Putting members in name order in place: how far apart chains of moves start, and how many are
// followed at once.
constexpr std::size_t kLeaderSpacing = 1024;
constexpr std::size_t kChainsAtOnce = 16;

// Scratch memory for a sort, from the document's source when it has one and the scratch is
// large: a large object's keys are many megabytes, and fresh memory from the source costs fewer
// page faults to fill.
class Scratch {
 public:
  Scratch(std::size_t bytes, const MemorySource* source)
      : source_(source), bytes_(bytes), memory_(takeWorkingMemory(source, bytes)) {
    if (memory_ == nullptr) throw std::bad_alloc();
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { giveWorkingMemory(source_, memory_, bytes_); }
  template <typename T>
  T* as() const {
    return static_cast<T*>(memory_);
  }

 private:
  const MemorySource* source_;
  std::size_t bytes_;
  void* memory_;
};

// The key byte at `place` (0 to 7), counted from the name's side.
unsigned keyByte(const SortKey& key, std::size_t place) {
  if (place < 4) return (key.high >> (24 - 8 * place)) & 0xFF;
  return (key.low >> (24 - 8 * (place - 4))) & 0xFF;
}

// Below this many keys, an insertion sort orders them faster than another round of counting.
constexpr std::size_t kRadixCutoff = 32;

// Sorts keys that agree before byte `place`, a byte at a time from there (most significant
// first), with `spare` as room for as many keys; runs that are short, or whose eight key bytes
// all agree, are finished by `less`, which decides what the keys cannot.
template <typename Less>
void radixSortKeys(SortKey* keys, SortKey* spare, std::size_t count, std::size_t place,
                   const Less& less) {
  for (; place < 8 && count > kRadixCutoff; ++place) {
    std::array<std::uint32_t, 256> starts{};
    for (std::size_t i = 0; i < count; ++i) ++starts[keyByte(keys[i], place)];
    // All in one bucket: nothing to deal at this byte.
    if (starts[keyByte(keys[0], place)] == count) continue;
    std::size_t total = 0;
    for (std::uint32_t& start : starts) {
      total += start;
      start = total - start;
    }
    std::array<std::uint32_t, 256> next = starts;
    for (std::size_t i = 0; i < count; ++i) spare[next[keyByte(keys[i], place)]++] = keys[i];
    std::copy(spare, spare + count, keys);
    for (std::size_t digit = 0; digit < 256; ++digit) {
      const std::size_t size = next[digit] - starts[digit];
      if (size > 1) {
        radixSortKeys(keys + starts[digit], spare + starts[digit], size, place + 1, less);
      }
    }
    return;
  }
  if (count <= kRadixCutoff) {
    for (std::size_t i = 1; i < count; ++i) {
      const SortKey key = keys[i];
      std::size_t j = i;
      for (; j > 0 && less(key, keys[j - 1]); --j) keys[j] = keys[j - 1];
      keys[j] = key;
    }
  } else {
    std::sort(keys, keys + count, less);
  }
}

// Keys are first dealt into buckets by their first two bytes, so that the sort that follows has
// only each bucket to order; an object with fewer members than two bytes have values uses the
// first byte, whose 256 buckets cost less to count through than 65,536.
constexpr std::size_t kWideBucketCount = std::size_t{1} << 16;

// Puts the member that stands at order[p] at p, for every p below order.size(), in place: the
// others (members dropped for a later one of the same name) may be overwritten. Marks the order
// as it goes, each entry then pointing at its own place.
//
// Moving a member to p frees its old place, which then takes its own member, and so on: chains of
// moves that are cycles, or that begin at a place whose member was dropped. Following one chain
// waits on memory at every step, so chains start at every kLeaderSpacing-th place (their members
// put aside first) and at the beginnings of chains, and end where the next begins; several are
// followed at once, so that their waits overlap. Cycles that hold no such place come last.
// NOLINTNEXTLINE(readability-function-cognitive-complexity,readability-function-size): hot loop
void moveIntoOrder(std::span<JsonMember> members, std::span<std::uint32_t> order) {
  const std::size_t kept = order.size();
  const bool dropped = kept < members.size();
  std::vector<bool> moved;
  if (dropped) {
    moved.assign(members.size(), false);
    for (const std::uint32_t from : order) moved[from] = true;
  }
  std::vector<JsonMember> putAside((kept + kLeaderSpacing - 1) / kLeaderSpacing);
  for (std::size_t p = 0; p < kept; p += kLeaderSpacing) putAside[p / kLeaderSpacing] = members[p];

  std::size_t nextStart = 0;
  auto findStart = [&](std::size_t& start) {
    while (nextStart < kept) {
      const std::size_t p = nextStart;
      nextStart += dropped ? 1 : kLeaderSpacing;
      if (order[p] == p) continue;
      if (p % kLeaderSpacing == 0 || (dropped && !moved[p])) {
        start = p;
        return true;
      }
    }
    return false;
  };
  // Each chain's next move is known a round ahead, so that the member it moves and the entry
  // that names the move after it have been asked for by the time it is made.
  struct Move {
    std::size_t to;
    std::size_t from;
  };
  auto plan = [&](Move& move, std::size_t to) {
    move.to = to;
    move.from = order[to];
    order[to] = static_cast<std::uint32_t>(to);
    scan::prefetch(&members[move.from]);
    if (move.from < kept) scan::prefetch(&order[move.from]);
  };
  constexpr std::size_t kFinished = std::numeric_limits<std::size_t>::max();
  std::array<Move, kChainsAtOnce> moves{};
  std::size_t following = 0;
  for (Move& move : moves) {
    std::size_t start = 0;
    if (findStart(start)) {
      plan(move, start);
      ++following;
    } else {
      move.to = kFinished;
    }
  }
  while (following > 0) {
    for (Move& move : moves) {
      if (move.to == kFinished) continue;
      const std::size_t from = move.from;
      const bool leader = from < kept && from % kLeaderSpacing == 0;
      members[move.to] = leader ? putAside[from / kLeaderSpacing] : members[from];
      if (from < kept && !leader) {
        plan(move, from);
        continue;
      }
      std::size_t start = 0;
      if (findStart(start)) {
        plan(move, start);
      } else {
        move.to = kFinished;
        --following;
      }
    }
  }

  for (std::size_t start = 0; start < kept; ++start) {
    if (order[start] == start) continue;
    const JsonMember first = members[start];
    std::size_t place = start;
    for (;;) {
      const std::size_t from = order[place];
      order[place] = static_cast<std::uint32_t>(place);
      if (from == start) {
        members[place] = first;
        break;
      }
      members[place] = members[from];
      place = from;
    }
  }
}

// Where each bucket of keys ends once they are dealt (bucket b begins where b - 1 ends), and
// how many keys the largest holds.
struct Buckets {
  std::vector<std::uint32_t> ends;
  std::uint32_t largest = 0;
};

// Makes the members' keys (eight name bytes after the `common` prefix, and the member's place)
// into `keys`, dealt into buckets by their first `bucketBytes` bytes.
Buckets dealKeys(std::span<const JsonMember> members, std::size_t common, std::size_t bucketBytes,
                 SortKey* keys) {
  const std::size_t bucketShift = 64 - 8 * bucketBytes;
  Buckets buckets;
  buckets.ends.assign(std::size_t{1} << (8 * bucketBytes), 0);
  for (const JsonMember& member : members) {
    ++buckets.ends[keyBytes(member.name(), common, bucketBytes)];
  }
  std::uint32_t total = 0;
  for (std::uint32_t& end : buckets.ends) {
    buckets.largest = std::max(buckets.largest, end);
    total += end;
    end = total - end;  // for now, where the bucket begins
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::uint64_t bytes = keyBytes(members[i].name(), common, 8);
    keys[buckets.ends[bytes >> bucketShift]++] = {static_cast<std::uint32_t>(bytes >> 32),
                                                  static_cast<std::uint32_t>(bytes),
                                                  static_cast<std::uint32_t>(i)};
  }
  return buckets;
}

// Sorts by name, equal names in input order, through keys; returns how many members remain, of
// equal names the last.
std::size_t sortLargeKeepingLast(std::span<JsonMember> members, const MemorySource* memory) {
  const std::size_t count = members.size();
  const std::size_t common = commonPrefixLength(members);
  const Scratch scratch(count * sizeof(SortKey), memory);
  auto* const keys = scratch.as<SortKey>();
  const std::size_t bucketBytes = count >= kWideBucketCount ? 2 : 1;
  const Buckets buckets = dealKeys(members, common, bucketBytes, keys);

  // Past the keys' eight bytes, names that still tie are compared from where the keys end.
  const std::size_t keyed = common + 8;
  auto keyLess = [&](const SortKey& a, const SortKey& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    const std::string_view nameA = members[a.index].name();
    const std::string_view nameB = members[b.index].name();
    // Equal keys: the names agree up to their eighth byte past the common prefix, or one of
    // them ended (padding looks like a zero byte, so the whole names decide).
    if (nameA.size() > keyed && nameB.size() > keyed) {
      const int order = nameA.substr(keyed).compare(nameB.substr(keyed));
      if (order != 0) return order < 0;
    } else if (nameA != nameB) {
      return nameA < nameB;
    }
    return a.index < b.index;
  };
  {
    // Room to deal one bucket's keys at a time; buckets are seldom large.
    const Scratch spare(buckets.largest * sizeof(SortKey), memory);
    std::uint32_t begin = 0;
    for (const std::uint32_t end : buckets.ends) {
      if (end - begin > 1) {
        radixSortKeys(keys + begin, spare.as<SortKey>(), end - begin, bucketBytes, keyLess);
      }
      begin = end;
    }
  }

  auto sameName = [&](const SortKey& a, const SortKey& b) {
    if (a.high != b.high || a.low != b.low) return false;
    const std::string_view nameA = members[a.index].name();
    const std::string_view nameB = members[b.index].name();
    return nameA.size() == nameB.size() && (nameA.size() <= keyed || nameA == nameB);
  };
  // Where each kept member comes from, in name order, written over the keys already read: the
  // k-th key's place lies at or past the place of the order's k-th entry.
  auto* const order = scratch.as<std::uint32_t>();
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const SortKey key = keys[k];
    if (k + 1 < count && sameName(key, keys[k + 1])) continue;
    order[kept++] = key.index;
  }
  moveIntoOrder(members, {order, kept});
  return kept;
}

// The first eight bytes of a name, zeros after a shorter one's end, as a number that orders as
// the bytes do; only the name's own bytes are read.
std::uint64_t leadingKey(std::string_view name) {
  const char* const p = name.data();
  const std::size_t size = name.size();
  auto bigEndian64 = [](std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  };
  auto bigEndian32 = [](std::uint32_t word) -> std::uint64_t {
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
    return word;
  };
  if (size >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return bigEndian64(word);
  }
  if (size >= 4) {
    // The first four bytes and the last four, which may overlap them with the same bytes.
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&last, p + size - 4, sizeof last);
    return (bigEndian32(first) << 32) | (bigEndian32(last) << (8 * (8 - size)));
  }
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < size; ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i);
  }
  return word;
}

// Byte order of names; most names differ in their first eight bytes, which one comparison of
// numbers decides without a call.
bool nameLess(std::string_view a, std::string_view b) {
  const std::uint64_t x = leadingKey(a);
  const std::uint64_t y = leadingKey(b);
  if (x != y) return x < y;
  return a < b;
}

}  // namespace

std::size_t sortMembersKeepingLast(std::span<JsonMember> members, const MemorySource* memory) {
  auto byName = [](const JsonMember& a, const JsonMember& b) {
    return nameLess(a.name(), b.name());
  };
  // Files this tool wrote are sorted already; a linear check spares them the sort.
  if (std::adjacent_find(members.begin(), members.end(),
                         [&](const JsonMember& a, const JsonMember& b) { return !byName(a, b); }) ==
      members.end()) {
    return members.size();
  }
  // A stable sort keeps members of one name in input order, so the last of each run is the one
  // that stood last in the input. Most objects are small: insertion sorts them in place without
  // the buffer that a merge sort asks the allocator for.
  // A key holds a member's place in 32 bits.
  if (members.size() >= kKeyedSortThreshold &&
      members.size() <= std::numeric_limits<std::uint32_t>::max()) {
    return sortLargeKeepingLast(members, memory);
  }
  if (members.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      const JsonMember member = members[i];
      std::size_t j = i;
      for (; j > 0 && byName(member, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = member;
    }
  } else {
    std::stable_sort(members.begin(), members.end(), byName);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name() == members[i].name()) continue;
    members[kept++] = members[i];
  }
  return kept;
}

}  // namespace kestrelle
