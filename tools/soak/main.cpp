// tavrel-soak: plays random air scenarios to the firmware on the virtual
// board, twice each, and checks every run (checker.h). A scenario that fails
// is kept, with the command that replays it, in the output folder.
//
//   tavrel-soak [--scenarios N] [--seed S] [--image [ELF]] [--out DIR]
//               [--jobs N] [--shard K/N] [--report FILE]
//   tavrel-soak --merge FILE... [--report FILE]
//
// The scenarios come from one random stream (from --seed), so scenario n is the
// same whatever runs it: --jobs spreads a campaign's runs over worker
// processes, --shard K/N runs scenarios K, K+N, K+2N, ... only, and the
// printed results are the same (a failure is printed once every scenario
// before it is done).
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "board_run.h"
#include "checker.h"
#include "elf_image.h"
#include "emulated_core.h"
#include "generator.h"
#include "options.h"
#include "outputs.h"
#include "report.h"
#include "scenario.h"

namespace {

// Also the status when worker processes fail, when a campaign's own report can't be written, and
// when a merge lacks a shard.
constexpr int kExitFailed = 1;
// Covers everything refused before any scenario runs, such as an image that won't load or an
// unusable --out, and in merge mode also a report that can't be read or written.
constexpr int kExitUsage = 2;
// How many of a scenario's failures are printed (its file keeps them all).
constexpr std::size_t kFailuresShown = 5;

// parse() keeps these within range: scenarios is at least 1 and 1 <= shard <= shards, so the
// divisions by shards in main() never divide by zero.
struct Options {
  bool help = false;
  int scenarios = 100;
  std::uint64_t seed = 1;
  // Empty means the native build. It is set by --image even without a path, and then holds the
  // default image.
  std::optional<std::string> image;
  std::string out = "build/soak";
  int jobs = 0;  // 0: one for each processor
  int shard = 1, shards = 1;
  std::optional<std::string> report;
  // When not empty, main() only merges, and of the other settings just `report` is used.
  std::vector<std::string> merge;  // --merge: the report files to add up
};

const char* kUsage =
    "usage: tavrel-soak [--scenarios N] [--seed S] [--image [ELF]] [--out DIR] [--help]\n"
    "  plays N random air scenarios (default 100) from seed S (default 1) to the\n"
    "  firmware on the virtual board, natively or, with --image, the ARM image\n"
    "  on the emulated core (default " TAVREL_DEFAULT_IMAGE
    "); each twice, checked;\n"
    "  a failing scenario is kept in DIR (default build/soak) as fail-<n>.txt.\n"
    "  --jobs N      run N scenarios at a time (default: one for each processor)\n"
    "  --shard K/N   run only the K-th of N parts of the campaign: scenarios K,\n"
    "                K+N, K+2N, ... of the N given by --scenarios\n"
    "  --report FILE write what was run and found to FILE, for --merge\n"
    "usage: tavrel-soak --merge FILE... [--report FILE]\n"
    "  adds the reports of a campaign's shards into the report of the whole.\n"
    "  Exit status 0 when every check held, 1 on a failure (or, merging, a\n"
    "  missing shard), 2 on a bad option or report.\n";

// Digits only, so signs, spaces and an empty string give nullopt. The limit of 18 digits keeps
// std::stoull from overflowing, which would throw: the largest value accepted is
// 999999999999999999.
std::optional<std::uint64_t> number(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) {
    return std::nullopt;
  }
  return std::stoull(s);
}

// The options, or the message naming the first bad one.
std::optional<Options> parse(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An argument starting with two dashes is never taken as a value, so in "--image --jobs 4" the
    // image falls back to the default. A single dash does count as a value.
    const bool has_value = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a bad option later on the line is still reported instead of
      // the help.
      o.help = true;
    } else if (a == "--scenarios" || a == "--seed" || a == "--out") {
      if (!has_value) {
        error = a + " needs a value";
        return std::nullopt;
      }
      const std::string v = argv[++i];
      if (a == "--out") {
        o.out = v;
        continue;
      }
      const auto n = number(v);
      if (a == "--seed") {
        if (!n) {
          error = runner::bad_value(a, v, "a whole number from 0 to 999999999999999999");
          return std::nullopt;
        }
        o.seed = *n;
      } else {
        if (!n || *n == 0 || *n > 10'000'000) {
          error = runner::bad_value(a, v, "a number of scenarios from 1 to 10000000");
          return std::nullopt;
        }
        o.scenarios = static_cast<int>(*n);
      }
    } else if (a == "--image") {
      o.image = has_value ? std::string(argv[++i]) : std::string(TAVREL_DEFAULT_IMAGE);
    } else if (a == "--jobs" || a == "--shard" || a == "--report") {
      if (!has_value) {
        error = a + " needs a value";
        return std::nullopt;
      }
      const std::string v = argv[++i];
      if (a == "--report") {
        o.report = v;
      } else if (a == "--jobs") {
        const auto n = number(v);
        if (!n || *n == 0 || *n > 1024) {
          error = runner::bad_value(a, v, "a number of jobs from 1 to 1024");
          return std::nullopt;
        }
        o.jobs = static_cast<int>(*n);
      } else {
        const std::size_t slash = v.find('/');
        // A missing slash leaves both parts empty, and number() refuses further slashes: "2/3"
        // gives K=2 and N=3, while "1/2/3" leaves "2/3" for N and is rejected.
        const auto k = slash == std::string::npos ? std::nullopt : number(v.substr(0, slash));
        const auto n = slash == std::string::npos ? std::nullopt : number(v.substr(slash + 1));
        if (!k || !n || *k == 0 || *k > *n || *n > 10'000'000) {
          error = runner::bad_value(a, v, "K/N, the K-th of N parts (1 <= K <= N <= 10000000)");
          return std::nullopt;
        }
        o.shard = static_cast<int>(*k);
        o.shards = static_cast<int>(*n);
      }
    } else if (a == "--merge") {
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) o.merge.push_back(argv[++i]);
      if (o.merge.empty()) {
        error = "--merge needs the report files of a campaign's shards";
        return std::nullopt;
      }
    } else {
      error = "unknown option '" + runner::printable(a) + "'";
      return std::nullopt;
    }
  }
  return o;
}

// Call it only for outputs that compared unequal. The last return is reached by elimination and
// doesn't check that the air logs' lengths differ, so equal outputs would get a message too.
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

// What became of one scenario.
struct Outcome {
  int number = 0;
  std::uint64_t board_seed = 0;
  std::string text;  // the scenario file
  soak::Verdict verdict;
};

// Outcomes travel from a worker process to the soak on a pipe: numbers in
// decimal, each on a line of its own, strings as their length then their bytes.
void put(std::string& s, std::uint64_t n) { s += std::to_string(n) + "\n"; }
// The length in front lets the text hold newlines of its own: "ab" followed by a newline is sent
// as "3", a newline, then those three bytes.
void put(std::string& s, const std::string& text) {
  put(s, text.size());
  s += text;
}
// The order of the fields here is the whole format, with no names or tags, so decode() must read
// the same fields in the same order. A change to one needs the same change in the other.
std::string encode(const Outcome& o) {
  std::string s;
  put(s, static_cast<std::uint64_t>(o.number));
  put(s, o.board_seed);
  put(s, o.text);
  const soak::Verdict& v = o.verdict;
  for (const int n : {v.packets, v.expected, v.received, v.reports, v.expected_errors,
                      v.logged_received, v.logged_errors}) {
    put(s, static_cast<std::uint64_t>(n));
  }
  put(s, v.failures.size());
  for (const std::string& f : v.failures) put(s, f);
  return s;
}

// Reads one outcome from `s` at `at`; false when `s` holds no whole one yet.
bool decode(const std::string& s, std::size_t& at, Outcome& o) {
  // Works on a copy of the position, and `at` moves only once the whole outcome is read. With
  // "5\n7\n10\nabc" the text wants 10 bytes and has 3, so the result is false, `at` stays put, and
  // the next call starts over with more bytes. `o` may be partly filled by then.
  std::size_t pos = at;
  auto get = [&](std::uint64_t& n) {
    // A number counts as arrived only with its newline; otherwise "12" cut off from "123" would be
    // read as a complete value.
    const std::size_t end = s.find('\n', pos);
    if (end == std::string::npos) return false;
    n = std::stoull(s.substr(pos, end - pos));
    pos = end + 1;
    return true;
  };
  auto get_string = [&](std::string& text) {
    std::uint64_t size = 0;
    // The bytes may still be on their way even though their length is here, so this is checked
    // before the copy.
    if (!get(size) || pos + size > s.size()) return false;
    text = s.substr(pos, size);
    pos += size;
    return true;
  };
  std::uint64_t n = 0;
  if (!get(n)) return false;
  o.number = static_cast<int>(n);
  if (!get(o.board_seed) || !get_string(o.text)) return false;
  soak::Verdict& v = o.verdict;
  for (int* field : {&v.packets, &v.expected, &v.received, &v.reports, &v.expected_errors,
                      &v.logged_received, &v.logged_errors}) {
    if (!get(n)) return false;
    *field = static_cast<int>(n);
  }
  std::uint64_t failures = 0;
  if (!get(failures)) return false;
  v.failures.assign(failures, std::string());
  for (std::string& f : v.failures) {
    if (!get_string(f)) return false;
  }
  at = pos;
  return true;
}

// sysconf returns -1 when it can't tell, which gives one job. The cap is the same 1024 that --jobs
// accepts.
int default_jobs() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(std::min(n, 1024L)) : 1;
}

// Empty only when the file can't be opened; an empty file gives an empty string, which merge()
// hands to the report parser.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void print_totals(const soak::Report& r) {
  std::printf(
      "soak: %d packets; %d good ones sent while the board listened, %d of them "
      "reported once as sent; %d corrupted ones to report as RxError; %d RxDone "
      "reports in all\n",
      r.packets, r.expected, r.received, r.expected_errors, r.reports);
  std::printf(
      "soak: by the air log, the chip received %d packets and refused %d on their CRC, each "
      "reported as such\n",
      r.logged_received, r.logged_errors);
}

bool write_report(const std::string& path, const soak::Report& r) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << soak::format_report(r);
  // Closing flushes the buffered text, so the check after it also catches a write that fails late,
  // such as on a full disk. A failed open shows up in the same check.
  out.close();
  if (!out) {
    std::cerr << "tavrel-soak: cannot write the report " << path << "\n";
    return false;
  }
  return true;
}

// --merge: the shards' reports added into one.
int merge(const Options& o) {
  std::vector<soak::Report> parts;
  for (const std::string& path : o.merge) {
    const std::optional<std::string> text = read_text(path);
    // Stands as the message only when read_text() fails, since the parser, which can replace it,
    // isn't called then.
    std::string error = "cannot be read";
    const std::optional<soak::Report> part = text ? soak::parse_report(*text, error) : std::nullopt;
    if (!part) {
      std::cerr << "tavrel-soak: " << path << ": " << error << "\n";
      return kExitUsage;
    }
    parts.push_back(*part);
  }
  std::string error;
  const std::optional<soak::Report> whole = soak::merge_reports(parts, error);
  if (!whole) {
    std::cerr << "tavrel-soak: " << error << "\n";
    return kExitUsage;
  }
  // Written before the checks for failures and completeness, so a merge that exits with 1 for
  // either of them still leaves its report.
  if (o.report && !write_report(*o.report, *whole)) return kExitUsage;
  std::printf("soak: %zu reports merged: %d of %d scenarios from seed %llu on the %s, two runs each\n",
              parts.size(), whole->ran, whole->scenarios,
              static_cast<unsigned long long>(whole->seed),
              whole->image ? "ARM image (emulated core)" : "native build");
  print_totals(*whole);
  std::string failed;
  for (const int n : whole->failed) failed.append(" ").append(std::to_string(n));
  std::printf("soak: %zu failed scenario%s%s\n", whole->failed.size(),
              whole->failed.size() == 1 ? "" : "s",
              failed.empty() ? "" : (" (scenarios" + failed + "; each kept where its shard ran)").c_str());
  const bool complete = soak::complete(*whole);
  if (!complete) {
    std::string missing;
    // With 4 shards and reports of 1 and 3, this collects " 2/4 4/4". The singular "shard" is used
    // below when exactly one is absent.
    for (int k = 1; k <= whole->shard_count; ++k) {
      if (std::find(whole->shards.begin(), whole->shards.end(), k) == whole->shards.end()) {
        missing.append(" ").append(std::to_string(k)).append("/").append(std::to_string(whole->shard_count));
      }
    }
    std::printf("soak: incomplete: no report of shard%s%s\n",
                whole->shards.size() + 1 == static_cast<std::size_t>(whole->shard_count) ? "" : "s",
                missing.c_str());
  }
  // An incomplete campaign counts as failed even if every scenario that ran passed.
  return !whole->failed.empty() || !complete ? kExitFailed : 0;
}

}  // namespace



int main(int argc, char** argv) {
  std::string error;
  const std::optional<Options> parsed = parse(argc, argv, error);
  if (!parsed) {
    std::cerr << "tavrel-soak: " << error << "\n" << kUsage;
    return kExitUsage;
  }
  const Options& o = *parsed;
  if (o.help) {
    std::cout << kUsage;
    return 0;
  }
  if (!o.merge.empty()) return merge(o);

  // Loaded once, before any fork, so the workers inherit the image and don't each load it. It
  // stays empty for the native build, which is how `run` below chooses.
  std::optional<sim::ElfImage> image;
  if (o.image) {
    image = sim::ElfImage::load(*o.image, error);
    if (!image || !sim::EmulatedCore::fits(*image, error)) {
      std::cerr << "tavrel-soak: cannot load the image " << runner::printable(*o.image) << ": "
                << runner::printable(error) << "\n";
      return kExitUsage;
    }
  }
  auto run = [&](const runner::Scenario& scenario, std::uint64_t seed) {
    // Scenario seconds to nanoseconds: 2.5 s becomes 2500000000. play() works out the end it gives
    // check_run() by the same formula, and the two must stay equal for the check to cover the time
    // that was run.
    const auto until = static_cast<std::uint64_t>(scenario.default_run_s() * 1e9);
    return image ? soak::run_image(*image, scenario, seed, until)
                 : soak::run_native(scenario, seed, until);
  };

  // The directory of failing scenarios, made before the first run: one that
  // cannot be is refused then, not found at the first failure. A failing
  // scenario's file from an earlier soak of this shard goes; other shards'
  // files in the same folder stay.
  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  // The second test catches a path that exists but isn't a directory.
  if (ec || !std::filesystem::is_directory(o.out)) {
    std::cerr << "tavrel-soak: --out '" << runner::printable(o.out)
              << "' cannot be made a directory for the failing scenarios\n";
    return kExitUsage;
  }
  // If the directory can't be listed, the error code overload gives an empty range and the soak
  // goes on without the cleanup.
  for (const auto& entry : std::filesystem::directory_iterator(o.out, ec)) {
    const std::string name = entry.path().filename().string();
    int n = 0;
    if (std::sscanf(name.c_str(), "fail-%d.txt", &n) == 1 && n > 0 &&
        soak::in_shard(n, o.shard, o.shards)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }

  // Started before the run that finds the radio moments, so the time and rate printed at the end
  // include that run.
  const auto wall_start = std::chrono::steady_clock::now();
  // The moments the generator aims at: a run with nothing on the air.
  const soak::RadioMoments moments = soak::radio_moments(run(runner::Scenario{}, 1));

  // This shard's scenarios, in order: o.shard, o.shard + o.shards, ...
  const int mine = (o.scenarios - o.shard) / o.shards + 1;
  const int jobs = std::min(o.jobs > 0 ? o.jobs : default_jobs(), mine);
  // The i-th scenario of the shard (from 0) is job i % jobs's.
  auto job_of = [&](int n) { return ((n - 1) / o.shards) % jobs; };

  // Generates every scenario of the campaign (one random stream) and runs
  // those of `job` (-1: all of this shard's), handing each outcome on.
  auto play = [&](int job, const std::function<void(Outcome&&)>& done) {
    // Each caller restarts the stream from the seed, so every worker generates the whole campaign
    // but runs only its share.
    std::mt19937_64 random(o.seed);
    for (int n = 1; n <= o.scenarios; ++n) {
      std::string text = soak::generate_scenario(random, moments);
      // Drawn before the skip below, like the scenario itself. Skipping first would shift the
      // stream, and scenario n would depend on the shard and the job count. The result lies
      // between 1 and 1000000000.
      const std::uint64_t board_seed = random() % 1'000'000'000 + 1;
      if (!soak::in_shard(n, o.shard, o.shards) || (job >= 0 && job_of(n) != job)) continue;
      Outcome outcome;
      outcome.number = n;
      outcome.board_seed = board_seed;
      const runner::ParseResult scenario = runner::parse_scenario(text);
      soak::Verdict& verdict = outcome.verdict;
      // A scenario that doesn't parse is never run, but it is still handed on as a failure so that
      // the count of scenarios and their order stay whole.
      if (scenario.error) {
        verdict.failures.push_back("the generated scenario does not parse: line " +
                                   std::to_string(scenario.error->line) + ": " +
                                   scenario.error->message);
      } else {
        const soak::RunOutput first = run(*scenario.scenario, board_seed);
        const soak::RunOutput second = run(*scenario.scenario, board_seed);
        const auto end = static_cast<std::uint64_t>(scenario.scenario->default_run_s() * 1e9);
        // This replaces the whole verdict, so the comparison of the two runs must add its failure
        // afterwards. Only the first run is checked in full; the second just has to equal it.
        verdict = soak::check_run(*scenario.scenario, first, end);
        if (!(first == second)) {
          verdict.failures.push_back("a second run of the same scenario and seed differs: " +
                                     first_difference(first, second));
        }
      }
      outcome.text = std::move(text);
      done(std::move(outcome));
    }
  };

  soak::Report report;
  report.seed = o.seed;
  report.image = o.image.has_value();
  report.scenarios = o.scenarios;
  report.shard_count = o.shards;
  report.shards = {o.shard};
  // Outcomes are taken in scenario order, whichever job finishes first.
  auto take = [&](const Outcome& outcome) {
    const soak::Verdict& verdict = outcome.verdict;
    ++report.ran;
    report.packets += verdict.packets;
    report.expected += verdict.expected;
    report.received += verdict.received;
    report.reports += verdict.reports;
    report.expected_errors += verdict.expected_errors;
    report.logged_received += verdict.logged_received;
    report.logged_errors += verdict.logged_errors;
    if (verdict.failures.empty()) return;

    const int n = outcome.number;
    report.failed.push_back(n);
    const std::string file = o.out + "/fail-" + std::to_string(n) + ".txt";
    // Names the board seed of this scenario, not the campaign's seed, because the file already
    // holds the generated text and only the board's seed is still needed.
    const std::string replay = "./tavrel run --air " + file + " --seed " +
                               std::to_string(outcome.board_seed) +
                               (o.image ? " --image " + *o.image : std::string());
    std::ofstream kept(file);
    kept << "# soak seed " << o.seed << ", scenario " << n << "; replay: " << replay << "\n";
    for (const std::string& f : verdict.failures) kept << "# " << f << "\n";
    kept << outcome.text;
    // Closed before `kept` is tested, so a failed flush is reported as not kept.
    kept.close();
    std::printf("soak: scenario %d FAILED (%zu):\n", n, verdict.failures.size());
    for (std::size_t i = 0; i < verdict.failures.size() && i < kFailuresShown; ++i) {
      std::printf("  %s\n", verdict.failures[i].c_str());
    }
    if (kept) {
      std::printf("  kept in %s; replay: %s\n", file.c_str(), replay.c_str());
    } else {
      std::printf("  NOT kept: %s cannot be written\n", file.c_str());
    }
    // Shows the failure at once even when standard output is a pipe or a file, where it would
    // otherwise sit in the buffer during a long soak.
    std::fflush(stdout);
  };

  bool workers_failed = false;
  if (jobs == 1) {
    // With a single job everything runs in this process, and the outcomes come in order by
    // themselves, so no pipe or waiting map is needed.
    play(-1, take);
  } else {
    // One worker process a job; each sends its outcomes on a pipe.
    std::vector<pid_t> pids;
    std::vector<int> fds;
    // Empties the stdio buffers before forking, so that no child starts with a copy of pending
    // output that could be printed twice.
    std::fflush(nullptr);
    for (int j = 0; j < jobs; ++j) {
      int p[2];
      if (pipe(p) != 0) {
        std::perror("tavrel-soak: pipe");
        workers_failed = true;
        break;
      }
      const pid_t pid = fork();
      if (pid < 0) {
        std::perror("tavrel-soak: fork");
        close(p[0]);
        close(p[1]);
        // Workers already started are kept: their outcomes are still read and they are waited for
        // below, but the soak ends as failed.
        workers_failed = true;
        break;
      }
      if (pid == 0) {
        // Drops the read ends inherited from earlier workers. If a sibling held one open, a worker
        // writing to it could block forever after the soak had closed its own end.
        for (const int fd : fds) close(fd);
        close(p[0]);
        play(j, [&](Outcome&& outcome) {
          const std::string data = encode(outcome);
          std::size_t sent = 0;
          // A pipe may accept only part of the data at once, so this goes on from where the last
          // write stopped. Exit status 1 tells the soak that outcomes were lost.
          while (sent < data.size()) {
            const ssize_t w = write(p[1], data.data() + sent, data.size() - sent);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) _exit(1);
            sent += static_cast<std::size_t>(w);
          }
        });
        close(p[1]);
        // _exit ends the child here, without flushing inherited buffers or running the parent's
        // code that follows.
        _exit(0);
      }
      // The read end reports end of file only when no process holds the write end. Closing it
      // before the next fork also keeps later workers from inheriting it.
      close(p[1]);
      pids.push_back(pid);
      fds.push_back(p[0]);
    }
    std::vector<std::string> buffers(fds.size());
    std::vector<std::size_t> read_at(fds.size(), 0);
    std::vector<bool> open(fds.size(), true);
    std::map<int, Outcome> waiting;
    // Steps by o.shards, as this shard's numbers do. If an outcome never arrives, `next` stays on
    // it and all later ones remain in `waiting`.
    int next = o.shard;  // the next scenario to take, in order
    std::size_t open_count = fds.size();
    while (open_count > 0) {
      std::vector<pollfd> polled;
      // Maps a place in `polled` back to its worker: with only pipes 0 and 2 open, `which` is {0,
      // 2} and polled[1] belongs to fds[2].
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (open[i]) {
          polled.push_back({fds[i], POLLIN, 0});
          which.push_back(i);
        }
      }
      if (poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("tavrel-soak: poll");
        workers_failed = true;
        break;
      }
      for (std::size_t p = 0; p < polled.size(); ++p) {
        // Any event leads to a read, including the hang-up of a finished worker, so data left in
        // the pipe is drained before the end of file is seen.
        if (polled[p].revents == 0) continue;
        const std::size_t i = which[p];
        char chunk[65536];
        const ssize_t got = read(fds[i], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // End of file and a read error both just retire the pipe. Whether the worker finished
        // properly is judged later from its exit status and the number of scenarios taken.
        if (got <= 0) {
          open[i] = false;
          --open_count;
          close(fds[i]);
          continue;
        }
        buffers[i].append(chunk, static_cast<std::size_t>(got));
        Outcome outcome;
        // One read can bring several outcomes or only a piece of one. The loop takes the whole
        // ones, and the erase below leaves the unfinished tail for the next chunk.
        while (decode(buffers[i], read_at[i], outcome)) {
          waiting.emplace(outcome.number, std::move(outcome));
          outcome = Outcome{};
        }
        buffers[i].erase(0, read_at[i]);
        read_at[i] = 0;
      }
      // For example, with 2 jobs and one shard, outcomes 2 and 4 wait until 1 arrives; then 1 and
      // 2 are taken and `next` stops at 3.
      for (auto it = waiting.find(next); it != waiting.end(); it = waiting.find(next)) {
        take(it->second);
        waiting.erase(it);
        next += o.shards;
      }
    }
    // Pipes are still open here only after poll failed. Closing them before the wait below
    // matters: a worker blocked on a full pipe then fails its write and ends, where waiting first
    // could hang.
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (open[i]) close(fds[i]);
    }
    for (const pid_t pid : pids) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // Catches a worker killed by a signal as well as one that exited with an error.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) workers_failed = true;
    }
    // Also catches outcomes held back behind a gap, since `ran` counts only those taken.
    if (report.ran != mine) workers_failed = true;
  }
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  const std::string part =
      o.shards == 1 ? std::string()
                    : std::string(" (shard ")
                          .append(std::to_string(o.shard))
                          .append("/")
                          .append(std::to_string(o.shards))
                          .append(" of ")
                          .append(std::to_string(o.scenarios))
                          .append(")");
  std::printf(
      "soak: %d scenarios%s from seed %llu on the %s, two runs each, in %.1f s "
      "(%.1f scenarios a second)\n",
      report.ran, part.c_str(), static_cast<unsigned long long>(o.seed),
      o.image ? "ARM image (emulated core)" : "native build", wall_s,
      wall_s > 0 ? report.ran / wall_s : 0.0);
  print_totals(report);
  const std::size_t failed = report.failed.size();
  std::printf("soak: %zu failed scenario%s%s\n", failed, failed == 1 ? "" : "s",
              failed ? (" (kept in " + o.out + ")").c_str() : "");
  // Returns before the report is written, so a partly run shard leaves no new report that a merge
  // would count as done.
  if (workers_failed) {
    std::printf("soak: FAILED: %d of the %d scenarios ran; a worker process ended early\n",
                report.ran, mine);
    return kExitFailed;
  }
  // A soak with failed scenarios still writes its report, so the merge can list them.
  if (o.report && !write_report(*o.report, report)) return kExitFailed;
  return failed ? kExitFailed : 0;
}
