// The runner's scenario files and command-line options.
#include "scenario.h"

#include <gtest/gtest.h>

#include "options.h"

namespace runner {
namespace {

// Unwraps a parse that should hold one packet. It reports trouble with ADD_FAILURE because ASSERT_
// macros need a void function, and it falls back to a default packet so the caller's checks still
// run. A refused line gives two failures: the parser's own message, then the packet count.
PeerPacket only_packet(const ParseResult& r) {
  if (r.error) ADD_FAILURE() << "line " << r.error->line << ": " << r.error->message;
  // The scenario is tested first: on a parse error it is empty, and the short circuit keeps
  // packets from being reached through it.
  if (!r.scenario || r.scenario->packets.size() != 1) {
    ADD_FAILURE() << "expected exactly one packet";
    return {};
  }
  return r.scenario->packets.front();
}

TEST(Scenario, BareTimeTakesTheBoardsLoRaSettings) {
  const PeerPacket p = only_packet(parse_scenario("2.5\n"));
  // Seconds become whole nanoseconds: 2.5 gives 2.5 x 10^9.
  EXPECT_EQ(p.at_ns, 2'500'000'000u);
  EXPECT_EQ(p.frequency_hz, 470000000u);
  EXPECT_EQ(p.spreading_factor, 9);
  EXPECT_EQ(p.bandwidth_hz, 125000u);
  EXPECT_EQ(p.coding_rate, 1);
  EXPECT_EQ(p.preamble_symbols, 8);
  EXPECT_FALSE(p.implicit_header);
  EXPECT_TRUE(p.crc_on);
  EXPECT_FALSE(p.iq_inverted);
  EXPECT_EQ(p.sync_word, 0x12);
  // A line with no level key counts as having an explicit level. The power= and distance= keys in
  // the next test clear this flag.
  EXPECT_TRUE(p.explicit_level);
  EXPECT_TRUE(p.payload.empty());
  EXPECT_FALSE(p.corrupt_crc);
  EXPECT_EQ(p.line, 1);
}

// One line carries the keys together, so it must also meet the rules between them: corrupt=crc
// needs crc=on, and header=implicit needs a payload. The leading blanks and the trailing # note
// must not disturb the parse.
TEST(Scenario, EveryKeyIsParsed) {
  const PeerPacket p = only_packet(parse_scenario(
      "  3500ms freq=868.1MHz sf=12 bw=62.5 cr=4/8 preamble=12 header=implicit crc=on "
      "iq=inverted sync=0x34 power=10 distance=250 hex=\"de ad BE ef\" corrupt=crc # note\n"));
  EXPECT_EQ(p.at_ns, 3'500'000'000u);
  // The decimal megahertz must come out as the exact hertz value; a conversion that truncated a
  // floating-point product could land one hertz low.
  EXPECT_EQ(p.frequency_hz, 868100000u);
  EXPECT_EQ(p.spreading_factor, 12);
  // bw= is in kHz, so 62.5 becomes 62500 Hz.
  EXPECT_EQ(p.bandwidth_hz, 62500u);
  // The rate is kept as the number of parity bits per four data bits, so 4/8 gives 4 and the
  // default of 1 in the test above stands for 4/5.
  EXPECT_EQ(p.coding_rate, 4);
  EXPECT_EQ(p.preamble_symbols, 12);
  EXPECT_TRUE(p.implicit_header);
  EXPECT_TRUE(p.iq_inverted);
  EXPECT_EQ(p.sync_word, 0x34);
  EXPECT_FALSE(p.explicit_level);
  EXPECT_DOUBLE_EQ(p.power_dbm, 10);
  EXPECT_DOUBLE_EQ(p.distance_m, 250);
  // Spaces inside the quotes separate nothing but the reader's view, and upper and lower case
  // digits mix freely: eight digits make four bytes.
  EXPECT_EQ(p.payload, (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_TRUE(p.corrupt_crc);
}

TEST(Scenario, TextPayloadKeepsSpacesAndDecodesEscapes) {
  const PeerPacket p =
      only_packet(parse_scenario("1 text=\"a # b\\x41\\r\\n\\\"\\\\\" rssi=-80.5 snr=-7\n"));
  // Ten bytes: the five of "a # b", then A, carriage return, line feed, a double quote and one
  // backslash.
  const std::string expected = "a # bA\r\n\"\\";
  EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), expected);
  EXPECT_DOUBLE_EQ(p.rssi_dbm, -80.5);
  EXPECT_DOUBLE_EQ(p.snr_db, -7);
}

TEST(Scenario, CommentsAndBlankLinesAreSkippedAndPacketsSortedByTime) {
  const auto r = parse_scenario(
      "# peer script\r\n"
      "\n"
      "9 text=late\n"
      "   # indented comment\n"
      "1.0s text=early\n"
      "9 text=late2\n");
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.scenario->packets.size(), 3u);
  EXPECT_EQ(r.scenario->packets[0].line, 5);
  EXPECT_EQ(r.scenario->packets[1].line, 3);  // same instant: file order kept
  EXPECT_EQ(r.scenario->packets[2].line, 6);
  // Nine seconds in nanoseconds exceeds 32 bits, so this also fails if a time is narrowed on the
  // way.
  EXPECT_EQ(r.scenario->last_start_ns(), 9'000'000'000u);
}

TEST(Scenario, LargestPayloadIsAccepted) {
  // Two digits make a byte, so 510 digits give 255 bytes, the most that LoRa's one-byte payload
  // length can state. The error table below holds the other side of the limit: 512 digits, 256
  // bytes.
  const PeerPacket p = only_packet(parse_scenario("1 hex=" + std::string(510, 'a') + "\n"));
  EXPECT_EQ(p.payload.size(), 255u);
}

// A whole scenario text that must be refused, the line the error must name, counted from 1, and a
// piece of the expected message. Matching only a piece leaves the rest of the wording free to
// change.
struct BadLine {
  std::string text;
  int line;
  const char* message_part;
};

class ScenarioError : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScenarioError, ReportsTheLineAndWhatIsWrong) {
  const auto r = parse_scenario(GetParam().text);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.scenario);
  EXPECT_EQ(r.error->line, GetParam().line);
  EXPECT_NE(r.error->message.find(GetParam().message_part), std::string::npos) << r.error->message;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ScenarioError,
    ::testing::Values(
        BadLine{"soon\n", 1, "bad time"}, BadLine{"-1\n", 1, "bad time"},
        BadLine{"# ok\n1\n2 sf=13\n", 3, "bad sf"}, BadLine{"1 sf=nine\n", 1, "bad sf"},
        BadLine{"1 bw=100\n", 1, "bandwidth"}, BadLine{"1 cr=4/9\n", 1, "coding rate"},
        BadLine{"1 freq=2.4GHz\n", 1, "frequency"}, BadLine{"1 freq=100MHz\n", 1, "frequency"},
        BadLine{"1 crc=yes\n", 1, "crc"}, BadLine{"1 rssi=5\n", 1, "rssi"},
        BadLine{"1 colour=red\n", 1, "unknown key 'colour'"}, BadLine{"1 hello\n", 1, "key=value"},
        BadLine{"\n\n1 text=\"open\n", 3, "unterminated"},
        BadLine{"1 text=\"a\\q\"\n", 1, "escape"}, BadLine{"1 hex=abc\n", 1, "odd number"},
        BadLine{"1 hex=zz\n", 1, "hex digit"},
        BadLine{"1 text=a hex=62\n", 1, "more than one payload"},
        BadLine{"1 hex=" + std::string(512, '0') + "\n", 1, "at most 255"},
        BadLine{"1 rssi=-50 power=10\n", 1, "not both"},
        BadLine{"1 crc=off corrupt=crc\n", 1, "needs crc=on"},
        BadLine{"1 corrupt=header\n", 1, "bad corrupt"},
        BadLine{"1 header=implicit\n", 1, "needs a payload"},
        // The line's bytes come back escaped, never raw to a terminal.
        BadLine{"\x1b[2J9.0\n", 1, "bad time '\\x1b[2J9.0'"},
        BadLine{"1 sf=\xff\xfe\n", 1, "bad sf '\\xff\\xfe'"},
        // A byte-order mark opens the file, not the first line's time...
        BadLine{"\xEF\xBB\xBF" "1 sf=13\n", 1, "bad sf '13'"},
        // ...and elsewhere it is named as the bytes it is.
        BadLine{"1\n\xEF\xBB\xBF" "2\n", 2, "bad time '\\xef\\xbb\\xbf2'"}));

TEST(Scenario, ByteOrderMarkAtTheStartIsSkipped) {
  // The literal is split after the mark because a C++ hex escape takes as many hex digits as
  // follow: joined, \xBF would swallow the 9 of the time.
  const auto r = parse_scenario("\xEF\xBB\xBF" "9.0 text=\"hi\"\r\n");
  ASSERT_FALSE(r.error) << r.error->message;
  ASSERT_EQ(r.scenario->packets.size(), 1u);
  EXPECT_EQ(r.scenario->packets[0].at_ns, 9'000'000'000u);
}

TEST(Scenario, DemoSendsAGoodAndACorruptedPacketInsideTheListeningWindows) {
  const Scenario demo = demo_scenario();
  ASSERT_EQ(demo.packets.size(), 2u);
  // Packets are sorted by time, so the good one is expected first.
  const PeerPacket& good = demo.packets[0];
  const PeerPacket& bad = demo.packets[1];
  EXPECT_FALSE(good.corrupt_crc);
  EXPECT_FALSE(good.payload.empty());
  EXPECT_TRUE(bad.corrupt_crc);
  // Reception runs from the end of initialisation (< 1 s) to the first send
  // (about 4 s later), and during the listening steps (about 8 s to 18 s).
  EXPECT_GT(good.at_ns, 1'000'000'000u);
  EXPECT_LT(good.at_ns, 4'000'000'000u);
  // The bounds lie inside the approximate window, half a second after its start and one second
  // before its end. The time checked is the packet's start, so the later margin also leaves room
  // for its time on air.
  EXPECT_GT(bad.at_ns, 8'500'000'000u);
  EXPECT_LT(bad.at_ns, 17'000'000'000u);
}

// ---------------------------------------------------------------- options

TEST(Options, DefaultsAndEveryOption) {
  const auto none = parse_options({});
  ASSERT_TRUE(none.options);
  EXPECT_EQ(none.options->air, AirSource::Demo);
  EXPECT_TRUE(none.options->chip_present);
  // An empty optional tells "no limit given" apart from any number of seconds.
  EXPECT_FALSE(none.options->until_s);

  // The list holds the arguments alone, without a program name in front.
  const auto all = parse_options({"--raw", "--until", "12.5", "--air", "peer.txt", "--no-chip",
                                  "--seed", "42", "--vcd", "w.vcd", "--spi-trace", "s.txt"});
  ASSERT_TRUE(all.options) << all.error;
  const Options& o = *all.options;
  EXPECT_TRUE(o.raw);
  EXPECT_DOUBLE_EQ(*o.until_s, 12.5);
  EXPECT_EQ(o.air, AirSource::File);
  EXPECT_EQ(o.air_file, "peer.txt");
  EXPECT_FALSE(o.chip_present);
  EXPECT_EQ(o.seed, 42u);
  EXPECT_EQ(o.vcd_file, "w.vcd");
  EXPECT_EQ(o.spi_trace_file, "s.txt");
  EXPECT_EQ(parse_options({"--no-air"}).options->air, AirSource::None);
}

// The second argument of parse_options is the image path to fall back on: --boards selects it when
// no --image names another.
TEST(Options, SeveralBoardsRunTheImage) {
  const auto one = parse_options({});
  EXPECT_EQ(one.options->boards, 1);
  EXPECT_FALSE(one.options->image);

  EXPECT_EQ(one.options->threads, 0);  // one per core
  const auto three = parse_options(
      {"--boards", "3", "--stagger", "2.5", "--spacing", "100", "--console-dir", "out",
       "--threads", "4"},
      "arm/Tavrel");
  ASSERT_TRUE(three.options) << three.error;
  EXPECT_EQ(three.options->boards, 3);
  EXPECT_EQ(three.options->threads, 4);
  EXPECT_DOUBLE_EQ(three.options->stagger_s, 2.5);
  EXPECT_DOUBLE_EQ(three.options->spacing_m, 100.0);
  EXPECT_EQ(three.options->console_dir, "out");
  EXPECT_EQ(three.options->image, "arm/Tavrel");
  // Even one board given this way is the image; an image named stays.
  EXPECT_EQ(parse_options({"--boards", "1"}, "arm/Tavrel").options->image, "arm/Tavrel");
  EXPECT_EQ(parse_options({"--image", "x.elf", "--boards", "2"}, "arm/Tavrel").options->image,
            "x.elf");
}

// --realtime, --pty and --pty-link: the speed-up factor each command line
// gives (none: as fast as the core goes).
struct RealtimeOptions {
  std::vector<std::string> args;
  // Empty means full speed, which is not the same as 1.0, where virtual time keeps pace with the
  // wall clock.
  std::optional<double> realtime;
  bool pty;
  const char* link;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RealtimeOptions. Failures then show the command line.
void PrintTo(const RealtimeOptions& c, std::ostream* os) {
  for (const auto& arg : c.args) *os << arg << " ";
}

class OptionsRealtime : public ::testing::TestWithParam<RealtimeOptions> {};

TEST_P(OptionsRealtime, GivesTheFactorAndTheTerminal) {
  const auto r = parse_options(GetParam().args);
  ASSERT_TRUE(r.options) << r.error;
  // Compares two optionals: empty equals only empty, so a default of 1.0 slipping into the first
  // row would fail.
  EXPECT_EQ(r.options->realtime, GetParam().realtime);
  EXPECT_EQ(r.options->pty, GetParam().pty);
  EXPECT_EQ(r.options->pty_link, GetParam().link);
}

// 0.001 and 1000000 are the accepted ends of the range; the error table below tries 0.0001 and 2e6
// just outside it. When the factor is given twice, the last one wins.
INSTANTIATE_TEST_SUITE_P(
    Args, OptionsRealtime,
    ::testing::Values(RealtimeOptions{{}, std::nullopt, false, ""},
                      RealtimeOptions{{"--realtime"}, 1.0, false, ""},
                      RealtimeOptions{{"--realtime=1"}, 1.0, false, ""},
                      RealtimeOptions{{"--realtime=10"}, 10.0, false, ""},
                      RealtimeOptions{{"--realtime=0.25"}, 0.25, false, ""},
                      RealtimeOptions{{"--realtime=1e3"}, 1000.0, false, ""},
                      RealtimeOptions{{"--realtime=0.001"}, 0.001, false, ""},
                      RealtimeOptions{{"--realtime=1000000"}, 1e6, false, ""},
                      RealtimeOptions{{"--realtime=2", "--realtime=3"}, 3.0, false, ""},
                      // The terminal runs in real time unless told another factor.
                      RealtimeOptions{{"--pty"}, 1.0, true, ""},
                      RealtimeOptions{{"--pty", "--realtime=5"}, 5.0, true, ""},
                      RealtimeOptions{{"--pty-link", "/tmp/t", "--pty"}, 1.0, true, "/tmp/t"},
                      RealtimeOptions{{"--pty", "--until", "3"}, 1.0, true, ""}));

TEST(Options, GdbTakesAPortWithTheImage) {
  EXPECT_FALSE(parse_options({"--image"}).options->gdb_port);
  // --image may stand without a path, so the option after it must not be taken as one.
  const auto any = parse_options({"--image", "--gdb", "0"});
  ASSERT_TRUE(any.options) << any.error;
  // Port 0 is a value that was given, asking for any free port, and must stay distinct from the
  // empty optional checked above.
  EXPECT_EQ(any.options->gdb_port, 0);
  const auto fixed = parse_options({"--gdb", "65535", "--image", "fw.elf"});
  ASSERT_TRUE(fixed.options) << fixed.error;
  // The largest 16-bit port; 65536 is refused in the error table. Here --gdb comes before --image,
  // so the check for an image has to wait until the whole line is read.
  EXPECT_EQ(fixed.options->gdb_port, 65535);
  EXPECT_EQ(fixed.options->image, "fw.elf");
  // --boards 1 implies the image.
  EXPECT_TRUE(parse_options({"--boards", "1", "--gdb", "0"}).options);
  // Several boards: PORT, PORT+1, ...; any free port each; or a list.
  const auto next = parse_options({"--boards", "3", "--gdb", "4000"});
  ASSERT_TRUE(next.options) << next.error;
  // A single nonzero port counts up by one per board: 4000, 4001, 4002.
  EXPECT_EQ(next.options->gdb_ports, (std::vector<std::uint16_t>{4000, 4001, 4002}));
  const auto free = parse_options({"--boards", "2", "--gdb", "0"});
  ASSERT_TRUE(free.options) << free.error;
  // Zero is repeated and not counted up, since 0 and 1 would ask the second board for port 1.
  EXPECT_EQ(free.options->gdb_ports, (std::vector<std::uint16_t>{0, 0}));
  const auto list = parse_options({"--boards", "2", "--gdb", "5000,4000"});
  ASSERT_TRUE(list.options) << list.error;
  // The list keeps its order and is not sorted, so each port stays with the board at its position.
  EXPECT_EQ(list.options->gdb_ports, (std::vector<std::uint16_t>{5000, 4000}));
}

struct BadOptions {
  std::vector<std::string> args;
  const char* message_part;
};

class OptionsError : public ::testing::TestWithParam<BadOptions> {};

TEST_P(OptionsError, IsRejectedWithAMessage) {
  const auto r = parse_options(GetParam().args);
  EXPECT_FALSE(r.options);
  EXPECT_NE(r.error.find(GetParam().message_part), std::string::npos) << r.error;
}

// Some rows fail on a single value, others on a combination whose parts are valid alone. In
// --realtime 10 the factor is not attached with =, so --realtime is complete by itself and 10 is
// reported as an unknown option. An empty --pty-link path counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Args, OptionsError,
    ::testing::Values(
        BadOptions{{"--fast"}, "unknown option '--fast'"}, BadOptions{{"--until"}, "--until needs"},
        BadOptions{{"--until", "soon"}, "is not a number of seconds above 0"},
        BadOptions{{"--until", "-3"}, "is not a number of seconds above 0"},
        BadOptions{{"--seed", "1.5"}, "not a whole number"}, BadOptions{{"--seed"}, "--seed needs"},
        BadOptions{{"--air"}, "--air needs"}, BadOptions{{"--air", "a", "--no-air"}, "at most one"},
        BadOptions{{"--vcd"}, "--vcd needs"}, BadOptions{{"--spi-trace"}, "--spi-trace needs"},
        BadOptions{{"--bench", "--until", "5"}, "exclude"},
        BadOptions{{"--realtime="}, "not a speed-up factor"},
        BadOptions{{"--realtime=0"}, "not a speed-up factor"},
        BadOptions{{"--realtime=-2"}, "not a speed-up factor"},
        BadOptions{{"--realtime=fast"}, "'fast' is not"},
        BadOptions{{"--realtime=2x"}, "not a speed-up factor"},
        BadOptions{{"--realtime=inf"}, "not a speed-up factor"},
        BadOptions{{"--realtime=0.0001"}, "from 0.001 to 1e6"},
        BadOptions{{"--realtime=2e6"}, "from 0.001 to 1e6"},
        BadOptions{{"--realtime", "10"}, "unknown option '10'"},
        BadOptions{{"--pty-link"}, "--pty-link needs"},
        BadOptions{{"--pty", "--pty-link", ""}, "--pty-link needs"},
        BadOptions{{"--pty-link", "/tmp/t"}, "needs --pty"},
        BadOptions{{"--bench", "--realtime"}, "excludes --realtime"},
        BadOptions{{"--bench", "--pty"}, "excludes"}, BadOptions{{"--boards", "0"}, "from 1 to 26"},
        BadOptions{{"--boards", "27"}, "from 1 to 26"},
        BadOptions{{"--boards", "two"}, "from 1 to 26"},
        BadOptions{{"--boards", "2", "--raw"}, "--console-dir"},
        BadOptions{{"--boards", "2", "--pty"}, "--console-dir"},
        BadOptions{{"--boards", "2", "--bench"}, "one board"},
        BadOptions{{"--stagger", "-1"}, "--stagger"}, BadOptions{{"--spacing", "far"}, "--spacing"},
        BadOptions{{"--console-dir"}, "needs a directory"},
        BadOptions{{"--gdb", "3333"}, "--gdb needs --image"},
        BadOptions{{"--image", "--gdb"}, "--gdb needs a port"},
        BadOptions{{"--image", "--gdb", "65536"}, "not a port"},
        BadOptions{{"--image", "--gdb", "-1"}, "not a port"},
        BadOptions{{"--image", "--gdb", "gdb"}, "not a port"},
        BadOptions{{"--gdb", "0", "--boards", "2", "--stagger", "1"}, "--gdb excludes --stagger"},
        BadOptions{{"--gdb", "1,2", "--boards", "3"}, "--gdb: 2 ports for 3 boards"},
        BadOptions{{"--image", "--gdb", "0", "--pty"}, "--gdb excludes"},
        BadOptions{{"--image", "--gdb", "0", "--realtime"}, "--gdb excludes"}));

}  // namespace
}  // namespace runner
