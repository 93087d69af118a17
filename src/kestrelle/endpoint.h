// Endpoint rewriting: one endpoint URL moved onto the new API domain.
#pragma once

#include <string>
#include <string_view>

namespace kestrelle {

// Whether a text may appear in a message. The secret access key serves as the new domain for
// endpoint members under gcp_oauth_client_secret and must never be printed.
enum class Secrecy : bool { plain, secret };

// The current URL with the scheme and the host (port included) of the new domain; its user info,
// path, query, fragment or opaque part stay, and nothing else of the new domain is taken. When
// either text does not parse, prints one line and returns the current URL unchanged. Both texts
// are parsed on every call, the new domain only after the current URL has parsed.
std::string replaceJsonUrlValue(std::string_view currentUrl, std::string_view newDomain,
                                Secrecy newDomainSecrecy = Secrecy::plain);

// The text with the password of its authority shown as "xxxxx": the authority is what follows the
// first "//" up to the next "/", "?" or "#"; its user info is the part before its last at sign,
// and every byte after the first ":" of the user info is masked, an empty password included.
// Any other text comes back unchanged.
std::string maskPassword(std::string_view text);

}  // namespace kestrelle
