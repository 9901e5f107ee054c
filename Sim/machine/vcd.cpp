/*
 * Turns level changes of one-bit signals into a value-change-dump text file through C stdio.
 * Direct changes and queued future ones both end in write(), which drops repeats, applies the
 * window and prints a time stamp only when time moves on. change() drains the queue up to its own
 * time first, which keeps the two kinds in order. The opening level dump waits until the waveform
 * enters the window, at the latest until close(). Changes are ignored unless open() has succeeded.
 */
#include "vcd.h"

namespace sim {

VcdWriter::~VcdWriter() { close(); }

std::string VcdWriter::code(int index) {
  // Identifier codes from the printable range '!'..'~'.
  std::string out;
  // Digits in base 94, lowest first: 0 gives "!", 93 gives "~", and 94 gives "!" followed by a
  // double quote. The body runs once even for 0, so no code is empty.
  do {
    out.push_back(static_cast<char>('!' + index % 94));
    index /= 94;
  } while (index > 0);
  return out;
}

bool VcdWriter::open(const std::string& path, const std::vector<std::string>& names,
                     const std::vector<bool>& initial, Time start, const Window& window) {
  close();
  window_ = window;
  // An empty selection must stay empty, as that means all signals; a short one is padded with
  // false so that shown() can index it by any signal.
  window_.selected.resize(window.selected.empty() ? 0 : names.size(), false);
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) return false;
  codes_.clear();
  levels_.clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    codes_.push_back(code(static_cast<int>(i)));
    levels_.push_back(i < initial.size() && initial[i]);
  }
  std::fprintf(file_, "$version Tavrel virtual board $end\n$timescale 1 ns $end\n");
  std::fprintf(file_, "$scope module board $end\n");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!shown(i)) continue;
    std::fprintf(file_, "$var wire 1 %s %s $end\n", codes_[i].c_str(), names[i].c_str());
  }
  std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n");
  dumped_ = false;
  time_written_ = false;
  last_time_ = 0;
  end_time_ = start;
  if (start >= window_.from) dump(start);
  return true;
}

void VcdWriter::dump(Time at) {
  std::fprintf(file_, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(at));
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    if (shown(i)) std::fprintf(file_, "%c%s\n", levels_[i] ? '1' : '0', codes_[i].c_str());
  }
  std::fprintf(file_, "$end\n");
  last_time_ = at;
  time_written_ = true;
  dumped_ = true;
}

void VcdWriter::write(Time time, int index, bool level) {
  const auto i = static_cast<std::size_t>(index);
  if (i >= levels_.size() || levels_[i] == level) return;
  if (time >= window_.until) return;  // past the window: nothing more is written
  if (time < window_.from) {
    levels_[i] = level;  // before the window: dumped at its start
    return;
  }
  // The dump comes before the new level is stored, so it shows the levels that held at the
  // window's start.
  if (!dumped_) dump(window_.from);
  levels_[i] = level;
  if (!shown(i)) return;
  // A change for a time already passed is shown at the latest time written,
  // so the file stays readable.
  if (time < last_time_) time = last_time_;
  if (!time_written_ || time != last_time_) {
    std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(time));
    last_time_ = time;
    time_written_ = true;
  }
  std::fprintf(file_, "%c%s\n", level ? '1' : '0', codes_[i].c_str());
}

void VcdWriter::advance(Time now) {
  while (!pending_.empty() && pending_.top().time <= now) {
    const Pending next = pending_.top();
    pending_.pop();
    if (file_ != nullptr) write(next.time, next.index, next.level);
  }
}

void VcdWriter::change(Time time, int index, bool level) {
  if (file_ == nullptr) return;
  advance(time);
  write(time, index, level);
}

void VcdWriter::schedule(Time time, int index, bool level) {
  if (file_ == nullptr) return;
  pending_.push(Pending{time, next_order_++, index, level});
}

void VcdWriter::flush() {
  if (file_ != nullptr && (std::fflush(file_) != 0 || std::ferror(file_) != 0)) failed_ = true;
}

void VcdWriter::close(Time end) {
  if (file_ == nullptr) return;
  advance(kNever);
  // With end 0, an extend() to 500 and a window until 400, the last stamp is 400.
  end = std::min(std::max(end, end_time_), window_.until);
  // A window the run reached, but where nothing changed, still shows its levels.
  if (!dumped_ && end >= window_.from) dump(window_.from);
  if (dumped_ && end > last_time_) {
    std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(end));
  }
  // The error flag has to be read before fclose() ends the stream; fclose() can fail by itself
  // when it writes out buffered data.
  if (std::ferror(file_) != 0) failed_ = true;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
}

}  // namespace sim
