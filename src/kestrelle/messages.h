// The two ways a message line reaches the user: every message is one line on standard output,
// written in one write and ended by a single line feed.
#pragma once

#include <initializer_list>
#include <string_view>

namespace kestrelle {

// The operands joined by one blank, then a line feed.
void printLine(std::initializer_list<std::string_view> operands);

// The format with its one "%s" replaced by `text`, unchanged.
void printFormatted(std::string_view format, std::string_view text);

// Whether any line was printed in this run: the exit status tells the caller so.
bool anyLinePrinted();

// Where lines go; standard output unless a test catches them. Returns the previous writer.
using LineWriter = void (*)(std::string_view line);
LineWriter setLineWriter(LineWriter writer);

}  // namespace kestrelle
