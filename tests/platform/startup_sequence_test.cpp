// The firmware's own start-up module (Src/main, Src/stm32f1xx_hal_msp,
// Src/stm32f1xx_it) booted on the board with the register-level platform
// layer: from reset to the hand-over to the radio test application, every
// configuration register ends up as the reference manual's bit patterns say
// it must for this board, and a board without a crystal stops before
// printing anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Test/test.h"
#include "native_board.h"
#include "hal.h"
#include "mcu.h"
#include "native_core.h"
#include "stm32f103_regs.h"
#include "tests/support/probes.h"

using namespace stm32f1;
using sim::kMs;
using sim::kNs;
using sim::Port;

// ---------------------------------------------------------------- stand-ins

namespace {

int applicationReached = 0;  // LoRa_Init calls
std::function<void()> onApplication;

sim::Mcu& mcu() { return sim::native_board().mcu(); }
uint32_t Peek(uintptr_t address) { return mcu().peek32(static_cast<uint32_t>(address)); }

}  // namespace

// The radio test application: the start-up has handed over.
void LoRa_Init(void) {
  applicationReached++;
  if (onApplication) {
    onApplication();
  }
}

void LoRa_Test_Main(void) {
  while (1) {
    __NOP();
  }
}

namespace {

struct RegisterCheck {
  const char* name;
  uintptr_t address;
  uint32_t mask;
  uint32_t expected;
};

// The board's console from the first call on (made before the firmware boots).
const probes::Console& console() {
  static const probes::Console probe(sim::native_board().hardware());
  return probe;
}

sim::CoreState Boot(sim::Time duration = 100 * kMs) {
  console();
  sim::native_board().boot();
  return sim::native_board().run_for(duration);
}

TEST(StartupSequence, ConfiguresTheBoardPrintsTheBannerAndHandsOver) {
  ASSERT_EQ(Boot(), sim::CoreState::Running);
  ASSERT_EQ(applicationReached, 1);
  EXPECT_EQ(console().text(), "system start.\r\n");

  const uintptr_t A = GPIOA_BASE, F = GPIOF_BASE;
  const RegisterCheck checks[] = {
      // Clock tree: crystal through PLL x6, APB1 /2, one flash wait state, prefetch.
      {"RCC_CR HSEON PLLON", RCC_CR, RCC_CR_HSEON | RCC_CR_PLLON, RCC_CR_HSEON | RCC_CR_PLLON},
      {"RCC_CFGR PLL from HSE x6, SW PLL, AHB /1, APB1 /2, APB2 /1", RCC_CFGR,
       RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL_Msk | RCC_CFGR_SW_Msk |
           RCC_CFGR_HPRE_Msk | RCC_CFGR_PPRE1_Msk | RCC_CFGR_PPRE2_Msk,
       RCC_CFGR_PLLSRC | (0x4U << RCC_CFGR_PLLMUL_Pos) | RCC_CFGR_SW_PLL |
           (0x4U << RCC_CFGR_PPRE1_Pos)},
      {"RCC_CFGR SWS PLL", RCC_CFGR, RCC_CFGR_SWS_Msk, RCC_CFGR_SW_PLL << RCC_CFGR_SWS_Pos},
      {"FLASH_ACR latency 1, prefetch", FLASH_ACR, FLASH_ACR_LATENCY_Msk | FLASH_ACR_PRFTBE,
       1U | FLASH_ACR_PRFTBE},
      {"RCC_APB2ENR AFIO, ports A and F, SPI1, USART1", RCC_APB2ENR, 0xFFFFFFFFU,
       RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPFEN | RCC_APB2ENR_SPI1EN |
           RCC_APB2ENR_USART1EN},
      {"RCC_APB1ENR PWR", RCC_APB1ENR, 0xFFFFFFFFU, RCC_APB1ENR_PWREN},
      // Tick: 1 ms at 48 MHz, lowest priority; four bits of pre-emption.
      {"SysTick LOAD", SYSTICK_LOAD, 0xFFFFFFFFU, 48000U - 1U},
      {"SysTick CTRL", SYSTICK_CTRL, 0x7U, 0x7U},
      {"SHPR3 SysTick priority 15", SCB_SHPR + 8U, 0xFF000000U, 0xF0000000U},
      {"AIRCR PRIGROUP 3", SCB_AIRCR, SCB_AIRCR_PRIGROUP_Msk, 3U << SCB_AIRCR_PRIGROUP_Pos},
      {"NVIC no device interrupt enabled (0..31)", NVIC_ISER, 0xFFFFFFFFU, 0U},
      {"NVIC no device interrupt enabled (32..59)", NVIC_ISER + 4U, 0xFFFFFFFFU, 0U},
      // DIO0..DIO5: EXTI lines 0..5 from port F, rising edge, unmasked.
      {"AFIO_EXTICR1 lines 0..3 port F", AFIO_EXTICR1, 0xFFFFU, 0x5555U},
      {"AFIO_EXTICR2 lines 4, 5 port F", AFIO_EXTICR1 + 4U, 0xFFU, 0x55U},
      {"EXTI_IMR", EXTI_IMR, 0xFFFFFFFFU, 0x3FU},
      {"EXTI_RTSR", EXTI_RTSR, 0xFFFFFFFFU, 0x3FU},
      {"EXTI_FTSR", EXTI_FTSR, 0xFFFFFFFFU, 0U},
      // Pins (field per pin, pin 7 / 15 leftmost).
      {"GPIOF_CRL", F + GPIO_CRL, 0xFFFFFFFFU, 0x22888888U},
      {"GPIOF_CRH", F + GPIO_CRH, 0xFFFFFFFFU, 0x44444442U},
      {"GPIOF_ODR reset high, switch off, pull-downs", F + GPIO_ODR, 0x1FFU, 0x040U},
      {"GPIOA_CRL", A + GPIO_CRL, 0xFFFFFFFFU, 0xB4B34422U},
      {"GPIOA_CRH", A + GPIO_CRH, 0xFFFFFFFFU, 0x444444B4U},
      {"GPIOA_ODR chip select high, debug lines low", A + GPIO_ODR, 0x13U, 0x10U},
      // SPI1: master, SSM+SSI, 48 MHz / 8, mode 0, MSB first, enabled.
      {"SPI1_CR1", SPI1_BASE + SPI_CR1, 0xFFFFU,
       SPI_CR1_MSTR | SPI_CR1_SSI | SPI_CR1_SSM | (0x2U << SPI_CR1_BR_Pos) | SPI_CR1_SPE},
      {"SPI1_CR2", SPI1_BASE + SPI_CR2, 0xFFFFU, 0U},
      // USART1: 115200 baud from PCLK2 = 48 MHz, 8N1, transmitter and receiver.
      {"USART1_BRR", USART1_BASE + USART_BRR, 0xFFFFU, 0x1A1U},
      {"USART1_CR1", USART1_BASE + USART_CR1, 0xFFFFU, USART_CR1_UE | USART_CR1_TE | USART_CR1_RE},
      {"USART1_CR2 one stop bit", USART1_BASE + USART_CR2, 0xFFFFU, 0U},
      {"USART1_CR3 no flow control", USART1_BASE + USART_CR3, 0xFFFFU, 0U},
  };
  for (const RegisterCheck& c : checks) {
    EXPECT_EQ(Peek(c.address) & c.mask, c.expected)
        << c.name << std::hex << ": 0x" << Peek(c.address);
  }
  // JTAG off, serial wire on: SWJ_CFG 010. Its bits are write-only (they
  // read back undefined), so the value written is taken from the model.
  EXPECT_EQ(mcu().afio().swj_config(), 0x2U);
  EXPECT_EQ(mcu().afio().mapr(), 0U) << "no other remap";
  EXPECT_EQ(SystemCoreClock, 48000000U);
  EXPECT_TRUE(mcu().warnings().empty()) << mcu().warnings().front();
}

// Sampled more finely than one bus access all through start-up: at the
// first moment each output pin is an output, the output register already
// holds its start-up level and the pin is at it.
TEST(StartupSequence, EveryOutputIsDrivenAtItsLevelFromTheMomentItBecomesAnOutput) {
  struct Output {
    Port port;
    int pin;
    bool level;
  };
  static constexpr Output kOutputs[] = {
      {Port::F, 6, true},   // transceiver out of reset
      {Port::F, 7, false},  // antenna switch off
      {Port::F, 8, false},  //
      {Port::A, 0, false},  // debug lines low
      {Port::A, 1, false},  //
      {Port::A, 4, true},   // chip deselected
  };
  struct Seen {
    bool output = false;
    bool odr = false;
    bool level = false;
  };
  static std::vector<Seen> seen(std::size(kOutputs));
  static bool sampling = true;
  static std::function<void()> sample = [] {
    for (size_t i = 0; i < std::size(kOutputs); i++) {
      const Output& o = kOutputs[i];
      if (!seen[i].output && mcu().is_output(o.port, o.pin)) {
        seen[i] = {true, ((mcu().gpio(o.port).odr() >> o.pin) & 1U) != 0,
                   mcu().level(o.port, o.pin)};
      }
    }
    if (sampling) {
      sim::native_board().hardware().stimuli().after(20 * kNs, sample);
    }
  };
  static_assert(20 * kNs < sim::NativeCore::kBusAccessCost);
  onApplication = [] { sampling = false; };
  sim::native_board().hardware().stimuli().after(0, sample);
  ASSERT_EQ(Boot(), sim::CoreState::Running);
  ASSERT_EQ(applicationReached, 1);

  for (size_t i = 0; i < std::size(kOutputs); i++) {
    const std::string name = sim::pin_name(kOutputs[i].port, kOutputs[i].pin);
    ASSERT_TRUE(seen[i].output) << name << " is an output";
    EXPECT_EQ(seen[i].odr, kOutputs[i].level) << name;
    EXPECT_EQ(seen[i].level, kOutputs[i].level) << name;
  }
}

// HSERDY never comes: the oscillator set-up times out after
// HSE_STARTUP_TIMEOUT ticks, SystemClock_Config calls Error_Handler, which
// masks interrupts and spins for good.
TEST(StartupSequence, WithoutACrystalTheBoardStopsSilentlyWithInterruptsMasked) {
  sim::BoardOptions options;
  options.crystal_starts = false;
  sim::native_board().configure(options);
  ASSERT_EQ(Boot(1000 * kMs), sim::CoreState::Stopped);
  EXPECT_TRUE(sim::native_board().core().primask());
  EXPECT_NE(sim::native_board().halt_reason().find("interrupts disabled"), std::string::npos)
      << sim::native_board().halt_reason();
  EXPECT_EQ(console().text(), "");
  EXPECT_EQ(applicationReached, 0);
  EXPECT_GE(uwTick, HSE_STARTUP_TIMEOUT);  // the crystal was given its time
  EXPECT_EQ(Peek(RCC_CFGR) & RCC_CFGR_SW_Msk, RCC_CFGR_SW_HSI);
  EXPECT_EQ(mcu().rcc().system_source(), sim::Rcc::Source::Hsi);
}

}  // namespace
