#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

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

OrderRequest limit(const std::string& market, double size, double price = 0.5) {
  OrderRequest r;
  r.market_id = market;
  r.order_side = OrderSide::Buy;
  r.size = size;
  r.price = price;
  return r;
}

std::string check(RiskManager& rm, const OrderRequest& r) {
  auto v = rm.check_order(r, 0.0, 0.0);
  return v ? v->fmt() : "ok";
}

RiskConfig roomy() {
  RiskConfig c;
  c.max_order_size = 1e9;
  c.max_position_per_market = 1e12;
  c.max_portfolio_notional = 1e12;
  c.rate_limit_burst = 4000000000u;
  c.rate_limit_sustained = 4000000000u;
  return c;
}

}  // namespace

// The expiry queue holds one entry per pass. An entry left behind by a pass that
// was later renewed or forgotten and passed again must not take the newer pass
// with it when it expires.
TEST(DedupWindow, StaleQueueEntriesLeaveRenewedPassesAlone) {
  FakeClock clk;
  RiskManager rm(roomy(), clk.fn());  // window 1000 ms
  auto a = limit("a", 1);
  auto b = limit("b", 1);
  ASSERT_EQ(check(rm, a), "ok");  // queue: (0, a)
  ASSERT_EQ(check(rm, b), "ok");  // queue: (0, b)
  clk.advance(400ms);
  rm.forget_fingerprint(a.fingerprint());
  ASSERT_EQ(check(rm, a), "ok");  // renewed at 400 after a forget: queue (400, a)
  clk.advance(600ms);             // t = 1000: both entries at 0 expire
  ASSERT_EQ(check(rm, limit("c", 1)), "ok");
  EXPECT_EQ(check(rm, a), "duplicate order detected within dedup window");  // passed 600 ms ago
  EXPECT_EQ(check(rm, b), "ok");                                             // passed 1000 ms ago
  clk.advance(399ms);
  EXPECT_EQ(check(rm, a), "duplicate order detected within dedup window");
  clk.advance(1ms);
  EXPECT_EQ(check(rm, a), "ok");
}

// Memory follows the window, not the history: with orders arriving faster than
// the window lets them go, only the passes of the last window stay.
TEST(DedupWindow, RememberedPassesStayWithinTheWindow) {
  FakeClock clk;
  RiskManager rm(roomy(), clk.fn());
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(check(rm, limit("m", 1.0 + i * 1e-6)), "ok") << i;
    clk.advance(1ms);
  }
  // Passes younger than 1000 ms: the last 1000 (the one at exactly 1000 ms went
  // with the last check).
  EXPECT_LE(rm.fingerprint_count(), 1001u);
  EXPECT_GE(rm.fingerprint_count(), 1000u);
}

// The window's rule against a plain model, over a random stream of repeated,
// forgotten and fresh orders at random times.
TEST(DedupWindow, MatchesTheRuleUnderRandomTraffic) {
  FakeClock clk;
  RiskManager rm(roomy(), clk.fn());
  std::map<uint64_t, MonoTime> last_pass;  // the model: when each fingerprint last got through
  std::mt19937 rng(5);
  for (int step = 0; step < 40000; ++step) {
    clk.advance(std::chrono::milliseconds(rng() % 40));
    auto r = limit("m" + std::to_string(rng() % 7), 1.0 + (rng() % 30));
    const uint64_t fp = r.fingerprint();
    if (rng() % 10 == 0) {
      rm.forget_fingerprint(fp);
      last_pass.erase(fp);
      continue;
    }
    const MonoTime now = *clk.t;
    auto it = last_pass.find(fp);
    const bool dup = it != last_pass.end() && now - it->second < 1000ms;
    ASSERT_EQ(check(rm, r), dup ? "duplicate order detected within dedup window" : "ok") << step;
    if (!dup) last_pass[fp] = now;
  }
}

// The table itself, against std::map, with fingerprints that share their low
// bits so that runs are long, wrap around and are reshuffled by erases.
TEST(FingerprintTimes, MatchesAMapWithCrowdedSlots) {
  FingerprintTimes t;
  std::map<uint64_t, int64_t> model;
  std::mt19937_64 rng(9);
  for (int step = 0; step < 50000; ++step) {
    uint64_t fp = (rng() % 200) << 20 | (rng() % 3);  // few distinct low bits
    switch (rng() % 4) {
      case 0:
      case 1: {
        int64_t ns = int64_t(rng() % 1000);
        t.put(fp, ns);
        model[fp] = ns;
        break;
      }
      case 2:
        EXPECT_EQ(t.erase(fp), model.erase(fp) == 1);
        break;
      default: {
        int64_t ns = int64_t(rng() % 1000);
        auto it = model.find(fp);
        if (it != model.end() && it->second == ns) model.erase(it);
        t.erase_if_at(fp, ns);
      }
    }
    ASSERT_EQ(t.size(), model.size());
    int64_t* got = t.find(fp);
    auto it = model.find(fp);
    ASSERT_EQ(got == nullptr, it == model.end());
    if (got) {
      EXPECT_EQ(*got, it->second);
    }
  }
  for (auto& [fp, ns] : model) ASSERT_TRUE(t.find(fp) && *t.find(fp) == ns);
}

// A held fingerprint (an order whose outcome is unknown) is a duplicate however long ago it
// passed and whatever the window, until each of its holds is released; the window's own
// memory goes on as before.
TEST(DedupWindow, AHeldFingerprintIsADuplicateUntilReleased) {
  for (uint64_t window : {uint64_t(0), uint64_t(1000)}) {
    SCOPED_TRACE(window);
    FakeClock clk;
    RiskConfig c = roomy();
    c.dedup_window_ms = window;
    RiskManager rm(c, clk.fn());
    const auto a = limit("a", 1);
    ASSERT_EQ(check(rm, a), "ok");
    rm.hold_fingerprint(a.fingerprint());
    rm.hold_fingerprint(a.fingerprint());  // two orders of one fingerprint, both unknown
    clk.advance(24h);
    EXPECT_EQ(check(rm, a), "duplicate order detected within dedup window");
    EXPECT_EQ(check(rm, limit("a", 2)), "ok");  // another size, another order
    rm.release_fingerprint(a.fingerprint());
    EXPECT_EQ(check(rm, a), "duplicate order detected within dedup window");
    rm.forget_fingerprint(a.fingerprint());  // a cancel forgets the last pass, not the hold
    EXPECT_EQ(check(rm, a), "duplicate order detected within dedup window");
    rm.release_fingerprint(a.fingerprint());
    EXPECT_EQ(rm.held_fingerprint_count(), 0u);
    EXPECT_EQ(check(rm, a), "ok");
    rm.release_fingerprint(a.fingerprint());  // one too many: nothing to release
    EXPECT_EQ(check(rm, a), window ? "duplicate order detected within dedup window" : "ok");
  }
}
