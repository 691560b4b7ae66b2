// Uptime metering of the event-summary scheduler on a driven monotonic clock and a driven
// loop wait.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "services/verifactu/event_summary_scheduler.h"
#include "support/log_capture.h"
#include "utils/json.h"

using namespace nubelia;

namespace {

// Checks how much uptime the scheduler credits per tick and when it asks for a summary, without
// any real time passing. A tick reads the clock held in the fixture, the gates of the fake event
// log and the issuer's row in an in-memory store, then writes the new total back. Tests mostly
// call trigger_tick() directly; the last one runs the loop itself and releases its wait by hand.
// The clock, log and store are shared with the scheduler, so a test changes them between ticks and
// reads the outcome from them afterwards.
class FakeEventLog : public SummaryEventLog {
 public:
  bool local = true;
  std::string nif = "B12345678";
  EventOutcome summary_result = EventWritten{.id = 1};
  bool summary_throws = false;
  std::vector<std::string> reasons;
  bool local_mode_active() override { return local; }
  std::string resolve_issuer_nif() override { return nif; }
  // The canned answer is the test's, not one the scheduler was given: each summary hands out
  // a copy of it, which the scheduler reads.
  FakeEventLog() { summary_result.discard(); }
  void answer_with(const EventOutcome& result) {
    summary_result = result;
    summary_result.discard();
  }
  EventOutcome generate_periodic_summary(const std::string& reason) override {
    reasons.push_back(reason);
    if (summary_throws) throw std::runtime_error("disk full");
    return summary_result;
  }
};

class MemoryUptimeStore : public UptimeStore {
 public:
  std::map<std::string, UptimeBookkeeping> rows;
  std::optional<UptimeBookkeeping> get_uptime_bookkeeping(const std::string& nif) override {
    auto it = rows.find(nif);
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  void upsert_uptime_bookkeeping(const std::string& nif, std::int64_t seconds, const std::string& iso) override {
    // Replaces the whole row, so the stored seconds are the total the scheduler computed, not an
    // increment.
    rows[nif] = {seconds, iso};
  }
};

struct Fixture {
  std::shared_ptr<FakeEventLog> log = std::make_shared<FakeEventLog>();
  std::shared_ptr<MemoryUptimeStore> store = std::make_shared<MemoryUptimeStore>();
  double now = 1000.0;
  EventSummaryScheduler make(std::optional<int> tick = std::nullopt, EventSummaryScheduler::Wait wait = {}) {
    // The clock lambda captures this, so the fixture must stay in place and outlive the scheduler.
    // Each test therefore declares the fixture first, and locals are destroyed in reverse order.
    return EventSummaryScheduler(
        log, store, tick, [this] { return now; }, std::move(wait));
  }
};

TEST(EventSummaryScheduler, TickLength) {
  Fixture f;
  EXPECT_EQ(f.make().tick_seconds(), 60);
  // A tick length of zero falls back to the same 60 seconds as no value at all.
  EXPECT_EQ(f.make(0).tick_seconds(), 60);
  EXPECT_EQ(f.make(5).tick_seconds(), 5);
}

TEST(EventSummaryScheduler, DirectTickBeforeStartCreditsNothingButWritesTheRow) {
  Fixture f;
  auto s = f.make();
  const auto r = s.trigger_tick();
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(
      r.value(),
      (UptimeTick{.issuer_nif = "B12345678", .accumulated_seconds = 0, .summary_fired = false, .elapsed_seconds = 0}));
  ASSERT_EQ(f.store->rows.count("B12345678"), 1u);
  EXPECT_FALSE(f.store->rows["B12345678"].last_tick_iso.empty());
  // The clock goes from 1000.0 to 1060.9 and 60 whole seconds are credited. Had the 0.9 been kept,
  // the next 0.2 would make 1.1 and credit one second.
  f.now += 60.9;
  EXPECT_EQ(s.trigger_tick()->elapsed_seconds, 60);
  f.now += 0.2;  // the dropped fraction is not carried over
  EXPECT_EQ(s.trigger_tick()->elapsed_seconds, 0);
}

TEST(EventSummaryScheduler, GatesResetTheBaseline) {
  Fixture f;
  auto s = f.make();
  ASSERT_TRUE(s.trigger_tick());
  f.log->local = false;
  f.now += 500;
  EXPECT_EQ(s.trigger_tick().value(), UptimeTick{.skipped = UptimeTick::Skip::not_local_mode});
  f.log->local = true;
  f.log->nif = "";
  f.now += 500;
  EXPECT_EQ(s.trigger_tick().value(), UptimeTick{.skipped = UptimeTick::Skip::no_active_issuer});
  f.log->nif = "B12345678";
  // The gated ticks ran at 1500 and 2000, and this one runs at 2030. Only 30 seconds count because
  // a skipped tick still moves the baseline; otherwise the gated 1000 seconds would be credited
  // too.
  f.now += 30;
  EXPECT_EQ(s.trigger_tick()->accumulated_seconds, 30);
}

TEST(EventSummaryScheduler, SummaryEveryPeriodAndFailuresKeepTheTime) {
  struct Case {
    const char* name;
    bool throws;
    EventOutcome result;
    std::int64_t stored;
    bool fired;
    std::vector<std::string> logged;
  };
  const auto written = [] { return EventOutcome(EventWritten{.id = 7}); };
  // Every case reaches 21590 + 60 = 21650 seconds, past the six-hour mark of 21600. A fired
  // summary takes off one period and leaves 50; a failed one leaves 21650 stored. A summary
  // skipped by the log's own gate counts as fired.
  const Case cases[] = {
      {"written", false, written(), 50, true, {}},
      {"skipped by a gate", false, EventWritten{.skipped = EventWritten::Skip::not_local_mode}, 50, true, {}},
      {"raises",
       true,
       written(),
       21650,
       false,
       {"error - generate_periodic_summary failed; retaining accumulator: disk full"}},
      {"not written",
       false,
       EventOutcome(EventFailure::failed, "locked"),
       21650,
       false,
       {R"(warning - Periodic summary not written ("locked"); retaining accumulator)"}},
      {"a failure event pending",
       false,
       EventOutcome(EventFailure::failure_event_pending, ""),
       21650,
       false,
       {"warning - Periodic summary not written (no result); retaining accumulator"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.result.discard();  // the case's own, handed to the fake as a copy
    test::LogCapture log("services.event_summary_scheduler");
    Fixture f;
    f.store->rows["B12345678"] = {21590, "x"};
    f.log->summary_throws = c.throws;
    f.log->answer_with(c.result);
    auto s = f.make();
    // This first tick only sets the baseline: it credits nothing, so the total stays at 21590 and
    // no summary is requested yet.
    ASSERT_TRUE(s.trigger_tick());
    f.now += 60;
    const auto r = s.trigger_tick();
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->accumulated_seconds, c.stored);
    EXPECT_EQ(r->summary_fired, c.fired);
    EXPECT_EQ(f.store->rows["B12345678"].accumulated_seconds, c.stored);
    EXPECT_EQ(f.log->reasons, std::vector<std::string>{"periodic_6h"});
    // Compared before the third tick, because a failing case asks again there and would log a
    // second line.
    EXPECT_EQ(log.lines(), c.logged);
    // Not written: the next tick asks again.
    ASSERT_TRUE(s.trigger_tick());
    // No time has passed since the last tick. A total of 50 stays below the period, while 21650 is
    // still over it and triggers a second request.
    EXPECT_EQ(f.log->reasons.size(), c.fired ? 1u : 2u);
  }
}

TEST(EventSummaryScheduler, StoreFailureIsAnsweredNotThrown) {
  struct BrokenStore : UptimeStore {
    std::optional<UptimeBookkeeping> get_uptime_bookkeeping(const std::string&) override {
      throw std::runtime_error("database is locked");
    }
    // Does nothing, so the failure the test sees can only come from the read.
    void upsert_uptime_bookkeeping(const std::string&, std::int64_t, const std::string&) override {}
  };
  auto log = std::make_shared<FakeEventLog>();
  EventSummaryScheduler s(log, std::make_shared<BrokenStore>());
  const auto r = s.trigger_tick();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.code(), TickFailure::failed);
  EXPECT_EQ(r.message(), "database is locked");
}

TEST(EventSummaryScheduler, LoopTicksOnItsClockAndStopsOnce) {
  Fixture f;
  std::mutex m;
  // The _any variant is needed because its wait accepts a stop_token, which lets a stop request
  // wake the loop without a separate notify.
  std::condition_variable_any cv;
  int ticks = 0, waits = 0;
  // Stands in for the loop's sleep. It blocks until the test grants a tick, then uses up that
  // grant and returns true; a stop request with no grant pending returns false. The state it
  // captures by reference is declared before the scheduler and so outlives it.
  auto wait = [&](std::stop_token token, std::chrono::seconds interval) {
    EXPECT_EQ(interval, std::chrono::seconds(5));
    std::unique_lock lock(m);
    ++waits;
    cv.notify_all();
    if (!cv.wait(lock, token, [&] { return ticks > 0; })) return false;
    --ticks;
    return true;
  };
  auto s = f.make(5, wait);
  f.store->rows["B12345678"] = {100, "x"};  // kept from an earlier run of the application
  f.now += 3 * 86400;                       // closed for three days
  ASSERT_TRUE(s.start());
  EXPECT_FALSE(s.start());
  // Moved before the mutex is taken to grant the tick, so the loop sees the new time once its wait
  // returns.
  f.now += 5;
  {
    std::unique_lock lock(m);
    // Works whether or not the loop has reached its first wait: the grant is a counter, so a late
    // wait finds it already there and returns at once.
    ++ticks;
    cv.notify_all();
    cv.wait(lock, [&] { return waits >= 2; });  // the tick ran and the loop waits again
  }
  // The 100 stored seconds plus the 5 since start(); the three closed days add nothing. The row
  // can be read here because the loop is blocked in its second wait.
  EXPECT_EQ(f.store->rows["B12345678"].accumulated_seconds, 105);
  s.stop();
  EXPECT_FALSE(s.is_running());
  s.stop();
  // One wait ended by the granted tick and one by the stop. Reading the counter without the mutex
  // relies on the loop being over once stop() returns.
  EXPECT_EQ(waits, 2);
  ASSERT_TRUE(s.start());  // a fresh baseline
  s.stop();
}

}  // namespace
