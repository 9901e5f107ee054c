/*
 * Keeps one lazily built board for the whole process and forwards calls to its parts. Options can
 * be set first; the first call that needs a model builds scheduler, channel, hardware and core
 * together, while the const queries answer with defaults until then. Firmware is then either
 * started on the core and moved on by run_until(), or called directly by a test that lets time
 * pass with advance(). Both ways flush the traces before they return.
 */
#include "native_board.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "board_factory.h"
#include "channel.h"
#include "mcu.h"
#include "native_core.h"

namespace sim {

// ---------------------------------------------------------------- local definitions

namespace {
// Entry 0 of a Cortex-M vector table is the initial stack pointer; entry 1 is the reset handler.
constexpr int kResetVector = 1;
}  // namespace

struct NativeBoard::Impl {
  BoardOptions options;
  bool built = false;
  BoardParts parts;  // a scheduler and a channel of the board's own
  // These three point into `parts` and stay null until build_board() has run, so `built` is
  // checked before they are used.
  Scheduler* scheduler = nullptr;
  Channel* channel = nullptr;
  Hardware* hardware = nullptr;
  std::unique_ptr<NativeCore> core;
  bool booted = false;
};

NativeBoard& NativeBoard::instance() {
  static NativeBoard board;
  return board;
}

// The Impl is never deleted, so ~Hardware does not run at exit and the destructor has to close the
// traces itself.
NativeBoard::NativeBoard() : impl_(new Impl) {}

NativeBoard::~NativeBoard() {
  // Process exit: the firmware's coroutine may still be suspended, so the
  // models are left alone; only the trace files are completed.
  if (impl_->built) impl_->hardware->close_traces();
}

void NativeBoard::configure(const BoardOptions& options) {
  Impl& b = *impl_;
  if (b.built && options.seed != b.options.seed) {
    std::fprintf(stderr, "vboard: NativeBoard::configure after the board was built: seed ignored\n");
  }
  // The random generators were seeded at construction, so a built board keeps its seed: built with
  // 1 and configured with 5, it still reports 1 while the other options take effect.
  const std::uint64_t seed = b.built ? b.options.seed : options.seed;
  b.options = options;
  b.options.seed = seed;
  if (b.built) b.hardware->apply(b.options);
}

const BoardOptions& NativeBoard::options() const { return impl_->options; }

Scheduler& NativeBoard::scheduler() {
  if (!impl_->built) build_board();
  return *impl_->scheduler;
}

Mcu& NativeBoard::mcu() {
  if (!impl_->built) build_board();
  return impl_->hardware->mcu();
}

NativeCore& NativeBoard::core() {
  if (!impl_->built) build_board();
  return *impl_->core;
}

Sx1276& NativeBoard::chip() {
  if (!impl_->built) build_board();
  return impl_->hardware->chip();
}

Channel& NativeBoard::channel() {
  if (!impl_->built) build_board();
  return *impl_->channel;
}

Hardware& NativeBoard::hardware() {
  if (!impl_->built) build_board();
  return *impl_->hardware;
}

// Does not build the board: before first use the time is 0.
Time NativeBoard::now() const { return impl_->built ? impl_->scheduler->now() : 0; }

void NativeBoard::build_board() {
  Impl& b = *impl_;
  b.built = true;
  // The qualifier is needed: inside the class the plain name finds the member function. The
  // default site gives the board its own scheduler and channel.
  b.parts = sim::build_board(b.options);
  b.scheduler = b.parts.scheduler;
  b.channel = b.parts.channel;
  b.hardware = b.parts.hardware.get();
  // The core is tied to the MCU of this moment, which Hardware::power_cycle() would replace.
  b.core = std::make_unique<NativeCore>(b.hardware->mcu());
  NativeCore::set_current(b.core.get());
  if (const NativeFirmware* firmware = native_firmware()) {
    b.core->set_vectors(firmware->vectors, firmware->count, firmware->default_handler);
  }
}

// ---------------------------------------------------------------- running

void NativeBoard::boot() {
  const NativeFirmware* firmware = native_firmware();
  // The count is tested before entry 1 is read, so a shorter table is not read past its end.
  if (firmware == nullptr || firmware->count <= kResetVector ||
      firmware->vectors[kResetVector] == nullptr) {
    std::fprintf(stderr, "vboard: boot() without a firmware vector table linked in\n");
    std::abort();
  }
  const NativeCore::Handler reset = firmware->vectors[kResetVector];
  start([reset] { reset(); });
}

void NativeBoard::start(std::function<void()> entry) {
  Impl& b = *impl_;
  if (!b.built) build_board();
  // Never cleared again: from here on advance() runs the firmware instead of idling the core.
  b.booted = true;
  b.core->start(std::move(entry));
}

bool NativeBoard::booted() const { return impl_->booted; }

CoreStop NativeBoard::stop(int) const { return impl_->built ? impl_->core->stop() : CoreStop{}; }

CoreState NativeBoard::run_until(Time t) {
  Impl& b = *impl_;
  if (!b.built) build_board();
  const CoreState reason = b.core->run_until(t);
  b.hardware->flush_traces();
  return reason;
}

bool NativeBoard::halted() const { return impl_->built && impl_->core->halted(); }

const std::string& NativeBoard::halt_reason() const {
  // Static because a reference to it is returned.
  static const std::string kNone;
  return impl_->built ? impl_->core->halt_reason() : kNone;
}

void NativeBoard::advance(Time d) {
  Impl& b = *impl_;
  if (!b.built) build_board();
  if (b.booted) {
    run_for(d);
    return;
  }
  b.core->idle_until(b.scheduler->now() + d);
  b.hardware->flush_traces();
}

// ---------------------------------------------------------------- console and traces

void NativeBoard::on_console_line(std::function<void(const ConsoleLine&)> listener) {
  hardware().on_console_line(std::move(listener));
}

bool NativeBoard::open_vcd(const std::string& path, const VcdSelection& window) {
  return hardware().open_vcd(path, window);
}

bool NativeBoard::open_spi_trace(const std::string& path) { return hardware().open_spi_trace(path); }

}  // namespace sim
