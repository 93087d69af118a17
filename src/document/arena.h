// Where the document module's memory comes from: the tree's arena, and working memory that comes
// and goes (the reader's open containers, a sort's scratch, the writer's buffer). Both take from
// the document's MemorySource, or from the C allocator where there is none. Internal to the
// document module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "document/document.h"

namespace kestrelle {

// Null when there is no memory.
inline void* takeMemory(const MemorySource* source, std::size_t bytes) {
  return source != nullptr ? source->allocate(bytes) : std::malloc(bytes);
}

inline void giveMemory(const MemorySource* source, void* memory, std::size_t bytes) {
  if (source != nullptr) {
    source->release(memory, bytes);
  } else {
    std::free(memory);
  }
}

// Whether working memory of this size comes from the source (the C allocator where there is
// none) rather than from the C allocator: the source may say that it is costly in small pieces.
inline bool workingMemoryFromSource(const MemorySource* source, std::size_t bytes) {
  return source == nullptr || bytes >= source->smallestWorkingSize;
}

// Null when there is no memory.
inline void* takeWorkingMemory(const MemorySource* source, std::size_t bytes) {
  return workingMemoryFromSource(source, bytes) ? takeMemory(source, bytes)
                                                : std::malloc(bytes == 0 ? 1 : bytes);
}

inline void giveWorkingMemory(const MemorySource* source, void* memory, std::size_t bytes) {
  if (workingMemoryFromSource(source, bytes)) {
    giveMemory(source, memory, bytes);
  } else {
    std::free(memory);
  }
}

// A tree's memory: large blocks, handed out front to back and all given back at once with the
// document, so that no part of the tree is freed on its own.
class Arena {
 public:
  explicit Arena(const MemorySource* source) : source_(source) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (const Block& block : blocks_) giveMemory(source_, block.memory, block.size);
  }

  // Where the blocks come from; null for the C allocator.
  const MemorySource* source() const { return source_; }

  // Storage aligned for any of the tree's records; throws std::bad_alloc when there is none.
  void* allocate(std::size_t bytes) {
    const std::size_t gap =
        static_cast<std::size_t>(-reinterpret_cast<std::uintptr_t>(next_)) & (kAlignment - 1);
    if (gap + bytes > left_) {
      // A block's start is aligned for anything.
      newBlockFor(bytes);
    } else {
      next_ += gap;
      left_ -= gap;
    }
    return take(bytes);
  }

  // Storage for text, not aligned: texts lie next to each other without gaps.
  char* allocateText(std::size_t bytes) {
    if (bytes > left_) newBlockFor(bytes);
    return static_cast<char*>(take(bytes));
  }

  // Gives back the unused end of the latest allocateText, which took `allocated` bytes at
  // `start` and used `used` of them.
  void shrinkLast(void* start, std::size_t used, std::size_t allocated) {
    if (static_cast<char*>(start) + allocated == next_) {
      next_ -= allocated - used;
      left_ += allocated - used;
    }
  }

  // Makes the next block at least `bytes` large, for a reader that expects the tree to take
  // about that much.
  void expect(std::size_t bytes) { nextBlockSize_ = std::max(nextBlockSize_, bytes); }

  // Gives the unused end of the newest block back to the source where it can, once the tree is
  // to grow no more: memory taken after it then lies close behind the tree.
  void trim() {
    // What comes after reading is small: new texts for a few values.
    nextBlockSize_ = kMinimumBlock;
    if (source_ == nullptr || source_->shrink == nullptr || left_ == 0) return;
    Block& block = blocks_[current_];
    const auto kept = static_cast<std::size_t>(next_ - block.memory);
    if (source_->shrink(block.memory, block.size, kept)) block.size = kept;
    left_ = 0;
  }

  // Takes over `memory`, `bytes` long, which came from takeMemory with this arena's source, to
  // give it back with the arena's own blocks.
  void adopt(void* memory, std::size_t bytes) {
    blocks_.push_back({static_cast<char*>(memory), bytes});
  }

 private:
  static constexpr std::size_t kMinimumBlock = std::size_t{64} << 10;
  // Growing blocks keep the number of blocks logarithmic in the tree's size.
  static constexpr std::size_t kLargestGrownBlock = std::size_t{64} << 20;
  static constexpr std::size_t kAlignment =
      std::max(alignof(JsonMember), alignof(std::string_view));

  struct Block {
    char* memory;
    std::size_t size;
  };

  void newBlockFor(std::size_t bytes) {
    const std::size_t size = std::max(bytes, nextBlockSize_);
    void* memory = takeMemory(source_, size);
    if (memory == nullptr) throw std::bad_alloc();
    blocks_.push_back({static_cast<char*>(memory), size});
    current_ = blocks_.size() - 1;
    next_ = static_cast<char*>(memory);
    left_ = size;
    nextBlockSize_ = std::min(nextBlockSize_ * 2, kLargestGrownBlock);
  }

  void* take(std::size_t bytes) {
    void* result = next_;
    next_ += bytes;
    left_ -= bytes;
    return result;
  }

  const MemorySource* source_;
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t nextBlockSize_ = kMinimumBlock;
  // The block that `next_` points into; blocks taken over later come after it.
  std::size_t current_ = 0;
};

// The arena of a document, for the reader that fills it.
Arena& arenaOf(JsonDocument& document);

}  // namespace kestrelle
