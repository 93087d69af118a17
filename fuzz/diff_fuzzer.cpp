// --diff's masked unified diff on two texts the reader accepts: the bytes up to a zero byte and
// the bytes after it, or, without one, a text and the writer's normal form of it (what a run
// makes of a file that it changes no member of). The diff is empty exactly when the texts are
// equal; every kept or removed line is the old text's line at that place with its masks, every
// added line the new text's; hunks count their lines, hold at most three kept lines at either end
// and are joined when six kept lines or fewer part them; and taking the added lines from the
// new text turns the old text into the new one, line ends and the missing last one included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/diff.h"
#include "document/document.h"
#include "fuzz_support.h"

namespace {

using kestrelle::JsonDocument;
using kestrelle::Result;
using kestrelle::TextRange;
using kestrelle::fuzzing::ExactCopy;

constexpr std::string_view kPath = "config.json";
constexpr std::string_view kMember = "gcp_oauth_client_secret";
constexpr std::string_view kMask = "\"********\"";
constexpr std::string_view kNoLineFeed = "\\ No newline at end of file";

// Lines with their line feeds, the last one without where the text has none.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The text with every string under the member written as the mask.
std::string masked(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (const TextRange& range : kestrelle::stringsUnderMember(text, kMember)) {
    FUZZ_REQUIRE(range.offset >= at && range.offset + range.size <= text.size());
    FUZZ_REQUIRE(range.size >= 2 && text[range.offset] == '"' &&
                 text[range.offset + range.size - 1] == '"');
    out.append(text.substr(at, range.offset - at));
    out.append(kMask);
    at = range.offset + range.size;
  }
  out.append(text.substr(at));
  return out;
}

std::size_t number(std::string_view& text) {
  std::size_t value = 0;
  FUZZ_REQUIRE(!text.empty() && text[0] >= '0' && text[0] <= '9');
  while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    value = value * 10 + static_cast<std::size_t>(text[0] - '0');
    text.remove_prefix(1);
  }
  return value;
}

// "-start[,count]" or "+start[,count]": the first line's index and the count.
void range(std::string_view& text, char sign, std::size_t& first, std::size_t& count) {
  FUZZ_REQUIRE(!text.empty() && text[0] == sign);
  text.remove_prefix(1);
  const std::size_t start = number(text);
  count = 1;
  if (!text.empty() && text[0] == ',') {
    text.remove_prefix(1);
    count = number(text);
  }
  FUZZ_REQUIRE(count > 0 ? start > 0 : true);
  first = count == 0 ? start : start - 1;
}

void check(std::string_view before, std::string_view after) {
  const std::string diff = kestrelle::maskedUnifiedDiff(kPath, before, after);
  FUZZ_REQUIRE(diff.empty() == (before == after));
  if (diff.empty()) return;

  const std::vector<std::string_view> oldLines = linesOf(before);
  const std::vector<std::string_view> newLines = linesOf(after);
  const std::string maskedBefore = masked(before);
  const std::string maskedAfter = masked(after);
  const std::vector<std::string_view> oldShown = linesOf(maskedBefore);
  const std::vector<std::string_view> newShown = linesOf(maskedAfter);
  FUZZ_REQUIRE(oldShown.size() == oldLines.size() && newShown.size() == newLines.size());

  std::vector<std::string_view> lines = linesOf(diff);
  FUZZ_REQUIRE(lines.size() >= 3);
  FUZZ_REQUIRE(lines[0] == "--- config.json\n" && lines[1] == "+++ config.json\n");
  std::string rebuilt;
  std::size_t oldAt = 0;
  std::size_t newAt = 0;
  std::size_t i = 2;
  bool first = true;
  std::size_t previousTrailing = 0;
  while (i < lines.size()) {
    std::string_view header = lines[i++];
    FUZZ_REQUIRE(header.starts_with("@@ ") && header.ends_with(" @@\n"));
    header = header.substr(3, header.size() - 7);
    std::size_t oldFirst = 0;
    std::size_t oldCount = 0;
    std::size_t newFirst = 0;
    std::size_t newCount = 0;
    range(header, '-', oldFirst, oldCount);
    FUZZ_REQUIRE(!header.empty() && header[0] == ' ');
    header.remove_prefix(1);
    range(header, '+', newFirst, newCount);
    FUZZ_REQUIRE(header.empty());
    // The lines between hunks are kept as they are.
    FUZZ_REQUIRE(oldFirst >= oldAt && oldFirst - oldAt == newFirst - newAt);
    const std::size_t skipped = oldFirst - oldAt;
    for (; oldAt < oldFirst; ++oldAt, ++newAt) {
      FUZZ_REQUIRE(oldLines[oldAt] == newLines[newAt]);
      rebuilt.append(oldLines[oldAt]);
    }
    std::size_t oldSeen = 0;
    std::size_t newSeen = 0;
    std::size_t leadingKept = 0;
    std::size_t trailingKept = 0;
    bool changed = false;
    while (oldSeen < oldCount || newSeen < newCount) {
      FUZZ_REQUIRE(i < lines.size());
      const std::string_view line = lines[i++];
      const char kind = line[0];
      std::string_view shown = line.substr(1);
      const bool last = i < lines.size() && lines[i].starts_with("\\");
      if (last) {
        FUZZ_REQUIRE(lines[i] == std::string(kNoLineFeed) + "\n");
        FUZZ_REQUIRE(!shown.empty() && shown.back() == '\n');
        shown.remove_suffix(1);
        ++i;
      }
      if (kind == ' ' || kind == '-') {
        FUZZ_REQUIRE(oldAt < oldLines.size() && shown == oldShown[oldAt]);
        FUZZ_REQUIRE(last == (oldAt + 1 == oldLines.size() && !oldLines[oldAt].ends_with('\n')));
      }
      if (kind == ' ') {
        FUZZ_REQUIRE(newAt < newLines.size() && oldLines[oldAt] == newLines[newAt]);
        rebuilt.append(newLines[newAt]);
        ++oldAt, ++newAt, ++oldSeen, ++newSeen;
        (changed ? trailingKept : leadingKept) += 1;
      } else if (kind == '-') {
        ++oldAt, ++oldSeen;
        changed = true;
        trailingKept = 0;
      } else {
        FUZZ_REQUIRE(kind == '+');
        FUZZ_REQUIRE(newAt < newLines.size() && shown == newShown[newAt]);
        FUZZ_REQUIRE(last == (newAt + 1 == newLines.size() && !newLines[newAt].ends_with('\n')));
        rebuilt.append(newLines[newAt]);
        ++newAt, ++newSeen;
        changed = true;
        trailingKept = 0;
      }
      FUZZ_REQUIRE(trailingKept <= 6);
    }
    FUZZ_REQUIRE(oldSeen == oldCount && newSeen == newCount && changed);
    FUZZ_REQUIRE(leadingKept <= 3 && trailingKept <= 3);
    // Changes parted by six kept lines or fewer share a hunk.
    FUZZ_REQUIRE(first || previousTrailing + skipped + leadingKept >= 7);
    first = false;
    previousTrailing = trailingKept;
  }
  for (; oldAt < oldLines.size(); ++oldAt, ++newAt) {
    FUZZ_REQUIRE(newAt < newLines.size() && oldLines[oldAt] == newLines[newAt]);
    rebuilt.append(oldLines[oldAt]);
  }
  FUZZ_REQUIRE(newAt == newLines.size());
  FUZZ_REQUIRE(rebuilt == after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = bytes.find('\0');
  const ExactCopy before(bytes.substr(0, zero));
  Result<JsonDocument> parsed = kestrelle::parseDocument(before.view());
  if (!parsed) return 0;
  if (zero != std::string_view::npos) {
    const ExactCopy after(bytes.substr(zero + 1));
    if (!kestrelle::parseDocument(after.view())) return 0;
    check(before.view(), after.view());
    return 0;
  }
  Result<std::string> normal = kestrelle::formatDocument(parsed.value().root());
  if (!normal) return 0;
  const ExactCopy after(normal.value());
  check(before.view(), after.view());
  return 0;
}
