// Register-level model of the Semtech SX1276 transceiver, written from the
// chip's register map and datasheet behaviour.
#pragma once

#include <cstdint>
#include <functional>

#include "channel.h"
#include "scheduler.h"
#include "spi_device.h"

namespace sim {

class Sx1276 : public SpiDevice {
 public:
  static constexpr int kDioLines = 6;

  Sx1276(Scheduler& scheduler, Channel& channel, std::uint64_t seed);
  ~Sx1276() override;

  // SPI bus side (SpiDevice).
  void select() override;
  std::uint8_t transfer(std::uint8_t mosi) override;
  void deselect() override;

  // Board wiring.
  // The NRESET input: low holds the chip in reset; after the release the
  // chip answers again a few milliseconds later.
  void set_reset_line(bool high);
  // Level of DIO line 0..5.
  bool dio(int line) const;
  // Called whenever a DIO line changes level.
  void on_dio_change(std::function<void(int line, bool high)> listener);
  // An absent chip: MISO reads 0x00, nothing is ever emitted or received.
  void set_present(bool present);
};

}  // namespace sim
