// A device on the virtual SPI bus, seen from the bus: chip-select edges and
// full-duplex byte exchanges. The bus calls select() on the falling edge of
// the device's chip-select line and deselect() on the rising edge; bytes
// clocked while the line is high do not reach the device.
#pragma once

#include <cstdint>

namespace sim {

class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  virtual void select() = 0;
  // Exchanges one byte: `mosi` goes in, the returned byte comes out (MISO).
  virtual std::uint8_t transfer(std::uint8_t mosi) = 0;
  virtual void deselect() = 0;
};

}  // namespace sim
