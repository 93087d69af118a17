// The Windows rules for cutting a command line into arguments, walked once for either character
// type: splitCommandLine takes each argument's text, the Windows layer takes where each argument
// stands in the line. Inside the host layer only.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrelle::host {

// Blanks and tabs separate, double quotes group, backslashes escape only where a run of them ends
// at a double quote. `visitor` hears begin(i) where an argument starts, text(c, count) for each run
// of characters of its text, and end(i) just after its last character. Two quotes ("") make an
// argument that is empty but present.
template <class Char, class Visitor>
void walkCommandLine(std::basic_string_view<Char> commandLine, Visitor& visitor) {
  constexpr Char kBlank = static_cast<Char>(' ');
  constexpr Char kTab = static_cast<Char>('\t');
  constexpr Char kBackslash = static_cast<Char>('\\');
  constexpr Char kQuote = static_cast<Char>('"');
  bool inArgument = false;
  bool inQuotes = false;
  std::size_t i = 0;
  const std::size_t n = commandLine.size();
  while (i < n) {
    const Char c = commandLine[i];
    if (!inQuotes && (c == kBlank || c == kTab)) {
      if (inArgument) {
        visitor.end(i);
        inArgument = false;
      }
      ++i;
      continue;
    }
    if (!inArgument) {
      inArgument = true;
      visitor.begin(i);
    }
    if (c == kBackslash) {
      std::size_t run = 0;
      while (i < n && commandLine[i] == kBackslash) {
        ++run;
        ++i;
      }
      if (i < n && commandLine[i] == kQuote) {
        visitor.text(kBackslash, run / 2);
        if (run % 2 == 1) {
          visitor.text(kQuote, 1);
          ++i;
        }
        // An even run leaves the quote for the next round, where it opens or closes a span.
      } else {
        visitor.text(kBackslash, run);
      }
      continue;
    }
    if (c == kQuote) {
      if (inQuotes && i + 1 < n && commandLine[i + 1] == kQuote) {
        visitor.text(kQuote, 1);
        inQuotes = false;
        i += 2;
        continue;
      }
      inQuotes = !inQuotes;
      ++i;
      continue;
    }
    visitor.text(c, 1);
    ++i;
  }
  if (inArgument) visitor.end(n);
}

}  // namespace kestrelle::host
