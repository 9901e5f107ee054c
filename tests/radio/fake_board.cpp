/*
 * Answers the SX1276 driver's register, board and tick calls from one shared Chip object instead
 * of hardware. Register traffic passes through the two buffer functions, which log an Entry and
 * work on the register array or, for reads at address 0, on the receive queue. The query methods
 * filter that single log, so their results keep call order and are empty after clearLog.
 * Registers, log and tick persist between tests until a test resets them, because chip() returns a
 * static object.
 */
#include "fake_board.h"

#include "hal.h"
#include "sx1276-board.h"

namespace fake {

Chip& chip() {
  static Chip instance;
  return instance;
}

std::vector<std::pair<uint8_t, uint8_t>> Chip::writes() const {
  std::vector<std::pair<uint8_t, uint8_t>> out;
  for (const Entry& e : log) {
    if (e.kind == Entry::Write) out.emplace_back(e.addr, e.data[0]);
  }
  return out;
}

std::vector<uint8_t> Chip::writesTo(uint8_t addr) const {
  std::vector<uint8_t> out;
  for (const Entry& e : log) {
    if (e.kind == Entry::Write && e.addr == addr) out.push_back(e.data[0]);
  }
  return out;
}

size_t Chip::readsOf(uint8_t addr) const {
  size_t n = 0;
  for (const Entry& e : log) {
    if (e.kind == Entry::Read && e.addr == addr) ++n;
  }
  return n;
}

std::vector<std::string> Chip::calls() const {
  std::vector<std::string> out;
  for (const Entry& e : log) {
    if (e.kind == Entry::Call) out.push_back(e.call);
  }
  return out;
}

std::vector<std::vector<uint8_t>> Chip::fifoWrites() const {
  std::vector<std::vector<uint8_t>> out;
  for (const Entry& e : log) {
    if (e.kind == Entry::FifoWrite) out.push_back(e.data);
  }
  return out;
}

namespace {

void Call(const std::string& what) {
  Entry e;
  e.kind = Entry::Call;
  e.call = what;
  e.lora = chip().lora();
  // Reads the field directly, since HAL_GetTick would advance the time as a side effect of
  // logging.
  e.tick = chip().tick;
  chip().log.push_back(e);
}

}  // namespace
}  // namespace fake

using fake::chip;
using fake::Entry;

// ---------------------------------------------------------------- register access

void SX1276Write(uint32_t addr, uint8_t data) { SX1276WriteBuffer(addr, &data, 1); }

uint8_t SX1276Read(uint32_t addr) {
  uint8_t data = 0;
  SX1276ReadBuffer(addr, &data, 1);
  return data;
}

void SX1276WriteBuffer(uint32_t addr, uint8_t* buffer, uint8_t size) {
  const uint8_t a = addr & 0x7F;
  Entry e;
  e.kind = a == 0 ? Entry::FifoWrite : Entry::Write;
  e.addr = a;
  e.data.assign(buffer, buffer + size);
  // The mode is taken before the value is stored, so a write of 0x80 to REG_OPMODE from FSK is
  // logged with lora false and the next access with lora true.
  e.lora = chip().lora();
  e.tick = chip().tick;
  chip().log.push_back(e);
  if (a == 0 || size == 0) return;
  // Interrupt flags clear where a 1 is written.
  const bool flags =
      chip().lora() ? a == REG_LR_IRQFLAGS : (a == REG_IRQFLAGS1 || a == REG_IRQFLAGS2);
  // With 0x48 stored in a flag register, writing 0x40 leaves 0x08. Which addresses count as flags
  // depends on the current modem, because the two modes use the same address range for different
  // registers.
  chip().regs[a] = flags ? static_cast<uint8_t>(chip().regs[a] & ~buffer[0]) : buffer[0];
}

void SX1276ReadBuffer(uint32_t addr, uint8_t* buffer, uint8_t size) {
  const uint8_t a = addr & 0x7F;
  Entry e;
  e.kind = a == 0 ? Entry::FifoRead : Entry::Read;
  e.addr = a;
  e.lora = chip().lora();
  e.tick = chip().tick;
  for (uint8_t i = 0; i < size; ++i) {
    uint8_t v = 0;
    if (a == 0) {
      if (!chip().rxFifo.empty()) {
        v = chip().rxFifo.front();
        chip().rxFifo.pop_front();
      }
    } else {
      v = chip().regs[a];
      if (chip().readHook) {
        // The override reaches both the caller and the log, but the stored register keeps its
        // value.
        if (auto over = chip().readHook(a)) v = *over;
      }
    }
    buffer[i] = v;
    e.data.push_back(v);
  }
  chip().log.push_back(e);
}

// ---------------------------------------------------------------- board I/O

void SX1276IoInit(void) { fake::Call("IoInit"); }
void SX1276IoIrqInit(DioIrqHandler** irqHandlers) {
  // Keeps the driver's table pointer so that a test can call the DIO handlers itself.
  chip().registered = irqHandlers;
  fake::Call("IoIrqInit");
}
void SX1276Reset(void) { fake::Call("Reset"); }
void SX1276SetAntSw(uint8_t opMode) { fake::Call("AntSw " + std::to_string(opMode)); }
void SX1276AntSwInit(void) { fake::Call("AntSwInit"); }
void SX1276AntSwDeInit(void) { fake::Call("AntSwDeInit"); }
void SX1276AntSwTx(void) {}
void SX1276AntSwRx(void) {}
void SX1276AntSwOff(void) {}
void SX1276SetBoardTcxo(uint8_t state) { fake::Call("Tcxo " + std::to_string(state)); }
uint32_t SX1276GetBoardTcxoWakeupTime(void) { return 0; }
void SX1276DbgPinTxWrite(uint8_t state) { fake::Call("DbgTx " + std::to_string(state)); }
void SX1276DbgPinRxWrite(uint8_t state) { fake::Call("DbgRx " + std::to_string(state)); }
uint32_t SX1276GetDio1PinState(void) { return chip().dio1; }
bool SX1276CheckRfFrequency(uint32_t) { return true; }

// ---------------------------------------------------------------- the MCU pieces the timers use

extern "C" {
uint32_t HAL_GetTick(void) {
  // Returns the time before the step, so with tick 10 and step 1 two reads give 10 and 11. A
  // driver loop that waits for time to pass ends because its own reads move the tick; with step 0
  // it would spin.
  const uint32_t t = chip().tick;
  chip().tick += chip().tickStep;
  return t;
}
uint32_t __get_PRIMASK(void) { return 0; }
void __disable_irq(void) {}
void __enable_irq(void) {}
void __set_PRIMASK(uint32_t) {}
}
