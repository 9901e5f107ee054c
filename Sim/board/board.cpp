/*
 * Builds one set of models on first use, wires them together with callbacks, and runs firmware or
 * test code against them in virtual time. Pin changes flow from the MCU to the chip's reset line
 * and the waveform, and DIO changes flow back from the chip to MCU pins. Console bytes are
 * gathered into lines for listeners, and SPI frames go to a trace file. The state sits in one
 * Impl, whose built flag decides whether a call creates the models or answers with a default. The
 * seed must be set before that first use.
 */
#include "board.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "channel.h"
#include "mcu.h"
#include "native_core.h"
#include "sx1276.h"
#include "vcd.h"

namespace sim {

// ---------------------------------------------------------------- local definitions

namespace {

// The board's wiring.
constexpr Port kCsPort = Port::A;
constexpr int kCsPin = 4;  // PA4: SPI1 chip select
constexpr Port kChipPort = Port::F;
constexpr int kResetPin = 6;  // PF6: chip NRESET
constexpr int kFirstDioPin = 0;  // PF0..PF5: DIO0..DIO5
// Entry 0 of a Cortex-M vector table holds the initial stack pointer, so the reset handler is
// entry 1.
constexpr int kResetVector = 1;

// A pin's position in kTracedPins is its signal index in the VCD file: open_vcd declares the names
// in that order and the pin-change callback reports by it.
struct TracedPin {
  Port port;
  int pin;
  const char* name;
};

// The pins of the VCD waveform, in display order.
constexpr TracedPin kTracedPins[] = {
    {Port::A, 0, "PA0_DBG_TX"}, {Port::A, 1, "PA1_DBG_RX"}, {Port::F, 7, "PF7_TXEN"},
    {Port::F, 8, "PF8_RXEN"},   {Port::F, 6, "PF6_RESET"},  {Port::F, 0, "PF0_DIO0"},
    {Port::F, 1, "PF1_DIO1"},   {Port::F, 2, "PF2_DIO2"},   {Port::F, 3, "PF3_DIO3"},
    {Port::F, 4, "PF4_DIO4"},   {Port::F, 5, "PF5_DIO5"},   {Port::A, 4, "PA4_NSS"},
};

// Time counts nanoseconds, so the remainder is padded to nine digits: 1500000 becomes
// "0.001500000".
std::string format_time(Time t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu.%09llu", static_cast<unsigned long long>(t / kSec),
                static_cast<unsigned long long>(t % kSec));
  return buf;
}

}  // namespace

// The models stay null until build_board runs, and each is constructed from references to ones
// declared above it.
struct Board::Impl {
  BoardOptions options;
  bool built = false;
  std::unique_ptr<Scheduler> scheduler;
  std::unique_ptr<Channel> channel;
  std::unique_ptr<Sx1276> chip;
  std::unique_ptr<Mcu> mcu;
  std::unique_ptr<NativeCore> core;
  bool booted = false;

  std::string line;  // console line being assembled
  Time line_start = 0;
  std::vector<std::function<void(const ConsoleLine&)>> line_listeners;

  VcdWriter vcd;
  std::FILE* spi_trace = nullptr;
};

Board& Board::instance() {
  static Board board;
  return board;
}

Board::Board() : impl_(new Impl) {}

Board::~Board() {
  // Process exit: the firmware's coroutine may still be suspended, so the
  // models are left alone; only the trace files are completed.
  impl_->vcd.close();
  if (impl_->spi_trace != nullptr) std::fclose(impl_->spi_trace);
  impl_->spi_trace = nullptr;
}

// Before the build this only stores the options. Afterwards the crystal, PLL and chip-present
// settings are passed on at once, while the seed keeps its old value because the models were
// already seeded with it.
void Board::configure(const BoardOptions& options) {
  Impl& b = *impl_;
  if (b.built && options.seed != b.options.seed) {
    std::fprintf(stderr, "vboard: Board::configure after the board was built: seed ignored\n");
  }
  const std::uint64_t seed = b.built ? b.options.seed : options.seed;
  b.options = options;
  b.options.seed = seed;
  if (!b.built) return;
  b.mcu->rcc().set_crystal_starts(options.crystal_starts);
  b.mcu->rcc().set_pll_locks(options.pll_locks);
  b.chip->set_present(options.chip_present);
  for (int line = 0; line < Sx1276::kDioLines; ++line) {
    b.mcu->drive_pin(kChipPort, kFirstDioPin + line, options.chip_present, b.chip->dio(line));
  }
}

const BoardOptions& Board::options() const { return impl_->options; }

Scheduler& Board::scheduler() {
  if (!impl_->built) build_board();
  return *impl_->scheduler;
}

Mcu& Board::mcu() {
  if (!impl_->built) build_board();
  return *impl_->mcu;
}

NativeCore& Board::core() {
  if (!impl_->built) build_board();
  return *impl_->core;
}

Sx1276& Board::chip() {
  if (!impl_->built) build_board();
  return *impl_->chip;
}

Channel& Board::channel() {
  if (!impl_->built) build_board();
  return *impl_->channel;
}

Time Board::now() const { return impl_->built ? impl_->scheduler->now() : 0; }

void Board::build_board() {
  Impl& b = *impl_;
  // Set first so that an accessor called during the build cannot start a second one.
  b.built = true;
  const std::uint64_t seed = b.options.seed;
  b.scheduler = std::make_unique<Scheduler>();
  b.channel = std::make_unique<Channel>(*b.scheduler, seed);
  // The multiplier is odd and the arithmetic wraps modulo 2^64, so different board seeds give
  // different chip seeds; seed 0 gives 1.
  b.chip = std::make_unique<Sx1276>(*b.scheduler, *b.channel, seed * 0x9E3779B97F4A7C15ull + 1);
  b.mcu = std::make_unique<Mcu>(*b.scheduler);
  b.core = std::make_unique<NativeCore>(*b.mcu);
  Mcu& mcu = *b.mcu;
  Sx1276& chip = *b.chip;
  NativeCore::set_current(b.core.get());
  if (const NativeFirmware* firmware = native_firmware()) {
    b.core->set_vectors(firmware->vectors, firmware->count, firmware->default_handler);
  }
  mcu.rcc().set_crystal_starts(b.options.crystal_starts);
  mcu.rcc().set_pll_locks(b.options.pll_locks);

  // The chip's NRESET has its own pull-up and the chip-select line a board
  // pull-up: both read high while the MCU pin is not an output.
  mcu.drive_pin(kChipPort, kResetPin, true, true);
  mcu.drive_pin(kCsPort, kCsPin, true, true);
  mcu.attach_spi_device(&chip, kCsPort, kCsPin);
  // The pin-change callback is registered further down, so the chip is told its initial reset
  // level directly.
  chip.set_reset_line(true);

  chip.set_present(b.options.chip_present);
  for (int line = 0; line < Sx1276::kDioLines; ++line) {
    mcu.drive_pin(kChipPort, kFirstDioPin + line, b.options.chip_present, chip.dio(line));
  }
  // The options are read at each change, so a later configure also governs future DIO edges.
  chip.on_dio_change([this](int line, bool high) {
    impl_->mcu->drive_pin(kChipPort, kFirstDioPin + line, impl_->options.chip_present, high);
  });

  mcu.on_pin_change([this](const PinChange& change) {
    Impl& i = *impl_;
    if (change.port == kChipPort && change.pin == kResetPin) i.chip->set_reset_line(change.level);
    if (i.vcd.is_open()) {
      for (int s = 0; s < static_cast<int>(std::size(kTracedPins)); ++s) {
        if (kTracedPins[s].port == change.port && kTracedPins[s].pin == change.pin) {
          i.vcd.change(change.time, s, change.level);
        }
      }
    }
  });

  mcu.on_console_byte([this](char c, Time t) {
    Impl& i = *impl_;
    if (i.line.empty()) i.line_start = t;
    i.line.push_back(c);
    if (c == '\n') {
      // A moved-from string has unspecified contents. The clear makes it empty again, which the
      // next byte relies on to record a new line_start.
      const ConsoleLine line{i.line_start, std::move(i.line)};
      i.line.clear();
      for (const auto& listener : i.line_listeners) listener(line);
    }
  });

  // The trace shows the frames as the chip saw them, decoded with register names.
  chip.on_frame([this](const SpiFrame& frame) {
    Impl& i = *impl_;
    if (i.spi_trace == nullptr) return;
    std::fprintf(i.spi_trace, "%s %s\n", format_time(frame.start).c_str(),
                 Sx1276::decode(frame).c_str());
  });
}

// ---------------------------------------------------------------- running

void Board::boot() {
  const NativeFirmware* firmware = native_firmware();
  if (firmware == nullptr || firmware->count <= kResetVector ||
      firmware->vectors[kResetVector] == nullptr) {
    std::fprintf(stderr, "vboard: boot() without a firmware vector table linked in\n");
    std::abort();
  }
  const NativeCore::Handler reset = firmware->vectors[kResetVector];
  start([reset] { reset(); });
}

void Board::start(std::function<void()> entry) {
  Impl& b = *impl_;
  if (!b.built) build_board();
  b.booted = true;
  b.core->start(std::move(entry));
}

bool Board::booted() const { return impl_->booted; }

// Flushing after each run lets the trace files be read while the firmware is suspended.
StopReason Board::run_until(Time t) {
  Impl& b = *impl_;
  if (!b.built) build_board();
  const StopReason reason = b.core->run_until(t);
  b.vcd.flush();
  if (b.spi_trace != nullptr) std::fflush(b.spi_trace);
  return reason;
}

bool Board::halted() const { return impl_->built && impl_->core->halted(); }

const std::string& Board::halt_reason() const {
  static const std::string kNone;
  return impl_->built ? impl_->core->halt_reason() : kNone;
}

// After a boot the firmware itself runs for the interval; otherwise the core idles, as no
// coroutine was started.
void Board::advance(Time d) {
  Impl& b = *impl_;
  if (!b.built) build_board();
  if (b.booted) {
    run_for(d);
    return;
  }
  b.core->idle_until(b.mcu->now() + d);
  b.vcd.flush();
  if (b.spi_trace != nullptr) std::fflush(b.spi_trace);
}

// ---------------------------------------------------------------- console and traces

const std::string& Board::console() const {
  static const std::string kEmpty;
  return impl_->built ? impl_->mcu->console() : kEmpty;
}

// Splits the whole console text after each '\n' and takes the time of each line's first character.
// For "ab\r\ncd" the first pass finds '\n' at 3 and takes characters 0 to 3; the second finds none
// and returns "cd" as an unfinished line, which line listeners would not have seen yet.
std::vector<ConsoleLine> Board::console_lines() const {
  std::vector<ConsoleLine> lines;
  if (!impl_->built) return lines;
  const std::string& text = impl_->mcu->console();
  const std::vector<Time>& times = impl_->mcu->console_times();
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(ConsoleLine{times[begin], text.substr(begin, end - begin)});
    begin = end;
  }
  return lines;
}

void Board::on_console_line(std::function<void(const ConsoleLine&)> listener) {
  impl_->line_listeners.push_back(std::move(listener));
}

bool Board::open_vcd(const std::string& path) {
  // mcu() builds the board if needed, so the initial levels are those of the wired pins.
  Mcu& m = mcu();
  std::vector<std::string> names;
  std::vector<bool> levels;
  for (const TracedPin& p : kTracedPins) {
    names.push_back(p.name);
    levels.push_back(m.level(p.port, p.pin));
  }
  return impl_->vcd.open(path, names, levels, now());
}

// A new trace replaces the previous one; if opening fails the pointer is null and frames go
// untraced.
bool Board::open_spi_trace(const std::string& path) {
  if (impl_->spi_trace != nullptr) std::fclose(impl_->spi_trace);
  impl_->spi_trace = std::fopen(path.c_str(), "w");
  return impl_->spi_trace != nullptr;
}

}  // namespace sim
