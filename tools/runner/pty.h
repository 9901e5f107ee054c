// USART1 on a pseudo-terminal (--pty): a terminal program (picocom, minicom,
// screen) attaches to it as to the serial port of a real board and sees the
// console's bytes exactly as the firmware sends them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace runner {

class ConsolePty {
 public:
  // Opens a pseudo-terminal in raw mode at 115200 8N1 and, unless `link` is
  // empty, a symbolic link `link` to it. An existing `link` that is a
  // symbolic link is replaced; anything else there is refused. Returns
  // nullptr with `error` set on failure.
  static std::unique_ptr<ConsolePty> open(const std::string& link, std::string& error);

  // Closes the terminal and removes the link if it still points to it.
  ~ConsolePty();
  ConsolePty(const ConsolePty&) = delete;
  ConsolePty& operator=(const ConsolePty&) = delete;

  // The terminal's device, e.g. /dev/pts/5.
  const std::string& path() const { return path_; }

  // Sends `fresh` (the bytes USART1 sent since the last call), and reads
  // and discards what was typed into the terminal (the firmware reads no
  // console input), so that neither side ever blocks.
  void update(const std::string& fresh);

  // Console bytes the terminal did not take (see update()).
  std::size_t dropped() const { return dropped_; }

 private:
  ConsolePty(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
  std::string link_;
  std::size_t dropped_ = 0;
};

}  // namespace runner
