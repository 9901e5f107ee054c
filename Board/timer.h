// Software timers and delays on the HAL millisecond tick. Timers are one-shot
// and polled: every initialised timer sits in one list for good, and the main
// loop calls TimerService over and over; expired timers' callbacks run there.
#pragma once

#include <stdint.h>

#include "hal.h"

// A point in time or a duration, in milliseconds of the HAL tick.
typedef uint32_t TimerTime_t;

// One software timer, allocated statically by its owner.
typedef struct TimerEvent_s {
  uint32_t Timestamp;               // tick at which the timer was last armed
  uint32_t ReloadValue;             // duration in ms; expires when at least this much has passed
  bool IsStarted;                   // armed
  bool IsNext2Expire;               // cleared by TimerInit, otherwise unused
  void (*Callback)(void* context);  // called on expiry, in the main loop
  void* Context;                    // argument of Callback; always null here
  struct TimerEvent_s* Next;        // next initialised timer; null at the tail
} TimerEvent_t;

// The module reads the clock only through this.
#define TIMER_GET_TICK() HAL_GetTick()

// Puts `obj` into the timer list, idle, with `callback`. Null arguments are
// ignored. A record already in the list only has its fields reset; its place
// in the list is kept. Main loop.
void TimerInit(TimerEvent_t* obj, void (*callback)(void* context));

// Stops the timer, then sets its duration to `value` ms. Either context.
void TimerSetValue(TimerEvent_t* obj, uint32_t value);

// Arms an idle timer from the current tick; a running timer is left as it is.
// Either context.
void TimerStart(TimerEvent_t* obj);

// Disarms the timer. Either context.
void TimerStop(TimerEvent_t* obj);

// One pass over the timer list, at most one per tick: every armed timer whose
// duration has passed is disarmed and its callback called. Main loop only.
void TimerService(void);

// The current tick. Main loop.
TimerTime_t TimerGetCurrentTime(void);

// Milliseconds since `past`, correct across the tick's wrap-around. Main loop.
TimerTime_t TimerGetElapsedTime(TimerTime_t past);

// Busy-waits until the tick has advanced `ms` times (between ms - 1 and ms
// milliseconds). Needs the tick interrupt: main loop only, never from an
// interrupt handler.
void DelayMs(uint32_t ms);
