// The Kalshi connector against a scripted HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/kalshi/kalshi.h"
#include "exchanges/kalshi/requests.h"
#include "exchanges/kalshi/rsa_keys.h"
#include "net/fake_http.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "log_capture.h"

using namespace vt;
using vt::test_support::FakeHttp;
using vt::test_support::Recorded;
using vt::test_support::Reply;
using vt::test_support::RsaTestKeys;
using vt::test_support::exchange_error_text;
using vt::test_support::WaitScale;
using vt::test_support::order_request;

namespace {

const std::string kOrders = "POST /trade-api/v2/portfolio/events/orders";
const std::string kFills = "GET /trade-api/v2/portfolio/fills";
const std::string kPositions = "GET /trade-api/v2/portfolio/positions";
const std::string kSettlements = "GET /trade-api/v2/portfolio/settlements";

// The requests whose target starts with `path`, in the order sent.
std::vector<Recorded> requests_to(const FakeHttp& fake, const std::string& path) {
  std::vector<Recorded> out;
  for (Recorded& r : fake.requests())
    if (r.target.rfind(path, 0) == 0) out.push_back(std::move(r));
  return out;
}

struct Venue {
  FakeHttp fake;
  std::shared_ptr<net::Runtime> runtime = net::Runtime::create(2);
  std::unique_ptr<KalshiExchange> kalshi;
  explicit Venue(std::optional<std::string> key_id = std::string("key-1"),
                 std::optional<std::string> pem = RsaTestKeys::shared().pkcs8(), std::string base = "/trade-api/v2") {
    kalshi = std::make_unique<KalshiExchange>(std::nullopt, pem, key_id, fake.url(base), runtime);
  }
  ~Venue() {
    kalshi.reset();
    runtime->shutdown();
  }
};

OrderRequest limit(const std::string& market, double price, double size, Side side = Side::Yes) {
  OrderRequest r = order_request(market, size, price);
  r.side = side;
  return r;
}

// The request's signature verifies over timestamp + method + `path`.
bool signed_over(const Recorded& r, const std::string& method, const std::string& path) {
  auto ts = r.headers.find("kalshi-access-timestamp");
  auto sig = r.headers.find("kalshi-access-signature");
  if (ts == r.headers.end() || sig == r.headers.end()) return false;
  return test_support::pss_verifies(RsaTestKeys::shared().rsa, ts->second + method + path,
                                    test_support::unbase64(sig->second));
}

// The venue's answer to an order it took and rests whole (CreateOrderV2Response).
Reply accepted(const std::string& id) {
  return Reply{201, R"({"order_id":")" + id +
                        R"(","client_order_id":"","fill_count":"0.00","remaining_count":"1.00","ts_ms":1704067200000})"};
}

const std::string kListing = "GET /trade-api/v2/portfolio/orders";

// The venue's answer to a cancel that went through (CancelOrderV2Response).
Reply canceled(const std::string& id) {
  return Reply{200, R"({"order_id":")" + id + R"(","client_order_id":"","reduced_by":"1.00","ts_ms":1704067200000})"};
}

// A page of the account's resting orders (GetOrdersResponse).
Reply resting(const std::vector<std::string>& ids, const std::string& cursor = "") {
  nlohmann::json orders = nlohmann::json::array();
  for (const auto& id : ids) orders.push_back({{"order_id", id}, {"status", "resting"}, {"ticker", "KX-A"}});
  return Reply{200, nlohmann::json{{"orders", orders}, {"cursor", cursor}}.dump()};
}

}  // namespace

TEST(KalshiConnector, SubmitSendsSignedBodyAndTracksTheOrder) {
  Venue v;
  v.fake.route(kOrders, {accepted("ord-1")});
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/ord-1", {canceled("ord-1")});
  v.fake.route(kListing, {resting({})});  // a listing that lags behind the order just placed
  EXPECT_EQ(v.kalshi->submit_order(limit("KX-A", 0.123456, 3.0)), "ord-1");
  auto reqs = v.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"ticker":"KX-A","side":"bid","count":"3.00","price":"0.1235","time_in_force":"good_till_canceled",)"
            R"("self_trade_prevention_type":"taker_at_cross","subaccount":0})");
  EXPECT_EQ(reqs[0].headers.at("kalshi-access-key"), "key-1");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_TRUE(signed_over(reqs[0], "POST", "/trade-api/v2/portfolio/events/orders"));
  // Tracked under its market: the per-market cancel reaches it, listed or not (its cancel
  // and the listing go side by side).
  EXPECT_EQ(v.kalshi->cancel_for_market("KX-A"), 1u);
  reqs = v.fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    if (reqs[i].method == "GET") {
      EXPECT_EQ(reqs[i].target, "/trade-api/v2/portfolio/orders?ticker=KX-A&status=resting&limit=1000&subaccount=0");
      EXPECT_TRUE(signed_over(reqs[i], "GET", "/trade-api/v2/portfolio/orders"));
    } else {
      // Routed by its market, signed over the path without the query.
      EXPECT_EQ(reqs[i].target, "/trade-api/v2/portfolio/events/orders/ord-1?subaccount=0&market_ticker=KX-A");
      EXPECT_TRUE(signed_over(reqs[i], "DELETE", "/trade-api/v2/portfolio/events/orders/ord-1"));
    }
  }
  EXPECT_EQ(v.kalshi->cancel_for_market("KX-A"), 0u);
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/events/orders/ord-1"), 1u);
  EXPECT_EQ(v.fake.count(kListing), 2u);
}

TEST(KalshiConnector, SignedPathIsThePathRequested) {
  // The base URL's own path (a trailing "/" kept) is signed as the request carries it.
  Venue v(std::string("key-1"), RsaTestKeys::shared().pkcs1(), "/proxy/kalshi/");
  v.fake.route("POST /proxy/kalshi//portfolio/events/orders", {accepted("o9")});
  EXPECT_EQ(v.kalshi->submit_order(limit("KX-A", 0.5, 1)), "o9");
  auto r = v.fake.requests().at(0);
  EXPECT_EQ(r.target, "/proxy/kalshi//portfolio/events/orders");
  EXPECT_TRUE(signed_over(r, "POST", "/proxy/kalshi//portfolio/events/orders"));
  EXPECT_FALSE(signed_over(r, "POST", "/trade-api/v2/portfolio/events/orders"));
}

TEST(KalshiConnector, RateLimitedSubmissionsAreRetriedFourTimes) {
  WaitScale fast(0.001);
  {
    Venue v;
    v.fake.route(kOrders, {Reply{429, "slow"}, Reply{429, "slow"}, Reply{429, "slow"}, Reply{429, "slow"}, accepted("late")});
    EXPECT_EQ(v.kalshi->submit_order(limit("KX-A", 0.5, 1)), "late");
    auto reqs = v.fake.requests();
    ASSERT_EQ(reqs.size(), 5u);
    std::set<std::string> signatures;
    for (auto& r : reqs) {
      EXPECT_TRUE(signed_over(r, "POST", "/trade-api/v2/portfolio/events/orders"));
      signatures.insert(r.headers.at("kalshi-access-signature"));
    }
    EXPECT_EQ(signatures.size(), 5u);  // signed afresh for every attempt
  }
  {
    Venue v;
    v.fake.route(kOrders, {Reply{429, "a"}, Reply{429, "b"}, Reply{429, "c"}, Reply{429, "d"}, Reply{429, "fifth"}});
    EXPECT_EQ(exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 1)); }),
              "exchange error: kalshi order outcome unknown (429 Too Many Requests): fifth");
    EXPECT_EQ(v.fake.count(kOrders), 5u);
    EXPECT_EQ(v.kalshi->cancel_all(), 0u);  // nothing was tracked
  }
}

TEST(KalshiConnector, OtherRejectionsAreNotRetried) {
  Venue v;
  v.fake.route(kOrders, {Reply{503, "down"}, accepted("never")});
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 1)); }),
            "exchange error: kalshi order outcome unknown (503 Service Unavailable): down");
  // An answer naming no order id of its own says nothing of the order: an empty id, or
  // the id inside an "order" object (the older endpoint's answer, not this one's).
  v.fake.route(kOrders, {Reply{200, R"({"order_id":""})"}, Reply{201, R"({"order":{"order_id":"o-old"}})"}});
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 1)); }),
            R"(exchange error: kalshi order outcome unknown (200 OK): {"order_id":""})");
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 1)); }),
            R"(exchange error: kalshi order outcome unknown (201 Created): {"order":{"order_id":"o-old"}})");
  EXPECT_EQ(v.fake.count(kOrders), 3u);
  // Refused before any request.
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 0.4)); }),
            "exchange error: kalshi trades whole contracts: size 0.4 is not a whole number");
  EXPECT_EQ(v.fake.count(kOrders), 3u);
}

TEST(KalshiConnector, MissingCredentialsFailRequestsAndSkipPolls) {
  Venue v(std::nullopt);
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 1)); }),
            "exchange error: kalshi: api_key (key_id) required for authenticated requests");
  EXPECT_TRUE(v.kalshi->poll_fills().empty());
  // No listing without credentials: refused, never an empty (flat) one.
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->fetch_positions(); }),
            "exchange error: kalshi: api_key (key_id) required for authenticated requests");
  EXPECT_TRUE(v.fake.requests().empty());
  Venue no_key(std::string("k"), RsaTestKeys::shared().encrypted_pkcs8());
  EXPECT_FALSE(no_key.kalshi->has_private_key());
  EXPECT_NE(exchange_error_text([&] { no_key.kalshi->cancel_order("abc"); }).find("RSA private key required"), std::string::npos);
}

TEST(KalshiConnector, HeaderValuesThatCannotBeSentFailAsTransportErrors) {
  Venue v(std::string("key\r\nX-Injected: 1"));
  std::string err = exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 1)); });
  EXPECT_EQ(err.rfind("exchange error: kalshi order failed for market KX-A: ", 0), 0u) << err;
  EXPECT_TRUE(v.fake.requests().empty());
}

TEST(KalshiConnector, CancelRefusalsKeepTheOrderTracked) {
  Venue v;
  v.fake.route(kOrders, {accepted("o1"), accepted("o2"), accepted("o3")});
  for (int i = 0; i < 3; ++i) v.kalshi->submit_order(limit("KX-A", 0.5, 1));
  v.fake.route(kListing, {Reply{503, "busy"}});  // no listing: the tracked orders are canceled all the same
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o1", {Reply{500, "boom"}});
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o2", {canceled("o2")});
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o3", {canceled("o3")});
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->cancel_order("o1"); }),
            "exchange error: kalshi cancel failed (500 Internal Server Error): boom");
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->cancel_order("bad id"); }), "exchange error: kalshi: invalid characters in order_id");
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->cancel_order(""); }), "exchange error: kalshi: order_id is empty");
  v.kalshi->cancel_order("o2");
  // o1 (refused) and o3 are still tracked; o2 is not.
  CancelAllReport market = v.kalshi->cancel_for_market_report("KX-A");
  EXPECT_EQ(market.count, 1u);
  EXPECT_EQ(market.left_open, std::vector<std::string>{"o1"});
  EXPECT_EQ(*market.canceled, std::vector<std::string>{"o3"});
  EXPECT_FALSE(market.whole);  // the listing failed
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/events/orders/o2"), 1u);
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/events/orders/o1"), 2u);
  // cancel_all: o1 is refused again and, still open at the venue, stays tracked, so a
  // later cancel_all tries it once more.
  EXPECT_EQ(v.kalshi->cancel_all(), 0u);
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/events/orders/o1"), 3u);
  EXPECT_EQ(v.kalshi->cancel_all(), 0u);
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/events/orders/o1"), 4u);
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o1", {canceled("o1")});
  EXPECT_EQ(v.kalshi->cancel_all(), 1u);
  EXPECT_EQ(v.kalshi->cancel_all(), 0u);
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/events/orders/o1"), 5u);
  // A 404 says the venue holds no open order of the id: it leaves the tracker, and a
  // cancel-all reports it not open.
  v.fake.route(kOrders, {accepted("o4"), accepted("o5")});
  v.kalshi->submit_order(limit("KX-A", 0.5, 1));
  v.kalshi->submit_order(limit("KX-A", 0.5, 1));
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o4", {Reply{404, "gone"}});
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o5", {Reply{404, "gone"}});
  try {
    v.kalshi->cancel_order("o4");
    ADD_FAILURE() << "o4 canceled";
  } catch (const vt::EngineError& e) {
    EXPECT_TRUE(e.not_open);
  }
  const vt::CancelAllReport report = v.kalshi->cancel_all_report();
  EXPECT_EQ(report.count, 0u);
  EXPECT_EQ(report.not_open, std::vector<std::string>{"o5"});
  EXPECT_TRUE(report.left_open.empty());
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/events/orders/o4"), 1u);
  EXPECT_TRUE(v.kalshi->all_tracked_ids().empty());
}

// A poll reads the listing newest first, page after page behind the cursor, to its
// end; the next poll asks only from the newest fill on (less an overlap of a minute).
TEST(KalshiConnector, FillPollingSweepsThePagesThenAsksFromTheNewestFill) {
  Venue v;
  v.fake.route(kOrders, {accepted("o1"), accepted("o2")});
  v.kalshi->submit_order(limit("KX-A", 0.5, 1));
  v.kalshi->submit_order(limit("KX-B", 0.5, 2));
  v.fake.route(kFills, {Reply{200, R"({"cursor":"a b&c","fills":[{"fill_id":"f1","order_id":"o1","ticker":"KX-A",
                                       "count":1,"yes_price_dollars":"0.5","created_time":"2024-01-01T00:00:10.5Z"}]})"},
                        Reply{200, R"({"cursor":"","fills":[{"fill_id":"f1","order_id":"o1"},
                                       {"order_id":"o2","count":2,"created_time":"2024-01-01T00:00:05Z"}]})"},
                        Reply{200, R"({"cursor":"","fills":[]})"}, Reply{401, "no"}});
  auto first = v.kalshi->poll_fills();
  ASSERT_EQ(first.size(), 2u);  // oldest first
  EXPECT_EQ(first[1].fill_id, "f1");
  EXPECT_EQ(first[1].timestamp, 1704067210.5);
  EXPECT_EQ(first[0].fill_id.rfind("kalshi_fill_", 0), 0u);
  EXPECT_TRUE(v.kalshi->poll_fills().empty());
  EXPECT_TRUE(v.kalshi->poll_fills().empty());  // 401: no fills, no error, the mark stays
  auto reqs = requests_to(v.fake, "/trade-api/v2/portfolio/fills");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/trade-api/v2/portfolio/fills?limit=1000&subaccount=0");
  EXPECT_EQ(reqs[1].target, "/trade-api/v2/portfolio/fills?limit=1000&cursor=a+b%26c&subaccount=0");
  EXPECT_EQ(reqs[2].target, "/trade-api/v2/portfolio/fills?min_ts=1704067150&limit=1000&subaccount=0");
  EXPECT_EQ(reqs[3].target, "/trade-api/v2/portfolio/fills?min_ts=1704067150&limit=1000&subaccount=0");
  for (const Recorded& r : reqs) EXPECT_TRUE(signed_over(r, "GET", "/trade-api/v2/portfolio/fills"));
  // The settlements are asked for after each sweep that read the fill listing to its end
  // (the first two polls), none after the 401.
  EXPECT_EQ(v.fake.count(kSettlements), 2u);
  // Both orders filled: nothing is left to cancel but what the venue lists resting.
  v.fake.route(kListing, {resting({})});
  EXPECT_EQ(v.kalshi->cancel_all(), 0u);
  EXPECT_EQ(v.fake.requests().size(), 9u);
  EXPECT_EQ(v.fake.requests().back().target, "/trade-api/v2/portfolio/orders?status=resting&limit=1000&subaccount=0");
}

// A sweep cut short by a failed page keeps what it read, and the next poll asks for
// the failed page again (the mark does not move past fills not yet seen); the history
// mark from a store starts the very first sweep.
TEST(KalshiConnector, FailedPageIsAskedAgainAndTheStoreMarkStartsTheSweep) {
  Venue v;
  v.kalshi->resume_fill_history(1704067300.75);
  v.fake.route(kFills, {Reply{200, R"({"cursor":"p2","fills":[{"fill_id":"f3","created_time":"2024-01-01T00:05:03Z"}]})"},
                        Reply{503, "busy"},
                        Reply{200, R"({"cursor":"","fills":[{"fill_id":"f2","created_time":"2024-01-01T00:05:02Z"}]})"},
                        Reply{200, R"({"cursor":"","fills":[]})"}});
  auto first = v.kalshi->poll_fills();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].fill_id, "f3");
  auto second = v.kalshi->poll_fills();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].fill_id, "f2");
  EXPECT_TRUE(v.kalshi->poll_fills().empty());
  auto reqs = requests_to(v.fake, "/trade-api/v2/portfolio/fills");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/trade-api/v2/portfolio/fills?min_ts=1704067240&limit=1000&subaccount=0");
  EXPECT_EQ(reqs[1].target, "/trade-api/v2/portfolio/fills?min_ts=1704067240&limit=1000&cursor=p2&subaccount=0");
  EXPECT_EQ(reqs[2].target, "/trade-api/v2/portfolio/fills?min_ts=1704067240&limit=1000&cursor=p2&subaccount=0");
  EXPECT_EQ(reqs[3].target, "/trade-api/v2/portfolio/fills?min_ts=1704067443&limit=1000&subaccount=0");  // 00:05:03 less 60 s
}

// The settlements are read as the fills are, after them, from the same mark: page after
// page behind the cursor, and from the newest settlement on once the listing was read to
// its end. A settlement page that fails leaves the poll's fills standing, and is asked for
// again by the next poll.
TEST(KalshiConnector, SettlementsFollowTheFillsFromTheSameMark) {
  Venue v;
  v.kalshi->resume_fill_history(1704067300.0);
  const std::string settled = R"({"ticker":"KX-A","market_result":"yes","yes_count_fp":"2.00","no_count_fp":"0.00",
                                  "revenue":200,"settled_time":"2024-01-01T00:06:00Z"})";
  v.fake.route(kFills, {Reply{200, R"({"cursor":"","fills":[{"fill_id":"f1","ticker":"KX-A","count_fp":"2.00",
                                       "outcome_side":"yes","book_side":"bid","yes_price_dollars":"0.40",
                                       "created_time":"2024-01-01T00:05:00Z"}]})"},
                        Reply{200, R"({"cursor":"","fills":[]})"}, Reply{200, R"({"cursor":"","fills":[]})"}});
  v.fake.route(kSettlements, {Reply{503, "busy"}, Reply{200, R"({"cursor":"s2","settlements":[)" + settled + "]}"},
                              Reply{200, R"({"cursor":"","settlements":[]})"}});
  auto first = v.kalshi->poll_fills();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].fill_id, "f1");
  EXPECT_FALSE(first[0].settlement);
  auto second = v.kalshi->poll_fills();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].fill_id, "settlement:KX-A:2024-01-01T00:06:00Z");
  EXPECT_TRUE(second[0].settlement);
  EXPECT_EQ(second[0].price, 1.0);
  EXPECT_TRUE(v.kalshi->poll_fills().empty());
  auto reqs = requests_to(v.fake, "/trade-api/v2/portfolio/settlements");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/trade-api/v2/portfolio/settlements?min_ts=1704067240&limit=1000&subaccount=0");
  EXPECT_EQ(reqs[1].target, "/trade-api/v2/portfolio/settlements?min_ts=1704067240&limit=1000&subaccount=0");
  EXPECT_EQ(reqs[2].target,
            "/trade-api/v2/portfolio/settlements?min_ts=1704067240&limit=1000&cursor=s2&subaccount=0");
  // 00:06:00 less the minute the sweeps read again.
  EXPECT_EQ(reqs[3].target, "/trade-api/v2/portfolio/settlements?min_ts=1704067500&limit=1000&subaccount=0");
  for (const Recorded& r : reqs) EXPECT_TRUE(signed_over(r, "GET", "/trade-api/v2/portfolio/settlements"));
}

TEST(KalshiConnector, PollFailuresNeverRaise) {
  Venue v;
  v.fake.route(kFills, {Reply{200, "not json"}});
  EXPECT_TRUE(v.kalshi->poll_fills().empty());
  auto rt = net::Runtime::create(2);
  KalshiExchange closed(std::nullopt, RsaTestKeys::shared().pkcs8(), std::string("k"), "http://127.0.0.1:1", rt);
  EXPECT_TRUE(closed.poll_fills().empty());
  EXPECT_EQ(exchange_error_text([&] { closed.fetch_positions(); }).rfind("exchange error: kalshi: position fetch failed: ", 0), 0u);
  EXPECT_EQ(exchange_error_text([&] { closed.submit_order(limit("KX-A", 0.5, 1)); }).rfind("exchange error: kalshi order failed for market KX-A: ", 0), 0u);
  rt->shutdown();
}

TEST(KalshiConnector, Positions) {
  Venue v;
  v.fake.route(kPositions, {Reply{200, R"({"market_positions":[{"ticker":"KX-A","position_fp":"-5.00",
                                           "total_traded_dollars":"6.50","market_exposure_dollars":"2.00"}]})"},
                            Reply{500, "x"}, Reply{200, "[oops"}});
  auto ps = v.kalshi->fetch_positions();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].side, Side::No);
  EXPECT_EQ(ps[0].size, 5.0);
  EXPECT_EQ(ps[0].avg_entry_price, 0.4);  // its cost 2.00 over 5 contracts
  EXPECT_EQ(ps[0].unrealized_pnl, 0.0);
  EXPECT_TRUE(signed_over(v.fake.requests().at(0), "GET", "/trade-api/v2/portfolio/positions"));
  EXPECT_EQ(v.fake.requests().at(0).target, "/trade-api/v2/portfolio/positions?count_filter=position&limit=1000&subaccount=0");
  // A refused listing is no listing, and says so: it never reads as a flat account.
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->fetch_positions(); }),
            "exchange error: kalshi: position fetch failed (500 Internal Server Error): x");
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->fetch_positions(); }).rfind("exchange error: kalshi: position parse error: ", 0), 0u);
}

// Each market position carries the last time the venue changed it ("last_updated_ts", on
// the clock of the fills' created_time, its fraction of a second kept): every fill stamped
// up to it is in the listing. A row without a readable one leaves its position unstamped,
// and the connector says so once, whatever the rows and listings after.
TEST(KalshiConnector, PositionsCarryTheirLastUpdate) {
  struct Case {
    const char* member;  // the row's "last_updated_ts" member, or nullptr: none
    double listed_at;    // NaN: unstamped
    bool to_second = false;  // written to the whole second
  };
  const double none = std::nan("");
  const Case cases[] = {
      {R"("last_updated_ts":"2024-05-17T14:03:09.250Z")", 1715954589.25},
      {R"("last_updated_ts":"2024-05-17T14:03:09.123456Z")", 1715954589.123456},
      {R"("last_updated_ts":1715954589.5)", 1715954589.5},
      {R"("last_updated_ts":"2024-05-17T14:03:09Z")", 1715954589.0, true},
      {R"("last_updated_ts":"2024-05-17T14:03:09.000Z")", 1715954589.0},
      {nullptr, none},
      {R"("last_updated_ts":null)", none},
      {R"("last_updated_ts":"yesterday")", none},
      {R"("last_updated_ts":"1970-01-01T00:00:01Z")", none},  // no venue's time
  };
  for (const Case& c : cases) {
    Venue v;
    std::string row = R"({"ticker":"KX-A","position_fp":"3.00","market_exposure_dollars":"1.20")";
    if (c.member) row += std::string(",") + c.member;
    row += "}";
    v.fake.route(kPositions, {Reply{200, R"({"market_positions":[)" + row + "]}"}});
    const PositionListing got = v.kalshi->fetch_position_listing();
    ASSERT_EQ(got.positions.size(), 1u) << row;
    EXPECT_TRUE(std::isnan(got.stamp)) << "no stamp of the whole listing";
    if (std::isnan(c.listed_at))
      EXPECT_TRUE(std::isnan(got.positions[0].listed_at)) << row;
    else
      EXPECT_DOUBLE_EQ(got.positions[0].listed_at, c.listed_at) << row;
    EXPECT_EQ(got.positions[0].listed_to_second, c.to_second) << row;
  }

  Venue v;
  v.fake.route(kPositions, {Reply{200, R"({"market_positions":[
      {"ticker":"KX-A","position_fp":"3.00","last_updated_ts":"2024-05-17T14:03:09.250Z"},
      {"ticker":"KX-B","position_fp":"-2.00","last_updated_ts":"soon"},
      {"ticker":"KX-C","position_fp":"1.00"}]})"}});
  test_support::capture_log();
  for (int i = 0; i < 2; ++i) {
    const PositionListing got = v.kalshi->fetch_position_listing();
    ASSERT_EQ(got.positions.size(), 3u);
    EXPECT_DOUBLE_EQ(got.positions[0].listed_at, 1715954589.25);
    EXPECT_TRUE(std::isnan(got.positions[1].listed_at));
    EXPECT_TRUE(std::isnan(got.positions[2].listed_at));
  }
  const std::string log = test_support::without_colours(test_support::captured_log());
  const std::string line = R"(kalshi: position listing without its stamp: read as unstamped missing="last_updated_ts \"soon\"")";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("without its stamp"), log.rfind("without its stamp")) << "once per connector: " << log;
}

namespace {
// A page of the position listing: one position of `ticker`, and the cursor of the next.
Reply position_page(const std::string& ticker, const std::string& cursor) {
  return Reply{200, R"({"market_positions":[{"ticker":")" + ticker +
                        R"(","position":2,"market_exposure":80}],"event_positions":[],"cursor":")" + cursor + R"("})"};
}
}  // namespace

// The listing is read to its end by its cursor, or not taken: a page that fails, a
// cursor that names a page read already, or more pages than the bound, and the whole
// fetch fails.
TEST(KalshiConnector, PositionListingIsReadWholeOrNotAtAll) {
  const std::string prefix = "exchange error: kalshi: position fetch failed";
  std::vector<Reply> past_bound;
  for (int i = 1; i <= kalshi::kPositionPages; ++i)
    past_bound.push_back(position_page("M" + std::to_string(i), "c" + std::to_string(i)));
  struct Case {
    const char* name;
    std::vector<Reply> pages;
    std::string outcome;  // the tickers read, or the error's text
    bool whole = true;    // false: the error's text begins so (the parser's or client's text follows)
  };
  const Case cases[] = {
      {"two pages", {position_page("KX-A", "c 2&"), position_page("KX-B", "")}, "KX-A KX-B"},
      {"page 2 refused", {position_page("KX-A", "c2"), Reply{503, "busy"}},
       prefix + " on page 2 (503 Service Unavailable): busy"},
      {"page 2 without a list", {position_page("KX-A", "c2"), Reply{200, R"({"error":"busy"})"}},
       prefix + R"( on page 2: no position list: {"error":"busy"})"},
      {"page 2 broken", {position_page("KX-A", "c2"), Reply{200, "{\"market_positions\":["}},
       "exchange error: kalshi: position parse error: ", false},
      {"page 2 lost", {position_page("KX-A", "c2"), Reply{200, "", {}, 0, true}}, prefix + ": ", false},
      {"A -> A", {position_page("KX-A", "A"), position_page("KX-B", "A")},
       prefix + " on page 2: the listing names a page it gave already"},
      {"A -> B -> A", {position_page("KX-A", "A"), position_page("KX-B", "B"), position_page("KX-C", "A")},
       prefix + " on page 3: the listing names a page it gave already"},
      {"past the bound", past_bound, prefix + ": the listing goes on past 100 pages"},
  };
  for (const Case& c : cases) {
    Venue v;
    v.fake.route(kPositions, c.pages);
    std::string outcome;
    try {
      for (const Position& p : v.kalshi->fetch_positions()) {
        EXPECT_EQ(p.avg_entry_price, 0.4) << c.name;  // 80 cents over 2
        outcome += (outcome.empty() ? "" : " ") + p.market_id;
      }
    } catch (const EngineError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(c.whole ? outcome : outcome.substr(0, c.outcome.size()), c.outcome) << c.name << ": " << outcome;
  }
  // Each page after the first is asked for by the cursor of the one before, form-encoded.
  Venue v;
  v.fake.route(kPositions, {position_page("KX-A", "c 2&"), position_page("KX-B", "")});
  v.kalshi->fetch_positions();
  const auto reqs = v.fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/trade-api/v2/portfolio/positions?count_filter=position&limit=1000&cursor=c+2%26&subaccount=0");
  EXPECT_TRUE(signed_over(reqs[1], "GET", "/trade-api/v2/portfolio/positions"));
}

// A 2xx cancel answer ends the order only when it names that order and what the cancel
// took off it; one that names nothing leaves it as it was, and the cancel raises. A
// "not open" answer says so.
TEST(KalshiConnector, CancelAnswersEndTheOrderOnlyWhenTheyNameItCanceled) {
  const std::string unconfirmed = "exchange error: kalshi cancel unconfirmed for order o1: the answer names no canceled order: ";
  struct Case {
    const char* name;
    Reply reply;
    std::string outcome;  // "" when the order was canceled, else the error's text
    bool not_open = false;
  };
  const Case cases[] = {
      {"the order canceled", canceled("o1"), ""},
      {"an empty object", Reply{200, "{}"}, unconfirmed + "{}"},
      {"an empty body", Reply{200, ""}, unconfirmed},
      {"an HTML page", Reply{200, "<html>busy</html>"}, unconfirmed + "<html>busy</html>"},
      {"another order", Reply{200, R"({"order_id":"o2","reduced_by":"1.00"})"},
       unconfirmed + R"({"order_id":"o2","reduced_by":"1.00"})"},
      {"the order without a count", Reply{200, R"({"order_id":"o1"})"}, unconfirmed + R"({"order_id":"o1"})"},
      {"a count alone", Reply{200, R"({"reduced_by":"1.00"})"}, unconfirmed + R"({"reduced_by":"1.00"})"},
      {"a count that is no number", Reply{200, R"({"order_id":"o1","reduced_by":"all"})"},
       unconfirmed + R"({"order_id":"o1","reduced_by":"all"})"},
      // The older endpoint's answer (the order inside an "order" object) is not this one's.
      {"the order as an object", Reply{200, R"({"order":{"order_id":"o1","status":"canceled"},"reduced_by":1})"},
       unconfirmed + R"({"order":{"order_id":"o1","status":"canceled"},"reduced_by":1})"},
      {"reduced by nothing", Reply{200, R"({"order_id":"o1","reduced_by":"0.00"})"},
       R"(exchange error: kalshi cancel refused for order o1: the venue reduced it by nothing (nothing of it rests): )"
       R"({"order_id":"o1","reduced_by":"0.00"})",
       true},
      {"404", Reply{404, R"({"error":{"code":"not_found","message":"order not found"}})"},
       R"(exchange error: kalshi cancel failed (404 Not Found): {"error":{"code":"not_found","message":"order not found"}})",
       true},
      {"500", Reply{500, "boom"}, "exchange error: kalshi cancel failed (500 Internal Server Error): boom"},
  };
  for (const Case& c : cases) {
    Venue v;
    v.fake.route(kOrders, {accepted("o1")});
    v.kalshi->submit_order(limit("KX-A", 0.5, 1));
    v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o1", {c.reply});
    std::string outcome;
    bool not_open = false;
    try {
      v.kalshi->cancel_order("o1");
    } catch (const EngineError& e) {
      outcome = e.what();
      not_open = e.not_open;
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(not_open, c.not_open) << c.name;
    // A confirmed cancel, or an answer saying the venue holds no open order of the id,
    // takes the order out of the connector's list; every other answer leaves it there.
    EXPECT_EQ(v.kalshi->tracked_ids("KX-A"), c.outcome.empty() || c.not_open ? std::vector<std::string>{}
                                                                              : std::vector<std::string>{"o1"})
        << c.name;
  }
}

// cancel_all reaches every order the venue lists resting for the account, page after page,
// besides those the connector tracks; an order the venue answers "not open" is not_open.
TEST(KalshiConnector, CancelAllReachesEveryRestingOrderOfTheAccount) {
  Venue v;
  v.fake.route(kOrders, {accepted("o1"), accepted("o2")});
  v.kalshi->submit_order(limit("KX-A", 0.5, 1));
  v.kalshi->submit_order(limit("KX-B", 0.5, 1));
  // x1 and x2: orders no row of this engine names (placed before a power cut, or by
  // another process); o2 filled or canceled at the venue, no longer listed.
  v.fake.route(kListing, {resting({"x1", "o1"}, "c 2"), resting({"x2", "x1"})});
  for (const char* id : {"x1", "x2", "o1"})
    v.fake.route(std::string("DELETE /trade-api/v2/portfolio/events/orders/") + id, {canceled(id)});
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o2", {Reply{404, "not found"}});
  CancelAllReport r = v.kalshi->cancel_all_report();
  EXPECT_EQ(r.count, 3u);
  // The tracked orders first (canceled at once, beside the listing), then the listed rest.
  EXPECT_EQ(*r.canceled, (std::vector<std::string>{"o1", "x1", "x2"}));
  EXPECT_EQ(r.not_open, std::vector<std::string>{"o2"});
  EXPECT_TRUE(r.left_open.empty());
  EXPECT_TRUE(r.whole);
  EXPECT_TRUE(v.kalshi->all_tracked_ids().empty());
  const auto reqs = v.fake.requests();
  std::vector<std::string> listings;
  for (const auto& q : reqs)
    if (q.method == "GET") {
      listings.push_back(q.target);
      EXPECT_TRUE(signed_over(q, "GET", "/trade-api/v2/portfolio/orders"));
    }
  EXPECT_EQ(listings, (std::vector<std::string>{"/trade-api/v2/portfolio/orders?status=resting&limit=1000&subaccount=0",
                                                "/trade-api/v2/portfolio/orders?status=resting&limit=1000&cursor=c+2&subaccount=0"}));
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/events/orders/x1"), 1u);  // listed twice, canceled once
}

// A listing the connector could not read to its end: what it named and what the connector
// tracks are canceled all the same, but the cancel-all is not whole. A tracked order whose
// cancel failed stays open, even where a complete listing does not name it (a listing
// may lag behind an order just placed): only the venue's own answer ends it.
TEST(KalshiConnector, CancelAllOfAListingCutShort) {
  std::vector<Reply> past_bound;
  for (int i = 1; i <= kalshi::kOrderPages; ++i) past_bound.push_back(resting({}, "c" + std::to_string(i)));
  struct Case {
    const char* name;
    std::vector<Reply> pages;
    bool whole;
    std::vector<std::string> canceled, left_open, not_open;
  };
  const Case cases[] = {
      {"complete", {resting({"x1"}, "c2"), resting({})}, false, {"o1", "x1"}, {"o2"}, {}},
      {"page 2 refused", {resting({"x1"}, "c2"), Reply{503, "busy"}}, false, {"o1", "x1"}, {"o2"}, {}},
      {"page 2 not JSON", {resting({"x1"}, "c2"), Reply{200, "<html>busy</html>"}}, false, {"o1", "x1"}, {"o2"}, {}},
      {"no orders list", {Reply{200, R"({"cursor":""})"}}, false, {"o1"}, {"o2"}, {}},
      {"A -> A", {resting({"x1"}, "A"), resting({}, "A")}, false, {"o1", "x1"}, {"o2"}, {}},
      {"past the bound", past_bound, false, {"o1"}, {"o2"}, {}},
      {"an id no venue gives", {resting({"x1", std::string(300, 'z')})}, false, {"o1", "x1"}, {"o2"}, {}},
  };
  for (const Case& c : cases) {
    Venue v;
    v.fake.route(kOrders, {accepted("o1"), accepted("o2")});
    v.kalshi->submit_order(limit("KX-A", 0.5, 1));
    v.kalshi->submit_order(limit("KX-A", 0.5, 2));
    v.fake.route(kListing, c.pages);
    v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/x1", {canceled("x1")});
    v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o1", {canceled("o1")});
    v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o2", {Reply{502, "bad gateway"}});
    CancelAllReport r = v.kalshi->cancel_all_report();
    EXPECT_EQ(r.whole, c.whole) << c.name;
    EXPECT_EQ(*r.canceled, c.canceled) << c.name;
    EXPECT_EQ(r.left_open, c.left_open) << c.name;
    EXPECT_EQ(r.not_open, c.not_open) << c.name;
    // What stays open at the venue stays tracked: the next cancel-all asks for it again.
    EXPECT_EQ(v.kalshi->all_tracked_ids(), c.left_open) << c.name;
  }
}

// cancel_market: the market's resting orders as listed, and those tracked in it.
TEST(KalshiConnector, CancelMarketReachesTheMarketsRestingOrders) {
  Venue v;
  v.fake.route(kOrders, {accepted("o1"), accepted("o2")});
  v.kalshi->submit_order(limit("KX-A", 0.5, 1));
  v.kalshi->submit_order(limit("KX-B", 0.5, 1));
  v.fake.route(kListing, {resting({"x1"})});
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/x1", {canceled("x1")});
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o1", {Reply{404, "not found"}});
  CancelAllReport r = v.kalshi->cancel_for_market_report("KX-A");
  EXPECT_EQ(*r.canceled, std::vector<std::string>{"x1"});
  EXPECT_EQ(r.not_open, std::vector<std::string>{"o1"});
  EXPECT_TRUE(r.whole);
  EXPECT_EQ(v.kalshi->all_tracked_ids(), std::vector<std::string>{"o2"});  // the other market's order stays
  EXPECT_EQ(v.fake.count(kListing), 1u);
  for (const auto& q : v.fake.requests())
    if (q.method == "GET") {
      EXPECT_EQ(q.target, "/trade-api/v2/portfolio/orders?ticker=KX-A&status=resting&limit=1000&subaccount=0");
    }
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/events/orders/o2"), 0u);
}

// An order whose answer never came is sought by its client id, which the venue may echo
// in another letter case or within braces.
TEST(KalshiConnector, ClientIdsAreComparedAsTheVenueEchoesThem) {
  const std::string ours = "3f2a9c4e-1b7d-4e8a-9c0f-5d6e7f8a9b0c";
  struct Case {
    const char* name;
    std::string echoed;
    bool found;
  };
  const Case cases[] = {
      {"as sent", ours, true},
      {"upper case", "3F2A9C4E-1B7D-4E8A-9C0F-5D6E7F8A9B0C", true},
      {"in braces", "{" + ours + "}", true},
      {"upper case in braces", "{3F2A9C4E-1B7D-4E8A-9C0F-5D6E7F8A9B0C}", true},
      {"another UUID", "3f2a9c4e-1b7d-4e8a-9c0f-5d6e7f8a9b0d", false},
      {"without hyphens", "3f2a9c4e1b7d4e8a9c0f5d6e7f8a9b0c", false},
      {"one brace", "{" + ours, false},
  };
  for (const Case& c : cases) {
    Venue v;
    nlohmann::json page = {{"orders", {{{"order_id", "ord-9"}, {"client_order_id", c.echoed}, {"status", "resting"}}}},
                           {"cursor", ""}};
    v.fake.route(kListing, {Reply{200, page.dump()}});
    v.fake.route("GET /trade-api/v2/historical/orders", {Reply{200, R"({"orders":[],"cursor":""})"}});
    v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/ord-9", {canceled("ord-9")});
    Order o;
    o.id = ours;
    o.market_id = "KX-A";
    EXPECT_EQ(v.kalshi->cancel_unanswered(o), c.found ? UnansweredCancel::Canceled : UnansweredCancel::NotOpen)
        << c.name;
    EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/events/orders/ord-9"), c.found ? 1u : 0u) << c.name;
  }
}

// A 409 (the client id is used already, maybe by this very order) neither places nor
// refuses: the order's outcome is unknown.
TEST(KalshiConnector, AConflictOverTheClientIdLeavesTheOutcomeUnknown) {
  Venue v;
  v.fake.route(kOrders, {Reply{409, R"({"error":{"code":"order_already_exists","message":"duplicate client_order_id"}})"}});
  OrderRequest r = limit("KX-A", 0.5, 1);
  r.client_id = "3f2a9c4e-1b7d-4e8a-9c0f-5d6e7f8a9b0c";
  try {
    v.kalshi->submit_order(r);
    ADD_FAILURE() << "a 409 placed the order";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "exchange error: kalshi order outcome unknown (409 Conflict): "
                           R"({"error":{"code":"order_already_exists","message":"duplicate client_order_id"}})");
    EXPECT_TRUE(e.outcome_unknown);
  }
  EXPECT_TRUE(v.kalshi->all_tracked_ids().empty());
}

namespace {
Reply positions_page(const std::string& rows, const std::string& cursor = "") {
  return Reply{200, R"({"market_positions":[)" + rows + R"(],"event_positions":[],"cursor":")" + cursor + R"("})"};
}
}  // namespace

// A market listed twice (across pages, or on one) is one position where both rows hold the
// same signed size, as its first row lists it; where they differ the listing is refused.
TEST(KalshiConnector, AMarketListedTwiceIsOnePositionOnlyWhereBothRowsAgree) {
  const std::string first = R"({"ticker":"KX-A","position":5,"market_exposure":250},
                               {"ticker":"KX-B","position":2,"market_exposure":80})";
  struct Case {
    const char* name;
    std::string page2;
    std::string error;
  };
  const Case cases[] = {
      {"the same size again", R"({"ticker":"KX-A","position_fp":"5.00","market_exposure_dollars":"3.00"},
                                 {"ticker":"KX-B","position":2,"market_exposure":80})", ""},
      {"another size", R"({"ticker":"KX-A","position":-3,"market_exposure":120})",
       "exchange error: kalshi: position fetch failed on page 2: the listing names market KX-A twice, holding 5 and -3"},
      {"flat", R"({"ticker":"KX-B","position":0,"market_exposure":0})",
       "exchange error: kalshi: position fetch failed on page 2: the listing names market KX-B twice, holding 2 and 0"},
      {"twice on one page", R"({"ticker":"KX-C","position":1},{"ticker":"KX-C","position":2})",
       "exchange error: kalshi: position fetch failed on page 2: the listing names market KX-C twice, holding 1 and 2"},
  };
  for (const Case& c : cases) {
    Venue v;
    v.fake.route(kPositions, {positions_page(first, "c2"), positions_page(c.page2)});
    if (!c.error.empty()) {
      EXPECT_EQ(exchange_error_text([&] { v.kalshi->fetch_positions(); }), c.error) << c.name;
      continue;
    }
    auto ps = v.kalshi->fetch_positions();
    ASSERT_EQ(ps.size(), 2u);
    // By hand: KX-A Yes 5 at its first row's 2.50 / 5; KX-B Yes 2 at 0.80 / 2.
    EXPECT_EQ(ps[0].market_id, "KX-A");
    EXPECT_EQ(ps[0].size, 5.0);
    EXPECT_DOUBLE_EQ(ps[0].avg_entry_price, 0.5);
    EXPECT_EQ(ps[1].market_id, "KX-B");
    EXPECT_EQ(ps[1].size, 2.0);
    EXPECT_DOUBLE_EQ(ps[1].avg_entry_price, 0.4);
  }
}

// A contract costs 0 to 1 dollar: a listing naming an entry price outside that is refused
// whole, its error quoting the ticker as an excerpt.
TEST(KalshiConnector, EntryPricesOutsideZeroToOneAreRefused) {
  const std::string prefix = "exchange error: kalshi listed an implausible position for market ";
  const std::string long_ticker(3'000'000, 'T');
  struct Case {
    const char* name;
    std::string rows;
    std::string outcome;  // "" when the listing is taken
  };
  const Case cases[] = {
      {"1000", R"({"ticker":"KX-B","position":1,"market_exposure":50},
                  {"ticker":"KX-A","position_fp":"5.00","market_exposure_dollars":"5000.0000"})",
       prefix + "KX-A: entry price is outside 0 to 1"},
      {"1e300", R"({"ticker":"KX-A","position_fp":"1e-300","market_exposure_dollars":"1.0000"})",
       prefix + "KX-A: entry price is outside 0 to 1"},
      {"below 0", R"({"ticker":"KX-A","position":-2,"market_exposure":-80})", prefix + "KX-A: entry price is outside 0 to 1"},
      {"a dollar", R"({"ticker":"KX-A","position":5,"market_exposure_dollars":"5.0000"})", ""},
      {"a long ticker", R"({"ticker":")" + long_ticker + R"(","position":1,"market_exposure":1000000})",
       prefix + std::string(500, 'T') + "...[3000000 bytes]: entry price is outside 0 to 1"},
  };
  for (const Case& c : cases) {
    Venue v;
    v.fake.route(kPositions, {positions_page(c.rows)});
    std::string outcome;
    try {
      v.kalshi->fetch_positions();
    } catch (const EngineError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// An immediate-or-cancel (or fill-or-kill) order the venue answers with nothing of it
// resting and not filled whole was canceled as it was taken: it leaves the tracker, and
// the next fill poll hands its end over after the fills it had.
TEST(KalshiConnector, AnOrderAnsweredCanceledOnArrivalEndsWithTheNextPoll) {
  Venue v;
  v.fake.route(kOrders, {Reply{201, R"({"order_id":"ioc-1","fill_count":"1.00","remaining_count":"0.00","ts_ms":1})"},
                         Reply{201, R"({"order_id":"gtc-1","fill_count":"0.00","remaining_count":"2.00","ts_ms":1})"}});
  v.fake.route(kFills, {Reply{200, R"({"cursor":"","fills":[{"fill_id":"f1","order_id":"ioc-1","ticker":"KX-A",
                                     "count":1,"yes_price_dollars":"0.5000","created_time":"2024-01-01T00:00:00Z"}]})"}});
  OrderRequest ioc = limit("KX-A", 0.5, 3);
  ioc.time_in_force = TimeInForce::FAK;
  EXPECT_EQ(v.kalshi->submit_order(ioc), "ioc-1");
  EXPECT_EQ(v.kalshi->submit_order(limit("KX-A", 0.4, 2)), "gtc-1");
  EXPECT_EQ(v.kalshi->all_tracked_ids(), std::vector<std::string>{"gtc-1"});
  FillPollReport r = v.kalshi->poll_fills_report();
  ASSERT_EQ(r.fills.size(), 1u);
  EXPECT_EQ(r.fills[0].order_id, "ioc-1");
  ASSERT_EQ(r.ended.size(), 1u);
  EXPECT_EQ(r.ended[0].order_id, "ioc-1");
  EXPECT_EQ(r.ended[0].reason, "canceled at the venue");
  EXPECT_EQ(r.ended[0].filled, std::optional<double>(1.0));  // the answer's fill_count
  EXPECT_TRUE(v.kalshi->poll_fills_report().ended.empty());  // handed over once
}

// What the venue's answers state of an order's fills reaches the engine beside them: the
// order's answer its fill_count, a cancel's answer what it reduced the order by, the market's
// order listing the fill count of an order sought by its id.
TEST(KalshiConnector, AnswersStateWhatAnOrderFilled) {
  Venue v;
  v.fake.route(kOrders, {Reply{201, R"({"order_id":"o1","fill_count":"3.00","remaining_count":"7.00","ts_ms":1})"},
                         Reply{201, R"({"order_id":"o2","ts_ms":1})"}});
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o1",
               {Reply{200, R"({"order_id":"o1","client_order_id":"","reduced_by":"7.00","ts_ms":1})"}});
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/o2", {Reply{404, "{}"}});
  const PlacedOrder first = v.kalshi->submit_order_report(limit("KX-A", 0.5, 10));
  EXPECT_EQ(first.order_id, "o1");
  EXPECT_EQ(first.filled, std::optional<double>(3.0));
  const PlacedOrder second = v.kalshi->submit_order_report(limit("KX-A", 0.5, 10));
  EXPECT_EQ(second.order_id, "o2");
  EXPECT_EQ(second.filled, std::nullopt);  // the answer gives no count
  EXPECT_EQ(v.kalshi->cancel_order_report("o1").reduced, std::optional<double>(7.0));
  EXPECT_THROW(v.kalshi->cancel_order_report("o2"), EngineError);
  // The market's listing, sought by the order's id (not a client id).
  v.fake.route(kListing, {Reply{200, R"({"cursor":"","orders":[
      {"order_id":"o9","client_order_id":"o1","ticker":"KX-A","status":"canceled","fill_count_fp":"9.00"},
      {"order_id":"o1","client_order_id":"c1","ticker":"KX-A","status":"canceled","fill_count_fp":"3.00"}]})"}});
  Order o;
  o.id = "o1";
  o.market_id = "KX-A";
  o.size = 10.0;
  o.created_at = 1704067200.0;
  EXPECT_EQ(v.kalshi->lookup_filled(o), std::optional<double>(3.0));
  o.id = "o7";
  // Neither the listing nor the archive of orders ended before the venue's cutoff names it.
  v.fake.route("GET /trade-api/v2/historical/orders", {Reply{200, R"({"cursor":"","orders":[]})"}});
  EXPECT_EQ(v.kalshi->lookup_filled(o), std::nullopt);  // the venue lists no such order
}

// An order whose answer never came is looked up by its client id in its market's order
// listing (resting and ended orders alike), page after page, then in the venue's archive
// of orders that ended before its historical cutoff; found resting, it is the connector's
// own from then on: its cancel goes to its market, its fills keep its side.
TEST(KalshiConnector, AnOrderWhoseAnswerNeverCameIsLookedUpByItsClientId) {
  const std::string ours = "3f2a9c4e-1b7d-4e8a-9c0f-5d6e7f8a9b0c";
  const std::string archive = "GET /trade-api/v2/historical/orders";
  auto row = [&](const std::string& id, const std::string& client_id, const std::string& status) {
    return nlohmann::json{{"order_id", id},          {"client_order_id", client_id}, {"ticker", "KX-A"},
                          {"status", status},        {"fill_count_fp", "2.00"},      {"remaining_count_fp", "1.00"}};
  };
  auto page = [](std::vector<nlohmann::json> rows, const std::string& cursor) {
    return Reply{200, nlohmann::json{{"orders", rows}, {"cursor", cursor}}.dump()};
  };
  auto of = [&](const std::string& id, int subaccount, const std::string& status = "resting") {
    nlohmann::json r = row(id, ours, status);
    r["subaccount_number"] = subaccount;
    return r;
  };
  nlohmann::json unplaced = row("k-9", ours, "resting");
  unplaced["subaccount_number"] = "primary";
  const Reply none = page({}, "");
  struct Case {
    const char* name;
    std::vector<Reply> pages;
    std::vector<Reply> archived;  // asked only when the current listing does not name it
    std::optional<std::string> order_id;
    bool open = false;
    double filled = 0.0;
    std::string reason;
    std::string error;  // the look-up throws this (a prefix of it)
  };
  const Case cases[] = {
      {"resting", {page({row("x1", "other", "resting"), row("k-7", ours, "resting")}, "")}, {}, "k-7", true, 2.0},
      {"on page 2", {page({row("x1", "other", "canceled")}, "c2"), page({row("k-7", ours, "resting")}, "")}, {},
       "k-7", true, 2.0},
      {"filled", {page({row("k-7", ours, "executed")}, "")}, {}, "k-7", false, 2.0, "filled"},
      {"canceled", {page({row("k-7", ours, "canceled")}, "")}, {}, "k-7", false, 2.0, "canceled at the venue"},
      {"never placed", {page({row("x1", "other", "resting")}, "c2"), none}, {none}, std::nullopt},
      {"archived filled", {none}, {page({row("x1", "other", "executed")}, "h2"), page({row("k-7", ours, "executed")}, "")},
       "k-7", false, 2.0, "filled"},
      {"archived canceled", {none}, {page({row("k-7", ours, "canceled")}, "")}, "k-7", false, 2.0,
       "canceled at the venue"},
      // An order of another subaccount is not this one, whatever client id it names; one
      // whose subaccount cannot be read may be.
      {"of another subaccount", {page({of("k-3", 3)}, "")}, {page({of("k-4", 2, "executed")}, "")}, std::nullopt},
      {"of the primary subaccount", {page({of("k-3", 3), of("k-7", 0)}, "")}, {}, "k-7", true, 2.0},
      {"of a subaccount it cannot read", {page({unplaced}, "")}, {}, std::nullopt, false, 0.0, "",
       "exchange error: kalshi: order listing names 1 orders of no subaccount it can read"},
      {"in no state it knows", {page({row("k-7", ours, "pending")}, "")}, {}, std::nullopt, false, 0.0, "",
       "exchange error: kalshi: order listing names the order of client id " + ours + " in no state it knows: pending"},
      {"a listing refused", {Reply{503, "busy"}}, {}, std::nullopt, false, 0.0, "",
       "exchange error: kalshi: order listing failed (503 Service Unavailable): busy"},
      {"the archive refused", {none}, {Reply{503, "busy"}}, std::nullopt, false, 0.0, "",
       "exchange error: kalshi: archived order listing failed (503 Service Unavailable): busy"},
      {"the archive unreadable", {none}, {Reply{200, "<html>busy</html>"}}, std::nullopt, false, 0.0, "",
       "exchange error: kalshi: order listing unreadable: "},
      {"an archive page named twice", {none}, {page({}, "A"), page({}, "A")}, std::nullopt, false, 0.0, "",
       "exchange error: kalshi: archived order listing names a page it gave already"},
      {"an id no venue gives", {page({row(std::string(300, 'z'), "other", "resting")}, "")}, {}, std::nullopt, false,
       0.0, "", "exchange error: kalshi: order listing names 1 orders by ids longer than"},
      {"a page named twice", {page({}, "A"), page({}, "A")}, {}, std::nullopt, false, 0.0, "",
       "exchange error: kalshi: order listing names a page it gave already"},
  };
  for (const Case& c : cases) {
    Venue v;
    v.fake.route(kListing, c.pages);
    if (!c.archived.empty()) v.fake.route(archive, c.archived);
    Order o;
    o.id = ours;
    o.market_id = "KX-A";
    o.side = Side::No;
    o.order_side = OrderSide::Buy;
    o.created_at = 1765800000.75;  // the listing is read from an hour before: 1765796400
    std::string error;
    UnansweredLookup found;
    try {
      found = v.kalshi->lookup_unanswered(o);
    } catch (const EngineError& e) {
      error = e.what();
    }
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    EXPECT_EQ(v.fake.count(archive), c.archived.empty() ? 0u : std::max<std::size_t>(1u, c.archived.size()))
        << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(found.order_id, c.order_id) << c.name;
      EXPECT_EQ(found.open, c.open) << c.name;
      EXPECT_EQ(found.filled, c.filled) << c.name;
      EXPECT_EQ(found.reason, c.reason) << c.name;
    }
    for (const auto& q : v.fake.requests()) {
      // The primary subaccount's orders, in the market, from an hour before the order on.
      const bool archived = q.target.rfind("/trade-api/v2/historical/", 0) == 0;
      const std::string path = archived ? "/trade-api/v2/historical/orders" : "/trade-api/v2/portfolio/orders";
      std::string query = q.target.substr(path.size());
      if (const auto cursor = query.find("&cursor="); cursor != std::string::npos)
        query.erase(cursor, query.find('&', cursor + 1) - cursor);
      EXPECT_EQ(query, "?ticker=KX-A&min_ts=1765796400&limit=1000&subaccount=0") << c.name;
      EXPECT_TRUE(signed_over(q, "GET", path)) << c.name;
    }
  }
  EXPECT_TRUE(Venue().kalshi->looks_up_unanswered());

  // Found resting: its cancel is routed to its market, and a fill of it is booked as the
  // order was placed (a NO buy), whatever the record states.
  Venue v;
  v.fake.route(kListing, {page({row("k-7", ours, "resting")}, "")});
  Order o;
  o.id = ours;
  o.market_id = "KX-A";
  o.side = Side::No;
  o.order_side = OrderSide::Buy;
  o.size = 5.0;
  ASSERT_EQ(v.kalshi->lookup_unanswered(o).order_id, std::optional<std::string>("k-7"));
  EXPECT_EQ(v.kalshi->tracked_ids("KX-A"), std::vector<std::string>{"k-7"});
  EXPECT_EQ(v.kalshi->tracked_remaining("k-7"), 3.0);  // 5 less the 2 it filled
  v.fake.route(kFills, {Reply{200, R"({"cursor":"","fills":[{"fill_id":"f1","order_id":"k-7","ticker":"KX-A",
      "outcome_side":"yes","book_side":"bid","count_fp":"1.00","yes_price_dollars":"0.6000","no_price_dollars":"0.4000",
      "created_time":"2024-01-01T00:00:00Z"}]})"}});
  const std::vector<Fill> fills = v.kalshi->poll_fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].side, Side::No);
  EXPECT_EQ(fills[0].order_side, OrderSide::Buy);
  EXPECT_EQ(fills[0].price, 0.4);
  v.fake.route("DELETE /trade-api/v2/portfolio/events/orders/k-7", {canceled("k-7")});
  v.kalshi->cancel_order("k-7");
  EXPECT_EQ(v.fake.requests().back().target, "/trade-api/v2/portfolio/events/orders/k-7?subaccount=0&market_ticker=KX-A");
}
