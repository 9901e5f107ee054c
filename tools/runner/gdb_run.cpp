// The runner's --gdb (see gdb_run.h).
#include "gdb_run.h"

#include <cstdio>

namespace runner {

std::unique_ptr<sim::GdbServer> wait_for_gdb(sim::Testbed& bed, std::uint16_t port, bool raw,
                                             std::string& error) {
  if (bed.size() != 1 || bed.core(0) == nullptr) {
    error = "gdb debugs one board, out of reset";
    return nullptr;
  }
  // The board runs as the testbed runs it, the air with it.
  auto server =
      std::make_unique<sim::GdbServer>(*bed.core(0), [&bed](sim::Time t) { bed.run_until(t); });
  if (!server->listen(port, error)) return nullptr;
  // Tests and scripts read the port from this line: it goes out at once.
  std::FILE* out = raw ? stderr : stdout;
  std::fprintf(out, "-- gdb server on localhost:%u, waiting for the debugger\n",
               static_cast<unsigned>(server->port()));
  std::fflush(out);
  if (!server->accept(error)) return nullptr;
  return server;
}

}  // namespace runner
