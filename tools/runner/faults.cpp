/*
 * Turns fault texts into changes on a board. parse_fault reads one text into a kind, a rate and an
 * optional start time, and schedule_faults applies the result at once or queues it on the board's
 * stimuli; both ways end in apply. contradicting_faults is a separate check that schedule_faults
 * does not make, so a caller that wants it runs it first.
 */
#include "faults.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace runner {

namespace {

struct Named {
  const char* name;
  FaultKind kind;
};

// Matched as whole names, so "=00" and "=ff" belong to the name and are not parsed as values.
constexpr Named kFaults[] = {
    {"miso=00", FaultKind::MisoLow},      {"miso=ff", FaultKind::MisoHigh},
    {"chip-off", FaultKind::ChipOff},     {"dio0-open", FaultKind::Dio0Open},
    {"dio1-open", FaultKind::Dio1Open},   {"no-crystal", FaultKind::NoCrystal},
    {"pll-unlock", FaultKind::PllUnlock},
};
constexpr const char* kNoisePrefix = "spi-noise=";

// False unless the whole text is one finite number. value may already have changed by then, so
// callers use it only on true.
bool to_double(const std::string& s, double& value) {
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), last, value);
  return !s.empty() && ec == std::errc() && ptr == last && std::isfinite(value);
}

void apply(const Fault& fault, sim::Hardware& board) {
  // Kinds that break out of the switch change one field of this copy, taken when the fault begins,
  // and hand it back below; the others call a setter and return.
  sim::BoardOptions options = board.options();
  switch (fault.kind) {
    case FaultKind::MisoLow:
      board.set_miso_stuck(false);
      return;
    case FaultKind::MisoHigh:
      board.set_miso_stuck(true);
      return;
    case FaultKind::ChipOff:
      options.chip_present = false;
      break;
    case FaultKind::Dio0Open:
      board.set_dio_open(0, true);
      return;
    case FaultKind::Dio1Open:
      board.set_dio_open(1, true);
      return;
    case FaultKind::NoCrystal:
      options.crystal_starts = false;
      break;
    case FaultKind::PllUnlock:
      options.pll_locks = false;
      break;
    case FaultKind::SpiNoise:
      board.set_spi_bit_error_rate(fault.rate);
      return;
  }
  board.apply(options);
}

}  // namespace

FaultResult parse_fault(const std::string& text) {
  std::string name = text;
  std::optional<double> at_s;
  const std::size_t at = text.find('@');
  if (at != std::string::npos) {
    name = text.substr(0, at);
    double seconds = 0.0;
    if (!to_double(text.substr(at + 1), seconds) || seconds < 0.0) {
      return {std::nullopt, "bad fault time in '" + text + "' (seconds from reset)"};
    }
    at_s = seconds;
  }
  for (const Named& named : kFaults) {
    if (name == named.name) return {Fault{named.kind, 0.0, at_s, text}, ""};
  }
  if (name.rfind(kNoisePrefix, 0) == 0) {
    double rate = 0.0;
    if (!to_double(name.substr(std::string(kNoisePrefix).size()), rate) || rate < 0.0 ||
        rate > 1.0) {
      return {std::nullopt, "bad bit error rate in '" + text + "' (0..1)"};
    }
    return {Fault{FaultKind::SpiNoise, rate, at_s, text}, ""};
  }
  return {std::nullopt, "unknown fault '" + name +
                            "' (miso=00, miso=ff, chip-off, dio0-open, dio1-open, no-crystal, "
                            "pll-unlock, spi-noise=RATE)"};
}

void schedule_faults(const std::vector<Fault>& faults, sim::Hardware& board) {
  for (const Fault& fault : faults) {
    if (!fault.at_s) {
      apply(fault, board);
      continue;
    }
    const auto at = static_cast<sim::Time>(*fault.at_s * static_cast<double>(sim::kSec));
    // The fault is copied because the vector may be gone when the event runs, as with the
    // temporary that Control::fault passes. The board is held by reference and must outlive the
    // event.
    board.stimuli().at(at, [fault, &board] { apply(fault, board); });
  }
}

std::string describe_faults(const std::vector<Fault>& faults) {
  std::string text;
  for (const Fault& fault : faults) {
    char when[48];
    std::snprintf(when, sizeof when, " from %.3f s", fault.at_s.value_or(0.0));
    text += (text.empty() ? "-- fault " : ", ") + fault.text.substr(0, fault.text.find('@')) + when;
  }
  return text;
}

std::string contradicting_faults(const std::vector<Fault>& faults) {
  auto miso = [](const Fault& f) {
    return f.kind == FaultKind::MisoLow || f.kind == FaultKind::MisoHigh;
  };
  for (std::size_t i = 0; i < faults.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const Fault& a = faults[j];
      const Fault& b = faults[i];
      // Start times do not matter here: "miso=00" with "miso=ff@5" is refused, while the same
      // fault given twice passes.
      const bool both_miso = miso(a) && miso(b) && a.kind != b.kind;
      const bool two_rates =
          a.kind == FaultKind::SpiNoise && b.kind == FaultKind::SpiNoise && a.rate != b.rate;
      if (both_miso || two_rates) {
        return "'" + a.text + "' and '" + b.text + "' contradict each other (" +
               (both_miso ? "MISO cannot be stuck both low and high" : "one noise rate at a time") +
               "; a fault lasts to the end of the run)";
      }
    }
  }
  return "";
}

}  // namespace runner
