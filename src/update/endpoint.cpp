#include "update/endpoint.h"

#include <algorithm>

#include "url/url.h"

namespace kestrelle {
namespace {

constexpr std::string_view kCurrentUrlLabel = "Error parsing URL:";
constexpr std::string_view kNewDomainLabel = "Error parsing new domain URL:";
constexpr std::string_view kSecretNotShown =
    "the secret access key is not a valid URL (its text is not shown)";
constexpr std::string_view kPasswordMask = "xxxxx";
constexpr std::string_view kQuotedPasswordMask = "\"xxxxx\"";

// The failure text of parsing `text`, with no byte of its password in it. The quoted input shows
// the part of the password that it holds as "xxxxx" (an empty or cut-off part included, so that
// nothing tells how long the password is); a reason whose quoted piece holds a byte of the
// password shows that piece as "xxxxx". Everything else stays as the parser wrote it.
std::string maskedFailureText(std::string_view text, const UrlParseFailure& failure) {
  const std::optional<PasswordSpan> password = findPassword(text);
  if (!password) return parseFailureText(failure.input, failure.reason);

  // The input is a front part of the text (before its first "#", or all of it), and the password
  // begins inside the authority, so before any "#": the input always holds its start.
  const std::string_view input = failure.input;
  std::string shownInput;
  shownInput.reserve(input.size() + kPasswordMask.size());
  shownInput.append(input.substr(0, password->begin));
  shownInput.append(kPasswordMask);
  if (password->end < input.size()) shownInput.append(input.substr(password->end));

  std::string_view reason = failure.reason;
  std::string shownReason;
  const std::string_view piece = failure.quotedPiece;
  if (!piece.empty()) {
    // The piece views into the text, as the input does.
    const auto pieceBegin = static_cast<std::size_t>(piece.data() - text.data());
    if (pieceBegin < password->end && pieceBegin + piece.size() > password->begin) {
      shownReason.reserve(reason.size());
      shownReason.append(reason.substr(0, failure.quotedPieceAt));
      shownReason.append(kQuotedPasswordMask);
      shownReason.append(reason.substr(failure.quotedPieceAt + failure.quotedPieceSize));
      reason = shownReason;
    }
  }
  return parseFailureText(shownInput, reason);
}

std::string warningLine(std::string_view label, std::string_view text) {
  std::string line(label);
  line += ' ';
  line += text;
  return line;
}

}  // namespace

std::optional<PasswordSpan> findPassword(std::string_view text) {
  const std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  const std::size_t authorityStart = slashes + 2;
  const std::size_t authorityEnd = std::min(text.find_first_of("/?#", authorityStart), text.size());
  const std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return PasswordSpan{authorityStart + colon + 1, authorityStart + at};
  }
  // No at sign: a password that holds a raw "/", "?" or "#" has cut the authority short. A
  // bracketed host is an address with colons of its own, never the front of a user info.
  const std::size_t colon = authority.find(':');
  if (authority.starts_with('[') || colon == std::string_view::npos) return std::nullopt;
  const std::size_t laterAt = text.find('@', authorityEnd);
  if (laterAt == std::string_view::npos) return std::nullopt;
  return PasswordSpan{authorityStart + colon + 1, laterAt};
}

std::string replaceJsonUrlValue(std::string_view currentUrl, std::string_view newDomain,
                                WarningLines& warnings, Secrecy newDomainSecrecy) {
  UrlParseFailure failure;
  UrlReference current;
  if (!parseUrlInto(currentUrl, current, failure)) {
    warnings.push_back(warningLine(kCurrentUrlLabel, maskedFailureText(currentUrl, failure)));
    return std::string(currentUrl);
  }
  UrlReference domain;
  if (!parseUrlInto(newDomain, domain, failure)) {
    if (newDomainSecrecy == Secrecy::secret) {
      warnings.push_back(warningLine(kNewDomainLabel, kSecretNotShown));
    } else {
      warnings.push_back(warningLine(kNewDomainLabel, maskedFailureText(newDomain, failure)));
    }
    return std::string(currentUrl);
  }
  // Only the scheme and the host move; omitHost stays as the current URL had it.
  current.scheme = std::move(domain.scheme);
  current.host = std::move(domain.host);
  return formatUrl(current);
}

}  // namespace kestrelle
