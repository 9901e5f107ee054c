// Runs the runner program as a user does, for the runner's tests: its exit
// status and what it printed on each stream.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace runnertest {

// A test source whose cases run on both cores runs them on the native
// build, or on the ARM image that TAVREL_TEST_IMAGE names in the environment
// (CTest sets it for the cases it lists under Image/; a case skips when the
// image has not been built): kCore leads the runner's arguments,
// REQUIRE_CORE() starts each case.
inline std::string test_image() {
  const char* path = std::getenv("TAVREL_TEST_IMAGE");
  return path != nullptr ? path : "";
}
const std::string kCore = test_image().empty() ? "" : "--image " + test_image() + " ";
#define REQUIRE_CORE()                                                                    \
  if (const std::string image = runnertest::test_image();                                \
      !image.empty() && !std::filesystem::exists(image)) {                               \
    GTEST_SKIP() << "no ARM image at " << image << ": build it with ./tavrel build-arm"; \
  }

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file of this test's own. The process id keeps apart a case run on both
// cores (natively and under Image/), which CTest may run at once.
inline std::string temp_path(const std::string& name) {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(test.begin(), test.end(), '/', '_');
  return ::testing::TempDir() + "tavrel_cli_" + test + "_" + std::to_string(getpid()) + "_" + name;
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A program started in the background, for tests that act while it runs
// (signals, its terminal); `out` and `err` are the files of its streams.
// One still running when this goes (a test that failed on the way) is
// killed at once, not left behind.
struct Started {
  pid_t pid = -1;  // -1 once reaped by finish()
  std::string out, err;

  Started(pid_t p, std::string o, std::string e) : pid(p), out(std::move(o)), err(std::move(e)) {}
  Started(Started&& other) noexcept
      : pid(std::exchange(other.pid, -1)), out(std::move(other.out)), err(std::move(other.err)) {}
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  Started& operator=(Started&&) = delete;
  ~Started() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Whether the program is still running (an ended one is left to finish()).
inline bool running(const Started& p) {
  if (p.pid <= 0) return false;
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Waits until the file `file` of the program's output holds `part`, and
// returns true; false as soon as the program ended without writing it, or
// after `limit`.
inline bool wait_for_output(const Started& p, const std::string& file, const std::string& part,
                            std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool alive = running(p);  // before the read: a last write is then seen
    if (read_file(file).find(part) != std::string::npos) return true;
    if (!alive || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Starts `program` with `args` (a shell word list).
inline Started start_program(const std::string& program, const std::string& args) {
  Started p{-1, temp_path("stdout"), temp_path("stderr")};
  // exec: the pid is the program's own, not a shell's, so signals reach it.
  const std::string command =
      "exec " + program + " " + args + " >" + p.out + " 2>" + p.err + " </dev/null";
  // No earlier run's output may be read while this one starts.
  std::remove(p.out.c_str());
  std::remove(p.err.c_str());
  p.pid = fork();
  if (p.pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return p;
}

inline Started start(const std::string& args) { return start_program(TAVREL_RUN_PATH, args); }

// Waits for the program to end; one still running after `limit` is killed
// and reported as a failure (status -1).
inline Outcome finish(Started& p,
                      std::chrono::steady_clock::duration limit = std::chrono::minutes(5)) {
  Outcome o;
  if (p.pid <= 0) {
    ADD_FAILURE() << "the runner was not started";
    return o;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int raw = 0;
  while (waitpid(p.pid, &raw, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(p.pid, SIGKILL);
      waitpid(p.pid, &raw, 0);
      ADD_FAILURE() << "the runner was still running after the time limit";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  p.pid = -1;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = read_file(p.out);
  o.err = read_file(p.err);
  return o;
}

inline Outcome run_program(const std::string& program, const std::string& args) {
  Started p = start_program(program, args);
  return finish(p);
}

inline Outcome run(const std::string& args) { return run_program(TAVREL_RUN_PATH, args); }

}  // namespace runnertest
