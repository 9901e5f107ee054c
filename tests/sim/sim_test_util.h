// Shared set-up of the virtual-MCU tests: the board's clock tree, pins and
// peripherals configured through the platform layer as the firmware does it.
#pragma once

#include "board.h"
#include "hal.h"
#include "mcu.h"

namespace simtest {

extern SPI_HandleTypeDef spi1;
extern UART_HandleTypeDef uart1;

// HAL_Init only (core at 8 MHz, tick from the 16 MHz power-on value).
void init_core();
// The 48 MHz clock tree from the crystal; returns the two HAL results.
HAL_StatusTypeDef configure_oscillator();
HAL_StatusTypeDef configure_clocks();
// Clocks, the board's pins (DIO inputs with rising-edge interrupts and
// pull-down on PF0..PF5, outputs PF6..PF8, PA0, PA1, chip select PA4 high),
// SPI1 (6 MHz, mode 0) and USART1 (115200 8N1) with their pins.
void bring_up();
// DIO0/DIO1 interrupts enabled at priority 0.
void enable_dio_interrupts();

inline sim::Mcu& mcu() { return sim::board().mcu(); }

}  // namespace simtest
