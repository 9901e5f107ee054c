#include "hardware.h"

#include <algorithm>
#include <bit>

#include "channel.h"
#include "mcu.h"
#include "sx1276_model.h"

namespace sim {

namespace {

// The board's wiring.
constexpr Port kCsPort = Port::A;
constexpr int kCsPin = 4;  // PA4: SPI1 chip select
constexpr Port kChipPort = Port::F;
constexpr int kResetPin = 6;     // PF6: chip NRESET
constexpr int kFirstDioPin = 0;  // PF0..PF5: DIO0..DIO5

struct TracedPin {
  Port port;
  int pin;
  const char* name;
  unsigned group;  // VcdGroup
};

// The pins of the VCD waveform, in display order.
constexpr TracedPin kTracedPins[] = {
    {Port::A, 0, "PA0_DBG_TX", kVcdPins}, {Port::A, 1, "PA1_DBG_RX", kVcdPins},
    {Port::F, 7, "PF7_TXEN", kVcdPins},   {Port::F, 8, "PF8_RXEN", kVcdPins},
    {Port::F, 6, "PF6_RESET", kVcdPins},  {Port::F, 0, "PF0_DIO0", kVcdDio},
    {Port::F, 1, "PF1_DIO1", kVcdDio},    {Port::F, 2, "PF2_DIO2", kVcdDio},
    {Port::F, 3, "PF3_DIO3", kVcdDio},    {Port::F, 4, "PF4_DIO4", kVcdDio},
    {Port::F, 5, "PF5_DIO5", kVcdDio},    {Port::A, 4, "PA4_NSS", kVcdSpi},
};

// The bus lines, after the pins: drawn from the bytes and characters the
// peripherals shift, as a logic analyser on the pins would see them.
constexpr int kSckLine = static_cast<int>(std::size(kTracedPins));
constexpr int kMisoLine = kSckLine + 1;
constexpr int kMosiLine = kSckLine + 2;
constexpr int kTxLine = kSckLine + 3;
constexpr const char* kBusLineNames[] = {"PA5_SPI1_SCK", "PA6_SPI1_MISO", "PA7_SPI1_MOSI",
                                         "PA9_USART1_TX"};
constexpr unsigned kBusLineGroups[] = {kVcdSpi, kVcdSpi, kVcdSpi, kVcdUart};
// The radio state lines, by RadioState (0, off, has none).
constexpr const char* kRadioStateLines[] = {"",
                                            "RADIO_SLEEP",
                                            "RADIO_STANDBY",
                                            "RADIO_SYNTH",
                                            "RADIO_RECEIVE",
                                            "RADIO_TRANSMIT",
                                            "RADIO_CARRIER",
                                            "RADIO_CAD"};
constexpr int kRadioStateLine = kSckLine + static_cast<int>(std::size(kBusLineNames));

std::string format_time(Time t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu.%09llu", static_cast<unsigned long long>(t / kSec),
                static_cast<unsigned long long>(t % kSec));
  return buf;
}

}  // namespace

Hardware::Hardware(Scheduler& scheduler, Channel& channel, const BoardOptions& options)
    : sched_(scheduler),
      options_(options),
      chip_(std::make_unique<Sx1276>(scheduler, channel, options.seed * 0x9E3779B97F4A7C15ull + 1)),
      mcu_(std::make_unique<Mcu>(scheduler)),
      wire_noise_(options.seed * 0xD1B54A32D192ED03ull + 7) {
  chip_->set_reset_line(true);
  chip_->set_present(options_.chip_present);
  chip_->on_dio_change([this](int line, bool high) {
    const bool connected = options_.chip_present && !((dio_open_ >> line) & 1u);
    mcu_->drive_pin(kChipPort, kFirstDioPin + line, connected, high);
  });
  // The trace shows the frames as the chip saw them, decoded with register names.
  chip_->on_frame([this](const SpiFrame& frame) {
    if (spi_trace_ == nullptr) return;
    std::fprintf(spi_trace_, "%s %s\n", format_time(frame.start).c_str(),
                 Sx1276::decode(frame).c_str());
  });
  wire_mcu();
}

void Hardware::wire_mcu() {
  Mcu& mcu = *mcu_;
  const unsigned generation = generation_;
  mcu.rcc().set_crystal_starts(options_.crystal_starts);
  mcu.rcc().set_pll_locks(options_.pll_locks);

  // The chip's NRESET has its own pull-up and the chip-select line a board
  // pull-up: both read high while the MCU pin is not an output.
  mcu.drive_pin(kChipPort, kResetPin, true, true);
  mcu.drive_pin(kCsPort, kCsPin, true, true);
  mcu.attach_spi_device(&spi_wires_, kCsPort, kCsPin);
  drive_dio_lines();

  mcu.on_pin_change([this, generation](const PinChange& change) {
    if (generation != generation_) return;  // an MCU of an earlier power cycle
    if (change.port == kChipPort && change.pin == kResetPin) chip_->set_reset_line(change.level);
    if (!vcd_.is_open()) return;
    if (change.port == kCsPort && change.pin == kCsPin && !change.level) {
      // SCK took CPOL's level when CR1 was written, which is not seen here:
      // it is drawn at the latest just before the select, so that a decoder
      // does not take it for a clock edge of the frame.
      idle_spi_clock(change.time > 0 ? change.time - 1 : 0);
    }
    for (int s = 0; s < static_cast<int>(std::size(kTracedPins)); ++s) {
      if (kTracedPins[s].port == change.port && kTracedPins[s].pin == change.pin) {
        vcd_.change(change.time, s, change.level);
      }
    }
  });

  mcu.on_console_byte([this, generation](char c, Time t) {
    if (generation != generation_) return;
    if (vcd_.is_open()) trace_usart_char(static_cast<std::uint8_t>(c), t);
    console_bytes_.notify(c, t);
    console_lines_.add(c, t);
  });
}

void Hardware::power_cycle() {
  // The console goes on as a terminal shows it: a line left unfinished
  // continues with the new MCU's first bytes.
  ++generation_;
  mcu_->attach_spi_device(nullptr, kCsPort, kCsPin);
  retired_mcus_.push_back(std::move(mcu_));
  mcu_ = std::make_unique<Mcu>(sched_);
  // The chip loses its supply with the board and starts again from power-on.
  chip_->set_present(false);
  chip_->set_reset_line(true);
  chip_->set_present(options_.chip_present);
  wire_mcu();
}

void Hardware::system_reset() {
  mcu_->system_reset();
  // The reset pulse reaches the chip; afterwards its reset line follows
  // PF6, floating (low) until the firmware drives it again.
  chip_->set_reset_line(false);
  chip_->set_reset_line(mcu_->level(kChipPort, kResetPin));
}

Hardware::~Hardware() { close_traces(); }

void Hardware::drive_dio_lines() {
  for (int line = 0; line < Sx1276::kDioLines; ++line) {
    const bool connected = options_.chip_present && !((dio_open_ >> line) & 1u);
    mcu_->drive_pin(kChipPort, kFirstDioPin + line, connected, chip_->dio(line));
  }
}

void Hardware::set_dio_open(int line, bool open) {
  const auto bit = static_cast<std::uint8_t>(1u << line);
  dio_open_ = open ? (dio_open_ | bit) : (dio_open_ & ~bit);
  drive_dio_lines();
}

void Hardware::SpiWires::select() { board_.chip_->select(); }

void Hardware::SpiWires::deselect() { board_.chip_->deselect(); }

std::uint8_t Hardware::SpiWires::transfer(std::uint8_t mosi) {
  std::uint8_t miso = board_.chip_->transfer(mosi);
  if (board_.miso_stuck_) miso = *board_.miso_stuck_ ? 0xFF : 0x00;
  if (board_.spi_bit_error_rate_ > 0.0) {
    std::bernoulli_distribution flip(board_.spi_bit_error_rate_);
    for (int bit = 0; bit < 8; ++bit) {
      if (flip(board_.wire_noise_)) miso = static_cast<std::uint8_t>(miso ^ (1u << bit));
    }
  }
  if (board_.vcd_.is_open()) board_.trace_spi_byte(mosi, miso);
  return miso;
}

void Hardware::idle_spi_clock(Time t) {
  const std::uint32_t cr1 = mcu_->peek32(Spi::kBase + Spi::CR1);
  vcd_.change(t, kSckLine, (cr1 & Spi::CR1_CPOL) != 0);
}

void Hardware::trace_spi_byte(std::uint8_t mosi, std::uint8_t miso) {
  // The byte's time holds 16 clock edges (8 clock periods); the last one
  // ends it with SCK back at its idle level.
  const Time start = sched_.now();
  const Time length = mcu_->spi1().byte_time();
  const std::uint32_t cr1 = mcu_->peek32(Spi::kBase + Spi::CR1);
  const bool idle = (cr1 & Spi::CR1_CPOL) != 0;
  const bool second_edge = (cr1 & Spi::CR1_CPHA) != 0;
  const bool lsb_first = (cr1 & Spi::CR1_LSBFIRST) != 0;
  const auto edge = [&](int n) { return start + (static_cast<Time>(n) * length + 8) / 16; };
  idle_spi_clock(start);
  for (int i = 0; i < 8; ++i) {
    // CPHA 0: each bit is on the lines before its first (sampling) edge,
    // the next one follows on the second; CPHA 1: each bit goes out on the
    // first edge and is sampled on the second.
    const int bit = lsb_first ? i : 7 - i;
    const Time at = edge(second_edge ? 2 * i + 1 : 2 * i);
    vcd_.schedule(at, kMosiLine, (mosi >> bit) & 1u);
    vcd_.schedule(at, kMisoLine, (miso >> bit) & 1u);
  }
  for (int n = 1; n <= 16; ++n) vcd_.schedule(edge(n), kSckLine, (n % 2 == 1) != idle);
}

void Hardware::trace_usart_char(std::uint8_t c, Time start) {
  // A start bit (low), the data bits LSB first (8, or 9 with M; with PCE
  // the last of them is the parity bit, even or odd by PS), then the line
  // stays high through the stop bits until the next start bit.
  constexpr std::uint32_t kCr1Ps = 1u << 9, kCr1Pce = 1u << 10;
  vcd_.advance(start);
  const std::uint32_t cr1 = mcu_->peek32(Usart::kBase + Usart::CR1);
  const std::uint64_t pclk = mcu_->rcc().pclk2_hz();
  if (pclk == 0) return;
  const std::uint64_t brr = std::max<std::uint32_t>(mcu_->usart1().brr(), 16);
  const auto bit_start = [&](int n) {
    return start + (static_cast<std::uint64_t>(n) * brr * kSec + pclk / 2) / pclk;
  };
  const int data_bits = (cr1 & Usart::CR1_M) ? 9 : 8;
  std::uint32_t data = c;
  if (cr1 & kCr1Pce) {
    const std::uint32_t payload = data & ((1u << (data_bits - 1)) - 1u);
    const bool odd = (cr1 & kCr1Ps) != 0;
    const bool parity = (std::popcount(payload) % 2 == 1) != odd;
    data = payload | (parity ? 1u << (data_bits - 1) : 0u);
  }
  vcd_.schedule(start, kTxLine, false);
  for (int i = 0; i < data_bits; ++i) vcd_.schedule(bit_start(1 + i), kTxLine, (data >> i) & 1u);
  vcd_.schedule(bit_start(1 + data_bits), kTxLine, true);
  vcd_.extend(start + mcu_->usart1().char_time());
}

void Hardware::apply(const BoardOptions& options) {
  const std::uint64_t seed = options_.seed;
  options_ = options;
  options_.seed = seed;
  mcu_->rcc().set_crystal_starts(options.crystal_starts);
  mcu_->rcc().set_pll_locks(options.pll_locks);
  chip_->set_present(options.chip_present);
  drive_dio_lines();
}

bool Hardware::open_vcd(const std::string& path, const VcdSelection& window) {
  std::vector<std::string> names;
  std::vector<bool> levels;
  VcdWriter::Window selection{window.from, window.until, {}};
  for (const TracedPin& p : kTracedPins) {
    names.push_back(p.name);
    levels.push_back(mcu_->level(p.port, p.pin));
    selection.selected.push_back((p.group & window.groups) != 0);
  }
  for (unsigned group : kBusLineGroups) selection.selected.push_back((group & window.groups) != 0);
  // SCK at its idle level, the data lines low, TX idle high (the receiver
  // holds it up while PA9 is still an input).
  const bool sck_idle = (mcu_->peek32(Spi::kBase + Spi::CR1) & Spi::CR1_CPOL) != 0;
  for (const char* name : kBusLineNames) names.push_back(name);
  levels.insert(levels.end(), {sck_idle, false, false, true});
  // The chip's radio state, one line per state that is high while the chip
  // is in it (all low: off, in reset or powering up).
  const auto state = static_cast<std::size_t>(chip_->radio_state());
  for (std::size_t s = 1; s < std::size(kRadioStateLines); ++s) {
    names.push_back(kRadioStateLines[s]);
    levels.push_back(s == state);
    selection.selected.push_back((kVcdRadio & window.groups) != 0);
  }
  if (!vcd_.open(path, names, levels, sched_.now(), selection)) return false;
  if (!radio_state_traced_) {
    radio_state_traced_ = true;
    chip_->on_radio_state([this](Time at, RadioState now) {
      for (std::size_t s = 1; s < std::size(kRadioStateLines); ++s) {
        vcd_.change(at, kRadioStateLine + static_cast<int>(s) - 1,
                    s == static_cast<std::size_t>(now));
      }
    });
  }
  return true;
}

bool Hardware::open_spi_trace(const std::string& path) {
  if (spi_trace_ != nullptr) std::fclose(spi_trace_);
  spi_trace_ = std::fopen(path.c_str(), "w");
  return spi_trace_ != nullptr;
}

void Hardware::flush_traces() {
  vcd_.advance(sched_.now());
  vcd_.flush();
  if (spi_trace_ != nullptr && (std::fflush(spi_trace_) != 0 || std::ferror(spi_trace_) != 0)) {
    spi_trace_failed_ = true;
  }
}

bool Hardware::traces_failed() const { return vcd_.failed() || spi_trace_failed_; }

void Hardware::close_traces() {
  vcd_.close(sched_.now());
  if (spi_trace_ != nullptr) {
    if (std::ferror(spi_trace_) != 0) spi_trace_failed_ = true;
    if (std::fclose(spi_trace_) != 0) spi_trace_failed_ = true;
  }
  spi_trace_ = nullptr;
}

}  // namespace sim
