// Start-up on the virtual board: main from reset up to the hand-over to the
// radio test application, the console sink, the fatal stop and the exception
// and interrupt entry points. The application is replaced by stand-ins that
// capture the board's state at the moment main hands over.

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
#include "board.h"
#include "mcu.h"
#include "Test/test.h"

extern "C" int tavrel_fputc(int ch, FILE* f);
extern "C" int tavrel_printf(const char* fmt, ...);

namespace {

using sim::kMs;
using sim::kUs;
using sim::Port;

// ---------------------------------------------------------------- stand-ins

int lora_init_calls = 0;
int lora_test_main_calls = 0;
std::string console_at_lora_init;
std::function<void()> on_lora_init;  // runs inside LoRa_Init, on the firmware's thread

std::vector<std::uint16_t> exti_callbacks;  // pin masks that reached the EXTI hook
std::function<void()> on_exti;              // runs inside the EXTI hook

sim::Mcu& mcu() { return sim::board().mcu(); }

}  // namespace

void LoRa_Init(void) {
  lora_init_calls++;
  console_at_lora_init = sim::board().console();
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

sim::StopReason BootAndRun(sim::Time duration = 100 * kMs) {
  sim::board().boot();
  return sim::board().run_for(duration);
}

// ---------------------------------------------------------------- start-up order and console

TEST(Startup, PrintsTheBannerOnceThenHandsOverToTheApplication) {
  EXPECT_EQ(BootAndRun(2000 * kMs), sim::StopReason::TimeReached);
  EXPECT_FALSE(sim::board().halted());
  EXPECT_EQ(lora_init_calls, 1);
  EXPECT_EQ(lora_test_main_calls, 1);
  EXPECT_EQ(console_at_lora_init, "system start.\r\n");
  EXPECT_EQ(sim::board().console(), "system start.\r\n");
}

TEST(Startup, CrystalFailureStopsSilentlyWithInterruptsDisabled) {
  sim::BoardOptions options;
  options.crystal_starts = false;
  sim::board().configure(options);
  EXPECT_EQ(BootAndRun(2000 * kMs), sim::StopReason::Halted);
  EXPECT_TRUE(sim::board().halted());
  EXPECT_TRUE(mcu().primask());
  EXPECT_EQ(sim::board().console(), "");
  EXPECT_EQ(lora_init_calls, 0);
  // Stopped in the clock set-up, before any peripheral was configured.
  EXPECT_TRUE(mcu().spi_inits().empty());
  EXPECT_TRUE(mcu().uart_inits().empty());
}

// ---------------------------------------------------------------- MCU configuration

TEST(Startup, ClockTreeRunsAt48MHzWithAOneMillisecondTick) {
  BootAndRun();
  const sim::Mcu::Clocks& clocks = mcu().clocks();
  EXPECT_EQ(clocks.sysclk, sim::Mcu::SysclkSource::Pll);
  EXPECT_TRUE(clocks.pll_src_hse);
  EXPECT_FALSE(clocks.hse_prediv2);
  EXPECT_EQ(clocks.pll_mul, 6u);
  EXPECT_EQ(mcu().hclk_hz(), 48000000u);
  EXPECT_EQ(mcu().pclk1_hz(), 24000000u);
  EXPECT_EQ(mcu().pclk2_hz(), 48000000u);
  EXPECT_EQ(SystemCoreClock, 48000000u);
  EXPECT_EQ(mcu().flash_latency(), 1u);
  EXPECT_TRUE(mcu().prefetch());
  EXPECT_EQ(mcu().systick_period(), 1 * kMs);
  EXPECT_EQ(mcu().priority_grouping(), NVIC_PRIORITYGROUP_4);
  EXPECT_EQ(mcu().group_priority(SysTick_IRQn), 15);

  // The tick interrupt advances the HAL tick once per millisecond.
  const uint32_t before = HAL_GetTick();
  sim::board().run_for(500 * kMs);
  const uint32_t ticks = HAL_GetTick() - before;
  EXPECT_GE(ticks, 499u);
  EXPECT_LE(ticks, 501u);
}

TEST(Startup, SpiAndUartAreInitialisedOnceWithTheBoardSettings) {
  BootAndRun();
  ASSERT_EQ(mcu().spi_inits().size(), 1u);
  const sim::SpiInitRecord& spi = mcu().spi_inits()[0];
  EXPECT_EQ(spi.spi, 1);
  EXPECT_EQ(hspi1.Instance, SPI1);
  EXPECT_EQ(spi.init.Mode, SPI_MODE_MASTER);
  EXPECT_EQ(spi.init.Direction, SPI_DIRECTION_2LINES);
  EXPECT_EQ(spi.init.DataSize, SPI_DATASIZE_8BIT);
  EXPECT_EQ(spi.init.CLKPolarity, SPI_POLARITY_LOW);
  EXPECT_EQ(spi.init.CLKPhase, SPI_PHASE_1EDGE);
  EXPECT_EQ(spi.init.NSS, SPI_NSS_SOFT);
  EXPECT_EQ(spi.init.BaudRatePrescaler, SPI_BAUDRATEPRESCALER_8);
  EXPECT_EQ(spi.init.FirstBit, SPI_FIRSTBIT_MSB);
  EXPECT_EQ(spi.init.TIMode, SPI_TIMODE_DISABLE);
  EXPECT_EQ(spi.init.CRCCalculation, SPI_CRCCALCULATION_DISABLE);
  EXPECT_EQ(spi.init.CRCPolynomial, 10u);
  // 6 MHz: one byte in 8 / 6 µs.
  EXPECT_EQ(mcu().spi_byte_time(spi.init.BaudRatePrescaler), 8000u / 6u);

  ASSERT_EQ(mcu().uart_inits().size(), 1u);
  const sim::UartInitRecord& uart = mcu().uart_inits()[0];
  EXPECT_EQ(uart.usart, 1);
  EXPECT_EQ(huart1.Instance, USART1);
  EXPECT_EQ(uart.init.BaudRate, 115200u);
  EXPECT_EQ(uart.init.WordLength, UART_WORDLENGTH_8B);
  EXPECT_EQ(uart.init.StopBits, UART_STOPBITS_1);
  EXPECT_EQ(uart.init.Parity, UART_PARITY_NONE);
  EXPECT_EQ(uart.init.Mode, UART_MODE_TX_RX);
  EXPECT_EQ(uart.init.HwFlowCtl, UART_HWCONTROL_NONE);
  EXPECT_EQ(uart.init.OverSampling, UART_OVERSAMPLING_16);
  // SPI1 is set up before USART1.
  EXPECT_GT(uart.time, spi.time);
}

// The start-up steps run in their order: HAL, clocks, pins (the DIO lines
// first, the chip select last), SPI1, USART1, banner. The board is sampled
// more finely than one platform call, and each step's first sighting must
// come after the previous one's.
TEST(Startup, StepsRunInTheirOrder) {
  const std::vector<std::pair<const char*, std::function<bool()>>> steps = {
      {"HAL initialised",
       [] { return mcu().priority_grouping() == NVIC_PRIORITYGROUP_4 && mcu().systick_running(); }},
      {"clocks at 48 MHz",
       [] { return mcu().hclk_hz() == 48000000u && mcu().systick_period() == 1 * kMs; }},
      {"DIO pins configured", [] { return mcu().pin_config(Port::F, 0).configured; }},
      {"chip select configured", [] { return mcu().pin_config(Port::A, 4).configured; }},
      {"SPI1 initialised", [] { return !mcu().spi_inits().empty(); }},
      {"USART1 initialised", [] { return !mcu().uart_inits().empty(); }},
      {"banner printed", [] { return !mcu().console_times().empty(); }},
  };
  std::vector<std::optional<sim::Time>> seen(steps.size());
  bool sampling = true;
  std::function<void()> sample = [&] {
    for (size_t i = 0; i < steps.size(); i++) {
      if (!seen[i] && steps[i].second()) {
        seen[i] = sim::board().now();
      }
    }
    if (sampling) {
      mcu().scheduler().after(100, sample);  // every 100 ns, finer than one platform call
    }
  };
  on_lora_init = [&] { sampling = false; };
  mcu().scheduler().after(0, sample);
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
    EXPECT_NE(mcu().apb2enr() & bit, 0u) << std::hex << bit;
  }
  EXPECT_NE(mcu().apb1enr() & RCC_APB1ENR_PWREN, 0u);
  EXPECT_EQ(mcu().afio_mapr() & AFIO_MAPR_SWJ_CFG_Msk, AFIO_MAPR_SWJ_CFG_JTAGDISABLE);
}

// Mode, pull, speed and (for outputs) level of every pin the start-up code
// and its hooks configure, as they stand when the application starts.
struct PinExpectation {
  Port port;
  int pin;
  uint32_t mode;
  uint32_t pull;
  uint32_t speed;
  int level;  // -1: not an output
};

constexpr PinExpectation kPins[] = {
    {Port::F, 0, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0, -1},  // DIO0
    {Port::F, 1, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0, -1},
    {Port::F, 2, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0, -1},
    {Port::F, 3, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0, -1},
    {Port::F, 4, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0, -1},
    {Port::F, 5, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0, -1},                  // DIO5
    {Port::F, 6, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 1},   // reset released
    {Port::F, 7, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0},   // TXEN
    {Port::F, 8, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0},   // RXEN
    {Port::A, 0, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0},   // debug TX
    {Port::A, 1, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0},   // debug RX
    {Port::A, 4, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 1},  // chip select
    {Port::A, 5, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, -1},     // SCK
    {Port::A, 6, GPIO_MODE_INPUT, GPIO_NOPULL, 0, -1},                        // MISO
    {Port::A, 7, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, -1},     // MOSI
    {Port::A, 9, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, -1},     // USART1 TX
    {Port::A, 10, GPIO_MODE_INPUT, GPIO_NOPULL, 0, -1},                       // USART1 RX
};

TEST(Startup, PinsAreConfiguredAndAtTheirLevelsWhenTheApplicationStarts) {
  struct Seen {
    sim::PinConfig config;
    bool level;
  };
  std::vector<Seen> seen;
  on_lora_init = [&] {
    for (const PinExpectation& e : kPins) {
      seen.push_back({mcu().pin_config(e.port, e.pin), mcu().level(e.port, e.pin)});
    }
  };
  BootAndRun();
  ASSERT_EQ(seen.size(), std::size(kPins));
  for (size_t i = 0; i < std::size(kPins); i++) {
    const PinExpectation& e = kPins[i];
    const std::string name = sim::pin_name(e.port, e.pin);
    EXPECT_TRUE(seen[i].config.configured) << name;
    EXPECT_EQ(seen[i].config.mode, e.mode) << name;
    EXPECT_EQ(seen[i].config.pull, e.pull) << name;
    EXPECT_EQ(seen[i].config.speed, e.speed) << name;
    if (e.level >= 0) {
      EXPECT_EQ(seen[i].level, e.level == 1) << name;
    }
  }
}

// Sampled all through start-up: from the moment each output pin becomes an
// output it is at its start-up level (the level is written first).
TEST(Startup, OutputsComeUpAtTheirLevels) {
  std::vector<std::string> glitches;
  bool sampling = true;
  std::function<void()> sample = [&] {
    for (const PinExpectation& e : kPins) {
      if (e.level >= 0 && mcu().is_output(e.port, e.pin) &&
          mcu().level(e.port, e.pin) != (e.level == 1)) {
        glitches.push_back(sim::pin_name(e.port, e.pin));
      }
    }
    if (sampling) {
      mcu().scheduler().after(100, sample);  // every 100 ns, finer than one platform call
    }
  };
  on_lora_init = [&] { sampling = false; };
  mcu().scheduler().after(0, sample);
  BootAndRun();
  EXPECT_EQ(lora_init_calls, 1);
  EXPECT_TRUE(glitches.empty()) << glitches.front();
}

TEST(Startup, DioLinesLatchRisingEdgesButNoInterruptIsEnabled) {
  std::vector<bool> enabled;
  on_lora_init = [&] {
    for (IRQn_Type irq :
         {EXTI0_IRQn, EXTI1_IRQn, EXTI2_IRQn, EXTI3_IRQn, EXTI4_IRQn, EXTI9_5_IRQn}) {
      enabled.push_back(mcu().irq_enabled(irq));
    }
  };
  BootAndRun();
  for (size_t i = 0; i < enabled.size(); i++) {
    EXPECT_FALSE(enabled[i]) << "interrupt " << i;
  }
  for (int line = 0; line <= 5; line++) {
    EXPECT_EQ(mcu().exti_port(line), Port::F) << line;
    EXPECT_TRUE((mcu().exti_imr() >> line) & 1u) << line;
    EXPECT_TRUE((mcu().exti_rtsr() >> line) & 1u) << line;
    EXPECT_FALSE((mcu().exti_ftsr() >> line) & 1u) << line;
  }
  // An edge is latched but, with the interrupt disabled, reaches nobody.
  mcu().force_pin(Port::F, 2, true);
  sim::board().run_for(1 * kMs);
  EXPECT_TRUE(mcu().exti_pending(2));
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
    mcu().scheduler().after(40 * kUs, [] { mcu().force_pin(Port::F, 0, true); });
    tavrel_printf("ab");
  };
  BootAndRun();
  ASSERT_EQ(exti_callbacks.size(), 1u);
  EXPECT_EQ(nested_result, 'Z');
  EXPECT_EQ(sim::board().console(), "system start.\r\nab");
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
  EXPECT_EQ(sim::board().console(), expected);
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
    sim::board().run_for(1 * kMs);
    exti_callbacks.clear();
    mcu().force_pin(Port::F, line, true);
    sim::board().run_for(1 * kMs);
    ASSERT_EQ(exti_callbacks.size(), 1u) << "line " << line;
    EXPECT_EQ(exti_callbacks[0], 1u << line);
    EXPECT_FALSE(mcu().exti_pending(line));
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
    mcu().set_pending(c.irq);
    __NOP();
    returned = true;
  };
  const sim::StopReason reason = BootAndRun();
  EXPECT_EQ(mcu().exception_count(c.irq), 1u);
  EXPECT_EQ(returned, c.returns);
  EXPECT_EQ(reason, c.returns ? sim::StopReason::TimeReached : sim::StopReason::Halted);
  EXPECT_EQ(sim::board().halted(), !c.returns);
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
