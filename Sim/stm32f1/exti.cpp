/*
 * Turns pin edges and software triggers into NVIC interrupt inputs. An edge arrives through edge()
 * and a register write through on_write(); both change the pending register PR and then call
 * update_requests(), which derives the NVIC inputs from PR and IMR alone. Since the inputs are
 * recomputed from the registers each time, any new code that changes PR or IMR must end with the
 * same call, or the NVIC keeps an outdated level.
 */
#include "exti.h"

#include "mcu.h"

namespace sim {

namespace {
constexpr int kExti9To5Irq = 23;
constexpr int kExti15To10Irq = 40;
constexpr int kExti0Irq = 6;
// 0x03E0 is bits 5..9 and 0xFC00 is bits 10..15. Bits 16..18 are in neither mask.
constexpr std::uint32_t kLines9To5 = 0x03E0u, kLines15To10 = 0xFC00u;

constexpr Field kImrFields[] = {
    {"MR0", 0, 1, "interrupt mask of line 0 (1: unmasked)"},
    {"MR1", 1, 1, "interrupt mask of line 1 (1: unmasked)"},
    {"MR2", 2, 1, "interrupt mask of line 2 (1: unmasked)"},
    {"MR3", 3, 1, "interrupt mask of line 3 (1: unmasked)"},
    {"MR4", 4, 1, "interrupt mask of line 4 (1: unmasked)"},
    {"MR5", 5, 1, "interrupt mask of line 5 (1: unmasked)"},
    {"MR6", 6, 1, "interrupt mask of line 6 (1: unmasked)"},
    {"MR7", 7, 1, "interrupt mask of line 7 (1: unmasked)"},
    {"MR8", 8, 1, "interrupt mask of line 8 (1: unmasked)"},
    {"MR9", 9, 1, "interrupt mask of line 9 (1: unmasked)"},
    {"MR10", 10, 1, "interrupt mask of line 10 (1: unmasked)"},
    {"MR11", 11, 1, "interrupt mask of line 11 (1: unmasked)"},
    {"MR12", 12, 1, "interrupt mask of line 12 (1: unmasked)"},
    {"MR13", 13, 1, "interrupt mask of line 13 (1: unmasked)"},
    {"MR14", 14, 1, "interrupt mask of line 14 (1: unmasked)"},
    {"MR15", 15, 1, "interrupt mask of line 15 (1: unmasked)"},
    {"MR16", 16, 1, "interrupt mask of line 16 (1: unmasked)"},
    {"MR17", 17, 1, "interrupt mask of line 17 (1: unmasked)"},
    {"MR18", 18, 1, "interrupt mask of line 18 (1: unmasked)"},
};
// The event mask is only stored and reported by emr(); it plays no part in setting pending bits or
// raising requests.
constexpr Field kEmrFields[] = {
    {"MR0", 0, 1, "event mask of line 0"},
    {"MR1", 1, 1, "event mask of line 1"},
    {"MR2", 2, 1, "event mask of line 2"},
    {"MR3", 3, 1, "event mask of line 3"},
    {"MR4", 4, 1, "event mask of line 4"},
    {"MR5", 5, 1, "event mask of line 5"},
    {"MR6", 6, 1, "event mask of line 6"},
    {"MR7", 7, 1, "event mask of line 7"},
    {"MR8", 8, 1, "event mask of line 8"},
    {"MR9", 9, 1, "event mask of line 9"},
    {"MR10", 10, 1, "event mask of line 10"},
    {"MR11", 11, 1, "event mask of line 11"},
    {"MR12", 12, 1, "event mask of line 12"},
    {"MR13", 13, 1, "event mask of line 13"},
    {"MR14", 14, 1, "event mask of line 14"},
    {"MR15", 15, 1, "event mask of line 15"},
    {"MR16", 16, 1, "event mask of line 16"},
    {"MR17", 17, 1, "event mask of line 17"},
    {"MR18", 18, 1, "event mask of line 18"},
};
// A line may have its bit set here and in FTSR at once; it then becomes pending on both edges.
constexpr Field kRtsrFields[] = {
    {"TR0", 0, 1, "rising edge trigger of line 0"},
    {"TR1", 1, 1, "rising edge trigger of line 1"},
    {"TR2", 2, 1, "rising edge trigger of line 2"},
    {"TR3", 3, 1, "rising edge trigger of line 3"},
    {"TR4", 4, 1, "rising edge trigger of line 4"},
    {"TR5", 5, 1, "rising edge trigger of line 5"},
    {"TR6", 6, 1, "rising edge trigger of line 6"},
    {"TR7", 7, 1, "rising edge trigger of line 7"},
    {"TR8", 8, 1, "rising edge trigger of line 8"},
    {"TR9", 9, 1, "rising edge trigger of line 9"},
    {"TR10", 10, 1, "rising edge trigger of line 10"},
    {"TR11", 11, 1, "rising edge trigger of line 11"},
    {"TR12", 12, 1, "rising edge trigger of line 12"},
    {"TR13", 13, 1, "rising edge trigger of line 13"},
    {"TR14", 14, 1, "rising edge trigger of line 14"},
    {"TR15", 15, 1, "rising edge trigger of line 15"},
    {"TR16", 16, 1, "rising edge trigger of line 16"},
    {"TR17", 17, 1, "rising edge trigger of line 17"},
    {"TR18", 18, 1, "rising edge trigger of line 18"},
};
constexpr Field kFtsrFields[] = {
    {"TR0", 0, 1, "falling edge trigger of line 0"},
    {"TR1", 1, 1, "falling edge trigger of line 1"},
    {"TR2", 2, 1, "falling edge trigger of line 2"},
    {"TR3", 3, 1, "falling edge trigger of line 3"},
    {"TR4", 4, 1, "falling edge trigger of line 4"},
    {"TR5", 5, 1, "falling edge trigger of line 5"},
    {"TR6", 6, 1, "falling edge trigger of line 6"},
    {"TR7", 7, 1, "falling edge trigger of line 7"},
    {"TR8", 8, 1, "falling edge trigger of line 8"},
    {"TR9", 9, 1, "falling edge trigger of line 9"},
    {"TR10", 10, 1, "falling edge trigger of line 10"},
    {"TR11", 11, 1, "falling edge trigger of line 11"},
    {"TR12", 12, 1, "falling edge trigger of line 12"},
    {"TR13", 13, 1, "falling edge trigger of line 13"},
    {"TR14", 14, 1, "falling edge trigger of line 14"},
    {"TR15", 15, 1, "falling edge trigger of line 15"},
    {"TR16", 16, 1, "falling edge trigger of line 16"},
    {"TR17", 17, 1, "falling edge trigger of line 17"},
    {"TR18", 18, 1, "falling edge trigger of line 18"},
};
constexpr Field kSwierFields[] = {
    {"SWIER0", 0, 1, "software interrupt on line 0"},
    {"SWIER1", 1, 1, "software interrupt on line 1"},
    {"SWIER2", 2, 1, "software interrupt on line 2"},
    {"SWIER3", 3, 1, "software interrupt on line 3"},
    {"SWIER4", 4, 1, "software interrupt on line 4"},
    {"SWIER5", 5, 1, "software interrupt on line 5"},
    {"SWIER6", 6, 1, "software interrupt on line 6"},
    {"SWIER7", 7, 1, "software interrupt on line 7"},
    {"SWIER8", 8, 1, "software interrupt on line 8"},
    {"SWIER9", 9, 1, "software interrupt on line 9"},
    {"SWIER10", 10, 1, "software interrupt on line 10"},
    {"SWIER11", 11, 1, "software interrupt on line 11"},
    {"SWIER12", 12, 1, "software interrupt on line 12"},
    {"SWIER13", 13, 1, "software interrupt on line 13"},
    {"SWIER14", 14, 1, "software interrupt on line 14"},
    {"SWIER15", 15, 1, "software interrupt on line 15"},
    {"SWIER16", 16, 1, "software interrupt on line 16"},
    {"SWIER17", 17, 1, "software interrupt on line 17"},
    {"SWIER18", 18, 1, "software interrupt on line 18"},
};
constexpr Field kPrFields[] = {
    {"PR0", 0, 1, "line 0 pending (write 1 to clear)"},
    {"PR1", 1, 1, "line 1 pending (write 1 to clear)"},
    {"PR2", 2, 1, "line 2 pending (write 1 to clear)"},
    {"PR3", 3, 1, "line 3 pending (write 1 to clear)"},
    {"PR4", 4, 1, "line 4 pending (write 1 to clear)"},
    {"PR5", 5, 1, "line 5 pending (write 1 to clear)"},
    {"PR6", 6, 1, "line 6 pending (write 1 to clear)"},
    {"PR7", 7, 1, "line 7 pending (write 1 to clear)"},
    {"PR8", 8, 1, "line 8 pending (write 1 to clear)"},
    {"PR9", 9, 1, "line 9 pending (write 1 to clear)"},
    {"PR10", 10, 1, "line 10 pending (write 1 to clear)"},
    {"PR11", 11, 1, "line 11 pending (write 1 to clear)"},
    {"PR12", 12, 1, "line 12 pending (write 1 to clear)"},
    {"PR13", 13, 1, "line 13 pending (write 1 to clear)"},
    {"PR14", 14, 1, "line 14 pending (write 1 to clear)"},
    {"PR15", 15, 1, "line 15 pending (write 1 to clear)"},
    {"PR16", 16, 1, "line 16 pending (write 1 to clear)"},
    {"PR17", 17, 1, "line 17 pending (write 1 to clear)"},
    {"PR18", 18, 1, "line 18 pending (write 1 to clear)"},
};

// Rows follow the index enum in exti.h. PR has no plainly writable bits; its line mask stands in
// the next column, for bits cleared by writing 1, so on_write() gets a next value with those bits
// already removed. RTSR and FTSR need no write hook because they are looked at only when an edge
// arrives, while a change of IMR can alter a request at once.
constexpr Register kTable[] = {
    {Exti::IMR, "IMR", 0, Exti::kLineMask, 0, 0, kWriteHook, "interrupt mask", kImrFields},
    {Exti::EMR, "EMR", 0, Exti::kLineMask, 0, 0, kNoHooks, "event mask", kEmrFields},
    {Exti::RTSR, "RTSR", 0, Exti::kLineMask, 0, 0, kNoHooks, "rising trigger selection",
     kRtsrFields},
    {Exti::FTSR, "FTSR", 0, Exti::kLineMask, 0, 0, kNoHooks, "falling trigger selection",
     kFtsrFields},
    {Exti::SWIER, "SWIER", 0, Exti::kLineMask, 0, 0, kWriteHook, "software interrupt event",
     kSwierFields},
    {Exti::PR, "PR", 0, 0, Exti::kLineMask, 0, kWriteHook, "pending", kPrFields},
};
}  // namespace

Exti::Exti(Mcu& mcu) : Peripheral("EXTI", kBase, kTable), mcu_(mcu) {}

int Exti::irq_of_line(int line) {
  if (line < 5) return kExti0Irq + line;
  if (line < 10) return kExti9To5Irq;
  return kExti15To10Irq;  // lines 16..18 (PVD, RTC alarm, USB wake-up) are not routed here
}

void Exti::on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t value,
                    std::uint32_t) {
  // The hook has to store the new value itself, and must do so first: the SWIER step below reads
  // IMR, and update_requests() reads both IMR and PR.
  stored(index) = next;
  if (index == kSwier) {
    // A 0-to-1 write on an unmasked line makes it pending.
    stored(kPr) |= value & ~old & kLineMask & stored(kImr);
  } else if (index == kPr) {
    // This goes by the written value, so the SWIER bit is cleared even if the line was not
    // pending. It also makes the next write of 1 to SWIER count as a 0-to-1 change again.
    stored(kSwier) &= ~(value & kLineMask);  // clearing the pending bit clears SWIER too
  }
  // Also needed after an IMR write: masking a pending line drops its request but leaves the PR
  // bit, so unmasking it raises the request again.
  update_requests();
}

// Relies on the registers holding their reset values by now. IMR and PR are then 0, which lowers
// all seven NVIC inputs.
void Exti::on_reset() { update_requests(); }

// The line must be 0..18 for the shift to hit a register bit. The caller has to check beforehand
// that the pin's port is the one routed to this line, as no port is passed in.
void Exti::edge(int line, bool rising) {
  const std::uint32_t bit = 1u << line;
  const std::uint32_t trigger = rising ? stored(kRtsr) : stored(kFtsr);
  // The edge reaches the pending register only through an unmasked line.
  if (!(trigger & bit) || !(stored(kImr) & bit)) return;
  // Edges are not counted: a second one before software clears the bit leaves PR as it is.
  stored(kPr) |= bit;
  update_requests();
}

// Sets levels and not pulses, so repeated calls without a register change pass the same values
// again.
void Exti::update_requests() {
  const std::uint32_t request = stored(kPr) & stored(kImr);
  for (int line = 0; line < 5; ++line) {
    mcu_.nvic().set_irq_input(kExti0Irq + line, ((request >> line) & 1u) != 0);
  }
  mcu_.nvic().set_irq_input(kExti9To5Irq, (request & kLines9To5) != 0);
  mcu_.nvic().set_irq_input(kExti15To10Irq, (request & kLines15To10) != 0);
}

}  // namespace sim
