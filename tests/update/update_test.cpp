#include "update/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelle {
namespace {

// One file that reaches every line the update stage can print: a current URL that does not
// parse, a new domain that does not parse under each key, and a member of an unsupported kind.
constexpr std::string_view kEveryLine = R"({
  "gcp_base_url": "https://admin:hunter2@old example.org/x",
  "gcp_oauth_auth_url": {"gcp_oauth_auth_url": "https://old.example.org/a", "note": "n"},
  "gcp_oauth_token_url": null,
  "gcp_oauth_client_id": {"gcp_base_url": "https://old.example.org/b"},
  "gcp_oauth_client_secret": {
    "gcp_base_url": "https://old.example.org/c",
    "inner": {"gcp_oauth_token_url_2": "https://old.example.org/d", "token": "t", "n": 1}
  }
})";

// Realistic secrets: 40 characters drawn at random from what a key generator might use,
// including the bytes that make a URL fail ("%", ":", "#", "[" and the blank).
TEST(UpdateStageTest, NoLineShowsAnyPartOfTheSecret) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=%:#?@[]! -_.~";
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  const std::string_view kKinds[] = {
      R"(Error parsing URL: parse "https://admin:xxxxx@old example.org/x": )",
      R"(Error parsing new domain URL: parse "https://admin:xxxxx@api.example.com:port": )",
      R"(Error parsing new domain URL: parse "9:id": )",
      "Error parsing new domain URL: the secret access key is not a valid URL (its text is not "
      "shown)",
      "Unsupported type for key 'gcp_oauth_token_url'"};
  std::set<std::string_view> kinds;
  for (int round = 0; round < 300; ++round) {
    std::string secret(40, ' ');
    for (char& c : secret) c = kAlphabet[pick(random)];
    SCOPED_TRACE(secret);

    Result<JsonDocument> config = parseDocument(kEveryLine);
    ASSERT_TRUE(config.ok()) << config.failure();
    const WarningLines lines = runUpdateStage(
        config.value(), {"https://admin:hunter2@api.example.com:port", "9:id", secret});

    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
      for (std::size_t start = 0; start + 6 <= secret.size(); ++start) {
        ASSERT_EQ(line.find(secret.substr(start, 6)), std::string::npos) << line;
      }
      const auto kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                     [&](std::string_view k) { return line.starts_with(k); });
      ASSERT_NE(kind, std::end(kKinds)) << line;
      kinds.insert(*kind);
    }
  }
  // Every kind of line came up, the hidden secret among them.
  EXPECT_EQ(kinds.size(), std::size(kKinds));
}

}  // namespace
}  // namespace kestrelle
