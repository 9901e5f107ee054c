// The runner's --gdb: the gdb server on the core of the testbed's one board,
// listening on the local host only. It announces its port in one line (on standard output,
// on standard error with --raw) and waits for the debugger: the core stays
// halted at reset until gdb resumes it. The monitor's reset and extended
// mode's run reset the board (run reloads the image from `image_path` first).
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "gdb_server.h"
#include "testbed.h"

namespace runner {

// --gdb with --boards: a server for each board, board k on `ports[k]` (0:
// any free port), each announced in its line ("-- gdb server of B on
// localhost:PORT, ..."); each board waits at reset for its debugger, in
// turn. The boards move in short slices; while any debugger holds its
// board halted, every board stands still in virtual time (a board that
// halts in the middle of a slice stands still from there, the others at
// the slice's end, within one turn of the testbed). A step runs its board
// alone. A kill from any debugger ends the run.
class GdbBoards {
 public:
  static std::unique_ptr<GdbBoards> start(sim::Testbed& bed, const std::string& image_path,
                                          const std::vector<std::uint16_t>& ports, bool raw,
                                          std::string& error);
  void run_until(sim::Time t, const std::function<void()>& on_halt);
  bool killed() const;
  void finish(int exit_status);

 private:
  explicit GdbBoards(sim::Testbed& bed) : bed_(bed) {}
  sim::Testbed& bed_;
  std::vector<std::unique_ptr<sim::GdbServer>> servers_;
};

// The server with gdb connected, or nullptr with the reason in `error`.
std::unique_ptr<sim::GdbServer> wait_for_gdb(sim::Testbed& bed, const std::string& image_path,
                                             std::uint16_t port, bool raw, std::string& error);

}  // namespace runner
