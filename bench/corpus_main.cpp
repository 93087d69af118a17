// Writes one benchmark corpus to a file: kestrelle_bench_corpus NAME OUTPUT, or --list.
#include <cstdio>
#include <string>
#include <string_view>

#include "corpus.h"

int main(int argc, char** argv) {
  using kestrelle::bench::corpusNames;
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const auto& corpus : corpusNames()) {
      // A string_view need not end in a null byte, so the length is passed as the precision, which
      // printf expects as an int.
      std::printf("%.*s\t%.*s\n", static_cast<int>(corpus.name.size()), corpus.name.data(),
                  static_cast<int>(corpus.description.size()), corpus.description.data());
    }
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NAME OUTPUT | --list\n", argv[0]);
    return 2;
  }
  const std::string text = kestrelle::bench::makeCorpus(argv[1]);
  // Each known corpus has at least its braces, so an empty text can only mean an unknown name.
  if (text.empty()) {
    std::fprintf(stderr, "unknown corpus %s\n", argv[1]);
    return 2;
  }
  std::FILE* file = std::fopen(argv[2], "wb");
  // fclose is checked too, because buffered bytes may fail to reach the file only then.
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
      std::fclose(file) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
