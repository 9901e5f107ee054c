#include "emulated_core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

// ---------------------------------------------------------------- local definitions

namespace {

constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1u;  // to a handler, main stack
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9u;   // to thread mode, main stack
constexpr std::uint32_t kExcReturnProcess = 0xFFFFFFFDu;  // to thread mode, process stack
constexpr std::uint32_t kFrameSize = 32;                  // r0-r3, r12, lr, pc, xPSR
constexpr std::uint32_t kStackAlignBit = 1u << 9;         // stacked xPSR: frame realigned
constexpr std::uint32_t kThumbBit = 1u << 24;
constexpr std::uint32_t kIpsrMask = 0x1FFu;
constexpr std::uint32_t kFlagsMask = 0xF8000000u;  // N Z C V Q
constexpr std::uint32_t kCcrStackAlign = 1u << 9;
constexpr std::uint32_t kScbVtor = 0xE000ED08u;
constexpr std::uint32_t kScbCcr = 0xE000ED14u;
constexpr std::uint32_t kSysTickVal = 0xE000E018u;  // counts every clock: no event marks its change

// Unicorn's interrupt numbers for the M profile (QEMU's EXCP_*).
constexpr std::uint32_t kExcpUndefined = 1;
constexpr std::uint32_t kExcpSupervisorCall = 2;
constexpr std::uint32_t kExcpBreakpoint = 7;
constexpr std::uint32_t kExcpExceptionExit = 8;

constexpr std::uint16_t kOpWfi = 0xBF30;
constexpr std::uint16_t kOpBkpt = 0xBE00;

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Instructions (by their first halfword) that can lower SP: PUSH, SUB SP
// (16- and 32-bit, immediate and register), STMDB/STR with write-back to SP,
// MOV SP / ADD SP, Rm.
bool may_lower_sp(std::uint16_t op) {
  return (op & 0xFE00u) == 0xB400u || (op & 0xFF80u) == 0xB080u || op == 0xE92Du || op == 0xF84Du ||
         (op & 0xFBEFu) == 0xF1ADu || (op & 0xFBFFu) == 0xF2ADu || (op & 0xFFEFu) == 0xEBADu ||
         (op & 0xFF87u) == 0x4685u || (op & 0xFF87u) == 0x4485u;
}

// Instructions that can lower the execution priority: CPSIE, MSR (PRIMASK,
// BASEPRI, FAULTMASK are special registers).
bool may_unmask(std::uint16_t op) { return (op & 0xFFECu) == 0xB660u || (op & 0xFFF0u) == 0xF380u; }

// The registers that make up the state of a loop's head (the PC is the head).
constexpr int kWatchedRegIds[] = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,     UC_ARM_REG_R3, UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,     UC_ARM_REG_R8, UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,    UC_ARM_REG_SP, UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI};

}  // namespace

// ---------------------------------------------------------------- the engine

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

// ---------------------------------------------------------------- set-up

bool EmulatedCore::fits(const ElfImage& image, std::string& error) {
  for (const ElfSegment& s : image.segments()) {
    const std::uint64_t end = std::uint64_t{s.address} + s.bytes.size();
    const bool in_flash = s.address >= kFlashBase && end <= std::uint64_t{kFlashBase} + kFlashSize;
    const bool in_ram = s.address >= kRamBase && end <= std::uint64_t{kRamBase} + kRamSize;
    if (!s.bytes.empty() && !in_flash && !in_ram) {
      error = "a segment at " + hex32(s.address) + " lies outside flash and RAM";
      return false;
    }
  }
  if (image.segments().empty()) {
    error = "nothing to load";
    return false;
  }
  return true;
}

EmulatedCore::EmulatedCore(Mcu& mcu, const ElfImage& image)
    : mcu_(mcu),
      sched_(mcu.scheduler()),
      nvic_(mcu.nvic()),
      image_(image),
      engine_(std::make_unique<Engine>()),
      flash_(new std::uint8_t[kFlashSize]),
      ram_(new std::uint8_t[kRamSize]) {
  std::memset(flash_.get(), 0xFF, kFlashSize);  // erased flash
  std::memset(ram_.get(), kRamFill, kRamSize);
  for (const ElfSegment& s : image.segments()) {
    if (s.bytes.empty()) continue;
    std::uint8_t* base = s.address >= kRamBase ? ram_.get() + (s.address - kRamBase)
                                               : flash_.get() + (s.address - kFlashBase);
    std::memcpy(base, s.bytes.data(), s.bytes.size());
  }
  // call() returns to a BKPT in the last word of flash.
  return_trap_ = kFlashBase + kFlashSize - 4;
  flash_[kFlashSize - 4] = kOpBkpt & 0xFF;
  flash_[kFlashSize - 3] = kOpBkpt >> 8;

  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) !=
      UC_ERR_OK) {
    throw std::runtime_error("the Unicorn engine cannot open an ARM M-profile core");
  }
  engine_->uc = uc;
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
  uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get());
  uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get());  // boot alias
  uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram_.get());
  uc_mmio_map(uc, kPeripheralBase, kPeripheralSize, &Engine::read_peripheral, this,
              &Engine::write_peripheral, this);
  uc_mmio_map(uc, kSystemBase, kSystemSize, &Engine::read_system, this, &Engine::write_system,
              this);
  uc_hook_add(uc, &engine_->code_hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Engine::code), this,
              1, 0);
  uc_hook_add(uc, &engine_->invalid_hook, UC_HOOK_MEM_INVALID,
              reinterpret_cast<void*>(&Engine::invalid), this, 1, 0);
  uc_hook_add(uc, &engine_->interrupt_hook, UC_HOOK_INTR,
              reinterpret_cast<void*>(&Engine::interrupt), this, 1, 0);

  // Reset: SP and PC from the vector table at the start of flash.
  initial_sp_ = read32(kFlashBase);
  lowest_sp_ = initial_sp_;
  engine_->set(UC_ARM_REG_SP, initial_sp_);
  engine_->set(UC_ARM_REG_XPSR, kThumbBit);
  engine_->set(UC_ARM_REG_LR, 0xFFFFFFFFu);
  pc_ = read32(kFlashBase + 4) & ~1u;
  for (const ElfSegment& s : image.segments()) {
    if (s.run_address >= kRamBase && s.run_address + s.memory_size == initial_sp_) {
      stack_size_ = s.memory_size;
    }
  }
  hz_ = mcu_.rcc().hclk_hz();
  base_time_ = sched_.now();
  // The RAM a polling loop is checked over: what the image occupies (data,
  // bss, stack), where all of a firmware's variables live.
  for (const ElfSegment& s : image.segments()) {
    if (s.run_address >= kRamBase && s.run_address - kRamBase < kRamSize) {
      const std::uint64_t end = std::uint64_t{s.run_address - kRamBase} + s.memory_size;
      watched_ram_ = std::max<std::uint32_t>(
          watched_ram_, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, kRamSize)));
    }
  }
  if (watched_ram_ == 0) watched_ram_ = kRamSize;
  watch_.ram.resize(watched_ram_);
}

EmulatedCore::~EmulatedCore() = default;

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

std::uint32_t EmulatedCore::reg(int n) const {
  static constexpr int kIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                   UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                   UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                   UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
  if (n == 15) return pc_;
  return engine_->get(kIds[n & 15]);
}

// ---------------------------------------------------------------- debugger

void EmulatedCore::set_reg(int n, std::uint32_t value) {
  static constexpr int kIds[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                   UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                   UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                   UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  if (n == 15) {
    pc_ = value & ~1u;
  } else if (n >= 0 && n < 15) {
    engine_->set(kIds[n], value);
  }
  reset_watch();  // a loop under watch no longer starts from what it noted
}

std::uint32_t EmulatedCore::xpsr() const {
  return (engine_->get(UC_ARM_REG_XPSR) & ~kIpsrMask) | static_cast<std::uint32_t>(ipsr_);
}

void EmulatedCore::set_xpsr(std::uint32_t value) {
  const std::uint32_t xpsr = engine_->get(UC_ARM_REG_XPSR);
  engine_->set(UC_ARM_REG_XPSR, (xpsr & ~kFlagsMask) | (value & kFlagsMask));
  reset_watch();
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

// ---------------------------------------------------------------- time

Time EmulatedCore::time_of(std::uint64_t cycle) const {
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(cycle - base_cycle_) * kSec / (hz_ == 0 ? 1 : hz_);
  return base_time_ + static_cast<Time>(ns);
}

std::uint64_t EmulatedCore::first_cycle_at(Time t) const {
  if (t == kNever) return ~std::uint64_t{0};
  if (t <= base_time_) return base_cycle_;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(t - base_time_) * hz_;
  return base_cycle_ + static_cast<std::uint64_t>((scaled + kSec - 1) / kSec);
}

std::uint64_t EmulatedCore::cycle_limit() const {
  Time horizon = std::min({sched_.next_event_time(), mcu_.systick().next_expiry(), stop_time_});
  std::uint64_t limit = first_cycle_at(horizon);
  if (!cycle_actions_.empty()) limit = std::min(limit, cycle_actions_.begin()->first);
  return limit;
}

void EmulatedCore::advance_to(Time t) {
  SysTick& systick = mcu_.systick();
  for (;;) {
    const Time event = sched_.next_event_time();
    const Time tick = systick.next_expiry();
    if (tick <= event) {
      if (tick > t) break;
      if (tick > sched_.now()) sched_.set_now(tick);
      systick.expire();
    } else {
      if (event > t) break;
      sched_.run_next(t);
    }
  }
  if (t > sched_.now()) sched_.set_now(t);
}

void EmulatedCore::rebase_clock() {
  const std::uint32_t hz = mcu_.rcc().hclk_hz();
  if (hz == hz_) return;
  base_time_ = time_of(cycles_);
  base_cycle_ = cycles_;
  hz_ = hz;
}

void EmulatedCore::catch_up() {
  advance_to(time_of(cycles_));
  rebase_clock();
  while (!cycle_actions_.empty() && cycle_actions_.begin()->first <= cycles_) {
    auto actions = std::move(cycle_actions_.begin()->second);
    cycle_actions_.erase(cycle_actions_.begin());
    for (auto& action : actions) action();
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
  if (watch_.phase == 2) {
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

// ---------------------------------------------------------------- the engine's hooks

void EmulatedCore::on_code(std::uint32_t address) {
  if (check_sp_) {
    check_sp_ = false;
    const std::uint32_t sp = engine_->get(UC_ARM_REG_SP);
    if (sp < lowest_sp_) lowest_sp_ = sp;
  }
  if (check_mask_) {
    check_mask_ = false;
    if (unmasked_pending()) limit_ = cycles_;
  }
  if (stepping_) {
    // A step halts before the instruction after the stepped one.
    if (executed_ != step_start_) halted_ = true;
  } else if (!breakpoints_.empty() && breakpoints_.count(address) != 0) {
    halted_ = true;
  }
  if (cycles_ >= limit_ || address == break_ || halted_) {
    if (address == break_) break_hit_ = true;
    uc_emu_stop(engine_->uc);
    return;
  }
  const std::uint16_t op = fetch16(address);
  if (may_lower_sp(op)) check_sp_ = true;
  if (watch_mask_ && may_unmask(op)) check_mask_ = true;
  if (op == kOpWfi) waiting_ = true;
  if (address <= last_address_) watch_backward(address);
  last_address_ = address;
  if (cycles_ >= limit_) {  // the watch found a dead loop
    uc_emu_stop(engine_->uc);
    return;
  }
  ++cycles_;
  ++executed_;
  if (waiting_) limit_ = cycles_;  // WFI: the core sleeps after it
}

void EmulatedCore::on_interrupt(std::uint32_t number) {
  switch (number) {
    case kExcpExceptionExit:
      interrupt_ = Interrupt::ExceptionReturn;
      break;
    case kExcpBreakpoint:
      interrupt_ = Interrupt::Breakpoint;
      break;
    case kExcpSupervisorCall:
      interrupt_ = Interrupt::SupervisorCall;
      break;
    default:
      interrupt_ = Interrupt::Other;
      break;
  }
  interrupt_number_ = number;
  uc_emu_stop(engine_->uc);
}

// ---------------------------------------------------------------- polling loops

void EmulatedCore::read_watched(std::uint32_t* out) const {
  static int ids[kWatchedRegs];
  static void* ptrs[kWatchedRegs];
  for (int i = 0; i < kWatchedRegs; ++i) {
    ids[i] = kWatchedRegIds[i];
    ptrs[i] = &out[i];
  }
  uc_reg_read_batch(engine_->uc, ids, ptrs, kWatchedRegs);
}

bool EmulatedCore::reads_stable() const {
  if (watch_.unstable) return false;
  for (const Watch::Read& r : watch_.reads) {
    const std::uint32_t aligned = r.address & ~3u;
    std::uint32_t now = mcu_.peek32(aligned) >> (8 * (r.address & 3u));
    if (r.size == 1) now &= 0xFFu;
    if (r.size == 2) now &= 0xFFFFu;
    if (now != r.value) return false;
  }
  return true;
}

// A fixed-point loop reading no peripheral that no exception can leave.
bool EmulatedCore::loop_is_dead() const {
  if (!watch_.reads.empty()) return false;
  const std::uint32_t primask = watch_.regs[16];
  if (primask & 1u) return true;
  if (engine_->get(UC_ARM_REG_FAULTMASK) & 1u) return true;
  if (ipsr_ >= Nvic::kNmi && ipsr_ <= Nvic::kUsageFault) return true;
  const ElfSymbol* s = image_.symbol_at(watch_.head);
  return s != nullptr && s->name == "Default_Handler";
}

// The PC went backwards: a loop may be running, `address` being its head.
void EmulatedCore::watch_backward(std::uint32_t address) {
  constexpr std::uint64_t kPatience = 2048;  // cycles to wait for the head to come round
  Watch& w = watch_;
  if (!w.quiet_heads.empty() &&
      std::find(w.quiet_heads.begin(), w.quiet_heads.end(), address) != w.quiet_heads.end()) {
    return;
  }
  if (w.phase != 0 && address != w.head) {
    if (cycles_ - w.head_cycle < kPatience) return;
    w.phase = 0;
  }
  if (w.phase == 0) {
    w.head = address;
    w.head_cycle = cycles_;
    read_watched(w.regs);
    w.phase = 1;
    return;
  }
  std::uint32_t regs[kWatchedRegs];
  read_watched(regs);
  if (std::memcmp(regs, w.regs, sizeof regs) != 0) {
    std::memcpy(w.regs, regs, sizeof regs);
    w.head_cycle = cycles_;
    w.phase = 1;
    return;
  }
  const bool iterated = w.phase == 2 && !w.wrote && reads_stable() &&
                        std::memcmp(w.ram.data(), ram_.get(), watched_ram_) == 0;
  if (!iterated) {
    // The next iteration starts from these registers and this RAM.
    std::memcpy(w.ram.data(), ram_.get(), watched_ram_);
    w.phase = 2;
    w.head_cycle = cycles_;
    w.iteration_start = cycles_;
    w.reads.clear();
    w.wrote = false;
    w.unstable = false;
    return;
  }
  // A fixed point: every further iteration repeats this one until an event.
  const std::uint64_t period = cycles_ - w.iteration_start;
  if (loop_is_dead()) {
    stop_.pc = address;
    const bool in_fault_handler = ipsr_ >= Nvic::kHardFault && ipsr_ <= Nvic::kUsageFault;
    end(in_fault_handler || !fault_.empty() ? CoreState::Faulted : CoreState::Stopped, fault_);
    limit_ = cycles_;
    return;
  }
  if (!idle_skip_ || stepping_) {
    // Stepping through: within this chunk (no event) and without an
    // exception (which resets the watch) this head stays what it is, so it
    // is not tested again meanwhile.
    w.phase = 0;
    w.quiet_heads.push_back(address);
    return;
  }
  if (period > 0 && limit_ > cycles_) {
    const std::uint64_t skipped = (limit_ - cycles_) / period * period;
    cycles_ += skipped;
  }
  w.head_cycle = cycles_;
  w.iteration_start = cycles_;
  w.reads.clear();
}

// ---------------------------------------------------------------- exceptions

int EmulatedCore::execution_priority() const {
  int priority = nvic_.active_priority();
  const std::uint32_t basepri = engine_->get(UC_ARM_REG_BASEPRI) & 0xFFu;
  if (basepri != 0) {
    priority = std::min(priority, nvic_.basepri_group(static_cast<std::uint8_t>(basepri)));
  }
  if (engine_->get(UC_ARM_REG_PRIMASK) & 1u) priority = std::min(priority, 0);
  if (engine_->get(UC_ARM_REG_FAULTMASK) & 1u) priority = std::min(priority, -1);
  return priority;
}

bool EmulatedCore::unmasked_pending() const {
  if (!nvic_.deliverable()) return false;
  int group = 0;
  const int exc = nvic_.most_urgent(group);
  return exc >= 0 && group < execution_priority();
}

void EmulatedCore::take_exceptions() {
  watch_mask_ = false;
  while (stop_.state == CoreState::Running && nvic_.deliverable()) {
    int group = 0;
    const int exc = nvic_.most_urgent(group);
    if (exc < 0) return;
    if (group >= execution_priority()) {
      // Held back by PRIMASK, BASEPRI or FAULTMASK: watch the instructions that change them.
      watch_mask_ = group < nvic_.active_priority();
      return;
    }
    enter(exc, false);
  }
}

void EmulatedCore::enter(int exc, bool tail_chained) {
  Engine& e = *engine_;
  waiting_ = false;
  reset_watch();
  if (!tail_chained) {
    const std::uint32_t sp = e.get(UC_ARM_REG_SP);
    const bool force_align = (mcu_.peek32(kScbCcr) & kCcrStackAlign) != 0;
    const std::uint32_t realign = force_align ? (sp & 4u) : 0u;
    const std::uint32_t frame = (sp - kFrameSize) & ~(force_align ? 4u : 0u);
    if (!in_ram(frame, kFrameSize)) {
      stop_.pc = pc_;
      end(CoreState::Faulted, "lockup: exception entry with the stack pointer at " + hex32(sp) +
                                  ", outside RAM (stack overflow)");
      return;
    }
    const std::uint32_t xpsr = e.get(UC_ARM_REG_XPSR);
    const std::uint32_t words[8] = {e.get(UC_ARM_REG_R0),
                                    e.get(UC_ARM_REG_R1),
                                    e.get(UC_ARM_REG_R2),
                                    e.get(UC_ARM_REG_R3),
                                    e.get(UC_ARM_REG_R12),
                                    e.get(UC_ARM_REG_LR),
                                    pc_,
                                    (xpsr & ~kStackAlignBit) | (realign ? kStackAlignBit : 0u)};
    std::memcpy(ram_.get() + (frame - kRamBase), words, sizeof words);
    e.set(UC_ARM_REG_SP, frame);
    if (frame < lowest_sp_) lowest_sp_ = frame;
    e.set(UC_ARM_REG_LR, ipsr_ == 0 ? kExcReturnThread : kExcReturnHandler);
  }
  nvic_.activate(exc);
  ipsr_ = exc;
  const std::uint32_t xpsr = e.get(UC_ARM_REG_XPSR);
  e.set(UC_ARM_REG_XPSR, (xpsr & kFlagsMask) | kThumbBit | static_cast<std::uint32_t>(exc));
  const std::uint32_t vtor = mcu_.peek32(kScbVtor);
  const std::uint32_t vector = read32(vtor + 4u * static_cast<std::uint32_t>(exc));
  cycles_ += tail_chained ? kTailChainCycles : kEntryCycles;
  if ((vector & 1u) == 0) {
    pc_ = vector;
    raise_fault("usage fault: vector " + std::to_string(exc) + " (" + hex32(vector) +
                ") is not a Thumb address");
    return;
  }
  pc_ = vector & ~1u;
}

void EmulatedCore::exception_return() {
  Engine& e = *engine_;
  const std::uint32_t exc_return = pc_ | 1u;
  if (ipsr_ == 0 || (exc_return != kExcReturnHandler && exc_return != kExcReturnThread)) {
    const std::string why = ipsr_ == 0 ? "a branch to " + hex32(exc_return) + " in thread mode"
                            : exc_return == kExcReturnProcess
                                ? "a return to the process stack, which this firmware never uses"
                                : "an invalid EXC_RETURN " + hex32(exc_return);
    pc_ = exc_return & ~1u;
    raise_fault("usage fault: " + why);
    return;
  }
  nvic_.complete(ipsr_);
  // What beats the priority of the context returned to is tail-chained:
  // the frame stays as it is.
  if (nvic_.deliverable()) {
    int group = 0;
    const int next = nvic_.most_urgent(group);
    if (next >= 0 && group < execution_priority()) {
      e.set(UC_ARM_REG_LR, exc_return);
      enter(next, true);
      return;
    }
  }
  const std::uint32_t sp = e.get(UC_ARM_REG_SP);
  if (!in_ram(sp, kFrameSize)) {
    stop_.pc = exc_return;
    end(CoreState::Faulted,
        "lockup: exception return with the stack pointer at " + hex32(sp) + ", outside RAM");
    return;
  }
  std::uint32_t words[8];
  std::memcpy(words, ram_.get() + (sp - kRamBase), sizeof words);
  const std::uint32_t xpsr = words[7];
  e.set(UC_ARM_REG_R0, words[0]);
  e.set(UC_ARM_REG_R1, words[1]);
  e.set(UC_ARM_REG_R2, words[2]);
  e.set(UC_ARM_REG_R3, words[3]);
  e.set(UC_ARM_REG_R12, words[4]);
  e.set(UC_ARM_REG_LR, words[5]);
  e.set(UC_ARM_REG_SP, sp + kFrameSize + ((xpsr & kStackAlignBit) ? 4u : 0u));
  e.set(UC_ARM_REG_XPSR, xpsr & ~kStackAlignBit);
  pc_ = words[6] & ~1u;
  ipsr_ = static_cast<int>(xpsr & kIpsrMask);
  const bool to_thread = exc_return == kExcReturnThread;
  if (to_thread != (ipsr_ == 0) || (xpsr & kThumbBit) == 0) {
    raise_fault("usage fault: the stacked xPSR " + hex32(xpsr) + " does not fit EXC_RETURN " +
                hex32(exc_return));
    return;
  }
  reset_watch();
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

// A fault the core raises: the configurable faults are not enabled by this
// firmware, so it escalates to HardFault, taken at once (from a HardFault
// or NMI handler: lockup).
void EmulatedCore::raise_fault(const std::string& what) {
  const std::string located = what + " at " + hex32(pc_) + " (" + image_.describe(pc_) + ")";
  if (fault_.empty()) fault_ = located;
  if (ipsr_ == Nvic::kHardFault || ipsr_ == Nvic::kNmi) {
    stop_.pc = pc_;
    end(CoreState::Faulted, "lockup: " + located);
    return;
  }
  nvic_.set_pending(Nvic::kHardFault);
  int group = 0;
  if (nvic_.most_urgent(group) == Nvic::kHardFault) {
    enter(Nvic::kHardFault, false);
  }
}

void EmulatedCore::end(CoreState state, const std::string& fault) {
  if (stop_.state != CoreState::Running) return;
  stop_.state = state;
  stop_.time = time_of(cycles_);
  stop_.where = image_.describe(stop_.pc);
  const ElfSymbol* s = image_.symbol_at(stop_.pc);
  if (s != nullptr) stop_.where = s->name;
  stop_.fault = fault;
}

// ---------------------------------------------------------------- running

void EmulatedCore::at_cycle(std::uint64_t cycle, std::function<void()> action) {
  cycle_actions_[cycle].push_back(std::move(action));
}

void EmulatedCore::execute_chunk() {
  Engine& e = *engine_;
  limit_ = cycle_limit();
  watch_.quiet_heads.clear();
  interrupt_ = Interrupt::None;
  bus_fault_.clear();
  invalid_access_.clear();
  last_address_ = 0;
  const uc_err err = uc_emu_start(e.uc, pc_ | 1u, 0xFFFFFFFFull, 0, 0);
  pc_ = e.get(UC_ARM_REG_PC);
  if (stop_.state != CoreState::Running) return;
  if (!bus_fault_.empty()) {
    // The access was not made; the instruction stands at the PC again.
    --cycles_;
    --executed_;
    raise_fault(bus_fault_);
    return;
  }
  if (err != UC_ERR_OK) {
    std::string what;
    switch (err) {
      case UC_ERR_READ_UNMAPPED:
      case UC_ERR_READ_PROT:
      case UC_ERR_WRITE_UNMAPPED:
      case UC_ERR_WRITE_PROT:
      case UC_ERR_FETCH_UNMAPPED:
      case UC_ERR_FETCH_PROT:
        what = invalid_access_.empty() ? std::string("bus fault: ") + uc_strerror(err)
                                       : invalid_access_;
        break;
      case UC_ERR_INSN_INVALID:
        what = "usage fault: undefined instruction";
        break;
      default:
        what = std::string("fault: ") + uc_strerror(err);
        break;
    }
    raise_fault(what);
    return;
  }
  switch (interrupt_) {
    case Interrupt::None:
      break;
    case Interrupt::ExceptionReturn:
      exception_return();
      break;
    case Interrupt::Breakpoint:
      if (pc_ == return_trap_ && ipsr_ == 0) {
        call_returned_ = true;
      } else if (debugger_attached_) {
        halted_ = true;
      } else {
        raise_fault("debug event: BKPT with no debugger attached");
      }
      break;
    case Interrupt::SupervisorCall:
      nvic_.set_pending(Nvic::kSvCall);
      break;
    case Interrupt::Other:
      raise_fault(interrupt_number_ == kExcpUndefined
                      ? "usage fault: undefined instruction"
                      : "fault: processor exception " + std::to_string(interrupt_number_));
      break;
  }
}

CoreState EmulatedCore::run_until(Time t) {
  stop_time_ = t;
  halted_ = false;
  reset_requested_ = false;
  watch_hit_.reset();
  while (stop_.state == CoreState::Running && !reset_requested_) {
    catch_up();
    // Halted for the debugger: before the next instruction and before any
    // exception due there, which is taken when the core resumes.
    if (halted_) {
      stepping_ = false;
      break;
    }
    // A step keeps interrupts masked, so that it stays in its context (a
    // debugger stepping over a breakpoint does not land in a handler).
    if (!stepping_) take_exceptions();
    if (stop_.state != CoreState::Running || break_hit_ || call_returned_ || reset_requested_) break;
    if (time_of(cycles_) >= t) break;
    if (waiting_) {
      // Asleep: any pending exception above the current priority wakes the
      // core, even one PRIMASK holds back.
      int group = 0;
      const int exc = nvic_.deliverable() ? nvic_.most_urgent(group) : -1;
      if (exc >= 0 && group < nvic_.active_priority()) {
        waiting_ = false;
        continue;
      }
      cycles_ = std::max(cycles_, std::min(cycle_limit(), first_cycle_at(t)));
      continue;
    }
    execute_chunk();
  }
  if (stop_.state != CoreState::Running && sched_.now() < t) advance_to(t);
  return stop_.state;
}

bool EmulatedCore::run_to(std::uint32_t address, Time limit) {
  if (pc_ == address) return true;
  break_ = address;
  break_hit_ = false;
  run_until(limit);
  break_ = 0xFFFFFFFFu;
  const bool hit = break_hit_;
  break_hit_ = false;
  return hit;
}

std::optional<std::uint32_t> EmulatedCore::call(std::uint32_t address,
                                                const std::vector<std::uint32_t>& args,
                                                Time limit) {
  Engine& e = *engine_;
  static constexpr int kSaved[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                   UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                   UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                   UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};
  std::uint32_t saved[std::size(kSaved)];
  for (std::size_t i = 0; i < std::size(kSaved); ++i) saved[i] = e.get(kSaved[i]);
  const std::uint32_t saved_pc = pc_;
  for (std::size_t i = 0; i < args.size() && i < 4; ++i) e.set(kSaved[i], args[i]);
  e.set(UC_ARM_REG_LR, return_trap_ | 1u);
  pc_ = address & ~1u;
  call_returned_ = false;
  run_until(limit);
  const bool returned = call_returned_;
  call_returned_ = false;
  const std::uint32_t result = e.get(UC_ARM_REG_R0);
  if (!returned) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kSaved); ++i) e.set(kSaved[i], saved[i]);
  pc_ = saved_pc;
  return result;
}

}  // namespace sim
