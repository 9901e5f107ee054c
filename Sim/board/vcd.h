// A value-change-dump writer for one-bit signals (GTKWave opens it).
// Timescale 1 ns; time stamps must not decrease.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "scheduler.h"

namespace sim {

class VcdWriter {
 public:
  VcdWriter() = default;
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Declares the signals (with their levels at `start`) and writes the header.
  bool open(const std::string& path, const std::vector<std::string>& names,
            const std::vector<bool>& initial, Time start);
  bool is_open() const { return file_ != nullptr; }
  // Signal `index` (order of `names`) takes `level` at `time`.
  void change(Time time, int index, bool level);
  void flush();
  void close();

 private:
  static std::string code(int index);
  std::FILE* file_ = nullptr;
  Time last_time_ = 0;
  bool time_written_ = false;
};

}  // namespace sim
