// Moving one endpoint URL onto a new domain. The call never fails towards its caller: it gives at
// most one warning line, and whenever it gives one it returns the current text unchanged. Otherwise
// the result is the current reference with the new domain's scheme and host, formatted. A secret
// used as the domain never shows in a line, and a line does not depend on the letters of the
// password of the text that failed (as findPassword finds it, also past a raw "/", "?" or "#").
//
// Input: one byte that says whether the domain is the secret, the domain up to the first line
// feed, then the current URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "update/endpoint.h"
#include "url/url.h"

namespace {

using kestrelle::Result;
using kestrelle::Secrecy;
using kestrelle::UrlReference;
using kestrelle::fuzzing::ExactCopy;

bool startsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// The text with every letter of its password from g to z (either case) replaced by another such
// letter of the same case. Such letters play one part everywhere in the parser (no hex digit,
// always allowed), so the text fails in the same place and the same way; a line that showed any
// of them would change. Empty when the password holds none.
std::string withOtherPasswordLetters(std::string_view text) {
  const std::optional<kestrelle::PasswordSpan> password = kestrelle::findPassword(text);
  if (!password) return {};
  FUZZ_REQUIRE(password->begin <= password->end && password->end <= text.size());
  std::string changed(text);
  bool any = false;
  for (std::size_t i = password->begin; i < password->end; ++i) {
    char& c = changed[i];
    for (const char first : {'g', 'G'}) {
      if (c >= first && c < first + 20) {
        c = static_cast<char>(first + (c - first + 1) % 20);
        any = true;
      }
    }
  }
  return any ? changed : std::string();
}

// The line printed for the current URL or the new domain given, the other being one that parses.
std::string lineFor(std::string_view current, std::string_view domain) {
  kestrelle::WarningLines lines;
  (void)kestrelle::replaceJsonUrlValue(current, domain, lines, Secrecy::plain);
  return lines.empty() ? std::string() : lines.front();
}

void checkPasswordNotShown(std::string_view text, bool asDomain) {
  constexpr std::string_view kParses = "https://other.example/p";
  const std::string changed = withOtherPasswordLetters(text);
  if (changed.empty()) return;
  const ExactCopy changedCopy(changed);
  if (asDomain) {
    FUZZ_REQUIRE(lineFor(kParses, text) == lineFor(kParses, changedCopy.view()));
  } else {
    FUZZ_REQUIRE(lineFor(text, kParses) == lineFor(changedCopy.view(), kParses));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Secrecy secrecy = (data[0] & 1) != 0 ? Secrecy::secret : Secrecy::plain;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = rest.find('\n');
  const ExactCopy domain(rest.substr(0, split));
  const ExactCopy current(split == std::string_view::npos ? std::string_view()
                                                          : rest.substr(split + 1));

  kestrelle::WarningLines printedLines;
  const std::string result =
      kestrelle::replaceJsonUrlValue(current.view(), domain.view(), printedLines, secrecy);

  Result<UrlReference> parsedCurrent = kestrelle::parseUrl(current.view());
  Result<UrlReference> parsedDomain = kestrelle::parseUrl(domain.view());
  FUZZ_REQUIRE(printedLines.size() <= 1);
  if (printedLines.empty()) {
    FUZZ_REQUIRE(parsedCurrent.ok() && parsedDomain.ok());
    UrlReference expected = parsedCurrent.value();
    expected.scheme = parsedDomain.value().scheme;
    expected.host = parsedDomain.value().host;
    FUZZ_REQUIRE(result == kestrelle::formatUrl(expected));
    return 0;
  }

  const std::string line = printedLines.front();
  FUZZ_REQUIRE(result == current.view());
  FUZZ_REQUIRE(line.find('\n') == std::string::npos);
  if (!parsedCurrent) {
    FUZZ_REQUIRE(startsWith(line, "Error parsing URL: parse \""));
  } else {
    FUZZ_REQUIRE(!parsedDomain.ok());
    if (secrecy == Secrecy::secret) {
      FUZZ_REQUIRE(line ==
                   "Error parsing new domain URL: the secret access key is not a valid URL (its "
                   "text is not shown)");
    } else {
      FUZZ_REQUIRE(startsWith(line, "Error parsing new domain URL: parse \""));
    }
  }
  // A line about the current URL depends on it alone: another domain gives the same line, so a
  // secret domain cannot leak into it.
  if (!parsedCurrent) {
    kestrelle::WarningLines again;
    (void)kestrelle::replaceJsonUrlValue(current.view(), "https://other.example", again,
                                         Secrecy::plain);
    FUZZ_REQUIRE(again.size() == 1 && again.front() == line);
    checkPasswordNotShown(current.view(), false);
  } else if (secrecy == Secrecy::plain) {
    checkPasswordNotShown(domain.view(), true);
  }
  return 0;
}
