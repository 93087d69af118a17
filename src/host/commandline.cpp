#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace kestrelle::host {

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
  std::vector<std::string> arguments;
  std::string current;
  // Two quotes ("") make an argument that is empty but present, so presence is tracked apart
  // from the text.
  bool inArgument = false;
  bool inQuotes = false;
  std::size_t i = 0;
  const std::size_t n = commandLine.size();
  while (i < n) {
    const char c = commandLine[i];
    if (!inQuotes && (c == ' ' || c == '\t')) {
      if (inArgument) {
        arguments.push_back(std::move(current));
        current.clear();
        inArgument = false;
      }
      ++i;
      continue;
    }
    inArgument = true;
    if (c == '\\') {
      std::size_t run = 0;
      while (i < n && commandLine[i] == '\\') {
        ++run;
        ++i;
      }
      if (i < n && commandLine[i] == '"') {
        current.append(run / 2, '\\');
        if (run % 2 == 1) {
          current.push_back('"');
          ++i;
        }
        // An even run leaves the quote for the next round, where it opens or closes a span.
      } else {
        current.append(run, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (inQuotes && i + 1 < n && commandLine[i + 1] == '"') {
        current.push_back('"');
        inQuotes = false;
        i += 2;
        continue;
      }
      inQuotes = !inQuotes;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

}  // namespace kestrelle::host
