// URL references: parsing, percent-decoding and -encoding, and the quoting used in failure texts.
#include "url/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "common/utf8.h"
#include "url/printable_table.h"

namespace kestrelle {
namespace {

// The label that names this component in the two reasons that are not about one part of the URL.
constexpr std::string_view kComponentLabel = "kestrelle/url: ";

constexpr std::string_view kParseOperation = "parse ";
constexpr std::string_view kInvalidControlCharacter = "invalid control character in URL";
constexpr std::string_view kInvalidUserInfo = "invalid userinfo";
constexpr std::string_view kMissingScheme = "missing protocol scheme";
// A relative reference such as "192.0.2.10:8443" would read as a scheme followed by an opaque part.
constexpr std::string_view kColonInFirstSegment = "first path segment in URL cannot contain colon";
constexpr std::string_view kMissingBracket = "missing ']' in host";
// Such as "https://api.example.com:port".
constexpr std::string_view kInvalidPortBefore = "invalid port ";
constexpr std::string_view kInvalidPortAfter = " after host";
// Such as "%zz", a "%" at the end, or "%41" in a host.
constexpr std::string_view kInvalidEscape = "invalid URL escape ";
// Such as a blank in "https://api example.com".
constexpr std::string_view kInvalidHostCharacterBefore = "invalid character ";
constexpr std::string_view kInvalidHostCharacterAfter = " in host name";

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Byte classes, one bit each.
constexpr std::uint16_t kHexDigit = 1 << 0;
// Written as they are by percentEncode, one bit per mode (host and zone share theirs).
constexpr std::uint16_t kPlainInPath = 1 << 1;
constexpr std::uint16_t kPlainInUserInfo = 1 << 2;
constexpr std::uint16_t kPlainInHost = 1 << 3;
constexpr std::uint16_t kPlainInFragment = 1 << 4;
// Accepted in a written path or fragment besides the mode's plain bytes.
constexpr std::uint16_t kValidAnywhere = 1 << 5;
// May stand in the user info of an authority, before it is decoded.
constexpr std::uint16_t kUserInfoByte = 1 << 6;

constexpr bool isLetter(int b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}
constexpr bool isDigit(int b) {
  return b >= '0' && b <= '9';
}
constexpr bool isIn(std::string_view set, int b) {
  return b < 0x80 && set.find(static_cast<char>(b)) != std::string_view::npos;
}

constexpr std::array<std::uint16_t, 256> makeByteClasses() {
  std::array<std::uint16_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    std::uint16_t c = 0;
    const bool alphanumeric = isLetter(b) || isDigit(b);
    if (isDigit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F')) c |= kHexDigit;
    if (alphanumeric || isIn("-_.~$&+,/:;=@", b)) c |= kPlainInPath;
    if (alphanumeric || isIn("-_.~$&+,;=", b)) c |= kPlainInUserInfo;
    if (alphanumeric || isIn("-_.~!$&'()*+,;=:[]<>\"", b)) c |= kPlainInHost;
    if (alphanumeric || isIn("-_.~!$&()*+,/:;=?@", b)) c |= kPlainInFragment;
    if (isIn("%!$&'()*+,;=:@[]", b)) c |= kValidAnywhere;
    if (alphanumeric || isIn("-._:~!$&'()*+,;=%@", b)) c |= kUserInfoByte;
    classes[static_cast<std::size_t>(b)] = c;
  }
  return classes;
}
constexpr std::array<std::uint16_t, 256> kByteClasses = makeByteClasses();

constexpr bool has(unsigned char b, std::uint16_t mask) {
  return (kByteClasses[b] & mask) != 0;
}
constexpr std::uint16_t kAnyPlain =
    kPlainInPath | kPlainInUserInfo | kPlainInHost | kPlainInFragment;

// Bytes that every mode encodes.
static_assert(!has(' ', kAnyPlain) && !has('%', kAnyPlain) && !has('#', kAnyPlain));
static_assert(!has(0x00, kAnyPlain) && !has(0x7F, kAnyPlain) && !has(0x80, kAnyPlain) &&
              !has(0xFF, kAnyPlain));
// The rows differ exactly where it matters: a path encodes "!", "'", "(", ")", "*", "[" and "]";
// a fragment encodes "'"; a user name or password encodes ":", "/", "?" and the at sign.
static_assert(!has('!', kPlainInPath) && !has('\'', kPlainInPath) && !has('[', kPlainInPath) &&
              has('@', kPlainInPath) && has(':', kPlainInPath) && !has('?', kPlainInPath));
static_assert(!has('\'', kPlainInFragment) && has('?', kPlainInFragment) &&
              has('!', kPlainInFragment) && has('/', kPlainInFragment));
static_assert(!has(':', kPlainInUserInfo) && !has('/', kPlainInUserInfo) &&
              !has('?', kPlainInUserInfo) && !has('@', kPlainInUserInfo) &&
              !has('!', kPlainInUserInfo) && has(';', kPlainInUserInfo));
static_assert(has('"', kPlainInHost) && has('<', kPlainInHost) && has(']', kPlainInHost) &&
              !has('/', kPlainInHost) && !has('@', kPlainInHost) && !has('?', kPlainInHost));
// What a written path may hold without being encoded afresh.
static_assert(has('[', kValidAnywhere) && has('%', kValidAnywhere) && !has('"', kValidAnywhere) &&
              !has('<', kValidAnywhere) && !has('\\', kValidAnywhere) && !has('{', kValidAnywhere));
static_assert(has('%', kUserInfoByte) && has('@', kUserInfoByte) && !has('/', kUserInfoByte) &&
              !has('#', kUserInfoByte) && !has(0xC3, kUserInfoByte));

constexpr std::uint16_t plainMask(PercentMode mode) {
  switch (mode) {
    case PercentMode::path:
      return kPlainInPath;
    case PercentMode::userInfo:
      return kPlainInUserInfo;
    case PercentMode::host:
    case PercentMode::zone:
      return kPlainInHost;
    case PercentMode::fragment:
      return kPlainInFragment;
  }
  return 0;
}

constexpr unsigned char hexValue(unsigned char b) {
  if (b <= '9') return static_cast<unsigned char>(b - '0');
  if (b <= 'F') return static_cast<unsigned char>(b - 'A' + 10);
  return static_cast<unsigned char>(b - 'a' + 10);
}

inline unsigned char byteAt(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// --- Quoting --------------------------------------------------------------------------------

bool isPrintable(std::uint32_t codePoint) {
  if (codePoint < 0x100) {
    return (codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA1 && codePoint != 0xAD);
  }
  // The last range that starts at or before the code point is the only one that can hold it.
  auto holds = [codePoint](const auto& ranges) {
    auto after = std::upper_bound(
        ranges.begin(), ranges.end(), codePoint,
        [](std::uint32_t value, const auto& range) { return value < range.first; });
    return after != ranges.begin() && codePoint <= std::prev(after)->last;
  };
  return codePoint < 0x10000 ? holds(printable::kBasicRanges)
                             : holds(printable::kSupplementaryRanges);
}

void appendHexDigits(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = bytes[i];
    if (b >= 0x80) {
      const std::size_t length = utf8::sequenceLength(bytes + i, text.size() - i);
      if (length == 0) {
        out.append("\\x");
        appendHexDigits(out, b, 2);
        ++i;
        continue;
      }
      const std::uint32_t codePoint = utf8::decode(bytes + i, length);
      if (isPrintable(codePoint)) {
        out.append(text.substr(i, length));
      } else if (codePoint < 0x10000) {
        out.append("\\u");
        appendHexDigits(out, codePoint, 4);
      } else {
        out.append("\\U");
        appendHexDigits(out, codePoint, 8);
      }
      i += length;
      continue;
    }
    ++i;
    switch (b) {
      case '"':
      case '\\':
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
        continue;
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      out.append("\\x");
      appendHexDigits(out, b, 2);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back('"');
}

// --- Failures -------------------------------------------------------------------------------

// A reason that quotes nothing of the text.
void refuse(UrlParseFailure& failure, std::string_view reason, std::string_view more = {}) {
  failure.reason.assign(reason);
  failure.reason.append(more);
  failure.quotedPiece = {};
  failure.quotedPieceAt = 0;
  failure.quotedPieceSize = 0;
}

// A reason that quotes a piece of the text between two fixed parts; where the quoted piece lies
// is kept, so that a caller can hide it when it holds bytes that must not be shown.
void refuseQuoting(UrlParseFailure& failure, std::string_view before, std::string_view piece,
                   std::string_view after) {
  failure.reason.assign(before);
  failure.quotedPiece = piece;
  failure.quotedPieceAt = failure.reason.size();
  appendQuoted(failure.reason, piece);
  failure.quotedPieceSize = failure.reason.size() - failure.quotedPieceAt;
  failure.reason.append(after);
}

void refuseEscape(UrlParseFailure& failure, std::string_view text, std::size_t percent) {
  refuseQuoting(failure, kInvalidEscape, text.substr(percent, 3), {});
}

// --- Decoding and encoding ------------------------------------------------------------------

// Checks `text` for the mode and appends its decoded bytes to `out`. The first offence from the
// left decides the reason; `out` then holds a part of the text and must not be used.
bool appendDecoded(std::string_view text, PercentMode mode, std::string& out,
                   UrlParseFailure& failure) {
  const bool hostLike = mode == PercentMode::host || mode == PercentMode::zone;
  if (!hostLike && text.find('%') == std::string_view::npos) {
    out.append(text);
    return true;
  }
  out.reserve(out.size() + text.size());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char b = byteAt(text, i);
    if (b == '%') {
      if (i + 2 >= size || !has(byteAt(text, i + 1), kHexDigit) ||
          !has(byteAt(text, i + 2), kHexDigit)) {
        refuseEscape(failure, text, i);
        return false;
      }
      const unsigned char high = hexValue(byteAt(text, i + 1));
      const unsigned char decoded =
          static_cast<unsigned char>(high << 4 | hexValue(byteAt(text, i + 2)));
      const bool percentItself = text.substr(i, 3) == "%25";
      // A host may escape only bytes from 0x80 up (and "%" itself): an escaped ASCII byte could
      // smuggle a separator into a name that is later resolved.
      if (mode == PercentMode::host && high < 8 && !percentItself) {
        refuseEscape(failure, text, i);
        return false;
      }
      if (mode == PercentMode::zone && !percentItself && decoded != ' ' &&
          !has(decoded, kPlainInHost)) {
        refuseEscape(failure, text, i);
        return false;
      }
      out.push_back(static_cast<char>(decoded));
      i += 3;
      continue;
    }
    if (hostLike && b < 0x80 && !has(b, kPlainInHost)) {
      refuseQuoting(failure, kInvalidHostCharacterBefore, text.substr(i, 1),
                    kInvalidHostCharacterAfter);
      return false;
    }
    out.push_back(static_cast<char>(b));
    ++i;
  }
  return true;
}

void appendEncoded(std::string& out, std::string_view text, PercentMode mode) {
  const std::uint16_t plain = plainMask(mode);
  out.reserve(out.size() + text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (has(b, plain)) {
      out.push_back(c);
    } else {
      const char escape[3] = {'%', kUpperHex[b >> 4], kUpperHex[b & 0xF]};
      out.append(escape, 3);
    }
  }
}

// Whether percentEncode(decoded, mode) is exactly `written`, without building it.
bool encodesTo(std::string_view decoded, std::string_view written, PercentMode mode) {
  const std::uint16_t plain = plainMask(mode);
  std::size_t j = 0;
  for (const char c : decoded) {
    const auto b = static_cast<unsigned char>(c);
    if (has(b, plain)) {
      if (j >= written.size() || written[j] != c) return false;
      ++j;
    } else {
      if (written.size() - j < 3 || written[j] != '%' || written[j + 1] != kUpperHex[b >> 4] ||
          written[j + 2] != kUpperHex[b & 0xF]) {
        return false;
      }
      j += 3;
    }
  }
  return j == written.size();
}

// Whether `written` decodes in path or fragment mode to exactly `decoded`, without building it.
bool decodesTo(std::string_view written, std::string_view decoded) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < written.size(); ++j) {
    unsigned char b = byteAt(written, i);
    if (b == '%') {
      if (i + 2 >= written.size() || !has(byteAt(written, i + 1), kHexDigit) ||
          !has(byteAt(written, i + 2), kHexDigit)) {
        return false;
      }
      b = static_cast<unsigned char>(hexValue(byteAt(written, i + 1)) << 4 |
                                     hexValue(byteAt(written, i + 2)));
      i += 3;
    } else {
      ++i;
    }
    if (j >= decoded.size() || byteAt(decoded, j) != b) return false;
  }
  return j == decoded.size();
}

// --- Parsing --------------------------------------------------------------------------------

// Empty, or ":" followed by digits only (none at all is allowed).
bool isOptionalPort(std::string_view text) {
  if (text.empty()) return true;
  if (text[0] != ':') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return isDigit(c); });
}

void refusePort(UrlParseFailure& failure, std::string_view colonPort) {
  refuseQuoting(failure, kInvalidPortBefore, colonPort, kInvalidPortAfter);
}

bool parseHost(std::string_view text, std::string& host, UrlParseFailure& failure) {
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.rfind(']');
    if (close == std::string_view::npos) {
      refuse(failure, kMissingBracket);
      return false;
    }
    const std::string_view colonPort = text.substr(close + 1);
    if (!isOptionalPort(colonPort)) {
      refusePort(failure, colonPort);
      return false;
    }
    // "%25" starts a zone identifier, which may escape far more than the address before it.
    const std::size_t zone = text.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      return appendDecoded(text.substr(0, zone), PercentMode::host, host, failure) &&
             appendDecoded(text.substr(zone, close - zone), PercentMode::zone, host, failure) &&
             appendDecoded(text.substr(close), PercentMode::host, host, failure);
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // Only the last colon can start a port; earlier ones stay part of the host.
    const std::string_view colonPort = text.substr(colon);
    if (!isOptionalPort(colonPort)) {
      refusePort(failure, colonPort);
      return false;
    }
  }
  return appendDecoded(text, PercentMode::host, host, failure);
}

bool parseAuthority(std::string_view authority, UrlReference& reference, UrlParseFailure& failure) {
  const std::size_t at = authority.rfind('@');
  const std::string_view hostText =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!parseHost(hostText, reference.host, failure)) return false;
  if (at == std::string_view::npos) return true;

  const std::string_view userInfo = authority.substr(0, at);
  for (const char c : userInfo) {
    if (!has(static_cast<unsigned char>(c), kUserInfoByte)) {
      refuse(failure, kComponentLabel, kInvalidUserInfo);
      return false;
    }
  }
  UrlUserInfo& parts = reference.userInfo.emplace();
  const std::size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) {
    return appendDecoded(userInfo, PercentMode::userInfo, parts.userName, failure);
  }
  parts.hasPassword = true;
  return appendDecoded(userInfo.substr(0, colon), PercentMode::userInfo, parts.userName, failure) &&
         appendDecoded(userInfo.substr(colon + 1), PercentMode::userInfo, parts.password, failure);
}

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Takes the scheme off the front: a letter followed by letters, digits, "+", "-" and ".", then a
// colon; any other byte before a colon means there is none. `rest` is what follows it. False on a
// colon with nothing before it.
bool takeScheme(std::string_view front, UrlReference& reference, std::string_view& rest,
                UrlParseFailure& failure) {
  rest = front;
  for (std::size_t i = 0; i < front.size(); ++i) {
    const char c = front[i];
    if (isLetter(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c != ':') return true;
    if (i == 0) {
      refuse(failure, kMissingScheme);
      return false;
    }
    reference.scheme.assign(front.substr(0, i));
    for (char& s : reference.scheme) {
      if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
    }
    rest = front.substr(i + 1);
    return true;
  }
  return true;
}

// Takes the query off the end of `rest`: what follows its first "?"; a "?" with nothing after it
// is kept as such.
void takeQuery(std::string_view& rest, UrlReference& reference) {
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return;
  if (question + 1 == rest.size()) {
    reference.forceQuery = true;
  } else {
    reference.rawQuery.assign(rest.substr(question + 1));
  }
  rest = rest.substr(0, question);
}

// Everything before the first "#".
bool parseFront(std::string_view front, UrlReference& reference, UrlParseFailure& failure) {
  if (hasControlByte(front)) {
    refuse(failure, kComponentLabel, kInvalidControlCharacter);
    return false;
  }
  if (front == "*") {
    reference.path.assign("*");
    return true;
  }
  std::string_view rest;
  if (!takeScheme(front, reference, rest, failure)) return false;
  takeQuery(rest, reference);

  const bool hasScheme = !reference.scheme.empty();
  if (rest.empty() || rest[0] != '/') {
    if (hasScheme) {
      reference.opaque.assign(rest);
      return true;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      refuse(failure, kColonInFirstSegment);
      return false;
    }
  }

  if (rest.starts_with("//") && (hasScheme || !rest.starts_with("///"))) {
    const std::size_t slash = rest.find('/', 2);
    const std::string_view authority = rest.substr(2, slash - 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!parseAuthority(authority, reference, failure)) return false;
  } else if (hasScheme && rest.starts_with("/")) {
    reference.omitHost = true;
  }

  if (!appendDecoded(rest, PercentMode::path, reference.path, failure)) return false;
  if (!encodesTo(reference.path, rest, PercentMode::path)) reference.rawPath.assign(rest);
  return true;
}

void clearKeepingMemory(UrlReference& reference) {
  reference.scheme.clear();
  reference.opaque.clear();
  reference.userInfo.reset();
  reference.host.clear();
  reference.path.clear();
  reference.rawPath.clear();
  reference.omitHost = false;
  reference.forceQuery = false;
  reference.rawQuery.clear();
  reference.fragment.clear();
  reference.rawFragment.clear();
}

}  // namespace

bool parseUrlInto(std::string_view text, UrlReference& reference, UrlParseFailure& failure) {
  clearKeepingMemory(reference);
  const std::size_t hash = text.find('#');
  const std::string_view front = text.substr(0, hash);
  if (!parseFront(front, reference, failure)) {
    failure.input = front;
    return false;
  }
  // A "#" with nothing after it leaves no trace.
  if (hash == std::string_view::npos || hash + 1 == text.size()) return true;
  const std::string_view written = text.substr(hash + 1);
  if (!appendDecoded(written, PercentMode::fragment, reference.fragment, failure)) {
    failure.input = text;
    return false;
  }
  if (!encodesTo(reference.fragment, written, PercentMode::fragment)) {
    reference.rawFragment.assign(written);
  }
  return true;
}

std::string parseFailureText(std::string_view input, std::string_view reason) {
  std::string text;
  text.reserve(kParseOperation.size() + input.size() + reason.size() + 4);
  text.append(kParseOperation);
  appendQuoted(text, input);
  text.append(": ");
  text.append(reason);
  return text;
}

Result<UrlReference> parseUrl(std::string_view text) {
  UrlReference reference;
  UrlParseFailure failure;
  if (!parseUrlInto(text, reference, failure)) {
    return Failure{parseFailureText(failure.input, failure.reason)};
  }
  return reference;
}

namespace {

// "//", the user info and the host, where the reference has an authority to write.
void appendAuthority(std::string& out, const UrlReference& reference) {
  const bool hasHost = !reference.host.empty();
  const bool hasUserInfo = reference.userInfo.has_value();
  if ((reference.scheme.empty() && !hasHost && !hasUserInfo) ||
      (reference.omitHost && !hasHost && !hasUserInfo)) {
    return;
  }
  if (hasHost || !reference.path.empty() || hasUserInfo) out.append("//");
  if (hasUserInfo) {
    appendEncoded(out, reference.userInfo->userName, PercentMode::userInfo);
    if (reference.userInfo->hasPassword) {
      out.push_back(':');
      appendEncoded(out, reference.userInfo->password, PercentMode::userInfo);
    }
    out.push_back('@');
  }
  appendEncoded(out, reference.host, PercentMode::host);
}

// The path: as it was written where that still decodes to it, else encoded.
void appendPath(std::string& out, const UrlReference& reference) {
  // "/" and ":" are written as they are in a path and no escape yields either, so the decoded
  // path tells where the written one starts and what its first segment holds.
  const bool keepWritten = !reference.rawPath.empty() &&
                           isValidEncoding(reference.rawPath, PercentMode::path) &&
                           decodesTo(reference.rawPath, reference.path);
  const std::string_view shape =
      keepWritten ? std::string_view(reference.rawPath) : std::string_view(reference.path);
  if (!shape.empty() && shape[0] != '/' && !reference.host.empty()) out.push_back('/');
  // A first segment with a colon would read as a scheme.
  if (out.empty() && shape.substr(0, shape.find('/')).find(':') != std::string_view::npos) {
    out.append("./");
  }
  if (keepWritten) {
    out.append(reference.rawPath);
  } else if (reference.path == "*") {
    out.push_back('*');
  } else {
    appendEncoded(out, reference.path, PercentMode::path);
  }
}

// "#" and the fragment: as it was written where that still decodes to it, else encoded.
void appendFragment(std::string& out, const UrlReference& reference) {
  if (reference.fragment.empty()) return;
  out.push_back('#');
  if (!reference.rawFragment.empty() &&
      isValidEncoding(reference.rawFragment, PercentMode::fragment) &&
      decodesTo(reference.rawFragment, reference.fragment)) {
    out.append(reference.rawFragment);
  } else {
    appendEncoded(out, reference.fragment, PercentMode::fragment);
  }
}

}  // namespace

std::string formatUrl(const UrlReference& reference) {
  std::string out;
  out.reserve(reference.scheme.size() + reference.opaque.size() + reference.host.size() +
              reference.path.size() + reference.rawQuery.size() + reference.fragment.size() + 16);
  if (!reference.scheme.empty()) {
    out.append(reference.scheme);
    out.push_back(':');
  }
  if (!reference.opaque.empty()) {
    out.append(reference.opaque);
  } else {
    appendAuthority(out, reference);
    appendPath(out, reference);
  }
  if (reference.forceQuery || !reference.rawQuery.empty()) {
    out.push_back('?');
    out.append(reference.rawQuery);
  }
  appendFragment(out, reference);
  return out;
}

Result<std::string> percentDecode(std::string_view text, PercentMode mode) {
  std::string decoded;
  UrlParseFailure failure;
  if (!appendDecoded(text, mode, decoded, failure)) return Failure{std::move(failure.reason)};
  return decoded;
}

std::string percentEncode(std::string_view text, PercentMode mode) {
  std::string encoded;
  appendEncoded(encoded, text, mode);
  return encoded;
}

bool isValidEncoding(std::string_view text, PercentMode mode) {
  const std::uint16_t accepted = plainMask(mode) | kValidAnywhere;
  return std::all_of(text.begin(), text.end(),
                     [accepted](char c) { return has(static_cast<unsigned char>(c), accepted); });
}

std::string quoteForMessage(std::string_view text) {
  std::string quoted;
  appendQuoted(quoted, text);
  return quoted;
}

}  // namespace kestrelle
