// The collector's object: construction, status, purge, the caller's own writes and
// the JSON queries. Starting, stopping and the polling tasks are in
// collector_run.cpp.
#include "collector/collector.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "collector/json_read.h"
#include "util/clock.h"
#include "util/numtext.h"
#include "util/uuid.h"

namespace vt {

using data_fetcher::json::Json;
// What the collector writes (query results, its configuration): members in the
// order written.
using OutJson = nlohmann::ordered_json;

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// The store's lock for a call from Python: a poisoned lock is an error.
void lock_store(std::optional<PoisonMutex<>::Guard>& guard, CollectorStore& store) {
  try {
    guard.emplace(store.mu);
  } catch (const vt::RuntimeError&) {
    throw vt::RuntimeError(std::string("db lock failed: ") + kPoisoned);
  }
}

// Runs `op` on the store under its lock for a call from Python. A statement the
// store refuses is thrown as RuntimeError `failure_prefix` followed by its text,
// once the lock is let go.
template <class Op>
auto on_store(CollectorStore& store, const char* failure_prefix, Op op) -> decltype(op(*store.db)) {
  std::string failure;
  {
    std::optional<PoisonMutex<>::Guard> g;
    lock_store(g, store);
    try {
      return op(*store.db);
    } catch (const StoreError& e) {
      failure = e.what();
    }
  }
  throw vt::RuntimeError(failure_prefix + failure);
}

// Serialises a query result; "JSON serialize failed: {}" when a stored text is
// not UTF-8.
std::string serialize(const OutJson& v) {
  try {
    return v.dump();
  } catch (const nlohmann::json::exception& e) {
    throw vt::RuntimeError(std::string("JSON serialize failed: ") + e.what());
  }
}

// A stored book side: the parsed JSON value (its objects' members in the order
// stored), or null when the text is not JSON.
OutJson stored_levels(const std::string& text) {
  std::string error;
  std::optional<Json> v = net::parse_text<Json>(text, error);
  return v ? OutJson(*v) : OutJson(nullptr);
}

// The number of elements of a JSON array text; 0 for anything else.
uint64_t array_len(const std::string& text) {
  std::string error;
  std::optional<Json> v = net::parse_text<Json>(text, error);
  return v && v->is_array() ? v->size() : 0;
}

OutJson levels_json(const std::vector<Level>& levels, uint64_t keep) {
  OutJson out = OutJson::array();
  for (uint64_t i = 0; i < keep; ++i) out.push_back(OutJson::array({levels[i].first, levels[i].second}));
  return out;
}

}  // namespace

std::string CollectorConfig::repr() const {
  return fmt::format("CollectorConfig(markets={}, exchange='{}', ob_interval={}s)", market_ids.size(), exchange,
                     num::fixed(orderbook_interval_secs, 1));
}

std::string CollectorStatus::repr() const {
  return fmt::format("CollectorStatus(running={}, uptime={}s, obs={}, trades={}, errors={})",
                     num::boolean(is_running), num::fixed(uptime_secs, 0), ob_snapshots_total, trades_total,
                     errors_total);
}

Collector::Collector(CollectorConfig config) : config_(std::move(config)) {
  std::unique_ptr<Database> db;
  try {
    db = Database::open(config_.db_path);
  } catch (const std::exception& e) {
    throw vt::RuntimeError(std::string("failed to open database: ") + e.what());
  }
  run_id_ = uuid_v4();
  store_ = std::make_shared<CollectorStore>(std::move(db));
  stats_ = std::make_shared<CollectorStats>();
}

std::string Collector::config_json() const {
  OutJson j = OutJson::object();
  j["market_ids"] = config_.market_ids;
  j["exchange"] = config_.exchange;
  j["ob_interval"] = config_.orderbook_interval_secs;
  j["trade_interval"] = config_.trade_poll_interval_secs;
  j["metadata_interval"] = config_.metadata_interval_secs;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

CollectorStatus Collector::status() const {
  CollectorStatus s;
  if (config_.db_path != ":memory:") {
    std::error_code ec;
    const auto size = std::filesystem::file_size(config_.db_path, ec);
    s.db_size_bytes = ec ? 0 : static_cast<uint64_t>(size);
  }
  try {
    auto g = stats_->last_error_mu.lock();
    s.last_error = stats_->last_error;
  } catch (const vt::RuntimeError&) {
    s.last_error.clear();
  }
  s.is_running = running_.load();
  s.uptime_secs = start_time_ > 0.0 ? clock::now_secs() - start_time_ : 0.0;
  s.ob_snapshots_total = stats_->ob_snapshots_total.load();
  s.trades_total = stats_->trades_total.load();
  s.metadata_updates_total = stats_->metadata_updates_total.load();
  s.errors_total = stats_->errors_total.load();
  s.markets_active = config_.market_ids.size();
  return s;
}

uint64_t Collector::purge(double max_age_secs) {
  // A delete that failed is reported, not counted as nothing to delete.
  return on_store(*store_, "purge failed: ", [&](Database& db) {
    uint64_t deleted = db.purge_orderbook_snapshots(clock::now_secs() - max_age_secs);
    deleted += db.purge_market_trades(clock::now_secs() - max_age_secs);
    return deleted;
  });
}

void Collector::record_error(CollectorStats& stats, const std::string& message) {
  stats.errors_total.fetch_add(1);
  try {
    auto g = stats.last_error_mu.lock();
    stats.last_error = message;
  } catch (const vt::RuntimeError&) {
    // A poisoned text stays as it was; the error is still counted.
  }
}

void Collector::insert_orderbook_snapshot(CollectorStore& store, CollectorStats& stats, const std::string& market_id,
                                          const std::string& exchange, const std::string& bids_json,
                                          const std::string& asks_json, double best_bid, double best_ask,
                                          double mid_price, double spread, double timestamp) {
  const uint64_t bid_count = array_len(bids_json);
  const uint64_t ask_count = array_len(asks_json);
  on_store(store, "insert failed: ", [&](Database& db) {
    db.insert_orderbook_snapshot(market_id, exchange, bids_json, asks_json, int64_t(bid_count), int64_t(ask_count),
                                 best_bid, best_ask, mid_price, spread, timestamp);
    stats.ob_snapshots_total.fetch_add(1);
  });
}

void Collector::record_orderbook(const std::string& market_id, const std::string& exchange,
                                 const std::string& bids_json, const std::string& asks_json, double best_bid,
                                 double best_ask, double mid_price, double spread, double timestamp) {
  insert_orderbook_snapshot(*store_, *stats_, market_id, exchange, bids_json, asks_json, best_bid, best_ask,
                            mid_price, spread, timestamp);
}

uint64_t Collector::record_trades(const std::string& trades_json, const std::string& market_id,
                                  const std::string& exchange) {
  std::string error;
  std::optional<Json> parsed = net::parse_text<Json>(trades_json, error);
  if (!parsed) throw vt::ValueError("invalid JSON: " + error);
  Json trades = std::move(*parsed);
  if (!trades.is_array())
    throw vt::ValueError(std::string("invalid JSON: expected an array, found ") + trades.type_name());
  namespace js = data_fetcher::json;
  uint64_t inserted = 0;
  {
    std::optional<PoisonMutex<>::Guard> g;
    lock_store(g, *store_);
    for (const Json& e : trades) {
      try {
        if (store_->db->insert_market_trade(net::string_or_empty(net::member(e, "trade_id")), market_id, exchange,
                                            js::number(net::member(e, "price")).value_or(0.0),
                                            js::number(net::member(e, "size")).value_or(0.0),
                                            net::string_or_empty(net::member(e, "side")),
                                            js::number(net::member(e, "timestamp")).value_or(0.0)))
          ++inserted;
      } catch (const StoreError&) {
        // A trade the store refuses is skipped; the others are still written.
      }
    }
    stats_->trades_total.fetch_add(inserted);
  }
  return inserted;
}

std::string Collector::query_trades(const std::string& market_id, double start_ts, double end_ts, uint32_t limit) {
  const OutJson out = on_store(*store_, "query failed: ", [&](Database& db) {
    OutJson out = OutJson::array();
    for (const MarketTradeRow& r : db.query_market_trades(market_id, start_ts, end_ts, limit)) {
      OutJson o = OutJson::object();
      o["trade_id"] = r.trade_id;
      o["market_id"] = r.market_id;
      o["price"] = r.price;
      o["size"] = r.size;
      o["side"] = r.side;
      o["timestamp"] = r.timestamp;
      out.push_back(std::move(o));
    }
    return out;
  });
  return serialize(out);
}

std::string Collector::query_orderbooks(const std::string& market_id, double start_ts, double end_ts,
                                        uint32_t limit) {
  const OutJson out = on_store(*store_, "query failed: ", [&](Database& db) {
    OutJson out = OutJson::array();
    for (const OrderbookSnapshotRow& r : db.query_orderbook_snapshots(market_id, start_ts, end_ts, limit)) {
      OutJson o = OutJson::object();
      o["market_id"] = r.market_id;
      o["bids"] = stored_levels(r.bids_json);
      o["asks"] = stored_levels(r.asks_json);
      o["best_bid"] = r.best_bid;
      o["best_ask"] = r.best_ask;
      o["mid_price"] = r.mid_price;
      o["spread"] = r.spread;
      o["timestamp"] = r.timestamp;
      out.push_back(std::move(o));
    }
    return out;
  });
  return serialize(out);
}

std::optional<std::string> Collector::query_metadata(const std::string& market_id) {
  const std::optional<MarketMetadata> row =
      on_store(*store_, "query failed: ", [&](Database& db) { return db.get_market_metadata(market_id); });
  if (!row) return std::nullopt;
  return serialize(row->json_object());
}

double Collector::pause_secs(double interval_secs) {
  if (!std::isfinite(interval_secs) || interval_secs <= 0.0) return 5.0;
  return std::min(std::max(interval_secs, 1.0), kMaxPauseSecs);
}

BookRow Collector::book_row(const OrderbookSnapshot& book, uint64_t max_levels) {
  BookRow row;
  row.bid_count = max_levels == 0 ? book.bids.size() : std::min<uint64_t>(max_levels, book.bids.size());
  row.ask_count = max_levels == 0 ? book.asks.size() : std::min<uint64_t>(max_levels, book.asks.size());
  row.best_bid = row.bid_count > 0 ? book.bids[0].first : 0.0;
  row.best_ask = row.ask_count > 0 ? book.asks[0].first : 0.0;
  row.mid_price = row.best_bid > 0.0 && row.best_ask > 0.0 ? (row.best_bid + row.best_ask) * 0.5 : 0.0;
  row.spread = row.best_bid < row.best_ask ? row.best_ask - row.best_bid : 0.0;
  row.bids_json = levels_json(book.bids, row.bid_count).dump();
  row.asks_json = levels_json(book.asks, row.ask_count).dump();
  return row;
}

namespace {

// A list the gamma API writes as JSON text ("[\"1\", \"2\"]"), or as an array: its
// string elements in order (others as ""); nothing when it is neither.
std::optional<std::vector<std::string>> text_list(const Json* v) {
  std::optional<Json> parsed;
  if (v && v->is_string()) {
    std::string error;
    parsed = net::parse_text<Json>(v->get_ref<const std::string&>(), error);
    v = parsed ? &*parsed : nullptr;
  }
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : *v) out.push_back(net::string_or_empty(&e));
  return out;
}

// The outcome tokens of a market: the CLOB's "tokens" objects {outcome, token_id}, or
// the gamma API's "clobTokenIds" beside "outcomes" (both JSON text, one outcome per
// token; without "outcomes" the tokens are Yes then No, the gamma API's order). An
// outcome exactly "Yes" names the YES token and "No" the NO token, a later one
// overriding an earlier.
void outcome_tokens(const Json& v, MarketMetadata& m) {
  auto take = [&m](const std::string& outcome, const std::string& token) {
    if (outcome == "Yes") m.yes_token_id = token;
    else if (outcome == "No") m.no_token_id = token;
  };
  if (const Json* tokens = net::member(v, "tokens"); tokens && tokens->is_array()) {
    for (const Json& t : *tokens)
      take(net::string_or_empty(net::member(t, "outcome")), net::string_or_empty(net::member(t, "token_id")));
    return;
  }
  const std::optional<std::vector<std::string>> ids = text_list(net::member(v, "clobTokenIds"));
  if (!ids) return;
  const Json* outcomes_member = net::member(v, "outcomes");
  const std::vector<std::string> outcomes =
      outcomes_member ? text_list(outcomes_member).value_or(std::vector<std::string>{})
                      : std::vector<std::string>{"Yes", "No"};
  for (std::size_t i = 0; i < ids->size() && i < outcomes.size(); ++i) take(outcomes[i], (*ids)[i]);
}

}  // namespace

MarketMetadata Collector::metadata_row(std::string_view answer, bool gamma, const std::string& market_id,
                                       const std::string& exchange) {
  namespace js = data_fetcher::json;
  Json parsed = js::parse_answer(answer);
  const Json* value = &parsed;
  if (gamma && parsed.is_array() && !parsed.empty()) value = &parsed[0];
  // A value without a market (an empty listing) leaves every column but the keys at
  // its default; lookups in anything but an object find nothing.
  const Json& v = *value;
  auto amount = [&](std::initializer_list<const char*> keys) {
    return net::number_of(net::first_member(v, keys), js::kFloatText).value_or(0.0);
  };
  MarketMetadata m;
  m.market_id = market_id;
  m.exchange = exchange;
  // Of alternative keys (the CLOB's and Kalshi's snake_case, the gamma API's
  // camelCase), the first that is present decides, even when its value is unusable.
  m.name = net::string_or_empty(net::first_member(v, {"question", "title"}));
  m.question = net::string_or_empty(net::member(v, "question"));
  m.description = net::string_or_empty(net::member(v, "description"));
  m.slug = net::string_or_empty(net::member(v, "slug"));
  m.condition_id = net::string_or_empty(net::first_member(v, {"condition_id", "conditionId"}));
  m.status = net::string_or_empty(net::first_member(v, {"status", "active"}));
  // Kalshi writes its contract count as fixed-point text in "volume_fp".
  m.volume = amount({"volume_fp", "volume"});
  m.liquidity = amount({"liquidity"});
  const Json* neg = net::first_member(v, {"neg_risk", "negRisk"});
  m.neg_risk = neg && neg->is_boolean() && neg->get<bool>();
  outcome_tokens(v, m);
  m.expiry = net::string_or_empty(net::first_member(v, {"end_date_iso", "endDateIso", "expiration_time"}));
  if (const Json* r = net::member(v, "rewards")) m.rewards_json = js::dump(*r);
  m.created_at = net::string_or_empty(net::first_member(v, {"created_at", "createdAt", "created_time"}));
  return m;
}

std::string Collector::trade_key(const HistoricalTrade& t) {
  if (!t.venue_trade_id.empty()) return t.venue_trade_id;
  return fmt::format("{}_{}_{}", num::fixed(t.timestamp, 0), num::fixed(t.price, 4), num::fixed(t.size, 1));
}

}  // namespace vt
