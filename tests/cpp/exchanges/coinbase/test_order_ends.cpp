// The Coinbase connector and the orders its venue ends on its own (the rest of an IOC
// order, an expiry, a cancel made on the venue's pages): its fill listing says no order
// ended, so a fill poll looks the connector's orders up (GET /orders/historical/{order_id},
// as the venue's client asks for one order) and hands the ended ones to the engine
// (FillPollReport::ended) with the venue's filled_size. Answers as the venue's client
// models them (coinbase-advanced-py's Order: status, filled_size, completion_percentage).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "exchanges/coinbase/exchange.h"
#include "exchanges/coinbase/orders.h"
#include "exchanges/coinbase/test_key.h"
#include "exchanges/venue_test_support.h"
#include "net/concurrent.h"
#include "net/fake_http.h"
#include "net/runtime.h"

using namespace vt;
using test_support::FakeHttp;
using test_support::Reply;
using test_support::order_request;

namespace {

const char* const kPem = test_support::kCoinbaseTestPem;

constexpr const char* kOrders = "POST /api/v3/brokerage/orders";
constexpr const char* kFills = "GET /api/v3/brokerage/orders/historical/fills";
constexpr const char* kListing = "GET /api/v3/brokerage/orders/historical/batch";

std::string lookup(const std::string& id) { return "GET /api/v3/brokerage/orders/historical/" + id; }

// The venue's answer to one order's look-up: {"order": ...} with its status and what it filled.
std::string order_answer(const std::string& id, const std::string& status, const std::string& filled,
                         const std::string& extra = "") {
  return R"({"order":{"order_id":")" + id + R"(","product_id":"BTC-USD","side":"BUY","status":")" + status +
         R"(","filled_size":")" + filled + R"(","number_of_fills":"0")" + extra + "}}";
}

// A page of the open orders' listing naming `ids`.
std::string open_page(const std::vector<std::string>& ids, bool has_next = false) {
  std::string rows;
  for (const std::string& id : ids)
    rows += (rows.empty() ? "" : ",") + std::string(R"({"order_id":")") + id + R"(","product_id":"BTC-USD","status":"OPEN"})";
  return R"({"orders":[)" + rows + R"(],"has_next":)" + (has_next ? "true" : "false") + R"(,"cursor":")" +
         (has_next ? "2" : "") + R"("})";
}

std::string placed(const std::string& id) {
  return R"({"success":true,"success_response":{"order_id":")" + id + R"("}})";
}

const std::string kNoFills = R"({"fills":[],"cursor":""})";

using Ends = std::vector<std::tuple<std::string, std::string, double>>;

// Each end, sorted, with what the venue said its order filled (-1: it did not say).
Ends ends_of(const FillPollReport& r) {
  Ends out;
  for (const OrderEnd& e : r.ended) out.emplace_back(e.order_id, e.reason, e.filled.value_or(-1.0));
  std::sort(out.begin(), out.end());
  return out;
}

struct Venue {
  FakeHttp fake;
  std::shared_ptr<net::Runtime> runtime = net::Runtime::create(2);
  coinbase::CoinbaseExchange exchange{net::Secret("organizations/o/apiKeys/k"), net::Secret(kPem),
                                      fake.url("/api/v3/brokerage"), runtime};
  Venue() {
    fake.route("GET /api/v3/brokerage/products/BTC-USD",
               {Reply{200, R"({"product_id":"BTC-USD","base_increment":"0.00000001","quote_increment":"0.01"})"}});
    fake.route(kFills, {Reply{200, kNoFills}});
  }
  // Places orders of 1 BTC answered with the ids `ids`, in order.
  void place(const std::vector<std::string>& ids) {
    std::vector<Reply> answers;
    for (const std::string& id : ids) answers.push_back(Reply{200, placed(id)});
    fake.route(kOrders, answers);
    for (std::size_t k = 0; k < ids.size(); ++k)
      EXPECT_EQ(exchange.submit_order(order_request("BTC-USD", 1.0, 60000.0 + double(k))), ids[k]);
  }
};

}  // namespace

// Of the orders placed, the one the open orders' listing names is not looked up; the
// others are, and each ends as its status says: CANCELLED (an IOC order's rest, or a cancel
// from outside) and EXPIRED with the filled_size the venue gives, whether or not those
// fills were listed yet; FILLED needs no end (its fills close it). Each ends once: the
// next poll asks about none of them again.
TEST(CoinbasePollEnds, LookUpsEndWhatTheVenueEnded) {
  Venue v;
  v.place({"ioc", "gone", "exp", "open", "full"});
  v.fake.route(kListing, {Reply{200, open_page({"open"})}});
  v.fake.route(lookup("ioc"), {Reply{200, order_answer("ioc", "CANCELLED", "0.4")}});
  v.fake.route(lookup("gone"), {Reply{200, order_answer("gone", "CANCELLED", "0")}});
  v.fake.route(lookup("exp"), {Reply{200, order_answer("exp", "EXPIRED", "0.25")}});
  v.fake.route(lookup("full"), {Reply{200, order_answer("full", "FILLED", "1")}});
  const FillPollReport first = v.exchange.poll_fills_report();
  EXPECT_FALSE(first.failure.has_value());
  EXPECT_EQ(ends_of(first), (Ends{{"exp", "expired at the venue", 0.25},
                                  {"gone", "canceled at the venue", 0.0},
                                  {"ioc", "canceled at the venue", 0.4}}));
  EXPECT_EQ(v.fake.count(lookup("open")), 0u);
  // The ended left the tracker; the FILLED one stays there until its fills are read.
  std::vector<std::string> tracked = v.exchange.all_tracked_ids();
  std::sort(tracked.begin(), tracked.end());
  EXPECT_EQ(tracked, (std::vector<std::string>{"full", "open"}));
  const FillPollReport second = v.exchange.poll_fills_report();
  EXPECT_TRUE(second.ended.empty());
  for (const char* id : {"ioc", "gone", "exp", "full"}) EXPECT_EQ(v.fake.count(lookup(id)), 1u) << id;
}

// What says nothing certain ends nothing: an order the venue holds open or is on its way to
// cancel, a status the look-up does not know, the venue's 404, another status, another
// order's row, no filled amount. The order stays watched and a later poll ends it.
TEST(CoinbasePollEnds, AnAnswerThatSaysNothingCertainEndsNothing) {
  const std::vector<Reply> uncertain = {
      Reply{200, order_answer("o1", "OPEN", "0.5")},
      Reply{200, order_answer("o1", "CANCEL_QUEUED", "0.5")},
      Reply{200, order_answer("o1", "QUEUED", "0")},
      Reply{200, order_answer("o1", "UNKNOWN_ORDER_STATUS", "0.5")},
      Reply{404, R"({"error":"NOT_FOUND","message":"order with this orderID was not found"})"},
      Reply{404, "<html>gateway</html>"},
      Reply{503, "busy"},
      Reply{200, order_answer("o2", "CANCELLED", "0.5")},
      Reply{200, R"({"order":{"order_id":"o1","status":"CANCELLED"}})"},
      Reply{200, "<html>"},
  };
  for (const Reply& said : uncertain) {
    SCOPED_TRACE(said.body);
    Venue v;
    v.place({"o1"});
    v.fake.route(kListing, {Reply{200, open_page({})}});
    v.fake.route(lookup("o1"), {said, Reply{200, order_answer("o1", "CANCELLED", "0.5")}});
    const FillPollReport first = v.exchange.poll_fills_report();
    EXPECT_FALSE(first.failure.has_value());
    EXPECT_TRUE(first.ended.empty());
    EXPECT_EQ(v.exchange.all_tracked_ids(), (std::vector<std::string>{"o1"}));
    EXPECT_EQ(ends_of(v.exchange.poll_fills_report()), (Ends{{"o1", "canceled at the venue", 0.5}}));
  }
}

// A row without filled_size says what it filled by its completion_percentage, of the size
// the order went out with.
TEST(CoinbasePollEnds, ACompletionPercentageCountsOfTheSizeSent) {
  Venue v;
  v.place({"o1"});
  v.fake.route(kListing, {Reply{200, open_page({})}});
  v.fake.route(lookup("o1"),
               {Reply{200, R"({"order":{"order_id":"o1","status":"CANCELLED","completion_percentage":"40"}})"}});
  EXPECT_EQ(ends_of(v.exchange.poll_fills_report()), (Ends{{"o1", "canceled at the venue", 0.4}}));
}

// An order whose cancel went through, or whose cancel the venue answered not open, is the
// cancel's to end: no poll looks it up. Fills that reach an order's size close it: no poll
// looks it up either.
TEST(CoinbasePollEnds, CanceledAndFilledOrdersAreNotLookedUp) {
  Venue v;
  v.place({"c1", "c2", "f1"});
  v.fake.route("POST /api/v3/brokerage/orders/batch_cancel",
               {Reply{200, R"({"results":[{"success":true,"order_id":"c1"}]})"},
                Reply{200, R"({"results":[{"success":false,"order_id":"c2","failure_reason":"UNKNOWN_CANCEL_ORDER"}]})"}});
  v.exchange.cancel_order("c1");
  EXPECT_THROW(v.exchange.cancel_order("c2"), EngineError);
  v.fake.route(kFills, {Reply{200, R"({"fills":[{"entry_id":"e1","trade_id":"t1","order_id":"f1","product_id":"BTC-USD",)"
                                   R"("price":"60002","size":"1","side":"BUY","trade_time":"2024-05-17T14:03:11Z"}],"cursor":""})"},
                        Reply{200, kNoFills}});
  v.fake.route(kListing, {Reply{200, open_page({})}});
  const FillPollReport r = v.exchange.poll_fills_report();
  EXPECT_EQ(r.fills.size(), 1u);
  EXPECT_TRUE(r.ended.empty());
  EXPECT_EQ(v.fake.count(kListing), 0u);  // nothing left to watch
  for (const char* id : {"c1", "c2", "f1"}) EXPECT_EQ(v.fake.count(lookup(id)), 0u) << id;
}

// A listing with a page after its first may leave open orders out, and one that fails
// names none: every watched order is looked up then, at most kEndLookupsPerPoll a poll, in
// turn, so every one is asked within two polls.
TEST(CoinbasePollEnds, WithoutAWholeListingEveryOrderIsLookedUpInTurn) {
  for (const Reply& listing : {Reply{200, open_page({"x"}, true)}, Reply{503, "busy"}}) {
    SCOPED_TRACE(listing.body);
    Venue v;
    std::vector<std::string> ids;
    for (std::size_t k = 0; k < coinbase::kEndLookupsPerPoll + 2; ++k) ids.push_back("o" + std::to_string(k));
    v.place(ids);
    v.fake.route(kListing, {listing});
    for (const std::string& id : ids) v.fake.route(lookup(id), {Reply{200, order_answer(id, "CANCELLED", "0")}});
    EXPECT_EQ(v.exchange.poll_fills_report().ended.size(), coinbase::kEndLookupsPerPoll);
    EXPECT_EQ(v.exchange.poll_fills_report().ended.size(), 2u);
    EXPECT_TRUE(v.exchange.all_tracked_ids().empty());
    for (const std::string& id : ids) EXPECT_EQ(v.fake.count(lookup(id)), 1u) << id;
  }
}

// The look-ups go side by side: all of them are at the venue before any is answered. Each
// ends by the poll's deadline: a poll whose look-ups the venue holds past it returns with
// the fills it listed, says it fell short of the orders' ends only, and ends none; the
// orders stay watched, and the next poll ends them.
TEST(CoinbasePollEnds, LookUpsGoSideBySideWithinThePollsDeadline) {
  const std::vector<std::string> ids = {"o0", "o1", "o2", "o3"};
  auto held = [](const std::string& id) {
    Reply r{200, order_answer(id, "EXPIRED", "0")};
    r.hold = true;
    return r;
  };
  {
    Venue v;
    v.place(ids);
    v.fake.route(kListing, {Reply{200, open_page({})}});
    for (const std::string& id : ids) v.fake.route(lookup(id), {held(id)});
    std::future<FillPollReport> report = std::async(std::launch::async, [&] { return v.exchange.poll_fills_report(); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (v.fake.held() < ids.size() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(v.fake.held(), ids.size());  // one at a time, the second would wait for the first
    v.fake.release();
    const FillPollReport r = report.get();
    EXPECT_FALSE(r.failure.has_value());
    EXPECT_EQ(r.ended.size(), ids.size());
  }
  {
    Venue v;
    v.place(ids);
    v.fake.route(kListing, {Reply{200, open_page({})}});
    for (const std::string& id : ids) v.fake.route(lookup(id), {held(id), Reply{200, order_answer(id, "EXPIRED", "0")}});
    FillPollReport first;
    {
      net::SideDeadline poll_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      first = v.exchange.poll_fills_report();
    }
    EXPECT_EQ(v.fake.held(), ids.size());  // still held by the venue as the poll returned
    ASSERT_TRUE(first.failure.has_value());
    EXPECT_EQ(*first.failure, "order look-ups of the poll went unanswered by its deadline");
    EXPECT_TRUE(first.fills_whole);
    EXPECT_TRUE(first.ended.empty());
    v.fake.release();
    const FillPollReport second = v.exchange.poll_fills_report();
    EXPECT_FALSE(second.failure.has_value());
    EXPECT_EQ(second.ended.size(), ids.size());
  }
}

// Orders recalled from a store are watched with what the engine booked of them: one the
// venue canceled while no engine ran ends at the first poll.
TEST(CoinbasePollEnds, RecalledOrdersEndToo) {
  Venue v;
  Order o;
  o.id = "old";
  o.market_id = "BTC-USD";
  o.size = 2.0;
  o.filled_size = 0.5;
  v.exchange.recall_orders({o});
  v.fake.route(kListing, {Reply{200, open_page({})}});
  v.fake.route(lookup("old"), {Reply{200, order_answer("old", "CANCELLED", "0.5")}});
  EXPECT_EQ(ends_of(v.exchange.poll_fills_report()), (Ends{{"old", "canceled at the venue", 0.5}}));
}
