// A small stand-in for the board support under the SX1276 driver: a
// register file that records every SPI access and board call in order, FIFO
// queues, a controllable DIO1 level and a millisecond tick that the test
// steps. Together with the real software-timer module it lets the driver
// run without the virtual board.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sx1276.h"

namespace fake {

struct Entry {
  enum Kind { Read, Write, FifoRead, FifoWrite, Call } kind = Read;
  uint8_t addr = 0;           // register address (Read, Write)
  std::vector<uint8_t> data;  // value written / read, FIFO bytes
  bool lora = false;          // long-range bit of the operating mode at the time
  std::string call;           // board call with its argument, e.g. "AntSw 3"
  uint32_t tick = 0;          // millisecond tick at the time
};

struct Chip {
  uint8_t regs[128] = {};
  std::vector<Entry> log;
  std::deque<uint8_t> rxFifo;  // bytes that FIFO reads return, in order
  // Optional read override: a value here replaces the stored one.
  std::function<std::optional<uint8_t>(uint8_t addr)> readHook;
  uint32_t dio1 = 0;
  uint32_t tick = 0;      // HAL millisecond tick
  uint32_t tickStep = 1;  // added after every tick read (0: tick frozen)
  DioIrqHandler** registered = nullptr;

  bool lora() const { return (regs[REG_OPMODE] & 0x80) != 0; }
  // Register writes in order, as (address, value).
  std::vector<std::pair<uint8_t, uint8_t>> writes() const;
  // Values written to one register, in order.
  std::vector<uint8_t> writesTo(uint8_t addr) const;
  // Number of reads of one register.
  size_t readsOf(uint8_t addr) const;
  // Board calls, in order.
  std::vector<std::string> calls() const;
  // Bytes of every FIFO write frame, one entry per frame.
  std::vector<std::vector<uint8_t>> fifoWrites() const;
  void clearLog() { log.clear(); }
};

Chip& chip();

}  // namespace fake
