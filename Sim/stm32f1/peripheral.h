// A block of memory-mapped registers of the STM32F103xE, seen from the bus:
// word reads and byte-lane writes at offsets from the block's base. Each
// block is written from the reference manual's register description and
// knows nothing of the software that drives it.
//
// A block is its register table (register_table.h): the table gives every
// register's reset value, the bits a write stores, the bits cleared by
// writing 1 (or 0), the names for warnings and the debugger's view, and
// reads without side effects. Only registers with side effects (data
// registers, flags cleared by a read sequence, control bits that start an
// action, values computed from the block's state) have hooks, the block's
// own code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "register_table.h"

namespace sim {

class Peripheral {
 public:
  // `table` must outlive the block (a static table).
  Peripheral(const char* name, std::uint32_t base, std::span<const Register> table);
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  const char* name() const { return name_; }
  std::uint32_t base() const { return base_; }
  std::span<const Register> registers() const { return table_; }
  // The parts of the block's range that debuggers see as peripherals: the
  // whole block under its name unless the block says otherwise.
  std::span<const Section> sections() const { return sections_; }
  // The register at byte offset `offset` (word-aligned), or nullptr.
  const Register* find(std::uint32_t offset) const {
    const std::uint32_t word = offset >> 2;
    if (word >= slot_.size() || slot_[word] == kNoSlot) return nullptr;
    return &table_[slot_[word]];
  }

  // The register at word offset `offset`. `peek` reads without the side
  // effects a read has on the hardware (flags cleared by reading). Returns
  // false for an offset the block does not implement.
  bool read(std::uint32_t offset, bool peek, std::uint32_t& value) {
    const std::uint32_t word = offset >> 2;
    if (word >= slot_.size() || slot_[word] == kNoSlot) return false;
    const std::uint8_t index = slot_[word];
    value = (table_[index].hooks & kReadHook) ? on_read(index, peek) : values_[index];
    return true;
  }
  // Writes the bytes of `mask` (0x000000FF, 0x0000FF00, ... or 0xFFFFFFFF)
  // of the register at `offset`; `value` holds them in their lanes. The
  // table's writable bits take the new value, its write-1-to-clear (and
  // write-0-to-clear) bits clear, the rest keep theirs; a register with a
  // write hook then sees the old and the new content. Returns false for an
  // offset the block does not implement.
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
    const std::uint32_t word = offset >> 2;
    if (word >= slot_.size() || slot_[word] == kNoSlot) return false;
    const std::uint8_t index = slot_[word];
    const Register& reg = table_[index];
    const std::uint32_t old = values_[index];
    std::uint32_t next = masked_write(reg, old, value, mask);
    if (reg.hooks & kWriteHook) {
      on_write(index, old, next, value & mask, mask);
    } else {
      values_[index] = next;
    }
    return true;
  }

  // Every register back to its reset value, then the block's own state
  // (a system reset).
  void reset();

 protected:
  static constexpr std::uint8_t kNoSlot = 0xFF;

  // Content of the register at table index `index` as stored.
  std::uint32_t& stored(std::uint8_t index) { return values_[index]; }
  std::uint32_t stored(std::uint8_t index) const { return values_[index]; }

  // Hooks of the registers that have them. A read hook returns the
  // register's content (with its side effects unless `peek`); a write hook
  // gets the content before the write, the content the table's masks give
  // (`next`, its to store), and the written bytes; it stores what it decides.
  virtual std::uint32_t on_read(std::uint8_t index, bool peek);
  virtual void on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next,
                        std::uint32_t value, std::uint32_t mask);
  // The block's state beyond its registers, after a reset of the registers.
  virtual void on_reset() {}
  // Splits the block into named parts for debuggers (`sections` static).
  void set_sections(std::span<const Section> sections) { sections_ = sections; }

 private:
  const char* name_;
  std::uint32_t base_;
  std::span<const Register> table_;
  Section whole_;
  std::span<const Section> sections_;
  std::vector<std::uint8_t> slot_;  // word offset -> table index
  std::vector<std::uint32_t> values_;
};

// Merges a byte-lane write into a register's content.
constexpr std::uint32_t merge_lanes(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  return (old & ~mask) | (value & mask);
}

}  // namespace sim
