/*
 * Writes one-bit signals to a VCD text file: open writes the header and starting levels, change
 * appends edges, and a null file_ turns change, flush and close into no-ops.
 */
#include "vcd.h"

namespace sim {

VcdWriter::~VcdWriter() { close(); }

// Base-94 digits, least significant first: 0 gives "!", 93 gives "~", and 94 gives "!" followed by
// a double quote.
std::string VcdWriter::code(int index) {
  // Identifier codes from the printable range '!'..'~'.
  std::string out;
  do {
    out.push_back(static_cast<char>('!' + index % 94));
    index /= 94;
  } while (index > 0);
  return out;
}

bool VcdWriter::open(const std::string& path, const std::vector<std::string>& names,
                     const std::vector<bool>& initial, Time start) {
  close();
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) return false;
  std::fprintf(file_, "$version Tavrel virtual board $end\n$timescale 1 ns $end\n");
  std::fprintf(file_, "$scope module board $end\n");
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::fprintf(file_, "$var wire 1 %s %s $end\n", code(static_cast<int>(i)).c_str(),
                 names[i].c_str());
  }
  std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n");
  std::fprintf(file_, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(start));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Signals without an entry in initial start low.
    const bool level = i < initial.size() && initial[i];
    std::fprintf(file_, "%c%s\n", level ? '1' : '0', code(static_cast<int>(i)).c_str());
  }
  std::fprintf(file_, "$end\n");
  last_time_ = start;
  time_written_ = true;
  return true;
}

void VcdWriter::change(Time time, int index, bool level) {
  if (file_ == nullptr) return;
  // Changes at the same instant share one time stamp, including those at the start time that open
  // wrote.
  if (!time_written_ || time != last_time_) {
    std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(time));
    last_time_ = time;
    time_written_ = true;
  }
  std::fprintf(file_, "%c%s\n", level ? '1' : '0', code(index).c_str());
}

void VcdWriter::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

void VcdWriter::close() {
  if (file_ != nullptr) std::fclose(file_);
  // Nulling the pointer lets close run again, as when open or the destructor follows it.
  file_ = nullptr;
}

}  // namespace sim
