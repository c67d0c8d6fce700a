// Reads a fuzz target's input as a sequence of fields: small integers, byte
// runs of a given or a prefixed length, the rest. A field past the end reads
// as zero bytes (a run is cut short), so every input means something and the
// same input always means the same thing. Not safe across threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace gvtest {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  size_t left() const { return size_ - at_; }

  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }

  // Up to n bytes (fewer at the end of the input).
  std::string_view Bytes(size_t n) {
    n = std::min(n, left());
    std::string_view out(reinterpret_cast<const char*>(data_) + at_, n);
    at_ += n;
    return out;
  }
  // A run whose length is a 16-bit prefix.
  std::string_view Prefixed16() { return Bytes(U16()); }
  // Everything not yet read.
  std::string_view Rest() { return Bytes(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Stops the target with a message: a property the target checks does not
// hold. abort() shows as a crash to libFuzzer and fails the corpus replay.
[[noreturn]] inline void FuzzFail(const std::string& what) {
  std::fprintf(stderr, "fuzz target check failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace gvtest
