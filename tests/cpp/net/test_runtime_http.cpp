#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "net/concurrent.h"
#include "net/fake_http.h"
#include "net/http.h"
#include "net/runtime_asio.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "util/interrupt.h"

using namespace vt::net;
using vt::test_support::FakeHttp;
using vt::test_support::Reply;
using vt::test_support::WaitScale;
using namespace std::chrono_literals;

namespace {
using vt::test_support::get;

// Runs `fn` on a worker thread of `rt` and hands back what it threw.
std::string throw_on_worker(Runtime& rt, std::function<void()> fn) {
  std::promise<std::string> p;
  rt.post([&] {
    try {
      fn();
      p.set_value("");
    } catch (const std::logic_error& e) {
      p.set_value(e.what());
    }
  });
  return p.get_future().get();
}

// A URL on a port taken, then freed: nothing listens there afterwards.
std::string refused_url() {
  FakeHttp tmp;
  return tmp.url("/x");
}
}  // namespace

// ---------------------------------------------------------------------------
// Runtime

TEST(Runtime, WorkersRunPostedWorkAndRefuseBlockingWaits) {
  auto rt = Runtime::create(2);
  EXPECT_FALSE(rt->on_worker());
  EXPECT_FALSE(on_runtime_worker());
  std::promise<bool> on;
  rt->post([&] { on.set_value(rt->on_worker() && on_runtime_worker()); });
  EXPECT_TRUE(on.get_future().get());

  EXPECT_NE(throw_on_worker(*rt, [&] { rt->sleep_for(1ms); }), "");
  HttpClient client(rt);
  EXPECT_NE(throw_on_worker(*rt, [&] { client.send(get("http://127.0.0.1:1/")); }), "");
  EXPECT_NE(throw_on_worker(*rt, [&] { block_on(*rt, []() -> asio::awaitable<int> { co_return 1; }()); }), "");
  // A worker of one runtime is refused by another runtime too.
  auto other = Runtime::create(1);
  EXPECT_NE(throw_on_worker(*rt, [&] { other->sleep_for(1ms); }), "");
}

TEST(Runtime, EachWorkerRunsALoopOfItsOwnAndWorkStaysOnIt) {
  auto rt = Runtime::create(2);
  EXPECT_EQ(current_loop(*rt), nullptr);  // not a worker
  // Work started off the workers takes the loops in turn: both workers are used.
  std::set<std::thread::id> threads;
  std::set<const asio::io_context*> loops;
  for (int i = 0; i < 4; ++i) {
    asio::io_context& loop = io(*rt);
    EXPECT_TRUE(owns_loop(*rt, loop));
    loops.insert(&loop);
    threads.insert(asio::co_spawn(loop, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }(),
                                  asio::use_future)
                       .get());
  }
  EXPECT_EQ(loops.size(), 2u);
  EXPECT_EQ(threads.size(), 2u);
  // On a worker, new work goes to that worker's own loop: a task's timers, posts and
  // spawned tasks never run on the other thread.
  auto stays = [&]() -> asio::awaitable<bool> {
    const auto me = std::this_thread::get_id();
    asio::io_context* mine = current_loop(*rt);
    bool same = mine != nullptr && &io(*rt) == mine;
    for (int i = 0; i < 20; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
      same = same && std::this_thread::get_id() == me;
      std::promise<std::thread::id> where;
      rt->post([&] { where.set_value(std::this_thread::get_id()); });
      co_await asio::co_spawn(io(*rt), []() -> asio::awaitable<void> { co_return; }(), asio::use_awaitable);
      same = same && where.get_future().get() == me;
    }
    co_return same;
  };
  EXPECT_TRUE(block_on(*rt, stays()));
  auto other = Runtime::create(1);
  EXPECT_FALSE(owns_loop(*other, io(*rt)));
}

TEST(Runtime, ShutdownWakesEverySleeperAndLaterWaitsReturnAtOnce) {
  auto rt = Runtime::create(2);
  EXPECT_TRUE(rt->sleep_for(1ms));
  std::vector<std::future<bool>> sleepers;
  for (int i = 0; i < 3; ++i) sleepers.push_back(std::async(std::launch::async, [&] { return rt->sleep_for(1h); }));
  std::this_thread::sleep_for(20ms);
  rt->shutdown();
  for (auto& f : sleepers) EXPECT_FALSE(f.get());
  EXPECT_TRUE(rt->stopping());
  EXPECT_FALSE(rt->sleep_for(1h));
  int ran = 0;
  EXPECT_EQ(add_shutdown_hook(*rt, [&] { ++ran; }), 0u);  // runs at once once stopped
  EXPECT_EQ(ran, 1);
}

TEST(Runtime, WaitScaleShortensWaits) {
  EXPECT_EQ(scaled(1000ms), 1000ms);
  WaitScale ws(0.001);
  EXPECT_EQ(scaled(8000ms), 8ms);
  EXPECT_EQ(scaled(-5ms), 0ms);
  EXPECT_THROW(set_wait_scale(-1.0), std::invalid_argument);
  auto rt = Runtime::create(1);
  EXPECT_TRUE(rt->sleep_for(3600ms));  // scaled to 3.6 ms
}

TEST(Runtime, ReleasedByItsOwnWorkerDetachesInsteadOfJoining) {
  auto rt = Runtime::create(2);
  std::promise<void> done;
  auto* raw = rt.get();
  raw->post([keep = std::move(rt), &done]() mutable {
    keep.reset();  // the last handle goes on a worker
    done.set_value();
  });
  done.get_future().get();
}

TEST(StopSignal, FireWakesWaitsAndLaterWaitsEndAtOnce) {
  auto rt = Runtime::create(2);
  auto sig = StopSignal::create(*rt);
  EXPECT_TRUE(block_on(*rt, sig->wait_for(1ms)));
  auto waiting = std::async(std::launch::async, [&] { return block_on(*rt, sig->wait_for(1h)); });
  std::this_thread::sleep_for(20ms);
  sig->fire();
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(sig->fired());
  EXPECT_FALSE(block_on(*rt, sig->wait_for(1h)));
  sig->fire();  // any number of times
}

TEST(StopSignal, RuntimeShutdownFiresIt) {
  auto rt = Runtime::create(2);
  auto sig = StopSignal::create(*rt);
  auto waiting = std::async(std::launch::async, [&] { return block_on(*rt, sig->wait_for(1h)); });
  std::this_thread::sleep_for(20ms);
  rt->shutdown();
  EXPECT_FALSE(waiting.get());
}

// ---------------------------------------------------------------------------
// HTTP client against a local fake

TEST(HttpClient, GetAndPostRoundTrip) {
  FakeHttp fake;
  fake.route("GET /a", {Reply{200, "{\"x\":1}", {{"X-Custom", "Yes"}}}});
  fake.route("POST /b", {Reply{201, "made"}});
  auto rt = Runtime::create(2);
  HttpOptions opt;
  opt.user_agent = "vantrel-sdk/0.8.8";
  HttpClient client(rt, opt);

  HttpResult r = client.send(get(fake.url("/a?q=1&r=%20")));
  ASSERT_TRUE(r.ok()) << r.error.message;
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.response->body, "{\"x\":1}");
  ASSERT_NE(r.response->header("x-custom"), nullptr);
  EXPECT_EQ(*r.response->header("x-custom"), "Yes");
  EXPECT_EQ(r.response->header("X-Custom"), nullptr);  // look-ups use lower-case names

  HttpRequest post;
  post.method = "POST";
  post.url = fake.url("/b");
  post.headers = {{"Content-Type", "application/json"}, {"KALSHI-ACCESS-KEY", "k1"}};
  post.body = "{\"a\":2}";
  r = client.send(post);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->status, 201);

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/a?q=1&r=%20");
  EXPECT_EQ(reqs[0].headers["user-agent"], "vantrel-sdk/0.8.8");
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "{\"a\":2}");
  EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[1].headers["kalshi-access-key"], "k1");
  EXPECT_EQ(reqs[1].headers.count("expect"), 0u);
  // One client pools its connection.
  EXPECT_EQ(fake.connections(), 1u);
}

TEST(HttpClient, MethodsWithoutBodies) {
  FakeHttp fake;
  fake.route("DELETE /o/1", {Reply{200, ""}});
  fake.route("PUT /p", {Reply{200, ""}});
  auto rt = Runtime::create(2);
  HttpClient client(rt);
  HttpRequest del = get(fake.url("/o/1"));
  del.method = "DELETE";
  ASSERT_TRUE(client.send(del).ok());
  HttpRequest put = get(fake.url("/p"));
  put.method = "PUT";
  ASSERT_TRUE(client.send(put).ok());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].headers["content-length"], "0");
}

TEST(HttpClient, TransportFailuresByKind) {
  FakeHttp fake;
  fake.route("GET /slow", {Reply{200, "late", {}, 3000}});
  fake.route("GET /big", {Reply{200, std::string(5000, 'x')}});
  fake.route("GET /drop", {Reply{200, "", {}, 0, true}});
  auto rt = Runtime::create(2);
  HttpOptions opt;
  opt.timeout = 300ms;
  opt.max_body = 4096;
  HttpClient client(rt, opt);

  HttpResult r = client.send(get(refused_url()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, HttpError::Kind::Connect) << r.error.message;

  r = client.send(get(fake.url("/slow")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, HttpError::Kind::Timeout) << r.error.message;

  r = client.send(get(fake.url("/big")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, HttpError::Kind::TooLarge) << r.error.message;

  r = client.send(get(fake.url("/drop")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, HttpError::Kind::Connect) << r.error.message;

  r = client.send(get("not a url"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.kind, HttpError::Kind::Shutdown);
}

TEST(HttpClient, RedirectPolicyAndCredentialRequests) {
  FakeHttp fake;
  fake.route("GET /from", {Reply{302, "", {{"Location", "/to"}}}});
  fake.route("GET /to", {Reply{200, "arrived"}});
  auto rt = Runtime::create(2);
  HttpOptions follow;
  follow.follow_redirects = true;
  HttpClient following(rt, follow);
  HttpClient plain(rt);

  HttpResult r = following.send(get(fake.url("/from")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.response->body, "arrived");

  r = plain.send(get(fake.url("/from")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->status, 302);

  HttpRequest signed_req = get(fake.url("/from"));
  signed_req.credentials = true;
  signed_req.headers = {{"Authorization", "Bearer t0ken"}};
  r = following.send(signed_req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->status, 302);  // never followed with credentials
  EXPECT_EQ(fake.count("GET /to"), 1u);
}

TEST(HttpClient, ShutdownAbortsTransfersInFlightAndLaterOnes) {
  FakeHttp fake;
  fake.route("GET /hang", {Reply{200, "never", {}, 5000}});
  auto rt = Runtime::create(2);
  HttpClient client(rt);
  auto pending = std::async(std::launch::async, [&] { return client.send(get(fake.url("/hang"))); });
  while (fake.requests().empty()) std::this_thread::sleep_for(5ms);
  rt->shutdown();
  HttpResult r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, HttpError::Kind::Shutdown);
  r = client.send(get(fake.url("/hang")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, HttpError::Kind::Shutdown);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(HttpClient, ConcurrentCallersAndTasks) {
  FakeHttp fake;
  fake.route("GET /n", {Reply{200, std::string(200000, 'n')}});
  auto rt = Runtime::create(2);
  HttpClient client(rt);
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      HttpResult r = client.send(get(fake.url("/n")));
      return r.ok() && r.response->body.size() == 200000;
    }));
  for (auto& c : calls) EXPECT_TRUE(c.get());

  // The awaitable form, from a task on the runtime.
  auto task = [&]() -> asio::awaitable<size_t> {
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
      HttpResult r = co_await async_send(client, get(fake.url("/n")));
      if (r.ok()) total += r.response->body.size();
    }
    co_return total;
  };
  EXPECT_EQ(block_on(*rt, task()), 600000u);
}

TEST(HttpClient, WritesGoOutAtMostOnceWhenAReusedConnectionDies) {
  // The server reads the second request and closes the connection without an answer.
  for (bool once : {false, true}) {
    FakeHttp fake;
    fake.route("POST /o", {Reply{201, "a"}, Reply{200, "", {}, 0, true}, Reply{201, "c"}});
    fake.route("GET /g", {Reply{200, "g"}, Reply{200, "", {}, 0, true}, Reply{200, "h"}});
    auto rt = Runtime::create(1);
    HttpOptions opt;
    opt.writes_once = once;
    HttpClient client(rt, opt);
    HttpRequest post = get(fake.url("/o"));
    post.method = "POST";
    post.body = "{}";
    ASSERT_TRUE(client.send(post).ok());
    HttpResult r = client.send(post);
    if (once) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error.kind, HttpError::Kind::Connect);
      EXPECT_TRUE(r.error.sent);
      EXPECT_EQ(fake.count("POST /o"), 2u);
    } else {
      // libcurl's own behaviour: the same request again, on a fresh connection.
      ASSERT_TRUE(r.ok()) << r.error.message;
      EXPECT_EQ(r.response->body, "c");
      EXPECT_EQ(fake.count("POST /o"), 3u);
    }
    // A read is sent again either way.
    ASSERT_TRUE(client.send(get(fake.url("/g"))).ok());
    r = client.send(get(fake.url("/g")));
    ASSERT_TRUE(r.ok()) << r.error.message;
    EXPECT_EQ(r.response->body, "h");
  }
}

TEST(HttpClient, FailuresSayWhetherTheRequestWentOut) {
  FakeHttp fake;
  fake.route("GET /slow", {Reply{200, "late", {}, 3000}});
  auto rt = Runtime::create(1);
  HttpOptions opt;
  opt.timeout = 200ms;
  HttpClient client(rt, opt);
  HttpResult r = client.send(get(fake.url("/slow")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, HttpError::Kind::Timeout);
  EXPECT_TRUE(r.error.sent);
  r = client.send(get(refused_url()));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error.sent);
}

TEST(HttpClient, ConcurrentCallersKeepTheirConnectionsAcrossCalls) {
  FakeHttp fake;
  fake.route("GET /n", {Reply{200, "n", {}, 200}, Reply{200, "n", {}, 200}, Reply{200, "n", {}, 200},
                        Reply{200, "n", {}, 200}, Reply{200, "n"}});
  auto rt = Runtime::create(2);
  HttpClient client(rt);
  auto round = [&](int per_thread) {
    std::vector<std::future<int>> calls;
    for (int i = 0; i < 4; ++i)
      calls.push_back(std::async(std::launch::async, [&] {
        int ok = 0;
        for (int k = 0; k < per_thread; ++k) ok += client.send(get(fake.url("/n"))).ok();
        return ok;
      }));
    int ok = 0;
    for (auto& c : calls) ok += c.get();
    return ok;
  };
  EXPECT_EQ(round(1), 4);  // four callers at once (answers held back): four connections
  EXPECT_EQ(fake.connections(), 4u);
  EXPECT_EQ(round(50), 200);
  EXPECT_EQ(fake.connections(), 4u);
}

TEST(HttpClient, StopperAbortsTransfersInFlightAndLaterOnes) {
  FakeHttp fake;
  fake.route("GET /hang", {Reply{200, "never", {}, 5000}});
  auto rt = Runtime::create(2);
  auto client = std::make_unique<HttpClient>(rt);
  std::function<void()> stop = client->stopper("stopped for the test");
  auto blocking = std::async(std::launch::async, [&] { return client->send(get(fake.url("/hang"))); });
  auto task = [&]() -> asio::awaitable<HttpResult> { co_return co_await async_send(*client, get(fake.url("/hang"))); };
  auto queued = std::async(std::launch::async, [&] { return block_on(*rt, task()); });
  while (fake.requests().size() < 2) std::this_thread::sleep_for(5ms);
  stop();
  for (HttpResult r : {blocking.get(), queued.get(), client->send(get(fake.url("/hang")))}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, HttpError::Kind::Shutdown);
    EXPECT_EQ(r.error.message, "stopped for the test");
  }
  EXPECT_EQ(fake.requests().size(), 2u);
  stop();  // again, and once the client is gone
  client.reset();
  stop();
}

namespace {
// The TCP sockets of this process connected to `port` on 127.0.0.1 (the client ends:
// their peer is the port), read from /proc/self/fd and /proc/net/tcp.
int client_sockets_to(uint16_t port) {
  std::set<unsigned long> mine;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) mine.insert(std::stoul(target.substr(8)));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const unsigned long remote_port = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (remote_port == port && mine.count(inode)) ++count;
  }
  return count;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 400 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  return condition();
}
}  // namespace

// A client's event loop keeps its connections alive between requests; a stopped
// client, and one released on a worker thread, closes them, the latter even when the
// loop stops before the close it posted can run there.
TEST(HttpClient, StoppedAndReleasedClientsCloseTheirPooledConnections) {
  FakeHttp fake;
  fake.route("GET /k", {Reply{200, "ok"}});
  const int before = client_sockets_to(fake.port());

  auto rt = Runtime::create(1);
  HttpClient stopped(rt);
  ASSERT_TRUE(block_on(*rt, async_send(stopped, get(fake.url("/k")))).ok());
  ASSERT_TRUE(block_on(*rt, async_send(stopped, get(fake.url("/k")))).ok());
  EXPECT_EQ(client_sockets_to(fake.port()), before + 1);  // one connection, kept alive
  stopped.stopper("stopped by the test")();
  EXPECT_TRUE(eventually([&] { return client_sockets_to(fake.port()) == before; }));

  {
    auto loop = Runtime::create(1);
    auto released = std::make_unique<HttpClient>(loop);
    ASSERT_TRUE(block_on(*loop, async_send(*released, get(fake.url("/k")))).ok());
    EXPECT_EQ(client_sockets_to(fake.port()), before + 1);
    // The one worker releases the client (posting its close) and stays busy while
    // the runtime goes: the loop stops with the close never run.
    std::promise<void> gone;
    loop->post([&gone, c = released.release()] {
      delete c;
      gone.set_value();
      std::this_thread::sleep_for(200ms);
    });
    gone.get_future().wait();
  }
  EXPECT_EQ(client_sockets_to(fake.port()), before);
}


namespace {
std::atomic<bool> g_signal{false};
bool test_signal_check() { return g_signal.load(); }

// The test's signal check, installed for the scope; it reports a signal from
// `after` on (at once for zero), until the scope ends.
class TestSignal {
 public:
  explicit TestSignal(std::chrono::milliseconds after) {
    g_signal = after.count() == 0;
    vt::interrupt::set_signal_check(&test_signal_check);
    if (!g_signal) raiser_ = std::thread([after] {
      std::this_thread::sleep_for(after);
      g_signal = true;
    });
  }
  ~TestSignal() {
    if (raiser_.joinable()) raiser_.join();
    g_signal = false;
    vt::interrupt::set_signal_check(nullptr);
  }

 private:
  std::thread raiser_;
};
}  // namespace

// The waits of a call end once the installed check reports a signal, and every later
// wait of the same call ends at once; a new call waits as usual.
TEST(Interrupt, SignalsEndTheWaitsOfTheCallInProgress) {
  FakeHttp fake;
  fake.route("GET /hang", {Reply{200, "late", {}, 30000}});
  fake.route("GET /ok", {Reply{200, "ok"}});
  auto rt = Runtime::create(1);
  HttpClient client(rt);
  {
    TestSignal signal(150ms);
    vt::interrupt::CallScope call;
    auto start = std::chrono::steady_clock::now();
    HttpResult r = client.send(get(fake.url("/hang")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, HttpError::Kind::Interrupted);
    EXPECT_EQ(r.error.message, "interrupted by a signal");
    EXPECT_TRUE(r.error.sent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the server's 30 s
    g_signal = false;
    EXPECT_EQ(vt::interrupt::current(), vt::interrupt::Reason::Signal);
    r = client.send(get(fake.url("/ok")));
    EXPECT_EQ(r.error.kind, HttpError::Kind::Interrupted);
    EXPECT_FALSE(r.error.sent);
    EXPECT_FALSE(rt->sleep_for(1h));
    EXPECT_THROW(block_on(*rt, []() -> asio::awaitable<int> { co_return 1; }()), vt::RuntimeError);
  }
  EXPECT_EQ(fake.count("GET /ok"), 0u);
  {
    vt::interrupt::CallScope call;
    EXPECT_EQ(vt::interrupt::current(), vt::interrupt::Reason::None);
    EXPECT_TRUE(client.send(get(fake.url("/ok"))).ok());
    EXPECT_TRUE(rt->sleep_for(1ms));
  }
  // Outside any call a signal ends nothing.
  TestSignal signal(0ms);
  EXPECT_TRUE(client.send(get(fake.url("/ok"))).ok());
}

// Threads that run_concurrently starts for a call share its fate: a signal that the
// caller's wait picks up ends their requests too.
TEST(Interrupt, HelperThreadsOfACallEndWithIt) {
  FakeHttp fake;
  fake.route("GET /hang", {Reply{200, "late", {}, 30000}});
  auto rt = Runtime::create(1);
  HttpClient client(rt);
  std::vector<HttpResult> results(3);
  auto start = std::chrono::steady_clock::now();
  {
    TestSignal signal(150ms);
    vt::interrupt::CallScope call;
    run_concurrently(3, 3, [&](size_t i) { results[i] = client.send(get(fake.url("/hang"))); });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the server's 30 s
  for (const HttpResult& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, HttpError::Kind::Interrupted);
  }
}

TEST(Interrupt, BlockOnShutsItsRuntimeDownAndWaitsForTheTask) {
  FakeHttp fake;
  fake.route("GET /hang", {Reply{200, "late", {}, 5000}});
  auto rt = Runtime::create(1);
  HttpClient client(rt);
  TestSignal signal(0ms);
  vt::interrupt::CallScope call;
  auto task = [&]() -> asio::awaitable<HttpResult> { co_return co_await async_send(client, get(fake.url("/hang"))); };
  HttpResult r = block_on(*rt, task());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, HttpError::Kind::Shutdown);
  EXPECT_TRUE(rt->stopping());
}

// ---------------------------------------------------------------------------
// Text helpers

TEST(HttpText, StatusTexts) {
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(reason_phrase(599), "");
}

TEST(HttpText, LossyUtf8MatchesPythonReplace) {
  // Expected values from Python's bytes.decode("utf-8", "replace").encode("utf-8").
  const std::pair<std::string, std::string> cases[] = {
      {"\x61\x62\x63", "\x61\x62\x63"},
      {"\xff", "\xef\xbf\xbd"},
      {"\x61\xc3", "\x61\xef\xbf\xbd"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf8\x88\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\x61\xe2\x82\x7a", "\x61\xef\xbf\xbd\x7a"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(lossy_utf8(in), want);
  HttpResponse r;
  r.body = std::string("ok\0\xff", 4);
  EXPECT_EQ(r.text(), std::string("ok\0\xef\xbf\xbd", 6));
}

TEST(HttpText, Utf8PrefixNeverSplitsACharacter) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(utf8_prefix("a\xc3\xa9", 2), "a");
  EXPECT_EQ(utf8_prefix("a\xc3\xa9", 3), "a\xc3\xa9");
  EXPECT_EQ(utf8_prefix("\xf0\x9f\x98\x80z", 3), "");
  std::string body = std::string(499, 'x') + "\xe2\x82\xac";  // the euro sign spans bytes 500-502
  EXPECT_EQ(utf8_prefix(body, 500), std::string(499, 'x'));
}

TEST(HttpText, EscapingKeepsOnlyUnreserved) {
  // Python: urllib.parse.quote("a b&c=d/é~-._", safe="~") == "a%20b%26c%3Dd%2F%C3%A9~-._"
  EXPECT_EQ(url_escape("a b&c=d/\xc3\xa9~-._"), "a%20b%26c%3Dd%2F%C3%A9~-._");
}

// An id written into a path stays one segment: ".", ".." and "" (which URL
// normalisation folds or drops) are refused; dots elsewhere and escaped dots pass.
TEST(HttpText, PathSegmentsNeverFold) {
  for (const char* id : {"", ".", ".."}) EXPECT_EQ(path_segment(id), std::nullopt) << '"' << id << '"';
  EXPECT_EQ(path_segment("..."), "...");
  EXPECT_EQ(path_segment(".a"), ".a");
  EXPECT_EQ(path_segment("%2e%2E"), "%252e%252E");
  EXPECT_EQ(path_segment("../x"), "..%2Fx");
}

TEST(HttpText, FormEncodingKeepsLettersDigitsAndStarDashDotUnderscore) {
  // application/x-www-form-urlencoded (the URL Standard's serializer, by hand): a space
  // is "+", every byte outside [A-Za-z0-9*-._] is %XX upper-case, "~" included.
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
      {{{"cursor", "a b&c"}}, "cursor=a+b%26c"},
      {{{"k y", "a b*~/\xc3\xa9-._"}}, "k+y=a+b*%7E%2F%C3%A9-._"},
      {{{"a", "1 2"}, {"b&", "\xc3\xa9"}, {"", ""}}, "a=1+2&b%26=%C3%A9&="},
      {{{"x", "+%=?#\t\n"}}, "x=%2B%25%3D%3F%23%09%0A"},
      {{{"x", std::string("\0\x7f\xff", 3)}}, "x=%00%7F%FF"},
      {{{"AZaz09", "*-._"}}, "AZaz09=*-._"},
      {{}, ""},
  };
  for (const auto& [pairs, want] : cases) EXPECT_EQ(form_encode(pairs), want);
}

TEST(HttpText, CredentialUrls) {
  for (const char* ok : {"https://api.elections.kalshi.com/trade-api/v2", "http://127.0.0.1:8080",
                         "http://127.9.9.9/x", "http://localhost:1", "http://LOCALHOST", "http://[::1]:80/p",
                         "HTTPS://Example.com"})
    EXPECT_NO_THROW(check_credential_url(ok, "api_url")) << ok;
  struct Bad {
    const char* url;
    const char* part;
  };
  for (Bad b : {Bad{"http://api.example.com", "https only"}, Bad{"http://128.0.0.1", "https only"},
                Bad{"http://127.0.0.1.example.com", "https only"}, Bad{"ftp://127.0.0.1", "scheme"},
                Bad{"not a url", "valid"}, Bad{"http://user:s3cret@api.example.com/", "https only"}}) {
    try {
      check_credential_url(b.url, "api_url");
      ADD_FAILURE() << b.url;
    } catch (const vt::EngineError& e) {
      std::string msg = e.what();
      EXPECT_EQ(e.engine_kind(), vt::EngineError::Kind::Validation);
      EXPECT_EQ(msg.rfind("validation error: api_url: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(b.part), std::string::npos) << msg;
      EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    }
  }
  EXPECT_TRUE(is_loopback_host("127.0.0.1"));
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_FALSE(is_loopback_host("10.0.0.1"));
}
