// A bench for the chip model: a scheduler, a channel and chips on it, driven
// through their SPI interface as a host would.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "channel.h"
#include "scheduler.h"
#include "sx1276_model.h"
#include "tests/support/probes.h"

namespace chiptest {

using sim::kMs;
using sim::kUs;
using sim::Time;

// Register addresses as the chip's register map gives them.
namespace reg {
constexpr std::uint8_t kFifo = 0x00, kOpMode = 0x01, kBitrateMsb = 0x02, kBitrateLsb = 0x03,
                       kFrfMsb = 0x06, kPaConfig = 0x09, kPaRamp = 0x0A, kOcp = 0x0B,
                       kDioMapping1 = 0x40, kDioMapping2 = 0x41, kVersion = 0x42, kPaDac = 0x4D;
// FSK page.
constexpr std::uint8_t kRxConfig = 0x0D, kRssiConfig = 0x0E, kRssiValue = 0x11, kRxBw = 0x12,
                       kPreambleDetect = 0x1F, kPreambleMsb = 0x25, kPreambleLsb = 0x26,
                       kSyncConfig = 0x27, kSyncValue1 = 0x28, kPacketConfig1 = 0x30,
                       kPacketConfig2 = 0x31, kPayloadLength = 0x32, kFifoThresh = 0x35,
                       kImageCal = 0x3B, kIrqFlags1 = 0x3E, kIrqFlags2 = 0x3F;
// LoRa page.
constexpr std::uint8_t kFifoAddrPtr = 0x0D, kFifoTxBaseAddr = 0x0E, kFifoRxBaseAddr = 0x0F,
                       kFifoRxCurrentAddr = 0x10, kIrqFlagsMask = 0x11, kIrqFlags = 0x12,
                       kRxNbBytes = 0x13, kPktSnrValue = 0x19, kPktRssiValue = 0x1A,
                       kLrRssiValue = 0x1B, kHopChannel = 0x1C, kModemConfig1 = 0x1D,
                       kModemConfig2 = 0x1E, kSymbTimeoutLsb = 0x1F, kLrPreambleMsb = 0x20,
                       kLrPreambleLsb = 0x21, kLrPayloadLength = 0x22, kMaxPayloadLength = 0x23,
                       kHopPeriod = 0x24, kFifoRxByteAddr = 0x25, kModemConfig3 = 0x26,
                       kRssiWideband = 0x2C, kInvertIq = 0x33, kSyncWord = 0x39;
}  // namespace reg

// LoRa RegIrqFlags bits.
constexpr std::uint8_t kRxTimeout = 0x80, kRxDone = 0x40, kCrcError = 0x20, kValidHeader = 0x10,
                       kTxDone = 0x08, kCadDone = 0x04, kFhss = 0x02, kCadDetected = 0x01;

// One chip with a host's view of it.
class Radio {
 public:
  Radio(sim::Scheduler& s, sim::Channel& c, std::uint64_t seed) : chip(s, c, seed) {
    chip.on_dio_change([this](int line, bool high) {
      if (high) ++rising[static_cast<std::size_t>(line)];
    });
  }

  void write(std::uint8_t addr, std::uint8_t value) { write_burst(addr, {value}); }
  std::uint8_t read(std::uint8_t addr) { return read_burst(addr, 1)[0]; }
  void write_burst(std::uint8_t addr, const std::vector<std::uint8_t>& data) {
    chip.select();
    chip.transfer(static_cast<std::uint8_t>(addr | 0x80));
    for (auto b : data) chip.transfer(b);
    chip.deselect();
  }
  std::vector<std::uint8_t> read_burst(std::uint8_t addr, std::size_t n) {
    std::vector<std::uint8_t> out;
    chip.select();
    chip.transfer(static_cast<std::uint8_t>(addr & 0x7F));
    for (std::size_t i = 0; i < n; ++i) out.push_back(chip.transfer(0x00));
    chip.deselect();
    return out;
  }
  std::uint8_t opmode_mode() { return read(reg::kOpMode) & 0x07; }

  void set_frequency(std::uint32_t hz) {
    const std::uint64_t frf = (static_cast<std::uint64_t>(hz) << 19) / 32000000;
    write_burst(reg::kFrfMsb,
                {static_cast<std::uint8_t>(frf >> 16), static_cast<std::uint8_t>(frf >> 8),
                 static_cast<std::uint8_t>(frf)});
  }
  // Sleep, LoRa mode, standby; the mode change takes effect at once but
  // standby needs the oscillator (the caller lets time pass).
  void enter_lora() {
    write(reg::kOpMode, 0x08);
    write(reg::kOpMode, 0x88);
    write(reg::kOpMode, 0x89);
  }
  void lora_modem(std::uint8_t sf, std::uint8_t bw_code, std::uint8_t cr, bool implicit, bool crc,
                  std::uint16_t preamble = 8, bool ldro = false) {
    write(reg::kModemConfig1,
          static_cast<std::uint8_t>(bw_code << 4 | cr << 1 | (implicit ? 1 : 0)));
    write(reg::kModemConfig2, static_cast<std::uint8_t>(sf << 4 | (crc ? 0x04 : 0)));
    write(reg::kModemConfig3, ldro ? 0x08 : 0x00);
    write(reg::kLrPreambleMsb, static_cast<std::uint8_t>(preamble >> 8));
    write(reg::kLrPreambleLsb, static_cast<std::uint8_t>(preamble));
  }
  // Loads a LoRa packet at FIFO address 0 and starts the transmitter.
  void lora_send(const std::vector<std::uint8_t>& payload) {
    write(reg::kFifoTxBaseAddr, 0x00);
    write(reg::kFifoAddrPtr, 0x00);
    write_burst(reg::kFifo, payload);
    write(reg::kLrPayloadLength, static_cast<std::uint8_t>(payload.size()));
    write(reg::kOpMode, 0x8B);
  }
  // The last packet the LoRa receiver stored, as a host reads it.
  std::vector<std::uint8_t> lora_packet() {
    write(reg::kFifoAddrPtr, read(reg::kFifoRxCurrentAddr));
    return read_burst(reg::kFifo, read(reg::kRxNbBytes));
  }

  sim::Sx1276 chip;
  std::array<int, sim::Sx1276::kDioLines> rising{};
};

struct Bench {
  sim::Scheduler sched;
  sim::Channel channel{sched, 7};
  probes::Air air{channel};  // every transmission, for the tests to read back
  std::vector<std::unique_ptr<Radio>> radios;

  Radio& add_radio(std::uint64_t seed = 11) {
    radios.push_back(std::make_unique<Radio>(sched, channel, seed));
    return *radios.back();
  }
  void advance(Time d) { sched.run_until(sched.now() + d); }
  void run_to(Time t) { sched.run_until(t); }
  Time now() const { return sched.now(); }
  // A LoRa packet from the injector (the scripted peer).
  std::uint64_t inject_lora(Time start, const sim::LoraParams& p,
                            const std::vector<std::uint8_t>& payload, double rssi, double snr,
                            bool corrupted = false, std::uint32_t freq = 470000000) {
    sim::Transmission t;
    t.start = start;
    t.modem = sim::Modem::Lora;
    t.lora = p;
    t.frequency_hz = freq;
    t.payload = payload;
    t.rssi_dbm = rssi;
    t.snr_db = snr;
    t.corrupted = corrupted;
    return channel.inject(t);
  }
};

inline sim::LoraParams lora_sf9() {
  sim::LoraParams p;
  p.sf = 9;
  p.bandwidth = sim::kLoraBw125k;
  p.coding_rate = 1;
  p.crc_on = true;
  p.preamble = 8;
  return p;
}

}  // namespace chiptest
