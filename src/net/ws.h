#pragma once
// The WebSocket client (RFC 6455 over TLS for wss://, plain TCP for ws://), for
// feed tasks running as coroutines on a runtime. Pings from the server are
// answered and its close frame is answered and reported; TLS is verified against
// the system store (peer and host name). Heavy: include it only from .cpp files.
//
//   auto ws = co_await WebSocket::connect(rt, "wss://stream.binance.com:9443/stream?streams=x", {}, opts);
//   co_await ws->send(R"({"method":"SUBSCRIBE"})");
//   WsMessage m = co_await ws->read(std::chrono::seconds(30));  // throws WsError on timeout/close/loss
//
// A connection lives on one event loop of the runtime (one worker thread): the
// caller's own loop when the calling coroutine runs on one of this runtime's
// workers (so that a task reading its connection never changes threads per
// message), the next loop in turn otherwise.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/runtime_asio.h"

namespace vt::net {

struct WsOptions {
  // DNS, TCP connect, TLS and upgrade handshakes together.
  std::chrono::milliseconds connect_timeout{10000};
  std::size_t max_message = 16 * 1024 * 1024;  // a longer message fails the read (TooLarge)
  std::string user_agent;                      // sent when non-empty
  // When it fires, a pending connect or read ends with a Stopped error and the
  // connection is dropped.
  std::shared_ptr<StopSignal> stop;
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Readable bytes (of no set content) that follow a WsView's data in memory, so
// that a parser reading in blocks may read past its end.
inline constexpr std::size_t kWsViewPadding = 64;

// A message seen in place: `data` points into the connection's read buffer and
// stays valid until the next read on the connection (or its end); the buffer holds
// kWsViewPadding more bytes after it.
struct WsView {
  bool binary = false;
  std::string_view data;
};

// Takes one message of WebSocket::read_each, seen in place (valid during the call
// only); returns whether to go on reading.
using WsOnMessage = std::function<bool(const WsView&)>;

// Why a WebSocket operation ended without its result. After any error but BadUrl
// the connection is unusable.
struct WsError : std::runtime_error {
  enum class Kind { BadUrl, Connect, Tls, Handshake, Timeout, Closed, Stopped, TooLarge, Other };
  WsError(Kind k, const std::string& message, int close_code = 0, int status = 0)
      : std::runtime_error(message), kind(k), close_code(close_code), status(status) {}
  Kind kind;
  int close_code;  // Closed: the peer's close code (1005 when it gave none)
  int status;      // Handshake: the HTTP status of a declined upgrade (0 if none)
};

class WebSocket {
 public:
  // Connects and completes the upgrade; `headers` go with the upgrade request (a
  // header that cannot travel as one header line, a line break in a value say, is
  // refused before anything is sent: WsError Other "invalid header: NAME").
  // Throws WsError. The connection belongs to the runtime `runtime`.
  static asio::awaitable<std::unique_ptr<WebSocket>> connect(Runtime& runtime, std::string url,
                                                             std::vector<Header> headers = {},
                                                             WsOptions options = {});
  ~WebSocket();  // drops the connection without a close handshake
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Sends one text (or binary) message. Writes from several tasks are queued.
  asio::awaitable<void> send(std::string text);
  asio::awaitable<void> send_binary(std::string bytes);
  asio::awaitable<void> ping(std::string payload = {});
  // The next data message; control frames are handled on the way. `idle`: the
  // longest silence before it (0: no limit), a ping or pong from the peer
  // restarting the count; past it, WsError Timeout. One read at a time.
  asio::awaitable<WsMessage> read(std::chrono::milliseconds idle = std::chrono::milliseconds(0));
  // read() without the copy: the message stays in the connection's one buffer,
  // which every read reuses.
  asio::awaitable<WsView> read_view(std::chrono::milliseconds idle = std::chrono::milliseconds(0));
  // Reads messages one after another, handing each to `on_message` in place, until
  // `on_message` returns false (then it returns) or throws (then it rethrows that),
  // or reading fails as read() does (WsError); the idle limit applies to each
  // message as to a read(). The messages already received are handed over one
  // after another without resuming the caller, which makes it the cheaper way to
  // read a stream. One read at a time, counting read() and read_view().
  asio::awaitable<void> read_each(std::chrono::milliseconds idle, WsOnMessage on_message);
  // Sends a close frame and waits (within the connect time-out) for the peer's.
  asio::awaitable<void> close(uint16_t code = 1000, std::string reason = {});
  bool is_open() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vt::net
