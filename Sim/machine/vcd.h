// A value-change-dump writer for one-bit signals (GTKWave, PulseView and
// sigrok-cli open it). Timescale 1 ns; time stamps must not decrease.
//
// Besides changes at the present time, a signal can be given changes in the
// future (the bits of a byte that a bus has just started to shift): they are
// kept in time order and written once the waveform reaches their time, so
// the file stays in time order whatever the order of the calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <queue>
#include <string>
#include <vector>

#include "scheduler.h"

namespace sim {

// What a file holds: the changes from `from` (where every selected
// signal's level is dumped) until `until` (the last time stamp), of the
// signals whose `selected` entry is true (all when it is empty).
struct VcdWindow {
  Time from = 0;
  Time until = kNever;
  std::vector<bool> selected;
};

class VcdWriter {
 public:
  using Window = VcdWindow;

  VcdWriter() = default;
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Declares the signals (with their levels at `start`) and writes the header.
  bool open(const std::string& path, const std::vector<std::string>& names,
            const std::vector<bool>& initial, Time start, const Window& window = {});
  bool is_open() const { return file_ != nullptr; }
  // True once a write, a flush or the close failed (a full disk, /dev/full):
  // the file lacks what the run produced.
  bool failed() const { return failed_; }
  // Signal `index` (order of `names`) takes `level` at `time`; the future
  // changes due by `time` are written first. A change to the level the
  // signal already has writes nothing.
  void change(Time time, int index, bool level);
  // Signal `index` will take `level` at `time` (not before the present).
  // Changes given for the same time keep the order of the calls.
  void schedule(Time time, int index, bool level);
  // Writes the future changes due by `now`.
  void advance(Time now);
  // The waveform goes on at least until `time` (the end of a stop bit that
  // changes no level): the file's last time stamp is not before it.
  void extend(Time time) { end_time_ = std::max(end_time_, time); }
  // Future changes not written yet.
  std::size_t pending() const { return pending_.size(); }
  void flush();
  // Writes every future change and a last time stamp at `end` or at the
  // latest extend(), whichever is later, then closes the file. (Decoders
  // read each level up to the next time stamp: without a last one, the
  // final level would last no time.)
  void close(Time end = 0);

 private:
  struct Pending {
    Time time;
    std::uint64_t order;
    int index;
    bool level;
    bool operator>(const Pending& other) const {
      return time != other.time ? time > other.time : order > other.order;
    }
  };

  static std::string code(int index);
  void write(Time time, int index, bool level);
  bool shown(std::size_t i) const { return window_.selected.empty() || window_.selected[i]; }
  // The levels at the window's start, once the waveform gets there.
  void dump(Time at);

  std::FILE* file_ = nullptr;
  bool failed_ = false;
  Time last_time_ = 0;
  bool time_written_ = false;
  std::vector<std::string> codes_;
  std::vector<bool> levels_;  // last level written, per signal
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending_;
  std::uint64_t next_order_ = 0;
  Time end_time_ = 0;
  Window window_;
  bool dumped_ = false;
};

}  // namespace sim
