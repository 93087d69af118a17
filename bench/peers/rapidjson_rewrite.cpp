// The rewrite as a user would write it on a fast C++ JSON library: read the file, parse with full
// precision, sort every object's members by the bytes of their names, write it indented by two.
// rapidjson_rewrite INPUT OUTPUT (OUTPUT may be INPUT).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace {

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

struct ByName {
  bool operator()(const rapidjson::Value::Member& a, const rapidjson::Value::Member& b) const {
    const std::size_t common = std::min(a.name.GetStringLength(), b.name.GetStringLength());
    const int order = std::memcmp(a.name.GetString(), b.name.GetString(), common);
    if (order != 0) return order < 0;
    return a.name.GetStringLength() < b.name.GetStringLength();
  }
};

// Every object at every depth; a stack, not recursion, so that deep documents sort too.
void sortMembers(rapidjson::Value& root) {
  std::vector<rapidjson::Value*> pending{&root};
  while (!pending.empty()) {
    rapidjson::Value* value = pending.back();
    pending.pop_back();
    if (value->IsObject()) {
      std::sort(value->MemberBegin(), value->MemberEnd(), ByName());
      for (auto& member : value->GetObject()) pending.push_back(&member.value);
    } else if (value->IsArray()) {
      for (auto& element : value->GetArray()) pending.push_back(&element);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  std::string text;
  if (!readFile(argv[1], text)) {
    std::perror(argv[1]);
    return 1;
  }
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (document.HasParseError()) {
    std::fprintf(stderr, "%s: %s at %zu\n", argv[1],
                 rapidjson::GetParseError_En(document.GetParseError()), document.GetErrorOffset());
    return 1;
  }
  sortMembers(document);
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 2);
  if (!document.Accept(writer)) {
    std::fprintf(stderr, "%s: cannot write\n", argv[1]);
    return 1;
  }
  std::FILE* file = std::fopen(argv[2], "wb");
  if (file == nullptr ||
      std::fwrite(buffer.GetString(), 1, buffer.GetSize(), file) != buffer.GetSize() ||
      std::fclose(file) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
