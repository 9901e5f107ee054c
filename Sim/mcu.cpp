/*
 * Models the microcontroller in virtual time: interrupt controller, SysTick, clock tree, GPIO,
 * EXTI, SPI and USART. advance_to() carries the clock forward through scheduler events and SysTick
 * expiries in time order. These only mark requests in the pending masks; take_interrupts() then
 * runs the handlers as nested calls, with deliverable_ as its quick test. Pin changes from
 * firmware, chip models and tests meet in refresh_pin() and go on through pin_changed() to chip
 * selects, listeners and EXTI, which may pend an interrupt in turn.
 */
#include "mcu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

// ---------------------------------------------------------------- local definitions

namespace {

// Numbers as in the Cortex-M vector table, used directly as indexes into vectors_, group_ and
// active_; device interrupts follow from kSystemExceptions on.
constexpr int kNmiException = 2;
constexpr int kHardFaultException = 3;
constexpr int kUsageFaultException = 6;
constexpr int kSysTickException = 15;
constexpr int kThreadPriority = 256;  // execution priority with nothing active

// __NOP iterations with interrupts masked (or in a fault handler) after which
// the core counts as halted: longer than any deliberate masked delay.
constexpr std::uint32_t kHaltSpins = 10000;
// __NOP iterations at one site, with nothing else, after which the loop is a
// wait for an interrupt rather than a counted delay.
constexpr std::uint32_t kNopSpinJump = 1000;

constexpr std::uint32_t kGpioBases[kPortCount] = {GPIOA_BASE, GPIOB_BASE, GPIOC_BASE, GPIOD_BASE,
                                                  GPIOE_BASE, GPIOF_BASE, GPIOG_BASE};

bool is_output_mode(std::uint32_t mode) {
  const std::uint32_t kind = mode & 0x3u;
  return kind == 0x1u || kind == 0x2u;  // general-purpose or alternate-function output
}

bool is_af_mode(std::uint32_t mode) { return (mode & 0x3u) == 0x2u; }

}  // namespace

// The pointer is only compared as an address, never read through. An address that is no port's
// base gives -1.
int port_index(const GPIO_TypeDef* gpio) {
  const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(gpio));
  for (int i = 0; i < kPortCount; ++i) {
    if (kGpioBases[i] == address) return i;
  }
  return -1;
}

// Numbers start at 1 and index the bus records directly; 0 stands for an unknown peripheral.
int spi_index(const SPI_TypeDef* spi) {
  const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(spi));
  if (address == SPI1_BASE) return 1;
  if (address == SPI2_BASE) return 2;
  return 0;
}

int usart_index(const USART_TypeDef* usart) {
  const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(usart));
  if (address == USART1_BASE) return 1;
  if (address == USART2_BASE) return 2;
  return 0;
}

std::string pin_name(Port port, int pin) {
  return std::string("P") + static_cast<char>('A' + static_cast<int>(port)) + std::to_string(pin);
}

// group_ caches what take_interrupts() compares, so it must be filled before any exception is
// weighed, with the fixed values of NMI and HardFault among them.
Mcu::Mcu(Scheduler& scheduler) : sched_(scheduler) {
  for (int exc = 0; exc < kExceptionCount; ++exc) recompute_group(exc);
}

Mcu::~Mcu() {
  // Only the instance that is current clears the pointer, so destroying another one leaves the
  // current one in place.
  if (current_ == this) current_ = nullptr;
}

// Entries past `count` stay null: enter() still takes such an exception, with its time cost, but
// calls nothing.
void Mcu::set_vector_table(const Handler* table, int count, Handler default_handler) {
  vectors_.fill(nullptr);
  for (int i = 0; i < count && i < kExceptionCount; ++i) vectors_[i] = table[i];
  default_handler_ = default_handler;
}

void Mcu::warn(const std::string& text) {
  // Each text is reported once, so a firmware loop that repeats a mistake does not flood the
  // output.
  if (std::find(warnings_.begin(), warnings_.end(), text) != warnings_.end()) return;
  warnings_.push_back(text);
  std::fprintf(stderr, "vboard warning: %s\n", text.c_str());
}

// ---------------------------------------------------------------- execution

void Mcu::advance_to(Time t) {
  // Handles the earlier of the next SysTick expiry and the next event until both lie past `t`; on
  // a tie the expiry goes first. With a tick at 1000, the following one at 2000, an event at 1500
  // and `t` 1200, the clock stops at 1000 for the expiry and is then set to 1200.
  for (;;) {
    const Time event = sched_.next_event_time();
    const Time tick = next_tick_;
    if (tick <= event) {
      if (tick > t) break;
      sched_.set_now(tick);
      systick_expire();
    } else {
      if (event > t) break;
      sched_.run_next(t);
    }
  }
  // The clock never goes back: a `t` already passed changes nothing.
  if (t > sched_.now()) sched_.set_now(t);
}

void Mcu::nop_point(const void* site) {
  if (primask_ || fatal_context()) {
    // Nothing can take the core out of a masked spin but a fault, so time
    // goes in small steps here rather than in jumps.
    if (++nop_spin_ >= kHaltSpins) {
      halt(primask_ ? "endless loop with interrupts disabled" : "endless loop in a fault handler");
    }
    poll_count_ = 0;
    advance(kNopCost);
    return;
  }
  // A counted __NOP delay stays exact; a spin that lasts is a wait for an
  // interrupt and may jump like any other polling loop.
  poll_count_ = 0;
  // The first call from a new site sets the count to 0, so calls 2 to 1000 in a row still cost
  // kNopCost each and the 1001st is the first to jump.
  if (site == nop_site_ && ++nop_spin_ >= kNopSpinJump) {
    nop_spin_ = kNopSpinJump;  // still spinning at the next call: jump again
    idle_jump();
    return;
  }
  if (site != nop_site_) {
    nop_site_ = site;
    nop_spin_ = 0;
  }
  advance(kNopCost);
}

// Moves time to the nearer of horizon() and the stop time, but by at least kCallCost, so a polling
// loop makes progress even when something is due right now. Interrupts are taken before the stop
// callback gets its turn.
void Mcu::idle_jump() {
  poll_count_ = 0;
  Time target = std::min(horizon(), stop_);
  const Time earliest = sched_.now() + kCallCost;
  if (target == kNever) target = earliest;  // nothing will ever happen: ordinary pace
  if (target < earliest) target = earliest;
  advance_to(target);
  if (deliverable_) take_interrupts();
  if (sched_.now() >= stop_) maybe_stop();
}

// One hop towards `until`, at most to the next thing that can happen, so the caller can test its
// condition again after each. Unlike idle_jump() it has no smallest step: with something due now,
// the clock may stay where it is.
void Mcu::wait_step(Time until) {
  poll_count_ = 0;
  Time target = std::min({until, horizon(), stop_});
  if (target == kNever) target = sched_.now() + kCallCost;  // nothing will ever happen
  if (target < sched_.now()) target = sched_.now();
  advance_to(target);
  if (deliverable_) take_interrupts();
  if (sched_.now() >= stop_) maybe_stop();
}

// Goes from event to event rather than straight to `until`, so that each interrupt is taken at its
// own time. The horizon is read anew each round, as handlers use time and may schedule more.
void Mcu::idle_until(Time until) {
  for (;;) {
    if (deliverable_) take_interrupts();
    const Time next = horizon();
    // Something due exactly at `until` is still handled here.
    if (next > until) break;
    advance_to(next);
  }
  // A handler may already have carried the clock past `until`.
  if (until > sched_.now()) advance_to(until);
  if (deliverable_) take_interrupts();
}

void Mcu::set_stop(Time stop_time, std::function<void()> on_stop) {
  stop_ = stop_time;
  on_stop_ = std::move(on_stop);
}

void Mcu::maybe_stop() {
  // Without a callback the stop time still limits the hops of idle_jump() and wait_step().
  if (on_stop_) on_stop_();
}

// halted_ is set before the callback so that take_interrupts() starts no further handler. The
// callback must leave without returning here; if it returns, or none is set, the process is
// aborted.
void Mcu::halt(const std::string& reason) {
  halted_ = true;
  halt_reason_ = reason;
  if (on_halt_) on_halt_();
  // The firmware can never continue from here and the caller cannot unwind.
  std::fprintf(stderr,
               "vboard: the virtual core halted (%s) while called directly from the test; "
               "run such code with Board::start() to observe the halt\n",
               reason.c_str());
  std::abort();
}

// Judges the innermost active exception only: numbers 2 to 6, from NMI to UsageFault, or one whose
// vector is the default handler.
bool Mcu::fatal_context() const {
  if (active_stack_.empty()) return false;
  const int exc = active_stack_.back();
  if (exc >= kNmiException && exc <= kUsageFaultException) return true;
  // The null test matters: with no default handler set, every empty vector would otherwise compare
  // equal to it.
  return default_handler_ != nullptr && vectors_[exc] == default_handler_;
}

// ---------------------------------------------------------------- NVIC and core

void Mcu::recompute_group(int exc) {
  // A lower number is more urgent. The negative values put NMI and HardFault ahead of every
  // configurable exception, whose group is 0 at the least.
  if (exc == kNmiException) {
    group_[exc] = -2;
  } else if (exc == kHardFaultException) {
    group_[exc] = -1;
  } else {
    // The low prigroup + 1 bits are the subpriority and are shifted out: priority byte 0xA0 with
    // grouping 4 gives 0xA0 >> 5 = 5. Grouping 7 leaves no group bits, so all share group 0.
    group_[exc] = prigroup_ >= 7 ? 0 : prio_byte_[exc] >> (prigroup_ + 1);
  }
}

void Mcu::set_priority_grouping(std::uint32_t prigroup) {
  prigroup_ = prigroup & 0x7u;
  for (int exc = 0; exc < kExceptionCount; ++exc) recompute_group(exc);
}

void Mcu::set_priority_byte(IRQn_Type irqn, std::uint8_t value) {
  const int exc = exception_number(irqn);
  if (exc <= kHardFaultException || exc >= kExceptionCount) return;  // fixed priorities
  // Only the upper NVIC_PRIO_BITS bits exist: with four of them the mask is 0xF0, and a written
  // 0x5F reads back as 0x50.
  const std::uint8_t implemented = static_cast<std::uint8_t>(0xFFu << (8 - NVIC_PRIO_BITS));
  prio_byte_[exc] = value & implemented;
  recompute_group(exc);
}

std::uint8_t Mcu::priority_byte(IRQn_Type irqn) const { return prio_byte_[exception_number(irqn)]; }

int Mcu::group_priority(IRQn_Type irqn) const { return group_[exception_number(irqn)]; }

// Negative numbers are system exceptions, which have no enable bit here. A request pended while
// disabled was kept and becomes deliverable now.
void Mcu::enable_irq(IRQn_Type irqn) {
  if (irqn < 0) return;
  dev_enabled_ |= std::uint64_t{1} << irqn;
  update_deliverable();
}

void Mcu::disable_irq(IRQn_Type irqn) {
  if (irqn < 0) return;
  dev_enabled_ &= ~(std::uint64_t{1} << irqn);
  update_deliverable();
}

bool Mcu::irq_enabled(IRQn_Type irqn) const { return irqn >= 0 && ((dev_enabled_ >> irqn) & 1u); }

// Device requests sit at the bit of their IRQ number, system ones at the bit of their exception
// number: SysTick, IRQ -1, is bit 15.
void Mcu::set_pending(IRQn_Type irqn) {
  if (irqn >= 0) {
    dev_pending_ |= std::uint64_t{1} << irqn;
  } else {
    sys_pending_ |= static_cast<std::uint16_t>(1u << exception_number(irqn));
  }
  update_deliverable();
}

void Mcu::clear_pending(IRQn_Type irqn) {
  if (irqn >= 0) {
    dev_pending_ &= ~(std::uint64_t{1} << irqn);
  } else {
    sys_pending_ &= static_cast<std::uint16_t>(~(1u << exception_number(irqn)));
  }
  update_deliverable();
}

bool Mcu::pending(IRQn_Type irqn) const {
  if (irqn >= 0) return (dev_pending_ >> irqn) & 1u;
  return (sys_pending_ >> exception_number(irqn)) & 1u;
}

bool Mcu::active(IRQn_Type irqn) const { return active_[exception_number(irqn)]; }

// PRIMASK raises the level to 0, which holds back all configurable exceptions but not NMI (-2) or
// HardFault (-1).
int Mcu::execution_priority() const {
  const int base = primask_ ? 0 : kThreadPriority;
  return active_priority_.empty() ? base : std::min(base, active_priority_.back());
}

// Must follow each change of the pending or enable masks. It ignores priorities, so true means
// only that take_interrupts() has something to weigh.
void Mcu::update_deliverable() {
  deliverable_ = sys_pending_ != 0 || (dev_pending_ & dev_enabled_) != 0;
}

// Takes the request with the lowest group number, then looks again, since a handler may pend or
// enable others. Of equal groups the lower exception number wins, because the comparison is strict
// and the scan goes upwards: IRQ 6 runs before IRQ 23.
void Mcu::take_interrupts() {
  while (deliverable_ && !halted_) {
    int best = -1;
    int best_group = kThreadPriority + 1;
    for (unsigned sys = sys_pending_; sys != 0; sys &= sys - 1) {
      const int exc = __builtin_ctz(sys);
      if (group_[exc] < best_group) {
        best = exc;
        best_group = group_[exc];
      }
    }
    std::uint64_t candidates = dev_pending_ & dev_enabled_;
    while (candidates != 0) {
      const int irq = __builtin_ctzll(candidates);
      candidates &= candidates - 1;
      const int exc = kSystemExceptions + irq;
      if (group_[exc] < best_group) {
        best = exc;
        best_group = group_[exc];
      }
    }
    // An equal group does not preempt: the request stays pending until the running handler has
    // returned.
    if (best < 0 || best_group >= execution_priority()) return;
    enter(best);
  }
}

void Mcu::enter(int exc) {
  // The request is cleared before the handler runs, so one raised meanwhile is kept and runs the
  // handler again.
  if (exc < kSystemExceptions) {
    sys_pending_ &= static_cast<std::uint16_t>(~(1u << exc));
  } else {
    dev_pending_ &= ~(std::uint64_t{1} << (exc - kSystemExceptions));
  }
  active_[exc] = true;
  // Taking the minimum keeps the last entry the most urgent level of the whole nest, which is why
  // execution_priority() need look at no other.
  active_priority_.push_back(
      active_priority_.empty() ? group_[exc] : std::min(active_priority_.back(), group_[exc]));
  active_stack_.push_back(exc);
  ++taken_[exc];
  poll_count_ = 0;
  update_deliverable();
  // The entry time passes with the exception already active. Events that fall into it can pend
  // requests, but none is taken before the handler has begun.
  advance_to(sched_.now() + kIrqEntryCost);

  const Handler handler = vectors_[exc];
  if (handler != nullptr) handler();

  active_stack_.pop_back();
  active_priority_.pop_back();
  active_[exc] = false;
  poll_count_ = 0;
  // An EXTI request is a level: still asserted after the handler, it pends again.
  if (exc >= kSystemExceptions && exti_level(exc)) {
    dev_pending_ |= std::uint64_t{1} << (exc - kSystemExceptions);
  }
  update_deliverable();
}

// ---------------------------------------------------------------- SysTick

bool Mcu::systick_start(std::uint32_t reload_ticks) {
  // The counter has 24 bits and holds the reload minus one, so 1 to 16777216 ticks are valid. Zero
  // is tested first, as the subtraction would wrap. A refused call leaves a running timer as it
  // was.
  if (reload_ticks == 0 || reload_ticks - 1 > 0xFFFFFFu) return false;
  systick_on_ = true;
  systick_reload_ = reload_ticks;
  update_period();
  next_tick_ = sched_.now() + systick_period_;
  return true;
}

void Mcu::systick_stop() {
  // An expiry that is already pending stays so and is still delivered.
  systick_on_ = false;
  next_tick_ = kNever;
}

// To be called after every clock change. The expiry already set keeps its time; the new period
// counts from there on.
void Mcu::update_period() {
  if (!systick_on_) return;
  const std::uint64_t hz = hclk_hz();
  // Rounded to the nearest unit: at 72 MHz, 72000 ticks are 1000000 ns and a single tick is 14 ns.
  // The minimum of 1 keeps advance_to() from expiring forever at one instant.
  systick_period_ = std::max<Time>(1, (std::uint64_t{systick_reload_} * kSec + hz / 2) / hz);
}

void Mcu::systick_expire() {
  ++systick_expiries_;
  // Counted from the due time, not from the present, so the ticks do not drift.
  next_tick_ += systick_period_;
  sys_pending_ |= static_cast<std::uint16_t>(1u << kSysTickException);
  deliverable_ = true;
}

// ---------------------------------------------------------------- RCC

void Mcu::set_hse(bool on, bool bypass) {
  if (on) {
    if (clk_.hse_on) return;
    clk_.hse_on = true;
    clk_.hse_bypass = bypass;
    // Otherwise no event is scheduled: the oscillator is on but does not become ready, as with a
    // dead crystal.
    if (crystal_starts_ || bypass) {
      hse_event_ = sched_.after(kHseStartupTime, [this] {
        hse_event_ = 0;
        clk_.hse_ready = true;
        // A PLL switched on before its source ran has been waiting; calling set_pll() again starts
        // its lock time now.
        if (clk_.pll_on && clk_.pll_src_hse && !clk_.pll_ready && pll_event_ == 0) set_pll(true);
      });
    }
    return;
  }
  const bool in_use =
      clk_.sysclk == SysclkSource::Hse || (clk_.sysclk == SysclkSource::Pll && clk_.pll_src_hse);
  if (in_use) return;  // the hardware keeps a clock source in use running
  clk_.hse_on = false;
  clk_.hse_ready = false;
  // A start-up still under way must be cancelled, or its event would later report a stopped
  // oscillator as ready.
  if (hse_event_ != 0) sched_.cancel(hse_event_);
  hse_event_ = 0;
}

void Mcu::set_hse_prediv2(bool div2) {
  // The PLL's inputs are frozen while it is on; the write is dropped without a warning, as in
  // set_pll_config().
  if (!clk_.pll_on) clk_.hse_prediv2 = div2;
}

void Mcu::set_pll(bool on) {
  if (on) {
    clk_.pll_on = true;
    // A nonzero pll_event_ means the lock is in progress, so repeated calls neither restart nor
    // double it.
    if (clk_.pll_ready || pll_event_ != 0) return;
    const bool source_runs = clk_.pll_src_hse ? clk_.hse_ready : true;
    if (!source_runs) return;  // locks once the source runs (see set_hse)
    pll_event_ = sched_.after(kPllLockTime, [this] {
      pll_event_ = 0;
      clk_.pll_ready = true;
    });
    return;
  }
  if (clk_.sysclk == SysclkSource::Pll) return;  // cannot stop the system clock
  clk_.pll_on = false;
  clk_.pll_ready = false;
  if (pll_event_ != 0) sched_.cancel(pll_event_);
  pll_event_ = 0;
}

void Mcu::set_pll_config(bool src_hse, std::uint32_t mul) {
  if (clk_.pll_on) return;
  clk_.pll_src_hse = src_hse;
  clk_.pll_mul = mul;
}

bool Mcu::set_sysclk_source(SysclkSource src) {
  const bool ready = src == SysclkSource::Hsi || (src == SysclkSource::Hse && clk_.hse_ready) ||
                     (src == SysclkSource::Pll && clk_.pll_ready);
  // A source that is not ready is refused and the old one goes on, so the caller has to check the
  // result.
  if (!ready) return false;
  clk_.sysclk = src;
  update_period();
  return true;
}

void Mcu::set_bus_dividers(std::uint32_t ahb, std::uint32_t apb1, std::uint32_t apb2) {
  // Zero is raised to 1, as these values serve as divisors.
  clk_.ahb_div = std::max<std::uint32_t>(ahb, 1);
  clk_.apb1_div = std::max<std::uint32_t>(apb1, 1);
  clk_.apb2_div = std::max<std::uint32_t>(apb2, 1);
  update_period();
}

std::uint32_t Mcu::pll_output_hz() const {
  // HSI always enters halved, HSE only with the predivider set: an undivided 8 MHz HSE times 9
  // gives 72 MHz.
  const std::uint32_t input =
      clk_.pll_src_hse ? kHseHz / (clk_.hse_prediv2 ? 2u : 1u) : kHsiHz / 2u;
  return input * clk_.pll_mul;
}

std::uint32_t Mcu::sysclk_hz() const {
  switch (clk_.sysclk) {
    case SysclkSource::Hse:
      return kHseHz;
    case SysclkSource::Pll:
      return pll_output_hz();
    case SysclkSource::Hsi:
      break;
  }
  return kHsiHz;
}

void Mcu::set_swj_config(std::uint32_t swj_cfg_bits) {
  if (!(apb2enr_ & RCC_APB2ENR_AFIOEN)) {
    warn("AFIO_MAPR written while the AFIO clock is off: ignored");
    return;
  }
  // Only the SWJ field is replaced; the other remap bits stay as they are.
  afio_mapr_ = (afio_mapr_ & ~AFIO_MAPR_SWJ_CFG_Msk) | (swj_cfg_bits & AFIO_MAPR_SWJ_CFG_Msk);
}

// ---------------------------------------------------------------- GPIO

bool Mcu::is_output(Port port, int pin) const { return is_output_mode(pins_[idx(port)][pin].mode); }

void Mcu::gpio_configure(Port port, int pin, const PinConfig& config) {
  const int p = idx(port);
  if (!port_clocked(p)) {
    warn("GPIO" + std::string(1, static_cast<char>('A' + p)) +
         " configured while its clock is off: ignored");
    return;
  }
  PinConfig& c = pins_[p][pin];
  c = config;
  c.configured = true;
  // An input's pull direction is kept in the output register bit, so configuring a pull writes it,
  // and a later BSRR write to the pin turns the pull around.
  if (!is_output_mode(c.mode) && c.pull != GPIO_NOPULL) {
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
    odr_[p] = c.pull == GPIO_PULLUP ? (odr_[p] | bit) : (odr_[p] & ~bit);
  }
  refresh_pin(p, pin);
}

void Mcu::gpio_bsrr(Port port, std::uint32_t value) {
  const int p = idx(port);
  if (!port_clocked(p)) {
    warn("GPIO" + std::string(1, static_cast<char>('A' + p)) +
         " written while its clock is off: ignored");
    return;
  }
  const std::uint16_t set = static_cast<std::uint16_t>(value & 0xFFFFu);
  // Where both halves name a pin, set wins: 0x00030001 sets pin 0 and resets only pin 1.
  const std::uint16_t reset = static_cast<std::uint16_t>((value >> 16) & ~set & 0xFFFFu);
  const std::uint16_t changed = static_cast<std::uint16_t>(set | reset);
  // The whole register is updated before any pin is refreshed, so what the first pin sets off
  // already finds the final output word.
  odr_[p] = static_cast<std::uint16_t>((odr_[p] & ~reset) | set);
  for (int pin = 0; pin < kPinsPerPort; ++pin) {
    if ((changed >> pin) & 1u) refresh_pin(p, pin);
  }
}

std::uint16_t Mcu::gpio_idr(Port port) const {
  const int p = idx(port);
  return port_clocked(p) ? level_[p] : 0;
}

// The level an outside model puts on the pin. It is stored even while the pin is an output, and
// shows once the pin becomes an input.
void Mcu::drive_pin(Port port, int pin, bool driven, bool high) {
  const int p = idx(port);
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
  driven_[p] = driven ? (driven_[p] | bit) : (driven_[p] & ~bit);
  drive_level_[p] = high ? (drive_level_[p] | bit) : (drive_level_[p] & ~bit);
  refresh_pin(p, pin);
}

void Mcu::force_pin(Port port, int pin, bool high) {
  const int p = idx(port);
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
  forced_[p] |= bit;
  force_level_[p] = high ? (force_level_[p] | bit) : (force_level_[p] & ~bit);
  refresh_pin(p, pin);
}

// The pin falls back to what drives it, else to its pull; the driven level was kept while it was
// forced.
void Mcu::release_pin(Port port, int pin) {
  const int p = idx(port);
  forced_[p] &= static_cast<std::uint16_t>(~(1u << pin));
  refresh_pin(p, pin);
}

// The first source that applies decides: the output register for an output, then a forced level, a
// driven one, the pull, and last low. Every setter ends here, so the order is kept in one place.
void Mcu::refresh_pin(int p, int pin) {
  const PinConfig& c = pins_[p][pin];
  const auto bit_of = [pin](std::uint16_t word) { return ((word >> pin) & 1u) != 0; };
  bool high;
  if (is_output_mode(c.mode)) {
    high = bit_of(odr_[p]);
  } else if (bit_of(forced_[p])) {
    high = bit_of(force_level_[p]);
  } else if (bit_of(driven_[p])) {
    high = bit_of(drive_level_[p]);
  } else if (c.pull != GPIO_NOPULL) {
    high = bit_of(odr_[p]);  // the pull direction follows the output register
  } else {
    high = false;  // floating: reads low on this board
  }
  // Only a real change goes on, so history, listeners and EXTI see no repeated levels.
  if (high != bit_of(level_[p])) pin_changed(p, pin, high);
}

void Mcu::pin_changed(int p, int pin, bool high) {
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
  // Stored first, so that devices and listeners called below read the new level.
  level_[p] = high ? (level_[p] | bit) : (level_[p] & ~bit);
  const PinChange change{sched_.now(), static_cast<Port>(p), static_cast<std::uint8_t>(pin), high};
  pin_history_.push_back(change);

  for (int s = 1; s < static_cast<int>(spi_.size()); ++s) {
    SpiBus& bus = spi_[s];
    if (bus.device == nullptr || bus.cs_port != p || bus.cs_pin != pin) continue;
    // Chip select is active low: the falling edge opens a frame whose end stays kNever until the
    // rising edge closes it.
    if (!high && !bus.selected) {
      bus.selected = true;
      spi_frames_.push_back(BusFrame{s, sched_.now(), kNever, {}, {}, {}});
      // The frame is kept by index, since a later push_back may move the vector's elements.
      bus.open_frame = static_cast<int>(spi_frames_.size()) - 1;
      bus.device->select();
    } else if (high && bus.selected) {
      bus.selected = false;
      bus.device->deselect();
      if (bus.open_frame >= 0) {
        BusFrame& frame = spi_frames_[bus.open_frame];
        frame.end = sched_.now();
        bus.open_frame = -1;
        for (const auto& listener : spi_listeners_) listener(frame);
      }
    }
  }
  for (const auto& listener : pin_listeners_) listener(change);
  // Comes last, after the device and the listeners have seen the change. It only pends the
  // interrupt; the handler runs at the next take_interrupts().
  exti_edge(p, pin, high);
}

std::vector<PinChange> Mcu::pin_history(Port port, int pin) const {
  std::vector<PinChange> out;
  for (const PinChange& c : pin_history_) {
    if (c.port == port && c.pin == pin) out.push_back(c);
  }
  return out;
}

void Mcu::on_pin_change(std::function<void(const PinChange&)> listener) {
  pin_listeners_.push_back(std::move(listener));
}

// ---------------------------------------------------------------- EXTI

IRQn_Type Mcu::exti_irq(int line) {
  if (line < 5) return static_cast<IRQn_Type>(EXTI0_IRQn + line);
  if (line < 10) return EXTI9_5_IRQn;
  return EXTI15_10_IRQn;
}

void Mcu::exti_route(int line, Port port) {
  if (!(apb2enr_ & RCC_APB2ENR_AFIOEN)) {
    warn("AFIO_EXTICR written while the AFIO clock is off: ignored");
    return;
  }
  exticr_[line] = static_cast<std::uint8_t>(port);
}

void Mcu::exti_set_mask(int line, bool unmasked) {
  const std::uint32_t bit = 1u << line;
  const bool was = imr_ & bit;
  imr_ = unmasked ? (imr_ | bit) : (imr_ & ~bit);
  // The line was masked after its edge had been recorded; unmasking it brings the waiting request
  // forward.
  if (unmasked && !was && (pr_ & bit)) exti_signal(line);
}

void Mcu::exti_set_rising(int line, bool on) {
  rtsr_ = on ? (rtsr_ | (1u << line)) : (rtsr_ & ~(1u << line));
}

void Mcu::exti_set_falling(int line, bool on) {
  ftsr_ = on ? (ftsr_ | (1u << line)) : (ftsr_ & ~(1u << line));
}

// Clears the EXTI request only; an interrupt already pending in dev_pending_ is still taken. A
// handler has to call this for its line, or enter() pends it again.
void Mcu::exti_clear(std::uint32_t lines) { pr_ &= ~lines; }

void Mcu::exti_edge(int p, int pin, bool rising) {
  if (exticr_[pin] != p) return;
  const std::uint32_t bit = 1u << pin;
  const std::uint32_t trigger = rising ? rtsr_ : ftsr_;
  // The edge reaches the pending register only through an unmasked line.
  if (!(trigger & bit) || !(imr_ & bit)) return;
  pr_ |= bit;
  exti_signal(pin);
}

void Mcu::exti_signal(int line) {
  dev_pending_ |= std::uint64_t{1} << exti_irq(line);
  update_deliverable();
}

// Looks at every line that shares the interrupt: if 5 and 7 are both requested and the handler
// clears only 5, the result is still true.
bool Mcu::exti_level(int exc) const {
  const int irq = exc - kSystemExceptions;
  for (int line = 0; line < kExtiLines; ++line) {
    if (exti_irq(line) == irq && ((pr_ & imr_) >> line) & 1u) return true;
  }
  return false;
}

// ---------------------------------------------------------------- SPI

void Mcu::attach_spi_device(int spi, SpiDevice* device, Port cs_port, int cs_pin) {
  SpiBus& bus = spi_[spi];
  // The old device is deselected while its record still exists; the next line wipes it.
  if (bus.device != nullptr && bus.selected) bus.device->deselect();
  bus = SpiBus{};
  bus.device = device;
  bus.cs_port = idx(cs_port);
  bus.cs_pin = cs_pin;
  if (device != nullptr && !level(cs_port, cs_pin)) {
    // Attached with its chip select already low: selected from now on.
    bus.selected = true;
    spi_frames_.push_back(BusFrame{spi, sched_.now(), kNever, {}, {}, {}});
    bus.open_frame = static_cast<int>(spi_frames_.size()) - 1;
    device->select();
  }
}

std::uint8_t Mcu::spi_exchange(int spi, std::uint8_t mosi) {
  if (spi == 1) {
    const PinConfig& sck = pins_[idx(Port::A)][5];
    const PinConfig& mosi_pin = pins_[idx(Port::A)][7];
    if (!is_af_mode(sck.mode) || !is_af_mode(mosi_pin.mode)) {
      warn(
          "SPI1 used while PA5 (SCK) / PA7 (MOSI) are not alternate-function outputs: "
          "nothing reaches the bus");
      return 0x00;
    }
  }
  SpiBus& bus = spi_[spi];
  // With no device selected the byte is only counted as stray and reads as 0x00.
  if (bus.device == nullptr || !bus.selected) {
    ++spi_stray_bytes_;
    return 0x00;
  }
  const std::uint8_t miso = bus.device->transfer(mosi);
  if (bus.open_frame >= 0) {
    BusFrame& frame = spi_frames_[bus.open_frame];
    frame.mosi.push_back(mosi);
    frame.miso.push_back(miso);
    frame.byte_times.push_back(sched_.now());
  }
  return miso;
}

Time Mcu::spi_byte_time(std::uint32_t prescaler_code) const {
  // Bits 5 to 3 choose a divider from 2 to 256: code 0x18 gives 16, and at 72 MHz a byte then
  // takes 1777 ns, rounded down.
  const std::uint64_t divider = 2ull << ((prescaler_code >> 3) & 0x7u);
  return 8 * divider * kSec / pclk2_hz();
}

void Mcu::on_spi_frame(std::function<void(const BusFrame&)> listener) {
  spi_listeners_.push_back(std::move(listener));
}

void Mcu::record_spi_init(int spi, const SPI_InitTypeDef& init) {
  spi_inits_.push_back(SpiInitRecord{sched_.now(), spi, init});
}

// ---------------------------------------------------------------- USART

Time Mcu::usart_char_time(int usart) const {
  // USART1 hangs on APB2, the others on APB1, so the two dividers affect them separately.
  const std::uint64_t pclk = usart == 1 ? pclk2_hz() : pclk1_hz();
  // The floor of 16 keeps an unset register from giving characters that take no time. A character
  // is 10 bits with start and stop: 625 at 72 MHz gives 86805 ns.
  const std::uint64_t brr = std::max<std::uint32_t>(brr_[usart & 3], 16);
  return 10 * brr * kSec / pclk;
}

void Mcu::usart_shift_out(int usart, std::uint8_t byte) {
  // Only USART1 feeds the console; bytes of the others are dropped without a warning.
  if (usart != 1) return;
  if (!is_af_mode(pins_[idx(Port::A)][9].mode)) {
    warn(
        "USART1 transmits while PA9 (TX) is not an alternate-function output: "
        "nothing reaches the console");
    return;
  }
  // Text and times grow together, so the byte at index i left at console_times_[i].
  console_.push_back(static_cast<char>(byte));
  console_times_.push_back(sched_.now());
  for (const auto& listener : console_listeners_) listener(static_cast<char>(byte), sched_.now());
}

void Mcu::on_console_byte(std::function<void(char, Time)> listener) {
  console_listeners_.push_back(std::move(listener));
}

void Mcu::record_uart_init(int usart, const UART_InitTypeDef& init) {
  uart_inits_.push_back(UartInitRecord{sched_.now(), usart, init});
}

}  // namespace sim
