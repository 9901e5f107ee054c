/*
 * Models the clock tree as a chain of register writes and timed events. A write to the control
 * register starts or stops oscillators and the PLL; each start schedules an event that later sets
 * the ready bit and then tries the system clock switch. The switch completes only when the
 * requested source is ready, so software may ask for it early. Frequencies are not cached but
 * worked out from the stored registers at each call, and clocks_changed() checks the limits and
 * notifies the listener after those registers are updated.
 */
#include "rcc.h"

#include <string>

#include "mcu.h"

namespace sim {

namespace {

// CR bits.
constexpr std::uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSITRIM_Msk = 0x1Fu << 3,
                        HSEON = 1u << 16, HSERDY = 1u << 17, HSEBYP = 1u << 18,
                        CSSON = 1u << 19, PLLON = 1u << 24, PLLRDY = 1u << 25;
// The ready bits are left out, so a bus write cannot change them; only set_ready() does.
// write_cr() also uses this mask to pick the bits whose edges count.
constexpr std::uint32_t kCrWritable = HSION | HSITRIM_Msk | HSEON | HSEBYP | CSSON | PLLON;
constexpr std::uint32_t kHsiTrimReset = 16u << 3;
// The HSI is both on and ready out of reset, so no start-up event is needed before the system can
// run from it.
constexpr std::uint32_t kCrReset = HSION | HSIRDY | kHsiTrimReset | (Rcc::kHsiCalibration << 8);

// CFGR fields.
constexpr std::uint32_t SW_Msk = 0x3u, SWS_Pos = 2, SWS_Msk = 0x3u << SWS_Pos, HPRE_Pos = 4,
                        PPRE1_Pos = 8, PPRE2_Pos = 11, ADCPRE_Msk = 0x3u << 14,
                        PLLSRC = 1u << 16, PLLXTPRE = 1u << 17, PLLMUL_Pos = 18,
                        PLLMUL_Msk = 0xFu << PLLMUL_Pos, USBPRE = 1u << 22, MCO_Msk = 0x7u << 24;
// The bits write_cfgr() freezes while PLLON is set.
constexpr std::uint32_t kPllConfig = PLLSRC | PLLXTPRE | PLLMUL_Msk;
constexpr std::uint32_t kCfgrWritable = SW_Msk | (0xFu << HPRE_Pos) | (0x7u << PPRE1_Pos) |
                                        (0x7u << PPRE2_Pos) | ADCPRE_Msk | kPllConfig | USBPRE |
                                        MCO_Msk;  // all but SWS
// CIR: the ready interrupt enables (the flags and their clear bits are not modelled).
constexpr std::uint32_t kCirEnables = 0x1Fu << 8;
// CSR: the reset flags, kept by a system reset; SFTRSTF marks one.
constexpr std::uint32_t kCsrResetFlags = 0xFCu << 24, SFTRSTF = 1u << 28;
// Flags as after a power-on; system_reset() replaces them with the ones saved before it.
constexpr std::uint32_t kCsrReset = (1u << 26) | (1u << 27);  // PINRSTF, PORRSTF
// Registers stored as written: every bit.
constexpr std::uint32_t kAll = 0xFFFFFFFFu;

// Right shifts indexed by HPRE. Values below 8 do not divide, 8 divides by 2, and the step from 11
// (16) to 12 (64) skips 32, hence the jump from 4 to 6.
constexpr std::uint32_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Right shifts indexed by PPRE1 or PPRE2: values below 4 do not divide, 4 divides by 2 and 7 by
// 16.
constexpr std::uint32_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Each row gives the lowest bit and the width: HSITRIM 3, 5 is bits 7 to 3, the same bits as
// HSITRIM_Msk.
constexpr Field kCrFields[] = {
    {"HSION", 0, 1, "internal 8 MHz RC oscillator enable"},
    {"HSIRDY", 1, 1, "internal oscillator ready"},
    {"HSITRIM", 3, 5, "internal oscillator trimming"},
    {"HSICAL", 8, 8, "internal oscillator calibration"},
    {"HSEON", 16, 1, "external oscillator enable"},
    {"HSERDY", 17, 1, "external oscillator ready"},
    {"HSEBYP", 18, 1, "external oscillator bypass"},
    {"CSSON", 19, 1, "clock security system enable"},
    {"PLLON", 24, 1, "PLL enable"},
    {"PLLRDY", 25, 1, "PLL locked"},
};
// A raw PLLMUL of 7 means a factor of 9; 15 gives 16, not 17, through the cap in pll_output_hz().
constexpr Field kCfgrFields[] = {
    {"SW", 0, 2, "system clock switch: 0 HSI, 1 HSE, 2 PLL"},
    {"SWS", 2, 2, "system clock switch status"},
    {"HPRE", 4, 4, "AHB prescaler"},
    {"PPRE1", 8, 3, "APB1 prescaler"},
    {"PPRE2", 11, 3, "APB2 prescaler"},
    {"ADCPRE", 14, 2, "ADC prescaler"},
    {"PLLSRC", 16, 1, "PLL source: 0 HSI/2, 1 HSE"},
    {"PLLXTPRE", 17, 1, "HSE divider for the PLL"},
    {"PLLMUL", 18, 4, "PLL multiplication factor minus 2"},
    {"USBPRE", 22, 1, "USB prescaler"},
    {"MCO", 24, 3, "microcontroller clock output"},
};
constexpr Field kCirFields[] = {
    {"LSIRDYIE", 8, 1, "LSI ready interrupt enable"},
    {"LSERDYIE", 9, 1, "LSE ready interrupt enable"},
    {"HSIRDYIE", 10, 1, "HSI ready interrupt enable"},
    {"HSERDYIE", 11, 1, "HSE ready interrupt enable"},
    {"PLLRDYIE", 12, 1, "PLL ready interrupt enable"},
};
constexpr Field kAhbenrFields[] = {
    {"DMA1EN", 0, 1, "DMA1 clock enable"},   {"DMA2EN", 1, 1, "DMA2 clock enable"},
    {"SRAMEN", 2, 1, "SRAM clock enable"},   {"FLITFEN", 4, 1, "flash interface clock enable"},
    {"CRCEN", 6, 1, "CRC clock enable"},     {"FSMCEN", 8, 1, "FSMC clock enable"},
    {"SDIOEN", 10, 1, "SDIO clock enable"},
};
constexpr Field kApb1enrFields[] = {
    {"TIM2EN", 0, 1, "TIM2 clock enable"},
    {"TIM3EN", 1, 1, "TIM3 clock enable"},
    {"TIM4EN", 2, 1, "TIM4 clock enable"},
    {"TIM5EN", 3, 1, "TIM5 clock enable"},
    {"TIM6EN", 4, 1, "TIM6 clock enable"},
    {"TIM7EN", 5, 1, "TIM7 clock enable"},
    {"WWDGEN", 11, 1, "WWDG clock enable"},
    {"SPI2EN", 14, 1, "SPI2 clock enable"},
    {"SPI3EN", 15, 1, "SPI3 clock enable"},
    {"USART2EN", 17, 1, "USART2 clock enable"},
    {"USART3EN", 18, 1, "USART3 clock enable"},
    {"UART4EN", 19, 1, "UART4 clock enable"},
    {"UART5EN", 20, 1, "UART5 clock enable"},
    {"I2C1EN", 21, 1, "I2C1 clock enable"},
    {"I2C2EN", 22, 1, "I2C2 clock enable"},
    {"USBEN", 23, 1, "USB clock enable"},
    {"CANEN", 25, 1, "CAN clock enable"},
    {"BKPEN", 27, 1, "BKP clock enable"},
    {"PWREN", 28, 1, "PWR clock enable"},
    {"DACEN", 29, 1, "DAC clock enable"},
};
constexpr Field kApb2enrFields[] = {
    {"AFIOEN", 0, 1, "AFIO clock enable"},    {"IOPAEN", 2, 1, "port A clock enable"},
    {"IOPBEN", 3, 1, "port B clock enable"},  {"IOPCEN", 4, 1, "port C clock enable"},
    {"IOPDEN", 5, 1, "port D clock enable"},  {"IOPEEN", 6, 1, "port E clock enable"},
    {"IOPFEN", 7, 1, "port F clock enable"},  {"IOPGEN", 8, 1, "port G clock enable"},
    {"ADC1EN", 9, 1, "ADC1 clock enable"},    {"ADC2EN", 10, 1, "ADC2 clock enable"},
    {"TIM1EN", 11, 1, "TIM1 clock enable"},   {"SPI1EN", 12, 1, "SPI1 clock enable"},
    {"TIM8EN", 13, 1, "TIM8 clock enable"},   {"USART1EN", 14, 1, "USART1 clock enable"},
    {"ADC3EN", 15, 1, "ADC3 clock enable"},
};
constexpr Field kBdcrFields[] = {
    {"LSEON", 0, 1, "external 32 kHz oscillator enable"},
    {"LSERDY", 1, 1, "external 32 kHz oscillator ready"},
    {"LSEBYP", 2, 1, "external 32 kHz oscillator bypass"},
    {"RTCSEL", 8, 2, "RTC clock source"},
    {"RTCEN", 15, 1, "RTC clock enable"},
    {"BDRST", 16, 1, "backup domain software reset"},
};
constexpr Field kCsrFields[] = {
    {"LSION", 0, 1, "internal 40 kHz oscillator enable"},
    {"LSIRDY", 1, 1, "internal 40 kHz oscillator ready"},
    {"RMVF", 24, 1, "remove reset flags"},
    {"PINRSTF", 26, 1, "reset from the NRST pin"},
    {"PORRSTF", 27, 1, "power-on reset"},
    {"SFTRSTF", 28, 1, "software (system reset request) reset"},
    {"IWDGRSTF", 29, 1, "independent watchdog reset"},
    {"WWDGRSTF", 30, 1, "window watchdog reset"},
    {"LPWRRSTF", 31, 1, "low-power reset"},
};

// The clock enables and resets of the buses are stored as written; the
// enables gate the blocks on the bus (Mcu).
constexpr Register kTable[] = {
    {0x00, "CR", kCrReset, kCrWritable, 0, 0, kWriteHook, "clock control", kCrFields},
    {0x04, "CFGR", 0, kCfgrWritable, 0, 0, kWriteHook, "clock configuration", kCfgrFields},
    {0x08, "CIR", 0, kCirEnables, 0, 0, kNoHooks, "clock interrupt", kCirFields},
    {0x0C, "APB2RSTR", 0, kAll, 0, 0, kNoHooks, "APB2 peripheral reset", {}},
    {0x10, "APB1RSTR", 0, kAll, 0, 0, kNoHooks, "APB1 peripheral reset", {}},
    {0x14, "AHBENR", 0x00000014u, kAll, 0, 0, kNoHooks,
     "AHB peripheral clock enable (SRAM and FLITF on after reset)", kAhbenrFields},
    {0x18, "APB2ENR", 0, kAll, 0, 0, kNoHooks, "APB2 peripheral clock enable", kApb2enrFields},
    {0x1C, "APB1ENR", 0, kAll, 0, 0, kNoHooks, "APB1 peripheral clock enable", kApb1enrFields},
    {0x20, "BDCR", 0, kAll, 0, 0, kNoHooks, "backup domain control", kBdcrFields},
    {0x24, "CSR", kCsrReset, kAll, 0, 0, kNoHooks, "control and status", kCsrFields},
};

}  // namespace

// The events only get their callbacks here; nothing is scheduled until after() is called on one.
Rcc::Rcc(Mcu& mcu)
    : Peripheral("RCC", kBase, kTable),
      mcu_(mcu),
      hsi_event_(mcu.scheduler(), [this] { hsi_ready_event(); }),
      hse_event_(mcu.scheduler(), [this] { hse_ready_event(); }),
      pll_event_(mcu.scheduler(), [this] { pll_lock_event(); }) {}

// A start-up still scheduled would otherwise set a ready bit after the reset, for instance HSERDY
// while HSEON is already 0 again.
void Rcc::on_reset() {
  hsi_event_.cancel();
  hse_event_.cancel();
  pll_event_.cancel();
}

// Flags and BDCR must be read before reset(), which overwrites both with their table values.
void Rcc::system_reset() {
  const std::uint32_t flags = stored(kCsr) & kCsrResetFlags;
  const std::uint32_t bdcr = stored(kBdcr);  // the backup domain keeps its state
  reset();
  // The table's own flags are masked out first, so only earlier causes and SFTRSTF remain:
  // 0x0C000000 after power-on becomes 0x1C000000 after one system reset.
  stored(kCsr) = (stored(kCsr) & ~kCsrResetFlags) | flags | SFTRSTF;
  stored(kBdcr) = bdcr;
  // reset() puts CFGR back without passing through write_cfgr(), so the return to the HSI has to
  // be announced here.
  clocks_changed();
}

// Writes CR directly, past the table's mask and the write hook, so changing a ready bit never
// counts as an edge in write_cr().
void Rcc::set_ready(std::uint32_t bit, bool is_ready) {
  stored(kCr) = is_ready ? (stored(kCr) | bit) : (stored(kCr) & ~bit);
}

// Any offset other than the three enable registers gives 0, which reads as every clock off.
std::uint32_t Rcc::enable_register(std::uint32_t offset) const {
  switch (offset) {
    case AHBENR:
      return stored(kAhbenr);
    case APB2ENR:
      return stored(kApb2enr);
    case APB1ENR:
      return stored(kApb1enr);
    default:
      return 0;
  }
}

// Goes by the source that runs the system now, not the one SW requests, and counts the HSE also
// when it only feeds the PLL.
bool Rcc::hse_in_use() const {
  const Source sws = system_source();
  return sws == Source::Hse || (sws == Source::Pll && (stored(kCfgr) & PLLSRC) != 0);
}

bool Rcc::hsi_in_use() const {
  const Source sws = system_source();
  return sws == Source::Hsi || (sws == Source::Pll && (stored(kCfgr) & PLLSRC) == 0);
}

// Only CR and CFGR have kWriteHook in the table, so the else branch is CFGR. Another hooked
// register would need its own branch.
void Rcc::on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t,
                   std::uint32_t) {
  if (index == kCr) {
    write_cr(old, next);
  } else {
    write_cfgr(next);
  }
}

// Forces the protected bits first, so that clearing HSEON while the HSE drives the system yields
// no falling edge and stops nothing.
void Rcc::write_cr(std::uint32_t old, std::uint32_t next) {
  // Oscillators that clock the system keep running, and so do the HSI and
  // the PLL while the switch is set to them; HSEBYP only changes while the
  // HSE is off.
  const std::uint32_t cfgr = stored(kCfgr);
  // SW can differ from the running source while a switch waits for its ready bit, so both are
  // checked.
  const std::uint32_t selected = cfgr & SW_Msk;
  if (hsi_in_use() || selected == static_cast<std::uint32_t>(Source::Hsi)) next |= HSION;
  if (hse_in_use()) next |= HSEON;
  if (system_source() == Source::Pll || selected == static_cast<std::uint32_t>(Source::Pll)) {
    next |= PLLON;
  }
  // Tests the old HSEON, so one write that sets HSEON and HSEBYP together from off still takes
  // both.
  if ((old & HSEON) != 0) next = (next & ~HSEBYP) | (old & HSEBYP);
  // Stored before the edges are handled: start_pll_lock() reads PLLON from here, and a later store
  // would undo the ready bits cleared below.
  stored(kCr) = next;
  // Only changes act. Writing HSEON as 1 again neither restarts its start-up time nor drops
  // HSERDY.
  const std::uint32_t rose = next & ~old & kCrWritable;
  const std::uint32_t fell = old & ~next & kCrWritable;
  if (rose & HSION) {
    hsi_event_.after(kHsiStartupTime);
  }
  if (fell & HSION) {
    // Without the cancel, a start-up in progress would later report a stopped oscillator as ready.
    hsi_event_.cancel();
    set_ready(HSIRDY, false);
  }
  if (rose & HSEON) {
    // With neither a working crystal nor bypass no event is scheduled, and HSERDY stays 0 however
    // long software polls it.
    if (crystal_starts_ || (next & HSEBYP)) {
      hse_event_.after(kHseStartupTime);
    }
  }
  if (fell & HSEON) {
    hse_event_.cancel();
    set_ready(HSERDY, false);
  }
  // Does nothing yet if the PLL's source is not ready; that source's ready event calls
  // start_pll_lock() again.
  if (rose & PLLON) start_pll_lock();
  if (fell & PLLON) {
    pll_event_.cancel();
    set_ready(PLLRDY, false);
  }
}

void Rcc::write_cfgr(std::uint32_t next) {
  const std::uint32_t old = stored(kCfgr);
  // The PLL's configuration is locked while it runs.
  if (stored(kCr) & PLLON) next = (next & ~kPllConfig) | (old & kPllConfig);
  // SWS is not writable in the table, so `next` still carries the old status and only try_switch()
  // moves it.
  stored(kCfgr) = next;
  // An identical write is dropped, which avoids repeated warnings and notifications. A write that
  // switches at once notifies twice, from try_switch() and then from here.
  if (next != old) {
    try_switch();
    clocks_changed();
  }
}

void Rcc::hsi_ready_event() {
  set_ready(HSIRDY, true);
  // A PLL enabled before its source was ready has been waiting for this; PLLSRC 0 means it runs
  // from the HSI.
  if ((stored(kCr) & PLLON) && !(stored(kCfgr) & PLLSRC)) start_pll_lock();
  try_switch();
}

void Rcc::hse_ready_event() {
  set_ready(HSERDY, true);
  // Same as for the HSI, but for a PLL fed by the HSE.
  if ((stored(kCr) & PLLON) && (stored(kCfgr) & PLLSRC)) start_pll_lock();
  try_switch();
}

void Rcc::start_pll_lock() {
  // May be called at any time: a PLL that is locked, already locking, off, or set never to lock is
  // left alone, so a running lock time is not restarted.
  if (ready(PLLRDY) || pll_event_.pending() || !(stored(kCr) & PLLON) || !pll_locks_) return;
  const bool source_runs = (stored(kCfgr) & PLLSRC) ? ready(HSERDY) : ready(HSIRDY);
  if (!source_runs) return;  // locks once its source runs
  pll_event_.after(kPllLockTime);
}

void Rcc::pll_lock_event() {
  set_ready(PLLRDY, true);
  // Completes a switch requested before the lock: with SW 2 and SWS 0, the low four bits of CFGR
  // go from 0x2 to 0xA.
  try_switch();
}

// The switch takes the source SW asks for once that source is ready.
void Rcc::try_switch() {
  const std::uint32_t wanted = stored(kCfgr) & SW_Msk;
  // SW value 3 names no source and is ignored; a request for the current source returns without a
  // notification.
  if (wanted > 2 || wanted == static_cast<std::uint32_t>(system_source())) return;
  const bool is_ready = (wanted == 0 && ready(HSIRDY)) || (wanted == 1 && ready(HSERDY)) ||
                        (wanted == 2 && ready(PLLRDY));
  if (!is_ready) return;
  stored(kCfgr) = (stored(kCfgr) & ~SWS_Msk) | (wanted << SWS_Pos);
  clocks_changed();
}

void Rcc::clocks_changed() {
  // The reference manual's limits: the silicon does not refuse more, it
  // just stops working reliably.
  if (sysclk_hz() > kMaxSysclkHz) {
    mcu_.warn(Warning::Misuse, "SYSCLK above 72 MHz: " + std::to_string(sysclk_hz()) + " Hz");
  }
  if (pclk1_hz() > kMaxPclk1Hz) {
    mcu_.warn(Warning::Misuse, "PCLK1 above 36 MHz: " + std::to_string(pclk1_hz()) + " Hz");
  }
  // Runs last and may be unset. Clocks above the limits are only warned about, so the listener
  // gets them unclamped.
  if (on_clock_change_) on_clock_change_();
}

std::uint32_t Rcc::pll_output_hz() const {
  const std::uint32_t cfgr = stored(kCfgr);
  // The field holds the factor minus 2: 0 means 2, and 14 and 15 both mean 16. From the 8 MHz HSI,
  // halved to 4 MHz, the highest output is therefore 64 MHz.
  std::uint32_t mul = ((cfgr & PLLMUL_Msk) >> PLLMUL_Pos) + 2;
  if (mul > 16) mul = 16;
  const std::uint32_t input =
      (cfgr & PLLSRC) ? kHseHz / ((cfgr & PLLXTPRE) ? 2u : 1u) : kHsiHz / 2u;
  return input * mul;
}

// Follows the source in use, so a requested switch does not change the result until try_switch()
// has completed it.
std::uint32_t Rcc::sysclk_hz() const {
  switch (system_source()) {
    case Source::Hse:
      return kHseHz;
    case Source::Pll:
      return pll_output_hz();
    case Source::Hsi:
      break;
  }
  return kHsiHz;
}

std::uint32_t Rcc::hclk_hz() const { return sysclk_hz() >> kAhbShift[(stored(kCfgr) >> HPRE_Pos) & 0xFu]; }

// Divides HCLK, not SYSCLK, so the prescalers combine: 72 MHz with HPRE 8 and PPRE1 4 gives 36
// MHz, then 18 MHz.
std::uint32_t Rcc::pclk1_hz() const { return hclk_hz() >> kApbShift[(stored(kCfgr) >> PPRE1_Pos) & 0x7u]; }

std::uint32_t Rcc::pclk2_hz() const { return hclk_hz() >> kApbShift[(stored(kCfgr) >> PPRE2_Pos) & 0x7u]; }

}  // namespace sim
