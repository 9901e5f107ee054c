// The SX1276 driver's event handling against a chip whose contents are
// arbitrary. A stand-in for the board support answers the driver's register
// reads from a register file and its FIFO reads from a byte queue, both set
// by the input, as are the DIO1 level and the tick. The input interleaves
// these contents with the driver's operations (configuration of either modem,
// send, receive, CAD, standby, sleep), the DIO handlers as the chip's lines
// would call them, and time for the driver's timers. IRQ flags, RxNbBytes,
// the FIFO pointers, packet RSSI and SNR, the FSK FIFO threshold, payload
// length and length byte all take any value.
//
// A failure: a crash, an access outside a buffer (the stand-in writes FIFO
// bytes into, and reads them from, the driver's buffers, so ASan sees every
// byte), or an event reporting more bytes than the driver's buffer holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "hal.h"
#include "input.h"
#include "radio.h"
#include "sx1276-board.h"
#include "sx1276.h"
#include "timer.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "driver: %s\n", what);
  std::abort();
}

// The chip as the driver sees it through the board support.
struct Chip {
  std::uint8_t regs[128] = {};
  std::deque<std::uint8_t> fifo;  // what FIFO reads return; 0x00 once empty
  std::uint32_t dio1 = 0;
  std::uint32_t tick = 0;
  DioIrqHandler** handlers = nullptr;
};
Chip chip;
// Bytes read only to show that they can be read.
volatile std::uint8_t sink;

bool lora() { return (chip.regs[REG_OPMODE] & 0x80) != 0; }

void reported_rx(std::uint8_t* payload, std::uint16_t size, std::int16_t, std::int8_t) {
  if (size > RX_TX_BUFFER_SIZE) fail("RxDone reports more bytes than the packet buffer holds");
  if (size != 0 && payload == nullptr) fail("RxDone reports bytes without a buffer");
  // The application reads what it is given: every byte must be there.
  for (std::uint16_t i = 0; i < size; ++i) sink = payload[i];
}

RadioEvents_t events = {
    [] {}, [] {}, reported_rx, [] {}, [] {}, [](std::uint8_t) {}, [](bool) {}, nullptr, nullptr,
};

}  // namespace

// ---------------------------------------------------------------- board support stand-in

void SX1276Write(uint32_t addr, uint8_t data) { SX1276WriteBuffer(addr, &data, 1); }

uint8_t SX1276Read(uint32_t addr) {
  uint8_t data = 0;
  SX1276ReadBuffer(addr, &data, 1);
  return data;
}

void SX1276WriteBuffer(uint32_t addr, uint8_t* buffer, uint8_t size) {
  const uint8_t a = addr & 0x7F;
  // Every byte is read, as the SPI transfer would.
  for (uint8_t i = 0; i < size; ++i) sink = buffer[i];
  if (a == REG_FIFO || size == 0) return;
  // Interrupt flags clear where a 1 is written.
  const bool flags = lora() ? a == REG_LR_IRQFLAGS : (a == REG_IRQFLAGS1 || a == REG_IRQFLAGS2);
  chip.regs[a] = flags ? static_cast<uint8_t>(chip.regs[a] & ~buffer[0]) : buffer[0];
}

void SX1276ReadBuffer(uint32_t addr, uint8_t* buffer, uint8_t size) {
  const uint8_t a = addr & 0x7F;
  for (uint8_t i = 0; i < size; ++i) {
    uint8_t v = 0;
    if (a == REG_FIFO) {
      if (!chip.fifo.empty()) {
        v = chip.fifo.front();
        chip.fifo.pop_front();
      }
    } else {
      v = chip.regs[(a + i) & 0x7F];
    }
    buffer[i] = v;
  }
}

uint8_t SX1276DioIrqMask(void) { return 0; }
void SX1276DioIrqRestore(uint8_t) {}
void SX1276IoInit(void) {}
void SX1276IoIrqInit(DioIrqHandler** irqHandlers) { chip.handlers = irqHandlers; }
void SX1276Reset(void) {}
void SX1276SetAntSw(uint8_t) {}
void SX1276AntSwInit(void) {}
void SX1276AntSwDeInit(void) {}
void SX1276AntSwTx(void) {}
void SX1276AntSwRx(void) {}
void SX1276AntSwOff(void) {}
void SX1276SetBoardTcxo(uint8_t) {}
uint32_t SX1276GetBoardTcxoWakeupTime(void) { return 0; }
void SX1276DbgPinTxWrite(uint8_t) {}
void SX1276DbgPinRxWrite(uint8_t) {}
uint32_t SX1276GetDio1PinState(void) { return chip.dio1; }
bool SX1276CheckRfFrequency(uint32_t) { return true; }

// The tick moves on at every read, so the driver's bounded waits end.
extern "C" {
uint32_t HAL_GetTick(void) { return chip.tick++; }
uint32_t __get_PRIMASK(void) { return 0; }
void __disable_irq(void) {}
void __enable_irq(void) {}
void __set_PRIMASK(uint32_t) {}
}

// ---------------------------------------------------------------- the driver's operations

namespace {

std::uint32_t consume_frequency(fuzzin::Input& in) {
  return in.flag() ? 470000000u : in.range<std::uint32_t>(137000000, 1020000000);
}

void configure(fuzzin::Input& in) {
  const RadioModems_t modem = in.flag() ? MODEM_LORA : MODEM_FSK;
  const bool lora_modem = modem == MODEM_LORA;
  SX1276SetChannel(consume_frequency(in));
  // LoRa: bandwidth index 0..2 (3 is refused), spreading factor clamped to
  // 6..12; FSK: bandwidths and bit rates in Hz.
  const std::uint32_t bandwidth =
      lora_modem ? in.range<std::uint32_t>(0, 3) : in.range<std::uint32_t>(0, 500000);
  const std::uint32_t datarate =
      lora_modem ? in.range<std::uint32_t>(5, 13) : in.range<std::uint32_t>(0, 300000);
  const std::uint8_t coderate = in.range<std::uint8_t>(1, 4);
  const std::uint16_t preamble = in.u16();
  const bool fix_len = in.flag();
  const std::uint8_t payload_len = in.u8();
  const bool crc = in.flag();
  const bool hop = lora_modem && in.flag();
  const std::uint8_t hop_period = in.u8();
  const bool iq = in.flag();
  if (in.flag()) {
    const std::uint32_t bandwidth_afc = in.u32();
    const std::uint16_t symbol_timeout = in.u16();
    const bool continuous = in.flag();
    SX1276SetRxConfig(modem, bandwidth, datarate, coderate, bandwidth_afc, preamble, symbol_timeout,
                      fix_len, payload_len, crc, hop, hop_period, iq, continuous);
  } else {
    const auto power = static_cast<std::int8_t>(in.u8());
    const std::uint32_t deviation = in.u32();
    const std::uint32_t timeout = in.range<std::uint32_t>(0, 10000);
    SX1276SetTxConfig(modem, power, deviation, bandwidth, datarate, coderate, preamble, fix_len,
                      crc, hop, hop_period, iq, timeout);
  }
}

void send(fuzzin::Input& in) {
  const std::uint8_t size = in.u8();
  // A buffer of exactly `size` bytes, so that an over-read is seen.
  std::vector<std::uint8_t> bytes = in.bytes(size);
  bytes.resize(size);
  auto* buffer = new std::uint8_t[size];
  std::copy(bytes.begin(), bytes.end(), buffer);
  SX1276Send(buffer, size);
  delete[] buffer;
}

void driver_operation(fuzzin::Input& in) {
  switch (in.range<int>(0, 7)) {
    case 0:
      configure(in);
      break;
    case 1:
      send(in);
      break;
    case 2:
      SX1276SetRx(in.range<std::uint32_t>(0, 10000));
      break;
    case 3:
      SX1276StartCad();
      break;
    case 4:
      SX1276SetStby();
      break;
    case 5:
      SX1276SetSleep();
      break;
    case 6: {
      const RadioModems_t modem = in.flag() ? MODEM_LORA : MODEM_FSK;
      SX1276SetMaxPayloadLength(modem, in.u8());
      break;
    }
    default:
      (void)SX1276ReadRssi(in.flag() ? MODEM_LORA : MODEM_FSK);
      break;
  }
}

// Time for the driver's timers: up to about 18 hours, so that even the
// longest transmit timeout expires.
void advance(fuzzin::Input& in) {
  const unsigned shift = in.range<unsigned>(0, 26);
  chip.tick += (1u << shift) + in.range<std::uint32_t>(0, (1u << shift) - 1);
  TimerService();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzin::Input in(data, size);
  chip = Chip{};
  SX1276Init(&events);
  if (chip.handlers == nullptr) fail("the driver registered no DIO handlers");

  for (int op = 0; op < 1000 && !in.empty(); ++op) {
    switch (in.range<int>(0, 5)) {
      case 0: {  // any register takes any value
        const std::uint8_t addr = in.u8() & 0x7F;
        chip.regs[addr] = in.u8();
        break;
      }
      case 1: {  // bytes waiting in the FIFO
        const std::size_t n = in.range<std::size_t>(0, 300);
        for (std::uint8_t b : in.bytes(n)) chip.fifo.push_back(b);
        break;
      }
      case 2:
        chip.dio1 = in.flag() ? 1 : 0;
        break;
      case 3: {  // a DIO line's handler, as its interrupt would call it
        const int line = in.range<int>(0, DIO_LINE_COUNT - 1);
        if (DioIrqHandler* h = chip.handlers[line]) h(nullptr);
        break;
      }
      case 4:
        advance(in);
        break;
      default:
        driver_operation(in);
        break;
    }
  }
  return 0;
}
