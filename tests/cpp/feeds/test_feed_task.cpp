// The task frame: who may write a feed's entries (and how its own are written
// without the maps' locks), the poll period of an interval, the reconnection
// back-off, and the polling loop's start and end.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "feeds/task.h"

using namespace vt::feeds;
using namespace std::chrono_literals;
namespace net = vt::net;

namespace {

struct Maps {
  std::shared_ptr<net::Runtime> rt = net::Runtime::create(2);
  std::shared_ptr<SnapshotMap> snapshots = std::make_shared<SnapshotMap>();
  std::shared_ptr<MetricsMap> metrics = std::make_shared<MetricsMap>();
  std::shared_ptr<BookMap> books = std::make_shared<BookMap>();

  FeedTask task(uint64_t owner, bool with_book = false) {
    return FeedTask("f", owner, rt, snapshots, metrics, with_book ? books : nullptr, net::StopSignal::create(*rt));
  }
  // What the manager stores when it starts the feed under `owner`.
  void register_start(uint64_t owner) {
    replace_entry(*snapshots, "f", {vt::FeedSnapshot{}, owner});
    replace_entry(*metrics, "f", {vt::FeedMetrics{}, owner});
  }
};

vt::FeedSnapshot priced(double p) {
  vt::FeedSnapshot s;
  s.price = p;
  return s;
}

}  // namespace

TEST(FeedTask, WritesOnlyTheEntriesOfItsOwnStart) {
  Maps m;
  m.register_start(1);
  FeedTask first = m.task(1);
  first.publish(priced(1.0));
  first.count_update(10.0);
  first.count_error("boom");
  first.set_connected(true);
  EXPECT_EQ(read_entry(*m.snapshots, "f").value().price, 1.0);
  auto m1 = read_entry(*m.metrics, "f").value();
  EXPECT_EQ(m1.update_count, 1u);
  EXPECT_EQ(m1.last_update_time, 10.0);
  EXPECT_EQ(m1.error_count, 1u);
  EXPECT_EQ(m1.last_error, "boom");
  EXPECT_TRUE(m1.is_connected);

  // The name is started again: the earlier task, still finishing a request, can no
  // longer touch the new feed's records.
  m.register_start(2);
  first.publish(priced(99.0));
  first.update_snapshot("f", [](vt::FeedSnapshot& s) { s.bid = 98.0; });
  first.count_update(11.0);
  first.count_error("late");
  first.set_connected(false);
  EXPECT_EQ(read_entry(*m.snapshots, "f").value().price, 0.0);
  EXPECT_EQ(read_entry(*m.snapshots, "f").value().bid, 0.0);
  auto m2 = read_entry(*m.metrics, "f").value();
  EXPECT_EQ(m2.update_count, 0u);
  EXPECT_EQ(m2.error_count, 0u);
  EXPECT_EQ(m2.last_error, "");

  FeedTask second = m.task(2);
  second.set_connected(true);
  second.publish(priced(2.0));
  first.set_connected(false);
  EXPECT_TRUE(read_entry(*m.metrics, "f").value().is_connected);
  EXPECT_EQ(read_entry(*m.snapshots, "f").value().price, 2.0);
}

TEST(FeedTask, OwnEntriesClaimedByTheTaskUntilTheNameIsStartedAgain) {
  Maps m;
  m.register_start(1);
  FeedTask t = m.task(1);
  t.update_snapshot("f", [](vt::FeedSnapshot& s) { s.price = 1.0; });
  t.update_snapshot("f", [](vt::FeedSnapshot& s) {
    s.price = 2.0;
    s.bid = 3.0;
    s.source = "x";
  });
  t.count_update(4.0);
  t.count_update(5.0);
  // The writes went to the task's cell, and readers see them whole.
  EXPECT_TRUE(m.snapshots->get("f")->live);
  EXPECT_TRUE(m.metrics->get("f")->live);
  auto s = read_entry(*m.snapshots, "f").value();
  EXPECT_EQ((std::tuple{s.price, s.bid, s.source}), (std::tuple{2.0, 3.0, std::string("x")}));
  EXPECT_EQ(m.snapshots->get("f")->value.price, 1.0);  // the entry's own copy is stale meanwhile
  auto c = read_entry(*m.metrics, "f").value();
  EXPECT_EQ((std::tuple{c.update_count, c.last_update_time}), (std::tuple{uint64_t(2), 5.0}));

  // The other metrics stay in the entry: written there by the task and by the
  // manager (a stop clears is_connected), next to the claimed counts.
  t.set_connected(true);
  t.count_error("e");
  m.metrics->update("f", [](Owned<vt::FeedMetrics>& e) { e.value.is_connected = false; });
  t.update_metrics([](vt::FeedMetrics& x) { x.update_count += 10; });  // a change of the counts goes to the cell
  t.count_update(6.0);
  c = read_entry(*m.metrics, "f").value();
  EXPECT_EQ((std::tuple{c.update_count, c.last_update_time, c.error_count, c.last_error, c.is_connected}),
            (std::tuple{uint64_t(13), 6.0, uint64_t(1), std::string("e"), false}));
  // A whole record published under the name replaces the claimed one.
  t.publish(priced(9.0));
  EXPECT_EQ(read_entry(*m.snapshots, "f").value().price, 9.0);
  EXPECT_EQ(read_entry(*m.snapshots, "f").value().source, "");

  // A later start takes the name over: the earlier task's writes reach nothing.
  m.register_start(2);
  t.update_snapshot("f", [](vt::FeedSnapshot& x) { x.price = 99.0; });
  t.count_update(7.0);
  EXPECT_EQ(read_entry(*m.snapshots, "f").value().price, 0.0);
  EXPECT_EQ(read_entry(*m.metrics, "f").value().update_count, 0u);
  FeedTask later = m.task(2);
  later.update_snapshot("f", [](vt::FeedSnapshot& x) { x.price = 20.0; });
  later.count_update(8.0);
  // A record put under the name by hand (owner 0) is taken over in place by the
  // running start's next write, and the claim is made afresh.
  replace_entry(*m.snapshots, "f", {priced(7.0), 0});
  later.update_snapshot("f", [](vt::FeedSnapshot& x) { x.bid = 8.0; });
  later.update_snapshot("f", [](vt::FeedSnapshot& x) { x.ask = 8.5; });
  s = read_entry(*m.snapshots, "f").value();
  EXPECT_EQ((std::tuple{s.price, s.bid, s.ask}), (std::tuple{7.0, 8.0, 8.5}));
  EXPECT_EQ(m.snapshots->get("f")->owner, 2u);
  EXPECT_EQ(read_entry(*m.metrics, "f").value().update_count, 1u);
}

TEST(FeedTask, ReadersNeverSeeAHalfWrittenSnapshot) {
  // One task writes records whose fields all follow from one number; readers on
  // other threads copy them meanwhile and must always find a whole record.
  Maps m;
  m.register_start(1);
  FeedTask t = m.task(1);
  constexpr int kWrites = 200000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  auto reader = [&] {
    while (!done.load()) {
      auto s = read_entry(*m.snapshots, "f").value();
      auto c = read_entry(*m.metrics, "f").value();
      const double i = s.price;
      const bool whole = s.timestamp == i && s.bid == i && s.ask == i && s.volume_24h == i && s.last_trade_size == i &&
                         s.last_trade_is_buy == (std::fmod(i, 2.0) == 1.0) &&
                         s.source == (std::fmod(i, 2.0) == 1.0 ? "odd" : "an even number") &&
                         double(c.update_count) == c.last_update_time;
      if (!whole && i != 0.0) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  };
  std::thread r1(reader), r2(reader);
  // Writes go on until the readers have copied many records meanwhile, however the
  // threads happen to be scheduled (on few cores a reader may start late).
  constexpr int kMinReads = 1000;
  int writes = 0;
  for (int i = 1; i <= kWrites || reads.load() < kMinReads; ++i) {
    t.update_snapshot("f", [&](vt::FeedSnapshot& s) {
      const double v = i;
      s.price = s.timestamp = s.bid = s.ask = s.volume_24h = s.last_trade_size = v;
      s.last_trade_is_buy = i % 2 == 1;
      s.source = i % 2 == 1 ? "odd" : "an even number";
    });
    t.count_update(double(i));
    writes = i;
  }
  done.store(true);
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(reads.load(), kMinReads);
  EXPECT_EQ(read_entry(*m.metrics, "f").value().update_count, uint64_t(writes));
}

TEST(FeedTask, InstrumentEntriesAndBooks) {
  Maps m;
  m.register_start(3);
  FeedTask t = m.task(3, true);
  // An instrument entry is made on first write and then changed in place.
  t.update_snapshot("f:BTC-USD", [](vt::FeedSnapshot& s) { s.bid = 1.0; });
  t.update_snapshot("f:BTC-USD", [](vt::FeedSnapshot& s) { s.ask = 2.0; });
  auto s = read_entry(*m.snapshots, "f:BTC-USD").value();
  EXPECT_EQ(s.bid, 1.0);
  EXPECT_EQ(s.ask, 2.0);
  // A later start of the name takes over the instrument entries the earlier one left.
  FeedTask later = m.task(4);
  later.update_snapshot("f:BTC-USD", [](vt::FeedSnapshot& x) { x.price = 5.0; });
  t.update_snapshot("f:BTC-USD", [](vt::FeedSnapshot& x) { x.price = 6.0; });
  EXPECT_EQ(read_entry(*m.snapshots, "f:BTC-USD").value().price, 5.0);

  vt::OrderbookSnapshot book;
  book.bids = {{0.5, 10.0}};
  book.source = "polymarket:tok";
  t.publish_book(book);
  EXPECT_EQ(read_entry(*m.books, "f").value().bids.size(), 1u);
  // A kind without a book map writes none.
  m.books->remove("f");
  m.task(3).publish_book(book);
  EXPECT_FALSE(m.books->contains("f"));
}

TEST(FeedTask, MissingMetricsEntryIsSkipped) {
  Maps m;
  FeedTask t = m.task(1);
  t.count_update(1.0);
  t.set_connected(true);
  EXPECT_FALSE(m.metrics->contains("f"));
  t.publish(priced(3.0));  // the snapshot is still written
  EXPECT_EQ(read_entry(*m.snapshots, "f").value().price, 3.0);
}

TEST(FeedTask, PollLoopRunsTurnsUntilStopped) {
  Maps m;
  m.register_start(1);
  FeedTask t = m.task(1);
  std::atomic<int> turns{0};
  std::atomic<bool> connected_in_turn{false};
  auto* metrics = m.metrics.get();
  auto* task = &t;
  // (The coroutine lambdas are named: a coroutine reads its captures through the
  // closure object, which must outlive it.)
  auto turn = [&]() -> asio::awaitable<void> {
    connected_in_turn = read_entry(*metrics, "f").value().is_connected;
    if (++turns == 3) task->stop_signal().fire();
    co_return;
  };
  auto body = [&]() -> asio::awaitable<void> { co_await task->poll(1ms, true, turn); };
  asio::co_spawn(net::io(*m.rt), body(), asio::use_future).get();
  EXPECT_EQ(turns.load(), 3);  // the first at once, then one per period; none after the stop
  EXPECT_TRUE(connected_in_turn.load());
  EXPECT_FALSE(read_entry(*m.metrics, "f").value().is_connected);
}

TEST(FeedTask, PollLoopStoppedBeforeItsFirstTurn) {
  Maps m;
  m.register_start(1);
  FeedTask t = m.task(1);
  t.stop_signal().fire();
  int turns = 0;
  auto* task = &t;
  auto turn = [&]() -> asio::awaitable<void> {
    ++turns;
    co_return;
  };
  auto body = [&]() -> asio::awaitable<void> { co_await task->poll(1h, true, turn); };
  asio::co_spawn(net::io(*m.rt), body(), asio::use_future).get();
  EXPECT_EQ(turns, 0);
  EXPECT_FALSE(read_entry(*m.metrics, "f").value().is_connected);
}

TEST(FeedTask, PollPeriod) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    double interval, fallback, minimum;
    int64_t ms;
  } cases[] = {
      // REST: any positive interval, else 5 s
      {0.5, 5.0, 0.0, 500}, {30.0, 5.0, 0.0, 30000}, {0.0, 5.0, 0.0, 5000}, {-1.0, 5.0, 0.0, 5000},
      {nan, 5.0, 0.0, 5000}, {inf, 5.0, 0.0, 5000}, {1e-9, 5.0, 0.0, 1},
      // JSON path: at least 1 s
      {0.2, 5.0, 1.0, 1000}, {30.0, 5.0, 1.0, 30000}, {0.0, 5.0, 1.0, 5000},
      // mempool: 2 s fallback, at least 0.5 s
      {0.1, 2.0, 0.5, 500}, {-inf, 2.0, 0.5, 2000},
  };
  for (auto& c : cases)
    EXPECT_EQ(poll_period(c.interval, c.fallback, c.minimum).count(), c.ms)
        << c.interval << " " << c.fallback << " " << c.minimum;
  EXPECT_GT(poll_period(1e300, 5.0, 0.0).count(), 0);  // far beyond any run, and no overflow
}

TEST(FeedTask, Backoff) {
  Backoff b(60000ms);
  std::vector<int64_t> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(b.next().count());
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  b.reset();
  EXPECT_EQ(b.current().count(), 1000);
}

TEST(FeedTask, AnEndedTaskLeavesItsFeedDisconnected) {
  // However a task ends, returning or throwing, its feed no longer shows as
  // connected; a task superseded by a later start leaves the new feed alone.
  Maps m;
  auto run = [&](uint64_t owner, bool fail) {
    FeedTask t = m.task(owner);
    auto body = [](FeedTask t, bool fail) -> asio::awaitable<void> {
      t.set_connected(true);
      if (fail) throw std::runtime_error("broken source");
      co_return;
    };
    bool ended = false;
    asio::co_spawn(net::io(*m.rt), run_to_end("f", owner, m.metrics, body(std::move(t), fail), [&] { ended = true; }),
                   asio::use_future)
        .get();
    return ended;
  };
  m.register_start(1);
  EXPECT_TRUE(run(1, false));
  EXPECT_FALSE(read_entry(*m.metrics, "f").value().is_connected);
  EXPECT_TRUE(run(1, true));
  EXPECT_FALSE(read_entry(*m.metrics, "f").value().is_connected);

  m.register_start(2);
  m.metrics->update("f", [](Owned<vt::FeedMetrics>& e) { e.value.is_connected = true; });
  EXPECT_TRUE(run(1, false));  // the earlier start ends late
  EXPECT_TRUE(read_entry(*m.metrics, "f").value().is_connected);
}
