// The runner's --gdb (see gdb_run.h).
#include "gdb_run.h"

#include <cstdio>
#include <vector>

#include "elf_image.h"

namespace runner {

std::unique_ptr<sim::GdbServer> wait_for_gdb(sim::Testbed& bed, const std::string& image_path,
                                             std::uint16_t port, bool raw, std::string& error) {
  if (bed.size() != 1 || bed.core(0) == nullptr) {
    error = "gdb debugs one board, out of reset";
    return nullptr;
  }
  // The board runs as the testbed runs it, the air with it.
  // A reset powers the board off and on; a reload reads the image's file
  // again (a rebuilt image), kept for the rest of the run.
  auto images = std::make_shared<std::vector<std::unique_ptr<sim::ElfImage>>>();
  auto reset = [&bed, image_path, images](bool reload, std::string& why) -> sim::EmulatedCore* {
    const sim::ElfImage* image = nullptr;
    if (reload) {
      auto loaded = sim::ElfImage::load(image_path, why);
      if (!loaded) return nullptr;
      if (!sim::EmulatedCore::fits(*loaded, why)) return nullptr;
      images->push_back(std::make_unique<sim::ElfImage>(std::move(*loaded)));
      image = images->back().get();
    }
    return bed.reset_board(0, image);
  };
  auto server = std::make_unique<sim::GdbServer>(
      *bed.core(0), [&bed](sim::Time t) { bed.run_until(t); }, reset);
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
