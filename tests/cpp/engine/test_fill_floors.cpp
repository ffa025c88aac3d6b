// What a venue states its orders filled (its answer to an order, a cancel's reduced size,
// a look-up, a listing of an ended order) ahead of its fill listing is a floor on what the
// order has filled: the order's end waits until the engine has booked that much (or the
// wait has passed, logged at error), exits and amendments size from the larger of it and
// what is booked, and the fills themselves are booked once, as they are listed. Against an
// in-memory venue registered as a live connector whose fill listing lags behind its book.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/fill_floors.h"
#include "log_capture.h"
#include "loose_limits.h"

using namespace vt;
using namespace std::chrono_literals;
using vt::test_support::capture_log;
using vt::test_support::captured_log;

// ---------------------------------------------------------------------------
// The table

TEST(FillFloors, AFloorOnlyRisesAndAnEndStaysSaid) {
  FillFloors floors;
  const auto t0 = FillFloors::Clock::now();
  floors.state("kalshi", "o1", 0.0, true, t0);  // a count of nothing makes no floor
  floors.state("kalshi", "o2", std::nan(""), true, t0);
  EXPECT_TRUE(floors.empty());
  floors.state("kalshi", "o1", 3.0, false, t0);
  floors.state("kalshi", "o1", 2.0, true, t0 + 1s);  // lower: the floor stays; the end is said
  ASSERT_TRUE(floors.get("kalshi", "o1"));
  EXPECT_EQ(floors.get("kalshi", "o1")->filled, 3.0);
  EXPECT_TRUE(floors.get("kalshi", "o1")->ended);
  floors.state("kalshi", "o1", 5.0, false, t0 + 2s);
  EXPECT_EQ(floors.get("kalshi", "o1")->filled, 5.0);
  EXPECT_TRUE(floors.get("kalshi", "o1")->ended);
  EXPECT_EQ(floors.get("kalshi", "o1")->since, t0);  // the wait runs from the first statement
  // Another venue's order of the same id is another order.
  EXPECT_FALSE(floors.get("alpaca", "o1"));
  EXPECT_EQ(floors.of_exchange("alpaca").size(), 0u);
  EXPECT_EQ(floors.of_exchange("kalshi").size(), 1u);
}

TEST(FillFloors, WhatAFloorHoldsBeyondWhatIsBooked) {
  struct Case {
    double stated;
    double booked;
    double beyond;
  };
  // Fill sizes read from decimal texts add up to the stated count within a rounding.
  const Case cases[] = {{3.0, 0.0, 3.0}, {3.0, 1.0, 2.0}, {3.0, 3.0, 0.0}, {3.0, 4.0, 0.0},
                        {0.3, 0.1 + 0.2, 0.0}, {0.3, 0.29, 0.3 - 0.29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stated);
    SCOPED_TRACE(c.booked);
    FillFloors floors(10s);
    const auto t0 = FillFloors::Clock::now();
    floors.state("ibkr", "7", c.stated, true, t0);
    EXPECT_DOUBLE_EQ(FillFloors::beyond(floors.get("ibkr", "7"), c.booked), c.beyond);
    EXPECT_EQ(floors.holds("ibkr", "7", c.booked, t0), c.beyond > 0.0);
    EXPECT_FALSE(floors.holds("ibkr", "7", c.booked, t0 + 10s));  // the wait has passed
  }
  EXPECT_EQ(FillFloors::beyond(std::nullopt, 0.0), 0.0);
}

TEST(FillFloors, ASweepDropsWhatIsBookedAndReturnsWhatTheWaitCutShort) {
  FillFloors floors(5s);
  const auto t0 = FillFloors::Clock::now();
  floors.state("alpaca", "booked", 2.0, true, t0);
  floors.state("alpaca", "waiting", 2.0, true, t0 + 3s);
  floors.state("alpaca", "late", 4.0, false, t0);
  floors.state("ibkr", "late", 4.0, false, t0);
  const std::map<std::string, double> booked{{"booked", 2.0}, {"waiting", 1.0}, {"late", 1.0}};
  auto of = [&](const std::string& id) { return booked.at(id); };
  std::vector<FillFloors::Floor> cut = floors.sweep("alpaca", of, t0 + 1s);
  EXPECT_TRUE(cut.empty());
  EXPECT_FALSE(floors.get("alpaca", "booked"));
  EXPECT_TRUE(floors.get("alpaca", "late"));
  cut = floors.sweep("alpaca", of, t0 + 5s);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].order_id, "late");
  EXPECT_EQ(cut[0].filled, 4.0);
  EXPECT_TRUE(floors.get("alpaca", "waiting"));  // its own wait runs on
  EXPECT_TRUE(floors.get("ibkr", "late"));       // another venue's is swept with its own fills
  EXPECT_TRUE(floors.sweep("alpaca", of, t0 + 8s).size() == 1u);
  EXPECT_FALSE(floors.get("alpaca", "waiting"));
}

TEST(FillFloors, ADoubtCountsTheWholeOrderUntilAnsweredBookedOrListedPastTheWait) {
  FillFloors floors(5s);
  const auto t0 = FillFloors::Clock::now();
  floors.doubt("alpaca", "d", 10.0, t0);
  EXPECT_EQ(floors.doubted("alpaca"), std::vector<std::string>{"d"});
  EXPECT_TRUE(floors.doubted("ibkr").empty());
  EXPECT_EQ(FillFloors::beyond(floors.get("alpaca", "d"), 0.0), 10.0);
  EXPECT_EQ(FillFloors::beyond(floors.get("alpaca", "d"), 6.0), 4.0);
  EXPECT_FALSE(floors.holds("alpaca", "d", 0.0, t0));  // it holds no end back
  floors.state("alpaca", "d", 6.0, true, t0 + 1s);     // a count beside it: the larger counts
  EXPECT_EQ(FillFloors::beyond(floors.get("alpaca", "d"), 0.0), 10.0);
  EXPECT_TRUE(floors.holds("alpaca", "d", 0.0, t0 + 1s));
  floors.settle_doubt("alpaca", "d");  // the venue answered: its count stands
  EXPECT_EQ(FillFloors::beyond(floors.get("alpaca", "d"), 0.0), 6.0);
  EXPECT_TRUE(floors.doubted("alpaca").empty());
  floors.state("alpaca", "s", 2.0, true, t0);
  floors.settle_doubt("alpaca", "s");  // no doubt: the floor stays
  EXPECT_EQ(FillFloors::beyond(floors.get("alpaca", "s"), 0.0), 2.0);

  // Swept: a doubt goes once the fills booked reach the order's size, or once a complete
  // reading of the fill listing begun the wait after it arose is booked.
  floors.doubt("alpaca", "booked", 4.0, t0);
  floors.doubt("alpaca", "listed", 10.0, t0);
  const std::map<std::string, double> booked{{"d", 0.0}, {"s", 0.0}, {"booked", 4.0}, {"listed", 3.0}};
  auto of = [&](const std::string& id) { return booked.at(id); };
  std::vector<FillFloors::Floor> expired;
  floors.sweep("alpaca", of, t0 + 1s, t0 + 4s, &expired);
  EXPECT_TRUE(expired.empty());
  EXPECT_FALSE(floors.get("alpaca", "booked"));
  EXPECT_TRUE(floors.get("alpaca", "listed"));
  floors.sweep("alpaca", of, t0 + 1s, std::nullopt, &expired);  // no complete reading yet
  EXPECT_TRUE(floors.get("alpaca", "listed"));
  floors.sweep("alpaca", of, t0 + 1s, t0 + 5s, &expired);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].order_id, "listed");
  EXPECT_FALSE(floors.get("alpaca", "listed"));
  // A doubt past its stated count's wait keeps counting; the count's shortfall is said once.
  floors.doubt("alpaca", "both", 10.0, t0 + 10s);
  floors.state("alpaca", "both", 6.0, true, t0 + 10s);
  auto none = [](const std::string&) { return 0.0; };
  EXPECT_EQ(floors.sweep("alpaca", none, t0 + 20s, std::nullopt).size(), 3u);  // d, s and both: short
  EXPECT_EQ(FillFloors::beyond(floors.get("alpaca", "both"), 0.0), 10.0);
  EXPECT_TRUE(floors.sweep("alpaca", none, t0 + 30s, std::nullopt).empty());
  EXPECT_EQ(floors.doubted("alpaca"), std::vector<std::string>{"both"});
}

// ---------------------------------------------------------------------------
// The engine

namespace {

// One account at a venue whose fill listing lags behind its book: while `lag` holds, the
// fills it makes are listed only once the test lists them (list()).
struct Book {
  struct Held {
    OrderRequest request;
    double filled = 0.0;
    bool open = true;
  };
  std::mutex mu;
  uint64_t next = 0, fill_number = 0;
  std::map<std::string, Held> orders;
  std::vector<Fill> unlisted, listed;
  std::vector<OrderEnd> ended;  // not polled yet
  bool lag = false;
  double at_once = 1.0;  // the part of an immediate order found at its price at once
  double overstated = 0.0;  // what the venue's answers add to an order's filled count
  bool cancel_states = true;  // whether a cancel's answer says what it took off the order
  int lookups_failing = 0;    // the next look-ups that get no answer
  std::function<void()> before_answer;  // runs once, as the next order's answer leaves

  // Fills `size` of an open order (caller holds mu).
  void fill_locked(const std::string& id, double size) {
    Held& h = orders.at(id);
    size = std::min(size, h.request.size - h.filled);
    if (size <= 0.0) return;
    h.filled += size;
    if (h.filled >= h.request.size - 1e-12) h.open = false;
    const uint64_t n = ++fill_number;
    const OrderRequest& r = h.request;
    Fill f = Fill::make("f" + std::to_string(n), id, r.market_id, r.side, r.order_side, 0.5, size, 0.0, double(n),
                        std::nullopt, "alpaca", false, 1.0);
    (lag ? unlisted : listed).push_back(std::move(f));
  }
  void fill(const std::string& id, double size) {
    std::lock_guard<std::mutex> lk(mu);
    fill_locked(id, size);
  }
  // The venue's fill listing catches up.
  void list() {
    std::lock_guard<std::mutex> lk(mu);
    for (Fill& f : unlisted) listed.push_back(std::move(f));
    unlisted.clear();
  }
  // The venue ends an open order on its own, telling the next poll what it filled.
  void end(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu);
    Held& h = orders.at(id);
    h.open = false;
    ended.push_back(OrderEnd{id, "canceled at the venue", h.filled});
  }
  double filled(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu);
    return orders.at(id).filled;
  }
};

bool immediate_order(const OrderRequest& r) {
  return r.order_type == OrderType::Market || r.time_in_force == TimeInForce::FAK || r.time_in_force == TimeInForce::FOK;
}

// The connector: states what its venue's answers say (an immediate order's fill, a
// cancel's reduced size, a look-up's filled size, an ended order's count).
class LaggingVenue : public Exchange {
 public:
  explicit LaggingVenue(std::shared_ptr<Book> book) : b_(std::move(book)) {}

  std::string submit_order(const OrderRequest& r) override { return submit_order_report(r).order_id; }
  PlacedOrder submit_order_report(const OrderRequest& r) override {
    PlacedOrder out;
    std::function<void()> before;
    {
      std::lock_guard<std::mutex> lk(b_->mu);
      out.order_id = "v" + std::to_string(++b_->next);
      b_->orders[out.order_id] = Book::Held{r, 0.0, true};
      if (immediate_order(r)) {
        // It fills what it finds at its price; the venue cancels the rest at once.
        b_->fill_locked(out.order_id, r.size * b_->at_once);
        Book::Held& h = b_->orders.at(out.order_id);
        if (h.open) {
          h.open = false;
          b_->ended.push_back(OrderEnd{out.order_id, "canceled at the venue", h.filled});
        }
        out.filled = h.filled + b_->overstated;
      }
      before.swap(b_->before_answer);
    }
    if (before) before();
    return out;
  }
  void cancel_order(const std::string& id) override { cancel_order_report(id); }
  CanceledOrder cancel_order_report(const std::string& id) override {
    std::lock_guard<std::mutex> lk(b_->mu);
    auto it = b_->orders.find(id);
    if (it == b_->orders.end() || !it->second.open) {
      EngineError e = EngineError::exchange("alpaca cancel failed (422 Unprocessable Entity): order is not cancelable");
      e.not_open = true;
      throw e;
    }
    it->second.open = false;
    if (!b_->cancel_states) return CanceledOrder{};
    return CanceledOrder{it->second.request.size - it->second.filled};
  }
  std::optional<double> lookup_filled(const Order& order) override {
    ++lookups;
    std::lock_guard<std::mutex> lk(b_->mu);
    if (b_->lookups_failing > 0) {
      --b_->lookups_failing;
      throw EngineError::exchange("alpaca: order look-up failed (503 Service Unavailable): upstream unavailable");
    }
    auto it = b_->orders.find(order.id);
    if (it == b_->orders.end()) return std::nullopt;
    return it->second.filled;
  }
  uint64_t cancel_all() override { return 0; }
  uint64_t cancel_for_market(const std::string&) override { return 0; }
  std::vector<Fill> poll_fills() override { return poll_fills_report().fills; }
  FillPollReport poll_fills_report() override {
    std::lock_guard<std::mutex> lk(b_->mu);
    FillPollReport out;
    out.fills.swap(b_->listed);
    out.ended.swap(b_->ended);
    return out;
  }
  const char* name() const override { return "alpaca"; }
  bool lists_positions() const override { return false; }

  std::atomic<int> lookups{0};

 private:
  std::shared_ptr<Book> b_;
};

struct Rig {
  std::shared_ptr<Book> book = std::make_shared<Book>();
  Engine engine{vt::test_support::loose_limits()};
  LaggingVenue* venue = nullptr;
  Rig() {
    auto v = std::make_unique<LaggingVenue>(book);
    venue = v.get();
    engine.attach_connector(ExchangeBackend::Kind::Alpaca, std::move(v));
  }
  std::string order(OrderSide side, double size, TimeInForce tif = TimeInForce::GTC, double price = 0.5) {
    OrderRequest r;
    r.market_id = "AAPL";
    r.side = Side::Long;
    r.order_side = side;
    r.size = size;
    r.price = price;
    r.time_in_force = tif;
    r.post_only = false;
    return engine.submit_order(r, std::string("alpaca"));
  }
  // A buy of 10 that may not rest: it fills 3 at once and the venue ends the rest, its
  // fill listed late.
  std::string partly_filled_at_once() {
    book->lag = true;
    book->at_once = 0.3;
    return order(OrderSide::Buy, 10.0, TimeInForce::FAK);
  }
  // A long of `size`, bought and booked.
  void hold(double size) {
    const std::string id = order(OrderSide::Buy, size);
    book->fill(id, size);
    engine.poll_fills();
  }
  double held() {
    double sum = 0.0;
    for (const Position& p : engine.positions_list())
      if (p.market_id == "AAPL") sum += p.size;
    return sum;
  }
  // The venue's account: what its orders filled, buys up and sales down.
  double venue_held() {
    std::lock_guard<std::mutex> lk(book->mu);
    double sum = 0.0;
    for (const auto& [id, h] : book->orders) sum += h.request.order_side == OrderSide::Buy ? h.filled : -h.filled;
    return sum;
  }
  std::pair<OrderStatus, std::string> state(const std::string& id) {
    std::optional<Order> o = engine.get_order(id);
    if (!o) return {OrderStatus::Rejected, "<not held>"};
    return {o->status, o->status_reason.value_or("")};
  }
};

const std::pair<OrderStatus, std::string> kCanceledThere{OrderStatus::Canceled, "canceled at the venue"};

}  // namespace

// An immediate order that filled part at once ends at the venue as it is placed; its fill
// is listed a poll later. The order stays open until that fill is booked, then ends with
// it; booked once.
TEST(StatedFills, AnImmediateOrdersEndWaitsForTheFillItsAnswerStated) {
  Rig rig;
  const std::string id = rig.partly_filled_at_once();
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_EQ(rig.engine.poll_fills(), 0u);
    EXPECT_EQ(rig.state(id).first, OrderStatus::Submitted);
  }
  EXPECT_EQ(rig.engine.open_orders().size(), 1u);
  rig.book->list();
  EXPECT_EQ(rig.engine.poll_fills(), 1u);
  EXPECT_EQ(rig.state(id), kCanceledThere);
  EXPECT_EQ(rig.engine.get_order(id)->filled_size, 3.0);
  EXPECT_EQ(rig.held(), 3.0);
  EXPECT_TRUE(rig.engine.open_orders().empty());
  EXPECT_EQ(rig.engine.poll_fills(), 0u);
  EXPECT_EQ(rig.held(), 3.0);
}

// Past the wait, the order ends with what was booked, logged at error naming it; the fill
// listed later is booked all the same, once.
TEST(StatedFills, PastTheWaitTheOrderEndsWithWhatWasBooked) {
  Rig rig;
  rig.engine.set_stated_fill_wait(0ms);
  const std::string id = rig.partly_filled_at_once();
  capture_log();
  EXPECT_EQ(rig.engine.poll_fills(), 0u);
  const std::string log = captured_log();
  EXPECT_EQ(rig.state(id), kCanceledThere);
  EXPECT_EQ(rig.engine.get_order(id)->filled_size, 0.0);
  const auto at = log.find("venue's fill listing did not list what it stated an order filled");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(log.rfind("ERROR", at), std::string::npos) << log;
  EXPECT_NE(line.find(id), std::string::npos) << line;
  EXPECT_NE(line.find("sync_positions"), std::string::npos) << line;
  rig.book->list();
  EXPECT_EQ(rig.engine.poll_fills(), 1u);
  EXPECT_EQ(rig.held(), 3.0);
  EXPECT_EQ(rig.engine.get_order(id)->filled_size, 3.0);
  EXPECT_EQ(rig.engine.poll_fills(), 0u);
  EXPECT_EQ(rig.held(), 3.0);
}

// Past the wait with no poll of the venue since it passed (the last poll read the listing
// before the fill was due in it), the lapse is the engine's own: logged at warn, the venue
// not blamed; the fill listed later is booked all the same.
TEST(StatedFills, PastTheWaitWithoutAPollSinceTheVenueIsNotBlamed) {
  Rig rig;
  rig.engine.set_stated_fill_wait(50ms);
  const std::string id = rig.partly_filled_at_once();
  EXPECT_EQ(rig.engine.poll_fills(), 0u);  // read within the wait: the fill is not due yet
  std::this_thread::sleep_for(80ms);
  capture_log();
  { Engine::BookedFills hold = rig.engine.hold_booked_fills("alpaca"); }  // books, no poll
  const std::string log = captured_log();
  EXPECT_EQ(log.find("did not list what it stated"), std::string::npos) << log;
  const auto at = log.find("no poll has read the venue's fill listing since");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.rfind("WARN", at), std::string::npos) << log;
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(id), std::string::npos) << log;
  rig.book->list();
  EXPECT_EQ(rig.engine.poll_fills(), 1u);
  EXPECT_EQ(rig.engine.get_order(id)->filled_size, 3.0);
  EXPECT_EQ(rig.held(), 3.0);
}

// Another thread's poll takes the venue's end of the order while its submission has not
// been re-keyed yet: the end waits for the fill all the same, and the order is not ended
// by its re-key.
TEST(StatedFills, AnEndPolledBeforeItsOrdersReKeyWaitsToo) {
  Rig rig;
  rig.book->lag = true;
  rig.book->at_once = 0.4;
  rig.book->before_answer = [&] { std::thread([&] { rig.engine.poll_fills(); }).join(); };
  const std::string id = rig.order(OrderSide::Buy, 5.0, TimeInForce::FAK);
  EXPECT_EQ(rig.state(id).first, OrderStatus::Submitted);
  EXPECT_EQ(rig.engine.poll_fills(), 0u);
  EXPECT_EQ(rig.state(id).first, OrderStatus::Submitted);
  rig.book->list();
  EXPECT_EQ(rig.engine.poll_fills(), 1u);
  EXPECT_EQ(rig.state(id), kCanceledThere);
  EXPECT_EQ(rig.engine.get_order(id)->filled_size, 2.0);
}

// A cancel whose answer says it took 7 off an order of 10: 3 filled, not listed yet. The
// order ends "user requested" once they are booked.
TEST(StatedFills, ACancelsReducedSizeHoldsTheOrderUntilItsFills) {
  Rig rig;
  const std::string id = rig.order(OrderSide::Buy, 10.0);
  rig.book->lag = true;
  rig.book->fill(id, 3.0);
  EXPECT_NO_THROW(rig.engine.cancel_by_id(id));
  EXPECT_EQ(rig.state(id).first, OrderStatus::Submitted);
  EXPECT_EQ(rig.engine.filled_of("alpaca", id), 3.0);
  EXPECT_EQ(rig.engine.poll_fills(), 0u);
  EXPECT_EQ(rig.state(id).first, OrderStatus::Submitted);
  rig.book->list();
  EXPECT_EQ(rig.engine.poll_fills(), 1u);
  EXPECT_EQ(rig.state(id), std::make_pair(OrderStatus::Canceled, std::string("user requested")));
  EXPECT_EQ(rig.engine.get_order(id)->filled_size, 3.0);
  EXPECT_EQ(rig.held(), 3.0);
}

// An amendment cancels the order, then places what is left: 10 less what the cancel's
// answer says filled (3, not listed yet), not the whole 10.
TEST(StatedFills, AnAmendmentPlacesWhatIsLeftPastTheStatedFills) {
  Rig rig;
  const std::string id = rig.order(OrderSide::Buy, 10.0);
  rig.book->lag = true;
  rig.book->fill(id, 3.0);
  const std::string replaced = rig.engine.amend_order(id, 0.45, std::nullopt);
  ASSERT_NE(replaced, id);
  EXPECT_EQ(rig.engine.get_order(replaced)->size, 7.0);
  rig.book->list();
  rig.engine.poll_fills();
  EXPECT_EQ(rig.held(), 3.0);
  EXPECT_EQ(rig.engine.get_order(id)->filled_size, 3.0);
  rig.book->fill(replaced, 7.0);
  rig.book->list();
  rig.engine.poll_fills();
  EXPECT_EQ(rig.held(), 10.0);
  EXPECT_EQ(rig.venue_held(), 10.0);
}

// A stop fires while a resting sale of 4 that the venue already filled (its fill not
// listed yet) closes part of the long of 10: the exit cancels it, the venue answers "not
// open", its look-up says 4 filled: the exit sells 6, and the account ends flat.
TEST(StatedFills, AnExitSellsWhatIsLeftPastASaleTheVenueFilled) {
  Rig rig;
  rig.hold(10.0);
  const std::string sale = rig.order(OrderSide::Sell, 4.0);
  rig.engine.add_stop_loss("AAPL", Side::Long, OrderSide::Sell, 10.0, 0.4, std::string("alpaca"));
  rig.book->lag = true;
  rig.book->fill(sale, 4.0);
  EXPECT_EQ(rig.engine.check_contingent_triggers("AAPL", 0.39), 1u);
  EXPECT_GE(rig.venue->lookups.load(), 1);
  EXPECT_EQ(rig.venue_held(), 0.0);
  rig.book->list();
  rig.engine.poll_fills();
  EXPECT_EQ(rig.held(), 0.0);
  EXPECT_EQ(rig.state(sale).first, OrderStatus::Filled);
  EXPECT_EQ(rig.engine.check_contingent_triggers("AAPL", 0.38), 0u);
  EXPECT_EQ(rig.venue_held(), 0.0);
}

// An exit whose own order filled 3 of its 10 at once (the venue canceled the rest), the
// fill listed later: the exit guards the 7 left at once (the stated 3 a floor until the
// fill is listed), so the next trigger sells those 7, never 10 again, and once the fills
// are listed nothing more goes: the account ends flat.
TEST(StatedFills, AnExitGuardsTheRestItsOrdersAnswerLeft) {
  Rig rig;
  rig.hold(10.0);
  rig.engine.add_stop_loss("AAPL", Side::Long, OrderSide::Sell, 10.0, 0.4, std::string("alpaca"));
  rig.book->lag = true;
  rig.book->at_once = 0.3;
  EXPECT_EQ(rig.engine.check_contingent_triggers("AAPL", 0.39), 1u);
  EXPECT_EQ(rig.venue_held(), 7.0);
  rig.engine.poll_fills();  // the fill of 3 is not listed yet
  rig.book->at_once = 1.0;
  EXPECT_EQ(rig.engine.check_contingent_triggers("AAPL", 0.39), 1u);
  EXPECT_EQ(rig.venue_held(), 0.0);
  for (int check = 0; check < 3; ++check) {
    rig.engine.poll_fills();
    EXPECT_EQ(rig.engine.check_contingent_triggers("AAPL", 0.39), 0u);
    EXPECT_EQ(rig.venue_held(), 0.0);
  }
  rig.book->list();
  rig.engine.poll_fills();
  EXPECT_EQ(rig.held(), 0.0);
  EXPECT_EQ(rig.engine.check_contingent_triggers("AAPL", 0.38), 0u);
  EXPECT_EQ(rig.venue_held(), 0.0);
}

// A count beyond the order's size is read as its size: no order fills past it. The end
// waits for what was booked to reach that, or for the wait.
TEST(StatedFills, ACountPastTheOrdersSizeIsItsSize) {
  Rig rig;
  rig.book->lag = true;
  rig.book->at_once = 0.3;
  rig.book->overstated = 1e9;
  const std::string id = rig.order(OrderSide::Buy, 10.0, TimeInForce::FAK);
  EXPECT_EQ(rig.engine.filled_of("alpaca", id), 10.0);
  rig.book->list();
  rig.engine.poll_fills();
  EXPECT_EQ(rig.engine.filled_of("alpaca", id), 10.0);
  EXPECT_EQ(rig.engine.get_order(id)->filled_size, 3.0);
  rig.engine.set_stated_fill_wait(0ms);
  rig.engine.poll_fills();
  EXPECT_EQ(rig.state(id), kCanceledThere);
  EXPECT_EQ(rig.engine.filled_of("alpaca", id), 3.0);
  EXPECT_EQ(rig.held(), 3.0);
}

// The exit cancels a resting sale of the whole position that the venue filled 6 of 10 (not
// listed yet); the cancel's answer says nothing, and the look-up of the sale fails: the exit
// sends nothing. An amendment meanwhile places nothing either. The next check asks again:
// the venue says 6, and the exit sells the 4 left.
TEST(StatedFills, AnExitWaitsWhileWhatItsClosingOrderFilledIsInDoubt) {
  Rig rig;
  rig.hold(10.0);
  rig.book->cancel_states = false;
  const std::string sale = rig.order(OrderSide::Sell, 10.0);
  rig.engine.add_stop_loss("AAPL", Side::Long, OrderSide::Sell, 10.0, 0.4, std::string("alpaca"));
  rig.book->lag = true;
  rig.book->fill(sale, 6.0);
  rig.book->lookups_failing = 1;
  EXPECT_EQ(rig.engine.check_contingent_triggers("AAPL", 0.39), 0u);
  EXPECT_EQ(rig.venue_held(), 4.0);
  EXPECT_EQ(rig.state(sale).first, OrderStatus::Canceled);
  EXPECT_EQ(rig.engine.filled_of("alpaca", sale), 10.0);
  // A buy amended while its fills are in doubt is canceled, and nothing replaces it.
  const std::string buy = rig.order(OrderSide::Buy, 5.0);
  rig.book->fill(buy, 1.0);
  rig.book->lookups_failing = 1;
  EXPECT_THROW(rig.engine.amend_order(buy, 0.45, std::nullopt), EngineError);
  EXPECT_EQ(rig.book->orders.size(), 3u);  // the first buy, the sale, this buy: no replacement
  EXPECT_EQ(rig.engine.check_contingent_triggers("AAPL", 0.39), 1u);
  EXPECT_EQ(rig.venue_held(), 1.0);  // 4 of the position sold, and the 1 the amended buy got
  EXPECT_EQ(rig.engine.filled_of("alpaca", sale), 6.0);
  rig.book->list();
  rig.engine.poll_fills();
  EXPECT_EQ(rig.held(), 1.0);
}
