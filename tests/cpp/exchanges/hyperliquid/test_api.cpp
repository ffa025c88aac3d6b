// The Hyperliquid requests against a scripted fake venue on 127.0.0.1.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/hyperliquid/api.h"
#include "exchanges/hyperliquid/exchange.h"
#include "exchanges/hyperliquid/orders.h"
#include "net/fake_http.h"
#include "net/runtime.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "net/answer_json.h"
#include "log_capture.h"

using namespace vt;
using namespace vt::hyperliquid;
using nlohmann::ordered_json;
using test_support::FakeHttp;
using test_support::Reply;
using vt::test_support::exchange_error;
using vt::test_support::market_ids;
using vt::test_support::order_request;

namespace {

const char* kKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const char* kMeta = R"({"universe":[{"name":"BTC","szDecimals":5},{"name":"ETH","szDecimals":4}]})";
const char* kSpot = R"({"universe":[{"name":"PURR/USDC","index":0}],"tokens":[]})";

std::string resting(uint64_t oid) {
  return R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":)" + std::to_string(oid) + "}}]}}}";
}
// userRole about the signing key: an account of its own.
const Reply kUser{200, R"({"role":"user"})"};
const char* kCanceled = R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})";
const char* kCancelError =
    R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[{"error":"Order was never placed, already canceled, or filled."}]}}})";

OrderRequest order(const char* coin, OrderSide side, double size, double price, OrderType type = OrderType::Limit) {
  return order_request(coin, size, price, type, TimeInForce::GTC, side);
}

struct Session : test_support::FakeVenueClient {
  Api api;
  OrderMarketMap order_market;
  explicit Session(std::optional<Address> vault = std::nullopt)
      : api(fake.url(), client, TypedDataSigner::parse_private_key(kKey), true, vault) {}

  Api::Placed submit(const OrderRequest& request) { return api.submit_order(request, order_market); }

  std::vector<ordered_json> bodies(const std::string& path) const {
    std::vector<ordered_json> out;
    for (const auto& r : fake.requests())
      if (r.target == path) out.push_back(ordered_json::parse(r.body));
    return out;
  }
};

}  // namespace

TEST(HyperliquidApi, MetadataLoadsOnceAndRetriesAfterFailure) {
  Session s;
  s.fake.route("POST /info", {Reply{502, "bad gateway"}, Reply{200, kMeta}, Reply{500, "no spot"}});
  EXPECT_EQ(exchange_error([&] { s.submit(order("BTC", OrderSide::Buy, 1, 1)); }),
            "hyperliquid info request failed (502 Bad Gateway): bad gateway");
  EXPECT_FALSE(s.api.directory().loaded());
  s.api.load_metadata();  // meta, then a failing spotMeta: perpetuals only
  EXPECT_TRUE(s.api.directory().loaded());
  EXPECT_EQ(s.api.asset_index("ETH"), 1u);
  s.api.load_metadata();  // no further request
  const auto infos = s.bodies("/info");
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[1].dump(), R"({"type":"meta"})");
  EXPECT_EQ(infos[2].dump(), R"({"type":"spotMeta"})");
}

TEST(HyperliquidApi, InfoFailures) {
  Session s;
  s.fake.route("POST /info", {Reply{200, "not json"}});
  EXPECT_EQ(exchange_error([&] { s.api.post_info(ordered_json{{"type", "meta"}}); }).rfind("hyperliquid info parse error: ", 0), 0u);
  s.fake.route("POST /info", {Reply{599, "odd"}});
  EXPECT_EQ(exchange_error([&] { s.api.post_info(ordered_json{{"type", "meta"}}); }),
            "hyperliquid info request failed (599 <unknown status code>): odd");
  s.fake.route("POST /info", {Reply{200, "", {}, 0, true}});
  EXPECT_EQ(exchange_error([&] { s.api.post_info(ordered_json{{"type", "meta"}}); }).rfind("hyperliquid info request failed: ", 0), 0u);
}

TEST(HyperliquidApi, LimitAndMarketOrders) {
  Session s;
  s.fake.route("POST /info", {Reply{200, kMeta}, Reply{200, kSpot}, Reply{200, R"({"BTC":"100","ETH":"0"})"}});
  s.fake.route("POST /exchange", {Reply{200, resting(77)}, Reply{200, resting(78)}});
  const auto placed = s.submit(order("PURR/USDC", OrderSide::Buy, 0.01, 65000.5));
  EXPECT_EQ(placed.order_id, "77");
  EXPECT_TRUE(is_cloid(placed.client_id));
  EXPECT_EQ(s.order_market.market_of(placed.client_id), "PURR/USDC");
  // A market order's own price is not read: 0 (what submit_market_order sends) passes.
  EXPECT_EQ(s.submit(order("BTC", OrderSide::Sell, 2, 0, OrderType::Market)).order_id, "78");
  EXPECT_EQ(exchange_error([&] { s.submit(order("ETH", OrderSide::Buy, 1, 1, OrderType::Market)); }),
            "hyperliquid: no mid price for 'ETH' (market order)");
  struct Refused { double size, price; OrderType type; const char* message; };
  for (auto c : {Refused{1, 0, OrderType::Limit, "hyperliquid: invalid price: 0"},
                 Refused{1, -1, OrderType::Market, "hyperliquid: invalid price: -1"},
                 Refused{1, std::nan(""), OrderType::Market, "hyperliquid: invalid price: NaN"},
                 Refused{0, 1, OrderType::Market, "hyperliquid: invalid size: 0"},
                 Refused{0.123456789, 1, OrderType::Market, "hyperliquid: size 0.123456789 has more than 8 decimals"},
                 Refused{1, 0.0000123456, OrderType::Limit, "hyperliquid: price 0.0000123456 has more than 8 decimals"}})
    EXPECT_EQ(exchange_error([&] { s.submit(order("BTC", OrderSide::Buy, c.size, c.price, c.type)); }),
              c.message);
  EXPECT_EQ(exchange_error([&] { s.submit(order("DOGE", OrderSide::Buy, 1, 1)); }),
            "hyperliquid: unknown coin 'DOGE': not in the venue's asset list (which the connector loads from the venue); "
            "check the symbol: a perpetual by its coin name (\"BTC\"), a spot pair by the venue's name for it "
            "(\"PURR/USDC\", \"@107\")");

  // Only the two orders went out, and only the market order read the mids.
  const auto sent = s.bodies("/exchange");
  ASSERT_EQ(sent.size(), 2u);
  size_t mids_read = 0;
  for (const auto& b : s.bodies("/info")) mids_read += b["type"] == "allMids";
  EXPECT_EQ(mids_read, 2u);  // the BTC and ETH market orders
  const auto& limit = sent[0];
  EXPECT_EQ(limit["action"].dump(), R"({"type":"order","orders":[{"a":10000,"b":true,"p":"65000.5","s":"0.01","r":false,)"
                                    R"("t":{"limit":{"tif":"Gtc"}},"c":")" + placed.client_id + R"("}],"grouping":"na"})");
  EXPECT_FALSE(limit.contains("vaultAddress"));
  EXPECT_EQ(sent[1]["action"]["orders"][0]["p"], "95");
  EXPECT_EQ(sent[1]["action"]["orders"][0]["t"]["limit"]["tif"], "Ioc");
  // Nonces strictly increase from one action to the next.
  EXPECT_LT(limit["nonce"].get<uint64_t>(), sent[1]["nonce"].get<uint64_t>());
  for (const auto& r : s.fake.requests()) EXPECT_EQ(r.headers.at("content-type"), "application/json");
}

TEST(HyperliquidApi, RejectedOrders) {
  Session s;
  s.fake.route("POST /info", {Reply{200, kMeta}, Reply{200, kSpot}});
  s.fake.route("POST /exchange",
               {Reply{200, R"({"status":"err","response":"User or API Wallet 0xab does not exist."})"},
                Reply{200, R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"error":"Insufficient margin"}]}}})"},
                Reply{422, "Failed to deserialize the JSON body"}});
  auto submit = [&] { s.submit(order("BTC", OrderSide::Buy, 1, 1)); };
  EXPECT_EQ(exchange_error(submit), "hyperliquid: order rejected (top-level): User or API Wallet 0xab does not exist.");
  EXPECT_EQ(exchange_error(submit), "hyperliquid: order rejected: Insufficient margin");
  EXPECT_EQ(exchange_error(submit),
            "hyperliquid exchange request failed (422 Unprocessable Entity): Failed to deserialize the JSON body");
  EXPECT_EQ(s.order_market.size(), 0u);  // nothing mapped for a rejected order
}

// Answers that do not say whether the venue placed the order: a 5xx (a gateway's, after the
// venue may have acted), a 200 that is no JSON, an "ok" naming no order. The connector
// reads each as an unknown outcome (the frame's order_outcome_unknown), never as a
// refusal; the venue's refusals stay refusals, and so does its rate limit's 429, which
// turns the request away before it is taken.
TEST(HyperliquidApi, AnswersThatHidePlacedOrdersLeaveTheOutcomeUnknown) {
  struct Case {
    Reply reply;
    bool unknown;
    std::string error;  // the start of the error's text
  };
  const std::vector<Case> cases = {
      {Reply{503, "upstream busy"}, true, "hyperliquid order outcome unknown (503 Service Unavailable): upstream busy"},
      {Reply{502, "<html>bad gateway</html>"}, true, "hyperliquid order outcome unknown (502 Bad Gateway): <html>"},
      {Reply{500, ""}, true, "hyperliquid order outcome unknown (500 Internal Server Error): "},
      {Reply{429, "slow down"}, false, "hyperliquid exchange request failed (429 Too Many Requests): slow down"},
      {Reply{200, "<html>busy</html>"}, true, "hyperliquid order outcome unknown (200 OK): <html>busy</html>"},
      {Reply{200, R"({"status":"ok"})"}, true, R"(hyperliquid order outcome unknown (200 OK): {"status":"ok"})"},
      {Reply{200, R"({"status":"ok","response":{"type":"order","data":{"statuses":[]}}})"}, true,
       "hyperliquid order outcome unknown (200 OK): "},
      {Reply{400, "bad request"}, false, "hyperliquid exchange request failed (400 Bad Request): bad request"},
      {Reply{200, R"({"status":"err","response":"Insufficient margin"})"}, false,
       "hyperliquid: order rejected (top-level): Insufficient margin"},
  };
  for (const Case& c : cases) {
    test_support::FakeVenueClient venue;
    venue.fake.route("POST /info", {Reply{200, kMeta}, Reply{200, kSpot}});
    venue.fake.route("POST /exchange", {c.reply});
    HyperliquidExchange exchange(kKey, false, venue.fake.url(), std::nullopt, venue.runtime);
    bool unknown = false;
    const std::string error = exchange_error([&] {
      try {
        exchange.submit_order(order("BTC", OrderSide::Buy, 1, 100));
      } catch (const EngineError& e) {
        unknown = e.outcome_unknown;
        throw;
      }
    });
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(unknown, c.unknown) << error;
    EXPECT_TRUE(exchange.all_tracked_ids().empty()) << error;  // no order id to track
    EXPECT_EQ(venue.fake.count("POST /exchange"), 1u) << error;  // sent once: never again under another nonce
  }
}

TEST(HyperliquidApi, CancelsReportTheVenueVerdict) {
  Session s;
  s.fake.route("POST /info", {Reply{200, kMeta}, Reply{200, kSpot}});
  s.fake.route("POST /exchange", {Reply{200, kCanceled}, Reply{200, kCancelError}, Reply{200, kCanceled}});
  s.api.cancel_order("123", "ETH");
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order("+123", "ETH"); }),
            "hyperliquid: cancel rejected: Order was never placed, already canceled, or filled.");
  const std::string cloid = "0x1234567890abcdef1234567890ABCDEF";
  s.api.cancel_order(cloid, "BTC");
  // The coin is checked before the id.
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order("12a", "DOGE"); }).rfind("hyperliquid: unknown coin 'DOGE'", 0), 0u);
  EXPECT_EQ(exchange_error([&] { s.api.cancel_order("12a", "BTC"); }),
            "hyperliquid: order_id '12a' is neither a valid oid (u64) nor a cloid (0x+32hex)");
  const auto sent = s.bodies("/exchange");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["action"].dump(), R"({"type":"cancel","cancels":[{"a":1,"o":123}]})");
  EXPECT_EQ(sent[2]["action"].dump(), R"({"type":"cancelByCloid","cancels":[{"asset":0,"cloid":")" + cloid + R"("}]})");
}

// A connector on the fake venue whose asset lists are loaded already, so that the info
// route answers the open-order listing alone (the cancels and the listing run side by side).
struct Connector : test_support::FakeVenueClient {
  HyperliquidExchange exchange{kKey, false, fake.url(), std::nullopt, runtime};
  Connector() {
    fake.route("POST /info", {Reply{200, kMeta}, Reply{200, R"({"universe":[{"tokens":[150,0],"name":"@107","index":107}],)"
                                                             R"("tokens":[]})"}});
    exchange.api().load_metadata();
  }
  // Places orders the venue answers resting under `oids`.
  void place(const std::vector<std::pair<const char*, uint64_t>>& orders) {
    std::vector<Reply> answers;
    for (const auto& [coin, oid] : orders) answers.push_back(Reply{200, resting(oid)});
    fake.route("POST /exchange", answers);
    for (const auto& [coin, oid] : orders) exchange.submit_order(order(coin, OrderSide::Buy, 1, 1));
  }
  // The cancels sent, as "asset:oid", in no fixed order.
  std::multiset<std::string> cancels() const {
    std::multiset<std::string> out;
    for (const auto& r : fake.requests()) {
      if (r.target != "/exchange") continue;
      const auto action = ordered_json::parse(r.body)["action"];
      if (action["type"] != "cancel") continue;
      const auto& c = action["cancels"][0];
      out.insert(std::to_string(c["a"].get<uint64_t>()) + ":" + std::to_string(c["o"].get<uint64_t>()));
    }
    return out;
  }
};

std::multiset<std::string> as_set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

TEST(HyperliquidApi, CancelAllSendsOneCancelPerOrder) {
  Connector c;
  c.place({{"BTC", 1}, {"ETH", 2}});
  // The venue lists no open order (a listing that lags behind the orders just placed):
  // the orders placed are canceled all the same, each once.
  c.fake.route("POST /info", {kUser, Reply{200, "[]"}});
  c.fake.route("POST /exchange", {Reply{200, kCanceled}, Reply{200, kCancelError}});
  const CancelAllReport r = c.exchange.cancel_all_report();
  EXPECT_EQ(r.count, 1u);
  // The one answered "never placed, already canceled, or filled" is not open at the venue.
  EXPECT_EQ(r.canceled->size(), 1u);
  EXPECT_EQ(r.not_open.size(), 1u);
  EXPECT_TRUE(r.left_open.empty());
  EXPECT_TRUE(r.whole);
  EXPECT_EQ(c.cancels(), (std::multiset<std::string>{"0:1", "1:2"}));
  bool listed = false;
  for (const auto& q : c.fake.requests())
    listed |= q.target == "/info" && q.body == R"({"type":"frontendOpenOrders","user":")" + address_text(c.exchange.api().account()) + R"("})";
  EXPECT_TRUE(listed);
  EXPECT_TRUE(c.exchange.all_tracked_ids().empty());
  // Nothing tracked, nothing listed: nothing sent.
  const size_t sent = c.fake.count("POST /exchange");
  EXPECT_EQ(c.exchange.cancel_all(), 0u);
  EXPECT_EQ(c.fake.count("POST /exchange"), sent);
}

// Every order the venue lists open for the account is canceled, with those this connector
// placed: an order no record names (another process's, one a power cut took the row of)
// too. Each order once, whichever names it; an order placed is never left to the listing.
TEST(HyperliquidApi, CancelAllReachesEveryOrderTheVenueListsOpen) {
  const std::string listed =
      R"([{"coin":"ETH","limitPx":"2900.0","oid":1010,"side":"B","sz":"1.0","timestamp":1700000000000,"origSz":"1.0",)"
      R"("cloid":"0x00000000000000000000000000000abc","orderType":"Limit","tif":"Gtc","reduceOnly":false},)"
      R"({"coin":"@107","limitPx":"20.0","oid":1011,"side":"B","sz":"3.0","timestamp":1700000000001},)"
      R"({"coin":"BTC","limitPx":"60000.0","oid":7,"side":"A","sz":"0.1","timestamp":1700000000002}])";
  Connector c;
  c.place({{"ETH", 1010}, {"BTC", 8}});  // 1010 listed too; 8 placed, not listed (yet)
  c.fake.route("POST /info", {kUser, Reply{200, listed}});
  c.fake.route("POST /exchange", {Reply{200, kCanceled}});
  const CancelAllReport r = c.exchange.cancel_all_report();
  EXPECT_EQ(as_set(*r.canceled), (std::multiset<std::string>{"1010", "1011", "7", "8"}));
  EXPECT_TRUE(r.whole);
  EXPECT_EQ(c.cancels(), (std::multiset<std::string>{"1:1010", "10107:1011", "0:7", "0:8"}));

  struct Case {
    const char* name;
    Reply listing;
    Reply cancel;
    std::vector<std::string> canceled, left_open;
  };
  const Case cases[] = {
      // A listing that does not read: what was placed is canceled, and the cancel-all is
      // not whole (it reached no order it did not know of).
      {"listing refused", Reply{502, "gateway"}, Reply{200, kCanceled}, {"8"}, {}},
      // An element without an oid or coin leaves the listing incomplete.
      {"listing with an odd element", Reply{200, R"([{"coin":"BTC","oid":"7"}])"}, Reply{200, kCanceled}, {"8"}, {}},
      // A cancel refused (or left unconfirmed) leaves its order open: not whole either.
      {"cancel unconfirmed", Reply{200, "[]"}, Reply{200, R"({"status":"ok"})"}, {}, {"8"}},
  };
  for (const Case& k : cases) {
    Connector one;
    one.place({{"BTC", 8}});
    one.fake.route("POST /info", {kUser, k.listing});
    one.fake.route("POST /exchange", {k.cancel});
    const CancelAllReport got = one.exchange.cancel_all_report();
    EXPECT_EQ(*got.canceled, k.canceled) << k.name;
    EXPECT_EQ(got.left_open, k.left_open) << k.name;
    EXPECT_FALSE(got.whole) << k.name;
    EXPECT_EQ(one.exchange.all_tracked_ids(), k.left_open) << k.name;
  }
}

TEST(HyperliquidApi, FillsAndPositionsReadTheVaultAccount) {
  const auto vault = parse_vault_address(std::string("0x1719884eb866cb12b2287399b15f7db5e7d775ea"));
  Session s(vault);
  // Two fills of the last minutes (the first poll's window is the last hour).
  const uint64_t t = now_millis() - 120000;
  const std::string fills =
      R"([{"coin":"BTC","px":"100","sz":"1","side":"B","time":)" + std::to_string(t) +
      R"(,"tid":9,"oid":1,"fee":"-0.01"},{"coin":"BTC","px":"101","sz":"1","side":"A","time":)" +
      std::to_string(t - 100) + R"(,"oid":1}])";
  s.fake.route("POST /info", {Reply{200, fills}, Reply{200, fills},
                              Reply{200, R"({"assetPositions":[{"position":{"coin":"BTC","szi":"1.5","entryPx":"100"}}],"time":1715954589250})"},
                              Reply{200, R"({"balances":[]})"}});
  std::set<std::string> seen;
  auto first_seen = [&](const std::string& id) { return seen.insert(id).second; };
  const auto got = s.api.poll_fills(first_seen);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].fee, -0.01);
  EXPECT_TRUE(s.api.poll_fills(first_seen).empty());  // listed again: reported once
  const auto positions = s.api.fetch_positions();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].size, 1.5);

  const auto infos = s.bodies("/info");
  ASSERT_EQ(infos.size(), 4u);
  const std::string vault_text = "0x1719884eb866cb12b2287399b15f7db5e7d775ea";
  EXPECT_EQ(infos[0]["user"], vault_text);
  EXPECT_EQ(infos[2].dump(), R"({"type":"clearinghouseState","user":")" + vault_text + R"("})");
  EXPECT_EQ(infos[3].dump(), R"({"type":"spotClearinghouseState","user":")" + vault_text + R"("})");
  // The first poll looks back an hour; the next starts at the newest fill time less
  // the overlap of a minute.
  const uint64_t first_start = infos[0]["startTime"].get<uint64_t>();
  EXPECT_LE(first_start + 3600000, now_millis());
  EXPECT_EQ(infos[1]["startTime"].get<uint64_t>(), t - 60000u);
}

// A fee paid in the fill's base is booked in its quote at the fill's price; the spot
// list that says what "@107" trades is asked for once, after the page was read.
TEST(HyperliquidApi, FeesPaidInTheBaseAreBookedInTheQuote) {
  Session s;
  const std::string t = std::to_string(now_millis() - 1000);
  auto fill = [&](const char* coin, const char* side, const char* px, const char* fee, const char* token, int tid) {
    std::string f = std::string(R"({"coin":")") + coin + R"(","px":")" + px + R"(","sz":"4","side":")" + side +
                    R"(","time":)" + t + R"(,"oid":1,"tid":)" + std::to_string(tid) + R"(,"fee":")" + fee + "\"";
    if (token) f += std::string(R"(,"feeToken":")") + token + "\"";
    return f + "}";
  };
  const std::string fills = "[" + fill("@107", "B", "25", "0.0028", "HYPE", 1) + "," +
                            fill("@107", "A", "25", "0.07", "USDC", 2) + "," +
                            fill("@107", "B", "25", "-0.001", "HYPE", 3) + "," +
                            fill("PURR/USDC", "B", "0.25", "2", "PURR", 4) + "," +
                            fill("BTC", "B", "65000", "0.25", "USDC", 5) + "," +
                            fill("BTC", "B", "65000", "0.25", nullptr, 6) + "," +
                            fill("@107", "B", "25", "0.5", "XYZ", 7) + "]";
  s.fake.route("POST /info", {kUser, Reply{200, fills},
                              Reply{200, R"({"universe":[{"tokens":[150,0],"name":"@107","index":107}],)"
                                         R"("tokens":[{"name":"USDC","index":0},{"name":"HYPE","index":150}]})"}});
  std::set<std::string> seen;
  const auto got = s.api.poll_fills([&](const std::string& id) { return seen.insert(id).second; });
  ASSERT_EQ(got.size(), 7u);
  // By hand: 0.0028 HYPE at 25 USDC is 0.07 USDC; a rebate of 0.001 HYPE, 0.025; 2 PURR
  // at 0.25, 0.5. Fees in the quote, or naming no token, and one in a third token stay.
  const double expected[] = {0.0028 * 25, 0.07, -0.001 * 25, 2 * 0.25, 0.25, 0.25, 0.5};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i].fee, expected[i]) << i;
  // What a buy paid in the coin it bought, the venue kept of its size: the account holds
  // 4 - 0.0028 HYPE (4 + 0.001 with the rebate), 4 - 2 PURR. Nothing else is kept.
  const double kept[] = {0.0028, 0.0, -0.001, 2.0, 0.0, 0.0, 0.0};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].base_fee, kept[i]) << i;
  const auto infos = s.bodies("/info");
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[2]["type"], "spotMeta");
}

// The spot balances come beside the perpetual positions, each under the pair its
// fills name; USDC is cash, not a position. A failed spot read fails the listing.
TEST(HyperliquidApi, SpotBalancesAreListedUnderTheirPairs) {
  Session s;
  s.fake.route("POST /info",
               {kUser, Reply{200, R"({"assetPositions":[{"position":{"coin":"BTC","szi":"0.5","entryPx":"65000"}}],"time":1715954589250})"},
                Reply{200, R"({"balances":[{"coin":"USDC","token":0,"total":"900"},)"
                           R"({"coin":"HYPE","token":150,"total":"3.9972","entryNtl":"99.93"},)"
                           R"({"coin":"LONELY","token":500,"total":"1"}]})"},
                Reply{200, R"({"universe":[{"tokens":[150,0],"name":"@107","index":107}],)"
                           R"("tokens":[{"name":"USDC","index":0},{"name":"HYPE","index":150}]})"}});
  const auto positions = s.api.fetch_positions();
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[0].market_id, "BTC");
  EXPECT_EQ(positions[1].market_id, "@107");
  EXPECT_EQ(positions[1].size, 3.9972);
  EXPECT_DOUBLE_EQ(positions[1].avg_entry_price, 99.93 / 3.9972);
  EXPECT_EQ(positions[1].side, Side::Long);
  EXPECT_EQ(positions[1].exchange, "hyperliquid");
  EXPECT_TRUE(positions[0].cost_listed && positions[1].cost_listed);
  // USDC alone asks for no spot list.
  Session cash;
  cash.fake.route("POST /info", {kUser, Reply{200, R"({"assetPositions":[],"time":1715954589250})"},
                                 Reply{200, R"({"balances":[{"coin":"USDC","token":0,"total":"900"}]})"}});
  EXPECT_TRUE(cash.api.fetch_positions().empty());
  EXPECT_EQ(cash.bodies("/info").size(), 3u);
  // Either answer without its list is no listing (never a flat account).
  for (const auto& [perps, spot] : {std::pair<const char*, const char*>{R"({"assetPositions":null})", R"({"balances":[]})"},
                                    {R"({"assetPositions":[]})", R"({"error":"busy"})"}}) {
    Session odd;
    odd.fake.route("POST /info", {kUser, Reply{200, perps}, Reply{200, spot}});
    EXPECT_EQ(exchange_error([&] { odd.api.fetch_positions(); }),
              std::string("hyperliquid: position fetch failed: no position list: ") +
                  (std::string(perps).find("null") != std::string::npos ? perps : spot));
  }
  // A spot read that fails fails the listing.
  Session failing;
  failing.fake.route("POST /info", {kUser, Reply{200, R"({"assetPositions":[],"time":1715954589250})"}, Reply{502, "upstream down"}});
  EXPECT_EQ(exchange_error([&] { failing.api.fetch_positions(); }),
            "hyperliquid info request failed (502 Bad Gateway): upstream down");
}

// A spot balance below 0 is listed as it is (the engine refuses the listing holding it: a
// spot pair cannot be held short), a perpetual short with its negative size. A balance
// listed without a cost ("entryNtl" missing or 0: a token received, not bought) says so,
// for the engine to keep its own entry price, and so does a perpetual without "entryPx".
TEST(HyperliquidApi, SpotBalancesBelowZeroAndThoseWithoutCostAreListedAsTheyAre) {
  const std::string spot_list = R"({"universe":[{"tokens":[150,0],"name":"@107","index":107},)"
                                R"({"tokens":[1,0],"name":"PURR/USDC","index":0}],)"
                                R"("tokens":[{"name":"USDC","index":0},{"name":"PURR","index":1},{"name":"HYPE","index":150}]})";
  struct Case {
    const char* balance;
    const char* market;  // empty: left out
    double size;
    bool cost_listed;
  };
  const Case cases[] = {
      {R"({"coin":"HYPE","token":150,"total":"-1e15","entryNtl":"0.0"})", "@107", -1e15, false},
      {R"({"coin":"PURR","token":1,"total":"-0.5","entryNtl":"1.0"})", "PURR/USDC", -0.5, true},
      {R"({"coin":"LONELY","token":500,"total":"-3"})", "", 0.0, false},  // no pair trades it
      {R"({"coin":"HYPE","token":150,"total":"10","entryNtl":"0.0"})", "@107", 10.0, false},
      {R"({"coin":"HYPE","token":150,"total":"10"})", "@107", 10.0, false},
  };
  for (const Case& c : cases) {
    Session s;
    s.fake.route("POST /info",
                 {kUser, Reply{200, R"({"assetPositions":[{"position":{"coin":"ETH","szi":"-1.0","entryPx":"3000.0"}},)"
                             R"({"position":{"coin":"BTC","szi":"0.1"}}],"time":1715954589250})"},
                  Reply{200, std::string(R"({"balances":[{"coin":"USDC","token":0,"total":"-5"},)") + c.balance + "]}"},
                  Reply{200, spot_list}});
    const auto got = s.api.fetch_positions();
    std::vector<std::string> markets{"ETH", "BTC"};
    if (*c.market) markets.push_back(c.market);
    ASSERT_EQ(market_ids(got), markets) << c.balance;
    // The short perpetual as the venue holds it, its entry listed; the BTC position
    // without "entryPx" with none.
    EXPECT_EQ(got[0].size, -1.0);
    EXPECT_EQ(got[0].avg_entry_price, 3000.0);
    EXPECT_TRUE(got[0].cost_listed);
    EXPECT_FALSE(got[1].cost_listed);
    if (!*c.market) continue;
    EXPECT_EQ(got[2].size, c.size) << c.balance;
    EXPECT_EQ(got[2].cost_listed, c.cost_listed) << c.balance;
    if (!c.cost_listed) EXPECT_EQ(got[2].avg_entry_price, 0.0) << c.balance;
  }
}

// cancel() of an order no record of the connector names (placed by another process, or
// by a run whose journal row a power cut took): its market comes from the venue's
// open-order listing; an order the listing does not name is not open there.
TEST(HyperliquidApi, ACancelOfAnOrderNoRecordNamesFindsItsMarketInTheListing) {
  test_support::FakeVenueClient venue;
  venue.fake.route("POST /info",
                   {kUser, Reply{200, R"([{"coin":"ETH","limitPx":"2900.0","oid":1010,"side":"B","sz":"1.0","timestamp":1,)"
                               R"("cloid":"0x00000000000000000000000000000abc"}])"},
                    Reply{200, kMeta}, Reply{200, kSpot},
                    Reply{200, R"([{"coin":"ETH","limitPx":"2900.0","oid":1010,"side":"B","sz":"1.0","timestamp":1,)"
                               R"("cloid":"0x00000000000000000000000000000abc"}])"}});
  venue.fake.route("POST /exchange", {Reply{200, kCanceled}});
  HyperliquidExchange exchange(kKey, false, venue.fake.url(), std::nullopt, venue.runtime);
  exchange.cancel_order("1010");
  exchange.cancel_order("0x00000000000000000000000000000ABC");  // by its cloid, in either case
  exchange.cancel_order("+01010");  // order 1010 written otherwise is still the listed one
  std::vector<std::string> sent;
  for (const auto& r : venue.fake.requests())
    if (r.target == "/exchange") sent.push_back(ordered_json::parse(r.body)["action"].dump());
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"cancel","cancels":[{"a":1,"o":1010}]})",
                                            R"({"type":"cancelByCloid","cancels":[{"asset":1,"cloid":"0x00000000000000000000000000000ABC"}]})",
                                            R"({"type":"cancel","cancels":[{"a":1,"o":1010}]})"}));
  // Not listed: the venue holds no open order of that id.
  bool not_open = false;
  EXPECT_EQ(exchange_error([&] {
              try {
                exchange.cancel_order("1011");
              } catch (const EngineError& e) {
                not_open = e.not_open;
                throw;
              }
            }),
            "hyperliquid: order 1011 is not open at the venue: its open-order listing does not name it");
  EXPECT_TRUE(not_open);
  // An id that is no order id is refused before anything is asked.
  const size_t asked = venue.fake.requests().size();
  EXPECT_EQ(exchange_error([&] { exchange.cancel_order("12a"); }),
            "hyperliquid: order_id '12a' is neither a valid oid (u64) nor a cloid (0x+32hex)");
  EXPECT_EQ(venue.fake.requests().size(), asked);
}

// Without a vault, the account read is the one the venue names for the signing key
// (userRole): an API wallet's account, asked once, before the first read of the account.
// A look-up that fails is asked again by the next read; until an account is named nothing
// of any address is read.
TEST(HyperliquidApi, ReadsTheAccountTheVenueNamesForTheSigningKey) {
  const std::string account = "0x1719884eb866cb12b2287399b15f7db5e7d775ea";
  Session s;
  const std::string signer = address_text(s.api.wallet_address());
  s.fake.route("POST /info",
               {Reply{502, "busy"}, Reply{200, R"({"role":"agent","data":{"user":")" + account + R"("}})"},
                Reply{200, R"({"assetPositions":[{"position":{"coin":"ETH","szi":"0.5","entryPx":"3000"}}],"time":1715954589250})"},
                Reply{200, R"({"balances":[]})"}, Reply{200, "[]"}});
  EXPECT_EQ(exchange_error([&] { s.api.fetch_positions(); }),
            "hyperliquid: the account the signing key " + signer +
                " trades for is not known: the venue's userRole look-up failed: hyperliquid info request failed "
                "(502 Bad Gateway): busy; its fills, positions and open orders are not read");
  const auto positions = s.api.fetch_positions();
  ASSERT_EQ(market_ids(positions), std::vector<std::string>{"ETH"});
  EXPECT_EQ(positions[0].size, 0.5);
  EXPECT_TRUE(s.api.open_orders().orders.empty());
  std::set<std::string> seen;
  EXPECT_TRUE(s.api.poll_fills([&](const std::string& id) { return seen.insert(id).second; }).empty());
  std::vector<std::string> asked;
  for (const auto& b : s.bodies("/info")) asked.push_back(b["type"].get<std::string>() + " " + b["user"].get<std::string>());
  EXPECT_EQ(asked, (std::vector<std::string>{"userRole " + signer, "userRole " + signer, "clearinghouseState " + account,
                                             "spotClearinghouseState " + account, "frontendOpenOrders " + account,
                                             "userFillsByTime " + account}));
}

// A signer whose account the venue does not name reads nothing: every read of the account
// fails with the reason, and the look-up is asked again each time.
TEST(HyperliquidApi, ASignerWhoseAccountIsNotNamedReadsNothing) {
  struct Case {
    Reply role;
    const char* why;
  };
  const Case cases[] = {
      {Reply{200, R"({"role":"missing"})"}, "the venue knows no account of it, nor an account it is an API wallet of"},
      {Reply{200, R"({"role":"agent"})"}, "the venue says it is an API wallet (agent) but names no account"},
      {Reply{200, R"({"role":"agent","data":{"user":"0xzz"}})"}, "the venue says it is an API wallet (agent)"},
      {Reply{200, "<html>busy</html>"}, "the venue's userRole look-up failed: hyperliquid info parse error: "},
      {Reply{200, R"({"error":"busy"})"}, R"(the venue's userRole answer does not read: {"error":"busy"})"},
      {Reply{200, "", {}, 0, true}, "the venue's userRole look-up failed: hyperliquid info request failed: "},
  };
  for (const Case& c : cases) {
    Session s;
    s.fake.route("POST /info", {c.role});
    const std::string start = "hyperliquid: the account the signing key " + address_text(s.api.wallet_address()) +
                              " trades for is not known: " + c.why;
    std::set<std::string> seen;
    for (const std::function<void()>& read : std::vector<std::function<void()>>{
             [&] { s.api.fetch_positions(); }, [&] { s.api.open_orders(); },
             [&] { s.api.poll_fills([&](const std::string& id) { return seen.insert(id).second; }); },
             [&] { s.api.order_status("0x0123456789abcdef0123456789abcdef"); }}) {
      const std::string got = exchange_error(read);
      EXPECT_EQ(got.rfind(start, 0), 0u) << got;
    }
    const auto infos = s.bodies("/info");
    EXPECT_EQ(infos.size(), 4u) << c.why;
    for (const auto& b : infos) EXPECT_EQ(b["type"], "userRole") << c.why;
  }
}

// An order whose answer never came is sought by the cloid its provisional id makes
// (orderStatus for the account): none at the venue, or its oid; one found resting is the
// connector's own from then on (tracked, and its cancel knows its coin).
TEST(HyperliquidApi, AnOrderWhoseAnswerNeverCameIsSoughtByItsCloid) {
  test_support::FakeVenueClient venue;
  HyperliquidExchange exchange(kKey, false, venue.fake.url(), std::nullopt, venue.runtime);
  Order order;
  order.id = "01234567-89AB-cdef-0123-456789abcdef";
  order.market_id = "ETH";
  order.side = Side::Long;
  order.size = 2.0;
  const std::string cloid = "0x0123456789abcdef0123456789abcdef";
  const std::string open = R"({"status":"order","order":{"order":{"coin":"ETH","side":"B","limitPx":"3000.0","sz":"1.5",)"
                           R"("oid":4242,"timestamp":1,"origSz":"2.0","cloid":")" + cloid + R"("},"status":"open",)"
                           R"("statusTimestamp":1}})";
  venue.fake.route("POST /info", {kUser, Reply{200, R"({"status":"unknownOid"})"}, Reply{200, open}, Reply{200, open},
                                  Reply{200, kMeta}, Reply{200, kSpot}});
  venue.fake.route("POST /exchange", {Reply{200, kCanceled}});
  EXPECT_TRUE(exchange.looks_up_unanswered());
  const UnansweredLookup none = exchange.lookup_unanswered(order);
  EXPECT_FALSE(none.order_id);
  EXPECT_TRUE(exchange.all_tracked_ids().empty());
  const UnansweredLookup found = exchange.lookup_unanswered(order);
  EXPECT_EQ(found.order_id, "4242");
  EXPECT_TRUE(found.open);
  EXPECT_EQ(found.filled, 0.5);
  EXPECT_EQ(exchange.all_tracked_ids(), std::vector<std::string>{"4242"});
  EXPECT_EQ(exchange.tracked_remaining("4242"), 1.5);
  EXPECT_EQ(exchange.lookup_unanswered(order).order_id, "4242");  // found again: tracked once
  EXPECT_EQ(exchange.all_tracked_ids(), std::vector<std::string>{"4242"});
  exchange.cancel_order("4242");
  EXPECT_TRUE(exchange.all_tracked_ids().empty());
  std::vector<std::string> asked;
  for (const auto& r : venue.fake.requests()) asked.push_back(r.target + " " + r.body);
  const std::string user = address_text(exchange.api().wallet_address());
  ASSERT_EQ(asked.size(), 7u);
  EXPECT_EQ(asked[0], R"(/info {"type":"userRole","user":")" + user + R"("})");
  EXPECT_EQ(asked[1], R"(/info {"type":"orderStatus","user":")" + user + R"(","oid":")" + cloid + R"("})");
  EXPECT_EQ(asked[2], asked[1]);
  EXPECT_EQ(asked[3], asked[1]);
  EXPECT_EQ(ordered_json::parse(asked[6].substr(asked[6].find(' ') + 1))["action"].dump(),
            R"({"type":"cancel","cancels":[{"a":1,"o":4242}]})");
  // An id that is no provisional id of the engine's asks nothing.
  order.id = "4242";
  EXPECT_THROW(exchange.lookup_unanswered(order), EngineError);
  EXPECT_EQ(venue.fake.requests().size(), 7u);
}

// A history mark from the engine's store (seconds) starts the first poll, less the
// overlap of a minute, instead of an hour back.
TEST(HyperliquidApi, StoreMarkStartsTheFirstPoll) {
  Session s;
  s.fake.route("POST /info", {kUser, Reply{200, "[]"}});
  s.api.resume_fill_history(1700000000.25);
  std::set<std::string> seen;
  EXPECT_TRUE(s.api.poll_fills([&](const std::string& id) { return seen.insert(id).second; }).empty());
  const auto infos = s.bodies("/info");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1]["startTime"].get<uint64_t>(), 1700000000250u - 60000u);
}

TEST(HyperliquidApi, SignedActionsNeedTlsOrLoopback) {
  auto runtime = net::Runtime::create(2);
  net::HttpClient client(runtime);
  Api api("http://example.invalid", client, TypedDataSigner::parse_private_key(kKey), true, std::nullopt);
  const std::string why = exchange_error([&] { api.post_signed_action(cancel_action(0, Oid{1}), 1); });
  EXPECT_EQ(why.rfind("hyperliquid exchange request failed: ", 0), 0u) << why;
}

TEST(OrderMarketMap, LinksAndCap) {
  OrderMarketMap map;
  map.insert("c1", "BTC");
  map.insert("1", "BTC", std::string("c1"));
  EXPECT_EQ(map.orders().size(), 1u);
  EXPECT_EQ(map.orders()[0].order_id, "1");
  map.erase("c1");  // canceling by either id forgets both
  EXPECT_EQ(map.size(), 0u);
  map.insert("x", "");
  EXPECT_FALSE(map.market_of("x"));
  map.clear();
  for (size_t i = 0; i < OrderMarketMap::kCap; ++i) map.insert(std::to_string(i), "M");
  EXPECT_EQ(map.size(), OrderMarketMap::kCap);
  map.insert("new", "N");  // the 10,001st entry resets the map
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.market_of("new"), "N");
}

// The perpetuals' listing carries when the venue took it (clearinghouseState's "time", in
// milliseconds of the fills' clock): the listing's stamp and each perpetual's. The spot
// answer documents none: its balances stay unstamped unless it gives one. A time that is
// missing or reads as no plausible time leaves the perpetuals unstamped and says what it
// lacked.
TEST(HyperliquidApi, ThePerpetualsListingIsStampedByTheVenuesTime) {
  const std::string spot_list = R"({"universe":[{"tokens":[150,0],"name":"@107","index":107}],)"
                                R"("tokens":[{"name":"USDC","index":0},{"name":"HYPE","index":150}]})";
  const std::string hype = R"({"coin":"HYPE","token":150,"total":"2","entryNtl":"50"})";
  struct Case {
    const char* perps_time;  // the member's JSON, or null: none
    const char* spot_time;
    double stamp;            // NaN: unstamped
    double spot_stamp;
    const char* missing;
  };
  const double none = std::nan("");
  const Case cases[] = {
      {"1715954589250", nullptr, 1715954589.25, none, ""},
      {R"("1715954589250")", nullptr, 1715954589.25, none, ""},  // as text, as a fill's time may be
      {"1715954589250", "1715954589400", 1715954589.25, 1715954589.4, ""},
      {"1715954589000", "1715954590000", 1715954589.0, 1715954590.0, ""},  // on whole seconds
      {nullptr, nullptr, none, none, "time"},
      {"null", nullptr, none, none, "time null"},
      {R"("soon")", nullptr, none, none, R"(time "soon")"},
      {"-5", nullptr, none, none, "time -5"},
      {"0", nullptr, none, none, "time 0"},                          // before 2000
      {"4102444800000", nullptr, none, none, "time 4102444800000"},  // 2100: a day past the clock and more
  };
  for (const Case& c : cases) {
    auto with_time = [](std::string body, const char* t) {
      return t ? body.insert(body.size() - 1, std::string(R"(,"time":)") + t) : body;
    };
    Session s;
    s.fake.route("POST /info",
                 {kUser,
                  Reply{200, with_time(R"({"assetPositions":[{"position":{"coin":"ETH","szi":"-1.0","entryPx":"3000"}},)"
                                       R"({"position":{"coin":"BTC","szi":"0.1","entryPx":"60000"}}]})",
                                       c.perps_time)},
                  Reply{200, with_time(R"({"balances":[)" + hype + "]}", c.spot_time)}, Reply{200, spot_list}});
    std::string missing;
    const PositionListing got = s.api.fetch_position_listing(missing);
    const std::string name = c.perps_time ? c.perps_time : "(none)";
    ASSERT_EQ(market_ids(got.positions), (std::vector<std::string>{"ETH", "BTC", "@107"})) << name;
    auto same = [](double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; };
    EXPECT_TRUE(same(got.stamp, c.stamp)) << name << ": " << got.stamp;
    EXPECT_TRUE(same(got.positions[0].listed_at, c.stamp)) << name;
    EXPECT_TRUE(same(got.positions[1].listed_at, c.stamp)) << name;
    EXPECT_TRUE(same(got.positions[2].listed_at, c.spot_stamp)) << name;
    // Milliseconds, a second's start included, name their millisecond.
    EXPECT_FALSE(got.stamp_to_second || got.positions[0].listed_to_second || got.positions[2].listed_to_second) << name;
    EXPECT_EQ(missing, c.missing) << name;
  }
}

// The connector reads a listing without its stamp as unstamped and says so once, however
// many such listings follow; the positions themselves are taken as listed.
TEST(HyperliquidApi, AListingWithoutItsStampIsLoggedOnce) {
  test_support::FakeVenueClient venue;
  std::vector<Reply> answers{kUser};
  for (int i = 0; i < 3; ++i) {
    answers.push_back(Reply{200, R"({"assetPositions":[{"position":{"coin":"ETH","szi":"2"}}]})"});
    answers.push_back(Reply{200, R"({"balances":[]})"});
  }
  venue.fake.route("POST /info", answers);
  HyperliquidExchange exchange(kKey, false, venue.fake.url(), std::nullopt, venue.runtime);
  test_support::capture_log();
  for (int i = 0; i < 3; ++i) {
    const PositionListing listing = exchange.fetch_position_listing();
    ASSERT_EQ(market_ids(listing.positions), std::vector<std::string>{"ETH"});
    EXPECT_TRUE(std::isnan(listing.stamp));
    EXPECT_TRUE(std::isnan(listing.positions[0].listed_at));
  }
  const std::string log = test_support::without_colours(test_support::captured_log());
  const std::string line = R"(hyperliquid: position listing without its stamp: read as unstamped missing="time")";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "once per connector: " << log;
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
}
