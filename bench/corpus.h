// Benchmark inputs: configuration-like JSON texts made from fixed seeds, so that every machine and
// every run measures the same bytes. The generator executable writes them to files for the
// whole-process comparison; the micro-benchmarks build them in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelle::bench {

// The values the generated configurations hold for the five keys the tool updates. They are what
// a run with kUpdateArguments writes anyway, so the rewritten file holds the same content as the
// input and every tool's output can be compared with it.
inline constexpr std::string_view kApiDomain = "https://api.example.com";
inline constexpr std::string_view kClientId = "bench-client-id";
inline constexpr std::string_view kClientSecret = "bench-client-secret";

// A configuration of about `targetBytes` bytes (never less than about 1 KB): nested objects of
// services, arrays of records and numbers, members in random order, integers up to 2^63, decimals
// and exponents, escapes, raw UTF-8, URLs with "&" and "?"; indented by four blanks as an editor
// would leave it.
std::string makeConfiguration(std::size_t targetBytes, std::uint64_t seed);

// One top-level object of `members` members with unique random names, in random order.
std::string makeWideObject(std::size_t members, std::uint64_t seed);

// A top-level object holding `arrays` arrays nested in each other (the object counts as one more
// level).
std::string makeDeepNesting(std::size_t arrays);

// An object whose arrays hold about `targetBytes` bytes of numbers: integers of every length up to
// 2^63, decimals, exponents; the load of the number reader and writer.
std::string makeNumbers(std::size_t targetBytes, std::uint64_t seed);

// Every URL-like string value of a configuration made by makeConfiguration with the same
// arguments, for the URL benchmarks.
std::vector<std::string> urlsOf(std::size_t targetBytes, std::uint64_t seed);

// The corpora by name, as the comparison script and the micro-benchmarks know them.
struct CorpusSpec {
  std::string_view name;
  std::string_view description;
};
const std::vector<CorpusSpec>& corpusNames();
// The named corpus's bytes; an empty text for an unknown name.
std::string makeCorpus(std::string_view name);

}  // namespace kestrelle::bench
