/*
 * Moves a URL onto another's scheme and host by parsing both into parts, swapping two of them and
 * formatting the result. A parse failure instead prints one line and hands back the current text.
 * The input quoted in that line goes through maskPassword, while a secret new domain gets a fixed
 * text that quotes nothing.
 */
#include "endpoint.h"

#include "messages.h"
#include "url/url.h"

namespace kestrelle {
namespace {

constexpr std::string_view kCurrentUrlLabel = "Error parsing URL:";
constexpr std::string_view kNewDomainLabel = "Error parsing new domain URL:";
constexpr std::string_view kSecretNotShown =
    "the secret access key is not a valid URL (its text is not shown)";
constexpr std::string_view kPasswordMask = "xxxxx";

// A failure text quotes the text that failed, and an endpoint may carry a password in it.
std::string maskedFailureText(const UrlParseFailure& failure) {
  return parseFailureText(maskPassword(failure.input), failure.reason);
}

}  // namespace

std::string maskPassword(std::string_view text) {
  const std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  const std::size_t authorityStart = slashes + 2;
  // Without a terminator the count is huge and substr cuts it to the end of the text.
  const std::string_view authority =
      text.substr(authorityStart, text.find_first_of("/?#", authorityStart) - authorityStart);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);

  std::string masked;
  masked.reserve(text.size() + kPasswordMask.size());
  masked.append(text.substr(0, authorityStart + colon + 1));
  masked.append(kPasswordMask);
  masked.append(text.substr(authorityStart + at));
  return masked;
}

std::string replaceJsonUrlValue(std::string_view currentUrl, std::string_view newDomain,
                                Secrecy newDomainSecrecy) {
  UrlParseFailure failure;
  UrlReference u;
  if (!parseUrlInto(currentUrl, u, failure)) {
    printLine({kCurrentUrlLabel, maskedFailureText(failure)});
    return std::string(currentUrl);
  }
  UrlReference newU;
  if (!parseUrlInto(newDomain, newU, failure)) {
    // Decided before any failure text is built, so the secret's input and reason are not used.
    if (newDomainSecrecy == Secrecy::secret) {
      printLine({kNewDomainLabel, kSecretNotShown});
    } else {
      printLine({kNewDomainLabel, maskedFailureText(failure)});
    }
    return std::string(currentUrl);
  }
  // Only the scheme and the host move; omitHost stays as the current URL had it.
  u.scheme = std::move(newU.scheme);
  u.host = std::move(newU.host);
  return formatUrl(u);
}

}  // namespace kestrelle
