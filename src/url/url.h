// URL references: split a text into scheme, authority, path, query and fragment, and write such a
// reference back by the tool's own encoding rules.
//
// Every rule works on bytes; texts hold UTF-8. The query and an opaque part are kept as written and
// never checked, a bracketed host is not checked as an address and a port is not range-checked,
// so that an endpoint the tool cannot fully judge still moves onto the new domain unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrelle {

// The user info of an authority, decoded.
struct UrlUserInfo {
  std::string userName;
  std::string password;
  // A colon separated the name from the password, also when the password is empty.
  bool hasPassword = false;

  friend bool operator==(const UrlUserInfo&, const UrlUserInfo&) = default;
};

// One parsed URL reference. Decoded components are written afresh when the reference is
// formatted; the raw forms keep a written path or fragment exactly when that form is still valid.
struct UrlReference {
  // Lower case, without its colon; empty when there is none.
  std::string scheme;
  // What follows "scheme:" when it does not begin with "/", as written (query and fragment apart).
  std::string opaque;
  // Present when the authority holds an at sign.
  std::optional<UrlUserInfo> userInfo;
  // The decoded host with its ":port" when one is written, and the brackets of an IP literal.
  std::string host;
  std::string path;
  // The path as written, kept only when it differs from percentEncode(path, path).
  std::string rawPath;
  // A scheme was followed directly by one "/" (no authority), as in "https:/x".
  bool omitHost = false;
  // The reference ended in a lone "?" with nothing after it.
  bool forceQuery = false;
  // Everything after the first "?", as written.
  std::string rawQuery;
  std::string fragment;
  // The fragment as written, kept only when it differs from percentEncode(fragment, fragment).
  std::string rawFragment;

  friend bool operator==(const UrlReference&, const UrlReference&) = default;
};

// The component a text belongs to when it is decoded, encoded or tested.
enum class PercentMode : std::uint8_t { path, userInfo, host, zone, fragment };

// Why a text did not parse, in parts: the part of the text that the failure names (the text before
// the first "#", or the whole text for a failure in the fragment), the reason, and the piece of the
// text that the reason quotes (a port, an escape or a character of a host name), so that a caller
// can tell which bytes of its text a message would show.
struct UrlParseFailure {
  std::string_view input;
  std::string reason;
  // Views into the text; empty when the reason quotes nothing of it.
  std::string_view quotedPiece;
  // Where the piece stands in `reason`, quoted by quoteForMessage: its opening quote and the size
  // of the quoted form.
  std::size_t quotedPieceAt = 0;
  std::size_t quotedPieceSize = 0;
};

// The reference, or the failure text "parse <quoted input>: <reason>".
Result<UrlReference> parseUrl(std::string_view text);

// Parses into `reference`, reusing the memory of its texts. On failure returns false, fills
// `failure` (whose input views into `text`) and leaves `reference` unspecified.
[[nodiscard]] bool parseUrlInto(std::string_view text, UrlReference& reference,
                                UrlParseFailure& failure);

// "parse", one blank, the input quoted by quoteForMessage, a colon, one blank and the reason.
std::string parseFailureText(std::string_view input, std::string_view reason);

// The reference as text. Never fails.
std::string formatUrl(const UrlReference& reference);

// The decoded text, or the reason why the text is not well formed for the mode.
Result<std::string> percentDecode(std::string_view text, PercentMode mode);

// Letters, digits and the mode's own characters as they are; every other byte as "%XX".
std::string percentEncode(std::string_view text, PercentMode mode);

// Whether a written path or fragment may be kept as written: no byte that must be encoded there.
bool isValidEncoding(std::string_view text, PercentMode mode);

// The text in double quotes, with escapes for quotes, backslashes, unprintable characters and
// bytes that are not UTF-8, so that a failure text stays one readable line.
std::string quoteForMessage(std::string_view text);

}  // namespace kestrelle
