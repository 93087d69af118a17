// Memory from a document's memory source, or from the C allocator where there is none: the
// tree's blocks, the writer's buffer and a sort's scratch all come and go this way. Internal to
// the document module.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "document.h"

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

}  // namespace kestrelle
