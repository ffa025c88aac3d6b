// The Binance feed: one combined-stream connection for one symbol, whose trade,
// book-ticker and 24-hour ticker streams give the last trade, the best bid and ask,
// and the 24-hour volume. The streams are named in the URL; nothing is ever sent.
//
// Messages are read by simdjson first, with the record rules of the stream reader
// applied to its document; a text simdjson refuses (not JSON, a number out of its
// range, nesting past its own limit) goes to the stream reader, whose verdict
// stands. So each message is read as the stream reader would, at a fraction of
// its cost.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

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
  std::string_view p, q;
  std::optional<double> T;
  std::optional<bool> m;
};

struct BinanceBookTicker {
  std::string_view b, a;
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

void apply_binance_ticker(FeedTask& task, std::string_view v) {
  std::optional<double> volume = num::parse_float(v, kFloatText);
  if (!volume || !std::isfinite(*volume) || *volume < 0.0) return;
  const double time = clock::now_secs();
  task.update_snapshot(task.name(), [&](FeedSnapshot& s) {
    s.volume_24h = *volume;
    s.timestamp = time;
  });
  task.count_update(time);
}

enum class StreamKind { Trade, BookTicker, Ticker, Other };

// Which of the three streams `name` names, once lower-cased. ASCII text is compared
// letter case aside, without a copy; other text is lower-cased by the Unicode rules
// first (some characters beyond ASCII lower-case to ASCII letters).
StreamKind stream_kind(const Streams& streams, std::string_view name) {
  // Equal to a name letter case aside: the text is ASCII where it matched, so its
  // Unicode lower case is its ASCII lower case.
  auto like = [&](const std::string& lower) { return name.size() == lower.size() && ascii_iequals(name, lower); };
  if (like(streams.trade)) return StreamKind::Trade;
  if (like(streams.book_ticker)) return StreamKind::BookTicker;
  if (like(streams.ticker)) return StreamKind::Ticker;
  if (std::all_of(name.begin(), name.end(), [](char c) { return (unsigned char)c < 0x80; })) return StreamKind::Other;
  const std::string lowered = unicode_lower(name);
  if (lowered == streams.trade) return StreamKind::Trade;
  if (lowered == streams.book_ticker) return StreamKind::BookTicker;
  if (lowered == streams.ticker) return StreamKind::Ticker;
  return StreamKind::Other;
}

// The payload of the stream named `stream` applied by its kind; other streams are dropped.
template <class Payload>
void apply_payload(FeedTask& task, const Streams& streams, std::string_view stream, const Payload& data) {
  const StreamKind kind = stream_kind(streams, stream);
  if (kind == StreamKind::Trade) {
    auto r = data.template read<4>("BinanceTrade", {"p", "q", "T", "m"});
    apply_binance_trade(task, streams.source,
                        BinanceTrade{r.need_text(0), r.need_text(1), r.number(2), r.boolean(3)});
  } else if (kind == StreamKind::BookTicker) {
    auto r = data.template read<2>("BinanceBookTicker", {"b", "a"});
    apply_binance_book_ticker(task, BinanceBookTicker{r.need_text(0), r.need_text(1)});
  } else if (kind == StreamKind::Ticker) {
    apply_binance_ticker(task, data.template read<1>("BinanceTicker", {"v"}).need_text(0));
  }
}

// --- through the stream reader ---------------------------------------------------

// The stream reader's records, with the texts they read kept alive.
struct SlowPayload {
  const json& value;
  template <size_t N>
  struct Fields {
    Record r;
    std::array<std::string, N> texts;
    std::string_view need_text(size_t i) { return texts[i] = r.need_text(i); }
    std::optional<double> number(size_t i) const { return r.number(i); }
    std::optional<bool> boolean(size_t i) const { return r.boolean(i); }
  };
  template <size_t N>
  Fields<N> read(const char* name, std::initializer_list<const char*> fields) const {
    return Fields<N>{Record(value, name, fields), {}};
  }
};

void handle_slowly(FeedTask& task, const Streams& streams, std::string_view text) {
  std::string error;
  std::optional<StreamJson> doc = read_stream_message(task, text, error);
  if (!doc) return;
  try {
    // Inside "data" a repeated key keeps its last value; the frame's own keys may
    // not repeat.
    Record frame(doc->value, "CombinedMessage", {"stream", "data"}, doc->repeats_keys(doc->value));
    apply_payload(task, streams, frame.need_text(0), SlowPayload{frame.need(1)});
  } catch (const RecordError&) {
  }
}

// --- through simdjson --------------------------------------------------------------

namespace dom = simdjson::dom;

// The record rules on a simdjson value: an object whose keys are matched exactly
// (the last of a repeated key counts; null is absent), or an array of exactly one
// element per field. Anything else is a RecordError, as with Record.
// Whether two keys are the same bytes; the keys met here are a few letters long,
// so a plain loop beats a call.
inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

template <size_t N>
class FastRecord {
 public:
  FastRecord(dom::element v, const std::array<std::string_view, N>& names) {
    if (v.type() == dom::element_type::OBJECT) {
      for (dom::key_value_pair kv : dom::object(v)) {
        // Most keys of a payload are one letter, like the fields: told apart by it.
        if (kv.key.size() == 1) {
          for (size_t i = 0; i < N; ++i)
            if (names[i].size() == 1 && names[i][0] == kv.key[0]) values_[i] = kv.value;
          continue;
        }
        for (size_t i = 0; i < N; ++i)
          if (same_key(kv.key, names[i])) values_[i] = kv.value;
      }
      for (auto& f : values_)
        if (f && f->is_null()) f.reset();
    } else if (v.type() == dom::element_type::ARRAY) {
      dom::array a(v);
      if (a.size() != N) throw RecordError("array of another length");
      size_t i = 0;
      for (dom::element e : a) {
        if (!e.is_null()) values_[i] = e;
        ++i;
      }
    } else {
      throw RecordError("neither object nor array");
    }
  }
  std::string_view need_text(size_t i) const {
    if (!values_[i]) throw RecordError("missing");
    std::string_view out;
    if (values_[i]->get_string().get(out)) throw RecordError("not a string");
    return out;
  }
  std::optional<double> number(size_t i) const {
    if (!values_[i]) return std::nullopt;
    switch (values_[i]->type()) {
      case dom::element_type::INT64: return double(int64_t(*values_[i]));
      case dom::element_type::UINT64: return double(uint64_t(*values_[i]));
      case dom::element_type::DOUBLE: return double(*values_[i]);
      default: throw RecordError("not a number");
    }
  }
  std::optional<bool> boolean(size_t i) const {
    if (!values_[i]) return std::nullopt;
    bool out = false;
    if (values_[i]->get_bool().get(out)) throw RecordError("not a boolean");
    return out;
  }

 private:
  std::array<std::optional<dom::element>, N> values_;
};

struct FastPayload {
  dom::element value;
  template <size_t N>
  FastRecord<N> read(const char*, std::initializer_list<std::string_view> fields) const {
    std::array<std::string_view, N> names;
    std::copy(fields.begin(), fields.end(), names.begin());
    return FastRecord<N>(value, names);
  }
};

// One parser per connection, with the room it needs reused from message to message.
class FastReader {
 public:
  FastReader() { reset(); }

  // Whether simdjson read the text (and the message was then applied or dropped
  // by the record rules); false leaves the message to the stream reader.
  // `text` is followed by net::kWsViewPadding readable bytes: it is parsed where
  // it lies.
  bool handle(FeedTask& task, const Streams& streams, std::string_view text) {
    static_assert(net::kWsViewPadding >= simdjson::SIMDJSON_PADDING);
    dom::element root;
    if (parser_.parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false).get(root)) {
      release_if_large();
      return false;
    }
    try {
      std::optional<dom::element> stream, data;
      if (root.type() == dom::element_type::OBJECT) {
        // The frame's own keys may not repeat: each is compared with those before it
        // (a frame has two), or all are sorted when there are many.
        keys_.clear();
        bool repeated = false;
        for (dom::key_value_pair kv : dom::object(root)) {
          if (keys_.size() < kFewKeys)
            for (std::string_view earlier : keys_) repeated = repeated || same_key(kv.key, earlier);
          keys_.push_back(kv.key);
          if (same_key(kv.key, "stream")) stream = kv.value;
          else if (same_key(kv.key, "data")) data = kv.value;
        }
        if (keys_.size() > kFewKeys) {
          std::sort(keys_.begin(), keys_.end());
          repeated = std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end();
        }
        if (repeated) throw RecordError("repeated key");
      } else if (root.type() == dom::element_type::ARRAY) {
        dom::array a(root);
        if (a.size() != 2) throw RecordError("array of another length");
        stream = a.at(0).value_unsafe();
        data = a.at(1).value_unsafe();
      } else {
        throw RecordError("neither object nor array");
      }
      if (stream && stream->is_null()) stream.reset();
      if (data && data->is_null()) data.reset();
      std::string_view name;
      if (!stream || stream->get_string().get(name) || !data) throw RecordError("no stream or data");
      apply_payload(task, streams, name, FastPayload{*data});
    } catch (const RecordError&) {
    }
    release_if_large();
    return true;
  }

 private:
  // The parser nests no deeper than the stream reader: what it refuses for depth,
  // the stream reader refuses (and counts) too.
  void reset() {
    parser_ = dom::parser();
    if (parser_.allocate(4096, kStreamMaxDepth)) parser_ = dom::parser();
  }
  // A rare large message does not keep its room for the life of the connection.
  void release_if_large() {
    constexpr size_t kKeep = 1 << 20;
    if (parser_.capacity() > kKeep) reset();
  }

  static constexpr size_t kFewKeys = 16;

  dom::parser parser_;
  std::vector<std::string_view> keys_;
};

// One text message of the combined stream. A message that cannot be read, or that
// belongs to another stream, is dropped without a word (one nested too deeply is
// counted as an error of the feed).
void handle_message(FeedTask& task, const Streams& streams, FastReader& fast, std::string_view text) {
  if (!fast.handle(task, streams, text)) handle_slowly(task, streams, text);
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
      FastReader fast;
      task.set_connected(true);
      StreamEvent end = co_await read_until_end(task, *open.ws, kIdle, [&](std::string_view text) {
        text_seen = true;
        handle_message(task, streams, fast, text);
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
