// The Polymarket book feed: one connection to the venue's market channel,
// subscribed to one asset; the asset's book, changes of its levels and trades are
// kept as its L2 book and the feed's best prices, price and last trade.
#include "feeds/polymarket_book.h"

#include <algorithm>
#include <cmath>
#include <iterator>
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

// The best price of a side, 0.0 when it is empty.
template <class Side>
double best(const Side& side) {
  return side.empty() ? 0.0 : side.begin()->first;
}

// Drops a side's worst levels past kPolymarketBookLevels.
template <class Side>
void trim(Side& side) {
  while (side.size() > kPolymarketBookLevels) side.erase(std::prev(side.end()));
}

// A side from levels sorted best first (stably): its first kPolymarketBookLevels levels.
template <class Side>
Side side_of(const std::vector<Level>& sorted) {
  Side side;
  for (const Level& l : sorted) {
    if (side.size() >= kPolymarketBookLevels) break;
    side.emplace_hint(side.end(), l.first, l.second);
  }
  return side;
}

template <class Side>
std::vector<Level> levels_of(const Side& side) {
  return std::vector<Level>(side.begin(), side.end());
}

bool finite_levels(const std::vector<Level>& side) {
  return std::all_of(side.begin(), side.end(),
                     [](const Level& l) { return std::isfinite(l.first) && std::isfinite(l.second); });
}

// A best price a change carries: 0 when it is missing, does not read, is not finite
// or is not above 0.
double best_price_of(const json* v) {
  const double x = v ? finite_or_zero(polymarket_number(*v)) : 0.0;
  return x > 0.0 ? x : 0.0;
}

// Sets the level at `price` of a side to `size` (0 removes it), then drops its worst
// level when it has gone past its bound.
template <class Side>
void set_level(Side& side, double price, double size) {
  side.erase(price);
  if (size == 0.0) return;
  side.emplace(price, size);
  trim(side);
}

}  // namespace

std::optional<double> polymarket_number(const json& v) { return net::number_of(&v, kFloatText); }

std::optional<Level> parse_book_level(const json& element) {
  std::optional<double> price, size;
  if (const json* p = member(element, "price")) price = polymarket_number(*p);
  if (!price && element.is_array() && !element.empty()) price = polymarket_number(element[0]);
  if (const json* s = member(element, "size")) size = polymarket_number(*s);
  if (!size && element.is_array() && element.size() >= 2) size = polymarket_number(element[1]);
  if (!price || !size) return std::nullopt;
  if (!(*price > 0.0) || !(*size > 0.0)) return std::nullopt;  // NaN too
  return Level{*price, *size};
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

PolymarketBookState::Applied PolymarketBookState::apply(const json& message) {
  Applied out;
  if (message.is_array()) {
    for (const json& e : message) apply_object(e, out);
  } else {
    apply_object(message, out);
  }
  return out;
}

void PolymarketBookState::apply_object(const json& m, Applied& out) {
  if (!m.is_object()) return;
  const json* id = member(m, "asset_id");
  if (id && id->is_string() && id->get_ref<const std::string&>() != asset_) return;
  const json* type = member(m, "event_type");
  const std::string_view event = type && type->is_string() ? std::string_view(type->get_ref<const std::string&>())
                                                           : std::string_view();
  const json* changes = member(m, "price_changes");
  if (event == "price_change" || (event.empty() && changes)) {
    if (changes && changes->is_array()) apply_changes(*changes, out);
  } else if (event == "book" || (event.empty() && (member(m, "bids") || member(m, "asks")))) {
    apply_book(m, out);
  } else if (event == "last_trade_price" || event.empty()) {
    if (const json* price = net::first_member(m, {"price", "last_trade_price"})) apply_trade(m, price, out);
  }
}

void PolymarketBookState::apply_book(const json& m, Applied& out) {
  std::vector<Level> bids = parse_book_side(m, "bids");
  std::vector<Level> asks = parse_book_side(m, "asks");
  if (!finite_levels(bids) || !finite_levels(asks)) {
    ++out.bad_levels;
    return;
  }
  // The book's own note of the last trade's price, when it has one.
  if (const json* traded = member(m, "last_trade_price")) {
    std::optional<double> p = polymarket_number(*traded);
    if (p && std::isfinite(*p) && *p > 0.0) last_trade_price_ = *p;
  }
  bids_ = side_of<decltype(bids_)>(bids);
  asks_ = side_of<decltype(asks_)>(asks);
  have_book_ = true;
  bid_ = best(bids_);
  ask_ = best(asks_);
  reprice();
  out.updated = out.book_changed = true;
}

void PolymarketBookState::apply_changes(const json& changes, Applied& out) {
  struct Change {
    bool buy = false;
    double price = 0.0, size = 0.0;
  };
  std::vector<Change> levels;
  bool any = false;
  double last_bid = 0.0, last_ask = 0.0;
  for (const json& e : changes) {
    const json* id = member(e, "asset_id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != asset_) continue;
    any = true;
    last_bid = best_price_of(member(e, "best_bid"));
    last_ask = best_price_of(member(e, "best_ask"));
    const std::optional<double> price = net::number_of(member(e, "price"), kFloatText);
    const std::optional<double> size = net::number_of(member(e, "size"), kFloatText);
    const json* side = member(e, "side");
    const bool buy = net::string_is(side, "buy");
    if (!price || !size || !(buy || net::string_is(side, "sell"))) continue;
    if (!std::isfinite(*price) || !std::isfinite(*size)) {
      ++out.bad_levels;
      return;
    }
    if (*price > 0.0 && *size >= 0.0) levels.push_back({buy, *price, *size});
  }
  if (!any) return;
  if (have_book_) {
    for (const Change& c : levels) {
      if (c.buy) set_level(bids_, c.price, c.size);
      else set_level(asks_, c.price, c.size);
    }
    bid_ = best(bids_);
    ask_ = best(asks_);
    out.book_changed = out.book_changed || !levels.empty();
  } else {
    bid_ = last_bid;
    ask_ = last_ask;
  }
  reprice();
  out.updated = true;
}

void PolymarketBookState::apply_trade(const json& m, const json* price, Applied& out) {
  std::optional<double> p = polymarket_number(*price);
  if (!p) return;
  if (!std::isfinite(*p)) {
    ++out.bad_prices;
    return;
  }
  if (!(*p > 0.0)) return;
  const json* size = member(m, "size");
  last_trade_price_ = *p;
  last_trade_size_ = size ? finite_or_zero(polymarket_number(*size)) : 0.0;
  last_trade_is_buy_ = net::string_is(member(m, "side"), "buy");
  price_ = *p;
  out.updated = true;
}

void PolymarketBookState::reprice() {
  if (bid_ > 0.0 && ask_ > 0.0) price_ = (bid_ + ask_) * 0.5;
  else if (last_trade_price_) price_ = *last_trade_price_;
  else if (bid_ > 0.0) price_ = bid_;
  else price_ = ask_;
}

void PolymarketBookState::forget_book() {
  have_book_ = false;
  bids_.clear();
  asks_.clear();
}

FeedSnapshot PolymarketBookState::shown() const {
  FeedSnapshot s;
  s.price = price_;
  s.bid = bid_;
  s.ask = ask_;
  s.last_trade_size = last_trade_size_;
  s.last_trade_is_buy = last_trade_is_buy_;
  return s;
}

OrderbookSnapshot PolymarketBookState::book() const {
  OrderbookSnapshot b;
  b.bids = levels_of(bids_);
  b.asks = levels_of(asks_);
  return b;
}

namespace {

// Returns whether the message was read as JSON (data the connection delivered). The
// venue's heartbeat answer, like any text that is not JSON, is neither a quote nor an
// error.
bool handle_message(FeedTask& task, PolymarketBookState& state, const std::string& source, std::string_view text) {
  if (text == kPong) return false;
  std::string error;
  std::optional<StreamJson> doc = read_stream_message(task, text, error);
  if (!doc) return false;
  const PolymarketBookState::Applied applied = state.apply(doc->value);
  for (int i = 0; i < applied.bad_levels; ++i)
    VT_WARN(kTarget, "polymarket feed: skipping update with NaN/Inf bid/ask", log::kv("feed", task.name()));
  for (int i = 0; i < applied.bad_prices; ++i)
    VT_WARN(kTarget, "polymarket feed: skipping update with NaN/Inf direct price", log::kv("feed", task.name()));
  if (!applied.updated) return true;

  const double now = clock::now_secs();
  FeedSnapshot s = state.shown();
  s.source = source;
  s.timestamp = now;
  task.publish(std::move(s));
  if (applied.book_changed) {
    OrderbookSnapshot book = state.book();
    book.source = source;
    book.timestamp = now;
    task.publish_book(std::move(book));
  }
  task.count_update(now);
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
  // (On the heap: held in the coroutine frame itself, it makes g++ 12 warn of a
  // mismatched delete of the frame.)
  auto state = std::make_unique<PolymarketBookState>(config.market_slug);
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
      state->forget_book();
      if (std::optional<std::string> failed = co_await send_text(*ws, subscription(config))) {
        VT_WARN(kTarget, "polymarket feed: subscribe failed", log::kv("market", market), log::disp("error", *failed));
        task.count_error(*failed);
      } else {
        VT_DEBUG(kTarget, "polymarket feed: subscribed", log::kv("market", market));
        task.set_connected(true);
        Heartbeat heartbeat(co_await asio::this_coro::executor, ws);
        StreamEvent end = co_await read_until_end(
            task, *ws, kIdle, [&](std::string_view text) {
              if (handle_message(task, *state, source, text)) data_seen = true;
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
