// The runner's accounts of the air: the air log (--air-log, JSON Lines
// written as the run goes) and the HTML report (--report, written at the
// end). Both files are opened before the run, so that one that cannot be
// written fails the run before it starts; a write that fails later fails
// the run too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "air_log.h"
#include "air_report.h"
#include "console_lines.h"
#include "options.h"

namespace sim {
class Hardware;
class Channel;
class Sx1276;
}  // namespace sim

namespace runner {

class AirOutputs {
 public:
  // Opens the files `o` names; false with `error` set if one cannot be opened.
  bool open(const Options& o, std::string& error);
  bool active() const { return log_file_.is_open() || report_; }
  // Observes the channel, the boards' chips (board k = chips[k]) and, for
  // the report, their consoles (boards[k]).
  void attach(sim::Channel& channel, const std::vector<sim::Sx1276*>& chips,
              const std::vector<sim::Hardware*>& boards,
              const std::vector<std::string>& args, std::uint64_t seed);
  // Writes what the log gathered so far; false with `error` set if a write failed.
  bool flush(std::string& error);
  // Ends the log at `end` and writes the report with the boards' consoles.
  bool finish(sim::Time end, const std::string& title, std::string& error);

 private:
  sim::AirLog log_;
  sim::LineFile log_file_;
  std::unique_ptr<sim::AirReport> report_;
  bool attached_ = false;
  // The report's console: each board's lines as they came, and its line
  // still being written at the end.
  std::vector<const sim::Hardware*> boards_;
  std::vector<std::vector<sim::ConsoleLine>> console_;
  std::vector<sim::Subscription> subscriptions_;
};

}  // namespace runner
