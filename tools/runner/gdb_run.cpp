// The runner's --gdb (see gdb_run.h).
#include "gdb_run.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "elf_image.h"

namespace runner {

namespace {

// A reset powers the board off and on; a reload reads the image's file
// again (a rebuilt image), kept for the rest of the run.
sim::GdbServer::Reset board_reset(sim::Testbed& bed, int board, const std::string& image_path) {
  auto images = std::make_shared<std::vector<std::unique_ptr<sim::ElfImage>>>();
  return [&bed, board, image_path, images](bool reload, std::string& why) -> sim::EmulatedCore* {
    const sim::ElfImage* image = nullptr;
    if (reload) {
      auto loaded = sim::ElfImage::load(image_path, why);
      if (!loaded) return nullptr;
      if (!sim::EmulatedCore::fits(*loaded, why)) return nullptr;
      images->push_back(std::make_unique<sim::ElfImage>(std::move(*loaded)));
      image = images->back().get();
    }
    return bed.reset_board(board, image);
  };
}

// The server debugs its board's core of the moment: a system reset the
// firmware requests gives the board a new one.
void follow_resets(sim::Testbed& bed, int board, sim::GdbServer& server) {
  bed.on_reset([board, &server](int reset, sim::EmulatedCore& core) {
    if (reset == board) server.follow_core(core);
  });
}

// Virtual time the boards move between two looks at the debuggers.
constexpr sim::Time kSlice = 1 * sim::kMs;

}  // namespace

std::unique_ptr<GdbBoards> GdbBoards::start(sim::Testbed& bed, const std::string& image_path,
                                            const std::vector<std::uint16_t>& ports, bool raw,
                                            std::string& error) {
  std::unique_ptr<GdbBoards> boards(new GdbBoards(bed));
  for (int k = 0; k < bed.size(); ++k) {
    if (bed.core(k) == nullptr) {
      error = "gdb debugs boards out of reset: give no --stagger";
      return nullptr;
    }
    // The servers serve their debuggers between the slices of run_until
    // below, which runs a step's board alone and the testbed otherwise.
    auto server = std::make_unique<sim::GdbServer>(bed, k, board_reset(bed, k, image_path));
    follow_resets(bed, k, *server);
    if (!server->listen(ports[static_cast<std::size_t>(k)], error)) return nullptr;
    boards->servers_.push_back(std::move(server));
  }
  std::FILE* out = raw ? stderr : stdout;
  for (int k = 0; k < bed.size(); ++k) {
    std::fprintf(out, "-- gdb server of %c on localhost:%u, waiting for the debugger\n",
                 sim::Testbed::name(k), static_cast<unsigned>(boards->servers_[k]->port()));
  }
  std::fflush(out);
  for (auto& server : boards->servers_) {
    if (!server->accept(error)) return nullptr;
  }
  return boards;
}

bool GdbBoards::killed() const {
  for (const auto& server : servers_) {
    if (server->killed()) return true;
  }
  return false;
}

void GdbBoards::run_until(sim::Time t, const std::function<void()>& on_halt) {
  while (bed_.now() < t && !killed()) {
    // A board held halted: every board stands still while its debugger has it.
    bool served = false;
    for (auto& server : servers_) {
      if (!server->holding()) continue;
      if (on_halt) on_halt();
      server->serve_halted();
      served = true;
    }
    if (served) continue;
    // A step runs its board alone.
    bool stepped = false;
    for (std::size_t k = 0; k < servers_.size(); ++k) {
      auto& server = servers_[k];
      if (!server->stepping()) continue;
      server->before_slice();
      bed_.run_board_until(static_cast<int>(k),
                           std::max(server->core().now(), bed_.now()) + kSlice);
      server->after_slice();
      stepped = true;
    }
    if (stepped) continue;
    for (auto& server : servers_) server->before_slice();
    bed_.run_until(std::min(t, bed_.now() + kSlice));
    for (auto& server : servers_) server->after_slice();
    if (!bed_.any_running()) return;
  }
}

void GdbBoards::finish(int exit_status) {
  for (auto& server : servers_) server->finish(exit_status);
}

std::unique_ptr<sim::GdbServer> wait_for_gdb(sim::Testbed& bed, const std::string& image_path,
                                             std::uint16_t port, bool raw, std::string& error) {
  if (bed.size() != 1 || bed.core(0) == nullptr) {
    error = "gdb debugs one board, out of reset";
    return nullptr;
  }
  // The board runs as the testbed runs it, the air with it.
  auto server = std::make_unique<sim::GdbServer>(bed, 0, board_reset(bed, 0, image_path));
  follow_resets(bed, 0, *server);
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
