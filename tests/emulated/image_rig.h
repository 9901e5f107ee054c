// The ARM image on a board of its own: the hardware (MCU, SX1276, wiring) on
// a scheduler and a channel of its own, as board_factory.h puts it together,
// and the emulated core running the image.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "board_factory.h"
#include "channel.h"
#include "elf_image.h"
#include "emulated_core.h"
#include "hardware.h"
#include "mcu.h"
#include "scheduler.h"
#include "tests/support/probes.h"

namespace image_test {

// The image at `path`, read once per process; nullptr when it is missing.
inline const sim::ElfImage* load_image(const std::string& path) {
  static std::map<std::string, std::optional<sim::ElfImage>> cache;
  auto it = cache.find(path);
  if (it == cache.end()) {
    std::string error;
    it = cache.emplace(path, sim::ElfImage::load(path, error)).first;
  }
  return it->second ? &*it->second : nullptr;
}

inline const sim::ElfImage* shipped_image() { return load_image(TAVREL_ARM_IMAGE); }
inline const sim::ElfImage* unmasked_image() { return load_image(TAVREL_ARM_IMAGE_UNMASKED); }

#define REQUIRE_IMAGE(image, path)                                                        \
  if ((image) == nullptr) {                                                               \
    GTEST_SKIP() << "no ARM image at " << (path) << ": build it with ./tavrel build-arm"; \
  }

struct Rig {
  sim::BoardParts parts;
  sim::Scheduler& scheduler;
  sim::Channel& channel;
  sim::Hardware& hardware;
  sim::EmulatedCore core;
  const sim::ElfImage& image;
  probes::Console console;  // the board's console from reset

  explicit Rig(const sim::ElfImage& elf, const sim::BoardOptions& options = {})
      : parts(sim::build_board(options)),
        scheduler(*parts.scheduler),
        channel(*parts.channel),
        hardware(*parts.hardware),
        core(hardware.mcu(), elf),
        image(elf),
        console(hardware) {}

  sim::Mcu& mcu() { return hardware.mcu(); }
  std::uint32_t symbol(const char* name) const {
    const auto address = image.address_of(name);
    EXPECT_TRUE(address) << "no symbol " << name << " in the image";
    return address.value_or(0);
  }
  // Calls a function of the image (Thumb address) from the main context.
  std::optional<std::uint32_t> call(const char* name, std::vector<std::uint32_t> args = {}) {
    return core.call(symbol(name) | 1u, args, scheduler.now() + 1 * sim::kSec);
  }
};

}  // namespace image_test
