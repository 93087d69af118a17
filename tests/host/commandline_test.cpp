// The splitting of one command line into arguments, as the Windows host does it. A pure function
// on UTF-8 text, so every platform runs this table.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace kestrelle::host {
namespace {

struct SplitCase {
  std::string_view commandLine;
  std::vector<std::string> arguments;
};

const SplitCase kSplitCases[] = {
    // Blanks and tabs separate; runs of them, and those at either end, make no argument.
    {"", {}},
    {" \t  \t", {}},
    {"prog a b", {"prog", "a", "b"}},
    {" \t prog\ta \t b\t ", {"prog", "a", "b"}},
    // Only blanks and tabs separate.
    {"prog a\nb\vc\rd", {"prog", "a\nb\vc\rd"}},
    // Quotes group and vanish, also in the middle of an argument.
    {"\"C:\\Program Files\\kestrelle.exe\" \"conf\\my client.json\" x",
     {"C:\\Program Files\\kestrelle.exe", "conf\\my client.json", "x"}},
    {"prog a\"b c\"d\"e\"", {"prog", "ab cde"}},
    {"prog \"a\tb\"", {"prog", "a\tb"}},
    // Two quotes make an empty argument; a quote left open runs to the end.
    {"prog \"\" x \"\"", {"prog", "", "x", ""}},
    {"prog \"a b", {"prog", "a b"}},
    {"prog a \"", {"prog", "a", ""}},
    // Inside a span, two quotes give one quote and close the span, so a blank after them
    // separates.
    {"prog \"a\"\"b\"", {"prog", "a\"b"}},
    {"prog \"a\"\" b\"", {"prog", "a\"", "b"}},
    {"prog \"\"\"\"", {"prog", "\""}},
    {"prog \"\"\"\"\"\"", {"prog", "\"\""}},
    // Outside a span two quotes open and close one: nothing is added.
    {"prog a\"\"b", {"prog", "ab"}},
    // Backslashes are literal unless their run ends at a quote.
    {"prog C:\\dir\\ x\\\\y", {"prog", "C:\\dir\\", "x\\\\y"}},
    {"prog a\\\\\\", {"prog", "a\\\\\\"}},
    // 2n backslashes before a quote: n backslashes, and the quote opens or closes a span.
    {"prog \\\\\"a b\"", {"prog", "\\a b"}},
    {"prog \\\\\\\\\"a b\"", {"prog", "\\\\a b"}},
    {"prog \"C:\\dir\\\\\" x", {"prog", "C:\\dir\\", "x"}},
    // 2n+1 backslashes before a quote: n backslashes and a literal quote.
    {"prog \\\"a b", {"prog", "\"a", "b"}},
    {"prog \\\\\\\"a", {"prog", "\\\"a"}},
    {"prog \"a \\\"b\\\" c\"", {"prog", "a \"b\" c"}},
    // A quote freed by an even run is still one of a pair inside a span.
    {"prog \"a\\\\\"\"b\"", {"prog", "a\\\"b"}},
    // The program name follows the same rules.
    {"\"my prog\"\\\"x y", {"my prog\"x", "y"}},
    // Text other than ASCII passes through whole.
    {"prog caf\xC3\xA9 \"\xE2\x82\xAC \xF0\x9F\x98\x80\" \xEF\xBF\xBD",
     {"prog", "caf\xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80", "\xEF\xBF\xBD"}},
};

TEST(SplitCommandLine, FollowsTheHostRules) {
  for (const SplitCase& row : kSplitCases) {
    SCOPED_TRACE(std::string(row.commandLine));
    // An exactly sized copy, so that a read past the end shows under AddressSanitizer.
    const std::vector<char> exact(row.commandLine.begin(), row.commandLine.end());
    EXPECT_EQ(splitCommandLine(std::string_view(exact.data(), exact.size())), row.arguments);
  }
}

}  // namespace
}  // namespace kestrelle::host
