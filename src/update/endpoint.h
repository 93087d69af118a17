// Endpoint rewriting: one endpoint URL moved onto the new API domain.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/update.h"

namespace kestrelle {

// The current URL with the scheme and the host (port included) of the new domain; its user info,
// path, query, fragment or opaque part stay, and nothing else of the new domain is taken. When
// either text does not parse, adds one line to `warnings` and returns the current URL unchanged;
// the line shows no byte of the password of the text that failed (findPassword) and none of a
// secret new domain. Both texts are parsed on every call, the new domain only after the current
// URL has parsed. Plain URL texts in and out: the caller takes them from and puts them into the
// document.
std::string replaceJsonUrlValue(std::string_view currentUrl, std::string_view newDomain,
                                WarningLines& warnings, Secrecy newDomainSecrecy = Secrecy::plain);

// Where the password of a URL text lies, as byte offsets into the text: [begin, end).
struct PasswordSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The password of a URL text as the user wrote it, decided on the whole text. The authority is
// what follows the first "//" up to the next "/", "?" or "#". When it holds an at sign, the
// password is what follows the first ":" of the user info before its last at sign (possibly
// empty). When it holds none, does not begin with "[", holds a ":", and an at sign comes later in
// the text, the password runs from after that ":" up to the first such at sign: a raw "/", "?" or
// "#" in a password ends the authority early, and what the parser then reads as a port, a path or
// a fragment is still the password. Nothing when the text has no password.
std::optional<PasswordSpan> findPassword(std::string_view text);

}  // namespace kestrelle
