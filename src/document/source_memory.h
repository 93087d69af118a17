// Memory from a document's memory source, or from the C allocator where there is none: the
// tree's blocks, the writer's buffer and a sort's scratch all come and go this way. Internal to
// the document module.
#pragma once

#include <cstddef>
#include <cstdlib>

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

// Below this, memory that is soon given back comes from the C allocator: a few kilobytes taken
// from the source would lie among the large buffers and could cost a whole huge page of their own.
inline constexpr std::size_t kSourceThreshold = std::size_t{512} << 10;

inline void* takeWorkingMemory(const MemorySource* source, std::size_t bytes) {
  return bytes >= kSourceThreshold ? takeMemory(source, bytes)
                                   : std::malloc(bytes == 0 ? 1 : bytes);
}

inline void giveWorkingMemory(const MemorySource* source, void* memory, std::size_t bytes) {
  if (bytes >= kSourceThreshold) {
    giveMemory(source, memory, bytes);
  } else {
    std::free(memory);
  }
}

}  // namespace kestrelle
