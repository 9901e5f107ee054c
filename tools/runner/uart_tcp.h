// USART1 on a TCP port of the local host (--uart-tcp): terminals and tools
// that speak TCP (telnet, nc, socat) attach to it as to a board's serial
// port behind a network adapter. Each board of a run has a port of its own.
// A client that connects gets the board's console from the start of the run
// (as a terminal program gets what a pseudo-terminal holds), then every byte
// as the firmware sends it; what clients send is read and discarded (the
// firmware reads no console input). Several clients may watch one port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace runner {

class ConsoleTcp {
 public:
  // Listens on 127.0.0.1 at `first_port` + k for board k of `boards` (0: a
  // free port the system picks for each). Returns nullptr with `error` set
  // (naming the port) when a port cannot be had.
  static std::unique_ptr<ConsoleTcp> open(std::uint16_t first_port, int boards,
                                          std::string& error);
  ~ConsoleTcp();
  ConsoleTcp(const ConsoleTcp&) = delete;
  ConsoleTcp& operator=(const ConsoleTcp&) = delete;

  std::uint16_t port(int board) const { return boards_[static_cast<std::size_t>(board)].port; }

  // Accepts new clients of board `board`, hands every client what `console`
  // (all the bytes the board's USART1 sent so far) holds beyond what it
  // has, and drops clients that went away. Never blocks: a client that does
  // not keep up loses what its socket cannot take (counted in dropped()).
  void update(int board, const std::string& console);
  std::size_t dropped() const { return dropped_; }

 private:
  struct Client {
    int fd;
    std::size_t sent;  // console bytes handed on (or dropped)
  };
  struct BoardPort {
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::vector<Client> clients;
  };
  ConsoleTcp() = default;

  std::vector<BoardPort> boards_;
  std::size_t dropped_ = 0;
};

}  // namespace runner
