/*
 * Builds the lookup from word offset to table index that read(), write() and find() use, loads the
 * reset values, and supplies default hooks that act like plain storage.
 */
#include "peripheral.h"

#include <algorithm>

namespace sim {

Peripheral::Peripheral(const char* name, std::uint32_t base, std::span<const Register> table)
    : name_(name),
      base_(base),
      table_(table),
      whole_{name, 0, 0, ""},
      sections_(&whole_, 1),
      values_(table.size()) {
  // One slot per word up to the highest offset: a last register at 0x24 gives 10 slots and 40
  // bytes. Gaps keep kNoSlot, so accesses there fail.
  std::uint32_t words = 0;
  for (const Register& reg : table_) words = std::max(words, reg.offset / 4 + 1);
  slot_.assign(words, kNoSlot);
  whole_.size = words * 4;
  for (std::size_t i = 0; i < table_.size(); ++i) {
    slot_[table_[i].offset / 4] = static_cast<std::uint8_t>(i);
    values_[i] = table_[i].reset;
  }
}

void Peripheral::reset() {
  for (std::size_t i = 0; i < table_.size(); ++i) values_[i] = table_[i].reset;
  on_reset();
}

std::uint32_t Peripheral::on_read(std::uint8_t index, bool) { return values_[index]; }

void Peripheral::on_write(std::uint8_t index, std::uint32_t, std::uint32_t next, std::uint32_t,
                          std::uint32_t) {
  values_[index] = next;
}

}  // namespace sim
