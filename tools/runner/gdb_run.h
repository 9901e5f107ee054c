// The runner's --gdb: the gdb server on the core of the testbed's one board,
// listening on the local host only. It announces its port in one line (on standard output,
// on standard error with --raw) and waits for the debugger: the core stays
// halted at reset until gdb resumes it. The monitor's reset and extended
// mode's run reset the board (run reloads the image from `image_path` first).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gdb_server.h"
#include "testbed.h"

namespace runner {

// The server with gdb connected, or nullptr with the reason in `error`.
std::unique_ptr<sim::GdbServer> wait_for_gdb(sim::Testbed& bed, const std::string& image_path,
                                             std::uint16_t port, bool raw, std::string& error);

}  // namespace runner
