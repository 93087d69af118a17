// stringsUnderMember: which strings of a file lie under a top-level member, as the reader reads
// the member's name, whatever the bytes look like.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "exact_input.h"

namespace kestrelle {
namespace {

constexpr std::string_view kName = "gcp_oauth_client_secret";

struct MemberCase {
  std::string_view input;
  // The strings found, quotes included, in order.
  std::vector<std::string_view> found;
};

TEST(StringsUnderMember, FollowTheReadersReadingOfTheName) {
  const MemberCase cases[] = {
      {R"({"gcp_oauth_client_secret": "s"})", {R"("s")"}},
      // An escaped spelling of the name is the same member.
      {R"({"gcp_oauth_client\u005fsecret": "s"})", {R"("s")"}},
      {R"({"gcp_oauth_client_secre\u0074":"s","a":"gcp_oauth_client_secret"})", {R"("s")"}},
      // Escapes inside the value, a quote among them, do not end it.
      {R"({"gcp_oauth_client_secret": "a\"b\\", "x": "y"})", {R"("a\"b\\")"}},
      // Each member of the name counts, not only the last one the tree keeps.
      {R"({"gcp_oauth_client_secret": "one", "b": 1, "gcp_oauth_client_secret": "two"})",
       {R"("one")", R"("two")"}},
      // Inside an object and an array at any depth: the values, not the names.
      {R"({"gcp_oauth_client_secret": {"k": "v", "n": {"m": ["w", 1, {"z": "u"}]}}, "o": "p"})",
       {R"("v")", R"("w")", R"("u")"}},
      // Names that only look like it, and the name as a value, or nested deeper.
      {R"({"gcp_oauth_client_secretX": "a", "gcp_oauth_client_secre": "b",)"
       R"( "c": {"gcp_oauth_client_secret": "d"}, "e": ["gcp_oauth_client_secret", "f"]})",
       {}},
      // Values that hold the other brackets as text.
      {R"({"x": "{[:,", "gcp_oauth_client_secret": "]}", "y": ",\"gcp_oauth_client_secret\":"})",
       {R"("]}")"}},
      // Not a string: nothing to find.
      {R"({"gcp_oauth_client_secret": 12, "a": "b"})", {}},
      {"null", {}},
      {"{\r\n\t\"gcp_oauth_client_secret\" \n:\r \"s\" \n}", {R"("s")"}},
  };
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    testing::ParsedExactly parsed = testing::parseExactly(c.input);
    ASSERT_TRUE(parsed.result.ok()) << parsed.result.failure();
    const std::string_view data = parsed.buffer.view();
    std::vector<std::string_view> found;
    for (const TextRange& range : stringsUnderMember(data, kName)) {
      found.push_back(data.substr(range.offset, range.size));
    }
    EXPECT_EQ(found, c.found);
  }
}

}  // namespace
}  // namespace kestrelle
