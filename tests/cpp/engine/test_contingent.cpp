#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "engine/contingent.h"

using namespace vt;

namespace {

// The engine's trigger pass, reduced to the manager's part: claim every due
// order, then place each; a failed placement returns the order to pending, a
// placed one cancels its OCO partner.
uint32_t trigger_pass(ContingentManager& cm, const std::string& market, double price, double pnl,
                      const std::function<std::optional<std::string>(const ContingentOrder&)>& place) {
  std::vector<ContingentOrder> claimed;
  for (const auto& id : cm.due(market, price, pnl))
    if (auto c = cm.begin_trigger(id)) claimed.push_back(*c);
  uint32_t count = 0;
  for (const auto& c : claimed) {
    auto child = place(c);
    if (!child) {
      cm.abort_trigger(c.id);
      continue;
    }
    cm.complete_trigger(c.id, *child);
    if (auto p = cm.partner(c.id)) cm.cancel(*p);
    ++count;
  }
  return count;
}

}  // namespace

TEST(Contingent, IdsAndFields) {
  ContingentManager cm;
  auto sl = cm.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 10, 0.4, "paper");
  auto tp = cm.add_take_profit("m1", Side::Yes, OrderSide::Sell, 10, 0.8, 50.0, "paper");
  EXPECT_EQ(sl, "contingent_1");
  EXPECT_EQ(tp, "contingent_2");
  auto o = cm.get(sl);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->trigger_type, TriggerType::StopLoss);
  EXPECT_FALSE(o->trigger_pnl);
  EXPECT_FALSE(o->triggered);
  EXPECT_FALSE(o->linked_order_id || o->child_order_id || o->token_id);
  EXPECT_EQ(cm.get(tp)->trigger_pnl, 50.0);
  EXPECT_EQ(cm.get(tp)->trigger_type, TriggerType::TakeProfit);
}

// What an order's child trades, and whether the order is an exit, are fixed as it is made:
// a stand-alone order takes what its maker says (nothing: an order of its own size under
// its market id), a bracket's legs their entry's token and are exits whatever they are told.
TEST(Contingent, ChildTermsAreFixedAtCreation) {
  ContingentManager cm;
  auto plain = cm.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 10, 0.4, "paper");
  auto exit = cm.add_take_profit("0xcond", Side::No, OrderSide::Sell, 5, 0.8, std::nullopt, "polymarket",
                                 {std::string("123"), true, true});
  auto [sl, tp] = cm.add_bracket("e1", "slug", Side::Yes, OrderSide::Sell, 3, 0.4, 0.8, std::nullopt, "limitless",
                                 {std::string("1001"), false, false});
  auto terms = [&](const std::string& id) {
    auto o = cm.get(id);
    return std::make_tuple(o->token_id.value_or("-"), o->neg_risk, o->is_exit);
  };
  EXPECT_EQ(terms(plain), std::make_tuple(std::string("-"), false, false));
  EXPECT_EQ(terms(exit), std::make_tuple(std::string("123"), true, true));
  EXPECT_EQ(terms(sl), std::make_tuple(std::string("1001"), false, true));
  EXPECT_EQ(terms(tp), std::make_tuple(std::string("1001"), false, true));
  // The claimed copy and a child of unknown outcome (none named) keep them.
  cm.entry_update("e1", 3.0, false);
  auto claimed = cm.begin_trigger(sl);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->token_id, "1001");
  EXPECT_TRUE(claimed->is_exit);
  cm.complete_trigger(sl, std::nullopt);
  EXPECT_TRUE(cm.get(sl)->triggered);
  EXPECT_FALSE(cm.get(sl)->child_order_id);
  EXPECT_FALSE(cm.cancel(sl));
}

TEST(Contingent, TriggerRules) {
  auto mk = [](TriggerType t, OrderSide s, double trig, std::optional<double> pnl = std::nullopt) {
    ContingentOrder o;
    o.trigger_type = t;
    o.order_side = s;
    o.trigger_price = trig;
    o.trigger_pnl = pnl;
    return o;
  };
  struct C { ContingentOrder o; double price, pnl; bool fires; const char* what; };
  const double nan = std::nan("");
  const C cases[] = {
      {mk(TriggerType::StopLoss, OrderSide::Sell, 0.40), 0.40, 0, true, "sell SL at trigger"},
      {mk(TriggerType::StopLoss, OrderSide::Sell, 0.40), 0.39, 0, true, "sell SL below"},
      {mk(TriggerType::StopLoss, OrderSide::Sell, 0.40), 0.41, 0, false, "sell SL above"},
      {mk(TriggerType::StopLoss, OrderSide::Buy, 0.60), 0.60, 0, true, "buy SL at trigger"},
      {mk(TriggerType::StopLoss, OrderSide::Buy, 0.60), 0.59, 0, false, "buy SL below"},
      {mk(TriggerType::TakeProfit, OrderSide::Sell, 0.80), 0.70, 1000, false, "sell TP without pnl rule"},
      {mk(TriggerType::TakeProfit, OrderSide::Sell, 0.80, 50.0), 0.70, 50, true, "sell TP by pnl"},
      {mk(TriggerType::TakeProfit, OrderSide::Sell, 0.80, 50.0), 0.70, 49.9, false, "sell TP pnl short"},
      {mk(TriggerType::TakeProfit, OrderSide::Sell, 0.80), 0.80, 0, true, "sell TP at price"},
      {mk(TriggerType::TakeProfit, OrderSide::Buy, 0.20), 0.20, 0, true, "buy TP at price"},
      {mk(TriggerType::TakeProfit, OrderSide::Buy, 0.20), 0.21, 0, false, "buy TP above"},
      {mk(TriggerType::StopLoss, OrderSide::Sell, 0.40), nan, 0, false, "NaN price"},
      {mk(TriggerType::TakeProfit, OrderSide::Sell, 0.80, 50.0), 0.5, nan, false, "NaN pnl"},
  };
  for (const auto& c : cases) EXPECT_EQ(contingent_fires(c.o, c.price, c.pnl), c.fires) << c.what;
}

TEST(Contingent, DueFiltersByMarketAndState) {
  ContingentManager cm;
  auto a = cm.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 10, 0.4, "paper");
  cm.add_stop_loss("m2", Side::Yes, OrderSide::Sell, 10, 0.4, "paper");
  cm.add_stop_loss("M1", Side::Yes, OrderSide::Sell, 10, 0.4, "paper");
  auto due = cm.due("m1", 0.1, 0);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], a);
  ASSERT_TRUE(cm.begin_trigger(a));
  EXPECT_TRUE(cm.due("m1", 0.1, 0).empty());
  EXPECT_FALSE(cm.begin_trigger(a));  // already claimed
  EXPECT_EQ(cm.pending().size(), 2u);
}

TEST(Contingent, CancelRules) {
  ContingentManager cm;
  auto sl = cm.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 10, 0.4, "paper");
  auto tp = cm.add_take_profit("m1", Side::Yes, OrderSide::Sell, 10, 0.8, std::nullopt, "paper");
  cm.link(sl, tp);
  EXPECT_EQ(cm.get(sl)->linked_order_id, tp);
  EXPECT_EQ(cm.get(tp)->linked_order_id, sl);
  EXPECT_EQ(cm.partner(sl), tp);
  EXPECT_TRUE(cm.cancel(sl));
  EXPECT_FALSE(cm.partner(sl));
  EXPECT_FALSE(cm.partner(tp));
  auto left = cm.get(tp);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->triggered);
  EXPECT_FALSE(cm.cancel(sl));
  EXPECT_FALSE(cm.cancel("contingent_99"));
  // A triggered order cannot be cancelled and stays stored.
  ASSERT_TRUE(cm.begin_trigger(tp));
  cm.complete_trigger(tp, "child-1");
  EXPECT_FALSE(cm.cancel(tp));
  auto t = cm.get(tp);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->triggered);
  EXPECT_EQ(t->child_order_id, "child-1");
}

TEST(Contingent, BracketStopFiresAndCancelsTakeProfit) {
  ContingentManager cm;
  auto sl = cm.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 10, 0.4, "paper");
  auto tp = cm.add_take_profit("m1", Side::Yes, OrderSide::Sell, 10, 0.8, std::nullopt, "paper");
  cm.link(sl, tp);
  std::vector<std::string> placed;
  auto n = trigger_pass(cm, "m1", 0.35, 0, [&](const ContingentOrder& c) {
    placed.push_back(c.id);
    return std::optional<std::string>("venue-" + c.id);
  });
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(placed, std::vector<std::string>{sl});
  EXPECT_FALSE(cm.get(tp));
  EXPECT_FALSE(cm.partner(sl));
  EXPECT_TRUE(cm.pending().empty());
  EXPECT_EQ(cm.get(sl)->child_order_id, "venue-" + sl);
}

// Both legs due in one pass (a take-profit whose P&L rule holds while the price is
// at the stop): only the first claimed leg fires; its partner is then cancelled.
TEST(Contingent, BothBracketLegsNeverFireTogether) {
  ContingentManager cm;
  auto sl = cm.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 10, 0.4, "paper");
  auto tp = cm.add_take_profit("m1", Side::Yes, OrderSide::Sell, 10, 0.8, 5.0, "paper");
  cm.link(sl, tp);
  ASSERT_EQ(cm.due("m1", 0.3, 10.0).size(), 2u);
  std::vector<std::string> placed;
  auto n = trigger_pass(cm, "m1", 0.3, 10.0, [&](const ContingentOrder& c) {
    placed.push_back(c.id);
    return std::optional<std::string>("venue-" + c.id);
  });
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(cm.pending().empty());
  EXPECT_EQ(cm.size(), 1u);

  // Racing claims from two threads: exactly one leg is ever claimed.
  for (int round = 0; round < 200; ++round) {
    ContingentManager m;
    auto a = m.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 1, 0.4, "paper");
    auto b = m.add_take_profit("m1", Side::Yes, OrderSide::Sell, 1, 0.8, 5.0, "paper");
    m.link(a, b);
    std::atomic<int> go{0}, claimed{0};
    auto w = [&](const std::string& id) {
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      if (m.begin_trigger(id)) claimed.fetch_add(1);
    };
    std::thread t1(w, a), t2(w, b);
    t1.join();
    t2.join();
    ASSERT_EQ(claimed.load(), 1) << "round " << round;
  }
}

TEST(Contingent, FailedPlacementReturnsToPendingAndPartnerCanFireLater) {
  ContingentManager cm;
  auto sl = cm.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 10, 0.4, "paper");
  auto tp = cm.add_take_profit("m1", Side::Yes, OrderSide::Sell, 10, 0.8, 5.0, "paper");
  cm.link(sl, tp);
  auto n = trigger_pass(cm, "m1", 0.3, 0.0, [](const ContingentOrder&) { return std::optional<std::string>(); });
  EXPECT_EQ(n, 0u);
  auto o = cm.get(sl);
  EXPECT_FALSE(o->triggered);
  EXPECT_FALSE(o->child_order_id);
  EXPECT_EQ(cm.pending().size(), 2u);
  EXPECT_EQ(cm.partner(sl), tp);
  // After the failed leg went back to pending, its partner may fire.
  n = trigger_pass(cm, "m1", 0.9, 0.0, [](const ContingentOrder& c) { return std::optional<std::string>("v" + c.id); });
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(cm.get(tp)->triggered);
  EXPECT_FALSE(cm.get(sl));
}

// A fired exit is known by its child until that child ends: filled in full it is spent,
// ended short it waits for its trigger again; an order of its own size is never listed.
TEST(Contingent, FiredExitsAreFoundByTheirChildUntilItEnds) {
  ContingentManager cm;
  ContingentChildTerms exit;
  exit.exit = true;
  auto a = cm.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 10, 0.4, "kalshi", exit);
  auto b = cm.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 10, 0.4, "paper", exit);
  auto own = cm.add_stop_loss("m1", Side::Yes, OrderSide::Sell, 10, 0.4, "paper");
  EXPECT_EQ(trigger_pass(cm, "m1", 0.3, 0.0, [&](const ContingentOrder& c) {
              return std::optional<std::string>(c.id == a ? "child-a" : c.id == b ? "child-b" : "child-own");
            }), 3u);
  auto ids = [](const std::vector<ContingentOrder>& v) {
    std::vector<std::string> out;
    for (const auto& c : v) out.push_back(c.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(cm.fired_exits("m1")), (std::vector<std::string>{a, b}));
  EXPECT_EQ(ids(cm.exits_of_child("child-a")), std::vector<std::string>{a});
  EXPECT_TRUE(cm.exits_of_child("child-own").empty());
  EXPECT_TRUE(cm.pending().empty());

  EXPECT_FALSE(cm.child_ended(a, "child-b", true));  // not its child: nothing changes
  EXPECT_TRUE(cm.get(a)->triggered);
  EXPECT_TRUE(cm.child_ended(a, "child-a", true));   // ended short: it waits again
  EXPECT_FALSE(cm.get(a)->triggered);
  EXPECT_FALSE(cm.get(a)->child_order_id);
  EXPECT_EQ(cm.due("m1", 0.3, 0.0), std::vector<std::string>{a});
  EXPECT_TRUE(cm.exits_of_child("child-a").empty());
  EXPECT_FALSE(cm.child_ended(a, "child-a", true));  // said once

  EXPECT_TRUE(cm.child_ended(b, "child-b", false));  // filled: spent, still triggered
  EXPECT_TRUE(cm.get(b)->triggered);
  EXPECT_EQ(ids(cm.fired_exits("m1")), std::vector<std::string>{});
  // Fired again, `a` is found by its new child.
  EXPECT_EQ(trigger_pass(cm, "m1", 0.3, 0.0, [](const ContingentOrder&) { return std::optional<std::string>("a2"); }),
            1u);
  EXPECT_EQ(ids(cm.exits_of_child("a2")), std::vector<std::string>{a});
}

// A bracket's legs wait for their entry: held back until it fills, canceled with an
// entry that ends unfilled, sized to what an entry that ended filled, and cut to the
// fill so far when one fires while the entry is open.
TEST(Contingent, BracketLegsFollowTheirEntry) {
  using Kind = ContingentManager::EntryChange::Kind;
  ContingentManager cm;
  EXPECT_FALSE(cm.has_entries());
  auto [sl, tp] = cm.add_bracket("e1", "m1", Side::Yes, OrderSide::Sell, 10, 0.4, 0.8, std::nullopt, "paper");
  EXPECT_EQ(cm.get(sl)->linked_order_id, tp);
  EXPECT_EQ(cm.get(tp)->entry_order_id, "e1");
  EXPECT_TRUE(cm.is_entry("e1"));
  EXPECT_TRUE(cm.due("m1", 0.1, 0).empty());  // nothing filled: held
  EXPECT_EQ(cm.pending().size(), 2u);

  auto open = cm.entry_update("e1", 0.0, true);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, Kind::Open);
  EXPECT_TRUE(cm.due("m1", 0.1, 0).empty());
  cm.entry_update("e1", 4.0, true);
  EXPECT_EQ(cm.due("m1", 0.1, 0), std::vector<std::string>{sl});
  auto claimed = cm.begin_trigger(sl);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->size, 4.0);          // what filled so far
  EXPECT_EQ(cm.get(sl)->size, 10.0);      // the stored leg keeps its size
  cm.abort_trigger(sl);
  EXPECT_EQ(cm.due("m1", 0.1, 0), std::vector<std::string>{sl});  // waiting again, not held

  // Replaced by an amendment: the new order counts none of the 4 filled before it.
  cm.replace_entry("e1", "e2", 4.0);
  EXPECT_FALSE(cm.is_entry("e1"));
  EXPECT_EQ(cm.get(sl)->entry_order_id, "e2");
  auto ended = cm.entry_update("e2", 3.0, false);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, Kind::Sized);
  EXPECT_TRUE(ended->resized);
  EXPECT_EQ(ended->filled, 7.0);
  EXPECT_EQ(cm.get(sl)->size, 7.0);
  EXPECT_EQ(cm.get(tp)->size, 7.0);
  EXPECT_FALSE(cm.get(tp)->entry_order_id);
  EXPECT_FALSE(cm.has_entries());
  EXPECT_FALSE(cm.entry_update("e2", 3.0, false));  // no longer an entry

  auto [sl2, tp2] = cm.add_bracket("e3", "m1", Side::Yes, OrderSide::Sell, 10, 0.4, 0.8, std::nullopt, "paper");
  auto gone = cm.entry_update("e3", 0.0, false);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, Kind::Canceled);
  EXPECT_EQ(gone->canceled, (std::vector<std::string>{sl2, tp2}));
  EXPECT_FALSE(cm.get(sl2));
  EXPECT_FALSE(cm.get(tp2));

  // A whole fill summed with rounding (ten fills of 0.1: 0.9999999999999999) keeps
  // the legs' own size.
  auto [sl3, tp3] = cm.add_bracket("e4", "m1", Side::Yes, OrderSide::Sell, 1.0, 0.4, 0.8, std::nullopt, "paper");
  double summed = 0.0;
  for (int i = 0; i < 10; ++i) summed += 0.1;
  ASSERT_LT(summed, 1.0);
  auto whole = cm.entry_update("e4", summed, false);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->resized);
  EXPECT_EQ(cm.get(sl3)->size, 1.0);
}
