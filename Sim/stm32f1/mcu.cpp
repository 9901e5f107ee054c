/*
 * Connects the peripheral blocks to a 32-bit bus. The constructor creates the blocks, describes
 * each address range as a Region and fills two slot tables, so that a lookup is one subtraction
 * and one shift. Reads and writes then pass the same gates in order: is a block there, is its
 * clock on, does it have the register. A refused read gives 0 and a refused write is dropped.
 * Narrow writes become a word write with a lane mask. Pin changes travel the other way, from a
 * port to SPI1, the listeners and the EXTI.
 */
#include "mcu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

constexpr std::uint32_t kAfioClock = 1u << 0;    // APB2ENR
constexpr std::uint32_t kGpioAClock = 1u << 2;   // APB2ENR, ports A..G follow
constexpr std::uint32_t kSpi1Clock = 1u << 12;   // APB2ENR
constexpr std::uint32_t kUsart1Clock = 1u << 14; // APB2ENR

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

std::string pin_name(Port port, int pin) {
  return std::string("P") + static_cast<char>('A' + static_cast<int>(port)) + std::to_string(pin);
}

Mcu::Mcu(Scheduler& scheduler)
    : sched_(scheduler),
      rcc_(*this),
      flash_(*this),
      exti_(*this),
      nvic_(*this),
      systick_(*this),
      spi1_(*this),
      usart1_(*this) {
  // Ports are created in enum order because gpio(port) uses the port's number as the index, and
  // before regions_, which takes their addresses.
  for (int p = 0; p < kPortCount; ++p) gpio_.push_back(std::make_unique<Gpio>(*this, static_cast<Port>(p)));
  regions_ = {
      {Nvic::kNvicBase, 0xD00u + 0x40u, &nvic_, 0, 0},
      {SysTick::kBase, 0x10u, &systick_, 0, 0},
      {Rcc::kBase, 0x400u, &rcc_, 0, 0},
      {Flash::kBase, 0x400u, &flash_, 0, 0},
      {Afio::kBase, 0x400u, &afio_, Rcc::APB2ENR, kAfioClock},
      {Exti::kBase, 0x400u, &exti_, 0, 0},
      {Spi::kBase, 0x400u, &spi1_, Rcc::APB2ENR, kSpi1Clock},
      {Usart::kBase, 0x400u, &usart1_, Rcc::APB2ENR, kUsart1Clock},
  };
  for (int p = 0; p < kPortCount; ++p) {
    // Port C has p = 2, so its enable bit is 1 << 4.
    regions_.push_back({gpio_[p]->base(), 0x400u, gpio_[p].get(), Rcc::APB2ENR, kGpioAClock << p});
  }
  // The slot tables keep pointers into regions_, so they are filled once the vector is complete; a
  // later push_back could move its elements and leave the slots dangling.
  for (const Region& r : regions_) {
    // Unsigned subtraction lets one comparison test both ends of the range: a base below
    // kPeripheralBase wraps to a huge number and fails.
    const bool peripheral = r.base - kPeripheralBase < kPeripheralSpan;
    const std::uint32_t origin = peripheral ? kPeripheralBase : kSystemBase;
    const std::uint32_t shift = peripheral ? kPeripheralSlot : kSystemSlot;
    const std::uint32_t slot = 1u << shift;
    // Every block starts and ends on a slot boundary of its space.
    if (r.base % slot != 0 || r.size % slot != 0 ||
        (!peripheral && r.base - kSystemBase >= kSystemSpan)) {
      std::fprintf(stderr, "vboard: block %s at %s is off the bus's slot grid\n", r.block->name(),
                   hex(r.base).c_str());
      std::abort();
    }
    // One pointer for each slot the block covers. GPIOA at 0x40010800 takes peripheral slot
    // 0x10800 >> 10 = 66; the SysTick's 0x10 bytes fill a single system slot.
    for (std::uint32_t a = r.base; a - r.base < r.size; a += slot) {
      (peripheral ? peripheral_slots_[(a - origin) >> shift] : system_slots_[(a - origin) >> shift]) = &r;
    }
  }
  rcc_.on_clock_change([this] {
    systick_.clock_changed();
    flash_.check();
  });
}

Mcu::~Mcu() = default;

bool Mcu::mapped(std::uint32_t address) const { return find(address) != nullptr; }

bool Mcu::clocked(const Region& region) const {
  return region.enable_register == 0 ||
         (rcc_.enable_register(region.enable_register) & region.enable_bit) != 0;
}

std::uint32_t Mcu::read32(std::uint32_t address) {
  const Region* r = find(address);
  if (r == nullptr) {
    warn(Warning::Misuse, "read of unmapped address " + hex(address) + ": reads 0");
    return 0;
  }
  // Answered before the block is asked, so an unclocked block sees no read and runs no read side
  // effect.
  if (!clocked(*r)) return 0;
  std::uint32_t value = 0;
  if (!r->block->read((address - r->base) & ~3u, false, value)) {
    warn(Warning::NotModelled,
         std::string(r->block->name()) + ": read of unmodelled register " + hex(address) + ": reads 0");
    return 0;
  }
  return value;
}

std::uint32_t Mcu::peek32(std::uint32_t address) {
  std::uint32_t value = 0;
  peek(address, value);
  return value;
}

// Follows the path of read32 but passes true as the peek flag and raises no warning. An unclocked
// block counts as success with value 0. On failure value is cleared again, in case the block wrote
// to it.
bool Mcu::peek(std::uint32_t address, std::uint32_t& value) {
  value = 0;
  const Region* r = find(address);
  if (r == nullptr) return false;
  if (!clocked(*r)) return true;
  if (r->block->read((address - r->base) & ~3u, true, value)) return true;
  value = 0;
  return false;
}

void Mcu::write32(std::uint32_t address, std::uint32_t value) {
  write_lanes(address & ~3u, value, 0xFFFFFFFFu);
}

// Reads the whole word and picks out the byte, so a register's read side effects happen for a byte
// read too. Offset 3 gives a shift of 24, the top byte.
std::uint8_t Mcu::read8(std::uint32_t address) {
  return static_cast<std::uint8_t>(read32(address & ~3u) >> (8 * (address & 3u)));
}

// Byte 0xAB at offset 2 becomes value 0x00AB0000 with mask 0x00FF0000; the mask tells the block
// which lanes were written.
void Mcu::write8(std::uint32_t address, std::uint8_t value) {
  const std::uint32_t shift = 8 * (address & 3u);
  write_lanes(address & ~3u, std::uint32_t{value} << shift, 0xFFu << shift);
}

void Mcu::write16(std::uint32_t address, std::uint16_t value) {
  // Bit 1 of the address picks the halfword; bit 0 is ignored.
  const std::uint32_t shift = 8 * (address & 2u);
  write_lanes(address & ~3u, std::uint32_t{value} << shift, 0xFFFFu << shift);
}

void Mcu::write_lanes(std::uint32_t address, std::uint32_t value, std::uint32_t mask) {
  const Region* r = find(address);
  if (r == nullptr) {
    warn(Warning::Misuse, "write to unmapped address " + hex(address) + ": ignored");
    return;
  }
  if (!clocked(*r)) {
    warn(Warning::Misuse, std::string(r->block->name()) + " written while its clock is off: ignored");
    return;
  }
  if (!r->block->write(address - r->base, value, mask)) {
    warn(Warning::NotModelled, std::string(r->block->name()) + ": write to unmodelled register " +
                                   hex(address) + ": ignored");
  }
}

const char* warning_kind_name(Warning kind) {
  return kind == Warning::Misuse ? "firmware misuse" : "not modelled";
}

// A text already in warnings_ is dropped, whatever its kind. Texts that contain an address count
// as distinct for each address. Both vectors grow together, since warnings(kind) pairs them by
// index.
void Mcu::warn(Warning kind, const std::string& text) {
  if (std::find(warnings_.begin(), warnings_.end(), text) != warnings_.end()) return;
  warnings_.push_back(text);
  warning_kinds_.push_back(kind);
  std::fprintf(stderr, "vboard warning (%s): %s\n", warning_kind_name(kind), text.c_str());
}

std::vector<std::string> Mcu::warnings(Warning kind) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < warnings_.size(); ++i) {
    if (warning_kinds_[i] == kind) out.push_back(warnings_[i]);
  }
  return out;
}

// Sorts pointers, not regions_ itself: the slot tables point into that vector, and reordering it
// would send accesses to the wrong blocks.
std::vector<const Peripheral*> Mcu::peripherals() const {
  std::vector<const Region*> order;
  order.reserve(regions_.size());
  for (const Region& r : regions_) order.push_back(&r);
  std::sort(order.begin(), order.end(),
            [](const Region* a, const Region* b) { return a->base < b->base; });
  std::vector<const Peripheral*> out;
  out.reserve(order.size());
  for (const Region* r : order) out.push_back(r->block);
  return out;
}

void Mcu::system_reset() {
  reset_requested_ = false;
  // The clocks first (the blocks that follow them see the reset clock
  // tree), the NVIC before the blocks that drive its inputs, the ports last:
  // their pins float, and the edges reach the reset EXTI and SPI1.
  rcc_.system_reset();
  flash_.reset();
  nvic_.reset();
  systick_.reset();
  afio_.reset();
  exti_.reset();
  spi1_.reset();
  usart1_.reset();
  for (auto& port : gpio_) port->reset();
}

void Mcu::pin_changed(Port port, int pin, bool level) {
  const PinChange change{sched_.now(), port, static_cast<std::uint8_t>(pin), level};
  spi1_.chip_select_changed(port, pin, level);
  pin_observers_.notify(change);
  if (afio_.exti_port(pin) == port) exti_.edge(pin, level);
}

void Mcu::on_pin_change(std::function<void(const PinChange&)> listener) {
  pin_observers_.add(std::move(listener));
}

Subscription Mcu::watch_pins(std::function<void(const PinChange&)> listener) {
  return pin_observers_.attach(std::move(listener));
}

void Mcu::attach_spi_device(SpiDevice* device, Port cs_port, int cs_pin) {
  spi1_.attach(device, cs_port, cs_pin);
}

}  // namespace sim
