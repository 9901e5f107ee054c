// SX1276 board support on the virtual board: SPI frames on the wire, the
// DIO interrupt routing, the reset pulse, the antenna switch and debug pins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Board/sx1276-board.h"
#include "Board/timer.h"
#include "board_fixture.h"
#include "tests/support/probes.h"

namespace {

using board_test::mcu;
using sim::kMs;
using sim::kUs;
using sim::Port;

// ---------------------------------------------------------------- fakes

// An SPI device that answers byte i of every frame with Miso(i), so that a
// test can tell which received byte ended up where.
class PatternDevice : public sim::SpiDevice {
 public:
  static uint8_t Miso(size_t i) { return static_cast<uint8_t>(0x5A + 7 * i); }
  void select() override { index_ = 0; }
  uint8_t transfer(uint8_t) override { return Miso(index_++); }
  void deselect() override {}

 private:
  size_t index_ = 0;
};

// DIO handlers that count their calls and remember their context.
int dio_calls[DIO_LINE_COUNT];
void* dio_context[DIO_LINE_COUNT];
std::function<void()> on_dio[DIO_LINE_COUNT];  // runs inside handler N

template <int N>
void DioHandler(void* context) {
  dio_calls[N]++;
  dio_context[N] = context;
  if (on_dio[N]) {
    on_dio[N]();
  }
}

DioIrqHandler* all_handlers[DIO_LINE_COUNT] = {DioHandler<0>, DioHandler<1>, DioHandler<2>,
                                               DioHandler<3>, DioHandler<4>, DioHandler<5>};

// A rising edge on DIO line `line` (PF0..PF5), then time for it to be served.
void DioEdge(int line) {
  mcu().force_pin(Port::F, line, false);
  mcu().force_pin(Port::F, line, true);
  sim::native_board().advance(10 * kUs);
}

// MCU and pins as after start-up and the driver's pin set-up.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_test::ConfigureMcu();
    SX1276IoInit();
  }
};

// Register access against the pattern device in place of the transceiver.
class SpiTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    mcu().attach_spi_device(&device_, Port::A, 4);
    frames_.emplace(mcu());
    pins_.emplace(mcu());
  }
  const std::vector<sim::BusFrame>& Frames() const { return frames_->all(); }

  PatternDevice device_;
  std::optional<probes::BusFrames> frames_;  // from the end of the set-up
  std::optional<probes::Pins> pins_;
};

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) { return bytes; }

// ---------------------------------------------------------------- register access

TEST_F(SpiTest, RegisterWriteIsOneFrameOfAddressWithBit7SetAndData) {
  SX1276Write(0x22, 0x11);
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0].mosi, Bytes({0xA2, 0x11}));
  // The chip select moved exactly once down and once up, around the bytes.
  const std::vector<sim::PinChange> cs = pins_->of(Port::A, 4);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_FALSE(cs[0].level);
  EXPECT_TRUE(cs[1].level);
  EXPECT_LT(cs[0].time, Frames()[0].byte_times.front());
  EXPECT_GE(cs[1].time, Frames()[0].byte_times.back());
  EXPECT_EQ(mcu().spi1().stray_bytes(), 0u);
}

TEST_F(SpiTest, RegisterReadSendsAFillerAndReturnsTheSecondByteReceived) {
  const uint8_t value = SX1276Read(0x42);
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0].mosi, Bytes({0x42, 0x00}));
  EXPECT_EQ(value, PatternDevice::Miso(1));
  EXPECT_TRUE(mcu().level(Port::A, 4));
}

// Only the low eight bits of the address reach the wire; bit 7 is the
// direction.
TEST_F(SpiTest, AddressByteCarriesTheDirectionAndTheLowBitsOnly) {
  struct Case {
    bool write;
    uint32_t addr;
    uint8_t on_wire;
  };
  const Case cases[] = {
      {true, 0x22, 0xA2},         {true, 0x1A2, 0xA2}, {true, 0x85, 0x85},
      {true, 0xFFFFFFFFu, 0xFF},  {false, 0xC2, 0x42}, {false, 0x142, 0x42},
      {false, 0xFFFFFFFFu, 0x7F}, {false, 0x00, 0x00},
  };
  for (const Case& c : cases) {
    if (c.write) {
      SX1276Write(c.addr, 0x00);
    } else {
      SX1276Read(c.addr);
    }
  }
  ASSERT_EQ(Frames().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(Frames()[i].mosi.at(0), cases[i].on_wire) << "case " << i;
  }
}

// Runs of 0, 1, 64 and 255 bytes: one frame of address + size bytes; reads
// send zeros and store the bytes received after the address byte.
struct RunCase {
  const char* name;
  bool write;
  uint8_t size;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class SpiRuns : public SpiTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(SpiRuns, AreOneFrameOfAddressAndSizeBytes) {
  const RunCase& c = GetParam();
  uint8_t buffer[300];
  std::memset(buffer, 0xEE, sizeof buffer);
  std::vector<uint8_t> out(c.size);
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<uint8_t>(i * 3 + 1);
  }
  if (c.write) {
    std::copy(out.begin(), out.end(), buffer);
    SX1276WriteBuffer(0x00, buffer, c.size);
  } else {
    SX1276ReadBuffer(0x00, buffer, c.size);
  }
  ASSERT_EQ(Frames().size(), 1u);
  const sim::BusFrame& frame = Frames()[0];
  ASSERT_EQ(frame.mosi.size(), c.size + 1u);
  EXPECT_EQ(frame.mosi[0], c.write ? 0x80 : 0x00);
  for (size_t i = 0; i < c.size; i++) {
    if (c.write) {
      ASSERT_EQ(frame.mosi[i + 1], out[i]) << i;
    } else {
      ASSERT_EQ(frame.mosi[i + 1], 0x00) << i;
      ASSERT_EQ(buffer[i], PatternDevice::Miso(i + 1)) << i;
    }
  }
  // Nothing is stored beyond the run (nothing at all for a write).
  for (size_t i = c.size; i < sizeof buffer; i++) {
    ASSERT_EQ(buffer[i], 0xEE) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpiRuns,
    ::testing::Values(RunCase{"WriteEmpty", true, 0}, RunCase{"ReadEmpty", false, 0},
                      RunCase{"WriteOne", true, 1}, RunCase{"ReadFifo64", false, 64},
                      RunCase{"WriteLongest", true, 255}, RunCase{"ReadLongest", false, 255}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

TEST_F(SpiTest, WriteFramesLeaveTheReadBufferAsTheLastReadLeftIt) {
  uint8_t in[4];
  SX1276ReadBuffer(0x10, in, sizeof in);
  uint8_t snapshot[SPI_BUFFER_SIZE];
  std::memcpy(snapshot, SPI_ReadBuffer, sizeof snapshot);
  uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SX1276WriteBuffer(0x00, out, sizeof out);
  SX1276Write(0x01, 0x81);
  EXPECT_EQ(std::memcmp(snapshot, SPI_ReadBuffer, sizeof snapshot), 0);
  EXPECT_EQ(SPI_ReadBuffer[1], PatternDevice::Miso(1));
}

// A transfer that cannot start (the SPI handle is busy) still leaves the
// chip deselected, and nothing reaches the wire.
TEST_F(SpiTest, ChipIsDeselectedEvenWhenTheTransferDoesNotHappen) {
  hspi1.State = HAL_SPI_STATE_BUSY_TX;
  SX1276Write(0x22, 0x11);
  uint8_t in[2];
  SX1276ReadBuffer(0x22, in, sizeof in);
  hspi1.State = HAL_SPI_STATE_READY;
  EXPECT_TRUE(mcu().level(Port::A, 4));
  for (const sim::BusFrame& frame : Frames()) {
    EXPECT_TRUE(frame.mosi.empty());
  }
}

// ---------------------------------------------------------------- frames and DIO interrupts

// A DIO0 edge arriving in the middle of a long frame is served once, after
// the chip is deselected, and the handler's own register access is a frame
// of its own.
struct MidFrameCase {
  const char* name;
  bool write;
};

void PrintTo(const MidFrameCase& c, std::ostream* os) { *os << c.name; }

class SpiUnderInterrupt : public SpiTest, public ::testing::WithParamInterface<MidFrameCase> {};

TEST_P(SpiUnderInterrupt, FramesStayWhole) {
  sim::Time handler_time = 0;
  bool cs_high_in_handler = false;
  size_t frames_closed_in_handler = 0;
  uint8_t read_in_handler = 0;
  on_dio[0] = [&] {
    handler_time = sim::native_board().now();
    cs_high_in_handler = mcu().level(Port::A, 4);
    frames_closed_in_handler = Frames().size();
    read_in_handler = SX1276Read(0x12);
  };
  SX1276IoIrqInit(all_handlers);
  // The edge comes 20 µs after the chip select falls; the frame lasts about
  // 135 µs (101 bytes at 6 MHz).
  bool scheduled = false;
  mcu().on_pin_change([&](const sim::PinChange& change) {
    if (!scheduled && change.port == Port::A && change.pin == 4 && !change.level) {
      scheduled = true;
      sim::native_board().hardware().stimuli().after(20 * kUs, [] { mcu().force_pin(Port::F, 0, true); });
    }
  });
  uint8_t buffer[100] = {};
  for (size_t i = 0; i < sizeof buffer; i++) {
    buffer[i] = static_cast<uint8_t>(i);
  }
  if (GetParam().write) {
    SX1276WriteBuffer(0x00, buffer, sizeof buffer);
  } else {
    SX1276ReadBuffer(0x00, buffer, sizeof buffer);
  }
  sim::native_board().advance(50 * kUs);

  ASSERT_TRUE(scheduled);
  EXPECT_EQ(dio_calls[0], 1);
  EXPECT_TRUE(cs_high_in_handler);
  ASSERT_EQ(Frames().size(), 2u);
  EXPECT_EQ(frames_closed_in_handler, 1u);
  const sim::BusFrame& outer = Frames()[0];
  ASSERT_EQ(outer.mosi.size(), 101u);
  EXPECT_GE(handler_time, outer.end);
  if (GetParam().write) {
    EXPECT_EQ(outer.mosi[0], 0x80);
    EXPECT_EQ(outer.mosi[100], 99);
  } else {
    EXPECT_EQ(outer.mosi[0], 0x00);
    EXPECT_EQ(buffer[99], PatternDevice::Miso(100));
  }
  EXPECT_EQ(Frames()[1].mosi, Bytes({0x12, 0x00}));
  EXPECT_EQ(read_in_handler, PatternDevice::Miso(1));
  EXPECT_FALSE(mcu().exti().pending(0));
  // The DIO interrupt lines are enabled again afterwards.
  EXPECT_TRUE(mcu().nvic().irq_enabled(EXTI0_IRQn));
  EXPECT_TRUE(mcu().nvic().irq_enabled(EXTI1_IRQn));
}

INSTANTIATE_TEST_SUITE_P(Cases, SpiUnderInterrupt,
                         ::testing::Values(MidFrameCase{"WriteRun", true},
                                           MidFrameCase{"ReadRun", false}),
                         [](const ::testing::TestParamInfo<MidFrameCase>& info) {
                           return info.param.name;
                         });

// The mask nests: an inner pair changes nothing, the outer restore enables
// exactly the lines that were enabled, and an edge latched while masked is
// served on restore.
TEST_F(BoardTest, DioMaskNestsAndServesALatchedEdgeOnRestore) {
  SX1276IoIrqInit(all_handlers);
  EXPECT_FALSE(mcu().nvic().irq_enabled(EXTI2_IRQn));
  const uint8_t outer = SX1276DioIrqMask();
  EXPECT_EQ(outer, 0x03);
  EXPECT_FALSE(mcu().nvic().irq_enabled(EXTI0_IRQn));
  EXPECT_FALSE(mcu().nvic().irq_enabled(EXTI1_IRQn));
  const uint8_t inner = SX1276DioIrqMask();
  EXPECT_EQ(inner, 0x00);
  DioEdge(0);
  SX1276DioIrqRestore(inner);
  sim::native_board().advance(10 * kUs);
  EXPECT_EQ(dio_calls[0], 0);
  EXPECT_TRUE(mcu().exti().pending(0));
  SX1276DioIrqRestore(outer);
  sim::native_board().advance(10 * kUs);
  EXPECT_EQ(dio_calls[0], 1);
  EXPECT_TRUE(mcu().nvic().irq_enabled(EXTI0_IRQn));
  EXPECT_TRUE(mcu().nvic().irq_enabled(EXTI1_IRQn));
  for (IRQn_Type irq : {EXTI2_IRQn, EXTI3_IRQn, EXTI4_IRQn}) {
    EXPECT_FALSE(mcu().nvic().irq_enabled(irq)) << irq;
  }
}

// ---------------------------------------------------------------- pin set-up and reset

TEST_F(BoardTest, IoInitHoldsTheTransceiverInResetWithEverythingElseIdle) {
  // A pin's 4-bit CNF/MODE field (RM0008 GPIOx_CRL/CRH): input with pull-up
  // or pull-down (the ODR bit chooses), push-pull output at 2 or 50 MHz.
  constexpr uint32_t kInputPull = 0x8, kOutput2MHz = 0x2, kOutput50MHz = 0x3;
  struct Case {
    Port port;
    int pin;
    uint32_t config;
    int level;  // output level; -1: an input pulled down
  };
  const Case cases[] = {
      {Port::F, 0, kInputPull, -1},  {Port::F, 1, kInputPull, -1}, {Port::F, 2, kInputPull, -1},
      {Port::F, 3, kInputPull, -1},  {Port::F, 4, kInputPull, -1}, {Port::F, 5, kInputPull, -1},
      {Port::F, 6, kOutput2MHz, 0},  {Port::F, 7, kOutput2MHz, 0}, {Port::F, 8, kOutput2MHz, 0},
      {Port::A, 4, kOutput50MHz, 1},
  };
  for (const Case& c : cases) {
    const std::string name = sim::pin_name(c.port, c.pin);
    EXPECT_EQ(mcu().gpio(c.port).config(c.pin), c.config) << name;
    if (c.level >= 0) {
      EXPECT_EQ(mcu().level(c.port, c.pin), c.level == 1) << name;
    } else {
      EXPECT_EQ((mcu().gpio(c.port).odr() >> c.pin) & 1u, 0u) << name << ": pull-down";
      EXPECT_FALSE(mcu().level(c.port, c.pin)) << name;
    }
  }
  // Every DIO line is routed from port F to its EXTI line, unmasked, and
  // triggers on its rising edge; DIO1 (FIFO level) also on its falling edge.
  for (int line = 0; line <= 5; line++) {
    EXPECT_EQ(mcu().afio().exti_port(line), Port::F) << line;
    EXPECT_TRUE((mcu().exti().imr() >> line) & 1u) << line;
    EXPECT_TRUE((mcu().exti().rtsr() >> line) & 1u) << line;
    EXPECT_EQ((mcu().exti().ftsr() >> line) & 1u, line == 1 ? 1u : 0u) << line;
  }
}

// The reset line goes low for at least the transceiver's 100 µs (in fact a
// full millisecond) and at most 2 ms, wherever in its millisecond the tick
// stands when the pulse starts; the transceiver is then given at least 5 ms
// before the caller may access it.
struct ResetCase {
  const char* name;
  sim::Time before_tick;  // the pulse starts this long before a tick (0: right after one)
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ResetPulse : public BoardTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetPulse, HoldsLowLongEnoughAndWaitsForTheTransceiver) {
  HAL_GPIO_WritePin(RESET_GPIO_Port, RESET_Pin, GPIO_PIN_SET);  // as after a first reset
  const uint32_t aligned = HAL_GetTick();
  while (HAL_GetTick() == aligned) {
  }
  if (GetParam().before_tick > 0) {
    sim::native_board().advance(mcu().systick().next_expiry() - sim::native_board().now() -
                         GetParam().before_tick);
  }
  const probes::Pins pins(mcu());
  SX1276Reset();
  const sim::Time returned = sim::native_board().now();
  const std::vector<sim::PinChange> edges = pins.of(Port::F, 6);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_FALSE(edges[0].level);
  EXPECT_TRUE(edges[1].level);
  const sim::Time low = edges[1].time - edges[0].time;
  EXPECT_GE(low, 1 * kMs);
  EXPECT_LE(low, 2 * kMs + 20 * kUs);
  EXPECT_GE(returned - edges[1].time, 5 * kMs);
  EXPECT_LE(returned - edges[1].time, 6 * kMs + 20 * kUs);
  EXPECT_TRUE(mcu().level(Port::F, 6));
}

INSTANTIATE_TEST_SUITE_P(Phases, ResetPulse,
                         ::testing::Values(ResetCase{"RightAfterATick", 0},
                                           ResetCase{"JustBeforeATick", 5 * kUs}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------- DIO routing

// A rising edge on each DIO line: DIO0 and DIO1 reach their handlers once
// with a null context and leave their pending bits clear; DIO2 to DIO5 are
// registered but their interrupts are not enabled: the edge stays pending
// and reaches nobody.
class DioRouting : public BoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(DioRouting, OnlyEnabledLinesReachTheirHandler) {
  const int line = GetParam();
  const bool routed = line <= 1;
  SX1276IoIrqInit(all_handlers);
  for (int i = 0; i < DIO_LINE_COUNT; i++) {
    dio_context[i] = &dio_calls[i];
  }
  DioEdge(line);
  for (int i = 0; i < DIO_LINE_COUNT; i++) {
    EXPECT_EQ(dio_calls[i], (routed && i == line) ? 1 : 0) << "handler " << i;
  }
  if (routed) {
    EXPECT_EQ(dio_context[line], nullptr);
  }
  EXPECT_EQ(mcu().exti().pending(line), !routed);
}

INSTANTIATE_TEST_SUITE_P(Lines, DioRouting, ::testing::Range(0, int{DIO_LINE_COUNT}));

// A falling edge reaches the DIO1 handler, which then reads the line low (the
// driver refills the transmit FIFO on that level); on DIO0 it reaches
// nobody and latches nothing.
TEST_F(BoardTest, FallingEdgeIsServedOnDio1Only) {
  SX1276IoIrqInit(all_handlers);
  mcu().force_pin(Port::F, 0, true);
  mcu().force_pin(Port::F, 1, true);
  sim::native_board().advance(10 * kUs);
  uint32_t level_in_handler = 2;
  on_dio[1] = [&level_in_handler] { level_in_handler = SX1276GetDio1PinState(); };
  std::memset(dio_calls, 0, sizeof dio_calls);

  struct Case {
    int line;
    int calls;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}}) {
    mcu().force_pin(Port::F, c.line, false);
    sim::native_board().advance(10 * kUs);
    EXPECT_EQ(dio_calls[c.line], c.calls) << "DIO" << c.line;
    EXPECT_FALSE(mcu().exti().pending(c.line)) << "DIO" << c.line;
  }
  EXPECT_EQ(level_in_handler, 0u);
  on_dio[1] = nullptr;
}

// An edge latched before the handlers are registered raises its interrupt as
// soon as the line is enabled and is dropped; later edges are served.
TEST_F(BoardTest, EdgeBeforeRegistrationIsDropped) {
  DioEdge(0);
  EXPECT_TRUE(mcu().exti().pending(0));
  SX1276IoIrqInit(all_handlers);
  sim::native_board().advance(10 * kUs);
  EXPECT_EQ(dio_calls[0], 0);
  EXPECT_FALSE(mcu().exti().pending(0));
  DioEdge(0);
  EXPECT_EQ(dio_calls[0], 1);
}

TEST_F(BoardTest, NullDio0EntryDisablesItsLine) {
  HAL_NVIC_EnableIRQ(EXTI0_IRQn);
  DioIrqHandler* handlers[DIO_LINE_COUNT] = {nullptr,       DioHandler<1>, DioHandler<2>,
                                             DioHandler<3>, DioHandler<4>, DioHandler<5>};
  SX1276IoIrqInit(handlers);
  EXPECT_FALSE(mcu().nvic().irq_enabled(EXTI0_IRQn));
  EXPECT_TRUE(mcu().nvic().irq_enabled(EXTI1_IRQn));
  EXPECT_EQ(mcu().nvic().group_priority_irqn(EXTI1_IRQn), 0);
  DioEdge(0);
  DioEdge(1);  // registration completed: DIO1 is served
  EXPECT_EQ(dio_calls[1], 1);
  for (int i : {0, 2, 3, 4, 5}) {
    EXPECT_EQ(dio_calls[i], 0) << i;
  }
}

// The EXTI hook maps a single pin 0..5 to its DIO line; anything else, or
// any event before registration, is dropped.
TEST_F(BoardTest, ExtiHookMapsSinglePinsToTheirLines) {
  DIOx_IRQ_Function[0] = DioHandler<0>;  // present but not yet registered
  HAL_GPIO_EXTI_Callback(GPIO_PIN_0);
  EXPECT_EQ(dio_calls[0], 0);

  SX1276IoIrqInit(all_handlers);
  struct Case {
    uint16_t mask;
    int line;  // -1: dropped
  };
  const Case cases[] = {{GPIO_PIN_0, 0}, {GPIO_PIN_1, 1}, {GPIO_PIN_2, 2},  {GPIO_PIN_3, 3},
                        {GPIO_PIN_4, 4}, {GPIO_PIN_5, 5}, {GPIO_PIN_6, -1}, {0x0003, -1},
                        {0x0000, -1},    {0x8000, -1}};
  for (const Case& c : cases) {
    std::memset(dio_calls, 0, sizeof dio_calls);
    HAL_GPIO_EXTI_Callback(c.mask);
    for (int i = 0; i < DIO_LINE_COUNT; i++) {
      EXPECT_EQ(dio_calls[i], i == c.line ? 1 : 0) << "mask " << c.mask << " handler " << i;
    }
  }
  std::memset(dio_calls, 0, sizeof dio_calls);
  for (unsigned id : {6u, 7u, 255u}) {
    DIO_IRQ_Handler(static_cast<uint8_t>(id));
  }
  DIOx_IRQ_Function[3] = nullptr;
  DIO_IRQ_Handler(3);
  for (int i = 0; i < DIO_LINE_COUNT; i++) {
    EXPECT_EQ(dio_calls[i], 0) << i;
  }
}

TEST_F(BoardTest, Dio1PinStateIsTheLiveLevelAsZeroOrOne) {
  struct Case {
    bool dio0;
    bool dio1;
    uint32_t expected;
  };
  for (const Case& c :
       {Case{false, false, 0}, Case{false, true, 1}, Case{true, false, 0}, Case{true, true, 1}}) {
    mcu().force_pin(Port::F, 0, c.dio0);
    mcu().force_pin(Port::F, 1, c.dio1);
    EXPECT_EQ(SX1276GetDio1PinState(), c.expected) << c.dio0 << c.dio1;
  }
}

// ---------------------------------------------------------------- antenna switch and debug pins

// Every operating mode, entered from every other, puts the switch in its
// position; the two enables are never high together on the way.
TEST_F(BoardTest, AntennaSwitchFollowsTheModeAndNeverEnablesBothPaths) {
  struct Position {
    bool tx;
    bool rx;
  };
  const Position positions[8] = {{false, false}, {false, false}, {false, false}, {true, false},
                                 {false, false}, {false, true},  {false, true},  {false, true}};
  int both_high = 0;
  mcu().on_pin_change([&](const sim::PinChange& change) {
    if (change.port == Port::F && mcu().level(Port::F, 7) && mcu().level(Port::F, 8)) {
      both_high++;
    }
  });
  for (uint8_t from = 0; from < 8; from++) {
    for (uint8_t to = 0; to < 8; to++) {
      SX1276SetAntSw(from);
      SX1276SetAntSw(to);
      EXPECT_EQ(mcu().level(Port::F, 7), positions[to].tx) << int(from) << "->" << int(to);
      EXPECT_EQ(mcu().level(Port::F, 8), positions[to].rx) << int(from) << "->" << int(to);
    }
  }
  EXPECT_EQ(both_high, 0);

  // Low power: both enables low; leaving it changes nothing.
  for (void (*enter)(void) : {SX1276AntSwTx, SX1276AntSwRx}) {
    enter();
    SX1276AntSwDeInit();
    EXPECT_FALSE(mcu().level(Port::F, 7));
    EXPECT_FALSE(mcu().level(Port::F, 8));
  }
  SX1276AntSwRx();
  const probes::Pins pins(mcu());
  SX1276AntSwInit();
  EXPECT_TRUE(pins.all().empty());
  EXPECT_EQ(both_high, 0);
}

TEST_F(BoardTest, DebugPinsShowNonZeroStatesAsHigh) {
  struct Case {
    uint8_t tx;
    uint8_t rx;
  };
  for (const Case& c : {Case{1, 0}, Case{0, 1}, Case{0x80, 0xFF}, Case{0, 0}, Case{2, 0}}) {
    SX1276DbgPinTxWrite(c.tx);
    SX1276DbgPinRxWrite(c.rx);
    EXPECT_EQ(mcu().level(Port::A, 0), c.tx != 0) << int(c.tx);
    EXPECT_EQ(mcu().level(Port::A, 1), c.rx != 0) << int(c.rx);
  }
}

TEST(BoardFacts, NoTcxoAndEveryFrequencyAccepted) {
  EXPECT_EQ(SX1276GetBoardTcxoWakeupTime(), 0u);
  for (uint32_t hz : {0u, 137000000u, RF_MID_BAND_THRESH, 4294967295u}) {
    EXPECT_TRUE(SX1276CheckRfFrequency(hz)) << hz;
  }
}

}  // namespace
