#include "update/endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelle {
namespace {

// Collects the warning lines of the code under test.
class CaughtLines : public ::testing::Test {
 protected:
  WarningLines& lines() { return lines_; }

 private:
  WarningLines lines_;
};

constexpr std::string_view kCurrent = "https://old.example.org/oauth/authorize";
constexpr std::string_view kDomain = "https://api.example.com";

struct Rewrite {
  std::string_view current;
  std::string_view domain;
  std::string_view gives;
  // The one line printed, without its line feed; empty when none. A line means `gives` is the
  // current value unchanged.
  std::string_view line = {};
};

const Rewrite kRewrites[] = {
    {kCurrent, kDomain, "https://api.example.com/oauth/authorize"},
    // The host moves with its port; only the scheme and the host of the new domain are taken.
    {kCurrent, "https://api.example.com:8443", "https://api.example.com:8443/oauth/authorize"},
    {"https://old.example.org:8443/x", kDomain, "https://api.example.com/x"},
    {kCurrent, "https://api.example.com/base?x=1#top", "https://api.example.com/oauth/authorize"},
    {kCurrent, "https://who:pw@api.example.com", "https://api.example.com/oauth/authorize"},
    {kCurrent, "HTTPS://API.Example.COM", "https://API.Example.COM/oauth/authorize"},
    // A bare host name parses as a relative path: no scheme, no host.
    {kCurrent, "api.example.com", "/oauth/authorize"},
    {"https://old.example.org", "api.example.com", ""},
    {"https://old.example.org/oauth/authorize?a=1#f", "api.example.com", "/oauth/authorize?a=1#f"},
    {"a%3Ab c", "api.example.com", "./a:b%20c"},
    // Host and port without a scheme: the host name becomes the scheme.
    {kCurrent, "api.example.com:8443", "api.example.com:///oauth/authorize"},
    {"https:/oauth/authorize", "api.example.com:8443", "api.example.com:/oauth/authorize"},
    {"https:/oauth/authorize", kDomain, "https://api.example.com/oauth/authorize"},
    {kCurrent, "https://", "https:///oauth/authorize"},
    {kCurrent, "https:api.example.com", "https:///oauth/authorize"},
    {"https:/oauth/authorize", "https://", "https:/oauth/authorize"},
    {kCurrent, "//api.example.com", "//api.example.com/oauth/authorize"},
    {kCurrent, "https://[fe80::1%25en0]:8443", "https://[fe80::1%25en0]:8443/oauth/authorize"},
    {kCurrent, "https://[not-an-ip]", "https://[not-an-ip]/oauth/authorize"},
    {kCurrent, "https://api.example.com:", "https://api.example.com:/oauth/authorize"},
    {kCurrent, "https://api.example.com:99999", "https://api.example.com:99999/oauth/authorize"},
    {kCurrent, "https://ex\xC3\xA4mple.test", "https://ex%C3%A4mple.test/oauth/authorize"},
    {kCurrent, "https://ex%C3%A4mple.test", "https://ex%C3%A4mple.test/oauth/authorize"},
    // New domains that do not parse: every reason, and the current value stays.
    {kCurrent, "192.0.2.10:8443", kCurrent,
     R"(Error parsing new domain URL: parse "192.0.2.10:8443": first path segment in URL cannot contain colon)"},
    {kCurrent, "https://api.example.com:port", kCurrent,
     R"(Error parsing new domain URL: parse "https://api.example.com:port": invalid port ":port" after host)"},
    {kCurrent, "https://api example.com", kCurrent,
     R"(Error parsing new domain URL: parse "https://api example.com": invalid character " " in host name)"},
    {kCurrent, "https://api.ex%41mple.com", kCurrent,
     R"(Error parsing new domain URL: parse "https://api.ex%41mple.com": invalid URL escape "%41")"},
    {kCurrent, ":8443", kCurrent,
     R"(Error parsing new domain URL: parse ":8443": missing protocol scheme)"},
    {kCurrent, "https://[fe80::1", kCurrent,
     R"(Error parsing new domain URL: parse "https://[fe80::1": missing ']' in host)"},
    {kCurrent, "https://[fe80::1]x", kCurrent,
     R"(Error parsing new domain URL: parse "https://[fe80::1]x": invalid port "x" after host)"},
    {kCurrent, "https://api.example.com/\x01", kCurrent,
     R"(Error parsing new domain URL: parse "https://api.example.com/\x01": kestrelle/url: invalid control character in URL)"},
    {kCurrent, "https://a b@api.example.com", kCurrent,
     R"(Error parsing new domain URL: parse "https://a b@api.example.com": kestrelle/url: invalid userinfo)"},
    {kCurrent, "https://api.example.com/#%", kCurrent,
     R"(Error parsing new domain URL: parse "https://api.example.com/#%": invalid URL escape "%")"},
    // Current values of every shape.
    {"urn:example:item", kDomain, "https:example:item"},
    {"old.example.org:8443/oauth/authorize", kDomain, "https:8443/oauth/authorize"},
    {"oauth/authorize", kDomain, "https://api.example.com/oauth/authorize"},
    {"/oauth/authorize", kDomain, "https://api.example.com/oauth/authorize"},
    {"//old.example.org/x", kDomain, "https://api.example.com/x"},
    {"", kDomain, "https://api.example.com"},
    {"*", kDomain, "https://api.example.com/*"},
    // User info stays in front of the new host, written afresh.
    {"https://a!b@old.example.org/x", kDomain, "https://a%21b@api.example.com/x"},
    {"https://a@b@old.example.org/x", kDomain, "https://a%40b@api.example.com/x"},
    {"https://u:@old.example.org/x", kDomain, "https://u:@api.example.com/x"},
    {"https://@old.example.org/x", kDomain, "https://@api.example.com/x"},
    // Paths keep a valid written form; anything else is written afresh.
    {"https://old.example.org/a%2fb", kDomain, "https://api.example.com/a%2fb"},
    {"https://old.example.org/a!b(c)*d", kDomain, "https://api.example.com/a!b(c)*d"},
    {"https://old.example.org/a%2Fb c", kDomain, "https://api.example.com/a/b%20c"},
    {"https://old.example.org/caf\xC3\xA9", kDomain, "https://api.example.com/caf%C3%A9"},
    {"https://old.example.org/a\\b\"c", kDomain, "https://api.example.com/a%5Cb%22c"},
    // Queries are never checked nor re-encoded.
    {"https://old.example.org/authorize?", kDomain, "https://api.example.com/authorize?"},
    {"https://old.example.org/authorize??", kDomain, "https://api.example.com/authorize??"},
    {"https://old.example.org/p?a=1 b&c=%zz", kDomain, "https://api.example.com/p?a=1 b&c=%zz"},
    {"https://old.example.org/p#frag", kDomain, "https://api.example.com/p#frag"},
    {"https://old.example.org/authorize#", kDomain, "https://api.example.com/authorize"},
    {"https://old.example.org/p#a b#c\td", kDomain, "https://api.example.com/p#a%20b%23c%09d"},
    // Current values that do not parse; the new domain is then not looked at.
    {"192.0.2.10:8443/x", "::", "192.0.2.10:8443/x",
     R"(Error parsing URL: parse "192.0.2.10:8443/x": first path segment in URL cannot contain colon)"},
    {"https://old.example.org/authorize#%zz", kDomain, "https://old.example.org/authorize#%zz",
     R"(Error parsing URL: parse "https://old.example.org/authorize#%zz": invalid URL escape "%zz")"},
    {"https://old.example.org/a%", kDomain, "https://old.example.org/a%",
     R"(Error parsing URL: parse "https://old.example.org/a%": invalid URL escape "%")"},
    {"https://old.example.org/a%2", kDomain, "https://old.example.org/a%2",
     R"(Error parsing URL: parse "https://old.example.org/a%2": invalid URL escape "%2")"},
    {"https://old.example.org/a%2zq", kDomain, "https://old.example.org/a%2zq",
     R"(Error parsing URL: parse "https://old.example.org/a%2zq": invalid URL escape "%2z")"},
    {"https://old.example.org/a\tb#c", kDomain, "https://old.example.org/a\tb#c",
     R"(Error parsing URL: parse "https://old.example.org/a\tb": kestrelle/url: invalid control character in URL)"},
    // A password in the quoted text is masked, in both lines and wherever the failure lies.
    {"https://user:hunter2@old example.org/x", kDomain, "https://user:hunter2@old example.org/x",
     R"(Error parsing URL: parse "https://user:xxxxx@old example.org/x": invalid character " " in host name)"},
    {"https://u:p@ss@h/#%zz", kDomain, "https://u:p@ss@h/#%zz",
     R"(Error parsing URL: parse "https://u:xxxxx@h/#%zz": invalid URL escape "%zz")"},
    {"https://u:p\tw@h/", kDomain, "https://u:p\tw@h/",
     R"(Error parsing URL: parse "https://u:xxxxx@h/": kestrelle/url: invalid control character in URL)"},
    {kCurrent, "https://who:s3cret@api.example.com:port", kCurrent,
     R"(Error parsing new domain URL: parse "https://who:xxxxx@api.example.com:port": invalid port ":port" after host)"},
    // A reason whose quoted piece holds bytes of the password shows the piece masked; one whose
    // piece lies elsewhere stays as it is.
    {kCurrent, "https://who:s3%zzcret@api.example.com", kCurrent,
     R"(Error parsing new domain URL: parse "https://who:xxxxx@api.example.com": invalid URL escape "xxxxx")"},
    {"https://svc:Pw%zzrd@old.example.org/x", kDomain, "https://svc:Pw%zzrd@old.example.org/x",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": invalid URL escape "xxxxx")"},
    {"https://svc:Pw%z@old.example.org/x", kDomain, "https://svc:Pw%z@old.example.org/x",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": invalid URL escape "xxxxx")"},
    {"https://s%zz:pw@old.example.org/x", kDomain, "https://s%zz:pw@old.example.org/x",
     R"(Error parsing URL: parse "https://s%zz:xxxxx@old.example.org/x": invalid URL escape "%zz")"},
    {"https://svc:pw@old.example.org/a%zz", kDomain, "https://svc:pw@old.example.org/a%zz",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/a%zz": invalid URL escape "%zz")"},
    {kCurrent, "https://w%zz:pw@api.example.com", kCurrent,
     R"(Error parsing new domain URL: parse "https://w%zz:xxxxx@api.example.com": invalid URL escape "%zz")"},
    {kCurrent, "https://who:pw@api.example.com/%zz", kCurrent,
     R"(Error parsing new domain URL: parse "https://who:xxxxx@api.example.com/%zz": invalid URL escape "%zz")"},
    {kCurrent, "https://u:pw@[fe80::1]x", kCurrent,
     R"(Error parsing new domain URL: parse "https://u:xxxxx@[fe80::1]x": invalid port "x" after host)"},
    // A blank in the password: the user info is refused as a whole, and names nothing.
    {"https://svc:Pw rd@old.example.org/x", kDomain, "https://svc:Pw rd@old.example.org/x",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": kestrelle/url: invalid userinfo)"},
    // A raw "#", "?" or "/" in the password ends the authority before the at sign; the password
    // still runs up to it, and the parser's port or escape inside it is masked too. After a "#"
    // the quoted input ends, and with it the part of the password shown as "xxxxx".
    {"https://svc:Pw0rd#zz@old.example.org/x", kDomain, "https://svc:Pw0rd#zz@old.example.org/x",
     R"(Error parsing URL: parse "https://svc:xxxxx": invalid port "xxxxx" after host)"},
    {"https://svc:Pw?rd@old.example.org/x", kDomain, "https://svc:Pw?rd@old.example.org/x",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": invalid port "xxxxx" after host)"},
    {"https://svc:Pw/rd@old.example.org/x", kDomain, "https://svc:Pw/rd@old.example.org/x",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": invalid port "xxxxx" after host)"},
    {"https://svc:P w/d@old.example.org/x", kDomain, "https://svc:P w/d@old.example.org/x",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": invalid port "xxxxx" after host)"},
    // Digits after the last colon pass as a port; the host name then meets the blank.
    {"https://svc:P w:80/d@old.example.org/x", kDomain, "https://svc:P w:80/d@old.example.org/x",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": invalid character "xxxxx" in host name)"},
    {"https://s c:80/d@old.example.org/x", kDomain, "https://s c:80/d@old.example.org/x",
     R"(Error parsing URL: parse "https://s c:xxxxx@old.example.org/x": invalid character " " in host name)"},
    {"https://svc:12/P%zz@old.example.org/x", kDomain, "https://svc:12/P%zz@old.example.org/x",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": invalid URL escape "xxxxx")"},
    {"https://svc:12/P%z@old.example.org/x", kDomain, "https://svc:12/P%z@old.example.org/x",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": invalid URL escape "xxxxx")"},
    // A failure in the fragment quotes the whole text, the password's part after the "#" too.
    {"https://svc:12#%zz@old.example.org/x", kDomain, "https://svc:12#%zz@old.example.org/x",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/x": invalid URL escape "xxxxx")"},
    {"https://svc:12#rd@old.example.org/#%zz", kDomain, "https://svc:12#rd@old.example.org/#%zz",
     R"(Error parsing URL: parse "https://svc:xxxxx@old.example.org/#%zz": invalid URL escape "%zz")"},
    {kCurrent, "https://svc:Pw0rd#zz@api.example.com", kCurrent,
     R"(Error parsing new domain URL: parse "https://svc:xxxxx": invalid port "xxxxx" after host)"},
    {kCurrent, "https://svc:Pw?rd@api.example.com", kCurrent,
     R"(Error parsing new domain URL: parse "https://svc:xxxxx@api.example.com": invalid port "xxxxx" after host)"},
    {kCurrent, "https://svc:Pw/rd@api.example.com", kCurrent,
     R"(Error parsing new domain URL: parse "https://svc:xxxxx@api.example.com": invalid port "xxxxx" after host)"},
    {kCurrent, "https://svc:P w:80/d@api.example.com", kCurrent,
     R"(Error parsing new domain URL: parse "https://svc:xxxxx@api.example.com": invalid character "xxxxx" in host name)"},
    {kCurrent, "https://svc:12/P%zz@api.example.com", kCurrent,
     R"(Error parsing new domain URL: parse "https://svc:xxxxx@api.example.com": invalid URL escape "xxxxx")"},
    // No password: a bracketed host keeps its colons, and without any at sign nothing is masked.
    {"https://[fe80::1]:port/x@y", kDomain, "https://[fe80::1]:port/x@y",
     R"(Error parsing URL: parse "https://[fe80::1]:port/x@y": invalid port ":port" after host)"},
    {"https://old.example.org:port/x#top", kDomain, "https://old.example.org:port/x#top",
     R"(Error parsing URL: parse "https://old.example.org:port/x": invalid port ":port" after host)"},
    {kCurrent, "https://[fe80::1]:port/x@y", kCurrent,
     R"(Error parsing new domain URL: parse "https://[fe80::1]:port/x@y": invalid port ":port" after host)"},
    {kCurrent, "https://svc:Pw/rd.example.org/x#%zz", kCurrent,
     R"(Error parsing new domain URL: parse "https://svc:Pw/rd.example.org/x": invalid port ":Pw" after host)"},
};

using ReplaceJsonUrlValueTest = CaughtLines;

TEST_F(ReplaceJsonUrlValueTest, MovesOntoTheNewDomainOrSaysWhyNot) {
  for (const Rewrite& row : kRewrites) {
    SCOPED_TRACE(std::string(row.current) + " onto " + std::string(row.domain));
    lines().clear();
    EXPECT_EQ(replaceJsonUrlValue(row.current, row.domain, lines()), row.gives);
    const std::vector<std::string> expected = row.line.empty()
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{std::string(row.line)};
    EXPECT_EQ(lines(), expected);
  }
}

TEST_F(ReplaceJsonUrlValueTest, NeverShowsASecretNewDomain) {
  const std::string_view secrets[] = {
      "9Zq8vN3xR7tK2mW9pL4sH6yB1cF5dG0jE8nU3aV7:", ":q8vN3xR7tK2mW9pL4sH6yB1cF5dG0jE8nU3aV7i",
      "Zq8vN3xR7tK2mW9pL4sH6%Q1cF5dG0jE8nU3aV7i",  "Zq8vN3xR7tK2mW9pL4sH6yB1cF5dG0jE8nU3aV7#%",
      "Zq8vN3xR7://tK2mW9pL4s H6yB1cF5dG0jE8nU3a", "Zq8vN3xR7tK2mW9pL4sH6yB1cF5dG0jE8nU3aV\x7F"};
  for (const std::string_view secret : secrets) {
    SCOPED_TRACE(secret);
    lines().clear();
    EXPECT_EQ(replaceJsonUrlValue(kCurrent, secret, lines(), Secrecy::secret), kCurrent);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Error parsing new domain URL: the secret access key is not a valid URL "
                           "(its text is not shown)"});
  }
  // A secret that parses is taken like any other new domain, and nothing is printed.
  lines().clear();
  EXPECT_EQ(replaceJsonUrlValue(kCurrent, "Zq8vN3xR7tK2mW9pL4sH6yB1cF5dG0jE8nU3aV7i", lines(),
                                Secrecy::secret),
            "/oauth/authorize");
  EXPECT_TRUE(lines().empty());
}

// Passwords of bytes that nothing else in a line holds (no upper-case letter of the line's fixed
// words, no lower-case letter at all), with raw characters that cut the authority short or make
// the parser quote a piece of the password, placed in the user info of URLs that fail in every
// way the parser knows. No line may show any three bytes of a password, nor any of its letters.
TEST_F(ReplaceJsonUrlValueTest, NoLineShowsAPieceOfAPassword) {
  constexpr std::string_view kLetters = "BDGJKMNQVWYZ";
  const std::string_view raw[] = {"#", "?", "/", " ", "%", ":", "\t"};
  const std::string_view schemes[] = {"https://", "//", "ftp://"};
  const std::string_view users[] = {"svc", "", "s%zz", "u v"};
  const std::string_view hosts[] = {"old.example.org",
                                    "old.example.org:8443",
                                    "old example.org",
                                    "old.example.org:port",
                                    "[::1]",
                                    "[::1]x",
                                    "h%zz",
                                    ""};
  const std::string_view paths[] = {"", "/x", "/a%zz", "/p@q"};
  const std::string_view queries[] = {"", "?a=1", "?b=%zz"};
  const std::string_view fragments[] = {"", "#f", "#%zz", "#a@b"};
  auto pick = [](std::mt19937& random, const auto& choices) {
    return choices[std::uniform_int_distribution<std::size_t>(0, std::size(choices) - 1)(random)];
  };

  std::mt19937 random(20261216);
  std::size_t linesSeen = 0;
  for (int round = 0; round < 20000; ++round) {
    // Every run of three bytes holds a letter, except a leading "57" that lets the text after the
    // authority's last colon pass as a port.
    std::string password = random() % 4 == 0 ? "57" : "";
    const std::size_t units = 1 + random() % 6;
    for (std::size_t unit = 0; unit < units; ++unit) {
      password.push_back(pick(random, kLetters));
      if (random() % 2 == 0) password.append(pick(random, raw));
    }
    if (random() % 3 == 0) password.append(pick(random, raw));
    const std::string url = std::string(pick(random, schemes)) + std::string(pick(random, users)) +
                            ":" + password + "@" + std::string(pick(random, hosts)) +
                            std::string(pick(random, paths)) + std::string(pick(random, queries)) +
                            std::string(pick(random, fragments));
    SCOPED_TRACE(url);
    lines().clear();
    (void)replaceJsonUrlValue(url, kDomain, lines());
    (void)replaceJsonUrlValue(kCurrent, url, lines());
    linesSeen += lines().size();
    for (const std::string& line : lines()) {
      for (std::size_t i = 0; i + 3 <= password.size(); ++i) {
        ASSERT_EQ(line.find(password.substr(i, 3)), std::string::npos) << line;
      }
      ASSERT_EQ(line.find_first_of(kLetters), std::string::npos) << line;
    }
  }
  // Most of the URLs fail, in the current value and as the new domain alike.
  EXPECT_GT(linesSeen, 20000u);
}

TEST(FindPasswordTest, TakesTheUserInfoOrRunsUpToALaterAtSign) {
  struct Row {
    std::string_view text;
    // The password's bytes; null when there is none.
    const char* password;
  };
  const Row rows[] = {
      {"https://user:pw@host/p", "pw"},
      {"https://user:@host", ""},
      {"https://user:p:w@x@host?q#f", "p:w@x"},
      {"https://user@host:8443/p", nullptr},
      {"https://user:pw@host#a@b", "pw"},
      {"//:pw@", "pw"},
      {"user:pw@host", nullptr},
      // The first "//" anywhere starts the authority, and only that authority is looked at.
      {"192.0.2.10:8443/x?next=https://u:pw@h", "pw"},
      {"https://h/a//u:pw@h", nullptr},
      {"", nullptr},
      // No at sign in the authority: a colon in it and a later at sign make a password that ends
      // the authority with a raw "/", "?" or "#"; so does a port followed by a path with an at
      // sign, which the text alone cannot tell apart.
      {"https://svc:Pw0rd#zz@old.example.org/x", "Pw0rd#zz"},
      {"https://svc:Pw?rd@h/x@y", "Pw?rd"},
      {"https://svc:/@h", "/"},
      {"https://:P:w/d@h", "P:w/d"},
      {"https://host:8443/p@x:y", "8443/p"},
      {"https://[fe80::1]:8443/p@x", nullptr},
      {"https://host:8443/p", nullptr},
      {"https://host/p@x:y", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::optional<PasswordSpan> span = findPassword(row.text);
    ASSERT_EQ(span.has_value(), row.password != nullptr);
    if (!span) continue;
    ASSERT_LE(span->begin, span->end);
    ASSERT_LE(span->end, row.text.size());
    EXPECT_EQ(row.text.substr(span->begin, span->end - span->begin), row.password);
  }
}

}  // namespace
}  // namespace kestrelle
