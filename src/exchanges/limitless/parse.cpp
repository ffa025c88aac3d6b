#include "exchanges/limitless/parse.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/content_id.h"
#include "exchanges/live/fill_history.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/numparse.h"
#include "util/unicase.h"
#include "util/log.h"

namespace vt::limitless {

using json = net::AnswerJson;

namespace {
constexpr const char* kTarget = "_vantrel::exchanges::limitless";
using net::first_member;

std::optional<std::string> nonempty_text(const json& record, std::initializer_list<const char*> keys) {
  return net::nonempty_string(first_member(record, keys));
}

std::optional<std::string> text(const json& record, std::initializer_list<const char*> keys) {
  return net::string_of(first_member(record, keys));
}

const json* list_of(const json& body, const char* member) {
  if (body.is_array()) return &body;
  const json* v = first_member(body, {member});
  return v && v->is_array() ? v : nullptr;
}

}  // namespace

double number_or_zero(const json& record, std::initializer_list<const char*> keys) {
  return net::amount_of(first_member(record, keys), {}).value_or(0.0);
}

double overlap_window(double mark) { return mark >= 1e11 ? 600000.0 : 600.0; }

double clamp_to_clock(double time) {
  return time >= 1e11 ? std::min(time, live::clamp_to_clock(time / 1000.0) * 1000.0) : live::clamp_to_clock(time);
}

const live::FillPageShape kTradeList{{"trades"}, true, {}};

live::EntryFill trade_entry(const json& record, double mark, double& newest, live::ContentIds& content_ids,
                            const std::function<bool(const std::string&)>& first_seen,
                            const std::function<Side(const std::string&)>& side_of) {
  double t = number_or_zero(record, {"matchTime", "timestamp"});
  if (mark - overlap_window(mark) > t) return live::EntryFill::passed();
  auto trade_id = nonempty_text(record, {"tradeId", "tradeID", "id"});
  std::string fill_id = trade_id ? *trade_id : content_ids.next(live::record_text(record));
  if (!first_seen(fill_id)) return live::EntryFill::passed();
  std::string order_id = nonempty_text(record, {"orderId", "orderID"}).value_or("");
  std::string market_id = nonempty_text(record, {"slug", "asset_id", "tokenID"}).value_or("");
  double price = number_or_zero(record, {"price"});
  double size = number_or_zero(record, {"size"});
  double fee = number_or_zero(record, {"fee"});
  if (t > newest) newest = t;
  if (!(size > 0.0 && std::isfinite(size)) || !(price > 0.0 && std::isfinite(price)))
    return live::EntryFill::bad("price or size is not a finite number above 0");
  OrderSide order_side = net::order_side_of(first_member(record, {"side"}));
  const json* maker = first_member(record, {"isMaker", "is_maker"});
  bool is_maker = maker && maker->is_boolean() && maker->get<bool>();
  Side s = side_of(order_id);
  Fill f;
  f.fill_id = std::move(fill_id);
  f.order_id = std::move(order_id);
  f.market_id = std::move(market_id);
  f.side = s;
  f.order_side = order_side;
  f.price = price;
  f.size = size;
  f.fee = fee;
  f.timestamp = t;
  f.token_id = text(record, {"asset_id", "tokenID"});
  f.exchange = "limitless";
  f.is_maker = is_maker;
  f.multiplier = 1.0;
  return live::EntryFill::of(std::move(f));
}

TradePoll parse_trades(const json& body, double mark, const std::function<bool(const std::string&)>& first_seen,
                       const std::function<Side(const std::string&)>& side_of) {
  TradePoll out;
  out.newest = mark;
  const json* trades = list_of(body, "trades");
  if (!trades) return out;
  live::ContentIds content_ids("limitless_fill_");
  for (const json& record : *trades)
    if (auto f = trade_entry(record, mark, out.newest, content_ids, first_seen, side_of).fill)
      out.fills.push_back(std::move(*f));
  return out;
}

std::vector<Position> parse_positions(const json& body) {
  std::vector<Position> out;
  const json* rows = list_of(body, "positions");
  if (!rows) return out;
  for (const json& row : *rows) {
    Position p;
    p.market_id = text(row, {"slug", "asset_id"}).value_or("");
    // A size or entry price that is there but does not read stays NaN: the engine
    // refuses the listing holding it rather than lose the position.
    p.size = net::amount_or_nan(first_member(row, {"size"}), {}).value_or(0.0);
    if (p.size == 0.0) continue;
    p.avg_entry_price = net::amount_or_nan(first_member(row, {"avgPrice", "avg_price"}), {}).value_or(0.0);
    std::string outcome = text(row, {"outcome", "side"}).value_or("");
    if (outcome.empty() || ascii_iequals(outcome, "yes")) {
      p.side = Side::Yes;
    } else if (ascii_iequals(outcome, "no")) {
      p.side = Side::No;
    } else {
      VT_WARN(kTarget, "limitless: unknown position outcome, defaulting to YES", log::kv("outcome", outcome));
      p.side = Side::Yes;
    }
    p.token_id = text(row, {"tokenId", "asset_id"});
    p.exchange = "limitless";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<uint64_t> owner_id_text(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::optional<int64_t> v = num::parse_i64(text);
  if (!v || *v < 1 || uint64_t(*v) > kMaxOwnerId) return std::nullopt;
  return uint64_t(*v);
}

namespace {

// A look-up's value as its error names it.
std::string value_text(const json& value) { return std::string(utf8_prefix(net::compact(value), 64)); }

}  // namespace

Profile read_profile(const json& body) {
  Profile p;
  if (const json* id = first_member(body, {"id"}); id && !id->is_null()) {
    std::optional<uint64_t> n = net::count_of(id);
    if (n && (*n < 1 || *n > kMaxOwnerId)) n.reset();
    if (!n && id->is_string()) n = owner_id_text(id->get_ref<const std::string&>());
    if (!n)
      throw EngineError::exchange(fmt::format("limitless: the account's profile names an id of {}, not a whole "
                                              "number from 1 to {}", value_text(*id), kMaxOwnerId));
    p.id = n;
  }
  const json* rank = first_member(body, {"rank"});
  const json* fee = rank ? first_member(*rank, {"feeRateBps"}) : nullptr;
  if (fee && !fee->is_null()) {
    std::optional<uint64_t> bps = net::count_of(fee);
    if (!bps || *bps > kMaxFeeRateBps)
      throw EngineError::exchange(fmt::format("limitless: the account's profile names a fee rate (rank.feeRateBps) "
                                              "of {}, not a whole number of basis points from 0 to {}",
                                              value_text(*fee), kMaxFeeRateBps));
    p.fee_rate_bps = *bps;
  }
  return p;
}

bool collateral_fee_venue(const json& market) {
  const json* venue = first_member(market, {"venue"});
  return venue && net::string_of(first_member(*venue, {"feeModuleType"})) == std::optional<std::string>("COLLATERAL");
}

uint64_t canceled_count(const json& body) {
  return net::count_of(first_member(body, {"canceled"})).value_or(0);
}

}  // namespace vt::limitless
