// The Hyperliquid requests against a scripted fake venue on 127.0.0.1.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/hyperliquid/api.h"
#include "exchanges/hyperliquid/orders.h"
#include "net/fake_http.h"
#include "net/runtime.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "net/answer_json.h"

using namespace vt;
using namespace vt::hyperliquid;
using nlohmann::ordered_json;
using test_support::FakeHttp;
using test_support::Reply;
using vt::test_support::exchange_error;
using vt::test_support::order_request;

namespace {

const char* kKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const char* kMeta = R"({"universe":[{"name":"BTC","szDecimals":5},{"name":"ETH","szDecimals":4}]})";
const char* kSpot = R"({"universe":[{"name":"PURR/USDC","index":0}],"tokens":[]})";

std::string resting(uint64_t oid) {
  return R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":)" + std::to_string(oid) + "}}]}}}";
}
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
  EXPECT_EQ(exchange_error([&] { s.api.submit_order(order("BTC", OrderSide::Buy, 1, 1), s.order_market); }),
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
  const auto placed = s.api.submit_order(order("PURR/USDC", OrderSide::Buy, 0.01, 65000.5), s.order_market);
  EXPECT_EQ(placed.order_id, "77");
  EXPECT_TRUE(is_cloid(placed.client_id));
  EXPECT_EQ(s.order_market.market_of(placed.client_id), "PURR/USDC");
  // A market order's own price is not read: 0 (what submit_market_order sends) passes.
  EXPECT_EQ(s.api.submit_order(order("BTC", OrderSide::Sell, 2, 0, OrderType::Market), s.order_market).order_id, "78");
  EXPECT_EQ(exchange_error([&] { s.api.submit_order(order("ETH", OrderSide::Buy, 1, 1, OrderType::Market), s.order_market); }),
            "hyperliquid: no mid price for 'ETH' (market order)");
  struct Refused { double size, price; OrderType type; const char* message; };
  for (auto c : {Refused{1, 0, OrderType::Limit, "hyperliquid: invalid price: 0"},
                 Refused{1, -1, OrderType::Market, "hyperliquid: invalid price: -1"},
                 Refused{1, std::nan(""), OrderType::Market, "hyperliquid: invalid price: NaN"},
                 Refused{0, 1, OrderType::Market, "hyperliquid: invalid size: 0"},
                 Refused{0.123456789, 1, OrderType::Market, "hyperliquid: size 0.123456789 has more than 8 decimals"},
                 Refused{1, 0.0000123456, OrderType::Limit, "hyperliquid: price 0.0000123456 has more than 8 decimals"}})
    EXPECT_EQ(exchange_error([&] { s.api.submit_order(order("BTC", OrderSide::Buy, c.size, c.price, c.type), s.order_market); }),
              c.message);
  EXPECT_EQ(exchange_error([&] { s.api.submit_order(order("DOGE", OrderSide::Buy, 1, 1), s.order_market); }),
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
                Reply{429, "slow down"}});
  auto submit = [&] { s.api.submit_order(order("BTC", OrderSide::Buy, 1, 1), s.order_market); };
  EXPECT_EQ(exchange_error(submit), "hyperliquid: order rejected (top-level): User or API Wallet 0xab does not exist.");
  EXPECT_EQ(exchange_error(submit), "hyperliquid: order rejected: Insufficient margin");
  EXPECT_EQ(exchange_error(submit), "hyperliquid order outcome unknown (429 Too Many Requests): slow down");
  EXPECT_EQ(s.order_market.size(), 0u);  // nothing mapped for a rejected order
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

TEST(HyperliquidApi, CancelAllSendsOneCancelPerOrder) {
  Session s;
  s.fake.route("POST /info", {Reply{200, kMeta}, Reply{200, kSpot}});
  s.fake.route("POST /exchange", {Reply{200, resting(1)}, Reply{200, resting(2)}, Reply{200, kCanceled}});
  for (const char* coin : {"BTC", "ETH"}) {
    const auto placed = s.api.submit_order(order(coin, OrderSide::Buy, 1, 1), s.order_market);
    s.order_market.insert(placed.order_id, coin, placed.client_id);
  }
  s.order_market.insert("0xabcdefabcdefabcdefabcdefabcdefab", "ETH");  // a client id alone
  EXPECT_EQ(s.order_market.size(), 5u);
  s.fake.route("POST /exchange", {Reply{200, kCanceled}, Reply{200, kCancelError}, Reply{200, kCanceled}});
  const auto result = s.api.cancel_all(s.order_market);
  EXPECT_EQ(result.count, 2u);
  EXPECT_EQ(result.canceled.size() + result.failed.size(), 3u);
  const auto sent = s.bodies("/exchange");
  std::multiset<std::string> targets;
  for (size_t i = 2; i < sent.size(); ++i) {
    const auto& c = sent[i]["action"]["cancels"][0];
    targets.insert(c.contains("o") ? std::to_string(c["o"].get<uint64_t>()) : c["cloid"].get<std::string>());
  }
  EXPECT_EQ(targets, (std::multiset<std::string>{"1", "2", "0xabcdefabcdefabcdefabcdefabcdefab"}));
  // Nothing mapped: nothing sent.
  OrderMarketMap empty;
  EXPECT_EQ(s.api.cancel_all(empty).count, 0u);
  EXPECT_EQ(s.bodies("/exchange").size(), sent.size());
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
                              Reply{200, R"({"assetPositions":[{"position":{"coin":"BTC","szi":"1.5","entryPx":"100"}}]})"}});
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
  s.fake.route("POST /info", {Reply{200, fills},
                              Reply{200, R"({"universe":[{"tokens":[150,0],"name":"@107","index":107}],)"
                                         R"("tokens":[{"name":"USDC","index":0},{"name":"HYPE","index":150}]})"}});
  std::set<std::string> seen;
  const auto got = s.api.poll_fills([&](const std::string& id) { return seen.insert(id).second; });
  ASSERT_EQ(got.size(), 7u);
  // By hand: 0.0028 HYPE at 25 USDC is 0.07 USDC; a rebate of 0.001 HYPE, 0.025; 2 PURR
  // at 0.25, 0.5. Fees in the quote, or naming no token, and one in a third token stay.
  const double expected[] = {0.0028 * 25, 0.07, -0.001 * 25, 2 * 0.25, 0.25, 0.25, 0.5};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i].fee, expected[i]) << i;
  const auto infos = s.bodies("/info");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1]["type"], "spotMeta");
}

// The spot balances come beside the perpetual positions, each under the pair its
// fills name; USDC is cash, not a position. A failed spot read fails the listing.
TEST(HyperliquidApi, SpotBalancesAreListedUnderTheirPairs) {
  Session s;
  s.fake.route("POST /info",
               {Reply{200, R"({"assetPositions":[{"position":{"coin":"BTC","szi":"0.5","entryPx":"65000"}}]})"},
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
  // USDC alone asks for no spot list.
  Session cash;
  cash.fake.route("POST /info", {Reply{200, R"({"assetPositions":[]})"},
                                 Reply{200, R"({"balances":[{"coin":"USDC","token":0,"total":"900"}]})"}});
  EXPECT_TRUE(cash.api.fetch_positions().empty());
  EXPECT_EQ(cash.bodies("/info").size(), 2u);
  // A spot read that fails fails the listing.
  Session failing;
  failing.fake.route("POST /info", {Reply{200, R"({"assetPositions":[]})"}, Reply{502, "upstream down"}});
  EXPECT_EQ(exchange_error([&] { failing.api.fetch_positions(); }),
            "hyperliquid info request failed (502 Bad Gateway): upstream down");
}

// A history mark from the engine's store (seconds) starts the first poll, less the
// overlap of a minute, instead of an hour back.
TEST(HyperliquidApi, StoreMarkStartsTheFirstPoll) {
  Session s;
  s.fake.route("POST /info", {Reply{200, "[]"}});
  s.api.resume_fill_history(1700000000.25);
  std::set<std::string> seen;
  EXPECT_TRUE(s.api.poll_fills([&](const std::string& id) { return seen.insert(id).second; }).empty());
  const auto infos = s.bodies("/info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["startTime"].get<uint64_t>(), 1700000000250u - 60000u);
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
