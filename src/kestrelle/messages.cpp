/*
 * Builds each message as one complete string and passes it through emit, the single place that
 * records that something was printed and calls the current writer.
 */
#include "messages.h"

#include <string>

#include "host/host.h"

namespace kestrelle {
namespace {

bool linePrinted = false;
LineWriter currentWriter = &host::writeToStandardOutput;

void emit(const std::string& line) {
  linePrinted = true;
  currentWriter(line);
}

}  // namespace

void printLine(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (std::string_view operand : operands) {
    if (!first) line.push_back(' ');
    line.append(operand);
    first = false;
  }
  line.push_back('\n');
  emit(line);
}

// Adds no line feed, unlike printLine, so the format must bring its own. Without "%s" the text is
// dropped; a "%s" inside the text is not expanded.
void printFormatted(std::string_view format, std::string_view text) {
  std::string line;
  const auto placeholder = format.find("%s");
  if (placeholder == std::string_view::npos) {
    line.assign(format);
  } else {
    line.assign(format.substr(0, placeholder));
    line.append(text);
    line.append(format.substr(placeholder + 2));
  }
  emit(line);
}

bool anyLinePrinted() {
  return linePrinted;
}

// Swaps the writer only; linePrinted keeps its value.
LineWriter setLineWriter(LineWriter writer) {
  const LineWriter previous = currentWriter;
  currentWriter = writer;
  return previous;
}

}  // namespace kestrelle
