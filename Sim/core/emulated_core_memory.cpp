// The emulated core's memory and bus bridge: flash and RAM, the peripheral
// and system accesses that reach the MCU model, the accesses the memory map
// refuses, and the debugger's memory view and watchpoints.
#include "emulated_core_engine.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

using emulated::hex32;

constexpr std::uint32_t kSysTickVal = 0xE000E018u;  // counts every clock: no event marks its change

}  // namespace

// ---------------------------------------------------------------- memory

std::uint32_t EmulatedCore::read32(std::uint32_t address) const {
  const std::uint8_t* p = nullptr;
  if (address >= kFlashBase && address - kFlashBase <= kFlashSize - 4) {
    p = flash_.get() + (address - kFlashBase);
  } else if (address <= kFlashSize - 4) {
    p = flash_.get() + address;
  } else if (in_ram(address, 4)) {
    p = ram_.get() + (address - kRamBase);
  } else {
    return 0;
  }
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

void EmulatedCore::write32(std::uint32_t address, std::uint32_t value) {
  write(address, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                  static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

void EmulatedCore::write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  const auto size = static_cast<std::uint32_t>(bytes.size());
  stand_disturbed_ = true;  // a core standing in a loop runs on from where it stands
  if (in_ram(address, size)) {
    std::memcpy(ram_.get() + (address - kRamBase), bytes.data(), size);
  } else if (address >= kFlashBase && address - kFlashBase <= kFlashSize - size) {
    std::memcpy(flash_.get() + (address - kFlashBase), bytes.data(), size);
    uc_ctl_remove_cache(engine_->uc, address, address + size);  // code may have changed
  }
}

std::uint16_t EmulatedCore::fetch16(std::uint32_t address) const {
  const std::uint8_t* p = nullptr;
  if (address - kFlashBase < kFlashSize - 1) {
    p = flash_.get() + (address - kFlashBase);
  } else if (address < kFlashSize - 1) {
    p = flash_.get() + address;
  } else if (address - kRamBase < kRamSize - 1) {
    p = ram_.get() + (address - kRamBase);
  } else {
    return 0;
  }
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}


std::size_t EmulatedCore::debug_read(std::uint32_t address, std::uint8_t* out,
                                     std::size_t size) const {
  for (std::size_t i = 0; i < size; ++i) {
    const auto a = static_cast<std::uint32_t>(address + i);
    if (a - kFlashBase < kFlashSize) {
      out[i] = flash_[a - kFlashBase];
    } else if (a < kFlashSize) {
      out[i] = flash_[a];
    } else if (in_ram(a, 1)) {
      out[i] = ram_[a - kRamBase];
    } else {
      std::uint32_t word = 0;
      if (!mcu_.peek(a & ~3u, word)) return i;
      out[i] = static_cast<std::uint8_t>(word >> (8 * (a & 3u)));
    }
  }
  return size;
}

bool EmulatedCore::debug_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  const auto size = static_cast<std::uint32_t>(bytes.size());
  const bool in_flash =
      address >= kFlashBase && size <= kFlashSize && address - kFlashBase <= kFlashSize - size;
  if (size == 0 || size > kRamSize || (!in_flash && !in_ram(address, size))) return false;
  write(address, bytes);
  reset_watch();
  return true;
}

// ---------------------------------------------------------------- watchpoints

void EmulatedCore::keep_debug_state(const EmulatedCore& before) {
  breakpoints_ = before.breakpoints_;
  watchpoints_ = before.watchpoints_;
  debugger_attached_ = before.debugger_attached_;
  update_ram_watch_hook();
}

bool EmulatedCore::set_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
  const std::uint64_t end = std::uint64_t{address} + length;
  const auto within = [&](std::uint32_t base, std::uint32_t size) {
    return address >= base && end <= std::uint64_t{base} + size;
  };
  if (length == 0 || watchpoints_.size() >= kMaxWatchpoints ||
      !(within(kRamBase, kRamSize) || within(kPeripheralBase, kPeripheralSize) ||
        within(kSystemBase, kSystemSize))) {
    return false;
  }
  watchpoints_.push_back({kind, address, length});
  update_ram_watch_hook();
  return true;
}

bool EmulatedCore::clear_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
  const auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
    return w.kind == kind && w.address == address && w.length == length;
  });
  if (it == watchpoints_.end()) return false;
  watchpoints_.erase(it);
  update_ram_watch_hook();
  return true;
}

void EmulatedCore::clear_watchpoints() {
  watchpoints_.clear();
  update_ram_watch_hook();
}

// RAM is the engine's own memory: its accesses are seen through a memory
// hook, there only while a watchpoint lies in RAM (none costs nothing).
void EmulatedCore::update_ram_watch_hook() {
  const bool wanted = std::any_of(watchpoints_.begin(), watchpoints_.end(),
                                  [](const Watchpoint& w) { return w.address >= kRamBase &&
                                                                   w.address - kRamBase < kRamSize; });
  Engine& e = *engine_;
  if (wanted == (e.ram_watch_hook != 0)) return;
  if (wanted) {
    uc_hook_add(e.uc, &e.ram_watch_hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void*>(&Engine::ram_access), this, kRamBase,
                kRamBase + kRamSize - 1);
  } else {
    uc_hook_del(e.uc, e.ram_watch_hook);
    e.ram_watch_hook = 0;
  }
  // The engine builds the hook's calls into the code it translates: what
  // it translated before goes (the code in flash, its alias and RAM).
  uc_ctl_remove_cache(e.uc, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(e.uc, 0, kFlashSize);
  uc_ctl_remove_cache(e.uc, kRamBase, kRamBase + kRamSize);
}

// A load or store of the firmware: a watchpoint it touches halts the core
// before the next instruction.
void EmulatedCore::on_data_access(bool write, std::uint32_t address, unsigned size) {
  if (watch_hit_) return;  // the first hit of the instruction is the one reported
  for (const Watchpoint& w : watchpoints_) {
    const bool kind_matches = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
    const std::uint64_t end = std::uint64_t{address} + size;
    if (!kind_matches || end <= w.address || address >= std::uint64_t{w.address} + w.length) {
      continue;
    }
    watch_hit_ = WatchHit{w.kind, std::max(address, w.address)};
    halted_ = true;
    return;
  }
}

// ---------------------------------------------------------------- the bus

void EmulatedCore::bus_time() {
  // The access belongs to the instruction that started at cycle cycles_ - 1.
  const Time t = time_of(cycles_ - 1);
  if (t > sched_.now()) sched_.set_now(t);
}

void EmulatedCore::after_access() {
  rebase_clock();
  // The access may have scheduled an earlier event, or made an exception
  // pending or enabled: the chunk ends before the next instruction if so.
  limit_ = std::min(limit_, cycle_limit());
  if (nvic_.deliverable()) limit_ = std::min(limit_, cycles_);
}

std::uint64_t EmulatedCore::on_read(std::uint32_t address, unsigned size) {
  if (!mcu_.mapped(address)) {
    bus_fault_ = "bus fault: read of " + hex32(address) + ", where nothing is mapped";
    uc_emu_stop(engine_->uc);  // the access is not made: the faulting instruction stays the PC
    return 0;
  }
  bus_time();
  const std::uint32_t aligned = address & ~3u;
  const std::uint32_t shift = 8 * (address & 3u);
  std::uint32_t value = 0;
  if (size == 1) {
    value = mcu_.read8(address);
  } else {
    value = mcu_.read32(aligned) >> shift;
    if (size == 2) value &= 0xFFFFu;
  }
  if (watch_.phase == WatchPhase::Iterating) {
    watch_.reads.push_back({address, size, value});
    if (aligned == kSysTickVal) watch_.unstable = true;
  }
  if (!watchpoints_.empty()) on_data_access(false, address, size);
  after_access();
  return value;
}

void EmulatedCore::on_write(std::uint32_t address, unsigned size, std::uint64_t value) {
  if (!mcu_.mapped(address)) {
    bus_fault_ = "bus fault: write to " + hex32(address) + ", where nothing is mapped";
    uc_emu_stop(engine_->uc);
    return;
  }
  bus_time();
  watch_.wrote = true;
  const auto v = static_cast<std::uint32_t>(value);
  if (size == 1) {
    mcu_.write8(address, static_cast<std::uint8_t>(v));
  } else if (size == 2) {
    mcu_.write16(address, static_cast<std::uint16_t>(v));
  } else {
    mcu_.write32(address, v);
  }
  if (!watchpoints_.empty()) on_data_access(true, address, size);
  after_access();
  // A system reset request: no instruction after the requesting store runs.
  if (mcu_.take_reset_request()) {
    reset_requested_ = true;
    limit_ = cycles_;
  }
}

void EmulatedCore::on_invalid_access(int type, std::uint32_t address, unsigned size) {
  std::string access;
  std::string region;
  switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      invalid_access_ = "bus fault: an instruction fetch from " + hex32(address) +
                        ", outside flash and RAM";
      return;
    case UC_MEM_WRITE_UNMAPPED:
    case UC_MEM_WRITE_PROT:
      access = "write to";
      region = "outside RAM and the peripherals";
      break;
    default:
      access = "read of";
      region = "outside flash, RAM and the peripherals";
      break;
  }
  invalid_access_ = "bus fault: a " + std::to_string(size) + "-byte " + access + " " +
                    hex32(address) + ", " + region + ", by the instruction";
}

}  // namespace sim
