#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/orders.h"

using namespace vt;

namespace {

Order make_order(const std::string& id, double size = 10.0, const std::string& market = "m1",
                 OrderStatus status = OrderStatus::New) {
  Order o;
  o.id = id;
  o.market_id = market;
  o.size = size;
  o.remaining_size = size;
  o.price = 0.5;
  o.status = status;
  return o;
}

// The invariant every operation keeps.
uint32_t count_open(const OrderManager& om) {
  auto all = om.all_orders();
  return static_cast<uint32_t>(std::count_if(all.begin(), all.end(), [](const Order& o) { return o.is_open(); }));
}

}  // namespace

TEST(Orders, FillsMoveStatusAndCount) {
  OrderManager om;
  om.insert(make_order("a"));
  om.insert(make_order("b"));
  EXPECT_EQ(om.open_count(), 2u);

  EXPECT_TRUE(om.record_fill("a", 4));
  auto a = om.get("a");
  EXPECT_EQ(a->status, OrderStatus::PartiallyFilled);
  EXPECT_EQ(a->remaining_size, 6);
  EXPECT_EQ(om.open_count(), 2u);

  EXPECT_TRUE(om.record_fill("a", 6));
  a = om.get("a");
  EXPECT_EQ(a->status, OrderStatus::Filled);
  EXPECT_EQ(a->remaining_size, 0);
  EXPECT_EQ(om.open_count(), 1u);

  // A further fill keeps it Filled with nothing remaining and leaves the count alone.
  EXPECT_TRUE(om.record_fill("a", 3));
  a = om.get("a");
  EXPECT_EQ(a->status, OrderStatus::Filled);
  EXPECT_EQ(a->filled_size, 13);
  EXPECT_EQ(a->remaining_size, 0);
  EXPECT_EQ(om.open_count(), 1u);

  EXPECT_FALSE(om.record_fill("nope", 1));
  EXPECT_EQ(om.open_count(), count_open(om));
}

TEST(Orders, FillOnCanceledOrderKeepsStatus) {
  OrderManager om;
  om.insert(make_order("a"));
  EXPECT_TRUE(om.mark_canceled("a", "user requested"));
  EXPECT_EQ(om.open_count(), 0u);
  om.record_fill("a", 4);
  auto a = om.get("a");
  EXPECT_EQ(a->status, OrderStatus::Canceled);
  EXPECT_EQ(a->filled_size, 4);
  EXPECT_EQ(a->remaining_size, 6);
  EXPECT_EQ(om.open_count(), 0u);
}

// A finished order stays finished: cancelling a Filled order neither relabels it
// nor touches its reason, and the call reports that nothing changed.
TEST(Orders, CancelOrRejectOfFinishedOrderChangesNothing) {
  struct C { OrderStatus start; bool open; };
  const C cases[] = {{OrderStatus::New, true},      {OrderStatus::Submitted, true},
                     {OrderStatus::Accepted, true}, {OrderStatus::PartiallyFilled, true},
                     {OrderStatus::Filled, false},  {OrderStatus::Canceled, false},
                     {OrderStatus::Rejected, false}};
  for (const auto& c : cases) {
    for (bool cancel : {true, false}) {
      OrderManager om;
      Order o = make_order("x", 10, "m1", c.start);
      o.status_reason = "before";
      om.insert(o);
      const uint32_t before = om.open_count();
      bool changed = cancel ? om.mark_canceled("x", "cancel_all") : om.mark_rejected("x", "exchange error: no");
      EXPECT_EQ(changed, c.open) << name(c.start);
      auto got = om.get("x");
      if (c.open) {
        EXPECT_EQ(got->status, cancel ? OrderStatus::Canceled : OrderStatus::Rejected);
        EXPECT_EQ(got->status_reason, cancel ? "cancel_all" : "exchange error: no");
        EXPECT_EQ(om.open_count(), before - 1);
      } else {
        EXPECT_EQ(got->status, c.start) << name(c.start);
        EXPECT_EQ(got->status_reason, "before");
        EXPECT_EQ(om.open_count(), before);
      }
    }
  }
  OrderManager om;
  EXPECT_FALSE(om.mark_canceled("missing", "x"));
}

// Inserting under an id that is already stored corrects the count for the order it replaces.
TEST(Orders, ReplacingAnIdCorrectsOpenCount) {
  OrderManager om;
  om.insert(make_order("v1"));
  om.insert(make_order("v1"));
  EXPECT_EQ(om.open_count(), 1u);
  om.insert(make_order("v1", 10, "m1", OrderStatus::Filled));
  EXPECT_EQ(om.open_count(), 0u);
  om.insert(make_order("v1", 10, "m1", OrderStatus::Submitted));
  EXPECT_EQ(om.open_count(), 1u);
  EXPECT_EQ(om.size(), 1u);

  // Re-keying onto a venue id that is already stored (open) keeps the count exact.
  om.insert(make_order("uuid-1"));
  EXPECT_EQ(om.open_count(), 2u);
  EXPECT_TRUE(om.rekey("uuid-1", "v1"));
  EXPECT_FALSE(om.get("uuid-1").has_value());
  EXPECT_EQ(om.get("v1")->status, OrderStatus::Submitted);
  EXPECT_EQ(om.open_count(), 1u);
  EXPECT_EQ(om.open_count(), count_open(om));
  EXPECT_FALSE(om.rekey("uuid-1", "v2"));

  // Removal of an open order drops the count; of a finished one does not.
  EXPECT_TRUE(om.remove("v1").has_value());
  EXPECT_EQ(om.open_count(), 0u);
}

TEST(Orders, MutRefAdjustsCountOnStatusChange) {
  OrderManager om;
  om.insert(make_order("a"));
  {
    auto ref = om.get_mut("a");
    ASSERT_TRUE(ref);
    ref->status = OrderStatus::Rejected;
    ref->status_reason = "exchange error: down";
  }
  EXPECT_EQ(om.open_count(), 0u);
  EXPECT_FALSE(om.get_mut("missing"));
}

TEST(Orders, AmendInPlace) {
  OrderManager om;
  om.insert(make_order("a"));
  om.record_fill("a", 4);
  EXPECT_TRUE(om.amend_in_place("a", 0.55, std::nullopt));
  auto a = om.get("a");
  EXPECT_EQ(a->price, 0.55);
  EXPECT_EQ(a->size, 10);
  EXPECT_EQ(a->amendment_count, 1u);
  // A new size below the filled size leaves nothing remaining, status unchanged.
  EXPECT_TRUE(om.amend_in_place("a", std::nullopt, 3.0));
  a = om.get("a");
  EXPECT_EQ(a->size, 3);
  EXPECT_EQ(a->remaining_size, 0);
  EXPECT_EQ(a->status, OrderStatus::PartiallyFilled);
  EXPECT_EQ(a->amendment_count, 2u);
  EXPECT_EQ(om.open_count(), 1u);
  EXPECT_FALSE(om.amend_in_place("missing", 0.5, 1.0));
}

TEST(Orders, ReplaceAmendedKeepsBothEntries) {
  OrderManager om;
  Order o = make_order("old", 10, "m1", OrderStatus::Submitted);
  om.insert(o);
  om.record_fill("old", 4);
  EXPECT_TRUE(om.replace_amended("old", "new", 0.6, 8.0));
  auto n = om.get("new");
  auto old = om.get("old");
  ASSERT_TRUE(n && old);
  // A new order the venue accepted: nothing of it filled, whatever the old one had.
  EXPECT_EQ(n->status, OrderStatus::Submitted);
  EXPECT_EQ(n->price, 0.6);
  EXPECT_EQ(n->size, 8);
  EXPECT_EQ(n->remaining_size, 8);
  EXPECT_EQ(n->filled_size, 0);
  EXPECT_EQ(n->amendment_count, 1u);
  EXPECT_EQ(old->status, OrderStatus::Canceled);
  EXPECT_EQ(old->status_reason, "amended");
  EXPECT_EQ(om.open_count(), 1u);
  EXPECT_FALSE(om.replace_amended("missing", "x", 0.5, std::nullopt));

  // The same id back from the venue is an in-place amendment, not a cancel of the live order.
  EXPECT_TRUE(om.replace_amended("new", "new", 0.65, std::nullopt));
  n = om.get("new");
  EXPECT_EQ(n->status, OrderStatus::Submitted);
  EXPECT_EQ(n->price, 0.65);
  EXPECT_EQ(om.open_count(), 1u);
}

TEST(Orders, ListingsMatchMarketExactly) {
  OrderManager om;
  om.insert(make_order("a", 10, "m1"));
  om.insert(make_order("b", 10, "M1"));
  om.insert(make_order("c", 10, "m1 "));
  om.insert(make_order("d", 10, "m1", OrderStatus::Filled));
  auto m1 = om.open_orders_for_market("m1");
  ASSERT_EQ(m1.size(), 1u);
  EXPECT_EQ(m1[0].id, "a");
  EXPECT_EQ(om.open_orders().size(), 3u);
  EXPECT_EQ(om.open_count(), 3u);
}

TEST(Orders, ConcurrentChangesKeepCountExact) {
  OrderManager om;
  const int n = 2000;
  for (int i = 0; i < n; ++i) om.insert(make_order("o" + std::to_string(i), 10));
  // Threads race to cancel and to fill the same orders: each order leaves the open set once.
  auto canceler = [&] {
    for (int i = 0; i < n; ++i) om.mark_canceled("o" + std::to_string(i), "cancel_all");
  };
  auto filler = [&] {
    for (int i = 0; i < n; ++i) om.record_fill("o" + std::to_string(i), 10);
  };
  std::thread t1(canceler), t2(filler), t3(canceler), t4(filler);
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_EQ(om.open_count(), 0u);
  EXPECT_EQ(count_open(om), 0u);
}

// A fill can reach the engine for a venue id before the submission that placed
// the order has re-keyed it (the venue answered, the re-key has not run yet). The
// fill is kept and applied by that re-key: the order ends filled and not open.
TEST(Orders, FillBeforeRekeyIsAppliedByTheRekey) {
  OrderManager om;
  om.insert_provisional(make_order("uuid-1", 10));
  const uint64_t call = om.begin_venue_call();
  EXPECT_FALSE(om.record_fill("v1", 4));  // the venue's id is not stored yet
  EXPECT_FALSE(om.record_fill("v1", 6));
  EXPECT_EQ(om.open_count(), 1u);
  std::vector<Order> after;
  ASSERT_TRUE(om.rekey("uuid-1", "v1", call, &after));
  // The order as re-keyed, then after each kept fill (what the journal gets).
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].status, OrderStatus::Submitted);
  EXPECT_EQ(after[0].id, "v1");
  EXPECT_EQ(after[1].status, OrderStatus::PartiallyFilled);
  EXPECT_EQ(after[1].filled_size, 4);
  EXPECT_EQ(after[2].status, OrderStatus::Filled);
  auto v1 = om.get("v1");
  EXPECT_EQ(v1->status, OrderStatus::Filled);
  EXPECT_EQ(v1->filled_size, 10);
  EXPECT_FALSE(om.get("uuid-1"));
  EXPECT_EQ(om.open_count(), 0u);
  EXPECT_EQ(om.open_count(), count_open(om));
}

// Two venues may give their orders one id: those are two orders, each filled, canceled and
// counted as its own venue says. By id alone, an id two venues hold names neither.
TEST(Orders, EqualIdsOnTwoVenuesAreTwoOrders) {
  OrderManager om;
  Order ib = make_order("5", 3.0, "265598", OrderStatus::Submitted);
  ib.exchange = "ibkr";
  Order hl = make_order("5", 2.0, "BTC", OrderStatus::Submitted);
  hl.exchange = "hyperliquid";
  om.insert(ib);
  om.insert(hl);
  EXPECT_EQ(om.size(), 2u);
  EXPECT_EQ(om.open_count(), 2u);
  EXPECT_EQ(om.venues_of("5"), (std::vector<std::string>{"ibkr", "hyperliquid"}));
  EXPECT_FALSE(om.get("5"));
  EXPECT_FALSE(om.exchange_of("5"));
  EXPECT_FALSE(om.record_fill("5", 1.0));
  EXPECT_FALSE(om.mark_canceled("5", "user requested"));

  EXPECT_TRUE(om.record_fill("hyperliquid", "5", 2.0));
  EXPECT_EQ(om.get("hyperliquid", "5")->status, OrderStatus::Filled);
  EXPECT_EQ(om.get("ibkr", "5")->status, OrderStatus::Submitted);
  EXPECT_EQ(om.get("ibkr", "5")->filled_size, 0.0);
  EXPECT_TRUE(om.mark_canceled("ibkr", "5", "user requested"));
  EXPECT_EQ(om.get("ibkr", "5")->status, OrderStatus::Canceled);
  EXPECT_EQ(om.get("hyperliquid", "5")->status, OrderStatus::Filled);
  EXPECT_EQ(om.open_count(), 0u);
  EXPECT_EQ(om.open_count(), count_open(om));

  // One venue's order gone, the id names the other's alone again.
  ASSERT_TRUE(om.remove("hyperliquid", "5"));
  EXPECT_EQ(om.get("5")->exchange, "ibkr");
  EXPECT_EQ(om.size(), 1u);
}

// A venue answering a submission with an id that another venue's open order holds placed
// this order: it is re-keyed beside that order. Only an open order of its own venue holds
// the id (the venue named an order it placed before: the outcome is unknown). Fills and
// cancels a venue reports before the re-key are kept for its own order only.
TEST(Orders, AVenueIdIsItsVenuesOwn) {
  OrderManager om;
  Order held = make_order("7", 1.0, "BTC", OrderStatus::Submitted);
  held.exchange = "hyperliquid";
  om.insert(held);
  Order sent = make_order("uuid-1", 3.0, "265598");
  sent.exchange = "ibkr";
  om.insert_provisional(std::move(sent));
  const uint64_t call = om.begin_venue_call();
  EXPECT_TRUE(om.record_fill("hyperliquid", "7", 1.0));  // the Hyperliquid order's own fill
  EXPECT_FALSE(om.record_fill("ibkr", "7", 2.0));        // kept for the IBKR order
  OrderManager::RekeyNote note;
  ASSERT_TRUE(om.rekey("uuid-1", "7", call, nullptr, &note));
  EXPECT_FALSE(note.taken);
  EXPECT_EQ(om.get("ibkr", "7")->filled_size, 2.0);
  EXPECT_EQ(om.get("hyperliquid", "7")->status, OrderStatus::Filled);
  EXPECT_EQ(om.get("hyperliquid", "7")->filled_size, 1.0);

  Order again = make_order("uuid-2", 3.0, "265598");
  again.exchange = "ibkr";
  om.insert_provisional(std::move(again));
  const uint64_t second = om.begin_venue_call();
  EXPECT_FALSE(om.rekey("uuid-2", "7", second, nullptr, &note));
  EXPECT_TRUE(note.taken);
  EXPECT_EQ(om.get("ibkr", "7")->size, 3.0);
  EXPECT_EQ(om.get("ibkr", "7")->filled_size, 2.0);
  EXPECT_EQ(om.get("uuid-2")->status, OrderStatus::New);
}

// A venue that ends an order while its submission is on its way, and whose fills complete
// it: the re-key applies the fills first, and the order is Filled, not ended by the
// venue's word; fills that leave some of it end it as the venue said.
TEST(Orders, AReKeyedOrderItsKeptFillsCompleteIsFilled) {
  for (double filled : {4.0, 1.5}) {
    SCOPED_TRACE(filled);
    OrderManager om;
    Order sent = make_order("uuid-1", 4.0);
    sent.exchange = "alpaca";
    om.insert_provisional(std::move(sent));
    const uint64_t call = om.begin_venue_call();
    EXPECT_EQ(om.cancel_covered("v1", "not open at the venue", true, "alpaca"), OrderManager::CancelMark::Unchanged);
    EXPECT_FALSE(om.record_fill("alpaca", "v1", filled));
    std::vector<Order> rows;
    ASSERT_TRUE(om.rekey("uuid-1", "v1", call, &rows));
    const Order o = *om.get("alpaca", "v1");
    EXPECT_EQ(o.filled_size, filled);
    if (filled == 4.0) {
      EXPECT_EQ(o.status, OrderStatus::Filled);
    } else {
      EXPECT_EQ(o.status, OrderStatus::Canceled);
      EXPECT_EQ(o.status_reason, std::optional<std::string>("not open at the venue"));
    }
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().status, o.status);  // the journal's last row is the order as it ends
    EXPECT_EQ(om.open_count(), 0u);
  }
}

// Kept fills belong only to calls that were in flight when they arrived: once
// those calls have ended, nothing of them is applied to a later order, and a
// fill for an unknown id with no call in flight is not kept at all.
TEST(Orders, KeptFillsGoWithTheCallsThatCouldClaimThem) {
  OrderManager om;
  EXPECT_FALSE(om.record_fill("x", 1));  // no call in flight: nothing kept
  const uint64_t refused = om.begin_venue_call();
  EXPECT_FALSE(om.record_fill("y", 2));  // kept while `refused` is in flight
  om.end_venue_call(refused);            // the venue refused that order: "y" is no one's

  om.insert_provisional(make_order("u1", 10));
  om.insert_provisional(make_order("u2", 10));
  const uint64_t c1 = om.begin_venue_call();
  const uint64_t c2 = om.begin_venue_call();
  std::vector<Order> after;
  ASSERT_TRUE(om.rekey("u1", "x", c1, &after));
  ASSERT_TRUE(om.rekey("u2", "y", c2, &after));
  ASSERT_EQ(after.size(), 2u);  // the two re-keyed orders, no fill applied
  EXPECT_EQ(after[0].status, OrderStatus::Submitted);
  EXPECT_EQ(after[1].status, OrderStatus::Submitted);
  EXPECT_EQ(om.get("x")->filled_size, 0);
  EXPECT_EQ(om.get("y")->filled_size, 0);
  EXPECT_EQ(om.open_count(), 2u);
}

// Two threads: one places orders (provisional insert, venue call, re-key), the
// other fills each order under its venue id as soon as the venue has issued it,
// so fills land before, during and after the re-keys. Every order ends filled.
TEST(Orders, RacingFillsAndRekeysLoseNothing) {
  const int n = 20000;
  OrderManager om(n);  // every finished order stays, to be looked at afterwards
  std::atomic<int> issued{0};
  std::thread filler([&] {
    for (int i = 0; i < n; ++i) {
      while (issued.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      om.record_fill("v" + std::to_string(i), 10);
    }
  });
  for (int i = 0; i < n; ++i) {
    om.insert_provisional(make_order("u" + std::to_string(i), 10));
    const uint64_t call = om.begin_venue_call();
    issued.store(i + 1, std::memory_order_release);  // the venue answered with "v<i>"
    om.rekey("u" + std::to_string(i), "v" + std::to_string(i), call, nullptr);
  }
  filler.join();
  EXPECT_EQ(om.open_count(), 0u);
  EXPECT_EQ(count_open(om), 0u);
  for (int i = 0; i < n; i += 997) EXPECT_EQ(om.get("v" + std::to_string(i))->status, OrderStatus::Filled) << i;
}

// Open orders are listed from per-market rings kept beside the table, finished
// ones counted in a list of their own. Through every kind of change (inserts and
// replacements, provisional orders and their re-keys, fills, cancels,
// rejections, amendments, removals, evictions past a small bound) the listings
// must be exactly the open orders a walk of the whole table finds, and the
// finished orders held as many as the walk finds, never more than the bound.
class OrdersWalk : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OrdersWalk, ListingsAndCountsMatchAWalkOfEveryOrder) {
  const std::size_t kept = GetParam();
  OrderManager om(kept);
  std::mt19937 rng(21);
  auto id = [&] { return "o" + std::to_string(rng() % 120); };
  auto market = [&] { return "m" + std::to_string(rng() % 4); };
  int uuid = 0;
  std::vector<std::pair<std::string, uint64_t>> provisional;  // (uuid, venue call)
  for (int step = 0; step < 6000; ++step) {
    switch (rng() % 9) {
      case 0: om.insert(make_order(id(), 10, market(), rng() % 4 ? OrderStatus::Submitted : OrderStatus::Filled)); break;
      case 1: {
        std::string u = "u" + std::to_string(uuid++);
        om.insert_provisional(make_order(u, 10, market()));
        provisional.emplace_back(u, om.begin_venue_call());
        break;
      }
      case 2:
        if (!provisional.empty()) {
          auto [u, call] = provisional.back();
          provisional.pop_back();
          if (rng() % 3) om.rekey(u, id(), call, nullptr);
          else {
            om.mark_rejected(u, "refused");
            om.end_venue_call(call);
          }
        }
        break;
      case 3: om.record_fill(id(), double(rng() % 8)); break;
      case 4: om.mark_canceled(id(), "user requested"); break;
      case 5: om.amend_in_place(id(), 0.4, double(1 + rng() % 12)); break;
      case 6: om.replace_amended(id(), id(), std::nullopt, 5.0); break;
      case 7: om.remove(id()); break;
      default: om.mark_rejected(id(), "late"); break;
    }
    std::set<std::string> walk, listed;
    std::map<std::string, std::set<std::string>> walk_by_market;
    for (auto& o : om.all_orders())
      if (o.is_open()) {
        walk.insert(o.id);
        walk_by_market[o.market_id].insert(o.id);
      }
    for (auto& o : om.open_orders()) EXPECT_TRUE(listed.insert(o.id).second) << "listed twice: " << o.id;
    ASSERT_EQ(listed, walk) << "step " << step;
    for (int m = 0; m < 4; ++m) {
      std::string mk = "m" + std::to_string(m);
      std::set<std::string> got;
      for (auto& o : om.open_orders_for_market(mk)) got.insert(o.id);
      ASSERT_EQ(got, walk_by_market[mk]) << "step " << step << " " << mk;
    }
    ASSERT_EQ(om.open_count(), walk.size());
    const std::size_t finished = om.all_orders().size() - walk.size();
    ASSERT_EQ(om.finished_count(), finished) << "step " << step;
    ASSERT_LE(finished, kept) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, OrdersWalk, ::testing::Values(kFinishedOrdersKept, std::size_t(8)));

namespace {

enum class Finish { Fill, Cancel, Reject };

void finish(OrderManager& om, const std::string& id, Finish how) {
  switch (how) {
    case Finish::Fill: ASSERT_TRUE(om.record_fill(id, 10)); break;
    case Finish::Cancel: ASSERT_TRUE(om.mark_canceled(id, "user requested")); break;
    case Finish::Reject: ASSERT_TRUE(om.mark_rejected(id, "exchange error: no")); break;
  }
}

}  // namespace

// Past the bound, the order that finished first leaves, whatever order the
// orders were placed in and however they finished; open orders, however old,
// stay, and the count of open orders is untouched.
class OrdersBound : public ::testing::TestWithParam<Finish> {};

TEST_P(OrdersBound, OldestFinishedLeaveFirstAndOpenOrdersStay) {
  OrderManager om(3);
  for (const char* id : {"rest1", "rest2"}) om.insert(make_order(id, 10, "r"));
  for (int i = 0; i < 6; ++i) om.insert(make_order("o" + std::to_string(i)));
  // Finished in another order than placed: o5 first, o0 last.
  const std::vector<std::string> finishing = {"o5", "o3", "o1", "o4", "o2", "o0"};
  for (size_t k = 0; k < finishing.size(); ++k) {
    finish(om, finishing[k], GetParam());
    EXPECT_EQ(om.finished_count(), std::min<size_t>(k + 1, 3));
    EXPECT_EQ(om.open_count(), 2u + 5u - k);
  }
  for (const char* gone : {"o5", "o3", "o1"}) EXPECT_FALSE(om.get(gone)) << gone;
  for (const char* kept : {"o4", "o2", "o0"}) EXPECT_FALSE(om.get(kept)->is_open()) << kept;
  std::set<std::string> open;
  for (auto& o : om.open_orders()) open.insert(o.id);
  EXPECT_EQ(open, (std::set<std::string>{"rest1", "rest2"}));
  EXPECT_EQ(om.size(), 5u);
  EXPECT_EQ(om.open_count(), count_open(om));
}

INSTANTIATE_TEST_SUITE_P(Orders, OrdersBound, ::testing::Values(Finish::Fill, Finish::Cancel, Finish::Reject),
                         [](const auto& info) {
                           switch (info.param) {
                             case Finish::Fill: return "Fill";
                             case Finish::Cancel: return "Cancel";
                             default: return "Reject";
                           }
                         });

// An order stored again under its id counts as finished from then on: the one
// it replaced is not the oldest any more.
TEST(Orders, ReplacedFinishedOrderCountsFromItsReplacement) {
  OrderManager om(2);
  om.insert(make_order("a", 10, "m1", OrderStatus::Filled));
  om.insert(make_order("b", 10, "m1", OrderStatus::Canceled));
  om.insert(make_order("a", 10, "m1", OrderStatus::Rejected));
  om.insert(make_order("c", 10, "m1", OrderStatus::Filled));
  EXPECT_FALSE(om.get("b"));
  EXPECT_EQ(om.get("a")->status, OrderStatus::Rejected);
  EXPECT_TRUE(om.get("c"));
  EXPECT_EQ(om.finished_count(), 2u);
  // Replaced by an open order, it leaves the finished ones: nothing is evicted.
  om.insert(make_order("a"));
  om.insert(make_order("d", 10, "m1", OrderStatus::Filled));
  EXPECT_TRUE(om.get("a") && om.get("c") && om.get("d"));
  EXPECT_EQ(om.open_count(), 1u);
}

// An evicted order leaves behind what its late fills are checked against: its
// rest, size, limit and direction, and whether the fill names its market and
// side. A late fill lowers the rest remembered; the oldest memories go past
// their own bound.
TEST(Orders, EvictedOrderLeavesItsFillTerms) {
  OrderManager om(1, 2);
  Order a = make_order("a", 10, "m1", OrderStatus::Submitted);
  a.price = 0.4;
  a.order_side = OrderSide::Sell;
  om.insert(a);
  om.insert(make_order("b", 10, "m1", OrderStatus::Submitted));
  ASSERT_TRUE(om.record_fill("a", 4));
  ASSERT_TRUE(om.mark_canceled("a", "user requested"));
  ASSERT_TRUE(om.record_fill("b", 10));  // b finishes: a leaves
  ASSERT_FALSE(om.get("a"));

  auto t = om.fill_terms("a", "m1", Side::Yes);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->remaining, 6);
  EXPECT_EQ(t->size, 10);
  EXPECT_EQ(t->price, 0.4);
  EXPECT_EQ(t->order_side, OrderSide::Sell);
  EXPECT_TRUE(t->same_instrument);
  EXPECT_FALSE(om.fill_terms("a", "m2", Side::Yes)->same_instrument);
  EXPECT_FALSE(om.fill_terms("a", "m1", Side::No)->same_instrument);

  // A late fill of the evicted order is not the order store's (false), but its
  // rest goes down, to nothing once it is covered.
  const uint64_t call = om.begin_venue_call();
  EXPECT_FALSE(om.record_fill("a", 5));
  EXPECT_EQ(om.fill_terms("a", "m1", Side::Yes)->remaining, 1);
  EXPECT_FALSE(om.record_fill("a", 1));
  EXPECT_EQ(om.fill_terms("a", "m1", Side::Yes)->remaining, 0);
  om.end_venue_call(call);

  om.insert(make_order("c", 10, "m1", OrderStatus::Filled));  // b leaves
  om.insert(make_order("d", 10, "m1", OrderStatus::Filled));  // c leaves, a is forgotten
  EXPECT_EQ(om.retired_count(), 2u);
  EXPECT_FALSE(om.fill_terms("a", "m1", Side::Yes));
  EXPECT_EQ(om.fill_terms("b", "m1", Side::Yes)->remaining, 0);
  EXPECT_TRUE(om.fill_terms("c", "m1", Side::Yes));
}

// Eviction by age takes finished orders created before the cutoff, never an
// open one, and leaves their fill terms as the bound does.
TEST(Orders, EvictionByAgeTakesOnlyOldFinishedOrders) {
  OrderManager om;
  auto aged = [](const std::string& id, double created_at, OrderStatus status) {
    Order o = make_order(id, 10, "m1", status);
    o.created_at = created_at;
    return o;
  };
  om.insert(aged("old-open", 100, OrderStatus::Submitted));
  om.insert(aged("old-filled", 100, OrderStatus::Filled));
  om.insert(aged("old-canceled", 199, OrderStatus::Canceled));
  om.insert(aged("new-filled", 200, OrderStatus::Filled));
  EXPECT_EQ(om.evict_finished_created_before(std::nan("")), 0u);
  EXPECT_EQ(om.evict_finished_created_before(200), 2u);
  EXPECT_TRUE(om.get("old-open") && om.get("new-filled"));
  EXPECT_FALSE(om.get("old-filled") || om.get("old-canceled"));
  EXPECT_TRUE(om.fill_terms("old-filled", "m1", Side::Yes));
  EXPECT_EQ(om.finished_count(), 1u);
  EXPECT_EQ(om.open_count(), 1u);
}

// Threads placing and finishing orders at once keep the bound, the counts and
// every open order.
TEST(Orders, ConcurrentFinishesKeepTheBound) {
  OrderManager om(100);
  const int threads = 4, per = 5000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        om.insert(make_order(id, 10, "m" + std::to_string(i % 3)));
        if (i % 10 == 0) continue;  // stays open
        if (i % 2) om.record_fill(id, 10);
        else om.mark_canceled(id, "cancel_all");
      }
    });
  for (auto& th : pool) th.join();
  const uint32_t open = threads * (per / 10);
  EXPECT_EQ(om.finished_count(), 100u);
  EXPECT_EQ(om.open_count(), open);
  EXPECT_EQ(om.open_orders().size(), open);
  EXPECT_EQ(om.size(), open + 100u);
  EXPECT_EQ(count_open(om), open);
}

namespace {

// What a re-key meets at the venue's id "v1" and on its way.
enum class AtVenueId {
  Nothing,            // no order holds the venue's id
  OtherVenueOpen,     // another venue's open order holds it
  OwnVenueOpen,       // an open order of its own venue holds it
  OwnVenueFinished,   // a finished order of its own venue holds it
  GoneMeanwhile,      // the provisional order was removed on its way (a finished order holds v1 by then)
  EndedMeanwhile,     // the provisional order was canceled on its way
  CoveredMeanwhile,   // a cancel covered the provisional order on its way
};

struct ReKeyCase {
  AtVenueId at;
  bool by_venue;  // the submission's re-key, told its venue; else by the provisional id alone
};

Order venue_order(const std::string& id, const std::string& exchange, OrderStatus status, double size = 4.0) {
  Order o = make_order(id, size, "m1", status);
  o.exchange = exchange;
  return o;
}

}  // namespace

// A submission's re-key by venue and provisional id does what the re-key by the provisional
// id alone does, whatever holds the venue's id and whatever happened to the order on its
// way; fills its venue reported for the venue's id go to the order moved there only.
class ReKeys : public ::testing::TestWithParam<ReKeyCase> {};

TEST_P(ReKeys, ByVenueOrByIdAloneTheOrderMovesAlike) {
  const auto [at, by_venue] = GetParam();
  OrderManager om;
  if (at == AtVenueId::OtherVenueOpen) om.insert(venue_order("v1", "ibkr", OrderStatus::Submitted));
  if (at == AtVenueId::OwnVenueOpen) om.insert(venue_order("v1", "alpaca", OrderStatus::Submitted));
  if (at == AtVenueId::OwnVenueFinished) om.insert(venue_order("v1", "alpaca", OrderStatus::Canceled));
  om.insert_provisional(venue_order("uuid-1", "alpaca", OrderStatus::New));
  const uint64_t call = om.begin_venue_call();
  // A fill under the venue's id before its order is known is kept for the call (one of an
  // order stored under it is that order's).
  const bool kept_fill = at != AtVenueId::OwnVenueOpen && at != AtVenueId::OwnVenueFinished;
  if (kept_fill) EXPECT_FALSE(om.record_fill("alpaca", "v1", 1.0));
  if (at == AtVenueId::GoneMeanwhile) {
    ASSERT_TRUE(om.remove("alpaca", "uuid-1"));
    om.insert(venue_order("v1", "alpaca", OrderStatus::Canceled));
  }
  if (at == AtVenueId::EndedMeanwhile) ASSERT_TRUE(om.mark_canceled("alpaca", "uuid-1", "user requested"));
  if (at == AtVenueId::CoveredMeanwhile)
    ASSERT_EQ(om.cancel_covered("uuid-1", "cancel_all"), OrderManager::CancelMark::Noted);

  std::vector<Order> copies;
  OrderManager::RekeyNote note;
  const bool moved = by_venue ? om.rekey("alpaca", "uuid-1", "v1", call, &copies, &note)
                              : om.rekey("uuid-1", "v1", call, &copies, &note);

  const bool expect_moved = at != AtVenueId::OwnVenueOpen && at != AtVenueId::GoneMeanwhile;
  EXPECT_EQ(moved, expect_moved);
  EXPECT_EQ(note.taken, at == AtVenueId::OwnVenueOpen);
  EXPECT_EQ(note.finished, at == AtVenueId::EndedMeanwhile);
  EXPECT_EQ(note.cancel, at == AtVenueId::CoveredMeanwhile ? std::optional<std::string>("cancel_all") : std::nullopt);
  const std::optional<Order> v1 = om.get("alpaca", "v1");
  ASSERT_TRUE(v1 || at == AtVenueId::Nothing);
  switch (at) {
    case AtVenueId::OwnVenueOpen:
      // Nothing moved: the provisional order stays listed, the other as it was.
      EXPECT_EQ(om.get("alpaca", "uuid-1")->status, OrderStatus::New);
      EXPECT_EQ(v1->filled_size, 0.0);
      EXPECT_EQ(v1->status, OrderStatus::Submitted);
      break;
    case AtVenueId::GoneMeanwhile:
      // The finished order of that id is another order: the kept fill is not its own.
      EXPECT_EQ(v1->filled_size, 0.0);
      EXPECT_EQ(v1->status, OrderStatus::Canceled);
      EXPECT_TRUE(copies.empty());
      break;
    case AtVenueId::EndedMeanwhile:
      EXPECT_EQ(v1->status, OrderStatus::Canceled);
      EXPECT_EQ(v1->filled_size, 1.0);
      break;
    default:
      // Moved (over a finished order of the id, which it replaces), with its kept fill.
      ASSERT_TRUE(v1);
      EXPECT_EQ(v1->status, kept_fill ? OrderStatus::PartiallyFilled : OrderStatus::Submitted);
      EXPECT_EQ(v1->filled_size, kept_fill ? 1.0 : 0.0);
      EXPECT_EQ(v1->size, 4.0);
      EXPECT_FALSE(om.get("alpaca", "uuid-1"));
      ASSERT_EQ(copies.size(), kept_fill ? 2u : 1u);  // as re-keyed, then after its kept fill
      EXPECT_EQ(copies[0].status, OrderStatus::Submitted);
      EXPECT_EQ(copies.back().filled_size, v1->filled_size);
  }
  if (at == AtVenueId::OtherVenueOpen) EXPECT_EQ(om.get("ibkr", "v1")->filled_size, 0.0);
  EXPECT_EQ(om.open_count(), count_open(om));
}

namespace {
std::vector<ReKeyCase> rekey_cases() {
  std::vector<ReKeyCase> cases;
  for (AtVenueId at : {AtVenueId::Nothing, AtVenueId::OtherVenueOpen, AtVenueId::OwnVenueOpen,
                       AtVenueId::OwnVenueFinished, AtVenueId::GoneMeanwhile, AtVenueId::EndedMeanwhile,
                       AtVenueId::CoveredMeanwhile})
    for (bool by_venue : {false, true}) cases.push_back({at, by_venue});
  return cases;
}

std::string rekey_case_name(const ::testing::TestParamInfo<ReKeyCase>& info) {
  static const char* names[] = {"Nothing",       "OtherVenueOpen", "OwnVenueOpen",    "OwnVenueFinished",
                                "GoneMeanwhile", "EndedMeanwhile", "CoveredMeanwhile"};
  return std::string(names[static_cast<int>(info.param.at)]) + (info.param.by_venue ? "ByVenue" : "ByIdAlone");
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Orders, ReKeys, ::testing::ValuesIn(rekey_cases()), rekey_case_name);

// Venues are listed in the order the store met them, however many there are and whatever
// threads meet them at once: each once, and each thread's venues in its own order.
TEST(Orders, VenuesOfListsEveryVenueOnceInTheOrderMet) {
  OrderManager om;
  const int threads = 4, per = 9;  // 36 venues: more than are read without a lock
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int j = 0; j < per; ++j) {
        // Named so that their names sort unlike the order they are met in.
        const std::string venue = "v" + std::to_string(per - j) + "-t" + std::to_string(t);
        om.insert(venue_order("same", venue, OrderStatus::Submitted));
        om.insert(venue_order("own-" + venue, venue, OrderStatus::Submitted));
      }
    });
  for (auto& th : pool) th.join();
  const std::vector<std::string> venues = om.venues_of("same");
  ASSERT_EQ(venues.size(), std::size_t(threads * per));
  EXPECT_EQ(std::set<std::string>(venues.begin(), venues.end()).size(), venues.size());
  for (int t = 0; t < threads; ++t) {
    std::vector<std::string> mine;
    for (const std::string& v : venues)
      if (v.size() > 3 && v.substr(v.size() - 3) == "-t" + std::to_string(t)) mine.push_back(v);
    std::vector<std::string> met;
    for (int j = 0; j < per; ++j) met.push_back("v" + std::to_string(per - j) + "-t" + std::to_string(t));
    EXPECT_EQ(mine, met) << t;
  }
  for (const std::string& v : venues) {
    EXPECT_EQ(om.venues_of("own-" + v), std::vector<std::string>{v});
    EXPECT_EQ(om.exchange_of("own-" + v), v);
    EXPECT_EQ(om.get(v, "same")->exchange, v);
  }
  EXPECT_FALSE(om.get("same"));
  EXPECT_TRUE(om.venues_of("none").empty());
}

// An order moving from the table of submissions in flight to the table of every order
// stays open throughout: while submissions are re-keyed (and none ends), a reader on
// another thread never sees the count of open orders fall.
TEST(Orders, OpenCountNeverFallsWhileOrdersAreReKeyed) {
  OrderManager om;
  const int n = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> falls{0};
  std::thread reader([&] {
    uint32_t last = 0;
    while (!done.load(std::memory_order_acquire)) {
      const uint32_t now = om.open_count();
      if (now < last) falls.fetch_add(1);
      last = now;
    }
  });
  for (int i = 0; i < n; ++i) {
    const std::string u = "u" + std::to_string(i);
    om.insert_provisional(venue_order(u, i % 2 ? "alpaca" : "kalshi", OrderStatus::New));
    const uint64_t call = om.begin_venue_call();
    if (i % 3) om.rekey(i % 2 ? "alpaca" : "kalshi", u, "v" + std::to_string(i), call, nullptr);
    else om.rekey(u, "v" + std::to_string(i), call, nullptr);
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(falls.load(), 0);
  EXPECT_EQ(om.open_count(), uint32_t(n));
  EXPECT_EQ(count_open(om), uint32_t(n));
}

// A submission's re-key whose ended orders take the venue's id: an order of its venue under
// that id, open or ended, leaves the submission where it is (its venue has not said what it
// did with it), and says which; another venue's order of the id, or none, lets it move.
TEST(Orders, AReKeyWhoseEndedOrdersTakeTheVenueId) {
  struct Case {
    const char* holder;     // the venue of the order under "v1", if any
    OrderStatus status;     // its status
    bool taken, by_ended;
  };
  const Case cases[] = {
      {"", OrderStatus::Submitted, false, false},
      {"alpaca", OrderStatus::Submitted, true, false},
      {"alpaca", OrderStatus::Filled, true, true},
      {"alpaca", OrderStatus::Canceled, true, true},
      {"ibkr", OrderStatus::Canceled, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holder) + " " + std::to_string(static_cast<int>(c.status)));
    OrderManager om;
    if (*c.holder) om.insert(venue_order("v1", c.holder, c.status));
    om.insert_provisional(venue_order("uuid-1", "alpaca", OrderStatus::New));
    const uint64_t call = om.begin_venue_call();
    OrderManager::RekeyNote note;
    EXPECT_EQ(om.rekey("alpaca", "uuid-1", "v1", call, nullptr, &note, true), !c.taken);
    EXPECT_EQ(note.taken, c.taken);
    EXPECT_EQ(note.taken_by_ended, c.by_ended);
    EXPECT_EQ(om.get("alpaca", "uuid-1").has_value(), c.taken);  // left under its provisional id
    if (*c.holder) EXPECT_EQ(om.get(c.holder, "v1")->status, c.status);  // the holder as it was
    if (!c.taken) EXPECT_EQ(om.get("alpaca", "v1")->status, OrderStatus::Submitted);
    EXPECT_EQ(om.open_count(), count_open(om));
  }
}

// Threads placing orders on two venues (provisional insert, venue call, re-key by venue)
// and filling them at once, past a small bound, while another thread lists and changes
// orders: the orders that finish evict the oldest ones whatever shard locks the others
// hold, and every count and listing comes out exact.
TEST(Orders, PlacingAndFinishingOnManyThreadsKeepTheBound) {
  const std::size_t kept = 50, retired = 400;
  OrderManager om(kept, retired);
  const int threads = 3, per = 4000;
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread watcher([&] {
    for (int i = 0; !done.load(std::memory_order_acquire); ++i) {
      (void)om.open_orders_for_market("m" + std::to_string(i % 3));
      if (auto o = om.get_mut("kalshi", "t0-v" + std::to_string(i % per))) o->status_reason = "seen";
    }
  });
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per; ++i) {
        const std::string venue = i % 2 ? "alpaca" : "kalshi";
        const std::string u = "t" + std::to_string(t) + "-u" + std::to_string(i);
        const std::string v = "t" + std::to_string(t) + "-v" + std::to_string(i);
        Order o = venue_order(u, venue, OrderStatus::New, 10);
        o.market_id = "m" + std::to_string(i % 3);
        om.insert_provisional(std::move(o));
        const uint64_t call = om.begin_venue_call();
        if (!om.rekey(venue, u, v, call, nullptr)) misses.fetch_add(1);
        if (i % 7 == 0) continue;  // stays open
        if (!om.record_fill(venue, v, 10)) misses.fetch_add(1);
      }
    });
  for (auto& th : pool) th.join();
  done.store(true, std::memory_order_release);
  watcher.join();
  const uint32_t open = threads * ((per + 6) / 7);
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(om.open_count(), open);
  EXPECT_EQ(count_open(om), open);
  EXPECT_EQ(om.open_orders().size(), open);
  EXPECT_EQ(om.finished_count(), kept);
  EXPECT_EQ(om.size(), open + kept);
  EXPECT_EQ(om.retired_count(), retired);
  EXPECT_FALSE(om.get("alpaca", "t0-v1"));  // long evicted
}

// The fill terms of evicted orders are kept for the newest `retired` of them, whatever
// the length of their keys, through many turns of the oldest giving way to the newest,
// and an order evicted again (its key stored once more) leaves its newest terms once.
class RetiredKeys : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RetiredKeys, TheNewestEvictedOrdersLeaveTheirTerms) {
  const std::size_t retired = 5;
  OrderManager om(1, retired);
  const std::string pad(GetParam(), 'x');
  auto id = [&](int i) { return pad + std::to_string(i); };
  const int n = 23;
  for (int i = 0; i < n; ++i) {
    Order o = make_order(id(i), 10, "m1", OrderStatus::Canceled);
    o.remaining_size = i;
    om.insert(std::move(o));  // the one before leaves
  }
  // Evicted again with other terms: its memory is replaced, not added.
  Order again = make_order(id(n - 2), 10, "m1", OrderStatus::Canceled);
  again.remaining_size = 99;
  om.insert(std::move(again));  // id(n - 1) leaves
  om.insert(make_order("last", 10, "m1", OrderStatus::Filled));  // id(n - 2) leaves again
  EXPECT_EQ(om.retired_count(), retired);
  for (int i = 0; i < n; ++i) {
    const auto t = om.fill_terms(id(i), "m1", Side::Yes);
    // Newest first: n-2 (again), n-1, n-2 (its first stay), n-3, n-4, n-5 ... the ring
    // holds n-5 .. n-1 with n-2's memory replaced.
    if (i >= n - 5) {
      ASSERT_TRUE(t) << i;
      EXPECT_EQ(t->remaining, i == n - 2 ? 99 : i) << i;
    } else {
      EXPECT_FALSE(t) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, RetiredKeys, ::testing::Values(std::size_t(0), std::size_t(40)));
