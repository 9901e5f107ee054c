// The SX1276 chip model seen from its pins, driven by arbitrary input: SPI
// frames of any bytes (so any register contents, modes and FIFO accesses on
// both pages), time passing between and inside frames, the reset line
// toggled at any moment, the chip powered off and on, and LoRa and FSK
// packets of any valid shape put on the channel. The model must neither
// crash nor touch memory out of bounds, every frame must decode, and the DIO
// listener must hear every level change.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "channel.h"
#include "input.h"
#include "scheduler.h"
#include "sx1276_model.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "chip model: %s\n", what);
  std::abort();
}

// A time step: 1 ns up to about 17 s, spread over the orders of magnitude.
sim::Time consume_step(fuzzin::Input& in) {
  const unsigned shift = in.range<unsigned>(0, 34);
  const sim::Time base = sim::Time{1} << shift;
  return base + in.range<sim::Time>(0, base - 1);
}

std::vector<std::uint8_t> consume_payload(fuzzin::Input& in) {
  const std::size_t n = in.range<std::size_t>(0, 255);
  return in.bytes(n);
}

// The frequencies the chip is likely tuned to, or any in the band.
std::uint32_t consume_frequency(fuzzin::Input& in) {
  switch (in.range<int>(0, 3)) {
    case 0:
      return 470000000;
    case 1:
      return 434000000;  // the chip's reset frequency
    case 2:
      return 868000000;
    default:
      return in.range<std::uint32_t>(137000000, 1020000000);
  }
}

void consume_level(fuzzin::Input& in, sim::Transmission& t) {
  if (in.flag()) {
    t.rssi_dbm = in.real(-150, 0);
    t.snr_db = in.real(-30, 30);
  } else {
    t.power_dbm = in.real(-20, 30);
    t.distance_m = in.real(0.1, 1e6);
  }
}

// A LoRa packet as a peer sends it: the parameters the runner's scenarios
// allow, any payload, starting now or a little later.
void inject_lora(fuzzin::Input& in, sim::Scheduler& sched, sim::Channel& channel) {
  sim::Transmission t;
  t.modem = sim::Modem::Lora;
  t.start = sched.now() + in.range<sim::Time>(0, 100 * sim::kMs);
  t.frequency_hz = consume_frequency(in);
  t.lora.sf = in.range<std::uint8_t>(6, 12);
  t.lora.bandwidth = in.range<std::uint8_t>(0, 9);
  t.lora.coding_rate = in.range<std::uint8_t>(1, 4);
  t.lora.implicit_header = in.flag();
  t.lora.crc_on = in.flag();
  t.lora.low_data_rate_optimize = in.flag();
  t.lora.preamble = in.range<std::uint16_t>(6, 65535);
  t.lora.sync_word = in.u8();
  t.lora.iq_inverted = in.flag();
  consume_level(in, t);
  t.corrupted = t.lora.crc_on && in.flag();
  t.payload = consume_payload(in);
  channel.inject(std::move(t));
}

// An FSK packet: bit rate, deviation, preamble, sync word, packet format.
void inject_fsk(fuzzin::Input& in, sim::Scheduler& sched, sim::Channel& channel) {
  sim::Transmission t;
  t.modem = sim::Modem::Fsk;
  t.start = sched.now() + in.range<sim::Time>(0, 100 * sim::kMs);
  t.frequency_hz = consume_frequency(in);
  t.fsk.bitrate = in.real(1200, 300000);
  t.fsk.deviation_hz = in.range<std::uint32_t>(600, 200000);
  t.fsk.preamble = in.range<std::uint16_t>(0, 64);
  if (in.flag()) {
    t.fsk.sync_word = in.bytes(in.range<std::size_t>(0, 8));
  }
  t.fsk.variable_length = in.flag();
  t.fsk.crc_on = in.flag();
  t.fsk.whitening = in.flag();
  consume_level(in, t);
  t.corrupted = t.fsk.crc_on && in.flag();
  t.payload = consume_payload(in);
  channel.inject(std::move(t));
}

// An open carrier for a while, from the injector.
void inject_carrier(fuzzin::Input& in, sim::Scheduler& sched, sim::Channel& channel) {
  sim::Transmission t;
  t.carrier = true;
  t.modem = in.flag() ? sim::Modem::Lora : sim::Modem::Fsk;
  t.start = sched.now();
  t.end = t.start + consume_step(in);
  t.frequency_hz = consume_frequency(in);
  consume_level(in, t);
  channel.inject(std::move(t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzin::Input in(data, size);
  sim::Scheduler sched;
  sim::Channel channel(sched, 1);
  sim::Sx1276 chip(sched, channel, 2);

  std::array<bool, sim::Sx1276::kDioLines> heard{};
  chip.on_dio_change([&heard](int line, bool high) {
    if (line < 0 || line >= sim::Sx1276::kDioLines) fail("DIO change on a line that is not there");
    heard[static_cast<std::size_t>(line)] = high;
  });
  chip.on_frame([](const sim::SpiFrame& frame) {
    if (frame.mosi.size() != frame.miso.size()) fail("a frame's MOSI and MISO differ in length");
    if (frame.end < frame.start) fail("a frame ends before it starts");
    if (!frame.mosi.empty() && sim::Sx1276::decode(frame).empty())
      fail("a frame decodes to nothing");
  });

  // The power-on time passes first in most runs, so that the chip answers.
  if (in.flag()) sched.run_until(sim::Sx1276::kPowerOnTime);

  bool selected = false;
  bool reset_high = true;
  bool present = true;
  for (int op = 0; op < 2000 && !in.empty(); ++op) {
    switch (in.range<int>(0, 9)) {
      case 0:
      case 1: {  // a whole frame: address and a burst
        chip.select();
        const std::size_t n = in.range<std::size_t>(1, 300);
        for (std::size_t i = 0; i < n && !in.empty(); ++i) {
          chip.transfer(in.u8());
        }
        chip.deselect();
        selected = false;
        break;
      }
      case 2:  // the chip-select line changes
        if (selected) {
          chip.deselect();
        } else {
          chip.select();
        }
        selected = !selected;
        break;
      case 3:  // one byte clocked while selected
        if (selected) chip.transfer(in.u8());
        break;
      case 4:
      case 5:  // time passes, in a frame or between frames
        sched.run_until(sched.now() + consume_step(in));
        break;
      case 6:  // the reset line
        reset_high = !reset_high;
        chip.set_reset_line(reset_high);
        break;
      case 7:
        inject_lora(in, sched, channel);
        break;
      case 8:
        if (in.flag()) {
          inject_fsk(in, sched, channel);
        } else {
          inject_carrier(in, sched, channel);
        }
        break;
      case 9:  // power
        present = !present;
        chip.set_present(present);
        break;
    }
    for (int line = 0; line < sim::Sx1276::kDioLines; ++line) {
      if (chip.dio(line) != heard[static_cast<std::size_t>(line)]) {
        fail("a DIO line changed level without telling its listener");
      }
    }
  }
  if (selected) chip.deselect();
  // What was started plays out.
  sched.run_until(sched.now() + 10 * sim::kSec);
  return 0;
}
