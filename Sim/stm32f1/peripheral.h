// A block of memory-mapped registers of the STM32F103xE, seen from the bus:
// word reads and byte-lane writes at offsets from the block's base. Each
// block is written from the reference manual's register description (reset
// values, read-only and write-1-to-clear bits, side effects of reads and
// writes) and knows nothing of the software that drives it.
#pragma once

#include <cstdint>

namespace sim {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // The register at word offset `offset`. `peek` reads without the side
  // effects a read has on the hardware (flags cleared by reading). Returns
  // false for an offset the block does not implement.
  virtual bool read(std::uint32_t offset, bool peek, std::uint32_t& value) = 0;
  // Writes the bytes of `mask` (0x000000FF, 0x0000FF00, ... or 0xFFFFFFFF)
  // of the register at `offset`; `value` holds them in their lanes. Returns
  // false for an offset the block does not implement.
  virtual bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) = 0;
};

// Merges a byte-lane write into a register's content.
constexpr std::uint32_t merge_lanes(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  return (old & ~mask) | (value & mask);
}

}  // namespace sim
