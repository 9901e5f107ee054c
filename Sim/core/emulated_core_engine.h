// The emulated core's internals shared by its sources: the Unicorn engine
// with the hooks that lead into the core, and the constants of more than one
// concern. emulated_core.cpp is the engine glue (set-up, time, the hooks,
// running), emulated_core_memory.cpp the memory and the bus bridge (flash,
// RAM, peripheral accesses, watchpoints), emulated_core_exceptions.cpp
// exception entry and return, emulated_core_idle.cpp idle-loop detection.
#pragma once

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "emulated_core.h"

namespace sim {
namespace emulated {

constexpr std::uint32_t kThumbBit = 1u << 24;
constexpr std::uint32_t kIpsrMask = 0x1FFu;
constexpr std::uint32_t kFlagsMask = 0xF8000000u;  // N Z C V Q

inline std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace emulated

struct EmulatedCore::Engine {
  uc_engine* uc = nullptr;
  uc_hook code_hook = 0;
  uc_hook interrupt_hook = 0;
  uc_hook invalid_hook = 0;
  uc_hook ram_watch_hook = 0;  // only while a watchpoint lies in RAM

  ~Engine() {
    if (uc != nullptr) uc_close(uc);
  }

  std::uint32_t get(int reg) const {
    std::uint32_t value = 0;
    uc_reg_read(uc, reg, &value);
    return value;
  }
  void set(int reg, std::uint32_t value) { uc_reg_write(uc, reg, &value); }
  // Several registers in one call, in the order given: the engine's cost of
  // a call is twice that of a register, and exception entry and return and
  // the idle watch move many.
  template <std::size_t N>
  void get(const int (&regs)[N], std::uint32_t (&values)[N]) const {
    Batch<N> batch(regs, values);
    uc_reg_read_batch(uc, batch.ids, batch.ptrs, static_cast<int>(N));
  }
  template <std::size_t N>
  void set(const int (&regs)[N], std::uint32_t (&values)[N]) {
    Batch<N> batch(regs, values);
    uc_reg_write_batch(uc, batch.ids, batch.ptrs, static_cast<int>(N));
  }
  // The engine's form of a batch: the ids and where each value lives.
  template <std::size_t N>
  struct Batch {
    Batch(const int (&regs)[N], std::uint32_t (&values)[N]) {
      for (std::size_t i = 0; i < N; ++i) {
        ids[i] = regs[i];
        ptrs[i] = &values[i];
      }
    }
    int ids[N];
    void* ptrs[N];
  };

  static void code(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    static_cast<EmulatedCore*>(user)->on_code(static_cast<std::uint32_t>(address));
  }
  // An access the memory map refuses (nothing mapped there, or a write to
  // flash): what it was, for the fault's message; the engine then stops.
  static bool invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                      void* user) {
    static_cast<EmulatedCore*>(user)->on_invalid_access(
        type, static_cast<std::uint32_t>(address), static_cast<unsigned>(size));
    return false;
  }
  static void interrupt(uc_engine*, std::uint32_t number, void* user) {
    static_cast<EmulatedCore*>(user)->on_interrupt(number);
  }
  static void ram_access(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                         std::int64_t, void* user) {
    static_cast<EmulatedCore*>(user)->on_data_access(type == UC_MEM_WRITE,
                                                     static_cast<std::uint32_t>(address),
                                                     static_cast<unsigned>(size));
  }
  static std::uint64_t read_peripheral(uc_engine*, std::uint64_t offset, unsigned size,
                                       void* user) {
    return static_cast<EmulatedCore*>(user)->on_read(
        kPeripheralBase + static_cast<std::uint32_t>(offset), size);
  }
  static void write_peripheral(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                               void* user) {
    static_cast<EmulatedCore*>(user)->on_write(kPeripheralBase + static_cast<std::uint32_t>(offset),
                                               size, value);
  }
  static std::uint64_t read_system(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    return static_cast<EmulatedCore*>(user)->on_read(
        kSystemBase + static_cast<std::uint32_t>(offset), size);
  }
  static void write_system(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                           void* user) {
    static_cast<EmulatedCore*>(user)->on_write(kSystemBase + static_cast<std::uint32_t>(offset),
                                               size, value);
  }
};

}  // namespace sim
