// The runner in real time (--realtime) and with USART1 on a pseudo-terminal
// (--pty), run as a user runs it. The same cases run on the native build
// and, listed under Image/, on the ARM image on the emulated core
// (TAVREL_TEST_IMAGE: tests/emulated).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "runner_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using runnertest::finish;
using runnertest::kCore;
using runnertest::Outcome;
using runnertest::read_file;
using runnertest::run;
using runnertest::start;
using runnertest::temp_path;
using runnertest::write_file;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Everything but the summary line, which carries the wall time.
std::string without_summary(const std::string& out) {
  return out.substr(0, out.rfind("-- virtual time"));
}

// ---------------------------------------------------------------- pacing

struct PaceCase {
  const char* name;
  const char* until;     // virtual seconds
  const char* realtime;  // the option as given
  double min_wall_s;
  double max_wall_s;  // 0: no upper bound (a loaded machine only makes runs longer)
};

void PrintTo(const PaceCase& c, std::ostream* os) {
  *os << "--until " << c.until << " " << c.realtime;
}

class RealTime : public ::testing::TestWithParam<PaceCase> {};

// The run lasts its virtual time divided by the factor, and shows the same
// console at the same virtual times as the run at full speed.
TEST_P(RealTime, RunLastsItsVirtualTimeOverTheFactor) {
  REQUIRE_CORE();
  const std::string args = kCore + "--no-air --until " + GetParam().until;
  const auto begin = Clock::now();
  const Outcome paced = run(args + " " + GetParam().realtime);
  const double wall = seconds_since(begin);
  EXPECT_EQ(paced.status, 0) << paced.err;
  EXPECT_GE(wall, GetParam().min_wall_s);
  if (GetParam().max_wall_s > 0) {
    EXPECT_LE(wall, GetParam().max_wall_s);
  }
  const Outcome fast = run(args);
  EXPECT_NE(fast.out.find("] system start.\n"), std::string::npos) << fast.out;
  EXPECT_EQ(without_summary(paced.out), without_summary(fast.out));
}

INSTANTIATE_TEST_SUITE_P(Factors, RealTime,
                         ::testing::Values(PaceCase{"One", "0.5", "--realtime", 0.45, 0},
                                           PaceCase{"OneGiven", "0.5", "--realtime=1", 0.45, 0},
                                           // A tenth of the 2 s a run at factor 1 takes.
                                           PaceCase{"Ten", "2", "--realtime=10", 0.18, 1.5},
                                           PaceCase{"Half", "0.2", "--realtime=0.5", 0.38, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// How long the runner's stdout took to show `part`, polled from its file;
// -1 if it did not within `limit` seconds or the runner ended without it.
double when_shown(const runnertest::Started& runner, const std::string& part,
                  Clock::time_point begin, double limit) {
  const bool shown = runnertest::wait_for_output(
      runner, runner.out, part,
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit)) -
          (Clock::now() - begin));
  return shown ? seconds_since(begin) : -1;
}

// Each line is printed when its virtual time comes, not all at the end:
// at factor 4, "lora init finish." (0.04 virtual s) long before
// "lora send :hello" (4.04 virtual s, 1.01 wall s).
TEST(RealTimeConsole, EachLineAppearsWhenItsTimeComes) {
  REQUIRE_CORE();
  const auto begin = Clock::now();
  runnertest::Started runner = start(kCore + "--no-air --until 4.5 --realtime=4");
  const double init = when_shown(runner, "] lora init finish.\n", begin, 30);
  const double hello = when_shown(runner, "] lora send :hello\n", begin, 30);
  const Outcome o = finish(runner);
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_GE(init, 0) << o.out;
  ASSERT_GE(hello, 0) << o.out;
  EXPECT_GE(hello, 0.95);
  EXPECT_GE(hello - init, 0.5) << "init at " << init << " s, hello at " << hello << " s";
}

// ---------------------------------------------------------------- the terminal

// Waits until `path` exists (as a link or anything else), while the runner
// that makes it runs.
bool appears(const runnertest::Started& runner, const std::string& path, double limit) {
  const auto begin = Clock::now();
  struct stat st = {};
  while (lstat(path.c_str(), &st) != 0) {
    if (seconds_since(begin) > limit || !runnertest::running(runner)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool link_exists(const std::string& path) {
  struct stat st = {};
  return lstat(path.c_str(), &st) == 0;
}

// Types `count` bytes into the terminal; returns how many it took within
// `limit` seconds. A runner that read nothing would leave the terminal
// full after a few KB.
std::size_t type_into(int fd, std::size_t count, double limit) {
  const std::string keys(1024, 'k');
  const auto begin = Clock::now();
  std::size_t typed = 0;
  while (typed < count && seconds_since(begin) < limit) {
    const ssize_t n = write(fd, keys.data(), std::min(keys.size(), count - typed));
    if (n > 0) {
      typed += static_cast<std::size_t>(n);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return typed;
}

// Everything the terminal shows until the runner closes it (or `limit`).
std::string read_until_closed(int fd, double limit) {
  std::string got;
  const auto begin = Clock::now();
  while (seconds_since(begin) < limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    std::array<char, 512> buf;
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) {
      got.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;  // the runner closed the terminal: end of file or EIO
    }
  }
  return got;
}

// The console's bytes reach the terminal exactly as the firmware sends
// them: in 3 virtual s without a peer, what --raw --until 1 prints (the
// banner up to "lora init finish."; the next line comes at 4 s).
TEST(Pty, TerminalShowsExactlyTheConsoleBytesAndTakesWhatIsTyped) {
  REQUIRE_CORE();
  const Outcome raw = run(kCore + "--raw --no-air --until 1");
  ASSERT_EQ(raw.status, 0) << raw.err;
  ASSERT_EQ(raw.out.rfind("system start.\r\n", 0), 0u) << raw.out;

  const std::string link = temp_path("tty");
  std::filesystem::remove(link);
  ASSERT_EQ(symlink("/nonexistent/earlier-run", link.c_str()), 0);  // replaced: a stale link
  runnertest::Started runner =
      start(kCore + "--pty --pty-link " + link + " --until 3 --no-air");
  // The link is replaced before the run starts; wait until it names a terminal.
  std::string target;
  for (const auto begin = Clock::now(); seconds_since(begin) < 30 && runnertest::running(runner);) {
    std::error_code ec;
    target = std::filesystem::read_symlink(link, ec).string();
    if (target.rfind("/dev/pts/", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(target.rfind("/dev/pts/", 0), 0u) << target;
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(type_into(fd, 64 * 1024, 2.0), 64u * 1024u) << "the runner did not read the input";
  const std::string shown = read_until_closed(fd, 20);
  close(fd);
  const Outcome o = finish(runner);

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(shown, raw.out);
  EXPECT_EQ(o.out.rfind("-- console on " + target + "\n", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("] lora init finish.\n"), std::string::npos) << o.out;
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\n-- virtual time 3\\.000000 s")));
  EXPECT_FALSE(link_exists(link)) << "the link outlived the run";
}

class PtySignal : public ::testing::TestWithParam<int> {};

// Without --until the run goes on until a signal (Ctrl-C, kill, the
// runner's terminal closed), which ends it as --until would: the summary,
// status 0, the link removed.
TEST_P(PtySignal, EndsTheRunCleanly) {
  REQUIRE_CORE();
  const std::string link = temp_path("tty");
  std::filesystem::remove(link);
  runnertest::Started runner = start(kCore + "--pty --pty-link " + link + " --no-air");
  // Signalled in any case: a runner without --until left running would run for good.
  EXPECT_TRUE(appears(runner, link, 30)) << "no link";
  // Once the initialisation's line is out: a fixed wait is too short for a
  // core that falls behind real time (the image under the sanitizers).
  EXPECT_TRUE(runnertest::wait_for_output(runner, runner.out, "] lora init finish.\n",
                                          std::chrono::seconds(30)));
  kill(runner.pid, GetParam());
  const Outcome o = finish(runner, std::chrono::seconds(30));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("] lora init finish.\n"), std::string::npos) << o.out;
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\n-- virtual time [0-9]+\\.[0-9]+ s.*\n$")))
      << o.out;
  EXPECT_FALSE(link_exists(link)) << "the link outlived the run";
}

INSTANTIATE_TEST_SUITE_P(Signals, PtySignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// --pty-link replaces only a symbolic link: a file or a directory at the
// path is refused, and left as it was.
TEST(PtyLink, RefusesToReplaceWhatIsNotASymbolicLink) {
  REQUIRE_CORE();
  const std::string file = temp_path("file"), dir = temp_path("dir");
  write_file(file, "keep me\n");
  std::filesystem::create_directories(dir);
  for (const std::string& path : {file, dir}) {
    const Outcome o = run(kCore + "--pty --pty-link " + path + " --until 1 --no-air");
    EXPECT_EQ(o.status, 2) << path;
    EXPECT_NE(o.err.find("'" + path + "' exists and is not a symbolic link"), std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(read_file(file), "keep me\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

// With no terminal program attached the console fills the terminal's buffer
// (about 20 KB here: 2000 s of the missing chip's reminder is 44 KB): the
// run goes on to its end and says how much was dropped. (The runner's, not
// a core's, behaviour: the native build reaches 2000 s fastest, and the case
// is not listed under Image/.)
TEST(PtyUnread, FullTerminalNeverBlocksTheRun) {
  if (!runnertest::test_image().empty()) GTEST_SKIP() << "the runner's own case: native only";
  runnertest::Started runner =
      start("--pty --no-chip --no-air --until 2000 --realtime=1000000");
  const Outcome o = finish(runner, std::chrono::seconds(60));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\n-- virtual time 2000\\.000000 s"))) << o.out;
  EXPECT_TRUE(std::regex_search(o.err, std::regex("[1-9][0-9]* console bytes dropped"))) << o.err;
}

}  // namespace
