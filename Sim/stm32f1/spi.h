// SPI1 (base 0x40013000) in master mode: CR1, CR2, SR, DR, CRCPR, RXCRCR,
// TXCRCR, I2SCFGR, I2SPR with their reset values.
//
// A write to DR with SPE and MSTR set loads the transmit buffer (TXE
// clears); when the shift register is idle the byte moves into it at once
// (TXE sets again, BSY sets) and is exchanged with the device whose chip
// select is low, 8 SPI clocks long at PCLK2 / 2^(BR+1). At the end of the
// byte the received one lands in the receive buffer: RXNE sets, or OVR when
// RXNE was still set (the new byte is lost). A read of DR returns the
// receive buffer and clears RXNE; OVR clears on a read of DR followed by a
// read of SR. BSY clears when the last byte is out. In master mode with
// software slave management, SSI low is a mode fault (MODF; MSTR and SPE
// clear); MODF clears on a read or write of SR followed by a write of CR1.
//
// 8-bit frames only: a 16-bit frame format, CRC, bidirectional or
// receive-only mode is reported as unsupported. SCK (PA5) and MOSI (PA7)
// must be alternate-function outputs for bytes to reach the bus, and MISO
// (PA6) an input for the answer to reach the MCU.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "gpio.h"
#include "observers.h"
#include "peripheral.h"
#include "scheduler.h"
#include "spi_device.h"

namespace sim {

class Mcu;

// One chip-select frame: the bytes exchanged between the falling and the
// rising edge of the attached device's chip select.
struct BusFrame {
  Time start;                      // chip-select falling edge
  Time end;                        // chip-select rising edge (kNever while open)
  std::vector<std::uint8_t> mosi;  // bytes out
  std::vector<std::uint8_t> miso;  // bytes in
  std::vector<Time> byte_times;    // start of each byte (its eight clocks follow)
};

class Spi : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x40013000u;
  static constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10,
                                 RXCRCR = 0x14, TXCRCR = 0x18, I2SCFGR = 0x1C, I2SPR = 0x20;
  static constexpr std::uint32_t CR1_CPHA = 1u << 0, CR1_CPOL = 1u << 1, CR1_MSTR = 1u << 2,
                                 CR1_BR_Pos = 3, CR1_SPE = 1u << 6, CR1_LSBFIRST = 1u << 7,
                                 CR1_SSI = 1u << 8, CR1_SSM = 1u << 9, CR1_RXONLY = 1u << 10,
                                 CR1_DFF = 1u << 11, CR1_CRCEN = 1u << 13,
                                 CR1_BIDIMODE = 1u << 15;
  static constexpr std::uint32_t SR_RXNE = 1u << 0, SR_TXE = 1u << 1, SR_MODF = 1u << 5,
                                 SR_OVR = 1u << 6, SR_BSY = 1u << 7;

  explicit Spi(Mcu& mcu);

  void attach(SpiDevice* device, Port cs_port, int cs_pin);
  // The chip-select pin changed level (from the MCU's pin wiring).
  void chip_select_changed(Port port, int pin, bool level);

  // Duration of one byte at the current CR1 and PCLK2.
  Time byte_time() const;
  // The frame of the selected device so far (end kNever), or nullptr
  // while none is selected. Completed frames are not kept: see on_frame.
  const BusFrame* open_frame() const { return selected_ ? &frame_ : nullptr; }
  // Bytes clocked out while no device was selected.
  std::uint64_t stray_bytes() const { return stray_bytes_; }
  // Called at each deselect with the completed frame: for the block's
  // life, or until the returned Subscription goes.
  void on_frame(std::function<void(const BusFrame&)> listener) {
    frame_observers_.add(std::move(listener));
  }
  Subscription watch_frames(std::function<void(const BusFrame&)> listener) {
    return frame_observers_.attach(std::move(listener));
  }

 private:
  enum : std::uint8_t { kCr1, kCr2, kSr, kDr, kCrcpr, kRxcrcr, kTxcrcr, kI2scfgr, kI2spr };
  std::uint32_t on_read(std::uint8_t index, bool peek) override;
  void on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t value,
                std::uint32_t mask) override;
  void on_reset() override;
  void start_byte(std::uint8_t mosi);
  void end_byte();
  void check_mode_fault();

  Mcu& mcu_;
  bool ovr_armed_ = false;    // DR was read after OVR: the next SR read clears it
  bool modf_armed_ = false;   // SR was accessed with MODF set: a CR1 write clears it
  std::uint8_t tx_buffer_ = 0;
  bool shifting_ = false;
  std::uint8_t shift_in_ = 0;  // MISO of the byte being shifted
  Event byte_event_;  // the end of the byte being shifted

  SpiDevice* device_ = nullptr;
  Port cs_port_ = Port::A;
  int cs_pin_ = 4;
  bool selected_ = false;
  BusFrame frame_{};  // the frame in progress while selected_
  std::uint64_t stray_bytes_ = 0;
  Observers<const BusFrame&> frame_observers_;
};

}  // namespace sim
