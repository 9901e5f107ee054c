/*
 * Checks that the flash wait states suit the system clock and raises a HardFault if they are too
 * few. A write to ACR stores the new latency and runs check(), which reads the current clock from
 * the RCC model. A clock change has to call check() from outside, as nothing here watches the
 * clock. Writes to the key and programming registers only give a warning.
 */
#include "flash.h"

#include "mcu.h"

namespace sim {

namespace {

constexpr Field kAcrFields[] = {
    {"LATENCY", 0, 3, "wait states: 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz"},
    {"HLFCYA", 3, 1, "flash half-cycle access enable"},
    {"PRFTBE", 4, 1, "prefetch buffer enable"},
    {"PRFTBS", 5, 1, "prefetch buffer status"},
};
constexpr Field kSrFields[] = {
    {"BSY", 0, 1, "busy"}, {"PGERR", 2, 1, "programming error"},
    {"WRPRTERR", 4, 1, "write protection error"}, {"EOP", 5, 1, "end of operation"},
};
constexpr Field kCrFields[] = {
    {"PG", 0, 1, "programming"},         {"PER", 1, 1, "page erase"},
    {"MER", 2, 1, "mass erase"},         {"OPTPG", 4, 1, "option byte programming"},
    {"OPTER", 5, 1, "option byte erase"}, {"STRT", 6, 1, "start an erase"},
    {"LOCK", 7, 1, "locked"},            {"OPTWRE", 9, 1, "option bytes write enable"},
    {"ERRIE", 10, 1, "error interrupt enable"}, {"EOPIE", 12, 1, "end of operation interrupt enable"},
};
constexpr Field kObrFields[] = {
    {"OPTERR", 0, 1, "option byte error"}, {"RDPRT", 1, 1, "read protection"},
    {"WDG_SW", 2, 1, "software watchdog"}, {"nRST_STOP", 3, 1, "no reset entering Stop"},
    {"nRST_STDBY", 4, 1, "no reset entering Standby"}, {"Data0", 10, 8, "user data byte 0"},
    {"Data1", 18, 8, "user data byte 1"},
};

// The programming registers are described but not modelled: a write warns.
constexpr Register kTable[] = {
    {0x00, "ACR", 0x00000030u, 0x1Fu, 0, 0, kWriteHook, "access control", kAcrFields},
    {0x04, "KEYR", 0, 0, 0, 0, kWriteHook, "flash key", {}},
    {0x08, "OPTKEYR", 0, 0, 0, 0, kWriteHook, "option byte key", {}},
    {0x0C, "SR", 0, 0, 0, 0, kWriteHook, "status", kSrFields},
    {0x10, "CR", 0x00000080u, 0, 0, 0, kWriteHook, "control", kCrFields},
    {0x14, "AR", 0, 0, 0, 0, kWriteHook, "address", {}},
    {0x1C, "OBR", 0x03FFFFFCu, 0, 0, 0, kNoHooks, "option bytes (erased, no read protection)",
     kObrFields},
    {0x20, "WRPR", 0xFFFFFFFFu, 0, 0, 0, kNoHooks, "write protection (none)", {}},
};

}  // namespace

Flash::Flash(Mcu& mcu) : Peripheral("FLASH", kBase, kTable), mcu_(mcu) {}

// The limits are inclusive: 24000000 Hz needs 0 wait states and 24000001 Hz needs 1. Everything
// above 48 MHz gives 2, with no upper limit checked.
std::uint32_t Flash::required_latency(std::uint32_t sysclk_hz) {
  if (sysclk_hz <= 24000000u) return 0;
  if (sysclk_hz <= 48000000u) return 1;
  return 2;
}

void Flash::on_write(std::uint8_t index, std::uint32_t, std::uint32_t next, std::uint32_t,
                     std::uint32_t) {
  // Returning before anything is stored keeps these registers at their reset values, so CR goes on
  // reading as locked.
  if (index != kAcr) {
    mcu_.warn(Warning::NotModelled, "FLASH programming registers are not modelled: write ignored");
    return;
  }
  // The prefetch buffer's status follows its enable.
  stored(kAcr) = (next & ~ACR_PRFTBS) | ((next & ACR_PRFTBE) ? ACR_PRFTBS : 0u);
  // Must follow the store, because latency() reads the stored ACR.
  check();
}

void Flash::check() {
  const std::uint32_t sysclk = mcu_.rcc().sysclk_hz();
  const std::uint32_t needed = required_latency(sysclk);
  if (latency() >= needed) return;
  // One report per reset: only on_reset() clears the flag, so setting enough wait states later
  // does not arm the check again.
  if (faulted_) return;
  faulted_ = true;
  mcu_.warn(Warning::Misuse, "flash read with " + std::to_string(latency()) +
                                 " wait states at " + std::to_string(sysclk / 1000000u) +
                                 " MHz (needs " + std::to_string(needed) +
                                 "): instruction fetch fails");
  // The fault is only marked pending here; taking it is left to the NVIC model.
  mcu_.nvic().set_pending(Nvic::kHardFault);
}

}  // namespace sim
