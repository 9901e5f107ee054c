// The platform layer on real silicon, UART: set-up and polled transmission,
// bounded by a time-out counted on the millisecond tick.
#include <stdint.h>

#include "hal.h"
#include "hal_internal.h"
#include "mmio.h"
#include "stm32f103_regs.h"

using namespace stm32f1;

// ---------------------------------------------------------------- exported functions

extern "C" {

// Main loop, at start-up. 8 data bits; the baud rate divider comes from the
// instance's bus clock (PCLK2 for USART1, PCLK1 for the others).
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  const UART_InitTypeDef& init = huart->Init;
  if (init.BaudRate == 0U || init.WordLength != UART_WORDLENGTH_8B) {
    return HAL_ERROR;
  }
  const uint32_t pclk = (huart->Instance == USART1) ? Pclk2Frequency() : Pclk1Frequency();
  const uint32_t brr = (pclk + init.BaudRate / 2U) / init.BaudRate;  // USARTDIV in 1/16ths
  if (brr < USART_BRR_MIN || brr > USART_BRR_MAX) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  const uintptr_t cr1 = At(huart->Instance, USART_CR1);
  ClearBits(cr1, USART_CR1_UE);
  Modify(At(huart->Instance, USART_CR2), USART_CR2_STOP_Msk | USART_CR2_LINEN | USART_CR2_CLKEN,
         init.StopBits & USART_CR2_STOP_Msk);
  Modify(
      cr1, USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE,
      (init.Parity & (USART_CR1_PCE | USART_CR1_PS)) | (init.Mode & (USART_CR1_TE | USART_CR1_RE)));
  Modify(At(huart->Instance, USART_CR3),
         USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN,
         init.HwFlowCtl & (USART_CR3_RTSE | USART_CR3_CTSE));
  Write(At(huart->Instance, USART_BRR), brr);
  SetBits(cr1, USART_CR1_UE);
  huart->ErrorCode = 0U;
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

// Either context. Returns once the last byte has left the shift register;
// HAL_BUSY at once while another transmission is under way (a nested call
// from an interrupt).
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  huart->gState = HAL_UART_STATE_BUSY_TX;
  huart->ErrorCode = 0U;
  const Deadline deadline = After(Timeout);
  const uintptr_t sr = At(huart->Instance, USART_SR);
  HAL_StatusTypeDef status = HAL_OK;
  for (uint32_t i = 0U; i < Size && status == HAL_OK; ++i) {
    status = WaitBits(sr, USART_SR_TXE, true, deadline);
    if (status == HAL_OK) {
      Write(At(huart->Instance, USART_DR), pData[i]);
    }
  }
  if (status == HAL_OK) {
    status = WaitBits(sr, USART_SR_TC, true, deadline);
  }
  huart->gState = HAL_UART_STATE_READY;
  return status;
}

// ---------------------------------------------------------------- default hooks

// The firmware supplies its own version; the default does nothing.
__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart) { (void)huart; }

}  // extern "C"
