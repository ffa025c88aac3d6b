#include "exchanges/alpaca/parse.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "exchanges/alpaca/config.h"
#include "net/venue_json.h"

namespace vt::alpaca {

using net::AnswerJson;

namespace {

using net::member;

std::string text_member(const AnswerJson& obj, const char* key) { return net::string_or_empty(member(obj, key)); }

bool is_fill_activity(const AnswerJson& e) { return net::string_is(member(e, "activity_type"), "fill"); }

}  // namespace

namespace {
// Decimal text or a word; a magnitude past the largest double does not read.
constexpr num::FloatText kAmountText{.overflow_to_infinity = false, .signed_nan = true};
}  // namespace

double number_member(const AnswerJson& obj, const char* key) {
  return net::amount_of(member(obj, key), kAmountText).value_or(0.0);
}

Fill activity_fill(const AnswerJson& a) {
  Fill f;
  f.fill_id = text_member(a, "id");
  f.order_id = text_member(a, "order_id");
  f.market_id = text_member(a, "symbol");
  f.side = Side::Long;
  f.order_side = net::order_side_of(member(a, "side"));
  f.price = number_member(a, "price");
  f.size = number_member(a, "qty");
  f.fee = 0.0;
  f.timestamp = net::iso_time_of(member(a, "transaction_time")).value_or(0.0);
  f.token_id = std::nullopt;
  f.exchange = kName;
  f.is_maker = false;
  f.multiplier = 1.0;
  return f;
}

std::vector<Fill> parse_activities(const AnswerJson& answer,
                                   const std::function<bool(const std::string&)>& first_seen) {
  std::vector<Fill> fills;
  if (!answer.is_array()) return fills;
  for (const AnswerJson& e : answer) {
    if (!is_fill_activity(e)) continue;
    Fill f = activity_fill(e);
    // A size that is not a finite number above zero is no execution (NaN and infinity
    // would poison the engine's positions).
    if (!(std::isfinite(f.size) && f.size > 0.0) || f.fill_id.empty()) continue;
    if (!first_seen(f.fill_id)) continue;
    fills.push_back(std::move(f));
  }
  return fills;
}

std::optional<std::string> last_activity_id(const AnswerJson& answer) {
  if (!answer.is_array() || answer.empty()) return std::nullopt;
  return net::nonempty_string(member(answer.back(), "id"));
}

std::vector<Position> parse_positions(const AnswerJson& answer, const std::function<void(const Position&)>& on_short) {
  std::vector<Position> out;
  if (!answer.is_array()) return out;
  for (const AnswerJson& e : answer) {
    Position p;
    p.market_id = text_member(e, "symbol");
    p.side = Side::Long;
    // A size or entry price that is there but does not read stays NaN: the engine
    // refuses the listing holding it rather than lose the position.
    p.size = net::amount_or_nan(member(e, "qty"), kAmountText).value_or(0.0);
    if (p.size == 0.0) continue;
    p.avg_entry_price = net::amount_or_nan(member(e, "avg_entry_price"), kAmountText).value_or(0.0);
    p.realized_pnl = 0.0;
    p.unrealized_pnl = number_member(e, "unrealized_pl");
    p.token_id = std::nullopt;
    p.exchange = kName;
    p.multiplier = 1.0;
    if (p.size < 0.0 && on_short) on_short(p);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vt::alpaca
