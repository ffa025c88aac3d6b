#include "exchanges/polymarket/fills.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/content_id.h"
#include "net/venue_json.h"
#include "exchanges/polymarket/config.h"
#include "exchanges/polymarket/parse.h"
#include "util/float_int.h"
#include "util/log.h"
#include "util/numtext.h"

namespace vt {

using json = net::AnswerJson;

namespace {

using net::first_member;
using net::string_or_empty;

// A trade time in seconds: a JSON number, or text holding a decimal number or a UTC
// date-time; a number in milliseconds is converted.
double trade_time(const json* v, bool* whole_second = nullptr) {
  double t = 0.0;
  if (v && v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (auto d = num::parse_float(s, kPolymarketNumberText)) t = *d;
    else if (auto iso = parse_iso_timestamp(s)) t = *iso;
  } else {
    t = polymarket_number(v);
  }
  // Seconds written whole name their second; a time of milliseconds names its millisecond.
  if (whole_second) *whole_second = t < kPolymarketMillisecondTimes && net::whole_second_of(v);
  return t >= kPolymarketMillisecondTimes ? t / 1000.0 : t;
}

// The text of a string value; nothing for any other value (or none).
std::optional<std::string_view> text_of(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}
std::string_view text_or_empty(const json* v) { return text_of(v).value_or(std::string_view()); }

// The members a trade is read by, taken in one pass over the object (of a name given
// twice, the value the parser kept); alternatives are chosen afterwards, first present first.
enum TradeMember {
  TMatchTime, TMatchTimeCamel, TTimestamp, TId, TTradeId, TTraderSide, TMakerOrders, TTakerOrderId, TOrderId, TAssetId, TAsset,
  TTokenId, TPrice, TSize, TFeeRateBps, TFee, TSideMember, TOutcome, TStatus, kTradeMembers
};
int trade_member(std::string_view k) {
  switch (k.size()) {
    case 2: return k == "id" ? TId : -1;
    case 3: return k == "fee" ? TFee : -1;
    case 4: return k == "size" ? TSize : k == "side" ? TSideMember : -1;
    case 5: return k == "price" ? TPrice : k == "asset" ? TAsset : -1;
    case 6: return k == "status" ? TStatus : -1;
    case 7: return k == "tradeID" ? TTradeId : k == "orderID" ? TOrderId : k == "tokenID" ? TTokenId
                   : k == "outcome" ? TOutcome : -1;
    case 8: return k == "asset_id" ? TAssetId : -1;
    case 9: return k == "matchTime" ? TMatchTimeCamel : k == "timestamp" ? TTimestamp : -1;
    case 10: return k == "match_time" ? TMatchTime : -1;
    case 11: return k == "trader_side" ? TTraderSide : -1;
    case 12: return k == "maker_orders" ? TMakerOrders : k == "fee_rate_bps" ? TFeeRateBps : -1;
    case 14: return k == "taker_order_id" ? TTakerOrderId : -1;
    default: return -1;
  }
}

enum MakerMember { MOrderId, MOwner, MMakerAddress, MAssetId, MMatched, MPrice, MSide, MOutcome, kMakerMembers };
int maker_member(std::string_view k) {
  switch (k.size()) {
    case 4: return k == "side" ? MSide : -1;
    case 5: return k == "owner" ? MOwner : k == "price" ? MPrice : -1;
    case 7: return k == "outcome" ? MOutcome : -1;
    case 8: return k == "order_id" ? MOrderId : k == "asset_id" ? MAssetId : -1;
    case 13: return k == "maker_address" ? MMakerAddress : -1;
    case 14: return k == "matched_amount" ? MMatched : -1;
    default: return -1;
  }
}

// The members of an object, by the slot `slot_of` gives each name (null where absent).
template <std::size_t N, class SlotOf>
std::array<const json*, N> members_of(const json& obj, SlotOf slot_of) {
  std::array<const json*, N> slots{};
  if (!obj.is_object()) return slots;
  for (const auto& [name, value] : obj.get_ref<const json::object_t&>())
    if (const int i = slot_of(name); i >= 0) slots[static_cast<std::size_t>(i)] = &value;
  return slots;
}

// The first of `alternatives` present.
const json* first_of(const std::array<const json*, kTradeMembers>& m, std::initializer_list<TradeMember> alternatives) {
  for (TradeMember a : alternatives)
    if (m[a]) return m[a];
  return nullptr;
}

std::optional<std::string> owned_text(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

OrderSide other_side(OrderSide s) { return s == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy; }

// Whether a maker order is on the taker's token: its token says so; without one, a maker
// order on the other side of the taker's is (a mint or merge match is on the same side).
bool on_taker_token(const PolymarketTrade& t, const PolymarketMakerOrder& m) {
  if (!m.asset.empty()) return m.asset == t.asset;
  return !m.side || *m.side != t.order_side;
}

double round_to_5_decimals(double x) {
  // Past 1e10 a fee is absurd anyway (the engine refuses it): it is kept as it is, so that
  // the scaling cannot overflow.
  if (!std::isfinite(x) || std::fabs(x) >= 1e10) return x;
  return std::round(x * 1e5) / 1e5;
}

// One fill of ours in a trade: the taker's order (maker == nullptr) or a maker order.
struct Part {
  const PolymarketMakerOrder* maker = nullptr;
  std::string_view order_id;
};

// What names a part within its trade: its order's id; for an order the trade names no id
// of, "taker", or a digest of the maker order's entry.
std::string part_key(const Part& p) {
  if (!p.order_id.empty()) return std::string(p.order_id);
  if (!p.maker) return "taker";
  const PolymarketMakerOrder& m = *p.maker;
  return live::content_id("maker_", fmt::format("{}_{}_{}_{}_{}_{}", m.owner, m.maker_address, m.asset,
                                                num::display(m.matched), num::display(m.price),
                                                m.side ? (*m.side == OrderSide::Buy ? "BUY" : "SELL") : ""));
}

// The key of a trade without id from its parts, the maker orders' ids joined in the
// given order.
std::string idless_key(const PolymarketTrade& t, const std::vector<std::string_view>& maker_ids) {
  std::string makers;
  for (size_t i = 0; i < maker_ids.size(); ++i) {
    if (i > 0) makers += ',';
    makers += maker_ids[i];
  }
  return live::content_id("", fmt::format("{}_{}_{}_{}_{}_{}_{}_{}", num::display(t.time), t.asset, t.taker_order_id,
                                          makers, t.trader_side, t.side_text, num::display(t.price),
                                          num::display(t.size)));
}

std::vector<std::string_view> maker_ids_listed(const PolymarketTrade& t) {
  std::vector<std::string_view> ids;
  ids.reserve(t.makers.size());
  for (const PolymarketMakerOrder& m : t.makers) ids.push_back(m.order_id ? std::string_view(*m.order_id) : "");
  return ids;
}

}  // namespace

const live::FillPageShape kPolymarketTradePage{{"data", "trades"}, true, {"next_cursor"}, "maker_orders"};

PolymarketMakerOrder polymarket_read_maker_order(const json& e) {
  const auto m = members_of<kMakerMembers>(e, maker_member);
  PolymarketMakerOrder r;
  r.order_id = owned_text(m[MOrderId]);
  r.owner = owned_text(m[MOwner]).value_or(std::string());
  r.maker_address = owned_text(m[MMakerAddress]).value_or(std::string());
  r.asset = owned_text(m[MAssetId]).value_or(std::string());
  r.matched = polymarket_number(m[MMatched]);
  r.price = polymarket_number(m[MPrice]);
  if (m[MSide] && m[MSide]->is_string()) r.side = net::order_side_of(m[MSide]);
  r.outcome = owned_text(m[MOutcome]);
  return r;
}

PolymarketTrade polymarket_read_trade(const json& t, std::vector<PolymarketMakerOrder>* streamed) {
  const auto m = members_of<kTradeMembers>(t, trade_member);
  PolymarketTrade r;
  r.time = trade_time(first_of(m, {TMatchTime, TMatchTimeCamel, TTimestamp}), &r.whole_second);
  if (std::optional<std::string_view> id = text_of(first_of(m, {TId, TTradeId})); id && !id->empty()) r.id = id;
  r.trader_side = text_or_empty(m[TTraderSide]);
  r.maker = ascii_iequals(r.trader_side, "maker");
  r.taker = ascii_iequals(r.trader_side, "taker");
  if (const json* mo = m[TMakerOrders]) {
    // The trade holds its maker orders itself (not taken as parts): they are these.
    if (mo->is_array()) {
      r.makers.reserve(mo->size());
      for (const json& e : *mo)
        if (e.is_object()) r.makers.push_back(polymarket_read_maker_order(e));
    }
  } else if (streamed) {
    r.makers = std::move(*streamed);
    streamed->clear();
  }
  r.taker_order_id = text_or_empty(first_of(m, {TTakerOrderId, TOrderId}));
  r.asset = text_or_empty(first_of(m, {TAssetId, TAsset, TTokenId}));
  r.price = polymarket_number(m[TPrice]);
  r.size = polymarket_number(m[TSize]);
  // The rate falls through to "fee" only when "fee_rate_bps" gives no number.
  if (auto rate = net::amount_of(m[TFeeRateBps], kPolymarketNumberText)) {
    r.fee_rate_bps = *rate;
  } else if (m[TFee] && m[TFee]->is_number()) {
    r.fee_rate_bps = m[TFee]->get<double>();
  }
  r.side_text = text_or_empty(m[TSideMember]);
  r.order_side = net::order_side_of(m[TSideMember]);
  r.outcome = text_of(m[TOutcome]);
  r.failed = net::string_is(m[TStatus], "failed");
  return r;
}

std::string polymarket_trade_key(const PolymarketTrade& t) {
  if (t.id) return std::string(*t.id);
  std::vector<std::string_view> ids = maker_ids_listed(t);
  std::sort(ids.begin(), ids.end());
  return idless_key(t, ids);
}

double polymarket_taker_price(const PolymarketTrade& t) {
  double value = 0.0, shares = 0.0;
  for (const PolymarketMakerOrder& m : t.makers) {
    if (!(m.price > 0.0 && m.price < 1.0 && m.matched > 0.0 && std::isfinite(m.matched))) return t.price;
    value += m.matched * (on_taker_token(t, m) ? m.price : 1.0 - m.price);
    shares += m.matched;
  }
  if (!(shares > 0.0) || !std::isfinite(shares)) return t.price;
  return value / shares;
}

double polymarket_taker_fee(double size, double price, double fee_rate_bps) {
  if (!(fee_rate_bps > 0.0)) return 0.0;
  return round_to_5_decimals(size * (fee_rate_bps / 10000.0) * price * (1.0 - price));
}

const json* polymarket_trade_list(const json& page) {
  if (page.is_array()) return &page;
  for (const char* name : {"data", "trades"})
    if (const json* list = net::member(page, name); list && list->is_array()) return list;
  return nullptr;
}

const char* polymarket_add_order_trades(const json& list, std::string_view order_id, PolymarketOrderTrades& out) {
  const char* uncertain = nullptr;
  const std::string sought = ascii_lower(order_id);
  for (const json& entry : list) {
    if (!entry.is_object()) continue;
    const PolymarketTrade trade = polymarket_read_trade(entry);
    std::optional<std::string_view> named;
    double matched = 0.0;
    if (!trade.taker_order_id.empty() && ascii_iequals(trade.taker_order_id, sought)) {
      named = trade.taker_order_id;
      matched = trade.size;
    }
    for (const PolymarketMakerOrder& m : trade.makers) {
      if (!m.order_id || !ascii_iequals(*m.order_id, sought)) continue;
      if (!named) named = *m.order_id;
      matched += m.matched;
    }
    if (!named || !out.counted.insert(polymarket_trade_key(trade)).second) continue;
    if (!out.order_id) out.order_id = std::string(*named);
    if (trade.failed) continue;
    if (!std::isfinite(matched) || !(matched > 0.0)) {
      if (!uncertain) uncertain = "a trade naming it matched no number of shares above 0";
      continue;
    }
    out.matched += matched;
  }
  return uncertain;
}

std::optional<int64_t> polymarket_trades_after(double start_ts) {
  if (!(start_ts > 0.0)) return std::nullopt;
  double from = std::floor(start_ts - kPolymarketFillOverlapSecs) - 1.0;
  return std::max<int64_t>(0, num::clamp_to_integer<int64_t>(from));
}

const char* polymarket_trade_fills(const PolymarketTrade& trade, double start_ts, double& max_ts,
                                   PolymarketFillBook& book, const PolymarketFillSink& take, log::LineBudget* lines) {
  auto write = [lines] { return !lines || lines->take(); };
  const double ts = trade.time;
  // Trades older than the mark minus the overlap were seen by an earlier poll; those
  // inside the overlap are judged by the de-duplicator.
  const double floor_ts = start_ts > 0.0 ? start_ts - kPolymarketFillOverlapSecs : start_ts;
  if (ts < floor_ts) return nullptr;
  // Every trade past the time filter moves the mark, repeats included: a repeat was
  // processed by an earlier poll, so a later poll need not ask for it again.
  if (ts > max_ts) max_ts = ts;

  // Our parts of the trade, taker first, then the maker orders in the listing's order.
  const std::string_view trade_id = trade.id.value_or(std::string_view());
  boost::container::small_vector<Part, 2> parts;
  if (trade.taker || (!trade.taker_order_id.empty() && book.own_order(trade.taker_order_id)))
    parts.push_back(Part{nullptr, trade.taker_order_id});
  auto order_of = [](const PolymarketMakerOrder& m) {
    return m.order_id ? std::string_view(*m.order_id) : std::string_view();
  };
  for (const PolymarketMakerOrder& m : trade.makers)
    if (book.own_account(m.owner, m.maker_address) || (m.order_id && book.own_order(*m.order_id)))
      parts.push_back(Part{&m, order_of(m)});
  if (parts.empty()) {
    if (trade.maker) {
      // The listing holds the account's trades only: one of the maker orders is ours.
      if (trade.makers.empty()) return "maker trade without maker orders";
      const PolymarketMakerOrder& first = trade.makers.front();
      if (write())
        VT_WARN(kPolymarketTarget,
                "polymarket: maker fill but no maker_order matched our tracking; using first maker_order id",
                log::kv("trade_id", trade_id), log::kv("fallback_id", order_of(first)));
      parts.push_back(Part{&first, order_of(first)});
    } else {
      // Neither our key nor our orders among the makers: the taker's order is ours.
      parts.push_back(Part{nullptr, trade.taker_order_id});
    }
  }

  const std::string base =
      trade.id ? std::string(*trade.id) : std::string(kPolymarketIdlessPrefix) + polymarket_trade_key(trade);
  auto fill_id_of = [&](size_t i) { return base + ":" + part_key(parts[i]); };
  // The id the earlier naming gave a fill: the trade's id for the first of ours in the
  // listing's order (the engine's journal look-up takes it for the fill of the same order
  // only), the trade's id, ":" and the order's id for the others, which is the fill's id
  // now. A trade without id was named by the maker orders as listed.
  const std::string former_base =
      trade.id ? base : std::string(kPolymarketIdlessPrefix) + idless_key(trade, maker_ids_listed(trade));
  auto former_id_of = [&](size_t i, const std::string& fill_id) {
    if (trade.id) return base;
    std::string former = i == 0 ? former_base : former_base + ":" + std::string(parts[i].order_id);
    return former == fill_id ? std::string() : former;
  };

  if (trade.failed) {
    // The venue gave the trade up: nothing is booked. A fill booked from it before stays
    // in the book (the position is not changed behind the user's back): told once.
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string id = fill_id_of(i);
      if (!book.already_reported(id)) continue;
      const std::string notice = "failed:" + id;
      if (book.already_reported(notice)) continue;
      book.remember(notice);
      const double size = parts[i].maker ? parts[i].maker->matched : trade.size;
      VT_ERROR(kPolymarketTarget,
               "polymarket: a booked fill's trade failed at the venue; positions are unchanged, sync_positions to "
               "reconcile",
               log::kv("trade_id", trade_id), log::kv("fill_id", id), log::kv("order_id", parts[i].order_id),
               log::kv("size", size));
    }
    return nullptr;
  }

  const char* unreadable = nullptr;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string fill_id = fill_id_of(i);
    if (book.already_reported(fill_id)) continue;
    const Part& part = parts[i];
    const PolymarketMakerOrder* m = part.maker;
    std::string_view token;
    Fill f;
    if (m) {
      token = !m->asset.empty() ? std::string_view(m->asset)
                                : (on_taker_token(trade, *m) ? trade.asset : std::string_view());
      f.order_side = m->side ? *m->side : (on_taker_token(trade, *m) ? other_side(trade.order_side) : trade.order_side);
      f.price = m->price;
      f.size = m->matched;
      f.fee = 0.0;
    } else {
      token = trade.asset;
      f.order_side = trade.order_side;
      f.price = polymarket_taker_price(trade);
      f.size = trade.size;
      f.fee = polymarket_taker_fee(f.size, f.price, trade.fee_rate_bps);
    }
    const char* bad = nullptr;
    if (!std::isfinite(f.price) || !std::isfinite(f.size) || !std::isfinite(f.fee))
      bad = "price, size or fee is not finite";
    else if (f.price <= 0.0 || f.size <= 0.0)
      bad = "price or size is not above 0";
    else if (token.empty())
      bad = "no asset id";
    if (bad) {
      if (!unreadable) unreadable = bad;
      continue;
    }
    const std::optional<std::string_view> outcome =
        m ? (m->outcome ? std::optional<std::string_view>(*m->outcome) : std::nullopt) : trade.outcome;
    Side side = Side::Yes;
    // A trade that names no outcome takes its order's as recorded (the engine's record of
    // the order, when it holds one, decides).
    if (!outcome) f.direction = FillDirection::Recorded;
    if (outcome) {
      side = ascii_iequals(*outcome, "no") ? Side::No : Side::Yes;
    } else if (auto s = book.order_side(part.order_id)) {
      side = *s;
    } else if (auto s2 = book.token_side(token)) {
      side = *s2;
    } else if (write()) {
      VT_WARN(kPolymarketTarget,
              "polymarket: could not resolve fill side from order_sides or token_sides, defaulting to Yes",
              log::kv("order_id", part.order_id), log::kv("asset_id", token),
              log::kv("trader_side", trade.trader_side));
    }
    f.former_id = former_id_of(i, fill_id);
    f.fill_id = std::move(fill_id);
    f.order_id = std::string(part.order_id);
    f.market_id = std::string(token);
    f.side = side;
    f.timestamp = ts;
    f.whole_second = trade.whole_second;
    f.token_id = f.market_id;
    f.exchange = kPolymarketName;
    f.is_maker = m != nullptr;
    f.multiplier = 1.0;
    if (!take(std::move(f))) break;
  }
  return unreadable;
}

}  // namespace vt
