/*
 * Collects a command line's arguments as strings: the walk decides where each one starts and ends,
 * and a local visitor gathers its text.
 */
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/commandline_walk.h"
#include "host/host.h"

namespace kestrelle::host {

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
  struct Arguments {
    std::vector<std::string> all;
    std::string current;

    void begin(std::size_t) {}
    void text(char c, std::size_t count) { current.append(count, c); }
    void end(std::size_t) {
      // An empty text is pushed too, which keeps an argument written as "".
      all.push_back(std::move(current));
      current.clear();
    }
  } arguments;
  walkCommandLine(commandLine, arguments);
  return std::move(arguments.all);
}

}  // namespace kestrelle::host
