// Recorders for the tests that ask for one: the models publish what happens
// (pin changes, SPI frames, console bytes, transmissions) and keep nothing;
// a probe attached before the run keeps it for the test, and detaches when
// it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channel.h"
#include "console_lines.h"
#include "hardware.h"
#include "mcu.h"
#include "observers.h"
#include "sx1276_model.h"

namespace probes {

// The console: every byte with its time, and the same as lines (the line
// still being written included as it stands), from USART1 of one MCU or
// from a board, whose console goes on across power cycles.
class Console {
 public:
  explicit Console(sim::Hardware& board)
      : subscription_(board.watch_console_bytes([this](char c, sim::Time t) { add(c, t); })) {}
  explicit Console(sim::Mcu& mcu)
      : subscription_(mcu.watch_console([this](char c, sim::Time t) { add(c, t); })) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  const std::string& text() const { return text_; }
  const std::vector<sim::Time>& times() const { return times_; }
  std::vector<sim::ConsoleLine> lines() const {
    std::vector<sim::ConsoleLine> all = lines_;
    if (!assembler_.unfinished().text.empty()) all.push_back(assembler_.unfinished());
    return all;
  }

 private:
  void add(char c, sim::Time t) {
    text_.push_back(c);
    times_.push_back(t);
    assembler_.add(c, t);
  }
  std::string text_;
  std::vector<sim::Time> times_;
  std::vector<sim::ConsoleLine> lines_;
  sim::ConsoleLineAssembler assembler_;
  sim::Subscription lines_subscription_ = assembler_.watch_lines(
      [this](const sim::ConsoleLine& line) { lines_.push_back(line); });
  sim::Subscription subscription_;
};

// Everything one source publishes, in order. `watch` attaches a listener
// to the source and returns its subscription.
template <class Item>
class Recording {
 public:
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  const std::vector<Item>& all() const { return items_; }
  void clear() { items_.clear(); }

 protected:
  template <class Watch>
  explicit Recording(Watch watch)
      : subscription_(watch([this](const Item& item) { items_.push_back(item); })) {}

 private:
  std::vector<Item> items_;
  sim::Subscription subscription_;
};

// Every level change of the MCU's pins.
class Pins : public Recording<sim::PinChange> {
 public:
  explicit Pins(sim::Mcu& mcu)
      : Recording([&mcu](auto listener) { return mcu.watch_pins(std::move(listener)); }) {}

  std::vector<sim::PinChange> of(sim::Port port, int pin) const {
    std::vector<sim::PinChange> out;
    for (const sim::PinChange& c : all()) {
      if (c.port == port && c.pin == pin) out.push_back(c);
    }
    return out;
  }
};

// SPI1's completed chip-select frames, as the MCU saw them.
class BusFrames : public Recording<sim::BusFrame> {
 public:
  explicit BusFrames(sim::Mcu& mcu)
      : Recording([&mcu](auto listener) { return mcu.spi1().watch_frames(std::move(listener)); }) {}
};

// The chip's SPI frames, as the chip saw them.
class ChipFrames : public Recording<sim::SpiFrame> {
 public:
  explicit ChipFrames(sim::Sx1276& chip)
      : Recording([&chip](auto listener) { return chip.watch_frames(std::move(listener)); }) {}
};

// Every transmission that began on a channel, in start order, as the
// channel's records (which change while a transmission is on the air).
class Air {
 public:
  explicit Air(sim::Channel& channel)
      : channel_(channel),
        subscription_(channel.watch_transmissions([this](const sim::Transmission& t, bool ended) {
          if (ended) return;
          if (auto record = channel_.find(t.id)) sent_.push_back(std::move(record));
        })) {}
  Air(const Air&) = delete;
  Air& operator=(const Air&) = delete;

  const std::vector<std::shared_ptr<const sim::Transmission>>& all() const { return sent_; }
  // The transmission with this id (null if it has not begun).
  std::shared_ptr<const sim::Transmission> by_id(std::uint64_t id) const {
    for (const auto& t : sent_) {
      if (t->id == id) return t;
    }
    return nullptr;
  }
  // One node's transmissions, as they stand now.
  std::vector<sim::Transmission> of(int node) const {
    std::vector<sim::Transmission> out;
    for (const auto& t : sent_) {
      if (t->source == node) out.push_back(*t);
    }
    return out;
  }

 private:
  sim::Channel& channel_;
  std::vector<std::shared_ptr<const sim::Transmission>> sent_;
  sim::Subscription subscription_;
};

}  // namespace probes
