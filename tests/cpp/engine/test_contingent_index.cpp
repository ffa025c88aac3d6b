#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/contingent.h"

using namespace vt;

// The index of waiting orders by market must answer exactly what a walk over
// every stored order would: through creations, claims, failed placements (the
// order waits again), completed triggers (stored but no longer waiting),
// cancels and OCO links, over many markets.
TEST(ContingentIndex, DueAndPendingMatchAWalkOfEveryOrder) {
  ContingentManager cm;
  std::mt19937 rng(3);
  std::vector<std::string> ids;
  std::map<std::string, std::string> market_of;
  auto market = [&] { return "m" + std::to_string(rng() % 6); };
  for (int step = 0; step < 4000; ++step) {
    switch (rng() % 6) {
      case 0:
      case 1: {
        std::string m = market();
        OrderSide os = rng() % 2 ? OrderSide::Buy : OrderSide::Sell;
        double trigger = 0.05 + 0.01 * double(rng() % 90);
        std::string id = rng() % 2 ? cm.add_stop_loss(m, Side::Yes, os, 1.0, trigger, "paper")
                                   : cm.add_take_profit(m, Side::Yes, os, 1.0, trigger,
                                                        rng() % 3 ? std::nullopt : std::optional<double>(5.0), "paper");
        if (rng() % 4 == 0 && !ids.empty()) cm.link(id, ids[rng() % ids.size()]);
        ids.push_back(id);
        market_of[id] = m;
        break;
      }
      case 2: {  // a claim, then a placement that succeeds or fails
        if (ids.empty()) break;
        const std::string& id = ids[rng() % ids.size()];
        if (auto c = cm.begin_trigger(id)) {
          if (rng() % 2) cm.abort_trigger(id);
          else cm.complete_trigger(id, "child-" + id);
        }
        break;
      }
      case 3:
        if (!ids.empty()) cm.cancel(ids[rng() % ids.size()]);
        break;
      default: {
        std::string m = market();
        double price = 0.01 * double(rng() % 100);
        double pnl = double(rng() % 10);
        std::vector<std::string> due = cm.due(m, price, pnl);
        std::vector<std::string> walk;
        for (const std::string& id : ids) {
          auto o = cm.get(id);
          if (o && !o->triggered && o->market_id == m && contingent_fires(*o, price, pnl)) walk.push_back(id);
        }
        std::sort(due.begin(), due.end());
        std::sort(walk.begin(), walk.end());
        ASSERT_EQ(due, walk) << "step " << step;
      }
    }
    if (step % 50 == 0) {
      std::set<std::string> pending, walk;
      for (auto& o : cm.pending()) pending.insert(o.id);
      for (const std::string& id : ids)
        if (auto o = cm.get(id); o && !o->triggered) walk.insert(id);
      ASSERT_EQ(pending, walk) << "step " << step;
      ASSERT_EQ(cm.waiting_count(), walk.size());
    }
  }
}
