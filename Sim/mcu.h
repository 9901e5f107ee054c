// The virtual STM32F103xE: core (NVIC, SysTick, PRIMASK, exception entry),
// RCC clock tree, flash interface, AFIO, EXTI, GPIO ports A..G, SPI1/SPI2 as
// byte buses and USART1/USART2 as transmitters, in the virtual time of a
// Scheduler. Discrete-event, single-threaded and deterministic.
//
// Execution model. The firmware runs natively; the virtual core only sees
// its platform calls (Platform/host). Every platform call is a call point:
//  - a little virtual time passes (kCallCost; a __NOP costs kNopCost),
//  - scheduler events and SysTick expiries that fall due on the way happen
//    in time order,
//  - pending interrupts whose pre-emption priority beats the current
//    execution priority are taken: their handler (from the vector table)
//    runs right there, nested on the caller's stack, as on the silicon.
// PRIMASK changes are single instructions and cost no time; clearing the
// mask takes what became pending meanwhile at once.
// While a priority-0 handler runs the SysTick can only become pending;
// overdue ticks collapse into one pending tick, as with the SysTick pending
// bit. PRIMASK masks every exception of configurable priority.
//
// Idle fast-forward. A call point that only reads (HAL_GetTick, pin reads,
// NVIC reads) and that is reached again from the same call site with the
// same arguments, with nothing but reads in between, is a polling loop:
// virtual time then jumps straight to the next SysTick expiry, scheduler
// event or stop time, whichever is first. Nothing the firmware can observe
// changes in between, so the jump does not move any event; it only saves
// wall time. Reads with PRIMASK set never jump (a masked section is short,
// and nothing could end the wait). A __NOP loop counts as such a wait after
// 1000 iterations at one site (shorter counted __NOP delays keep their
// exact duration). A bounded loop that reads the same thing twice in a row
// with nothing else between is taken for a wait too: the firmware has none.
//
// Halting. A __NOP loop with PRIMASK set (Error_Handler), or a __NOP loop
// inside a fault handler or the default handler of unused interrupts, is a
// halted core: halted() turns true and the board stops the run.
//
// Test access: every piece of state below has a getter; inputs can be forced
// from outside; pin changes, SPI frames and console bytes are recorded with
// their virtual times.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hal.h"
#include "scheduler.h"
#include "spi_device.h"

namespace sim {

// ---------------------------------------------------------------- constants

constexpr Time kCallCost = 500 * kNs;      // one platform call
constexpr Time kNopCost = 100 * kNs;       // one __NOP (with its loop)
constexpr Time kIrqEntryCost = 250 * kNs;  // exception entry (12 cycles + margin)
constexpr Time kHseStartupTime = 1 * kMs;  // crystal start-up when it starts at all
constexpr Time kPllLockTime = 200 * kUs;   // PLL lock time
constexpr std::uint32_t kHsiHz = 8000000;  // internal RC oscillator
constexpr std::uint32_t kHseHz = 8000000;  // the board's crystal
constexpr std::uint32_t kMaxSysclkHz = 72000000;
constexpr std::uint32_t kMaxPclk1Hz = 36000000;

constexpr int kPortCount = 7;  // ports A..G
constexpr int kPinsPerPort = 16;
constexpr int kExtiLines = 16;  // GPIO lines of the EXTI
constexpr int kSystemExceptions = 16;
constexpr int kExceptionCount = kSystemExceptions + static_cast<int>(DEVICE_IRQ_COUNT);

// Exception numbers (vector table index): IRQn + 16.
constexpr int exception_number(IRQn_Type irqn) { return static_cast<int>(irqn) + 16; }

enum class Port : std::uint8_t { A = 0, B, C, D, E, F, G };

// Port index of a HAL port pointer (GPIOA..GPIOG); -1 for anything else.
int port_index(const GPIO_TypeDef* gpio);
// SPI number of a HAL instance pointer: 1 for SPI1, 2 for SPI2, 0 otherwise.
int spi_index(const SPI_TypeDef* spi);
// USART number of a HAL instance pointer: 1 for USART1, 2 for USART2, 0 otherwise.
int usart_index(const USART_TypeDef* usart);
// "PA4", "PF0", ...
std::string pin_name(Port port, int pin);

// Configuration of one pin as HAL_GPIO_Init left it (HAL codes).
struct PinConfig {
  std::uint32_t mode = GPIO_MODE_INPUT;  // reset state: input, floating
  std::uint32_t pull = GPIO_NOPULL;
  std::uint32_t speed = 0;
  bool configured = false;  // HAL_GPIO_Init has touched this pin
};

struct PinChange {
  Time time;
  Port port;
  std::uint8_t pin;
  bool level;
};

// One chip-select frame on an SPI bus: the bytes exchanged between the
// falling and the rising edge of the attached device's chip select.
struct BusFrame {
  int spi;                         // 1 = SPI1
  Time start;                      // chip-select falling edge
  Time end;                        // chip-select rising edge (kNever while open)
  std::vector<std::uint8_t> mosi;  // bytes out
  std::vector<std::uint8_t> miso;  // bytes in
  std::vector<Time> byte_times;    // start of each byte (its eight clocks follow)
};

// A copy of what HAL_SPI_Init / HAL_UART_Init were given, for start-up tests.
struct SpiInitRecord {
  Time time;
  int spi;
  SPI_InitTypeDef init;
};
struct UartInitRecord {
  Time time;
  int usart;
  UART_InitTypeDef init;
};

class Mcu {
 public:
  using Handler = void (*)();

  explicit Mcu(Scheduler& scheduler);
  ~Mcu();
  Mcu(const Mcu&) = delete;
  Mcu& operator=(const Mcu&) = delete;

  // The MCU the platform layer drives (the board's). Set by the board.
  static Mcu* current() { return current_; }
  static void set_current(Mcu* mcu) { current_ = mcu; }

  Scheduler& scheduler() { return sched_; }
  Time now() const { return sched_.now(); }

  // ------------------------------------------------------------ configuration
  // Vector table indexed by exception number (16 system entries, then the
  // device interrupts); `default_handler` is the shared handler of unused
  // interrupts (a core spinning in it is halted).
  void set_vector_table(const Handler* table, int count, Handler default_handler);
  // Fault injection: false = the crystal never oscillates (HSE never ready).
  void set_crystal_starts(bool starts) { crystal_starts_ = starts; }
  bool crystal_starts() const { return crystal_starts_; }

  // ------------------------------------------------------------ execution
  // A platform call point that changes something (see the header comment).
  void call_point(Time cost = kCallCost) {
    poll_count_ = 0;
    nop_spin_ = 0;
    advance(cost);
  }
  // A read-only call point at `site` (the caller's return address, mixed with
  // the arguments of the read): may jump time forward when it is a polling
  // loop, that is when `site` was already polled since the last call point
  // that changed something or the last interrupt.
  void poll_point(const void* site, Time cost = kCallCost) {
    nop_spin_ = 0;
    // With interrupts masked a read is part of a short critical section,
    // never a wait: time does not jump there.
    for (int i = 0; i < poll_count_ && !primask_; ++i) {
      if (poll_sites_[i] == site) {
        idle_jump();
        return;
      }
    }
    if (poll_count_ < kSites) {
      poll_sites_[poll_count_++] = site;
    } else {
      poll_count_ = 0;
    }
    advance(cost);
  }
  // __NOP at `site`: a poll point that also detects a halted core.
  void nop_point(const void* site);
  // The core busy-waits on a hardware flag until `until` (or the stop time,
  // whichever is first): time jumps from event to event, interrupts are
  // taken on the way. Returns with now() <= until.
  void wait_step(Time until);
  // Core idle (nothing running in thread mode): events and interrupts up to
  // `until`, then now() == until.
  void idle_until(Time until);

  // The board's stop point: when a call point is reached at or after
  // `stop_time`, `on_stop` is called (the board switches back to the host).
  void set_stop(Time stop_time, std::function<void()> on_stop);
  void set_stop_time(Time stop_time) { stop_ = stop_time; }
  Time stop_time() const { return stop_; }

  bool halted() const { return halted_; }
  const std::string& halt_reason() const { return halt_reason_; }
  // Called once when the core halts (the board switches back to the host;
  // without a listener the process aborts, since the caller can never return).
  void on_halt(std::function<void()> listener) { on_halt_ = std::move(listener); }

  // ------------------------------------------------------------ NVIC and core
  // PRIGROUP (0..7, NVIC_PRIORITYGROUP_x values).
  void set_priority_grouping(std::uint32_t prigroup);
  std::uint32_t priority_grouping() const { return prigroup_; }
  // Priority of an exception or interrupt as the 8-bit register value (only
  // the top NVIC_PRIO_BITS bits are implemented). NMI and HardFault are fixed.
  void set_priority_byte(IRQn_Type irqn, std::uint8_t value);
  std::uint8_t priority_byte(IRQn_Type irqn) const;
  // Pre-emption (group) priority under the current grouping: lower wins.
  // NMI -2, HardFault -1.
  int group_priority(IRQn_Type irqn) const;
  void enable_irq(IRQn_Type irqn);  // device interrupts only (irqn >= 0)
  void disable_irq(IRQn_Type irqn);
  bool irq_enabled(IRQn_Type irqn) const;
  // Pending state of any exception (SysTick: the PENDST bit).
  void set_pending(IRQn_Type irqn);
  void clear_pending(IRQn_Type irqn);
  bool pending(IRQn_Type irqn) const;
  bool active(IRQn_Type irqn) const;
  // Exception numbers of the handlers running, outermost first.
  const std::vector<int>& active_stack() const { return active_stack_; }
  bool in_handler() const { return !active_stack_.empty(); }
  // Current execution priority (256 in thread mode without PRIMASK).
  int execution_priority() const;
  // PRIMASK; clearing it takes the interrupts that are pending at once.
  void set_primask(bool masked) {
    primask_ = masked;
    if (!masked && deliverable_) take_interrupts();
  }
  bool primask() const { return primask_; }
  // Exceptions taken so far, per exception number.
  std::uint64_t exception_count(IRQn_Type irqn) const { return taken_[exception_number(irqn)]; }

  // ------------------------------------------------------------ SysTick
  // SysTick with `reload_ticks` core clocks per period (LOAD + 1), counting
  // from now. Returns false (and changes nothing) if it does not fit 24 bits.
  bool systick_start(std::uint32_t reload_ticks);
  void systick_stop();
  bool systick_running() const { return systick_on_; }
  std::uint32_t systick_reload_ticks() const { return systick_reload_; }
  Time systick_period() const { return systick_period_; }
  Time next_tick_time() const { return next_tick_; }
  std::uint64_t systick_expiries() const { return systick_expiries_; }

  // ------------------------------------------------------------ RCC and flash
  enum class SysclkSource : std::uint8_t { Hsi, Hse, Pll };
  struct Clocks {
    bool hse_on = false;
    bool hse_bypass = false;
    bool hse_ready = false;
    bool hse_prediv2 = false;
    bool pll_on = false;
    bool pll_ready = false;
    bool pll_src_hse = false;
    std::uint32_t pll_mul = 2;
    SysclkSource sysclk = SysclkSource::Hsi;
    std::uint32_t ahb_div = 1;
    std::uint32_t apb1_div = 1;
    std::uint32_t apb2_div = 1;
  };
  const Clocks& clocks() const { return clk_; }
  void set_hse(bool on, bool bypass);  // HSEON; ready kHseStartupTime later if the crystal starts
  void set_hse_prediv2(bool div2);
  // PLL on/off; lock comes kPllLockTime after it is turned on with a running source.
  void set_pll(bool on);
  void set_pll_config(bool src_hse, std::uint32_t mul);  // ignored while the PLL is on
  // SW switch; false (nothing changes) if the source is not ready.
  bool set_sysclk_source(SysclkSource src);
  void set_bus_dividers(std::uint32_t ahb, std::uint32_t apb1, std::uint32_t apb2);
  std::uint32_t sysclk_hz() const;
  std::uint32_t hclk_hz() const { return sysclk_hz() / clk_.ahb_div; }
  std::uint32_t pclk1_hz() const { return hclk_hz() / clk_.apb1_div; }
  std::uint32_t pclk2_hz() const { return hclk_hz() / clk_.apb2_div; }
  std::uint32_t pll_output_hz() const;

  void set_flash_latency(std::uint32_t wait_states) { flash_latency_ = wait_states; }
  std::uint32_t flash_latency() const { return flash_latency_; }
  void set_prefetch(bool on) { prefetch_ = on; }
  bool prefetch() const { return prefetch_; }

  // RCC_APB2ENR / RCC_APB1ENR.
  void apb2_enable(std::uint32_t bits) { apb2enr_ |= bits; }
  void apb1_enable(std::uint32_t bits) { apb1enr_ |= bits; }
  std::uint32_t apb2enr() const { return apb2enr_; }
  std::uint32_t apb1enr() const { return apb1enr_; }

  // AFIO_MAPR (writes need the AFIO clock).
  void set_swj_config(std::uint32_t swj_cfg_bits);
  std::uint32_t afio_mapr() const { return afio_mapr_; }

  // ------------------------------------------------------------ GPIO
  // HAL-level pin configuration (writes need the port clock). For inputs with
  // a pull the output register bit selects the direction, as on the silicon.
  void gpio_configure(Port port, int pin, const PinConfig& config);
  // BSRR: low half sets, high half resets (set wins), one atomic write.
  void gpio_bsrr(Port port, std::uint32_t value);
  std::uint16_t gpio_idr(Port port) const;  // reads 0 while the port clock is off
  std::uint16_t gpio_odr(Port port) const { return odr_[idx(port)]; }
  // Level on the pin (whatever the clock), and its configuration.
  bool level(Port port, int pin) const { return (level_[idx(port)] >> pin) & 1u; }
  const PinConfig& pin_config(Port port, int pin) const { return pins_[idx(port)][pin]; }
  bool is_output(Port port, int pin) const;
  // Something outside drives an input pin (the chip's DIO outputs);
  // `driven` false releases it (pull or floating decides).
  void drive_pin(Port port, int pin, bool driven, bool high);
  // Test override of an input pin, stronger than any outside driver.
  void force_pin(Port port, int pin, bool high);
  void release_pin(Port port, int pin);
  // Every level change since power-on (or since clear_pin_history).
  const std::vector<PinChange>& pin_history() const { return pin_history_; }
  std::vector<PinChange> pin_history(Port port, int pin) const;
  void clear_pin_history() { pin_history_.clear(); }
  // Called after every level change of any pin.
  void on_pin_change(std::function<void(const PinChange&)> listener);

  // ------------------------------------------------------------ EXTI / AFIO_EXTICR
  void exti_route(int line, Port port);  // AFIO_EXTICR (needs the AFIO clock)
  Port exti_port(int line) const { return static_cast<Port>(exticr_[line]); }
  void exti_set_mask(int line, bool unmasked);  // IMR
  void exti_set_rising(int line, bool on);      // RTSR
  void exti_set_falling(int line, bool on);     // FTSR
  std::uint32_t exti_imr() const { return imr_; }
  std::uint32_t exti_rtsr() const { return rtsr_; }
  std::uint32_t exti_ftsr() const { return ftsr_; }
  std::uint32_t exti_pr() const { return pr_; }
  bool exti_pending(int line) const { return (pr_ >> line) & 1u; }
  void exti_clear(std::uint32_t lines);  // write 1 to clear
  static IRQn_Type exti_irq(int line);

  // ------------------------------------------------------------ SPI
  // Attaches a device to SPI `spi` (1 or 2) with its chip select on a pin:
  // its falling edge selects the device, its rising edge deselects it, and
  // bytes reach the device only while it is selected. nullptr detaches.
  void attach_spi_device(int spi, SpiDevice* device, Port cs_port, int cs_pin);
  // One byte on the bus, at the start of its eight clocks (the platform
  // layer then spends them).
  // Returns MISO: the device's answer, 0x00 when no device is selected.
  std::uint8_t spi_exchange(int spi, std::uint8_t mosi);
  // Duration of one byte at the prescaler code of SPI_InitTypeDef.
  Time spi_byte_time(std::uint32_t prescaler_code) const;
  const std::vector<BusFrame>& spi_frames() const { return spi_frames_; }
  void clear_spi_frames() { spi_frames_.clear(); }
  // Bytes clocked while the attached device was not selected.
  std::uint64_t spi_stray_bytes() const { return spi_stray_bytes_; }
  void on_spi_frame(std::function<void(const BusFrame&)> listener);  // at each deselect
  void record_spi_init(int spi, const SPI_InitTypeDef& init);
  const std::vector<SpiInitRecord>& spi_inits() const { return spi_inits_; }

  // ------------------------------------------------------------ USART
  // USART_BRR as the HAL computes it from the APB2 clock of the moment.
  void set_usart_brr(int usart, std::uint32_t brr) { brr_[usart & 3] = brr; }
  std::uint32_t usart_brr(int usart) const { return brr_[usart & 3]; }
  // One frame of 10 bits at the BRR and the current APB2 clock.
  Time usart_char_time(int usart) const;
  // The byte starts shifting out now: USART1's bytes form the console.
  void usart_shift_out(int usart, std::uint8_t byte);
  const std::string& console() const { return console_; }
  const std::vector<Time>& console_times() const { return console_times_; }
  void on_console_byte(std::function<void(char, Time)> listener);
  void record_uart_init(int usart, const UART_InitTypeDef& init);
  const std::vector<UartInitRecord>& uart_inits() const { return uart_inits_; }

  // ------------------------------------------------------------ diagnostics
  // Misuses the silicon would ignore silently (writes to an unclocked
  // peripheral, SPI with its pins not in alternate-function mode, ...); each
  // kind is also printed once to stderr.
  const std::vector<std::string>& warnings() const { return warnings_; }
  void warn(const std::string& text);

 private:
  static int idx(Port p) { return static_cast<int>(p); }
  bool port_clocked(int port) const { return (apb2enr_ >> (2 + port)) & 1u; }
  // Next moment something happens by itself: a tick or a scheduler event.
  Time horizon() const {
    const Time event = sched_.next_event_time();
    return next_tick_ < event ? next_tick_ : event;
  }
  void advance_to(Time t);  // time order: events, ticks
  // Call point body: what is pending pre-empts at the call, then time passes.
  void advance(Time cost) {
    if (deliverable_) take_interrupts();
    const Time t = sched_.now() + cost;
    if (t >= horizon()) {
      advance_to(t);
    } else {
      sched_.set_now(t);
    }
    if (deliverable_) take_interrupts();
    if (sched_.now() >= stop_) maybe_stop();
  }
  void take_interrupts();
  void update_deliverable();
  void enter(int exc);
  void halt(const std::string& reason);
  void maybe_stop();
  void idle_jump();
  bool fatal_context() const;
  void recompute_group(int exc);
  void systick_expire();
  void refresh_pin(int port, int pin);
  void pin_changed(int port, int pin, bool level);
  void exti_edge(int port, int pin, bool rising);
  void exti_signal(int line);
  bool exti_level(int irq_exc) const;
  void update_period();

  static inline Mcu* current_ = nullptr;
  Scheduler& sched_;
  bool crystal_starts_ = true;

  // Core.
  std::array<Handler, kExceptionCount> vectors_{};
  Handler default_handler_ = nullptr;
  std::uint32_t prigroup_ = 0;
  std::array<std::uint8_t, kExceptionCount> prio_byte_{};
  std::array<int, kExceptionCount> group_{};
  std::uint64_t dev_enabled_ = 0;  // bit n: device IRQ n
  std::uint64_t dev_pending_ = 0;
  std::uint16_t sys_pending_ = 0;  // bit = exception number (< 16)
  std::array<bool, kExceptionCount> active_{};
  std::array<std::uint64_t, kExceptionCount> taken_{};
  std::vector<int> active_stack_;
  std::vector<int> active_priority_;  // execution priority inside each active handler
  bool primask_ = false;
  bool deliverable_ = false;  // something pending and enabled
  bool halted_ = false;
  std::string halt_reason_;
  std::function<void()> on_halt_;

  // Polling detection.
  static constexpr int kSites = 8;
  std::array<const void*, kSites> poll_sites_{};
  int poll_count_ = 0;
  std::uint32_t nop_spin_ = 0;
  const void* nop_site_ = nullptr;

  // Stop point.
  Time stop_ = kNever;
  std::function<void()> on_stop_;

  // SysTick.
  bool systick_on_ = false;
  std::uint32_t systick_reload_ = 0;
  Time systick_period_ = 0;
  Time next_tick_ = kNever;
  std::uint64_t systick_expiries_ = 0;

  // RCC, flash, AFIO.
  Clocks clk_;
  Scheduler::EventId hse_event_ = 0;
  Scheduler::EventId pll_event_ = 0;
  std::uint32_t flash_latency_ = 0;
  bool prefetch_ = false;
  std::uint32_t apb2enr_ = 0;
  std::uint32_t apb1enr_ = 0;
  std::uint32_t afio_mapr_ = 0;

  // GPIO.
  std::array<std::array<PinConfig, kPinsPerPort>, kPortCount> pins_{};
  std::array<std::uint16_t, kPortCount> odr_{};
  std::array<std::uint16_t, kPortCount> level_{};
  std::array<std::uint16_t, kPortCount> driven_{};
  std::array<std::uint16_t, kPortCount> drive_level_{};
  std::array<std::uint16_t, kPortCount> forced_{};
  std::array<std::uint16_t, kPortCount> force_level_{};
  std::vector<PinChange> pin_history_;
  std::vector<std::function<void(const PinChange&)>> pin_listeners_;

  // EXTI.
  std::array<std::uint8_t, kExtiLines> exticr_{};
  std::uint32_t imr_ = 0, rtsr_ = 0, ftsr_ = 0, pr_ = 0;

  // SPI.
  struct SpiBus {
    SpiDevice* device = nullptr;
    int cs_port = 0;
    int cs_pin = 0;
    bool selected = false;
    int open_frame = -1;  // index into spi_frames_
  };
  std::array<SpiBus, 3> spi_{};
  std::vector<BusFrame> spi_frames_;
  std::uint64_t spi_stray_bytes_ = 0;
  std::vector<std::function<void(const BusFrame&)>> spi_listeners_;
  std::vector<SpiInitRecord> spi_inits_;

  // USART.
  std::array<std::uint32_t, 4> brr_{};
  std::string console_;
  std::vector<Time> console_times_;
  std::vector<std::function<void(char, Time)>> console_listeners_;
  std::vector<UartInitRecord> uart_inits_;

  std::vector<std::string> warnings_;
};

// Defined by the platform layer (Platform/host): installs its vector table
// (the firmware's handlers where it has them, the defaults otherwise).
void install_host_vectors(Mcu& mcu);

}  // namespace sim
