// Shared by the platform layers: reading a file to its end, whatever length it turns out to have.
#pragma once

#include <cstddef>

#include "host.h"

namespace kestrelle::host {

// One read of at most `most` bytes into `into`: how many bytes it read, 0 at the end of the file,
// or -1 when it failed (the caller keeps the reason).
using ReadChunk = FunctionRef<std::ptrdiff_t(char* into, std::size_t most)>;

enum class ReadEnd { complete, failed, outOfMemory };

// Reads until the end into a buffer of `capacity` bytes, carrying on in one twice as large each
// time the file turns out longer (it may grow while it is read, or have no known size). On
// `complete`, `contents` holds every byte read.
ReadEnd readToEnd(std::size_t capacity, ReadChunk readChunk, FileContents& contents);

}  // namespace kestrelle::host
