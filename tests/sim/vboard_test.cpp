// The board: its wiring of the chip model to the MCU pins and SPI1, the
// console lines, the trace files, and memory that stays flat over a run.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_factory.h"
#include "channel.h"
#include "sim_test_util.h"
#include "sx1276_model.h"
#include "tests/support/probes.h"

extern "C" int tavrel_printf(const char* fmt, ...);

namespace {

using sim::kMs;
using sim::kUs;
using sim::Port;
using sim::Time;
using simtest::mcu;
using simtest::now;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string temp_path(const char* name) {
  char file[64];
  std::snprintf(file, sizeof file, "vboard_%d_%s", static_cast<int>(::getpid()), name);
  return ::testing::TempDir() + file;
}

// Heap bytes in use, large blocks (mapped on their own) included.
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::uint8_t read_register(std::uint8_t addr) {
  std::uint8_t tx[2] = {static_cast<std::uint8_t>(addr & 0x7F), 0x00};
  std::uint8_t rx[2] = {};
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_RESET);
  HAL_SPI_TransmitReceive(&simtest::spi1, tx, rx, 2, 500);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_SET);
  return rx[1];
}

void write_chip_register(std::uint8_t addr, std::uint8_t value) {
  std::uint8_t tx[2] = {static_cast<std::uint8_t>(addr | 0x80), value};
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_RESET);
  HAL_SPI_Transmit(&simtest::spi1, tx, 2, 500);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_SET);
}

constexpr std::uint8_t kRegVersion = 0x42;

}  // namespace

// ---------------------------------------------------------------- chip wiring

TEST(Wiring, ChipAnswersOnSpi1UnderItsChipSelect) {
  const probes::ChipFrames frames(sim::native_board().chip());
  simtest::bring_up();
  sim::native_board().advance(20 * kMs);  // past the chip's power-on time
  ASSERT_TRUE(sim::native_board().chip().responding());
  EXPECT_EQ(read_register(kRegVersion), 0x12);
  ASSERT_FALSE(frames.all().empty());
  EXPECT_EQ(frames.all().back().mosi, (std::vector<std::uint8_t>{0x42, 0x00}));
}

TEST(Wiring, ResetLineHoldsTheChipAndReleasesIt) {
  simtest::bring_up();
  sim::native_board().advance(20 * kMs);
  HAL_GPIO_WritePin(GPIOF, GPIO_PIN_6, GPIO_PIN_RESET);
  sim::native_board().advance(1 * kMs);
  EXPECT_FALSE(sim::native_board().chip().responding());
  EXPECT_EQ(read_register(kRegVersion), 0x00);
  HAL_GPIO_WritePin(GPIOF, GPIO_PIN_6, GPIO_PIN_SET);
  sim::native_board().advance(sim::Sx1276::kResetRecoveryTime + 1 * kMs);
  EXPECT_TRUE(sim::native_board().chip().responding());
  EXPECT_EQ(read_register(kRegVersion), 0x12);
}

TEST(Wiring, ChipDrivesTheDioInputsLowAgainstAPullUp) {
  simtest::bring_up();
  GPIO_InitTypeDef up{0x3F, GPIO_MODE_INPUT, GPIO_PULLUP, 0};
  HAL_GPIO_Init(GPIOF, &up);
  for (int line = 0; line < 6; ++line) {
    EXPECT_EQ(mcu().level(Port::F, line), sim::native_board().chip().dio(line)) << "DIO" << line;
    EXPECT_FALSE(mcu().level(Port::F, line)) << "DIO" << line;
  }
}

TEST(Wiring, AbsentChipLeavesTheDioInputsToTheirPulls) {
  sim::BoardOptions options;
  options.chip_present = false;
  sim::native_board().configure(options);
  simtest::bring_up();
  sim::native_board().advance(20 * kMs);
  EXPECT_EQ(read_register(kRegVersion), 0x00);
  GPIO_InitTypeDef up{0x3F, GPIO_MODE_INPUT, GPIO_PULLUP, 0};
  HAL_GPIO_Init(GPIOF, &up);
  for (int line = 0; line < 6; ++line) EXPECT_TRUE(mcu().level(Port::F, line)) << line;
}

TEST(Wiring, ChipSelectAndResetReadHighBeforeTheirPinsAreOutputs) {
  // Board pull-up on the chip select, the chip's own pull-up on NRESET: the
  // chip is neither selected nor held in reset at power-on.
  const probes::BusFrames frames(mcu());
  sim::native_board().advance(1 * kMs);
  EXPECT_TRUE(mcu().level(Port::A, 4));
  EXPECT_TRUE(mcu().level(Port::F, 6));
  EXPECT_TRUE(frames.all().empty());
  EXPECT_EQ(mcu().spi1().open_frame(), nullptr);
}

// ---------------------------------------------------------------- console

TEST(Console, LinesCarryTheTimeOfTheirFirstCharacter) {
  std::vector<sim::ConsoleLine> heard;
  sim::native_board().on_console_line([&](const sim::ConsoleLine& line) { heard.push_back(line); });
  const probes::Console console(sim::native_board().hardware());
  simtest::bring_up();
  const Time start = now();
  tavrel_printf("system start.\r\n");
  tavrel_printf("value %d", 42);
  ASSERT_EQ(heard.size(), 1u);  // only completed lines are announced
  EXPECT_EQ(heard[0].text, "system start.\r\n");
  const sim::ConsoleLine& unfinished = sim::native_board().hardware().unfinished_console_line();
  EXPECT_EQ(unfinished.text, "value 42");  // not finished yet
  const std::vector<Time>& characters = console.times();
  ASSERT_EQ(characters.size(), 15u + 8u);
  EXPECT_GE(heard[0].time, start);
  EXPECT_EQ(heard[0].time, characters[0]);
  EXPECT_EQ(unfinished.time, characters[15]);
  // 15 characters of 86.875 us each.
  EXPECT_GE(unfinished.time - heard[0].time, 15 * 86875u);
  tavrel_printf("\r\n");
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].text, "value 42\r\n");
  EXPECT_EQ(heard[1].time, characters[15]);
  EXPECT_TRUE(sim::native_board().hardware().unfinished_console_line().text.empty());
}

TEST(Console, LongFormattedTextIsNotCut) {
  const probes::Console console(sim::native_board().hardware());
  simtest::bring_up();
  const std::string long_text(700, 'x');
  EXPECT_EQ(tavrel_printf("%s\r\n", long_text.c_str()), 702);
  EXPECT_EQ(console.text(), long_text + "\r\n");
}

// ---------------------------------------------------------------- memory

// The models publish what happens and keep none of it: a board that nobody
// records runs ten times longer on the same memory. Each round has a
// console line, two debug pin edges, an SPI frame with its chip-select
// edges, and a packet the chip receives on the air.
TEST(Memory, ABusyBoardThatNobodyRecordsRunsOnTheSameMemory) {
  simtest::bring_up();
  sim::native_board().advance(20 * kMs);  // past the chip's power-on time
  sim::Sx1276& chip = sim::native_board().chip();
  write_chip_register(0x01, 0x80);  // LoRa, sleep
  write_chip_register(0x01, 0x81);  // standby
  write_chip_register(0x01, 0x85);  // continuous reception
  sim::native_board().advance(1 * kMs);
  ASSERT_EQ(chip.mode(), 5u);
  sim::Transmission packet;
  packet.modem = sim::Modem::Lora;
  packet.frequency_hz = chip.frequency_hz();
  packet.rssi_dbm = -60.0;
  packet.snr_db = 10.0;
  packet.payload = std::vector<std::uint8_t>(16, 0x5A);
  const auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      packet.start = now();
      sim::native_board().channel().inject(packet);
      tavrel_printf("round %d\r\n", i % 10);
      HAL_GPIO_WritePin(GPIOA, GPIO_PIN_0, GPIO_PIN_SET);
      HAL_GPIO_WritePin(GPIOA, GPIO_PIN_0, GPIO_PIN_RESET);
      EXPECT_EQ(read_register(kRegVersion), 0x12);
      sim::native_board().advance(60 * kMs);  // the packet (about 50 ms) is over
    }
  };
  rounds(300);  // everything that is allocated once is allocated
  ASSERT_GT(chip.counters().rx_packets, 250u) << "the chip hears the packets";
  const std::size_t before = heap_in_use();
  rounds(3000);
  const std::size_t after = heap_in_use();
  ASSERT_GT(chip.counters().rx_packets, 3000u);
  // A record of a few dozen bytes a round would be 100 KB and more.
  EXPECT_LT(after, before + 32 * 1024) << "grew by " << after - before << " bytes in 3000 rounds";
}

// ---------------------------------------------------------------- traces

TEST(Traces, VcdRecordsTheBoardLinesWithTheirTimes) {
  const std::string path = temp_path("pins.vcd");
  const probes::Pins pins(mcu());
  simtest::bring_up();
  ASSERT_TRUE(sim::native_board().open_vcd(path));
  sim::native_board().advance(1 * kMs);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_0, GPIO_PIN_SET);
  const Time rise = pins.of(Port::A, 0).back().time;
  sim::native_board().advance(1 * kMs);
  const std::string vcd = read_file(path);
  EXPECT_NE(vcd.find("$timescale 1 ns $end"), std::string::npos);
  for (const char* name : {"PA0_DBG_TX", "PA1_DBG_RX", "PF7_TXEN", "PF8_RXEN", "PF6_RESET",
                           "PF0_DIO0", "PF5_DIO5", "PA4_NSS"}) {
    EXPECT_NE(vcd.find(name), std::string::npos) << name;
  }
  // PA0 is the first signal ('!'): it rises at the time of the write.
  char change[48];
  std::snprintf(change, sizeof change, "#%llu\n1!\n", static_cast<unsigned long long>(rise));
  EXPECT_NE(vcd.find(change), std::string::npos) << vcd;
  EXPECT_NE(vcd.find("$dumpvars"), std::string::npos);
  std::remove(path.c_str());
}

TEST(Traces, SpiTraceDecodesEachFrame) {
  const std::string path = temp_path("spi.txt");
  simtest::bring_up();
  ASSERT_TRUE(sim::native_board().open_spi_trace(path));
  sim::native_board().advance(20 * kMs);
  read_register(kRegVersion);
  sim::native_board().advance(1 * kMs);
  const std::string trace = read_file(path);
  EXPECT_NE(trace.find("RegVersion"), std::string::npos) << trace;
  EXPECT_NE(trace.find("0x12"), std::string::npos) << trace;
  EXPECT_EQ(trace.rfind("0.02", 0), 0u) << trace;  // starts with its time in seconds
  std::remove(path.c_str());
}

// ---------------------------------------------------------------- board factory

TEST(BoardFactory, ABoardAloneHasItsOwnSchedulerAndChannel) {
  sim::BoardOptions options;
  options.seed = 9;
  const sim::BoardParts a = sim::build_board(options);
  const sim::BoardParts b = sim::build_board(options);
  ASSERT_NE(a.scheduler, nullptr);
  ASSERT_NE(a.channel, nullptr);
  EXPECT_EQ(a.scheduler, a.own_scheduler.get());
  EXPECT_EQ(a.channel, a.own_channel.get());
  EXPECT_NE(a.scheduler, b.scheduler);
  EXPECT_NE(a.channel, b.channel);
  // The hardware runs on the board's scheduler and listens on its channel.
  EXPECT_EQ(&a.hardware->mcu().scheduler(), a.scheduler);
  EXPECT_EQ(a.hardware->options().seed, 9u);
}

TEST(BoardFactory, BoardsOnASharedAirArePlacedOnItsLine) {
  sim::Scheduler air;
  sim::Channel channel(air, 1);
  sim::BoardSite site;
  site.scheduler = &air;
  site.channel = &channel;
  site.position_m = 0.0;
  const sim::BoardParts a = sim::build_board({}, site);
  site.scheduler = nullptr;  // a scheduler of its own, on the same air
  site.position_m = 250.0;
  const sim::BoardParts b = sim::build_board({}, site);
  EXPECT_EQ(a.scheduler, &air);
  EXPECT_FALSE(a.own_scheduler);
  EXPECT_NE(b.scheduler, &air);
  EXPECT_EQ(&b.hardware->mcu().scheduler(), b.scheduler);
  EXPECT_EQ(a.channel, &channel);
  EXPECT_EQ(b.channel, &channel);
  EXPECT_FALSE(a.own_channel);
  // The path loss between them follows their distance on the line.
  constexpr std::uint32_t kHz = 868000000;
  EXPECT_DOUBLE_EQ(channel.path_loss_db(a.hardware->chip().node(), b.hardware->chip().node(), kHz),
                   sim::Channel::distance_path_loss_db(250.0, kHz));
}
