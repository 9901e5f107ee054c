// The whole firmware from reset on the virtual board: the console of a run,
// byte for byte and in time, the radio events a peer provokes, and the
// failure of the SPI link.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Test/test.h"
#include "native_board.h"
#include "channel.h"
#include "hal.h"
#include "mcu.h"
#include "sx1276_model.h"
#include "tests/support/probes.h"

namespace {

using sim::kMs;
using sim::kSec;
using sim::kUs;
using sim::Time;

constexpr const char* kBanner = "system start.\r\n";
constexpr const char* kSpiPassed =
    "chip version = 0x12\r\ntest_reg = 0x11\r\nspi read/write test passed\r\n";
constexpr const char* kInitDone = "lora init finish.\r\n";
constexpr const char* kReminder = "please check spi connect or your software.\r\n";

// What the tests read back, recorded from the first call on (made before
// the firmware boots): the console, the chip's frames, the air.
struct Recorded {
  probes::Console console{sim::native_board().hardware()};
  probes::ChipFrames frames{sim::native_board().chip()};
  probes::Air air{sim::native_board().channel()};
};
Recorded& recorded() {
  static Recorded r;
  return r;
}

// The ten steps of the script, in order, as printed.
const std::vector<std::string> kStepLines = {"lora send :hello\r\n",
                                             "lora send :world\r\n",
                                             "lora waiting to receive\r\n",
                                             "lora waiting to receive\r\n",
                                             "lora waiting to receive\r\n",
                                             "lora waiting to receive\r\n",
                                             "lora waiting to receive\r\n",
                                             "lora sleep\r\n",
                                             "lora wake up\r\n",
                                             "lora tx continuous wave\r\n"};

// The console of a run without peer, through step `last` (and its TxDone).
std::string script_through(std::size_t last) {
  std::string s = std::string(kBanner) + kSpiPassed + kInitDone;
  for (std::size_t k = 0; k <= last; ++k) {
    s += kStepLines[k];
    if (k < 2) s += "TxDone\r\n";
  }
  return s;
}

std::string happy_console() { return script_through(kStepLines.size() - 1); }

double seconds(Time t) { return static_cast<double>(t) / kSec; }

// A packet of the peer as the board's LoRa configuration expects it (470 MHz,
// SF9, 125 kHz, 4/5, preamble 8, explicit header, CRC), heard at a stated
// level.
sim::Transmission peer_packet(const std::vector<std::uint8_t>& payload, double rssi_dbm = -70,
                              double snr_db = 7) {
  sim::Transmission t;
  t.frequency_hz = 470000000;
  t.modem = sim::Modem::Lora;
  t.lora.sf = 9;
  t.lora.bandwidth = sim::kLoraBw125k;
  t.lora.coding_rate = 1;
  t.lora.preamble = 8;
  t.lora.crc_on = true;
  t.lora.sync_word = 0x12;
  t.rssi_dbm = rssi_dbm;
  t.snr_db = snr_db;
  t.payload = payload;
  return t;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The dump line of a report: each byte as "[XX] ", then "\r\n".
std::string dump_line(const std::vector<std::uint8_t>& payload) {
  std::string s;
  char entry[8];
  for (std::uint8_t b : payload) {
    snprintf(entry, sizeof entry, "[%02X] ", b);
    s += entry;
  }
  return s + "\r\n";
}

struct Report {
  int size = -1;
  int rssi = 0;
  int snr = 0;
};

// Parses "RxDone,size=..,rssi=..,snr=..,data=\r\n".
std::optional<Report> parse_report(const std::string& line) {
  Report r;
  int consumed = 0;
  if (sscanf(line.c_str(), "RxDone,size=%d,rssi=%d,snr=%d,data=\r\n%n", &r.size, &r.rssi, &r.snr,
             &consumed) != 3 ||
      static_cast<std::size_t>(consumed) != line.size()) {
    return std::nullopt;
  }
  return r;
}

class App : public ::testing::Test {
 protected:
  void boot(bool chip_present = true) {
    sim::BoardOptions options;
    options.chip_present = chip_present;
    board().configure(options);
    recorded();
    board().boot();
  }

  static sim::NativeBoard& board() { return sim::native_board(); }

  // Puts `t` on the air at virtual time `at`.
  static void inject_at(Time at, sim::Transmission t) {
    board().hardware().stimuli().at(at, [t] { sim::native_board().channel().inject(t); });
  }

  // The console from the first line equal to `text` on (empty if none).
  static std::string console_from(const std::string& text) {
    const std::string& all = recorded().console.text();
    const auto at = all.find(text);
    return at == std::string::npos ? std::string() : all.substr(at);
  }
  static std::vector<sim::ConsoleLine> lines() { return recorded().console.lines(); }

  // Runs until the console holds `count` complete lines equal to `text`, or
  // until `limit`; returns the last of them.
  static std::optional<sim::ConsoleLine> run_until_line(const std::string& text, Time limit,
                                                        int count = 1) {
    while (true) {
      int seen = 0;
      for (const auto& line : lines()) {
        if (line.text == text && ++seen == count) return line;
      }
      if (board().now() >= limit) return std::nullopt;
      if (board().run_until(std::min(limit, board().now() + kMs)) != sim::CoreState::Running) {
        return std::nullopt;
      }
    }
  }

  // Time of the first complete line equal to `text`, if any.
  static std::optional<Time> time_of(const std::string& text, int occurrence = 1) {
    int seen = 0;
    for (const auto& line : lines()) {
      if (line.text == text && ++seen == occurrence) return line.time;
    }
    return std::nullopt;
  }

  // Times of the script's ten step lines (in order of appearance).
  static std::vector<Time> step_times() {
    std::vector<Time> times;
    const auto all = lines();
    std::size_t k = 0;
    for (const auto& line : all) {
      if (k < kStepLines.size() && line.text == kStepLines[k]) {
        times.push_back(line.time);
        ++k;
      }
    }
    return times;
  }
};

// ---------------------------------------------------------------- the script

TEST_F(App, ConsoleOfARunWithoutPeerIsTheWholeScriptInOrder) {
  boot();
  ASSERT_EQ(board().run_until(30 * kSec), sim::CoreState::Running);
  EXPECT_EQ(recorded().console.text(), happy_console());
}

TEST_F(App, StepKRunsAbout4Plus2KSecondsAfterInitialisation) {
  boot();
  board().run_until(30 * kSec);
  const auto init = time_of(kInitDone);
  ASSERT_TRUE(init);
  const auto steps = step_times();
  ASSERT_EQ(steps.size(), 10u);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const double after = seconds(steps[k] - *init);
    const double nominal = 4.0 + 2.0 * static_cast<double>(k);
    // Each re-arm counts from the end of its step: a few ms late per step
    // (its radio operation, its line of about 2 ms, the tick's granularity).
    EXPECT_GE(after, nominal - 0.002) << "step " << k;
    EXPECT_LE(after, nominal + 0.008 * static_cast<double>(k + 1)) << "step " << k;
  }
  // Each packet is about 124 ms on air (SF9, 125 kHz, 5 bytes); TxDone comes then.
  for (int k = 0; k < 2; ++k) {
    const auto done = time_of("TxDone\r\n", k + 1);
    ASSERT_TRUE(done);
    const double on_air = seconds(*done - steps[static_cast<std::size_t>(k)]);
    EXPECT_GT(on_air, 0.110) << "send " << k;
    EXPECT_LT(on_air, 0.140) << "send " << k;
  }
}

TEST_F(App, CarrierEndsInOneTxTimeoutAfter65535SecondsAndNothingFollows) {
  boot();
  const auto carrier = run_until_line(kStepLines[9], 30 * kSec);
  ASSERT_TRUE(carrier);
  ASSERT_EQ(board().run_until(carrier->time + 65535 * kSec + 2 * kSec), sim::CoreState::Running);
  EXPECT_EQ(recorded().console.text(), happy_console() + "TxTimeout\r\n");
  const auto timeout = time_of("TxTimeout\r\n");
  ASSERT_TRUE(timeout);
  EXPECT_GE(*timeout - carrier->time, 65535 * kSec);
  EXPECT_LE(*timeout - carrier->time, 65535 * kSec + kSec);

  // The recovery left the chip in the LoRa modem, and the callback's request
  // put it into continuous reception.
  EXPECT_TRUE(board().chip().lora());
  EXPECT_EQ(board().chip().mode(), 5);  // RXCONTINUOUS

  // No step is ever scheduled again.
  board().run_for(600 * kSec);
  EXPECT_EQ(recorded().console.text(), happy_console() + "TxTimeout\r\n");
}

// ---------------------------------------------------------------- reception

struct PacketCase {
  const char* name;
  std::size_t size;
  double rssi_dbm;
  double snr_db;
};

class Reception : public App, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(Reception, PacketIsReportedWithItsFiguresAndAHexDump) {
  const PacketCase& c = GetParam();
  std::vector<std::uint8_t> payload(c.size);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
  }
  boot();
  const auto init = run_until_line(kInitDone, 5 * kSec);
  ASSERT_TRUE(init);
  inject_at(init->time + kSec, peer_packet(payload, c.rssi_dbm, c.snr_db));
  board().run_until(init->time + 3500 * kMs);  // before the first send

  const auto all = lines();
  std::size_t at = 0;
  while (at < all.size() && all[at].text != kInitDone) ++at;
  ASSERT_EQ(all.size(), at + 3) << recorded().console.text();
  const auto report = parse_report(all[at + 1].text);
  ASSERT_TRUE(report) << all[at + 1].text;
  EXPECT_EQ(report->size, static_cast<int>(c.size));
  // The driver's figures, with their sign: close to what the peer was heard at.
  EXPECT_NEAR(report->rssi, c.rssi_dbm, 8.0);
  EXPECT_NEAR(report->snr, c.snr_db, 2.0);
  EXPECT_LT(report->rssi, 0);
  EXPECT_LT(report->snr, 0);
  EXPECT_EQ(all[at + 2].text, dump_line(payload));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), LoRa_RX_buffer));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Reception,
                         ::testing::Values(PacketCase{"Empty", 0, -95, -4},
                                           PacketCase{"Five", 5, -72, -3},
                                           PacketCase{"Largest", 255, -110, -8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(App, PacketWithACrcErrorIsReportedAsRxError) {
  boot();
  const auto init = run_until_line(kInitDone, 5 * kSec);
  ASSERT_TRUE(init);
  auto packet = peer_packet(bytes("garbled"));
  packet.corrupted = true;
  inject_at(init->time + kSec, packet);
  board().run_until(init->time + 3500 * kMs);
  EXPECT_EQ(console_from(kInitDone), std::string(kInitDone) + "RxError\r\n");
}

TEST_F(App, NothingIsReceivedWhileTransmittingOrAsleep) {
  boot();
  const auto hello = run_until_line(kStepLines[0], 10 * kSec);
  ASSERT_TRUE(hello);
  inject_at(board().now() + 10 * kMs, peer_packet(bytes("during tx")));
  const auto sleep = run_until_line(kStepLines[7], 25 * kSec);
  ASSERT_TRUE(sleep);
  inject_at(board().now() + 500 * kMs, peer_packet(bytes("asleep")));
  const auto wake = run_until_line(kStepLines[8], 25 * kSec);
  ASSERT_TRUE(wake);
  // Reception works again once awake: this one is heard.
  inject_at(board().now() + 500 * kMs, peer_packet(bytes("awake")));
  ASSERT_TRUE(run_until_line(kStepLines[9], 30 * kSec));

  // Up to waking up the console is the script alone; then the one report.
  const std::string awake = script_through(8);
  const std::string& console = recorded().console.text();
  ASSERT_EQ(console.substr(0, awake.size()), awake);
  const auto all = lines();
  ASSERT_GE(all.size(), 3u);
  const auto report = parse_report(all[all.size() - 3].text);
  ASSERT_TRUE(report) << console.substr(awake.size());
  EXPECT_EQ(report->size, 5);
  EXPECT_EQ(all[all.size() - 2].text, dump_line(bytes("awake")));
  EXPECT_EQ(all.back().text, kStepLines[9]);
}

// Virtual time at which the millisecond tick reaches `tick` (in the future):
// right after a tick was counted, the SysTick's next expiry counts the next
// one, and one follows each period. Nothing may hold the tick back meanwhile.
Time time_of_tick(std::uint32_t tick) {
  const std::uint32_t start = uwTick;
  while (uwTick == start) sim::native_board().run_until(sim::native_board().now() + 5 * kUs);
  const sim::SysTick& systick = sim::native_board().mcu().systick();
  return systick.next_expiry() + (tick - uwTick - 1) * systick.period();
}

// A packet that ends while a step prints its line: the DIO edge waits in the
// masked section and is served right after it; both texts stay whole.
TEST_F(App, PacketEndingDuringAStepIsServedAfterTheStepsLine) {
  boot();
  ASSERT_TRUE(run_until_line("TxDone\r\n", 10 * kSec, 2));  // step 1 is over
  // Each step runs at the tick its re-armed timer names. Step 2 shows how
  // long after its tick a step's line begins; step 3 is the target.
  ASSERT_TRUE(TestTimer.IsStarted);
  const Time step2_tick = time_of_tick(TestTimer.Timestamp + TestTimer.ReloadValue);
  const auto step2 = run_until_line(kStepLines[2], 10 * kSec);
  ASSERT_TRUE(step2);
  const Time latency = step2->time - step2_tick;
  ASSERT_LT(latency, 5 * kMs);
  board().run_for(100 * kMs);
  ASSERT_TRUE(TestTimer.IsStarted);
  const Time step3_line = time_of_tick(TestTimer.Timestamp + TestTimer.ReloadValue) + latency;

  // The line lasts about 25 characters of 87 us: the packet ends in its middle.
  const std::vector<std::uint8_t> payload = bytes("mid-step");
  auto packet = peer_packet(payload);
  const Time packet_end = step3_line + 1100 * kUs;
  inject_at(packet_end - sim::lora_time_on_air(packet.lora, payload.size()), packet);

  // Just after the end of the packet the step is printing, the DIO0 edge is
  // latched and its interrupt line is masked.
  board().run_until(packet_end + 300 * kUs);
  const std::string& console = recorded().console.text();
  EXPECT_EQ(console.substr(console.rfind('\n') + 1).rfind("lora wait", 0), 0u)
      << "the step is not printing now";
  EXPECT_FALSE(board().mcu().nvic().irq_enabled(EXTI0_IRQn));
  EXPECT_TRUE(board().mcu().nvic().pending_irqn(EXTI0_IRQn) || board().mcu().exti().pending(0));

  board().run_until(packet_end + kSec);
  const auto all = lines();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[all.size() - 3].text, kStepLines[3]);
  // The packet ended while the line was being printed (25 characters, 2.2 ms).
  EXPECT_LT(all[all.size() - 3].time, packet_end);
  EXPECT_GT(all[all.size() - 3].time + 2 * kMs, packet_end);
  const auto report = parse_report(all[all.size() - 2].text);
  ASSERT_TRUE(report) << all[all.size() - 2].text;
  EXPECT_EQ(report->size, 8);
  EXPECT_EQ(all.back().text, dump_line(payload));
  // Before it, the script alone.
  EXPECT_EQ(
      console.substr(0, console.size() - all[all.size() - 2].text.size() - all.back().text.size()),
      script_through(3));
}

// When a step's radio operation begins: the start of its first SPI frame
// (its DIO interrupt lines are masked by then), in a run with only `packet`
// on the air at `at`, in a child process (the same run as a test's that adds
// a packet that ends in the step).
Time first_frame_of(const std::string& step_line, const sim::Transmission& packet, Time at) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    sim::native_board().configure({});
    sim::native_board().hardware().stimuli().at(at, [packet] { sim::native_board().channel().inject(packet); });
    recorded();
    sim::native_board().boot();
    sim::native_board().run_until(23 * kSec);
    Time before = 0;  // the line before the step's
    for (const auto& line : recorded().console.lines()) {
      if (line.text == step_line) break;
      before = line.time;
    }
    Time first = 0;
    for (const sim::SpiFrame& f : recorded().frames.all()) {
      if (f.start > before) {
        first = f.start;
        break;
      }
    }
    const ssize_t written = write(fds[1], &first, sizeof first);
    _exit(written == sizeof first ? 0 : 1);
  }
  close(fds[1]);
  Time first = 0;
  const ssize_t got = read(fds[0], &first, sizeof first);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got == sizeof first ? first : 0;
}

// A packet that ends as a step's masked radio operation begins, before the
// chip leaves reception: its DIO0 edge waits for the step's end, and the
// packet is dropped, whole. It is not taken for the end of a transmission (which
// cut the send or the carrier short and restarted reception), not reported
// later with the sent word over its first bytes, and its flag does not keep
// the board from hearing the packets after it.
struct StepRace {
  const char* name;
  std::size_t step;
};

void PrintTo(const StepRace& c, std::ostream* os) { *os << c.name; }

class StepLeavingReception : public App, public ::testing::WithParamInterface<StepRace> {};

TEST_P(StepLeavingReception, PacketEndingAsItBeginsIsDroppedWhole) {
  const std::size_t step = GetParam().step;
  // A packet the board hears after waking up.
  const std::vector<std::uint8_t> later = bytes("later");
  const Time later_at = 20500 * kMs;
  const Time begins = first_frame_of(kStepLines[step], peer_packet(later), later_at);
  ASSERT_GT(begins, 4 * kSec);
  boot();
  inject_at(later_at, peer_packet(later));
  const std::vector<std::uint8_t> payload(57, 0xA5);
  auto packet = peer_packet(payload);
  inject_at(begins + kUs - sim::lora_time_on_air(packet.lora, payload.size()), packet);
  board().run_until(23 * kSec);

  const auto line = time_of(kStepLines[step]);
  ASSERT_TRUE(line);
  EXPECT_GT(*line, begins) << "the packet moved the step";
  EXPECT_LT(*line, begins + kMs);
  // What the board sent next went out whole: the word, or the carrier, which
  // goes on.
  const auto sent = recorded().air.of(board().chip().node());
  const auto next = std::find_if(sent.begin(), sent.end(),
                                 [begins](const sim::Transmission& t) { return t.start > begins; });
  ASSERT_NE(next, sent.end());
  EXPECT_FALSE(next->truncated);
  if (step == 1) {
    EXPECT_EQ(next->payload, bytes("world"));
  }
  if (step == 9) {
    EXPECT_TRUE(next->carrier);
    EXPECT_EQ(next->end, sim::kNever);
  }
  // The script, untouched, up to the wake-up; then the later packet and the
  // last step.
  const std::string& console = recorded().console.text();
  const std::string wake = "lora wake up\r\n";
  const std::size_t at = console.find(wake);
  ASSERT_NE(at, std::string::npos) << console;
  EXPECT_EQ(console.substr(0, at + wake.size()), script_through(8));
  const auto all = lines();
  ASSERT_GE(all.size(), 3u);
  const auto report = parse_report(all[all.size() - 3].text);
  ASSERT_TRUE(report) << all[all.size() - 3].text;
  EXPECT_EQ(report->size, 5);
  EXPECT_EQ(all[all.size() - 2].text, dump_line(later));
  EXPECT_EQ(all.back().text, kStepLines[9]);
}

INSTANTIATE_TEST_SUITE_P(Steps, StepLeavingReception,
                         ::testing::Values(StepRace{"Send", 1}, StepRace{"Sleep", 7},
                                           StepRace{"Carrier", 9}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- SPI failure

TEST_F(App, WithoutTheChipTheReportSaysFailedAndTheReminderRepeatsEvery2s) {
  boot(/*chip_present=*/false);
  ASSERT_EQ(board().run_until(9 * kSec), sim::CoreState::Running);
  const auto all = lines();
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all[0].text, kBanner);
  EXPECT_EQ(all[1].text + all[2].text + all[3].text,
            "chip version = 0x00\r\ntest_reg = 0x00\r\nspi read/write test failed\r\n");
  std::vector<Time> reminders;
  for (std::size_t i = 4; i < all.size(); ++i) {
    EXPECT_EQ(all[i].text, kReminder) << "line " << i;
    reminders.push_back(all[i].time);
  }
  // The first follows the report at once, then one every 2000 ms.
  ASSERT_GE(reminders.size(), 4u);
  EXPECT_LT(reminders[0] - all[3].time, 10 * kMs);
  for (std::size_t i = 1; i < reminders.size(); ++i) {
    EXPECT_GE(reminders[i] - reminders[i - 1], 1999 * kMs) << "reminder " << i;
    EXPECT_LE(reminders[i] - reminders[i - 1], 2010 * kMs) << "reminder " << i;
  }
  EXPECT_EQ(recorded().console.text().find(kInitDone), std::string::npos);
  EXPECT_EQ(recorded().console.text().find("lora send"), std::string::npos);
}

}  // namespace
