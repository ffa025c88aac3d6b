#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exchanges/alpaca/alpaca.h"
#include "exchanges/ibkr/ibkr.h"
#include "net/runtime.h"
#include "exchanges/robinhood/robinhood.h"
#include "net/fake_http.h"

using vt::test_support::FakeHttp;
using vt::test_support::Reply;

TEST(AlpacaConnector, FillPollAsksForWhatCameAfterTheMark) {
  FakeHttp venue;
  venue.route("GET /v2/account/activities/FILL", {Reply{200, "[]"}});
  auto runtime = vt::net::Runtime::create(2);
  vt::alpaca::AlpacaExchange a("key", "secret", venue.url(), true, runtime, 1700000000.25);
  EXPECT_TRUE(a.poll_fills().empty());
  auto reqs = venue.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // 1700000000.25 is 2023-11-14 22:13:20.25 UTC (datetime.fromtimestamp), colons percent-encoded.
  EXPECT_EQ(reqs[0].target,
            "/v2/account/activities/FILL?direction=asc&page_size=100&after=2023-11-14T22%3A13%3A20.250Z");
  EXPECT_EQ(a.last_fill_time(), 1700000000.25);
}

TEST(AlpacaConnector, NewestFillMovesTheMarkAndAWholeSecondHasNoFraction) {
  FakeHttp venue;
  venue.route("GET /v2/account/activities/FILL",
              {Reply{200, R"([{"activity_type":"fill","id":"f1","symbol":"AAPL","qty":"1","price":"1",
                               "transaction_time":"2023-11-14T22:13:21Z"},
                              {"activity_type":"fill","id":"f0","symbol":"AAPL","qty":"1","price":"1",
                               "transaction_time":"2023-11-14T22:13:20.5Z"}])"}});
  auto runtime = vt::net::Runtime::create(2);
  vt::alpaca::AlpacaExchange a("key", "secret", venue.url(), true, runtime, 1700000000.0);
  EXPECT_EQ(a.poll_fills().size(), 2u);
  EXPECT_EQ(a.last_fill_time(), 1700000001.0);
  EXPECT_TRUE(a.poll_fills().empty());
  auto reqs = venue.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v2/account/activities/FILL?direction=asc&page_size=100&after=2023-11-14T22%3A13%3A20Z");
  // The next sweep reads the minute before the mark again, but never what came before
  // the connector's start-up mark (history).
  EXPECT_EQ(reqs[1].target, reqs[0].target);
}

// A mark resumed from a store is read back from by the overlap of a minute, and a sweep
// moves it to the newest fill time less that minute.
TEST(AlpacaConnector, ResumedMarkIsReadBackFromByTheOverlap) {
  FakeHttp venue;
  venue.route("GET /v2/account/activities/FILL",
              {Reply{200, R"([{"activity_type":"fill","id":"f1","symbol":"AAPL","qty":"1","price":"1",
                               "transaction_time":"2023-11-14T22:13:21Z"}])"}});
  auto runtime = vt::net::Runtime::create(2);
  vt::alpaca::AlpacaExchange a("key", "secret", venue.url(), true, runtime);
  a.resume_fill_history(1700000000.25);
  EXPECT_EQ(a.poll_fills().size(), 1u);
  EXPECT_TRUE(a.poll_fills().empty());
  auto reqs = venue.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target,
            "/v2/account/activities/FILL?direction=asc&page_size=100&after=2023-11-14T22%3A12%3A20.250Z");
  EXPECT_EQ(reqs[1].target, "/v2/account/activities/FILL?direction=asc&page_size=100&after=2023-11-14T22%3A12%3A21Z");
}

namespace {
// A page of `n` fill activities of one instant, ids prefix + number.
std::string activity_page(const std::string& prefix, int n, const std::string& time) {
  std::string out = "[";
  for (int i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + R"({"activity_type":"fill","id":")" + prefix + std::to_string(i) +
           R"(","symbol":"AAPL","qty":"1","price":"1","transaction_time":")" + time + R"("})";
  return out + "]";
}
}  // namespace

// A full page is followed by the next (page_token: its last activity) in the same poll,
// so a run of fills of one instant longer than a page is read whole before the mark
// moves past that instant.
TEST(AlpacaConnector, FullPagesAreFollowedByTheirPageToken) {
  FakeHttp venue;
  venue.route("GET /v2/account/activities/FILL",
              {Reply{200, activity_page("a", 100, "2023-11-14T22:13:21Z")},
               Reply{200, activity_page("b", 3, "2023-11-14T22:13:21Z")}, Reply{200, "[]"}});
  auto runtime = vt::net::Runtime::create(2);
  vt::alpaca::AlpacaExchange a("key", "secret", venue.url(), true, runtime, 1700000000.0);
  EXPECT_EQ(a.poll_fills().size(), 103u);
  EXPECT_EQ(a.last_fill_time(), 1700000001.0);
  auto reqs = venue.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string first = "/v2/account/activities/FILL?direction=asc&page_size=100&after=2023-11-14T22%3A13%3A20Z";
  EXPECT_EQ(reqs[0].target, first);
  EXPECT_EQ(reqs[1].target, first + "&page_token=a99");
}

// A poll cut short after a full page keeps what it read and the mark where it was; the
// next poll goes on from the page token of the last page read, so the rest of that
// instant is neither skipped nor read again.
TEST(AlpacaConnector, PollCutShortGoesOnFromItsPageToken) {
  FakeHttp venue;
  venue.route("GET /v2/account/activities/FILL",
              {Reply{200, activity_page("a", 100, "2023-11-14T22:13:21Z")}, Reply{500, "busy"},
               Reply{200, activity_page("b", 3, "2023-11-14T22:13:21Z")}, Reply{200, "[]"}});
  auto runtime = vt::net::Runtime::create(2);
  vt::alpaca::AlpacaExchange a("key", "secret", venue.url(), true, runtime, 1700000000.0);
  EXPECT_EQ(a.poll_fills().size(), 100u);
  EXPECT_EQ(a.last_fill_time(), 1700000000.0);  // the sweep is not over
  EXPECT_EQ(a.poll_fills().size(), 3u);
  EXPECT_EQ(a.last_fill_time(), 1700000001.0);
  EXPECT_TRUE(a.poll_fills().empty());
  auto reqs = venue.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::string first = "/v2/account/activities/FILL?direction=asc&page_size=100&after=2023-11-14T22%3A13%3A20Z";
  EXPECT_EQ(reqs[0].target, first);
  EXPECT_EQ(reqs[1].target, first + "&page_token=a99");
  EXPECT_EQ(reqs[2].target, first + "&page_token=a99");
  EXPECT_EQ(reqs[3].target, first);  // a new sweep, from the mark less the overlap (not before the start-up mark)
}

TEST(BrokerConnectors, DefaultBases) {
  auto runtime = vt::net::Runtime::create(2);
  // Marked paper and given no base URL, the IBKR connector talks to the paper gateway.
  vt::ibkr::IbkrExchange paper("t", "DU1", std::nullopt, true, runtime);
  vt::ibkr::IbkrExchange live("t", "U1", std::nullopt, false, runtime);
  EXPECT_EQ(paper.base_url(), "https://localhost:5000/v1/api");
  EXPECT_EQ(live.base_url(), "https://api.ibkr.com/v1/api");
  EXPECT_TRUE(paper.paper());
  vt::alpaca::AlpacaExchange ap("k", "s", std::nullopt, true, runtime);
  vt::alpaca::AlpacaExchange al("k", "s", std::nullopt, false, runtime);
  EXPECT_EQ(ap.base_url(), "https://paper-api.alpaca.markets");
  EXPECT_EQ(al.base_url(), "https://api.alpaca.markets");
  vt::robinhood::RobinhoodExchange rh(vt::net::Secret("k"), vt::net::Secret(""), std::nullopt, runtime);
  EXPECT_EQ(rh.base_url(), "https://trading.robinhood.com/api/v1");
  // A given base is kept as it is, a trailing slash included.
  vt::ibkr::IbkrExchange slash("t", "DU1", std::string("http://127.0.0.1:1/v1/api/"), true, runtime);
  EXPECT_EQ(slash.base_url(), "http://127.0.0.1:1/v1/api/");
  EXPECT_STREQ(paper.name(), "ibkr");
  EXPECT_STREQ(ap.name(), "alpaca");
  EXPECT_STREQ(rh.name(), "robinhood");
}
