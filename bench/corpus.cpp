/*
 * Builds JSON texts for the benchmarks from a seed. One Random feeds one Writer, which appends to
 * a single string; configuration and makeNumbers hold a reference to that string, add the outer
 * braces and commas themselves and compare its size with the target. Both sides draw from the same
 * Random, so adding, dropping or moving a draw changes the text that follows it. makeCorpus maps a
 * name to a generator with a fixed size and seed, while urlsOf repeats a configuration run only to
 * collect its URLs.
 */
#include "corpus.h"

#include <array>
#include <cstdio>
#include <unordered_set>

namespace kestrelle::bench {
namespace {

// A small generator of our own: the standard distributions differ between libraries, and the
// corpora must be the same bytes everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state is a plain counter with an odd step, so it passes through every 64-bit value
    // before it repeats; only the copy in z is mixed.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // The bound must not be 0, as the modulo would divide by it. below(10) gives 0 to 9 and takes
  // one draw.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
  // percent(30) holds for the draws 0 to 29, so 0 never holds and 100 always does.
  bool percent(unsigned chance) { return below(100) < chance; }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// The same mix as Random, as a bijection of 64-bit values: distinct inputs give distinct names.
std::uint64_t mix(std::uint64_t value) {
  // A xor with the value's own right shift can be undone, and so can a multiplication by an odd
  // constant modulo 2^64. An even multiplier would map different inputs to one name.
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31);
}

constexpr std::array<std::string_view, 40> kWords = {
    "timeout", "retry",   "endpoint", "region", "cache",    "limit",   "service", "client",
    "token",   "scope",   "max",      "min",    "interval", "backoff", "enabled", "name",
    "id",      "path",    "host",     "port",   "pool",     "size",    "level",   "format",
    "owner",   "version", "policy",   "window", "quota",    "label",   "replica", "shard",
    "tenant",  "bucket",  "prefix",   "suffix", "mode",     "queue",   "worker",  "stage"};

// Raw UTF-8 of one to four bytes per character, as people type it into configurations.
constexpr std::array<std::string_view, 12> kUnicodeWords = {
    "Grüße", "naïve",  "café",        "日本語", "Ελληνικά", "Ñandú",
    "😀",     "Zürich", "smörgåsbord", "中文",   "Łódź",     "résumé"};

// JSON escapes as they stand in the text: every short form, \u escapes below and above 0x80, a
// surrogate pair, the line separator, a control character, the escaped solidus.
constexpr std::array<std::string_view, 11> kEscapes = {
    "\\n",     "\\t",     "\\\"", "\\\\",   "\\/", "\\u00e9", "\\ud83d\\ude00",
    "\\u2028", "\\u0001", "\\r",  "\\u20ac"};

constexpr std::array<std::string_view, 6> kQueries = {"?id=42&sort=asc",
                                                      "?q=a%20b&page=2&size=50",
                                                      "?prompt=consent&scope=openid%20email",
                                                      "?",
                                                      "?x=1&y=2&z=%26",
                                                      ""};

// Appends JSON text indented by four blanks per level.
class Writer {
 public:
  // Both arguments are kept by address and must outlive the writer. A null `urls` turns the
  // collecting off.
  Writer(Random& random, std::vector<std::string>* urls) : random_(random), urls_(urls) {}

  // The buffer itself, not a copy: callers put their own punctuation between the writer's appends
  // and read the size as it grows.
  std::string& text() { return text_; }
  void setMaxDepth(int depth) { maxDepth_ = depth; }

  void newline(int depth) {
    text_ += '\n';
    text_.append(static_cast<std::size_t>(depth) * 4, ' ');
  }

  void name(std::string_view text) {
    string(text);
    text_ += ": ";
  }

  // Copies the text between the quotes unchanged, so it must already be valid inside a JSON
  // string. The entries of kEscapes rely on this: escaping here would double their backslashes.
  void string(std::string_view text) {
    text_ += '"';
    text_ += text;
    text_ += '"';
  }

  // Draws names until one is new to `taken`, which holds the decoded names of one object, and
  // returns the spelling to write, with its escape intact.
  std::string memberName(std::unordered_set<std::string>& taken) {
    for (int attempt = 0;; ++attempt) {
      std::string name;
      switch (random_.below(10)) {
        case 0:
          name = std::string(random_.pick(kWords)) + "Ms";
          break;
        case 1:
          name = std::string(random_.pick(kWords)) + "_" + std::to_string(random_.below(100));
          break;
        case 2:
          name = std::string(random_.pick(kUnicodeWords)) + "_" + std::string(random_.pick(kWords));
          break;
        case 3:
          // A name with an escape: the writer must decode it before sorting.
          name = std::string(random_.pick(kWords)) + "\\u005f" + std::string(random_.pick(kWords));
          break;
        default:
          name = std::string(random_.pick(kWords)) + "_" + std::string(random_.pick(kWords));
          break;
      }
      // Large objects run out of word pairs; a number keeps their names unique.
      if (attempt >= 4) {
        name += '_';
        name += std::to_string(random_.below(1000000000));
      }
      // Names must be unique as the reader decodes them, escapes resolved.
      std::string decoded = name;
      if (const auto escape = decoded.find("\\u005f"); escape != std::string::npos) {
        decoded = name.substr(0, escape) + '_';
        decoded.append(name, escape + 6);
      }
      if (taken.insert(decoded).second) return name;
    }
  }

  void number() {
    char buffer[64];
    switch (random_.below(9)) {
      case 0:
      case 1:
        text_ += std::to_string(random_.below(10000));
        return;
      // Gives 0 to -99999; a draw of 0 is written as "0", since an integer has no negative zero.
      case 2:
        text_ += std::to_string(-static_cast<long long>(random_.below(100000)));
        return;
      case 3: {
        // Integers of every length up to 2^63; those beyond 2^53 round when read.
        const std::uint64_t value = (random_.next() >> 1) >> random_.below(63);
        // The shifted value ends at 2^63 - 1, so 2^63 itself has to be put in by hand, in about 2
        // of 100 cases.
        text_ += std::to_string(random_.percent(2) ? (std::uint64_t{1} << 63) : value);
        return;
      }
      case 4:
      case 5: {
        // A decimal with up to 17 fraction digits.
        text_ += std::to_string(random_.below(1000000));
        text_ += '.';
        // At least one digit, because JSON does not allow a number to end in its decimal point.
        const std::size_t digits = 1 + random_.below(17);
        for (std::size_t i = 0; i < digits; ++i)
          text_ += static_cast<char>('0' + random_.below(10));
        return;
      }
      case 6: {
        // Padded to three digits, so a draw of 7 becomes 0.007 and not 0.7.
        std::snprintf(buffer, sizeof buffer, "0.%03zu", random_.below(1000));
        text_ += buffer;
        return;
      }
      default: {
        // An exponent, either letter, with or without a sign, far into both ends of the range.
        if (random_.percent(20)) text_ += '-';
        // The leading digit is 1 to 9: JSON forbids further digits after a leading zero, and the
        // value is never zero.
        text_ += static_cast<char>('1' + random_.below(9));
        const std::size_t digits = random_.below(16);
        // Without fraction digits the point is left out too, as "5.e10" is not valid JSON.
        if (digits > 0) {
          text_ += '.';
          for (std::size_t i = 0; i < digits; ++i) {
            text_ += static_cast<char>('0' + random_.below(10));
          }
        }
        text_ += random_.percent(50) ? 'e' : 'E';
        // below(601) gives 0 to 600, hence exponents from -300 to 300. With a leading part below
        // 10 the magnitude stays under 1e301, within the range of a double.
        const int exponent = static_cast<int>(random_.below(601)) - 300;
        if (exponent >= 0 && random_.percent(50)) text_ += '+';
        text_ += std::to_string(exponent);
        return;
      }
    }
  }

  void url() {
    std::string host = "svc-" + std::to_string(random_.below(500)) + ".example.com";
    std::string path = "/api/v" + std::to_string(1 + random_.below(3)) + "/" +
                       std::string(random_.pick(kWords)) + "/" +
                       std::to_string(random_.below(100000));
    std::string query(random_.pick(kQueries));
    std::string fragment = random_.percent(20) ? "#section-2" : "";
    const bool escapedSlashes = random_.percent(15);
    std::string text = "https://" + host + path + query + fragment;
    // Collected before the slashes are escaped, so the list holds the URL as a reader decodes it.
    // Collecting takes no draw, so the text is the same with and without a list.
    if (urls_ != nullptr) urls_->push_back(text);
    if (escapedSlashes) {
      std::string escaped;
      for (char c : text) {
        // Writes "\/" for each slash, which JSON reads back as a plain "/".
        if (c == '/') escaped += '\\';
        escaped += c;
      }
      text = escaped;
    }
    string(text);
  }

  void stringValue() {
    // Of eight draws two give URLs, one each Unicode words, escapes and markup, and three plain
    // identifiers.
    switch (random_.below(8)) {
      case 0:
      case 1:
        url();
        return;
      case 2: {
        std::string text(random_.pick(kUnicodeWords));
        for (std::size_t i = random_.below(6); i > 0; --i) {
          text += ' ';
          text += random_.percent(50) ? random_.pick(kUnicodeWords) : random_.pick(kWords);
        }
        string(text);
        return;
      }
      case 3: {
        std::string text(random_.pick(kWords));
        // One to four escapes, each followed by a word, so this kind of string always holds at
        // least one.
        for (std::size_t i = 1 + random_.below(4); i > 0; --i) {
          text += random_.pick(kEscapes);
          text += random_.pick(kWords);
        }
        string(text);
        return;
      }
      case 4:
        // Bytes the writer escapes although they need no escape in JSON.
        string("<b>" + std::string(random_.pick(kWords)) + "</b> & <i>more</i>");
        return;
      default: {
        std::string text = std::string(random_.pick(kWords)) + "-" +
                           std::to_string(random_.below(1000000)) + "-" +
                           std::string(random_.pick(kWords));
        string(text);
        return;
      }
    }
  }

  void scalar() {
    // Out of 20: nine strings, seven numbers, two booleans and two nulls.
    const std::size_t kind = random_.below(20);
    if (kind < 9) {
      stringValue();
    } else if (kind < 16) {
      number();
    } else if (kind < 18) {
      text_ += random_.percent(50) ? "true" : "false";
    } else {
      text_ += "null";
    }
  }

  // A value at `depth`; containers stop at a fixed depth, so the generator's own recursion is
  // bounded whatever it is asked for.
  void value(int depth) {
    // At the limit the kind is 0, which falls into the scalar branch and ends the mutual recursion
    // with object().
    const std::size_t kind = depth >= maxDepth_ ? 0 : random_.below(100);
    if (kind < 62) {
      scalar();
    } else if (kind < 78) {
      object(depth, 2 + random_.below(10));
    } else if (kind < 86) {
      scalarArray();
    } else if (kind < 94) {
      records(depth);
    } else if (kind < 97) {
      text_ += "{}";
    } else {
      text_ += "[]";
    }
  }

  // `depth` is the level of the line that holds the opening brace; members go one level deeper.
  // The set of names is new for each object, so a name may recur in another object.
  void object(int depth, std::size_t members) {
    std::unordered_set<std::string> taken;
    text_ += '{';
    for (std::size_t i = 0; i < members; ++i) {
      if (i > 0) text_ += ',';
      newline(depth + 1);
      name(memberName(taken));
      value(depth + 1);
    }
    newline(depth);
    text_ += '}';
  }

  // Scalars on one line, as editors keep short lists.
  void scalarArray() {
    const std::size_t size = 1 + random_.below(16);
    // Drawn once for the whole list, so a list holds either numbers or strings, never both.
    const bool numbers = random_.percent(60);
    text_ += '[';
    for (std::size_t i = 0; i < size; ++i) {
      if (i > 0) text_ += ", ";
      if (numbers) {
        number();
      } else {
        stringValue();
      }
    }
    text_ += ']';
  }

  // A list of records with the same fields, each written in its own random order.
  void records(int depth) {
    std::unordered_set<std::string> taken;
    std::vector<std::string> fields;
    for (std::size_t i = 2 + random_.below(6); i > 0; --i) fields.push_back(memberName(taken));
    const std::size_t size = 1 + random_.below(8);
    text_ += '[';
    for (std::size_t r = 0; r < size; ++r) {
      if (r > 0) text_ += ',';
      newline(depth + 1);
      // A Fisher-Yates shuffle: each place from the last to the second swaps with one at or before
      // it. It works in place, so each record starts from the previous record's order.
      for (std::size_t i = fields.size(); i > 1; --i)
        std::swap(fields[i - 1], fields[random_.below(i)]);
      text_ += '{';
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text_ += ',';
        newline(depth + 2);
        name(fields[i]);
        // Fields sit at depth + 2. With a limit of 6, records at depth 3 may nest an object at 5,
        // whose values at 6 are scalars; at depth 4 no object is drawn.
        if (depth + 2 < maxDepth_ && random_.percent(10)) {
          object(depth + 2, 1 + random_.below(4));
        } else {
          scalar();
        }
      }
      newline(depth + 1);
      text_ += '}';
    }
    newline(depth);
    text_ += ']';
  }

 private:
  Random& random_;
  std::vector<std::string>* urls_;
  std::string text_;
  int maxDepth_ = 6;
};

std::string configuration(std::size_t targetBytes, std::uint64_t seed,
                          std::vector<std::string>* urls) {
  Random random(seed);
  Writer writer(random, urls);
  std::string& text = writer.text();
  // The extra 64 KiB leaves room for the last section, which may run past the target; a longer one
  // only makes the string grow.
  text.reserve(targetBytes + 64 * 1024);
  std::unordered_set<std::string> taken;

  // The five updated keys, with the values that a run with the bench's arguments writes anyway.
  const std::string domain(kApiDomain);
  const std::pair<std::string, std::string> fixed[] = {
      {"gcp_oauth_token_url", domain + "/oauth/token"},
      {"gcp_base_url", domain + "/service/api"},
      {"gcp_oauth_client_secret", std::string(kClientSecret)},
      {"gcp_oauth_auth_url", domain + "/oauth/authorize?prompt=consent&scope=openid"},
      {"gcp_oauth_client_id", std::string(kClientId)},
  };
  text += '{';
  bool first = true;
  for (const auto& [name, value] : fixed) {
    if (!first) text += ',';
    first = false;
    // Entered by hand, since these names bypass memberName; otherwise a section could repeat one
    // of them.
    taken.insert(name);
    writer.newline(1);
    writer.name(name);
    writer.string(value);
  }
  // Sections until the target is reached; a small target gets small sections.
  const bool small = targetBytes < 16 * 1024;
  // A small configuration's objects hold scalars only.
  if (small) writer.setMaxDepth(2);
  // The 2 stands for the closing line break and brace. The size is checked only between sections,
  // so the text ends past the target, and a tiny target still gets the five fixed keys.
  while (text.size() + 2 < targetBytes) {
    // No test for a first member is needed, as the fixed keys always come before.
    text += ',';
    writer.newline(1);
    writer.name(writer.memberName(taken));
    if (small) {
      if (random.percent(30)) {
        writer.object(1, 2 + random.below(3));
      } else {
        writer.scalar();
      }
    } else {
      writer.object(1, 3 + random.below(10));
    }
  }
  writer.newline(0);
  text += "}\n";
  // `text` refers to the writer's member, so a plain return would copy the whole corpus; the
  // writer is not used again.
  return std::move(text);
}

}  // namespace

std::string makeConfiguration(std::size_t targetBytes, std::uint64_t seed) {
  return configuration(targetBytes, seed, nullptr);
}

// Generates the complete text and drops it, so it costs as much time and memory as
// makeConfiguration.
std::vector<std::string> urlsOf(std::size_t targetBytes, std::uint64_t seed) {
  std::vector<std::string> urls;
  (void)configuration(targetBytes, seed, &urls);
  return urls;
}

std::string makeWideObject(std::size_t members, std::uint64_t seed) {
  Random random(seed);
  std::string text;
  // Comma, line break, blanks, name, quotes and colon take 33 bytes per member; the other 7 are an
  // allowance for the value.
  text.reserve(members * 40 + 16);
  text += '{';
  char name[32];
  // Multiplying the index by an odd constant and the xor with the seed are one-to-one as well, so
  // names need no set of taken ones, even for a million members.
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    // A bijection of the index: unique names in an order unrelated to their sort order.
    std::snprintf(name, sizeof name, "member_%016llx",
                  static_cast<unsigned long long>(mix(seed ^ (i * 0x9E3779B97F4A7C15ULL))));
    text += "\n    \"";
    text += name;
    text += "\": ";
    // The kind of value follows the index, so numbers, strings, booleans and fractions each make
    // up a quarter.
    switch (i % 4) {
      case 0:
        text += std::to_string(random.below(1000000));
        break;
      case 1:
        text += "\"value-" + std::to_string(random.below(1000000)) + "\"";
        break;
      case 2:
        text += random.percent(50) ? "true" : "false";
        break;
      default:
        text += "0." + std::to_string(random.below(1000));
        break;
    }
  }
  text += "\n}\n";
  return text;
}

// Two arrays give {"name": "deep", "deep": [["bottom"]]}. The brackets are appended in bulk, so
// the depth costs no recursion here.
std::string makeDeepNesting(std::size_t arrays) {
  std::string text = "{\"name\": \"deep\", \"deep\": ";
  text.append(arrays, '[');
  text += "\"bottom\"";
  text.append(arrays, ']');
  text += "}\n";
  return text;
}

std::string makeNumbers(std::size_t targetBytes, std::uint64_t seed) {
  Random random(seed);
  Writer writer(random, nullptr);
  std::string& text = writer.text();
  // A number has at most 24 characters, so a series of 1000 with its separators is about 26,000
  // bytes, and the extra 64 KiB covers the last one's overshoot.
  text.reserve(targetBytes + 64 * 1024);
  text += '{';
  for (std::size_t series = 0; text.size() + 2 < targetBytes; ++series) {
    if (series > 0) text += ',';
    writer.newline(1);
    writer.name("series_" + std::to_string(series));
    text += '[';
    for (std::size_t i = 0; i < 1000; ++i) {
      if (i > 0) text += ", ";
      writer.number();
    }
    text += ']';
  }
  writer.newline(0);
  text += "}\n";
  return std::move(text);
}

const std::vector<CorpusSpec>& corpusNames() {
  // Built on the first call and kept, so the returned reference stays valid. Each name needs a
  // matching branch in makeCorpus.
  static const std::vector<CorpusSpec> names = {
      {"1kb", "configuration of 1 KiB"},
      {"1mb", "configuration of 1 MiB"},
      {"64mb", "configuration of 64 MiB"},
      {"256mb", "configuration of 256 MiB"},
      {"members-250k", "one object of 250,000 members"},
      {"members-1m", "one object of 1,000,000 members"},
      {"deep", "9,999 arrays nested in the top-level object"},
      {"numbers-8mb", "8 MiB of numbers in arrays"},
  };
  return names;
}

std::string makeCorpus(std::string_view name) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (name == "1kb") return makeConfiguration(1024, 1);
  // The URL benchmarks call urlsOf with this same size and seed; change both together, or their
  // URLs no longer come from this corpus.
  if (name == "1mb") return makeConfiguration(kMiB, 2);
  if (name == "64mb") return makeConfiguration(64 * kMiB, 3);
  if (name == "256mb") return makeConfiguration(256 * kMiB, 4);
  if (name == "members-250k") return makeWideObject(250000, 5);
  if (name == "members-1m") return makeWideObject(1000000, 6);
  // With the top-level object this makes 10,000 levels.
  if (name == "deep") return makeDeepNesting(9999);
  if (name == "numbers-8mb") return makeNumbers(8 * kMiB, 7);
  return {};
}

}  // namespace kestrelle::bench
