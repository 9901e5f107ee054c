// The register-level platform layer on the board's MCU model, called
// directly: the board's start-up configuration lands in the registers with
// the reference manual's bit patterns, the transfers move the right bytes in
// their real time, and every wait on a hardware flag ends by its time-out
// when the hardware never raises it (a gated peripheral clock, a disabled
// transmitter, a missing crystal, a PLL that does not lock or stops).
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "native_board.h"
#include "hal.h"
#include "mcu.h"
#include "native_core.h"
#include "stm32f103_regs.h"
#include "tests/support/probes.h"

using namespace stm32f1;
using sim::kMs;
using sim::kNs;
using sim::kUs;
using sim::Port;

// ---------------------------------------------------------------- hooks

namespace {

struct HookLog {
  int mspInit = 0;
  std::vector<SPI_HandleTypeDef*> spiMsp;
  std::vector<UART_HandleTypeDef*> uartMsp;
  std::vector<uint16_t> extiCallbacks;
  std::function<void(uint16_t)> onExti;
};
HookLog hooks;

void InitPins(GPIO_TypeDef* port, uint32_t pins, uint32_t mode, uint32_t pull, uint32_t speed) {
  GPIO_InitTypeDef init = {};
  init.Pin = pins;
  init.Mode = mode;
  init.Pull = pull;
  init.Speed = speed;
  HAL_GPIO_Init(port, &init);
}

}  // namespace

// The peripheral hooks log their calls and, for SPI1 and USART1, do what the
// board's own hooks do: clock the peripheral and put its pins on it.
extern "C" {
void HAL_MspInit(void) { hooks.mspInit++; }

void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
  hooks.spiMsp.push_back(hspi);
  if (hspi->Instance == SPI1) {
    HAL_RCC_APB2ClockEnable(RCC_APB2ENR_SPI1EN | RCC_APB2ENR_IOPAEN);
    InitPins(GPIOA, GPIO_PIN_5 | GPIO_PIN_7, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
    InitPins(GPIOA, GPIO_PIN_6, GPIO_MODE_INPUT, GPIO_NOPULL, 0);
  }
}

void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  hooks.uartMsp.push_back(huart);
  if (huart->Instance == USART1) {
    HAL_RCC_APB2ClockEnable(RCC_APB2ENR_USART1EN | RCC_APB2ENR_IOPAEN);
    InitPins(GPIOA, GPIO_PIN_9, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
    InitPins(GPIOA, GPIO_PIN_10, GPIO_MODE_INPUT, GPIO_NOPULL, 0);
  }
}

void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  hooks.extiCallbacks.push_back(GPIO_Pin);
  if (hooks.onExti) {
    hooks.onExti(GPIO_Pin);
  }
}
}

namespace {

// ---------------------------------------------------------------- board set-up records

RCC_OscInitTypeDef BoardOscillators() {
  RCC_OscInitTypeDef osc = {};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  osc.HSEState = RCC_HSE_ON;
  osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
  osc.HSIState = RCC_HSI_ON;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  osc.PLL.PLLMUL = RCC_PLL_MUL6;
  return osc;
}

RCC_ClkInitTypeDef BoardClocks() {
  RCC_ClkInitTypeDef clk = {};
  clk.ClockType =
      RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = RCC_HCLK_DIV2;
  clk.APB2CLKDivider = RCC_HCLK_DIV1;
  return clk;
}

SPI_HandleTypeDef BoardSpi() {
  SPI_HandleTypeDef spi = {};
  spi.Instance = SPI1;
  spi.Init.Mode = SPI_MODE_MASTER;
  spi.Init.Direction = SPI_DIRECTION_2LINES;
  spi.Init.DataSize = SPI_DATASIZE_8BIT;
  spi.Init.CLKPolarity = SPI_POLARITY_LOW;
  spi.Init.CLKPhase = SPI_PHASE_1EDGE;
  spi.Init.NSS = SPI_NSS_SOFT;
  spi.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8;
  spi.Init.FirstBit = SPI_FIRSTBIT_MSB;
  spi.Init.TIMode = SPI_TIMODE_DISABLE;
  spi.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
  spi.Init.CRCPolynomial = 10;
  return spi;
}

UART_HandleTypeDef BoardUart() {
  UART_HandleTypeDef uart = {};
  uart.Instance = USART1;
  uart.Init.BaudRate = 115200;
  uart.Init.WordLength = UART_WORDLENGTH_8B;
  uart.Init.StopBits = UART_STOPBITS_1;
  uart.Init.Parity = UART_PARITY_NONE;
  uart.Init.Mode = UART_MODE_TX_RX;
  uart.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  uart.Init.OverSampling = UART_OVERSAMPLING_16;
  return uart;
}

uintptr_t PortBase(GPIO_TypeDef* port) { return reinterpret_cast<uintptr_t>(port); }

sim::Mcu& mcu() { return sim::native_board().mcu(); }
sim::Time Now() { return sim::native_board().now(); }

// A register's content as the model holds it (no read side effects).
uint32_t Peek(uintptr_t address) { return mcu().peek32(static_cast<uint32_t>(address)); }
// A register written from outside the firmware (as a debugger would):
// no time passes and no interrupt is taken.
void Poke(uintptr_t address, uint32_t value) {
  mcu().write32(static_cast<uint32_t>(address), value);
}

uint8_t PriorityByte(IRQn_Type irq) { return mcu().nvic().priority_byte(irq + 16); }

// Calls `sample` every `period` of virtual time from now until stopped
// (also from within `sample`) or destroyed. With a period shorter than one
// bus access it sees every state the registers pass through, in order.
class Sampler {
 public:
  Sampler(sim::Time period, std::function<void()> sample)
      : period_(period), sample_(std::move(sample)) {
    event_.after(period_);
  }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  void Stop() {
    stopped_ = true;
    event_.cancel();
  }

 private:
  void Sample() {
    sample_();
    if (!stopped_) event_.after(period_);
  }

  sim::Time period_;
  std::function<void()> sample_;
  bool stopped_ = false;
  sim::Event event_{mcu().scheduler(), [this] { Sample(); }};
};

constexpr sim::Time kFinerThanOneAccess = 20 * kNs;
static_assert(kFinerThanOneAccess < sim::NativeCore::kBusAccessCost);

class Stm32f1Hal : public ::testing::Test {
 protected:
  // The board's clock tree: crystal, PLL x6, 48 MHz, after the tick has
  // been started (the clock set-up restarts it at its priority).
  void StartClocks() {
    ASSERT_EQ(HAL_Init(), HAL_OK);
    RCC_OscInitTypeDef osc = BoardOscillators();
    RCC_ClkInitTypeDef clk = BoardClocks();
    ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
    ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_OK);
  }
};

// ---------------------------------------------------------------- tick and core

TEST_F(Stm32f1Hal, InitTurnsOnPrefetchSetsGroupingFourAndStartsTheTickAtPriority15) {
  Poke(FLASH_ACR, 0);  // prefetch off, so HAL_Init has to turn it on
  ASSERT_FALSE(mcu().flash().prefetch());
  EXPECT_EQ(HAL_Init(), HAL_OK);

  EXPECT_TRUE(mcu().flash().prefetch());
  EXPECT_EQ(mcu().nvic().priority_grouping(), 3u);
  // Power-on core clock assumed 16 MHz: 16000 cycles a tick, from the core clock.
  EXPECT_EQ(Peek(SYSTICK_LOAD), 16000U - 1U);
  EXPECT_EQ(Peek(SYSTICK_CTRL) & 0x7U,
            SYSTICK_CTRL_CLKSOURCE | SYSTICK_CTRL_TICKINT | SYSTICK_CTRL_ENABLE);
  EXPECT_EQ(PriorityByte(SysTick_IRQn), 0xF0);
  EXPECT_EQ(uwTickPrio, 15U);
  EXPECT_EQ(hooks.mspInit, 1);
  // The core really runs on the 8 MHz internal oscillator: a tick is 2 ms.
  EXPECT_EQ(mcu().systick().period(), 2 * kMs);
  sim::native_board().advance(10 * kMs);
  EXPECT_EQ(uwTick, 5U);
}

TEST_F(Stm32f1Hal, TickCountsMillisecondsAndWraps) {
  uwTick = 0xFFFFFFFFU;
  HAL_IncTick();
  EXPECT_EQ(HAL_GetTick(), 0U);
  HAL_IncTick();
  EXPECT_EQ(HAL_GetTick(), 1U);
}

TEST_F(Stm32f1Hal, InitTickRefusesAPriorityOutsideTheFourBits) {
  EXPECT_EQ(HAL_InitTick(16U), HAL_ERROR);
  EXPECT_EQ(Peek(SYSTICK_CTRL), 0U);
  EXPECT_FALSE(mcu().systick().running());
}

// ---------------------------------------------------------------- NVIC

// The core ignores an AIRCR write without VECTKEY: the grouping holds only
// if the HAL wrote the key.
TEST_F(Stm32f1Hal, PriorityGroupingIsWrittenWithTheKey) {
  Poke(SCB_AIRCR, 5U << SCB_AIRCR_PRIGROUP_Pos);
  ASSERT_EQ(mcu().nvic().priority_grouping(), 0U) << "the model took a write without the key";
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  EXPECT_EQ(mcu().nvic().priority_grouping(), 3U);
  EXPECT_EQ(Peek(SCB_AIRCR) & SCB_AIRCR_PRIGROUP_Msk, 3U << SCB_AIRCR_PRIGROUP_Pos);
}

struct PriorityCase {
  const char* name;
  uint32_t group;
  IRQn_Type irq;
  uint32_t preempt, sub;
  uint8_t expected;
};

void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class Stm32f1Priority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(Stm32f1Priority, GoesToTheUpperNibbleAsTheGroupingSplitsIt) {
  const PriorityCase& c = GetParam();
  HAL_NVIC_SetPriorityGrouping(c.group);
  HAL_NVIC_SetPriority(c.irq, c.preempt, c.sub);
  EXPECT_EQ(PriorityByte(c.irq), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, Stm32f1Priority,
    ::testing::Values(PriorityCase{"Group4Zero", NVIC_PRIORITYGROUP_4, EXTI0_IRQn, 0, 0, 0x00},
                      PriorityCase{"Group4Five", NVIC_PRIORITYGROUP_4, EXTI1_IRQn, 5, 0, 0x50},
                      // no sub-priority bits
                      PriorityCase{"Group4SubIgnored", NVIC_PRIORITYGROUP_4, USART1_IRQn, 15, 3,
                                   0xF0},
                      // 2 + 2 bits
                      PriorityCase{"Group2Split", NVIC_PRIORITYGROUP_2, EXTI2_IRQn, 2, 1, 0x90},
                      // sub-priority only
                      PriorityCase{"Group0SubOnly", NVIC_PRIORITYGROUP_0, EXTI3_IRQn, 3, 2, 0x20},
                      // a system exception's byte in SHPR3
                      PriorityCase{"SysTick", NVIC_PRIORITYGROUP_4, SysTick_IRQn, 9, 0, 0x90}),
    [](const ::testing::TestParamInfo<PriorityCase>& info) { return info.param.name; });

TEST_F(Stm32f1Hal, PriorityOfOneInterruptLeavesItsNeighboursAlone) {
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  HAL_NVIC_SetPriority(EXTI1_IRQn, 7, 0);
  HAL_NVIC_SetPriority(EXTI0_IRQn, 0, 0);
  HAL_NVIC_SetPriority(EXTI2_IRQn, 0, 0);
  EXPECT_EQ(PriorityByte(EXTI1_IRQn), 0x70);
}

// Enabling sets one bit through ISER, disabling clears one through ICER; the
// other interrupts keep their state either way.
TEST_F(Stm32f1Hal, EnableAndDisableUseTheSetAndClearRegisters) {
  struct Case {
    IRQn_Type irq;
    uintptr_t word;
    uint32_t bit;
  };
  const Case cases[] = {{EXTI0_IRQn, 0, 1U << 6},
                        {EXTI1_IRQn, 0, 1U << 7},
                        {USART1_IRQn, 4, 1U << 5},
                        {DMA2_Channel4_5_IRQn, 4, 1U << 27}};
  for (const Case& c : cases) {
    HAL_NVIC_EnableIRQ(c.irq);
    EXPECT_NE(Peek(NVIC_ISER + c.word) & c.bit, 0U) << c.irq;
    EXPECT_EQ(NVIC_GetEnableIRQ(c.irq), 1U) << c.irq;
  }
  EXPECT_EQ(Peek(NVIC_ISER), (1U << 6) | (1U << 7));
  EXPECT_EQ(Peek(NVIC_ISER + 4U), (1U << 5) | (1U << 27));
  for (size_t i = 0; i < std::size(cases); i++) {
    HAL_NVIC_DisableIRQ(cases[i].irq);
    EXPECT_FALSE(mcu().nvic().irq_enabled(cases[i].irq)) << cases[i].irq;
    EXPECT_EQ(NVIC_GetEnableIRQ(cases[i].irq), 0U) << cases[i].irq;
    for (size_t j = i + 1; j < std::size(cases); j++) {
      EXPECT_TRUE(mcu().nvic().irq_enabled(cases[j].irq))
          << cases[j].irq << " after disabling " << cases[i].irq;
    }
  }
}

TEST_F(Stm32f1Hal, PendingStateComesFromTheSetPendingRegister) {
  Poke(NVIC_ISPR, 1U << 6);
  ASSERT_TRUE(mcu().nvic().pending_irqn(EXTI0_IRQn));
  EXPECT_EQ(HAL_NVIC_GetPendingIRQ(EXTI0_IRQn), 1U);
  EXPECT_EQ(HAL_NVIC_GetPendingIRQ(EXTI1_IRQn), 0U);
}

// ---------------------------------------------------------------- clocks

TEST_F(Stm32f1Hal, BoardClockTreeRunsThePllFromTheCrystalAt48MHz) {
  StartClocks();

  const uint32_t cr = Peek(RCC_CR);
  EXPECT_NE(cr & RCC_CR_HSEON, 0U);
  EXPECT_EQ(cr & RCC_CR_HSEBYP, 0U);
  EXPECT_NE(cr & RCC_CR_PLLON, 0U);
  const uint32_t cfgr = Peek(RCC_CFGR);
  EXPECT_NE(cfgr & RCC_CFGR_PLLSRC, 0U);
  EXPECT_EQ(cfgr & RCC_CFGR_PLLXTPRE, 0U);
  EXPECT_EQ((cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos, 0x4U);  // x6
  EXPECT_EQ(cfgr & RCC_CFGR_SW_Msk, RCC_CFGR_SW_PLL);
  EXPECT_EQ((cfgr & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos, RCC_CFGR_SW_PLL);
  EXPECT_EQ((cfgr & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos, 0U);    // AHB /1
  EXPECT_EQ((cfgr & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos, 4U);  // APB1 /2
  EXPECT_EQ((cfgr & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos, 0U);  // APB2 /1
  EXPECT_EQ(Peek(FLASH_ACR) & FLASH_ACR_LATENCY_Msk, 1U);
  EXPECT_NE(Peek(FLASH_ACR) & FLASH_ACR_PRFTBE, 0U);
  EXPECT_EQ(mcu().rcc().sysclk_hz(), 48000000U);
  EXPECT_EQ(mcu().rcc().pclk1_hz(), 24000000U);

  EXPECT_EQ(SystemCoreClock, 48000000U);
  EXPECT_EQ(Peek(SYSTICK_LOAD), 48000U - 1U);
  EXPECT_EQ(mcu().systick().period(), 1 * kMs);
  EXPECT_EQ(PriorityByte(SysTick_IRQn), 0xF0);
  EXPECT_EQ(uwTickPrio, 15U);
}

// Sampled through the clock set-up: one flash wait state is in place before
// the system clock becomes the 48 MHz PLL (the flash model would also raise
// a HardFault otherwise).
TEST_F(Stm32f1Hal, FlashWaitStateIsInPlaceBeforeThePllClocksTheCore) {
  std::optional<sim::Time> latency, pll;
  Sampler sampler(kFinerThanOneAccess, [&] {
    if (!latency && mcu().flash().latency() == 1U) {
      latency = Now();
    }
    if (!pll && mcu().rcc().system_source() == sim::Rcc::Source::Pll) {
      pll = Now();
    }
  });
  StartClocks();
  sampler.Stop();
  ASSERT_TRUE(latency);
  ASSERT_TRUE(pll);
  EXPECT_LT(*latency, *pll);
  EXPECT_EQ(mcu().nvic().taken(3), 0U) << "HardFault";
}

// The RCC ignores the PLL settings while the PLL runs: they hold only if the
// HAL wrote them before turning it on.
TEST_F(Stm32f1Hal, PllIsProgrammedWhileItIsOff) {
  StartClocks();
  EXPECT_EQ(Peek(RCC_CFGR) & RCC_CFGR_PLLMUL_Msk, RCC_PLL_MUL6);
  EXPECT_NE(Peek(RCC_CFGR) & RCC_CFGR_PLLSRC, 0U);
  EXPECT_EQ(mcu().rcc().pll_output_hz(), 48000000U);
}

// Each hardware failure of the clock set-up ends the wait that depends on
// it after its time-out, with no clock change taking effect. The tick runs
// on the internal oscillator meanwhile.
enum class ClockFault {
  NoCrystal,                // HSERDY never comes
  PllNeverLocks,            // PLLRDY never comes
  PllStopsBeforeTheSwitch,  // PLL ready when checked, stopped when SW is written
};

struct ClockFailureCase {
  const char* name;
  ClockFault fault;
  HAL_StatusTypeDef osc, clk;
  uint32_t minTicks;  // the time-out that has to pass first
};

void PrintTo(const ClockFailureCase& c, std::ostream* os) { *os << c.name; }

class Stm32f1ClockFailure : public ::testing::TestWithParam<ClockFailureCase> {};

TEST_P(Stm32f1ClockFailure, EndsInItsTimeOut) {
  const ClockFailureCase& c = GetParam();
  mcu().rcc().set_crystal_starts(c.fault != ClockFault::NoCrystal);
  mcu().rcc().set_pll_locks(c.fault != ClockFault::PllNeverLocks);
  ASSERT_EQ(HAL_Init(), HAL_OK);
  RCC_OscInitTypeDef osc = BoardOscillators();
  RCC_ClkInitTypeDef clk = BoardClocks();
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), c.osc);

  // The switch races with the PLL stopping: the HAL checks PLLRDY right
  // after writing the AHB prescaler, then writes SW one read later. HCLK /2
  // makes the prescaler write visible; the PLL is turned off one bus access
  // after it, between the check and the switch, and the switch never
  // happens.
  std::optional<Sampler> watch;
  if (c.fault == ClockFault::PllStopsBeforeTheSwitch) {
    clk.AHBCLKDivider = RCC_SYSCLK_DIV2;
    watch.emplace(1 * kNs, [&watch] {
      if ((Peek(RCC_CFGR) & RCC_CFGR_HPRE_Msk) == 0U) {
        return;
      }
      watch->Stop();
      sim::native_board().hardware().stimuli().after(sim::NativeCore::kBusAccessCost, [] {
        ASSERT_NE(Peek(RCC_CR) & RCC_CR_PLLRDY, 0U);
        Poke(RCC_CR, Peek(RCC_CR) & ~RCC_CR_PLLON);
      });
    });
  }
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), c.clk);
  // Ticks since HAL_Init; the crystal and the PLL, when they work, take
  // less than the first one.
  EXPECT_GE(uwTick, c.minTicks);
  EXPECT_LT(uwTick, c.minTicks + 10U);
  EXPECT_EQ(SystemCoreClock, 16000000U) << "no clock change took effect";
  EXPECT_EQ(mcu().rcc().system_source(), sim::Rcc::Source::Hsi);
}

INSTANTIATE_TEST_SUITE_P(
    All, Stm32f1ClockFailure,
    ::testing::Values(
        ClockFailureCase{"NoCrystal", ClockFault::NoCrystal, HAL_TIMEOUT, HAL_ERROR,
                         HSE_STARTUP_TIMEOUT},
        ClockFailureCase{"PllNeverLocks", ClockFault::PllNeverLocks, HAL_TIMEOUT, HAL_ERROR, 2},
        ClockFailureCase{"PllStopsBeforeTheSwitch", ClockFault::PllStopsBeforeTheSwitch, HAL_OK,
                         HAL_TIMEOUT, 5000}),
    [](const ::testing::TestParamInfo<ClockFailureCase>& info) { return info.param.name; });

TEST_F(Stm32f1Hal, SwitchToAPllThatIsNotRunningIsRefusedUntouched) {
  RCC_ClkInitTypeDef clk = BoardClocks();
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_ERROR);
  EXPECT_EQ(Peek(RCC_CFGR) & RCC_CFGR_SW_Msk, RCC_CFGR_SW_HSI);
  EXPECT_EQ(mcu().rcc().system_source(), sim::Rcc::Source::Hsi);
}

TEST_F(Stm32f1Hal, OscillatorsClockingTheCoreAreNotSwitchedOff) {
  StartClocks();
  RCC_OscInitTypeDef off = {};
  off.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  off.HSEState = RCC_HSE_OFF;
  EXPECT_EQ(HAL_RCC_OscConfig(&off), HAL_ERROR);
  RCC_OscInitTypeDef pllOff = {};
  pllOff.PLL.PLLState = RCC_PLL_OFF;
  EXPECT_EQ(HAL_RCC_OscConfig(&pllOff), HAL_ERROR);
  EXPECT_NE(Peek(RCC_CR) & RCC_CR_HSEON, 0U);
  EXPECT_NE(Peek(RCC_CR) & RCC_CR_PLLON, 0U);
  EXPECT_EQ(mcu().rcc().sysclk_hz(), 48000000U);
}

TEST_F(Stm32f1Hal, PeripheralClockEnablesAddToTheOnesAlreadyOn) {
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPFEN);
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPAEN);
  HAL_RCC_APB1ClockEnable(RCC_APB1ENR_PWREN);
  EXPECT_EQ(mcu().rcc().apb2enr(), RCC_APB2ENR_IOPFEN | RCC_APB2ENR_IOPAEN);
  EXPECT_EQ(mcu().rcc().apb1enr(), RCC_APB1ENR_PWREN);
}

// SWJ_CFG is write-only and reads back undefined (all ones here): the HAL
// masks it out of the value it read before writing the new pattern.
TEST_F(Stm32f1Hal, SerialWireOnlyIgnoresTheUndefinedReadBackAndKeepsOtherRemaps) {
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_AFIOEN);
  Poke(AFIO_MAPR, 1U << 2);  // USART1 remap bit, must survive
  mcu().afio().set_swj_read_noise(0x7U << 24);
  HAL_AFIO_SetSwjConfig(AFIO_MAPR_SWJ_CFG_JTAGDISABLE);
  EXPECT_EQ(mcu().afio().swj_config(), 0x2U);
  EXPECT_EQ(mcu().afio().mapr(), 1U << 2);
}

// ---------------------------------------------------------------- GPIO

TEST_F(Stm32f1Hal, BoardPinMapLandsInTheControlRegisters) {
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPFEN);
  // Port F: DIO0..DIO5 rising-edge inputs with pull-down; reset and the
  // antenna switch as slow push-pull outputs.
  InitPins(GPIOF, 0x3F, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0);
  InitPins(GPIOF, 0x1C0, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);
  // Port A: debug lines (slow), chip select (fast), SPI1 and USART1 pins.
  InitPins(GPIOA, 0x3, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);
  InitPins(GPIOA, 0x10, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  InitPins(GPIOA, GPIO_PIN_5 | GPIO_PIN_7, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  InitPins(GPIOA, GPIO_PIN_6, GPIO_MODE_INPUT, GPIO_NOPULL, 0);
  InitPins(GPIOA, GPIO_PIN_9, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  InitPins(GPIOA, GPIO_PIN_10, GPIO_MODE_INPUT, GPIO_NOPULL, 0);

  // Fields per pin, pin 7 leftmost: 8 = input pull, 2 = output PP 2 MHz,
  // 3 = output PP 50 MHz, B = AF PP 50 MHz, 4 = floating input (reset value).
  EXPECT_EQ(Peek(PortBase(GPIOF) + GPIO_CRL), 0x22888888U);
  EXPECT_EQ(Peek(PortBase(GPIOF) + GPIO_CRH), 0x44444442U);
  EXPECT_EQ(Peek(PortBase(GPIOA) + GPIO_CRL), 0xB4B34422U);
  EXPECT_EQ(Peek(PortBase(GPIOA) + GPIO_CRH), 0x444444B4U);
  EXPECT_EQ(Peek(PortBase(GPIOF) + GPIO_ODR) & 0x3FU, 0U);  // pull-downs
}

TEST_F(Stm32f1Hal, PullUpAndPullDownAreChosenThroughTheOutputRegister) {
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPBEN);
  Poke(PortBase(GPIOB) + GPIO_ODR, 0xFF00U);
  InitPins(GPIOB, GPIO_PIN_1 | GPIO_PIN_9, GPIO_MODE_INPUT, GPIO_PULLUP, 0);
  InitPins(GPIOB, GPIO_PIN_8, GPIO_MODE_INPUT, GPIO_PULLDOWN, 0);
  EXPECT_EQ(Peek(PortBase(GPIOB) + GPIO_ODR), 0xFE02U);
  EXPECT_EQ(Peek(PortBase(GPIOB) + GPIO_CRL), 0x44444484U);
  EXPECT_EQ(Peek(PortBase(GPIOB) + GPIO_CRH), 0x44444488U);
  // Nothing else drives port B: the pulls decide the levels.
  EXPECT_TRUE(mcu().level(Port::B, 1));
  EXPECT_TRUE(mcu().level(Port::B, 9));
  EXPECT_FALSE(mcu().level(Port::B, 8));
}

// The output register still holds ones from earlier: were the pins made
// pulled inputs first, they would be pulled up for a moment. Port B has
// nothing attached, so the pull alone gives the level.
TEST_F(Stm32f1Hal, PullLevelIsSetBeforeThePinBecomesAPulledInput) {
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPBEN);
  Poke(PortBase(GPIOB) + GPIO_ODR, 0x3FU);
  const probes::Pins pins(mcu());
  InitPins(GPIOB, 0x3F, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0);
  ASSERT_EQ(Peek(PortBase(GPIOB) + GPIO_CRL), 0x44888888U);
  for (int pin = 0; pin < 6; pin++) {
    EXPECT_TRUE(pins.of(Port::B, pin).empty()) << "PB" << pin << " went high";
    EXPECT_FALSE(mcu().level(Port::B, pin)) << "PB" << pin;
  }
  EXPECT_EQ(mcu().exti().pr(), 0U);
}

TEST_F(Stm32f1Hal, RisingEdgeInterruptRoutesAndUnmasksOnlyItsLines) {
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPFEN);
  Poke(AFIO_EXTICR1 + 4U, 0x1U << 8);  // line 6 routed to port B: must stay
  Poke(EXTI_IMR, 1U << 6);
  Poke(EXTI_FTSR, 0x3FU);  // stale falling triggers on the DIO lines
  // AFIO clock off again: the HAL has to turn it on to route the lines.
  Poke(RCC_APB2ENR, mcu().rcc().apb2enr() & ~RCC_APB2ENR_AFIOEN);
  InitPins(GPIOF, 0x3F, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0);

  EXPECT_NE(mcu().rcc().apb2enr() & RCC_APB2ENR_AFIOEN, 0U);
  EXPECT_EQ(Peek(AFIO_EXTICR1), 0x5555U);      // lines 0..3 -> port F (5)
  EXPECT_EQ(Peek(AFIO_EXTICR1 + 4U), 0x155U);  // lines 4, 5 -> F; line 6 -> B
  EXPECT_EQ(mcu().exti().imr(), 0x7FU);
  EXPECT_EQ(mcu().exti().rtsr(), 0x3FU);
  EXPECT_EQ(mcu().exti().ftsr(), 0U);
  EXPECT_EQ(mcu().exti().emr(), 0U);
}

// One bus access that sets or resets just the given pins: the set/reset
// register, atomic against interrupts that drive other pins of the port.
TEST_F(Stm32f1Hal, PinWritesAreOneSetResetWriteLeavingOtherPinsAlone) {
  struct Case {
    uint16_t pins;
    GPIO_PinState level;
    uint32_t odr;
  };
  const Case cases[] = {
      {GPIO_PIN_6, GPIO_PIN_SET, 0x0341U},
      {GPIO_PIN_7 | GPIO_PIN_8, GPIO_PIN_RESET, 0x0201U},
      {GPIO_PIN_0, GPIO_PIN_RESET, 0x0300U},
  };
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPFEN);
  for (const Case& c : cases) {
    Poke(PortBase(GPIOF) + GPIO_ODR, 0x0301U);
    const sim::Time before = Now();
    HAL_GPIO_WritePin(GPIOF, c.pins, c.level);
    EXPECT_EQ(Now() - before, sim::NativeCore::kBusAccessCost) << std::hex << c.pins;
    EXPECT_EQ(Peek(PortBase(GPIOF) + GPIO_ODR), c.odr) << std::hex << c.pins;
  }
}

TEST_F(Stm32f1Hal, ReadPinReportsTheInputLevel) {
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPFEN);
  mcu().force_pin(Port::F, 1, true);
  mcu().force_pin(Port::F, 0, false);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_1), GPIO_PIN_SET);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_0), GPIO_PIN_RESET);
}

// Writing 1 to a PR bit clears it, 0 leaves it: the HAL writes only its own
// line's bit, so the other pending line stays.
TEST_F(Stm32f1Hal, ExtiHandlerClearsOnlyItsPendingLineThenCallsTheHook) {
  Poke(EXTI_IMR, 0x3U);
  Poke(EXTI_SWIER, 0x3U);  // lines 0 and 1 pending
  ASSERT_EQ(mcu().exti().pr(), 0x3U);
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0);
  EXPECT_EQ(mcu().exti().pr(), 0x2U);
  EXPECT_EQ(hooks.extiCallbacks, std::vector<uint16_t>{GPIO_PIN_0});

  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_2);  // not pending: nothing
  EXPECT_EQ(hooks.extiCallbacks.size(), 1U);
  EXPECT_EQ(mcu().exti().pr(), 0x2U);
}

// ---------------------------------------------------------------- SPI

// A device on SPI1 with its chip select on PA4: answers from a script (0xFF
// when it runs out) and logs what it receives.
class ScriptedDevice : public sim::SpiDevice {
 public:
  void select() override {}
  std::uint8_t transfer(std::uint8_t in) override {
    mosi.push_back(in);
    if (miso.empty()) {
      return 0xFF;
    }
    const std::uint8_t out = miso.front();
    miso.pop_front();
    return out;
  }
  void deselect() override {}

  std::deque<std::uint8_t> miso;
  std::vector<std::uint8_t> mosi;
};

class Stm32f1Spi : public Stm32f1Hal {
 protected:
  void SetUp() override {
    StartClocks();
    // The chip select, high until a frame starts.
    HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPAEN);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_SET);
    InitPins(GPIOA, GPIO_PIN_4, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
    mcu().attach_spi_device(&device, Port::A, 4);
    spi = BoardSpi();
    ASSERT_EQ(HAL_SPI_Init(&spi), HAL_OK);
  }
  void TearDown() override { mcu().attach_spi_device(nullptr, Port::A, 4); }
  void Select() { HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_RESET); }
  void Deselect() { HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_SET); }

  ScriptedDevice device;
  SPI_HandleTypeDef spi;
};

TEST_F(Stm32f1Spi, InitMakesAMode0MasterAtPclkOver8WithSoftwareChipSelect) {
  EXPECT_EQ(Peek(SPI1_BASE + SPI_CR1),
            SPI_CR1_MSTR | SPI_CR1_SSI | SPI_CR1_SSM | (0x2U << SPI_CR1_BR_Pos) | SPI_CR1_SPE);
  EXPECT_EQ(Peek(SPI1_BASE + SPI_CR2), 0U);
  EXPECT_EQ(hooks.spiMsp, std::vector<SPI_HandleTypeDef*>{&spi});
  EXPECT_EQ(spi.State, HAL_SPI_STATE_READY);
  // 48 MHz / 8 = 6 MHz: a byte in 8 / 6 µs.
  EXPECT_EQ(mcu().spi1().byte_time(), 8000U / 6U);
}

TEST_F(Stm32f1Spi, TransmitReceiveExchangesByteForByte) {
  device.miso = {0x00, 0x12, 0x34};
  uint8_t tx[3] = {0x42, 0x00, 0x00};
  uint8_t rx[3] = {0xAA, 0xAA, 0xAA};
  Select();
  const sim::Time start = Now();
  EXPECT_EQ(HAL_SPI_TransmitReceive(&spi, tx, rx, 3, 500), HAL_OK);
  const sim::Time took = Now() - start;
  Deselect();
  EXPECT_EQ(device.mosi, (std::vector<uint8_t>{0x42, 0x00, 0x00}));
  EXPECT_EQ(rx[0], 0x00);
  EXPECT_EQ(rx[1], 0x12);
  EXPECT_EQ(rx[2], 0x34);
  EXPECT_EQ(spi.State, HAL_SPI_STATE_READY);
  EXPECT_GE(took, 3 * mcu().spi1().byte_time());
}

TEST_F(Stm32f1Spi, TransmitSendsEveryByteAndLeavesNoAnswerBehind) {
  uint8_t tx[4] = {0x81, 1, 2, 3};
  Select();
  EXPECT_EQ(HAL_SPI_Transmit(&spi, tx, 4, 500), HAL_OK);
  Deselect();
  EXPECT_EQ(device.mosi, (std::vector<uint8_t>{0x81, 1, 2, 3}));
  // Every answer read (no overrun), the last byte out before the return.
  EXPECT_EQ(Peek(SPI1_BASE + SPI_SR) & (SPI_SR_RXNE | SPI_SR_OVR | SPI_SR_BSY), 0U);
}

// A byte left in the receive buffer by an exchange that was abandoned is
// drained first, so the answers land where they belong.
TEST_F(Stm32f1Spi, AStaleReceivedByteDoesNotShiftTheAnswers) {
  device.miso = {0xEE, 0x00, 0x6C};
  Select();
  sim::native_board().core().write32(SPI1_BASE + SPI_DR, 0x99);
  sim::native_board().advance(2 * mcu().spi1().byte_time());
  ASSERT_NE(Peek(SPI1_BASE + SPI_SR) & SPI_SR_RXNE, 0U);
  uint8_t tx[2] = {0x06, 0x00};
  uint8_t rx[2] = {};
  EXPECT_EQ(HAL_SPI_TransmitReceive(&spi, tx, rx, 2, 500), HAL_OK);
  Deselect();
  EXPECT_EQ(rx[0], 0x00);
  EXPECT_EQ(rx[1], 0x6C);
  EXPECT_EQ(device.mosi, (std::vector<uint8_t>{0x99, 0x06, 0x00}));
}

TEST_F(Stm32f1Spi, BusyHandleIsRefusedWithoutTouchingTheBus) {
  spi.State = HAL_SPI_STATE_BUSY_TX_RX;  // a frame in progress, interrupted
  uint8_t tx[2] = {0x01, 0x02};
  uint8_t rx[2] = {};
  Select();
  const sim::Time before = Now();
  EXPECT_EQ(HAL_SPI_TransmitReceive(&spi, tx, rx, 2, 500), HAL_BUSY);
  EXPECT_EQ(HAL_SPI_Transmit(&spi, tx, 2, 500), HAL_BUSY);
  EXPECT_EQ(Now(), before) << "no register was accessed";
  Deselect();
  EXPECT_TRUE(device.mosi.empty());
  EXPECT_EQ(spi.State, HAL_SPI_STATE_BUSY_TX_RX);
}

// SPI1's clock gated off: its registers read 0, so TXE never shows and
// nothing is clocked out. The exchange gives up after its whole budget.
TEST_F(Stm32f1Spi, SilentPeripheralTimesOutAfterTheWholeBudgetAndFreesTheHandle) {
  Poke(RCC_APB2ENR, mcu().rcc().apb2enr() & ~RCC_APB2ENR_SPI1EN);
  uint8_t tx[2] = {0x01, 0x02};
  uint8_t rx[2] = {};
  Select();
  const uint32_t start = HAL_GetTick();
  EXPECT_EQ(HAL_SPI_TransmitReceive(&spi, tx, rx, 2, 500), HAL_TIMEOUT);
  EXPECT_GE(HAL_GetTick() - start, 500U);
  EXPECT_LT(HAL_GetTick() - start, 510U);
  Deselect();
  EXPECT_EQ(spi.State, HAL_SPI_STATE_READY);
  EXPECT_EQ(spi.ErrorCode, HAL_SPI_ERROR_FLAG);
  EXPECT_TRUE(device.mosi.empty());
}

// Refused before the hook runs or a register is written.
TEST_F(Stm32f1Spi, UnsupportedFrameFormatsAreRefused) {
  constexpr uint32_t kCrcEnabled = SPI_CR1_CRCEN;  // the HAL's codes are the CR1 bits
  const uint32_t cr1 = Peek(SPI1_BASE + SPI_CR1);
  SPI_HandleTypeDef wide = BoardSpi();
  wide.Init.DataSize = SPI_DATASIZE_16BIT;
  EXPECT_EQ(HAL_SPI_Init(&wide), HAL_ERROR);
  SPI_HandleTypeDef rxOnly = BoardSpi();
  rxOnly.Init.Direction = SPI_DIRECTION_2LINES_RXONLY;
  EXPECT_EQ(HAL_SPI_Init(&rxOnly), HAL_ERROR);
  SPI_HandleTypeDef oneLine = BoardSpi();
  oneLine.Init.Direction = SPI_DIRECTION_1LINE;
  EXPECT_EQ(HAL_SPI_Init(&oneLine), HAL_ERROR);
  SPI_HandleTypeDef crc = BoardSpi();
  crc.Init.CRCCalculation = kCrcEnabled;
  EXPECT_EQ(HAL_SPI_Init(&crc), HAL_ERROR);
  EXPECT_EQ(HAL_SPI_Init(nullptr), HAL_ERROR);
  EXPECT_EQ(hooks.spiMsp.size(), 1U) << "only the fixture's init reached the hook";
  EXPECT_EQ(Peek(SPI1_BASE + SPI_CR1), cr1);
}

// ---------------------------------------------------------------- UART

// USART1 runs from PCLK2: the divider (in 1/16ths, rounded) follows the
// clock tree as it stands, and the character time the USART then takes is
// ten bits at the requested rate, within the divider's rounding.
struct DividerCase {
  const char* name;
  bool pll;              // the board's 48 MHz clock tree, else the 8 MHz internal oscillator
  uint32_t apb2Divider;  // with the PLL
  uint32_t baud;
  uint32_t brr;
};

void PrintTo(const DividerCase& c, std::ostream* os) { *os << c.name; }

class Stm32f1UartDivider : public Stm32f1Hal, public ::testing::WithParamInterface<DividerCase> {};

TEST_P(Stm32f1UartDivider, FollowsTheBusClock) {
  const DividerCase& c = GetParam();
  if (c.pll) {
    ASSERT_EQ(HAL_Init(), HAL_OK);
    RCC_OscInitTypeDef osc = BoardOscillators();
    RCC_ClkInitTypeDef clk = BoardClocks();
    clk.APB2CLKDivider = c.apb2Divider;
    ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
    ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_OK);
  } else {
    SystemCoreClock = 8000000U;  // the internal oscillator, as a clock set-up records it
  }
  UART_HandleTypeDef uart = BoardUart();
  uart.Init.BaudRate = c.baud;
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  EXPECT_EQ(Peek(USART1_BASE + USART_BRR), c.brr);
  EXPECT_NEAR(static_cast<double>(mcu().usart1().char_time()), 10e9 / c.baud, 10e9 / c.baud / 100);
}

INSTANTIATE_TEST_SUITE_P(
    All, Stm32f1UartDivider,
    ::testing::Values(DividerCase{"Board", true, RCC_HCLK_DIV1, 115200, 0x1A1},  // PCLK2 48 MHz
                      DividerCase{"InternalOscillator", false, 0, 115200, 0x045},
                      DividerCase{"Pclk2Over4", true, RCC_HCLK_DIV4, 9600, 0x4E2}),  // 12 MHz
    [](const ::testing::TestParamInfo<DividerCase>& info) { return info.param.name; });

TEST_F(Stm32f1Hal, UartInitEnablesTransmitterReceiverAndTheUsart) {
  StartClocks();
  UART_HandleTypeDef uart = BoardUart();
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  EXPECT_EQ(Peek(USART1_BASE + USART_CR1), USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
  EXPECT_EQ(Peek(USART1_BASE + USART_CR2), 0U);
  EXPECT_EQ(Peek(USART1_BASE + USART_CR3), 0U);
  EXPECT_EQ(Peek(USART1_BASE + USART_BRR), 0x1A1U);
  EXPECT_EQ(hooks.uartMsp, std::vector<UART_HandleTypeDef*>{&uart});
  EXPECT_EQ(uart.gState, HAL_UART_STATE_READY);
}

TEST_F(Stm32f1Hal, UartInitRefusesWhatItCannotProgram) {
  UART_HandleTypeDef zero = BoardUart();
  zero.Init.BaudRate = 0;
  EXPECT_EQ(HAL_UART_Init(&zero), HAL_ERROR);
  UART_HandleTypeDef tooFast = BoardUart();
  tooFast.Init.BaudRate = 4000000;  // divider below 1 at the assumed 16 MHz
  EXPECT_EQ(HAL_UART_Init(&tooFast), HAL_ERROR);
  UART_HandleTypeDef nineBits = BoardUart();
  nineBits.Init.WordLength = UART_WORDLENGTH_9B;
  EXPECT_EQ(HAL_UART_Init(&nineBits), HAL_ERROR);
  EXPECT_EQ(HAL_UART_Init(nullptr), HAL_ERROR);
  EXPECT_TRUE(hooks.uartMsp.empty());
  EXPECT_EQ(mcu().rcc().apb2enr() & RCC_APB2ENR_USART1EN, 0U);
}

class Stm32f1Uart : public Stm32f1Hal {
 protected:
  void SetUp() override {
    StartClocks();
    console_.emplace(mcu());
    uart = BoardUart();
    ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  }
  const std::string& Sent() const { return console_->text(); }
  // Runs `action` `delay` after the first character starts on the wire.
  static void IntoTheFirstCharacter(sim::Time delay, std::function<void()> action) {
    mcu().on_console_byte([delay, action, armed = true](char, sim::Time) mutable {
      if (armed) {
        armed = false;
        sim::native_board().hardware().stimuli().after(delay, action);
      }
    });
  }
  UART_HandleTypeDef uart;
  std::optional<probes::Console> console_;
};

TEST_F(Stm32f1Uart, TransmitShiftsOutEveryByteAndWaitsForCompletion) {
  const uint8_t text[] = {'o', 'k', '\r', '\n'};
  EXPECT_EQ(HAL_UART_Transmit(&uart, text, 4, 100), HAL_OK);
  EXPECT_EQ(Sent(), "ok\r\n");
  EXPECT_EQ(uart.gState, HAL_UART_STATE_READY);
  // Back only when the last stop bit is out.
  EXPECT_NE(Peek(USART1_BASE + USART_SR) & USART_SR_TC, 0U);
  const sim::Time end = console_->times()[0] + 4 * mcu().usart1().char_time();
  EXPECT_GE(Now(), end);
  EXPECT_LT(Now(), end + 1 * kUs);
}

// An interrupt handler writes to the console while the main loop's
// character is on the wire: refused at once, and the outer one completes.
TEST_F(Stm32f1Uart, NestedTransmitFromAnInterruptIsRefusedAndTheOuterByteCompletes) {
  HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPFEN);
  InitPins(GPIOF, GPIO_PIN_0, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0);
  HAL_NVIC_SetPriority(EXTI0_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(EXTI0_IRQn);
  HAL_StatusTypeDef nested = HAL_OK;
  hooks.onExti = [this, &nested](uint16_t) {
    const uint8_t c = '!';
    nested = HAL_UART_Transmit(&uart, &c, 1, 100);
  };
  IntoTheFirstCharacter(40 * kUs, [] { mcu().force_pin(Port::F, 0, true); });
  const uint8_t c = 'a';
  EXPECT_EQ(HAL_UART_Transmit(&uart, &c, 1, 100), HAL_OK);
  ASSERT_EQ(hooks.extiCallbacks.size(), 1U);
  EXPECT_EQ(nested, HAL_BUSY);
  EXPECT_EQ(Sent(), "a");
}

// The USART is disabled (UE cleared) while the first character is on the
// wire: it finishes that character and stops; the second one stays in the
// data register, so neither TXE nor TC (complete only with TXE set) comes
// back and the wait for completion runs out. Once the USART is set up
// again, the handle works.
TEST_F(Stm32f1Uart, StuckTransmitterTimesOutAndTheNextCallMayTryAgain) {
  IntoTheFirstCharacter(20 * kUs, [] {
    Poke(USART1_BASE + USART_CR1, Peek(USART1_BASE + USART_CR1) & ~USART_CR1_UE);
  });
  const uint8_t text[] = {'a', 'b'};
  const uint32_t start = HAL_GetTick();
  EXPECT_EQ(HAL_UART_Transmit(&uart, text, 2, 100), HAL_TIMEOUT);
  EXPECT_GE(HAL_GetTick() - start, 100U);
  EXPECT_LT(HAL_GetTick() - start, 110U);
  EXPECT_EQ(Sent(), "a");
  EXPECT_EQ(Peek(USART1_BASE + USART_SR) & (USART_SR_TXE | USART_SR_TC), 0U);
  EXPECT_EQ(uart.gState, HAL_UART_STATE_READY);

  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  const uint8_t again = 'c';
  EXPECT_EQ(HAL_UART_Transmit(&uart, &again, 1, 100), HAL_OK);
  ASSERT_FALSE(Sent().empty());
  EXPECT_EQ(Sent().back(), 'c');
}

TEST_F(Stm32f1Uart, UninitialisedHandleSendsNothing) {
  UART_HandleTypeDef fresh = {};
  fresh.Instance = USART1;
  const uint8_t c = 'x';
  const sim::Time before = Now();
  EXPECT_EQ(HAL_UART_Transmit(&fresh, &c, 1, 100), HAL_BUSY);
  EXPECT_EQ(Now(), before) << "no register was accessed";
  EXPECT_EQ(Sent(), "");
}

}  // namespace
