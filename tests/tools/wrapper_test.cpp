// ./tavrel as a user types it: --help everywhere prints the usage and
// succeeds, a bad argument is named with status 2, the paths a user gives
// are taken from the directory the command is typed in, and ./tavrel size
// succeeds with its whole output. The wrapper builds into this test's own
// build tree (TAVREL_HOST_BUILD), where it finds nothing to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/runner/runner_process.h"

namespace {

using runnertest::Outcome;
using runnertest::read_file;
using runnertest::temp_path;

namespace fs = std::filesystem;

const std::string kTavrel = TAVREL_SOURCE_DIR "/tavrel";

// ./tavrel ARGS typed in `dir`, with this test's build trees.
Outcome tavrel(const std::string& args, const std::string& dir = ".") {
  const std::string command = "cd '" + dir + "' && TAVREL_HOST_BUILD='" TAVREL_BINARY_DIR
                              "' TAVREL_ARM_BUILD='" TAVREL_ARM_DIR "' exec '" +
                              kTavrel + "' " + args;
  std::string quoted = "'";
  for (const char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return runnertest::run_program("/bin/sh", "-c " + quoted);
}

struct Call {
  const char* name;
  const char* args;
  int status;
  const char* out;  // a part of standard output ("" nothing asked)
  const char* err;  // a part of standard error ("" nothing asked)
};

void PrintTo(const Call& c, std::ostream* os) { *os << c.name; }

class Wrapper : public ::testing::TestWithParam<Call> {};

TEST_P(Wrapper, AnswersWithTheRightStatusAndText) {
  const Call& c = GetParam();
  const Outcome o = tavrel(c.args);
  EXPECT_EQ(o.status, c.status) << o.out << o.err;
  EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
  EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  if (c.status == 0) {
    EXPECT_EQ(o.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Help, Wrapper,
    ::testing::Values(Call{"Wrapper", "--help", 0, "usage: ./tavrel <command>", ""},
                      Call{"Test", "test --help", 0, "usage: ./tavrel <command>", ""},
                      Call{"Fuzz", "fuzz --help", 0, "usage: ./tavrel fuzz [--seconds N]", ""},
                      Call{"Lint", "lint --help", 0, "usage: tools/lint.sh [files...]", ""},
                      Call{"Size", "size --help", 0, "usage: tools/size.sh", ""},
                      Call{"Flash", "flash --help", 0, "usage: tools/flash.sh", ""},
                      Call{"Soak", "soak --help", 0, "usage: tavrel-soak", ""},
                      Call{"Run", "run --help", 0, "usage: tavrel run [options]", ""}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    BadArguments, Wrapper,
    ::testing::Values(
        Call{"UnknownCommand", "frobnicate", 2, "", "tavrel: unknown command 'frobnicate'"},
        Call{"TestArgument", "test --fast", 2, "", "tavrel test: unknown argument '--fast'"},
        Call{"SizeCount", "size many", 2, "", "size: 'many' is not a number of symbols"},
        Call{"FlashOption", "flash --jtag", 2, "", "flash: unknown option '--jtag'"},
        Call{"SoakScenarios", "soak --scenarios 0", 2, "",
             "tavrel-soak: --scenarios: '0' is not a number of scenarios from 1 to 10000000"},
        Call{"SoakImageDirectory", "soak --image /", 2, "", "'/' is a directory, not an ELF image"},
        Call{"SoakOutIsAFile", "soak --out /dev/null", 2, "",
             "--out '/dev/null' cannot be made a directory"},
        Call{"RunImageDirectory", "run --image /", 2, "", "--image '/' is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the caller's paths

struct PathCase {
  const char* name;
  const char* args;     // relative paths, run from a directory of the test's own
  const char* written;  // the file the run must write there ("" none)
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class WrapperPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(WrapperPaths, AreTheCallersNotTheCheckouts) {
  const std::string dir = temp_path("cwd");
  fs::remove_all(dir);
  fs::create_directories(dir);
  runnertest::write_file(dir + "/peer.txt", "2.0 text=\"near\"\n");
  const std::string in_checkout = std::string(TAVREL_SOURCE_DIR) + "/" + GetParam().written;
  const bool was_in_checkout = !std::string(GetParam().written).empty() && fs::exists(in_checkout);
  const Outcome o = tavrel(std::string("run --until 3 ") + GetParam().args, dir);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  if (std::string(GetParam().written).empty()) {
    EXPECT_NE(o.out.find("] RxDone,size=4,"), std::string::npos) << o.out;  // the peer's "near"
  } else {
    EXPECT_TRUE(fs::exists(dir + "/" + GetParam().written)) << o.out << o.err;
    if (!was_in_checkout) {
      EXPECT_FALSE(fs::exists(in_checkout)) << "written into the checkout";
      fs::remove_all(in_checkout);
    }
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Run, WrapperPaths,
    ::testing::Values(PathCase{"Scenario", "--air peer.txt", ""},
                      PathCase{"Waveform", "--no-air --vcd tavrel-test-run.vcd", "tavrel-test-run.vcd"},
                      PathCase{"SpiTrace", "--no-air --spi-trace tavrel-test-spi.txt",
                               "tavrel-test-spi.txt"},
                      PathCase{"ConsoleDir", "--no-air --console-dir tavrel-test-out",
                               "tavrel-test-out/A.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- size

// nm's listing cut short by the number of symbols asked for must not turn
// into the command's status (it did under pipefail: 141).
TEST(WrapperSize, CompletesWithStatus0) {
  if (!fs::exists(TAVREL_ARM_DIR "/Tavrel")) {
    GTEST_SKIP() << "no ARM image in " TAVREL_ARM_DIR ": build it with ./tavrel build-arm";
  }
  for (const char* count : {"1", "3", ""}) {
    const Outcome o = tavrel(std::string("size ") + count);
    EXPECT_EQ(o.status, 0) << count << ": " << o.err;
    EXPECT_NE(o.out.find("largest symbols"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("flash: "), std::string::npos) << o.out;
  }
}

}  // namespace
