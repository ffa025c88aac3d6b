// The brokerage connectors and the orders their venue no longer holds open: the answers
// of a cancel that say so (EngineError::not_open), a cancel of every order that finds
// them (CancelAllReport::not_open), and the fill polls that learn an end the venue made
// alone (FillPollReport::ended), each only once the fills the venue counts for the order
// have been passed on. Answers are written as the venues document them (alpaca-py's
// models, the Client Portal gateway's order list, Robinhood's crypto API).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exchanges/alpaca/alpaca.h"
#include "exchanges/alpaca/config.h"
#include "exchanges/ibkr/ibkr.h"
#include "exchanges/robinhood/robinhood.h"
#include "exchanges/venue_test_support.h"
#include "net/concurrent.h"
#include "net/fake_http.h"
#include "net/runtime.h"
#include "trading/engine_error.h"

using vt::test_support::FakeHttp;
using vt::test_support::Reply;

namespace {

// A test account's Ed25519 seed, base64 (the fake venues' Robinhood key).
constexpr const char* kRobinhoodSeed = "jx4tPEtaaXiHlqW0w9Lh8A8eLTxLWml4h5altMPS4fA=";

vt::OrderRequest buy(const std::string& market, double size, double price,
                     vt::TimeInForce tif = vt::TimeInForce::GTC) {
  vt::OrderRequest r;
  r.market_id = market;
  r.side = vt::Side::Long;
  r.order_side = vt::OrderSide::Buy;
  r.size = size;
  r.price = price;
  r.time_in_force = tif;
  return r;
}

// What a cancel made of one answer: "ok", or the error's text with " [not open]" when it
// carries EngineError::not_open.
std::string cancel_outcome(const std::function<void()>& cancel) {
  try {
    cancel();
  } catch (const vt::EngineError& e) {
    return e.payload() + (e.not_open ? " [not open]" : "");
  }
  return "ok";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::pair<std::string, std::string>> ends_of(const vt::FillPollReport& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const vt::OrderEnd& e : r.ended) out.emplace_back(e.order_id, e.reason);
  return out;
}

using Ends = std::vector<std::pair<std::string, std::string>>;

// Each end with what the venue said its order filled (-1: it did not say).
std::vector<std::pair<std::string, double>> counts_of(const vt::FillPollReport& r) {
  std::vector<std::pair<std::string, double>> out;
  for (const vt::OrderEnd& e : r.ended) out.emplace_back(e.order_id, e.filled.value_or(-1.0));
  return out;
}

using Counts = std::vector<std::pair<std::string, double>>;

}  // namespace

// ---------------------------------------------------------------------------
// One cancel: the venue's answer for an order it no longer holds open

// A 404 of Alpaca and Robinhood names no order of the id: for an order of the connector's
// own (placed, or recalled from a store) it is not open; for any other id nothing was
// there to cancel.
TEST(BrokerCancelAnswers, NotOpenOnlyWhereTheVenueSaysSo) {
  struct C {
    const char* venue;
    Reply answer;
    const char* outcome;
    bool own = false;  // the connector recalls order 5 as its own
  };
  const C cases[] = {
      {"alpaca", Reply{204, ""}, "ok"},
      {"alpaca", Reply{404, R"({"code":40410000,"message":"order not found"})"},
       R"(alpaca cancel failed (404 Not Found): {"code":40410000,"message":"order not found"} [not open])", true},
      {"alpaca", Reply{404, R"({"code":40410000,"message":"order not found"})"}, "ok"},
      {"alpaca", Reply{422, R"({"code":42210000,"message":"order is not cancelable"})"},
       R"(alpaca cancel failed (422 Unprocessable Entity): {"code":42210000,"message":"order is not cancelable"} [not open])"},
      {"alpaca", Reply{500, "busy"}, "alpaca cancel failed (500 Internal Server Error): busy"},
      {"ibkr", Reply{200, R"({"msg":"Request was submitted","order_id":5,"conid":-1})"}, "ok"},
      // A 404 without the gateway's text says nothing of the order: it may rest.
      {"ibkr", Reply{404, ""}, "ibkr cancel failed (404 Not Found): "},
      {"ibkr", Reply{404, R"({"error":"OrderID 5 doesn't exist"})"},
       R"(ibkr cancel failed (404 Not Found): {"error":"OrderID 5 doesn't exist"} [not open])"},
      // The gateway's refusal inside a 200 is no cancel either.
      {"ibkr", Reply{200, R"({"error":"OrderID 5 doesn't exist"})"},
       R"(ibkr cancel failed (200 OK): {"error":"OrderID 5 doesn't exist"} [not open])"},
      {"ibkr", Reply{200, R"({"error":"Order 5 cannot be cancelled"})"},
       R"(ibkr cancel failed (200 OK): {"error":"Order 5 cannot be cancelled"})"},
      {"ibkr", Reply{400, "already gone"}, "ibkr cancel failed (400 Bad Request): already gone"},
      {"robinhood", Reply{200, "{}"}, "ok"},
      {"robinhood", Reply{404, R"({"errors":[{"detail":"order not cancelable"}]})"},
       R"(robinhood cancel failed (404 Not Found): {"errors":[{"detail":"order not cancelable"}]} [not open])", true},
      {"robinhood", Reply{404, R"({"errors":[{"detail":"order not cancelable"}]})"}, "ok"},
      {"robinhood", Reply{400, R"({"type":"validation_error"})"},
       R"(robinhood cancel failed (400 Bad Request): {"type":"validation_error"})"},
  };
  auto runtime = vt::net::Runtime::create(2);
  for (const C& c : cases) {
    FakeHttp venue;
    const std::string venue_name = c.venue;
    std::unique_ptr<vt::Exchange> x;
    if (venue_name == "alpaca") {
      venue.route("DELETE /v2/orders/5", {c.answer});
      x = std::make_unique<vt::alpaca::AlpacaExchange>("k", "s", venue.url(), true, runtime);
    } else if (venue_name == "ibkr") {
      venue.route("DELETE /iserver/account/DU1/order/5", {c.answer});
      x = std::make_unique<vt::ibkr::IbkrExchange>("t", "DU1", venue.url(), true, runtime);
    } else {
      venue.route("POST /crypto/trading/orders/5/cancel/", {c.answer});
      x = std::make_unique<vt::robinhood::RobinhoodExchange>(vt::net::Secret("rh-api-k"),
                                                             vt::net::Secret(kRobinhoodSeed), venue.url(), runtime);
    }
    if (c.own) {
      vt::Order mine;
      mine.id = "5";
      mine.market_id = venue_name == "robinhood" ? "BTC-USD" : "AAPL";
      mine.size = 1.0;
      mine.status = vt::OrderStatus::Submitted;
      x->recall_orders({mine});
    }
    EXPECT_EQ(cancel_outcome([&] { x->cancel_order("5"); }), c.outcome)
        << c.venue << " " << c.answer.status << (c.own ? " own" : "");
  }
}

// ---------------------------------------------------------------------------
// A cancel of every order

// Alpaca's cancel-all names what it canceled (207, one entry per order). An order of the
// connector's it names 422, or does not name and whose own cancel answers 422, is not
// open there; one it does not name but that its own cancel cancels was open after all.
TEST(BrokerCancelAll, AlpacaNamesWhatTheVenueNoLongerHeldOpen) {
  FakeHttp venue;
  venue.route("POST /v2/orders", {Reply{200, R"({"id":"A"})"}, Reply{200, R"({"id":"B"})"},
                                  Reply{200, R"({"id":"C"})"}, Reply{200, R"({"id":"D"})"}});
  venue.route("DELETE /v2/orders",
              {Reply{207, R"([{"id":"A","status":200},{"id":"B","status":422,"body":{"code":42210000,
                               "message":"order is not cancelable"}},{"id":"Z","status":200}])"}});
  venue.route("DELETE /v2/orders/C", {Reply{422, R"({"code":42210000,"message":"order is not cancelable"})"}});
  venue.route("DELETE /v2/orders/D", {Reply{204, ""}});
  auto runtime = vt::net::Runtime::create(2);
  vt::alpaca::AlpacaExchange a("k", "s", venue.url(), true, runtime);
  for (int k = 0; k < 4; ++k) a.submit_order(buy("AAPL", 1.0, 100.0 + k));
  vt::CancelAllReport r = a.cancel_all_report();
  EXPECT_EQ(r.count, 3u);  // A and Z named, D by its own cancel
  ASSERT_TRUE(r.canceled.has_value());
  EXPECT_EQ(sorted(*r.canceled), (std::vector<std::string>{"A", "D", "Z"}));
  EXPECT_EQ(sorted(r.not_open), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(r.left_open.empty());
  EXPECT_TRUE(a.all_tracked_ids().empty());
  // Only the orders the answer did not name got a cancel of their own.
  EXPECT_EQ(venue.count("DELETE /v2/orders/A") + venue.count("DELETE /v2/orders/B"), 0u);
  EXPECT_EQ(venue.count("DELETE /v2/orders/C") + venue.count("DELETE /v2/orders/D"), 2u);
}

// The orders known are canceled at once, beside the gateway's order list, each answer
// deciding (an order that ended there answers "doesn't exist": not open); of the list
// only the account's open orders are canceled besides, each once (the orders it shows
// Cancelled, Inactive or Filled, or of another account, get no cancel of its).
TEST(BrokerCancelAll, IbkrCancelsTheKnownOrdersAndTheListsOpenOnes) {
  FakeHttp venue;
  venue.route("POST /iserver/account/DU1/orders",
              {Reply{200, R"([{"order_id":"1"}])"}, Reply{200, R"([{"order_id":"2"}])"},
               Reply{200, R"([{"order_id":"3"}])"}, Reply{200, R"([{"order_id":"4"}])"},
               Reply{200, R"([{"order_id":"5"}])"}, Reply{200, R"([{"order_id":"6"}])"}});
  venue.route("GET /iserver/account/orders",
              {Reply{200, R"({"orders":[],"snapshot":false})"},
               Reply{200, R"({"orders":[{"acct":"DU1","orderId":1,"status":"Cancelled","filledQuantity":0},
                                        {"acct":"DU1","orderId":2,"status":"Submitted"},
                                        {"acct":"DU1","orderId":3,"status":"Inactive"},
                                        {"acct":"DU1","orderId":4,"status":"Filled","filledQuantity":1},
                                        {"acct":"DU1","orderId":9,"status":"PreSubmitted"},
                                        {"acct":"DU2","orderId":7,"status":"Submitted"},
                                        {"acct":"DU1","orderId":8,"status":"Cancelled"}],"snapshot":true})"}});
  for (const char* id : {"2", "9"})
    venue.route(std::string("DELETE /iserver/account/DU1/order/") + id, {Reply{200, R"({"msg":"Request was submitted"})"}});
  for (const char* id : {"1", "3", "4", "5"})
    venue.route(std::string("DELETE /iserver/account/DU1/order/") + id,
                {Reply{404, std::string(R"({"error":"OrderID )") + id + R"( doesn't exist"})"}});
  venue.route("DELETE /iserver/account/DU1/order/6", {Reply{500, "down"}});
  auto runtime = vt::net::Runtime::create(2);
  vt::ibkr::IbkrExchange x("t", "DU1", venue.url(), true, runtime);
  for (int k = 0; k < 6; ++k) x.submit_order(buy("265598", 1.0, 100.0));
  vt::CancelAllReport r = x.cancel_all_report();
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(sorted(*r.canceled), (std::vector<std::string>{"2", "9"}));
  EXPECT_EQ(sorted(r.not_open), (std::vector<std::string>{"1", "3", "4", "5"}));
  EXPECT_EQ(r.left_open, (std::vector<std::string>{"6"}));
  EXPECT_FALSE(r.whole);
  EXPECT_EQ(x.all_tracked_ids(), (std::vector<std::string>{"6"}));
  for (const char* id : {"1", "2", "3", "4", "5", "6", "9"})
    EXPECT_EQ(venue.count(std::string("DELETE /iserver/account/DU1/order/") + id), 1u) << id;
  for (const char* id : {"7", "8"})
    EXPECT_EQ(venue.count(std::string("DELETE /iserver/account/DU1/order/") + id), 0u) << id;
  for (const auto& q : venue.requests())
    if (q.method == "GET") EXPECT_EQ(q.target, "/iserver/account/orders?accountId=DU1");
}

// A market's cancel takes the list's open rows of that contract only (the list has no
// filter by contract); an open row naming no contract leaves the listing incomplete.
TEST(BrokerCancelAll, IbkrCancelsAMarketsListedRowsOnly) {
  FakeHttp venue;
  venue.route("GET /iserver/account/orders",
              {Reply{200, R"({"orders":[],"snapshot":false})"},
               Reply{200, R"({"orders":[{"acct":"DU1","orderId":1,"conid":265598,"status":"Submitted"},
                                        {"acct":"DU1","orderId":2,"conid":8314,"status":"Submitted"},
                                        {"acct":"DU1","orderId":3,"conid":"265598","status":"PreSubmitted"}]})"},
               Reply{200, R"({"orders":[],"snapshot":false})"},
               Reply{200, R"({"orders":[{"acct":"DU1","orderId":1,"conid":265598,"status":"Submitted"},
                                        {"acct":"DU1","orderId":4,"status":"Submitted"}]})"}});
  for (const char* id : {"1", "3"})
    venue.route(std::string("DELETE /iserver/account/DU1/order/") + id, {Reply{200, R"({"msg":"Request was submitted"})"}});
  auto runtime = vt::net::Runtime::create(2);
  vt::ibkr::IbkrExchange x("t", "DU1", venue.url(), true, runtime);
  vt::CancelAllReport r = x.cancel_for_market_report("265598");
  EXPECT_EQ(sorted(*r.canceled), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(r.whole);
  EXPECT_EQ(venue.count("DELETE /iserver/account/DU1/order/2"), 0u);
  r = x.cancel_for_market_report("265598");
  EXPECT_EQ(*r.canceled, (std::vector<std::string>{"1"}));
  EXPECT_FALSE(r.whole);
  EXPECT_EQ(venue.count("DELETE /iserver/account/DU1/order/4"), 0u);
}

// Robinhood cancels one by one what it lists open and what it placed: a 404 is not open.
TEST(BrokerCancelAll, RobinhoodTakesA404AsNotOpen) {
  FakeHttp venue;
  venue.route("GET /crypto/trading/trading_pairs/",
              {Reply{200, R"({"results":[{"symbol":"BTC-USD","quote_increment":"0.01",
                                          "asset_increment":"0.00000001"}]})"}});
  venue.route("POST /crypto/trading/orders/", {Reply{201, R"({"id":"a1"})"}, Reply{201, R"({"id":"b2"})"}});
  venue.route("GET /crypto/trading/orders/", {Reply{200, R"({"next":null,"results":[{"id":"b2"}]})"}});
  venue.route("POST /crypto/trading/orders/a1/cancel/", {Reply{404, R"({"errors":[{"detail":"not found"}]})"}});
  venue.route("POST /crypto/trading/orders/b2/cancel/", {Reply{200, "{}"}});
  auto runtime = vt::net::Runtime::create(2);
  vt::robinhood::RobinhoodExchange x(vt::net::Secret("rh-api-k"), vt::net::Secret(kRobinhoodSeed), venue.url(),
                                     runtime);
  x.submit_order(buy("BTC-USD", 1.0, 60000.0));
  x.submit_order(buy("BTC-USD", 1.0, 60001.0));
  vt::CancelAllReport r = x.cancel_all_report();
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(*r.canceled, (std::vector<std::string>{"b2"}));
  EXPECT_EQ(r.not_open, (std::vector<std::string>{"a1"}));
  EXPECT_TRUE(r.left_open.empty());
  EXPECT_TRUE(x.all_tracked_ids().empty());
}

// A cancel of every order that knows none and whose listing could not be read at all
// fails with the listing's error: a failure never reads "nothing open". A listing that read
// some of what it asked for is canceled as far as it went, not whole.
TEST(BrokerCancelAll, ACancelKnowingNoOrderFailsWhenNothingCouldBeListed) {
  auto runtime = vt::net::Runtime::create(2);
  {
    FakeHttp venue;
    venue.route("GET /crypto/trading/orders/", {Reply{503, "busy"}});
    vt::robinhood::RobinhoodExchange x(vt::net::Secret("rh-api-k"), vt::net::Secret(kRobinhoodSeed), venue.url(),
                                       runtime);
    EXPECT_EQ(cancel_outcome([&] { x.cancel_all_report(); }),
              "robinhood open-order listing failed (503 Service Unavailable): busy");
    // The `open` state lists an order, the `partially_filled` one fails.
    venue.route("GET /crypto/trading/orders/",
                {Reply{200, R"({"next":null,"results":[{"id":"x1","symbol":"BTC-USD"}]})"}, Reply{503, "busy"}});
    venue.route("POST /crypto/trading/orders/x1/cancel/", {Reply{200, "{}"}});
    vt::CancelAllReport r = x.cancel_all_report();
    EXPECT_EQ(*r.canceled, (std::vector<std::string>{"x1"}));
    EXPECT_FALSE(r.whole);
  }
  {
    FakeHttp venue;
    venue.route("GET /iserver/account/orders", {Reply{503, "busy"}});
    vt::ibkr::IbkrExchange x("t", "DU1", venue.url(), true, runtime);
    EXPECT_EQ(cancel_outcome([&] { x.cancel_all_report(); }), "ibkr list orders failed (503 Service Unavailable): busy");
    vt::ibkr::IbkrExchange nobody("t", "", venue.url(), true, runtime);
    EXPECT_EQ(cancel_outcome([&] { nobody.cancel_all_report(); }), "ibkr: account_id is empty");
  }
}

// ---------------------------------------------------------------------------
// Fill polls that learn an end

namespace {
// A FILL activity of order `order` (alpaca-py's TradeActivity).
std::string alpaca_fill(const std::string& id, const std::string& order, const char* qty, const char* cum,
                        const char* status) {
  return std::string(R"({"id":")") + id + R"(","account_id":"5f1e8a8e-26c6-4b0c-9a8a-0c6f2b3b4c01",)" +
         R"("activity_type":"FILL","transaction_time":"2030-01-02T15:00:00.000Z","type":"partial_fill",)" +
         R"("price":"100","qty":")" + qty + R"(","side":"buy","symbol":"AAPL","leaves_qty":"0","order_id":")" +
         order + R"(","cum_qty":")" + cum + R"(","order_status":")" + status + R"("})";
}
// An order as GET /v2/orders/{id} answers it (alpaca-py's Order, the members read).
std::string alpaca_order(const std::string& id, const char* status, const char* filled) {
  return std::string(R"({"id":")") + id + R"(","client_order_id":"c-)" + id + R"(","symbol":"AAPL","qty":"1",)" +
         R"("filled_qty":")" + filled + R"(","order_class":"simple","type":"limit","side":"buy",)" +
         R"("time_in_force":"day","status":")" + status + R"("})";
}
}  // namespace

// An IOC order's activity says its rest was canceled: it ends with the poll that passes
// its fill on. A DAY order the venue expired has no activity: the listing of open orders
// leaves it out, and its look-up says expired. An order still open, listed, is not
// looked up; an order filled whole needs no end.
TEST(BrokerPollEnds, AlpacaActivitiesAndLookUps) {
  FakeHttp venue;
  venue.route("POST /v2/orders", {Reply{200, R"({"id":"ioc"})"}, Reply{200, R"({"id":"day"})"},
                                  Reply{200, R"({"id":"open"})"}, Reply{200, R"({"id":"full"})"}});
  venue.route("GET /v2/account/activities/FILL",
              {Reply{200, "[" + alpaca_fill("f1", "ioc", "0.4", "0.4", "canceled") + "," +
                              alpaca_fill("f2", "full", "1", "1", "filled") + "]"}});
  venue.route("GET /v2/orders", {Reply{200, "[" + alpaca_order("open", "new", "0") + "]"}});
  venue.route("GET /v2/orders/day", {Reply{200, alpaca_order("day", "expired", "0")}});
  auto runtime = vt::net::Runtime::create(2);
  vt::alpaca::AlpacaExchange a("k", "s", venue.url(), true, runtime, 1700000000.0);
  a.submit_order(buy("AAPL", 1.0, 100.0, vt::TimeInForce::FAK));
  a.submit_order(buy("AAPL", 1.0, 100.0, vt::TimeInForce::Day));
  a.submit_order(buy("AAPL", 1.0, 100.0));
  a.submit_order(buy("AAPL", 1.0, 100.0));
  vt::FillPollReport first = a.poll_fills_report();
  EXPECT_EQ(first.fills.size(), 2u);
  EXPECT_EQ(ends_of(first), (Ends{{"ioc", "canceled at the venue"}, {"day", "expired at the venue"}}));
  EXPECT_EQ(a.all_tracked_ids(), (std::vector<std::string>{"open"}));
  EXPECT_EQ(venue.count("GET /v2/orders/open") + venue.count("GET /v2/orders/ioc") +
                venue.count("GET /v2/orders/full"),
            0u);
  // Ended once: the next poll lists the same activities and names no end.
  vt::FillPollReport second = a.poll_fills_report();
  EXPECT_TRUE(second.fills.empty());
  EXPECT_TRUE(second.ended.empty());
}

// The venue counts a fill the connector has not passed on yet (its activity is not
// listed yet): the end goes to the engine at once with that count (the engine books the
// fill before it ends the order), and once only.
TEST(BrokerPollEnds, AlpacaEndCarriesTheFillsTheVenueCounts) {
  FakeHttp venue;
  venue.route("POST /v2/orders", {Reply{200, R"({"id":"o1"})"}});
  venue.route("GET /v2/account/activities/FILL",
              {Reply{200, "[]"}, Reply{200, "[" + alpaca_fill("f1", "o1", "0.4", "0.4", "partially_filled") + "]"}});
  venue.route("GET /v2/orders", {Reply{200, "[]"}});
  venue.route("GET /v2/orders/o1", {Reply{200, alpaca_order("o1", "canceled", "0.4")}});
  auto runtime = vt::net::Runtime::create(2);
  vt::alpaca::AlpacaExchange a("k", "s", venue.url(), true, runtime, 1700000000.0);
  a.submit_order(buy("AAPL", 1.0, 100.0));
  vt::FillPollReport first = a.poll_fills_report();
  EXPECT_TRUE(first.fills.empty());
  EXPECT_EQ(ends_of(first), (Ends{{"o1", "canceled at the venue"}}));
  EXPECT_EQ(counts_of(first), (Counts{{"o1", 0.4}}));
  vt::FillPollReport second = a.poll_fills_report();
  EXPECT_EQ(second.fills.size(), 1u);
  EXPECT_TRUE(second.ended.empty());
  EXPECT_EQ(venue.count("GET /v2/orders/o1"), 1u);  // not looked up again
}

// A listing of the open orders as long as its limit may leave some out: every watched
// order is looked up then, a bounded number a poll, in turn.
TEST(BrokerPollEnds, AlpacaLooksUpInTurnWhenTheListingIsFull) {
  FakeHttp venue;
  std::vector<Reply> placed;
  for (int k = 0; k < 12; ++k) placed.push_back(Reply{200, R"({"id":"o)" + std::to_string(k) + R"("})"});
  venue.route("POST /v2/orders", placed);
  std::string full = "[";
  for (int k = 0; k < 500; ++k) full += (k ? "," : "") + alpaca_order("x" + std::to_string(k), "new", "0");
  venue.route("GET /v2/account/activities/FILL", {Reply{200, "[]"}});
  venue.route("GET /v2/orders", {Reply{200, full + "]"}});
  for (int k = 0; k < 12; ++k) {
    const std::string id = "o" + std::to_string(k);
    venue.route("GET /v2/orders/" + id, {Reply{200, alpaca_order(id, "canceled", "0")}});
  }
  auto runtime = vt::net::Runtime::create(2);
  vt::alpaca::AlpacaExchange a("k", "s", venue.url(), true, runtime, 1700000000.0);
  for (int k = 0; k < 12; ++k) a.submit_order(buy("AAPL", 1.0, 100.0 + k));
  EXPECT_EQ(a.poll_fills_report().ended.size(), vt::alpaca::kEndLookupsPerPoll);
  EXPECT_EQ(a.poll_fills_report().ended.size(), 12u - vt::alpaca::kEndLookupsPerPoll);
  EXPECT_TRUE(a.all_tracked_ids().empty());
}

// The orders a poll looks up go side by side: all of them are at the venue before any is
// answered. Each ends by the poll's deadline: a poll whose look-ups the venue holds past it
// returns with every fill it listed, says it fell short of the orders' ends only, and ends
// none; the orders stay watched, and the next poll asks again and ends them.
TEST(BrokerPollEnds, AlpacaLooksUpSideBySideWithinThePollsDeadline) {
  constexpr int kOrders = 4;
  auto runtime = vt::net::Runtime::create(2);
  auto placed = [] {
    std::vector<Reply> out;
    for (int k = 0; k < kOrders; ++k) out.push_back(Reply{200, R"({"id":"o)" + std::to_string(k) + R"("})"});
    return out;
  };
  auto held = [](const std::string& id) {
    Reply r{200, alpaca_order(id, "expired", "0")};
    r.hold = true;
    return r;
  };
  auto ids = [] {
    std::vector<std::string> out;
    for (int k = 0; k < kOrders; ++k) out.push_back("o" + std::to_string(k));
    return out;
  };
  // Side by side: the venue holds every look-up until all of them have arrived.
  {
    FakeHttp venue;
    venue.route("POST /v2/orders", placed());
    venue.route("GET /v2/account/activities/FILL", {Reply{200, "[]"}});
    venue.route("GET /v2/orders", {Reply{200, "[]"}});
    for (const std::string& id : ids()) venue.route("GET /v2/orders/" + id, {held(id)});
    vt::alpaca::AlpacaExchange a("k", "s", venue.url(), true, runtime, 1700000000.0);
    for (int k = 0; k < kOrders; ++k) a.submit_order(buy("AAPL", 1.0, 100.0 + k));
    std::promise<vt::FillPollReport> polled;
    std::thread poller([&] { polled.set_value(a.poll_fills_report()); });
    std::future<vt::FillPollReport> report = polled.get_future();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (venue.held() < size_t(kOrders) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(venue.held(), size_t(kOrders));  // one at a time, the second would wait for the first
    venue.release();
    poller.join();
    const vt::FillPollReport r = report.get();
    EXPECT_FALSE(r.failure.has_value());
    Ends expired;
    for (const std::string& id : ids()) expired.emplace_back(id, "expired at the venue");
    std::sort(expired.begin(), expired.end());
    Ends got = ends_of(r);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expired);
  }
  // Held past the poll's deadline: the poll returns while the venue still holds all four.
  {
    FakeHttp venue;
    venue.route("POST /v2/orders", placed());
    venue.route("GET /v2/account/activities/FILL",
                {Reply{200, "[" + alpaca_fill("f1", "o0", "0.5", "0.5", "partially_filled") + "]"}});
    venue.route("GET /v2/orders", {Reply{200, "[]"}});
    for (const std::string& id : ids())
      venue.route("GET /v2/orders/" + id,
                  {held(id), Reply{200, alpaca_order(id, "expired", id == "o0" ? "0.5" : "0")}});
    vt::alpaca::AlpacaExchange a("k", "s", venue.url(), true, runtime, 1700000000.0);
    for (int k = 0; k < kOrders; ++k) a.submit_order(buy("AAPL", 1.0, 100.0 + k));
    vt::FillPollReport first;
    {
      vt::net::SideDeadline poll_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      first = a.poll_fills_report();
    }
    EXPECT_EQ(venue.held(), size_t(kOrders));  // still held by the venue as the poll returned
    EXPECT_EQ(first.fills.size(), 1u);
    ASSERT_TRUE(first.failure.has_value());
    EXPECT_EQ(*first.failure, "order look-ups of the poll went unanswered by its deadline");
    EXPECT_TRUE(first.fills_whole);
    EXPECT_TRUE(first.ended.empty());
    EXPECT_EQ(sorted(a.all_tracked_ids()), ids());
    venue.release();
    const vt::FillPollReport second = a.poll_fills_report();
    EXPECT_FALSE(second.failure.has_value());
    EXPECT_EQ(second.ended.size(), size_t(kOrders));
    for (const std::string& id : ids()) EXPECT_EQ(venue.count("GET /v2/orders/" + id), 2u) << id;
  }
}

// The gateway's order list after the trades: Cancelled and Inactive end the connector's
// orders, each with the filled quantity the list gives it (whether its trades were passed
// on yet or not); the first poll primes the list (the gateway answers its first call empty).
TEST(BrokerPollEnds, IbkrOrderListEndsCancelledAndInactiveOrders) {
  FakeHttp venue;
  venue.route("POST /iserver/account/DU1/orders",
              {Reply{200, R"([{"order_id":"11"}])"}, Reply{200, R"([{"order_id":"12"}])"},
               Reply{200, R"([{"order_id":"13"}])"}, Reply{200, R"([{"order_id":"14"}])"}});
  venue.route("GET /iserver/account/trades",
              {Reply{200, R"([{"execution_id":"e1","order_id":12,"conid":265598,"side":"B","size":0.5,
                               "price":"100","trade_time_r":1893596400000,"account":"DU1"}])"}});
  const std::string list = R"({"orders":[
      {"acct":"DU1","orderId":11,"status":"Cancelled","filledQuantity":0},
      {"acct":"DU1","orderId":12,"status":"Cancelled","filledQuantity":0.5},
      {"acct":"DU1","orderId":13,"status":"Inactive"},
      {"acct":"DU1","orderId":14,"status":"Cancelled","filledQuantity":1.0},
      {"acct":"DU2","orderId":77,"status":"Cancelled"}]})";
  venue.route("GET /iserver/account/orders", {Reply{200, R"({"orders":[]})"}, Reply{200, list}});
  auto runtime = vt::net::Runtime::create(2);
  vt::ibkr::IbkrExchange x("t", "DU1", venue.url(), true, runtime, 1700000000.0);
  for (int k = 0; k < 4; ++k) x.submit_order(buy("265598", 2.0, 100.0));
  vt::FillPollReport r = x.poll_fills_report();
  EXPECT_EQ(r.fills.size(), 1u);
  // 14 filled 1.0 by the list, none of it passed on: its end says so.
  EXPECT_EQ(ends_of(r), (Ends{{"11", "canceled at the venue"},
                              {"12", "canceled at the venue"},
                              {"13", "inactive at the venue"},
                              {"14", "canceled at the venue"}}));
  EXPECT_EQ(counts_of(r), (Counts{{"11", 0.0}, {"12", 0.5}, {"13", -1.0}, {"14", 1.0}}));
  EXPECT_EQ(venue.count("GET /iserver/account/orders"), 2u);
  // Handed over once; nothing is watched any more, so the list is not asked again.
  EXPECT_TRUE(x.poll_fills_report().ended.empty());
  EXPECT_EQ(venue.count("GET /iserver/account/orders"), 2u);
  EXPECT_TRUE(x.all_tracked_ids().empty());
}

// Robinhood's canceled listing: an order of the connector's canceled there ends, after its
// executions; one canceled by no order of the connector's is nobody's end.
TEST(BrokerPollEnds, RobinhoodCanceledOrdersEnd) {
  FakeHttp venue;
  venue.route("GET /crypto/trading/trading_pairs/",
              {Reply{200, R"({"results":[{"symbol":"BTC-USD","quote_increment":"0.01",
                                          "asset_increment":"0.00000001"}]})"}});
  venue.route("POST /crypto/trading/orders/", {Reply{201, R"({"id":"c1"})"}});
  venue.route("GET /crypto/trading/orders/",
              {Reply{200, R"({"next":null,"results":[
                 {"id":"c1","symbol":"BTC-USD","side":"buy","state":"canceled","created_at":"2030-01-02T15:00:00Z",
                  "updated_at":"2030-01-02T15:00:02Z","executions":[{"effective_price":"60000","quantity":"0.25",
                  "timestamp":"2030-01-02T15:00:01Z"}]},
                 {"id":"other","symbol":"BTC-USD","side":"buy","state":"canceled",
                  "updated_at":"2030-01-02T15:00:02Z","executions":[]}]})"}});
  auto runtime = vt::net::Runtime::create(2);
  vt::robinhood::RobinhoodExchange x(vt::net::Secret("rh-api-k"), vt::net::Secret(kRobinhoodSeed), venue.url(),
                                     runtime, 1700000000.0);
  x.submit_order(buy("BTC-USD", 1.0, 60000.0));
  vt::FillPollReport r = x.poll_fills_report();
  ASSERT_EQ(r.fills.size(), 1u);
  EXPECT_EQ(r.fills[0].order_id, "c1");
  EXPECT_EQ(ends_of(r), (Ends{{"c1", "canceled at the venue"}}));
  EXPECT_TRUE(x.all_tracked_ids().empty());
  EXPECT_TRUE(x.poll_fills_report().ended.empty());
}

// An order of an earlier run (recalled from the store) is the connector's too: the venue's
// end of it reaches the engine with the venue's count, whatever the engine had booked of it.
TEST(BrokerPollEnds, RecalledOrdersEndToo) {
  FakeHttp venue;
  venue.route("GET /iserver/account/trades", {Reply{200, "[]"}});
  venue.route("GET /iserver/account/orders",
              {Reply{200, R"({"orders":[{"acct":"DU1","orderId":21,"status":"Cancelled","filledQuantity":1},
                                        {"acct":"DU1","orderId":22,"status":"Cancelled","filledQuantity":1}]})"}});
  auto runtime = vt::net::Runtime::create(2);
  vt::ibkr::IbkrExchange x("t", "DU1", venue.url(), true, runtime, 1700000000.0);
  vt::Order booked, short_of;
  booked.id = "21";
  booked.size = 3.0;
  booked.filled_size = 1.0;
  short_of.id = "22";
  short_of.size = 3.0;
  x.recall_orders({booked, short_of});
  EXPECT_EQ(counts_of(x.poll_fills_report()), (Counts{{"21", 1.0}, {"22", 1.0}}));
}

// What a look-up of a placed order says it filled: Alpaca's order (its filled_qty), the
// gateway's order list asked afresh (its filledQuantity); nothing for an order the venue
// does not hold; an answer about another order, or without the count, says nothing certain.
TEST(BrokerLookUps, WhatAPlacedOrderFilled) {
  FakeHttp venue;
  venue.route("GET /v2/orders/o1", {Reply{200, alpaca_order("o1", "canceled", "4")}});
  venue.route("GET /v2/orders/o2", {Reply{404, R"({"code":40410000,"message":"order not found"})"}});
  venue.route("GET /v2/orders/o3", {Reply{200, alpaca_order("o9", "canceled", "4")}});
  venue.route("GET /iserver/account/orders",
              {Reply{200, R"({"orders":[{"acct":"DU1","orderId":31,"status":"Cancelled","filledQuantity":2},
                                        {"acct":"DU1","orderId":32,"status":"Cancelled"},
                                        {"acct":"DU2","orderId":33,"status":"Filled","filledQuantity":5}]})"}});
  auto runtime = vt::net::Runtime::create(2);
  vt::alpaca::AlpacaExchange a("k", "s", venue.url(), true, runtime, 1700000000.0);
  vt::ibkr::IbkrExchange x("t", "DU1", venue.url(), true, runtime, 1700000000.0);
  auto order = [](const char* id) {
    vt::Order o;
    o.id = id;
    o.size = 10.0;
    return o;
  };
  EXPECT_EQ(a.lookup_filled(order("o1")), std::optional<double>(4.0));
  EXPECT_EQ(a.lookup_filled(order("o2")), std::nullopt);
  EXPECT_THROW(a.lookup_filled(order("o3")), vt::EngineError);
  EXPECT_EQ(x.lookup_filled(order("31")), std::optional<double>(2.0));
  EXPECT_THROW(x.lookup_filled(order("32")), vt::EngineError);
  EXPECT_EQ(x.lookup_filled(order("33")), std::nullopt);  // another account's row
  EXPECT_EQ(x.lookup_filled(order("34")), std::nullopt);
}

// ---------------------------------------------------------------------------
// Interactive Brokers' positions: whole or not at all

namespace {

// What the gateway answers before the pages: the session's portfolio accounts, and the
// position cache's invalidation.
void route_portfolio(FakeHttp& venue) {
  venue.route("GET /portfolio/accounts", {Reply{200, R"([{"id":"DU1","accountId":"DU1"}])"}});
  venue.route("POST /portfolio/DU1/positions/invalidate", {Reply{200, R"({"message":"success"})"}});
}

}  // namespace

TEST(BrokerPositions, IbkrListingIsReadWholeOrRefused) {
  std::string page0 = "[";
  for (int k = 0; k < 100; ++k)
    page0 += std::string(k ? "," : "") + R"({"conid":)" + std::to_string(1000 + k) + R"(,"position":1,"avgPrice":10})";
  page0 += "]";
  struct C {
    Reply page1;
    const char* error;
  };
  const C cases[] = {
      {Reply{200, R"([{"conid":8314,"position":2,"avgPrice":1.5,"assetClass":"OPT"}])"}, ""},
      {Reply{500, "down"}, "ibkr: position fetch failed on page 1 (500 Internal Server Error): down"},
      {Reply{200, R"({"error":"busy"})"}, R"(ibkr: position fetch failed on page 1: no list: {"error":"busy"})"},
      {Reply{200, "<html>"}, "ibkr: position parse error on page 1: "},
      {Reply{200, "", {}, 0, true}, "ibkr: position fetch failed on page 1: "},
  };
  auto runtime = vt::net::Runtime::create(2);
  for (const C& c : cases) {
    FakeHttp venue;
    route_portfolio(venue);
    venue.route("GET /portfolio/DU1/positions/0", {Reply{200, page0}});
    venue.route("GET /portfolio/DU1/positions/1", {c.page1});
    venue.route("GET /portfolio/DU1/positions/2", {Reply{200, "[]"}});
    vt::ibkr::IbkrExchange x("t", "DU1", venue.url(), true, runtime);
    std::vector<vt::Position> got;
    const std::string error = vt::test_support::exchange_error([&] { got = x.fetch_positions(); });
    if (*c.error == '\0') {
      EXPECT_EQ(error, vt::test_support::kNoError);
      ASSERT_EQ(got.size(), 101u);
      EXPECT_EQ(got.back().market_id, "8314");
      EXPECT_EQ(got.back().size, 2.0);
      EXPECT_EQ(got.back().multiplier, 100.0);
    } else {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
  // A listing that never ends: past 100 pages it is refused, not cut.
  FakeHttp endless;
  route_portfolio(endless);
  for (int page = 0; page < 100; ++page)
    endless.route("GET /portfolio/DU1/positions/" + std::to_string(page), {Reply{200, page0}});
  vt::ibkr::IbkrExchange x("t", "DU1", endless.url(), true, runtime);
  EXPECT_EQ(vt::test_support::exchange_error([&] { x.fetch_positions(); }),
            "ibkr: position fetch failed: more than 100 pages");
}
