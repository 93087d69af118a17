// Micro-benchmarks of the reader and the writer on the comparison's corpora, built in memory
// from the same fixed seeds. The number reader and writer are measured through the
// numbers corpus, whose bytes are almost all numbers.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.h"
#include "document/document.h"
#include "url/url.h"

namespace {

using kestrelle::JsonDocument;

// Corpora are large; each is built once and kept for every benchmark that uses it.
const std::string& corpus(std::string_view name) {
  static std::map<std::string, std::string, std::less<>> built;
  auto found = built.find(name);
  if (found == built.end()) {
    found = built.emplace(std::string(name), kestrelle::bench::makeCorpus(name)).first;
  }
  return found->second;
}

void parseDocument(benchmark::State& state, std::string_view name) {
  const std::string& text = corpus(name);
  if (text.empty()) {
    state.SkipWithError("unknown corpus");
    return;
  }
  for (auto _ : state) {
    kestrelle::Result<JsonDocument> document = kestrelle::parseDocument(text);
    if (!document) {
      state.SkipWithError(document.failure().c_str());
      return;
    }
    benchmark::DoNotOptimize(document.value().root());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void formatDocument(benchmark::State& state, std::string_view name) {
  const std::string& text = corpus(name);
  kestrelle::Result<JsonDocument> document = kestrelle::parseDocument(text);
  if (!document) {
    state.SkipWithError(document.failure().c_str());
    return;
  }
  // Into a sink that only counts, as the tool hands each piece to the file: the measure is the
  // writer, not a growing string.
  std::size_t written = 0;
  auto count = [&written](std::string_view bytes) {
    written += bytes.size();
    benchmark::DoNotOptimize(bytes.data());
    return true;
  };
  for (auto _ : state) {
    written = 0;
    kestrelle::Result<void> formatted = kestrelle::formatDocumentTo(document.value().root(), count);
    if (!formatted) {
      state.SkipWithError(formatted.failure().c_str());
      return;
    }
  }
  // Throughput in bytes written, which for the deep corpus is far more than it read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}

// The URLs of the 1 MiB configuration: endpoints with paths, queries with "&" and "?", fragments.
const std::vector<std::string>& corpusUrls() {
  static const std::vector<std::string> urls = kestrelle::bench::urlsOf(std::size_t{1} << 20, 2);
  return urls;
}

void parseUrl(benchmark::State& state) {
  const auto& urls = corpusUrls();
  std::size_t bytes = 0;
  for (const std::string& url : urls) bytes += url.size();
  for (auto _ : state) {
    for (const std::string& url : urls) {
      kestrelle::Result<kestrelle::UrlReference> reference = kestrelle::parseUrl(url);
      if (!reference) {
        state.SkipWithError(reference.failure().c_str());
        return;
      }
      benchmark::DoNotOptimize(reference.value().path.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(parseUrl)->Unit(benchmark::kMicrosecond);

void formatUrl(benchmark::State& state) {
  std::vector<kestrelle::UrlReference> references;
  std::size_t bytes = 0;
  for (const std::string& url : corpusUrls()) {
    kestrelle::Result<kestrelle::UrlReference> reference = kestrelle::parseUrl(url);
    if (!reference) {
      state.SkipWithError(reference.failure().c_str());
      return;
    }
    references.push_back(std::move(reference.value()));
    bytes += url.size();
  }
  for (auto _ : state) {
    for (const auto& reference : references) {
      std::string text = kestrelle::formatUrl(reference);
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * references.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(formatUrl)->Unit(benchmark::kMicrosecond);

// The corpora worth timing in a loop; the largest ones are for the whole-process comparison.
constexpr std::string_view kCorpora[] = {"1kb",          "1mb",  "64mb",
                                         "members-250k", "deep", "numbers-8mb"};

const bool registered = [] {
  for (std::string_view name : kCorpora) {
    const std::string suffix(name);
    const bool large = name == "64mb";
    auto* parse =
        benchmark::RegisterBenchmark(("parseDocument/" + suffix).c_str(), parseDocument, name);
    auto* format =
        benchmark::RegisterBenchmark(("formatDocument/" + suffix).c_str(), formatDocument, name);
    for (auto* registeredBenchmark : {parse, format}) {
      registeredBenchmark->Unit(benchmark::kMillisecond);
      if (large) registeredBenchmark->Iterations(5);
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
