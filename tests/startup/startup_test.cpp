// Start-up on the virtual board: main from reset up to the hand-over to the
// radio test application, the console sink, the fatal stop and the exception
// and interrupt entry points. The firmware runs its register-level HAL on the
// board's MCU model; what it set up is read back from the model's registers.
// The application is replaced by stand-ins that capture the board's state at
// the moment main hands over.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Inc/main.h"
#include "Test/test.h"
#include "native_board.h"
#include "mcu.h"
#include "native_core.h"
#include "tests/support/probes.h"

extern "C" int tavrel_fputc(int ch, FILE* f);
extern "C" int tavrel_printf(const char* fmt, ...);

namespace {

using sim::kMs;
using sim::kNs;
using sim::kUs;
using sim::Port;

// ---------------------------------------------------------------- stand-ins

int lora_init_calls = 0;
int lora_test_main_calls = 0;
std::string console_at_lora_init;
std::function<void()> on_lora_init;  // runs inside LoRa_Init, on the firmware's thread

std::vector<std::uint16_t> exti_callbacks;  // pin masks that reached the EXTI hook
std::function<void()> on_exti;              // runs inside the EXTI hook

sim::Mcu& mcu() { return sim::native_board().mcu(); }

// The board's console from the first call on (made before the firmware boots).
const probes::Console& console() {
  static const probes::Console probe(sim::native_board().hardware());
  return probe;
}

}  // namespace

void LoRa_Init(void) {
  lora_init_calls++;
  console_at_lora_init = console().text();
  if (on_lora_init) {
    on_lora_init();
  }
}

void LoRa_Test_Main(void) {
  lora_test_main_calls++;
  while (1) {
    __NOP();
  }
}

// The EXTI hook, normally the board support's.
extern "C" void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  exti_callbacks.push_back(GPIO_Pin);
  if (on_exti) {
    on_exti();
  }
}

namespace {

sim::CoreState BootAndRun(sim::Time duration = 100 * kMs) {
  console();
  sim::native_board().boot();
  return sim::native_board().run_for(duration);
}

std::uint32_t Peek(std::uint32_t address) { return mcu().peek32(address); }

// Runs `sample` every `period` of virtual time, from now until LoRa_Init
// (the hand-over ends the start-up; sampling on would keep the idle core
// from skipping time). A period shorter than one bus access sees every
// state the registers pass through.
void SampleUntilHandOver(sim::Time period, std::function<void()> sample) {
  static bool sampling;
  static std::function<void()> tick;
  sampling = true;
  on_lora_init = [] { sampling = false; };
  tick = [period, sample = std::move(sample)] {
    sample();
    if (sampling) {
      sim::native_board().hardware().stimuli().after(period, tick);
    }
  };
  sim::native_board().hardware().stimuli().after(0, tick);
}

constexpr sim::Time kFinerThanOneAccess = 20 * kNs;
static_assert(kFinerThanOneAccess < sim::NativeCore::kBusAccessCost);

// ---------------------------------------------------------------- start-up order and console

TEST(Startup, PrintsTheBannerOnceThenHandsOverToTheApplication) {
  EXPECT_EQ(BootAndRun(2000 * kMs), sim::CoreState::Running);
  EXPECT_FALSE(sim::native_board().halted());
  EXPECT_EQ(lora_init_calls, 1);
  EXPECT_EQ(lora_test_main_calls, 1);
  EXPECT_EQ(console_at_lora_init, "system start.\r\n");
  EXPECT_EQ(console().text(), "system start.\r\n");
}

// The clock set-up cannot complete: SystemClock_Config ends in
// Error_Handler, which masks interrupts and spins. The stop comes when the
// HAL's wait has run out: the tick counts on the 8 MHz internal oscillator
// with the 16 MHz power-on value, so a tick lasts 2 ms. Nothing is printed
// and neither SPI1 nor USART1 is ever clocked.
struct ClockFailure {
  const char* name;
  bool crystal_starts;
  bool pll_locks;
  sim::Time still_running_at;  // the wait has not run out yet
  sim::Time halted_by;
};

void PrintTo(const ClockFailure& c, std::ostream* os) { *os << c.name; }

class StartupClockFailure : public ::testing::TestWithParam<ClockFailure> {};

TEST_P(StartupClockFailure, StopsSilentlyInErrorHandlerWithInterruptsDisabled) {
  const ClockFailure& c = GetParam();
  sim::BoardOptions options;
  options.crystal_starts = c.crystal_starts;
  options.pll_locks = c.pll_locks;
  sim::native_board().configure(options);
  console();
  sim::native_board().boot();

  ASSERT_EQ(sim::native_board().run_until(c.still_running_at), sim::CoreState::Running);
  EXPECT_FALSE(sim::native_board().halted());
  EXPECT_EQ(sim::native_board().run_until(c.halted_by), sim::CoreState::Stopped);
  ASSERT_TRUE(sim::native_board().halted());
  EXPECT_NE(sim::native_board().halt_reason().find("interrupts disabled"), std::string::npos)
      << sim::native_board().halt_reason();
  EXPECT_TRUE(sim::native_board().core().primask());
  EXPECT_EQ(sim::native_board().core().halt_exception(), 0) << "stopped in thread mode";

  // Nothing follows the stop, however long the board runs on.
  EXPECT_EQ(sim::native_board().run_until(2000 * kMs), sim::CoreState::Stopped);
  EXPECT_EQ(console().text(), "");
  EXPECT_EQ(lora_init_calls, 0);
  EXPECT_EQ(mcu().rcc().system_source(), sim::Rcc::Source::Hsi);
  EXPECT_EQ(SystemCoreClock, 16000000u) << "no clock change took effect";
  EXPECT_EQ(mcu().rcc().apb2enr() & (RCC_APB2ENR_SPI1EN | RCC_APB2ENR_USART1EN), 0u);
}

INSTANTIATE_TEST_SUITE_P(All, StartupClockFailure,
                         ::testing::Values(
                             // HSE_STARTUP_TIMEOUT ticks from the first tick period.
                             ClockFailure{"NoCrystal", false, true, HSE_STARTUP_TIMEOUT * 2 * kMs,
                                          (HSE_STARTUP_TIMEOUT * 2 + 1) * kMs},
                             // The crystal is up after 1 ms, within the first tick period; the
                             // PLL's wait of two ticks ends with the second tick, at 4 ms.
                             ClockFailure{"PllNeverLocks", true, false, 4 * kMs, 5 * kMs}),
                         [](const ::testing::TestParamInfo<ClockFailure>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------- MCU configuration

TEST(Startup, ClockTreeRunsAt48MHzWithAOneMillisecondTick) {
  BootAndRun();
  EXPECT_EQ(mcu().rcc().system_source(), sim::Rcc::Source::Pll);
  const std::uint32_t cfgr = Peek(sim::Rcc::kBase + sim::Rcc::CFGR);
  EXPECT_NE(cfgr & (1u << 16), 0u) << "PLL from the crystal";
  EXPECT_EQ(cfgr & (1u << 17), 0u) << "crystal not divided";
  EXPECT_EQ((cfgr >> 18) & 0xFu, 4u) << "PLL x6";
  EXPECT_EQ(mcu().rcc().hclk_hz(), 48000000u);
  EXPECT_EQ(mcu().rcc().pclk1_hz(), 24000000u);
  EXPECT_EQ(mcu().rcc().pclk2_hz(), 48000000u);
  EXPECT_EQ(SystemCoreClock, 48000000u);
  EXPECT_EQ(mcu().flash().latency(), 1u);
  EXPECT_TRUE(mcu().flash().prefetch());
  EXPECT_EQ(mcu().systick().period(), 1 * kMs);
  EXPECT_EQ(mcu().nvic().priority_grouping(), NVIC_PRIORITYGROUP_4);
  EXPECT_EQ(mcu().nvic().group_priority_irqn(SysTick_IRQn), 15);

  // The tick interrupt advances the HAL tick once per millisecond.
  const uint32_t before = uwTick;
  sim::native_board().run_for(500 * kMs);
  const uint32_t ticks = uwTick - before;
  EXPECT_GE(ticks, 499u);
  EXPECT_LE(ticks, 501u);
}

// What SPI1 and USART1 init left in their registers, and that each was
// initialised once: enabling the peripheral is the last step of its init,
// and a second init would first disable it again.
TEST(Startup, SpiAndUartAreInitialisedOnceWithTheBoardSettings) {
  int spi_enables = 0, uart_enables = 0;
  bool spi_on = false, uart_on = false;
  sim::Time spi_enabled_at = 0, uart_enabled_at = 0;
  SampleUntilHandOver(kFinerThanOneAccess, [&] {
    const bool spi = (Peek(sim::Spi::kBase + sim::Spi::CR1) & sim::Spi::CR1_SPE) != 0;
    const bool uart = (Peek(sim::Usart::kBase + sim::Usart::CR1) & sim::Usart::CR1_UE) != 0;
    if (spi && !spi_on) {
      spi_enables++;
      spi_enabled_at = sim::native_board().now();
    }
    if (uart && !uart_on) {
      uart_enables++;
      uart_enabled_at = sim::native_board().now();
    }
    spi_on = spi;
    uart_on = uart;
  });
  BootAndRun();
  EXPECT_EQ(spi_enables, 1);
  EXPECT_EQ(uart_enables, 1);
  EXPECT_LT(spi_enabled_at, uart_enabled_at) << "SPI1 is set up before USART1";

  // SPI1: master, software chip select (SSM, SSI high), 48 MHz / 8, mode 0
  // (CPOL 0, CPHA 0), MSB first, 8-bit full duplex, no CRC; CR2 untouched.
  EXPECT_EQ(hspi1.Instance, SPI1);
  EXPECT_EQ(hspi1.State, HAL_SPI_STATE_READY);
  EXPECT_EQ(Peek(sim::Spi::kBase + sim::Spi::CR1),
            sim::Spi::CR1_MSTR | sim::Spi::CR1_SSI | sim::Spi::CR1_SSM |
                (2u << sim::Spi::CR1_BR_Pos) | sim::Spi::CR1_SPE);
  EXPECT_EQ(Peek(sim::Spi::kBase + sim::Spi::CR2), 0u);
  // 6 MHz: one byte in 8 / 6 µs.
  EXPECT_EQ(mcu().spi1().byte_time(), 8000u / 6u);

  // USART1: 115200 baud from PCLK2 = 48 MHz (USARTDIV 26.0625), 8 data bits
  // without parity, transmitter and receiver on; one stop bit; no flow
  // control.
  EXPECT_EQ(huart1.Instance, USART1);
  EXPECT_EQ(huart1.gState, HAL_UART_STATE_READY);
  EXPECT_EQ(Peek(sim::Usart::kBase + sim::Usart::BRR), 0x1A1u);
  EXPECT_EQ(Peek(sim::Usart::kBase + sim::Usart::CR1),
            sim::Usart::CR1_UE | sim::Usart::CR1_TE | sim::Usart::CR1_RE);
  EXPECT_EQ(Peek(sim::Usart::kBase + sim::Usart::CR2), 0u);
  EXPECT_EQ(Peek(sim::Usart::kBase + sim::Usart::CR3), 0u);
  // 10 bits at 115200 baud.
  EXPECT_NEAR(static_cast<double>(mcu().usart1().char_time()), 10e9 / 115200, 100);
}

// The start-up steps run in their order: HAL, clocks, pins (the DIO lines
// first, the chip select last), SPI1, USART1, banner. The board is sampled
// more finely than one bus access, and each step's first sighting must come
// after the previous one's.
TEST(Startup, StepsRunInTheirOrder) {
  const std::vector<std::pair<const char*, std::function<bool()>>> steps = {
      {"HAL initialised",
       [] {
         return mcu().nvic().priority_grouping() == NVIC_PRIORITYGROUP_4 &&
                mcu().systick().running();
       }},
      {"clocks at 48 MHz",
       [] { return mcu().rcc().hclk_hz() == 48000000u && mcu().systick().period() == 1 * kMs; }},
      {"DIO pins configured", [] { return mcu().gpio(Port::F).config(0) == 0x8u; }},
      {"chip select configured", [] { return mcu().gpio(Port::A).config(4) == 0x3u; }},
      {"SPI1 initialised",
       [] { return (Peek(sim::Spi::kBase + sim::Spi::CR1) & sim::Spi::CR1_SPE) != 0; }},
      {"USART1 initialised",
       [] { return (Peek(sim::Usart::kBase + sim::Usart::CR1) & sim::Usart::CR1_UE) != 0; }},
      {"banner printed", [] { return !console().times().empty(); }},
  };
  std::vector<std::optional<sim::Time>> seen(steps.size());
  SampleUntilHandOver(kFinerThanOneAccess, [&] {
    for (size_t i = 0; i < steps.size(); i++) {
      if (!seen[i] && steps[i].second()) {
        seen[i] = sim::native_board().now();
      }
    }
  });
  BootAndRun();
  for (size_t i = 0; i < steps.size(); i++) {
    ASSERT_TRUE(seen[i]) << steps[i].first;
    if (i > 0) {
      EXPECT_LT(*seen[i - 1], *seen[i]) << steps[i - 1].first << " before " << steps[i].first;
    }
  }
}

TEST(Startup, HooksEnableClocksAndReleaseJtag) {
  BootAndRun();
  for (uint32_t bit : {RCC_APB2ENR_AFIOEN, RCC_APB2ENR_IOPAEN, RCC_APB2ENR_IOPFEN,
                       RCC_APB2ENR_SPI1EN, RCC_APB2ENR_USART1EN}) {
    EXPECT_NE(mcu().rcc().apb2enr() & bit, 0u) << std::hex << bit;
  }
  EXPECT_NE(mcu().rcc().apb1enr() & RCC_APB1ENR_PWREN, 0u);
  // SWJ_CFG 010: JTAG off, serial-wire debug kept; no other remap.
  EXPECT_EQ(mcu().afio().swj_config(), AFIO_MAPR_SWJ_CFG_JTAGDISABLE >> AFIO_MAPR_SWJ_CFG_Pos);
  EXPECT_EQ(mcu().afio().mapr(), 0u);
}

// Configuration field (MODE/CNF from CRL/CRH), pull (the ODR bit of a pulled
// input) and, for outputs, level of every pin the start-up code and its
// hooks configure, as they stand when the application starts. Fields: 8 =
// input with pull, 4 = floating input, 2 = push-pull output 2 MHz, 3 =
// push-pull output 50 MHz, B = alternate-function push-pull 50 MHz.
enum class Pull { None, Down };

struct PinExpectation {
  Port port;
  int pin;
  uint32_t config;
  Pull pull;
  int level;  // -1: not an output
};

constexpr PinExpectation kPins[] = {
    {Port::F, 0, 0x8, Pull::Down, -1},   // DIO0
    {Port::F, 1, 0x8, Pull::Down, -1},   //
    {Port::F, 2, 0x8, Pull::Down, -1},   //
    {Port::F, 3, 0x8, Pull::Down, -1},   //
    {Port::F, 4, 0x8, Pull::Down, -1},   //
    {Port::F, 5, 0x8, Pull::Down, -1},   // DIO5
    {Port::F, 6, 0x2, Pull::None, 1},    // reset released
    {Port::F, 7, 0x2, Pull::None, 0},    // TXEN
    {Port::F, 8, 0x2, Pull::None, 0},    // RXEN
    {Port::A, 0, 0x2, Pull::None, 0},    // debug TX
    {Port::A, 1, 0x2, Pull::None, 0},    // debug RX
    {Port::A, 4, 0x3, Pull::None, 1},    // chip select
    {Port::A, 5, 0xB, Pull::None, -1},   // SCK
    {Port::A, 6, 0x4, Pull::None, -1},   // MISO
    {Port::A, 7, 0xB, Pull::None, -1},   // MOSI
    {Port::A, 9, 0xB, Pull::None, -1},   // USART1 TX
    {Port::A, 10, 0x4, Pull::None, -1},  // USART1 RX
};

TEST(Startup, PinsAreConfiguredAndAtTheirLevelsWhenTheApplicationStarts) {
  struct Seen {
    uint32_t config;
    bool odr;
    bool level;
  };
  std::vector<Seen> seen;
  on_lora_init = [&] {
    for (const PinExpectation& e : kPins) {
      seen.push_back({mcu().gpio(e.port).config(e.pin),
                      ((mcu().gpio(e.port).odr() >> e.pin) & 1u) != 0, mcu().level(e.port, e.pin)});
    }
  };
  BootAndRun();
  ASSERT_EQ(seen.size(), std::size(kPins));
  for (size_t i = 0; i < std::size(kPins); i++) {
    const PinExpectation& e = kPins[i];
    const std::string name = sim::pin_name(e.port, e.pin);
    EXPECT_EQ(seen[i].config, e.config) << name;
    if (e.pull == Pull::Down) {
      EXPECT_FALSE(seen[i].odr) << name << ": pull-down";
      EXPECT_FALSE(seen[i].level) << name;
    }
    if (e.level >= 0) {
      EXPECT_EQ(seen[i].level, e.level == 1) << name;
    }
  }
}

// Every level change during start-up, as it happens: from the moment each
// output pin becomes an output it is at its start-up level (the level is
// written first), so no output ever shows another level.
TEST(Startup, OutputsComeUpAtTheirLevels) {
  std::vector<std::string> glitches;
  bool watching = true;
  mcu().on_pin_change([&](const sim::PinChange& change) {
    if (!watching) {
      return;
    }
    for (const PinExpectation& e : kPins) {
      if (e.level >= 0 && e.port == change.port && e.pin == change.pin &&
          mcu().is_output(e.port, e.pin) && change.level != (e.level == 1)) {
        glitches.push_back(sim::pin_name(e.port, e.pin));
      }
    }
  });
  on_lora_init = [&] { watching = false; };
  BootAndRun();
  EXPECT_EQ(lora_init_calls, 1);
  EXPECT_TRUE(glitches.empty()) << glitches.front();
  for (const PinExpectation& e : kPins) {
    if (e.level >= 0) {
      EXPECT_TRUE(mcu().is_output(e.port, e.pin)) << sim::pin_name(e.port, e.pin);
    }
  }
}

TEST(Startup, DioLinesLatchRisingEdgesButNoInterruptIsEnabled) {
  std::vector<bool> enabled;
  on_lora_init = [&] {
    for (IRQn_Type irq :
         {EXTI0_IRQn, EXTI1_IRQn, EXTI2_IRQn, EXTI3_IRQn, EXTI4_IRQn, EXTI9_5_IRQn}) {
      enabled.push_back(mcu().nvic().irq_enabled(irq));
    }
  };
  BootAndRun();
  ASSERT_EQ(enabled.size(), 6u);
  for (size_t i = 0; i < enabled.size(); i++) {
    EXPECT_FALSE(enabled[i]) << "interrupt " << i;
  }
  for (int line = 0; line <= 5; line++) {
    EXPECT_EQ(mcu().afio().exti_port(line), Port::F) << line;
    EXPECT_TRUE((mcu().exti().imr() >> line) & 1u) << line;
    EXPECT_TRUE((mcu().exti().rtsr() >> line) & 1u) << line;
    EXPECT_FALSE((mcu().exti().ftsr() >> line) & 1u) << line;
  }
  // An edge is latched but, with the interrupt disabled, reaches nobody.
  mcu().force_pin(Port::F, 2, true);
  sim::native_board().run_for(1 * kMs);
  EXPECT_TRUE(mcu().exti().pending(2));
  EXPECT_TRUE(mcu().nvic().pending_irqn(EXTI2_IRQn));
  EXPECT_EQ(mcu().nvic().taken(EXTI2_IRQn + 16), 0u);
  EXPECT_TRUE(exti_callbacks.empty());
}

// ---------------------------------------------------------------- console under interrupts

// A character written from an interrupt while the main loop's character is
// on the wire finds the UART busy: it is lost, the sink still returns it, and
// the interrupted text completes.
TEST(StartupConsole, SinkReturnsItsArgumentWhenTheUartIsBusy) {
  int nested_result = 0;
  on_exti = [&] { nested_result = tavrel_fputc('Z', stdout); };
  on_lora_init = [&] {
    HAL_NVIC_SetPriority(EXTI0_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(EXTI0_IRQn);
    // The edge comes 40 µs into the first of two characters (87 µs each).
    sim::native_board().hardware().stimuli().after(40 * kUs, [] { mcu().force_pin(Port::F, 0, true); });
    tavrel_printf("ab");
  };
  BootAndRun();
  ASSERT_EQ(exti_callbacks.size(), 1u);
  EXPECT_EQ(nested_result, 'Z');
  EXPECT_EQ(console().text(), "system start.\r\nab");
}

TEST(StartupConsole, SinkSendsTheLowByteAndReturnsItsArgument) {
  struct Case {
    int ch;
    char on_wire;
  };
  const Case cases[] = {{'A', 'A'}, {0x141, 'A'}, {0xFF, '\xFF'}, {-1, '\xFF'}, {0, '\0'}};
  std::vector<int> returned;
  on_lora_init = [&] {
    for (const Case& c : cases) {
      returned.push_back(tavrel_fputc(c.ch, stdout));
    }
  };
  BootAndRun();
  ASSERT_EQ(returned.size(), std::size(cases));
  std::string expected = "system start.\r\n";
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(returned[i], cases[i].ch) << "case " << i;
    expected += cases[i].on_wire;
  }
  EXPECT_EQ(console().text(), expected);
}

// ---------------------------------------------------------------- entry points

// Each EXTI entry point of lines 0 to 4 hands its own pin to the HAL, which
// clears the pending line and calls the hook once.
TEST(StartupEntryPoints, ExtiLinesReachTheHookWithTheirPin) {
  on_lora_init = [] {
    for (IRQn_Type irq : {EXTI0_IRQn, EXTI1_IRQn, EXTI2_IRQn, EXTI3_IRQn, EXTI4_IRQn}) {
      HAL_NVIC_SetPriority(irq, 0, 0);
      HAL_NVIC_EnableIRQ(irq);
    }
  };
  BootAndRun();
  for (int line = 0; line <= 4; line++) {
    mcu().force_pin(Port::F, line, false);
    sim::native_board().run_for(1 * kMs);
    exti_callbacks.clear();
    const std::uint64_t taken = mcu().nvic().taken(EXTI0_IRQn + line + 16);
    mcu().force_pin(Port::F, line, true);
    sim::native_board().run_for(1 * kMs);
    ASSERT_EQ(exti_callbacks.size(), 1u) << "line " << line;
    EXPECT_EQ(exti_callbacks[0], 1u << line);
    EXPECT_FALSE(mcu().exti().pending(line));
    EXPECT_EQ(mcu().nvic().taken(EXTI0_IRQn + line + 16) - taken, 1u) << "line " << line;
  }
}

// Exceptions raised while the application runs: the ones that must return
// do, faults and interrupts without a handler of their own stop the core.
struct ExceptionCase {
  const char* name;
  IRQn_Type irq;
  bool returns;
};

void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.name; }

class StartupExceptions : public ::testing::TestWithParam<ExceptionCase> {};

TEST_P(StartupExceptions, ReturnOrStop) {
  const ExceptionCase& c = GetParam();
  bool returned = false;
  on_lora_init = [&] {
    if (c.irq >= 0) {
      HAL_NVIC_EnableIRQ(c.irq);
    }
    mcu().nvic().set_pending(c.irq + 16);
    __NOP();
    returned = true;
  };
  const sim::CoreState reason = BootAndRun();
  EXPECT_EQ(mcu().nvic().taken(c.irq + 16), 1u);
  EXPECT_EQ(returned, c.returns);
  EXPECT_EQ(reason, c.returns ? sim::CoreState::Running : sim::CoreState::Stopped);
  EXPECT_EQ(sim::native_board().halted(), !c.returns);
  if (!c.returns) {
    EXPECT_EQ(sim::native_board().core().halt_exception(), c.irq + 16);
  }
}

INSTANTIATE_TEST_SUITE_P(All, StartupExceptions,
                         ::testing::Values(ExceptionCase{"Svc", SVCall_IRQn, true},
                                           ExceptionCase{"PendSv", PendSV_IRQn, true},
                                           ExceptionCase{"DebugMon", DebugMonitor_IRQn, true},
                                           ExceptionCase{"Nmi", NonMaskableInt_IRQn, false},
                                           ExceptionCase{"HardFault", HardFault_IRQn, false},
                                           ExceptionCase{"MemManage", MemoryManagement_IRQn, false},
                                           ExceptionCase{"BusFault", BusFault_IRQn, false},
                                           ExceptionCase{"UsageFault", UsageFault_IRQn, false},
                                           ExceptionCase{"Exti9To5", EXTI9_5_IRQn, false},
                                           ExceptionCase{"Usart1", USART1_IRQn, false}),
                         [](const ::testing::TestParamInfo<ExceptionCase>& info) {
                           return info.param.name;
                         });

}  // namespace
