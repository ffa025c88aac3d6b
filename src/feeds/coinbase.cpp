// The Coinbase feed: one connection to the Advanced Trade market-data stream,
// subscribed to the "ticker" channel of the configured products and to "heartbeats"
// (without which the venue closes a channel that has had no update for a minute or
// so); each ticker updates the product's entry ("name:PRODUCT"), and the feed's own
// entry holds a copy of the first configured product's. With an API key name and its private key, each subscription carries a fresh
// ES256 token (the venue's own stream client does the same); without, the public
// channels need none.
#include <algorithm>
#include <cmath>
#include <optional>

#include "feeds/float_text.h"
#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "feeds/stream.h"
#include "net/coinbase_auth.h"
#include "net/secret.h"
#include "trading/engine_error.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::coinbase";
constexpr const char* kStreamUrl = "wss://advanced-trade-ws.coinbase.com";
constexpr std::chrono::seconds kIdle{60};
constexpr std::chrono::milliseconds kMaxBackoff{60000};
// Stream messages nested deeper than this are refused unread (and only logged, as
// every unreadable message of this stream).
constexpr size_t kMaxDepth = 127;
// The channels subscribed, one subscription each, in this order.
constexpr const char* kChannels[] = {"ticker", "heartbeats"};

// The key a subscription is signed with: read once when the feed starts.
struct StreamCredentials {
  net::Secret key_name;
  std::optional<coinbase::Es256Key> key;
};

// The credentials of `config`, when both the key name and the key are given and the
// key reads; otherwise none, with a warning when only one was given or the key does
// not read (the reader's description never quotes the key). The configuration's copy
// of the key text is wiped once read.
StreamCredentials read_credentials(Coinbase& config) {
  StreamCredentials out;
  net::Secret pem(std::move(config.api_secret));
  net::wipe(config.api_secret);
  if (config.api_key.empty() && pem.empty()) return out;
  if (config.api_key.empty() || pem.empty()) {
    VT_WARN(kTarget, "coinbase feed: api_key and api_secret go together; subscribing without credentials");
    return out;
  }
  try {
    out.key.emplace(coinbase::Es256Key::from_pem(pem));
    out.key_name = net::Secret(config.api_key);
  } catch (const EngineError& e) {
    VT_WARN(kTarget, "coinbase feed: api_secret is not a usable key; subscribing without credentials",
            log::disp("error", e.payload()));
  }
  return out;
}

// One subscription: {"type","product_ids","channel"} and, with credentials, a fresh
// "jwt", as the venue's stream client writes it.
std::string subscription(const Coinbase& config, const char* channel, const StreamCredentials& credentials) {
  nlohmann::ordered_json frame;
  frame["type"] = "subscribe";
  frame["product_ids"] = config.product_ids;
  frame["channel"] = channel;
  if (credentials.key) frame["jwt"] = coinbase::build_stream_jwt(credentials.key_name.reveal(), *credentials.key);
  return net::compact(frame);
}

// Whether the answer to the subscription names an error.
bool rejected(const json& reply) {
  if (!reply.is_object()) return false;
  if (reply.contains("error")) return true;
  auto type = reply.find("type");
  return type != reply.end() && type->is_string() && (*type == "error" || *type == "unauthorized");
}

struct CoinbaseTicker {
  std::optional<std::string> product_id, price, best_bid, best_ask, volume_24_h;
};

// The ticker elements of one message, read whole: any unreadable part makes the
// message unusable. Nothing when the message is no ticker message.
std::vector<CoinbaseTicker> read_tickers(const StreamJson& doc) {
  std::vector<CoinbaseTicker> out;
  Record message(doc.value, "CoinbaseMessage", {"channel", "events"}, doc.repeats_keys(doc.value));
  // Heartbeats, subscription notices and other channels carry no quote: their
  // events are not read.
  if (message.text(0) != "ticker") return out;
  const json* events = message.array(1);
  if (events) {
    for (const json& e : *events) {
      Record event(e, "CoinbaseEvent", {"type", "tickers"}, doc.repeats_keys(e));
      event.text(0);  // read for its type, not used
      const json* tickers = event.array(1);
      if (!tickers) continue;
      for (const json& t : *tickers) {
        Record r(t, "CoinbaseTickerEvent", {"product_id", "price", "best_bid", "best_ask", "volume_24_h"},
                 doc.repeats_keys(t));
        out.push_back({r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)});
      }
    }
  }
  return out;
}

// A decimal text as a number; nothing when absent or when it does not read.
std::optional<double> decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return num::parse_float(*text, kFloatText);
}

class CoinbaseStream {
 public:
  CoinbaseStream(FeedTask& task, const Coinbase& config) : task_(task), config_(config) {}

  // The tickers of one text message; tells whether any ticker element was seen.
  bool handle(std::string_view text) {
    std::string error;
    std::optional<StreamJson> doc = parse_stream_json(text, error, kMaxDepth);
    std::vector<CoinbaseTicker> tickers;
    if (doc) {
      try {
        tickers = read_tickers(*doc);
      } catch (const RecordError& e) {
        error = e.what();
        doc.reset();
      }
    }
    if (!doc) {
      VT_DEBUG(kTarget, "coinbase feed: failed to parse message, skipping", log::disp("error", error));
      return false;
    }
    for (const CoinbaseTicker& t : tickers) apply(t);
    return !tickers.empty();
  }

 private:
  void apply(const CoinbaseTicker& t) {
    if (!t.product_id) return;
    const std::string& id = *t.product_id;
    // Products that were not subscribed get no entry of their own (nor a say in
    // the feed's entry).
    const std::vector<std::string>& ids = config_.product_ids;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) return;
    const double price = decimal(t.price).value_or(0.0);
    // A best price the ticker gives sets its side, 0 or below reading as no quote
    // (0): the book's side has emptied. One it leaves out (or that does not read)
    // leaves the side as it was.
    std::optional<double> bid = decimal(t.best_bid);
    std::optional<double> ask = decimal(t.best_ask);
    const double volume = decimal(t.volume_24_h).value_or(0.0);
    if (!(std::isfinite(price) && price > 0.0)) return;
    if ((bid && !std::isfinite(*bid)) || (ask && !std::isfinite(*ask)) || !std::isfinite(volume)) return;
    if (bid && !(*bid > 0.0)) bid = 0.0;
    if (ask && !(*ask > 0.0)) ask = 0.0;
    // Every write is stamped with the time it was made, so that the feed's age tells
    // how fresh its prices are.
    const double now = clock::now_secs();
    FeedSnapshot fresh;
    fresh.source = "coinbase:" + id;
    fresh.price = price;
    fresh.timestamp = now;
    fresh.bid = bid.value_or(0.0);
    fresh.ask = ask.value_or(0.0);
    fresh.volume_24h = volume;
    task_.upsert_instrument(id, id == ids.front(), fresh, [&](FeedSnapshot& s) {
      s.source = fresh.source;
      s.price = price;
      s.timestamp = now;
      if (bid) s.bid = *bid;
      if (ask) s.ask = *ask;
      if (volume > 0.0) s.volume_24h = volume;
    });
    task_.count_update(now);
  }

  FeedTask& task_;
  const Coinbase& config_;
};

// Sends the subscriptions, one per channel; the failure of the first that fails.
asio::awaitable<std::optional<std::string>> subscribe(net::WebSocket& ws, const Coinbase& config,
                                                      const StreamCredentials& credentials) {
  for (const char* channel : kChannels) {
    std::string frame;
    try {
      frame = subscription(config, channel, credentials);
    } catch (const EngineError& e) {  // no random bytes for the token's nonce
      co_return e.payload();
    }
    if (std::optional<std::string> failed = co_await send_text(ws, std::move(frame))) co_return failed;
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> run_coinbase_feed(FeedTask task, Coinbase config) {
  const StreamCredentials credentials = read_credentials(config);
  CoinbaseStream stream(task, config);
  Backoff backoff(kMaxBackoff);
  using K = StreamEvent::Kind;

  // Every way back to a new connection passes the back-off wait below, so that a
  // stream that fails right after opening is not hammered.
  for (;;) {
    StreamOpen open = co_await open_stream(task, kStreamUrl);
    if (open.stopped) co_return;
    if (!open.ws) {
      VT_WARN(kTarget, "coinbase feed: connection failed", log::disp("error", open.error));
      task.count_error(open.error);
    } else {
      bool ticker_seen = false;
      bool streaming = false;
      if (std::optional<std::string> failed = co_await subscribe(*open.ws, config, credentials)) {
        VT_WARN(kTarget, "coinbase feed: subscribe send failed", log::disp("error", *failed));
      } else {
        // The reply to the subscription. A silent server is given up after the idle
        // time like a silent stream, rather than waited for without end.
        StreamEvent reply = co_await next_event(task, *open.ws, kIdle);
        if (reply.kind == K::Stopped) co_return;
        // The reply is the first message that can name an error: a ping or pong
        // before it is answered by the client and decides nothing.
        if (reply.kind == K::Text) {
          std::string error;
          std::optional<StreamJson> doc = parse_stream_json(reply.data, error, kMaxDepth);
          if (!doc) {
            VT_WARN(kTarget, "coinbase feed: failed to parse subscription response", log::disp("error", error),
                    log::disp("raw", net::body_excerpt(reply.data)));
          } else if (rejected(doc->value)) {
            VT_WARN(kTarget, "coinbase feed: subscription/auth failed", log::disp("response", net::body_excerpt(reply.data)));
            co_return;
          } else {
            VT_DEBUG(kTarget, "coinbase feed: subscription confirmed");
            streaming = true;
          }
        } else if (reply.kind == K::Binary) {
          streaming = true;
        } else if (reply.kind == K::Failed) {
          VT_WARN(kTarget, "coinbase feed: subscription response error", log::disp("error", reply.error));
        } else if (reply.kind == K::Idle) {
          VT_WARN(kTarget, "coinbase feed '" + task.name() + "': idle timeout (60s), reconnecting");
        }
      }

      if (streaming) {
        VT_INFO(kTarget, "coinbase feed: connected and subscribed",
                log::disp("product_ids", list_text(config.product_ids)));
        task.set_connected(true);
        StreamEvent end = co_await read_until_end(task, *open.ws, kIdle, [&](std::string_view text) {
          if (stream.handle(text)) ticker_seen = true;
        });
        if (end.kind == K::Stopped) co_return;
        if (end.kind == K::Idle) {
          VT_WARN(kTarget, "coinbase feed '" + task.name() + "': idle timeout (60s), reconnecting");
        } else if (end.kind == K::Failed) {
          VT_WARN(kTarget, "coinbase feed: connection error", log::disp("error", end.error));
          task.count_error(end.error);
        }
      }
      task.set_connected(false);
      if (ticker_seen) backoff.reset();
      open.ws.reset();
    }
    task.count_reconnect();
    VT_WARN(kTarget, "coinbase feed: reconnecting", log::kv("delay_ms", delay_ms(backoff.current())));
    bool elapsed = co_await task.wait(backoff.next());
    if (!elapsed) co_return;
  }
}

}  // namespace vt::feeds
