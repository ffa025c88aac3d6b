#include "exchanges/polymarket/fills.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/iso_time.h"
#include "exchanges/polymarket/config.h"
#include "exchanges/polymarket/parse.h"
#include "exchanges/polymarket/venue_json.h"
#include "util/log.h"
#include "util/numtext.h"

namespace vt {

using nlohmann::json;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string text_or_empty(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// A trade time: a JSON number, or text holding a decimal number or a UTC date-time.
double trade_time(const json* v) {
  if (v && v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (auto d = polymarket_parse_decimal(s)) return *d;
    if (auto t = parse_iso_timestamp(s)) return *t;
    return 0.0;
  }
  return venue_number(v);
}

PolymarketTrade read_trade(const json& t) {
  PolymarketTrade r;
  r.time = trade_time(venue_member(t, {"match_time", "matchTime", "timestamp"}));
  if (const json* id = venue_member(t, {"id", "tradeID"}); id && id->is_string() && !id->get_ref<const std::string&>().empty())
    r.id = id->get<std::string>();
  r.trader_side = text_or_empty(venue_member(t, {"trader_side"}));
  r.maker = iequals(r.trader_side, "maker");
  if (const json* mo = venue_member(t, {"maker_orders"}); mo && mo->is_array()) {
    for (const json& e : *mo) {
      const json* oid = venue_member(e, {"order_id"});
      if (oid && oid->is_string())
        r.maker_order_ids.emplace_back(oid->get<std::string>());
      else
        r.maker_order_ids.emplace_back(std::nullopt);
    }
  }
  r.taker_order_id = text_or_empty(venue_member(t, {"taker_order_id", "orderID"}));
  r.asset = text_or_empty(venue_member(t, {"asset_id", "asset", "tokenID"}));
  r.price = venue_number(venue_member(t, {"price"}));
  r.size = venue_number(venue_member(t, {"size"}));
  // The rate falls through to "fee" only when "fee_rate_bps" gives no number.
  bool have_rate = false;
  if (const json* fr = venue_member(t, {"fee_rate_bps"})) {
    if (fr->is_number()) {
      r.fee_rate_bps = fr->get<double>();
      have_rate = true;
    } else if (fr->is_string()) {
      if (auto d = polymarket_parse_decimal(fr->get_ref<const std::string&>())) {
        r.fee_rate_bps = *d;
        have_rate = true;
      }
    }
  }
  if (!have_rate) {
    if (const json* fee = venue_member(t, {"fee"}); fee && fee->is_number()) r.fee_rate_bps = fee->get<double>();
  }
  if (const json* side = venue_member(t, {"side"}); side && side->is_string()) {
    r.side_text = side->get<std::string>();
    r.order_side = iequals(r.side_text, "buy") ? OrderSide::Buy : OrderSide::Sell;
  }
  if (const json* o = venue_member(t, {"outcome"}); o && o->is_string()) r.outcome = o->get<std::string>();
  return r;
}

}  // namespace

PolymarketTradePage polymarket_read_trades(std::string_view body) {
  json doc = json::parse(body);
  PolymarketTradePage page;
  const json* list = nullptr;
  if (const json* d = venue_member(doc, {"data"}); d && d->is_array()) {
    list = d;
  } else if (const json* t = venue_member(doc, {"trades"}); t && t->is_array()) {
    list = t;
  } else if (doc.is_array()) {
    list = &doc;
  }
  if (list) {
    page.has_list = true;
    page.trades.reserve(list->size());
    for (const json& t : *list) page.trades.push_back(read_trade(t));
  }
  page.next_cursor = text_or_empty(venue_member(doc, {"next_cursor"}));
  return page;
}

std::string polymarket_trade_key(const PolymarketTrade& t) {
  if (t.id) return *t.id;
  std::string makers;
  for (const auto& m : t.maker_order_ids) {
    if (!makers.empty()) makers += ',';
    if (m) makers += *m;
  }
  return fmt::format("{}_{}_{}_{}_{}_{}_{}_{}", num::display(t.time), t.asset, t.taker_order_id, makers,
                     t.trader_side, t.side_text, num::display(t.price), num::display(t.size));
}

std::optional<int64_t> polymarket_trades_after(double start_ts) {
  if (!(start_ts > 0.0)) return std::nullopt;
  double from = std::floor(start_ts - kPolymarketFillOverlapSecs) - 1.0;
  if (!(from > 0.0)) return int64_t{0};
  if (from >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(from);
}

std::optional<Fill> polymarket_trade_to_fill(const PolymarketTrade& trade, double start_ts, double& max_ts,
                                             PolymarketFillBook& book) {
  const double ts = trade.time;
  // Trades older than the mark minus the overlap were seen by an earlier poll; those
  // inside the overlap are judged by the de-duplicator.
  const double floor_ts = start_ts > 0.0 ? start_ts - kPolymarketFillOverlapSecs : start_ts;
  if (ts < floor_ts) return std::nullopt;
  // Every trade past the time filter moves the mark, repeats included: a repeat was
  // processed by an earlier poll, so a later poll need not ask for it again.
  if (ts > max_ts) max_ts = ts;
  const std::string key = polymarket_trade_key(trade);
  if (book.already_reported(key)) return std::nullopt;

  const std::string trade_id = trade.id.value_or("");
  std::string order_id;
  if (trade.maker) {
    std::vector<std::string> candidates;
    for (const auto& m : trade.maker_order_ids)
      if (m) candidates.push_back(*m);
    std::vector<std::string> matches = book.own_orders(candidates);
    if (matches.size() >= 2) {
      VT_WARN(kPolymarketTarget,
              "polymarket: trade matched multiple of our maker orders; attributing fill to first match (sub-fill "
              "split not implemented)",
              log::kv("trade_id", trade_id), log::kv("num_matches", static_cast<uint64_t>(matches.size())));
      order_id = matches.front();
    } else if (matches.size() == 1) {
      order_id = matches.front();
    } else if (!trade.maker_order_ids.empty() && trade.maker_order_ids.front() &&
               !trade.maker_order_ids.front()->empty()) {
      order_id = *trade.maker_order_ids.front();
      VT_WARN(kPolymarketTarget,
              "polymarket: maker fill but no maker_order matched our tracking; using first maker_order id",
              log::kv("trade_id", trade_id), log::kv("fallback_id", order_id));
    }
  } else {
    order_id = trade.taker_order_id;
  }

  const double price = trade.price, size = trade.size, rate = trade.fee_rate_bps;
  const double fee = rate > 0.0 ? price * size * rate / 10000.0 : 0.0;
  if (!std::isfinite(price) || !std::isfinite(size) || !std::isfinite(fee)) {
    VT_WARN(kPolymarketTarget, "polymarket: skipping fill with non-finite value", log::kv("fill_id", trade_id),
            log::kv("price", price), log::kv("size", size), log::kv("fee", fee));
    return std::nullopt;
  }
  if (price <= 0.0 || size <= 0.0) {
    VT_DEBUG(kPolymarketTarget, "polymarket: skipping fill with zero/negative price or size",
             log::kv("fill_id", trade_id), log::kv("price", price), log::kv("size", size));
    return std::nullopt;
  }
  if (trade.asset.empty()) {
    VT_WARN(kPolymarketTarget, "polymarket: skipping fill with missing asset_id", log::kv("fill_id", trade_id));
    return std::nullopt;
  }

  Fill f;
  f.fill_id = trade.id ? *trade.id : book.generated_fill_id();
  Side side = Side::Yes;
  if (trade.outcome) {
    side = iequals(*trade.outcome, "no") ? Side::No : Side::Yes;
  } else if (auto s = book.order_side(order_id)) {
    side = *s;
  } else if (auto s2 = book.token_side(trade.asset)) {
    side = *s2;
  } else {
    VT_WARN(kPolymarketTarget,
            "polymarket: could not resolve fill side from order_sides or token_sides, defaulting to Yes",
            log::kv("order_id", order_id), log::kv("asset_id", trade.asset), log::kv("trader_side", trade.trader_side));
  }
  f.order_id = std::move(order_id);
  f.market_id = trade.asset;
  f.side = side;
  f.order_side = trade.order_side;
  f.price = price;
  f.size = size;
  f.fee = fee;
  f.timestamp = ts;
  f.token_id = trade.asset;
  f.exchange = kPolymarketName;
  f.is_maker = trade.maker;
  f.multiplier = 1.0;
  book.remember(key);
  return f;
}

}  // namespace vt
