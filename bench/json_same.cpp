// json_same EXPECTED ACTUAL: exit status 0 when both files are valid JSON of the same content and
// every object in ACTUAL lists its members in byte order of their names; 1 when they differ; 2
// when one does not parse. Numbers are compared as double-precision values, strings by their
// decoded bytes, objects regardless of member order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace {

using Value = rapidjson::Value;

bool readFile(const char* path, std::string& text) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  text.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  const bool ok = std::fread(text.data(), 1, text.size(), file) == text.size();
  std::fclose(file);
  return ok;
}

// Orders by the shared prefix, then by length: "id" and "idx" agree on two bytes, so the shorter
// comes first. memcmp compares unsigned bytes, which puts non-ASCII names after ASCII ones.
int compareNames(const Value& a, const Value& b) {
  const std::size_t common = std::min(a.GetStringLength(), b.GetStringLength());
  const int order = std::memcmp(a.GetString(), b.GetString(), common);
  if (order != 0) return order;
  if (a.GetStringLength() == b.GetStringLength()) return 0;
  return a.GetStringLength() < b.GetStringLength() ? -1 : 1;
}

// Sorts pointers and leaves the object as it was, since difference() must still see the order in
// the file. The pointers hold only while the document lives unchanged.
std::vector<const Value::Member*> sortedMembers(const Value& object) {
  std::vector<const Value::Member*> members;
  for (const auto& member : object.GetObject()) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const Value::Member* a, const Value::Member* b) {
    return compareNames(a->name, b->name) < 0;
  });
  return members;
}

bool sameScalar(const Value& a, const Value& b) {
  // Tested before the types, so 1 and 1.0 agree. Integers beyond 2^53 may agree although their
  // digits differ: 9007199254740993 reads as 9007199254740992.
  if (a.IsNumber() && b.IsNumber()) return a.GetDouble() == b.GetDouble();
  if (a.GetType() != b.GetType()) return false;
  if (a.IsString()) {
    return a.GetStringLength() == b.GetStringLength() &&
           std::memcmp(a.GetString(), b.GetString(), a.GetStringLength()) == 0;
  }
  // RapidJSON has separate types for true and false, so equal types already settle these three.
  return a.IsNull() || a.IsTrue() || a.IsFalse();
}

// Walks both trees with a stack; returns an empty text when they agree, else what differs.
std::string difference(const Value& expected, const Value& actual) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&expected, &actual}};
  while (!pending.empty()) {
    // The pair pushed last is compared first, so the difference reported need not be the first one
    // in the file.
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->IsObject() && b->IsObject()) {
      if (a->MemberCount() != b->MemberCount()) return "member counts differ";
      for (auto it = b->MemberBegin(); it != b->MemberEnd(); ++it) {
        // Only the actual file must be in order. Equal neighbours fail as well, so a repeated name
        // is rejected here.
        if (it != b->MemberBegin() && compareNames((it - 1)->name, it->name) >= 0) {
          return std::string("members not in byte order at ") + it->name.GetString();
        }
      }
      const auto left = sortedMembers(*a);
      const auto right = sortedMembers(*b);
      // The equal member counts checked above keep right[i] in range.
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (compareNames(left[i]->name, right[i]->name) != 0) {
          return std::string("member names differ: ") + left[i]->name.GetString();
        }
        pending.emplace_back(&left[i]->value, &right[i]->value);
      }
    } else if (a->IsArray() && b->IsArray()) {
      if (a->Size() != b->Size()) return "array sizes differ";
      for (rapidjson::SizeType i = 0; i < a->Size(); ++i) pending.emplace_back(&(*a)[i], &(*b)[i]);
    } else if (!sameScalar(*a, *b)) {
      return "values differ";
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    // Wrong usage and unreadable files also exit with 2, which leaves 1 to mean a difference.
    std::fprintf(stderr, "usage: %s EXPECTED ACTUAL\n", argv[0]);
    return 2;
  }
  rapidjson::Document documents[2];
  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    if (!readFile(argv[i + 1], texts[i])) {
      std::perror(argv[i + 1]);
      return 2;
    }
    // Full precision rounds each decimal to the nearest double, so different spellings of one
    // number compare equal. Iterative parsing keeps deep nesting, such as the 9,999 arrays of the
    // deep corpus, off the call stack.
    constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;
    documents[i].Parse<kFlags>(texts[i].data(), texts[i].size());
    if (documents[i].HasParseError()) {
      std::printf("%s: not valid JSON: %s at %zu\n", argv[i + 1],
                  rapidjson::GetParseError_En(documents[i].GetParseError()),
                  documents[i].GetErrorOffset());
      return 2;
    }
  }
  const std::string found = difference(documents[0], documents[1]);
  if (!found.empty()) {
    std::printf("%s differs from %s: %s\n", argv[2], argv[1], found.c_str());
    return 1;
  }
  return 0;
}
