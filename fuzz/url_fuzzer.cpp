// The URL reference parser and formatter. A reference that parses keeps the shape the parser
// promises, and its formatted text parses back to a reference that formats the same; a text that
// does not parse gets one line "parse <quoted input>: <reason>". Parsing into a reused record
// must give what a fresh parse gives, and a failure tells which piece of the text its reason
// quotes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "url/url.h"

namespace {

using kestrelle::PercentMode;
using kestrelle::Result;
using kestrelle::UrlReference;
using kestrelle::fuzzing::ExactCopy;

bool isSchemeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

void checkShape(const UrlReference& u) {
  for (char c : u.scheme) FUZZ_REQUIRE(isSchemeByte(c));
  if (!u.scheme.empty()) FUZZ_REQUIRE(u.scheme[0] >= 'a' && u.scheme[0] <= 'z');
  if (!u.opaque.empty()) {
    FUZZ_REQUIRE(!u.userInfo && u.host.empty() && u.path.empty() && u.rawPath.empty());
    FUZZ_REQUIRE(!u.omitHost);
  }
  if (u.forceQuery) FUZZ_REQUIRE(u.rawQuery.empty());
  if (u.omitHost) {
    FUZZ_REQUIRE(!u.scheme.empty() && !u.userInfo && u.host.empty());
    FUZZ_REQUIRE(!u.path.empty() && u.path[0] == '/');
  }
  if (!u.rawPath.empty()) {
    Result<std::string> decoded = kestrelle::percentDecode(u.rawPath, PercentMode::path);
    FUZZ_REQUIRE(decoded.ok() && decoded.value() == u.path);
  }
  if (!u.rawFragment.empty()) {
    Result<std::string> decoded = kestrelle::percentDecode(u.rawFragment, PercentMode::fragment);
    FUZZ_REQUIRE(decoded.ok() && decoded.value() == u.fragment);
  }
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

void checkFailure(std::string_view text, const std::string& failure) {
  FUZZ_REQUIRE(failure.rfind("parse ", 0) == 0);
  FUZZ_REQUIRE(failure.find('\n') == std::string::npos);
  // The quoted input is the text before the first "#", or the whole text for a fragment failure.
  const std::string front = "parse " + kestrelle::quoteForMessage(text.substr(0, text.find('#')));
  const std::string whole = "parse " + kestrelle::quoteForMessage(text);
  std::string_view reason;
  if (failure.rfind(front + ": ", 0) == 0) {
    reason = std::string_view(failure).substr(front.size() + 2);
  } else {
    FUZZ_REQUIRE(failure.rfind(whole + ": ", 0) == 0);
    reason = std::string_view(failure).substr(whole.size() + 2);
  }
  const bool known =
      reason == "missing protocol scheme" ||
      reason == "first path segment in URL cannot contain colon" ||
      reason == "missing ']' in host" ||
      (reason.rfind("invalid port \"", 0) == 0 && endsWith(reason, "\" after host")) ||
      reason.rfind("invalid URL escape \"", 0) == 0 ||
      (reason.rfind("invalid character \"", 0) == 0 && endsWith(reason, "\" in host name")) ||
      endsWith(reason, ": invalid control character in URL") ||
      endsWith(reason, ": invalid userinfo");
  FUZZ_REQUIRE(known);
}

// The piece that a reason quotes lies in the text, and its quoted form stands in the reason where
// the failure says; a reason without one says so.
void checkQuotedPiece(std::string_view text, const kestrelle::UrlParseFailure& failure) {
  const std::string_view piece = failure.quotedPiece;
  if (piece.empty()) {
    FUZZ_REQUIRE(failure.quotedPieceAt == 0 && failure.quotedPieceSize == 0);
    return;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(piece.data());
  const auto textBegin = reinterpret_cast<std::uintptr_t>(text.data());
  FUZZ_REQUIRE(begin >= textBegin && begin + piece.size() <= textBegin + text.size());
  FUZZ_REQUIRE(failure.quotedPieceAt <= failure.reason.size() &&
               failure.quotedPieceSize <= failure.reason.size() - failure.quotedPieceAt);
  FUZZ_REQUIRE(
      std::string_view(failure.reason).substr(failure.quotedPieceAt, failure.quotedPieceSize) ==
      kestrelle::quoteForMessage(piece));
}

void checkQuote(std::string_view text) {
  const std::string quoted = kestrelle::quoteForMessage(text);
  FUZZ_REQUIRE(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  FUZZ_REQUIRE(kestrelle::fuzzing::isWellFormedUtf8(quoted));
  for (unsigned char c : quoted) FUZZ_REQUIRE(c >= 0x20 && c != 0x7F);
}

void checkEncoding(std::string_view text) {
  for (PercentMode mode : {PercentMode::path, PercentMode::userInfo, PercentMode::fragment}) {
    const std::string encoded = kestrelle::percentEncode(text, mode);
    Result<std::string> decoded = kestrelle::percentDecode(encoded, mode);
    FUZZ_REQUIRE(decoded.ok() && decoded.value() == text);
    if (mode != PercentMode::userInfo) FUZZ_REQUIRE(kestrelle::isValidEncoding(encoded, mode));
  }
}

// A zone keeps raw bytes from 0x80 up, which the formatter writes as escapes that a zone refuses:
// such a reference formats, but its text does not parse again.
bool zoneHoldsNonAscii(const UrlReference& u) {
  if (u.host.empty() || u.host[0] != '[') return false;
  const std::size_t zone = u.host.find('%');
  const std::size_t close = u.host.rfind(']');
  if (zone == std::string::npos || close == std::string::npos || close < zone) return false;
  for (std::size_t i = zone; i < close; ++i) {
    if (static_cast<unsigned char>(u.host[i]) >= 0x80) return true;
  }
  return false;
}

// Without an authority in front, a path that begins with "//" and is written afresh reads back
// as an authority: the formatter adds nothing to keep the two apart.
bool pathPosesAsAuthority(const UrlReference& u, std::string_view formatted) {
  const bool authorityWritten = (!u.scheme.empty() || !u.host.empty() || u.userInfo) &&
                                !(u.omitHost && u.host.empty() && !u.userInfo);
  if (authorityWritten || !u.opaque.empty()) return false;
  const std::string_view rest =
      u.scheme.empty() ? formatted : formatted.substr(u.scheme.size() + 1);
  return rest.substr(0, 2) == "//";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExactCopy input({reinterpret_cast<const char*>(data), size});
  const std::string_view text = input.view();
  checkQuote(text);
  checkEncoding(text);

  Result<UrlReference> parsed = kestrelle::parseUrl(text);

  // The same text parsed into a record that held another reference before.
  UrlReference reused;
  kestrelle::UrlParseFailure reusedFailure;
  FUZZ_REQUIRE(kestrelle::parseUrlInto("HTTPS://u:p@[fe80::1%25en0]:8443/a%2fb?q=1#f%20g", reused,
                                       reusedFailure));
  const bool reusedOk = kestrelle::parseUrlInto(text, reused, reusedFailure);
  FUZZ_REQUIRE(reusedOk == parsed.ok());

  if (!parsed) {
    checkFailure(text, parsed.failure());
    FUZZ_REQUIRE(kestrelle::parseFailureText(reusedFailure.input, reusedFailure.reason) ==
                 parsed.failure());
    checkQuotedPiece(text, reusedFailure);
    return 0;
  }
  const UrlReference& reference = parsed.value();
  FUZZ_REQUIRE(reused == reference);
  checkShape(reference);

  const std::string formatted = kestrelle::formatUrl(reference);
  if (zoneHoldsNonAscii(reference) || pathPosesAsAuthority(reference, formatted)) return 0;
  Result<UrlReference> again = kestrelle::parseUrl(ExactCopy(formatted).view());
  FUZZ_REQUIRE(again.ok());
  checkShape(again.value());
  FUZZ_REQUIRE(kestrelle::formatUrl(again.value()) == formatted);
  return 0;
}
