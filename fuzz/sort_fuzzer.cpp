// The members' sort on objects built from the fuzzer's bytes: names from a small alphabet or any
// bytes, often sharing a prefix, often repeated, of every count from a handful to thousands, so
// that the insertion sort, the merge sort and the keyed sort of large objects (its buckets, its
// byte-at-a-time ordering, its ties past the keys) all run. The result must be what a plain stable
// sort gives with, of equal names, the last one kept.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document/document.h"
#include "fuzz_support.h"

namespace {

using kestrelle::JsonMember;
using kestrelle::JsonValue;
using kestrelle::fuzzing::ByteReader;

constexpr std::size_t kMostMembers = 5000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader reader(data, size);
  const std::size_t count = ((std::size_t{reader.byte()} << 8) | reader.byte()) % kMostMembers;
  const std::uint8_t shape = reader.byte();
  // A few byte values make ties and shared runs likely; the full range reaches every bucket.
  const bool smallAlphabet = (shape & 1) != 0;
  static constexpr char kAlphabet[] = {'\0', 'a', 'b', '\xFF'};
  // Every so many names go without the shared prefix, so that the common prefix can be empty
  // while most names still agree in their first bytes.
  const std::size_t unprefixedEvery = (shape >> 1) & 7;
  const std::string prefix(reader.text(24));
  const std::size_t longest = 1 + (shape >> 4);

  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = unprefixedEvery != 0 && i % unprefixedEvery == 0 ? "" : prefix;
    const std::size_t length = reader.byte() % (longest + 1);
    for (std::size_t k = 0; k < length; ++k) {
      const std::uint8_t byte = reader.byte();
      name += smallAlphabet ? kAlphabet[byte % 4] : static_cast<char>(byte);
    }
    names.push_back(std::move(name));
  }

  kestrelle::JsonDocument document;
  std::vector<JsonMember> members;
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    members.push_back(document.makeMember(names[i], JsonValue::number(static_cast<double>(i))));
  }
  const std::size_t kept = kestrelle::sortMembersKeepingLast(members);

  std::vector<std::pair<std::string_view, std::size_t>> expected;
  for (std::size_t i = 0; i < count; ++i) expected.emplace_back(names[i], i);
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t place = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i + 1 < expected.size() && expected[i + 1].first == expected[i].first) continue;
    FUZZ_REQUIRE(place < kept);
    FUZZ_REQUIRE(members[place].name() == expected[i].first);
    FUZZ_REQUIRE(members[place].value().asNumber() == static_cast<double>(expected[i].second));
    ++place;
  }
  FUZZ_REQUIRE(place == kept);
  return 0;
}
