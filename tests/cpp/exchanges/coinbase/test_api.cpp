// The Coinbase requests against a scripted fake venue on 127.0.0.1.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "exchanges/coinbase/api.h"
#include "exchanges/coinbase/exchange.h"
#include "net/fake_http.h"
#include "net/runtime.h"
#include "exchanges/coinbase/test_key.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "util/clock.h"
#include "util/numtext.h"

using namespace vt;
using namespace vt::coinbase;
using nlohmann::ordered_json;
using test_support::FakeHttp;
using test_support::Recorded;
using test_support::Reply;
using vt::test_support::exchange_error;
using vt::test_support::kNoError;
using vt::test_support::order_request;
using vt::test_support::WaitScale;

namespace {

const char* const kPem = test_support::kCoinbaseTestPem;

std::string unb64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The claims of the bearer token a request carried.
ordered_json claims(const Recorded& r) {
  const std::string token = r.headers.at("authorization").substr(7);
  const size_t a = token.find('.'), b = token.find('.', a + 1);
  return ordered_json::parse(unb64url(token.substr(a + 1, b - a - 1)));
}

OrderRequest order(OrderType type, double size, double price) { return order_request("BTC-USD", size, price, type); }

struct Session : test_support::FakeVenueClient {
  // The host and port the requests go to, as a token's "uri" names them.
  std::string host() const { return "127.0.0.1:" + std::to_string(fake.port()); }
  Api api{fake.url("/api/v3/brokerage"), client, net::Secret("organizations/o/apiKeys/k"), net::Secret(kPem)};
  // The connector on the frame, for the submit path.
  CoinbaseExchange exchange{net::Secret("organizations/o/apiKeys/k"), net::Secret(kPem),
                            fake.url("/api/v3/brokerage"), runtime};
};

}  // namespace

TEST(CoinbaseApi, SubmitRetriesAfter429WithFreshTokens) {
  WaitScale fast(0.001);
  Session s;
  s.fake.route("GET /api/v3/brokerage/products/BTC-USD",
               {Reply{200, R"({"product_id":"BTC-USD","base_increment":"0.00000001","quote_increment":"0.01"})"}});
  s.fake.route("POST /api/v3/brokerage/orders",
               {Reply{429, "slow"}, Reply{429, "slow"}, Reply{429, "slow"}, Reply{429, "slow"},
                Reply{200, R"({"success":true,"success_response":{"order_id":"o-1"}})"}});
  EXPECT_EQ(s.exchange.submit_order(order(OrderType::Limit, 0.5, 100.0)), "o-1");
  auto reqs = s.fake.requests();
  // The product's increments first, once: the attempts do not read them again.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /api/v3/brokerage/products/BTC-USD");
  EXPECT_EQ(claims(reqs[0])["uri"], "GET " + s.host() + "/api/v3/brokerage/products/BTC-USD");
  reqs.erase(reqs.begin());
  std::set<std::string> bodies, tokens;
  for (const auto& r : reqs) {
    bodies.insert(r.body);
    tokens.insert(r.headers.at("authorization"));
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(claims(r)["uri"], "POST " + s.host() + "/api/v3/brokerage/orders");
  }
  EXPECT_EQ(bodies.size(), 1u);  // one client_order_id for every attempt
  EXPECT_EQ(tokens.size(), 5u);  // a new token for each
  const auto body = ordered_json::parse(reqs[0].body);
  EXPECT_EQ(body["client_order_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(body["order_configuration"].dump(), R"({"limit_limit_gtc":{"base_size":"0.5","limit_price":"100"}})");
}

TEST(CoinbaseApi, SubmitFailures) {
  WaitScale fast(0.001);
  Session s;
  s.fake.route("POST /api/v3/brokerage/orders", {Reply{429, "slow 5"}});
  EXPECT_EQ(exchange_error([&] { s.exchange.submit_order(order(OrderType::Market, 1, 0)); }),
            "coinbase order outcome unknown (429 Too Many Requests): slow 5");
  EXPECT_EQ(s.fake.count("POST /api/v3/brokerage/orders"), 5u);
  s.fake.route("POST /api/v3/brokerage/orders", {Reply{403, "no trade scope"}, Reply{200, R"({"success":false})"},
                                                 Reply{400, "bad"}});
  EXPECT_EQ(exchange_error([&] { s.exchange.submit_order(order(OrderType::Market, 1, 0)); }),
            "coinbase: forbidden (403) -- check API key permissions: no trade scope");
  EXPECT_EQ(exchange_error([&] { s.exchange.submit_order(order(OrderType::Market, 1, 0)); }),
            R"(coinbase: order refused: no reason given: {"success":false})");
  EXPECT_EQ(exchange_error([&] { s.exchange.submit_order(order(OrderType::Market, 1, 0)); }), "coinbase order rejected (400 Bad Request): bad");
  const size_t sent = s.fake.requests().size();
  EXPECT_EQ(exchange_error([&] { s.exchange.submit_order(order(OrderType::Limit, 1, 0)); }), "invalid price for Coinbase limit order: 0");
  EXPECT_EQ(s.fake.requests().size(), sent);
}

// A 2xx answer that names no order and does not say the venue refused it (a body that is
// no JSON, an order id missing without "success": false) leaves the order's fate unknown:
// it is never read as a refusal.
TEST(CoinbaseApi, AnAnswerThatNamesNoOrderLeavesItsOutcomeUnknown) {
  struct Case {
    Reply reply;
    bool unknown;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Reply{200, "{oops"}, true, "coinbase order outcome unknown (200 OK): {oops"},
      {Reply{200, "<html>busy</html>"}, true, "coinbase order outcome unknown (200 OK): <html>busy</html>"},
      {Reply{200, R"({"success":true})"}, true, R"(coinbase order outcome unknown (200 OK): {"success":true})"},
      {Reply{201, R"({"success_response":{}})"}, true, R"(coinbase order outcome unknown (201 Created): {"success_response":{}})"},
      {Reply{200, R"({"success":false,"error_response":{"error":"INSUFFICIENT_FUND"}})"}, false,
       R"(coinbase: order refused: INSUFFICIENT_FUND: {"success":false,"error_response":{"error":"INSUFFICIENT_FUND"}})"},
      // "success" false refuses the order whatever id the answer names.
      {Reply{200, R"({"success":false,"order_id":"o-1","error_response":{"error":"INSUFFICIENT_FUND"}})"}, false,
       R"(coinbase: order refused: INSUFFICIENT_FUND: {"success":false,"order_id":"o-1","error_response":{"error":"INSUFFICIENT_FUND"}})"},
      {Reply{200, R"({"success_response":{"order_id":"o-1"},"success":false})"}, false,
       R"(coinbase: order refused: no reason given: {"success_response":{"order_id":"o-1"},"success":false})"},
      {Reply{400, R"({"error":"INVALID_ARGUMENT"})"}, false,
       R"(coinbase order rejected (400 Bad Request): {"error":"INVALID_ARGUMENT"})"},
  };
  for (const Case& c : cases) {
    Session s;
    s.fake.route("POST /api/v3/brokerage/orders", {c.reply});
    bool unknown = false;
    const std::string error = exchange_error([&] {
      try {
        s.exchange.submit_order(order(OrderType::Limit, 1, 100));
      } catch (const EngineError& e) {
        unknown = e.outcome_unknown;
        throw;
      }
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(unknown, c.unknown) << error;
    EXPECT_EQ(s.fake.count("POST /api/v3/brokerage/orders"), 1u) << error;
  }
}

TEST(CoinbaseApi, BadKeyFailsAtTheFirstRequest) {
  FakeHttp fake;
  auto runtime = net::Runtime::create(2);
  net::HttpClient client(runtime);
  Api api(fake.url("/api/v3/brokerage"), client, net::Secret("k"),
          net::Secret("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"));
  EXPECT_EQ(exchange_error([&] { api.fetch_positions(); }).rfind("coinbase: failed to parse EC P-256 PEM private key", 0), 0u);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(CoinbaseApi, CancelReadsTheOrdersOwnResult) {
  Session s;
  s.fake.route("POST /api/v3/brokerage/orders/batch_cancel",
               {Reply{200, R"({"results":[{"success":true,"failure_reason":"UNKNOWN_CANCEL_FAILURE_REASON","order_id":"a"}]})"},
                Reply{200, R"({"results":[{"success":false,"failure_reason":"UNKNOWN_CANCEL_ORDER","order_id":"b"}]})"},
                Reply{404, "not found"}, Reply{500, "boom"}});
  s.api.cancel_order("a");
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order("b"); }), "coinbase: cancel rejected for order b: UNKNOWN_CANCEL_ORDER");
  // A 404: no open order of the id at the venue (filled or canceled already), which
  // confirms no cancel.
  try {
    s.api.cancel_order("c");
    ADD_FAILURE() << "a 404 confirmed a cancel";
  } catch (const vt::EngineError& e) {
    EXPECT_TRUE(e.not_open);
    EXPECT_EQ(e.payload(), "coinbase cancel failed (404 Not Found): not found");
  }
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order("d"); }), "coinbase cancel failed (500 Internal Server Error): boom");
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order("a/b"); }), "coinbase: invalid characters in order_id");
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order(""); }), "coinbase: order_id is empty");
  const auto reqs = s.fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, R"({"order_ids":["a"]})");
  EXPECT_EQ(claims(reqs[0])["uri"], "POST " + s.host() + "/api/v3/brokerage/orders/batch_cancel");
  // A 2xx answer without the order's own result does not say it was canceled.
  s.fake.route("POST /api/v3/brokerage/orders/batch_cancel",
               {Reply{200, R"({"results":[{"success":true,"order_id":"other"}]})"}, Reply{200, "<html>"}});
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order("e"); }).rfind("coinbase: cancel unconfirmed for order e: ", 0), 0u);
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order("f"); }).rfind("coinbase: cancel unconfirmed for order f: ", 0), 0u);
}

// The listing, page after page by its cursor: each order once however the pages repeat
// it; a page that fails after others ends it there, with what it read, not complete.
TEST(CoinbaseApi, TheOpenOrderListingPagesByItsCursor) {
  Session s;
  s.fake.route("GET /api/v3/brokerage/orders/historical/batch",
               {Reply{200, R"({"orders":[{"order_id":"a","product_id":"BTC-USD"},{"order_id":"b","product_id":"ETH-USD"}],)"
                           R"("has_next":true,"cursor":"p 2"})"},
                Reply{200, R"({"orders":[{"order_id":"b","product_id":"ETH-USD"},{"order_id":"c","product_id":"BTC-USD"}],)"
                           R"("has_next":false,"cursor":""})"},
                Reply{200, R"({"orders":[{"order_id":"a","product_id":"BTC-USD"}],"has_next":true,"cursor":"p 2"})"},
                Reply{503, "busy"}});
  const OpenOrderListing whole = s.api.list_open_orders(std::nullopt);
  ASSERT_EQ(whole.orders.size(), 3u);
  EXPECT_EQ(whole.orders[0].id, "a");
  EXPECT_EQ(whole.orders[1].id, "b");
  EXPECT_EQ(whole.orders[1].market, "ETH-USD");
  EXPECT_EQ(whole.orders[2].id, "c");
  EXPECT_TRUE(whole.complete);
  const OpenOrderListing cut = s.api.list_open_orders(std::nullopt);
  ASSERT_EQ(cut.orders.size(), 1u);
  EXPECT_EQ(cut.orders[0].id, "a");
  EXPECT_FALSE(cut.complete);
  const auto reqs = s.fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&limit=100");
  // The token names the path; the query is the request's alone, as the venue's client signs.
  EXPECT_EQ(claims(reqs[0])["uri"], "GET " + s.host() + "/api/v3/brokerage/orders/historical/batch");
  EXPECT_EQ(reqs[1].target, "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&limit=100&cursor=p%202");
}

// A product's listing asks for that product and keeps its rows only, whatever the answer
// holds; a row naming no product leaves it not complete.
TEST(CoinbaseApi, AProductsListingKeepsThatProductsRowsOnly) {
  Session s;
  const std::string rows =
      R"({"orders":[{"order_id":"a","product_id":"BTC-USD"},{"order_id":"b","product_id":"ETH-USD"},)"
      R"({"order_id":"c","product_id":"BTC-USD"}],"has_next":false})";
  s.fake.route("GET /api/v3/brokerage/orders/historical/batch",
               {Reply{200, rows},
                Reply{200, R"({"orders":[{"order_id":"a","product_id":"BTC-USD"},{"order_id":"d"}],"has_next":false})"}});
  const OpenOrderListing listed = s.api.list_open_orders(std::string("BTC-USD"));
  ASSERT_EQ(listed.orders.size(), 2u);
  EXPECT_EQ(listed.orders[0].id, "a");
  EXPECT_EQ(listed.orders[1].id, "c");
  EXPECT_TRUE(listed.complete);
  EXPECT_EQ(s.fake.requests()[0].target,
            "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&limit=100&product_ids=BTC-USD");
  const OpenOrderListing unnamed = s.api.list_open_orders(std::string("BTC-USD"));
  ASSERT_EQ(unnamed.orders.size(), 1u);
  EXPECT_FALSE(unnamed.complete);
}

// Each id is sorted by its own result in the batch answer: canceled, not open
// (UNKNOWN_CANCEL_ORDER), or failed (any other refusal).
TEST(CoinbaseApi, ABatchCancelSortsEachOrderByItsOwnResult) {
  Session s;
  s.fake.route("POST /api/v3/brokerage/orders/batch_cancel",
               {Reply{200, R"({"results":[{"success":true,"order_id":"a"},{"success":false,"failure_reason":"X","order_id":"b"},)"
                           R"({"success":true,"order_id":"c"},)"
                           R"({"success":false,"failure_reason":"UNKNOWN_CANCEL_ORDER","order_id":"d"}]})"}});
  const live::SortedCancels sorted = s.api.cancel_orders({"a", "b", "c", "d"});
  EXPECT_EQ(sorted.canceled, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(sorted.failed, (std::vector<std::string>{"b"}));
  EXPECT_EQ(sorted.not_open, (std::vector<std::string>{"d"}));
  const auto reqs = s.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"order_ids":["a","b","c","d"]})");
  EXPECT_EQ(claims(reqs[0])["uri"], "POST " + s.host() + "/api/v3/brokerage/orders/batch_cancel");
}

// Each failure reason the venue documents for a cancel, read alike by the batch cancel and
// by the cancel of one order: those that say the order is open no longer (no open order
// of the id, filled) make it not open, to end once its fills are read; every other
// reason, known or not, leaves it open, its cancel failed: a cancel of it under way
// already among them (the venue may yet refuse it, or a trade come first).
TEST(CoinbaseApi, EachCancelFailureReasonIsReadAsTheVenueMeansIt) {
  struct C {
    const char* reason;
    bool not_open;
  };
  const C cases[] = {
      {"UNKNOWN_CANCEL_ORDER", true},
      {"ORDER_IS_FULLY_FILLED", true},
      {"DUPLICATE_CANCEL_REQUEST", false},
      {"COMMANDER_REJECTED_CANCEL_ORDER", false},
      {"NOT_ALLOWED_TO_CANCEL", false},
      {"ORDER_IS_BEING_REPLACED", false},
      {"INVALID_CANCEL_REQUEST", false},
      {"INVALID_CANCEL_PRODUCT_ID", false},
      {"INVALID_CANCEL_FCM_TRADING_SESSION", false},
      {"UNKNOWN_CANCEL_FAILURE_REASON", false},
      {"A_REASON_NOT_YET_DOCUMENTED", false},
      {"", false},
  };
  std::string results;
  std::vector<std::string> ids, not_open, failed;
  for (const C& c : cases) {
    const std::string id = "o" + std::to_string(ids.size());
    ids.push_back(id);
    (c.not_open ? not_open : failed).push_back(id);
    results += (results.empty() ? "" : ",") + std::string(R"({"success":false,"failure_reason":")") + c.reason +
               R"(","order_id":")" + id + R"("})";
  }
  Session s;
  s.fake.route("POST /api/v3/brokerage/orders/batch_cancel", {Reply{200, R"({"results":[)" + results + "]}"}});
  const live::SortedCancels sorted = s.api.cancel_orders(ids);
  EXPECT_EQ(sorted.not_open, not_open);
  EXPECT_EQ(sorted.failed, failed);
  EXPECT_TRUE(sorted.canceled.empty());
  for (const C& c : cases) {
    Session one;
    one.fake.route("POST /api/v3/brokerage/orders/batch_cancel",
                   {Reply{200, std::string(R"({"results":[{"success":false,"failure_reason":")") + c.reason +
                                   R"(","order_id":"a"}]})"}});
    try {
      one.api.cancel_order("a");
      ADD_FAILURE() << "a refused cancel went through: " << c.reason;
    } catch (const vt::EngineError& e) {
      EXPECT_EQ(e.not_open, c.not_open) << c.reason;
      const std::string pending = std::string(c.reason) == "DUPLICATE_CANCEL_REQUEST"
                                      ? " (a cancel of it is under way: it stays open until the venue ends it)"
                                      : "";
      EXPECT_EQ(e.payload(), std::string("coinbase: cancel rejected for order a: ") +
                                 (*c.reason ? c.reason : "no reason given") + pending);
    }
  }
}

// An order that is not the connector's own: the venue's answer that it holds no order of
// the id (UNKNOWN_CANCEL_ORDER, a 404) ends the cancel, nothing having been there to
// cancel; any other answer reads as for an own order.
TEST(CoinbaseApi, ACancelOfAnIdTheConnectorNeverPlacedFindsNothingToCancel) {
  Session s;
  s.fake.route("POST /api/v3/brokerage/orders/batch_cancel",
               {Reply{200, R"({"results":[{"success":false,"failure_reason":"UNKNOWN_CANCEL_ORDER","order_id":"a"}]})"},
                Reply{404, "not found"},
                Reply{200, R"({"results":[{"success":false,"failure_reason":"ORDER_IS_FULLY_FILLED","order_id":"a"}]})"},
                Reply{200, R"({"results":[{"success":false,"failure_reason":"COMMANDER_REJECTED_CANCEL_ORDER","order_id":"a"}]})"},
                Reply{500, "boom"}});
  s.api.cancel_order("a", false);
  s.api.cancel_order("a", false);
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order("a", false); }),
            "coinbase: cancel rejected for order a: ORDER_IS_FULLY_FILLED");
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order("a", false); }),
            "coinbase: cancel rejected for order a: COMMANDER_REJECTED_CANCEL_ORDER");
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order("a", false); }), "coinbase cancel failed (500 Internal Server Error): boom");
  EXPECT_EQ(s.fake.requests().size(), 5u);
}

// A batch answer counts an order canceled only by the order's own result. One that names
// nothing of it (no results, a body that is no JSON, results of other orders) confirms
// nothing: that order is canceled again on its own, and counts as that answer says.
TEST(CoinbaseApi, ABatchAnswerThatNamesNoOrderConfirmsNoCancel) {
  struct Case {
    const char* batch;  // the batch's answer
    Reply alone;        // the answer to the order's own cancel
    const char* outcome;
  };
  const Reply canceled{200, R"({"results":[{"success":true,"failure_reason":"UNKNOWN_CANCEL_FAILURE_REASON","order_id":"a"}]})"};
  const Reply gone{200, R"({"results":[{"success":false,"failure_reason":"UNKNOWN_CANCEL_ORDER","order_id":"a"}]})"};
  const Case cases[] = {
      {R"({"results":[]})", canceled, "canceled"},
      {"<html>busy</html>", canceled, "canceled"},
      {R"({"results":[{"success":true,"order_id":"x"}]})", gone, "not open"},
      {R"({"success":true})", Reply{503, "busy"}, "failed"},
      {"", Reply{200, R"({"results":[]})"}, "failed"},  // unconfirmed again: it stays as it was
      {R"({"results":[]})", Reply{200, "<html>busy</html>"}, "failed"},
  };
  for (const Case& c : cases) {
    Session s;
    s.fake.route("POST /api/v3/brokerage/orders/batch_cancel", {Reply{200, c.batch}, c.alone});
    const live::SortedCancels sorted = s.api.cancel_orders({"a"});
    const std::vector<std::string> a{"a"};
    EXPECT_EQ(sorted.canceled, std::string(c.outcome) == "canceled" ? a : std::vector<std::string>{}) << c.batch;
    EXPECT_EQ(sorted.not_open, std::string(c.outcome) == "not open" ? a : std::vector<std::string>{}) << c.batch;
    EXPECT_EQ(sorted.failed, std::string(c.outcome) == "failed" ? a : std::vector<std::string>{}) << c.batch;
    const auto reqs = s.fake.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.batch;
    EXPECT_EQ(reqs[1].body, R"({"order_ids":["a"]})");  // asked again, alone
  }
}

// An order whose answer never came, sought by the client order id it went out with: in the
// listing of its product's orders placed within an hour of the time the engine made it,
// page after page until a row names it. Found, it is open or ended as its status says;
// a listing read to its end without it says the venue holds no such order; a listing that
// cannot be read to its end, or a row that says nothing certain, says nothing.
TEST(CoinbaseApi, AnOrderWhoseAnswerNeverCameIsFoundByItsClientId) {
  Order order;
  order.id = "5b0e6a4c-1d2e-4f3a-8b9c-0d1e2f3a4b5c";
  order.market_id = "BTC-USD";
  order.size = 2.0;
  order.created_at = 1700000000.0;  // 2023-11-14T22:13:20Z
  auto row = [&](const char* client_id, const char* status, const char* filled = R"("0")") {
    return std::string(R"({"order_id":"v-)") + status + R"(","product_id":"BTC-USD","client_order_id":")" + client_id +
           R"(","status":")" + status + R"(","filled_size":)" + filled + "}";
  };
  auto page = [](const std::string& rows, const char* next) {
    return R"({"orders":[)" + rows + R"(],"has_next":)" + (next ? std::string("true,\"cursor\":\"") + next + "\"" : "false") +
           "}";
  };
  const std::string other = row("someone-else", "OPEN");
  const std::string unnamed = R"({"order_id":"","client_order_id":")" + order.id + R"(","status":"OPEN"})";
  struct C {
    std::vector<Reply> pages;
    std::string found;  // "open <id> <filled>", "ended <id> <filled> <reason>", "none", or the error
    std::size_t requests;
  };
  const std::vector<C> cases = {
      {{Reply{200, page(other, "p2")}, Reply{200, page(row(order.id.c_str(), "OPEN", R"("0.5")"), nullptr)}},
       "open v-OPEN 0.5", 2},
      {{Reply{200, page(other + "," + row(order.id.c_str(), "PENDING"), "p2")}}, "open v-PENDING 0", 1},
      {{Reply{200, page(row(order.id.c_str(), "CANCEL_QUEUED", "1"), nullptr)}}, "open v-CANCEL_QUEUED 1", 1},
      {{Reply{200, page(row(order.id.c_str(), "FILLED", R"("2")"), nullptr)}}, "ended v-FILLED 2 filled", 1},
      {{Reply{200, page(row(order.id.c_str(), "CANCELLED", R"("0.25")"), nullptr)}},
       "ended v-CANCELLED 0.25 canceled at the venue", 1},
      {{Reply{200, page(row(order.id.c_str(), "EXPIRED"), nullptr)}}, "ended v-EXPIRED 0 expired at the venue", 1},
      {{Reply{200, page(row(order.id.c_str(), "FAILED", "null"), nullptr)}}, "ended v-FAILED 0 failed at the venue", 1},
      {{Reply{200, page(other, "p2")}, Reply{200, page(other, nullptr)}}, "none", 2},
      {{Reply{200, page("", nullptr)}}, "none", 1},
      // Nothing certain: the order stays of unknown outcome.
      {{Reply{200, page(other, "p2")}, Reply{503, "busy"}}, "coinbase order look-up failed (503 Service Unavailable): busy",
       2},
      {{Reply{200, page(other, "p2")}, Reply{200, "<html>"}}, "coinbase: order look-up unreadable: <html>", 2},
      {{Reply{200, R"({"orders":[],"has_next":true})"}}, "coinbase: order look-up cut short: next page without a cursor", 1},
      {{Reply{200, page(other, "p2")}, Reply{200, page(other, "p2")}},
       "coinbase: order look-up cut short: the listing names a page it gave already", 2},
      {{Reply{200, page(row(order.id.c_str(), "UNKNOWN_ORDER_STATUS"), nullptr)}},
       "coinbase: order look-up: the order's state says nothing certain: " + row(order.id.c_str(), "UNKNOWN_ORDER_STATUS"),
       1},
      {{Reply{200, page(row(order.id.c_str(), "OPEN", R"("lots")"), nullptr)}},
       "coinbase: order look-up: the order's filled amount is no number of 0 or more: " +
           row(order.id.c_str(), "OPEN", R"("lots")"),
       1},
      {{Reply{200, page(unnamed, nullptr)}}, "coinbase: order look-up: the order's row names no order id: " + unnamed, 1},
  };
  for (const C& c : cases) {
    Session s;
    s.fake.route("GET /api/v3/brokerage/orders/historical/batch", c.pages);
    std::string got;
    const std::string error = exchange_error([&] {
      const UnansweredLookup found = s.api.find_order(order);
      if (!found.order_id) got = "none";
      else
        got = (found.open ? "open " : "ended ") + *found.order_id + " " + num::display(found.filled) +
              (found.open ? "" : " " + found.reason);
    });
    EXPECT_EQ(error == kNoError ? got : error, c.found);
    const auto reqs = s.fake.requests();
    ASSERT_EQ(reqs.size(), c.requests) << c.found;
    // Every status, of the order's product, an hour each way of its time.
    EXPECT_EQ(reqs[0].target,
              "/api/v3/brokerage/orders/historical/batch?product_ids=BTC-USD&start_date=2023-11-14T21%3A13%3A20Z"
              "&end_date=2023-11-14T23%3A13%3A20Z&limit=100");
    EXPECT_EQ(claims(reqs[0])["uri"], "GET " + s.host() + "/api/v3/brokerage/orders/historical/batch");
    if (reqs.size() > 1) {
      EXPECT_EQ(reqs[1].target, reqs[0].target + "&cursor=p2");
    }
  }
  // An order made within the last hour: the listing runs to now.
  Session s;
  s.fake.route("GET /api/v3/brokerage/orders/historical/batch", {Reply{200, page("", nullptr)}});
  Order recent = order;
  recent.created_at = clock::now_secs() - 60.0;
  EXPECT_FALSE(s.api.find_order(recent).order_id);
  EXPECT_EQ(s.fake.requests()[0].target.find("end_date"), std::string::npos);
}

TEST(CoinbaseApi, ABatchCancelSendsAtMostAHundredIdsARequest) {
  Session s;
  std::string results;
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    ids.push_back("o" + std::to_string(i));
    if (i < 100) results += (i ? "," : "") + std::string(R"({"success":true,"order_id":")") + ids.back() + R"("})";
  }
  // The second batch's request fails: its orders are not canceled, the first batch's are.
  s.fake.route("POST /api/v3/brokerage/orders/batch_cancel",
               {Reply{200, R"({"results":[)" + results + "]}"}, Reply{503, "busy"}});
  const live::SortedCancels sorted = s.api.cancel_orders(ids);
  EXPECT_EQ(sorted.canceled, std::vector<std::string>(ids.begin(), ids.begin() + 100));
  EXPECT_EQ(sorted.failed, std::vector<std::string>(ids.begin() + 100, ids.end()));
  const auto reqs = s.fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["order_ids"].size(), 100u);
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["order_ids"].size(), 50u);
}

TEST(CoinbaseApi, AListingItCannotReadIsNoProofThatNothingIsOpen) {
  Session s;
  s.fake.route("GET /api/v3/brokerage/orders/historical/batch",
               {Reply{200, "<html>maintenance</html>"}, Reply{200, R"({"orders":null,"has_next":false})"},
                Reply{401, "unauthorized"}});
  // A listing that read nothing throws, it does not read "none".
  EXPECT_EQ(exchange_error([&] { s.api.list_open_orders(std::nullopt); }).rfind("coinbase: open-order listing unreadable: ", 0),
            0u);
  EXPECT_EQ(exchange_error([&] { s.api.list_open_orders(std::nullopt); }).rfind("coinbase: open-order listing unreadable: ", 0),
            0u);
  EXPECT_EQ(exchange_error([&] { s.api.list_open_orders(std::nullopt); }),
            "coinbase open-order listing failed (401 Unauthorized): unauthorized");
}

// The connector's cancel-all: the order it placed is canceled at once, beside a listing
// that lags behind it; the listed orders after the listing; the cancel of the account
// fails only when nothing could be listed and no order is known.
TEST(CoinbaseApi, ACancelAllCancelsThePlacedOrderBesideTheListing) {
  Session s;
  s.fake.route("POST /api/v3/brokerage/orders", {Reply{200, R"({"success":true,"success_response":{"order_id":"z"}})"}});
  ASSERT_EQ(s.exchange.submit_order(order(OrderType::Limit, 0.5, 100.0)), "z");
  s.fake.route("GET /api/v3/brokerage/orders/historical/batch",
               {Reply{200, R"({"orders":[{"order_id":"a","product_id":"BTC-USD"}],"has_next":false})"},
                Reply{503, "busy"}});
  // Each batch answer names both orders: whichever batch goes first reads its own.
  s.fake.route("POST /api/v3/brokerage/orders/batch_cancel",
               {Reply{200, R"({"results":[{"success":true,"order_id":"z"},{"success":true,"order_id":"a"}]})"}});
  const CancelAllReport r = s.exchange.cancel_all_report();
  EXPECT_EQ(r.count, 2u);
  ASSERT_TRUE(r.canceled);
  EXPECT_EQ(std::set<std::string>(r.canceled->begin(), r.canceled->end()), (std::set<std::string>{"a", "z"}));
  EXPECT_TRUE(r.whole);
  std::set<std::string> bodies;
  for (const auto& q : s.fake.requests())
    if (q.target == "/api/v3/brokerage/orders/batch_cancel") bodies.insert(q.body);
  EXPECT_EQ(bodies, (std::set<std::string>{R"({"order_ids":["z"]})", R"({"order_ids":["a"]})"}));
  EXPECT_TRUE(s.exchange.all_tracked_ids().empty());
  // Nothing known, and a listing that fails: the cancel fails with the listing's error.
  EXPECT_EQ(exchange_error([&] { s.exchange.cancel_all_report(); }),
            "coinbase open-order listing failed (503 Service Unavailable): busy");
}

// One poll walks the listing's pages from the first: the request of each carries the
// cursor the page before named; the fills come oldest first (the listing's newest first,
// reversed), each under its entry id.
TEST(CoinbaseApi, AFillPollWalksThePagesFromTheNewest) {
  Session s;
  s.fake.route("GET /api/v3/brokerage/orders/historical/fills",
               {Reply{200, R"({"fills":[{"entry_id":"e3","trade_id":"t3","order_id":"o1","price":"10","size":"1","side":"BUY",)"
                           R"("trade_time":"2024-05-17T14:03:11Z"},{"entry_id":"e2","trade_id":"t2","order_id":"o1","price":"10",)"
                           R"("size":"1","trade_time":"2024-05-17T14:03:10Z"}],"cursor":"a+b/c"})"},
                Reply{200, R"({"fills":[{"trade_id":"t1","order_id":"o2","price":"11","size":"1","trade_time":"2024-05-17T14:03:09Z"}],)"
                           R"("cursor":""})"},
                Reply{503, "down"}, Reply{200, "<html>"}});
  std::set<std::string> seen;
  auto first_seen = [&](const std::string& id) { return seen.insert(id).second; };
  const auto got = s.api.poll_fills(first_seen);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].fill_id, "t1");  // no entry id: the trade id
  EXPECT_EQ(got[1].fill_id, "e2");
  EXPECT_EQ(got[2].fill_id, "e3");
  EXPECT_EQ(s.api.fill_ground(), 1715954591.0);  // the newest fill's time
  EXPECT_TRUE(s.api.poll_fills(first_seen).empty());  // non-2xx: no fills, no error
  EXPECT_EQ(exchange_error([&] { s.api.poll_fills(first_seen); }).rfind("coinbase: fill parse error: ", 0), 0u);
  const auto reqs = s.fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/v3/brokerage/orders/historical/fills?limit=100");
  EXPECT_EQ(claims(reqs[0])["uri"], "GET " + s.host() + "/api/v3/brokerage/orders/historical/fills");
  EXPECT_EQ(reqs[1].target, "/api/v3/brokerage/orders/historical/fills?limit=100&cursor=a%2Bb%2Fc");
  EXPECT_EQ(claims(reqs[1])["uri"], "GET " + s.host() + "/api/v3/brokerage/orders/historical/fills");
  // The next polls read from the first page, down to a minute before the newest fill read.
  const std::string start = "start_sequence_timestamp=2024-05-17T14%3A02%3A11Z";
  EXPECT_EQ(reqs[2].target, "/api/v3/brokerage/orders/historical/fills?limit=100&" + start);
}

// With a history start from the engine's store, every fill request asks only for the
// fills listed from a minute before it on (in the URL; the token's uri names the path alone).
TEST(CoinbaseApi, StoreMarkFiltersTheFillRequests) {
  Session s;
  s.fake.route("GET /api/v3/brokerage/orders/historical/fills",
               {Reply{200, R"({"fills":[{"entry_id":"e1","price":"1","size":"1","sequence_timestamp":"2023-11-14T22:13:21Z"}],)"
                           R"("cursor":"c1"})"},
                Reply{200, R"({"fills":[],"cursor":"c2"})"}});
  s.api.resume_fill_history(1700000000.25);
  std::set<std::string> seen;
  auto first_seen = [&](const std::string& id) { return seen.insert(id).second; };
  s.api.poll_fills(first_seen);
  const auto reqs = s.fake.requests();
  ASSERT_EQ(reqs.size(), 2u);  // a page without fills ends the listing, whatever its cursor
  const std::string start = "start_sequence_timestamp=2023-11-14T22%3A12%3A20.250Z";
  EXPECT_EQ(reqs[0].target, "/api/v3/brokerage/orders/historical/fills?limit=100&" + start);
  EXPECT_EQ(reqs[1].target, "/api/v3/brokerage/orders/historical/fills?limit=100&" + start + "&cursor=c1");
  EXPECT_EQ(claims(reqs[1])["uri"], "GET " + s.host() + "/api/v3/brokerage/orders/historical/fills");
  EXPECT_EQ(s.api.fill_ground(), 1700000001.0);  // the listing time of its fill
}

namespace {
std::string account(const char* currency, const char* available, const char* hold = "0") {
  return std::string(R"({"currency":")") + currency + R"(","available_balance":{"value":")" + available +
         R"("},"hold":{"value":")" + hold + R"("}})";
}
}  // namespace

// The listing read to its end, 250 a page, the cursor of each page sent for the next
// while it says more follow; each currency under its product against the dollar, or
// the product the connector trades it in.
TEST(CoinbaseApi, AccountsAreReadToTheirEnd) {
  Session s;
  s.fake.route("GET /api/v3/brokerage/accounts",
               {Reply{200, R"({"accounts":[)" + account("BTC", "0.5", "0.25") + "," + account("USD", "10") + "," +
                               account("SOL", "3") + R"(],"has_next":true,"cursor":"p/2","size":3})"},
                Reply{200, R"({"accounts":[)" + account("ETH", "2") + "," + account("DOGE", "0") + "," +
                               account("SOL", "1") + R"(],"has_next":false,"cursor":"","size":3})"}});
  s.api.note_product("SOL-USDC");
  const auto got = s.api.fetch_positions();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].market_id, "BTC-USD");
  EXPECT_EQ(got[0].size, 0.75);
  EXPECT_EQ(got[1].market_id, "SOL-USDC");
  EXPECT_EQ(got[1].size, 4.0);  // its two accounts
  EXPECT_EQ(got[2].market_id, "ETH-USD");
  EXPECT_EQ(got[2].size, 2.0);
  const auto reqs = s.fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v3/brokerage/accounts?limit=250");
  EXPECT_EQ(reqs[1].target, "/api/v3/brokerage/accounts?limit=250&cursor=p%2F2");
  EXPECT_EQ(claims(reqs[1])["uri"], "GET " + s.host() + "/api/v3/brokerage/accounts");
  // Once traded against the dollar, a currency stays there.
  s.api.note_product("SOL-USD");
  s.api.note_product("SOL-EUR");
  EXPECT_EQ(s.api.product_for("SOL"), "SOL-USD");
  EXPECT_EQ(s.api.product_for("XRP"), "XRP-USD");
}

TEST(CoinbaseApi, AnAccountListingCutShortFails) {
  const std::string more = R"({"accounts":[)" + account("BTC", "1") + R"(],"has_next":true,"cursor":"next"})";
  struct Case {
    std::vector<Reply> replies;
    std::string error;  // what the fetch throws
  };
  const std::vector<Case> cases = {
      // The first page refused, or without its list: no listing, never an empty one.
      {{Reply{500, "x"}}, "coinbase: position fetch failed (500 Internal Server Error): x"},
      {{Reply{200, R"({"error":"busy"})"}}, R"(coinbase: position fetch failed: no position list: {"error":"busy"})"},
      {{Reply{200, more}, Reply{502, "gateway"}}, "coinbase: position fetch failed on page 2 (502 Bad Gateway): gateway"},
      {{Reply{200, more}, Reply{200, R"({"accounts":null})"}},
       R"(coinbase: position fetch failed on page 2: no position list: {"accounts":null})"},
      {{Reply{200, more}, Reply{200, "nope"}}, "coinbase: account parse error: "},
      {{Reply{200, R"({"accounts":[],"has_next":true})"}}, "coinbase: account listing says more pages follow but names no cursor"},
      {{Reply{200, more}}, "coinbase: account listing names a page it gave already"},
  };
  for (const Case& c : cases) {
    Session s;
    s.fake.route("GET /api/v3/brokerage/accounts", c.replies);
    EXPECT_EQ(exchange_error([&] { s.api.fetch_positions(); }).rfind(c.error, 0), 0u) << c.error;
  }
  // A listing longer than the bound: 50 pages read, none taken.
  Session s;
  int n = 0;
  std::vector<Reply> pages;
  for (; n < kAccountPages + 1; ++n)
    pages.push_back(Reply{200, R"({"accounts":[)" + account("BTC", "1") + R"(],"has_next":true,"cursor":"c)" +
                                   std::to_string(n) + R"("})"});
  s.fake.route("GET /api/v3/brokerage/accounts", pages);
  EXPECT_EQ(exchange_error([&] { s.api.fetch_positions(); }),
            "coinbase: account listing longer than 50 pages of 250, positions left as they were");
  EXPECT_EQ(s.fake.requests().size(), static_cast<std::size_t>(kAccountPages));
}
