/*
 * Brings up the simulated board through HAL calls and gives tests helpers for passing time and
 * searching warnings. The bring-up goes from core to oscillator, clock tree, peripheral clock
 * gates, pins, and last SPI1 and USART1, whose handles are shared globals. It does not enable the
 * DIO lines in the NVIC; a separate call does that for the first two.
 */
#include "sim_test_util.h"

#include "hardware.h"

namespace simtest {

SPI_HandleTypeDef spi1;
UART_HandleTypeDef uart1;

void init_core() { HAL_Init(); }

namespace {
sim::EventSet* g_rig_stimuli = nullptr;
}  // namespace

void set_rig_stimuli(sim::EventSet* stimuli) { g_rig_stimuli = stimuli; }

sim::EventSet& stimuli() {
  // A registered set counts only while a core is current; otherwise the board's own set is
  // returned.
  if (g_rig_stimuli != nullptr && sim::NativeCore::current() != nullptr) return *g_rig_stimuli;
  return sim::native_board().hardware().stimuli();
}

HAL_StatusTypeDef configure_oscillator() {
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  osc.HSEState = RCC_HSE_ON;
  osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
  osc.HSIState = RCC_HSI_ON;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  // 8 MHz crystal x 6 = 48 MHz; the PLL must be running before configure_clocks selects it.
  osc.PLL.PLLMUL = RCC_PLL_MUL6;
  return HAL_RCC_OscConfig(&osc);
}

HAL_StatusTypeDef configure_clocks() {
  RCC_ClkInitTypeDef clk{};
  clk.ClockType =
      RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = RCC_HCLK_DIV2;
  clk.APB2CLKDivider = RCC_HCLK_DIV1;
  return HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1);
}

namespace {

void configure(GPIO_TypeDef* port, uint32_t pins, uint32_t mode, uint32_t pull, uint32_t speed) {
  GPIO_InitTypeDef init{};
  init.Pin = pins;
  init.Mode = mode;
  init.Pull = pull;
  init.Speed = speed;
  HAL_GPIO_Init(port, &init);
}

}  // namespace

void bring_up() {
  init_core();
  configure_oscillator();
  configure_clocks();
  // Gates open before any pin or peripheral set-up, because writes to an unclocked peripheral are
  // ignored.
  __HAL_RCC_AFIO_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOF_CLK_ENABLE();
  __HAL_RCC_SPI1_CLK_ENABLE();
  __HAL_RCC_USART1_CLK_ENABLE();
  // Levels are set before the pins become outputs, so PF6 and chip select PA4 never start with a
  // low pulse.
  HAL_GPIO_WritePin(GPIOF, GPIO_PIN_6, GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_SET);
  configure(GPIOF, 0x3F, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0);
  configure(GPIOF, 0x1C0, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);
  configure(GPIOA, 0x3, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);
  configure(GPIOA, 0x10, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  configure(GPIOA, GPIO_PIN_5 | GPIO_PIN_7, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  configure(GPIOA, GPIO_PIN_6, GPIO_MODE_INPUT, GPIO_NOPULL, 0);
  configure(GPIOA, GPIO_PIN_9, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  configure(GPIOA, GPIO_PIN_10, GPIO_MODE_INPUT, GPIO_NOPULL, 0);

  spi1.Instance = SPI1;
  spi1.Init.Mode = SPI_MODE_MASTER;
  spi1.Init.NSS = SPI_NSS_SOFT;
  // 48 MHz / 8 = 6 MHz. Fields not assigned here keep the zeros of static storage, which gives
  // mode 0.
  spi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8;
  spi1.Init.CRCPolynomial = 10;
  HAL_SPI_Init(&spi1);

  uart1.Instance = USART1;
  uart1.Init.BaudRate = 115200;
  uart1.Init.Mode = UART_MODE_TX_RX;
  HAL_UART_Init(&uart1);
}

void enable_dio_interrupts() {
  HAL_NVIC_SetPriority(EXTI0_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(EXTI0_IRQn);
  HAL_NVIC_SetPriority(EXTI1_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(EXTI1_IRQn);
}

void busy_for(sim::Time d) {
  // Time moves on with the reads, so the end may be overshot by part of one; a zero duration reads
  // nothing.
  const sim::Time end = now() + d;
  while (now() < end) (void)HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_0);
}

std::uint32_t wait_for_next_tick() {
  // Needs a running tick with its interrupt unmasked, or the loop never ends.
  const std::uint32_t tick = HAL_GetTick();
  std::uint32_t seen = tick;
  while (seen == tick) seen = HAL_GetTick();
  return seen;
}

bool contains(const std::vector<std::string>& warnings, const std::string& part) {
  for (const std::string& w : warnings) {
    if (w.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace simtest
