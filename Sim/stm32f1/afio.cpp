/*
 * Holds the remap and debug pin settings and decides which GPIO port feeds an EXTI line. A static
 * table describes the registers to the Peripheral base, which stores them, so the code here adds
 * only what plain storage cannot do: the altered read of MAPR and the decoding of the EXTICR
 * fields. The remap bits are stored and read back, but nothing in this file acts on them.
 */
#include "afio.h"

namespace sim {

namespace {

// Each entry gives a name, the lowest bit, the width and a description: PORT with 4 and 3 covers
// bits 6:4.
constexpr Field kEvcrFields[] = {
    {"PIN", 0, 4, "pin of the event output"},
    {"PORT", 4, 3, "port of the event output"},
    {"EVOE", 7, 1, "event output enable"},
};
constexpr Field kMaprFields[] = {
    {"SPI1_REMAP", 0, 1, "SPI1 remap"},
    {"I2C1_REMAP", 1, 1, "I2C1 remap"},
    {"USART1_REMAP", 2, 1, "USART1 remap"},
    {"USART2_REMAP", 3, 1, "USART2 remap"},
    {"USART3_REMAP", 4, 2, "USART3 remap"},
    {"TIM1_REMAP", 6, 2, "TIM1 remap"},
    {"TIM2_REMAP", 8, 2, "TIM2 remap"},
    {"TIM3_REMAP", 10, 2, "TIM3 remap"},
    {"TIM4_REMAP", 12, 1, "TIM4 remap"},
    {"CAN_REMAP", 13, 2, "CAN remap"},
    {"PD01_REMAP", 15, 1, "OSC_IN/OSC_OUT on PD0/PD1"},
    {"TIM5CH4_IREMAP", 16, 1, "TIM5 channel 4 internal remap"},
    {"ADC1_ETRGINJ_REMAP", 17, 1, "ADC1 injected trigger remap"},
    {"ADC1_ETRGREG_REMAP", 18, 1, "ADC1 regular trigger remap"},
    {"ADC2_ETRGINJ_REMAP", 19, 1, "ADC2 injected trigger remap"},
    {"ADC2_ETRGREG_REMAP", 20, 1, "ADC2 regular trigger remap"},
    {"SWJ_CFG", 24, 3, "serial-wire/JTAG configuration (write-only, reads undefined)"},
};
constexpr Field kExticr1Fields[] = {
    {"EXTI0", 0, 4, "port of EXTI line 0: 0 A .. 6 G"},
    {"EXTI1", 4, 4, "port of EXTI line 1: 0 A .. 6 G"},
    {"EXTI2", 8, 4, "port of EXTI line 2: 0 A .. 6 G"},
    {"EXTI3", 12, 4, "port of EXTI line 3: 0 A .. 6 G"},
};
constexpr Field kExticr2Fields[] = {
    {"EXTI4", 0, 4, "port of EXTI line 4: 0 A .. 6 G"},
    {"EXTI5", 4, 4, "port of EXTI line 5: 0 A .. 6 G"},
    {"EXTI6", 8, 4, "port of EXTI line 6: 0 A .. 6 G"},
    {"EXTI7", 12, 4, "port of EXTI line 7: 0 A .. 6 G"},
};
constexpr Field kExticr3Fields[] = {
    {"EXTI8", 0, 4, "port of EXTI line 8: 0 A .. 6 G"},
    {"EXTI9", 4, 4, "port of EXTI line 9: 0 A .. 6 G"},
    {"EXTI10", 8, 4, "port of EXTI line 10: 0 A .. 6 G"},
    {"EXTI11", 12, 4, "port of EXTI line 11: 0 A .. 6 G"},
};
constexpr Field kExticr4Fields[] = {
    {"EXTI12", 0, 4, "port of EXTI line 12: 0 A .. 6 G"},
    {"EXTI13", 4, 4, "port of EXTI line 13: 0 A .. 6 G"},
    {"EXTI14", 8, 4, "port of EXTI line 14: 0 A .. 6 G"},
    {"EXTI15", 12, 4, "port of EXTI line 15: 0 A .. 6 G"},
};
constexpr Field kMapr2Fields[] = {
    {"TIM9_REMAP", 5, 1, "TIM9 remap"},   {"TIM10_REMAP", 6, 1, "TIM10 remap"},
    {"TIM11_REMAP", 7, 1, "TIM11 remap"}, {"TIM13_REMAP", 8, 1, "TIM13 remap"},
    {"TIM14_REMAP", 9, 1, "TIM14 remap"}, {"FSMC_NADV", 10, 1, "NADV signal not used"},
};

constexpr std::uint32_t kRemaps = 0x001FFFFFu;  // MAPR bits 20:0
constexpr std::uint32_t kExticrLines = 0xFFFFu;

// The row order must match the index enum in afio.h, because stored(kMapr) and exti_port() reach
// registers by row and not by offset.
constexpr Register kTable[] = {
    {Afio::EVCR, "EVCR", 0, 0xFFu, 0, 0, kNoHooks, "event control", kEvcrFields},
    {Afio::MAPR, "MAPR", 0, kRemaps | Afio::kSwjCfgMask, 0, 0, kReadHook,
     "remap and debug I/O configuration", kMaprFields},
    {Afio::EXTICR1, "EXTICR1", 0, kExticrLines, 0, 0, kNoHooks, "EXTI lines 0..3 source",
     kExticr1Fields},
    {Afio::EXTICR2, "EXTICR2", 0, kExticrLines, 0, 0, kNoHooks, "EXTI lines 4..7 source",
     kExticr2Fields},
    {Afio::EXTICR3, "EXTICR3", 0, kExticrLines, 0, 0, kNoHooks, "EXTI lines 8..11 source",
     kExticr3Fields},
    {Afio::EXTICR4, "EXTICR4", 0, kExticrLines, 0, 0, kNoHooks, "EXTI lines 12..15 source",
     kExticr4Fields},
    {Afio::MAPR2, "MAPR2", 0, 0x000007E0u, 0, 0, kNoHooks, "remap 2", kMapr2Fields},
};

}  // namespace

Afio::Afio() : Peripheral("AFIO", kBase, kTable) {}

// SWJ_CFG reads back undefined: the noise pattern in place of what was written.
std::uint32_t Afio::on_read(std::uint8_t index, bool) {
  // The stored value stays intact for swj_config(). With the default noise, 0x02000000 written to
  // MAPR reads back as 0x07000000, so a read-modify-write that does not mask SWJ_CFG changes the
  // setting. The OR cannot disturb the remap bits, as the setter limits the noise to bits 26:24.
  return (stored(index) & ~kSwjCfgMask) | swj_noise_;
}

Port Afio::exti_port(int line) const {
  // A line outside 0..15 has no EXTICR field and gives port A.
  if (line < 0 || line > 15) return Port::A;
  const std::uint32_t code = (stored(static_cast<std::uint8_t>(kExticr1 + line / 4)) >> (4 * (line % 4))) & 0xFu;
  // The field can hold codes up to 15; one without a port also falls back to A, which keeps the
  // cast within the enum.
  return code < kPortCount ? static_cast<Port>(code) : Port::A;
}

}  // namespace sim
