// The live connector frame through the probe venue, against a local fake: what the
// Python tests cannot reach (poisoned locks, worker threads, concurrency).
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "log_capture.h"
#include "net/fake_http.h"
#include "exchanges/live/probe_venue.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"

using namespace vt::live;
using namespace vt::net;
using vt::test_support::FakeHttp;
using vt::test_support::Reply;

namespace {

vt::OrderRequest order(const std::string& market, double size) {
  vt::OrderRequest r;
  r.market_id = market;
  r.size = size;
  r.price = 0.5;
  return r;
}

struct Fixture {
  FakeHttp fake;
  std::shared_ptr<Runtime> rt = Runtime::create(2);
  ProbeVenue venue{kKalshiVenue, fake.url(""), Secret("key-123"), rt};
};

std::string fills_json(std::vector<std::tuple<std::string, std::string, double>> fills) {
  std::string out = "[";
  for (auto& [fid, oid, size] : fills) {
    if (out.size() > 1) out += ",";
    out += "{\"fill_id\":\"" + fid + "\",\"order_id\":\"" + oid + "\",\"market\":\"M\",\"price\":0.5,\"size\":" +
           std::to_string(size) + "}";
  }
  return out + "]";
}

}  // namespace

TEST(LiveFrame, PoisonedTrackerIsSkippedButOperationsStillSucceed) {
  Fixture f;
  f.fake.route("POST /orders", {Reply{200, "{\"id\":\"a\"}"}, Reply{200, "{\"id\":\"b\"}"}});
  f.fake.route("DELETE /orders/a", {Reply{200, ""}});
  f.fake.route("GET /fills", {Reply{200, fills_json({{"f1", "a", 1.0}})}});
  EXPECT_EQ(f.venue.submit_order(order("M", 1.0)), "a");
  f.venue.poison_for_test(LiveConnector::LockId::OpenOrders);
  EXPECT_EQ(f.venue.submit_order(order("M", 1.0)), "b");  // not tracked, still returned
  EXPECT_EQ(f.venue.all_tracked_ids(), (std::vector<std::string>{"a"}));
  auto fills = f.venue.poll_fills();  // fills still reach the caller; untracking is skipped
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(f.venue.all_tracked_ids(), (std::vector<std::string>{"a"}));
  EXPECT_NO_THROW(f.venue.cancel_order("a"));
  EXPECT_EQ(f.venue.all_tracked_ids(), (std::vector<std::string>{"a"}));
  // The per-market cancel still reads the ids (the mark is ignored there) and sends.
  EXPECT_EQ(f.venue.cancel_for_market("M"), 1u);
  EXPECT_EQ(f.fake.count("DELETE /orders/a"), 2u);
  EXPECT_EQ(f.venue.all_tracked_ids(), (std::vector<std::string>{"a"}));
}

TEST(LiveFrame, PoisonedFillBufferDropsFillsWithAnError) {
  Fixture f;
  f.fake.route("POST /orders", {Reply{200, "{\"id\":\"a\"}"}});
  f.fake.route("GET /fills", {Reply{200, fills_json({{"f1", "a", 2.0}})}});
  f.venue.submit_order(order("M", 2.0));
  f.venue.poison_for_test(LiveConnector::LockId::FillBuffer);
  vt::test_support::capture_log();
  EXPECT_TRUE(f.venue.poll_fills().empty());
  std::string out = vt::test_support::captured_log();
  EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("kalshi: fills lock poisoned"), std::string::npos) << out;
  // The tracker was brought up to date all the same; the fill's key is spent.
  EXPECT_TRUE(f.venue.all_tracked_ids().empty());
  EXPECT_TRUE(f.venue.poll_fills().empty());
}

TEST(LiveFrame, PoisonedCounterAndDeduplicatorAreUsedAnyway) {
  Fixture f;
  f.fake.route("GET /fills", {Reply{200, "[{\"order_id\":\"x\",\"size\":1},{\"order_id\":\"y\",\"size\":1}]"}});
  f.venue.poison_for_test(LiveConnector::LockId::FillCounter);
  f.venue.poison_for_test(LiveConnector::LockId::FillDedup);
  auto fills = f.venue.poll_fills();
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].fill_id, "kalshi_fill_1");
  EXPECT_EQ(fills[1].fill_id, "kalshi_fill_2");
}

TEST(LiveFrame, RefusedOnARuntimeWorkerBeforeAnythingIsSent) {
  Fixture f;
  f.fake.route("POST /orders", {Reply{200, "{\"id\":\"a\"}"}});
  std::promise<std::string> p;
  f.rt->post([&] {
    try {
      f.venue.submit_order(order("M", 1.0));
      p.set_value("sent");
    } catch (const vt::EngineError& e) {
      p.set_value(e.what());
    }
  });
  EXPECT_EQ(p.get_future().get(),
            "exchange error: kalshi: a connector operation cannot block on a runtime worker thread");
  EXPECT_TRUE(f.fake.requests().empty());
}

TEST(LiveFrame, ConcurrentPollsReturnEachFillOnce) {
  Fixture f;
  std::vector<Reply> answers;
  for (int i = 0; i < 40; ++i) {
    std::vector<std::tuple<std::string, std::string, double>> batch;
    for (int k = 0; k < 5; ++k) batch.emplace_back("f" + std::to_string(i * 5 + k), "o", 1.0);
    // Every answer repeats the previous batch: the de-duplicator drops the repeats.
    if (i > 0)
      for (int k = 0; k < 5; ++k) batch.emplace_back("f" + std::to_string((i - 1) * 5 + k), "o", 1.0);
    answers.push_back(Reply{200, fills_json(batch)});
  }
  answers.push_back(Reply{200, "[]"});
  f.fake.route("GET /fills", answers);
  std::vector<std::future<std::vector<vt::Fill>>> polls;
  for (int t = 0; t < 8; ++t)
    polls.push_back(std::async(std::launch::async, [&] {
      std::vector<vt::Fill> got;
      for (int i = 0; i < 6; ++i) {
        auto part = f.venue.poll_fills();
        got.insert(got.end(), part.begin(), part.end());
      }
      return got;
    }));
  std::multiset<std::string> seen;
  for (auto& p : polls)
    for (auto& fill : p.get()) seen.insert(fill.fill_id);
  std::set<std::string> unique(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), unique.size());
  EXPECT_EQ(unique.size(), 200u);
}

// Whatever order a venue's listing gives, a poll hands its fills over oldest first: by
// the venue's time, fills of one time in the order listed, and one whose time is no
// plausible fill time (booked at its receive time) after the others.
TEST(LiveFrame, APollsFillsComeOldestFirstAndInTheListedOrderWithinATime) {
  const double t = 1700000000.0;
  struct Case {
    std::vector<std::pair<std::string, double>> listed;  // fill id, venue time
    std::vector<std::string> polled;
  };
  const Case cases[] = {
      {{{"a", t}, {"b", t + 1}, {"c", t + 2}}, {"a", "b", "c"}},
      {{{"c", t + 2}, {"b", t + 1}, {"a", t}}, {"a", "b", "c"}},
      {{{"x", t + 1}, {"y", t}, {"z", t + 1}, {"w", t}}, {"y", "w", "x", "z"}},
      {{{"p", 0.0}, {"q", t}, {"r", t - 1}}, {"r", "q", "p"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string listing = "[";
    for (const auto& [id, time] : c.listed)
      listing += (listing.size() > 1 ? "," : "") + std::string("{\"fill_id\":\"") + id +
                 "\",\"order_id\":\"o\",\"market\":\"M\",\"price\":0.5,\"size\":1,\"timestamp\":" +
                 std::to_string(time) + "}";
    f.fake.route("GET /fills", {Reply{200, listing + "]"}});
    std::vector<std::string> polled;
    for (const vt::Fill& fill : f.venue.poll_fills()) polled.push_back(fill.fill_id);
    EXPECT_EQ(polled, c.polled) << listing;
  }
}

TEST(LiveFrame, CancelAllVariants) {
  Fixture f;
  f.fake.route("POST /orders", {Reply{200, "{\"id\":\"a\"}"}, Reply{200, "{\"id\":\"b\"}"}, Reply{200, "{\"id\":\"c\"}"}});
  f.fake.route("DELETE /orders", {Reply{503, "down"}, Reply{200, "{\"canceled\":[\"a\"],\"not_canceled\":[\"c\"]}"}});
  for (auto m : {"M1", "M1", "M2"}) f.venue.submit_order(order(m, 1.0));
  try {
    f.venue.cancel_all();
    ADD_FAILURE();
  } catch (const vt::EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "exchange error: kalshi cancel all failed (503 Service Unavailable): down");
  }
  EXPECT_EQ(f.venue.all_tracked_ids().size(), 3u);
  EXPECT_EQ(f.venue.cancel_all(), 1u);
  EXPECT_EQ(f.venue.all_tracked_ids(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(f.venue.tracked_ids("M2"), (std::vector<std::string>{"c"}));
}

TEST(LiveFrame, SubmitTracksTheOrdersSize) {
  Fixture f;
  f.fake.route("POST /orders", {Reply{200, "{\"id\":\"a\"}"}});
  f.venue.submit_order(order("M", 7.5));
  EXPECT_EQ(f.venue.tracked_remaining("a"), 7.5);
  EXPECT_EQ(f.venue.name(), std::string("kalshi"));
  auto reqs = f.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["x-api-key"], "key-123");
}

TEST(LiveFrame, BaseUrlsForCredentials) {
  auto rt = Runtime::create(1);
  EXPECT_THROW(ProbeVenue(kKalshiVenue, std::string("http://api.example.com"), Secret("k"), rt), vt::EngineError);
  EXPECT_NO_THROW(ProbeVenue(kKalshiVenue, std::string("http://127.0.0.1:9"), Secret("k"), rt));
  EXPECT_EQ(credential_base_url(std::nullopt, "https://api.example.com/x", "api_url"), "https://api.example.com/x");
}

// Only a definite refusal is one: the final answer of a submission that does not say
// whether the venue placed the order (a 5xx of the venue or of a gateway before it, a 429
// once the retries are spent) leaves its outcome unknown; any other status refuses it.
TEST(LiveFrame, OnlyADefiniteRefusalRefusesAnOrder) {
  vt::test_support::WaitScale fast(0.001);
  struct Case {
    std::vector<Reply> replies;
    bool unknown;
    const char* text;
    size_t attempts;
  };
  const Case cases[] = {
      {{Reply{500, "oops"}}, true, "kalshi order outcome unknown (500 Internal Server Error): oops", 1},
      {{Reply{502, "gw"}}, true, "kalshi order outcome unknown (502 Bad Gateway): gw", 1},
      {{Reply{503, "busy"}}, true, "kalshi order outcome unknown (503 Service Unavailable): busy", 1},
      {{Reply{504, ""}}, true, "kalshi order outcome unknown (504 Gateway Timeout): ", 1},
      {{Reply{599, "odd"}}, true, "kalshi order outcome unknown (599 <unknown status code>): odd", 1},
      {{Reply{429, "slow"}}, true, "kalshi order outcome unknown (429 Too Many Requests): slow", 5},
      {{Reply{400, "bad"}}, false, "kalshi order rejected (400 Bad Request): bad", 1},
      {{Reply{401, "who"}}, false, "kalshi order rejected (401 Unauthorized): who", 1},
      {{Reply{404, "no"}}, false, "kalshi order rejected (404 Not Found): no", 1},
      {{Reply{422, "qty"}}, false, "kalshi order rejected (422 Unprocessable Entity): qty", 1},
      {{Reply{302, ""}}, false, "kalshi order rejected (302 Found): ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    f.fake.route("POST /orders", c.replies);
    try {
      f.venue.submit_order(order("M", 1.0));
      ADD_FAILURE() << "the order was accepted";
    } catch (const vt::EngineError& e) {
      EXPECT_EQ(e.payload(), c.text);
      EXPECT_EQ(e.outcome_unknown, c.unknown);
    }
    EXPECT_EQ(f.fake.count("POST /orders"), c.attempts);
    EXPECT_TRUE(f.venue.all_tracked_ids().empty());
  }
}

// A venue that retries its 5xx (Polymarket re-posts the order): once an attempt was
// answered 5xx the venue may hold the order, so a submission that ends on a later attempt
// without a definite refusal (here: the runtime shut down during the wait after a 429)
// leaves its outcome unknown.
TEST(LiveFrame, AnOrderOnceAnswered5xxStaysUnknownWhateverEndsItsRetries) {
  FakeHttp fake;
  auto rt = Runtime::create(2);
  ProbeVenue venue{kPolymarketVenue, fake.url(""), Secret("key-123"), rt};
  fake.route("POST /orders", {Reply{503, "busy"}, Reply{429, "slow"}});
  std::thread stopper([&] {
    while (fake.count("POST /orders") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rt->shutdown();
  });
  try {
    venue.submit_order(order("M", 1.0));
    ADD_FAILURE() << "the order was accepted";
  } catch (const vt::EngineError& e) {
    EXPECT_TRUE(e.outcome_unknown) << e.what();
  }
  stopper.join();
  EXPECT_EQ(fake.count("POST /orders"), 2u);
}

namespace {
// A venue whose request for a later attempt cannot be made (its signing fails).
class FailingRetryVenue : public ProbeVenue {
 public:
  using ProbeVenue::ProbeVenue;

 protected:
  std::string submit_order_async(const vt::OrderRequest& req) override {
    OrderAnswer a = send_order(req.market_id, [&](int attempt) {
      if (attempt > 1) throw vt::EngineError::exchange("polymarket: signing failed");
      vt::net::HttpRequest r;
      r.method = "POST";
      r.url = url("/orders");
      r.body = "{}";
      return r;
    });
    return settle_placement(a, {});
  }
};
}  // namespace

// After a 5xx the venue may hold the order: a later attempt that fails before it is sent
// leaves its outcome unknown too.
TEST(LiveFrame, AFailureOfTheVenuesOwnAfterA5xxLeavesTheOutcomeUnknown) {
  vt::test_support::WaitScale fast(0.001);
  for (int status : {503, 429}) {
    SCOPED_TRACE(status);
    FakeHttp fake;
    auto rt = Runtime::create(2);
    FailingRetryVenue venue{kPolymarketVenue, fake.url(""), Secret("key-123"), rt};
    fake.route("POST /orders", {Reply{status, "busy"}});
    try {
      venue.submit_order(order("M", 1.0));
      ADD_FAILURE() << "the order was accepted";
    } catch (const vt::EngineError& e) {
      EXPECT_EQ(e.payload(), "polymarket: signing failed");
      EXPECT_EQ(e.outcome_unknown, status == 503);  // a 429 took nothing
    }
    EXPECT_EQ(fake.count("POST /orders"), 1u);
  }
}

// Every answer to an order reads one of three ways: placed (an id), refused (an answer that
// says so), or of unknown outcome (anything else, a 2xx that cannot be read included). Once
// an attempt was answered 5xx (Polymarket re-posts the order then), nothing short of an id
// refuses the order, whatever a later attempt meets.
TEST(LiveFrame, EveryPlacementAnswerIsPlacedRefusedOrUnknown) {
  vt::test_support::WaitScale fast(0.001);
  struct Case {
    const VenueTable* venue;
    std::vector<Reply> replies;
    const char* result;  // "id:..." placed, else the error's text
    bool unknown;
  };
  const Case cases[] = {
      {&kKalshiVenue, {Reply{201, R"({"id":"o-1"})"}}, "id:o-1", false},
      {&kKalshiVenue, {Reply{200, R"({"refused":"no funds"})"}}, "kalshi: order refused: no funds", false},
      {&kKalshiVenue, {Reply{200, "<html>"}}, "kalshi order outcome unknown (200 OK): <html>", true},
      {&kKalshiVenue, {Reply{200, "{}"}}, "kalshi order outcome unknown (200 OK): {}", true},
      {&kKalshiVenue, {Reply{201, R"({"id":""})"}}, R"(kalshi order outcome unknown (201 Created): {"id":""})", true},
      {&kKalshiVenue, {Reply{204, ""}}, "kalshi order outcome unknown (204 No Content): ", true},
      {&kPolymarketVenue, {Reply{503, "busy"}, Reply{200, R"({"id":"o-2"})"}}, "id:o-2", false},
      {&kPolymarketVenue, {Reply{503, "busy"}, Reply{400, "not enough balance"}},
       "polymarket order outcome unknown (400 Bad Request): not enough balance", true},
      {&kPolymarketVenue, {Reply{502, "gw"}, Reply{429, "slow"}, Reply{200, R"({"refused":"min size"})"}},
       R"(polymarket order outcome unknown (200 OK): {"refused":"min size"})", true},
      // A 429 says the venue did not take that attempt: a later refusal is one.
      {&kPolymarketVenue, {Reply{429, "slow"}, Reply{400, "invalid order payload"}},
       "polymarket order rejected (400 Bad Request): invalid order payload", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    FakeHttp fake;
    auto rt = Runtime::create(2);
    ProbeVenue venue{*c.venue, fake.url(""), Secret("key-123"), rt};
    fake.route("POST /orders", c.replies);
    std::string result;
    bool unknown = false;
    try {
      result = "id:" + venue.submit_order(order("M", 1.0));
    } catch (const vt::EngineError& e) {
      result = e.payload();
      unknown = e.outcome_unknown;
      EXPECT_EQ(e.engine_kind(), vt::EngineError::Kind::Exchange);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(unknown, c.unknown);
    EXPECT_EQ(fake.count("POST /orders"), c.replies.size());
    // Only a placed order is tracked by the connector (the engine keeps an unknown one).
    EXPECT_EQ(venue.all_tracked_ids().size(), result.rfind("id:", 0) == 0 ? 1u : 0u);
  }
}
