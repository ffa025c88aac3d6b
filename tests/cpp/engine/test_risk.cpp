#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "engine/risk.h"

using namespace vt;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  std::shared_ptr<MonoTime> t = std::make_shared<MonoTime>(MonoTime{} + 1000h);
  MonoClock fn() const {
    auto p = t;
    return [p] { return *p; };
  }
  void advance(std::chrono::nanoseconds d) { *t += d; }
};

OrderRequest req(const std::string& market, OrderSide os, double size, double price,
                 OrderType type = OrderType::Limit, Side side = Side::Yes) {
  OrderRequest r;
  r.market_id = market;
  r.side = side;
  r.order_side = os;
  r.size = size;
  r.price = price;
  r.order_type = type;
  return r;
}

std::string check_text(RiskManager& rm, const OrderRequest& r, double pos = 0.0, double notional = 0.0) {
  auto v = rm.check_order(r, pos, notional);
  return v ? v->fmt() : "ok";
}

}  // namespace

// Expected values: CPython 3.13's bytes hash is SipHash-1-3, and with PYTHONHASHSEED=0
// both keys are zero, so `hash(msg) & (2**64-1)` is an independent oracle:
//   b'abc\xff' + (0).to_bytes(8,'little')*2 + struct.pack('<d',1.0) + struct.pack('<d',0.5)  (36 bytes)
//   b'm1\xff' + (1).to_bytes(8,'little')*2 + struct.pack('<d',10.0) + struct.pack('<d',0.25)  (35 bytes)
TEST(RiskFingerprint, MatchesIndependentSipHashOfTheLayout) {
  EXPECT_EQ(order_fingerprint("abc", Side::Yes, OrderSide::Buy, 1.0, 0.5), 0xf15faa27f9db8490ULL);
  EXPECT_EQ(order_fingerprint("m1", Side::No, OrderSide::Sell, 10.0, 0.25), 0xf0efbb19db5e3c75ULL);
  OrderRequest r = req("abc", OrderSide::Buy, 1.0, 0.5);
  EXPECT_EQ(r.fingerprint(), 0xf15faa27f9db8490ULL);
  // Bit patterns, not values: 0.0 and -0.0 differ; a long market id takes the heap path.
  EXPECT_NE(order_fingerprint("m", Side::Yes, OrderSide::Buy, 1.0, 0.0),
            order_fingerprint("m", Side::Yes, OrderSide::Buy, 1.0, -0.0));
  std::string long_id(400, 'x');
  EXPECT_NE(order_fingerprint(long_id, Side::Yes, OrderSide::Buy, 1.0, 0.5),
            order_fingerprint(long_id + "y", Side::Yes, OrderSide::Buy, 1.0, 0.5));
  // The separator keeps ("ab", ...) and ("a", ...) apart even when later bytes line up.
  EXPECT_NE(order_fingerprint("ab", Side::Yes, OrderSide::Buy, 1.0, 0.5),
            order_fingerprint("a", Side::Yes, OrderSide::Buy, 1.0, 0.5));
}

struct BoundCase {
  const char* name;
  OrderRequest request;
  double position;
  double notional;
  const char* expected;
};

TEST(RiskCheck, BoundsAndLimitsInOrder) {
  const double nan = std::nan("");
  std::vector<BoundCase> cases = {
      {"price at min", req("m1", OrderSide::Buy, 1, 0.01), 0, 0, "ok"},
      {"price at max", req("m1", OrderSide::Buy, 1, 0.99), 0, 0, "ok"},
      {"price above max", req("m1", OrderSide::Buy, 1, 0.995), 0, 0, "invalid price: 0.995 (must be 0.01-0.99)"},
      {"price below min", req("m1", OrderSide::Buy, 1, 0.005), 0, 0, "invalid price: 0.005 (must be 0.01-0.99)"},
      {"price NaN", req("m1", OrderSide::Buy, 1, nan), 0, 0, "invalid price: NaN (must be 0.01-0.99)"},
      {"market order skips price bounds", req("m1", OrderSide::Buy, 1, 0.0, OrderType::Market), 0, 0, "ok"},
      // 999.5 + 1 * price_max 0.99 = 1000.49 > 1000
      {"market order priced at price_max", req("m1", OrderSide::Buy, 1, 0.0, OrderType::Market), 0, 999.5,
       "portfolio notional exceeded: projected 1000.49 (max 1000.00)"},
      {"size at max", req("m1", OrderSide::Buy, 50, 0.5), 0, 0, "ok"},
      {"size zero", req("m1", OrderSide::Buy, 0, 0.5), 0, 0, "invalid size: 0 (must be > 0 and <= 50)"},
      {"size negative", req("m1", OrderSide::Buy, -1, 0.5), 0, 0, "invalid size: -1 (must be > 0 and <= 50)"},
      {"size NaN", req("m1", OrderSide::Buy, nan, 0.5), 0, 0, "invalid size: NaN (must be > 0 and <= 50)"},
      {"size over max", req("m1", OrderSide::Buy, 50.5, 0.5), 0, 0, "invalid size: 50.5 (must be > 0 and <= 50)"},
      {"buy to exactly the limit", req("m1", OrderSide::Buy, 10, 0.5), 90, 0, "ok"},
      {"buy past the limit", req("m1", OrderSide::Buy, 10.5, 0.5), 90, 0,
       "position limit exceeded: market m1 projected 100.5 (max 100.0)"},
      {"buy 50 on 100", req("m1", OrderSide::Buy, 50, 0.5), 100, 0,
       "position limit exceeded: market m1 projected 150.0 (max 100.0)"},
      // A sell projects max(pos - size, 0): it lowers the position, so no limit it is
      // above refuses it (it does not breach it further).
      {"sell from above the limit", req("m1", OrderSide::Sell, 5, 0.5), 120, 0, "ok"},
      {"sell back under the limit", req("m1", OrderSide::Sell, 30, 0.5), 120, 0, "ok"},
      {"buy notional over", req("m1", OrderSide::Buy, 10, 0.5), 0, 996, "portfolio notional exceeded: projected 1001.00 (max 1000.00)"},
      {"sell notional still over", req("m1", OrderSide::Sell, 10, 0.5), 10, 1006, "ok"},
      {"market sell notional still over", req("m1", OrderSide::Sell, 10, 0.0, OrderType::Market), 10, 5000, "ok"},
      {"sell brings notional under", req("m1", OrderSide::Sell, 10, 0.5), 10, 1004, "ok"},
      // Past its limit, an order that adds is refused, however little it adds.
      {"buy on a position above the limit", req("m1", OrderSide::Buy, 1, 0.01), 120, 0,
       "position limit exceeded: market m1 projected 121.0 (max 100.0)"},
      {"buy on a notional above the limit", req("m1", OrderSide::Buy, 1, 0.01), 0, 5000,
       "portfolio notional exceeded: projected 5000.01 (max 1000.00)"},
  };
  for (const auto& c : cases) {
    RiskManager rm(RiskConfig{});
    EXPECT_EQ(check_text(rm, c.request, c.position, c.notional), c.expected) << c.name;
  }
}

// The limits read what an order leaves against what is held now: an order whose projection
// is no higher than today's passes whatever its price, one that adds is checked. Figures by
// hand; `held` the signed size the order moves, `held_price` what one unit of it counts.
struct LoweringCase {
  const char* name;
  OrderRequest request;
  OrderExposure exposure;
  RiskConfig config;
  const char* expected;
};

// Each case's check on a fresh manager of its config: its violation's text, or "ok".
void expect_verdicts(const std::vector<LoweringCase>& cases) {
  for (const auto& c : cases) {
    RiskManager rm(c.config);
    auto v = rm.check_order(c.request, c.exposure);
    EXPECT_EQ(v ? v->fmt() : "ok", c.expected) << c.name;
  }
}

RiskConfig limits(double position, double notional) {
  RiskConfig c;
  c.max_position_per_market = position;
  c.max_portfolio_notional = notional;
  c.max_order_size = 1000.0;
  c.price_max = 1000.0;
  return c;
}

TEST(RiskCheck, OrdersThatLowerTheExposurePassLimitsTheyDoNotBreachFurther) {
  const std::vector<LoweringCase> cases = {
      // Three 100-lots at 0.20 filled past a notional limit of 25 (60 held): a sale of one
      // takes 20 off at its entry, whatever its price, a market sale's price_max included.
      {"market sale under a notional past its limit", req("a", OrderSide::Sell, 100, 0.0, OrderType::Market),
       {100, 100, false, 60, 0.20}, limits(1e9, 25), "ok"},
      {"limit sale at any price", req("a", OrderSide::Sell, 100, 0.99), {100, 100, false, 60, 0.20}, limits(1e9, 25),
       "ok"},
      {"buy that adds", req("a", OrderSide::Buy, 1, 0.10), {100, 100, false, 60, 0.20}, limits(1e9, 25),
       "portfolio notional exceeded: projected 60.10 (max 25.00)"},
      // A short of 4 at 200 (800), covered past zero: what is left counts at the order's price.
      {"cover past zero above today's", req("a", OrderSide::Buy, 10, 250), {4, -4, true, 800, 200.0},
       limits(1e9, 1400), "portfolio notional exceeded: projected 1500.00 (max 1400.00)"},
      {"cover past zero within the limit", req("a", OrderSide::Buy, 10, 190), {4, -4, true, 800, 200.0},
       limits(1e9, 1150), "ok"},
      // A short of 4 at 200 past a limit of 100: a cover of 3 at 500 leaves 200, a cover of
      // 10 at 90 a long of 6 (540): each above the limit and below today's 800.
      {"cover of part of a short past the limit", req("a", OrderSide::Buy, 3, 500), {4, -4, true, 800, 200.0},
       limits(1e9, 100), "ok"},
      {"flip that leaves less", req("a", OrderSide::Buy, 10, 90), {4, -4, true, 800, 200.0}, limits(1e9, 100), "ok"},
      // The position limit: 80 held past a limit of 50 (two resting bids that filled).
      {"sale under a position past its limit", req("a", OrderSide::Sell, 10, 0.5), {80, 80, false, 0}, limits(50, 1e9),
       "ok"},
      {"buy under a position past its limit", req("a", OrderSide::Buy, 1, 0.5), {80, 80, false, 0}, limits(50, 1e9),
       "position limit exceeded: market a projected 81.0 (max 50.0)"},
      // A sale past the holding where the account can be short opens 30 more than it closes.
      {"sale that opens a bigger short", req("a", OrderSide::Sell, 110, 0.5), {40, 40, true, 0}, limits(50, 1e9),
       "position limit exceeded: market a projected 70.0 (max 50.0)"},
  };
  expect_verdicts(cases);
}

// Where the venue nets the outcomes (Kalshi), a sale past the outcome held opens the other
// one, whose contracts cost one less the order's price: `held` is the position seen from
// the order's outcome (below 0: the other outcome is held), `held_price` what a contract of
// the outcome held counts. Figures by hand.
TEST(RiskCheck, ASaleThatOpensTheOtherOutcomeCountsItsPrice) {
  auto netted = [](double held, double held_price, double notional) {
    OrderExposure e{std::fabs(held), held, true, notional, held_price};
    e.opens_other = true;
    return e;
  };
  RiskConfig low_floor = limits(1e9, 9.6);
  low_floor.price_min = 0.05;
  low_floor.price_max = 0.99;
  const std::vector<LoweringCase> cases = {
      // YES 10 at 0.40 (4.00): a YES sale of 30 at 0.10 closes the 10 (-4.00) and opens 20
      // NO at 0.90 (+18.00); at the order's own price they would count 2.00.
      {"a cheap sale opens dear contracts", req("k", OrderSide::Sell, 30, 0.10), netted(10, 0.40, 4.0),
       limits(1e9, 10), "portfolio notional exceeded: projected 18.00 (max 10.00)"},
      // The same sale at 0.90 opens 20 NO at 0.10: 2.00.
      {"a dear sale opens cheap contracts", req("k", OrderSide::Sell, 30, 0.90), netted(10, 0.40, 4.0),
       limits(1e9, 3), "ok"},
      // NO 10 held at 0.30 (3.00): a YES sale of 5 at 0.80 adds 5 NO at 0.20 (4.00 in all,
      // not 7.00).
      {"a sale adding to the other outcome held", req("k", OrderSide::Sell, 5, 0.80), netted(-10, 0.30, 3.0),
       limits(1e9, 5), "ok"},
      {"the same past the limit", req("k", OrderSide::Sell, 5, 0.80), netted(-10, 0.30, 3.0), limits(1e9, 3.5),
       "portfolio notional exceeded: projected 4.00 (max 3.50)"},
      // A market sale with nothing held opens 10 at no more than one less price_min (0.95).
      {"a market sale counts one less the lowest price", req("k", OrderSide::Sell, 10, 0.0, OrderType::Market),
       netted(0, 0.0, 0.0), low_floor, "ok"},
      {"the same on a venue that does not net", req("k", OrderSide::Sell, 10, 0.0, OrderType::Market),
       {0, 0, true, 0.0}, low_floor, "portfolio notional exceeded: projected 9.90 (max 9.60)"},
      // A sale within the outcome held opens nothing: it takes its entry off.
      {"a sale within the holding", req("k", OrderSide::Sell, 4, 0.05), netted(10, 0.40, 4.0), limits(1e9, 2.5),
       "ok"},
  };
  expect_verdicts(cases);
}

TEST(RiskCheck, NakedShortWarningOnlyWhenSellExceedsPosition) {
  RiskManager rm(RiskConfig{});
  vt::test_support::capture_log();
  EXPECT_EQ(check_text(rm, req("m1", OrderSide::Sell, 10, 0.5), 4.0), "ok");
  std::string out = vt::test_support::captured_log();
  EXPECT_NE(out.find("sell exceeds tracked position \xE2\x80\x94 potential naked short"), std::string::npos) << out;
  EXPECT_NE(out.find("_vantrel::risk"), std::string::npos);
  vt::test_support::capture_log();
  EXPECT_EQ(check_text(rm, req("m2", OrderSide::Sell, 4, 0.5), 4.0), "ok");
  out = vt::test_support::captured_log();
  EXPECT_EQ(out.find("naked short"), std::string::npos) << out;
}

TEST(RiskCheck, DailyDrawdown) {
  struct C { double base, pnl; const char* expected; };
  const C cases[] = {
      {100, 95, "ok"},  // exactly 5.0 passes a limit of 5.0
      {100, 94.9, "daily drawdown exceeded: 5.1% (max 5.0%)"},
      {-100, -110, "daily drawdown exceeded: 10.0% (max 5.0%)"},  // (−100 − −110) / 100 × 100
      {0, -0.01, "daily drawdown exceeded: 100.0% (max 5.0%)"},
      {0, 0, "ok"},
      {100, 150, "ok"},  // a gain is a negative drawdown
  };
  for (const auto& c : cases) {
    RiskManager rm(RiskConfig{});
    rm.set_daily_baseline(c.base);
    rm.set_daily_pnl(c.pnl);
    EXPECT_EQ(check_text(rm, req("m1", OrderSide::Buy, 1, 0.5)), c.expected) << c.base << " " << c.pnl;
  }
}

TEST(RiskCheck, PastTheDrawdownOnlyOrdersThatTakeAPositionDownPass) {
  struct C { const char* name; OrderSide side; double size; OrderExposure exposure; const char* expected; };
  const char* refused = "daily drawdown exceeded: 6.0% (max 5.0%)";
  const C cases[] = {
      {"sale of part of a long", OrderSide::Sell, 4, {10, 10, false, 5}, "ok"},
      {"sale of the whole long", OrderSide::Sell, 10, {10, 10, false, 5}, "ok"},
      {"cover of a short", OrderSide::Buy, 4, {10, -10, true, 5}, "ok"},
      {"buy adding to a long", OrderSide::Buy, 1, {10, 10, false, 5}, refused},
      {"sale past the long opening a short", OrderSide::Sell, 15, {10, 10, true, 5}, refused},
      {"sale with nothing held", OrderSide::Sell, 4, {0, 0, false, 0}, refused},
      {"cover past the short opening a long", OrderSide::Buy, 15, {10, -10, true, 5}, refused},
      // Where the account cannot be short, a sale past the long opens nothing at the venue's
      // word, or is refused there; it is no order that only lowers the position.
      {"sale past the long where no short opens", OrderSide::Sell, 15, {10, 10, false, 5}, refused},
      {"sale of the long to within a rounding", OrderSide::Sell, 10.000000001, {10, 10, false, 5}, "ok"},
  };
  for (const auto& c : cases) {
    RiskManager rm(RiskConfig{});
    rm.set_daily_baseline(1000);
    rm.set_daily_pnl(940);
    auto v = rm.check_order(req("m1", c.side, c.size, 0.5), c.exposure);
    EXPECT_EQ(v ? v->fmt() : "ok", std::string(c.expected)) << c.name;
  }
}

// The orders ahead of an order (open orders trading its position the same way) close
// first: the order is checked on what they leave. Long 10 at 0.5 (notional 5), market
// magnitude 10; `closing` what the orders ahead may still trade. Figures by hand.
TEST(RiskCheck, OrdersAheadCloseFirst) {
  struct C {
    const char* name;
    OrderSide side;
    double size, held, closing;
    bool shorts;
    double closed, market, left, notional;  // what take_closing takes and leaves
    const char* drawdown;                   // past the drawdown: the verdict
  };
  const char* refused = "daily drawdown exceeded: 6.0% (max 5.0%)";
  const C cases[] = {
      {"nothing ahead", OrderSide::Sell, 10, 10, 0, false, 0, 10, 10, 5, "ok"},
      {"a sale of what the orders ahead leave", OrderSide::Sell, 6, 10, 4, false, 4, 6, 6, 3, "ok"},
      {"a sale past what they leave", OrderSide::Sell, 7, 10, 4, true, 4, 6, 6, 3, refused},
      {"the whole long sold ahead", OrderSide::Sell, 10, 10, 10, false, 10, 0, 0, 0, refused},
      {"more than the long sold ahead", OrderSide::Sell, 1, 10, 30, true, 10, 0, 0, 0, refused},
      // A buy covers a short of 10 the same way; buys ahead of a buy on a long close nothing.
      {"a cover of what the covers ahead leave", OrderSide::Buy, 3, -10, 7, true, 7, 3, -3, 1.5, "ok"},
      {"a cover past it", OrderSide::Buy, 4, -10, 7, true, 7, 3, -3, 1.5, refused},
      {"buys ahead on a long", OrderSide::Buy, 1, 10, 5, false, 0, 10, 10, 5, refused},
  };
  for (const auto& c : cases) {
    OrderExposure e{10, c.held, c.shorts, 5, 0.5};
    EXPECT_EQ(take_closing(e, c.side, c.closing), c.closed) << c.name;
    EXPECT_EQ(e.closed_ahead, c.closed) << c.name;
    EXPECT_EQ(e.market, c.market) << c.name;
    EXPECT_EQ(e.held, c.left) << c.name;
    EXPECT_EQ(e.notional, c.notional) << c.name;
    RiskManager rm(RiskConfig{});
    rm.set_daily_baseline(1000);
    rm.set_daily_pnl(940);
    auto v = rm.check_order(req("m1", c.side, c.size, 0.5), e);
    EXPECT_EQ(v ? v->fmt() : "ok", std::string(c.drawdown)) << c.name;
  }
  // Past a position limit of 5 on a venue where the account can be short: a sale of the
  // long passes, one past what the sales ahead leave opens a short and is checked on it.
  const std::vector<LoweringCase> limited = {
      {"sale of the long past the limit", req("a", OrderSide::Sell, 10, 0.5), {10, 10, true, 5, 0.5},
       limits(5, 1e9), "ok"},
      {"the same sale behind a sale of the long", req("a", OrderSide::Sell, 10, 0.5),
       [] {
         OrderExposure e{10, 10, true, 5, 0.5};
         take_closing(e, OrderSide::Sell, 10);
         return e;
       }(),
       limits(5, 1e9), "position limit exceeded: market a projected 10.0 (max 5.0)"},
  };
  expect_verdicts(limited);
}

// An exit sized to what its position holds passes max_order_size; any other order past it,
// and an exit that would open a position, are refused.
TEST(RiskCheck, AnExitThatOnlyLowersPassesTheOrderSizeBound) {
  struct C { const char* name; OrderSide side; double size; OrderExposure exposure; const char* expected; };
  const char* too_big = "invalid size: 80 (must be > 0 and <= 50)";
  auto exit_of = [](double held, bool shorts) {
    OrderExposure e{std::fabs(held), held, shorts, 0};
    e.exit = true;
    return e;
  };
  const C cases[] = {
      {"an exit of a long of 80", OrderSide::Sell, 80, exit_of(80, false), "ok"},
      {"an exit of a short of 80", OrderSide::Buy, 80, exit_of(-80, true), "ok"},
      {"a plain sale of the long", OrderSide::Sell, 80, {80, 80, false, 0}, too_big},
      {"an exit past the long", OrderSide::Sell, 80, exit_of(60, true), too_big},
      {"an exit with nothing held", OrderSide::Sell, 80, exit_of(0, false), too_big},
      {"an exit buying on a long", OrderSide::Buy, 80, exit_of(80, false), too_big},
  };
  for (const auto& c : cases) {
    RiskConfig config;
    config.max_position_per_market = 1e9;
    config.max_portfolio_notional = 1e9;
    RiskManager rm(config);
    auto v = rm.check_order(req("m1", c.side, c.size, 0.5), c.exposure);
    EXPECT_EQ(v ? v->fmt() : "ok", std::string(c.expected)) << c.name;
  }
}

TEST(RiskCheck, NonFiniteDailyValuesAreIgnoredWithWarning) {
  RiskManager rm(RiskConfig{});
  rm.set_daily_baseline(100);
  rm.set_daily_pnl(99);
  vt::test_support::capture_log();
  rm.set_daily_pnl(std::nan(""));
  rm.set_daily_baseline(INFINITY);
  std::string out = vt::test_support::captured_log();
  EXPECT_NE(out.find("ignoring non-finite daily PnL update"), std::string::npos);
  EXPECT_NE(out.find("ignoring non-finite daily baseline"), std::string::npos);
  EXPECT_EQ(rm.daily_pnl(), 99);
  EXPECT_EQ(rm.daily_baseline(), 100);
}

TEST(RiskCheck, KillSwitchComesFirstAndClears) {
  RiskManager rm(RiskConfig{});
  rm.set_kill_switch("manual stop");
  EXPECT_TRUE(rm.kill_switch_active());
  EXPECT_EQ(rm.kill_switch_reason(), "manual stop");
  // Refused at step 1 even with a bad price, and nothing is recorded.
  EXPECT_EQ(check_text(rm, req("m1", OrderSide::Buy, 1, 5.0)), "kill switch active: manual stop");
  EXPECT_EQ(check_text(rm, req("m1", OrderSide::Buy, 1, 0.5)), "kill switch active: manual stop");
  EXPECT_EQ(rm.fingerprint_count(), 0u);
  rm.clear_kill_switch();
  EXPECT_FALSE(rm.kill_switch_reason().has_value());
  EXPECT_EQ(check_text(rm, req("m1", OrderSide::Buy, 1, 0.5)), "ok");
}

TEST(RiskCheck, ARefusalByTheKillSwitchAlwaysNamesItsReason) {
  // One thread turns the switch on and off while others check orders: a refusal the switch
  // makes names the reason it was turned on with, never one it lacks while being set.
  RiskConfig c;
  c.dedup_window_ms = 0;
  RiskManager rm(c);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, unnamed{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 3; ++t)
    checkers.emplace_back([&] {
      while (!stop.load()) {
        const std::string text = check_text(rm, req("m1", OrderSide::Sell, 1, 0.5));
        if (text.rfind("kill switch active: ", 0) != 0) continue;
        ++refused;
        if (text != "kill switch active: halt") ++unnamed;
      }
    });
  for (int i = 0; i < 200000; ++i) {
    rm.set_kill_switch("halt");
    rm.clear_kill_switch();
  }
  rm.set_kill_switch("halt");
  while (refused.load() < 3) std::this_thread::yield();
  stop = true;
  for (std::thread& t : checkers) t.join();
  EXPECT_EQ(unnamed.load(), 0);
}

TEST(RiskDedup, WindowForgetAndMarketOrders) {
  FakeClock clk;
  RiskManager rm(RiskConfig{}, clk.fn());  // window 1000 ms
  auto r = req("m1", OrderSide::Buy, 1, 0.5);
  EXPECT_EQ(check_text(rm, r), "ok");
  clk.advance(999ms);
  EXPECT_EQ(check_text(rm, r), "duplicate order detected within dedup window");
  // A changed price or size is a new fingerprint.
  EXPECT_EQ(check_text(rm, req("m1", OrderSide::Buy, 1, 0.51)), "ok");
  EXPECT_EQ(check_text(rm, req("m1", OrderSide::Buy, 2, 0.5)), "ok");
  // The refused duplicate did not renew the time point: 1000 ms after the pass it goes through.
  clk.advance(1ms);
  EXPECT_EQ(check_text(rm, r), "ok");
  EXPECT_EQ(check_text(rm, r), "duplicate order detected within dedup window");
  rm.forget_fingerprint(r.fingerprint());
  EXPECT_EQ(check_text(rm, r), "ok");
  rm.forget_fingerprint(12345);  // absent: no effect
  // Market orders never enter the map.
  auto m = req("m1", OrderSide::Buy, 1, 0.0, OrderType::Market);
  EXPECT_EQ(check_text(rm, m), "ok");
  EXPECT_EQ(check_text(rm, m), "ok");
}

TEST(RiskDedup, ZeroWindowNeverDuplicates) {
  RiskConfig cfg;
  cfg.dedup_window_ms = 0;
  RiskManager rm(cfg);
  auto r = req("m1", OrderSide::Buy, 1, 0.5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(check_text(rm, r), "ok");
}

// The window is an unsigned count of milliseconds with no upper bound: windows past the
// clock's nanosecond range (about 292 years) must still hold every age, not wrap around.
TEST(RiskDedup, VeryLongWindowsNeverExpire) {
  for (uint64_t window : {uint64_t(10'000'000'000'000ULL), uint64_t(1) << 63, ~uint64_t(0)}) {
    FakeClock clk;
    RiskConfig cfg;
    cfg.dedup_window_ms = window;
    RiskManager rm(cfg, clk.fn());
    auto r = req("m1", OrderSide::Buy, 1, 0.5);
    EXPECT_EQ(check_text(rm, r), "ok") << window;
    clk.advance(24h * 365 * 10);
    EXPECT_EQ(check_text(rm, r), "duplicate order detected within dedup window") << window;
  }
  // Just inside the representable range the exact comparison still applies.
  FakeClock clk;
  RiskConfig cfg;
  cfg.dedup_window_ms = 3'600'000;
  RiskManager rm(cfg, clk.fn());
  auto r = req("m1", OrderSide::Buy, 1, 0.5);
  EXPECT_EQ(check_text(rm, r), "ok");
  clk.advance(3600s - 1ns);
  EXPECT_EQ(check_text(rm, r), "duplicate order detected within dedup window");
  clk.advance(1ns);
  EXPECT_EQ(check_text(rm, r), "ok");
}

TEST(RiskDedup, PrunesExpiredEntriesOnlyPastThreshold) {
  FakeClock clk;
  RiskConfig cfg;
  cfg.rate_limit_burst = 1000;
  RiskManager rm(cfg, clk.fn());
  for (int i = 0; i < 129; ++i) ASSERT_EQ(check_text(rm, req("m" + std::to_string(i), OrderSide::Buy, 1, 0.5)), "ok");
  EXPECT_EQ(rm.fingerprint_count(), 129u);
  clk.advance(1000ms);
  // More than 128 entries: every expired one goes before the new one is stored.
  EXPECT_EQ(check_text(rm, req("fresh", OrderSide::Buy, 1, 0.5)), "ok");
  EXPECT_EQ(rm.fingerprint_count(), 1u);
}

TEST(RiskRateLimit, BurstThenSustainedRefill) {
  FakeClock clk;
  RiskConfig cfg;
  cfg.rate_limit_burst = 300;
  cfg.rate_limit_sustained = 60;
  cfg.dedup_window_ms = 0;
  RiskManager rm(cfg, clk.fn());
  auto r = req("m1", OrderSide::Buy, 1, 0.5);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(check_text(rm, r), "ok") << i;
  EXPECT_EQ(check_text(rm, r), "rate limit exceeded");
  clk.advance(500ms);
  EXPECT_EQ(check_text(rm, r), "rate limit exceeded");  // half a token so far
  clk.advance(500ms);
  EXPECT_EQ(check_text(rm, r), "ok");
  EXPECT_EQ(check_text(rm, r), "rate limit exceeded");
  // The bucket never holds more than the burst.
  clk.advance(std::chrono::hours(10));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(check_text(rm, r), "ok") << i;
  EXPECT_EQ(check_text(rm, r), "rate limit exceeded");
}

TEST(RiskRateLimit, BurstOfOneRefillsEverySixtyOverSustainedSeconds) {
  FakeClock clk;
  RiskConfig cfg;
  cfg.rate_limit_burst = 1;
  cfg.rate_limit_sustained = 30;  // one token every 2 s
  cfg.dedup_window_ms = 0;
  RiskManager rm(cfg, clk.fn());
  auto r = req("m1", OrderSide::Buy, 1, 0.5);
  EXPECT_EQ(check_text(rm, r), "ok");
  clk.advance(1999ms);
  EXPECT_EQ(check_text(rm, r), "rate limit exceeded");
  clk.advance(1ms);
  EXPECT_EQ(check_text(rm, r), "ok");
}

TEST(RiskRateLimit, RateRefusalStillRecordsFingerprint) {
  FakeClock clk;
  RiskConfig cfg;
  cfg.rate_limit_burst = 1;
  RiskManager rm(cfg, clk.fn());
  EXPECT_EQ(check_text(rm, req("m1", OrderSide::Buy, 1, 0.5)), "ok");
  auto r = req("m1", OrderSide::Buy, 2, 0.5);
  EXPECT_EQ(check_text(rm, r), "rate limit exceeded");
  EXPECT_EQ(check_text(rm, r), "duplicate order detected within dedup window");
}

TEST(RiskConcurrency, TwoRacingIdenticalOrdersOnlyOnePasses) {
  for (int round = 0; round < 200; ++round) {
    RiskManager rm(RiskConfig{});
    auto r = req("race", OrderSide::Buy, 1, 0.5);
    std::atomic<int> go{0}, passed{0}, dup{0};
    auto worker = [&] {
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      auto v = rm.check_order(r, 0, 0);
      if (!v) passed.fetch_add(1);
      else if (v->kind == RiskViolation::Kind::DuplicateOrder) dup.fetch_add(1);
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    ASSERT_EQ(passed.load(), 1) << "round " << round;
    ASSERT_EQ(dup.load(), 1) << "round " << round;
  }
}
