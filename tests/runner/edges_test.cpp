// The runner at the edges of its files and options: a bad input is named in
// one line with status 2 and nothing is written or lost; an output that
// cannot be written fails the run; Ctrl-C at full speed completes the files.
// Run twice (kCore): on the native build, and, listed under Image/, on the
// ARM image on the emulated core.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "runner_process.h"

namespace {

using runnertest::kCore;
using runnertest::Outcome;
using runnertest::read_file;
using runnertest::run;
using runnertest::run_program;
using runnertest::temp_path;
using runnertest::write_file;

namespace fs = std::filesystem;

// A directory of files a run may touch: a scenario, an existing output, a
// symbolic link to it, a subdirectory, a binary file, a file that starts
// with a byte-order mark, and a console directory whose A.txt is a directory.
class Scratch {
 public:
  Scratch() : dir_(temp_path("scratch")) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/sub");
    fs::create_directories(dir_ + "/consoles/A.txt");
    write_file(dir_ + "/peer.txt", "2.0 text=\"hi\"\n");
    write_file(dir_ + "/old.txt", "an earlier trace\n");
    fs::create_symlink(dir_ + "/old.txt", dir_ + "/alias.txt");
    write_file(dir_ + "/binary", std::string("\x7f" "ELF\x01\x02\x1b[31m\x00\xff", 11));
    write_file(dir_ + "/marked.txt", "\xEF\xBB\xBF" "2.0 sf=13\n");
  }
  ~Scratch() { fs::remove_all(dir_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // `text` with every "{}" replaced by the directory.
  std::string expand(const std::string& text) const {
    std::string out = text;
    for (auto at = out.find("{}"); at != std::string::npos; at = out.find("{}", at)) {
      out.replace(at, 2, dir_);
      at += dir_.size();
    }
    return out;
  }

  // Every path under the directory with its content ("<dir>" for a directory).
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      const std::string path = entry.path().string();
      files[path] = entry.is_directory()  ? "<dir>"
                    : entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                         : read_file(path);
    }
    return files;
  }

 private:
  std::string dir_;
};

struct Refusal {
  const char* name;
  const char* args;     // "{}" stands for the scratch directory
  const char* message;  // part of the one-line message, "{}" expanded too
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RunnerRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(RunnerRefuses, NamesTheInputWithStatus2AndWritesNothing) {
  REQUIRE_CORE();
  const Scratch scratch;
  const auto before = scratch.state();
  const Outcome o = run(kCore + "--until 1 " + scratch.expand(GetParam().args));
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_NE(o.err.find(scratch.expand(GetParam().message)), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(scratch.state(), before) << "a refused run wrote or removed a file";
  for (const char c : o.err) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "a raw byte reached the terminal: " << o.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RunnerRefuses,
    ::testing::Values(
        Refusal{"ScenarioIsADirectory", "--air {}/sub", "--air '{}/sub' is a directory"},
        Refusal{"ImageIsADirectory", "--image {}/sub", "--image '{}/sub' is a directory"},
        Refusal{"VcdIsADirectory", "--vcd {}/sub", "--vcd '{}/sub' is a directory"},
        Refusal{"ConsoleFileIsADirectory", "--console-dir {}/consoles",
                "--console-dir '{}/consoles/A.txt' is a directory"},
        Refusal{"TwoOutputsOneFile", "--vcd {}/new.vcd --spi-trace {}/new.vcd",
                "--spi-trace '{}/new.vcd' is also the file of --vcd '{}/new.vcd'"},
        Refusal{"TwoOutputsOneFileUnderTwoNames", "--vcd {}/old.txt --spi-trace {}/alias.txt",
                "--spi-trace '{}/alias.txt' is also the file of --vcd '{}/old.txt'"},
        Refusal{"TraceOverTheScenario", "--air {}/peer.txt --spi-trace {}/peer.txt",
                "--spi-trace '{}/peer.txt' is the file of --air '{}/peer.txt'"},
        Refusal{"WaveformOverTheImage", "--image {}/old.txt --vcd {}/alias.txt",
                "--vcd '{}/alias.txt' is the file of --image '{}/old.txt'"},
        Refusal{"UnwritableOutput", "--vcd {}/missing/w.vcd",
                "--vcd '{}/missing/w.vcd': cannot be written"},
        Refusal{"BinaryScenarioIsEscaped", "--air {}/binary", "{}/binary:1: bad time '\\x7fELF"},
        Refusal{"ByteOrderMarkIsNotPartOfTheLine", "--air {}/marked.txt",
                "{}/marked.txt:1: bad sf '13'"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Options, RunnerRefuses,
    ::testing::Values(
        Refusal{"UntilNamesItsRange", "--until 1e12",
                "--until: '1e12' is not a number of seconds above 0 and at most 1e9"},
        Refusal{"StaggerNamesItsRange", "--boards 2 --stagger 2e6",
                "--stagger: '2e6' is not a number of seconds from 0 to 1e6"},
        Refusal{"SpacingNamesItsRange", "--boards 2 --spacing -1",
                "--spacing: '-1' is not a distance in metres from 0 to 1e7"},
        Refusal{"ThreadsNameTheirRange", "--boards 2 --threads 0",
                "--threads: '0' is not a number of threads from 1 to 256"},
        Refusal{"StaggerWithoutBoards", "--stagger 1", "--stagger places several boards"},
        Refusal{"SpacingWithoutBoards", "--spacing 5", "--spacing places several boards"},
        Refusal{"UnprintableValue", "--seed \"$(printf '4\\033')\"",
                "--seed: '4\\x1b' is not a whole number"},
        Refusal{"StuckLowAndHigh", "--fault miso=00 --fault miso=ff@2",
                "'miso=00' and 'miso=ff@2' contradict each other"},
        Refusal{"TwoNoiseRates", "--fault spi-noise=0.1 --fault spi-noise=0.2",
                "'spi-noise=0.1' and 'spi-noise=0.2' contradict each other"}),
    [](const auto& info) { return std::string(info.param.name); });

// The benchmark ends on the carrier's timeout, which a board without its
// transceiver never reaches: refused at once rather than after a long run.
struct Bench {
  const char* name;
  const char* args;
  const char* message;
};

void PrintTo(const Bench& c, std::ostream* os) { *os << c.name; }

class BenchRefused : public ::testing::TestWithParam<Bench> {};

TEST_P(BenchRefused, AtOnceWithStatus2) {
  REQUIRE_CORE();
  const auto begin = std::chrono::steady_clock::now();
  const Outcome o = run(kCore + "--bench " + GetParam().args);
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}

INSTANTIATE_TEST_SUITE_P(
    Options, BenchRefused,
    ::testing::Values(Bench{"WithoutTheChip", "--no-chip",
                            "--bench runs to the carrier's timeout, which --no-chip keeps"},
                      Bench{"ChipOff", "--fault chip-off", "--bench times the healthy board's "
                                                           "script: it excludes --fault"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- failed writes

struct LostWrite {
  const char* name;
  const char* args;
  const char* message;
};

void PrintTo(const LostWrite& c, std::ostream* os) { *os << c.name; }

class RunnerLosesNoOutput : public ::testing::TestWithParam<LostWrite> {};

// /dev/full takes the open and fails every write: the run must not end as a
// success with its output gone.
TEST_P(RunnerLosesNoOutput, AFailedWriteFailsTheRun) {
  REQUIRE_CORE();
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const Outcome o = run_program(
      "/bin/sh", "-c '" + std::string(TAVREL_RUN_PATH) + " " + kCore + "--no-air --until 2 " +
                     GetParam().args + "'");
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RunnerLosesNoOutput,
    ::testing::Values(LostWrite{"Waveform", "--vcd /dev/full", "the waveform or SPI trace file"},
                      LostWrite{"SpiTrace", "--spi-trace /dev/full", "the waveform or SPI trace file"},
                      LostWrite{"Console", ">/dev/full", "cannot write the standard output"},
                      LostWrite{"RawConsole", "--raw >/dev/full",
                                "cannot write the standard output"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- outputs that work

// --console-dir writes the board's raw console on both cores: the native
// build's one board is A.
TEST(RunnerConsoleDir, HoldsTheRawConsoleOfTheBoard) {
  REQUIRE_CORE();
  const Scratch scratch;
  const Outcome raw = run(kCore + "--raw --no-air --until 3");
  const Outcome o = run(kCore + "--no-air --until 3 --console-dir " + scratch.expand("{}/out"));
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(read_file(scratch.expand("{}/out/A.txt")), raw.out);
}

// A run too short to measure its speed prints a figure that means something
// (two significant digits) or none, never "speed-up 0x".
TEST(RunnerSummary, ShortRunHasNoZeroSpeedUp) {
  REQUIRE_CORE();
  const Outcome o = run(kCore + "--no-air --until 0.05");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("-- virtual time 0.050000 s"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("speed-up 0x"), std::string::npos) << o.out;
  EXPECT_TRUE(std::regex_search(
      o.out, std::regex("wall time [0-9.]+ s(, speed-up ([1-9][0-9.]*|0\\.0*[1-9][0-9]*)x)?[,\n]")))
      << o.out;
}

// ---------------------------------------------------------------- interrupted

class RunnerInterrupted : public ::testing::TestWithParam<int> {};

// At full speed a signal ends the run as in real time: the summary is
// printed and the waveform and SPI trace end with whole lines.
TEST_P(RunnerInterrupted, CompletesItsFilesAndSummary) {
  REQUIRE_CORE();
  const Scratch scratch;
  const std::string vcd = scratch.expand("{}/w.vcd"), spi = scratch.expand("{}/spi.txt");
  runnertest::Started runner =
      runnertest::start(kCore + "--no-air --until 1e6 --vcd " + vcd + " --spi-trace " + spi);
  ASSERT_TRUE(runnertest::wait_for_output(runner, runner.out, "] lora init finish.\n",
                                          std::chrono::minutes(2)))
      << read_file(runner.err);
  kill(runner.pid, GetParam());
  const Outcome o = runnertest::finish(runner, std::chrono::minutes(2));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\n-- virtual time [0-9]+\\.[0-9]+ s.*\n")))
      << o.out;
  const std::string wave = read_file(vcd), frames = read_file(spi);
  ASSERT_FALSE(wave.empty());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(wave.back(), '\n');
  EXPECT_EQ(frames.back(), '\n');
  EXPECT_NE(frames.find(" R RegVersion(0x42) = 0x12\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, RunnerInterrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Int" : "Term"; });

}  // namespace
