#include "url/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "exact_copy.h"

namespace kestrelle {
namespace {

Result<UrlReference> parseExactly(std::string_view text) {
  return parseUrl(testing::ExactCopy(text).view());
}

// What formatUrl writes for the reference that parseUrl makes of the input.
struct RoundTrip {
  std::string_view input;
  std::string_view written;
};

const RoundTrip kRoundTrips[] = {
    // A valid written path keeps its escapes, lower-case hex digits included.
    {"https://user@old.example.org:8443/a%2fb?q=1#frag",
     "https://user@old.example.org:8443/a%2fb?q=1#frag"},
    {"https://u:p%40ss@old.example.org/", "https://u:p%40ss@old.example.org/"},
    {"HTTP://Old.Example.org/x", "http://Old.Example.org/x"},
    {"urn:example:item", "urn:example:item"},
    {"urn:example:item?q#f", "urn:example:item?q#f"},
    // A written form that fails the valid form test is encoded afresh.
    {"/a b", "/a%20b"},
    {"https://old.example.org/caf\xC3\xA9", "https://old.example.org/caf%C3%A9"},
    {"/a%2Fb c", "/a/b%20c"},
    {"/%7e%41", "/%7e%41"},
    {"/%7e\"", "/~%22"},
    {"/back\\slash", "/back%5Cslash"},
    {"https://old.example.org/a!b(c)*d", "https://old.example.org/a!b(c)*d"},
    {"https://old.example.org/authorize#", "https://old.example.org/authorize"},
    {"https://old.example.org/p#a b", "https://old.example.org/p#a%20b"},
    {"https://old.example.org/p#a#b", "https://old.example.org/p#a%23b"},
    {"https://old.example.org/p#a\tb", "https://old.example.org/p#a%09b"},
    {"https://old.example.org/p#it's", "https://old.example.org/p#it's"},
    {"https://old.example.org/p#it's a", "https://old.example.org/p#it%27s%20a"},
    {"https://old.example.org/p#%41?", "https://old.example.org/p#%41?"},
    {"https://old.example.org/p?", "https://old.example.org/p?"},
    {"https://old.example.org/p??", "https://old.example.org/p??"},
    {"https://old.example.org/p?a=1 b&c=%zz", "https://old.example.org/p?a=1 b&c=%zz"},
    {"https:/oauth/authorize", "https:/oauth/authorize"},
    {"//old.example.org/x", "//old.example.org/x"},
    {"///x", "///x"},
    {"https:///x", "https:///x"},
    {"https://", "https:"},
    {"https:", "https:"},
    {"https://a!b@old.example.org/x", "https://a%21b@old.example.org/x"},
    {"https://a@b@old.example.org/x", "https://a%40b@old.example.org/x"},
    {"https://user:@old.example.org/x", "https://user:@old.example.org/x"},
    {"https://@old.example.org/x", "https://@old.example.org/x"},
    {"https://[fe80::1%25en0]:8443/x", "https://[fe80::1%25en0]:8443/x"},
    {"https://[fe80::1%25%65n%200]/", "https://[fe80::1%25en%200]/"},
    {"https://[not-an-ip]", "https://[not-an-ip]"},
    {"https://api.example.com:", "https://api.example.com:"},
    {"https://api.example.com:99999", "https://api.example.com:99999"},
    {"https://a:b:8443/", "https://a:b:8443/"},
    {"https://ex\xC3\xA4mple.test", "https://ex%C3%A4mple.test"},
    {"https://ex%C3%A4mple.test", "https://ex%C3%A4mple.test"},
    {"https://%25.test", "https://%25.test"},
    {"", ""},
    {"*", "*"},
    {"#frag", "#frag"},
    {"?", "?"},
    {"a%3Ab", "a%3Ab"},
    {"a%3Ab c", "./a:b%20c"},
    {"api.example.com", "api.example.com"},
    {"a/b:c", "a/b:c"},
    {"mailto:someone@example.com", "mailto:someone@example.com"},
    {"x+y-z.1:rest", "x+y-z.1:rest"},
};

TEST(ParseUrlTest, FormatsWhatItParsed) {
  for (const RoundTrip& row : kRoundTrips) {
    SCOPED_TRACE(row.input);
    const Result<UrlReference> reference = parseExactly(row.input);
    ASSERT_TRUE(reference.ok()) << reference.failure();
    EXPECT_EQ(formatUrl(reference.value()), row.written);
  }
}

TEST(ParseUrlTest, FillsTheFields) {
  const Result<UrlReference> zone = parseExactly("https://[fe80::1%25en0]:8443/x");
  ASSERT_TRUE(zone.ok());
  EXPECT_EQ(zone.value().host, "[fe80::1%en0]:8443");

  const Result<UrlReference> full = parseExactly("HTTPS://u%21:p%40ss@H:1/a%2fb?q?r#f%2F");
  ASSERT_TRUE(full.ok());
  UrlReference expected;
  expected.scheme = "https";
  expected.userInfo = UrlUserInfo{"u!", "p@ss", true};
  expected.host = "H:1";
  expected.path = "/a/b";
  expected.rawPath = "/a%2fb";
  expected.rawQuery = "q?r";
  expected.fragment = "f/";
  expected.rawFragment = "f%2F";
  EXPECT_EQ(full.value(), expected);

  const Result<UrlReference> opaque = parseExactly("old.example.org:8443/oauth?x#y");
  ASSERT_TRUE(opaque.ok());
  expected = UrlReference{};
  expected.scheme = "old.example.org";
  expected.opaque = "8443/oauth";
  expected.rawQuery = "x";
  expected.fragment = "y";
  EXPECT_EQ(opaque.value(), expected);

  const Result<UrlReference> omitted = parseExactly("https:/x?");
  ASSERT_TRUE(omitted.ok());
  EXPECT_TRUE(omitted.value().omitHost);
  EXPECT_TRUE(omitted.value().forceQuery);
  EXPECT_FALSE(omitted.value().userInfo.has_value());

  const Result<UrlReference> noPassword = parseExactly("//user@h");
  ASSERT_TRUE(noPassword.ok());
  ASSERT_TRUE(noPassword.value().userInfo.has_value());
  EXPECT_EQ(noPassword.value().userInfo->userName, "user");
  EXPECT_FALSE(noPassword.value().userInfo->hasPassword);
}

struct Refusal {
  std::string_view input;
  std::string_view failure;
};

const Refusal kRefusals[] = {
    {"https://api.example.com:port",
     R"(parse "https://api.example.com:port": invalid port ":port" after host)"},
    {"https://api.ex%41mple.com", R"(parse "https://api.ex%41mple.com": invalid URL escape "%41")"},
    {"https://api example.com",
     R"(parse "https://api example.com": invalid character " " in host name)"},
    {":8443", R"(parse ":8443": missing protocol scheme)"},
    {"https://old.example.org/authorize#%zz",
     R"(parse "https://old.example.org/authorize#%zz": invalid URL escape "%zz")"},
    {"192.0.2.10:8443",
     R"(parse "192.0.2.10:8443": first path segment in URL cannot contain colon)"},
    {"192.0.2.10:8443/x#f",
     R"(parse "192.0.2.10:8443/x": first path segment in URL cannot contain colon)"},
    {"https://[fe80::1", R"(parse "https://[fe80::1": missing ']' in host)"},
    {"https://[fe80::1]x", R"(parse "https://[fe80::1]x": invalid port "x" after host)"},
    {"https://[fe80::1]:8a", R"(parse "https://[fe80::1]:8a": invalid port ":8a" after host)"},
    {"https://h:1:x", R"(parse "https://h:1:x": invalid port ":x" after host)"},
    // The control-character test covers only the text before the first "#".
    {"https://old.example.org/a\tb#c",
     R"(parse "https://old.example.org/a\tb": kestrelle/url: invalid control character in URL)"},
    {"\x7F", R"(parse "\x7f": kestrelle/url: invalid control character in URL)"},
    {"https://a b@h/", R"(parse "https://a b@h/": kestrelle/url: invalid userinfo)"},
    {"https://caf\xC3\xA9@h/", "parse \"https://caf\xC3\xA9@h/\": kestrelle/url: invalid userinfo"},
    // The host is judged before the user info.
    {"https://a b@h x/", R"(parse "https://a b@h x/": invalid character " " in host name)"},
    {"https://u%zz@h/", R"(parse "https://u%zz@h/": invalid URL escape "%zz")"},
    {"https://u:p%2@h/", R"(parse "https://u:p%2@h/": invalid URL escape "%2")"},
    // An escape is quoted with at most three bytes.
    {"/a%", R"(parse "/a%": invalid URL escape "%")"},
    {"/a%2", R"(parse "/a%2": invalid URL escape "%2")"},
    {"/a%2zq", R"(parse "/a%2zq": invalid URL escape "%2z")"},
    {"/a%\xE2\x82\xAC", R"(parse "/a%€": invalid URL escape "%\xe2\x82")"},
    {"https://h/#%", R"(parse "https://h/#%": invalid URL escape "%")"},
    // The zone may escape what the host may not, but not every byte.
    {"https://[fe80::1%25%C3%A4]/",
     R"(parse "https://[fe80::1%25%C3%A4]/": invalid URL escape "%C3")"},
    {"https://[fe80::1%25a%2Fb]/",
     R"(parse "https://[fe80::1%25a%2Fb]/": invalid URL escape "%2F")"},
    {"https://[fe80::1%25a b]/",
     R"(parse "https://[fe80::1%25a b]/": invalid character " " in host name)"},
    {"https://[fe80::1%2541]%41/",
     R"(parse "https://[fe80::1%2541]%41/": invalid port "%41" after host)"},
    {"https://[fe%41::1%25x]/", R"(parse "https://[fe%41::1%25x]/": invalid URL escape "%41")"},
    {"https://h\\x/", R"(parse "https://h\\x/": invalid character "\\" in host name)"},
    {"https://h{}/", R"(parse "https://h{}/": invalid character "{" in host name)"},
    {"https://h%7F/", R"(parse "https://h%7F/": invalid URL escape "%7F")"},
};

TEST(ParseUrlTest, RefusesWithExactTexts) {
  for (const Refusal& row : kRefusals) {
    SCOPED_TRACE(row.input);
    const Result<UrlReference> reference = parseExactly(row.input);
    ASSERT_FALSE(reference.ok()) << formatUrl(reference.value());
    EXPECT_EQ(reference.failure(), row.failure);
  }
}

TEST(ParseUrlTest, FailureNamesTheFrontOrTheWholeText) {
  UrlReference reference;
  UrlParseFailure failure;
  const std::string_view text = "https://h/a%zz#frag";
  ASSERT_FALSE(parseUrlInto(text, reference, failure));
  EXPECT_EQ(failure.input, "https://h/a%zz");
  EXPECT_EQ(failure.reason, R"(invalid URL escape "%zz")");

  const std::string_view inFragment = "https://h/a#fr%ag";
  ASSERT_FALSE(parseUrlInto(inFragment, reference, failure));
  EXPECT_EQ(failure.input, inFragment);

  // A reused reference starts afresh.
  ASSERT_TRUE(parseUrlInto("https://u:p@h/p?q#f", reference, failure));
  ASSERT_TRUE(parseUrlInto("x", reference, failure));
  UrlReference plain;
  plain.path = "x";
  EXPECT_EQ(reference, plain);
}

TEST(ParseUrlTest, FailureTellsWhichPieceOfTheTextItsReasonQuotes) {
  struct Row {
    std::string_view text;
    // The piece's offset in the text and its bytes; npos when the reason quotes nothing.
    std::size_t at;
    std::string_view piece;
  };
  constexpr std::size_t kNone = std::string_view::npos;
  const Row rows[] = {
      {"https://h:port/x", 9, ":port"},
      {"https://svc:Pw#zz@h/x", 11, ":Pw"},
      {"https://[::1]x", 13, "x"},
      {"https://h x/", 9, " "},
      {"https://[fe80::1%25%zz]/", 19, "%zz"},
      {"https://u%zz:p@h/", 9, "%zz"},
      {"https://u:p%z@h/", 11, "%z"},
      {"https://h/a%zz#f", 11, "%zz"},
      {"https://h/a#b%", 13, "%"},
      {":x", kNone, ""},
      {"1:2", kNone, ""},
      {"https://[::1", kNone, ""},
      {"https://a b@h/", kNone, ""},
      {"https://h/\x01", kNone, ""},
  };
  UrlReference reference;
  UrlParseFailure failure;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // A failure with a piece comes first, so that one without must clear it.
    ASSERT_FALSE(parseUrlInto("https://h/%zz", reference, failure));
    ASSERT_FALSE(parseUrlInto(row.text, reference, failure));
    EXPECT_EQ(failure.quotedPiece, row.piece);
    if (row.at == kNone) {
      EXPECT_EQ(failure.quotedPieceSize, 0u);
      continue;
    }
    EXPECT_EQ(failure.quotedPiece.data(), row.text.data() + row.at);
    EXPECT_EQ(failure.reason.substr(failure.quotedPieceAt, failure.quotedPieceSize),
              quoteForMessage(row.piece));
  }
}

TEST(PercentTest, EncodesByMode) {
  const std::string_view every =
      " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\x7F\x80\xFF\x01"
      "aZ09";
  EXPECT_EQ(
      percentEncode(every, PercentMode::path),
      "%20%21%22%23$%25&%27%28%29%2A+,-./:;%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~%7F%80%FF%01aZ09");
  EXPECT_EQ(percentEncode(every, PercentMode::userInfo),
            "%20%21%22%23$%25&%27%28%29%2A+,-.%2F%3A;%3C=%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%7F%80%"
            "FF%01aZ09");
  EXPECT_EQ(percentEncode(every, PercentMode::host),
            "%20!\"%23$%25&'()*+,-.%2F:;<=>%3F%40[%5C]%5E_%60%7B%7C%7D~%7F%80%FF%01aZ09");
  EXPECT_EQ(percentEncode(every, PercentMode::zone), percentEncode(every, PercentMode::host));
  EXPECT_EQ(percentEncode(every, PercentMode::fragment),
            "%20!%22%23$%25&%27()*+,-./:;%3C=%3E?@%5B%5C%5D%5E_%60%7B%7C%7D~%7F%80%FF%01aZ09");
}

TEST(PercentTest, TestsValidForm) {
  EXPECT_TRUE(isValidEncoding("az-_.~!$%&'()*+,/:;=@[]", PercentMode::path));
  EXPECT_FALSE(isValidEncoding("?", PercentMode::path));
  EXPECT_TRUE(isValidEncoding("?", PercentMode::fragment));
  for (const char bad : std::string_view(" \"#<>\\^`{|}\x01\x7F\x80")) {
    SCOPED_TRACE(static_cast<int>(bad));
    EXPECT_FALSE(isValidEncoding(std::string_view(&bad, 1), PercentMode::path));
    EXPECT_FALSE(isValidEncoding(std::string_view(&bad, 1), PercentMode::fragment));
  }
}

TEST(PercentTest, DecodesByMode) {
  struct Row {
    std::string_view text;
    PercentMode mode;
    std::string_view decoded;  // or the reason, when `ok` is false
    bool ok;
  };
  const Row rows[] = {
      {"a%2fb%2F+%41", PercentMode::path, "a/b/+A", true},
      {"a b\x01\xC3", PercentMode::fragment, "a b\x01\xC3", true},
      {"%C3%A4%25x", PercentMode::host, "\xC3\xA4%x", true},
      {"\xC3\xA4<\">", PercentMode::host, "\xC3\xA4<\">", true},
      {"%41", PercentMode::host, R"(invalid URL escape "%41")", false},
      {"%7f", PercentMode::host, R"(invalid URL escape "%7f")", false},
      {"a/b", PercentMode::host, R"(invalid character "/" in host name)", false},
      {"%25%20%41%2e%3a%5D", PercentMode::zone, "% A.:]", true},
      {"%2F", PercentMode::zone, R"(invalid URL escape "%2F")", false},
      {"%80", PercentMode::zone, R"(invalid URL escape "%80")", false},
      {"a^", PercentMode::zone, R"(invalid character "^" in host name)", false},
      {"%4", PercentMode::userInfo, R"(invalid URL escape "%4")", false},
      // The first offence from the left decides.
      {"a b%zz", PercentMode::host, R"(invalid character " " in host name)", false},
      {"%zz b", PercentMode::host, R"(invalid URL escape "%zz")", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Result<std::string> decoded =
        percentDecode(testing::ExactCopy(row.text).view(), row.mode);
    ASSERT_EQ(decoded.ok(), row.ok);
    EXPECT_EQ(row.ok ? decoded.value() : decoded.failure(), row.decoded);
  }
}

TEST(QuoteForMessageTest, EscapesWhatIsNotPrintable) {
  struct Row {
    std::string_view text;
    std::string_view quoted;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain ~text", R"("plain ~text")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1F\x7F", 4), R"("\x00\x01\x1f\x7f")"},
      // Latin-1: the no-break space, the C1 controls and the soft hyphen are escaped.
      {"\xC2\xA0\xC2\xA1\xC3\xBF\xC2\x85\xC2\xAD", "\"\\u00a0\xC2\xA1\xC3\xBF\\u0085\\u00ad\""},
      // Above U+00FF, by Unicode 13.0.0 general category.
      {"\xCD\xB7", "\"\xCD\xB7\""},                  // U+0377, a letter
      {"\xCD\xB8", R"("\u0378")"},                   // U+0378, unassigned
      {"e\xCC\x81", "\"e\xCC\x81\""},                // U+0301, a combining mark
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},          // U+20AC, a currency symbol
      {"\xE2\x80\x8B", R"("\u200b")"},               // U+200B, a format character
      {"\xEF\xBB\xBF", R"("\ufeff")"},               // U+FEFF, a format character
      {"\xE3\x80\x80", R"("\u3000")"},               // U+3000, a space separator
      {"\xE2\x80\xA8", R"("\u2028")"},               // U+2028, a line separator
      {"\xEE\x80\x80", R"("\ue000")"},               // U+E000, private use
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD, a symbol
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600, an emoji
      {"\xF0\x9F\xAB\x90", "\"\xF0\x9F\xAB\x90\""},  // U+1FAD0, an emoji new in 13.0
      {"\xF0\x9F\xAB\xA0", R"("\U0001fae0")"},       // U+1FAE0, an emoji new in 14.0
      {"\xD8\x9D", R"("\u061d")"},                   // U+061D, punctuation new in 14.0
      {"\xF0\xB1\x8D\x8A", "\"\xF0\xB1\x8D\x8A\""},  // U+3134A, the last letter of 13.0
      {"\xF0\xB1\x8D\x8B", R"("\U0003134b")"},       // U+3134B, unassigned
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},       // U+E0001, a format character
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},       // U+10FFFF, unassigned
      // Bytes that begin no well-formed sequence, one at a time.
      {"\xFF", R"("\xff")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xE2\x82x", R"("\xe2\x82x")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quoted);
    EXPECT_EQ(quoteForMessage(testing::ExactCopy(row.text).view()), row.quoted);
  }
}

}  // namespace
}  // namespace kestrelle
