// The task frame's request race and partial snapshot writes, and the HTTP client
// it builds for a feed.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/fake_http.h"
#include "feeds/task.h"

using namespace vt::feeds;
using namespace std::chrono_literals;
namespace net = vt::net;
using vt::test_support::FakeHttp;
using vt::test_support::Reply;

namespace {

struct Frame {
  std::shared_ptr<net::Runtime> rt = net::Runtime::create(2);
  std::shared_ptr<SnapshotMap> snapshots = std::make_shared<SnapshotMap>();
  std::shared_ptr<MetricsMap> metrics = std::make_shared<MetricsMap>();
  FeedTask task{"f", 1, rt, snapshots, metrics, nullptr, net::StopSignal::create(*rt)};
};

using vt::test_support::get;

// Runs send_unless_stopped on the runtime and waits for its outcome.
std::optional<net::HttpResult> send(Frame& f, net::HttpClient& client, net::HttpRequest req) {
  auto* task = &f.task;
  auto body = [&]() -> asio::awaitable<std::optional<net::HttpResult>> {
    co_return co_await task->send_unless_stopped(client, req);
  };
  return asio::co_spawn(net::io(*f.rt), body(), asio::use_future).get();
}

}  // namespace

TEST(FeedTaskRequests, AnAnswerComesBackWhileTheFeedRuns) {
  FakeHttp fake;
  fake.route("GET /q", {Reply{200, "{\"price\":1}"}});
  Frame f;
  auto client = f.task.http_client(20s, 5s);
  std::optional<net::HttpResult> r = send(f, *client, get(fake.url("/q")));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error.message;
  EXPECT_EQ(r->response->body, "{\"price\":1}");
  // Failures come back as results too.
  r = send(f, *client, get(fake.url("/missing")));
  ASSERT_TRUE(r.has_value() && r->ok());
  EXPECT_EQ(r->response->status, 404);
}

TEST(FeedTaskRequests, AStopEndsAnOutstandingRequest) {
  FakeHttp fake;
  fake.route("GET /slow", {Reply{200, "late", {}, 60000}});
  Frame f;
  auto client = f.task.http_client(120s, 5s);
  auto outcome = std::async(std::launch::async, [&] { return send(f, *client, get(fake.url("/slow"))); });
  while (fake.count("GET /slow") == 0) std::this_thread::sleep_for(1ms);
  f.task.stop_signal().fire();
  EXPECT_FALSE(outcome.get().has_value());  // the answer, a minute away, is not waited for
}

TEST(FeedTaskRequests, NothingIsSentOnceStopped) {
  FakeHttp fake;
  fake.route("GET /q", {Reply{200, "x"}});
  Frame f;
  auto client = f.task.http_client(20s, 5s);
  f.task.stop_signal().fire();
  EXPECT_FALSE(send(f, *client, get(fake.url("/q"))).has_value());
  EXPECT_EQ(fake.count("GET /q"), 0u);
}

TEST(FeedTaskRequests, UpsertInsertsWholeOrChangesInPlace) {
  Frame f;
  vt::FeedSnapshot fresh;
  fresh.price = 2.0;
  fresh.volume_24h = 9.0;
  auto change = [](vt::FeedSnapshot& s) { s.price = 3.0; };
  f.task.upsert_snapshot("f:A", fresh, change);  // no entry: inserted whole
  EXPECT_EQ(read_entry(*f.snapshots, "f:A").value().price, 2.0);
  EXPECT_EQ(read_entry(*f.snapshots, "f:A").value().volume_24h, 9.0);
  f.task.upsert_snapshot("f:A", fresh, change);  // an entry: only the change
  EXPECT_EQ(read_entry(*f.snapshots, "f:A").value().price, 3.0);
  EXPECT_EQ(read_entry(*f.snapshots, "f:A").value().volume_24h, 9.0);
  // An instrument's entry that holds the start's zeros (made by start_feed) takes its
  // first value whole too.
  replace_entry(*f.snapshots, "f:B", {vt::FeedSnapshot{}, 1});
  f.task.upsert_snapshot("f:B", fresh, change);
  EXPECT_EQ(read_entry(*f.snapshots, "f:B").value().price, 2.0);
  EXPECT_EQ(read_entry(*f.snapshots, "f:B").value().volume_24h, 9.0);
  // An entry of a later start of the feed is left alone.
  replace_entry(*f.snapshots, "f", {vt::FeedSnapshot{}, 2});
  f.task.upsert_snapshot("f", fresh, change);
  EXPECT_EQ(read_entry(*f.snapshots, "f").value().price, 0.0);
}

TEST(FeedTaskRequests, AClientWithoutItsUserAgentKeepsItsLimits) {
  FakeHttp fake;
  fake.route("GET /ua", {Reply{200, "ok"}});
  fake.route("GET /big", {Reply{200, std::string(100, 'x')}});
  Frame f;
  // A user agent with a line break could add headers of its own: the client is
  // built without it, and keeps its time-outs and its cap on the body.
  auto client = f.task.http_client(15s, 5s, "agent/1.0\r\nX-Injected: 1", 50);
  EXPECT_EQ(client->options().user_agent, "");
  EXPECT_EQ(client->options().timeout, 15s);
  EXPECT_EQ(client->options().connect_timeout, 5s);
  EXPECT_EQ(client->options().max_body, 50u);
  auto r = send(f, *client, get(fake.url("/ua")));
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(fake.requests().back().headers.count("x-injected"), 0u);
  r = send(f, *client, get(fake.url("/big")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error.kind, net::HttpError::Kind::TooLarge);

  auto good = f.task.http_client(15s, 5s, "agent/1.0\t(tabs are fine)");
  EXPECT_EQ(good->options().user_agent, "agent/1.0\t(tabs are fine)");
}
