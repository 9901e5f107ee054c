// tavrel-soak: plays random air scenarios to the firmware on the virtual
// board, twice each, and checks every run (checker.h). A scenario that fails
// is kept, with the command that replays it, in the output folder.
//
//   tavrel-soak [--scenarios N] [--seed S] [--image [ELF]] [--out DIR]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board_run.h"
#include "checker.h"
#include "elf_image.h"
#include "emulated_core.h"
#include "generator.h"
#include "scenario.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// How many of a scenario's failures are printed (its file keeps them all).
constexpr std::size_t kFailuresShown = 5;

struct Options {
  int scenarios = 100;
  std::uint64_t seed = 1;
  std::optional<std::string> image;
  std::string out = "build/soak";
};

const char* kUsage =
    "usage: tavrel-soak [--scenarios N] [--seed S] [--image [ELF]] [--out DIR]\n"
    "  plays N random air scenarios (default 100) from seed S (default 1) to the\n"
    "  firmware on the virtual board, natively or, with --image, the ARM image\n"
    "  on the emulated core (default " TAVREL_DEFAULT_IMAGE
    "); each twice, checked;\n"
    "  a failing scenario is kept in DIR (default build/soak) as fail-<n>.txt.\n"
    "  Exit status 0 when every check held, 1 on a failure, 2 on a bad option.\n";

std::optional<std::uint64_t> number(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) {
    return std::nullopt;
  }
  return std::stoull(s);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
    if (a == "--scenarios" && has_value) {
      const auto n = number(argv[++i]);
      if (!n || *n == 0 || *n > 10'000'000) return std::nullopt;
      o.scenarios = static_cast<int>(*n);
    } else if (a == "--seed" && has_value) {
      const auto n = number(argv[++i]);
      if (!n) return std::nullopt;
      o.seed = *n;
    } else if (a == "--image") {
      o.image = has_value ? std::string(argv[++i]) : std::string(TAVREL_DEFAULT_IMAGE);
    } else if (a == "--out" && has_value) {
      o.out = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return o;
}

std::string first_difference(const soak::RunOutput& a, const soak::RunOutput& b) {
  if (a.stop != b.stop) return "the stop differs: '" + a.stop + "' and '" + b.stop + "'";
  for (std::size_t i = 0; i < a.console.size() && i < b.console.size(); ++i) {
    if (!(a.console[i] == b.console[i])) {
      return "console line " + std::to_string(i + 1) +
             " differs: " + std::to_string(a.console[i].time_ns) + " ns \"" + a.console[i].text +
             "\" and " + std::to_string(b.console[i].time_ns) + " ns \"" + b.console[i].text + "\"";
    }
  }
  if (a.console.size() != b.console.size()) {
    return "the consoles have " + std::to_string(a.console.size()) + " and " +
           std::to_string(b.console.size()) + " lines";
  }
  for (std::size_t i = 0; i < a.air.size() && i < b.air.size(); ++i) {
    if (a.air[i] != b.air[i]) {
      return "air log record " + std::to_string(i + 1) + " differs: " + a.air[i] + " and " +
             b.air[i];
    }
  }
  return "the air logs have " + std::to_string(a.air.size()) + " and " +
         std::to_string(b.air.size()) + " records";
}

struct Totals {
  int scenarios = 0, packets = 0, expected = 0, received = 0, reports = 0;
  int expected_errors = 0, failed = 0;
  int logged_received = 0, logged_errors = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = parse(argc, argv);
  if (!parsed) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  const Options& o = *parsed;

  std::optional<sim::ElfImage> image;
  if (o.image) {
    std::string error;
    image = sim::ElfImage::load(*o.image, error);
    if (!image || !sim::EmulatedCore::fits(*image, error)) {
      std::cerr << "tavrel-soak: cannot load the image " << *o.image << ": " << error << "\n";
      return kExitUsage;
    }
  }
  auto run = [&](const runner::Scenario& scenario, std::uint64_t seed) {
    const auto until = static_cast<std::uint64_t>(scenario.default_run_s() * 1e9);
    return image ? soak::run_image(*image, scenario, seed, until)
                 : soak::run_native(scenario, seed, until);
  };

  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  for (const auto& entry : std::filesystem::directory_iterator(o.out, ec)) {
    if (entry.path().filename().string().rfind("fail-", 0) == 0) {
      std::filesystem::remove(entry.path(), ec);
    }
  }

  const auto wall_start = std::chrono::steady_clock::now();
  // The moments the generator aims at: a run with nothing on the air.
  const soak::RadioMoments moments = soak::radio_moments(run(runner::Scenario{}, 1));
  std::mt19937_64 random(o.seed);
  Totals total;
  for (int n = 1; n <= o.scenarios; ++n) {
    const std::string text = soak::generate_scenario(random, moments);
    const std::uint64_t board_seed = random() % 1'000'000'000 + 1;
    const runner::ParseResult scenario = runner::parse_scenario(text);
    soak::Verdict verdict;
    if (scenario.error) {
      verdict.failures.push_back("the generated scenario does not parse: line " +
                                 std::to_string(scenario.error->line) + ": " +
                                 scenario.error->message);
    } else {
      const soak::RunOutput first = run(*scenario.scenario, board_seed);
      const soak::RunOutput second = run(*scenario.scenario, board_seed);
      const auto end = static_cast<std::uint64_t>(scenario.scenario->default_run_s() * 1e9);
      verdict = soak::check_run(*scenario.scenario, first, end);
      if (!(first == second)) {
        verdict.failures.push_back("a second run of the same scenario and seed differs: " +
                                   first_difference(first, second));
      }
    }
    ++total.scenarios;
    total.packets += verdict.packets;
    total.expected += verdict.expected;
    total.received += verdict.received;
    total.reports += verdict.reports;
    total.expected_errors += verdict.expected_errors;
    total.logged_received += verdict.logged_received;
    total.logged_errors += verdict.logged_errors;
    if (verdict.failures.empty()) continue;

    ++total.failed;
    const std::string file = o.out + "/fail-" + std::to_string(n) + ".txt";
    const std::string replay = "./tavrel run --air " + file + " --seed " +
                               std::to_string(board_seed) +
                               (o.image ? " --image " + *o.image : std::string());
    std::ofstream kept(file);
    kept << "# soak seed " << o.seed << ", scenario " << n << "; replay: " << replay << "\n";
    for (const std::string& f : verdict.failures) kept << "# " << f << "\n";
    kept << text;
    std::printf("soak: scenario %d FAILED (%zu):\n", n, verdict.failures.size());
    for (std::size_t i = 0; i < verdict.failures.size() && i < kFailuresShown; ++i) {
      std::printf("  %s\n", verdict.failures[i].c_str());
    }
    std::printf("  kept in %s; replay: %s\n", file.c_str(), replay.c_str());
    std::fflush(stdout);
  }
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  std::printf(
      "soak: %d scenarios from seed %llu on the %s, two runs each, in %.1f s "
      "(%.1f scenarios a second)\n",
      total.scenarios, static_cast<unsigned long long>(o.seed),
      o.image ? "ARM image (emulated core)" : "native build", wall_s,
      wall_s > 0 ? total.scenarios / wall_s : 0.0);
  std::printf(
      "soak: %d packets; %d good ones sent while the board listened, %d of them "
      "reported once as sent; %d corrupted ones to report as RxError; %d RxDone "
      "reports in all\n",
      total.packets, total.expected, total.received, total.expected_errors, total.reports);
  std::printf(
      "soak: by the air log, the chip received %d packets and refused %d on their CRC, each "
      "reported as such\n",
      total.logged_received, total.logged_errors);
  std::printf("soak: %d failed scenario%s%s\n", total.failed, total.failed == 1 ? "" : "s",
              total.failed ? (" (kept in " + o.out + ")").c_str() : "");
  return total.failed ? kExitFailed : 0;
}
