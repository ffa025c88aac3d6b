#include "exchanges/polymarket/fills.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/content_id.h"
#include "net/venue_json.h"
#include "exchanges/polymarket/config.h"
#include "exchanges/polymarket/parse.h"
#include "util/log.h"
#include "util/numtext.h"

namespace vt {

using json = net::AnswerJson;

namespace {

using net::first_member;
using net::string_or_empty;

// A trade time: a JSON number, or text holding a decimal number or a UTC date-time.
double trade_time(const json* v) {
  if (v && v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (auto d = num::parse_float(s, kPolymarketNumberText)) return *d;
    if (auto t = parse_iso_timestamp(s)) return *t;
    return 0.0;
  }
  return polymarket_number(v);
}

}  // namespace

const live::FillPageShape kPolymarketTradePage{{"data", "trades"}, true, {"next_cursor"}};

PolymarketTrade polymarket_read_trade(const json& t) {
  PolymarketTrade r;
  r.time = trade_time(first_member(t, {"match_time", "matchTime", "timestamp"}));
  r.id = net::nonempty_string(first_member(t, {"id", "tradeID"}));
  r.trader_side = string_or_empty(first_member(t, {"trader_side"}));
  r.maker = ascii_iequals(r.trader_side, "maker");
  if (const json* mo = first_member(t, {"maker_orders"}); mo && mo->is_array()) {
    for (const json& e : *mo) {
      const json* oid = first_member(e, {"order_id"});
      if (oid && oid->is_string())
        r.maker_order_ids.emplace_back(oid->get<std::string>());
      else
        r.maker_order_ids.emplace_back(std::nullopt);
    }
  }
  r.taker_order_id = string_or_empty(first_member(t, {"taker_order_id", "orderID"}));
  r.asset = string_or_empty(first_member(t, {"asset_id", "asset", "tokenID"}));
  r.price = polymarket_number(first_member(t, {"price"}));
  r.size = polymarket_number(first_member(t, {"size"}));
  // The rate falls through to "fee" only when "fee_rate_bps" gives no number.
  if (auto rate = net::amount_of(first_member(t, {"fee_rate_bps"}), kPolymarketNumberText)) {
    r.fee_rate_bps = *rate;
  } else if (const json* fee = first_member(t, {"fee"}); fee && fee->is_number()) {
    r.fee_rate_bps = fee->get<double>();
  }
  const json* side = first_member(t, {"side"});
  r.side_text = string_or_empty(side);
  r.order_side = net::order_side_of(side);
  r.outcome = net::string_of(first_member(t, {"outcome"}));
  return r;
}

std::string polymarket_trade_key(const PolymarketTrade& t) {
  if (t.id) return *t.id;
  std::string makers;
  for (const auto& m : t.maker_order_ids) {
    if (!makers.empty()) makers += ',';
    if (m) makers += *m;
  }
  return live::content_id("", fmt::format("{}_{}_{}_{}_{}_{}_{}_{}", num::display(t.time), t.asset, t.taker_order_id,
                                          makers, t.trader_side, t.side_text, num::display(t.price),
                                          num::display(t.size)));
}

std::optional<int64_t> polymarket_trades_after(double start_ts) {
  if (!(start_ts > 0.0)) return std::nullopt;
  double from = std::floor(start_ts - kPolymarketFillOverlapSecs) - 1.0;
  if (!(from > 0.0)) return int64_t{0};
  if (from >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(from);
}

live::EntryFill polymarket_trade_to_fill(const PolymarketTrade& trade, double start_ts, double& max_ts,
                                         PolymarketFillBook& book, log::LineBudget* lines) {
  auto write = [lines] { return !lines || lines->take(); };
  const double ts = trade.time;
  // Trades older than the mark minus the overlap were seen by an earlier poll; those
  // inside the overlap are judged by the de-duplicator.
  const double floor_ts = start_ts > 0.0 ? start_ts - kPolymarketFillOverlapSecs : start_ts;
  if (ts < floor_ts) return live::EntryFill::passed();
  // Every trade past the time filter moves the mark, repeats included: a repeat was
  // processed by an earlier poll, so a later poll need not ask for it again.
  if (ts > max_ts) max_ts = ts;
  const std::string key = polymarket_trade_key(trade);
  if (book.already_reported(key)) return live::EntryFill::passed();

  // A trade that is no fill is told of by its page's count, before any attribution is logged.
  const double price = trade.price, size = trade.size, rate = trade.fee_rate_bps;
  const double fee = rate > 0.0 ? price * size * rate / 10000.0 : 0.0;
  if (!std::isfinite(price) || !std::isfinite(size) || !std::isfinite(fee))
    return live::EntryFill::bad("price, size or fee is not finite");
  if (price <= 0.0 || size <= 0.0) return live::EntryFill::bad("price or size is not above 0");
  if (trade.asset.empty()) return live::EntryFill::bad("no asset id");

  const std::string trade_id = trade.id.value_or("");
  std::string order_id;
  if (trade.maker) {
    std::vector<std::string> candidates;
    for (const auto& m : trade.maker_order_ids)
      if (m) candidates.push_back(*m);
    std::vector<std::string> matches = book.own_orders(candidates);
    if (matches.size() >= 2) {
      if (write())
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
      if (write())
        VT_WARN(kPolymarketTarget,
                "polymarket: maker fill but no maker_order matched our tracking; using first maker_order id",
                log::kv("trade_id", trade_id), log::kv("fallback_id", order_id));
    }
  } else {
    order_id = trade.taker_order_id;
  }

  Fill f;
  // A trade without an id is named by its content, the same on every poll and after a restart.
  f.fill_id = trade.id ? *trade.id : std::string(kPolymarketIdlessPrefix) + key;
  Side side = Side::Yes;
  if (trade.outcome) {
    side = ascii_iequals(*trade.outcome, "no") ? Side::No : Side::Yes;
  } else if (auto s = book.order_side(order_id)) {
    side = *s;
  } else if (auto s2 = book.token_side(trade.asset)) {
    side = *s2;
  } else if (write()) {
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
  return live::EntryFill::of(std::move(f));
}

}  // namespace vt
