// The fuzz input read front to back: one byte after another, little-endian
// for wider values, zero once it runs out. Values in a range are taken
// modulo its width, so that every input means something and a starting input can be
// written by hand (fuzz/make_corpus.py).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzin {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
  std::uint64_t u64() { return u32() | static_cast<std::uint64_t>(u32()) << 32; }
  bool flag() { return (u8() & 1) != 0; }
  // lo..hi, both included.
  template <typename T>
  T range(T lo, T hi) {
    const std::uint64_t width = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    const std::uint64_t raw = width < 0x100         ? u8()
                              : width < 0x10000     ? u16()
                              : width < 0x100000000 ? u32()
                                                    : u64();
    const std::uint64_t offset = width == ~std::uint64_t{0} ? raw : raw % (width + 1);
    return static_cast<T>(static_cast<std::uint64_t>(lo) + offset);
  }
  // lo..hi in 65536 steps.
  double real(double lo, double hi) { return lo + (hi - lo) * u16() / 65535.0; }
  // Up to `n` bytes, fewer when the input ends.
  std::vector<std::uint8_t> bytes(std::size_t n) {
    const std::size_t left = pos_ < size_ ? size_ - pos_ : 0;
    const std::size_t k = n < left ? n : left;
    std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + k);
    pos_ += k;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace fuzzin
