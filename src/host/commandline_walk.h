// The Windows rules for cutting a command line into arguments, walked once for either character
// type: splitCommandLine takes each argument's text, the Windows layer takes where each argument
// stands in the line. Inside the host layer only.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrelle::host {

namespace commandline {

template <class Char>
inline constexpr Char kBackslash = static_cast<Char>('\\');
template <class Char>
inline constexpr Char kQuote = static_cast<Char>('"');

// A run of backslashes from `i`: literal, unless it ends at a double quote; then each pair gives
// one backslash, and an odd one out makes the quote literal too. An even run leaves the quote for
// the next step, where it opens or closes a span. Returns where the walk goes on.
template <class Char, class Visitor>
std::size_t walkBackslashes(std::basic_string_view<Char> line, std::size_t i, Visitor& visitor) {
  std::size_t run = 0;
  while (i < line.size() && line[i] == kBackslash<Char>) {
    ++run;
    ++i;
  }
  if (i == line.size() || line[i] != kQuote<Char>) {
    visitor.text(kBackslash<Char>, run);
    return i;
  }
  visitor.text(kBackslash<Char>, run / 2);
  if (run % 2 == 0) return i;
  visitor.text(kQuote<Char>, 1);
  return i + 1;
}

// A double quote at `i` opens or closes a quoted span; inside one, two in a row give one literal
// quote and close the span. Returns where the walk goes on.
template <class Char, class Visitor>
std::size_t walkQuote(std::basic_string_view<Char> line, std::size_t i, bool& inQuotes,
                      Visitor& visitor) {
  if (inQuotes && i + 1 < line.size() && line[i + 1] == kQuote<Char>) {
    visitor.text(kQuote<Char>, 1);
    inQuotes = false;
    return i + 2;
  }
  inQuotes = !inQuotes;
  return i + 1;
}

}  // namespace commandline

// Blanks and tabs separate, double quotes group, backslashes escape only where a run of them ends
// at a double quote. `visitor` hears begin(i) where an argument starts, text(c, count) for each run
// of characters of its text, and end(i) just after its last character. Two quotes ("") make an
// argument that is empty but present.
template <class Char, class Visitor>
void walkCommandLine(std::basic_string_view<Char> commandLine, Visitor& visitor) {
  bool inArgument = false;
  bool inQuotes = false;
  std::size_t i = 0;
  while (i < commandLine.size()) {
    const Char c = commandLine[i];
    if (!inQuotes && (c == static_cast<Char>(' ') || c == static_cast<Char>('\t'))) {
      if (inArgument) visitor.end(i);
      inArgument = false;
      ++i;
      continue;
    }
    if (!inArgument) visitor.begin(i);
    inArgument = true;
    if (c == commandline::kBackslash<Char>) {
      i = commandline::walkBackslashes(commandLine, i, visitor);
    } else if (c == commandline::kQuote<Char>) {
      i = commandline::walkQuote(commandLine, i, inQuotes, visitor);
    } else {
      visitor.text(c, 1);
      ++i;
    }
  }
  if (inArgument) visitor.end(commandLine.size());
}

}  // namespace kestrelle::host
