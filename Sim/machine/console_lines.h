// The console split into lines as its bytes come: whole lines go to the
// observers as each "\n" arrives; only the line still being written is
// kept. Every reader of console lines (the runner's printer, the report,
// the soak, tests) takes them from here.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "observers.h"
#include "scheduler.h"

namespace sim {

struct ConsoleLine {
  Time time;         // virtual time of the line's first character
  std::string text;  // the characters including "\r\n"
};

class ConsoleLineAssembler {
 public:
  void add(char c, Time t) {
    if (line_.text.empty()) line_.time = t;
    line_.text.push_back(c);
    if (c != '\n') return;
    const ConsoleLine line = std::move(line_);
    line_ = ConsoleLine{0, {}};
    observers_.notify(line);
  }
  // The line being written, without its "\n" yet (empty text when none).
  const ConsoleLine& unfinished() const { return line_; }

  // Called with each whole line (after its "\n").
  void on_line(std::function<void(const ConsoleLine&)> listener) {
    observers_.add(std::move(listener));
  }
  Subscription watch_lines(std::function<void(const ConsoleLine&)> listener) {
    return observers_.attach(std::move(listener));
  }

 private:
  ConsoleLine line_{0, {}};
  Observers<const ConsoleLine&> observers_;
};

}  // namespace sim
