// Races at instruction granularity: on the emulated core an interrupt can
// arrive between any two instructions of the image. Each test sweeps the
// arrival over every instruction of a main-loop operation whose window the
// firmware closes by masking, checks that no event is lost or doubled, and
// shows that the same sweep finds the race in an image built without the
// masking (Tavrel-unmasked).
#include <gtest/gtest.h>

#include <set>

#include "tests/emulated/image_rig.h"
#include "tests/emulated/thumb.h"

namespace {

using image_test::Rig;

constexpr const char* kLoRaInit = "_Z9LoRa_Initv";
// Free RAM far above the image's data, stack and heap-less bss.
constexpr std::uint32_t kScratch = 0x2000F000u;
constexpr std::uint32_t kTimer = kScratch;  // a TimerEvent_t
constexpr std::uint32_t kCounters = kScratch + 0x100;
constexpr std::uint32_t kCode = kScratch + 0x200;   // hand-assembled helpers
constexpr std::uint32_t kTable = kScratch + 0x400;  // DIO handler table
// TimerEvent_t fields.
constexpr std::uint32_t kIsStarted = 8;
// A device interrupt the firmware leaves alone: USART1's, here the source of
// an interrupt handler that re-arms a timer.
constexpr int kSpareIrq = 37;
constexpr std::uint32_t kIser1 = 0xE000E104u, kIspr1 = 0xE000E204u;
constexpr std::uint32_t kSysTickCtrl = 0xE000E010u;

void load(Rig& rig, std::uint32_t address, const thumb::Program& p) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t h : p.code()) {
    bytes.push_back(static_cast<std::uint8_t>(h));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  rig.core.write(address, bytes);
}

// Increments the word at `counter`; returns to the caller.
void emit_count(thumb::Program& p, std::uint32_t counter) {
  p.mov32(1, counter);
  p.ldr(2, 1, 0);
  p.adds(2, 1);
  p.str(2, 1, 0);
}

void emit_call(thumb::Program& p, std::uint32_t function) {
  p.mov32(3, function | 1);
  p.blx(3);
}

struct Arrival {
  std::uint32_t pc;  // the instruction the interrupt arrived before
};

// ---------------------------------------------------------------- the timer's expiry test

// The main loop's timer service finds timer T expired while an interrupt
// handler re-arms T. Either order is sound: the re-arm before the test (no
// expiry, T armed) or after the disarm (one expiry, T armed again). Lost:
// T disarmed after the handler armed it; doubled: two expiries.
struct ExpiryOutcome {
  std::uint32_t expiries, rearms, armed;
  std::uint32_t arrival_pc;
};

class ExpirySweep {
 public:
  explicit ExpirySweep(const sim::ElfImage& image) : image_(image) {}

  // The whole service call without an interrupt: its length in cycles, and
  // the instruction at each cycle in `trace`.
  std::uint64_t length(std::set<std::uint32_t>* trace = nullptr) {
    Rig rig(image_);
    prepare(rig);
    const std::uint64_t start = rig.core.cycles();
    if (trace != nullptr) {
      for (std::uint64_t k = 0; k < 1000; ++k) {
        rig.core.at_cycle(start + k, [&rig, trace] { trace->insert(rig.core.reg(15)); });
      }
    }
    EXPECT_TRUE(rig.call("_Z12TimerServicev"));
    EXPECT_EQ(rig.core.read32(kCounters), 1u);  // it expired
    return rig.core.cycles() - start;
  }

  ExpiryOutcome run(std::uint64_t arrival) {
    Rig rig(image_);
    prepare(rig);
    ExpiryOutcome o{};
    rig.core.at_cycle(rig.core.cycles() + arrival, [&] {
      o.arrival_pc = rig.core.reg(15);
      rig.mcu().write32(kIspr1, 1u << (kSpareIrq - 32));
    });
    EXPECT_TRUE(rig.call("_Z12TimerServicev"));
    o.expiries = rig.core.read32(kCounters);
    o.rearms = rig.core.read32(kCounters + 4);
    o.armed = rig.core.read32(kTimer + kIsStarted) & 0xFF;
    return o;
  }

 private:
  void prepare(Rig& rig) {
    ASSERT_TRUE(rig.core.run_to(rig.symbol(kLoRaInit), 1 * sim::kSec));
    rig.mcu().write32(kSysTickCtrl, 0);  // the tick stands still: the test sets it
    const std::uint32_t tick = rig.symbol("uwTick");
    const std::uint32_t set_value = rig.symbol("_Z13TimerSetValueP12TimerEvent_sm");
    const std::uint32_t start = rig.symbol("_Z10TimerStartP12TimerEvent_s");

    thumb::Program callback(kCode);  // the timer's callback counts expiries
    emit_count(callback, kCounters);
    callback.bx_lr();
    thumb::Program handler(kCode + 0x100);  // re-arms T for 10 ticks
    handler.push_r4_lr();
    handler.mov32(0, kTimer);
    handler.movs(1, 10);
    emit_call(handler, set_value);
    handler.mov32(0, kTimer);
    emit_call(handler, start);
    emit_count(handler, kCounters + 4);
    handler.pop_r4_pc();
    load(rig, kCode, callback);
    load(rig, kCode + 0x100, handler);
    rig.core.write32(kCounters, 0);
    rig.core.write32(kCounters + 4, 0);
    const std::uint32_t vector = thumb::kFlash + 4u * sim::Nvic::exception_of_irq(kSpareIrq);
    rig.core.write32(vector, (kCode + 0x100) | 1);
    rig.mcu().write32(kIser1, 1u << (kSpareIrq - 32));

    rig.core.write32(tick, 1000);
    ASSERT_TRUE(rig.call("_Z9TimerInitP12TimerEvent_sPFvPvE", {kTimer, kCode | 1}));
    ASSERT_TRUE(rig.call("_Z13TimerSetValueP12TimerEvent_sm", {kTimer, 5}));
    ASSERT_TRUE(rig.call("_Z10TimerStartP12TimerEvent_s", {kTimer}));
    rig.core.write32(tick, 1005);  // due now
  }

  const sim::ElfImage& image_;
};

// The instructions from the one after `cpsid i` to the last `msr PRIMASK`
// of `function`: the masked window and the paths through it.
std::set<std::uint32_t> masked_window(const Rig& rig, const char* function) {
  const sim::ElfSymbol* f = rig.image.find(function);
  std::vector<std::uint32_t> after;
  std::size_t last_msr = 0;
  if (f == nullptr) return {};
  auto halfword = [&](std::uint32_t a) {
    const std::uint32_t word = rig.core.read32(a & ~3u);
    return static_cast<std::uint16_t>((a & 2) ? word >> 16 : word);
  };
  bool masked = false;
  for (std::uint32_t a = f->address; a < f->address + f->size;) {
    const std::uint16_t h = halfword(a);
    const bool wide = (h & 0xE000) == 0xE000 && (h & 0x1800) != 0;
    if (masked) after.push_back(a);
    if (h == 0xB672) masked = true;  // cpsid i
    if (masked && (h & 0xFFF0) == 0xF380 && (halfword(a + 2) & 0xFF) == 0x10) {
      last_msr = after.size();  // msr PRIMASK, rN: still runs masked
    }
    a += wide ? 4 : 2;
  }
  return {after.begin(), after.begin() + static_cast<std::ptrdiff_t>(last_msr)};
}

TEST(RaceTimerExpiry, InterruptAtEveryInstructionOfTheServiceLosesAndDoublesNothing) {
  const sim::ElfImage* image = image_test::shipped_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE);
  ExpirySweep sweep(*image);
  std::set<std::uint32_t> executed;
  const std::uint64_t length = sweep.length(&executed);
  ASSERT_GT(length, 10u);
  std::set<std::uint32_t> reached;
  int before = 0, after = 0;
  for (std::uint64_t k = 0; k < length; ++k) {
    const ExpiryOutcome o = sweep.run(k);
    EXPECT_EQ(o.rearms, 1u) << "arrival " << k;
    EXPECT_LE(o.expiries, 1u) << "arrival " << k;
    EXPECT_EQ(o.armed, 1u) << "re-arm lost, arrival " << k << " before 0x" << std::hex
                           << o.arrival_pc;
    (o.expiries == 0 ? before : after)++;
    reached.insert(o.arrival_pc);
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  // Every instruction of the masked window on the expiry's path had an
  // interrupt arrive before it.
  Rig rig(*image);
  int covered = 0;
  for (std::uint32_t a : masked_window(rig, "_Z12TimerServicev")) {
    if (executed.count(a) == 0) continue;  // the path of a timer not yet due
    EXPECT_TRUE(reached.count(a)) << "no arrival before 0x" << std::hex << a;
    ++covered;
  }
  EXPECT_GE(covered, 8);  // test, disarm and restore
}

TEST(RaceTimerExpiry, WithoutTheMaskingTheSweepFindsTheLostReArm) {
  const sim::ElfImage* image = image_test::unmasked_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE_UNMASKED);
  ExpirySweep sweep(*image);
  const std::uint64_t length = sweep.length();
  int lost = 0;
  for (std::uint64_t k = 0; k < length; ++k) {
    const ExpiryOutcome o = sweep.run(k);
    if (o.armed == 0 || o.expiries > 1 || o.rearms != 1) ++lost;
  }
  EXPECT_GT(lost, 0) << "the sweep over " << length << " arrivals found no race";
}

// ---------------------------------------------------------------- DIO masking around register
// access

// The main loop reads RegVersion while DIO0 rises; the DIO handler reads
// RegFrfMsb. Sound: both reads get their register's value, the chip sees
// two whole frames, the handler runs once.
struct AccessOutcome {
  std::uint32_t main_value, handler_value, handler_runs;
  std::vector<std::vector<std::uint8_t>> frames;
};

constexpr std::uint8_t kRegVersion = 0x42, kRegFrfMsb = 0x06;

class AccessSweep {
 public:
  explicit AccessSweep(const sim::ElfImage& image) : image_(image) {}

  std::uint64_t length() {
    Rig rig(image_);
    prepare(rig);
    const std::uint64_t start = rig.core.cycles();
    const auto value = rig.call("_Z10SX1276Readm", {kRegVersion});
    EXPECT_EQ(value.value_or(0), 0x12u);
    const std::uint64_t cycles = rig.core.cycles() - start;
    frf_msb_ = rig.call("_Z10SX1276Readm", {kRegFrfMsb}).value_or(0);
    return cycles;
  }
  std::uint32_t frf_msb() const { return frf_msb_; }

  AccessOutcome run(std::uint64_t arrival) {
    Rig rig(image_);
    prepare(rig);
    const probes::BusFrames frames(rig.mcu());
    rig.core.at_cycle(rig.core.cycles() + arrival,
                      [&] { rig.mcu().force_pin(sim::Port::F, 0, true); });  // DIO0 rises
    AccessOutcome o{};
    o.main_value = rig.call("_Z10SX1276Readm", {kRegVersion}).value_or(0xFFFF);
    o.handler_value = rig.core.read32(kCounters) & 0xFF;
    o.handler_runs = rig.core.read32(kCounters + 4);
    for (const sim::BusFrame& f : frames.all()) o.frames.push_back(f.mosi);
    return o;
  }

 private:
  void prepare(Rig& rig) {
    ASSERT_TRUE(rig.core.run_to(rig.symbol(kLoRaInit), 1 * sim::kSec));
    thumb::Program handler(kCode);  // DIO0 handler: reads RegFrfMsb
    handler.push_r4_lr();
    handler.movs(0, kRegFrfMsb);
    emit_call(handler, rig.symbol("_Z10SX1276Readm"));
    handler.mov32(1, kCounters);
    handler.str(0, 1, 0);
    emit_count(handler, kCounters + 4);
    handler.pop_r4_pc();
    load(rig, kCode, handler);
    rig.core.write32(kCounters, 0);
    rig.core.write32(kCounters + 4, 0);
    rig.core.write32(kTable, kCode | 1);
    for (int line = 1; line < 6; ++line) rig.core.write32(kTable + 4u * line, 0);
    ASSERT_TRUE(rig.call("_Z12SX1276IoInitv"));
    ASSERT_TRUE(rig.call("_Z11SX1276Resetv"));
    ASSERT_TRUE(rig.call("_Z15SX1276IoIrqInitPPFvPvE", {kTable}));
  }

  const sim::ElfImage& image_;
  std::uint32_t frf_msb_ = 0;
};

bool sound(const AccessOutcome& o, std::uint32_t frf_msb) {
  const std::vector<std::vector<std::uint8_t>> version_first = {{kRegVersion, 0}, {kRegFrfMsb, 0}};
  const std::vector<std::vector<std::uint8_t>> handler_first = {{kRegFrfMsb, 0}, {kRegVersion, 0}};
  return o.main_value == 0x12 && o.handler_value == frf_msb && o.handler_runs == 1 &&
         (o.frames == version_first || o.frames == handler_first);
}

TEST(RaceDioMasking, DioInterruptAtEveryInstructionOfARegisterReadKeepsBothFramesWhole) {
  const sim::ElfImage* image = image_test::shipped_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE);
  AccessSweep sweep(*image);
  const std::uint64_t length = sweep.length();
  ASSERT_GT(length, 20u);
  for (std::uint64_t k = 0; k < length; ++k) {
    const AccessOutcome o = sweep.run(k);
    EXPECT_TRUE(sound(o, sweep.frf_msb()))
        << "arrival " << k << ": main read 0x" << std::hex << o.main_value << ", handler 0x"
        << o.handler_value << " (" << std::dec << o.handler_runs << " runs), " << o.frames.size()
        << " frames";
  }
}

TEST(RaceDioMasking, WithoutTheMaskingTheSweepFindsABrokenFrame) {
  const sim::ElfImage* image = image_test::unmasked_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE_UNMASKED);
  AccessSweep sweep(*image);
  const std::uint64_t length = sweep.length();
  int broken = 0;
  for (std::uint64_t k = 0; k < length; ++k) {
    if (!sound(sweep.run(k), sweep.frf_msb())) ++broken;
  }
  EXPECT_GT(broken, 0) << "the sweep over " << length << " arrivals found no race";
}

}  // namespace
