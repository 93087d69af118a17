/*
 * Assembles a message in memory, then hands it to the host once.
 */
#include "app/messages.h"

#include <string>

#include "host/host.h"

namespace kestrelle {

void printLine(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (std::string_view operand : operands) {
    // The flag, unlike line.empty(), keeps the blank after an empty first operand.
    if (!first) line.push_back(' ');
    line.append(operand);
    first = false;
  }
  line.push_back('\n');
  host::writeToStandardOutput(line);
}

}  // namespace kestrelle
