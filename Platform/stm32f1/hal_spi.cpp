// The platform layer on real silicon, SPI: master set-up and polled,
// full-duplex 8-bit transfers, each bounded by a time-out counted on the
// millisecond tick.
#include <stdint.h>

#include "hal.h"
#include "hal_internal.h"
#include "mmio.h"
#include "stm32f103_regs.h"

using namespace stm32f1;

// ---------------------------------------------------------------- local definitions

namespace {

constexpr uint32_t SPI_NSS_CR2_SHIFT = 16U;  // the HAL's NSS code carries SSOE up here

// ---------------------------------------------------------------- local functions

// One polled full-duplex exchange of `size` bytes; with `rx` null the
// received bytes are dropped. The time-out covers the whole exchange.
HAL_StatusTypeDef SpiExchange(SPI_HandleTypeDef* hspi, const uint8_t* tx, uint8_t* rx,
                              uint16_t size, uint32_t timeout) {
  if (hspi == nullptr) {
    return HAL_ERROR;
  }
  // Interrupts run to completion, so a transfer seen idle here cannot be
  // resumed under us: the test-and-set needs no masking.
  if (hspi->State != HAL_SPI_STATE_READY) {
    return HAL_BUSY;
  }
  if (tx == nullptr || size == 0U) {
    return HAL_ERROR;
  }
  hspi->State = rx != nullptr ? HAL_SPI_STATE_BUSY_TX_RX : HAL_SPI_STATE_BUSY_TX;
  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  const Deadline deadline = After(timeout);
  const uintptr_t cr1 = At(hspi->Instance, SPI_CR1);
  const uintptr_t sr = At(hspi->Instance, SPI_SR);
  const uintptr_t dr = At(hspi->Instance, SPI_DR);
  if ((Read(cr1) & SPI_CR1_SPE) == 0U) {
    SetBits(cr1, SPI_CR1_SPE);
  }
  // A byte left over by an aborted exchange would shift every answer by one.
  if ((Read(sr) & SPI_SR_RXNE) != 0U) {
    (void)Read(dr);
    (void)Read(sr);
  }
  HAL_StatusTypeDef status = HAL_OK;
  for (uint32_t i = 0U; i < size && status == HAL_OK; ++i) {
    status = WaitBits(sr, SPI_SR_TXE, true, deadline);
    if (status != HAL_OK) {
      break;
    }
    Write(dr, tx[i]);
    status = WaitBits(sr, SPI_SR_RXNE, true, deadline);
    if (status != HAL_OK) {
      break;
    }
    const uint8_t in = static_cast<uint8_t>(Read(dr));
    if (rx != nullptr) {
      rx[i] = in;
    }
  }
  if (status == HAL_OK) {
    status = WaitBits(sr, SPI_SR_BSY, false, deadline);
  }
  if (status != HAL_OK) {
    hspi->ErrorCode = hspi->ErrorCode | HAL_SPI_ERROR_FLAG;
  }
  hspi->State = HAL_SPI_STATE_READY;
  return status;
}

}  // namespace

// ---------------------------------------------------------------- exported functions

extern "C" {

// Main loop, at start-up. Master transfers are polled, full duplex, 8-bit;
// other data sizes and the one-line or receive-only directions are refused.
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
  if (hspi == nullptr) {
    return HAL_ERROR;
  }
  const SPI_InitTypeDef& init = hspi->Init;
  if (init.DataSize != SPI_DATASIZE_8BIT || init.Direction != SPI_DIRECTION_2LINES ||
      init.CRCCalculation != SPI_CRCCALCULATION_DISABLE) {
    return HAL_ERROR;
  }
  if (hspi->State == HAL_SPI_STATE_RESET) {
    HAL_SPI_MspInit(hspi);
  }
  hspi->State = HAL_SPI_STATE_BUSY;
  const uintptr_t cr1 = At(hspi->Instance, SPI_CR1);
  ClearBits(cr1, SPI_CR1_SPE);
  Write(cr1, (init.Mode & (SPI_CR1_MSTR | SPI_CR1_SSI)) | (init.NSS & SPI_CR1_SSM) |
                 (init.CLKPolarity & SPI_CR1_CPOL) | (init.CLKPhase & SPI_CR1_CPHA) |
                 (init.BaudRatePrescaler & SPI_CR1_BR_Msk) | (init.FirstBit & SPI_CR1_LSBFIRST));
  Write(At(hspi->Instance, SPI_CR2), (init.NSS >> SPI_NSS_CR2_SHIFT) & SPI_CR2_SSOE);
  ClearBits(At(hspi->Instance, SPI_I2SCFGR), SPI_I2SCFGR_I2SMOD);
  SetBits(cr1, SPI_CR1_SPE);
  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  hspi->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

// Either context. Bytes received meanwhile are dropped.
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout) {
  return SpiExchange(hspi, pData, nullptr, Size, Timeout);
}

// Either context. Byte i received lands at pRxData[i]. A null pRxData is
// refused as a null pTxData is: after the checks of the handle.
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData,
                                          uint8_t* pRxData, uint16_t Size, uint32_t Timeout) {
  if (pRxData == nullptr && hspi != nullptr && hspi->State == HAL_SPI_STATE_READY) {
    return HAL_ERROR;
  }
  return SpiExchange(hspi, pTxData, pRxData, Size, Timeout);
}

// ---------------------------------------------------------------- default hooks

// The firmware supplies its own version; the default does nothing.
__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) { (void)hspi; }

}  // extern "C"
