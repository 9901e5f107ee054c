// The HTML picture of a run: one self-contained page (no network, no
// external script or font; inline SVG drawn by a small inline script) that
// shows on one time axis each board's radio state, every transmission on
// its source's row, each reception's outcome on the receiving board's row
// with its reason, and the console lines; the axis zooms and pans, and a
// table sums up per board what was sent, received and lost by reason.
//
// The page carries the run's air log records (air_log.h) and console lines
// as data; the script draws only what the view shows, so a long run of many
// boards stays responsive.
#pragma once

#include <string>
#include <vector>

#include "scheduler.h"

namespace sim {

class AirReport {
 public:
  AirReport() = default;
  ~AirReport();
  AirReport(const AirReport&) = delete;
  AirReport& operator=(const AirReport&) = delete;

  // Opens (truncates) the page's file before the run; false if it cannot.
  bool open(const std::string& path);
  const std::string& path() const { return path_; }
  // An air log record (one JSON object).
  void add_air(const std::string& record) { air_.push_back(record); }
  // A console line of board `board` (0 = A) that began at `time`.
  void add_console(int board, Time time, const std::string& text);
  // Writes the page; false if a write failed.
  bool write(const std::string& title);

  // The page for the records and console lines given, as text.
  static std::string page(const std::string& title, const std::vector<std::string>& air,
                          const std::vector<std::string>& console);

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> air_;
  std::vector<std::string> console_;  // [board, time_ns, text] as JSON
};

}  // namespace sim
