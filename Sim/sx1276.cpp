/*
 * An inert radio: calls do nothing, transfer answers 0, the DIO lines read low, and listeners
 * passed in are dropped.
 */
#include "sx1276.h"

namespace sim {

Sx1276::Sx1276(Scheduler&, Channel&, std::uint64_t) {}
Sx1276::~Sx1276() = default;
void Sx1276::select() {}
std::uint8_t Sx1276::transfer(std::uint8_t) { return 0; }
void Sx1276::deselect() {}
void Sx1276::set_reset_line(bool) {}
bool Sx1276::dio(int) const { return false; }
void Sx1276::on_dio_change(std::function<void(int, bool)>) {}
void Sx1276::set_present(bool) {}

}  // namespace sim
