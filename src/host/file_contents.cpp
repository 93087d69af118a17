/*
 * Owns a file's bytes in a large buffer, fills it from a chunk reader, and holds back new text
 * while it equals the old. Reading hands each buffer to the caller's object at once, so later
 * returns need no cleanup. The comparison stores only a count, since the old text can supply the
 * matching bytes.
 */
#include "host/file_contents.h"

#include <cstring>
#include <utility>

namespace kestrelle::host {

FileContents::FileContents(FileContents&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FileContents& FileContents::operator=(FileContents&& other) noexcept {
  if (this != &other) {
    // Takes the buffer held so far and releases it when this block ends.
    FileContents old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

FileContents::~FileContents() {
  if (data_ != nullptr) releaseLargeBuffer(data_, capacity_);
}

FileContents FileContents::adopt(char* data, std::size_t size, std::size_t capacity) {
  FileContents contents;
  contents.data_ = data;
  contents.size_ = size;
  contents.capacity_ = capacity;
  return contents;
}

ReadEnd readToEnd(std::size_t capacity, ReadChunk readChunk, FileContents& contents) {
  char* buffer = static_cast<char*>(allocateLargeBuffer(capacity));
  if (buffer == nullptr) return ReadEnd::outOfMemory;
  contents = FileContents::adopt(buffer, 0, capacity);
  // The read fills the buffer from the front; the back half is made ready meanwhile.
  prepareLargeBuffer(buffer + capacity / 2, capacity - capacity / 2, PrepareOrder::fromEnd);
  std::size_t size = 0;
  for (;;) {
    if (size == capacity) {
      const std::size_t larger = capacity * 2;
      char* grown = static_cast<char*>(allocateLargeBuffer(larger));
      if (grown == nullptr) return ReadEnd::outOfMemory;
      // Copied first, since the assignment below releases the old buffer. The recorded size stays
      // 0 until the end is reached, so a failed read leaves an empty view.
      std::memcpy(grown, buffer, size);
      contents = FileContents::adopt(grown, 0, larger);
      buffer = grown;
      capacity = larger;
    }
    const std::ptrdiff_t got = readChunk(buffer + size, capacity - size);
    if (got < 0) return ReadEnd::failed;
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  contents.setSize(size);
  return ReadEnd::complete;
}

bool WriteOnceChanged::operator()(std::string_view piece) {
  if (piece.empty()) return true;
  // With old text "abcd", a piece "ab" is only counted; a following "xy" differs, so "ab" and then
  // "xy" are written.
  if (same_) {
    if (made_ + piece.size() <= old_.size() &&
        std::memcmp(old_.data() + made_, piece.data(), piece.size()) == 0) {
      made_ += piece.size();
      return true;
    }
    same_ = false;
    if (made_ != 0 && !write_(old_.substr(0, made_))) return false;
  }
  made_ += piece.size();
  return write_(piece);
}

bool WriteOnceChanged::finish() {
  // Old "abcd" and new "ab" write "ab" here; an empty new text writes nothing, yet unchanged() is
  // then false.
  if (!same_ || made_ == old_.size()) return true;
  same_ = false;
  return made_ == 0 || write_(old_.substr(0, made_));
}

}  // namespace kestrelle::host
