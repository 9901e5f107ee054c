// Shared set-up of the board-support tests: the MCU configured as the
// start-up code leaves it, driven directly from the test (main never runs).
#pragma once

#include "Inc/main.h"
#include "native_board.h"
#include "mcu.h"

namespace board_test {

inline sim::Mcu& mcu() { return sim::native_board().mcu(); }

// HAL, clocks (1 ms tick) and SPI1 as the start-up code sets them up.
inline void ConfigureMcu() {
  HAL_Init();
  SystemClock_Config();
  hspi1.Instance = SPI1;
  hspi1.Init.Mode = SPI_MODE_MASTER;
  hspi1.Init.Direction = SPI_DIRECTION_2LINES;
  hspi1.Init.DataSize = SPI_DATASIZE_8BIT;
  hspi1.Init.CLKPolarity = SPI_POLARITY_LOW;
  hspi1.Init.CLKPhase = SPI_PHASE_1EDGE;
  hspi1.Init.NSS = SPI_NSS_SOFT;
  hspi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8;
  hspi1.Init.FirstBit = SPI_FIRSTBIT_MSB;
  hspi1.Init.CRCPolynomial = 10;
  HAL_SPI_Init(&hspi1);
  // Debug pins as outputs, low.
  GPIO_InitTypeDef init = {};
  init.Pin = DBG_PIN_TX_Pin | DBG_PIN_RX_Pin;
  init.Mode = GPIO_MODE_OUTPUT_PP;
  init.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(DBG_PIN_TX_GPIO_Port, &init);
}

}  // namespace board_test
