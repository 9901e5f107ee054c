// Configuration of the platform layer (HAL) for this board: the values the
// platform layer reads. Its hooks are supplied by overriding the default hook
// functions; it has no parameter assertions, no SPI CRC and no RTOS support.
#pragma once

// Oscillators.
#define HSE_VALUE 8000000U        // external crystal, Hz
#define HSE_STARTUP_TIMEOUT 100U  // ticks allowed for the crystal to start
#define HSI_VALUE 8000000U        // internal oscillator, Hz

// System.
#define TICK_INT_PRIORITY 15U  // SysTick: the lowest of 16 priorities
#define PREFETCH_ENABLE 1U     // flash prefetch buffer on
