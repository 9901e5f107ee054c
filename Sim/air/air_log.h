// The air log: what happened on the air during a run, as JSON Lines (one
// JSON object a line), written as the run goes so that a run cut short
// leaves a valid prefix of complete lines.
//
// Records (the README's "Air log" section documents every field):
//   header        first: schema version, boards, command-line options, seed
//   state         a board's radio state changed
//   transmission  one transmission with its settings, payload and, for every
//                 board, the outcome its chip decided (written once every
//                 board has decided, at the transmission's end or shortly
//                 after)
//   end           last: the run ended; transmissions still undecided were
//                 written just before it
//
// The log observes: the channel reports transmissions, each chip its
// outcomes and radio states. Records go to any number of sinks (the file,
// the HTML report).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "reception.h"
#include "scheduler.h"

namespace sim {

class Sx1276;

constexpr int kAirLogSchema = 1;

// One record as one line of JSON, without the newline.
std::string json_string(const std::string& text);
std::string transmission_json(const Transmission& t, const std::vector<std::string>& outcomes,
                              const std::string& source_name);
std::string reception_json(const Reception& r, const std::string& board);

class AirLog {
 public:
  using Sink = std::function<void(const std::string& line)>;

  struct Run {
    std::vector<std::string> options;  // the command line, after the program
    std::uint64_t seed = 1;
  };

  // `chips[k]` is board k (named 'A' + k). Writes the header and the boards'
  // present radio states to every sink added before.
  AirLog() = default;
  AirLog(const AirLog&) = delete;
  AirLog& operator=(const AirLog&) = delete;

  void add_sink(Sink sink) { sinks_.push_back(std::move(sink)); }
  void attach(Channel& channel, const std::vector<Sx1276*>& chips, const Run& run);
  // Writes the transmissions still waiting for an outcome (the chips'
  // provisional decisions, else "undecided") and the end record.
  void finish(Time end);

  static std::string board_name(int board) {
    return std::string(1, static_cast<char>('A' + board));
  }

 private:
  struct Pending {
    std::shared_ptr<const Transmission> transmission;
    bool ended = false;
    std::vector<std::optional<Reception>> outcomes;  // by board
  };

  void emit(const std::string& line);
  void on_transmission(const Transmission& t, bool ended);
  void on_reception(int board, const Reception& r);
  void write_if_complete(std::uint64_t id);
  // Writes `p`; outcomes not decided yet are taken as the chips have them
  // at `end`.
  void write(Pending& p, Time end);
  std::string source_name(int node) const;

  std::vector<Sink> sinks_;
  Channel* channel_ = nullptr;
  std::vector<Sx1276*> chips_;
  std::map<std::uint64_t, Pending> pending_;
  bool finished_ = false;
};

// A sink that writes to a file, line by line: the file is opened (and
// truncated) by open(); whole lines are written at flush() and whenever
// enough are buffered; any failure to write is kept and reported by ok().
class LineFile {
 public:
  LineFile() = default;
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  bool open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  void add(const std::string& line);
  void flush();
  // Flushes and closes; false if any write failed.
  bool close();
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  bool ok_ = true;
  std::string path_;
  std::string buffer_;
};

}  // namespace sim
