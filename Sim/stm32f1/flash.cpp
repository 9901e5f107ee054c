#include "flash.h"

#include "mcu.h"

namespace sim {

namespace {

constexpr std::uint32_t LATENCY_Msk = 0x7u, HLFCYA = 1u << 3, PRFTBE = 1u << 4, PRFTBS = 1u << 5;
constexpr std::uint32_t kObrReset = 0x03FFFFFCu;  // option bytes erased, no read protection
constexpr std::uint32_t kSrReset = 0, kCrReset = 0x80u;  // CR: LOCK

}  // namespace

std::uint32_t Flash::required_latency(std::uint32_t sysclk_hz) {
  if (sysclk_hz <= 24000000u) return 0;
  if (sysclk_hz <= 48000000u) return 1;
  return 2;
}

bool Flash::read(std::uint32_t offset, bool, std::uint32_t& value) {
  switch (offset) {
    case ACR:
      value = acr_;
      return true;
    case KEYR:
    case OPTKEYR:
    case AR:
      value = 0;
      return true;
    case SR:
      value = kSrReset;
      return true;
    case CR:
      value = kCrReset;
      return true;
    case OBR:
      value = kObrReset;
      return true;
    case WRPR:
      value = 0xFFFFFFFFu;
      return true;
    default:
      return false;
  }
}

bool Flash::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (offset != ACR) {
    if (offset == KEYR || offset == OPTKEYR || offset == SR || offset == CR || offset == AR) {
      mcu_.warn("FLASH programming registers are not modelled: write ignored");
      return true;
    }
    return false;
  }
  std::uint32_t next = merge_lanes(acr_, value, mask) & (LATENCY_Msk | HLFCYA | PRFTBE);
  if (next & PRFTBE) next |= PRFTBS;
  acr_ = next;
  check();
  return true;
}

void Flash::check() {
  const std::uint32_t sysclk = mcu_.rcc().sysclk_hz();
  const std::uint32_t needed = required_latency(sysclk);
  if (latency() >= needed) return;
  if (faulted_) return;
  faulted_ = true;
  mcu_.warn("flash read with " + std::to_string(latency()) + " wait states at " +
            std::to_string(sysclk / 1000000u) + " MHz (needs " + std::to_string(needed) +
            "): instruction fetch fails");
  mcu_.nvic().set_pending(Nvic::kHardFault);
}

}  // namespace sim
