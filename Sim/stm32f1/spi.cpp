#include "spi.h"

#include "mcu.h"

namespace sim {

namespace {
constexpr int kSckPin = 5;   // PA5
constexpr int kMisoPin = 6;  // PA6
constexpr int kMosiPin = 7;  // PA7
constexpr std::uint32_t kCr1Mask = 0xFFFFu;
constexpr std::uint32_t kCr2Mask = 0x00F7u;
constexpr std::uint32_t kUnsupported =
    Spi::CR1_DFF | Spi::CR1_CRCEN | Spi::CR1_BIDIMODE | Spi::CR1_RXONLY;
}  // namespace

Time Spi::byte_time() const {
  const std::uint64_t divider = 2ull << ((cr1_ >> CR1_BR_Pos) & 0x7u);
  const std::uint64_t pclk = mcu_.rcc().pclk2_hz();
  return (8 * divider * kSec + pclk / 2) / pclk;
}

bool Spi::read(std::uint32_t offset, bool peek, std::uint32_t& value) {
  switch (offset) {
    case CR1:
      value = cr1_;
      return true;
    case CR2:
      value = cr2_;
      return true;
    case SR:
      value = sr_;
      if (!peek && (sr_ & SR_MODF)) modf_armed_ = true;
      if (!peek && ovr_armed_) {
        sr_ &= ~SR_OVR;
        ovr_armed_ = false;
      }
      return true;
    case DR:
      value = rx_buffer_;
      if (!peek) {
        sr_ &= ~SR_RXNE;
        ovr_armed_ = (sr_ & SR_OVR) != 0;
      }
      return true;
    case CRCPR:
      value = crcpr_;
      return true;
    case RXCRCR:
    case TXCRCR:
      value = 0;
      return true;
    case I2SCFGR:
      value = i2scfgr_;
      return true;
    case I2SPR:
      value = i2spr_;
      return true;
    default:
      return false;
  }
}

bool Spi::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  switch (offset) {
    case CR1:
      if (modf_armed_) {
        sr_ &= ~SR_MODF;
        modf_armed_ = false;
      }
      cr1_ = merge_lanes(cr1_, value, mask) & kCr1Mask;
      if ((cr1_ & CR1_SPE) && (cr1_ & kUnsupported)) {
        mcu_.warn("SPI1: only full-duplex 8-bit frames without CRC are modelled");
      }
      check_mode_fault();
      return true;
    case CR2:
      cr2_ = merge_lanes(cr2_, value, mask) & kCr2Mask;
      return true;
    case SR:
      // CRCERR is the only bit software clears by writing 0.
      if (sr_ & SR_MODF) modf_armed_ = true;
      return true;
    case DR: {
      if (!(mask & 0xFFu)) return true;
      if (!(cr1_ & CR1_SPE) || !(cr1_ & CR1_MSTR)) {
        tx_buffer_ = static_cast<std::uint8_t>(value);
        sr_ &= ~SR_TXE;  // loaded, but nothing clocks it out
        return true;
      }
      tx_buffer_ = static_cast<std::uint8_t>(value);
      if (!shifting_) {
        start_byte(tx_buffer_);
      } else {
        sr_ &= ~SR_TXE;
      }
      return true;
    }
    case CRCPR:
      crcpr_ = merge_lanes(crcpr_, value, mask) & 0xFFFFu;
      return true;
    case RXCRCR:
    case TXCRCR:
      return true;
    case I2SCFGR:
      i2scfgr_ = merge_lanes(i2scfgr_, value, mask) & 0x0FBFu;
      if (i2scfgr_ & 0x0800u) mcu_.warn("SPI1: I2S mode is not modelled");
      return true;
    case I2SPR:
      i2spr_ = merge_lanes(i2spr_, value, mask) & 0x03FFu;
      return true;
    default:
      return false;
  }
}

void Spi::check_mode_fault() {
  if ((cr1_ & CR1_SPE) && (cr1_ & CR1_MSTR) && (cr1_ & CR1_SSM) && !(cr1_ & CR1_SSI)) {
    sr_ |= SR_MODF;
    cr1_ &= ~(CR1_MSTR | CR1_SPE);
  } else if ((cr1_ & CR1_SPE) && (cr1_ & CR1_MSTR) && !(cr1_ & CR1_SSM) && !(cr2_ & 0x4u)) {
    mcu_.warn("SPI1: master with hardware NSS input is not modelled");
  }
}

void Spi::start_byte(std::uint8_t mosi) {
  shifting_ = true;
  sr_ |= SR_TXE | SR_BSY;
  Gpio& port_a = mcu_.gpio(Port::A);
  std::uint8_t miso = 0x00;
  if (!port_a.is_alternate_output(kSckPin) || !port_a.is_alternate_output(kMosiPin)) {
    mcu_.warn("SPI1 used while PA5 (SCK) / PA7 (MOSI) are not alternate-function outputs: "
              "nothing reaches the bus");
  } else if (device_ == nullptr || !selected_) {
    ++stray_bytes_;
  } else {
    miso = device_->transfer(mosi);
    if (port_a.is_output(kMisoPin)) miso = 0x00;  // MISO must be an input to be read
    if (open_frame_ >= 0) {
      BusFrame& frame = frames_[static_cast<std::size_t>(open_frame_)];
      frame.mosi.push_back(mosi);
      frame.miso.push_back(miso);
      frame.byte_times.push_back(mcu_.now());
    }
  }
  shift_in_ = miso;
  byte_event_ = mcu_.scheduler().after(byte_time(), [this] { end_byte(); });
}

void Spi::end_byte() {
  byte_event_ = 0;
  shifting_ = false;
  if (sr_ & SR_RXNE) {
    sr_ |= SR_OVR;  // the previous byte was not read: this one is lost
  } else {
    rx_buffer_ = shift_in_;
    sr_ |= SR_RXNE;
  }
  if (!(sr_ & SR_TXE)) {
    start_byte(tx_buffer_);
  } else {
    sr_ &= ~SR_BSY;
  }
}

void Spi::attach(SpiDevice* device, Port cs_port, int cs_pin) {
  if (device_ != nullptr && selected_) device_->deselect();
  device_ = device;
  cs_port_ = cs_port;
  cs_pin_ = cs_pin;
  selected_ = false;
  open_frame_ = -1;
  if (device != nullptr && !mcu_.level(cs_port, cs_pin)) chip_select_changed(cs_port, cs_pin, false);
}

void Spi::chip_select_changed(Port port, int pin, bool level) {
  if (device_ == nullptr || port != cs_port_ || pin != cs_pin_) return;
  if (!level && !selected_) {
    selected_ = true;
    frames_.push_back(BusFrame{mcu_.now(), kNever, {}, {}, {}});
    open_frame_ = static_cast<int>(frames_.size()) - 1;
    device_->select();
  } else if (level && selected_) {
    selected_ = false;
    device_->deselect();
    if (open_frame_ >= 0) {
      BusFrame& frame = frames_[static_cast<std::size_t>(open_frame_)];
      frame.end = mcu_.now();
      open_frame_ = -1;
      for (const auto& listener : frame_listeners_) listener(frame);
    }
  }
}

}  // namespace sim
