// The Polymarket book feed: one connection to the venue's market channel,
// subscribed to one asset; every book, price-change and last-trade message gives
// the feed's price, best bid and best ask, and every message with levels replaces
// the feed's L2 book.
#include "feeds/polymarket_book.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "feeds/float_text.h"
#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "feeds/stream.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::polymarket_book";
constexpr const char* kStreamUrl = "wss://ws-subscriptions-clob.polymarket.com/ws/market";
constexpr std::chrono::seconds kIdle{30};
constexpr std::chrono::milliseconds kMaxBackoff{30000};
// The venue closes a connection that stays quiet: a text "PING" goes out every 10 s
// while connected, which it answers with the text "PONG".
constexpr std::chrono::milliseconds kPingEvery{10000};
constexpr std::string_view kPing = "PING";
constexpr std::string_view kPong = "PONG";

// The best price of a sorted side, 0.0 when it is empty.
double best(const std::vector<Level>& side) { return side.empty() ? 0.0 : side.front().first; }

// "asset_id" of an element: true when it is a string naming another asset.
bool names_other_asset(const json& element, const std::string& asset) {
  const json* id = member(element, "asset_id");
  return id && id->is_string() && id->get_ref<const std::string&>() != asset;
}

bool names_asset(const json& element, const std::string& asset) {
  const json* id = member(element, "asset_id");
  return id && id->is_string() && id->get_ref<const std::string&>() == asset;
}

}  // namespace

std::optional<double> polymarket_number(const json& v) { return net::number_of(&v, kFloatText); }

std::optional<Level> parse_book_level(const json& element) {
  std::optional<double> price;
  if (const json* p = member(element, "price")) price = polymarket_number(*p);
  if (!price && element.is_array() && !element.empty()) price = polymarket_number(element[0]);
  if (!price) return std::nullopt;
  std::optional<double> size;
  if (const json* s = member(element, "size")) size = polymarket_number(*s);
  if (!size && element.is_array() && element.size() >= 2) size = polymarket_number(element[1]);
  if (!(*price > 0.0)) return std::nullopt;  // NaN too
  return Level{*price, size.value_or(0.0)};
}

std::vector<Level> parse_book_side(const json& message, const char* side) {
  std::vector<Level> out;
  const json* levels = member(message, side);
  if (!levels || !levels->is_array()) return out;
  for (const json& e : *levels)
    if (std::optional<Level> l = parse_book_level(e)) out.push_back(*l);
  if (std::string_view(side) == "bids")
    std::stable_sort(out.begin(), out.end(), [](const Level& a, const Level& b) { return a.first > b.first; });
  else
    std::stable_sort(out.begin(), out.end(), [](const Level& a, const Level& b) { return a.first < b.first; });
  return out;
}

PolymarketUpdate read_polymarket_message(const json& message, const std::string& asset) {
  PolymarketUpdate u;
  const json* changes = member(message, "price_changes");
  if (message.is_array()) {
    // A batch of books: the first one of this asset (or of no named asset) with levels.
    for (const json& e : message) {
      if (names_other_asset(e, asset)) continue;
      u.bids = parse_book_side(e, "bids");
      u.asks = parse_book_side(e, "asks");
      if (!u.bids.empty() || !u.asks.empty()) break;
    }
    u.best_bid = best(u.bids);
    u.best_ask = best(u.asks);
  } else if (changes && changes->is_array()) {
    // Price changes carry the asset's best prices, and no levels.
    for (const json& e : *changes) {
      if (!names_asset(e, asset)) continue;
      const json* b = member(e, "best_bid");
      const json* a = member(e, "best_ask");
      const double bid = b ? finite_or_zero(polymarket_number(*b)) : 0.0;
      const double ask = a ? finite_or_zero(polymarket_number(*a)) : 0.0;
      if (bid > 0.0 || ask > 0.0) {
        u.best_bid = bid;
        u.best_ask = ask;
        break;
      }
    }
  } else {
    u.bids = parse_book_side(message, "bids");
    u.asks = parse_book_side(message, "asks");
    u.best_bid = best(u.bids);
    u.best_ask = best(u.asks);
  }
  // The direct price: "price" when the message has one, of whatever type;
  // "last_trade_price" only when it has none.
  const json* direct = member(message, "price");
  if (!direct) direct = member(message, "last_trade_price");
  if (direct) u.direct_price = polymarket_number(*direct);
  return u;
}

namespace {

// Returns whether the message was read as JSON (data the connection delivered). The
// venue's heartbeat answer, like any text that is not JSON, is neither a quote nor an
// error.
bool handle_message(FeedTask& task, const PolymarketBook& config, const std::string& source, std::string_view text) {
  if (text == kPong) return false;
  std::string error;
  std::optional<StreamJson> doc = read_stream_message(task, text, error);
  if (!doc) return false;
  PolymarketUpdate u = read_polymarket_message(doc->value, config.market_slug);
  if (!std::isfinite(u.best_bid) || !std::isfinite(u.best_ask)) {
    VT_WARN(kTarget, "polymarket feed: skipping update with NaN/Inf bid/ask", log::kv("feed", task.name()));
    return true;
  }
  if (u.direct_price && !std::isfinite(*u.direct_price)) {
    VT_WARN(kTarget, "polymarket feed: skipping update with NaN/Inf direct price", log::kv("feed", task.name()));
    return true;
  }
  const bool both = u.best_bid > 0.0 && u.best_ask > 0.0;
  double price;
  if (both) price = (u.best_bid + u.best_ask) * 0.5;
  else if (u.direct_price) price = *u.direct_price;
  else if (u.best_bid > 0.0) price = u.best_bid;
  else if (u.best_ask > 0.0) price = u.best_ask;
  else return true;

  const double now = clock::now_secs();
  FeedSnapshot s;
  s.source = source;
  s.price = price;
  s.timestamp = now;
  s.bid = u.best_bid > 0.0 ? u.best_bid : u.direct_price.value_or(0.0);
  s.ask = u.best_ask > 0.0 ? u.best_ask : u.direct_price.value_or(0.0);
  task.publish(std::move(s));
  task.count_update(now);
  if (!u.bids.empty() || !u.asks.empty()) {
    OrderbookSnapshot book;
    book.bids = std::move(u.bids);
    book.asks = std::move(u.asks);
    book.source = source;
    book.timestamp = now;
    task.publish_book(std::move(book));
  }
  return true;
}

// The heartbeat of one connection: "PING" every kPingEvery (scaled by the wait scale),
// sent from a coroutine of its own on the task's loop, until the object goes (the read
// has ended) or a send fails (the read then meets the connection's end, and counts it).
class Heartbeat {
 public:
  Heartbeat(asio::any_io_executor loop, std::shared_ptr<net::WebSocket> ws) : state_(std::make_shared<State>(loop)) {
    const auto every = std::max(std::chrono::milliseconds(1), net::scaled(kPingEvery));
    asio::co_spawn(loop, beat(state_, std::move(ws), every), asio::detached);
  }
  ~Heartbeat() {
    state_->ended = true;
    state_->timer.cancel();
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  struct State {
    explicit State(asio::any_io_executor loop) : timer(loop) {}
    asio::steady_timer timer;
    bool ended = false;  // touched on the task's loop only
  };

  // Holds the connection while a send is under way, so that its end (the task's reset)
  // never pulls it from under the send.
  static asio::awaitable<void> beat(std::shared_ptr<State> state, std::shared_ptr<net::WebSocket> ws,
                                    std::chrono::milliseconds every) {
    for (;;) {
      state->timer.expires_after(every);
      boost::system::error_code ec;
      co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (state->ended) co_return;
      if (co_await send_text(*ws, std::string(kPing))) co_return;
    }
  }

  std::shared_ptr<State> state_;
};

std::string subscription(const PolymarketBook& config) {
  nlohmann::ordered_json m;
  m["assets_ids"] = nlohmann::ordered_json::array({config.market_slug});
  m["type"] = "market";
  return net::compact(m);
}

}  // namespace

asio::awaitable<void> run_polymarket_book_feed(FeedTask task, PolymarketBook config) {
  const std::string source = "polymarket:" + config.market_slug;
  const std::string& market = config.market_slug;
  Backoff backoff(kMaxBackoff);
  using K = StreamEvent::Kind;

  for (;;) {
    StreamOpen open = co_await open_stream(task, kStreamUrl);
    if (open.stopped) co_return;
    std::shared_ptr<net::WebSocket> ws = std::move(open.ws);
    if (!ws) {
      VT_WARN(kTarget, "polymarket feed: connection failed", log::kv("market", market), log::disp("error", open.error));
      task.count_error(open.error);
    } else {
      // The connection counts as good once it has delivered data: one that the
      // server accepts and then ends at once leaves the delay growing.
      bool data_seen = false;
      if (std::optional<std::string> failed = co_await send_text(*ws, subscription(config))) {
        VT_WARN(kTarget, "polymarket feed: subscribe failed", log::kv("market", market), log::disp("error", *failed));
        task.count_error(*failed);
      } else {
        VT_DEBUG(kTarget, "polymarket feed: subscribed", log::kv("market", market));
        task.set_connected(true);
        Heartbeat heartbeat(co_await asio::this_coro::executor, ws);
        StreamEvent end = co_await read_until_end(
            task, *ws, kIdle, [&](std::string_view text) {
              if (handle_message(task, config, source, text)) data_seen = true;
            });
        if (end.kind == K::Stopped) co_return;
        if (end.kind == K::Idle) {
          VT_WARN(kTarget, "polymarket feed '" + task.name() + "': idle timeout, reconnecting");
        } else if (end.kind == K::Failed) {
          VT_WARN(kTarget, "polymarket feed: connection error", log::kv("market", market),
                  log::disp("error", end.error));
          task.count_error(end.error);
        }
      }
      ws.reset();
      if (data_seen) backoff.reset();
    }
    task.count_reconnect();
    task.set_connected(false);
    VT_WARN(kTarget, "polymarket feed: reconnecting", log::kv("market", market),
            log::kv("delay_ms", delay_ms(backoff.current())));
    bool elapsed = co_await task.wait(backoff.next());
    if (!elapsed) co_return;
  }
}

}  // namespace vt::feeds
