/*
 * Stands in for the peripheral bus by keeping the registers in a map of words. The platform's bus
 * functions at the end forward to one shared Model, whose Write logs the value and then plays the
 * hardware's reaction for that address range, while Read adds the side effects of reading. Peek
 * and Poke reach the same words without log or reaction, so tests can inspect and prepare state.
 * The model lives as long as the process, so Reset has to run before a test relies on its
 * contents. Polling turns move uwTick, which lets time-outs expire without real delay.
 */
#include "bus_model.h"

#include "hal.h"
#include "mmio.h"
#include "stm32f103_regs.h"

using namespace stm32f1;

namespace busmodel {

namespace {

constexpr std::uintptr_t GPIO_PORTS[] = {GPIOA_BASE, GPIOB_BASE, GPIOC_BASE, GPIOD_BASE,
                                         GPIOE_BASE, GPIOF_BASE, GPIOG_BASE};
constexpr std::uintptr_t SPI_INSTANCES[] = {SPI1_BASE, SPI2_BASE};
constexpr std::uintptr_t USART_INSTANCES[] = {USART1_BASE, USART2_BASE};

// The peripheral instance of a given kind that `address` belongs to, or 0.
template <std::size_t N>
std::uintptr_t InstanceOf(const std::uintptr_t (&bases)[N], std::uintptr_t address,
                          std::uintptr_t span) {
  // No listed base is 0, so 0 can mean "none" and callers can test the result directly in an if.
  for (std::uintptr_t base : bases) {
    if (address >= base && address < base + span) {
      return base;
    }
  }
  return 0;
}

}  // namespace

Model& model() {
  // Built on the first call. The register map is still empty then; the reset values arrive with
  // Reset.
  static Model instance;
  return instance;
}

// Assigning a fresh Model also drops the write log, the queues and onUartWrite and turns all
// behaviour switches back on, so a test sets its switches after this call.
void Model::Reset() {
  *this = Model{};
  // Reset values of the registers whose reset state the platform relies on.
  words[RCC_CR] = 0x00000083U;     // HSI on and ready, trim 16
  words[FLASH_ACR] = 0x00000030U;  // prefetch buffer enabled and running
  words[SCB_AIRCR] = 0xFA050000U;  // VECTKEYSTAT reads back inverted
  for (std::uintptr_t port : GPIO_PORTS) {
    words[port + GPIO_CRL] = 0x44444444U;  // every pin a floating input
    words[port + GPIO_CRH] = 0x44444444U;
  }
  for (std::uintptr_t spi : SPI_INSTANCES) {
    words[spi + SPI_SR] = SPI_SR_TXE;
  }
  for (std::uintptr_t usart : USART_INSTANCES) {
    words[usart + USART_SR] = USART_SR_TXE | USART_SR_TC;
  }
}

std::uint32_t Model::Peek(std::uintptr_t address) const {
  // A lookup by find keeps this const and adds no entry; a register nobody has written reads as 0.
  auto it = words.find(address);
  return it == words.end() ? 0U : it->second;
}

void Model::Poke(std::uintptr_t address, std::uint32_t value) { words[address] = value; }

long Model::FirstWrite(std::uintptr_t address, std::uint32_t mask, std::uint32_t expected,
                       std::size_t from) const {
  // With the default mask and expected value of 0 the comparison holds for any value, so the
  // address alone decides.
  for (std::size_t i = from; i < writes.size(); ++i) {
    if (writes[i].address == address && (writes[i].value & mask) == expected) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

std::uint32_t Model::Read(std::uintptr_t address) {
  std::uint32_t value = Peek(address);
  // The noise replaces the field in the returned value alone; the stored word stays intact for
  // Peek.
  if (address == AFIO_MAPR) {
    value = (value & ~AFIO_MAPR_SWJ_CFG_Msk) | (swjReadNoise & AFIO_MAPR_SWJ_CFG_Msk);
  }
  if (const std::uintptr_t spi = InstanceOf(SPI_INSTANCES, address, 0x400)) {
    // Taking the received byte clears RXNE, which makes room for the next answer. The value was
    // fetched above.
    if (address == spi + SPI_DR) {
      words[spi + SPI_SR] &= ~SPI_SR_RXNE;
    }
  }
  return value;
}

void Model::Write(std::uintptr_t address, std::uint32_t value) {
  // Logged before any reaction, so a write that the hardware ignores still shows up in the log.
  writes.push_back({address, value});

  if (const std::uintptr_t port = InstanceOf(GPIO_PORTS, address, 0x400)) {
    std::uint32_t& odr = words[port + GPIO_ODR];
    if (address == port + GPIO_BSRR) {  // set wins over reset
      // With ODR at 0x0301, writing 0x01800000 clears bits 7 and 8 and leaves 0x0201.
      odr = (odr & ~(value >> GPIO_BSRR_RESET_Pos)) | (value & 0xFFFFU);
      return;  // write-only: reads as 0
    }
    if (address == port + GPIO_BRR) {
      odr &= ~(value & 0xFFFFU);
      return;
    }
    words[address] = value;
    return;
  }
  if (address == EXTI_PR) {
    // Writing 1 clears: with 0x3 pending, a write of 0x1 leaves 0x2.
    words[address] &= ~value;
    return;
  }
  if (address >= NVIC_ISER && address < NVIC_ISER + 32U) {
    words[address] |= value;
    // Both registers of the pair read back the same enable bits, so the partner has to be kept in
    // step.
    words[address - NVIC_ISER + NVIC_ICER] = words[address];
    return;
  }
  if (address >= NVIC_ICER && address < NVIC_ICER + 32U) {
    words[address] &= ~value;
    words[address - NVIC_ICER + NVIC_ISER] = words[address];
    return;
  }
  if (address == SCB_AIRCR) {
    if ((value & SCB_AIRCR_VECTKEY_Msk) == SCB_AIRCR_VECTKEY) {  // ignored without the key
      words[address] = 0xFA050000U | (value & 0xFFFFU);
    }
    return;
  }
  if (const std::uintptr_t spi = InstanceOf(SPI_INSTANCES, address, 0x400)) {
    if (address == spi + SPI_DR) {
      const bool enabled = (Peek(spi + SPI_CR1) & SPI_CR1_SPE) != 0U;
      if (enabled) {
        spiMosi.push_back(static_cast<std::uint8_t>(value));
        std::uint8_t answer = 0xFF;
        if (!spiMiso.empty()) {
          // The answer leaves the queue before the overrun check, so a byte lost to an overrun
          // does not turn up later.
          answer = spiMiso.front();
          spiMiso.pop_front();
        }
        std::uint32_t& sr = words[spi + SPI_SR];
        if ((sr & SPI_SR_RXNE) != 0U) {
          sr |= SPI_SR_OVR;  // overrun: the unread byte stays, the new one is lost
        } else if (spiAnswers) {
          words[address] = answer;
          sr |= SPI_SR_RXNE;
        }
      }
      return;
    }
    words[address] = value;
    return;
  }
  if (const std::uintptr_t usart = InstanceOf(USART_INSTANCES, address, 0x400)) {
    if (address == usart + USART_DR) {
      uartOut[usart].push_back(static_cast<std::uint8_t>(value));
      // The character itself is accepted, then both flags stay down, so the wait after it runs
      // into its time-out.
      if (!uartShifts) {
        words[usart + USART_SR] &= ~(USART_SR_TXE | USART_SR_TC);
      }
      // Runs last, because the hook may start another transmission and re-enter this method.
      if (onUartWrite) {
        onUartWrite(usart);
      }
      return;
    }
    words[address] = value;
    return;
  }

  words[address] = value;
  if (address == RCC_CR || address == RCC_CFGR) {
    // Both references stay valid, since inserting into a std::map does not move its other
    // elements.
    std::uint32_t& cr = words[RCC_CR];
    std::uint32_t& cfgr = words[RCC_CFGR];
    const auto follow = [&cr](std::uint32_t on, std::uint32_t ready, bool works) {
      cr = ((cr & on) != 0U && works) ? (cr | ready) : (cr & ~ready);
    };
    follow(RCC_CR_HSION, RCC_CR_HSIRDY, true);
    follow(RCC_CR_HSEON, RCC_CR_HSERDY, crystalStarts);
    // Evaluated after the oscillators' ready bits are updated, so a crystal that fails to start
    // also keeps the PLL from locking.
    const std::uint32_t pllInput = (cfgr & RCC_CFGR_PLLSRC) != 0U ? RCC_CR_HSERDY : RCC_CR_HSIRDY;
    follow(RCC_CR_PLLON, RCC_CR_PLLRDY, pllLocks && (cr & pllInput) != 0U);
    if (address == RCC_CFGR && clockSwitchFollows) {
      const std::uint32_t sw = (cfgr & RCC_CFGR_SW_Msk) >> RCC_CFGR_SW_Pos;
      cfgr = (cfgr & ~RCC_CFGR_SWS_Msk) | (sw << RCC_CFGR_SWS_Pos);
    }
  }
}

}  // namespace busmodel

// ---------------------------------------------------------------- the platform's bus

namespace stm32f1 {

uint32_t BusRead32(uintptr_t address) { return busmodel::model().Read(address); }

void BusWrite32(uintptr_t address, uint32_t value) { busmodel::model().Write(address, value); }

uint8_t BusRead8(uintptr_t address) {
  // Reads the whole aligned word, side effects included, then picks the byte: an address ending in
  // 2 shifts by 16.
  const uintptr_t word = address & ~uintptr_t{3};
  return static_cast<uint8_t>(busmodel::model().Read(word) >> ((address & 3U) * 8U));
}

void BusWrite8(uintptr_t address, uint8_t value) {
  busmodel::Model& m = busmodel::model();
  const uintptr_t word = address & ~uintptr_t{3};
  const uint32_t shift = (address & 3U) * 8U;
  // Merges through Peek, so the other three bytes are kept without triggering a read's side
  // effects.
  m.Write(word, (m.Peek(word) & ~(0xFFU << shift)) | (uint32_t{value} << shift));
}

// Time passes while the core polls: one tick per turn.
void BusWaitTurn() {
  busmodel::model().waitTurns++;
  uwTick = uwTick + 1U;
}

}  // namespace stm32f1
