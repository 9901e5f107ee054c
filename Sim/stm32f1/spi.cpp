/*
 * Simulates the SPI master at byte granularity: the exchange with the attached device happens in
 * one call when a byte starts, and a scheduler event ends the byte after its eight clocks. A DR
 * write either starts a byte or parks it in tx_buffer_ with TXE clear; end_byte() delivers the
 * answer to DR and, on finding TXE clear, starts the parked byte. The status bits in SR thus
 * double as the state of the transmit and receive buffers. Chip-select edges open and close the
 * frame in which start_byte() records traffic, and observers receive it when the select rises.
 */
#include "spi.h"

#include "mcu.h"

namespace sim {

namespace {
constexpr int kSckPin = 5;   // PA5
constexpr int kMisoPin = 6;  // PA6
constexpr int kMosiPin = 7;  // PA7
// These modes raise a warning when SPE is set, but the transfer code does not test them: bytes
// still move as 8-bit full-duplex frames.
constexpr std::uint32_t kUnsupported =
    Spi::CR1_DFF | Spi::CR1_CRCEN | Spi::CR1_BIDIMODE | Spi::CR1_RXONLY;
constexpr std::uint32_t CR2_SSOE = 1u << 2;
// The one SR bit that a write can change, by writing 0; the writable mask of SR is 0, so software
// cannot set a flag.
constexpr std::uint32_t SR_CRCERR = 1u << 4;
constexpr std::uint32_t I2SCFGR_I2SMOD = 1u << 11;

constexpr Field kCr1Fields[] = {
    {"CPHA", 0, 1, "clock phase"},
    {"CPOL", 1, 1, "clock polarity"},
    {"MSTR", 2, 1, "master"},
    {"BR", 3, 3, "baud rate: PCLK2 / 2^(BR+1)"},
    {"SPE", 6, 1, "SPI enable"},
    {"LSBFIRST", 7, 1, "LSB first"},
    {"SSI", 8, 1, "internal slave select"},
    {"SSM", 9, 1, "software slave management"},
    {"RXONLY", 10, 1, "receive only"},
    {"DFF", 11, 1, "16-bit frames"},
    {"CRCNEXT", 12, 1, "CRC transfer next"},
    {"CRCEN", 13, 1, "CRC enable"},
    {"BIDIOE", 14, 1, "output enable in bidirectional mode"},
    {"BIDIMODE", 15, 1, "bidirectional mode"},
};
constexpr Field kCr2Fields[] = {
    {"RXDMAEN", 0, 1, "receive DMA enable"},    {"TXDMAEN", 1, 1, "transmit DMA enable"},
    {"SSOE", 2, 1, "SS output enable"},         {"ERRIE", 5, 1, "error interrupt enable"},
    {"RXNEIE", 6, 1, "RXNE interrupt enable"},  {"TXEIE", 7, 1, "TXE interrupt enable"},
};
constexpr Field kSrFields[] = {
    {"RXNE", 0, 1, "receive buffer not empty"}, {"TXE", 1, 1, "transmit buffer empty"},
    {"CHSIDE", 2, 1, "channel side"},           {"UDR", 3, 1, "underrun"},
    {"CRCERR", 4, 1, "CRC error (write 0 to clear)"}, {"MODF", 5, 1, "mode fault"},
    {"OVR", 6, 1, "overrun"},                   {"BSY", 7, 1, "busy"},
};
constexpr Field kDrFields[] = {{"DR", 0, 16, "data"}};
constexpr Field kCrcprFields[] = {{"CRCPOLY", 0, 16, "CRC polynomial"}};
constexpr Field kRxcrcrFields[] = {{"RXCRC", 0, 16, "receive CRC"}};
constexpr Field kTxcrcrFields[] = {{"TXCRC", 0, 16, "transmit CRC"}};
constexpr Field kI2scfgrFields[] = {
    {"CHLEN", 0, 1, "channel length"},   {"DATLEN", 1, 2, "data length"},
    {"CKPOL", 3, 1, "clock polarity"},   {"I2SSTD", 4, 2, "I2S standard"},
    {"PCMSYNC", 7, 1, "PCM frame sync"}, {"I2SCFG", 8, 2, "I2S mode"},
    {"I2SE", 10, 1, "I2S enable"},       {"I2SMOD", 11, 1, "I2S mode selection"},
};
constexpr Field kI2sprFields[] = {
    {"I2SDIV", 0, 8, "linear prescaler"},
    {"ODD", 8, 1, "odd prescaler factor"},
    {"MCKOE", 9, 1, "master clock output enable"},
};

// DR holds the receive buffer (writes go to the transmit buffer).
constexpr Register kTable[] = {
    {Spi::CR1, "CR1", 0, 0xFFFFu, 0, 0, kWriteHook, "control 1", kCr1Fields},
    {Spi::CR2, "CR2", 0, 0x00F7u, 0, 0, kNoHooks, "control 2", kCr2Fields},
    {Spi::SR, "SR", Spi::SR_TXE, 0, 0, SR_CRCERR, kReadHook | kWriteHook, "status", kSrFields},
    {Spi::DR, "DR", 0, 0, 0, 0, kReadHook | kWriteHook, "data", kDrFields},
    {Spi::CRCPR, "CRCPR", 0x0007u, 0xFFFFu, 0, 0, kNoHooks, "CRC polynomial", kCrcprFields},
    {Spi::RXCRCR, "RXCRCR", 0, 0, 0, 0, kNoHooks, "receive CRC", kRxcrcrFields},
    {Spi::TXCRCR, "TXCRCR", 0, 0, 0, 0, kNoHooks, "transmit CRC", kTxcrcrFields},
    {Spi::I2SCFGR, "I2SCFGR", 0, 0x0FBFu, 0, 0, kWriteHook, "I2S configuration",
     kI2scfgrFields},
    {Spi::I2SPR, "I2SPR", 0x0002u, 0x03FFu, 0, 0, kNoHooks, "I2S prescaler", kI2sprFields},
};
}  // namespace

// BR selects a divider of 2 to 256, and adding pclk / 2 rounds to the nearest time unit. At 72 MHz
// with BR = 2 the divider is 8, so 64 clocks take 888.9 ns, returned as 889. The product needs 64
// bits, hence the 2ull.
Time Spi::byte_time() const {
  const std::uint64_t divider = 2ull << ((stored(kCr1) >> CR1_BR_Pos) & 0x7u);
  const std::uint64_t pclk = mcu_.rcc().pclk2_hz();
  return (8 * divider * kSec + pclk / 2) / pclk;
}

Spi::Spi(Mcu& mcu)
    : Peripheral("SPI1", kBase, kTable), mcu_(mcu), byte_event_(mcu.scheduler(), [this] { end_byte(); }) {}

std::uint32_t Spi::on_read(std::uint8_t index, bool peek) {
  // Taken before any flag changes, so the SR read that clears OVR still returns it set. A peek
  // must leave flags and arming untouched.
  const std::uint32_t value = stored(index);
  if (peek) return value;
  if (index == kDr) {
    // Reading the received byte clears RXNE; after an overrun it arms the
    // SR read that clears OVR.
    stored(kSr) &= ~SR_RXNE;
    // Assigned rather than only set: a DR read without OVR also disarms.
    ovr_armed_ = (stored(kSr) & SR_OVR) != 0;
  } else {  // SR
    if (value & SR_MODF) modf_armed_ = true;
    if (ovr_armed_) {
      stored(kSr) &= ~SR_OVR;
      ovr_armed_ = false;
    }
  }
  return value;
}

void Spi::on_write(std::uint8_t index, std::uint32_t, std::uint32_t next, std::uint32_t value,
                   std::uint32_t mask) {
  switch (index) {
    case kCr1:
      // An access of SR with MODF set, then a write of CR1, clears MODF.
      if (modf_armed_) {
        stored(kSr) &= ~SR_MODF;
        modf_armed_ = false;
      }
      // Stored before the check, which reads CR1 back and may clear MSTR and SPE in it. MODF was
      // cleared above, so a write that still has the fault condition sets it again.
      stored(kCr1) = next;
      if ((next & CR1_SPE) && (next & kUnsupported)) {
        mcu_.warn(Warning::NotModelled,
                  "SPI1: only full-duplex 8-bit frames without CRC are modelled");
      }
      check_mode_fault();
      return;
    case kSr:
      stored(kSr) = next;
      if (next & SR_MODF) modf_armed_ = true;
      return;
    case kDr: {
      // A write that misses the low byte lane transmits nothing.
      if (!(mask & 0xFFu)) return;
      tx_buffer_ = static_cast<std::uint8_t>(value);
      const std::uint32_t cr1 = stored(kCr1);
      const bool clocked = (cr1 & CR1_SPE) && (cr1 & CR1_MSTR);
      if (clocked && !shifting_) {
        // TXE stays set on this path, so the next byte can be written at once.
        start_byte(tx_buffer_);
      } else {
        // Loaded: it waits for the shift register, or for SPE and MSTR.
        stored(kSr) &= ~SR_TXE;
      }
      return;
    }
    default:  // I2SCFGR
      stored(kI2scfgr) = next;
      if (next & I2SCFGR_I2SMOD) mcu_.warn(Warning::NotModelled, "SPI1: I2S mode is not modelled");
      return;
  }
}

// The pending end of byte must go, or it would set RXNE after the reset. The device, its
// selection, the open frame and the stray count stay, since they do not belong to the registers.
void Spi::on_reset() {
  byte_event_.cancel();
  shifting_ = false;
  ovr_armed_ = false;
  modf_armed_ = false;
  tx_buffer_ = 0;
  shift_in_ = 0;
}

// Example: CR1 = 0x0244 (SSM, SPE, MSTR, SSI low) sets MODF and leaves 0x0200, while 0x0344 has
// SSI high and passes. It runs on CR1 writes only, so SSOE has to be in CR2 before SPE and MSTR
// are set to avoid the warning.
void Spi::check_mode_fault() {
  const std::uint32_t cr1 = stored(kCr1);
  if ((cr1 & CR1_SPE) && (cr1 & CR1_MSTR) && (cr1 & CR1_SSM) && !(cr1 & CR1_SSI)) {
    stored(kSr) |= SR_MODF;
    stored(kCr1) &= ~(CR1_MSTR | CR1_SPE);
  } else if ((cr1 & CR1_SPE) && (cr1 & CR1_MSTR) && !(cr1 & CR1_SSM) &&
             !(stored(kCr2) & CR2_SSOE)) {
    mcu_.warn(Warning::NotModelled, "SPI1: master with hardware NSS input is not modelled");
  }
}

// Whatever happens on the bus, the byte takes its full time and ends in end_byte(); without an
// answer it receives 0x00. The duration is fixed here, so a later change of BR or PCLK2 affects
// only following bytes.
void Spi::start_byte(std::uint8_t mosi) {
  shifting_ = true;
  stored(kSr) |= SR_TXE | SR_BSY;
  Gpio& port_a = mcu_.gpio(Port::A);
  std::uint8_t miso = 0x00;
  if (!port_a.is_alternate_output(kSckPin) || !port_a.is_alternate_output(kMosiPin)) {
    mcu_.warn(Warning::Misuse, "SPI1 used while PA5 (SCK) / PA7 (MOSI) are not alternate-function outputs: "
              "nothing reaches the bus");
  } else if (device_ == nullptr || !selected_) {
    ++stray_bytes_;
  } else {
    miso = device_->transfer(mosi);
    // The device has already taken the byte and may have changed state; only its answer is lost.
    if (port_a.is_output(kMisoPin)) miso = 0x00;  // MISO must be an input to be read
    frame_.mosi.push_back(mosi);
    frame_.miso.push_back(miso);
    frame_.byte_times.push_back(mcu_.now());
  }
  shift_in_ = miso;
  byte_event_.after(byte_time());
}

// With 0x11 and 0x22 written back to back and DR never read, the answer to 0x11 stays in DR and
// the one to 0x22 is dropped with OVR set.
void Spi::end_byte() {
  shifting_ = false;
  if (stored(kSr) & SR_RXNE) {
    stored(kSr) |= SR_OVR;  // the previous byte was not read: this one is lost
  } else {
    stored(kDr) = shift_in_;
    stored(kSr) |= SR_RXNE;
  }
  if (!(stored(kSr) & SR_TXE)) {
    // Chained without a gap: BSY stays set between the two bytes.
    start_byte(tx_buffer_);
  } else {
    stored(kSr) &= ~SR_BSY;
  }
}

// Replacing a selected device drops its open frame without notifying observers. A null device
// detaches.
void Spi::attach(SpiDevice* device, Port cs_port, int cs_pin) {
  if (device_ != nullptr && selected_) device_->deselect();
  device_ = device;
  cs_port_ = cs_port;
  cs_pin_ = cs_pin;
  selected_ = false;
  // The select may already be low, in which case no falling edge would come to open the frame. The
  // pin fields must be set by now, because the callee compares against them.
  if (device != nullptr && !mcu_.level(cs_port, cs_pin)) chip_select_changed(cs_port, cs_pin, false);
}

// Repeated levels are ignored, so a frame opens and closes once per low period.
void Spi::chip_select_changed(Port port, int pin, bool level) {
  if (device_ == nullptr || port != cs_port_ || pin != cs_pin_) return;
  if (!level && !selected_) {
    selected_ = true;
    frame_ = BusFrame{mcu_.now(), kNever, {}, {}, {}};
    device_->select();
  } else if (level && selected_) {
    // Cleared before the callbacks, so open_frame() already returns nullptr inside them. A byte
    // still being shifted is in the frame already, as it was recorded at its start.
    selected_ = false;
    device_->deselect();
    frame_.end = mcu_.now();
    frame_observers_.notify(frame_);
  }
}

}  // namespace sim
