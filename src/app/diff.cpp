#include "app/diff.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "update/update.h"

namespace kestrelle {
namespace {

constexpr std::size_t kContextLines = 3;
constexpr std::string_view kMask = "\"********\"";
constexpr std::string_view kNoLineFeedAtEnd = "\\ No newline at end of file\n";
// The most changes the search for the shortest edit looks for; beyond them the lines between the
// common start and the common end are shown removed and added as a whole, which patch applies as
// well. The search's memory grows with the square of this number.
constexpr std::size_t kMostEdits = 2000;

// One side of the diff: its lines, each with its line feed where it has one, and the strings that
// are masked when a line is printed.
struct Side {
  std::string_view text;
  std::vector<std::string_view> lines;
  std::vector<TextRange> masked;

  explicit Side(std::string_view bytes)
      : text(bytes), masked(stringsUnderMember(bytes, kClientSecretKey)) {
    std::size_t start = 0;
    while (start < bytes.size()) {
      const std::size_t feed = bytes.find('\n', start);
      const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
      lines.push_back(bytes.substr(start, end - start));
      start = end;
    }
  }

  // Appends line `index` with a prefix, its masked strings written as the mask. A JSON string holds
  // no raw line feed, so every masked range lies within one line.
  void print(std::string& out, char prefix, std::size_t index) const {
    const std::string_view line = lines[index];
    const std::size_t start = static_cast<std::size_t>(line.data() - text.data());
    const std::size_t end = start + line.size();
    out.push_back(prefix);
    auto first = std::lower_bound(masked.begin(), masked.end(), start,
                                  [](const TextRange& r, std::size_t at) { return r.offset < at; });
    std::size_t at = start;
    for (auto range = first; range != masked.end() && range->offset < end; ++range) {
      out.append(text.substr(at, range->offset - at));
      out.append(kMask);
      at = range->offset + range->size;
    }
    out.append(text.substr(at, end - at));
    if (line.empty() || line.back() != '\n') {
      out.push_back('\n');
      out.append(kNoLineFeedAtEnd);
    }
  }
};

enum class Edit : unsigned char { keep, remove, add };

// For each number of changes d, the furthest x reached on each diagonal k in [-d, d].
using EditTrace = std::vector<std::vector<std::ptrdiff_t>>;

// The script that the search's trace leads to, walked back from the end of both sides (`n`, `m`)
// after `changes` changes, one change per step.
std::vector<Edit> walkBack(const EditTrace& trace, std::ptrdiff_t n, std::ptrdiff_t m,
                           std::ptrdiff_t changes) {
  std::vector<Edit> script;
  std::ptrdiff_t x = n;
  std::ptrdiff_t y = m;
  for (std::ptrdiff_t step = changes; step > 0; --step) {
    const std::vector<std::ptrdiff_t>& before = trace[static_cast<std::size_t>(step - 1)];
    auto at = [&](std::ptrdiff_t diagonal) {
      return before[static_cast<std::size_t>(diagonal + step - 1)];
    };
    const std::ptrdiff_t k = x - y;
    const bool added = k == -step || (k != step && at(k - 1) < at(k + 1));
    const std::ptrdiff_t previousK = added ? k + 1 : k - 1;
    const std::ptrdiff_t previousX = at(previousK);
    const std::ptrdiff_t previousY = previousX - previousK;
    while (x > previousX && y > previousY) {
      script.push_back(Edit::keep);
      --x;
      --y;
    }
    script.push_back(added ? Edit::add : Edit::remove);
    x = previousX;
    y = previousY;
  }
  script.insert(script.end(), static_cast<std::size_t>(x), Edit::keep);
  std::reverse(script.begin(), script.end());
  return script;
}

// The shortest edit script from `a` to `b` (lines numbered as small integers), by the greedy
// search over diagonals; an empty result when it needs more than kMostEdits changes.
std::vector<Edit> shortestEdit(const std::vector<int>& a, const std::vector<int>& b) {
  const auto n = static_cast<std::ptrdiff_t>(a.size());
  const auto m = static_cast<std::ptrdiff_t>(b.size());
  const auto most =
      static_cast<std::ptrdiff_t>(std::min<std::size_t>(a.size() + b.size(), kMostEdits));
  EditTrace trace;
  std::vector<std::ptrdiff_t> furthest(static_cast<std::size_t>(2 * most + 3), 0);
  const std::ptrdiff_t offset = most + 1;
  auto reached = [&](std::ptrdiff_t k) -> std::ptrdiff_t& {
    return furthest[static_cast<std::size_t>(offset + k)];
  };
  for (std::ptrdiff_t d = 0; d <= most; ++d) {
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      const bool down = k == -d || (k != d && reached(k - 1) < reached(k + 1));
      std::ptrdiff_t x = down ? reached(k + 1) : reached(k - 1) + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      reached(k) = x;
    }
    trace.emplace_back(furthest.begin() + (offset - d), furthest.begin() + (offset + d + 1));
    if (n - m >= -d && n - m <= d && reached(n - m) >= n) return walkBack(trace, n, m, d);
  }
  return {};
}

// Whether the script turns `a` into `b`, keeping only equal lines: a search cut short, or one that
// strayed past the end of either side, does not, and the caller then shows the change whole.
bool followsThrough(const std::vector<Edit>& script, const std::vector<int>& a,
                    const std::vector<int>& b) {
  std::size_t x = 0;
  std::size_t y = 0;
  for (Edit edit : script) {
    if (edit == Edit::keep && (x >= a.size() || y >= b.size() || a[x] != b[y])) return false;
    if (edit != Edit::add) ++x;
    if (edit != Edit::remove) ++y;
  }
  return x == a.size() && y == b.size();
}

// The edit script for all lines: the common start and end kept, the shortest edit between them,
// or all of the middle removed and added when that is too far to look for.
std::vector<Edit> editScript(const Side& before, const Side& after) {
  const std::vector<std::string_view>& a = before.lines;
  const std::vector<std::string_view>& b = after.lines;
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  std::unordered_map<std::string_view, int> numbers;
  auto numbered = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> result;
    for (std::size_t i = head; i < lines.size() - tail; ++i) {
      result.push_back(numbers.emplace(lines[i], static_cast<int>(numbers.size())).first->second);
    }
    return result;
  };
  const std::vector<int> middleA = numbered(a);
  const std::vector<int> middleB = numbered(b);
  std::vector<Edit> script(head, Edit::keep);
  std::vector<Edit> middle = shortestEdit(middleA, middleB);
  if (!followsThrough(middle, middleA, middleB)) {
    middle.assign(middleA.size(), Edit::remove);
    middle.insert(middle.end(), middleB.size(), Edit::add);
  }
  script.insert(script.end(), middle.begin(), middle.end());
  script.insert(script.end(), tail, Edit::keep);
  return script;
}

// "start,count" of a hunk's side, as patch reads it: an empty side names the line before it.
std::string hunkRange(std::size_t first, std::size_t count) {
  if (count == 1) return std::to_string(first + 1);
  return std::to_string(count == 0 ? first : first + 1) + "," + std::to_string(count);
}

// Where the hunk that starts with the change at `first` ends: changes joined by runs of at most
// six kept lines, then up to three kept lines after the last change.
std::size_t hunkEnd(const std::vector<Edit>& script, std::size_t first) {
  std::size_t end = first;
  for (;;) {
    while (end < script.size() && script[end] != Edit::keep) ++end;
    std::size_t kept = end;
    while (kept < script.size() && script[kept] == Edit::keep) ++kept;
    if (kept == script.size() || kept - end > 2 * kContextLines) {
      return std::min(kept, end + kContextLines);
    }
    end = kept;
  }
}

}  // namespace

std::string maskedUnifiedDiff(std::string_view path, std::string_view before,
                              std::string_view after) {
  if (before == after) return {};
  const Side oldSide(before);
  const Side newSide(after);
  const std::vector<Edit> script = editScript(oldSide, newSide);

  std::string out;
  out.append("--- ").append(path).append("\n");
  out.append("+++ ").append(path).append("\n");
  // Where each step of the script starts on either side.
  std::vector<std::size_t> oldAt(script.size() + 1, 0);
  std::vector<std::size_t> newAt(script.size() + 1, 0);
  for (std::size_t i = 0; i < script.size(); ++i) {
    oldAt[i + 1] = oldAt[i] + (script[i] != Edit::add ? 1 : 0);
    newAt[i + 1] = newAt[i] + (script[i] != Edit::remove ? 1 : 0);
  }
  std::size_t next = 0;
  for (;;) {
    while (next < script.size() && script[next] == Edit::keep) ++next;
    if (next == script.size()) break;
    // A hunk: up to three kept lines before its first change, to where hunkEnd says it ends.
    const std::size_t start = next - std::min(next, kContextLines);
    const std::size_t end = hunkEnd(script, next);
    out.append("@@ -")
        .append(hunkRange(oldAt[start], oldAt[end] - oldAt[start]))
        .append(" +")
        .append(hunkRange(newAt[start], newAt[end] - newAt[start]))
        .append(" @@\n");
    for (std::size_t i = start; i < end; ++i) {
      if (script[i] == Edit::add) {
        newSide.print(out, '+', newAt[i]);
      } else {
        oldSide.print(out, script[i] == Edit::keep ? ' ' : '-', oldAt[i]);
      }
    }
    next = end;
  }
  return out;
}

Result<std::string> previewDiff(const host::ConfigFile& file, const JsonValue& root) {
  try {
    Result<std::string> text = formatDocument(root);
    if (!text) return text;
    return maskedUnifiedDiff(file.path, file.contents.view(), text.value());
  } catch (const std::bad_alloc&) {
    return Failure{std::string(kOutOfMemoryText)};
  }
}

}  // namespace kestrelle
