// The WebSocket client on Boost.Beast. A connection belongs to one event loop of the
// runtime, which one worker thread runs: every operation on it runs on that thread,
// so the stream is never touched by two threads at once and a read never changes
// threads; writes take turns. A caller already on that loop (a feed task reading
// its own connection) runs the operation in place; any other caller hops onto the
// loop for it.
//
// The read path does no work per message beyond the read itself: one buffer per
// connection, reused by every read, and an idle limit kept by one timer that is
// armed once per limit period and checks the time of the last sign of life when it
// fires (a message or a ping only moves that time).
#include "net/ws.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <time.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "net/curl_url.h"
#include "net/http.h"
#include "util/unicase.h"

namespace vt::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Loop = asio::io_context::executor_type;
// The TCP socket of a connection, bound to its loop's own executor type (no
// type-erased executor on the read path).
using Socket = asio::basic_stream_socket<tcp, Loop>;

namespace {

// The read buffer keeps at most this much room between messages.
constexpr std::size_t kKeptBuffer = 1 << 20;
// The most one read of a message piece takes in.
constexpr std::size_t kReadPiece = 64 * 1024;

struct WsUrl {
  bool tls = false;
  std::string host;         // as written, IPv6 in brackets
  std::string connect_host;  // for the resolver (no brackets)
  std::string port;
  std::string host_header;  // host, with the port when it is not the scheme's default
  std::string target;       // path and query
};

WsUrl parse_ws_url(const std::string& url) {
  CurlUrl parsed;
  if (!parsed.h) throw std::bad_alloc();
  if (curl_url_set(parsed.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw WsError(WsError::Kind::BadUrl, "invalid WebSocket URL");
  WsUrl u;
  const std::string scheme = ascii_lower(parsed.get(CURLUPART_SCHEME).value_or(""));
  if (scheme == "wss") u.tls = true;
  else if (scheme != "ws") throw WsError(WsError::Kind::BadUrl, "unsupported WebSocket URL scheme \"" + scheme + "\"");
  u.host = parsed.get(CURLUPART_HOST).value_or("");
  if (u.host.empty()) throw WsError(WsError::Kind::BadUrl, "WebSocket URL has no host");
  u.connect_host = u.host;
  if (u.connect_host.size() > 2 && u.connect_host.front() == '[')
    u.connect_host = u.connect_host.substr(1, u.connect_host.size() - 2);
  std::string def = u.tls ? "443" : "80";
  u.port = parsed.get(CURLUPART_PORT).value_or(def);
  u.host_header = u.port == def ? u.host : u.host + ":" + u.port;
  u.target = parsed.get(CURLUPART_PATH).value_or("");
  if (u.target.empty()) u.target = "/";
  const std::string query = parsed.get(CURLUPART_QUERY).value_or("");
  if (!query.empty()) u.target += "?" + query;
  return u;
}

// The monotonic clock as the kernel last ticked it (a few milliseconds behind at
// most, at a fraction of the cost of a precise reading): the time of the last
// message of a stream, against an idle limit of seconds.
std::chrono::steady_clock::time_point coarse_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

bool is_ssl_error(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
  Impl(Runtime& rt, Loop l, WsOptions o)
      : runtime(rt), loop(std::move(l)), options(std::move(o)), deadline(loop), idle(loop), turn(loop) {
    turn.expires_at(asio::steady_timer::time_point::max());
  }
  virtual ~Impl() = default;

  Runtime& runtime;
  Loop loop;
  WsOptions options;
  asio::steady_timer deadline;  // connect and close time limits
  asio::steady_timer idle;      // the idle limit of reads
  asio::steady_timer turn;      // wakes writers waiting for their turn (never expires)
  std::atomic<bool> open{false};
  bool stopped = false, timed_out = false, writing = false, reading = false;
  uint64_t stop_id = 0, hook_id = 0;
  uint64_t deadline_gen = 0;            // the arming that the deadline's wait belongs to
  std::chrono::milliseconds read_idle{0};  // the idle limit of the read under way
  std::chrono::steady_clock::time_point alive_at;  // the read's start, or its last ping or pong
  uint64_t idle_gen = 0;                // the arming that the idle timer's wait belongs to
  bool idle_waiting = false;            // a wait of `idle` is pending
  beast::flat_buffer buffer;            // every read's message, in turn
  std::exception_ptr loop_error;        // what a read_each callback threw

  // --- what differs between ws:// and wss:// ---
  virtual asio::awaitable<void> transport_connect(const WsUrl& u) = 0;
  virtual asio::awaitable<websocket::response_type> upgrade(const WsUrl& u, const std::vector<Header>& h,
                                                             error_code& ec) = 0;
  virtual asio::awaitable<void> read_one(beast::flat_buffer& buf, error_code& ec) = 0;
  // Reads messages into `buffer` and hands each to `on_message` until it returns
  // false, it throws (kept in `loop_error`), or reading fails (`ec`).
  virtual asio::awaitable<void> read_messages(const WsOnMessage& on_message, error_code& ec) = 0;
  virtual bool got_binary() = 0;
  virtual websocket::close_reason reason() = 0;
  virtual asio::awaitable<void> write_one(int kind, const std::string& data, uint16_t code, error_code& ec) = 0;
  virtual void drop_socket() = 0;  // on the loop
  virtual void cancel_resolve() = 0;

  // Ends whatever is pending: on the loop.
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

  // The idle limit. A read moves `alive_at` to its start, a ping or pong during it
  // moves it again; the timer is armed only when no wait is pending (or the limit
  // got shorter), and on firing either ends the read or waits again for what is
  // left. So a stream of messages costs one clock reading per message.
  void start_idle(std::chrono::milliseconds limit) {
    alive_at = std::chrono::steady_clock::now();
    const auto due = alive_at + limit;
    if (!idle_waiting || idle.expiry() > due) arm_idle(due);
  }
  void arm_idle(std::chrono::steady_clock::time_point due) {
    const uint64_t gen = ++idle_gen;
    idle.expires_at(due);
    idle_waiting = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    idle.async_wait([weak, gen](const error_code& ec) {
      auto me = weak.lock();
      if (!me || me->idle_gen != gen) return;
      me->idle_waiting = false;
      if (!ec) me->idle_fired();
    });
  }
  void idle_fired() {
    // No read under way, or one without a limit: the next read with a limit arms again.
    if (!reading || read_idle.count() <= 0 || timed_out || stopped) return;
    const auto due = alive_at + read_idle;
    if (std::chrono::steady_clock::now() < due) {
      arm_idle(due);
      return;
    }
    timed_out = true;
    abort(false);
  }

  // A ping or pong from the peer during a read: the connection is alive, so the
  // read's idle limit starts afresh. (Called on the loop, inside the read.)
  void on_control(websocket::frame_type kind) {
    if (kind == websocket::frame_type::close) return;
    if (reading && read_idle.count() > 0) alive_at = std::chrono::steady_clock::now();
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
        if (auto me = weak.lock()) asio::post(me->loop, [me, by_stop] { me->abort(by_stop); });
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

  // A read begins: the connection is open and no other read runs; the last message's
  // room is reused and the idle limit starts.
  void begin_read(std::chrono::milliseconds limit) {
    if (!open) throw WsError(stopped ? WsError::Kind::Stopped : WsError::Kind::Connect, "read: not connected");
    if (reading) throw std::logic_error("WebSocket::read: one read at a time");
    release_message();
    reading = true;
    read_idle = limit;
    if (limit.count() > 0) start_idle(limit);
  }

  asio::awaitable<WsView> do_read(std::chrono::milliseconds limit) {
    begin_read(limit);
    error_code ec;
    co_await read_one(buffer, ec);
    reading = false;
    if (ec) fail(ec, "read", false);
    co_return whole_message();
  }
  // The message now whole in `buffer`, seen in place with room after it.
  WsView whole_message() {
    buffer.prepare(kWsViewPadding);  // room after the message (moves it only when it must)
    const auto data = buffer.data();
    return WsView{got_binary(), std::string_view(static_cast<const char*>(data.data()), data.size())};
  }
  // The last message is done with: its room is reused (a buffer grown by a rare
  // large message is given back).
  void release_message() {
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
  }

  asio::awaitable<void> do_read_each(std::chrono::milliseconds limit, WsOnMessage on_message) {
    begin_read(limit);
    error_code ec;
    co_await read_messages(on_message, ec);
    reading = false;
    if (loop_error) std::rethrow_exception(std::exchange(loop_error, nullptr));
    if (ec) fail(ec, "read", false);
  }

  asio::awaitable<WsMessage> do_read_copy(std::chrono::milliseconds limit) {
    WsView v = co_await do_read(limit);
    co_return WsMessage{v.binary, std::string(v.data)};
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

// The stream under the WebSocket layer: the transport (TLS or plain TCP) with a
// receive buffer of its own. Beast reads the transport in small pieces (its frame
// buffer holds 1536 bytes); here each read of the transport takes in all it can
// (a whole TLS record), and Beast's pieces are served from that buffer, so that a
// flood of small messages costs one transport read per record, not one per piece.
template <class Next>
class Buffered {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Buffered(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& b) { ReadOp<Buffers, decltype(h)>(std::move(h), *this, b); }, handler, buffers);
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    if (received_->size() == 0) {
      const std::size_t n = next_.read_some(received_->prepare(kRoom), ec);
      received_->commit(n);
      if (ec) return 0;
    }
    return take(*received_, buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return next_.write_some(buffers);
  }

 private:
  static constexpr std::size_t kRoom = 64 * 1024;

  template <class Buffers>
  static std::size_t take(beast::flat_buffer& from, const Buffers& buffers) {
    const std::size_t n = asio::buffer_copy(buffers, from.data());
    from.consume(n);
    return n;
  }

  // Serves a read from the buffer when it holds anything (completed as a new
  // operation: posted), otherwise refills it from the transport first. A refill
  // holds the buffer itself, not the layer: its completion may come after the
  // connection is gone (aborted), and then touches only what it holds.
  template <class Buffers, class Handler>
  struct ReadOp : beast::async_base<Handler, executor_type> {
    std::shared_ptr<beast::flat_buffer> received;
    Buffers buffers;
    ReadOp(Handler&& h, Buffered& s, const Buffers& b)
        : beast::async_base<Handler, executor_type>(std::move(h), s.get_executor()), received(s.received_), buffers(b) {
      if (received->size() > 0 || asio::buffer_size(buffers) == 0) {
        const std::size_t n = take(*received, buffers);
        this->complete(false, error_code(), n);
        return;
      }
      auto room = received->prepare(kRoom);
      s.next_.async_read_some(room, std::move(*this));
    }
    void operator()(error_code ec, std::size_t n) {
      received->commit(n);
      const std::size_t got = ec ? 0 : take(*received, buffers);
      this->complete(true, ec, got);
    }
  };

  Next next_;
  std::shared_ptr<beast::flat_buffer> received_ = std::make_shared<beast::flat_buffer>();
};

// Closing ends the transport under the buffer (found by Beast through the stream's type).
template <class Next>
void teardown(beast::role_type role, Buffered<Next>& s, error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, Buffered<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// Work that a connection's read loop hands on from inside its own handler (Beast
// completes a read whose message was already buffered by posting it) runs right
// after that handler on the same thread, instead of going back to the event loop,
// where every turn polls the sockets first: a system call per message otherwise.
// The loop regains control whenever the stream has to wait for the network.
class ReadChain {
 public:
  bool draining() const { return draining_; }

  // Keeps `f` to run once the running handler returns; false (nothing kept) when
  // the one slot is taken or too small for it.
  template <class F>
  bool hold(F& f) {
    using Fn = std::decay_t<F>;
    if constexpr (sizeof(Fn) > kSlot || alignof(Fn) > alignof(std::max_align_t)) {
      return false;
    } else {
      if (run_) return false;
      ::new (static_cast<void*>(slot_)) Fn(std::move(f));
      run_ = [](void* p) {
        Fn* held = static_cast<Fn*>(p);
        Fn fn(std::move(*held));
        held->~Fn();
        fn();
      };
      return true;
    }
  }

  // Runs `first`, then whatever it and its successors left to run. Work left in
  // the slot always runs (a read waits on it), even after a throw; the first
  // exception is rethrown at the end.
  template <class F>
  void run(F&& first) {
    draining_ = true;
    std::exception_ptr error;
    try {
      first();
    } catch (...) {
      error = std::current_exception();
    }
    while (run_) {
      auto run = std::exchange(run_, nullptr);
      try {
        run(slot_);  // moves the work out of the slot before it runs
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
    draining_ = false;
    if (error) std::rethrow_exception(error);
  }

 private:
  static constexpr std::size_t kSlot = 256;
  bool draining_ = false;
  void (*run_)(void*) = nullptr;
  alignas(std::max_align_t) unsigned char slot_[kSlot];
};

// The executor of a read loop's handler: the connection's loop, whose work handed
// on from inside the loop's own handler waits in the read chain instead of the
// event loop's queue.
class ChainExecutor {
 public:
  ChainExecutor(Loop loop, ReadChain* chain, bool never = false) : loop_(std::move(loop)), chain_(chain), never_(never) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(loop_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  ChainExecutor require(asio::execution::blocking_t::never_t) const { return ChainExecutor(loop_, chain_, true); }
  ChainExecutor require(asio::execution::blocking_t::possibly_t) const { return ChainExecutor(loop_, chain_, false); }

  template <class F>
  void execute(F&& f) const {
    if (!never_) {
      asio::execution::execute(loop_, std::forward<F>(f));  // in place on the loop's thread
      return;
    }
    if (chain_->draining() && loop_.running_in_this_thread() && chain_->hold(f)) return;
    asio::execution::execute(asio::require(loop_, asio::execution::blocking.never), std::forward<F>(f));
  }

  bool operator==(const ChainExecutor& o) const noexcept {
    return loop_ == o.loop_ && chain_ == o.chain_ && never_ == o.never_;
  }
  bool operator!=(const ChainExecutor& o) const noexcept { return !(*this == o); }

 private:
  Loop loop_;
  ReadChain* chain_;
  bool never_;
};

template <class Next>
struct Conn final : WebSocket::Impl {
  Conn(Runtime& rt, Loop l, WsOptions o, asio::ssl::context* ssl)
      : Impl(rt, std::move(l), std::move(o)), resolver(loop), ws(make(ssl)) {
    ws.read_message_max(0);  // the limit is checked while reading
    ws.auto_fragment(false);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control(kind); });
  }

  websocket::stream<Next> make(asio::ssl::context* ssl) {
    if constexpr (std::is_same_v<Next, Buffered<Socket>>) return websocket::stream<Next>(loop);
    else return websocket::stream<Next>(loop, *ssl);
  }

  tcp::resolver resolver;
  websocket::stream<Next> ws;
  ReadChain chain;

  asio::awaitable<void> transport_connect(const WsUrl& u) override {
    auto results = co_await resolver.async_resolve(u.connect_host, u.port, asio::use_awaitable);
    co_await asio::async_connect(beast::get_lowest_layer(ws), results, asio::use_awaitable);
    if constexpr (!std::is_same_v<Next, Buffered<Socket>>) {
      auto& tls = ws.next_layer().next_layer();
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
    do {
      co_await ws.async_read_some(buf, kReadPiece, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (buf.size() > options.max_message) {
        ec = websocket::error::message_too_big;
        drop_socket();
        co_return;
      }
    } while (!ws.is_message_done());
  }
  // What resumes the coroutine awaiting read_each.
  struct ReadDone {
    virtual ~ReadDone() = default;
    virtual void resume(error_code ec) = 0;
  };
  template <class Done>
  struct ReadDoneOf final : ReadDone {
    explicit ReadDoneOf(Done d) : done(std::move(d)) {}
    void resume(error_code ec) override { done(ec); }
    Done done;
  };
  // The read_each under way: its callback, and what resumes its caller.
  const WsOnMessage* read_on_message = nullptr;
  std::unique_ptr<ReadDone> read_done;

  // The read loop of read_each: a completion handler that Beast calls back on the
  // connection's loop for each piece of a message, which hands each whole message
  // over and starts the next read; the awaiting coroutine is resumed only at the
  // end. Its executor is the loop's own behind the read chain: the messages that
  // one network read brought are handed over one after another in one turn of the
  // loop, and nothing goes through a type-erased executor or another thread. It
  // carries the connection and no more (Beast moves it around at every step), and
  // keeps the connection alive while a read is pending.
  struct ReadLoop {
    Conn* self;
    std::shared_ptr<Impl> keep;

    using executor_type = ChainExecutor;
    executor_type get_executor() const noexcept { return ChainExecutor(self->loop, &self->chain); }

    void operator()(error_code ec, std::size_t n) {
      Conn* c = self;
      if (c->chain.draining()) return c->read_step(ec, n, std::move(keep));
      // The first of a chain: the connection stays alive until the chain ends,
      // whatever the awaiting coroutine does when it is resumed.
      const std::shared_ptr<Impl> hold = keep;
      c->chain.run([&] { c->read_step(ec, n, std::move(keep)); });
    }
  };

  void read_next(std::shared_ptr<Impl> keep) {
    auto room = buffer.prepare(kReadPiece);
    ws.async_read_some(room, ReadLoop{this, std::move(keep)});
  }
  void read_step(error_code ec, std::size_t n, std::shared_ptr<Impl> keep) {
    buffer.commit(n);
    if (!ec && buffer.size() > options.max_message) {
      ec = websocket::error::message_too_big;
      drop_socket();
    }
    if (ec) return read_finish(ec);
    if (!ws.is_message_done()) return read_next(std::move(keep));
    if (read_idle.count() > 0) alive_at = coarse_now();
    bool go_on = false;
    try {
      go_on = (*read_on_message)(whole_message());
    } catch (...) {
      loop_error = std::current_exception();
    }
    release_message();
    if (!go_on) return read_finish({});
    read_next(std::move(keep));
  }
  // (The caller of read_step holds the connection until the resumed coroutine has
  // moved on.)
  void read_finish(error_code ec) {
    std::unique_ptr<ReadDone> done = std::move(read_done);
    read_on_message = nullptr;
    done->resume(ec);
  }

  asio::awaitable<void> read_messages(const WsOnMessage& on_message, error_code& ec) override {
    auto start = [this, &on_message](auto done) {
      read_on_message = &on_message;
      read_done = std::make_unique<ReadDoneOf<decltype(done)>>(std::move(done));
      read_next(shared_from_this());
    };
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(error_code)>(start, token);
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
    beast::get_lowest_layer(ws).close(ignored);
  }
  void cancel_resolve() override { resolver.cancel(); }
};

// Trusts what the HTTPS client trusts (net::trust_locations), never the locations
// that OpenSSL's environment variables would name.
asio::ssl::context& tls_context() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    const TrustLocations& trust = trust_locations();
    // A location that does not load trusts nothing more, as with the HTTPS client.
    if (!trust.ca_file.empty()) SSL_CTX_load_verify_locations(c->native_handle(), trust.ca_file.c_str(), nullptr);
    if (!trust.ca_dir.empty()) SSL_CTX_load_verify_locations(c->native_handle(), nullptr, trust.ca_dir.c_str());
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return *ctx;
}

// The loop of a new connection: the caller's, when it runs on a loop of this
// runtime, so that its reads complete where it runs; otherwise the next in turn.
Loop connection_loop(Runtime& runtime) {
  if (asio::io_context* mine = current_loop(runtime)) return mine->get_executor();
  return io(runtime).get_executor();
}

// `op` to run on the connection's loop: itself when the caller runs on that loop
// already, otherwise a coroutine of its own there. (Not a coroutine: the choice is
// made when the caller is about to await.)
template <class T>
asio::awaitable<T> on_loop(const Loop& loop, asio::awaitable<T> op) {
  if (loop.running_in_this_thread()) return op;
  return asio::co_spawn(loop, std::move(op), asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::unique_ptr<WebSocket>> WebSocket::connect(Runtime& runtime, std::string url,
                                                               std::vector<Header> headers, WsOptions options) {
  WsUrl u = parse_ws_url(url);
  for (const auto& h : headers)
    if (!header_name_ok(h.name) || !header_value_ok(h.value))
      throw WsError(WsError::Kind::Other, "invalid header: " + h.name.substr(0, 64));
  if (!header_value_ok(options.user_agent)) throw WsError(WsError::Kind::Other, "invalid header: User-Agent");
  Loop loop = connection_loop(runtime);
  std::shared_ptr<Impl> impl;
  auto stop = options.stop;
  if (u.tls)
    impl = std::make_shared<Conn<Buffered<asio::ssl::stream<Socket>>>>(runtime, loop, std::move(options),
                                                                       &tls_context());
  else impl = std::make_shared<Conn<Buffered<Socket>>>(runtime, loop, std::move(options), nullptr);
  impl->watch(stop);
  std::unique_ptr<WebSocket> ws(new WebSocket(impl));  // unwatches on every way out
  co_await on_loop(impl->loop, impl->do_connect(std::move(u), std::move(headers)));
  co_return ws;
}

WebSocket::~WebSocket() {
  impl_->unwatch();
  auto impl = impl_;
  asio::post(impl->loop, [impl] { impl->abort(false); });
}

asio::awaitable<void> WebSocket::send(std::string text) {
  co_await on_loop(impl_->loop, impl_->do_write(0, std::move(text), 0));
}
asio::awaitable<void> WebSocket::send_binary(std::string bytes) {
  co_await on_loop(impl_->loop, impl_->do_write(1, std::move(bytes), 0));
}
asio::awaitable<void> WebSocket::ping(std::string payload) {
  co_await on_loop(impl_->loop, impl_->do_write(2, std::move(payload), 0));
}
asio::awaitable<void> WebSocket::close(uint16_t code, std::string reason) {
  co_await on_loop(impl_->loop, impl_->do_write(3, std::move(reason), code));
}
asio::awaitable<WsView> WebSocket::read_view(std::chrono::milliseconds idle) {
  co_return co_await on_loop(impl_->loop, impl_->do_read(idle));
}
asio::awaitable<void> WebSocket::read_each(std::chrono::milliseconds idle, WsOnMessage on_message) {
  co_await on_loop(impl_->loop, impl_->do_read_each(idle, std::move(on_message)));
}
asio::awaitable<WsMessage> WebSocket::read(std::chrono::milliseconds idle) {
  co_return co_await on_loop(impl_->loop, impl_->do_read_copy(idle));
}
bool WebSocket::is_open() const { return impl_->open.load(); }

}  // namespace vt::net
