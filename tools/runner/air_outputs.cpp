/*
 * Sends one account of the air to a line file, an HTML report or both, and turns each failure into
 * a message for the caller. open creates whichever outputs were asked for, attach connects them to
 * the log, flush checks the line file during the run, and finish ends the log before it closes the
 * file and writes the report. Without an output attach returns early, and finish then has nothing
 * to do.
 */
#include "air_outputs.h"

#include "hardware.h"
#include "sx1276_model.h"

namespace runner {

bool AirOutputs::open(const Options& o, std::string& error) {
  if (!o.air_log_file.empty() && !log_file_.open(o.air_log_file)) {
    error = "cannot write the air log '" + o.air_log_file + "'";
    return false;
  }
  if (!o.report_file.empty()) {
    report_ = std::make_unique<sim::AirReport>();
    if (!report_->open(o.report_file)) {
      error = "cannot write the report '" + o.report_file + "'";
      return false;
    }
  }
  return true;
}

void AirOutputs::attach(sim::Channel& channel, const std::vector<sim::Sx1276*>& chips,
                        const std::vector<sim::Hardware*>& boards,
                        const std::vector<std::string>& args, std::uint64_t seed) {
  if (!active()) return;
  if (report_) {
    boards_.assign(boards.begin(), boards.end());
    console_.resize(boards.size());
    for (std::size_t k = 0; k < boards.size(); ++k) {
      // The listener keeps a pointer into console_, so the outer vector gets its full size before
      // the loop and must not be resized while the subscriptions live.
      subscriptions_.push_back(boards[k]->watch_console_lines(
          [lines = &console_[k]](const sim::ConsoleLine& line) { lines->push_back(line); }));
    }
  }
  if (log_file_.is_open()) log_.add_sink([this](const std::string& line) { log_file_.add(line); });
  if (report_) log_.add_sink([this](const std::string& line) { report_->add_air(line); });
  log_.attach(channel, chips, {args, seed});
  attached_ = true;
}

bool AirOutputs::flush(std::string& error) {
  if (!log_file_.is_open()) return true;
  log_file_.flush();
  if (log_file_.ok()) return true;
  error = "cannot write the air log '" + log_file_.path() + "'";
  return false;
}

bool AirOutputs::finish(sim::Time end, const std::string& title, std::string& error) {
  if (!attached_) return true;
  log_.finish(end);
  if (log_file_.is_open() && !log_file_.close()) {
    error = "cannot write the air log '" + log_file_.path() + "'";
    return false;
  }
  if (report_) {
    // The listeners go first, so that no line is added to console_ while it is read.
    subscriptions_.clear();
    for (std::size_t k = 0; k < boards_.size(); ++k) {
      const sim::ConsoleLine& unfinished = boards_[k]->unfinished_console_line();
      // The unfinished line goes last because it began after the whole lines.
      if (!unfinished.text.empty()) console_[k].push_back(unfinished);
      for (const sim::ConsoleLine& line : console_[k]) {
        std::string text = line.text;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        report_->add_console(static_cast<int>(k), line.time, text);
      }
    }
    if (!report_->write(title)) {
      error = "cannot write the report '" + report_->path() + "'";
      return false;
    }
  }
  return true;
}

}  // namespace runner
