// A copy of some bytes in a heap buffer of exactly their size, so that AddressSanitizer reports a
// read one byte past the end, which a string with spare capacity would hide. Shared by the unit
// tests and the fuzz targets.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace kestrelle::testing {

class ExactCopy {
 public:
  explicit ExactCopy(std::string_view bytes)
      : buffer_(new char[bytes.size()]), size_(bytes.size()) {
    if (size_ != 0) std::memcpy(buffer_.get(), bytes.data(), size_);
  }
  std::string_view view() const { return {buffer_.get(), size_}; }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t size_;
};

}  // namespace kestrelle::testing
