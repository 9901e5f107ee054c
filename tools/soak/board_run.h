// One run of the firmware on the virtual board with a scenario on the air,
// as the runner does it (./tavrel run --air FILE --seed SEED), for the soak:
// natively, in a child process that starts with the firmware's static state
// fresh from reset, or the ARM image on the emulated core, in this process.
#pragma once

#include <cstdint>

#include "checker.h"
#include "elf_image.h"
#include "scenario.h"

namespace soak {

RunOutput run_native(const runner::Scenario& scenario, std::uint64_t seed, std::uint64_t until_ns);
RunOutput run_image(const sim::ElfImage& image, const runner::Scenario& scenario,
                    std::uint64_t seed, std::uint64_t until_ns);

}  // namespace soak
