// The Kalshi connector against a scripted HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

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

using namespace vt;
using vt::test_support::FakeHttp;
using vt::test_support::Recorded;
using vt::test_support::Reply;
using vt::test_support::RsaTestKeys;
using vt::test_support::exchange_error_text;
using vt::test_support::WaitScale;
using vt::test_support::order_request;

namespace {

const std::string kOrders = "POST /trade-api/v2/portfolio/orders";
const std::string kFills = "GET /trade-api/v2/portfolio/fills";
const std::string kPositions = "GET /trade-api/v2/portfolio/positions";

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

Reply accepted(const std::string& id) { return Reply{201, R"({"order":{"order_id":")" + id + R"("}})"}; }

}  // namespace

TEST(KalshiConnector, SubmitSendsSignedBodyAndTracksTheOrder) {
  Venue v;
  v.fake.route(kOrders, {accepted("ord-1")});
  v.fake.route("DELETE /trade-api/v2/portfolio/orders/ord-1", {Reply{200, "{}"}});
  EXPECT_EQ(v.kalshi->submit_order(limit("KX-A", 0.123456, 3.0)), "ord-1");
  auto reqs = v.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"ticker":"KX-A","action":"buy","side":"yes","count":3,"time_in_force":"good_till_canceled","yes_price_dollars":"0.1235"})");
  EXPECT_EQ(reqs[0].headers.at("kalshi-access-key"), "key-1");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_TRUE(signed_over(reqs[0], "POST", "/trade-api/v2/portfolio/orders"));
  // Tracked under its market: the per-market cancel reaches it.
  EXPECT_EQ(v.kalshi->cancel_for_market("KX-A"), 1u);
  EXPECT_TRUE(signed_over(v.fake.requests().back(), "DELETE", "/trade-api/v2/portfolio/orders/ord-1"));
  EXPECT_EQ(v.kalshi->cancel_for_market("KX-A"), 0u);
  EXPECT_EQ(v.fake.requests().size(), 2u);
}

TEST(KalshiConnector, SignedPathIsThePathRequested) {
  // The base URL's own path (a trailing "/" kept) is signed as the request carries it.
  Venue v(std::string("key-1"), RsaTestKeys::shared().pkcs1(), "/proxy/kalshi/");
  v.fake.route("POST /proxy/kalshi//portfolio/orders", {accepted("o9")});
  EXPECT_EQ(v.kalshi->submit_order(limit("KX-A", 0.5, 1)), "o9");
  auto r = v.fake.requests().at(0);
  EXPECT_EQ(r.target, "/proxy/kalshi//portfolio/orders");
  EXPECT_TRUE(signed_over(r, "POST", "/proxy/kalshi//portfolio/orders"));
  EXPECT_FALSE(signed_over(r, "POST", "/trade-api/v2/portfolio/orders"));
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
      EXPECT_TRUE(signed_over(r, "POST", "/trade-api/v2/portfolio/orders"));
      signatures.insert(r.headers.at("kalshi-access-signature"));
    }
    EXPECT_EQ(signatures.size(), 5u);  // signed afresh for every attempt
  }
  {
    Venue v;
    v.fake.route(kOrders, {Reply{429, "a"}, Reply{429, "b"}, Reply{429, "c"}, Reply{429, "d"}, Reply{429, "fifth"}});
    EXPECT_EQ(exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 1)); }),
              "exchange error: kalshi order rejected (429 Too Many Requests): fifth");
    EXPECT_EQ(v.fake.count(kOrders), 5u);
    EXPECT_EQ(v.kalshi->cancel_all(), 0u);  // nothing was tracked
  }
}

TEST(KalshiConnector, OtherRejectionsAreNotRetried) {
  Venue v;
  v.fake.route(kOrders, {Reply{503, "down"}, accepted("never")});
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 1)); }),
            "exchange error: kalshi order rejected (503 Service Unavailable): down");
  v.fake.route(kOrders, {Reply{200, R"({"order":{"order_id":""}})"}});
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 1)); }),
            R"(exchange error: kalshi: response missing order_id: {"order":{"order_id":""}})");
  EXPECT_EQ(v.fake.count(kOrders), 2u);
  // Refused before any request.
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 0.4)); }),
            "exchange error: kalshi trades whole contracts: size 0.4 is not a whole number");
  EXPECT_EQ(v.fake.count(kOrders), 2u);
}

TEST(KalshiConnector, MissingCredentialsFailRequestsAndSkipPolls) {
  Venue v(std::nullopt);
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->submit_order(limit("KX-A", 0.5, 1)); }),
            "exchange error: kalshi: api_key (key_id) required for authenticated requests");
  EXPECT_TRUE(v.kalshi->poll_fills().empty());
  EXPECT_TRUE(v.kalshi->fetch_positions().empty());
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
  v.fake.route("DELETE /trade-api/v2/portfolio/orders/o1", {Reply{500, "busy"}});
  v.fake.route("DELETE /trade-api/v2/portfolio/orders/o2", {Reply{200, ""}});
  v.fake.route("DELETE /trade-api/v2/portfolio/orders/o3", {Reply{200, ""}});
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->cancel_order("o1"); }),
            "exchange error: kalshi cancel failed (500 Internal Server Error): busy");
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->cancel_order("bad id"); }), "exchange error: kalshi: invalid characters in order_id");
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->cancel_order(""); }), "exchange error: kalshi: order_id is empty");
  v.kalshi->cancel_order("o2");
  // o1 (refused) and o3 are still tracked; o2 is not.
  EXPECT_EQ(v.kalshi->cancel_for_market("KX-A"), 1u);
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/orders/o2"), 1u);
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/orders/o1"), 2u);
  // cancel_all: o1 is refused again and, still open at the venue, stays tracked, so a
  // later cancel_all tries it once more.
  EXPECT_EQ(v.kalshi->cancel_all(), 0u);
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/orders/o1"), 3u);
  EXPECT_EQ(v.kalshi->cancel_all(), 0u);
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/orders/o1"), 4u);
  v.fake.route("DELETE /trade-api/v2/portfolio/orders/o1", {Reply{200, ""}});
  EXPECT_EQ(v.kalshi->cancel_all(), 1u);
  EXPECT_EQ(v.kalshi->cancel_all(), 0u);
  EXPECT_EQ(v.fake.count("DELETE /trade-api/v2/portfolio/orders/o1"), 5u);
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
  auto reqs = v.fake.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[2].target, "/trade-api/v2/portfolio/fills");
  EXPECT_EQ(reqs[3].target, "/trade-api/v2/portfolio/fills?cursor=a+b%26c");
  EXPECT_EQ(reqs[4].target, "/trade-api/v2/portfolio/fills?min_ts=1704067150");
  EXPECT_EQ(reqs[5].target, "/trade-api/v2/portfolio/fills?min_ts=1704067150");
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(signed_over(reqs[i], "GET", "/trade-api/v2/portfolio/fills"));
  // Both orders filled: nothing is left to cancel.
  EXPECT_EQ(v.kalshi->cancel_all(), 0u);
  EXPECT_EQ(v.fake.requests().size(), 6u);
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
  auto reqs = v.fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/trade-api/v2/portfolio/fills?min_ts=1704067240");
  EXPECT_EQ(reqs[1].target, "/trade-api/v2/portfolio/fills?min_ts=1704067240&cursor=p2");
  EXPECT_EQ(reqs[2].target, "/trade-api/v2/portfolio/fills?min_ts=1704067240&cursor=p2");
  EXPECT_EQ(reqs[3].target, "/trade-api/v2/portfolio/fills?min_ts=1704067443");  // 00:05:03 less 60 s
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
  EXPECT_EQ(v.fake.requests().at(0).target, "/trade-api/v2/portfolio/positions?count_filter=position&limit=1000");
  EXPECT_TRUE(v.kalshi->fetch_positions().empty());  // no listing at all: nothing to reconcile
  EXPECT_EQ(exchange_error_text([&] { v.kalshi->fetch_positions(); }).rfind("exchange error: kalshi: position parse error: ", 0), 0u);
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
      {"page 2 refused", {position_page("KX-A", "c2"), Reply{503, "busy"}}, prefix + " on page 2: no listing"},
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
  EXPECT_EQ(reqs[1].target, "/trade-api/v2/portfolio/positions?count_filter=position&limit=1000&cursor=c+2%26");
  EXPECT_TRUE(signed_over(reqs[1], "GET", "/trade-api/v2/portfolio/positions"));
}
