// The engine's book against a venue's while threads submit, amend, cancel and raise the
// kill switch at once: no order reaches a venue once the kill switch has returned, a
// cancel marks only what it covered, a re-key never reopens what a cancel ended, and an
// amendment places exactly what the venue left of its order.
//
// The venue here is an in-memory one registered as a live connector, whose hooks run
// inside its operations, so that an order can be placed exactly while a cancel is at
// the venue, or the kill switch raised from inside a submission.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "log_capture.h"
#include "loose_limits.h"
#include "temp_dir.h"
#include "util/clock.h"

using namespace vt;
using vt::test_support::loose_limits;
using namespace std::chrono_literals;
using vt::test_support::TempDir;
using vt::test_support::capture_log;
using vt::test_support::captured_log;

namespace {

// Runs `body` on a thread of its own; a body still running after `limit` (a deadlock)
// ends the test binary, rather than leaving the run hanging.
void with_watchdog(std::chrono::seconds limit, const std::function<void()>& body) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: the body did not end within %llds\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  runner.join();
  done.get();  // rethrows a failure of the body
}

// One account at a venue: the orders it holds open (by id, with their market), and
// hooks run inside its operations.
class MemoryVenue : public Exchange {
 public:
  explicit MemoryVenue(const char* name) : name_(name) {}

  // Run inside submit_order, before the venue books the order and after (the id).
  std::function<void(const OrderRequest&)> on_submit;
  std::function<void(const std::string&)> on_booked;
  // Runs inside a cancel-all (or a market's cancel) before the venue cancels anything.
  std::function<void()> on_cancel;
  // Ids whose cancel the venue refuses.
  std::set<std::string> refuse_cancel;
  // Whether cancel-all reports exactly which ids it canceled.
  bool names_canceled = false;
  // Whether the venue cancels by listing its open orders (the engine's round then cancels
  // the orders it knows at once, beside the listing; on_cancel runs as the listing is read).
  bool by_listing = false;

  bool cancels_by_listing() const override { return by_listing; }
  std::optional<OpenOrderListing> list_open_orders(const std::optional<std::string>& market) override {
    if (on_cancel) on_cancel();
    std::lock_guard<std::mutex> lk(mu_);
    OpenOrderListing out;
    out.complete = true;
    for (const auto& [id, m] : open_)
      if (!market || m == *market) out.orders.push_back(OrderRef{id, m});
    return out;
  }
  // Runs inside cancel_orders before the venue cancels anything.
  std::function<void(const std::vector<OrderRef>&)> on_cancel_orders;
  CancelAllReport cancel_orders(const std::vector<OrderRef>& orders) override {
    cancel_calls_.fetch_add(int(orders.size()));
    if (on_cancel_orders) on_cancel_orders(orders);
    std::lock_guard<std::mutex> lk(mu_);
    CancelAllReport out;
    out.canceled.emplace();
    for (const OrderRef& o : orders) {
      if (refuse_cancel.count(o.id)) out.left_open.push_back(o.id);
      else if (open_.erase(o.id)) out.canceled->push_back(o.id);
      else out.not_open.push_back(o.id);  // filled or canceled already
    }
    out.count = out.canceled->size();
    return out;
  }

  std::string submit_order(const OrderRequest& r) override {
    submitting_.fetch_add(1);
    if (late_.load()) late_submits_.fetch_add(1);
    if (on_submit) on_submit(r);
    std::string id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      id = "v" + std::to_string(++next_);
      open_.emplace(id, r.market_id);
      booked_.emplace(id, Booked{r, 0.0});
    }
    if (on_booked) on_booked(id);
    submitting_.fetch_sub(1);
    return id;
  }
  // Whether a cancel of an order the venue holds open no longer says so (as the live venues
  // answer: the engine then books its fills and ends it).
  bool says_not_open = false;
  // Whether a cancel of an order the venue holds open no longer is answered as one that
  // went through (an empty success, as a 204), saying nothing of the order.
  bool cancel_always_succeeds = false;
  // Runs inside cancel_order before the venue cancels anything.
  std::function<void(const std::string&)> on_cancel_order;
  void cancel_order(const std::string& id) override {
    cancel_calls_.fetch_add(1);
    if (on_cancel_order) on_cancel_order(id);
    std::lock_guard<std::mutex> lk(mu_);
    if (refuse_cancel.count(id)) throw EngineError::exchange("memory venue refused the cancel of " + id);
    if (!open_.erase(id)) {
      if (cancel_always_succeeds) return;
      EngineError e = EngineError::exchange("memory venue holds no open order " + id);
      e.not_open = says_not_open;
      throw e;
    }
  }
  uint64_t cancel_all() override { return cancel_all_report().count; }
  CancelAllReport cancel_all_report() override { return cancel_where([](const std::string&) { return true; }); }
  uint64_t cancel_for_market(const std::string& market_id) override {
    return cancel_for_market_report(market_id).count;
  }
  CancelAllReport cancel_for_market_report(const std::string& market_id) override {
    return cancel_where([&](const std::string& m) { return m == market_id; });
  }
  std::vector<Fill> poll_fills() override {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Fill> out;
    out.swap(fills_);
    return out;
  }
  const char* name() const override { return name_; }

  // Fills `size` of the open order `id` (at most what it has left); an order filled
  // whole is no longer open. Returns the size filled.
  double fill(const std::string& id, double size) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!open_.count(id)) return 0.0;
    Booked& b = booked_.at(id);
    size = std::min(size, b.request.size - b.filled);
    if (size <= 0.0) return 0.0;
    b.filled += size;
    if (b.filled >= b.request.size) open_.erase(id);
    const OrderRequest& r = b.request;
    const uint64_t n = ++fill_number_;
    fills_.push_back(Fill::make("f" + std::to_string(n), id, r.market_id, r.side, r.order_side, r.price, size, 0.0,
                                double(n), std::nullopt, name_, true, 1.0));
    return size;
  }
  // The size and filled size of an order the venue booked.
  std::pair<double, double> size_and_filled(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    const Booked& b = booked_.at(id);
    return {b.request.size, b.filled};
  }
  // The request the venue booked under `id`.
  OrderRequest booked_request(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    return booked_.at(id).request;
  }
  int booked_count() {
    std::lock_guard<std::mutex> lk(mu_);
    return int(booked_.size());
  }
  double filled_in_all() {
    std::lock_guard<std::mutex> lk(mu_);
    double sum = 0.0;
    for (const auto& [id, b] : booked_) sum += b.filled;
    return sum;
  }

  std::set<std::string> open_ids() {
    std::lock_guard<std::mutex> lk(mu_);
    std::set<std::string> out;
    for (const auto& [id, m] : open_) out.insert(id);
    return out;
  }
  int submitting() const { return submitting_.load(); }
  // From now on, count the submissions that reach the venue.
  void count_late_submits() { late_.store(true); }
  int late_submits() const { return late_submits_.load(); }
  int cancel_calls() const { return cancel_calls_.load(); }

 private:
  template <class Pred>
  CancelAllReport cancel_where(Pred in_scope) {
    if (on_cancel) on_cancel();
    std::lock_guard<std::mutex> lk(mu_);
    CancelAllReport out;
    std::vector<std::string> canceled;
    for (auto it = open_.begin(); it != open_.end();) {
      if (!in_scope(it->second)) {
        ++it;
      } else if (refuse_cancel.count(it->first)) {
        out.left_open.push_back(it->first);
        ++it;
      } else {
        canceled.push_back(it->first);
        it = open_.erase(it);
      }
    }
    out.count = canceled.size();
    if (names_canceled) out.canceled = std::move(canceled);
    return out;
  }

  struct Booked {
    OrderRequest request;
    double filled;
  };
  const char* name_;
  std::mutex mu_;
  uint64_t next_ = 0;
  uint64_t fill_number_ = 0;
  std::unordered_map<std::string, std::string> open_;  // id -> market
  std::unordered_map<std::string, Booked> booked_;    // every order booked
  std::vector<Fill> fills_;                            // not polled yet
  std::atomic<int> submitting_{0};
  std::atomic<bool> late_{false};
  std::atomic<int> late_submits_{0};
  std::atomic<int> cancel_calls_{0};
};

// An engine on the paper exchange (with a store at `db_path` when given) with a memory
// venue registered as "alpaca".
struct Rig {
  Engine engine;
  MemoryVenue* venue = nullptr;
  explicit Rig(const std::string& db_path = {}) : engine(config(db_path)) {
    auto v = std::make_unique<MemoryVenue>("alpaca");
    venue = v.get();
    engine.attach_connector(ExchangeBackend::Kind::Alpaca, std::move(v));
  }
  static EngineConfig config(const std::string& db_path) {
    EngineConfig c = loose_limits();
    if (!db_path.empty()) c.db_path = db_path;
    return c;
  }
};

OrderRequest buy(const std::string& market, double size = 1.0, double price = 0.5) {
  OrderRequest r;
  r.market_id = market;
  r.side = Side::Yes;
  r.order_side = OrderSide::Buy;
  r.size = size;
  r.price = price;
  return r;
}

OrderRequest sell(const std::string& market, double size, double price = 0.5,
                  TimeInForce tif = TimeInForce::GTC) {
  OrderRequest r = buy(market, size, price);
  r.order_side = OrderSide::Sell;
  r.time_in_force = tif;
  return r;
}

// Long `size` of `market` on the memory venue, booked.
void hold_long(Rig& rig, const std::string& market, double size) {
  const std::string id = rig.engine.submit_order(buy(market, size), std::string("alpaca"));
  ASSERT_EQ(rig.venue->fill(id, size), size);
  ASSERT_EQ(rig.engine.poll_fills(), 1u);
}

bool is_kill_switch_refusal(const EngineError& e) {
  return e.violation() && e.violation()->kind == RiskViolation::Kind::KillSwitchActive;
}

// The engine's open orders on the venue.
std::set<std::string> engine_open_on(Engine& e, const std::string& exchange) {
  std::set<std::string> out;
  for (const Order& o : e.open_orders())
    if (o.exchange == exchange) out.insert(o.id);
  return out;
}

}  // namespace

// Six threads submit to a venue that takes a random moment to book each order while
// the kill switch is raised at a random instant. Once it returns, no submission is at
// the venue or reaches it later, the venue holds nothing open, and the engine lists
// nothing open. 300 rounds, a fixed seed.
TEST(KillSwitchRace, NoOrderReachesTheVenueOnceTheSwitchReturns) {
  capture_log();
  int accepted = 0, refused_total = 0, on_their_way = 0;
  with_watchdog(300s, [&] {
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 300; ++round) {
      Rig rig;
      std::atomic<uint64_t> jitter_seed{rng()};
      rig.venue->on_submit = [&](const OrderRequest&) {
        thread_local std::mt19937 local(uint32_t(jitter_seed.fetch_add(1)));
        std::this_thread::sleep_for(std::chrono::microseconds(local() % 300));
      };
      std::atomic<int> refused{0}, placed{0};
      std::vector<std::thread> traders;
      for (int t = 0; t < 6; ++t) {
        traders.emplace_back([&, t] {
          for (int n = 0; n < 40; ++n) {
            try {
              rig.engine.submit_order(buy("m" + std::to_string(t)), std::string("alpaca"));
              placed.fetch_add(1);
            } catch (const EngineError& e) {
              EXPECT_TRUE(is_kill_switch_refusal(e)) << e.what();
              refused.fetch_add(1);
              return;
            }
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      on_their_way += rig.venue->submitting();
      rig.engine.activate_kill_switch("race");
      // The instant it returns: nothing on its way, nothing open, and nothing after.
      rig.venue->count_late_submits();
      EXPECT_EQ(rig.venue->submitting(), 0) << "round " << round;
      EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>()) << "round " << round;
      for (auto& t : traders) t.join();
      EXPECT_EQ(rig.venue->late_submits(), 0) << "round " << round;
      EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>()) << "round " << round;
      EXPECT_EQ(rig.engine.open_orders().size(), 0u) << "round " << round;
      EXPECT_EQ(rig.engine.status().open_orders, 0u) << "round " << round;
      accepted += placed.load();
      refused_total += refused.load();
      if (::testing::Test::HasFailure()) return;
    }
  });
  const std::string log = captured_log();
  // The rounds met the race: orders were at the venue as the switch was raised.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused_total, 0);
  EXPECT_GT(on_their_way, 0);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 2000);
}

// The kill switch raised from inside a submission of the same thread (its venue call)
// does not wait for that submission, which would be waiting for the switch: the order,
// accepted after the switch, is canceled at once and listed Canceled.
TEST(KillSwitchRace, RaisedFromInsideASubmissionOfTheSameThread) {
  with_watchdog(60s, [] {
    Rig rig;
    bool raised = false;
    rig.venue->on_submit = [&](const OrderRequest&) {
      if (raised) return;
      raised = true;
      rig.engine.activate_kill_switch("from inside");
    };
    const std::string id = rig.engine.submit_order(buy("m"), std::string("alpaca"));
    EXPECT_TRUE(raised);
    EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>());
    auto o = rig.engine.get_order(id);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->status, OrderStatus::Canceled);
    EXPECT_EQ(rig.engine.status().open_orders, 0u);
    try {
      rig.engine.submit_order(buy("m"), std::string("alpaca"));
      ADD_FAILURE() << "an order passed the kill switch";
    } catch (const EngineError& e) {
      EXPECT_TRUE(is_kill_switch_refusal(e)) << e.what();
    }
  });
}

// A switch that stops waiting (its bound passed) leaves each order still on its way to
// cancel itself once its venue accepts it; a refused cancel leaves it listed open.
TEST(KillSwitchRace, AnOrderAcceptedAfterTheWaitGaveUpCancelsItself) {
  with_watchdog(60s, [] {
    for (bool refused : {false, true}) {
      Rig rig;
      rig.engine.set_kill_switch_wait(20ms);
      std::promise<void> at_venue;
      std::promise<void> switch_done;
      std::shared_future<void> released = switch_done.get_future().share();
      rig.venue->on_submit = [&](const OrderRequest&) {
        at_venue.set_value();
        released.wait();
      };
      if (refused) rig.venue->refuse_cancel.insert("v1");
      std::string id;
      std::thread trader([&] { id = rig.engine.submit_order(buy("m"), std::string("alpaca")); });
      at_venue.get_future().wait();
      rig.engine.activate_kill_switch("slow venue");
      switch_done.set_value();
      trader.join();
      auto o = rig.engine.get_order(id);
      ASSERT_TRUE(o.has_value());
      if (refused) {
        EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>{"v1"});
        EXPECT_EQ(o->status, OrderStatus::Submitted);  // listed open, as the venue holds it
      } else {
        EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>());
        EXPECT_EQ(o->status, OrderStatus::Canceled);
      }
    }
  });
}

// A venue that takes an order only after its request has timed out: the submission waits
// until the test releases it, then times out (its outcome unknown); the venue takes the
// order later, when the test says (accept_late), under the client id it was sent with, and
// finds it by that id. Its cancels, of the order or of every order, reach it once taken.
class LateVenue : public Exchange {
 public:
  std::promise<void> at_venue;
  std::shared_future<void> released;

  std::string submit_order(const OrderRequest& r) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      client_id_ = r.client_id.value_or(std::string());
    }
    at_venue.set_value();
    released.wait();
    EngineError e = EngineError::exchange("late venue: the order request timed out");
    e.outcome_unknown = true;
    throw e;
  }
  void accept_late() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
  }
  bool is_open() {
    std::lock_guard<std::mutex> lk(mu_);
    return open_.value_or(false);
  }
  int lookups() const { return lookups_.load(); }

  UnansweredReach unanswered_reach() const override { return UnansweredReach::ClientId; }
  bool looks_up_unanswered() const override { return true; }
  UnansweredLookup lookup_unanswered(const Order& o) override {
    lookups_.fetch_add(1);
    std::lock_guard<std::mutex> lk(mu_);
    UnansweredLookup found;
    if (!open_.has_value() || o.id != client_id_) return found;
    found.order_id = kVenueId;
    found.open = *open_;
    if (!*open_) found.reason = "canceled at the venue";
    return found;
  }
  UnansweredCancel cancel_unanswered(const Order& o) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (o.id != client_id_ || !open_.value_or(false)) return UnansweredCancel::NotOpen;
    open_ = false;
    return UnansweredCancel::Canceled;
  }
  void cancel_order(const std::string& id) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (id != kVenueId || !open_.value_or(false)) {
      EngineError e = EngineError::exchange("late venue holds no open order " + id);
      e.not_open = true;
      throw e;
    }
    open_ = false;
  }
  uint64_t cancel_all() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!open_.value_or(false)) return 0;
    open_ = false;
    return 1;
  }
  uint64_t cancel_for_market(const std::string&) override { return cancel_all(); }
  std::vector<Fill> poll_fills() override { return {}; }
  bool lists_positions() const override { return true; }
  std::vector<Position> fetch_positions() override { return {}; }
  const char* name() const override { return "alpaca"; }

  static constexpr const char* kVenueId = "late-1";

 private:
  std::mutex mu_;
  std::string client_id_;
  std::optional<bool> open_;  // taken (open or not), or not taken yet
  std::atomic<int> lookups_{0};
};

// One thread submits; the venue takes the order only after the request timed out (and
// after its answer window: later than any request should reach it). Another thread raises
// the kill switch while the order is on its way. The order, of unknown outcome, stays
// listed while the switch is up: a look-up that does not find it (a poll_fills, a
// sync_positions) concludes nothing, and the first after the venue took it cancels it
// there. Once the switch is lowered, a look-up that finds nothing ends it as never placed.
TEST(KillSwitchRace, AnOrderTheVenueTakesAfterItsRequestTimedOutIsCanceledOnceFound) {
  enum class Learn { Poll, Sync, Lowered };
  for (Learn learn : {Learn::Poll, Learn::Sync, Learn::Lowered}) {
    SCOPED_TRACE(learn == Learn::Poll ? "poll_fills" : learn == Learn::Sync ? "sync_positions" : "switch lowered");
    with_watchdog(60s, [&] {
      capture_log();
      Engine engine(loose_limits());
      auto owned = std::make_unique<LateVenue>();
      LateVenue& venue = *owned;
      std::promise<void> release;
      venue.released = release.get_future().share();
      engine.attach_connector(ExchangeBackend::Kind::Alpaca, std::move(owned));
      engine.set_kill_switch_wait(20ms);
      engine.set_unanswered_window(0ms);
      engine.set_lookup_retry(0ms);
      std::string error;
      bool unknown = false;
      std::thread trader([&] {
        try {
          engine.submit_order(buy("m"), std::string("alpaca"));
        } catch (const EngineError& e) {
          error = e.what();
          unknown = e.outcome_unknown;
        }
      });
      venue.at_venue.get_future().wait();
      engine.activate_kill_switch("late venue");
      release.set_value();  // the request times out
      trader.join();
      ASSERT_TRUE(unknown) << error;
      auto listed = [&] {
        std::vector<Order> open = engine.open_orders();
        return open.size() == 1 && open[0].status == OrderStatus::New;
      };
      auto ask = [&] {
        if (learn == Learn::Sync) engine.sync_positions(std::string("alpaca"));
        else engine.poll_fills();
      };
      ASSERT_TRUE(listed());
      const int asked = venue.lookups();
      if (learn == Learn::Lowered) {
        engine.deactivate_kill_switch();
        ask();
        EXPECT_GT(venue.lookups(), asked);
        EXPECT_TRUE(engine.open_orders().empty());
        EXPECT_EQ(engine.status().open_orders, 0u);
        captured_log();
        return;
      }
      ask();  // its window is over, the venue holds nothing: it stays listed
      EXPECT_GT(venue.lookups(), asked);
      EXPECT_TRUE(listed());
      venue.accept_late();
      EXPECT_TRUE(venue.is_open());
      ask();  // found open: canceled there at once
      EXPECT_FALSE(venue.is_open());
      EXPECT_TRUE(engine.open_orders().empty());
      const std::optional<Order> o = engine.get_order(LateVenue::kVenueId);
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(o->status, OrderStatus::Canceled);
      EXPECT_EQ(o->status_reason, std::optional<std::string>("cancel_all"));
      const std::string log = captured_log();
      EXPECT_NE(log.find("order whose venue never answered not found while the kill switch is up"), std::string::npos)
          << log.substr(0, 2000);
    });
  }
}

// An order placed while a cancel is at the venue keeps its own state: open when the
// venue's cancel did not reach it; Canceled when the venue names it among those it
// canceled. Orders known before the cancel are marked, unless the venue refused theirs.
TEST(CancelCoverage, AnOrderPlacedDuringTheCancelKeepsItsState) {
  enum class Op { All, Market, Lifecycle };
  for (Op op : {Op::All, Op::Market, Op::Lifecycle}) {
    for (bool names : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "op " << int(op) << " names " << names);
      Rig rig;
      rig.venue->names_canceled = names;
      if (op == Op::Lifecycle) {
        rig.engine.set_market_expiry("m", vt::clock::now_secs() + 100.0);
      }
      const std::string a = rig.engine.submit_order(buy("m", 1.0), std::string("alpaca"));
      const std::string b = rig.engine.submit_order(buy("m", 2.0), std::string("alpaca"));
      rig.venue->refuse_cancel.insert(b);
      // Placed while the cancel runs at the venue, before the venue cancels anything
      // (so the venue's cancel reaches it), by another thread.
      std::string during;
      bool placed = false;
      rig.venue->on_cancel = [&] {
        if (placed) return;
        placed = true;
        std::thread([&] { during = rig.engine.submit_order(buy("m", 3.0), std::string("alpaca")); }).join();
      };
      switch (op) {
        case Op::All: rig.engine.cancel_all_exchanges(); break;
        case Op::Market: EXPECT_EQ(rig.engine.cancel_market("m"), 2u); break;
        case Op::Lifecycle: EXPECT_EQ(rig.engine.check_lifecycle(), std::vector<std::string>{"m"}); break;
      }
      ASSERT_TRUE(placed);
      // The venue canceled a and the order placed during the cancel; it refused b's.
      EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>{b});
      EXPECT_EQ(rig.engine.get_order(a)->status, OrderStatus::Canceled);
      EXPECT_EQ(rig.engine.get_order(b)->status, OrderStatus::Submitted);
      // Without the venue naming it, the engine cannot tell: it stays open (never listed
      // Canceled while it might rest at the venue).
      EXPECT_EQ(rig.engine.get_order(during)->status, names ? OrderStatus::Canceled : OrderStatus::Submitted);
      EXPECT_TRUE(engine_open_on(rig.engine, "alpaca").count(b));
    }
  }
}

// A submission on its way when a cancel covers its order: the order stays open until its
// venue accepts it, is then canceled there and listed Canceled with the cancel's reason
// (journalled: the store lists it open neither now nor after a restart). When the venue
// refuses that cancel, it stays listed open, as the venue holds it.
TEST(CancelCoverage, AnOrderOnItsWayIsCanceledAtItsVenueOnceAccepted) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the venue refuses the cancel" : "the venue cancels");
    TempDir tmp;
    const std::string db = tmp.file("covered.db");
    std::string id;
    with_watchdog(60s, [&] {
      Rig rig(db);
      if (refused) rig.venue->refuse_cancel.insert("v1");
      std::promise<void> at_venue;
      std::promise<void> cancel_done;
      std::shared_future<void> released = cancel_done.get_future().share();
      rig.venue->on_submit = [&](const OrderRequest&) {
        at_venue.set_value();
        released.wait();  // the venue books it only after the cancel-all
      };
      std::thread trader([&] { id = rig.engine.submit_order(buy("m"), std::string("alpaca")); });
      at_venue.get_future().wait();
      rig.engine.cancel_all_exchanges();
      EXPECT_EQ(rig.engine.status().open_orders, 1u);  // on its way: not listed Canceled yet
      cancel_done.set_value();
      trader.join();
      auto o = rig.engine.get_order(id);
      ASSERT_TRUE(o.has_value());
      if (refused) {
        EXPECT_EQ(o->status, OrderStatus::Submitted);
        EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>{id});
        EXPECT_EQ(rig.engine.db_open_order_ids(), std::vector<std::string>{id});
      } else {
        EXPECT_EQ(o->status, OrderStatus::Canceled);
        EXPECT_EQ(o->status_reason, std::optional<std::string>("cancel_all"));
        EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>());
        EXPECT_EQ(rig.engine.db_open_order_ids(), std::vector<std::string>());
      }
    });
    Engine restarted(Rig::config(db));
    EXPECT_EQ(restarted.db_open_order_ids(), refused ? std::vector<std::string>{id} : std::vector<std::string>());
  }
}

// A venue that names an order among those it canceled before the engine re-keyed it (the
// cancel ran between the venue's booking and the re-key): the re-key ends it Canceled and
// never reopens it; nothing is left to cancel at the venue. Across a restart too.
TEST(CancelCoverage, AReKeyNeverReopensAnOrderItsVenueCanceled) {
  TempDir tmp;
  const std::string db = tmp.file("rekey.db");
  std::string id;
  with_watchdog(60s, [&] {
    Rig rig(db);
    rig.venue->names_canceled = true;
    bool canceled = false;
    rig.venue->on_booked = [&](const std::string&) {
      if (canceled) return;
      canceled = true;
      std::thread([&] { rig.engine.cancel_all_exchanges(); }).join();
    };
    id = rig.engine.submit_order(buy("m"), std::string("alpaca"));
    ASSERT_TRUE(canceled);
    auto o = rig.engine.get_order(id);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->status, OrderStatus::Canceled);
    EXPECT_EQ(o->status_reason, std::optional<std::string>("cancel_all"));
    EXPECT_EQ(rig.engine.status().open_orders, 0u);
    EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>());
    EXPECT_EQ(rig.venue->cancel_calls(), 0);
    EXPECT_EQ(rig.engine.db_open_order_ids(), std::vector<std::string>());
  });
  Engine restarted(Rig::config(db));
  EXPECT_EQ(restarted.db_open_order_ids(), std::vector<std::string>());
}

// Threads submit while others cancel all, cancel a market and check lifecycles, 200
// rounds with a fixed seed: afterwards every order the engine lists Canceled is gone
// from the venue, and every order the venue holds open is listed open.
TEST(CancelCoverage, CanceledInTheEngineMeansCanceledAtTheVenue) {
  capture_log();
  int late_cancels = 0;
  with_watchdog(300s, [&] {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
      Rig rig;
      rig.venue->names_canceled = round % 2 == 1;
      rig.engine.set_market_expiry("m0", vt::clock::now_secs() + 100.0);
      std::atomic<uint64_t> jitter_seed{rng()};
      rig.venue->on_submit = [&](const OrderRequest&) {
        thread_local std::mt19937 local(uint32_t(jitter_seed.fetch_add(1)));
        std::this_thread::sleep_for(std::chrono::microseconds(local() % 200));
      };
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          for (int n = 0; n < 25; ++n) rig.engine.submit_order(buy("m" + std::to_string((t + n) % 2)), std::string("alpaca"));
        });
      }
      const int op = int(rng() % 3);
      threads.emplace_back([&, op] {
        for (int n = 0; n < 10; ++n) {
          if (op == 0) rig.engine.cancel_all_exchanges();
          else if (op == 1) rig.engine.cancel_market("m0");
          else rig.engine.check_lifecycle();
          std::this_thread::sleep_for(100us);
        }
      });
      for (auto& t : threads) t.join();
      const std::set<std::string> venue_open = rig.venue->open_ids();
      const std::set<std::string> engine_open = engine_open_on(rig.engine, "alpaca");
      for (const std::string& id : venue_open)
        EXPECT_TRUE(engine_open.count(id)) << "round " << round << ": " << id << " rests at the venue, not open";
      for (const Order& o : rig.engine.orders().all_orders()) {
        if (o.status == OrderStatus::Canceled) {
          EXPECT_FALSE(venue_open.count(o.id)) << "round " << round << ": " << o.id << " listed Canceled";
        }
      }
      EXPECT_EQ(rig.engine.status().open_orders, engine_open.size()) << "round " << round;
      // Only the engine's late cancels (of orders a cancel covered on their way) cancel
      // one order at the venue here.
      late_cancels += rig.venue->cancel_calls();
      if (::testing::Test::HasFailure()) return;
    }
  });
  const std::string log = captured_log();
  EXPECT_GT(late_cancels, 0);  // orders were on their way when a cancel covered them
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 2000);
}

// A venue that cancels by listing its open orders (the orders the engine knows canceled at
// once, beside the listing, then the rest it names): threads submit, another fills orders
// at the venue in part or whole and polls, another cancels all or a market, and the venue
// fills an order whole while its cancel is on its way now and then; 150 rounds with a
// fixed seed. Afterwards (the last fills polled) the engine lists open exactly what the
// venue holds open and has booked each order's fills; an order it lists Canceled is not
// open there, and it lists Filled exactly the orders filled whole there.
TEST(CancelCoverage, AVenueThatCancelsByListingKeepsTheBookItsOwn) {
  capture_log();
  std::atomic<int> filled_on_the_way{0};
  int canceled_n = 0;
  with_watchdog(300s, [&] {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 150; ++round) {
      Rig rig;
      rig.venue->by_listing = true;
      const uint64_t every = 2 + rng() % 3;
      std::atomic<uint64_t> cancel_batches{0};
      rig.venue->on_cancel_orders = [&](const std::vector<OrderRef>& orders) {
        if (orders.empty() || cancel_batches.fetch_add(1) % every != 0) return;
        if (rig.venue->fill(orders.front().id, 4.0) > 0.0) filled_on_the_way.fetch_add(1);
      };
      std::atomic<uint64_t> jitter_seed{rng()};
      rig.venue->on_submit = [&](const OrderRequest&) {
        thread_local std::mt19937 local(uint32_t(jitter_seed.fetch_add(1)));
        std::this_thread::sleep_for(std::chrono::microseconds(local() % 200));
      };
      // The venue's answer takes a moment too: orders it holds that the engine does not know
      // by their venue id yet, for its listing to find and its fills to reach.
      rig.venue->on_booked = [&](const std::string&) {
        thread_local std::mt19937 local(uint32_t(jitter_seed.fetch_add(1)));
        std::this_thread::sleep_for(std::chrono::microseconds(local() % 200));
      };
      std::vector<std::thread> threads;
      for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
          for (int n = 0; n < 20; ++n)
            rig.engine.submit_order(buy("m" + std::to_string((t + n) % 2), 4.0), std::string("alpaca"));
        });
      }
      const uint64_t fill_seed = rng();
      threads.emplace_back([&, fill_seed] {
        std::mt19937_64 local(fill_seed);
        for (int n = 0; n < 30; ++n) {
          const std::set<std::string> open = rig.venue->open_ids();
          if (!open.empty()) {
            auto it = open.begin();
            std::advance(it, long(local() % open.size()));
            rig.venue->fill(*it, local() % 2 ? 4.0 : 1.0);
          }
          rig.engine.poll_fills();
          std::this_thread::sleep_for(50us);
        }
      });
      const int op = int(rng() % 2);
      threads.emplace_back([&, op] {
        for (int n = 0; n < 10; ++n) {
          if (op == 0) rig.engine.cancel_all_exchanges();
          else rig.engine.cancel_market("m0");
          std::this_thread::sleep_for(100us);
        }
      });
      for (auto& t : threads) t.join();
      rig.engine.poll_fills();
      const std::set<std::string> venue_open = rig.venue->open_ids();
      EXPECT_EQ(engine_open_on(rig.engine, "alpaca"), venue_open) << "round " << round;
      for (const Order& o : rig.engine.orders().all_orders()) {
        if (o.exchange != "alpaca") continue;
        const auto [size, filled] = rig.venue->size_and_filled(o.id);
        if (o.status == OrderStatus::Canceled) {
          EXPECT_FALSE(venue_open.count(o.id)) << "round " << round << ": " << o.id << " listed Canceled";
          ++canceled_n;
        }
        // Filled in the engine exactly when filled whole at the venue.
        EXPECT_EQ(o.status == OrderStatus::Filled, filled == size)
            << "round " << round << ": " << o.id << " status " << name(o.status) << " reason "
            << o.status_reason.value_or("") << " filled " << o.filled_size << " size " << o.size;
        EXPECT_EQ(o.filled_size, filled) << "round " << round << ": " << o.id;
      }
      if (::testing::Test::HasFailure()) return;
    }
  });
  const std::string log = captured_log();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 2000);
  // The rounds met the races: orders canceled, and orders filled while their cancel was on its way.
  EXPECT_GT(canceled_n, 0);
  EXPECT_GT(filled_on_the_way.load(), 0);
}

// A cancel that ends an order while its amendment's new order is on its way: the new
// order is not listed Canceled while it rests at the venue. It goes on as the re-key of
// an order that ended: canceled at its venue once accepted and listed Canceled with the
// cancel's reason, or listed open when the venue refuses that cancel.
TEST(AmendRace, ACancelOfTheOldOrderDuringTheNewOnesSubmissionReachesTheNewOne) {
  enum class Op { All, Market, Lifecycle };
  for (Op op : {Op::All, Op::Market, Op::Lifecycle}) {
    for (bool refused : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "op " << int(op) << (refused ? ", the venue refuses the cancel" : ""));
      with_watchdog(60s, [&] {
        Rig rig;
        if (op == Op::Lifecycle) rig.engine.set_market_expiry("m", vt::clock::now_secs() + 100.0);
        const std::string old_id = rig.engine.submit_order(buy("m", 10.0), std::string("alpaca"));
        if (refused) rig.venue->refuse_cancel.insert("v2");
        bool canceled = false;
        rig.venue->on_submit = [&](const OrderRequest&) {
          if (canceled) return;
          canceled = true;
          std::thread([&] {
            switch (op) {
              case Op::All: rig.engine.cancel_all_exchanges(); break;
              case Op::Market: rig.engine.cancel_market("m"); break;
              case Op::Lifecycle: rig.engine.check_lifecycle(); break;
            }
          }).join();
        };
        const std::string new_id = rig.engine.amend_order(old_id, 0.45, std::nullopt);
        ASSERT_TRUE(canceled);
        ASSERT_EQ(new_id, "v2");
        auto o = rig.engine.get_order(new_id);
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->size, 10.0);
        if (refused) {
          EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>{new_id});
          EXPECT_EQ(o->status, OrderStatus::Submitted);
          EXPECT_EQ(engine_open_on(rig.engine, "alpaca"), std::set<std::string>{new_id});
        } else {
          const char* reason = op == Op::All ? "cancel_all" : op == Op::Market ? "cancel_market" : "lifecycle_expiry";
          EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>());
          EXPECT_EQ(o->status, OrderStatus::Canceled);
          EXPECT_EQ(o->status_reason, std::optional<std::string>(reason));
          EXPECT_EQ(rig.engine.status().open_orders, 0u);
        }
        EXPECT_EQ(rig.engine.get_order(old_id)->status, OrderStatus::Canceled);
      });
    }
  }
}

// A fill of an amendment's new order that another thread books before the amendment has
// taken the new order over (its venue filled it at once) is the new order's: kept for it,
// as for a submission, and counted once by a bracket that follows its entry to it.
TEST(AmendRace, AFillOfTheNewOrderBookedBeforeItTakesOverIsItsOwn) {
  with_watchdog(60s, [] {
    Rig rig;
    auto [entry, stop, take] = rig.engine.submit_bracket(buy("m", 10.0), 0.4, 0.6, std::nullopt, std::string("alpaca"));
    rig.venue->fill(entry, 4.0);
    ASSERT_EQ(rig.engine.poll_fills(), 1u);
    bool filled = false;
    rig.venue->on_booked = [&](const std::string& id) {
      if (filled) return;
      filled = true;
      ASSERT_EQ(rig.venue->fill(id, 3.0), 3.0);
      std::thread([&] { EXPECT_EQ(rig.engine.poll_fills(), 1u); }).join();
    };
    const std::string new_id = rig.engine.amend_order(entry, 0.45, std::nullopt);
    ASSERT_TRUE(filled);
    auto o = rig.engine.get_order(new_id);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->size, 6.0);
    EXPECT_EQ(o->filled_size, 3.0);
    EXPECT_EQ(o->remaining_size, 3.0);
    EXPECT_EQ(o->status, OrderStatus::PartiallyFilled);
    // The entry ends having filled 4 + 3: each leg sells that much.
    rig.engine.cancel_by_id(new_id);
    std::vector<double> legs;
    for (const ContingentOrder& leg : rig.engine.pending_contingent_orders()) legs.push_back(leg.size);
    EXPECT_EQ(legs, (std::vector<double>{7.0, 7.0}));
  });
}

// Two threads amend the price of 10-lots while the venue fills them, another thread
// polls fills (each poll carrying many fills of other orders besides) and another cancels
// the market now and then; 30 rounds with a fixed seed. Each new order of an amendment
// is exactly what the venue left of the one it replaces (more would be exposure nobody
// asked for, less an order cut short), every fill is booked once, and afterwards every
// order the engine lists Canceled is gone from the venue and every order the venue holds
// open is listed open.
TEST(AmendRace, EachNewOrderIsWhatTheVenueLeftOfTheOldOne) {
  capture_log();
  int amendments = 0;
  with_watchdog(300s, [&] {
    std::mt19937_64 rng(31);
    for (int round = 0; round < 30; ++round) {
      Rig rig;
      std::set<std::string> background;
      for (int i = 0; i < 4; ++i) background.insert(rig.engine.submit_order(buy("bg", 1e6), std::string("alpaca")));
      std::mutex steps_mu;
      std::vector<std::pair<std::string, std::string>> steps;  // (old id, new id)
      std::vector<std::thread> amenders;
      for (int t = 0; t < 2; ++t) {
        amenders.emplace_back([&, seed = rng()] {
          std::mt19937 local{uint32_t(seed)};
          for (int n = 0; n < 10; ++n) {
            std::string id = rig.engine.submit_order(buy("m", 10.0), std::string("alpaca"));
            for (int k = 0; k < 4; ++k) {
              std::this_thread::sleep_for(std::chrono::microseconds(local() % 400));
              std::string next;
              try {
                next = rig.engine.amend_order(id, 0.5 - 0.01 * (k + 1), std::nullopt);
              } catch (const ValueError& e) {  // ended meanwhile, as the engine knows
                EXPECT_NE(std::string(e.what()).find("order is not open"), std::string::npos) << e.what();
                break;
              } catch (const EngineError& e) {
                // Filled or canceled at the venue before the cancel, or ended by the market's
                // cancel while it was amended: nothing was placed, and the call says so.
                const std::string what = e.what();
                EXPECT_TRUE(what.find("holds no open order") != std::string::npos ||
                            what.find("was ended by another call while it was amended (Canceled, cancel_market)") !=
                                std::string::npos)
                    << what;
                break;
              }
              if (next == id) break;  // nothing was left to place
              std::lock_guard<std::mutex> lk(steps_mu);
              steps.emplace_back(id, next);
              id = next;
            }
          }
        });
      }
      std::atomic<bool> done{false};
      std::vector<std::thread> others;
      others.emplace_back([&, seed = rng()] {
        std::mt19937 local{uint32_t(seed)};
        while (!done.load()) {
          std::vector<std::string> mine;
          for (const std::string& id : rig.venue->open_ids())
            if (!background.count(id)) mine.push_back(id);
          if (!mine.empty()) rig.venue->fill(mine[local() % mine.size()], double(1 + local() % 3));
          for (const std::string& id : background)
            for (int k = 0; k < 20; ++k) rig.venue->fill(id, 0.25);
          std::this_thread::sleep_for(std::chrono::microseconds(local() % 200));
        }
      });
      others.emplace_back([&] {
        while (!done.load()) rig.engine.poll_fills();
      });
      others.emplace_back([&, seed = rng()] {
        std::mt19937 local{uint32_t(seed)};
        while (!done.load()) {
          std::this_thread::sleep_for(std::chrono::microseconds(1000 + local() % 3000));
          rig.engine.cancel_market("m");
        }
      });
      for (auto& t : amenders) t.join();
      done.store(true);
      for (auto& t : others) t.join();
      rig.engine.poll_fills();

      for (const auto& [old_id, new_id] : steps) {
        const auto [old_size, old_filled] = rig.venue->size_and_filled(old_id);
        const auto [new_size, new_filled] = rig.venue->size_and_filled(new_id);
        EXPECT_NEAR(new_size, old_size - old_filled, 1e-9) << "round " << round << ": " << old_id << " -> " << new_id;
      }
      double held = 0.0;
      for (const Position& p : rig.engine.positions_list()) held += p.size;
      EXPECT_NEAR(held, rig.venue->filled_in_all(), 1e-6) << "round " << round;
      const std::set<std::string> venue_open = rig.venue->open_ids();
      const std::set<std::string> engine_open = engine_open_on(rig.engine, "alpaca");
      for (const std::string& id : venue_open)
        EXPECT_TRUE(engine_open.count(id)) << "round " << round << ": " << id << " rests at the venue, not open";
      for (const Order& o : rig.engine.orders().all_orders()) {
        if (o.status == OrderStatus::Canceled) {
          EXPECT_FALSE(venue_open.count(o.id)) << "round " << round << ": " << o.id << " listed Canceled";
        }
      }
      amendments += int(steps.size());
      if (::testing::Test::HasFailure()) return;
    }
  });
  const std::string log = captured_log();
  EXPECT_GT(amendments, 0);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 2000);
}

// Several threads amend one order at once, each to a price of its own, against a venue
// that answers every cancel as one that went through (also of an order it canceled
// already). One amendment replaces the order; every other call raises, saying nothing was
// placed: none returns the old, canceled id as if amended, and the one order the venue
// then holds is the new one, at its caller's price. 200 rounds, a fixed seed.
TEST(AmendRace, AmendmentsOfOneOrderAtOnceReplaceItOnceOrSaySo) {
  capture_log();
  int in_progress = 0, ended = 0;
  with_watchdog(300s, [&] {
    std::mt19937_64 rng(114);
    for (int round = 0; round < 200; ++round) {
      Rig rig;
      rig.venue->cancel_always_succeeds = true;
      std::atomic<uint64_t> jitter_seed{rng()};
      auto jitter = [&] {
        thread_local std::mt19937 local(uint32_t(jitter_seed.fetch_add(1)));
        std::this_thread::sleep_for(std::chrono::microseconds(local() % 300));
      };
      rig.venue->on_cancel_order = [&](const std::string&) { jitter(); };
      rig.venue->on_submit = [&](const OrderRequest&) { jitter(); };
      const std::string old_id = rig.engine.submit_order(buy("m", 10.0, 0.5), std::string("alpaca"));
      constexpr int kThreads = 4;
      std::vector<std::string> returned(kThreads), failed(kThreads);
      std::vector<std::thread> amenders;
      for (int t = 0; t < kThreads; ++t)
        amenders.emplace_back([&, t] {
          jitter();
          try {
            returned[t] = rig.engine.amend_order(old_id, 0.41 + 0.01 * t, std::nullopt);
          } catch (const Error& e) {
            failed[t] = e.what();
          }
        });
      for (auto& a : amenders) a.join();
      std::vector<std::string> placed;
      for (int t = 0; t < kThreads; ++t) {
        if (!failed[t].empty()) {
          const bool busy = failed[t].find("order error: amend_order: order " + old_id +
                                           " is being amended by another call: nothing was amended, nothing placed") !=
                            std::string::npos;
          const bool over = failed[t].find("order is not open: " + old_id + " (status Canceled)") != std::string::npos;
          EXPECT_TRUE(busy || over) << "round " << round << ": " << failed[t];
          in_progress += busy;
          ended += over;
          continue;
        }
        EXPECT_NE(returned[t], old_id) << "round " << round << ": the old, canceled id returned as if amended";
        placed.push_back(returned[t]);
        const OrderRequest at_venue = rig.venue->booked_request(returned[t]);
        EXPECT_DOUBLE_EQ(at_venue.price, 0.41 + 0.01 * t) << "round " << round;
        EXPECT_DOUBLE_EQ(at_venue.size, 10.0) << "round " << round;
      }
      ASSERT_EQ(placed.size(), 1u) << "round " << round;
      EXPECT_EQ(rig.venue->booked_count(), 2) << "round " << round;
      EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>{placed[0]}) << "round " << round;
      EXPECT_EQ(engine_open_on(rig.engine, "alpaca"), std::set<std::string>{placed[0]}) << "round " << round;
      EXPECT_EQ(rig.engine.get_order(old_id)->status_reason, std::optional<std::string>("amended"));
      if (::testing::Test::HasFailure()) return;
    }
  });
  // The rounds met both: a second amendment while the first was under way, and one after.
  EXPECT_GT(in_progress, 0);
  EXPECT_GT(ended, 0);
  const std::string log = captured_log();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 2000);
}

// A cancel of the order by another call while its amendment's own cancel is at the venue
// (which answers that one as gone through): the amendment places nothing and says so.
TEST(AmendRace, AnOrderCanceledByAnotherCallWhileAmendedIsNotReplaced) {
  with_watchdog(60s, [] {
    Rig rig;
    rig.venue->cancel_always_succeeds = true;
    const std::string old_id = rig.engine.submit_order(buy("m", 10.0, 0.5), std::string("alpaca"));
    bool canceled = false;
    rig.venue->on_cancel_order = [&](const std::string& id) {
      if (canceled || id != old_id) return;
      canceled = true;
      std::thread([&] { rig.engine.cancel_by_id(old_id); }).join();
    };
    try {
      const std::string id = rig.engine.amend_order(old_id, 0.45, std::nullopt);
      ADD_FAILURE() << "amend_order returned " << id << " having placed nothing";
    } catch (const EngineError& e) {
      EXPECT_EQ(std::string(e.what()), "order error: amend_order: order " + old_id +
                                           " was ended by another call while it was amended (Canceled, user "
                                           "requested): nothing was placed");
    }
    EXPECT_TRUE(canceled);
    EXPECT_EQ(rig.venue->booked_count(), 1);
    EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>());
    EXPECT_EQ(rig.engine.status().open_orders, 0u);
  });
}

// An exit's order on its way to the venue holds back the orders that close its position
// the same way (a hand sale of the long) until its venue call is over, so that the venue
// gets the exit first; orders of other positions, and of the other way, go on meanwhile.
// A kill switch raised meanwhile waits for the exit, and the held-back sale meets it.
TEST(ExitRace, AHandCloseWaitsForAnExitOnItsWayOtherOrdersDoNot) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "a kill switch raised while the exit is at the venue" : "no kill switch");
    with_watchdog(60s, [&] {
      Rig rig;
      hold_long(rig, "m", 10.0);
      rig.engine.add_stop_loss("m", Side::Yes, OrderSide::Sell, 10.0, 0.4, std::string("alpaca"));
      std::mutex mu;
      std::vector<std::string> arrived;  // the sales of "m" as the venue takes them
      std::promise<void> exit_at_venue, release;
      std::shared_future<void> released = release.get_future().share();
      rig.venue->on_submit = [&](const OrderRequest& r) {
        if (r.market_id != "m" || r.side != Side::Yes || r.order_side != OrderSide::Sell) return;
        const bool exit = r.order_type == OrderType::Market;
        if (exit) {
          exit_at_venue.set_value();
          released.wait();
        }
        std::lock_guard<std::mutex> lk(mu);
        arrived.push_back(exit ? "exit" : "hand");
      };
      std::thread exit([&] { EXPECT_EQ(rig.engine.check_contingent_triggers("m", 0.3), 1u); });
      exit_at_venue.get_future().wait();
      // Another market, the other way, the other side: none waits for the exit.
      rig.engine.submit_order(sell("m2", 1.0), std::string("alpaca"));
      rig.engine.submit_order(buy("m", 1.0), std::string("alpaca"));
      OrderRequest no = sell("m", 1.0);
      no.side = Side::No;
      rig.engine.submit_order(no, std::string("alpaca"));
      std::optional<std::string> hand_error;
      std::thread hand([&] {
        try {
          rig.engine.submit_order(sell("m", 10.0, 0.3, TimeInForce::FOK), std::string("alpaca"));
        } catch (const EngineError& e) {
          hand_error = e.what();
          EXPECT_TRUE(is_kill_switch_refusal(e)) << e.what();
        }
      });
      std::thread switch_thread;
      if (kill) {
        rig.engine.set_kill_switch_wait(30s);
        switch_thread = std::thread([&] { rig.engine.activate_kill_switch("meanwhile"); });
      }
      // Room for the hand sale to reach the venue, were it not held back (the assertions
      // below hold however long this is).
      std::this_thread::sleep_for(50ms);
      release.set_value();
      exit.join();
      hand.join();
      if (switch_thread.joinable()) switch_thread.join();
      if (kill) {
        EXPECT_TRUE(hand_error.has_value());
        EXPECT_EQ(arrived, std::vector<std::string>{"exit"});
        EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>());
      } else {
        EXPECT_FALSE(hand_error.has_value());
        EXPECT_EQ(arrived, (std::vector<std::string>{"exit", "hand"}));
      }
    });
  }
}

// Past the drawdown, a sale passes only within what the sales ahead of it leave of the long.
// A resting sale of 4 of a long of 10 amended to 10: while its new order is at the venue
// (the old one canceled there, the new one not the engine's yet), a sale of 6 checked on
// another thread counts the 10 and is refused; once the amendment is over, a sale of 1 is
// refused too, and the venue was asked for nothing but the new order.
TEST(AmendRace, ASaleCheckedWhileAnAmendmentGrowsASaleCountsTheNewSize) {
  with_watchdog(60s, [] {
    Rig rig;
    hold_long(rig, "m", 10.0);
    rig.engine.set_daily_baseline(1000.0);
    rig.engine.update_daily_pnl(900.0);
    const std::string resting = rig.engine.submit_order(sell("m", 4.0, 0.6), std::string("alpaca"));
    std::promise<void> new_at_venue, release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mu;
    std::vector<double> sales;  // the sales the venue took from here on
    rig.venue->on_submit = [&](const OrderRequest& r) {
      if (r.order_side != OrderSide::Sell) return;
      {
        std::lock_guard<std::mutex> lk(mu);
        sales.push_back(r.size);
      }
      if (r.price != 0.55) return;
      new_at_venue.set_value();
      released.wait();
    };
    std::thread amend([&] { rig.engine.amend_order(resting, 0.55, 10.0); });
    new_at_venue.get_future().wait();
    auto refused_by_drawdown = [&](double size, double price) {
      try {
        rig.engine.submit_order(sell("m", size, price), std::string("alpaca"));
      } catch (const EngineError& e) {
        return e.violation() && e.violation()->kind == RiskViolation::Kind::DailyDrawdownExceeded;
      }
      return false;
    };
    EXPECT_TRUE(refused_by_drawdown(6.0, 0.7));
    release.set_value();
    amend.join();
    EXPECT_TRUE(refused_by_drawdown(1.0, 0.8));
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(sales, std::vector<double>{10.0});
  });
}

// An amendment's new order on its way (the old one canceled at the venue) is no order the
// engine lists yet: an exit of the position waits for it, then finds it resting and cancels
// it. Here the venue filled the new order at once: the cancel finds it filled, its fill is
// booked, and the exit, its position flat, sends nothing (it would have sold the 10 again).
TEST(ExitRace, AnExitWaitsForAnAmendmentsNewOrderOnItsWay) {
  with_watchdog(60s, [] {
    Rig rig;
    rig.venue->says_not_open = true;
    hold_long(rig, "m", 10.0);
    const std::string stop = rig.engine.add_stop_loss("m", Side::Yes, OrderSide::Sell, 10.0, 0.4, std::string("alpaca"));
    const std::string resting = rig.engine.submit_order(sell("m", 10.0, 0.6), std::string("alpaca"));
    std::promise<void> new_at_venue, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> market_orders{0};
    bool replacing = false;
    rig.venue->on_submit = [&](const OrderRequest& r) {
      if (r.order_type == OrderType::Market) market_orders.fetch_add(1);
      if (r.price != 0.55) return;
      replacing = true;
      new_at_venue.set_value();
      released.wait();
    };
    rig.venue->on_booked = [&](const std::string& id) {
      if (!replacing) return;
      replacing = false;
      EXPECT_EQ(rig.venue->fill(id, 10.0), 10.0);
    };
    std::string new_id;
    std::thread amend([&] { new_id = rig.engine.amend_order(resting, 0.55, std::nullopt); });
    new_at_venue.get_future().wait();
    std::thread exit([&] { EXPECT_EQ(rig.engine.check_contingent_triggers("m", 0.3), 0u); });
    std::this_thread::sleep_for(50ms);  // room for the exit to size, were it not waiting
    release.set_value();
    amend.join();
    exit.join();
    EXPECT_EQ(market_orders.load(), 0);
    EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>());
    EXPECT_TRUE(rig.engine.positions_list().empty());
    auto o = rig.engine.get_order("alpaca", new_id);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->status, OrderStatus::Filled);
    EXPECT_TRUE(rig.engine.pending_contingent_orders().empty()) << stop;
  });
}

// A contingent order of its own size whose order's outcome is unknown names that order,
// whatever other orders of its market are on their way meanwhile (a strategy's own buy
// here): another order named in its place would settle it wrongly (sent again when that
// other order turns out never placed).
TEST(ExitRace, AnOrderOfItsOwnSizeNamesItsOwnChild) {
  with_watchdog(60s, [] {
    Rig rig;
    capture_log();
    rig.engine.add_stop_loss("m", Side::Yes, OrderSide::Buy, 5.0, 0.6, std::string("alpaca"));  // a breakout buy
    std::promise<void> child_at_venue, other_at_venue, release;
    std::shared_future<void> released = release.get_future().share();
    std::string child_client_id;
    int n = 0;
    rig.venue->on_submit = [&](const OrderRequest& r) {
      if (r.order_type != OrderType::Market) return;
      if (++n == 1) {
        child_client_id = r.client_id.value_or("");
        child_at_venue.set_value();
        // The strategy's own market buy of the market is on its way too.
        other_at_venue.get_future().wait();
        EngineError unknown = EngineError::exchange("alpaca order outcome unknown: no answer");
        unknown.outcome_unknown = true;
        throw unknown;
      }
      other_at_venue.set_value();
      released.wait();
      throw EngineError::exchange("refused");
    };
    std::thread other;
    std::thread check([&] { EXPECT_EQ(rig.engine.check_contingent_triggers("m", 0.7), 0u); });
    child_at_venue.get_future().wait();
    other = std::thread([&] {
      EXPECT_THROW(rig.engine.submit_market_order("m", Side::Yes, OrderSide::Buy, 5.0, std::nullopt, false,
                                                  std::string("alpaca")),
                   EngineError);
    });
    check.join();
    release.set_value();
    other.join();
    const std::string log = captured_log();
    ASSERT_FALSE(child_client_id.empty());
    const std::size_t at = log.find("contingent order triggered, its order's outcome unknown: not sent again");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(child_client_id), std::string::npos) << line;
  });
}

// A bracket leg fires while its entry is open, and the strategy amends the entry while the
// leg's cancel of the entry's rest is on its way: the amendment's cancel takes the old order
// off first, and its new order rests. The leg follows the entry to the new order and cancels
// its rest too: nothing is left buying behind the exit.
TEST(ExitRace, ALegCancelsTheRestOfAnEntryAmendedMeanwhile) {
  with_watchdog(60s, [] {
    Rig rig;
    rig.venue->says_not_open = true;
    auto [entry, stop, take] = rig.engine.submit_bracket(buy("m", 10.0), 0.4, 0.6, std::nullopt, std::string("alpaca"));
    ASSERT_EQ(rig.venue->fill(entry, 4.0), 4.0);
    ASSERT_EQ(rig.engine.poll_fills(), 1u);
    std::string amended;
    rig.venue->on_cancel_order = [&](const std::string& id) {
      if (id != entry || !amended.empty()) return;
      amended = "pending";
      std::thread([&] { amended = rig.engine.amend_order(entry, 0.45, std::nullopt); }).join();
    };
    EXPECT_EQ(rig.engine.check_contingent_triggers("m", 0.3), 1u);
    ASSERT_NE(amended, "pending");
    auto o = rig.engine.get_order("alpaca", amended);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->status, OrderStatus::Canceled);
    // What the venue holds open is the stop's sale of the 4, and nothing that buys.
    std::vector<Order> open = rig.engine.open_orders();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].order_side, OrderSide::Sell);
    EXPECT_EQ(open[0].size, 4.0);
    EXPECT_EQ(rig.venue->open_ids(), std::set<std::string>{open[0].id});
    EXPECT_TRUE(rig.engine.pending_contingent_orders().empty()) << stop << take;
  });
}
