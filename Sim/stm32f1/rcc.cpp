#include "rcc.h"

#include <string>

#include "mcu.h"

namespace sim {

namespace {

// CR bits.
constexpr std::uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSITRIM_Msk = 0x1Fu << 3,
                        HSICAL_Pos = 8, HSEON = 1u << 16, HSERDY = 1u << 17, HSEBYP = 1u << 18,
                        CSSON = 1u << 19, PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr std::uint32_t kCrWritable = HSION | HSITRIM_Msk | HSEON | HSEBYP | CSSON | PLLON;
constexpr std::uint32_t kHsiTrimReset = 16u << 3;

// CFGR fields.
constexpr std::uint32_t SW_Msk = 0x3u, SWS_Pos = 2, SWS_Msk = 0x3u << SWS_Pos, HPRE_Pos = 4,
                        PPRE1_Pos = 8, PPRE2_Pos = 11, PLLSRC = 1u << 16, PLLXTPRE = 1u << 17,
                        PLLMUL_Pos = 18, PLLMUL_Msk = 0xFu << PLLMUL_Pos;
constexpr std::uint32_t kPllConfig = PLLSRC | PLLXTPRE | PLLMUL_Msk;
constexpr std::uint32_t kCfgrWritable = 0x07FFFFF3u & ~SWS_Msk;  // MCO..SW, SWS read-only

constexpr std::uint32_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr std::uint32_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

}  // namespace

Rcc::Rcc(Mcu& mcu) : mcu_(mcu), cr_(HSION | kHsiTrimReset) {}

std::uint32_t Rcc::enable_register(std::uint32_t offset) const {
  switch (offset) {
    case AHBENR:
      return ahbenr_;
    case APB2ENR:
      return apb2enr_;
    case APB1ENR:
      return apb1enr_;
    default:
      return 0;
  }
}

bool Rcc::hse_in_use() const {
  return sws_ == Source::Hse || (sws_ == Source::Pll && (cfgr_ & PLLSRC) != 0);
}

bool Rcc::hsi_in_use() const {
  return sws_ == Source::Hsi || (sws_ == Source::Pll && (cfgr_ & PLLSRC) == 0);
}

bool Rcc::read(std::uint32_t offset, bool, std::uint32_t& value) {
  switch (offset) {
    case CR:
      value = cr_ | (hsi_ready_ ? HSIRDY : 0) | (hse_ready_ ? HSERDY : 0) |
              (pll_ready_ ? PLLRDY : 0) | (kHsiCalibration << HSICAL_Pos);
      return true;
    case CFGR:
      value = cfgr_ | (static_cast<std::uint32_t>(sws_) << SWS_Pos);
      return true;
    case CIR:
      value = cir_;
      return true;
    case APB2RSTR:
      value = apb2rstr_;
      return true;
    case APB1RSTR:
      value = apb1rstr_;
      return true;
    case AHBENR:
    case APB2ENR:
    case APB1ENR:
      value = enable_register(offset);
      return true;
    case BDCR:
      value = bdcr_;
      return true;
    case CSR:
      value = csr_;
      return true;
    default:
      return false;
  }
}

bool Rcc::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  switch (offset) {
    case CR: {
      const std::uint32_t old = cr_;
      std::uint32_t next = merge_lanes(cr_, value, mask) & kCrWritable;
      // Oscillators that clock the system keep running, and so do the HSI
      // and the PLL while the switch is set to them; HSEBYP only changes
      // while the HSE is off.
      const std::uint32_t selected = cfgr_ & SW_Msk;
      if (hsi_in_use() || selected == static_cast<std::uint32_t>(Source::Hsi)) next |= HSION;
      if (hse_in_use()) next |= HSEON;
      if (sws_ == Source::Pll || selected == static_cast<std::uint32_t>(Source::Pll)) {
        next |= PLLON;
      }
      if ((old & HSEON) != 0) next = (next & ~HSEBYP) | (old & HSEBYP);
      cr_ = next;
      const std::uint32_t rose = next & ~old;
      const std::uint32_t fell = old & ~next;
      if (rose & HSION) {
        hsi_event_ = mcu_.scheduler().after(kHsiStartupTime, [this] {
          hsi_event_ = 0;
          hsi_ready_ = true;
          if ((cr_ & PLLON) && !(cfgr_ & PLLSRC)) start_pll_lock();
          try_switch();
        });
      }
      if (fell & HSION) {
        if (hsi_event_ != 0) mcu_.scheduler().cancel(hsi_event_);
        hsi_event_ = 0;
        hsi_ready_ = false;
      }
      if (rose & HSEON) {
        if (crystal_starts_ || (next & HSEBYP)) {
          hse_event_ = mcu_.scheduler().after(kHseStartupTime, [this] { hse_ready_event(); });
        }
      }
      if (fell & HSEON) {
        if (hse_event_ != 0) mcu_.scheduler().cancel(hse_event_);
        hse_event_ = 0;
        hse_ready_ = false;
      }
      if (rose & PLLON) start_pll_lock();
      if (fell & PLLON) {
        if (pll_event_ != 0) mcu_.scheduler().cancel(pll_event_);
        pll_event_ = 0;
        pll_ready_ = false;
      }
      return true;
    }
    case CFGR: {
      std::uint32_t next = merge_lanes(cfgr_, value, mask) & kCfgrWritable;
      if (cr_ & PLLON) next = (next & ~kPllConfig) | (cfgr_ & kPllConfig);
      const bool changed = next != cfgr_;
      cfgr_ = next;
      if (changed) {
        try_switch();
        clocks_changed();
      }
      return true;
    }
    case CIR:
      cir_ = merge_lanes(cir_, value, mask) & 0x00001F00u;  // interrupt enables only
      return true;
    case APB2RSTR:
      apb2rstr_ = merge_lanes(apb2rstr_, value, mask);
      return true;
    case APB1RSTR:
      apb1rstr_ = merge_lanes(apb1rstr_, value, mask);
      return true;
    case AHBENR:
      ahbenr_ = merge_lanes(ahbenr_, value, mask);
      return true;
    case APB2ENR:
      apb2enr_ = merge_lanes(apb2enr_, value, mask);
      return true;
    case APB1ENR:
      apb1enr_ = merge_lanes(apb1enr_, value, mask);
      return true;
    case BDCR:
      bdcr_ = merge_lanes(bdcr_, value, mask);
      return true;
    case CSR:
      csr_ = merge_lanes(csr_, value, mask);
      return true;
    default:
      return false;
  }
}

void Rcc::hse_ready_event() {
  hse_event_ = 0;
  hse_ready_ = true;
  if ((cr_ & PLLON) && (cfgr_ & PLLSRC)) start_pll_lock();
  try_switch();
}

void Rcc::start_pll_lock() {
  if (pll_ready_ || pll_event_ != 0 || !(cr_ & PLLON) || !pll_locks_) return;
  const bool source_runs = (cfgr_ & PLLSRC) ? hse_ready_ : hsi_ready_;
  if (!source_runs) return;  // locks once its source runs
  pll_event_ = mcu_.scheduler().after(kPllLockTime, [this] { pll_lock_event(); });
}

void Rcc::pll_lock_event() {
  pll_event_ = 0;
  pll_ready_ = true;
  try_switch();
}

// The switch takes the source SW asks for once that source is ready.
void Rcc::try_switch() {
  const std::uint32_t wanted = cfgr_ & SW_Msk;
  if (wanted > 2 || wanted == static_cast<std::uint32_t>(sws_)) return;
  const bool ready = (wanted == 0 && hsi_ready_) || (wanted == 1 && hse_ready_) ||
                     (wanted == 2 && pll_ready_);
  if (!ready) return;
  sws_ = static_cast<Source>(wanted);
  clocks_changed();
}

void Rcc::clocks_changed() {
  // The reference manual's limits: the silicon does not refuse more, it
  // just stops working reliably.
  if (sysclk_hz() > kMaxSysclkHz) {
    mcu_.warn("SYSCLK above 72 MHz: " + std::to_string(sysclk_hz()) + " Hz");
  }
  if (pclk1_hz() > kMaxPclk1Hz) {
    mcu_.warn("PCLK1 above 36 MHz: " + std::to_string(pclk1_hz()) + " Hz");
  }
  if (on_clock_change_) on_clock_change_();
}

std::uint32_t Rcc::pll_output_hz() const {
  std::uint32_t mul = ((cfgr_ & PLLMUL_Msk) >> PLLMUL_Pos) + 2;
  if (mul > 16) mul = 16;
  const std::uint32_t input =
      (cfgr_ & PLLSRC) ? kHseHz / ((cfgr_ & PLLXTPRE) ? 2u : 1u) : kHsiHz / 2u;
  return input * mul;
}

std::uint32_t Rcc::sysclk_hz() const {
  switch (sws_) {
    case Source::Hse:
      return kHseHz;
    case Source::Pll:
      return pll_output_hz();
    case Source::Hsi:
      break;
  }
  return kHsiHz;
}

std::uint32_t Rcc::hclk_hz() const { return sysclk_hz() >> kAhbShift[(cfgr_ >> HPRE_Pos) & 0xFu]; }

std::uint32_t Rcc::pclk1_hz() const { return hclk_hz() >> kApbShift[(cfgr_ >> PPRE1_Pos) & 0x7u]; }

std::uint32_t Rcc::pclk2_hz() const { return hclk_hz() >> kApbShift[(cfgr_ >> PPRE2_Pos) & 0x7u]; }

}  // namespace sim
