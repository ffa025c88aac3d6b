// The Limitless connector against a scripted HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchanges/limitless/limitless.h"
#include "net/fake_http.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "util/clock.h"

using namespace vt;
using vt::test_support::FakeHttp;
using vt::test_support::Reply;
using nlohmann::json;
using vt::test_support::exchange_error_text;
using vt::test_support::WaitScale;
using vt::test_support::order_request;

namespace {

const char* kKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const char* kContract = "0xa4409d988ca2218d956beefd3874100f444f0dc3";

struct Venue {
  FakeHttp fake;
  std::shared_ptr<net::Runtime> runtime = net::Runtime::create(2);
  std::unique_ptr<LimitlessExchange> ex;
  explicit Venue(std::optional<std::string> key = std::string(kKey), std::string owner_id = "7") {
    ex = std::make_unique<LimitlessExchange>("api-key-1", owner_id, key, fake.url(), runtime);
    fake.route("GET /profiles/0x2c7536E3605D9C16a7a3D7b1898e529396a65c23",
               {Reply{200, R"({"id":31,"account":"0x2c7536E3605D9C16a7a3D7b1898e529396a65c23","rank":{"feeRateBps":300}})"}});
  }
  // The market's answer, with its venue's fee module type (none: a venue without one).
  void market(const std::string& path_slug, const char* fee_module_type = nullptr) {
    std::string venue = R"({"exchange":")" + std::string(kContract) + "\"";
    if (fee_module_type) venue += R"(,"feeModule":"0x0000000000000000000000000000000000000001","feeModuleType":")" +
                                  std::string(fee_module_type) + "\"";
    fake.route("GET /markets/" + path_slug, {Reply{200, R"({"slug":"x","venue":)" + venue + "}}"}});
  }
  ~Venue() {
    ex.reset();
    runtime->shutdown();
  }
};

OrderRequest order(const std::string& slug, double price = 0.5, double size = 10, Side side = Side::Yes) {
  OrderRequest r = order_request(slug, size, price);
  r.side = side;
  r.token_id = "123456";
  return r;
}

Reply accepted(const std::string& id) { return Reply{200, R"({"orderId":")" + id + R"("})"}; }

}  // namespace

TEST(LimitlessConnector, SubmitNeedsARegisteredSlug) {
  Venue v;
  v.fake.route("POST /orders", {accepted("L1")});
  EXPECT_EQ(exchange_error_text([&] { v.ex->submit_order(order("btc-100k")); }),
            "exchange error: limitless: no exchange address registered for slug 'btc-100k'. "
            "Call register_limitless_exchange_address() first.");
  EXPECT_TRUE(v.fake.requests().empty());
  v.ex->register_exchange_address("btc-100k", kContract);
  v.market("btc-100k");
  EXPECT_EQ(v.ex->submit_order(order("btc-100k")), "L1");
  // The profile and the market are read once, before the first order.
  auto requests = v.fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /profiles/0x2c7536E3605D9C16a7a3D7b1898e529396a65c23");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "GET /markets/btc-100k");
  auto r = requests.at(2);
  EXPECT_EQ(r.headers.at("x-api-key"), "api-key-1");
  json body = json::parse(r.body);
  EXPECT_EQ(body["ownerId"], 7);
  EXPECT_EQ(body["orderType"], "GTC");
  EXPECT_EQ(body["marketSlug"], "btc-100k");
  EXPECT_EQ(body["postOnly"], true);
  EXPECT_EQ(body["order"]["maker"], "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  EXPECT_EQ(body["order"]["makerAmount"], 5000000);
  EXPECT_EQ(body["order"]["takerAmount"], 10000000);
  EXPECT_EQ(body["order"]["feeRateBps"], 300);
  EXPECT_EQ(body["order"]["price"], 0.5);
  EXPECT_EQ(body["order"]["tokenId"], "123456");
  EXPECT_TRUE(body["order"]["salt"].is_number_unsigned());
  EXPECT_EQ(body["order"]["signature"].get<std::string>().size(), 132u);
  EXPECT_EQ(v.ex->order_sides_size(), 1u);
  v.ex->submit_order(order("btc-100k"));
  EXPECT_EQ(v.fake.requests().size(), 4u);
}

TEST(LimitlessConnector, AccountTermsOfAnOrder) {
  auto sent = [](Venue& v, const std::string& slug) {
    v.fake.route("POST /orders", {accepted("o")});
    v.ex->register_exchange_address(slug, kContract);
    v.ex->submit_order(order(slug));
    return json::parse(v.fake.requests().back().body);
  };
  // A venue charging its fee in collateral takes orders signed with fee rate 0.
  Venue v;
  v.market("fee-in-collateral", "COLLATERAL");
  v.market("legacy", "SHARES");
  EXPECT_EQ(sent(v, "fee-in-collateral")["order"]["feeRateBps"], 0);
  EXPECT_EQ(sent(v, "legacy")["order"]["feeRateBps"], 300);
  // Without an owner id of its own, the connector sends the profile's.
  Venue profile_id(std::string(kKey), "");
  profile_id.market("m");
  EXPECT_EQ(sent(profile_id, "m")["ownerId"], 31);
  // A profile without a fee rate signs the venue client's default of 300 bps.
  Venue bare(std::string(kKey), "");
  bare.fake.route("GET /profiles/0x2c7536E3605D9C16a7a3D7b1898e529396a65c23", {Reply{200, R"({"id":"42"})"}});
  bare.market("m");
  json body = sent(bare, "m");
  EXPECT_EQ(body["ownerId"], 42);
  EXPECT_EQ(body["order"]["feeRateBps"], 300);
}

TEST(LimitlessConnector, AccountTermsRefusals) {
  Venue v(std::string(kKey), "owner-7");
  v.ex->register_exchange_address("m", kContract);
  v.market("m");
  EXPECT_EQ(exchange_error_text([&] { v.ex->submit_order(order("m")); }),
            "exchange error: limitless: the owner id (exchange_passphrase) must be the account's numeric profile id, "
            "a whole number from 1 to 9007199254740991");
  Venue no_id(std::string(kKey), "");
  no_id.ex->register_exchange_address("m", kContract);
  no_id.market("m");
  no_id.fake.route("GET /profiles/0x2c7536E3605D9C16a7a3D7b1898e529396a65c23",
                   {Reply{500, "down"}, Reply{200, R"({"rank":{"feeRateBps":2}})"}});
  EXPECT_EQ(exchange_error_text([&] { no_id.ex->submit_order(order("m")); }),
            "exchange error: limitless: profile look-up failed (500 Internal Server Error): down");
  // A failed look-up is not kept: the next order asks again.
  EXPECT_EQ(exchange_error_text([&] { no_id.ex->submit_order(order("m")); }),
            "exchange error: limitless: the account's profile names no numeric id; pass it as exchange_passphrase");
  Venue fee(std::string(kKey), "5");
  fee.ex->register_exchange_address("m", kContract);
  fee.market("m");
  fee.fake.route("GET /profiles/0x2c7536E3605D9C16a7a3D7b1898e529396a65c23", {Reply{200, R"({"rank":{"feeRateBps":"x"}})"}});
  EXPECT_EQ(exchange_error_text([&] { fee.ex->submit_order(order("m")); }),
            "exchange error: limitless: the account's profile names a fee rate (rank.feeRateBps) of \"x\", not a "
            "whole number of basis points from 0 to 1000");
  Venue gone;
  gone.ex->register_exchange_address("m", kContract);
  gone.fake.route("GET /markets/m", {Reply{404, "no market"}});
  EXPECT_EQ(exchange_error_text([&] { gone.ex->submit_order(order("m")); }),
            "exchange error: limitless: market look-up for 'm' failed (404 Not Found): no market");
  for (Venue* x : {&v, &no_id, &fee, &gone}) EXPECT_EQ(x->fake.count("POST /orders"), 0u);
  EXPECT_EQ(exchange_error_text([&] { gone.ex->submit_order(order("m", 0.9996)); }),
            "exchange error: limitless: price 0.9996 must round to a price from 0.001 to 0.999 on the venue's 0.001 tick");
}

TEST(LimitlessConnector, OrderIdOfTheNestedAnswer) {
  Venue v;
  v.ex->register_exchange_address("m", kContract);
  v.market("m");
  v.fake.route("POST /orders", {Reply{201, R"({"order":{"id":"nested-1","status":"LIVE"},"makerMatches":[]})"},
                                Reply{201, R"({"order":{"id":""},"makerMatches":[]})"}});
  EXPECT_EQ(v.ex->submit_order(order("m")), "nested-1");
  EXPECT_EQ(exchange_error_text([&] { v.ex->submit_order(order("m")); }),
            R"(exchange error: limitless order outcome unknown (201 Created): {"order":{"id":""},"makerMatches":[]})");
}

TEST(LimitlessConnector, KeyIsCheckedBeforeTheRequest) {
  Venue v(std::nullopt);
  EXPECT_FALSE(v.ex->has_signing_key());
  EXPECT_EQ(exchange_error_text([&] { v.ex->submit_order(order("x", -1, -1)); }),
            "exchange error: limitless: cannot submit signed orders without a private key");
  Venue bad(std::string("0x1234"));
  EXPECT_FALSE(bad.ex->has_signing_key());
  EXPECT_EQ(address_text(bad.ex->signer_address()), "0x0000000000000000000000000000000000000000");
}

TEST(LimitlessConnector, StatusHandling) {
  WaitScale fast(0.001);
  Venue v;
  v.ex->register_exchange_address("m", kContract);
  v.market("m");
  v.fake.route("POST /orders", {Reply{403, "bad key"}});
  EXPECT_EQ(exchange_error_text([&] { v.ex->submit_order(order("m")); }),
            "exchange error: limitless: forbidden (403) -- check API key: bad key");
  v.fake.route("POST /orders", {Reply{502, std::string(600, 'x')}});
  EXPECT_EQ(exchange_error_text([&] { v.ex->submit_order(order("m")); }),
            "exchange error: limitless order outcome unknown (502 Bad Gateway): " + std::string(500, 'x') +
                "...[600 bytes]");
  v.fake.route("POST /orders", {Reply{429, ""}, Reply{429, ""}, Reply{429, ""}, Reply{429, ""}, Reply{200, R"({"orderID":"late"})"}});
  EXPECT_EQ(v.ex->submit_order(order("m")), "late");
  v.fake.route("POST /orders", {Reply{429, "again"}});
  EXPECT_EQ(exchange_error_text([&] { v.ex->submit_order(order("m")); }),
            "exchange error: limitless order outcome unknown (429 Too Many Requests): again");
  EXPECT_EQ(v.fake.count("POST /orders"), 2u + 5u + 5u);
  v.fake.route("POST /orders", {Reply{200, "nope"}});
  EXPECT_EQ(exchange_error_text([&] { v.ex->submit_order(order("m")); }),
            "exchange error: limitless order outcome unknown (200 OK): nope");
}

TEST(LimitlessConnector, CancelOrderAnsweredNotFoundIsNotOpen) {
  Venue v;
  v.ex->register_exchange_address("m", kContract);
  v.market("m");
  v.fake.route("POST /orders", {accepted("A"), accepted("B")});
  v.ex->submit_order(order("m", 0.5, 10, Side::No));
  v.ex->submit_order(order("m", 0.5, 10, Side::No));
  v.fake.route("DELETE /orders/A", {Reply{404, R"({"message":"Order not found","statusCode":404})"}});
  v.fake.route("DELETE /orders/B", {Reply{500, "boom"}});
  // The venue holds no open order A: the cancel fails saying so, and the order's side
  // stays for the fills it may have had.
  try {
    v.ex->cancel_order("A");
    ADD_FAILURE() << "a cancel answered 404 went through";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), R"(exchange error: limitless cancel rejected (404 Not Found): {"message":"Order not found","statusCode":404})");
    EXPECT_TRUE(e.not_open);
  }
  EXPECT_EQ(v.ex->order_sides_size(), 2u);
  try {
    v.ex->cancel_order("B");
    ADD_FAILURE() << "a cancel answered 500 went through";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "exchange error: limitless cancel rejected (500 Internal Server Error): boom");
    EXPECT_FALSE(e.not_open);
  }
  EXPECT_EQ(exchange_error_text([&] { v.ex->cancel_order("a/b"); }), "exchange error: limitless: invalid characters in order_id");
  EXPECT_EQ(exchange_error_text([&] { v.ex->cancel_order(""); }), "exchange error: limitless: order_id is empty");
  EXPECT_EQ(v.fake.requests().size(), 6u);  // two look-ups, two orders, two cancels
  // The market-wide cancel reports the venue's count and forgets the tracked ids. Both
  // orders keep their sides: fills made before the cancels, listed after them, are No.
  v.fake.route("DELETE /orders/all/m", {Reply{200, R"({"canceled":5})"}});
  EXPECT_EQ(v.ex->cancel_for_market("m"), 5u);
  EXPECT_TRUE(v.ex->tracked_ids("m").empty());
  v.fake.route("GET /portfolio/trades",
               {Reply{200, R"({"trades":[{"tradeId":"tb","orderId":"B","slug":"m","price":"0.5","size":4,"side":"BUY",
                                          "matchTime":1700000001},
                                         {"tradeId":"ta","orderId":"A","slug":"m","price":"0.5","size":10,"side":"BUY",
                                          "matchTime":1700000000}]})"}});
  auto fills = v.ex->poll_fills();
  ASSERT_EQ(fills.size(), 2u);
  for (const Fill& f : fills) {
    EXPECT_EQ(f.side, Side::No) << f.fill_id;
    EXPECT_EQ(f.direction, FillDirection::Recorded) << f.fill_id;
  }
}

TEST(LimitlessConnector, PerMarketFallbackAndCancelAll) {
  Venue v;
  v.ex->register_exchange_address("a b", kContract);
  v.ex->register_exchange_address("ok", kContract);
  v.market("a%20b");
  v.market("ok");
  v.fake.route("POST /orders", {accepted("x1"), accepted("x2"), accepted("x3"), accepted("y1")});
  for (int i = 0; i < 3; ++i) v.ex->submit_order(order("a b"));
  v.ex->submit_order(order("ok", 0.5, 10, Side::No));
  v.fake.route("DELETE /orders/x1", {Reply{200, ""}});
  v.fake.route("DELETE /orders/x2", {Reply{500, ""}});
  v.fake.route("DELETE /orders/x3", {Reply{200, ""}});
  // A slug the path rule refuses is never sent; the tracked ids are canceled one by one.
  EXPECT_EQ(v.ex->cancel_for_market("a b"), 2u);
  EXPECT_EQ(v.fake.count("DELETE /orders/all/a b"), 0u);
  v.fake.route("DELETE /orders/all/ok", {Reply{200, R"({"canceled":1})"}, Reply{200, R"({"canceled":0})"}});
  EXPECT_EQ(v.ex->cancel_all(), 1u);  // "a b" fails its market cancel; "ok" counts 1
  // x2 is still open at the venue: it stays tracked; "ok" leaves the tracker.
  EXPECT_EQ(v.ex->all_tracked_ids(), std::vector<std::string>{"x2"});
  // A market an order went out on is canceled again by every cancel-all: an order there
  // whose answer never came may have landed since.
  EXPECT_EQ(v.ex->cancel_all(), 0u);
  EXPECT_EQ(v.fake.count("DELETE /orders/all/ok"), 2u);
  v.fake.route("DELETE /orders/x2", {Reply{404, R"({"message":"Order not found","statusCode":404})"}});
  // The fallback again, for x2 alone: the venue holds it open no more.
  CancelAllReport again = v.ex->cancel_for_market_report("a b");
  EXPECT_EQ(again.count, 0u);
  EXPECT_EQ(again.not_open, std::vector<std::string>{"x2"});
  EXPECT_TRUE(again.left_open.empty());
  EXPECT_TRUE(v.ex->tracked_ids("a b").empty());
  // Whatever canceled them, the orders keep their sides for the fills listed later: y1's
  // fill is No.
  EXPECT_EQ(v.ex->order_sides_size(), 4u);
  v.fake.route("GET /portfolio/trades",
               {Reply{200, R"([{"tradeId":"t","orderId":"y1","slug":"ok","price":0.5,"size":10,"matchTime":1700000000}])"}});
  auto fills = v.ex->poll_fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].side, Side::No);
}

TEST(LimitlessConnector, FillsCarryTheOrdersSideAndAreReportedOnce) {
  Venue v;
  v.ex->register_exchange_address("m", kContract);
  v.market("m");
  v.fake.route("POST /orders", {accepted("N1")});
  v.ex->submit_order(order("m", 0.4, 5, Side::No));
  const char* trades = R"({"trades":[{"tradeId":"t1","orderId":"N1","slug":"m","price":"0.4","size":5,"matchTime":1700000000},
                                    {"orderId":"other","price":0.3,"size":1,"matchTime":1700000001}]})";
  // Another poll lists the order's fill again and more fills that name their outcome.
  const char* named = R"({"trades":[{"tradeId":"t1","orderId":"N1","slug":"m","price":"0.4","size":5,"matchTime":1700000000},
                                   {"tradeId":"t2","orderId":"N1","price":0.3,"size":1,"outcomeIndex":0,"matchTime":1700000002},
                                   {"tradeId":"t3","orderId":"x","price":0.3,"size":1,"outcomeIndex":1,"matchTime":1700000003},
                                   {"tradeId":"t4","orderId":"x","price":0.3,"size":1,"outcomeIndex":2,"matchTime":1700000004},
                                   {"tradeId":"t5","orderId":"N1","price":0.3,"size":1,"outcomeIndex":"1","matchTime":1700000005}]})";
  v.fake.route("GET /portfolio/trades", {Reply{200, trades}, Reply{200, trades}, Reply{200, named}, Reply{401, ""}});
  auto fills = v.ex->poll_fills();
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].side, Side::No);
  EXPECT_EQ(fills[0].order_id, "N1");
  EXPECT_EQ(fills[0].direction, FillDirection::Recorded);
  EXPECT_EQ(fills[1].fill_id.rfind("limitless_fill_", 0), 0u);
  EXPECT_EQ(fills[1].side, Side::Yes);  // an order of no record: Yes, as recorded by nobody
  EXPECT_EQ(fills[1].direction, FillDirection::Recorded);
  EXPECT_TRUE(v.ex->poll_fills().empty());  // the same list again: nothing new
  // "outcomeIndex" 0 or 1 (a JSON integer) names the outcome, over the order's record;
  // any other value names none.
  std::vector<std::tuple<std::string, Side, FillDirection>> got;
  for (const Fill& f : v.ex->poll_fills()) got.emplace_back(f.fill_id, f.side, f.direction);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, Side, FillDirection>>{
                     {"t2", Side::Yes, FillDirection::Stated},
                     {"t3", Side::No, FillDirection::Stated},
                     {"t4", Side::Yes, FillDirection::Recorded},
                     {"t5", Side::No, FillDirection::Recorded}}));
  EXPECT_TRUE(v.ex->poll_fills().empty());  // 401
  EXPECT_EQ(v.fake.requests().back().headers.at("x-api-key"), "api-key-1");
}

// A trade stamped hours ahead of the clock moves the mark no further than now: the
// trades listed after it with ordinary times are still reported (times in seconds or in
// milliseconds alike).
TEST(LimitlessConnector, TradeStampedAheadHidesNoLaterTrade) {
  for (double unit : {1.0, 1000.0}) {
    Venue v;
    const double now = std::floor(clock::now_secs());
    auto trade = [&](const std::string& id, double t) {
      return R"({"tradeId":")" + id + R"(","orderId":"x","slug":"m","price":"0.4","size":1,"matchTime":)" +
             std::to_string(static_cast<int64_t>(t * unit)) + "}";
    };
    const std::string ahead = R"({"trades":[)" + trade("t1", now + 3 * 3600) + "]}";
    const std::string later = R"({"trades":[)" + trade("t1", now + 3 * 3600) + "," + trade("t2", now + 1) + "]}";
    v.fake.route("GET /portfolio/trades", {Reply{200, ahead}, Reply{200, later}});
    EXPECT_EQ(v.ex->poll_fills().size(), 1u) << unit;
    auto next = v.ex->poll_fills();
    ASSERT_EQ(next.size(), 1u) << unit;
    EXPECT_EQ(next[0].fill_id, "t2");
  }
}

// A listing of more trades than one poll takes, newest first and spread over hours: the
// cut poll leaves the mark where it was, so the older trades it did not reach are not
// taken for history (below the overlap) by the next poll, which reads the list again.
TEST(LimitlessConnector, AListLongerThanAPollIsReadOverTwoPolls) {
  Venue v;
  const double now = std::floor(clock::now_secs());
  std::string list = R"({"trades":[)";
  for (int i = 0; i < 6000; ++i)
    list += (i ? "," : "") + std::string(R"({"tradeId":"t)") + std::to_string(i) +
            R"(","orderId":"x","slug":"m","price":"0.4","size":1,"matchTime":)" +
            std::to_string(static_cast<int64_t>(now - i)) + "}";
  list += "]}";
  v.fake.route("GET /portfolio/trades", {Reply{200, list}});
  auto first = v.ex->poll_fills();
  ASSERT_EQ(first.size(), vt::live::kFillsPerPoll);
  auto rest = v.ex->poll_fills();
  ASSERT_EQ(rest.size(), 1000u);
  // Listed newest first, they come oldest first.
  EXPECT_EQ(rest.front().fill_id, "t5999");
  EXPECT_EQ(rest.back().fill_id, "t5000");
  EXPECT_TRUE(v.ex->poll_fills().empty());
}

TEST(LimitlessConnector, Positions) {
  Venue v;
  v.fake.route("GET /portfolio/positions",
               {Reply{200, R"({"clob":[{"market":{"slug":"m"},"tokensBalance":{"yes":"0","no":"3000000"}}],"amm":[]})"},
                Reply{500, ""}});
  auto ps = v.ex->fetch_positions();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].side, Side::No);
  // A refused listing says so: never an empty (flat) one.
  EXPECT_EQ(exchange_error_text([&] { v.ex->fetch_positions(); }),
            "exchange error: limitless: position fetch failed (500 Internal Server Error): ");
}

// No share costs more than the dollar it pays out: a listing naming such a cost is
// refused whole. Shares below 0 are listed as they stand, for the engine to refuse (an
// account here cannot be short).
TEST(LimitlessConnector, ImpossibleHoldingsAreRefused) {
  const std::string prefix = "exchange error: limitless listed an implausible position for market ";
  struct Case {
    const char* name;
    const char* body;
    std::string outcome;  // "" when the listing is taken
  };
  const Case cases[] = {
      {"tokensBalance below 0",
       R"({"clob":[{"market":{"slug":"ok"},"tokensBalance":{"yes":"2000000","no":"0"}},
                   {"market":{"slug":"m"},"tokensBalance":{"yes":"0","no":"-50000000000000"}}],"amm":[]})",
       ""},
      {"a cost above a dollar a share",
       R"({"clob":[{"market":{"slug":"m"},"tokensBalance":{"yes":"2000000","no":"0"},"positions":{"yes":{"cost":"3000000"}}}]})",
       prefix + "m: entry price is outside 0 to 1"},
      {"a dollar a share",
       R"({"clob":[{"market":{"slug":"m"},"tokensBalance":{"yes":"2000000","no":"0"},"positions":{"yes":{"cost":"2000000"}}}]})",
       ""},
  };
  for (const Case& c : cases) {
    Venue v;
    v.fake.route("GET /portfolio/positions", {Reply{200, c.body}});
    std::string outcome;
    std::vector<Position> listed;
    try {
      listed = v.ex->fetch_positions();
    } catch (const EngineError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    for (const Position& p : listed)
      if (p.market_id == "m" && std::string(c.name) == "tokensBalance below 0") EXPECT_EQ(p.size, -5e7);
  }
}

// The orders of an earlier run (recalled) and their markets are the connector's own: a
// cancel-all cancels their markets, and so does a market cancel. The venue holds none of
// them open then, but may have filled them before: they are not open, not named canceled.
TEST(LimitlessConnector, CancelAllReachesTheMarketsOfRecalledOrders) {
  Venue v;
  Order a;
  a.id = "R1";
  a.market_id = "r-market";
  a.side = Side::No;
  Order b = a;
  b.id = "R2";
  b.market_id = "s-market";
  v.ex->recall_orders({a, b});
  v.fake.route("GET /portfolio/positions", {Reply{200, R"({"clob":[],"amm":[]})"}});
  v.fake.route("DELETE /orders/all/r-market", {Reply{200, R"({"canceled":1})"}});
  v.fake.route("DELETE /orders/all/s-market", {Reply{500, "down"}});
  CancelAllReport r = v.ex->cancel_all_report();
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.canceled, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(r.not_open, std::vector<std::string>{"R1"});
  EXPECT_EQ(r.left_open, std::vector<std::string>{"R2"});
  EXPECT_EQ(v.fake.count("DELETE /orders/all/r-market"), 1u);
  v.fake.route("DELETE /orders/all/s-market", {Reply{200, R"({"canceled":1})"}});
  CancelAllReport m = v.ex->cancel_for_market_report("s-market");
  EXPECT_EQ(m.canceled, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(m.not_open, std::vector<std::string>{"R2"});
  // Once reached, they are held no longer: the next cancel-all names them nowhere.
  CancelAllReport again = v.ex->cancel_all_report();
  EXPECT_TRUE(again.not_open.empty() && again.left_open.empty());
  // Their fills are attributed to the outcome they were placed on.
  v.fake.route("GET /portfolio/trades",
               {Reply{200, R"([{"tradeId":"t","orderId":"R1","slug":"r-market","price":0.5,"size":1,"matchTime":1700000000}])"}});
  auto fills = v.ex->poll_fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].side, Side::No);
}

// An earlier run's orders whose answer never came (their rows name a market, not an id the
// venue knows): a cancel-all cancels their markets too, naming none of them, as the venue's
// per-market cancel reaches every order of the account there.
TEST(LimitlessConnector, CancelAllReachesTheMarketsOfAnEarlierRunsUnansweredOrders) {
  Venue v;
  Order a;
  a.id = "3f2a9c4e-1b7d-4e8a-9c0f-5d6e7f8a9b0c";  // a provisional id
  a.market_id = "u-market";
  v.ex->recall_unanswered({a});
  v.fake.route("GET /portfolio/positions", {Reply{200, R"({"clob":[],"amm":[]})"}});
  v.fake.route("DELETE /orders/all/u-market", {Reply{200, R"({"canceled":1})"}});
  CancelAllReport r = v.ex->cancel_all_report();
  EXPECT_EQ(v.fake.count("DELETE /orders/all/u-market"), 1u);
  EXPECT_EQ(r.count, 1u);
  EXPECT_TRUE(r.not_open.empty() && r.left_open.empty());
}
