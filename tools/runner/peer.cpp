// The scripted peer transmitter of the runner.
#include "peer.h"

#include "board.h"

namespace runner {

void schedule_peer(const Scenario& scenario) {
  (void)scenario;  // wired to the channel's injection interface
}

}  // namespace runner
