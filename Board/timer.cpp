// Software timers and delays on the HAL millisecond tick.
#include "timer.h"

#include <stddef.h>

// The field order is shared with every owner of a timer record.
static_assert(offsetof(TimerEvent_t, Timestamp) == 0);
static_assert(offsetof(TimerEvent_t, ReloadValue) == 4);
static_assert(offsetof(TimerEvent_t, IsStarted) == 8);
static_assert(offsetof(TimerEvent_t, IsNext2Expire) == 9);
static_assert(offsetof(TimerEvent_t, Callback) < offsetof(TimerEvent_t, Context));
static_assert(offsetof(TimerEvent_t, Context) < offsetof(TimerEvent_t, Next));

// ---------------------------------------------------------------- local variables

namespace {

// List head: only its Next is used, pointing at the first initialised timer.
TimerEvent_t timer_head_ptr;
// Tick of the last service pass.
uint32_t systick_local;

// ---------------------------------------------------------------- local functions

// Keeps the compiler from moving stores across this point, so that an
// interrupt handler sees a record's fields written in program order.
inline void CompilerBarrier(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

bool IsLinked(const TimerEvent_t* obj) {
  for (const TimerEvent_t* cur = timer_head_ptr.Next; cur != nullptr; cur = cur->Next) {
    if (cur == obj) {
      return true;
    }
  }
  return false;
}

// Tests whether the armed timer `obj` has expired and, if so, disarms it. The
// test and the disarm are one step with respect to interrupts, so a stop or
// re-arm from an interrupt handler is never lost between them.
// (TAVREL_NO_IRQ_MASKING builds a test image without the masking, to show
// that the race tests find the window it closes.)
bool TakeExpiry(TimerEvent_t* obj) {
#ifndef TAVREL_NO_IRQ_MASKING
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
#endif
  bool expired = false;
  if (obj->IsStarted) {
    const uint32_t elapsed = TIMER_GET_TICK() - obj->Timestamp;
    if (elapsed >= obj->ReloadValue) {
      obj->IsStarted = false;
      expired = true;
    }
  }
#ifndef TAVREL_NO_IRQ_MASKING
  __set_PRIMASK(primask);
#endif
  return expired;
}

}  // namespace

// ---------------------------------------------------------------- exported functions

void TimerInit(TimerEvent_t* obj, void (*callback)(void* context)) {
  if (obj == nullptr || callback == nullptr) {
    return;
  }
  const bool linked = IsLinked(obj);
  obj->ReloadValue = 0;
  obj->IsStarted = false;
  obj->IsNext2Expire = false;
  obj->Callback = callback;
  obj->Context = nullptr;
  if (linked) {
    return;  // already in the list: keep its place and its successors
  }
  obj->Next = nullptr;
  TimerEvent_t* tail = &timer_head_ptr;
  while (tail->Next != nullptr) {
    tail = tail->Next;
  }
  tail->Next = obj;
}

void TimerSetValue(TimerEvent_t* obj, uint32_t value) {
  if (obj == nullptr) {
    return;
  }
  obj->IsStarted = false;
  CompilerBarrier();  // stop before the new value
  obj->ReloadValue = value;
}

void TimerStart(TimerEvent_t* obj) {
  if (obj == nullptr || obj->IsStarted) {
    return;
  }
  obj->Timestamp = TIMER_GET_TICK();
  CompilerBarrier();  // time stamp before arming
  obj->IsStarted = true;
}

void TimerStop(TimerEvent_t* obj) {
  if (obj == nullptr) {
    return;
  }
  obj->IsStarted = false;
}

void TimerService(void) {
  if (TIMER_GET_TICK() == systick_local) {
    return;
  }
  if (timer_head_ptr.Next == nullptr) {
    return;
  }
  systick_local = TIMER_GET_TICK();
  // The link is read after the callback returns: a callback may arm, stop or
  // re-value any timer, its own included.
  for (TimerEvent_t* cur = timer_head_ptr.Next; cur != nullptr; cur = cur->Next) {
    if (TakeExpiry(cur) && cur->Callback != nullptr) {
      cur->Callback(cur->Context);
    }
  }
}

TimerTime_t TimerGetCurrentTime(void) { return TIMER_GET_TICK(); }

TimerTime_t TimerGetElapsedTime(TimerTime_t past) { return TIMER_GET_TICK() - past; }

void DelayMs(uint32_t ms) {
  const uint32_t timer_start = TIMER_GET_TICK();
  while (TIMER_GET_TICK() - timer_start < ms) {
  }
}
