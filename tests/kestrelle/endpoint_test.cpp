#include "kestrelle/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kestrelle/messages.h"

namespace kestrelle {
namespace {

// Catches the lines that the code under test prints, for the length of one test.
class CaughtLines : public ::testing::Test {
 protected:
  void SetUp() override {
    lines().clear();
    previous_ = setLineWriter([](std::string_view line) { lines().emplace_back(line); });
  }
  void TearDown() override { setLineWriter(previous_); }

  static std::vector<std::string>& lines() {
    static std::vector<std::string> caught;
    return caught;
  }

 private:
  LineWriter previous_ = nullptr;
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
    // The reason itself is left as it is, even when its three quoted bytes lie in the password.
    {kCurrent, "https://who:s3%zzcret@api.example.com", kCurrent,
     R"(Error parsing new domain URL: parse "https://who:xxxxx@api.example.com": invalid URL escape "%zz")"},
};

using ReplaceJsonUrlValueTest = CaughtLines;

TEST_F(ReplaceJsonUrlValueTest, MovesOntoTheNewDomainOrSaysWhyNot) {
  for (const Rewrite& row : kRewrites) {
    SCOPED_TRACE(std::string(row.current) + " onto " + std::string(row.domain));
    lines().clear();
    EXPECT_EQ(replaceJsonUrlValue(row.current, row.domain), row.gives);
    const std::vector<std::string> expected =
        row.line.empty() ? std::vector<std::string>{}
                         : std::vector<std::string>{std::string(row.line) + "\n"};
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
    EXPECT_EQ(replaceJsonUrlValue(kCurrent, secret, Secrecy::secret), kCurrent);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Error parsing new domain URL: the secret access key is not a valid URL "
                           "(its text is not shown)\n"});
  }
  // A secret that parses is taken like any other new domain, and nothing is printed.
  lines().clear();
  EXPECT_EQ(
      replaceJsonUrlValue(kCurrent, "Zq8vN3xR7tK2mW9pL4sH6yB1cF5dG0jE8nU3aV7i", Secrecy::secret),
      "/oauth/authorize");
  EXPECT_TRUE(lines().empty());
}

TEST(MaskPasswordTest, MasksOnlyWhatFollowsTheFirstColonOfTheUserInfo) {
  struct Row {
    std::string_view text;
    std::string_view shown;
  };
  const Row rows[] = {
      {"https://user:pw@host/p", "https://user:xxxxx@host/p"},
      {"https://user:@host", "https://user:xxxxx@host"},
      {"https://user:p:w@x@host?q#f", "https://user:xxxxx@host?q#f"},
      {"https://user@host:8443/p", "https://user@host:8443/p"},
      {"https://host:8443/p@x:y", "https://host:8443/p@x:y"},
      {"https://user:pw@host#a@b", "https://user:xxxxx@host#a@b"},
      {"//:pw@", "//:xxxxx@"},
      {"user:pw@host", "user:pw@host"},
      // The first "//" anywhere starts the authority, and only that authority is looked at.
      {"192.0.2.10:8443/x?next=https://u:pw@h", "192.0.2.10:8443/x?next=https://u:xxxxx@h"},
      {"https://h/a//u:pw@h", "https://h/a//u:pw@h"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(maskPassword(row.text), row.shown);
  }
}

}  // namespace
}  // namespace kestrelle
