// The engine's open orders are its venue's: an order the venue says is not open (a
// cancel's answer, a cancel-all's report) or ended on its own (a fill poll's report) ends
// in the engine and its journal once that venue's fills are booked; an answer that does
// not say whether the venue placed an order leaves it New under its provisional id, its
// duplicate fingerprint held until its row ends, and a look-up that finds no order ends
// it only once no request for it can still arrive; a venue id another open order holds
// leaves the second submission's outcome unknown. Against an in-memory venue registered
// as a live connector, whose account state outlives the engines that trade on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "log_capture.h"
#include "loose_limits.h"
#include "temp_dir.h"

using namespace vt;
using namespace std::chrono_literals;
using vt::test_support::TempDir;
using vt::test_support::capture_log;
using vt::test_support::captured_log;

namespace {

// How the venue answers the next submission.
enum class Answer {
  Placed,           // places it and answers its id
  PlacedUnknown,    // places it, then answers with an error that does not say so (a 503)
  UnplacedUnknown,  // places nothing, and no answer comes (a dropped request)
  Refused,          // refuses it (a 400)
};

// One account at the venue: what it holds, whatever engine trades on it.
struct Account {
  struct Held {
    OrderRequest request;
    double filled = 0.0;
    bool open = true;
  };
  std::mutex mu;
  uint64_t next = 0, fill_number = 0;
  std::unordered_map<std::string, Held> orders;
  std::vector<Fill> fills;          // not polled yet
  std::vector<OrderEnd> ended;      // not polled yet
  std::deque<Answer> answers;       // for the next submissions (Placed when empty)
  std::deque<std::string> ids;      // ids to answer with (fresh ones when empty)
  int short_polls = 0;              // the next polls fall short (they read part of the listing)
  int blank_polls = 0;              // the next polls fail having read nothing (the fills wait)
  std::atomic<int> polls{0};        // fill polls answered
  bool down = false;                // cancels across orders and look-ups by client id fail
  bool looks_up = false;            // the venue finds an order by its client id (lookup_unanswered)
  bool whole = false;               // its cancel-all reaches every order of the account
  UnansweredReach reach = UnansweredReach::ClientId;
  int lookups = 0;                  // look-ups asked
  std::function<void()> before_lookup;  // runs once, as the next look-up arrives
  std::function<void()> during_lookup;  // runs at every look-up, before it is answered
  bool lookups_down = false;        // look-ups fail (cancels go through)
  // A look-up of this client id names that order id (an order of another client id, one
  // placed under the client id itself, an id no request can name).
  std::unordered_map<std::string, std::string> named_as;
  std::map<std::string, int> cancels;  // cancels asked of each order id
  std::string venue = "alpaca";     // the venue its fills name

  // The venue places an order a request of which it took before (after the client gave
  // up on it): under `id`, with the engine's provisional id as its client id.
  void place_late(const std::string& id, const Order& sent) {
    std::lock_guard<std::mutex> lk(mu);
    OrderRequest r;
    r.market_id = sent.market_id;
    r.side = sent.side;
    r.order_side = sent.order_side;
    r.size = sent.size;
    r.price = sent.price;
    r.order_type = sent.order_type;
    r.client_id = sent.id;
    orders[id] = Held{r, 0.0, true};
  }

  std::set<std::string> open_ids() {
    std::lock_guard<std::mutex> lk(mu);
    std::set<std::string> out;
    for (const auto& [id, h] : orders)
      if (h.open) out.insert(id);
    return out;
  }
  // Fills `size` of an open order (at most its rest); one filled whole is no longer open.
  double fill(const std::string& id, double size) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = orders.find(id);
    if (it == orders.end() || !it->second.open) return 0.0;
    Held& h = it->second;
    size = std::min(size, h.request.size - h.filled);
    if (size <= 0.0) return 0.0;
    h.filled += size;
    if (h.filled >= h.request.size - 1e-12) h.open = false;
    const uint64_t n = ++fill_number;
    const OrderRequest& r = h.request;
    fills.push_back(Fill::make("f" + std::to_string(n), id, r.market_id, r.side, r.order_side, r.price, size, 0.0,
                               double(n), std::nullopt, venue, true, 1.0));
    return size;
  }
  // The venue ends an open order on its own (an expiry, an IOC's rest); `tell`: the
  // connector learns it with its next fill poll.
  bool end(const std::string& id, bool tell = true, const std::string& reason = "expired at the venue") {
    std::lock_guard<std::mutex> lk(mu);
    auto it = orders.find(id);
    if (it == orders.end() || !it->second.open) return false;
    it->second.open = false;
    if (tell) ended.push_back(OrderEnd{id, reason});
    return true;
  }
};

// The connector: answers from the account; names the orders it placed and found not open
// in a cancel-all's report (as a listing of the account's open orders would).
class AccountVenue : public Exchange {
 public:
  explicit AccountVenue(std::shared_ptr<Account> account, std::chrono::milliseconds timeout = 30000ms)
      : a_(std::move(account)), timeout_(timeout), name_(a_->venue) {}

  std::string submit_order(const OrderRequest& r) override {
    std::unique_lock<std::mutex> lk(a_->mu);
    Answer how = Answer::Placed;
    if (!a_->answers.empty()) {
      how = a_->answers.front();
      a_->answers.pop_front();
    }
    if (how == Answer::Refused) throw EngineError::exchange("alpaca order rejected (400 Bad Request): no");
    if (how == Answer::UnplacedUnknown) {
      EngineError e = EngineError::exchange("alpaca order failed for " + r.market_id + ": Empty reply from server");
      e.outcome_unknown = true;
      throw e;
    }
    std::string id;
    if (!a_->ids.empty()) {
      id = a_->ids.front();
      a_->ids.pop_front();
    } else {
      id = "v" + std::to_string(++a_->next);
    }
    a_->orders[id] = Account::Held{r, 0.0, true};
    client_ids_[id] = r.client_id.value_or("");
    placed_.insert(id);
    if (how == Answer::PlacedUnknown) {
      EngineError e = EngineError::exchange("alpaca order outcome unknown (503 Service Unavailable): busy");
      e.outcome_unknown = true;
      throw e;
    }
    return id;
  }
  void cancel_order(const std::string& id) override {
    std::lock_guard<std::mutex> lk(a_->mu);
    ++a_->cancels[id];
    auto it = a_->orders.find(id);
    if (it == a_->orders.end() || !it->second.open) {
      EngineError e = EngineError::exchange("alpaca cancel failed (422 Unprocessable Entity): order is not cancelable");
      e.not_open = true;
      throw e;
    }
    it->second.open = false;
    placed_.erase(id);
  }
  uint64_t cancel_all() override { return cancel_all_report().count; }
  CancelAllReport cancel_all_report() override { return cancel_where([](const std::string&) { return true; }); }
  uint64_t cancel_for_market(const std::string& m) override { return cancel_for_market_report(m).count; }
  CancelAllReport cancel_for_market_report(const std::string& m) override {
    return cancel_where([&](const std::string& market) { return market == m; });
  }
  std::vector<Fill> poll_fills() override { return poll_fills_report().fills; }
  FillPollReport poll_fills_report() override {
    std::lock_guard<std::mutex> lk(a_->mu);
    ++a_->polls;
    FillPollReport out;
    if (a_->blank_polls > 0) {
      --a_->blank_polls;
      out.failure = "503 Service Unavailable";
      return out;
    }
    if (a_->short_polls > 0) {
      --a_->short_polls;
      out.failure = "503 Service Unavailable";
    }
    out.fills.swap(a_->fills);
    out.ended.swap(a_->ended);
    return out;
  }
  const char* name() const override { return name_.c_str(); }
  std::chrono::milliseconds request_timeout() const override { return timeout_; }
  UnansweredReach unanswered_reach() const override { return a_->reach; }
  bool looks_up_unanswered() const override { return a_->looks_up; }
  UnansweredLookup lookup_unanswered(const Order& order) override {
    std::function<void()> first;
    {
      std::lock_guard<std::mutex> lk(a_->mu);
      first.swap(a_->before_lookup);
    }
    if (first) first();
    std::function<void()> during;
    {
      std::lock_guard<std::mutex> lk(a_->mu);
      during = a_->during_lookup;
    }
    if (during) during();
    std::lock_guard<std::mutex> lk(a_->mu);
    ++a_->lookups;
    if (a_->down || a_->lookups_down) throw EngineError::exchange("alpaca: order look-up failed: 503 Service Unavailable");
    UnansweredLookup out;
    auto say = [&](const std::string& id, const Account::Held& h) {
      out.order_id = id;
      out.open = h.open;
      out.filled = h.filled;
      if (!h.open) out.reason = h.filled >= h.request.size - 1e-12 ? "filled" : "canceled at the venue";
    };
    if (auto named = a_->named_as.find(order.id); named != a_->named_as.end()) {
      auto h = a_->orders.find(named->second);
      if (h == a_->orders.end()) throw EngineError::exchange("alpaca: order look-up unreadable");
      say(h->first, h->second);
      if (h->second.open) placed_.insert(h->first);
      return out;
    }
    for (auto& [id, h] : a_->orders)
      if (h.request.client_id == order.id) {
        out.order_id = id;
        out.open = h.open;
        out.filled = h.filled;
        if (!h.open) out.reason = h.filled >= h.request.size - 1e-12 ? "filled" : "canceled at the venue";
        if (h.open) placed_.insert(id);  // one of this connector's from now on
      }
    return out;
  }
  UnansweredCancel cancel_unanswered(const Order& order) override {
    std::lock_guard<std::mutex> lk(a_->mu);
    if (a_->down) throw EngineError::exchange("alpaca: order look-up failed: 503 Service Unavailable");
    for (auto& [id, h] : a_->orders)
      if (h.open && h.request.client_id == order.id) {
        h.open = false;
        return UnansweredCancel::Canceled;
      }
    return UnansweredCancel::NotOpen;
  }

 private:
  template <class InScope>
  CancelAllReport cancel_where(InScope in_scope) {
    std::lock_guard<std::mutex> lk(a_->mu);
    if (a_->down) throw EngineError::exchange("alpaca cancel-all failed (503 Service Unavailable): down");
    CancelAllReport out;
    out.canceled.emplace();
    if (a_->whole) {
      // The venue's own cancel of every order (of the market): those it holds, placed here or not.
      out.whole = true;
      for (auto& [id, h] : a_->orders)
        if (h.open && in_scope(h.request.market_id)) {
          h.open = false;
          out.canceled->push_back(id);
        }
      for (const std::string& id : placed_)
        if (std::find(out.canceled->begin(), out.canceled->end(), id) == out.canceled->end() &&
            in_scope(a_->orders.at(id).request.market_id))
          out.not_open.push_back(id);
      for (const std::string& id : *out.canceled) placed_.erase(id);
      for (const std::string& id : out.not_open) placed_.erase(id);
      out.count = out.canceled->size();
      return out;
    }
    for (auto it = placed_.begin(); it != placed_.end();) {
      Account::Held& h = a_->orders.at(*it);
      if (!in_scope(h.request.market_id)) {
        ++it;
        continue;
      }
      (h.open ? *out.canceled : out.not_open).push_back(*it);
      h.open = false;
      it = placed_.erase(it);
    }
    out.count = out.canceled->size();
    return out;
  }

  std::shared_ptr<Account> a_;
  std::chrono::milliseconds timeout_;
  std::string name_;
  std::set<std::string> placed_;  // placed by this connector and not seen closed by a cancel
  std::unordered_map<std::string, std::string> client_ids_;
};

// A venue that holds no orders and whose fill listing can be held up (`hold` runs inside
// each poll).
class SlowListing : public Exchange {
 public:
  std::string submit_order(const OrderRequest&) override { throw EngineError::exchange("ibkr: no orders here"); }
  void cancel_order(const std::string&) override {}
  uint64_t cancel_all() override { return 0; }
  uint64_t cancel_for_market(const std::string&) override { return 0; }
  std::vector<Fill> poll_fills() override {
    if (hold) hold();
    return {};
  }
  const char* name() const override { return "ibkr"; }
  std::function<void()> hold;
};

EngineConfig config(const std::string& db_path = {}, uint64_t dedup_window_ms = 0) {
  EngineConfig c = vt::test_support::loose_limits(dedup_window_ms);
  if (!db_path.empty()) c.db_path = db_path;
  return c;
}

// An engine with the account's connector registered as "alpaca".
struct Rig {
  std::shared_ptr<Account> account;
  Engine engine;
  Rig(std::shared_ptr<Account> a, const std::string& db = {}, uint64_t window = 0,
      std::chrono::milliseconds timeout = 30000ms)
      : account(std::move(a)), engine(config(db, window)) {
    engine.attach_connector(ExchangeBackend::Kind::Alpaca, std::make_unique<AccountVenue>(account, timeout));
  }
  std::string buy(const std::string& market, double size, double price = 0.5) {
    OrderRequest r;
    r.market_id = market;
    r.side = Side::Long;
    r.order_side = OrderSide::Buy;
    r.size = size;
    r.price = price;
    return engine.submit_order(r, std::string("alpaca"));
  }
  std::set<std::string> engine_open() {
    std::set<std::string> out;
    for (const Order& o : engine.open_orders())
      if (o.exchange == "alpaca") out.insert(o.id);
    return out;
  }
  double held(const std::string& market) {
    double sum = 0.0;
    for (const Position& p : engine.positions_list())
      if (p.market_id == market) sum += p.size;
    return sum;
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The order's status and reason.
std::pair<OrderStatus, std::string> state(Engine& e, const std::string& id) {
  std::optional<Order> o = e.get_order(id);
  if (!o) return {OrderStatus::Rejected, "<not held>"};
  return {o->status, o->status_reason.value_or("")};
}

const std::pair<OrderStatus, std::string> kNotOpen{OrderStatus::Canceled, "not open at the venue"};

// The error of a buy whose outcome comes back unknown ("accepted" when it is placed).
std::string unknown_outcome(Rig& rig, const std::string& market, double size, double price = 0.5) {
  try {
    rig.buy(market, size, price);
    return "accepted";
  } catch (const EngineError& e) {
    EXPECT_TRUE(e.outcome_unknown) << e.what();
    return e.what();
  }
}

// The seconds of "ask again in N s" in a cancel's refusal (-1 without).
int ask_again_in(const std::string& text) {
  const std::string mark = "ask again in ";
  const auto at = text.find(mark);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + mark.size());
}

}  // namespace

// A cancel the venue answers "not open" ends the order once its fills are booked: Canceled
// "not open at the venue" with what it filled, or Filled when they complete it; its
// journal row ends too. Of this run's order, and of an earlier run's row after a restart.
TEST(VenueEnds, ACancelAnsweredNotOpenEndsTheOrderWithItsFills) {
  struct Case {
    const char* what;
    double filled;  // of 10, at the venue before its end
    bool filled_whole;
    bool restarted;
  };
  const Case cases[] = {
      {"expired unfilled", 0.0, false, false},       {"partly filled, then expired", 4.0, false, false},
      {"filled whole", 10.0, true, false},           {"expired unfilled, earlier run", 0.0, false, true},
      {"partly filled, earlier run", 4.0, false, true}, {"filled whole, earlier run", 10.0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string db = tmp.file("ends.db");
    auto account = std::make_shared<Account>();
    std::string id;
    std::optional<Rig> rig;
    rig.emplace(account, db);
    id = rig->buy("AAPL", 10.0);
    if (c.restarted) {
      // The store holds the order open: the release's cancel-all failed.
      account->down = true;
      rig.reset();
      account->down = false;
      rig.emplace(account, db);
      ASSERT_EQ(rig->engine.db_open_order_ids(), std::vector<std::string>{id});
    }
    if (c.filled > 0.0) account->fill(id, c.filled);
    if (!c.filled_whole) account->end(id, false);  // the connector is not told: the cancel learns it
    EXPECT_NO_THROW(rig->engine.cancel_by_id(id));
    EXPECT_EQ(rig->held("AAPL"), c.filled);
    if (!c.restarted) {
      EXPECT_EQ(state(rig->engine, id), c.filled_whole ? std::make_pair(OrderStatus::Filled, std::string()) : kNotOpen);
      EXPECT_EQ(rig->engine.get_order(id)->filled_size, c.filled);
    }
    EXPECT_TRUE(rig->engine_open().empty());
    EXPECT_TRUE(rig->engine.db_open_order_ids().empty());
    EXPECT_EQ(rig->engine.status().open_orders, 0u);
    rig.reset();
    Engine restarted(config(db));
    EXPECT_TRUE(restarted.db_open_order_ids().empty());
  }
}

// The order ends only once a poll read all the venue listed: a poll that fell short leaves
// it open, the cancel raising the venue's answer and why; the next complete poll ends it.
TEST(VenueEnds, AShortPollLeavesTheOrderUntilACompleteOne) {
  auto account = std::make_shared<Account>();
  Rig rig(account);
  const std::string id = rig.buy("AAPL", 10.0);
  account->fill(id, 3.0);
  account->end(id, false);
  account->short_polls = 1;
  try {
    rig.engine.cancel_by_id(id);
    ADD_FAILURE() << "the cancel returned";
  } catch (const EngineError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("order is not cancelable"), std::string::npos) << text;
    EXPECT_NE(text.find("its fills could not all be read: 503 Service Unavailable"), std::string::npos) << text;
  }
  // Its fill was booked; it waits for a complete poll.
  EXPECT_EQ(rig.engine_open(), std::set<std::string>{id});
  EXPECT_EQ(rig.engine.get_order(id)->filled_size, 3.0);
  EXPECT_EQ(rig.engine.poll_fills(), 0u);
  EXPECT_EQ(state(rig.engine, id), kNotOpen);
  EXPECT_EQ(rig.engine.get_order(id)->filled_size, 3.0);
  EXPECT_TRUE(rig.engine_open().empty());
}

// An end waits for a complete poll of its venue begun after it was known: a poll begun
// before (it read the venue's fills before the order filled) and ending after it settles
// nothing. The order filled whole while that poll was on its way; its cancel, answered
// "not open", could not read the venue's fills. When the first poll ends, the order stays
// open; the next poll books its fill: Filled, never Canceled "not open at the venue".
TEST(VenueEnds, AnEndWaitsForAPollBegunAfterIt) {
  auto account = std::make_shared<Account>();
  Rig rig(account);
  auto listing = std::make_unique<SlowListing>();
  SlowListing& slow = *listing;
  rig.engine.attach_connector(ExchangeBackend::Kind::Ibkr, std::move(listing));
  const std::string id = rig.buy("AAPL", 4.0);
  std::promise<void> in_slow, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  slow.hold = [&] {
    if (!first.exchange(false)) return;
    in_slow.set_value();
    released.wait();
  };
  std::thread poll([&] { rig.engine.poll_fills(); });
  in_slow.get_future().wait();
  while (account->polls.load() < 1) std::this_thread::yield();  // it has read the account: nothing yet
  account->fill(id, 4.0);
  account->blank_polls = 1;
  EXPECT_THROW(rig.engine.cancel_by_id(id), EngineError);
  EXPECT_EQ(state(rig.engine, id).first, OrderStatus::Submitted);
  release.set_value();
  poll.join();
  EXPECT_EQ(state(rig.engine, id).first, OrderStatus::Submitted);
  EXPECT_EQ(rig.engine.poll_fills(), 1u);
  EXPECT_EQ(state(rig.engine, id), std::make_pair(OrderStatus::Filled, std::string()));
  EXPECT_EQ(rig.engine.get_order(id)->filled_size, 4.0);
  EXPECT_TRUE(rig.engine_open().empty());
}

// A venue that ends an order on its own tells the next fill poll: the poll books its fills,
// then the order ends with the venue's reason (Filled when its fills completed it). A poll
// that fell short ends nothing; the next complete one ends what the venue told before.
TEST(VenueEnds, OrdersTheVenueEndedLeaveWithTheirPoll) {
  TempDir tmp;
  const std::string db = tmp.file("poll.db");
  auto account = std::make_shared<Account>();
  {
    Rig rig(account, db);
    const std::string ioc = rig.buy("AAPL", 1.0);
    const std::string day = rig.buy("MSFT", 10.0);
    const std::string whole = rig.buy("TSLA", 2.0);
    account->fill(ioc, 0.4);
    account->end(ioc, true, "canceled at the venue");  // the IOC's rest
    account->end(day, true, "expired at the venue");   // a DAY order at the close
    account->fill(whole, 2.0);
    {
      std::lock_guard<std::mutex> lk(account->mu);
      account->ended.push_back(OrderEnd{whole, "canceled at the venue"});  // told after it filled
    }
    // A poll that fell short books what it read and ends nothing.
    account->short_polls = 1;
    EXPECT_EQ(rig.engine.poll_fills(), 2u);
    EXPECT_EQ(rig.engine_open(), (std::set<std::string>{ioc, day}));
    EXPECT_EQ(state(rig.engine, ioc).first, OrderStatus::PartiallyFilled);
    EXPECT_EQ(rig.engine.poll_fills(), 0u);
    EXPECT_EQ(state(rig.engine, ioc), std::make_pair(OrderStatus::Canceled, std::string("canceled at the venue")));
    EXPECT_EQ(rig.engine.get_order(ioc)->filled_size, 0.4);
    EXPECT_EQ(state(rig.engine, day), std::make_pair(OrderStatus::Canceled, std::string("expired at the venue")));
    EXPECT_EQ(state(rig.engine, whole).first, OrderStatus::Filled);
    EXPECT_TRUE(rig.engine_open().empty());
    EXPECT_EQ(rig.engine.status().open_orders, 0u);
    EXPECT_TRUE(rig.engine.db_open_order_ids().empty());
  }
  Engine restarted(config(db));
  EXPECT_TRUE(restarted.db_open_order_ids().empty());
}

// cancel_all, cancel_market and the kill switch end the orders their venue reports not
// open (after its fills are booked), and mark Canceled those it canceled.
TEST(VenueEnds, CancelsAcrossOrdersEndWhatTheVenueNoLongerHolds) {
  enum class Op { All, Market, KillSwitch };
  for (Op op : {Op::All, Op::Market, Op::KillSwitch}) {
    SCOPED_TRACE(int(op));
    TempDir tmp;
    const std::string db = tmp.file("all.db");
    auto account = std::make_shared<Account>();
    Rig rig(account, db);
    const std::string rests = rig.buy("AAPL", 5.0);
    const std::string expired = rig.buy("AAPL", 6.0);
    const std::string filled = rig.buy("AAPL", 7.0);
    account->end(expired, false);
    account->fill(filled, 7.0);
    switch (op) {
      case Op::All: EXPECT_EQ(rig.engine.cancel_all_exchanges(), 1u); break;
      case Op::Market: EXPECT_EQ(rig.engine.cancel_market("AAPL"), 1u); break;
      case Op::KillSwitch: rig.engine.activate_kill_switch("halt"); break;
    }
    const char* reason = op == Op::Market ? "cancel_market" : "cancel_all";
    EXPECT_EQ(state(rig.engine, rests), std::make_pair(OrderStatus::Canceled, std::string(reason)));
    EXPECT_EQ(state(rig.engine, expired), kNotOpen);
    EXPECT_EQ(state(rig.engine, filled).first, OrderStatus::Filled);
    EXPECT_EQ(rig.held("AAPL"), 7.0);
    EXPECT_TRUE(rig.engine_open().empty());
    EXPECT_TRUE(rig.engine.db_open_order_ids().empty());
  }
}

// The release's ERROR names only the orders that may still rest at their venue; one its
// venue says is not open ends (its row too) once its fills are read.
TEST(VenueEnds, TheReleaseNamesOnlyOrdersThatMayStillRest) {
  // A venue whose cancel-all refuses one order and reports another not open.
  class Refusing : public AccountVenue {
   public:
    using AccountVenue::AccountVenue;
    std::string refused, gone;
    CancelAllReport cancel_all_report() override {
      CancelAllReport out;
      out.canceled.emplace();
      out.left_open.push_back(refused);
      out.not_open.push_back(gone);
      return out;
    }
  };
  TempDir tmp;
  const std::string db = tmp.file("release.db");
  auto account = std::make_shared<Account>();
  std::string refused, gone;
  capture_log();
  {
    Engine e(config(db));
    auto venue = std::make_unique<Refusing>(account);
    Refusing* v = venue.get();
    e.attach_connector(ExchangeBackend::Kind::Alpaca, std::move(venue));
    OrderRequest r;
    r.market_id = "AAPL";
    r.side = Side::Long;
    r.size = 1.0;
    r.price = 0.5;
    refused = e.submit_order(r, std::string("alpaca"));
    r.size = 2.0;
    gone = e.submit_order(r, std::string("alpaca"));
    v->refused = refused;
    v->gone = gone;
    account->end(gone, false);
  }
  const std::string log = captured_log();
  const auto line_at = log.find("orders left open at the venue on engine drop");
  ASSERT_NE(line_at, std::string::npos) << log;
  const std::string line = log.substr(line_at, log.find('\n', line_at) - line_at);
  EXPECT_NE(line.find("\"" + refused + "\""), std::string::npos) << line;
  EXPECT_EQ(line.find(gone), std::string::npos) << line;
  Engine restarted(config(db));
  EXPECT_EQ(restarted.db_open_order_ids(), std::vector<std::string>{refused});
}

// An order whose outcome is unknown holds its duplicate fingerprint until its row ends,
// whatever the window: an identical order sent meanwhile is refused as a duplicate (it
// could be a second one at the venue); once the row ends, it passes.
TEST(UnknownOutcome, TheDuplicateFingerprintHoldsUntilTheRowEnds) {
  for (uint64_t window : {uint64_t(0), uint64_t(1)}) {
    SCOPED_TRACE(window);
    auto account = std::make_shared<Account>();
    Rig rig(account, {}, window);
    account->answers.push_back(Answer::PlacedUnknown);
    try {
      rig.buy("AAPL", 3.0);
      ADD_FAILURE() << "accepted";
    } catch (const EngineError& e) {
      EXPECT_TRUE(e.outcome_unknown);
    }
    const std::vector<Order> open = rig.engine.open_orders();
    ASSERT_EQ(open.size(), 1u);
    const std::string provisional = open[0].id;
    EXPECT_EQ(open[0].status, OrderStatus::New);
    std::this_thread::sleep_for(5ms);  // past a window of 1 ms
    try {
      rig.buy("AAPL", 3.0);
      ADD_FAILURE() << "an identical order passed";
    } catch (const EngineError& e) {
      ASSERT_NE(e.violation(), nullptr);
      EXPECT_EQ(e.violation()->kind, RiskViolation::Kind::DuplicateOrder);
    }
    EXPECT_NO_THROW(rig.buy("AAPL", 3.0, 0.51));  // another price is another order
    EXPECT_EQ(account->open_ids().size(), 2u);
    rig.engine.cancel_by_id(provisional);  // found by its client id and canceled
    EXPECT_EQ(state(rig.engine, provisional), std::make_pair(OrderStatus::Canceled, std::string("user requested")));
    EXPECT_EQ(rig.engine.risk().held_fingerprint_count(), 0u);
    EXPECT_NO_THROW(rig.buy("AAPL", 3.0));
  }
}

// An earlier run's row whose answer never came holds the fingerprint in the next engine
// too, until the row ends.
TEST(UnknownOutcome, AnEarlierRunsUnansweredRowHoldsItsFingerprint) {
  TempDir tmp;
  const std::string db = tmp.file("held.db");
  auto account = std::make_shared<Account>();
  std::string provisional;
  {
    Rig rig(account, db, 0, 0ms);
    account->answers.push_back(Answer::UnplacedUnknown);
    EXPECT_THROW(rig.buy("AAPL", 3.0), EngineError);
    provisional = rig.engine.open_orders().at(0).id;
  }  // its release finds no order by the client id, while a request may still arrive: it stays
  Rig rig(account, db, 0, 0ms);
  ASSERT_EQ(rig.engine.db_open_order_ids(), std::vector<std::string>{provisional});
  EXPECT_THROW(rig.buy("AAPL", 3.0), EngineError);
  rig.engine.set_unanswered_window(0ms);
  rig.engine.cancel_by_id(provisional);  // the venue holds none: it ends "unanswered"
  EXPECT_TRUE(rig.engine.db_open_order_ids().empty());
  EXPECT_NO_THROW(rig.buy("AAPL", 3.0));
}

// A look-up by client id that finds no order ends the row only once no request for it can
// still reach the venue (its send older than the connector's time-out and 5 s): before,
// the row stays and the cancel says when to ask again; cancel_all leaves it too.
TEST(UnknownOutcome, ALookUpEndsNothingWhileARequestMayStillArrive) {
  TempDir tmp;
  const std::string db = tmp.file("window.db");
  auto account = std::make_shared<Account>();
  std::optional<Rig> rig;
  rig.emplace(account, db, 0, 200ms);
  account->answers.push_back(Answer::UnplacedUnknown);
  EXPECT_THROW(rig->buy("AAPL", 3.0), EngineError);
  const std::string provisional = rig->engine.open_orders().at(0).id;
  try {
    rig->engine.cancel_by_id(provisional);
    ADD_FAILURE() << "ended";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Order);
    EXPECT_NE(std::string(e.what()).find("alpaca holds no open order of it yet, but its request may still reach "
                                         "the venue: ask again in "),
              std::string::npos)
        << e.what();
    // 0.2 s of time-out and the 5 s margin, less what has passed since.
    const int wait = ask_again_in(e.what());
    EXPECT_TRUE(wait == 5 || wait == 6) << e.what();
  }
  rig->engine.cancel_all_exchanges();
  EXPECT_EQ(rig->engine_open(), std::set<std::string>{provisional});
  // The venue places it late: it is reached by its client id then.
  {
    std::lock_guard<std::mutex> lk(account->mu);
    OrderRequest late;
    late.market_id = "AAPL";
    late.size = 3.0;
    late.client_id = provisional;
    account->orders["late"] = Account::Held{late, 0.0, true};
  }
  rig->engine.cancel_by_id(provisional);
  EXPECT_EQ(state(rig->engine, provisional), std::make_pair(OrderStatus::Canceled, std::string("user requested")));
  EXPECT_TRUE(account->open_ids().empty());

  // Never placed: ended "unanswered" once the window has passed.
  account->answers.push_back(Answer::UnplacedUnknown);
  EXPECT_THROW(rig->buy("MSFT", 1.0), EngineError);
  const std::string second = rig->engine.open_orders().at(0).id;
  EXPECT_THROW(rig->engine.cancel_by_id(second), EngineError);
  rig->engine.set_unanswered_window(100ms);
  std::this_thread::sleep_for(150ms);
  rig->engine.cancel_all_exchanges();
  EXPECT_EQ(state(rig->engine, second), std::make_pair(OrderStatus::Canceled, std::string("unanswered")));
  EXPECT_TRUE(rig->engine.db_open_order_ids().empty());

  // An earlier run's row: counted from its journal time, with the retries' 15 s.
  account->answers.push_back(Answer::UnplacedUnknown);
  rig->engine.set_unanswered_window(std::nullopt);
  EXPECT_THROW(rig->buy("TSLA", 1.0), EngineError);
  const std::string third = rig->engine.open_orders().at(0).id;
  rig.reset();  // its release finds no order by the client id: the row stays
  rig.emplace(account, db, 0, 200ms);
  ASSERT_EQ(rig->engine.db_open_order_ids(), std::vector<std::string>{third});
  try {
    rig->engine.cancel_by_id(third);
    ADD_FAILURE() << "ended";
  } catch (const EngineError& e) {
    // 0.2 + 5 + 15 s from its journal time.
    const int wait = ask_again_in(e.what());
    EXPECT_TRUE(wait >= 19 && wait <= 21) << e.what();
  }
}

// A venue answering a submission with the id of an order it placed before (open): the
// first order stays as it was, the second is New under its provisional id, its outcome
// unknown; with a store both are listed open. So across a restart, against the journal's
// open row of that id.
TEST(VenueIds, AnIdAnotherOpenOrderHoldsLeavesTheSecondOutcomeUnknown) {
  TempDir tmp;
  const std::string db = tmp.file("ids.db");
  auto account = std::make_shared<Account>();
  account->ids = {"dup", "dup"};
  std::string provisional;
  {
    Rig rig(account, db);
    EXPECT_EQ(rig.buy("AAPL", 1.0), "dup");
    EXPECT_EQ(unknown_outcome(rig, "MSFT", 2.0),
              "exchange error: alpaca order outcome unknown: the venue answered with order id dup, which another "
              "open order holds");
    const std::optional<Order> first = rig.engine.get_order("dup");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->market_id, "AAPL");
    EXPECT_EQ(first->size, 1.0);
    EXPECT_EQ(first->status, OrderStatus::Submitted);
    for (const Order& o : rig.engine.open_orders())
      if (o.id != "dup") provisional = o.id;
    ASSERT_FALSE(provisional.empty());
    EXPECT_EQ(state(rig.engine, provisional).first, OrderStatus::New);
    EXPECT_EQ(rig.engine.status().open_orders, 2u);
    EXPECT_EQ(sorted(rig.engine.db_open_order_ids()), sorted({"dup", provisional}));
    account->down = true;  // the release cancels nothing: both rows stay open
  }
  account->down = false;
  Rig rig(account, db);
  account->ids = {"dup"};
  EXPECT_THROW(rig.buy("TSLA", 3.0), EngineError);
  EXPECT_EQ(rig.engine.db_open_order_ids().size(), 3u);
}

// A venue answering a submission with the id of an order of the engine that ended there
// (filled): that order stays as it was, in memory and in the journal, and the second is New
// under its provisional id, its outcome unknown.
TEST(VenueIds, AnIdAnEndedOrderHoldsLeavesTheSecondOutcomeUnknown) {
  TempDir tmp;
  const std::string db = tmp.file("ended.db");
  auto account = std::make_shared<Account>();
  account->ids = {"dup", "dup"};
  Rig rig(account, db);
  EXPECT_EQ(rig.buy("AAPL", 1.0), "dup");
  account->fill("dup", 1.0);
  rig.engine.poll_fills();
  ASSERT_EQ(state(rig.engine, "dup").first, OrderStatus::Filled);
  EXPECT_EQ(unknown_outcome(rig, "MSFT", 2.0, 0.4),
            "exchange error: alpaca order outcome unknown: the venue answered with order id dup, which an ended "
            "order of the engine holds");
  const std::optional<Order> first = rig.engine.get_order("dup");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::make_tuple(first->market_id, first->size, first->price, first->filled_size, first->status),
            std::make_tuple(std::string("AAPL"), 1.0, 0.5, 1.0, OrderStatus::Filled));
  const std::vector<Order> open = rig.engine.db_open_orders();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].market_id, "MSFT");
  EXPECT_EQ(open[0].status, OrderStatus::New);
  EXPECT_EQ(rig.engine.status().open_orders, 1u);
}

// Two submissions answered with one id at once: one order takes it, the other's outcome
// is unknown; neither replaces the other. 200 rounds.
TEST(VenueIds, TwoSubmissionsAnsweredWithOneIdAtOnce) {
  for (int round = 0; round < 200; ++round) {
    auto account = std::make_shared<Account>();
    account->ids = {"same", "same"};
    Rig rig(account);
    std::atomic<int> unknown{0};
    auto submit = [&](double size) {
      try {
        rig.buy("AAPL", size);
      } catch (const EngineError& e) {
        if (e.outcome_unknown) unknown.fetch_add(1);
      }
    };
    std::thread a(submit, 1.0), b(submit, 2.0);
    a.join();
    b.join();
    ASSERT_EQ(unknown.load(), 1) << "round " << round;
    ASSERT_EQ(rig.engine.open_orders().size(), 2u) << "round " << round;
    ASSERT_EQ(rig.engine.get_order("same")->status, OrderStatus::Submitted) << "round " << round;
  }
}

// Threads submit, poll, cancel one by one and cancel all while the venue fills orders and
// ends some on its own (telling the connector of some, not of others), and some polls fall
// short; 40 rounds with a fixed seed. Once every call has settled and a complete poll has
// run, the engine's open orders are exactly the venue's, and so is its journal.
TEST(VenueEnds, TheEnginesOpenOrdersAreTheVenues) {
  capture_log();
  std::mt19937_64 rng(74);
  std::map<std::string, int> reasons;  // the reasons orders ended Canceled with, over the rounds
  for (int round = 0; round < 40; ++round) {
    TempDir tmp;
    auto account = std::make_shared<Account>();
    Rig rig(account, round % 2 ? tmp.file("race.db") : std::string());
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, seed = rng()] {
        std::mt19937 local{uint32_t(seed)};
        for (int n = 0; n < 30; ++n) {
          try {
            rig.buy("m" + std::to_string(local() % 2), double(1 + local() % 4), 0.3 + 0.01 * double(local() % 20));
          } catch (const EngineError&) {  // a duplicate of the other thread's
          }
          std::this_thread::sleep_for(std::chrono::microseconds(local() % 300));
        }
      });
    }
    std::vector<std::thread> others;
    others.emplace_back([&, seed = rng()] {  // the venue
      std::mt19937 local{uint32_t(seed)};
      while (!done.load()) {
        const std::set<std::string> open = account->open_ids();
        if (!open.empty()) {
          auto it = open.begin();
          std::advance(it, local() % open.size());
          switch (local() % 4) {
            case 0: account->fill(*it, double(1 + local() % 2)); break;
            case 1: account->end(*it, true); break;
            case 2: account->end(*it, false); break;
            default: break;
          }
        }
        if (local() % 10 == 0) {
          std::lock_guard<std::mutex> lk(account->mu);
          account->short_polls = 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100 + local() % 400));
      }
    });
    others.emplace_back([&] {
      while (!done.load()) {
        rig.engine.poll_fills();
        std::this_thread::sleep_for(300us);
      }
    });
    others.emplace_back([&, seed = rng()] {  // one by one
      std::mt19937 local{uint32_t(seed)};
      while (!done.load()) {
        const std::vector<Order> open = rig.engine.open_orders();
        if (!open.empty()) {
          try {
            rig.engine.cancel_by_id(open[local() % open.size()].id);
          } catch (const EngineError&) {  // ended meanwhile; or a short poll
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + local() % 600));
      }
    });
    others.emplace_back([&, seed = rng()] {
      std::mt19937 local{uint32_t(seed)};
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + local() % 3000));
        if (local() % 2) rig.engine.cancel_all_exchanges();
        else rig.engine.cancel_market("m0");
      }
    });
    for (auto& t : threads) t.join();
    done.store(true);
    for (auto& t : others) t.join();
    {
      std::lock_guard<std::mutex> lk(account->mu);
      account->short_polls = 0;
      // What the venue ended without telling the connector, it tells now (an order
      // listing read by the next call that asks): the engine learns it by a cancel.
    }
    for (const std::string& id : rig.engine_open())
      if (!account->open_ids().count(id) && rig.engine.get_order(id)->is_open()) {  // an earlier cancel's poll may have ended it
        try {
          rig.engine.cancel_by_id(id);
        } catch (const EngineError& e) {
          const std::optional<Order> o = rig.engine.get_order(id);
          ADD_FAILURE() << "round " << round << ": " << e.what() << " " << (o ? o->repr() : std::string("?"));
        }
      }
    rig.engine.poll_fills();
    EXPECT_EQ(rig.engine_open(), account->open_ids()) << "round " << round;
    EXPECT_EQ(rig.engine.status().open_orders, account->open_ids().size()) << "round " << round;
    if (round % 2) {
      const std::vector<std::string> journal = rig.engine.db_open_order_ids();
      EXPECT_EQ(std::set<std::string>(journal.begin(), journal.end()), account->open_ids()) << "round " << round;
    }
    double filled = 0.0;
    {
      std::lock_guard<std::mutex> lk(account->mu);
      for (const auto& [id, h] : account->orders) filled += h.filled;
    }
    EXPECT_NEAR(rig.held("m0") + rig.held("m1"), filled, 1e-9) << "round " << round;
    for (const Order& o : rig.engine.orders().all_orders())
      if (o.status == OrderStatus::Canceled) ++reasons[o.status_reason.value_or("")];
    if (::testing::Test::HasFailure()) break;
  }
  // The rounds met each way an order ends: canceled by the engine, said ended by the venue,
  // found not open by a cancel.
  for (const char* reason : {"user requested", "cancel_all", "cancel_market", "expired at the venue", "not open at the venue"})
    EXPECT_GT(reasons[reason], 0) << reason;
  const std::string log = captured_log();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 3000);
}

// ---------------------------------------------------------------------------
// Orders whose answer never came, settled by a venue that looks them up

namespace {

// The one order of the engine whose outcome is unknown (New, provisional id).
Order unanswered_one(Rig& rig) {
  std::vector<Order> open;
  for (const Order& o : rig.engine.open_orders())
    if (o.status == OrderStatus::New) open.push_back(o);
  EXPECT_EQ(open.size(), 1u);
  return open.empty() ? Order{} : open[0];
}

// A submission whose outcome comes back unknown (`how`), of 5 AAPL at 0.5.
Order buy_unknown(Rig& rig, Answer how, double size = 5.0) {
  rig.account->answers.push_back(how);
  try {
    rig.buy("AAPL", size);
    ADD_FAILURE() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_TRUE(e.outcome_unknown) << e.what();
  }
  return unanswered_one(rig);
}

bool duplicate_refused(Rig& rig, double size = 5.0) {
  try {
    rig.buy("AAPL", size);
    return false;
  } catch (const EngineError& e) {
    return e.violation() && e.violation()->kind == RiskViolation::Kind::DuplicateOrder;
  }
}

// Runs each of `calls` on a thread of its own, all let go at once; returns once all ended.
void race(const std::vector<std::function<void()>>& calls) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (const auto& call : calls)
    threads.emplace_back([&go, &call] {
      while (!go.load()) std::this_thread::yield();
      call();
    });
  go.store(true);
  for (auto& t : threads) t.join();
}

// The venue id of the order the account holds under the client id `provisional`.
std::string venue_id_of(Account& a, const std::string& provisional) {
  std::lock_guard<std::mutex> lk(a.mu);
  for (const auto& [id, h] : a.orders)
    if (h.request.client_id == provisional) return id;
  return {};
}

}  // namespace

// A poll after the order's window finds it at its venue: it takes the venue's id (the
// engine's order, its journal row), and the fills the venue listed under that id before,
// booked then as an unknown order's, are its own, once: it fills from there. Before its
// window a poll asks nothing.
TEST(Settled, AFoundOrderTakesItsVenueIdAndItsFills) {
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted);
    TempDir tmp;
    const std::string db = tmp.file("found.db");
    auto account = std::make_shared<Account>();
    account->looks_up = true;
    std::optional<Rig> rig;
    rig.emplace(account, db);
    const Order sent = buy_unknown(*rig, Answer::PlacedUnknown);
    const std::string venue_id = venue_id_of(*account, sent.id);
    ASSERT_FALSE(venue_id.empty());
    account->fill(venue_id, 2.0);
    EXPECT_EQ(rig->engine.poll_fills(), 1u);  // booked as the fill of an order the engine does not hold
    EXPECT_EQ(account->lookups, 0);           // its window has not passed
    EXPECT_EQ(state(rig->engine, sent.id).first, OrderStatus::New);
    EXPECT_TRUE(duplicate_refused(*rig));
    if (restarted) {
      account->down = true;  // the release reaches nothing: the row stays New
      rig.reset();
      account->down = false;
      rig.emplace(account, db);
      rig->engine.recover_state();
      ASSERT_EQ(rig->engine.db_open_order_ids(), std::vector<std::string>{sent.id});
      EXPECT_TRUE(duplicate_refused(*rig));
    }
    rig->engine.set_unanswered_window(0ms);
    EXPECT_EQ(rig->engine.poll_fills(), 0u);
    EXPECT_EQ(rig->engine.db_open_order_ids(), std::vector<std::string>{venue_id});
    if (!restarted) {
      EXPECT_FALSE(rig->engine.get_order(sent.id).has_value());
      const std::optional<Order> found = rig->engine.get_order(venue_id);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->status, OrderStatus::PartiallyFilled);
      EXPECT_EQ(found->filled_size, 2.0);
      EXPECT_FALSE(found->status_reason.has_value());
    }
    EXPECT_EQ(rig->engine.risk().held_fingerprint_count(), 0u);
    // The rest fills: the order completes, and nothing is booked twice.
    account->fill(venue_id, 3.0);
    EXPECT_EQ(rig->engine.poll_fills(), 1u);
    if (!restarted) EXPECT_EQ(state(rig->engine, venue_id).first, OrderStatus::Filled);
    EXPECT_EQ(rig->held("AAPL"), 5.0);
    EXPECT_TRUE(rig->engine.db_open_order_ids().empty());
    EXPECT_TRUE(rig->engine_open().empty());
  }
}

// Not found once no request for it can arrive: never placed. It ends Rejected "not placed
// at the venue", its journal row too, and the identical order goes out again. A look-up
// that fails leaves it as it was.
TEST(Settled, AnOrderNeverPlacedEndsRejectedAndFreesItsFingerprint) {
  TempDir tmp;
  auto account = std::make_shared<Account>();
  account->looks_up = true;
  Rig rig(account, tmp.file("never.db"));
  const Order sent = buy_unknown(rig, Answer::UnplacedUnknown);
  rig.engine.set_unanswered_window(0ms);
  rig.engine.set_lookup_retry(0ms);  // asked again at the next poll
  account->down = true;
  rig.engine.poll_fills();
  EXPECT_EQ(account->lookups, 1);
  EXPECT_EQ(state(rig.engine, sent.id).first, OrderStatus::New);
  EXPECT_TRUE(duplicate_refused(rig));
  account->down = false;
  rig.engine.poll_fills();
  EXPECT_EQ(state(rig.engine, sent.id), std::make_pair(OrderStatus::Rejected, std::string("not placed at the venue")));
  EXPECT_TRUE(rig.engine.db_open_order_ids().empty());
  EXPECT_EQ(rig.engine.status().open_orders, 0u);
  EXPECT_EQ(rig.engine.risk().held_fingerprint_count(), 0u);
  EXPECT_NO_THROW(rig.buy("AAPL", 5.0));
  EXPECT_EQ(account->open_ids().size(), 1u);
  rig.engine.poll_fills();
  EXPECT_EQ(account->lookups, 2);  // settled: never asked again
}

// A cancel made before the order's window passed cannot end it (its venue may place it
// later; a cancel of the whole account answered before then missed it): it stays listed,
// wanted canceled, and once the venue placed it the next poll after its window finds it
// and cancels it, with that cancel's reason.
TEST(Settled, ACancelBeforeTheWindowReachesTheOrderOnceItLands) {
  enum class Op { All, Market, KillSwitch, One };
  for (bool whole : {false, true})
    for (Op op : {Op::All, Op::Market, Op::KillSwitch, Op::One}) {
      SCOPED_TRACE(std::to_string(int(op)) + (whole ? " whole" : ""));
      auto account = std::make_shared<Account>();
      account->looks_up = true;
      account->whole = whole;
      Rig rig(account);
      const Order sent = buy_unknown(rig, Answer::UnplacedUnknown);
      switch (op) {
        case Op::All: rig.engine.cancel_all_exchanges(); break;
        case Op::Market: rig.engine.cancel_market("AAPL"); break;
        case Op::KillSwitch: rig.engine.activate_kill_switch("halt"); break;
        case Op::One: {
          try {
            rig.engine.cancel_by_id(sent.id);
            ADD_FAILURE() << "ended";
          } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find("ask again in 35 s"), std::string::npos) << e.what();
          }
          break;
        }
      }
      EXPECT_EQ(state(rig.engine, sent.id).first, OrderStatus::New);
      if (op == Op::KillSwitch) rig.engine.deactivate_kill_switch();
      EXPECT_TRUE(duplicate_refused(rig));
      account->place_late("late", sent);
      rig.engine.poll_fills();  // still within its window: nothing asked
      EXPECT_EQ(account->open_ids(), std::set<std::string>{"late"});
      rig.engine.set_unanswered_window(0ms);
      rig.engine.poll_fills();
      EXPECT_TRUE(account->open_ids().empty());
      const char* reason = op == Op::Market ? "cancel_market" : op == Op::One ? "user requested" : "cancel_all";
      EXPECT_EQ(state(rig.engine, "late"), std::make_pair(OrderStatus::Canceled, std::string(reason)));
      EXPECT_FALSE(rig.engine.get_order(sent.id).has_value());
      EXPECT_TRUE(rig.engine_open().empty());
      EXPECT_EQ(rig.engine.risk().held_fingerprint_count(), 0u);
    }
}

// A cancel that wants the order while a look-up that does not is on its way (another
// thread's poll): the look-up finds it open, and it is canceled there with that cancel's
// reason, not left resting.
TEST(Settled, ACancelDuringAnotherLookUpIsNotLost) {
  auto account = std::make_shared<Account>();
  account->looks_up = true;
  Rig rig(account);
  const Order sent = buy_unknown(rig, Answer::PlacedUnknown);
  rig.engine.set_unanswered_window(0ms);
  account->before_lookup = [&] {
    // The cancel reaches nothing itself: its venue is down meanwhile.
    account->down = true;
    rig.engine.cancel_market("AAPL");
    account->down = false;
  };
  rig.engine.poll_fills();
  EXPECT_TRUE(account->open_ids().empty());
  EXPECT_EQ(state(rig.engine, venue_id_of(*account, sent.id)),
            std::make_pair(OrderStatus::Canceled, std::string("cancel_market")));
}

// The same cancels once the window has passed: the order is looked up and canceled by its
// venue id at once; one never placed ends Rejected; one found ended there ends as its fills
// leave it. A venue without a look-up whose cancel reached the whole account ends it then
// (and not before: a cancel of the account answered before it could land missed it).
TEST(Settled, CancelsAfterTheWindowSettleTheOrder) {
  enum class Fate { Rests, NeverPlaced, FilledThere };
  for (Fate fate : {Fate::Rests, Fate::NeverPlaced, Fate::FilledThere}) {
    SCOPED_TRACE(int(fate));
    auto account = std::make_shared<Account>();
    account->looks_up = true;
    Rig rig(account);
    const Order sent = buy_unknown(rig, fate == Fate::NeverPlaced ? Answer::UnplacedUnknown : Answer::PlacedUnknown);
    const std::string venue_id = venue_id_of(*account, sent.id);
    if (fate == Fate::FilledThere) account->fill(venue_id, 5.0);
    rig.engine.set_unanswered_window(0ms);
    EXPECT_EQ(rig.engine.cancel_all_exchanges(), fate == Fate::Rests ? 1u : 0u);
    switch (fate) {
      case Fate::Rests:
        EXPECT_EQ(state(rig.engine, venue_id), std::make_pair(OrderStatus::Canceled, std::string("cancel_all")));
        break;
      case Fate::NeverPlaced:
        EXPECT_EQ(state(rig.engine, sent.id), std::make_pair(OrderStatus::Rejected, std::string("not placed at the venue")));
        break;
      case Fate::FilledThere:
        EXPECT_EQ(state(rig.engine, venue_id).first, OrderStatus::Filled);
        EXPECT_EQ(rig.held("AAPL"), 5.0);
        break;
    }
    EXPECT_TRUE(rig.engine_open().empty());
    EXPECT_TRUE(account->open_ids().empty());
  }
  // No look-up, a cancel of the whole account: before the window it ends nothing.
  auto account = std::make_shared<Account>();
  account->whole = true;
  account->reach = UnansweredReach::Account;
  Rig rig(account);
  const Order sent = buy_unknown(rig, Answer::UnplacedUnknown);
  rig.engine.cancel_all_exchanges();
  EXPECT_EQ(state(rig.engine, sent.id).first, OrderStatus::New);
  account->place_late("late", sent);
  rig.engine.set_unanswered_window(0ms);
  rig.engine.cancel_all_exchanges();
  EXPECT_TRUE(account->open_ids().empty());
  EXPECT_EQ(state(rig.engine, sent.id), std::make_pair(OrderStatus::Canceled, std::string("cancel_all")));
}

// The release cannot wait for an order's window: one found is canceled, one not found yet
// keeps its journal row New (an ERROR names it), and the next engine on the store settles
// it once its window has passed.
TEST(Settled, TheReleaseLeavesAnOrderItCannotSettleToTheNextEngine) {
  TempDir tmp;
  const std::string db = tmp.file("release.db");
  auto account = std::make_shared<Account>();
  account->looks_up = true;
  capture_log();
  Order late, found;
  {
    Rig rig(account, db);
    late = buy_unknown(rig, Answer::UnplacedUnknown);
    rig.account->answers.push_back(Answer::PlacedUnknown);
    EXPECT_THROW(rig.buy("MSFT", 1.0), EngineError);
    for (const Order& o : rig.engine.open_orders())
      if (o.market_id == "MSFT") found = o;
  }
  const std::string log = captured_log();
  const auto at = log.find("orders whose venue never answered may still land at their venue after the release");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(late.id), std::string::npos) << line;
  EXPECT_EQ(line.find(found.id), std::string::npos) << line;
  EXPECT_TRUE(account->open_ids().empty());  // the one found was canceled
  account->place_late("late", late);
  Rig rig(account, db);
  EXPECT_EQ(rig.engine.db_open_order_ids(), std::vector<std::string>{late.id});
  rig.engine.set_unanswered_window(0ms);
  rig.engine.recover_state();
  EXPECT_EQ(rig.engine.db_open_order_ids(), std::vector<std::string>{"late"});
  rig.engine.cancel_by_id("late");
  EXPECT_TRUE(account->open_ids().empty());
  EXPECT_TRUE(rig.engine.db_open_order_ids().empty());
}

// Look-ups by polls, cancels of every order and cancels by the provisional id race while
// the venue fills the order: whatever wins, the order is settled once, takes its venue
// id, and the engine ends as the venue: nothing open on either side, each fill booked once.
TEST(Settled, RacingLookUpsSettleTheOrderOnce) {
  std::mt19937 rng(84);
  for (int round = 0; round < 150; ++round) {
    auto account = std::make_shared<Account>();
    account->looks_up = true;
    Rig rig(account);
    rig.engine.set_unanswered_window(0ms);
    const Order sent = buy_unknown(rig, Answer::PlacedUnknown);
    const std::string venue_id = venue_id_of(*account, sent.id);
    const int which = int(rng() % 3);
    const double part = double(1 + rng() % 4);
    race({[&] { rig.engine.poll_fills(); },
          [&] {
            if (which == 0) rig.engine.cancel_all_exchanges();
            else if (which == 1) rig.engine.cancel_market("AAPL");
            else rig.engine.poll_fills();
          },
          [&] {
            try {
              rig.engine.cancel_by_id(sent.id);
            } catch (const EngineError&) {  // settled by another thread first: no such provisional id at the venue
            }
          },
          [&] { account->fill(venue_id, part); }});
    rig.engine.poll_fills();
    for (const std::string& id : rig.engine_open()) rig.engine.cancel_by_id(id);
    rig.engine.poll_fills();
    double filled = 0.0;
    {
      std::lock_guard<std::mutex> lk(account->mu);
      filled = account->orders.at(venue_id).filled;
    }
    ASSERT_TRUE(account->open_ids().empty()) << "round " << round;
    ASSERT_TRUE(rig.engine_open().empty()) << "round " << round;
    ASSERT_EQ(rig.held("AAPL"), filled) << "round " << round;
    const std::optional<Order> o = rig.engine.get_order(venue_id);
    ASSERT_TRUE(o.has_value()) << "round " << round;
    ASSERT_EQ(o->filled_size, filled) << "round " << round;
    ASSERT_FALSE(rig.engine.get_order(sent.id).has_value()) << "round " << round;
    ASSERT_EQ(rig.engine.status().open_orders, 0u) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// One venue id names one order

namespace {

// The lines of `log` that hold `text` at level `level`.
int lines_with(const std::string& log, const std::string& text, const std::string& level) {
  int n = 0;
  size_t at = 0;
  while ((at = log.find(text, at)) != std::string::npos) {
    const size_t begin = log.rfind('\n', at);
    const std::string head = log.substr(begin == std::string::npos ? 0 : begin, at - (begin == std::string::npos ? 0 : begin));
    if (head.find(level) != std::string::npos) ++n;
    at += text.size();
  }
  return n;
}

// The journal's open orders, by id.
std::map<std::string, Order> journal_open(Engine& e) {
  std::map<std::string, Order> out;
  for (Order& o : e.db_open_orders()) out.emplace(o.id, std::move(o));
  return out;
}

}  // namespace

// A look-up of an order whose answer never came that names the id of another order the
// engine holds (open, filled, or an earlier run's row of the journal): the venue has not
// said which order it placed. The other order stays as it was, in memory and in the
// journal, no cancel reaches it (cancel() of the unknown order raises and sends none),
// the unknown orders stay New under their provisional ids, and the conflict is logged at
// error once per order, not at every poll.
TEST(VenueIds, ALookUpNamingAnotherOrdersIdLeavesBothAsTheyWere) {
  enum class Other { Open, Filled, EarlierRunsOpen, EarlierRunsFilled };
  for (Other other : {Other::Open, Other::Filled, Other::EarlierRunsOpen, Other::EarlierRunsFilled})
    for (int unknown : {1, 3}) {
      SCOPED_TRACE(std::to_string(int(other)) + " x" + std::to_string(unknown));
      TempDir tmp;
      const std::string db = tmp.file("ids.db");
      auto account = std::make_shared<Account>();
      account->looks_up = true;
      const bool filled = other == Other::Filled || other == Other::EarlierRunsFilled;
      const bool earlier = other == Other::EarlierRunsOpen || other == Other::EarlierRunsFilled;
      std::optional<Rig> rig;
      rig.emplace(account, db);
      ASSERT_EQ(rig->buy("AAPL", 5.0, 0.5), "v1");
      if (filled) {
        account->fill("v1", 5.0);
        rig->engine.poll_fills();
      }
      if (earlier) {
        account->down = true;  // its release cancels nothing: the journal keeps v1 as it stood
        rig.reset();
        account->down = false;
        rig.emplace(account, db);
        rig->engine.recover_state();
      }
      const std::optional<Order> before = rig->engine.get_order("v1");
      std::vector<std::string> provisional;
      for (int i = 0; i < unknown; ++i) {
        rig->account->answers.push_back(Answer::UnplacedUnknown);
        EXPECT_THROW(rig->buy("MSFT", 3.0 + i, 0.4), EngineError);
      }
      for (const Order& o : rig->engine.open_orders())
        if (o.status == OrderStatus::New) provisional.push_back(o.id);
      ASSERT_EQ(provisional.size(), size_t(unknown));
      for (const std::string& id : provisional) account->named_as[id] = "v1";
      rig->engine.set_unanswered_window(0ms);
      rig->engine.set_lookup_retry(0ms);  // asked at every poll
      capture_log();
      for (int poll = 0; poll < 3; ++poll) rig->engine.poll_fills();
      for (const std::string& id : provisional) {
        try {
          rig->engine.cancel_by_id(id);
          ADD_FAILURE() << "canceled " << id;
        } catch (const EngineError& e) {
          EXPECT_NE(std::string(e.what()).find("answered its look-up with order id v1, which another order of the "
                                               "engine holds: nothing was canceled"),
                    std::string::npos)
              << e.what();
        }
      }
      const std::string log = captured_log();
      EXPECT_EQ(account->lookups, 4 * unknown);
      EXPECT_EQ(account->cancels["v1"], 0);
      EXPECT_EQ(account->open_ids().count("v1"), filled ? 0u : 1u);
      EXPECT_EQ(lines_with(log, "found under the id of another order the engine holds", "ERROR"), unknown) << log;
      // The other order as it was: in memory (this run's), and in the journal.
      const std::optional<Order> after = rig->engine.get_order("v1");
      ASSERT_EQ(after.has_value(), before.has_value());
      if (after) {
        EXPECT_EQ(after->status, filled ? OrderStatus::Filled : OrderStatus::Submitted);
        EXPECT_EQ(after->filled_size, filled ? 5.0 : 0.0);
        EXPECT_EQ(after->price, 0.5);
        EXPECT_EQ(after->market_id, "AAPL");
      }
      for (int round = 0; round < 2; ++round) {
        std::map<std::string, Order> open = journal_open(rig->engine);
        EXPECT_EQ(open.count("v1"), filled ? 0u : 1u);
        if (!filled) {
          EXPECT_EQ(open.at("v1").market_id, "AAPL");
          EXPECT_EQ(open.at("v1").size, 5.0);
        }
        for (const std::string& id : provisional) {
          ASSERT_EQ(open.count(id), 1u) << id;
          EXPECT_EQ(open.at(id).status, OrderStatus::New);
          EXPECT_TRUE(rig->engine.unanswered_order(id).has_value()) << id;
        }
        EXPECT_EQ(open.size(), provisional.size() + (filled ? 0 : 1));
        if (round == 0) {  // and after a restart
          account->down = true;
          rig.reset();
          account->down = false;
          rig.emplace(account, db);
        }
      }
    }
}

// A venue that names its orders by the client id they were sent with: the order found
// under its own provisional id is itself, found (no conflict, nothing logged at error),
// and it goes on under that id until its fills end it.
TEST(VenueIds, AnOrderFoundUnderItsOwnClientIdIsItself) {
  TempDir tmp;
  auto account = std::make_shared<Account>();
  account->looks_up = true;
  Rig rig(account, tmp.file("own.db"));
  const Order sent = buy_unknown(rig, Answer::UnplacedUnknown);
  account->place_late(sent.id, sent);
  account->named_as[sent.id] = sent.id;
  rig.engine.set_unanswered_window(0ms);
  capture_log();
  rig.engine.poll_fills();
  EXPECT_EQ(state(rig.engine, sent.id).first, OrderStatus::Submitted);
  EXPECT_EQ(rig.engine.db_open_order_ids(), std::vector<std::string>{sent.id});
  EXPECT_EQ(journal_open(rig.engine).at(sent.id).status, OrderStatus::Submitted);
  account->fill(sent.id, 5.0);
  rig.engine.poll_fills();
  rig.engine.poll_fills();
  const std::string log = captured_log();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(account->lookups, 1);
  EXPECT_EQ(state(rig.engine, sent.id).first, OrderStatus::Filled);
  EXPECT_EQ(rig.held("AAPL"), 5.0);
  EXPECT_TRUE(rig.engine.db_open_order_ids().empty());
}

// The venue names the order it found by an id no request of the engine can name (a
// path, a control character, a megabyte): open there, it stays listed (a cancel of it by
// id cannot be sent; cancel() says why); once its venue ends it (a cancel of the whole
// account, a fill, its own end), the next look-up ends it as the venue says, with what
// the venue says it filled, in memory and in the journal.
TEST(UnknownOutcome, AnOrderFoundUnderAnUnusableIdEndsAsItsVenueSays) {
  enum class Fate { CanceledByCancelAll, Filled, PartlyFilledThenEnded };
  const std::string huge(1 << 20, 'x');
  for (const std::string& bad : {std::string("../positions?x=1"), std::string("a\0b", 3), huge})
    for (Fate fate : {Fate::CanceledByCancelAll, Fate::Filled, Fate::PartlyFilledThenEnded}) {
      SCOPED_TRACE(std::to_string(int(fate)) + " " + std::to_string(bad.size()));
      TempDir tmp;
      const std::string db = tmp.file("unusable.db");
      auto account = std::make_shared<Account>();
      account->looks_up = true;
      account->whole = true;
      std::optional<Rig> held_rig;
      held_rig.emplace(account, db);
      Rig& rig = *held_rig;
      const Order sent = buy_unknown(rig, Answer::UnplacedUnknown);
      account->place_late(bad, sent);
      account->named_as[sent.id] = bad;
      rig.engine.set_unanswered_window(0ms);
      rig.engine.set_lookup_retry(0ms);
      capture_log();
      rig.engine.poll_fills();
      EXPECT_EQ(state(rig.engine, sent.id).first, OrderStatus::New);
      try {
        rig.engine.cancel_by_id(sent.id);
        ADD_FAILURE() << "canceled";
      } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("holds it open under an id the engine cannot use"), std::string::npos)
            << e.what();
      }
      EXPECT_EQ(account->cancels.count(bad), 0u);
      double filled = 0.0;
      switch (fate) {
        case Fate::CanceledByCancelAll:
          rig.engine.cancel_all_exchanges();  // the venue cancels every order of the account
          EXPECT_TRUE(account->open_ids().empty());
          break;
        case Fate::Filled:
          filled = account->fill(bad, 5.0);
          break;
        case Fate::PartlyFilledThenEnded:
          filled = account->fill(bad, 2.0);
          account->end(bad, false);
          break;
      }
      rig.engine.poll_fills();
      const std::string log = captured_log();
      EXPECT_EQ(lines_with(log, "found open under an id the engine cannot use", "WARN"), 1) << log.substr(0, 2000);
      const std::optional<Order> o = rig.engine.get_order(sent.id);
      ASSERT_TRUE(o.has_value());
      if (fate == Fate::Filled) {
        EXPECT_EQ(o->status, OrderStatus::Filled);
      } else {
        EXPECT_EQ(o->status, OrderStatus::Canceled);
        EXPECT_EQ(o->status_reason.value_or(""), "canceled at the venue");
      }
      EXPECT_EQ(o->filled_size, filled);
      EXPECT_EQ(rig.held("AAPL"), filled);  // its fills, booked once, under the venue's id
      EXPECT_TRUE(rig.engine.db_open_order_ids().empty());
      EXPECT_TRUE(rig.engine_open().empty());
      EXPECT_EQ(rig.engine.risk().held_fingerprint_count(), 0u);
      held_rig.reset();
      Engine restarted(config(db));
      EXPECT_TRUE(restarted.db_open_order_ids().empty());
    }
}

// A look-up that cannot say is made again by poll_fills only after a wait: 5 s, doubling
// with each such look-up in a row, at most 60 s. A cancel asks at once whatever the wait.
TEST(Settled, ALookUpThatCannotSayIsAskedAgainAfterAWait) {
  auto account = std::make_shared<Account>();
  account->looks_up = true;
  Rig rig(account);
  const std::vector<int64_t> waits = {5000, 10000, 20000, 40000, 60000, 60000, 60000};
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(rig.engine.lookup_retry_wait(uint32_t(i + 1)).count(), waits[i]);
  EXPECT_EQ(rig.engine.lookup_retry_wait(1000).count(), 60000);
  rig.engine.set_lookup_retry(100ms);
  EXPECT_EQ(rig.engine.lookup_retry_wait(3).count(), 400);
  EXPECT_EQ(rig.engine.lookup_retry_wait(9).count(), 1200);

  const Order sent = buy_unknown(rig, Answer::PlacedUnknown);
  rig.engine.set_unanswered_window(0ms);
  rig.engine.set_lookup_retry(3600000ms);
  account->lookups_down = true;
  for (int poll = 0; poll < 4; ++poll) rig.engine.poll_fills();
  EXPECT_EQ(account->lookups, 1);  // asked once, then waits
  EXPECT_THROW(rig.engine.cancel_by_id(sent.id), EngineError);
  EXPECT_EQ(account->lookups, 2);  // a cancel asks at once
  rig.engine.cancel_all_exchanges();
  EXPECT_EQ(account->lookups, 3);
  EXPECT_EQ(state(rig.engine, sent.id).first, OrderStatus::New);
  account->lookups_down = false;
  rig.engine.poll_fills();
  EXPECT_EQ(account->lookups, 3);
  rig.engine.set_lookup_retry(0ms);  // its wait is over
  rig.engine.poll_fills();
  EXPECT_EQ(account->lookups, 4);
  EXPECT_FALSE(rig.engine.get_order(sent.id).has_value());
  EXPECT_TRUE(rig.engine_open().empty());  // found, canceled as the cancel-all wanted
}

// Two venues: the look-ups of the first hang, the second fills an order. poll_fills books
// the second venue's fill while the first venue's look-up still hangs.
TEST(Settled, OneVenuesLookUpsNeverHoldUpAnothersFills) {
  auto hanging = std::make_shared<Account>();
  hanging->looks_up = true;
  auto other = std::make_shared<Account>();
  other->venue = "ibkr";
  Rig rig(hanging);
  rig.engine.attach_connector(ExchangeBackend::Kind::Ibkr, std::make_unique<AccountVenue>(other));
  const Order sent = buy_unknown(rig, Answer::PlacedUnknown);
  OrderRequest r;
  r.market_id = "KO";
  r.side = Side::Long;
  r.order_side = OrderSide::Buy;
  r.size = 2.0;
  r.price = 0.6;
  const std::string ko = rig.engine.submit_order(r, std::string("ibkr"));
  other->fill(ko, 2.0);
  rig.engine.set_unanswered_window(0ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  hanging->during_lookup = [&, released] {
    asked = true;
    released.wait();
  };
  std::thread poller([&] { rig.engine.poll_fills(); });
  bool booked = false;
  for (int i = 0; i < 1000 && !booked; ++i) {
    std::this_thread::sleep_for(10ms);
    const std::optional<Order> o = rig.engine.get_order("ibkr", ko);
    booked = o && o->status == OrderStatus::Filled;
  }
  const bool still_hanging = asked.load() && state(rig.engine, sent.id).first == OrderStatus::New;
  release.set_value();
  poller.join();
  EXPECT_TRUE(booked);
  EXPECT_TRUE(still_hanging);
  double ko_held = 0.0;
  for (const Position& p : rig.engine.positions_list())
    if (p.market_id == "KO") ko_held += p.size;
  EXPECT_EQ(ko_held, 2.0);
  EXPECT_FALSE(rig.engine.get_order(sent.id).has_value());  // found once released
}

// A cancel of every order whose look-up of an order of unknown outcome fails ends nothing
// of it, whatever the venue's cancel reached: the venue may have placed and filled it.
// Its row stays New (in the running engine, and across the release for the next engine),
// and the look-up that settles it later books it as the venue holds it.
TEST(Settled, ACancelWhoseLookUpFailsLeavesTheRowNew) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release);
    TempDir tmp;
    const std::string db = tmp.file("new.db");
    auto account = std::make_shared<Account>();
    account->looks_up = true;
    account->whole = true;
    std::optional<Rig> rig;
    rig.emplace(account, db);
    const Order sent = buy_unknown(*rig, Answer::PlacedUnknown);
    const std::string venue_id = venue_id_of(*account, sent.id);
    account->fill(venue_id, 5.0);
    rig->engine.set_unanswered_window(0ms);
    account->lookups_down = true;
    if (release) {
      rig.reset();
      rig.emplace(account, db);
      rig->engine.set_unanswered_window(0ms);
      rig->engine.set_lookup_retry(0ms);
      rig->engine.recover_state();  // its look-up fails too
    } else {
      rig->engine.cancel_all_exchanges();
      EXPECT_EQ(state(rig->engine, sent.id).first, OrderStatus::New);
    }
    std::map<std::string, Order> open = journal_open(rig->engine);
    ASSERT_EQ(open.count(sent.id), 1u);
    EXPECT_EQ(open.at(sent.id).status, OrderStatus::New);
    EXPECT_EQ(open.at(sent.id).filled_size, 0.0);
    account->lookups_down = false;
    rig->engine.set_lookup_retry(0ms);
    rig->engine.poll_fills();
    EXPECT_TRUE(rig->engine.db_open_order_ids().empty());
    EXPECT_EQ(rig->held("AAPL"), 5.0);
    if (!release) EXPECT_EQ(state(rig->engine, venue_id).first, OrderStatus::Filled);
  }
}

// A look-up settles an order of unknown outcome (found open, re-keyed under its venue id)
// inside a call whose journal rows are written at its end; meanwhile another thread books
// the order's fills, which end it (Filled), and their rows are written first. The late
// "found" row, of an open status, is not written after the end: the journal lists nothing
// open, then and after a restart.
TEST(Settled, AnOrdersJournalRowsNeverGoBackFromAnEnd) {
  TempDir tmp;
  const std::string db = tmp.file("rows.db");
  auto account = std::make_shared<Account>();
  account->looks_up = true;
  std::optional<Rig> rig;
  rig.emplace(account, db);
  rig->engine.set_unanswered_window(0ms);
  const Order sent = buy_unknown(*rig, Answer::PlacedUnknown);
  const std::string venue_id = venue_id_of(*account, sent.id);
  {
    Engine::JournalCall call(rig->engine);
    rig->engine.recover_state();  // found open: re-keyed, its row waits for the call's end
    ASSERT_EQ(state(rig->engine, venue_id).first, OrderStatus::Submitted);
    std::thread([&] {
      account->fill(venue_id, 5.0);
      rig->engine.poll_fills();
    }).join();
    ASSERT_EQ(state(rig->engine, venue_id).first, OrderStatus::Filled);
  }
  EXPECT_TRUE(rig->engine.db_open_order_ids().empty());
  EXPECT_EQ(rig->held("AAPL"), 5.0);
  rig.reset();
  Engine restarted(config(db));
  EXPECT_TRUE(restarted.db_open_order_ids().empty());
}

// Polls, cancels of every order (or of the market) and the venue's fill of an order of
// unknown outcome race: whatever wins, the engine ends as the venue holds the order, and
// the journal lists nothing open (no open row after the order's end). 60 rounds.
TEST(Settled, RacingSettlementsLeaveTheJournalAsTheVenue) {
  std::mt19937 rng(89);
  for (int round = 0; round < 60; ++round) {
    TempDir tmp;
    const std::string db = tmp.file("race.db");
    auto account = std::make_shared<Account>();
    account->looks_up = true;
    account->whole = round % 2 == 0;
    std::optional<Rig> rig;
    rig.emplace(account, db);
    rig->engine.set_unanswered_window(0ms);
    rig->engine.set_lookup_retry(0ms);
    const Order sent = buy_unknown(*rig, Answer::PlacedUnknown);
    const std::string venue_id = venue_id_of(*account, sent.id);
    const uint32_t which = rng() % 3;
    race({[&] { rig->engine.poll_fills(); },
          [&] {
            if (which == 0) rig->engine.cancel_all_exchanges();
            else if (which == 1) rig->engine.cancel_market("AAPL");
            else rig->engine.poll_fills();
          },
          [&] {
            account->fill(venue_id, 5.0);
            rig->engine.poll_fills();
          }});
    rig->engine.poll_fills();
    for (const std::string& id : rig->engine_open()) rig->engine.cancel_by_id(id);
    rig->engine.poll_fills();
    double filled = 0.0;
    {
      std::lock_guard<std::mutex> lk(account->mu);
      filled = account->orders.at(venue_id).filled;
    }
    ASSERT_TRUE(account->open_ids().empty()) << "round " << round;
    ASSERT_EQ(rig->held("AAPL"), filled) << "round " << round;
    ASSERT_EQ(state(rig->engine, venue_id).first, filled == 5.0 ? OrderStatus::Filled : OrderStatus::Canceled)
        << "round " << round;
    ASSERT_TRUE(rig->engine.db_open_order_ids().empty()) << "round " << round;
    rig.reset();
    Engine restarted(config(db));
    ASSERT_TRUE(restarted.db_open_order_ids().empty()) << "round " << round;
  }
}

// Two threads settle an order whose look-up names another open order's id while a cancel
// of the unknown order runs: the other order is never canceled nor changed, the unknown
// one stays New, and the conflict is logged at error once. 60 rounds.
TEST(VenueIds, RacingLookUpsNamingAnotherOrderChangeNothing) {
  capture_log();
  for (int round = 0; round < 60; ++round) {
    auto account = std::make_shared<Account>();
    account->looks_up = true;
    Rig rig(account);
    ASSERT_EQ(rig.buy("AAPL", 5.0, 0.5), "v1");
    const Order sent = buy_unknown(rig, Answer::UnplacedUnknown, 3.0);
    account->named_as[sent.id] = "v1";
    rig.engine.set_unanswered_window(0ms);
    rig.engine.set_lookup_retry(0ms);
    race({[&] { rig.engine.poll_fills(); }, [&] { rig.engine.poll_fills(); },
          [&] { EXPECT_THROW(rig.engine.cancel_by_id(sent.id), EngineError); }});
    ASSERT_EQ(account->cancels["v1"], 0) << "round " << round;
    ASSERT_EQ(account->open_ids(), std::set<std::string>{"v1"}) << "round " << round;
    ASSERT_EQ(state(rig.engine, "v1").first, OrderStatus::Submitted) << "round " << round;
    ASSERT_EQ(rig.engine.get_order("v1")->size, 5.0) << "round " << round;
    ASSERT_EQ(state(rig.engine, sent.id).first, OrderStatus::New) << "round " << round;
  }
  const std::string log = captured_log();
  EXPECT_EQ(lines_with(log, "found under the id of another order the engine holds", "ERROR"), 60);
}
