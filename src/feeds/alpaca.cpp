// The Alpaca feed: one connection to the Alpaca market-data stream of a data
// source, authenticated with the key pair and subscribed to the trades and quotes
// of the configured symbols; each record updates the symbol's entry
// ("name:SYMBOL"), and the feed's own entry holds a copy of the first symbol's.
#include <algorithm>
#include <cmath>

#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "feeds/stream.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::alpaca";
constexpr const char* kStreamBase = "wss://stream.data.alpaca.markets/v2/";
constexpr std::chrono::seconds kIdle{60};
constexpr std::chrono::milliseconds kMaxBackoff{60000};

// The data source names the last path segment of the stream: lower-case letters only.
bool data_source_ok(const std::string& source) {
  return !source.empty() && std::all_of(source.begin(), source.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Whether the answer to the authentication reports a failure: the word "error" or
// "unauthorized" written as a JSON string anywhere in it.
bool auth_refused(std::string_view text) {
  return text.find("\"unauthorized\"") != std::string::npos || text.find("\"error\"") != std::string::npos;
}

std::string auth_message(const Alpaca& config) {
  nlohmann::ordered_json m;
  m["action"] = "auth";
  m["key"] = config.api_key;
  m["secret"] = config.api_secret;
  return net::compact(m);
}

std::string subscribe_message(const Alpaca& config) {
  nlohmann::ordered_json m;
  m["action"] = "subscribe";
  m["trades"] = config.symbols;
  m["quotes"] = config.symbols;
  return net::compact(m);
}

class AlpacaStream {
 public:
  AlpacaStream(FeedTask& task, const Alpaca& config)
      : task_(task),
        config_(config),
        every_symbol_(std::find(config.symbols.begin(), config.symbols.end(), "*") != config.symbols.end()),
        primary_(config.symbols.empty() || config.symbols.front() == "*" ? "" : config.symbols.front()) {}

  // The records of one text message; tells whether any trade or quote was read.
  bool handle(std::string_view text) {
    std::string error;
    std::optional<StreamJson> doc = read_stream_message(task_, text, error);
    if (!doc || !doc->value.is_array()) return false;
    bool seen = false;
    for (const json& e : doc->value) {
      const json* kind = member(e, "T");
      if (!kind || !kind->is_string()) continue;
      const std::string& k = kind->get_ref<const std::string&>();
      try {
        if (k == "t") {
          Record r(e, "AlpacaTrade", {"T", "S", "p", "s", "t"});
          r.need_text(0);
          std::string symbol = r.need_text(1);
          const double p = r.need_number(2);
          const double s = r.need_number(3);
          r.text(4);
          seen = true;
          trade(symbol, p, s);
        } else if (k == "q") {
          Record r(e, "AlpacaQuote", {"T", "S", "bp", "ap", "bs", "as"});
          r.need_text(0);
          std::string symbol = r.need_text(1);
          const double bp = r.need_number(2);
          const double ap = r.need_number(3);
          r.number(4);
          r.number(5);
          seen = true;
          quote(symbol, bp, ap);
        }
      } catch (const RecordError&) {
      }
    }
    return seen;
  }

 private:
  // Symbols that were not subscribed get no entry of their own (nor a say in the
  // feed's entry); a subscription to "*" takes every symbol.
  bool subscribed(const std::string& symbol) const {
    if (every_symbol_) return true;
    const std::vector<std::string>& s = config_.symbols;
    return std::find(s.begin(), s.end(), symbol) != s.end();
  }

  // The feed's own entry copies the entry of the first configured symbol; with a
  // subscription to "*" in its place, of the first symbol the stream delivers.
  bool primary(const std::string& symbol) {
    if (primary_.empty()) primary_ = symbol;
    return symbol == primary_;
  }

  // Trades carry no side: last_trade_is_buy stays false rather than claim one. Nor
  // do they make a quote: the bid and ask are the quotes' alone.
  // Every write is stamped with the time it was made, so that the feed's age tells
  // how fresh its prices are.
  void trade(const std::string& symbol, double p, double s) {
    if (!(std::isfinite(p) && p > 0.0) || !std::isfinite(s)) return;
    if (!subscribed(symbol)) return;
    const double now = clock::now_secs();
    FeedSnapshot fresh;
    fresh.source = "alpaca:" + symbol;
    fresh.price = p;
    fresh.last_trade_size = s;
    fresh.timestamp = now;
    task_.upsert_instrument(symbol, primary(symbol), fresh, [&](FeedSnapshot& e) {
      e.price = p;
      e.source = fresh.source;
      e.last_trade_size = s;
      e.last_trade_is_buy = false;
      e.timestamp = now;
    });
    task_.count_update(now);
  }

  void quote(const std::string& symbol, double bp, double ap) {
    if (!std::isfinite(bp) || bp < 0.0 || !std::isfinite(ap) || ap < 0.0) return;
    if (!subscribed(symbol)) return;
    const double mid = (bp + ap) * 0.5;
    const double now = clock::now_secs();
    FeedSnapshot fresh;
    fresh.price = mid;
    fresh.bid = bp;
    fresh.ask = ap;
    fresh.timestamp = now;
    task_.upsert_instrument(symbol, primary(symbol), fresh, [&](FeedSnapshot& e) {
      e.bid = bp;
      e.ask = ap;
      if (e.price <= 0.0) e.price = mid;
      e.timestamp = now;
    });
    task_.count_update(now);
  }

  FeedTask& task_;
  const Alpaca& config_;
  bool every_symbol_;
  std::string primary_;  // empty until the first symbol of a "*" subscription arrives
};

}  // namespace

asio::awaitable<void> run_alpaca_feed(FeedTask task, Alpaca config) {
  const std::string source = config.data_source.empty() ? std::string("iex") : config.data_source;
  if (!data_source_ok(source)) {
    VT_WARN(kTarget, "Alpaca feed: invalid data_source, must match [a-z]+", log::kv("feed", task.name()),
            log::kv("data_source", source));
    co_return;
  }
  const std::string url = kStreamBase + source;
  AlpacaStream stream(task, config);
  Backoff backoff(kMaxBackoff);
  using K = StreamEvent::Kind;

  // Every way back to a new connection passes the back-off wait below, so that a
  // stream that fails right after opening is not hammered.
  for (;;) {
    StreamOpen open = co_await open_stream(task, url);
    if (open.stopped) co_return;
    if (!open.ws) {
      VT_WARN(kTarget, "alpaca feed: connection failed", log::disp("error", open.error));
      task.count_error(open.error);
    } else {
      bool data_seen = false;
      bool authenticated = false;
      if (std::optional<std::string> failed = co_await send_text(*open.ws, auth_message(config))) {
        VT_WARN(kTarget, "alpaca feed: auth send failed", log::disp("error", *failed));
      } else {
        // The answer to the authentication. A silent server is given up after the
        // idle time like a silent stream, rather than waited for without end.
        StreamEvent answer = co_await next_event(task, *open.ws, kIdle);
        if (answer.kind == K::Stopped) co_return;
        // The answer is the first message that can report a failure: a ping or pong
        // before it is answered by the client and decides nothing.
        if (answer.kind == K::Text) {
          if (auth_refused(answer.data)) {
            VT_WARN(kTarget, "alpaca feed: auth failed", log::disp("response", net::body_excerpt(answer.data)));
            co_return;
          }
          VT_DEBUG(kTarget, "alpaca feed: auth successful");
          authenticated = true;
        } else if (answer.kind == K::Binary) {
          authenticated = true;
        } else if (answer.kind == K::Failed) {
          VT_WARN(kTarget, "alpaca feed: auth response error", log::disp("error", answer.error));
        } else if (answer.kind == K::Idle) {
          VT_WARN(kTarget, "alpaca feed '" + task.name() + "': idle timeout (60s), reconnecting");
        }
      }

      bool streaming = false;
      if (authenticated) {
        if (std::optional<std::string> failed = co_await send_text(*open.ws, subscribe_message(config))) {
          VT_WARN(kTarget, "alpaca feed: subscribe send failed", log::disp("error", *failed));
        } else {
          streaming = true;
        }
      }

      if (streaming) {
        VT_INFO(kTarget, "alpaca feed: connected and subscribed", log::disp("symbols", list_text(config.symbols)),
                log::kv("source", source));
        task.set_connected(true);
        StreamEvent end = co_await read_until_end(task, *open.ws, kIdle, [&](std::string_view text) {
          if (stream.handle(text)) data_seen = true;
        });
        if (end.kind == K::Stopped) co_return;
        if (end.kind == K::Idle) {
          VT_WARN(kTarget, "alpaca feed '" + task.name() + "': idle timeout (60s), reconnecting");
        } else if (end.kind == K::Failed) {
          VT_WARN(kTarget, "alpaca feed: connection error", log::disp("error", end.error));
          task.count_error(end.error);
        }
      }
      task.set_connected(false);
      if (data_seen) backoff.reset();
      open.ws.reset();
    }
    task.count_reconnect();
    VT_WARN(kTarget, "alpaca feed: reconnecting", log::kv("delay_ms", delay_ms(backoff.current())));
    bool elapsed = co_await task.wait(backoff.next());
    if (!elapsed) co_return;
  }
}

}  // namespace vt::feeds
