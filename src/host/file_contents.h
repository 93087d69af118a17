// Shared by the platform layers: reading a file to its end, whatever length it turns out to have.
#pragma once

#include <cstddef>
#include <string_view>

#include "host/host.h"

namespace kestrelle::host {

// One read of at most `most` bytes into `into`: how many bytes it read, 0 at the end of the file,
// or -1 when it failed (the caller keeps the reason).
using ReadChunk = FunctionRef<std::ptrdiff_t(char* into, std::size_t most)>;

enum class ReadEnd { complete, failed, outOfMemory };

// Reads until the end into a buffer of `capacity` bytes, carrying on in one twice as large each
// time the file turns out longer (it may grow while it is read, or have no known size). On
// `complete`, `contents` holds every byte read.
ReadEnd readToEnd(std::size_t capacity, ReadChunk readChunk, FileContents& contents);

// Passes a new text on to `write` only from its first difference from the old text on (with the
// equal part before it), so that a rerun that would write the bytes the file already holds writes
// nothing at all.
class WriteOnceChanged {
 public:
  WriteOnceChanged(std::string_view old, ContentSink write) : old_(old), write_(write) {}

  // Takes the next piece of the new text; false when `write` refused.
  bool operator()(std::string_view piece);
  // After the last piece: writes what is still held back of a new text that is a strict prefix of
  // the old one; false when `write` refused.
  bool finish();
  // After finish: whether the new text is exactly the old one (nothing was written).
  bool unchanged() const { return same_; }

 private:
  std::string_view old_;
  ContentSink write_;
  std::size_t made_ = 0;
  bool same_ = true;
};

}  // namespace kestrelle::host
