// How a message line reaches the user: every message is one line on standard output, written in
// one write and ended by a single line feed.
#pragma once

#include <initializer_list>
#include <string_view>

namespace kestrelle {

// The operands joined by one blank, then a line feed.
void printLine(std::initializer_list<std::string_view> operands);

}  // namespace kestrelle
