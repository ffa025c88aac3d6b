#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/ws.h"

using namespace vt::net;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {
// A one-connection WebSocket server on 127.0.0.1 that records what it receives
// and sends back "ack:<n>" after every `ack_every` messages.
struct WsRecorder {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::string> got;
  std::thread t;
  explicit WsRecorder(size_t expect) {
    t = std::thread([this, expect] {
      tcp::socket s(io);
      acceptor.accept(s);
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept();
      beast::flat_buffer buf;
      beast::error_code ec;
      while (got.size() < expect) {
        ws.read(buf, ec);
        if (ec) return;  // the client went away
        got.push_back(beast::buffers_to_string(buf.data()));
        buf.consume(buf.size());
      }
      ws.text(true);
      ws.write(boost::asio::buffer(std::string("ack:") + std::to_string(got.size())), ec);
      ws.read(buf, ec);  // until the client closes
    });
  }
  ~WsRecorder() { t.join(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/x"; }
};
}  // namespace

TEST(WebSocket, ConcurrentSendersTakeTurns) {
  WsRecorder server(100);
  auto rt = Runtime::create(2);
  auto ws = block_on(*rt, WebSocket::connect(*rt, server.url()));
  ASSERT_TRUE(ws->is_open());
  auto sender = [&](char tag) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) co_await ws->send(std::string(1, tag) + std::to_string(i) + std::string(3000, tag));
  };
  auto both = [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(ex, sender('a'), asio::use_awaitable);
    auto b = asio::co_spawn(ex, sender('b'), asio::use_awaitable);
    co_await std::move(a);
    co_await std::move(b);
    WsMessage m = co_await ws->read(std::chrono::seconds(10));
    co_await ws->close();
    co_return m.data;
  };
  EXPECT_EQ(block_on(*rt, both()), "ack:100");
  EXPECT_FALSE(ws->is_open());
  // Every message arrived whole, and each sender's messages in its own order.
  std::vector<int> next(2, 0);
  for (auto& m : server.got) {
    ASSERT_EQ(m.size() > 3000, true);
    int who = m[0] == 'a' ? 0 : 1;
    EXPECT_EQ(std::stoi(m.substr(1)), next[who]++);
    EXPECT_EQ(m.find_first_not_of(m[0], m.size() - 3000), std::string::npos);
  }
  EXPECT_EQ(next, (std::vector<int>{50, 50}));
}

TEST(WebSocket, RuntimeShutdownEndsAPendingRead) {
  WsRecorder server(1);
  auto rt = Runtime::create(2);
  auto ws = block_on(*rt, WebSocket::connect(*rt, server.url()));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rt->shutdown();
  });
  try {
    block_on(*rt, ws->read());
    ADD_FAILURE() << "the read returned";
  } catch (const WsError& e) {
    EXPECT_EQ(e.kind, WsError::Kind::Stopped) << e.what();
  }
  stopper.join();
  EXPECT_FALSE(ws->is_open());
  ws.reset();  // the server sees the connection gone and ends
}

namespace {
// A one-connection WebSocket server on 127.0.0.1 that sends `messages` back to back
// as soon as the client is in (a message of "~N" goes out in frames of N bytes,
// "!ping" is a ping), then waits for the client to leave.
struct WsBurst {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;
  explicit WsBurst(std::vector<std::string> messages) {
    t = std::thread([this, messages] {
      tcp::socket s(io);
      acceptor.accept(s);
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept();
      beast::error_code ec;
      for (const auto& m : messages) {
        if (m == "!ping") {
          ws.ping({}, ec);
        } else if (m.rfind("~", 0) == 0) {
          // "~N:text": the text in frames of N bytes
          const size_t colon = m.find(':');
          const size_t piece = std::stoul(m.substr(1, colon - 1));
          const std::string text = m.substr(colon + 1);
          ws.text(true);
          for (size_t at = 0; at < text.size() && !ec; at += piece) {
            const size_t n = std::min(piece, text.size() - at);
            ws.write_some(at + n == text.size(), boost::asio::buffer(text.data() + at, n), ec);
          }
        } else {
          ws.text(true);
          ws.write(boost::asio::buffer(m), ec);
        }
        if (ec) return;
      }
      beast::flat_buffer buf;
      ws.read(buf, ec);  // until the client leaves
    });
  }
  ~WsBurst() { t.join(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/x"; }
};
}  // namespace

TEST(WebSocket, ReadLoopHandsOverEachMessageOnItsOwnThreadAndStopsWhenTold) {
  std::string big(100000, 'b');
  WsBurst server({"one", "~7:in seven-byte frames, several of them", "!ping", big, "two", "after the loop", "last"});
  auto rt = Runtime::create(2);
  auto session = [&]() -> asio::awaitable<std::vector<std::string>> {
    // (Every argument an lvalue: g++ 12 copies temporaries made inside a co_await
    // expression bit by bit into the callee's frame.)
    const std::string url = server.url();
    std::vector<Header> headers;
    WsOptions options;
    auto ws = co_await WebSocket::connect(*rt, url, headers, options);
    std::vector<std::string> got;
    const auto me = std::this_thread::get_id();
    bool same_thread = true;
    co_await ws->read_each(std::chrono::seconds(10), [&](const WsView& m) {
      same_thread = same_thread && std::this_thread::get_id() == me;
      got.emplace_back(m.data);
      // The view is followed by readable room, which parsers may read past its end.
      volatile char past = m.data.data()[m.data.size() + kWsViewPadding - 1];
      (void)past;
      return got.size() < 4;
    });
    EXPECT_TRUE(same_thread);
    // The loop stopped after its fourth message: the stream goes on from the fifth.
    got.push_back((co_await ws->read(std::chrono::seconds(10))).data);
    // A callback that throws ends the loop with its exception.
    try {
      co_await ws->read_each(std::chrono::seconds(10), [](const WsView& m) -> bool { throw std::invalid_argument(std::string(m.data)); });
      got.push_back("no exception");
    } catch (const std::invalid_argument& e) {
      got.push_back(e.what());
    }
    co_await ws->close();
    co_return got;
  };
  EXPECT_EQ(block_on(*rt, session()),
            (std::vector<std::string>{"one", "in seven-byte frames, several of them", big, "two", "after the loop", "last"}));
}
