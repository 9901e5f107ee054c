// The emulated core's engine glue: set-up, the registers, virtual time, the
// engine's code and interrupt hooks, and the run loop.
#include "emulated_core_engine.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

// ---------------------------------------------------------------- local definitions

namespace {

using emulated::hex32;
using emulated::kFlagsMask;
using emulated::kIpsrMask;
using emulated::kThumbBit;

// Unicorn's interrupt numbers for the M profile (QEMU's EXCP_*).
constexpr std::uint32_t kExcpUndefined = 1;
constexpr std::uint32_t kExcpSupervisorCall = 2;
constexpr std::uint32_t kExcpBreakpoint = 7;
constexpr std::uint32_t kExcpExceptionExit = 8;

constexpr std::uint16_t kOpWfi = 0xBF30;
constexpr std::uint16_t kOpBkpt = 0xBE00;

// Instructions (by their first halfword) that can lower SP: PUSH, SUB SP
// (16- and 32-bit, immediate and register), STMDB/STR with write-back to SP,
// MOV SP / ADD SP, Rm.
constexpr bool may_lower_sp(std::uint16_t op) {
  return (op & 0xFE00u) == 0xB400u || (op & 0xFF80u) == 0xB080u || op == 0xE92Du || op == 0xF84Du ||
         (op & 0xFBEFu) == 0xF1ADu || (op & 0xFBFFu) == 0xF2ADu || (op & 0xFFEFu) == 0xEBADu ||
         (op & 0xFF87u) == 0x4685u || (op & 0xFF87u) == 0x4485u;
}

// Instructions that can lower the execution priority: CPSIE, MSR (PRIMASK,
// BASEPRI, FAULTMASK are special registers).
constexpr bool may_unmask(std::uint16_t op) {
  return (op & 0xFFECu) == 0xB660u || (op & 0xFFF0u) == 0xF380u;
}

// What the code hook watches for, by an instruction's first halfword: one
// table look-up per instruction instead of the compares above.
constexpr std::uint8_t kLowersSp = 1u << 0;
constexpr std::uint8_t kUnmasks = 1u << 1;
constexpr std::uint8_t kWaits = 1u << 2;  // WFI
constexpr std::uint8_t kStartsItBlock = 1u << 3;
constexpr bool is_it(std::uint16_t op) { return (op & 0xFF00u) == 0xBF00u && (op & 0x000Fu) != 0; }
struct OpKinds {
  std::uint8_t of[0x10000];
  constexpr OpKinds() : of{} {
    for (std::uint32_t op = 0; op < 0x10000u; ++op) {
      const auto h = static_cast<std::uint16_t>(op);
      of[op] = static_cast<std::uint8_t>((may_lower_sp(h) ? kLowersSp : 0) |
                                         (may_unmask(h) ? kUnmasks : 0) |
                                         (h == kOpWfi ? kWaits : 0) |
                                         (is_it(h) ? kStartsItBlock : 0));
    }
  }
};
constexpr OpKinds kOpKinds;


}  // namespace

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
    : CoreEngine(mcu),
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

// ---------------------------------------------------------------- time

Time EmulatedCore::time_of(std::uint64_t cycle) const {
  return base_time_ + time_of_cycles(cycle - base_cycle_, hz_ == 0 ? 1 : hz_);
}

std::uint64_t EmulatedCore::first_cycle_at(Time t) const {
  if (t == kNever) return ~std::uint64_t{0};
  if (t <= base_time_) return base_cycle_;
  return base_cycle_ + cycles_covering(t - base_time_, hz_);
}

std::uint64_t EmulatedCore::cycle_limit() const {
  std::uint64_t limit = first_cycle_at(std::min(horizon(), stop_time_));
  if (!cycle_actions_.empty()) limit = std::min(limit, cycle_actions_.begin()->first);
  return limit;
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

// ---------------------------------------------------------------- the engine's hooks

// Before every instruction. The common case (nothing due, an instruction of
// no kind the core watches, the PC gone forward) makes no call, so that it
// needs no stack frame: it runs once per guest instruction. The other cases
// go on out of line.
void EmulatedCore::on_code(std::uint32_t address) {
  if (__builtin_expect((check_sp_ | check_mask_ | stepping_ | halted_) || !breakpoints_.empty() ||
                           address == break_ || cycles_ >= limit_,
                       0)) {
    return on_code_due(address);
  }
  const std::uint16_t op = fetch16(address);
  if (__builtin_expect(kOpKinds.of[op] != 0 || address <= last_address_, 0)) {
    return on_code_marked(address, op);
  }
  count_instruction(address);
}

// Something may be due before the instruction (see code_checks).
void EmulatedCore::on_code_due(std::uint32_t address) {
  if (code_checks(address)) return;
  on_code_marked(address, fetch16(address));
}

// An instruction of a kind the core watches, or one the PC went back to.
void EmulatedCore::on_code_marked(std::uint32_t address, std::uint16_t op) {
  const std::uint8_t kind = kOpKinds.of[op];
  if (kind != 0) {
    if (kind & kLowersSp) check_sp_ = true;
    if ((kind & kUnmasks) && watch_mask_) check_mask_ = true;
    if (kind & kWaits) waiting_ = true;
    if (kind & kStartsItBlock) note_it_block(address, op);
  }
  if (address <= last_address_ && went_backward(address)) return;
  if (kind & kUnmasks) masks_known_ = false;  // as the instruction leaves them
  count_instruction(address);
}

// What comes due before an instruction: the lowest SP after one that may
// have lowered it, an exception unmasked by the last one, a step's end, a
// breakpoint, the chunk's end. True when the core stops before it.
bool EmulatedCore::code_checks(std::uint32_t address) {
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
  // Inside an IT block the chunk runs on to the block's end: the engine
  // resumes a block it stopped in without the block's conditions.
  if ((cycles_ >= limit_ && !in_it_block(address)) || address == break_ || halted_) {
    if (address == break_) break_hit_ = true;
    uc_emu_stop(engine_->uc);
    return true;
  }
  return false;
}

// The PC went backwards: the idle watch looks at the loop; true when the
// core stops before the instruction (the watch found a dead loop).
bool EmulatedCore::went_backward(std::uint32_t address) {
  watch_backward(address);
  if (cycles_ < limit_ || in_it_block(address)) return false;
  last_address_ = address;
  uc_emu_stop(engine_->uc);
  return true;
}

// An IT instruction at `address`: the one to four instructions it makes
// conditional follow it (their number from the mask's lowest set bit).
void EmulatedCore::note_it_block(std::uint32_t address, std::uint16_t op) {
  watch_.it_block = true;
  const int count = 4 - __builtin_ctz(op & 0x000Fu);
  std::uint32_t end = address + 2;
  for (int i = 0; i < count; ++i) {
    end += (fetch16(end) >> 11) >= 0x1Du ? 4u : 2u;  // 0b11101, 0b11110, 0b11111: 32-bit
  }
  it_start_ = address;
  it_end_ = end;
}

void EmulatedCore::on_interrupt(std::uint32_t number) {
  if (number == kExcpExceptionExit && return_in_engine()) return;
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

// ---------------------------------------------------------------- running

void EmulatedCore::at_cycle(std::uint64_t cycle, std::function<void()> action) {
  cycle_actions_[cycle].push_back(std::move(action));
}

// What a chunk starts from: its limit, and nothing noted of the last one.
void EmulatedCore::begin_chunk() {
  limit_ = cycle_limit();
  watch_.quiet_heads.clear();
  interrupt_ = Interrupt::None;
  bus_fault_.clear();
  invalid_access_.clear();
  last_address_ = 0;
}

void EmulatedCore::execute_chunk() {
  Engine& e = *engine_;
  begin_chunk();
  const uc_err err = uc_emu_start(e.uc, pc_ | 1u, 0xFFFFFFFFull, 0, 0);
  if (!pc_settled_) pc_ = e.get(UC_ARM_REG_PC);
  pc_settled_ = false;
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
    if (standing_) {
      if (!resume_standing()) break;
      continue;  // events due where it went on to, then the rest of the run
    }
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
    if (stand_new_) settle_stand();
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
