#include <gtest/gtest.h>

#include <set>
#include <string>

#include "net/fake_http.h"
#include "net/http.h"
#include "net/runtime.h"
#include "exchanges/live/fill_pages.h"
#include "exchanges/polymarket/api.h"
#include "exchanges/polymarket/auth.h"
#include "exchanges/polymarket/exchange.h"
#include "exchanges/polymarket/sides.h"
#include "trading/engine_error.h"

using vt::EngineError;
using vt::PolymarketApi;
using vt::PolymarketWallet;
using vt::test_support::FakeHttp;
using vt::test_support::Reply;

namespace {

const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const char* kSigner = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";  // checksummed, as eth-account writes it
const char* kSecret = "c2VjcmV0LWJ5dGVzLWZvci10ZXN0cw==";  // base64 of "secret-bytes-for-tests"

struct Book : vt::PolymarketFillBook {
  std::set<std::string> reported;
  vt::PolymarketSideRecords sides;
  bool already_reported(const std::string& k) override { return reported.count(k) > 0; }
  void remember(const std::string& k) override { reported.insert(k); }
  bool own_order(std::string_view id) override { return sides.own_order(id); }
  bool own_account(std::string_view, std::string_view) override { return false; }
  std::optional<vt::Side> order_side(std::string_view id) override { return sides.order_side(id); }
  std::optional<vt::Side> token_side(std::string_view id) override { return sides.token_side(id); }
};

struct Fixture {
  FakeHttp fake;
  std::shared_ptr<vt::net::Runtime> rt = vt::net::Runtime::create(2);
  std::unique_ptr<vt::net::HttpClient> client = std::make_unique<vt::net::HttpClient>(rt);
  std::unique_ptr<PolymarketWallet> wallet;
  std::unique_ptr<PolymarketApi> api;

  explicit Fixture(std::optional<std::string> key = std::string(kKey), std::optional<std::string> funder = std::nullopt,
                   std::string secret = kSecret) {
    wallet = std::make_unique<PolymarketWallet>(PolymarketWallet::create(key, funder, 0));
    api = std::make_unique<PolymarketApi>("api-key", secret, "pass", *wallet,
                                          fake.url(), fake.url("/data"), *client);
  }
  ~Fixture() {
    api.reset();
    client.reset();
    rt->shutdown();
  }
};

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
    return "";
  } catch (const EngineError& e) {
    return e.what();
  }
}

// The level-2 signature a request should carry, recomputed from its own timestamp.
std::string expected_signature(const vt::test_support::Recorded& r, const std::string& method,
                               const std::string& path) {
  auto key = vt::polymarket_decode_secret(kSecret);
  return vt::polymarket_hmac_signature(
      *key, vt::polymarket_signed_message(r.headers.at("poly_timestamp"), method, path, r.body));
}

// The requests of a look-up test: `n` public queries (unsigned) of `path`, the first
// for token 11 and the last for token 22.
void expect_public_lookups(const FakeHttp& fake, const std::string& path, size_t n) {
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), n);
  for (const auto& r : reqs) EXPECT_EQ(r.headers.count("poly_signature"), 0u) << r.target;
  EXPECT_EQ(reqs.front().target, path + "?token_id=11");
  EXPECT_EQ(reqs.back().target, path + "?token_id=22");
}

// A trade of the account's taker order 0xo.
std::string trade(const std::string& id, double t, const std::string& asset = "A") {
  return R"({"id":")" + id + R"(","match_time":)" + std::to_string(t) + R"(,"asset_id":")" + asset +
         R"(","taker_order_id":"0xo","price":0.5,"size":2,"outcome":"Yes"})";
}
// The id of the fill of 0xo in trade `id`.
std::string fill_of(const std::string& id) { return id + ":0xo"; }

}  // namespace

TEST(PolymarketApiCancel, SignedDeleteAndItsAnswers) {
  Fixture f;
  f.fake.route("DELETE /order", {Reply{200, R"({"canceled":["o-1"],"not_canceled":{}})"},
                                 Reply{200, R"({"canceled":[],"not_canceled":{"o-2":"order already matched"}})"},
                                 Reply{404, std::string(600, 'n')}, Reply{0, "", {}, 0, true}});
  f.api->cancel_order("o-1");
  auto reqs = f.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"orderID":"o-1"})");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].headers.at("poly_api_key"), "api-key");
  EXPECT_EQ(reqs[0].headers.at("poly_passphrase"), "pass");
  EXPECT_EQ(reqs[0].headers.at("poly_address"), kSigner);
  EXPECT_EQ(reqs[0].headers.at("poly_signature"), expected_signature(reqs[0], "DELETE", "/order"));

  // A 200 that names the order not canceled is a refusal, with the venue's reason.
  EXPECT_EQ(error_of([&] { f.api->cancel_order("o-2"); }),
            "exchange error: polymarket cancel refused for order o-2: order already matched");
  EXPECT_EQ(error_of([&] { f.api->cancel_order("o-3"); }),
            "exchange error: polymarket cancel rejected (404 Not Found): " + std::string(500, 'n') + "...[600 bytes]");
  EXPECT_EQ(error_of([&] { f.api->cancel_order("o-4"); }).rfind("exchange error: polymarket cancel failed for order o-4: ", 0),
            0u);
}

// An order the venue no longer holds open (filled, canceled) is told apart from one whose
// cancel it refused while the order may still rest there.
TEST(PolymarketApiCancel, AnOrderNoLongerOpenIsSaidSo) {
  Fixture f;
  f.fake.route("DELETE /order",
               {Reply{200, R"({"canceled":[],"not_canceled":{"o-1":"order can't be found - already canceled or matched"}})"},
                Reply{200, R"({"canceled":[],"not_canceled":{"o-2":"cancel in progress, try again"}})"},
                Reply{200, R"({"not_canceled":{}})"}, Reply{200, R"({"canceled":1})"}});
  struct Case {
    const char* id;
    bool not_open;
    const char* text;
  };
  const Case cases[] = {
      {"o-1", true, "polymarket cancel refused for order o-1: order can't be found - already canceled or matched"},
      {"o-2", false, "polymarket cancel refused for order o-2: cancel in progress, try again"},
      // Answers that name no order: the cancel is not confirmed, and nothing says the order is gone.
      {"o-3", false, "polymarket cancel refused for order o-3: the answer names no order canceled: {\"not_canceled\":{}}"},
      {"o-4", false, "polymarket cancel refused for order o-4: the answer names no order canceled: {\"canceled\":1}"},
  };
  for (const Case& c : cases) {
    try {
      f.api->cancel_order(c.id);
      ADD_FAILURE() << c.id << ": no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.payload(), c.text);
      EXPECT_EQ(e.not_open, c.not_open) << c.id;
    }
  }
}

TEST(PolymarketApiCancel, CancelAllCounts) {
  Fixture f;
  f.fake.route("DELETE /cancel-all", {Reply{200, R"({"canceled":3,"not_canceled":{}})"}, Reply{200, ""},
                                      Reply{200, R"({"canceled":["a","b"]})"}, Reply{503, "busy"}});
  EXPECT_EQ(f.api->cancel_all().count, 3u);
  EXPECT_FALSE(f.api->cancel_all().readable);
  EXPECT_EQ(f.api->cancel_all().canceled, (std::optional<std::vector<std::string>>{{"a", "b"}}));
  EXPECT_EQ(error_of([&] { f.api->cancel_all(); }),
            "exchange error: polymarket cancel-all failed (503 Service Unavailable): busy");
  auto reqs = f.fake.requests();
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].headers.at("poly_signature"), expected_signature(reqs[0], "DELETE", "/cancel-all"));
}

TEST(PolymarketApiFills, PagesUntilTheEndCursorThenAsksFromTheOverlap) {
  Fixture f;
  f.fake.route("GET /data/trades",
               {Reply{200, "{\"data\":[" + trade("t1", 100.5) + "],\"next_cursor\":\"Mg==\"}"},
                Reply{200, "{\"data\":[" + trade("t2", 90) + "],\"next_cursor\":\"LTE=\"}"},
                Reply{200, "{\"data\":[" + trade("t1", 100.5) + "," + trade("late", 70) + "],\"next_cursor\":\"\"}"}});
  Book book;
  auto fills = f.api->poll_fills(book);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(f.api->last_fill_timestamp(), 100.5);
  auto second = f.api->poll_fills(book);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].fill_id, fill_of("late"));
  auto reqs = f.fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/data/trades?next_cursor=MA%3D%3D");
  EXPECT_EQ(reqs[1].target, "/data/trades?next_cursor=Mg%3D%3D");
  EXPECT_EQ(reqs[2].target, "/data/trades?next_cursor=MA%3D%3D&after=39");
  for (const auto& r : reqs) EXPECT_EQ(r.headers.at("poly_signature"), expected_signature(r, "GET", "/data/trades"));
}

TEST(PolymarketApiFills, PageCapAndEarlyEnds) {
  {
    // A listing that goes on and on: 50 pages a poll.
    Fixture f;
    std::vector<Reply> pages;
    for (int i = 1; i <= 60; ++i)
      pages.push_back(Reply{200, "{\"data\":[],\"next_cursor\":\"more" + std::to_string(i) + "\"}"});
    f.fake.route("GET /data/trades", pages);
    Book book;
    EXPECT_TRUE(f.api->poll_fills(book).empty());
    EXPECT_EQ(f.fake.requests().size(), 50u);
  }
  {
    // A server error on page 3 returns pages 1 and 2 and leaves the mark, so the next
    // poll asks for the same period again and reports nothing twice.
    Fixture f;
    f.fake.route("GET /data/trades",
                 {Reply{200, "{\"data\":[" + trade("a", 10) + "],\"next_cursor\":\"p2\"}"},
                  Reply{200, "{\"data\":[" + trade("b", 20) + "],\"next_cursor\":\"p3\"}"}, Reply{500, "oops"},
                  Reply{200, "[" + trade("a", 10) + "," + trade("b", 20) + "]"}});
    Book book;
    EXPECT_EQ(f.api->poll_fills(book).size(), 2u);
    EXPECT_EQ(f.api->last_fill_timestamp(), 0.0);
    EXPECT_TRUE(f.api->poll_fills(book).empty());
    EXPECT_EQ(f.fake.requests().back().target, "/data/trades?next_cursor=MA%3D%3D");
    EXPECT_EQ(f.api->last_fill_timestamp(), 20.0);
  }
  {
    Fixture f;
    f.fake.route("GET /data/trades", {Reply{200, "not json"}, Reply{200, R"({"next_cursor":"x"})"}});
    Book book;
    EXPECT_TRUE(f.api->poll_fills(book).empty());
    EXPECT_TRUE(f.api->poll_fills(book).empty());
    EXPECT_EQ(f.fake.requests().size(), 2u);
  }
}

// Pages come newest first: a sweep cut by the page cap is read on from its cursor by
// the next poll, with the same mark, and only then does the mark move.
TEST(PolymarketApiFills, SweepCutByTheCapGoesOnFromItsCursor) {
  Fixture f;
  std::vector<Reply> pages;
  for (int i = 1; i <= 51; ++i)
    pages.push_back(Reply{200, "{\"data\":[" + trade("t" + std::to_string(i), 1000 - i) + "],\"next_cursor\":\"" +
                                   (i == 51 ? std::string("LTE=") : "c" + std::to_string(i + 1)) + "\"}"});
  pages.push_back(Reply{200, R"({"data":[],"next_cursor":"LTE="})"});
  f.fake.route("GET /data/trades", pages);
  Book book;
  EXPECT_EQ(f.api->poll_fills(book).size(), 50u);
  EXPECT_EQ(f.api->last_fill_timestamp(), 0.0);
  auto rest = f.api->poll_fills(book);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].fill_id, fill_of("t51"));
  EXPECT_EQ(f.api->last_fill_timestamp(), 999.0);
  EXPECT_TRUE(f.api->poll_fills(book).empty());
  auto reqs = f.fake.requests();
  ASSERT_EQ(reqs.size(), 52u);
  EXPECT_EQ(reqs[49].target, "/data/trades?next_cursor=c50");
  EXPECT_EQ(reqs[50].target, "/data/trades?next_cursor=c51");
  EXPECT_EQ(reqs[51].target, "/data/trades?next_cursor=MA%3D%3D&after=938");
}

// A page holding more trades than one poll takes: the poll stops inside it, keeps its
// cursor and mark, and the next poll reads it again from its start, the de-duplicator
// dropping what the first took; only the poll that reads the last page moves the mark.
TEST(PolymarketApiFills, APollCutInsideAPageReadsItAgainNextTime) {
  Fixture f;
  auto page = [](int first, int count, int t, const std::string& next) {
    std::string body = "{\"data\":[";
    for (int i = 0; i < count; ++i) body += (i ? "," : "") + trade("t" + std::to_string(first + i), t);
    return body + "],\"next_cursor\":\"" + next + "\"}";
  };
  const std::string one = page(0, 3000, 900, "c2"), two = page(3000, 3000, 800, "LTE=");
  f.fake.route("GET /data/trades", {Reply{200, one}, Reply{200, two}, Reply{200, two}, Reply{200, "[]"}});
  Book book;
  auto first = f.api->poll_fills(book);
  ASSERT_EQ(first.size(), vt::live::kFillsPerPoll);
  // The venue lists the newest first: a poll gives them in the order it matched them.
  EXPECT_EQ(first.front().fill_id, fill_of("t4999"));
  EXPECT_EQ(first.back().fill_id, fill_of("t0"));
  EXPECT_EQ(f.api->last_fill_timestamp(), 0.0);
  auto rest = f.api->poll_fills(book);
  ASSERT_EQ(rest.size(), 1000u);
  EXPECT_EQ(rest.front().fill_id, fill_of("t5999"));
  EXPECT_EQ(rest.back().fill_id, fill_of("t5000"));
  EXPECT_EQ(f.api->last_fill_timestamp(), 900.0);
  EXPECT_TRUE(f.api->poll_fills(book).empty());
  auto reqs = f.fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/data/trades?next_cursor=MA%3D%3D");
  EXPECT_EQ(reqs[1].target, "/data/trades?next_cursor=c2");
  EXPECT_EQ(reqs[2].target, "/data/trades?next_cursor=c2");
  EXPECT_EQ(reqs[3].target, "/data/trades?next_cursor=MA%3D%3D&after=839");
}

// A listing whose next cursor names a page the walk read already (A -> A, A -> B -> A, or
// back to the first page) ends the walk there; the next poll starts from the first page,
// under the same mark, and books what is new there.
TEST(PolymarketApiFills, ALoopingCursorEndsTheWalkAndTheNextPollStartsAfresh) {
  const std::vector<std::vector<std::string>> loops = {{"A", "A"}, {"A", "B", "A"}, {"A", "MA=="}};
  for (const auto& loop : loops) {
    SCOPED_TRACE(loop.size());
    Fixture f;
    std::vector<Reply> replies;
    // The first page names loop[0]; each page names the next cursor of the loop.
    replies.push_back(Reply{200, "{\"data\":[" + trade("t0", 100) + "],\"next_cursor\":\"" + loop[0] + "\"}"});
    for (size_t i = 1; i < loop.size(); ++i)
      replies.push_back(Reply{200, "{\"data\":[],\"next_cursor\":\"" + loop[i] + "\"}"});
    // The next poll: a new trade on the first page, and the end of the listing.
    replies.push_back(Reply{200, "{\"data\":[" + trade("new", 101) + "," + trade("t0", 100) + "],\"next_cursor\":\"LTE=\"}"});
    f.fake.route("GET /data/trades", replies);
    Book book;
    auto first = f.api->poll_fills(book);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(f.fake.requests().size(), loop.size());  // no page asked for twice
    EXPECT_EQ(f.api->last_fill_timestamp(), 0.0);     // not read to its end: the mark stays
    auto second = f.api->poll_fills(book);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].fill_id, fill_of("new"));
    EXPECT_EQ(f.fake.requests().back().target, "/data/trades?next_cursor=MA%3D%3D");
    EXPECT_EQ(f.api->last_fill_timestamp(), 101.0);
  }
}

TEST(PolymarketApiFills, BadSecretFailsBeforeAnyRequest) {
  Fixture f(std::string(kKey), std::nullopt, "not+base64");
  Book book;
  EXPECT_EQ(error_of([&] { f.api->poll_fills(book); }),
            "exchange error: polymarket: invalid api_secret (not valid base64 or URL-safe base64)");
  EXPECT_TRUE(f.fake.requests().empty());
}

TEST(PolymarketApiAccount, Positions) {
  {
    // No wallet, no listing: refused before any request, never an empty (flat) listing.
    Fixture f(std::nullopt);
    EXPECT_EQ(error_of([&] { f.api->fetch_positions(); }),
              "exchange error: polymarket: no wallet address: the account's positions cannot be listed");
    EXPECT_TRUE(f.fake.requests().empty());
  }
  Fixture f(std::nullopt, std::string("0x1234567890abcdef1234567890abcdef12345678"));
  f.fake.route("GET /data/positions", {Reply{200, R"([{"asset":"77","size":3,"outcome":"No","avgPrice":0.4}])"},
                                       Reply{200, "[]"}, Reply{500, "down"}, Reply{200, "{bad"}});
  auto ps = f.api->fetch_positions();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].market_id, "77");
  EXPECT_EQ(ps[0].side, vt::Side::No);
  auto reqs = f.fake.requests();
  EXPECT_EQ(reqs[0].target,
            "/data/positions?user=0x1234567890abcdef1234567890abcdef12345678&sizeThreshold=0&limit=500&offset=0");
  EXPECT_EQ(reqs[0].headers.count("poly_api_key"), 0u);  // the data API is not authenticated
  EXPECT_EQ(error_of([&] { f.api->fetch_positions(); }),
            "exchange error: polymarket: position fetch failed (500 Internal Server Error): down");
  EXPECT_EQ(error_of([&] { f.api->fetch_positions(); }).rfind("exchange error: polymarket: position parse error: ", 0),
            0u);
}

// A contract costs 0 to 1 dollar: a listing naming a position bought above that (or below
// 0) is none the account can hold, and is refused whole.
TEST(PolymarketApi, AnEntryPriceOutsideZeroToOneRefusesTheListing) {
  for (const char* avg : {"1.5", "1000", "-0.2", "1e300"}) {
    Fixture f(std::nullopt, std::string("0x1234567890abcdef1234567890abcdef12345678"));
    f.fake.route("GET /data/positions",
                 {Reply{200, std::string(R"([{"asset":"77","size":3,"outcome":"No","avgPrice":0.4},)") +
                                 R"({"asset":"78","size":2,"outcome":"Yes","avgPrice":)" + avg + "}]"},
                  Reply{200, "[]"}});
    EXPECT_EQ(error_of([&] { f.api->fetch_positions(); }),
              "exchange error: polymarket listed an implausible position for market 78: entry price is outside 0 to 1")
        << avg;
  }
}

// A page of `n` positions on tokens first, first + 1, ...
std::string position_page(int first, int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i)
    body += (i ? "," : "") + std::string(R"({"asset":")") + std::to_string(first + i) + R"(","size":1,"outcome":"Yes"})";
  return body + "]";
}

// The listing is read page after page (500 asked a page, each page from where the last one
// ended) to its first empty page; a listing cut by a failure, or running past the page bound,
// is refused whole.
TEST(PolymarketApiAccount, PositionsAreReadToTheirEndOrRefused) {
  const std::string funder = "0x1234567890abcdef1234567890abcdef12345678";
  {
    Fixture f(std::nullopt, funder);
    // A position that moved to the next page while the pages were read is listed once.
    f.fake.route("GET /data/positions",
                 {Reply{200, position_page(0, 500)}, Reply{200, position_page(499, 3)}, Reply{200, "[]"}});
    auto ps = f.api->fetch_positions();
    EXPECT_EQ(ps.size(), 502u);
    EXPECT_EQ(ps.back().market_id, "501");
    auto reqs = f.fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].target, "/data/positions?user=" + funder + "&sizeThreshold=0&limit=500&offset=500");
    EXPECT_EQ(reqs[2].target, "/data/positions?user=" + funder + "&sizeThreshold=0&limit=500&offset=503");
  }
  {
    // A venue that holds its pages to fewer than asked: a short page does not end the listing.
    Fixture f(std::nullopt, funder);
    f.fake.route("GET /data/positions",
                 {Reply{200, position_page(0, 100)}, Reply{200, position_page(100, 100)}, Reply{200, "[]"}});
    EXPECT_EQ(f.api->fetch_positions().size(), 200u);
    auto reqs = f.fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].target, "/data/positions?user=" + funder + "&sizeThreshold=0&limit=500&offset=200");
  }
  const std::pair<Reply, std::string> cuts[] = {
      {Reply{503, "busy"}, "exchange error: polymarket: position fetch failed on page 2 (503 Service Unavailable): busy"},
      {Reply{200, R"({"error":"offset too large"})"},
       R"(exchange error: polymarket: position fetch failed on page 2: no position list: {"error":"offset too large"})"},
      {Reply{200, "[{"}, "exchange error: polymarket: position parse error: "},
  };
  for (const auto& [reply, error] : cuts) {
    Fixture f(std::nullopt, funder);
    f.fake.route("GET /data/positions", {Reply{200, position_page(0, 500)}, reply});
    EXPECT_EQ(error_of([&] { f.api->fetch_positions(); }).rfind(error, 0), 0u) << error;
  }
  {
    // The venue lists full pages without end (it ignores the offset): the bound refuses it.
    Fixture f(std::nullopt, funder);
    f.fake.route("GET /data/positions", {Reply{200, position_page(0, 500)}});
    EXPECT_EQ(error_of([&] { f.api->fetch_positions(); }),
              "exchange error: polymarket: position fetch failed: the listing goes on past 20 pages");
    EXPECT_EQ(f.fake.requests().size(), 20u);
  }
}

TEST(PolymarketApiAccount, ScoringAndBalance) {
  Fixture f;
  f.fake.route("GET /order-scoring", {Reply{200, R"({"scoring":true})"}, Reply{200, "{}"}, Reply{502, "gw"}});
  f.fake.route("GET /balance-allowance",
               {Reply{200, R"({"balance":"2500000","allowance":1000000})"}, Reply{401, std::string(2000, 'u')},
                Reply{200, "]"}});
  EXPECT_TRUE(f.api->check_order_scoring("0xab"));
  EXPECT_FALSE(f.api->check_order_scoring("0xab"));
  EXPECT_EQ(error_of([&] { f.api->check_order_scoring("0xab"); }),
            "exchange error: polymarket: order-scoring HTTP 502 Bad Gateway: gw");
  EXPECT_EQ(f.api->balance_allowance(std::string("123")), std::make_pair(2.5, 1.0));
  EXPECT_EQ(error_of([&] { f.api->balance_allowance(std::nullopt); }),
            "exchange error: polymarket: balance-allowance HTTP 401 Unauthorized: " + std::string(500, 'u') +
                "...[2000 bytes]");
  EXPECT_EQ(error_of([&] { f.api->balance_allowance(std::nullopt); })
                .rfind("exchange error: polymarket: balance-allowance JSON parse failed: ", 0),
            0u);
  auto reqs = f.fake.requests();
  EXPECT_EQ(reqs[0].target, "/order-scoring?order_id=0xab");
  EXPECT_EQ(reqs[0].headers.at("poly_signature"), expected_signature(reqs[0], "GET", "/order-scoring"));
  EXPECT_EQ(reqs[3].target, "/balance-allowance?asset_type=CONDITIONAL&signature_type=0&token_id=123");
  EXPECT_EQ(reqs[4].target, "/balance-allowance?asset_type=COLLATERAL&signature_type=0");
  EXPECT_EQ(reqs[4].headers.at("poly_signature"), expected_signature(reqs[4], "GET", "/balance-allowance"));
}

TEST(PolymarketApiSubmit, PreparedOnceSignedPerAttempt) {
  Fixture f;
  vt::OrderRequest r;
  r.market_id = "123";
  r.price = 0.5;
  r.size = 10;
  f.fake.route("GET /tick-size", {Reply{200, R"({"minimum_tick_size":0.01})"}});
  f.fake.route("GET /neg-risk", {Reply{200, R"({"neg_risk":false})"}});
  auto p = f.api->prepare_order(r, f.api->check_order(r), vt::kPolymarketOrderV2);
  auto a = f.api->order_request(p);
  ASSERT_GE(a.headers.size(), 6u);
  EXPECT_EQ(a.headers[0].name, "Content-Type");
  EXPECT_EQ(a.headers[1].name, "POLY_API_KEY");
  EXPECT_EQ(a.headers[5].name, "POLY_ADDRESS");
  EXPECT_EQ(a.body, p.body);
  EXPECT_EQ(a.url, f.fake.url("/order"));
  EXPECT_NE(p.body.find(R"("owner":"api-key")"), std::string::npos);
  vt::net::HttpResponse resp;
  resp.status = 200;
  resp.body = R"({"success":true,"orderID":"0x1"})";
  EXPECT_EQ(f.api->read_order_answer(resp, 4).text, "0x1");
}

TEST(PolymarketApiSubmit, TickSizeAskedOncePerTokenAndNotKeptWhenUnusable) {
  Fixture f;
  f.fake.route("GET /tick-size", {Reply{200, R"({"minimum_tick_size":"0.001"})"}, Reply{500, "down"},
                                  Reply{200, R"({"minimum_tick_size":0.02})"}, Reply{200, R"({"tick":0.1})"},
                                  Reply{200, R"({"minimum_tick_size":0.1})"}});
  EXPECT_STREQ(f.api->tick_size("11").text, "0.001");
  EXPECT_STREQ(f.api->tick_size("11").text, "0.001");  // kept
  EXPECT_EQ(error_of([&] { f.api->tick_size("22"); }),
            "exchange error: polymarket: tick size look-up for token 22 failed (500 Internal Server Error): down");
  EXPECT_EQ(error_of([&] { f.api->tick_size("22"); }),
            "exchange error: polymarket: tick size look-up for token 22 failed: the venue names a tick size of "
            "0.02, not one of 0.1, 0.01, 0.005, 0.0025, 0.001, 0.0001");
  EXPECT_EQ(error_of([&] { f.api->tick_size("22"); }),
            "exchange error: polymarket: tick size look-up for token 22 failed: no minimum_tick_size in the answer");
  EXPECT_STREQ(f.api->tick_size("22").text, "0.1");
  expect_public_lookups(f.fake, "/tick-size", 5);
}

TEST(PolymarketApiSubmit, NegRiskAskedOncePerTokenAndNotKeptWhenUnusable) {
  Fixture f;
  f.fake.route("GET /neg-risk", {Reply{200, R"({"neg_risk":true})"}, Reply{503, "busy"},
                                 Reply{200, R"({"neg_risk":"yes"})"}, Reply{200, R"({"neg_risk":false})"}});
  EXPECT_TRUE(f.api->neg_risk("11"));
  EXPECT_TRUE(f.api->neg_risk("11"));  // kept
  EXPECT_EQ(error_of([&] { f.api->neg_risk("22"); }),
            "exchange error: polymarket: neg-risk look-up for token 22 failed (503 Service Unavailable): busy");
  EXPECT_EQ(error_of([&] { f.api->neg_risk("22"); }),
            "exchange error: polymarket: neg-risk look-up for token 22 failed: no neg_risk in the answer");
  EXPECT_FALSE(f.api->neg_risk("22"));
  EXPECT_FALSE(f.api->neg_risk("22"));  // kept
  expect_public_lookups(f.fake, "/neg-risk", 4);
}

TEST(PolymarketApiSubmit, TheVenuesNegRiskChoosesTheExchange) {
  // The terms carry the venue's flag whatever the request says: neg-risk token "11",
  // plain token "22".
  Fixture f;
  f.fake.route("GET /tick-size", {Reply{200, R"({"minimum_tick_size":0.01})"}});
  f.fake.route("GET /neg-risk", {Reply{200, R"({"neg_risk":true})"}, Reply{200, R"({"neg_risk":false})"}});
  for (const char* token : {"11", "22"}) {
    for (bool asked : {false, true}) {
      vt::OrderRequest r;
      r.market_id = token;
      r.price = 0.5;
      r.size = 10;
      r.neg_risk = asked;
      EXPECT_EQ(f.api->check_order(r).neg_risk, std::string(token) == "11") << token << " " << asked;
    }
  }
  auto reqs = f.fake.requests();
  ASSERT_EQ(reqs.size(), 4u);  // each look-up once per token
  EXPECT_EQ(reqs[1].target, "/neg-risk?token_id=11");
  EXPECT_EQ(reqs[3].target, "/neg-risk?token_id=22");
}

// An order this connector did not sign (sent by an earlier run) is sought by the hash its
// journal row names (signed_key), on the token and outcome of that row; a row that names
// none, or a key that is no order hash, asks the venue nothing.
TEST(PolymarketLookup, AnEarlierRunsOrderIsSoughtByItsJournalledHashOnly) {
  FakeHttp fake;
  auto rt = vt::net::Runtime::create(2);
  {
    vt::PolymarketExchange ex("api-key", kSecret, "pass", std::string(kKey), fake.url(), rt, std::nullopt, 0);
    vt::Order o;
    o.id = "3911e99d-63a4-497b-a762-eea7c17278fe";
    o.market_id = "77";
    EXPECT_TRUE(ex.looks_up_unanswered());
    EXPECT_EQ(error_of([&] { ex.lookup_unanswered(o); }),
              "exchange error: polymarket: no signed order of 3911e99d-63a4-497b-a762-eea7c17278fe is known here "
              "(sent by an earlier run that journalled no hash of it): its hash cannot be sought at the venue");
    const std::string not_hex = "0xzz" + std::string(62, '0');
    for (const std::string& bad : {std::string("0x12"), std::string("../cancel-all"), not_hex}) {
      o.signed_key = bad;
      EXPECT_EQ(error_of([&] { ex.lookup_unanswered(o); }),
                std::string("exchange error: polymarket: no signed order of 3911e99d-63a4-497b-a762-eea7c17278fe is "
                            "known here (the hash journalled with it does not read: ") +
                    bad + "): its hash cannot be sought at the venue");
    }
    EXPECT_TRUE(fake.requests().empty());
    const std::string hash = "0x" + std::string(64, 'a');
    o.signed_key = hash;
    fake.route("GET /data/order/" + hash,
               {Reply{200, R"({"id":")" + hash + R"(","status":"LIVE","size_matched":"0"})"}});
    const vt::UnansweredLookup found = ex.lookup_unanswered(o);
    EXPECT_EQ(found.order_id, hash);
    EXPECT_TRUE(found.open);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].target, "/data/order/" + hash);
  }
  rt->shutdown();
}
