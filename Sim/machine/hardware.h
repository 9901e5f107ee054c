// One radio test board's hardware: the STM32F103xE, the SX1276 and the
// wiring between them as on the real board (SPI1 with PA4 as chip select to
// the chip, PF6 to its reset, its DIO0..DIO5 to PF0..PF5), plus what a bench
// makes of it: the console (USART1) as bytes and lines handed to whoever
// listens, the pin levels as a VCD waveform and the decoded SPI trace. It
// records nothing else: a user that wants the console kept keeps it. No core: whichever core runs the
// firmware drives the MCU. Several boards share one channel, each on its
// own scheduler or all on one (Sim/machine/testbed.h takes the first way).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "console_lines.h"
#include "observers.h"
#include "scheduler.h"
#include "spi_device.h"
#include "vcd.h"

namespace sim {

class Mcu;
class Sx1276;
class Channel;

struct BoardOptions {
  bool crystal_starts = true;  // false: the HSE never becomes ready
  bool pll_locks = true;       // false: the PLL never locks
  bool chip_present = true;    // false: nothing answers on SPI, DIO lines stay low
  std::uint64_t seed = 1;      // every random choice of the board derives from it
};

// Groups of the waveform's signals, for a selection of them.
enum VcdGroup : unsigned {
  kVcdSpi = 1u << 0,   // PA4 NSS, PA5 SCK, PA6 MISO, PA7 MOSI
  kVcdUart = 1u << 1,  // PA9 USART1 TX
  kVcdDio = 1u << 2,   // PF0..PF5 DIO0..DIO5
  kVcdPins = 1u << 3,  // the debug lines PA0/PA1, TXEN PF7, RXEN PF8, reset PF6
  kVcdRadio = 1u << 4, // the chip's radio state, RADIO_SLEEP ... RADIO_CAD
  kVcdAll = 0x1Fu,
};

// The stretch of virtual time and the groups a waveform file holds.
struct VcdSelection {
  Time from = 0;
  Time until = kNever;
  unsigned groups = kVcdAll;
};

class Hardware {
 public:
  Hardware(Scheduler& scheduler, Channel& channel, const BoardOptions& options);
  ~Hardware();
  Hardware(const Hardware&) = delete;
  Hardware& operator=(const Hardware&) = delete;

  Mcu& mcu() { return *mcu_; }
  // One-shot actions on the board's time (faults set at a time), owned here.
  EventSet& stimuli() { return stimuli_; }
  Sx1276& chip() { return *chip_; }
  const BoardOptions& options() const { return options_; }
  // Fault settings changed during a run (the random seed stays).
  void apply(const BoardOptions& options);
  // A power-on reset of the whole board, as when its supply is switched
  // off and on: a new MCU (every peripheral at its reset state, pins
  // floating, RAM to be loaded by the core that runs it) and the chip
  // through its own power-on reset. Time goes on; the wiring faults, the
  // console so far and the trace files stay. Whatever the old MCU still had
  // scheduled runs on it, cut off from the board. mcu() changes: a core of
  // the old one must be gone first.
  void power_cycle();
  // A system reset (the firmware's SYSRESETREQ): the MCU's blocks back to
  // their reset values in place (Mcu::system_reset) and the board's reset
  // line pulsed, so the chip restarts too. The console and traces go on.
  void system_reset();

  // Faults of the wiring, from now on. The MISO line stuck at a level: every
  // bit the MCU reads is that level (nullopt: the line works again).
  void set_miso_stuck(std::optional<bool> high) { miso_stuck_ = high; }
  // Bit errors on MISO, each bit flipped with this probability (from the random seed).
  void set_spi_bit_error_rate(double rate) { spi_bit_error_rate_ = rate; }
  // A DIO line (0..5) that no longer reaches its MCU pin: the pin's pull decides.
  void set_dio_open(int line, bool open);

  // Console, across power cycles as a terminal sees it: each byte USART1
  // starts to shift out with its time, and the same as whole lines (after
  // their "\n"); for the board's life, or until the Subscription goes.
  void on_console_byte(std::function<void(char, Time)> listener) {
    console_bytes_.add(std::move(listener));
  }
  Subscription watch_console_bytes(std::function<void(char, Time)> listener) {
    return console_bytes_.attach(std::move(listener));
  }
  void on_console_line(std::function<void(const ConsoleLine&)> listener) {
    console_lines_.on_line(std::move(listener));
  }
  Subscription watch_console_lines(std::function<void(const ConsoleLine&)> listener) {
    return console_lines_.watch_lines(std::move(listener));
  }
  // The console line still being written (empty text when none).
  const ConsoleLine& unfinished_console_line() const { return console_lines_.unfinished(); }

  // Traces, written as the run goes; flush_traces() completes what was
  // written so far. False if the file cannot be opened.
  // Pin levels as a VCD waveform (timescale 1 ns) of the debug lines PA0/PA1,
  // TXEN PF7, RXEN PF8, reset PF6, DIO0..DIO5 PF0..PF5 and chip select PA4,
  // then the bus lines bit by bit: SPI1's SCK PA5, MISO PA6 and MOSI PA7 in
  // the clock polarity, phase and bit order of CR1, and USART1's TX PA9
  // (idle high; start bit, data bits LSB first, stop bits at PCLK2 / BRR),
  // then the chip's radio state, one line per state (RADIO_SLEEP ...).
  // `window` limits the file to a stretch of time and to groups of
  // signals (VcdGroup bits).

  bool open_vcd(const std::string& path, const VcdSelection& window = {});
  // Every SPI frame the chip received, one line each: the virtual time of
  // its select edge in seconds, then the frame decoded with register names.
  bool open_spi_trace(const std::string& path);
  void flush_traces();
  // Completes the trace files, the bits of a byte still shifting included,
  // and closes them.
  void close_traces();
  // True once a write to a trace file failed (its data is lost).
  bool traces_failed() const;

 private:
  // The SPI lines between the MCU and the chip, where the wiring faults act.
  class SpiWires : public SpiDevice {
   public:
    explicit SpiWires(Hardware& board) : board_(board) {}
    void select() override;
    std::uint8_t transfer(std::uint8_t mosi) override;
    void deselect() override;

   private:
    Hardware& board_;
  };

  // Connects the current MCU to the chip, the traces and the console.
  void wire_mcu();
  void drive_dio_lines();
  // The waveform's bus lines, drawn bit by bit from the byte SPI1 exchanges
  // or the character USART1 starts to send (only while the waveform is open).
  void trace_spi_byte(std::uint8_t mosi, std::uint8_t miso);
  void trace_usart_char(std::uint8_t c, Time start);
  // SCK takes the idle level of CR1's CPOL.
  void idle_spi_clock(Time t);

  Scheduler& sched_;
  BoardOptions options_;
  std::unique_ptr<Sx1276> chip_;
  std::unique_ptr<Mcu> mcu_;
  // MCUs of earlier power cycles, kept while events of theirs may be
  // pending; `generation_` tells their listeners that they are cut off.
  std::vector<std::unique_ptr<Mcu>> retired_mcus_;
  unsigned generation_ = 0;
  SpiWires spi_wires_{*this};
  std::optional<bool> miso_stuck_;
  double spi_bit_error_rate_ = 0.0;
  std::mt19937_64 wire_noise_;
  std::uint8_t dio_open_ = 0;  // bit per DIO line
  Observers<char, Time> console_bytes_;
  ConsoleLineAssembler console_lines_;
  VcdWriter vcd_;
  bool radio_state_traced_ = false;
  std::FILE* spi_trace_ = nullptr;
  bool spi_trace_failed_ = false;
  EventSet stimuli_{sched_};
};

}  // namespace sim
