// The firmware's own start-up module (Src/main, Src/stm32f1xx_hal_msp,
// Src/stm32f1xx_it) run on the register-level platform layer against the bus
// model: from reset to the hand-over to the radio test application, every
// configuration register ends up as the reference manual's bit patterns say
// it must for this board, and a board without a crystal stops before
// printing anything.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "bus_model.h"
#include "hal.h"
#include "stm32f103_regs.h"

using namespace stm32f1;

int tavrel_main(void);  // the firmware's main, renamed on the host build

// ---------------------------------------------------------------- fakes

namespace {

enum class Stop { None, ReachedApplication, Halted };

std::jmp_buf exitPoint;
bool interruptsMasked = false;

[[noreturn]] void Leave(Stop how) { std::longjmp(exitPoint, static_cast<int>(how)); }

}  // namespace

// The radio test application: the start-up has handed over.
void LoRa_Init(void) { Leave(Stop::ReachedApplication); }
void LoRa_Test_Main(void) { Leave(Stop::ReachedApplication); }

extern "C" {
int tavrel_fputc(int ch, FILE* f);  // the firmware's console sink

// The C library's formatted output, ending in the firmware's sink.
int tavrel_printf(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  for (int i = 0; i < n && text[i] != '\0'; ++i) {
    tavrel_fputc(static_cast<unsigned char>(text[i]), stdout);
  }
  return n;
}

// The core's interrupt mask. A core spinning with interrupts masked has
// stopped for good.
void __enable_irq(void) { interruptsMasked = false; }
void __disable_irq(void) { interruptsMasked = true; }
uint32_t __get_PRIMASK(void) { return interruptsMasked ? 1U : 0U; }
void __set_PRIMASK(uint32_t priMask) { interruptsMasked = priMask != 0U; }
void __NOP(void) {
  if (interruptsMasked) {
    Leave(Stop::Halted);
  }
}
}

namespace {

struct RegisterCheck {
  const char* name;
  uintptr_t address;
  uint32_t mask;
  uint32_t expected;
};

class StartupSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.Reset();
    uwTick = 0;
    interruptsMasked = false;
  }

  Stop Boot() {
    const int how = setjmp(exitPoint);
    if (how == 0) {
      tavrel_main();
      return Stop::None;
    }
    return static_cast<Stop>(how);
  }

  std::string Console() const {
    auto it = bus.uartOut.find(USART1_BASE);
    return it == bus.uartOut.end() ? std::string()
                                   : std::string(it->second.begin(), it->second.end());
  }

  busmodel::Model& bus = busmodel::model();
};

TEST_F(StartupSequence, ConfiguresTheBoardPrintsTheBannerAndHandsOver) {
  ASSERT_EQ(Boot(), Stop::ReachedApplication);
  EXPECT_EQ(Console(), "system start.\r\n");

  const uintptr_t A = GPIOA_BASE, F = GPIOF_BASE;
  const RegisterCheck checks[] = {
      // Clock tree: crystal through PLL x6, APB1 /2, one flash wait state, prefetch.
      {"RCC_CR HSEON PLLON", RCC_CR, RCC_CR_HSEON | RCC_CR_PLLON, RCC_CR_HSEON | RCC_CR_PLLON},
      {"RCC_CFGR PLL from HSE x6, SW PLL, AHB /1, APB1 /2, APB2 /1", RCC_CFGR,
       RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL_Msk | RCC_CFGR_SW_Msk |
           RCC_CFGR_HPRE_Msk | RCC_CFGR_PPRE1_Msk | RCC_CFGR_PPRE2_Msk,
       RCC_CFGR_PLLSRC | (0x4U << RCC_CFGR_PLLMUL_Pos) | RCC_CFGR_SW_PLL |
           (0x4U << RCC_CFGR_PPRE1_Pos)},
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
      // JTAG off, serial wire on.
      {"AFIO_MAPR SWJ_CFG 010", AFIO_MAPR, AFIO_MAPR_SWJ_CFG_Msk, 0x2U << 24},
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
    EXPECT_EQ(bus.Peek(c.address) & c.mask, c.expected)
        << c.name << std::hex << ": 0x" << bus.Peek(c.address);
  }
  EXPECT_EQ(SystemCoreClock, 48000000U);
}

TEST_F(StartupSequence, EveryOutputIsDrivenAtItsLevelFromTheMomentItBecomesAnOutput) {
  ASSERT_EQ(Boot(), Stop::ReachedApplication);

  struct Output {
    uintptr_t port;
    uint32_t pin;
    bool level;
  };
  const Output outputs[] = {
      {GPIOF_BASE, 6, true},   // transceiver out of reset
      {GPIOF_BASE, 7, false},  // antenna switch off
      {GPIOF_BASE, 8, false},  //
      {GPIOA_BASE, 0, false},  // debug lines low
      {GPIOA_BASE, 1, false},  //
      {GPIOA_BASE, 4, true},   // chip deselected
  };
  // Replays the register writes, following each port's output register.
  std::map<uintptr_t, uint32_t> odr;
  std::map<uintptr_t, uint32_t> cr = {{GPIOA_BASE + GPIO_CRL, 0x44444444U},
                                      {GPIOA_BASE + GPIO_CRH, 0x44444444U},
                                      {GPIOF_BASE + GPIO_CRL, 0x44444444U},
                                      {GPIOF_BASE + GPIO_CRH, 0x44444444U}};
  for (const busmodel::Access& w : bus.writes) {
    for (uintptr_t port : {GPIOA_BASE, GPIOF_BASE}) {
      if (w.address == port + GPIO_BSRR) {
        odr[port] = (odr[port] & ~(w.value >> 16)) | (w.value & 0xFFFFU);
      }
    }
    for (const Output& o : outputs) {
      const uintptr_t reg = o.port + (o.pin < 8 ? GPIO_CRL : GPIO_CRH);
      if (w.address != reg) {
        continue;
      }
      const uint32_t shift = (o.pin % 8) * 4;
      const bool wasOutput = ((cr[reg] >> shift) & 0x3U) != 0U;
      const bool isOutput = ((w.value >> shift) & 0x3U) != 0U;
      if (isOutput && !wasOutput) {
        EXPECT_EQ(((odr[o.port] >> o.pin) & 1U) != 0U, o.level)
            << "port 0x" << std::hex << o.port << " pin " << std::dec << o.pin;
      }
    }
    if (cr.count(w.address) != 0U) {
      cr[w.address] = w.value;
    }
  }
  for (const Output& o : outputs) {
    const uintptr_t reg = o.port + (o.pin < 8 ? GPIO_CRL : GPIO_CRH);
    EXPECT_NE((cr[reg] >> ((o.pin % 8) * 4)) & 0x3U, 0U) << "pin " << o.pin << " is an output";
  }
}

TEST_F(StartupSequence, WithoutACrystalTheBoardStopsSilentlyWithInterruptsMasked) {
  bus.crystalStarts = false;
  ASSERT_EQ(Boot(), Stop::Halted);
  EXPECT_TRUE(interruptsMasked);
  EXPECT_EQ(Console(), "");
  EXPECT_GE(HAL_GetTick(), HSE_STARTUP_TIMEOUT);  // the crystal was given its time
  EXPECT_EQ(bus.Peek(RCC_CFGR) & RCC_CFGR_SW_Msk, RCC_CFGR_SW_HSI);
}

}  // namespace
