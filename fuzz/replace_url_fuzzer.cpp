// Moving one endpoint URL onto a new domain. The call never fails towards its caller: it prints
// at most one line, and whenever it prints one it returns the current text unchanged. Otherwise
// the result is the current reference with the new domain's scheme and host, formatted. A secret
// used as the domain never shows in a line.
//
// Input: one byte that says whether the domain is the secret, the domain up to the first line
// feed, then the current URL.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "kestrelle/endpoint.h"
#include "kestrelle/messages.h"
#include "url/url.h"

namespace {

using kestrelle::Result;
using kestrelle::Secrecy;
using kestrelle::UrlReference;
using kestrelle::fuzzing::ExactCopy;

std::vector<std::string> printedLines;

void catchLine(std::string_view line) {
  printedLines.emplace_back(line);
}

bool startsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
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

  kestrelle::setLineWriter(&catchLine);
  printedLines.clear();
  const std::string result = kestrelle::replaceJsonUrlValue(current.view(), domain.view(), secrecy);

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
  FUZZ_REQUIRE(line.find('\n') == line.size() - 1);
  if (!parsedCurrent) {
    FUZZ_REQUIRE(startsWith(line, "Error parsing URL: parse \""));
  } else {
    FUZZ_REQUIRE(!parsedDomain.ok());
    if (secrecy == Secrecy::secret) {
      FUZZ_REQUIRE(line ==
                   "Error parsing new domain URL: the secret access key is not a valid URL (its "
                   "text is not shown)\n");
    } else {
      FUZZ_REQUIRE(startsWith(line, "Error parsing new domain URL: parse \""));
    }
  }
  // A line about the current URL depends on it alone: another domain gives the same line, so a
  // secret domain cannot leak into it.
  if (!parsedCurrent) {
    printedLines.clear();
    (void)kestrelle::replaceJsonUrlValue(current.view(), "https://other.example", Secrecy::plain);
    FUZZ_REQUIRE(printedLines.size() == 1 && printedLines.front() == line);
  }
  return 0;
}
