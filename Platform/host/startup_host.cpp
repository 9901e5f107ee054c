// Device start-up of the virtual board: the default exception and interrupt
// handlers, the vector table, the default HAL hooks and the formatted output
// that the firmware's printf is renamed to. Every default is weak, as in a
// device start-up file, so that the firmware's own definitions replace it.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "hal.h"
#include "mcu.h"

extern "C" {

// The shared handler of interrupts nobody handles: the core spins in it (the
// virtual core sees a halted core).
void Default_Handler(void) {
  while (true) __NOP();
}

// Faults spin; SVC, debug monitor and PendSV return at once.
__attribute__((weak)) void NMI_Handler(void) {
  while (true) __NOP();
}
__attribute__((weak)) void HardFault_Handler(void) {
  while (true) __NOP();
}
__attribute__((weak)) void MemManage_Handler(void) {
  while (true) __NOP();
}
__attribute__((weak)) void BusFault_Handler(void) {
  while (true) __NOP();
}
__attribute__((weak)) void UsageFault_Handler(void) {
  while (true) __NOP();
}
__attribute__((weak)) void SVC_Handler(void) {}
__attribute__((weak)) void DebugMon_Handler(void) {}
__attribute__((weak)) void PendSV_Handler(void) {}

// Unlike a silicon start-up file, the tick and the EXTI lines 0..4 default to
// their usual work, so that tests linking no start-up module still have a
// running millisecond and external interrupts.
__attribute__((weak)) void SysTick_Handler(void) { HAL_IncTick(); }
__attribute__((weak)) void EXTI0_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0); }
__attribute__((weak)) void EXTI1_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_1); }
__attribute__((weak)) void EXTI2_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_2); }
__attribute__((weak)) void EXTI3_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_3); }
__attribute__((weak)) void EXTI4_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4); }

#define TAVREL_DEFAULT_HANDLER(name) \
  __attribute__((weak, alias("Default_Handler"))) void name(void);
TAVREL_DEFAULT_HANDLER(WWDG_IRQHandler)
TAVREL_DEFAULT_HANDLER(PVD_IRQHandler)
TAVREL_DEFAULT_HANDLER(TAMPER_IRQHandler)
TAVREL_DEFAULT_HANDLER(RTC_IRQHandler)
TAVREL_DEFAULT_HANDLER(FLASH_IRQHandler)
TAVREL_DEFAULT_HANDLER(RCC_IRQHandler)
TAVREL_DEFAULT_HANDLER(DMA1_Channel1_IRQHandler)
TAVREL_DEFAULT_HANDLER(DMA1_Channel2_IRQHandler)
TAVREL_DEFAULT_HANDLER(DMA1_Channel3_IRQHandler)
TAVREL_DEFAULT_HANDLER(DMA1_Channel4_IRQHandler)
TAVREL_DEFAULT_HANDLER(DMA1_Channel5_IRQHandler)
TAVREL_DEFAULT_HANDLER(DMA1_Channel6_IRQHandler)
TAVREL_DEFAULT_HANDLER(DMA1_Channel7_IRQHandler)
TAVREL_DEFAULT_HANDLER(ADC1_2_IRQHandler)
TAVREL_DEFAULT_HANDLER(USB_HP_CAN1_TX_IRQHandler)
TAVREL_DEFAULT_HANDLER(USB_LP_CAN1_RX0_IRQHandler)
TAVREL_DEFAULT_HANDLER(CAN1_RX1_IRQHandler)
TAVREL_DEFAULT_HANDLER(CAN1_SCE_IRQHandler)
TAVREL_DEFAULT_HANDLER(EXTI9_5_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM1_BRK_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM1_UP_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM1_TRG_COM_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM1_CC_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM2_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM3_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM4_IRQHandler)
TAVREL_DEFAULT_HANDLER(I2C1_EV_IRQHandler)
TAVREL_DEFAULT_HANDLER(I2C1_ER_IRQHandler)
TAVREL_DEFAULT_HANDLER(I2C2_EV_IRQHandler)
TAVREL_DEFAULT_HANDLER(I2C2_ER_IRQHandler)
TAVREL_DEFAULT_HANDLER(SPI1_IRQHandler)
TAVREL_DEFAULT_HANDLER(SPI2_IRQHandler)
TAVREL_DEFAULT_HANDLER(USART1_IRQHandler)
TAVREL_DEFAULT_HANDLER(USART2_IRQHandler)
TAVREL_DEFAULT_HANDLER(USART3_IRQHandler)
TAVREL_DEFAULT_HANDLER(EXTI15_10_IRQHandler)
TAVREL_DEFAULT_HANDLER(RTC_Alarm_IRQHandler)
TAVREL_DEFAULT_HANDLER(USBWakeUp_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM8_BRK_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM8_UP_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM8_TRG_COM_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM8_CC_IRQHandler)
TAVREL_DEFAULT_HANDLER(ADC3_IRQHandler)
TAVREL_DEFAULT_HANDLER(FSMC_IRQHandler)
TAVREL_DEFAULT_HANDLER(SDIO_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM5_IRQHandler)
TAVREL_DEFAULT_HANDLER(SPI3_IRQHandler)
TAVREL_DEFAULT_HANDLER(UART4_IRQHandler)
TAVREL_DEFAULT_HANDLER(UART5_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM6_IRQHandler)
TAVREL_DEFAULT_HANDLER(TIM7_IRQHandler)
TAVREL_DEFAULT_HANDLER(DMA2_Channel1_IRQHandler)
TAVREL_DEFAULT_HANDLER(DMA2_Channel2_IRQHandler)
TAVREL_DEFAULT_HANDLER(DMA2_Channel3_IRQHandler)
TAVREL_DEFAULT_HANDLER(DMA2_Channel4_5_IRQHandler)
#undef TAVREL_DEFAULT_HANDLER

// HAL hooks: nothing to do by default.
__attribute__((weak)) void HAL_MspInit(void) {}
__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) { (void)hspi; }
__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart) { (void)huart; }
__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) { (void)GPIO_Pin; }

// The console character sink when no firmware supplies one: one byte on
// USART1 through a handle of its own, 100 ms timeout.
__attribute__((weak)) int tavrel_fputc(int ch, FILE* f) {
  (void)f;
  static UART_HandleTypeDef console{};
  if (console.gState == HAL_UART_STATE_RESET) {
    console.Instance = USART1;
    console.Init.BaudRate = 115200;
    console.Init.Mode = UART_MODE_TX_RX;
    HAL_UART_Init(&console);
  }
  const uint8_t c = static_cast<uint8_t>(ch);
  HAL_UART_Transmit(&console, &c, 1, 100);
  return ch;
}

// The firmware's printf: formats, then hands every character to the sink.
int tavrel_printf(const char* fmt, ...) {
  char local[512];
  std::va_list args;
  va_start(args, fmt);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(local, sizeof local, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return n;
  }
  const char* text = local;
  std::string long_text;
  if (static_cast<std::size_t>(n) >= sizeof local) {
    long_text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(long_text.data(), long_text.size(), fmt, again);
    text = long_text.c_str();
  }
  va_end(again);
  for (int i = 0; i < n; ++i) tavrel_fputc(static_cast<unsigned char>(text[i]), stdout);
  return n;
}

}  // extern "C"

namespace sim {

namespace {

// Indexed by exception number: entry 0 (initial stack pointer) and 1 (reset)
// have no meaning on the host; reserved entries are null.
const Mcu::Handler kVectorTable[kExceptionCount] = {
    nullptr,
    nullptr,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    WWDG_IRQHandler,
    PVD_IRQHandler,
    TAMPER_IRQHandler,
    RTC_IRQHandler,
    FLASH_IRQHandler,
    RCC_IRQHandler,
    EXTI0_IRQHandler,
    EXTI1_IRQHandler,
    EXTI2_IRQHandler,
    EXTI3_IRQHandler,
    EXTI4_IRQHandler,
    DMA1_Channel1_IRQHandler,
    DMA1_Channel2_IRQHandler,
    DMA1_Channel3_IRQHandler,
    DMA1_Channel4_IRQHandler,
    DMA1_Channel5_IRQHandler,
    DMA1_Channel6_IRQHandler,
    DMA1_Channel7_IRQHandler,
    ADC1_2_IRQHandler,
    USB_HP_CAN1_TX_IRQHandler,
    USB_LP_CAN1_RX0_IRQHandler,
    CAN1_RX1_IRQHandler,
    CAN1_SCE_IRQHandler,
    EXTI9_5_IRQHandler,
    TIM1_BRK_IRQHandler,
    TIM1_UP_IRQHandler,
    TIM1_TRG_COM_IRQHandler,
    TIM1_CC_IRQHandler,
    TIM2_IRQHandler,
    TIM3_IRQHandler,
    TIM4_IRQHandler,
    I2C1_EV_IRQHandler,
    I2C1_ER_IRQHandler,
    I2C2_EV_IRQHandler,
    I2C2_ER_IRQHandler,
    SPI1_IRQHandler,
    SPI2_IRQHandler,
    USART1_IRQHandler,
    USART2_IRQHandler,
    USART3_IRQHandler,
    EXTI15_10_IRQHandler,
    RTC_Alarm_IRQHandler,
    USBWakeUp_IRQHandler,
    TIM8_BRK_IRQHandler,
    TIM8_UP_IRQHandler,
    TIM8_TRG_COM_IRQHandler,
    TIM8_CC_IRQHandler,
    ADC3_IRQHandler,
    FSMC_IRQHandler,
    SDIO_IRQHandler,
    TIM5_IRQHandler,
    SPI3_IRQHandler,
    UART4_IRQHandler,
    UART5_IRQHandler,
    TIM6_IRQHandler,
    TIM7_IRQHandler,
    DMA2_Channel1_IRQHandler,
    DMA2_Channel2_IRQHandler,
    DMA2_Channel3_IRQHandler,
    DMA2_Channel4_5_IRQHandler,
};

}  // namespace

void install_host_vectors(Mcu& mcu) {
  mcu.set_vector_table(kVectorTable, kExceptionCount, Default_Handler);
}

}  // namespace sim
