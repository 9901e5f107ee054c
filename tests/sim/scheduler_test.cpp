// The event queue of the virtual board: events owned by their models, run
// in time order and, at one instant, in the order they were scheduled (a
// rescheduled event counts as scheduled anew); a timer placed first at its
// instant; cancelling, rescheduling and destroying pending events; periodic
// events; the owned one-shot closures of an EventSet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "scheduler.h"

namespace {

using sim::Event;
using sim::EventSet;
using sim::kNever;
using sim::kUs;
using sim::Scheduler;
using sim::Time;

// "name@time", built by appending (GCC 12 warns falsely on operator+ here).
std::string stamp(const std::string& name, Time t) {
  std::string text = name;
  text += '@';
  text += std::to_string(t);
  return text;
}

// A model with one named event that logs "name@time" when it runs.
struct Probe {
  Probe(Scheduler& s, std::vector<std::string>& log, std::string name,
        Event::Order order = Event::Order::Scheduled)
      : event(s, [&s, &log, name] { log.push_back(stamp(name, s.now())); }, order) {}
  Event event;
};

TEST(Scheduler, RunsByTimeThenBySchedulingOrder) {
  // Each case schedules (probe, time) in order, then runs to the end.
  struct Case {
    const char* what;
    std::vector<std::pair<int, Time>> schedule;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"time order", {{0, 30}, {1, 10}, {2, 20}}, {"p1@10", "p2@20", "p0@30"}},
      {"one instant: scheduling order", {{2, 5}, {0, 5}, {1, 5}}, {"p2@5", "p0@5", "p1@5"}},
      {"a rescheduled event is scheduled anew", {{0, 5}, {1, 5}, {0, 5}}, {"p1@5", "p0@5"}},
      {"moved later past others", {{0, 1}, {1, 2}, {2, 3}, {0, 4}}, {"p1@2", "p2@3", "p0@4"}},
      {"moved earlier", {{0, 9}, {1, 5}, {0, 2}}, {"p0@2", "p1@5"}},
  };
  for (const Case& c : cases) {
    Scheduler s;
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Probe>> probes;
    for (const char* name : {"p0", "p1", "p2"}) probes.push_back(std::make_unique<Probe>(s, log, name));
    for (const auto& [probe, t] : c.schedule) probes[static_cast<std::size_t>(probe)]->event.at(t);
    s.run_until(100);
    EXPECT_EQ(log, c.expected) << c.what;
    EXPECT_EQ(s.now(), 100u) << c.what;
    EXPECT_EQ(s.next_event_time(), kNever) << c.what;
  }
}

TEST(Scheduler, ManyEventsComeOutInOrder) {
  // Enough events to exercise the heap's growth and its sifting both ways.
  Scheduler s;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < 100; ++i) {
    probes.push_back(std::make_unique<Probe>(s, log, std::to_string(i)));
    probes.back()->event.at(static_cast<Time>((i * 37) % 101));  // a permutation of 0..100
  }
  for (int i = 0; i < 100; i += 3) probes[static_cast<std::size_t>(i)]->event.cancel();
  s.run_until(1000);
  std::vector<std::string> expected;
  for (Time t = 0; t <= 100; ++t) {
    for (int i = 0; i < 100; ++i) {
      if (i % 3 != 0 && static_cast<Time>((i * 37) % 101) == t) {
        expected.push_back(stamp(std::to_string(i), t));
      }
    }
  }
  EXPECT_EQ(log, expected);
}

TEST(Scheduler, FirstOrderRunsBeforeEarlierScheduledEventsOfItsInstant) {
  Scheduler s;
  std::vector<std::string> log;
  Probe a(s, log, "a");
  Probe timer(s, log, "timer", Event::Order::First);
  a.event.at(10);
  timer.event.at(10);
  s.run_until(10);
  EXPECT_EQ(log, (std::vector<std::string>{"timer@10", "a@10"}));
}

TEST(Scheduler, CancelAndDestroyTakeEventsOutOfTheQueue) {
  Scheduler s;
  std::vector<std::string> log;
  Probe kept(s, log, "kept");
  Probe cancelled(s, log, "cancelled");
  auto gone = std::make_unique<Probe>(s, log, "gone");
  kept.event.at(3);
  cancelled.event.at(1);
  gone->event.at(2);
  EXPECT_TRUE(cancelled.event.pending());
  cancelled.event.cancel();
  cancelled.event.cancel();  // not pending: nothing
  EXPECT_FALSE(cancelled.event.pending());
  EXPECT_EQ(s.next_event_time(), 2u);
  gone.reset();  // its model goes away: so does its event
  EXPECT_EQ(s.next_event_time(), 3u);
  s.run_until(10);
  EXPECT_EQ(log, std::vector<std::string>{"kept@3"});
  EXPECT_FALSE(kept.event.pending());
}

TEST(Scheduler, PastTimesRunNowAndTimeNeverGoesBack) {
  Scheduler s;
  std::vector<std::string> log;
  Probe p(s, log, "p");
  s.run_until(50);
  p.event.at(20);  // in the past: due now
  EXPECT_EQ(p.event.time(), 50u);
  EXPECT_FALSE(s.run_next(49));
  EXPECT_TRUE(s.run_next(50));
  EXPECT_EQ(log, std::vector<std::string>{"p@50"});
}

TEST(Scheduler, PeriodicEventRepeatsUntilCancelledAndMayBeRetimed) {
  Scheduler s;
  std::vector<Time> runs;
  Event tick(s, [&] { runs.push_back(s.now()); });
  tick.at(10);
  tick.set_period(10);
  s.run_until(35);
  EXPECT_EQ(runs, (std::vector<Time>{10, 20, 30}));
  EXPECT_TRUE(tick.pending());
  EXPECT_EQ(tick.time(), 40u);
  tick.set_period(5);  // from the next period on
  s.run_until(50);
  EXPECT_EQ(runs, (std::vector<Time>{10, 20, 30, 40, 45, 50}));
  tick.cancel();
  s.run_until(100);
  EXPECT_EQ(runs.size(), 6u);
}

TEST(Scheduler, APeriodicEventsNextPeriodTakesItsPlaceAmongTheOthers) {
  // Each case schedules its events in order (a period of 0: once), then
  // runs to `until`. A period again counts as scheduled when the event
  // runs; a First event still comes before everything of its instant.
  struct Entry {
    const char* name;
    Time at;
    Time period;
    Event::Order order;
  };
  constexpr auto kFirst = Event::Order::First;
  constexpr auto kPlain = Event::Order::Scheduled;
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    Time until;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"alone",
       {{"p", 10, 10, kPlain}},
       30,
       {"p@10", "p@20", "p@30"}},
      {"a timer's next period ties with an event scheduled earlier: the timer first",
       {{"a", 20, 0, kPlain}, {"t", 10, 10, kFirst}},
       20,
       {"t@10", "t@20", "a@20"}},
      {"a plain one's next period ties with an event scheduled before it ran: after it",
       {{"p", 10, 10, kPlain}, {"a", 20, 0, kPlain}},
       20,
       {"p@10", "a@20", "p@20"}},
      {"its next period passes the first child",
       {{"p", 10, 30, kPlain}, {"a", 15, 0, kPlain}, {"b", 20, 0, kPlain}},
       40,
       {"p@10", "a@15", "b@20", "p@40"}},
      {"its next period passes only the second child",
       {{"p", 10, 10, kPlain}, {"x", 100, 0, kPlain}, {"y", 15, 0, kPlain}},
       30,
       {"p@10", "y@15", "p@20", "p@30"}},
      {"its next period passes both children and lands between deeper ones",
       {{"t", 10, 25, kFirst},
        {"a", 12, 0, kPlain},
        {"b", 14, 0, kPlain},
        {"c", 35, 0, kPlain},
        {"d", 40, 0, kPlain}},
       40,
       {"t@10", "a@12", "b@14", "t@35", "c@35", "d@40"}},
      {"two periodic events at one instant keep their order",
       {{"p", 10, 10, kPlain}, {"q", 10, 10, kPlain}},
       30,
       {"p@10", "q@10", "p@20", "q@20", "p@30", "q@30"}},
  };
  for (const Case& c : cases) {
    Scheduler s;
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Probe>> probes;
    for (const Entry& e : c.entries) {
      probes.push_back(std::make_unique<Probe>(s, log, e.name, e.order));
      probes.back()->event.at(e.at);
      probes.back()->event.set_period(e.period);
    }
    s.run_until(c.until);
    EXPECT_EQ(log, c.expected) << c.what;
    EXPECT_EQ(s.now(), c.until) << c.what;
  }
}

TEST(Scheduler, AnEventMayRescheduleOrCancelItselfAndOthersWhileRunning) {
  Scheduler s;
  std::vector<std::string> log;
  Probe other(s, log, "other");
  int count = 0;
  Event self(s);
  self.set_action([&] {
    log.push_back(stamp("self", s.now()));
    if (++count < 3) self.after(7);
    if (count == 2) other.event.cancel();
  });
  self.at(1);
  other.event.at(10);
  s.run_until(100);
  EXPECT_EQ(log, (std::vector<std::string>{"self@1", "self@8", "self@15"}));
}

TEST(Scheduler, EventsOutlivingTheirSchedulerAreNotPending) {
  std::vector<std::string> log;
  auto s = std::make_unique<Scheduler>();
  Probe p(*s, log, "p");
  p.event.at(5);
  s.reset();
  EXPECT_FALSE(p.event.pending());
}  // p's destructor must not reach the scheduler

TEST(EventSet, OneShotsRunOnceInOrderAndCanBeCancelled) {
  Scheduler s;
  std::vector<std::string> log;
  auto note = [&](const char* what) {
    return [&log, &s, what] { log.push_back(stamp(what, s.now())); };
  };
  EventSet set(s);
  set.at(5, note("a"));
  const EventSet::Ticket b = set.at(5, note("b"));
  set.after(3, note("c"));
  EXPECT_EQ(set.pending(), 3u);
  set.cancel(b);
  EXPECT_EQ(set.pending(), 2u);
  s.run_until(5);
  EXPECT_EQ(log, (std::vector<std::string>{"c@3", "a@5"}));
  EXPECT_EQ(set.pending(), 0u);
  set.cancel(b);  // long gone: nothing
  // A closure that schedules into its own set reuses spent events safely.
  int chain = 0;
  std::function<void()> again = [&] {
    log.push_back(stamp("chain", s.now()));
    if (++chain < 3) set.after(1 * kUs, again);
  };
  set.after(0, again);
  s.run_until(10 * kUs);
  EXPECT_EQ(chain, 3);
  // A ticket of a spent closure does not cancel the closure that reused its event.
  const EventSet::Ticket old = set.at(s.now() + 1, note("x"));
  s.run_until(s.now() + 1);
  set.at(s.now() + 1, note("y"));
  set.cancel(old);
  s.run_until(s.now() + 1);
  EXPECT_EQ(log.back(), stamp("y", s.now()));
  // cancel_all, and the set's destruction, leave nothing queued.
  set.at(s.now() + 5, note("z"));
  set.cancel_all();
  EXPECT_EQ(s.next_event_time(), kNever);
  {
    EventSet scoped(s);
    scoped.at(s.now() + 5, note("w"));
  }
  EXPECT_EQ(s.next_event_time(), kNever);
}

TEST(EventSet, ACancelledClosuresPlaceIsReusedAndItsTicketStaysSpent) {
  Scheduler s;
  EventSet set(s);
  std::vector<std::string> log;
  const EventSet::Ticket first = set.at(5, [&] { log.push_back("first"); });
  set.cancel(first);
  set.at(5, [&] { log.push_back("second"); });
  set.cancel(first);  // spent: the closure now in its place stays
  s.run_until(5);
  EXPECT_EQ(log, (std::vector<std::string>{"second"}));
}

// A scenario's peer schedules every packet at the start: tens of thousands
// of closures pending at once must cost each the same as one.
TEST(EventSet, ManyPendingClosuresCostEachTheSameAsOne) {
  constexpr int kClosures = 100000;
  Scheduler s;
  EventSet set(s);
  int ran = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kClosures; ++i) set.at(static_cast<Time>(i) * kUs, [&ran] { ++ran; });
  EXPECT_EQ(set.pending(), static_cast<std::size_t>(kClosures));
  s.run_until(static_cast<Time>(kClosures) * kUs);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ran, kClosures);
  // Linear work is milliseconds; a search over the pending ones for each
  // new closure is billions of steps.
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace

// Cycles and time convert as the full 128-bit product and quotient would,
// the result taken modulo 2^64: for clocks of every size, operands on both
// sides of a whole second or period, and operands whose product overflows.
TEST(ClockConversion, AgreesWithTheFullWidthArithmetic) {
  using U128 = unsigned __int128;
  const std::uint32_t clocks[] = {1, 7, 8'000'000, 48'000'000, 72'000'000, 999'999'999,
                                  1'000'000'000, 0xFFFFFFFFu};
  const std::uint64_t operands[] = {0,
                                    1,
                                    999'999'999,
                                    1'000'000'000,
                                    1'000'000'001,
                                    71'999'999,
                                    72'000'000,
                                    65'557'080'000'000ull,
                                    0x7FFFFFFFFFFFFFFFull,
                                    0xFFFFFFFFFFFFFFFEull};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;  // and a spread of values in between
  std::vector<std::uint64_t> values(std::begin(operands), std::end(operands));
  for (int i = 0; i < 200; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    values.push_back(state >> (i % 64));
  }
  for (const std::uint32_t hz : clocks) {
    for (const std::uint64_t v : values) {
      const auto time = static_cast<std::uint64_t>(U128{v} * sim::kSec / hz);
      const auto cycles = static_cast<std::uint64_t>((U128{v} * hz + sim::kSec - 1) / sim::kSec);
      EXPECT_EQ(sim::time_of_cycles(v, hz), time) << v << " cycles at " << hz << " Hz";
      EXPECT_EQ(sim::cycles_covering(v, hz), cycles) << v << " ns at " << hz << " Hz";
    }
  }
}
