// The WebSocket client on Boost.Beast. Every operation on a connection runs as a
// coroutine on the connection's strand, so the stream is never touched by two
// threads at once; writes take turns.
#include "net/ws.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <optional>

#include "net/http.h"

namespace vt::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

struct WsUrl {
  bool tls = false;
  std::string host;         // as written, IPv6 in brackets
  std::string connect_host;  // for the resolver (no brackets)
  std::string port;
  std::string host_header;  // host, with the port when it is not the scheme's default
  std::string target;       // path and query
};

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

WsUrl parse_ws_url(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) throw std::bad_alloc();
  struct Free {
    CURLU* h;
    ~Free() { curl_url_cleanup(h); }
  } guard{h};
  auto get = [&](CURLUPart part, std::string* out) {
    char* p = nullptr;
    if (curl_url_get(h, part, &p, 0) != CURLUE_OK || !p) return false;
    *out = p;
    curl_free(p);
    return true;
  };
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw WsError(WsError::Kind::BadUrl, "invalid WebSocket URL");
  WsUrl u;
  std::string scheme;
  get(CURLUPART_SCHEME, &scheme);
  scheme = lower(scheme);
  if (scheme == "wss") u.tls = true;
  else if (scheme != "ws") throw WsError(WsError::Kind::BadUrl, "unsupported WebSocket URL scheme \"" + scheme + "\"");
  if (!get(CURLUPART_HOST, &u.host) || u.host.empty()) throw WsError(WsError::Kind::BadUrl, "WebSocket URL has no host");
  u.connect_host = u.host;
  if (u.connect_host.size() > 2 && u.connect_host.front() == '[')
    u.connect_host = u.connect_host.substr(1, u.connect_host.size() - 2);
  std::string def = u.tls ? "443" : "80";
  if (!get(CURLUPART_PORT, &u.port)) u.port = def;
  u.host_header = u.port == def ? u.host : u.host + ":" + u.port;
  std::string path, query;
  if (!get(CURLUPART_PATH, &path) || path.empty()) path = "/";
  u.target = path;
  if (get(CURLUPART_QUERY, &query) && !query.empty()) u.target += "?" + query;
  return u;
}

bool is_ssl_error(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
  Impl(Runtime& rt, WsOptions o)
      : runtime(rt), strand(asio::make_strand(io(rt))), options(std::move(o)), deadline(strand), turn(strand) {
    turn.expires_at(asio::steady_timer::time_point::max());
  }
  virtual ~Impl() = default;

  Runtime& runtime;
  Strand strand;
  WsOptions options;
  asio::steady_timer deadline;  // connect and read time limits
  asio::steady_timer turn;      // wakes writers waiting for their turn (never expires)
  std::atomic<bool> open{false};
  bool stopped = false, timed_out = false, writing = false, reading = false;
  uint64_t stop_id = 0, hook_id = 0;
  uint64_t deadline_gen = 0;            // the arming that the deadline's wait belongs to
  std::chrono::milliseconds read_idle{0};  // the idle limit of the read under way

  // --- what differs between ws:// and wss:// ---
  virtual asio::awaitable<void> transport_connect(const WsUrl& u) = 0;
  virtual asio::awaitable<websocket::response_type> upgrade(const WsUrl& u, const std::vector<Header>& h,
                                                             error_code& ec) = 0;
  virtual asio::awaitable<void> read_one(beast::flat_buffer& buf, error_code& ec) = 0;
  virtual bool got_binary() = 0;
  virtual websocket::close_reason reason() = 0;
  virtual asio::awaitable<void> write_one(int kind, const std::string& data, uint16_t code, error_code& ec) = 0;
  virtual void drop_socket() = 0;  // on the strand
  virtual void cancel_resolve() = 0;

  // Ends whatever is pending: on the strand.
  void abort(bool by_stop) {
    if (by_stop) stopped = true;
    cancel_resolve();
    drop_socket();
    open = false;
  }

  // A wait that fires after it was re-armed or disarmed finds another generation
  // and does nothing (its cancellation may come too late to stop the handler).
  void arm_deadline(std::chrono::milliseconds d) {
    const uint64_t gen = ++deadline_gen;
    deadline.expires_after(d);
    std::weak_ptr<Impl> weak = weak_from_this();
    deadline.async_wait([weak, gen](const error_code& ec) {
      if (ec) return;
      if (auto me = weak.lock()) {
        if (me->deadline_gen != gen) return;
        me->timed_out = true;
        me->abort(false);
      }
    });
  }
  void disarm() {
    ++deadline_gen;
    deadline.cancel();
  }

  // A ping or pong from the peer during a read: the connection is alive, so the
  // read's idle limit starts afresh. (Called on the strand, inside the read.)
  void on_control(websocket::frame_type kind) {
    if (kind == websocket::frame_type::close) return;
    if (reading && read_idle.count() > 0 && !timed_out && !stopped) arm_deadline(read_idle);
  }

  [[noreturn]] void fail(const error_code& ec, const char* phase, bool connecting) {
    open = false;
    if (stopped) throw WsError(WsError::Kind::Stopped, std::string(phase) + ": stopped");
    if (timed_out) throw WsError(WsError::Kind::Timeout, std::string(phase) + ": timed out");
    if (ec == websocket::error::closed) {
      auto r = reason();
      int code = r.code == websocket::close_code::none ? 1005 : int(r.code);
      throw WsError(WsError::Kind::Closed,
                    "closed by the peer (" + std::to_string(code) + (r.reason.empty() ? std::string() : " " + std::string(r.reason.data(), r.reason.size())) + ")",
                    code);
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
      throw WsError(WsError::Kind::TooLarge, std::string(phase) + ": message exceeds " +
                                                 std::to_string(options.max_message) + " bytes");
    if (is_ssl_error(ec) && connecting) throw WsError(WsError::Kind::Tls, std::string(phase) + ": " + ec.message());
    throw WsError(WsError::Kind::Connect,
                  std::string(phase) + (connecting ? ": " : ": connection lost: ") + ec.message());
  }

  void watch(const std::shared_ptr<StopSignal>& stop) {
    std::weak_ptr<Impl> weak = weak_from_this();
    auto on_stop = [weak](bool by_stop) {
      return [weak, by_stop] {
        if (auto me = weak.lock()) asio::post(me->strand, [me, by_stop] { me->abort(by_stop); });
      };
    };
    if (stop) stop_id = stop->on_fire(on_stop(true));
    hook_id = add_shutdown_hook(runtime, on_stop(true));
  }
  void unwatch() {
    if (options.stop && stop_id) options.stop->remove_on_fire(stop_id);
    remove_shutdown_hook(runtime, hook_id);
  }

  asio::awaitable<void> do_connect(WsUrl u, std::vector<Header> headers) {
    if (stopped || runtime.stopping() || (options.stop && options.stop->fired()))
      throw WsError(WsError::Kind::Stopped, "connect: stopped");
    arm_deadline(options.connect_timeout);
    try {
      co_await transport_connect(u);
    } catch (const boost::system::system_error& e) {
      disarm();
      fail(e.code(), "connect", true);
    }
    error_code ec;
    websocket::response_type res = co_await upgrade(u, headers, ec);
    disarm();
    if (ec) {
      if (ec == websocket::error::upgrade_declined && !stopped && !timed_out) {
        open = false;
        drop_socket();
        // HTTP lets a reason phrase hold any byte from 0x80 on.
        throw WsError(WsError::Kind::Handshake,
                      "upgrade declined: " + std::to_string(res.result_int()) + " " +
                          lossy_utf8({res.reason().data(), res.reason().size()}),
                      0,
                      int(res.result_int()));
      }
      fail(ec, "upgrade", true);
    }
    open = true;
  }

  asio::awaitable<WsMessage> do_read(std::chrono::milliseconds idle) {
    if (!open) throw WsError(stopped ? WsError::Kind::Stopped : WsError::Kind::Connect, "read: not connected");
    if (reading) throw std::logic_error("WebSocket::read: one read at a time");
    reading = true;
    read_idle = idle;
    if (idle.count() > 0) arm_deadline(idle);
    beast::flat_buffer buf;
    error_code ec;
    co_await read_one(buf, ec);
    reading = false;
    if (idle.count() > 0) disarm();
    if (ec) fail(ec, "read", false);
    WsMessage m;
    m.binary = got_binary();
    m.data = beast::buffers_to_string(buf.data());
    co_return m;
  }

  // kind: 0 text, 1 binary, 2 ping, 3 close
  asio::awaitable<void> do_write(int kind, std::string data, uint16_t code) {
    while (writing) {
      error_code ignored;
      co_await turn.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!open) throw WsError(stopped ? WsError::Kind::Stopped : WsError::Kind::Connect, "send: not connected");
    writing = true;
    error_code ec;
    if (kind == 3) arm_deadline(options.connect_timeout);
    co_await write_one(kind, data, code, ec);
    if (kind == 3) disarm();
    writing = false;
    turn.cancel();  // the next writer's turn
    if (kind == 3) {
      open = false;
      if (ec && ec != websocket::error::closed) fail(ec, "close", false);
      drop_socket();
      co_return;
    }
    if (ec) fail(ec, "send", false);
  }
};

namespace {

template <class Next>
struct Conn final : WebSocket::Impl {
  Conn(Runtime& rt, WsOptions o, asio::ssl::context* ssl) : Impl(rt, std::move(o)), resolver(strand), ws(make(ssl)) {
    ws.read_message_max(0);  // the limit is checked while reading
    ws.auto_fragment(false);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control(kind); });
  }

  websocket::stream<Next> make(asio::ssl::context* ssl) {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) return websocket::stream<Next>(strand);
    else return websocket::stream<Next>(strand, *ssl);
  }

  tcp::resolver resolver;
  websocket::stream<Next> ws;

  asio::awaitable<void> transport_connect(const WsUrl& u) override {
    auto results = co_await resolver.async_resolve(u.connect_host, u.port, asio::use_awaitable);
    auto& lowest = beast::get_lowest_layer(ws);
    co_await lowest.async_connect(results, asio::use_awaitable);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& tls = ws.next_layer();
      SSL* ssl = tls.native_handle();
      boost::system::error_code ignored;
      asio::ip::make_address(u.connect_host, ignored);
      if (ignored && !SSL_set_tlsext_host_name(ssl, u.connect_host.c_str()))  // SNI for names only
        throw boost::system::system_error(error_code(int(ERR_get_error()), asio::error::get_ssl_category()));
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(u.connect_host));
      co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    }
  }

  asio::awaitable<websocket::response_type> upgrade(const WsUrl& u, const std::vector<Header>& headers,
                                                     error_code& ec) override {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = options.connect_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    std::string ua = options.user_agent;
    ws.set_option(websocket::stream_base::decorator([headers, ua](websocket::request_type& req) {
      if (!ua.empty()) req.set(beast::http::field::user_agent, ua);
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    websocket::response_type res;
    co_await ws.async_handshake(res, u.host_header, u.target, asio::redirect_error(asio::use_awaitable, ec));
    co_return res;
  }

  // One whole message, read in pieces so that the size limit is ours to report.
  asio::awaitable<void> read_one(beast::flat_buffer& buf, error_code& ec) override {
    const std::size_t piece = 64 * 1024;
    do {
      co_await ws.async_read_some(buf, piece, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (buf.size() > options.max_message) {
        ec = websocket::error::message_too_big;
        drop_socket();
        co_return;
      }
    } while (!ws.is_message_done());
  }
  bool got_binary() override { return ws.got_binary(); }
  websocket::close_reason reason() override { return ws.reason(); }

  asio::awaitable<void> write_one(int kind, const std::string& data, uint16_t code, error_code& ec) override {
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    switch (kind) {
      case 0:
      case 1:
        ws.binary(kind == 1);
        co_await ws.async_write(asio::buffer(data), tok);
        break;
      case 2:
        co_await ws.async_ping(websocket::ping_data(data.substr(0, 125).c_str()), tok);
        break;
      default: {
        websocket::close_reason r(code);
        r.reason = data.substr(0, 123);
        co_await ws.async_close(r, tok);
      }
    }
  }

  void drop_socket() override {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
  void cancel_resolve() override { resolver.cancel(); }
};

asio::ssl::context& tls_context() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return *ctx;
}

}  // namespace

asio::awaitable<std::unique_ptr<WebSocket>> WebSocket::connect(Runtime& runtime, std::string url,
                                                               std::vector<Header> headers, WsOptions options) {
  WsUrl u = parse_ws_url(url);
  std::shared_ptr<Impl> impl;
  auto stop = options.stop;
  if (u.tls) impl = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(runtime, std::move(options), &tls_context());
  else impl = std::make_shared<Conn<beast::tcp_stream>>(runtime, std::move(options), nullptr);
  impl->watch(stop);
  std::unique_ptr<WebSocket> ws(new WebSocket(impl));  // unwatches on every way out
  co_await asio::co_spawn(impl->strand, impl->do_connect(std::move(u), std::move(headers)), asio::use_awaitable);
  co_return ws;
}

WebSocket::~WebSocket() {
  impl_->unwatch();
  auto impl = impl_;
  asio::post(impl->strand, [impl] { impl->abort(false); });
}

asio::awaitable<void> WebSocket::send(std::string text) {
  co_await asio::co_spawn(impl_->strand, impl_->do_write(0, std::move(text), 0), asio::use_awaitable);
}
asio::awaitable<void> WebSocket::send_binary(std::string bytes) {
  co_await asio::co_spawn(impl_->strand, impl_->do_write(1, std::move(bytes), 0), asio::use_awaitable);
}
asio::awaitable<void> WebSocket::ping(std::string payload) {
  co_await asio::co_spawn(impl_->strand, impl_->do_write(2, std::move(payload), 0), asio::use_awaitable);
}
asio::awaitable<void> WebSocket::close(uint16_t code, std::string reason) {
  co_await asio::co_spawn(impl_->strand, impl_->do_write(3, std::move(reason), code), asio::use_awaitable);
}
asio::awaitable<WsMessage> WebSocket::read(std::chrono::milliseconds idle) {
  co_return co_await asio::co_spawn(impl_->strand, impl_->do_read(idle), asio::use_awaitable);
}
bool WebSocket::is_open() const { return impl_->open.load(); }

}  // namespace vt::net
