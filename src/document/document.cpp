#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "document/document.h"
#include "document/grammar.h"
#include "document/source_memory.h"

namespace kestrelle {

// Memory in large blocks, handed out front to back and freed all at once with the document.
struct JsonDocument::Arena {
  static constexpr std::size_t kMinimumBlock = std::size_t{64} * 1024;
  // What the tree's records need; texts are packed without gaps between them.
  static constexpr std::size_t kAlignment =
      std::max(alignof(JsonMember), alignof(std::string_view));

  struct Block {
    char* memory;
    std::size_t size;
  };
  explicit Arena(const MemorySource* memory) : source(memory) {}

  const MemorySource* source;
  std::vector<Block> blocks;
  char* next = nullptr;
  std::size_t left = 0;
  std::size_t nextBlockSize = kMinimumBlock;
  // The block that `next` points into; blocks taken over from elsewhere come after it.
  std::size_t current = 0;

  ~Arena() {
    for (const Block& block : blocks) {
      giveMemory(source, block.memory, block.size);
    }
  }

  void newBlock(std::size_t size) {
    void* memory = takeMemory(source, size);
    if (memory == nullptr) throw std::bad_alloc();
    blocks.push_back({static_cast<char*>(memory), size});
    current = blocks.size() - 1;
    next = static_cast<char*>(memory);
    left = size;
  }

  void trim() {
    // What comes after reading is small: new texts for a few values.
    nextBlockSize = kMinimumBlock;
    if (source == nullptr || source->shrink == nullptr || left == 0) return;
    Block& block = blocks[current];
    const auto kept = static_cast<std::size_t>(next - block.memory);
    if (source->shrink(block.memory, block.size, kept)) block.size = kept;
    left = 0;
  }

  void* allocate(std::size_t bytes) {
    const std::size_t gap =
        static_cast<std::size_t>(-reinterpret_cast<std::uintptr_t>(next)) & (kAlignment - 1);
    if (gap + bytes > left) {
      // A block's start is aligned for anything.
      newBlockFor(bytes);
    } else {
      next += gap;
      left -= gap;
    }
    return take(bytes);
  }

  void* allocateText(std::size_t bytes) {
    if (bytes > left) newBlockFor(bytes);
    return take(bytes);
  }

  void newBlockFor(std::size_t bytes) {
    newBlock(std::max(bytes, nextBlockSize));
    // Growing blocks keep the number of blocks logarithmic in the document's size.
    nextBlockSize = std::min<std::size_t>(nextBlockSize * 2, std::size_t{64} << 20);
  }

  void* take(std::size_t bytes) {
    void* result = next;
    next += bytes;
    left -= bytes;
    return result;
  }

  void shrinkLast(void* start, std::size_t used, std::size_t allocated) {
    if (static_cast<char*>(start) + allocated == next) {
      next -= allocated - used;
      left += allocated - used;
    }
  }
};

JsonMember* JsonObject::findMember(std::string_view name) const {
  JsonMember* end = members_ + size_;
  JsonMember* found = std::lower_bound(
      members_, end, name,
      [](const JsonMember& member, std::string_view wanted) { return member.name() < wanted; });
  if (found == end || found->name() != name) return nullptr;
  return found;
}

const JsonValue* JsonObject::find(std::string_view name) const {
  const JsonMember* member = findMember(name);
  return member == nullptr ? nullptr : &member->value();
}

JsonDocument::JsonDocument(const MemorySource* memory) : arena_(std::make_unique<Arena>(memory)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

void* JsonDocument::allocate(std::size_t bytes) {
  return arena_->allocate(bytes);
}

char* JsonDocument::allocateText(std::size_t bytes) {
  return static_cast<char*>(arena_->allocateText(bytes));
}

void JsonDocument::trim() {
  arena_->trim();
}

void JsonDocument::expect(std::size_t bytes) {
  arena_->nextBlockSize = std::max(arena_->nextBlockSize, bytes);
}

void JsonDocument::adopt(void* memory, std::size_t bytes) {
  arena_->blocks.push_back({static_cast<char*>(memory), bytes});
}

const MemorySource* JsonDocument::memorySource() const {
  return arena_->source;
}

void JsonDocument::shrinkLast(void* start, std::size_t used, std::size_t allocated) {
  arena_->shrinkLast(start, used, allocated);
}

std::string_view stringText(const JsonValue& string, std::string& decoded) {
  const std::string_view text = string.asString();
  if (!string.isEncoded()) return text;
  decoded.resize(grammar::decodedRoom(text.size()));
  decoded.resize(grammar::decodeCheckedString(text, decoded.data()));
  return decoded;
}

JsonValue JsonDocument::makeString(std::string_view text) {
  char* copy = allocateText(text.size());
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  return JsonValue::stringView({copy, text.size()});
}

JsonValue JsonDocument::makeArray(std::span<const JsonValue> elements) {
  auto* copy = static_cast<JsonValue*>(allocate(elements.size() * sizeof(JsonValue)));
  std::copy(elements.begin(), elements.end(), copy);
  return JsonValue::arrayOf(copy, elements.size());
}

JsonMember JsonDocument::makeLongNamedMember(std::string_view name, JsonValue value) {
  void* view = allocate(sizeof(std::string_view));
  ::new (view) std::string_view(name);
  return {static_cast<const char*>(view), JsonMember::kLongName, value};
}

JsonValue JsonDocument::makeObject(std::span<const JsonMember> members) {
  auto* copy = static_cast<JsonMember*>(allocate(members.size() * sizeof(JsonMember)));
  std::uninitialized_copy(members.begin(), members.end(), copy);
  const std::size_t kept = sortMembersKeepingLast({copy, members.size()}, arena_->source);
  return JsonValue::objectOf(copy, kept);
}

}  // namespace kestrelle
