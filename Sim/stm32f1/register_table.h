// Register tables of the MCU's blocks: one row per register with its
// offset, name, reset value, the bits a write stores, the bits a write of 1
// (or of 0) clears, which of its accesses have side effects (hooks), and its
// fields with a short description. Bits that are neither writable nor
// cleared by a write are read-only. A block (peripheral.h) takes its reset,
// its write masking, its side-effect-free reads and its names from the
// table; the same rows describe the block to debuggers (the SVD file, the
// gdb server's peripheral view).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sim {

// A bit field of a register: name, lowest bit, width in bits.
struct Field {
  const char* name;
  std::uint8_t position;
  std::uint8_t width;
  const char* description;

  constexpr std::uint32_t mask() const {
    return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << position;
  }
  constexpr std::uint32_t get(std::uint32_t value) const { return (value & mask()) >> position; }
};

// Which accesses of a register have side effects that the block's code handles.
enum RegisterHooks : std::uint8_t {
  kNoHooks = 0,
  kReadHook = 1u << 0,   // the content is computed, or a read changes state
  kWriteHook = 1u << 1,  // a write acts beyond storing its bits
  kReserved = 1u << 2,   // an unimplemented word of an array: reads 0, ignores writes, undescribed
};

struct Register {
  std::uint32_t offset;
  const char* name;
  std::uint32_t reset;
  std::uint32_t writable;       // bits a write stores
  std::uint32_t clear_on_one;   // bits a write of 1 clears (rc_w1)
  std::uint32_t clear_on_zero;  // bits a write of 0 clears (rc_w0)
  std::uint8_t hooks;
  const char* description;
  std::span<const Field> fields;

  constexpr std::uint32_t read_only() const { return ~(writable | clear_on_one | clear_on_zero); }
  const Field* field(const std::string& field_name) const {
    for (const Field& f : fields) {
      if (field_name == f.name) return &f;
    }
    return nullptr;
  }
};

// The content after a write of the byte lanes `mask` of `value`: writable
// bits take the new value, clear-on-write bits clear where 1 (or 0) is
// written, every other bit keeps its content.
constexpr std::uint32_t masked_write(const Register& reg, std::uint32_t old, std::uint32_t value,
                                     std::uint32_t mask) {
  const std::uint32_t stored = reg.writable & mask;
  std::uint32_t next = (old & ~stored) | (value & stored);
  next &= ~(value & mask & reg.clear_on_one);
  next &= ~(~value & mask & reg.clear_on_zero);
  return next;
}

// A part of a block's address range that debuggers see as a peripheral of
// its own (the NVIC and the SCB are one block here).
struct Section {
  const char* name;
  std::uint32_t offset;  // from the block's base
  std::uint32_t size;
  const char* description;
};

}  // namespace sim
