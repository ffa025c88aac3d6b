#include "exchanges/robinhood/parse.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/content_id.h"
#include "net/venue_json.h"
#include "exchanges/robinhood/config.h"
#include "util/numtext.h"

namespace vt::robinhood {

using net::AnswerJson;

namespace {

using net::member;

std::string text_member(const AnswerJson& obj, const char* key) { return net::string_or_empty(member(obj, key)); }

const AnswerJson* results_of(const AnswerJson& answer) {
  const AnswerJson* r = member(answer, "results");
  return r && r->is_array() ? r : nullptr;
}

}  // namespace

double number_member(const AnswerJson& obj, const char* key) {
  return net::amount_of(member(obj, key), num::kPlainDecimal).value_or(0.0);
}

Fill order_fill(const AnswerJson& o) {
  Fill f;
  f.order_id = text_member(o, "id");
  f.market_id = text_member(o, "symbol");
  f.side = Side::Long;
  f.order_side = net::order_side_of(member(o, "side"));
  f.price = number_member(o, "filled_avg_price");
  f.size = number_member(o, "filled_quantity");
  f.fee = 0.0;
  f.timestamp = net::iso_time_of(member(o, "created_at")).value_or(0.0);
  f.token_id = std::nullopt;
  f.exchange = kName;
  f.is_maker = false;
  f.multiplier = 1.0;
  return f;
}

std::vector<Fill> parse_filled_orders(const AnswerJson& answer, double history_mark,
                                      const std::function<bool(const std::string&)>& first_seen) {
  std::vector<Fill> fills;
  const AnswerJson* results = results_of(answer);
  if (!results) return fills;
  live::ContentIds synthetic("robinhood_fill_");
  for (const AnswerJson& o : *results) {
    Fill f = order_fill(o);
    if (!(std::isfinite(f.size) && f.size > 0.0 && std::isfinite(f.price) && f.price > 0.0)) continue;
    // An order created before the connector started is history, not a new fill. An
    // order created at the mark itself, or later, is kept.
    if (f.timestamp > 0.0 && f.timestamp < history_mark) continue;
    if (!f.order_id.empty()) {
      f.fill_id = f.order_id;
    } else {
      f.fill_id = synthetic.next(fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", f.market_id,
                                             f.order_side == OrderSide::Buy ? "B" : "S", num::debug(f.size),
                                             num::debug(f.price), net::string_or_empty(member(o, "created_at"))));
    }
    if (!first_seen(f.fill_id)) continue;
    fills.push_back(std::move(f));
  }
  return fills;
}

std::vector<Position> parse_holdings(const AnswerJson& answer) {
  std::vector<Position> out;
  const AnswerJson* results = results_of(answer);
  if (!results) return out;
  for (const AnswerJson& h : *results) {
    Position p;
    p.market_id = text_member(h, "asset_code");
    p.side = Side::Long;
    // A size or cost that is there but does not read stays NaN: the engine refuses
    // the listing holding it rather than lose the position.
    p.size = net::amount_or_nan(member(h, "total_quantity"), num::kPlainDecimal).value_or(0.0);
    if (p.size == 0.0) continue;
    p.avg_entry_price = net::amount_or_nan(member(h, "average_cost"), num::kPlainDecimal).value_or(0.0);
    p.realized_pnl = 0.0;
    p.unrealized_pnl = 0.0;
    p.token_id = std::nullopt;
    p.exchange = kName;
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vt::robinhood
