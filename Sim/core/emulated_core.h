// The emulated core: the ARM image itself (the ELF file that is flashed)
// executed by an emulated Cortex-M3 (the Unicorn engine) whose bus accesses
// in the peripheral range (0x40000000..0x4002FFFF) and the system control
// space (0xE000E000..0xE000EFFF) reach the register-level MCU model. Flash
// (512 KiB at 0x08000000, aliased at 0) and RAM (64 KiB at 0x20000000) are
// the core's own memory.
//
// Unicorn executes instructions; this class is the rest of the core:
//  - exceptions as ARMv7-M describes them: entry stacks the 8-word frame
//    (r0-r3, r12, lr, return address, xPSR) aligned to 8 bytes (xPSR bit 9
//    records the alignment word), puts EXC_RETURN in LR (0xFFFFFFF9 from
//    thread mode, 0xFFFFFFF1 from a handler), sets IPSR and jumps to the
//    vector at VTOR; a branch to EXC_RETURN in handler mode completes the
//    exception, tail-chains to the next one the NVIC offers or unstacks.
//    Priorities, pending and active state come from the NVIC model; PRIMASK,
//    FAULTMASK and BASEPRI are the emulated core's own registers;
//  - time: one cycle per executed instruction at HCLK (the RCC's), 12 cycles
//    per exception entry (6 when tail-chained); peripherals, the SysTick,
//    the chip and the air share the scheduler's virtual time. The core runs
//    in chunks that end at the next scheduled event, so an event lands
//    between the same two instructions in every run, and each bus access
//    carries the exact time of its instruction;
//  - idle skip: a loop whose iteration leaves registers and RAM (the part the
//    image occupies: data, bss and stack) as they were,
//    wrote nothing to a peripheral and read peripheral registers that still
//    hold the values it read is a fixed point: nothing can change before the
//    next event, so whole iterations are skipped up to it. The cycle count
//    and everything the firmware does are the same with and without it;
//  - stops: a fixed-point loop that reads no peripheral and that no
//    exception can leave (PRIMASK set, a fault handler, the default handler)
//    ends the run as stopped; a fault (an access outside flash, RAM and the
//    modelled peripherals, an undefined instruction, a bad exception return)
//    is raised as a HardFault, and the run ends as faulted when the handler
//    stops (or at once on a lockup);
//  - the lowest stack pointer of the run;
//  - a debugger's view (Sim/core/gdb_server.h): breakpoints checked before
//    each instruction, a step of one instruction, the registers and the
//    memory without bus side effects. While halted the core runs nothing,
//    so virtual time stands still. With no breakpoint set and no step the
//    core runs exactly as without a debugger.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core_engine.h"
#include "core_stop.h"
#include "elf_image.h"
#include "mcu.h"
#include "scheduler.h"

namespace sim {

class EmulatedCore : public CoreEngine {
 public:
  static constexpr std::uint32_t kFlashBase = 0x08000000u;
  static constexpr std::uint32_t kFlashSize = 512u * 1024u;
  static constexpr std::uint32_t kRamBase = 0x20000000u;
  static constexpr std::uint32_t kRamSize = 64u * 1024u;
  static constexpr std::uint32_t kPeripheralBase = 0x40000000u;
  static constexpr std::uint32_t kPeripheralSize = 0x30000u;
  static constexpr std::uint32_t kSystemBase = 0xE000E000u;
  static constexpr std::uint32_t kSystemSize = 0x1000u;
  static constexpr std::uint32_t kEntryCycles = 12;  // Cortex-M3 exception latency
  static constexpr std::uint32_t kTailChainCycles = 6;
  // RAM content at power-up (anything; a pattern that start-up code must overwrite).
  static constexpr std::uint8_t kRamFill = 0xA5;

  // Whether the image's loadable segments all lie in flash or RAM (the
  // reason in `error` if not). Check before constructing a core with it.
  static bool fits(const ElfImage& image, std::string& error);
  // The image's loadable segments go to flash and RAM; the core is reset
  // (SP from vector 0, PC from vector 1). The image must outlive the core.
  EmulatedCore(Mcu& mcu, const ElfImage& image);
  ~EmulatedCore();
  EmulatedCore(const EmulatedCore&) = delete;
  EmulatedCore& operator=(const EmulatedCore&) = delete;

  const ElfImage& image() const { return image_; }

  // ------------------------------------------------------------ running
  // Runs the firmware until virtual time `t` (the first instruction that
  // would start at or after it is not executed), until it stops or faults.
  // Once stopped, time still advances to `t` with the core halted.
  // A store of the firmware that requests a system reset (SCB AIRCR
  // SYSRESETREQ) ends the run after its instruction, with reset_requested()
  // set until the next run: whoever owns the core carries the reset out
  // (Testbed::reset_board) and runs a new core from the vector table.
  CoreState run_until(Time t);
  bool reset_requested() const { return reset_requested_; }
  CoreState state() const { return stop_.state; }
  const CoreStop& stop() const { return stop_; }

  // Cycles since reset (executed instructions, skipped iterations, exception entries).
  std::uint64_t cycles() const { return cycles_; }
  // Instructions the emulator executed (without the skipped ones).
  std::uint64_t executed() const { return executed_; }
  // Idle skip on (the default) or off; either way the run is the same.
  void set_idle_skip(bool on) { idle_skip_ = on; }

  // Stack: the initial SP (vector 0), the lowest SP seen, and the size of
  // the stack region (the RAM segment that ends at the initial SP; 0 if none).
  std::uint32_t initial_sp() const { return initial_sp_; }
  std::uint32_t lowest_sp() const { return lowest_sp_; }
  std::uint32_t stack_size() const { return stack_size_; }
  std::uint32_t peak_stack() const { return initial_sp_ - lowest_sp_; }

  // ------------------------------------------------------------ several boards
  // Until when the core is known to do nothing but spin in a loop that the
  // idle skip has proven a fixed point: its last chunk ended in such a loop
  // (no write since), nothing is pending in its NVIC, no debugger, step or
  // cycle action is set, and the loop's peripheral reads still give what
  // they gave. Then nothing can change before the next scheduled event or
  // SysTick expiry, which this returns; now() otherwise.
  Time idle_until() const {
    if (!parkable()) return now();
    return horizon();
  }
  // When the core idles (idle_until) past the end of run_until(t), advances
  // it by the whole iterations of its loop that fit before that end, without
  // executing an instruction, and returns true: the core then stands exactly
  // where the run would have been at that cycle, less than an iteration short
  // of the end, and its time with it. A run_until(t) afterwards ends as the
  // run would have, provided nothing reached the core meanwhile (a pending
  // exception, a changed register, an event). False, with nothing done,
  // otherwise.
  bool park_until(Time t);
  // As run_until(t), but a run that ends in such a loop may end less than
  // an iteration short of `t`, at the point of the loop where the core's
  // next event or SysTick expiry will find it, whole iterations before it
  // (park_until's argument): parked() then holds. A later run goes on from
  // there by whole iterations up to its own end, without executing them
  // when nothing reached the core meanwhile, and takes that event without
  // entering the engine again; a run_until brings it to `t` exactly.
  // executed() counts the instructions that runs ending exactly at their
  // ends would have executed, so the count is the same either way.
  CoreState run_until_or_park(Time t);
  bool parked() const { return standing_; }

  // ------------------------------------------------------------ tests
  // Runs `action` when the cycle count reaches `cycle`, before that
  // cycle's instruction (an interrupt that arrives between two instructions).
  void at_cycle(std::uint64_t cycle, std::function<void()> action);
  // Runs until the PC reaches `address` (thread mode or not); false if the
  // time limit came first or the core stopped.
  bool run_to(std::uint32_t address, Time limit);
  // Calls the image's function at `address` with up to four arguments from
  // where the core stands (thread mode, on its stack), as a call from the
  // main loop would; interrupts are taken meanwhile. Returns r0, or nullopt
  // when the time limit came first or the core stopped. The core's registers
  // are restored afterwards; memory keeps what the function did.
  std::optional<std::uint32_t> call(std::uint32_t address, const std::vector<std::uint32_t>& args,
                                    Time limit);
  // General registers r0..r15 (r13 SP, r15 the next instruction).
  std::uint32_t reg(int n) const;
  // The core's memory (flash or RAM), without bus side effects.
  std::uint32_t read32(std::uint32_t address) const;
  void write32(std::uint32_t address, std::uint32_t value);
  void write(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
  std::uint8_t* ram() { return ram_.get(); }

  // ------------------------------------------------------------ debugger
  // A breakpoint halts the core before the instruction at `address`
  // executes; run_until returns there with halted() set. The instruction
  // at the PC when the core resumes halts it again: step over it first.
  void set_breakpoint(std::uint32_t address) { breakpoints_.insert(address & ~1u); }
  void clear_breakpoint(std::uint32_t address) { breakpoints_.erase(address & ~1u); }
  void clear_breakpoints() { breakpoints_.clear(); }
  bool has_breakpoint(std::uint32_t address) const {
    return breakpoints_.count(address & ~1u) != 0;
  }
  // With a debugger attached a BKPT instruction halts the core (at the
  // BKPT); without one it is a fault, as on silicon. Detaching drops a step
  // not yet done.
  void set_debugger_attached(bool attached) {
    debugger_attached_ = attached;
    if (!attached) stepping_ = false;
  }
  // The next run_until executes the instruction at the PC and halts before
  // the next one; a run that reaches its time first (the core asleep after
  // a WFI) keeps the step for the following one. The step takes no pending
  // exception (as a probe masks interrupts while it steps), so a debugger
  // stepping over a breakpoint stays where it is; the exception is taken
  // when the core runs on. Events due meanwhile run.
  void request_step() {
    stepping_ = true;
    step_start_ = executed_;
  }
  // Whether the last run_until ended with the core halted for the debugger
  // (a breakpoint, the end of a step, a BKPT) rather than at its time.
  bool halted() const { return halted_; }
  // Registers r0..r15 as reg() numbers them; writing r15 moves the PC.
  void set_reg(int n, std::uint32_t value);
  // xPSR: the flags and execution state of the engine, IPSR the exception
  // being handled. A write changes the flags (N Z C V Q) only.
  std::uint32_t xpsr() const;
  void set_xpsr(std::uint32_t value);
  // Memory as a debugger sees it: flash (and its alias at 0) and RAM from
  // the core's memory, peripheral and system registers read without side
  // effects (Mcu::peek). Returns the bytes read from `address` on, up to the
  // first address that has nothing readable.
  std::size_t debug_read(std::uint32_t address, std::uint8_t* out, std::size_t size) const;
  // Writes flash or RAM; false (nothing written) anywhere else.
  bool debug_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

  // Watchpoints: the firmware's loads and stores that touch a watched range
  // of RAM or of the peripheral and system registers halt the core after
  // the accessing instruction, as the Cortex-M3's DWT comparators do (the
  // PC is the next instruction; a store has reached its register). They
  // are checked where the accesses reach RAM and the peripheral models, so
  // a watched register is read and written exactly as without the watch.
  // Four at a time, the DWT's number, so that a session that works here
  // works on the board; each covers any range in RAM or the peripheral or
  // system space. The exception entry's own stacking is not watched.
  enum class WatchKind : std::uint8_t { Write, Read, Access };
  struct WatchHit {
    WatchKind kind;          // of the watchpoint that matched
    std::uint32_t address;   // the first watched byte the access touched
  };
  static constexpr std::size_t kMaxWatchpoints = 4;
  // False when all four are in use, the range is empty or lies outside RAM
  // and the peripheral and system spaces.
  bool set_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length);
  // False when no such watchpoint was set.
  bool clear_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length);
  void clear_watchpoints();
  // The debugger's breakpoints and watchpoints of the core `before` a
  // system reset (the debug unit is not reset with the system).
  void keep_debug_state(const EmulatedCore& before);
  // The watchpoint that halted the last run_until (with halted()), if one did.
  const std::optional<WatchHit>& watch_hit() const { return watch_hit_; }

 private:
  struct Engine;
  friend struct Engine;
  enum class Interrupt : std::uint8_t { None, ExceptionReturn, Breakpoint, SupervisorCall, Other };

  // Time of the instruction that starts at `cycle`; first cycle starting at or after `t`.
  Time time_of(std::uint64_t cycle) const;
  std::uint64_t first_cycle_at(Time t) const;
  std::uint64_t cycle_limit() const;
  void catch_up();  // events and SysTick expiries up to the current cycle
  void rebase_clock();
  void begin_chunk();
  void execute_chunk();
  // PRIMASK, BASEPRI and FAULTMASK, the engine's registers.
  Masks masks() const;
  // Their values as the engine holds them (in that order), read from it
  // again only after an instruction that may change them (CPS, MSR) ran:
  // nothing else does, and a read costs as much as a guest instruction.
  const std::uint32_t* mask_regs() const;
  void take_exceptions();
  void enter(int exc, bool tail_chained);
  void exception_return();
  bool return_in_engine();
  void raise_fault(const std::string& what);
  void end(CoreState state, const std::string& fault);
  bool unmasked_pending() const;

  // The engine's hooks.
  void on_code(std::uint32_t address);
  [[gnu::noinline]] void on_code_due(std::uint32_t address);
  [[gnu::noinline]] void on_code_marked(std::uint32_t address, std::uint16_t op);
  // The instruction at `address` is about to run: it counts.
  void count_instruction(std::uint32_t address) {
    last_address_ = address;
    ++cycles_;
    ++executed_;
    if (waiting_) limit_ = cycles_;  // WFI: the core sleeps after it
  }
  [[gnu::noinline]] bool code_checks(std::uint32_t address);
  [[gnu::noinline]] bool went_backward(std::uint32_t address);
  std::uint64_t on_read(std::uint32_t address, unsigned size);
  void on_write(std::uint32_t address, unsigned size, std::uint64_t value);
  void on_interrupt(std::uint32_t number);
  void on_invalid_access(int type, std::uint32_t address, unsigned size);
  void on_data_access(bool write, std::uint32_t address, unsigned size);
  void update_ram_watch_hook();
  void bus_time();
  void after_access();
  std::uint16_t fetch16(std::uint32_t address) const;
  void note_it_block(std::uint32_t address, std::uint16_t op);
  bool in_it_block(std::uint32_t address) const { return address > it_start_ && address < it_end_; }
  bool in_ram(std::uint32_t address, std::uint32_t size) const {
    return address >= kRamBase && address - kRamBase <= kRamSize - size;
  }

  // Polling-loop detection (see the file comment).
  // The registers that make up the state of a loop's head (the PC is the
  // head), by their places in Watch::regs.
  enum WatchedReg : int {
    kWatchR0 = 0,  // r0..r12 in order
    kWatchSp = 13,
    kWatchLr,
    kWatchXpsr,
    kWatchPrimask,
    kWatchBasepri,
    kWatchedRegs  // how many
  };
  enum class WatchPhase : std::uint8_t {
    NoHead,     // no loop head under watch
    HeadNoted,  // `head` under watch, nothing noted (an exception cut the iteration)
    Iterating,  // an iteration from the noted registers and RAM is under test
  };
  struct Watch {
    WatchPhase phase = WatchPhase::NoHead;
    std::uint32_t head = 0;
    std::uint64_t head_cycle = 0;
    std::uint64_t iteration_start = 0;
    std::uint32_t regs[kWatchedRegs] = {};
    std::vector<std::uint8_t> ram;
    struct Read {
      std::uint32_t address;
      unsigned size;
      std::uint32_t value;
    };
    std::vector<Read> reads;
    bool wrote = false;
    bool unstable = false;                   // read a register that changes without an event
    bool confirmed = false;  // the iteration started from the previous arrival's registers
    mutable std::uint32_t named_head = 0xFFFFFFFFu;  // the head whose symbol was looked up
    mutable bool head_in_default_handler = false;
    std::vector<std::uint32_t> quiet_heads;  // known fixed points, when not skipping
    // Set by a skip: the proven loop's period and the reads of a whole iteration.
    bool proven = false;
    std::uint64_t period = 0;
    std::vector<Read> loop_reads;
    bool it_block = false;       // the iteration under test holds an IT instruction
    bool loop_it_block = false;  // the proven loop does
  };
  bool parkable() const {
    const Watch& w = watch_;
    return w.proven && !w.wrote && !w.unstable && idle_skip_ && !waiting_ &&
           stop_.state == CoreState::Running && !stepping_ && !halted_ && breakpoints_.empty() &&
           watchpoints_.empty() && cycle_actions_.empty() && break_ == 0xFFFFFFFFu &&
           cycles_ - w.iteration_start < w.period && !nvic_.deliverable() && loop_stable();
  }
  bool loop_stable() const;
  std::uint64_t stand_until(std::uint32_t pc, std::uint64_t limit, bool parkable_known) const;
  void stand(std::uint32_t head, std::uint64_t period, std::uint64_t due);
  void settle_stand();
  bool resume_standing();
  void watch_backward(std::uint32_t address);
  void read_watched(std::uint32_t (&out)[kWatchedRegs]) const;
  bool reads_stable() const;
  bool loop_is_dead() const;
  void reset_watch() {
    watch_.phase = WatchPhase::NoHead;
    watch_.proven = false;
    standing_ = false;
    watch_.quiet_heads.clear();
  }
  void interrupt_watch();

  const ElfImage& image_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<std::uint8_t[]> flash_;
  std::unique_ptr<std::uint8_t[]> ram_;

  // Time base: cycle `base_cycle_` started at `base_time_`, HCLK since then `hz_`.
  std::uint64_t cycles_ = 0;
  std::uint64_t executed_ = 0;
  std::uint64_t base_cycle_ = 0;
  Time base_time_ = 0;
  std::uint32_t hz_ = 0;

  std::uint32_t pc_ = 0;  // next instruction
  int ipsr_ = 0;          // exception number being handled (0 thread mode)
  std::uint32_t initial_sp_ = 0, lowest_sp_ = 0, stack_size_ = 0;
  std::uint32_t return_trap_ = 0;  // a BKPT where call() returns
  std::uint32_t watched_ram_ = 0;  // bytes from the RAM's start a loop's iteration is checked over

  // Per chunk.
  std::uint64_t limit_ = 0;  // first cycle not to start in this chunk
  std::uint32_t last_address_ = 0;
  std::uint32_t it_start_ = 0, it_end_ = 0;  // the last IT instruction and the end of its block
  bool check_sp_ = false;    // the last instruction may have lowered SP
  bool watch_mask_ = false;  // an exception waits for PRIMASK/BASEPRI/FAULTMASK
  bool check_mask_ = false;  // the last instruction may have changed them
  mutable std::uint32_t mask_regs_[3] = {};  // mask_regs()
  mutable bool masks_known_ = false;
  bool waiting_ = false;     // WFI: asleep until an exception can be taken
  Interrupt interrupt_ = Interrupt::None;
  bool pc_settled_ = false;  // the engine stopped with pc_ already where the core goes on
  std::uint32_t interrupt_number_ = 0;
  std::string bus_fault_;
  std::string invalid_access_;  // an access the memory map refused, described
  std::uint32_t break_ = 0xFFFFFFFFu;
  bool break_hit_ = false;
  bool call_returned_ = false;
  Time stop_time_ = kNever;
  bool idle_skip_ = true;
  bool may_park_ = false;  // in run_until_or_park
  // Standing in a proven loop short of the last run's end (run_until_or_park):
  // where (the PC, the cycles since the iteration's start; no write to the
  // core's memory from outside since), and
  // where a run ending exactly at its end would stand instead, with the
  // cycles from there to the next arrival at the head whose test it would
  // execute (the count of executed instructions follows that run).
  bool standing_ = false;
  std::uint32_t stand_pc_ = 0;
  std::uint64_t stand_phase_ = 0;
  std::uint64_t stand_target_ = 0;  // the cycle the run that stood was to stop at
  bool stand_new_ = false;          // the run that stood has not looked at where it stopped
  bool stand_disturbed_ = false;    // flash or RAM written from outside since (write)
  std::uint64_t shadow_at_ = 0;
  std::uint64_t shadow_to_head_ = 0;
  // Debugger.
  std::set<std::uint32_t> breakpoints_;
  bool debugger_attached_ = false;
  bool stepping_ = false;
  std::uint64_t step_start_ = 0;  // executed_ when the step began
  bool halted_ = false;
  bool reset_requested_ = false;  // the last run ended at a system reset request
  struct Watchpoint {
    WatchKind kind;
    std::uint32_t address;
    std::uint32_t length;
  };
  std::vector<Watchpoint> watchpoints_;
  std::optional<WatchHit> watch_hit_;
  Watch watch_;
  std::map<std::uint64_t, std::vector<std::function<void()>>> cycle_actions_;
  std::string fault_;  // the first fault raised
  CoreStop stop_;
};

}  // namespace sim
