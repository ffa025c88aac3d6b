// The Binance feed: one combined-stream connection for one symbol, whose trade,
// book-ticker and 24-hour ticker streams give the last trade, the best bid and ask,
// and the 24-hour volume. The streams are named in the URL; nothing is ever sent.
#include <cmath>

#include "feeds/float_text.h"
#include "feeds/kinds.h"
#include "feeds/stream.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/unicase.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::binance";
constexpr const char* kStreamBase = "wss://stream.binance.com:9443/stream?streams=";
constexpr std::chrono::seconds kIdle{30};
constexpr std::chrono::milliseconds kMaxBackoff{60000};

struct BinanceTrade {
  std::string p, q;
  std::optional<double> T;
  std::optional<bool> m;
};

struct BinanceBookTicker {
  std::string b, a;
};

// The three streams of one symbol, and the label of its snapshot.
struct Streams {
  std::string trade, book_ticker, ticker, source;
  explicit Streams(const std::string& lower)
      : trade(lower + "@trade"),
        book_ticker(lower + "@bookticker"),
        ticker(lower + "@ticker"),
        source("binance:" + lower) {}
};

// The time stamped on an update whose source gives none: now.
double now_or_source(std::optional<double> source_secs) { return source_secs ? *source_secs : clock::now_secs(); }

void apply_binance_trade(FeedTask& task, const std::string& source, const BinanceTrade& t) {
  std::optional<double> price = num::parse_float(t.p, kFloatText);
  if (!price || !std::isfinite(*price) || *price <= 0.0) return;
  std::optional<double> qty = num::parse_float(t.q, kFloatText);
  const double size = (qty && std::isfinite(*qty)) ? *qty : 0.0;
  // The trade's own time; a trade without one is stamped when it arrives, so that
  // the feed's age still tells how fresh it is.
  const double time = now_or_source(t.T ? std::optional<double>(*t.T / 1000.0) : std::nullopt);
  // "m": the buyer was the maker, so the trade was a sell.
  const bool buy = !t.m.value_or(false);
  task.update_snapshot(task.name(), [&](FeedSnapshot& s) {
    s.price = *price;
    s.timestamp = time;
    s.source = source;
    s.last_trade_size = size;
    s.last_trade_is_buy = buy;
    if (s.bid <= 0.0) s.bid = *price;
    if (s.ask <= 0.0) s.ask = *price;
  });
  task.count_update(time);
}

void apply_binance_book_ticker(FeedTask& task, const BinanceBookTicker& b) {
  std::optional<double> bid = num::parse_float(b.b, kFloatText);
  if (!bid || !std::isfinite(*bid) || *bid < 0.0) return;
  std::optional<double> ask = num::parse_float(b.a, kFloatText);
  if (!ask || !std::isfinite(*ask) || *ask < 0.0) return;
  const double mid = (*bid + *ask) / 2.0;
  const double time = clock::now_secs();
  task.update_snapshot(task.name(), [&](FeedSnapshot& s) {
    s.bid = *bid;
    s.ask = *ask;
    if (s.price <= 0.0) s.price = mid;
    s.timestamp = time;
  });
  task.count_update(time);
}

void apply_binance_ticker(FeedTask& task, const std::string& v) {
  std::optional<double> volume = num::parse_float(v, kFloatText);
  if (!volume || !std::isfinite(*volume) || *volume < 0.0) return;
  const double time = clock::now_secs();
  task.update_snapshot(task.name(), [&](FeedSnapshot& s) {
    s.volume_24h = *volume;
    s.timestamp = time;
  });
  task.count_update(time);
}

// One text message of the combined stream. A message that cannot be read, or that
// belongs to another stream, is dropped without a word (one nested too deeply is
// counted as an error of the feed).
void handle_message(FeedTask& task, const Streams& streams, std::string_view text) {
  std::string error;
  std::optional<StreamJson> doc = read_stream_message(task, text, error);
  if (!doc) return;
  try {
    // Inside "data" a repeated key keeps its last value; the frame's own keys may
    // not repeat.
    Record frame(doc->value, "CombinedMessage", {"stream", "data"}, doc->repeats_keys(doc->value));
    const std::string stream = unicode_lower(frame.need_text(0));
    const json& data = frame.need(1);
    if (stream == streams.trade) {
      Record r(data, "BinanceTrade", {"p", "q", "T", "m"});
      BinanceTrade t{r.need_text(0), r.need_text(1), r.number(2), r.boolean(3)};
      apply_binance_trade(task, streams.source, t);
    } else if (stream == streams.book_ticker) {
      Record r(data, "BinanceBookTicker", {"b", "a"});
      BinanceBookTicker b{r.need_text(0), r.need_text(1)};
      apply_binance_book_ticker(task, b);
    } else if (stream == streams.ticker) {
      Record r(data, "BinanceTicker", {"v"});
      apply_binance_ticker(task, r.need_text(0));
    }
  } catch (const RecordError&) {
  }
}

}  // namespace

asio::awaitable<void> run_binance_feed(FeedTask task, BinanceWS config) {
  const std::string lower = unicode_lower(config.symbol);
  const std::string url = kStreamBase + lower + "@trade/" + lower + "@bookTicker/" + lower + "@ticker";
  const Streams streams(lower);
  Backoff backoff(kMaxBackoff);

  for (;;) {
    StreamOpen open = co_await open_stream(task, url);
    if (open.stopped) co_return;
    if (!open.ws) {
      VT_WARN(kTarget, "binance feed: connection failed", log::kv("symbol", lower), log::disp("error", open.error));
      task.count_error(open.error);
    } else {
      // The connection counts as good once it has carried any text at all.
      bool text_seen = false;
      task.set_connected(true);
      StreamEvent end = co_await read_until_end(task, *open.ws, kIdle, [&](std::string_view text) {
        text_seen = true;
        handle_message(task, streams, text);
      });
      using K = StreamEvent::Kind;
      if (end.kind == K::Stopped) co_return;
      if (end.kind == K::Idle) {
        VT_WARN(kTarget, "binance feed '" + task.name() + "': idle timeout, reconnecting");
      } else if (end.kind == K::Failed) {
        VT_WARN(kTarget, "binance feed: connection error", log::kv("symbol", lower), log::disp("error", end.error));
        task.count_error(end.error);
      }
      open.ws.reset();
      task.set_connected(false);
      if (text_seen) backoff.reset();
    }
    task.count_reconnect();
    VT_WARN(kTarget, "binance feed: reconnecting", log::kv("symbol", lower),
            log::kv("delay_ms", delay_ms(backoff.current())));
    bool elapsed = co_await task.wait(backoff.next());
    if (!elapsed) co_return;
  }
}

}  // namespace vt::feeds
