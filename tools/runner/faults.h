// Board faults the runner injects: `--fault NAME[@SECONDS]`, given any
// number of times. Without a time a fault is there from reset.
//   miso=00, miso=ff   the MISO line stuck low / high
//   chip-off           the transceiver loses power: MISO reads 0x00 and every
//                      DIO line is low until the end of the run
//   dio0-open, dio1-open  that DIO line no longer reaches the MCU
//   no-crystal         the HSE never becomes ready (from its next start)
//   pll-unlock         the PLL never locks (from its next start)
//   spi-noise=RATE     bit errors on MISO at RATE per bit (0..1), from --seed
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hardware.h"
#include "scheduler.h"

namespace runner {

enum class FaultKind : std::uint8_t {
  MisoLow,
  MisoHigh,
  ChipOff,
  Dio0Open,
  Dio1Open,
  NoCrystal,
  PllUnlock,
  SpiNoise
};

struct Fault {
  FaultKind kind;
  double rate = 0.0;           // spi-noise: bit error rate
  std::optional<double> at_s;  // from this virtual time; none: from reset
  std::string text;            // as given, for the report
};

struct FaultResult {
  std::optional<Fault> fault;
  std::string error;  // set when fault is empty
};

// Parses the value of one --fault option.
FaultResult parse_fault(const std::string& text);

// Faults that cannot hold together, since a fault lasts to the end of the
// run: MISO stuck both low and high, two different noise rates. Returns the
// message naming them, or "".
std::string contradicting_faults(const std::vector<Fault>& faults);

// Applies the faults without a time now and schedules the others at theirs.
void schedule_faults(const std::vector<Fault>& faults, sim::Hardware& board);

// One line naming the faults and when each began ("" without faults).
std::string describe_faults(const std::vector<Fault>& faults);

}  // namespace runner
