// The platform layer over the virtual MCU (Sim/mcu.h): the HAL subset of
// hal.h with the effects and the failure behaviour the firmware relies on.
// Every operation is a call point of the virtual core: a little virtual time
// passes and pending interrupts are taken there. Read-only operations are
// poll points, so that a polling loop lets virtual time jump ahead.
#include <algorithm>

#include "board.h"
#include "hal.h"
#include "mcu.h"

// ---------------------------------------------------------------- local definitions

namespace {

using sim::Mcu;
using sim::Time;

constexpr std::uint32_t kPllTimeoutTicks = 2;             // ms
constexpr std::uint32_t kClockSwitchTimeoutTicks = 5000;  // ms

// GPIO mode bits of the EXTI-capable modes.
constexpr std::uint32_t kExtiMode = 0x10000000u;
constexpr std::uint32_t kExtiIt = 0x00010000u;
constexpr std::uint32_t kExtiRising = 0x00100000u;
constexpr std::uint32_t kExtiFalling = 0x00200000u;

constexpr std::uint32_t kRccApb1EnrUsart2En = 0x00020000u;

// SPI/USART set-up that reached the peripheral (its clock was on at init).
bool g_spi_configured[3] = {};
bool g_usart_configured[3] = {};

Mcu& mcu() {
  Mcu* m = Mcu::current();
  if (m == nullptr) m = &sim::board().mcu();
  return *m;
}

#define CALL_SITE __builtin_return_address(0)

// A poll point is known by its call site and its arguments: a loop that reads
// several different things (one NVIC line after the other, several pins) is
// a walk, not a wait.
const void* poll_key(const void* site, std::uintptr_t a, std::uintptr_t b = 0) {
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(site) ^
                                       (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full));
}

// Busy-waits until `ready()` or until `timeout` ticks have passed since
// `tickstart` (HAL rule: more than `timeout`). Returns false on time-out.
template <typename Ready>
bool wait_for(Ready ready, std::uint32_t tickstart, std::uint32_t timeout) {
  Mcu& m = mcu();
  while (!ready()) {
    if (uwTick - tickstart > timeout) return false;
    m.wait_step(sim::kNever);
  }
  return true;
}

// Spends `duration` of busy time; false if `timeout` ticks (HAL rule:
// at least `timeout`, none for HAL_MAX_DELAY) passed since `tickstart` first.
bool busy_for(Time duration, std::uint32_t tickstart, std::uint32_t timeout) {
  Mcu& m = mcu();
  const Time done = m.now() + duration;
  while (m.now() < done) {
    if (timeout != HAL_MAX_DELAY && uwTick - tickstart >= timeout) return false;
    m.wait_step(done);
  }
  return true;
}

// A peripheral that never answers: the HAL waits for its flag until the timeout.
void wait_timeout(std::uint32_t tickstart, std::uint32_t timeout) {
  Mcu& m = mcu();
  while (timeout == HAL_MAX_DELAY || uwTick - tickstart < timeout) m.wait_step(sim::kNever);
}

std::uint32_t ahb_divider(std::uint32_t code) {
  if ((code & 0x80u) == 0) return 1;
  static constexpr std::uint32_t kDividers[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return kDividers[(code >> 4) & 0x7u];
}

std::uint32_t apb_divider(std::uint32_t code) {  // PPRE1 encoding (bits 10:8)
  if ((code & 0x400u) == 0) return 1;
  return 2u << ((code >> 8) & 0x3u);
}

std::uint32_t flash_latency_needed(std::uint32_t sysclk_hz) {
  if (sysclk_hz <= 24000000u) return FLASH_LATENCY_0;
  if (sysclk_hz <= 48000000u) return FLASH_LATENCY_1;
  return FLASH_LATENCY_2;
}

}  // namespace

// ---------------------------------------------------------------- globals

volatile uint32_t uwTick = 0;
uint32_t uwTickPrio = 1u << NVIC_PRIO_BITS;  // invalid until HAL_InitTick
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;
// The device support's power-on value: the core really runs at 8 MHz (HSI)
// until the clock configuration, so the first tick lasts about 2 ms.
uint32_t SystemCoreClock = 16000000u;

// ---------------------------------------------------------------- core intrinsics

// PRIMASK changes are single instructions: they cost no virtual time. While
// the mask was set nothing could be taken, so clearing it takes what became
// pending meanwhile at once; setting it needs no check, since everything
// deliverable was taken at the call point where it became pending.
void __enable_irq(void) { mcu().set_primask(false); }

void __disable_irq(void) { mcu().set_primask(true); }

uint32_t __get_PRIMASK(void) { return mcu().primask() ? 1u : 0u; }

void __set_PRIMASK(uint32_t priMask) { mcu().set_primask((priMask & 1u) != 0); }

void __NOP(void) { mcu().nop_point(CALL_SITE); }

// ---------------------------------------------------------------- NVIC

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  Mcu& m = mcu();
  m.call_point();
  m.set_priority_grouping(PriorityGroup);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  Mcu& m = mcu();
  m.call_point();
  const std::uint32_t group = m.priority_grouping() & 0x7u;
  const std::uint32_t preempt_bits = std::min<std::uint32_t>(7u - group, NVIC_PRIO_BITS);
  const std::uint32_t sub_bits = group + NVIC_PRIO_BITS < 7u ? 0u : group - 7u + NVIC_PRIO_BITS;
  const std::uint32_t encoded = ((PreemptPriority & ((1u << preempt_bits) - 1u)) << sub_bits) |
                                (SubPriority & ((1u << sub_bits) - 1u));
  m.set_priority_byte(IRQn, static_cast<std::uint8_t>(encoded << (8u - NVIC_PRIO_BITS)));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  Mcu& m = mcu();
  m.call_point();
  m.enable_irq(IRQn);
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  Mcu& m = mcu();
  m.call_point();
  m.disable_irq(IRQn);
}

uint32_t NVIC_GetEnableIRQ(IRQn_Type IRQn) {
  Mcu& m = mcu();
  m.poll_point(poll_key(CALL_SITE, static_cast<std::uintptr_t>(IRQn)));
  return m.irq_enabled(IRQn) ? 1u : 0u;
}

uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn) {
  Mcu& m = mcu();
  m.poll_point(poll_key(CALL_SITE, static_cast<std::uintptr_t>(IRQn)));
  return (IRQn >= 0 && m.pending(IRQn)) ? 1u : 0u;
}

// ---------------------------------------------------------------- tick and core

HAL_StatusTypeDef HAL_Init(void) {
  Mcu& m = mcu();
  m.call_point();
  m.set_prefetch(PREFETCH_ENABLE != 0);
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  Mcu& m = mcu();
  m.call_point();
  const std::uint32_t per_second = 1000u / static_cast<std::uint32_t>(uwTickFreq);
  if (!m.systick_start(SystemCoreClock / per_second)) return HAL_ERROR;
  // Started at the lowest priority, then given the requested one.
  m.set_priority_byte(SysTick_IRQn, static_cast<std::uint8_t>(0xFFu));
  if (TickPriority >= (1u << NVIC_PRIO_BITS)) return HAL_ERROR;
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0u);
  uwTickPrio = TickPriority;
  return HAL_OK;
}

void HAL_IncTick(void) {
  mcu().call_point();
  uwTick = uwTick + static_cast<std::uint32_t>(uwTickFreq);
}

uint32_t HAL_GetTick(void) {
  mcu().poll_point(CALL_SITE);
  return uwTick;
}

// ---------------------------------------------------------------- RCC and AFIO

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) return HAL_ERROR;
  Mcu& m = mcu();
  m.call_point();
  const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
  const Mcu::Clocks& clk = m.clocks();

  if (osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) {
    const bool hse_in_use = clk.sysclk == Mcu::SysclkSource::Hse ||
                            (clk.sysclk == Mcu::SysclkSource::Pll && clk.pll_src_hse);
    if (osc.HSEState != RCC_HSE_OFF && osc.HSEState != RCC_HSE_ON &&
        osc.HSEState != RCC_HSE_BYPASS) {
      return HAL_ERROR;
    }
    if (hse_in_use) {
      if (osc.HSEState == RCC_HSE_OFF) return HAL_ERROR;
    } else {
      const std::uint32_t tickstart = HAL_GetTick();
      if (osc.HSEState == RCC_HSE_OFF) {
        m.set_hse(false, false);
        if (!wait_for([&] { return !m.clocks().hse_ready; }, tickstart, HSE_STARTUP_TIMEOUT)) {
          return HAL_TIMEOUT;
        }
      } else {
        m.set_hse(true, osc.HSEState == RCC_HSE_BYPASS);
        if (!wait_for([&] { return m.clocks().hse_ready; }, tickstart, HSE_STARTUP_TIMEOUT)) {
          return HAL_TIMEOUT;
        }
      }
    }
  }
  if (osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) {
    // The internal oscillator runs always on this model; turning it off is
    // refused while it is the system clock.
    if (osc.HSIState == RCC_HSI_OFF && clk.sysclk == Mcu::SysclkSource::Hsi) return HAL_ERROR;
  }

  const std::uint32_t pll_state = osc.PLL.PLLState;
  if (pll_state != RCC_PLL_NONE) {
    if (clk.sysclk == Mcu::SysclkSource::Pll) return HAL_ERROR;  // PLL drives the core
    if (pll_state != RCC_PLL_ON && pll_state != RCC_PLL_OFF) return HAL_ERROR;
    std::uint32_t tickstart = HAL_GetTick();
    m.set_pll(false);
    if (!wait_for([&] { return !m.clocks().pll_ready; }, tickstart, kPllTimeoutTicks)) {
      return HAL_TIMEOUT;
    }
    if (pll_state == RCC_PLL_ON) {
      const std::uint32_t mul_code = osc.PLL.PLLMUL;
      if ((mul_code & ~0x003C0000u) != 0 || (mul_code >> 18) > 14) return HAL_ERROR;
      if (osc.PLL.PLLSource != RCC_PLLSOURCE_HSE && osc.PLL.PLLSource != RCC_PLLSOURCE_HSI_DIV2) {
        return HAL_ERROR;
      }
      const bool from_hse = osc.PLL.PLLSource == RCC_PLLSOURCE_HSE;
      if (from_hse) m.set_hse_prediv2(osc.HSEPredivValue == RCC_HSE_PREDIV_DIV2);
      m.set_pll_config(from_hse, (mul_code >> 18) + 2u);
      m.set_pll(true);
      tickstart = HAL_GetTick();
      if (!wait_for([&] { return m.clocks().pll_ready; }, tickstart, kPllTimeoutTicks)) {
        return HAL_TIMEOUT;
      }
    }
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_LATENCY_2) return HAL_ERROR;
  Mcu& m = mcu();
  m.call_point();
  const RCC_ClkInitTypeDef& cfg = *RCC_ClkInitStruct;
  const Mcu::Clocks& clk = m.clocks();

  // The clock tree as it will be, checked against the silicon's limits
  // before anything changes.
  Mcu::SysclkSource source = clk.sysclk;
  std::uint32_t ahb = clk.ahb_div;
  std::uint32_t apb1 = clk.apb1_div;
  std::uint32_t apb2 = clk.apb2_div;
  if (cfg.ClockType & RCC_CLOCKTYPE_SYSCLK) {
    switch (cfg.SYSCLKSource) {
      case RCC_SYSCLKSOURCE_HSI:
        source = Mcu::SysclkSource::Hsi;
        break;
      case RCC_SYSCLKSOURCE_HSE:
        if (!clk.hse_ready) return HAL_ERROR;
        source = Mcu::SysclkSource::Hse;
        break;
      case RCC_SYSCLKSOURCE_PLLCLK:
        if (!clk.pll_ready) return HAL_ERROR;
        source = Mcu::SysclkSource::Pll;
        break;
      default:
        return HAL_ERROR;
    }
  }
  if (cfg.ClockType & RCC_CLOCKTYPE_HCLK) {
    if (cfg.AHBCLKDivider & ~0xF0u) return HAL_ERROR;
    ahb = ahb_divider(cfg.AHBCLKDivider);
  }
  if (cfg.ClockType & RCC_CLOCKTYPE_PCLK1) {
    if (cfg.APB1CLKDivider & ~0x700u) return HAL_ERROR;
    apb1 = apb_divider(cfg.APB1CLKDivider);
  }
  if (cfg.ClockType & RCC_CLOCKTYPE_PCLK2) {
    if (cfg.APB2CLKDivider & ~0x700u) return HAL_ERROR;
    apb2 = apb_divider(cfg.APB2CLKDivider);
  }
  const std::uint32_t sysclk = source == Mcu::SysclkSource::Pll   ? m.pll_output_hz()
                               : source == Mcu::SysclkSource::Hse ? sim::kHseHz
                                                                  : sim::kHsiHz;
  const std::uint32_t hclk = sysclk / ahb;
  // Too few flash wait states or an over-clocked bus make the silicon fail.
  if (sysclk > sim::kMaxSysclkHz || hclk / apb1 > sim::kMaxPclk1Hz ||
      FLatency < flash_latency_needed(sysclk)) {
    return HAL_ERROR;
  }

  m.set_flash_latency(FLatency);
  m.set_bus_dividers(ahb, apb1, apb2);
  if (source != clk.sysclk) {
    const std::uint32_t tickstart = HAL_GetTick();
    if (!wait_for([&] { return m.set_sysclk_source(source); }, tickstart,
                  kClockSwitchTimeoutTicks)) {
      return HAL_TIMEOUT;
    }
  }
  SystemCoreClock = m.hclk_hz();
  return HAL_InitTick(uwTickPrio);
}

void HAL_RCC_APB2ClockEnable(uint32_t enableBits) {
  Mcu& m = mcu();
  m.call_point();
  m.apb2_enable(enableBits);
}

void HAL_RCC_APB1ClockEnable(uint32_t enableBits) {
  Mcu& m = mcu();
  m.call_point();
  m.apb1_enable(enableBits);
}

void HAL_AFIO_SetSwjConfig(uint32_t swjCfg) {
  Mcu& m = mcu();
  m.call_point();
  m.set_swj_config(swjCfg);
}

// ---------------------------------------------------------------- GPIO

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  Mcu& m = mcu();
  m.call_point();
  const int port = sim::port_index(GPIOx);
  if (port < 0 || GPIO_Init == nullptr) return;
  const sim::Port p = static_cast<sim::Port>(port);
  const std::uint32_t mode = GPIO_Init->Mode;
  for (int pin = 0; pin < sim::kPinsPerPort; ++pin) {
    if (!((GPIO_Init->Pin >> pin) & 1u)) continue;
    sim::PinConfig config;
    config.mode = mode;
    config.pull = GPIO_Init->Pull;
    config.speed = GPIO_Init->Speed;
    m.gpio_configure(p, pin, config);
    if ((mode & kExtiMode) == kExtiMode) {
      m.exti_route(pin, p);
      m.exti_set_mask(pin, (mode & kExtiIt) != 0);
      m.exti_set_rising(pin, (mode & kExtiRising) != 0);
      m.exti_set_falling(pin, (mode & kExtiFalling) != 0);
    }
  }
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  Mcu& m = mcu();
  m.call_point();
  const int port = sim::port_index(GPIOx);
  if (port < 0) return;
  const std::uint32_t bsrr = PinState != GPIO_PIN_RESET ? GPIO_Pin : std::uint32_t{GPIO_Pin} << 16;
  m.gpio_bsrr(static_cast<sim::Port>(port), bsrr);
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  Mcu& m = mcu();
  m.poll_point(poll_key(CALL_SITE, reinterpret_cast<std::uintptr_t>(GPIOx), GPIO_Pin));
  const int port = sim::port_index(GPIOx);
  if (port < 0) return GPIO_PIN_RESET;
  return (m.gpio_idr(static_cast<sim::Port>(port)) & GPIO_Pin) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  Mcu& m = mcu();
  m.call_point();
  if ((m.exti_pr() & GPIO_Pin) != 0) {
    m.exti_clear(GPIO_Pin);
    HAL_GPIO_EXTI_Callback(GPIO_Pin);
  }
}

// ---------------------------------------------------------------- SPI

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
  if (hspi == nullptr) return HAL_ERROR;
  Mcu& m = mcu();
  m.call_point();
  const int n = sim::spi_index(hspi->Instance);
  if (n == 0) return HAL_ERROR;
  if (hspi->State == HAL_SPI_STATE_RESET) HAL_SPI_MspInit(hspi);
  hspi->State = HAL_SPI_STATE_BUSY;
  const std::uint32_t clock_bit = n == 1 ? RCC_APB2ENR_SPI1EN : 0x00004000u;  // SPI2EN on APB1
  const bool clocked = n == 1 ? (m.apb2enr() & clock_bit) : (m.apb1enr() & clock_bit);
  g_spi_configured[n] = clocked;
  if (!clocked) m.warn("SPI" + std::to_string(n) + " initialised while its clock is off");
  m.record_spi_init(n, hspi->Init);
  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  hspi->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

namespace {

HAL_StatusTypeDef spi_transfer(SPI_HandleTypeDef* hspi, const uint8_t* tx, uint8_t* rx,
                               uint16_t size, uint32_t timeout, HAL_SPI_StateTypeDef busy_state) {
  if (hspi == nullptr) return HAL_ERROR;
  Mcu& m = mcu();
  m.call_point();
  if (hspi->State != HAL_SPI_STATE_READY) return HAL_BUSY;
  if (tx == nullptr || size == 0) return HAL_ERROR;
  hspi->State = busy_state;
  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  const std::uint32_t tickstart = uwTick;
  const int n = sim::spi_index(hspi->Instance);
  const bool clocked = n == 1 ? (m.apb2enr() & RCC_APB2ENR_SPI1EN) : (m.apb1enr() & 0x00004000u);
  if (n == 0 || !g_spi_configured[n] || !clocked) {
    // The peripheral never raises its flags: the HAL waits out the timeout.
    if (n != 0) m.warn("SPI" + std::to_string(n) + " used without clock or set-up: time-out");
    wait_timeout(tickstart, timeout);
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_TIMEOUT;
  }
  for (std::uint16_t i = 0; i < size; ++i) {
    if (timeout != HAL_MAX_DELAY && (timeout == 0 || uwTick - tickstart >= timeout)) {
      hspi->State = HAL_SPI_STATE_READY;
      return HAL_TIMEOUT;
    }
    const std::uint8_t in = m.spi_exchange(n, tx[i]);
    if (rx != nullptr) rx[i] = in;
    // Eight clocks per byte; the next byte follows at once.
    const Time done = m.now() + m.spi_byte_time(hspi->Init.BaudRatePrescaler);
    while (m.now() < done) m.wait_step(done);
  }
  hspi->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

}  // namespace

HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout) {
  return spi_transfer(hspi, pData, nullptr, Size, Timeout, HAL_SPI_STATE_BUSY_TX);
}

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData,
                                          uint8_t* pRxData, uint16_t Size, uint32_t Timeout) {
  if (pRxData == nullptr) return HAL_ERROR;
  return spi_transfer(hspi, pTxData, pRxData, Size, Timeout, HAL_SPI_STATE_BUSY_TX_RX);
}

// ---------------------------------------------------------------- UART

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr) return HAL_ERROR;
  Mcu& m = mcu();
  m.call_point();
  const int n = sim::usart_index(huart->Instance);
  if (n == 0 || huart->Init.BaudRate == 0) return HAL_ERROR;
  if (huart->gState == HAL_UART_STATE_RESET) HAL_UART_MspInit(huart);
  huart->gState = HAL_UART_STATE_BUSY;
  const bool clocked =
      n == 1 ? (m.apb2enr() & RCC_APB2ENR_USART1EN) : (m.apb1enr() & kRccApb1EnrUsart2En);
  g_usart_configured[n] = clocked;
  if (clocked) {
    // The divider is computed from the bus clock of this moment.
    const std::uint32_t pclk = n == 1 ? m.pclk2_hz() : m.pclk1_hz();
    m.set_usart_brr(n, (pclk + huart->Init.BaudRate / 2) / huart->Init.BaudRate);
  } else {
    m.warn("USART" + std::to_string(n) + " initialised while its clock is off");
  }
  m.record_uart_init(n, huart->Init);
  huart->ErrorCode = 0;
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
  if (huart == nullptr) return HAL_ERROR;
  Mcu& m = mcu();
  m.call_point();
  if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  huart->ErrorCode = 0;
  const std::uint32_t tickstart = uwTick;
  const int n = sim::usart_index(huart->Instance);
  const bool clocked =
      n == 1 ? (m.apb2enr() & RCC_APB2ENR_USART1EN) : (m.apb1enr() & kRccApb1EnrUsart2En);
  if (n == 0 || !g_usart_configured[n] || !clocked) {
    if (n != 0) m.warn("USART" + std::to_string(n) + " used without clock or set-up: time-out");
    wait_timeout(tickstart, Timeout);
    huart->gState = HAL_UART_STATE_READY;
    return HAL_TIMEOUT;
  }
  for (std::uint16_t i = 0; i < Size; ++i) {
    if (Timeout != HAL_MAX_DELAY && (Timeout == 0 || uwTick - tickstart >= Timeout)) {
      huart->gState = HAL_UART_STATE_READY;
      return HAL_TIMEOUT;
    }
    m.usart_shift_out(n, pData[i]);
    if (!busy_for(m.usart_char_time(n), tickstart, Timeout)) {
      huart->gState = HAL_UART_STATE_READY;
      return HAL_TIMEOUT;
    }
  }
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}
