// The runner's waveform as a logic-analyser user meets it: sigrok-cli (and
// so PulseView, which reads VCD through the same library) loads it with the
// board's signal names; its UART decoder on PA9_USART1_TX gives the console
// of the same run, banner first; its SPI decoder on PA4..PA7 gives the frames
// of the same run's SPI trace.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/traces/trace_test_util.h"

namespace {

using tracetest::CommandResult;

// One run of the firmware to past its radio set-up: the banner at about
// 1 ms, the chip's checks and settings up to "lora init finish." at 36 ms.
class DecodedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tracetest::have_sigrok()) {
      GTEST_SKIP() << "sigrok-cli is not installed (Debian sigrok-cli; ./tavrel test installs it)";
    }
    vcd_ = tracetest::temp_path("run.vcd");
    spi_ = tracetest::temp_path("spi.txt");
    const CommandResult run = tracetest::run_command(std::string(TAVREL_RUN_PATH) +
                                                     " --raw --no-air --until 0.05 --vcd " + vcd_ +
                                                     " --spi-trace " + spi_);
    ASSERT_EQ(run.status, 0) << run.err;
    console_ = run.out;
  }

  std::string vcd_, spi_, console_;
};

TEST_F(DecodedRun, SigrokLoadsTheWaveformWithTheBoardsSignals) {
  const CommandResult r = tracetest::run_command("sigrok-cli -i " + vcd_ + " --show");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Samplerate: 1000000000"), std::string::npos) << r.out;
  std::vector<std::string> channels;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("- ", 0) == 0 && line.size() > 9 && line.substr(line.size() - 7) == ": logic") {
      channels.push_back(line.substr(2, line.size() - 9));
    }
  }
  const std::vector<std::string> want = {
      "PA0_DBG_TX",     "PA1_DBG_RX",    "PF7_TXEN",      "PF8_RXEN",      "PF6_RESET",
      "PF0_DIO0",       "PF1_DIO1",      "PF2_DIO2",      "PF3_DIO3",      "PF4_DIO4",
      "PF5_DIO5",       "PA4_NSS",       "PA5_SPI1_SCK",  "PA6_SPI1_MISO", "PA7_SPI1_MOSI",
      "PA9_USART1_TX",  "RADIO_SLEEP",   "RADIO_STANDBY", "RADIO_SYNTH",   "RADIO_RECEIVE",
      "RADIO_TRANSMIT", "RADIO_CARRIER", "RADIO_CAD"};
  EXPECT_EQ(channels, want) << r.out;
}

TEST_F(DecodedRun, UartDecoderGivesTheConsoleBannerFirst) {
  const std::string decoded =
      tracetest::sigrok_binary(vcd_, "uart:rx=PA9_USART1_TX:baudrate=115200", "uart=rx");
  EXPECT_EQ(decoded.rfind("system start.\r\n", 0), 0u) << decoded;
  EXPECT_NE(console_.find("lora init finish.\r\n"), std::string::npos) << console_;
  EXPECT_EQ(decoded, console_);
}

// A frame of the SPI trace: "<time> R|W Name(0xAA) = 0xVV[, Name(0xAB) = 0xVV...]"
// or, for the FIFO, "<time> R|W RegFifo(0x00) [n] VV VV ...": the address
// byte with its write bit, then the data the chip received (W) or sent (R).
struct TraceFrame {
  std::string line;
  bool write = false;
  std::uint8_t address = 0;
  std::vector<std::uint8_t> data;
};

std::vector<TraceFrame> read_spi_trace(const std::string& path) {
  std::vector<TraceFrame> frames;
  std::istringstream in(tracetest::read_file(path));
  for (std::string line; std::getline(in, line);) {
    TraceFrame f;
    f.line = line;
    const std::size_t kind = line.find(' ') + 1;
    f.write = line.compare(kind, 2, "W ") == 0;
    const std::size_t addr = line.find("(0x");
    if (addr == std::string::npos) {
      ADD_FAILURE() << "no register in: " << line;
      continue;
    }
    f.address = static_cast<std::uint8_t>(std::stoul(line.substr(addr + 3, 2), nullptr, 16));
    const std::size_t count = line.find(") [", addr);
    if (count != std::string::npos) {
      std::istringstream bytes(line.substr(line.find(']', count) + 1));
      for (std::string b; bytes >> b;) {
        f.data.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
      }
    } else {
      for (std::size_t v = line.find("= 0x"); v != std::string::npos;
           v = line.find("= 0x", v + 1)) {
        f.data.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(v + 4, 2), nullptr, 16)));
      }
    }
    frames.push_back(f);
  }
  return frames;
}

std::vector<std::uint8_t> parse_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::istringstream in(text);
  for (std::string b; in >> b;)
    out.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
  return out;
}

TEST_F(DecodedRun, SpiDecoderGivesTheFramesOfTheSpiTrace) {
  // The firmware's SPI1: CPOL 0, CPHA 0, MSB first.
  const std::string decoder =
      "spi:clk=PA5_SPI1_SCK:miso=PA6_SPI1_MISO:mosi=PA7_SPI1_MOSI:cs=PA4_NSS:cpol=0:cpha=0:"
      "bitorder=msb-first";
  const std::vector<std::string> mosi =
      tracetest::sigrok_annotations(vcd_, decoder, "spi=mosi-transfer");
  const std::vector<std::string> miso =
      tracetest::sigrok_annotations(vcd_, decoder, "spi=miso-transfer");
  const std::vector<TraceFrame> trace = read_spi_trace(spi_);
  ASSERT_GT(trace.size(), 20u) << "the set-up's frames";
  ASSERT_EQ(mosi.size(), trace.size());
  ASSERT_EQ(miso.size(), trace.size());
  int wrong = 0;
  for (std::size_t i = 0; i < trace.size() && wrong < 5; ++i) {
    const TraceFrame& f = trace[i];
    const std::vector<std::uint8_t> out = parse_hex(mosi[i]), in = parse_hex(miso[i]);
    std::vector<std::uint8_t> want_first = {
        static_cast<std::uint8_t>(f.address | (f.write ? 0x80 : 0))};
    const bool ok =
        out.size() == f.data.size() + 1 && in.size() == out.size() && out[0] == want_first[0] &&
        std::vector<std::uint8_t>((f.write ? out : in).begin() + 1, (f.write ? out : in).end()) ==
            f.data;
    if (!ok) {
      ++wrong;
      ADD_FAILURE() << "frame " << i << ": trace '" << f.line << "', decoded MOSI '" << mosi[i]
                    << "' MISO '" << miso[i] << "'";
    }
  }
  EXPECT_EQ(wrong, 0);
}

// --vcd-from, --vcd-until and --vcd-signals: the windowed file holds the
// chosen signals only, with the levels and edges the whole run's file has
// inside the window, and sigrok-cli decodes the SPI frames in it.
TEST(WindowedRun, HoldsTheWholeRunsWaveformInsideTheWindowOnly) {
  const std::string full = tracetest::temp_path("full.vcd");
  const std::string part = tracetest::temp_path("part.vcd");
  const std::string run = std::string(TAVREL_RUN_PATH) + " --raw --until 4.3 --vcd ";
  ASSERT_EQ(tracetest::run_command(run + full).status, 0);
  const CommandResult r = tracetest::run_command(
      run + part + " --vcd-from 4.0 --vcd-until 4.2 --vcd-signals spi,dio");
  ASSERT_EQ(r.status, 0) << r.err;
  const tracetest::Waveform whole = tracetest::read_vcd(full);
  const tracetest::Waveform window = tracetest::read_vcd(part);
  const std::vector<std::string> chosen = {"PF0_DIO0", "PF1_DIO1",     "PF2_DIO2",
                                           "PF3_DIO3", "PF4_DIO4",     "PF5_DIO5",
                                           "PA4_NSS",  "PA5_SPI1_SCK", "PA6_SPI1_MISO",
                                           "PA7_SPI1_MOSI"};
  EXPECT_EQ(window.names, chosen);
  constexpr std::uint64_t kFrom = 4'000'000'000, kUntil = 4'200'000'000;
  std::size_t edges = 0;
  for (const std::string& name : chosen) {
    SCOPED_TRACE(name);
    EXPECT_EQ(window.level_at(name, kFrom), whole.level_at(name, kFrom));
    EXPECT_EQ(window.edges(name, 0, ~std::uint64_t{0}), whole.edges(name, kFrom, kUntil - 1));
    edges += window.edges(name, 0, ~std::uint64_t{0}).size();
  }
  EXPECT_GT(edges, 100u);  // the "hello" send at about 4.05 s: SPI frames and DIO0
  if (tracetest::have_sigrok()) {
    const std::vector<std::string> frames = tracetest::sigrok_annotations(
        part, "spi:clk=PA5_SPI1_SCK:miso=PA6_SPI1_MISO:mosi=PA7_SPI1_MOSI:cs=PA4_NSS",
        "spi=mosi-data");
    EXPECT_FALSE(frames.empty());
  }
  std::remove(full.c_str());
  std::remove(part.c_str());
}

}  // namespace
