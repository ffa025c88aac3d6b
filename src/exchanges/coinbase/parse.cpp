#include "exchanges/coinbase/parse.h"

#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "exchanges/coinbase/orders.h"
#include "exchanges/live/content_id.h"
#include "exchanges/live/frame.h"
#include "net/http.h"
#include "net/venue_json.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/siphash.h"
#include "util/unicase.h"

namespace vt::coinbase {

using net::AnswerJson;

namespace {

using net::member;

// Decimal text (no blanks) or a word; a magnitude past the largest double reads as infinity.
constexpr num::FloatText kAmountText{.signed_nan = true};

std::string text_of(const AnswerJson& obj, const char* name) { return net::string_or_empty(member(obj, name)); }

// A flag the venue writes as a JSON boolean (its documents) or as text (its client's model).
bool flag_of(const AnswerJson& obj, const char* name) {
  const AnswerJson* v = member(obj, name);
  if (v && v->is_boolean()) return v->get<bool>();
  return net::string_is(v, "true");
}

// An entry's own texts, for the lines that tell of entries not booked as listed.
void log_entry(const char* message, const AnswerJson& obj, const std::string& id) {
  VT_WARN(kLogTarget, message, log::kv("entry_id", net::body_excerpt(id)),
          log::kv("trade_id", net::body_excerpt(text_of(obj, "trade_id"))),
          log::kv("trade_type", net::body_excerpt(text_of(obj, "trade_type"))),
          log::kv("order_id", net::body_excerpt(text_of(obj, "order_id"))),
          log::kv("product_id", net::body_excerpt(text_of(obj, "product_id"))),
          log::kv("side", net::body_excerpt(text_of(obj, "side"))), log::kv("size", number_of(obj, "size")),
          log::kv("price", number_of(obj, "price")));
}

}  // namespace

double number_of(const AnswerJson& obj, const char* name) {
  return net::amount_of(member(obj, name), kAmountText).value_or(0.0);
}

std::string fill_id(const AnswerJson& fill) {
  if (auto id = net::nonempty_string(member(fill, "entry_id"))) return *id;
  if (auto tid = net::nonempty_string(member(fill, "trade_id"))) return *tid;
  return live::content_id("coinbase_fill_", live::record_text(fill));
}

std::optional<double> listing_time(const AnswerJson& fill) {
  if (auto t = net::iso_time_of(member(fill, "sequence_timestamp"))) return t;
  return net::iso_time_of(member(fill, "trade_time"));
}

Fill fill_from_object(const AnswerJson& fill) {
  Fill f;
  f.fill_id = fill_id(fill);
  f.order_id = text_of(fill, "order_id");
  f.market_id = text_of(fill, "product_id");
  f.side = Side::Long;
  f.order_side = net::order_side_of(member(fill, "side"));
  f.price = number_of(fill, "price");
  f.size = number_of(fill, "size");
  // A size in the quote currency (a market buy of so many dollars): the base it bought.
  if (flag_of(fill, "size_in_quote")) f.size /= f.price;
  f.fee = number_of(fill, "commission");
  f.timestamp = net::iso_time_of(member(fill, "trade_time")).value_or(0.0);
  f.whole_second = net::whole_second_of(member(fill, "trade_time"));
  f.token_id = std::nullopt;
  f.exchange = "coinbase";
  f.is_maker = net::string_is(member(fill, "liquidity_indicator"), "maker");
  f.multiplier = 1.0;
  return f;
}

EntryKind entry_kind(const AnswerJson& fill) {
  const AnswerJson* type = member(fill, "trade_type");
  if (!type || (type->is_string() && type->get_ref<const std::string&>().empty()) || net::string_is(type, "fill"))
    return EntryKind::Fill;
  if (net::string_is(type, "reversal")) return EntryKind::Reversal;
  return EntryKind::Other;
}

std::string reversal_id(const AnswerJson& obj) {
  const std::optional<std::string> trade = net::nonempty_string(member(obj, "trade_id"));
  if (!trade) return fill_id(obj);
  return "reversal:" + *trade + ":" + text_of(obj, "order_id");
}

live::EntryFill fill_entry(const AnswerJson& obj, const std::function<bool(const std::string&)>& first_seen) {
  const EntryKind kind = entry_kind(obj);
  const double price = number_of(obj, "price");
  double size = number_of(obj, "size");
  // A reversal written with a negative size takes back as the positive form does.
  if (kind == EntryKind::Reversal) size = std::fabs(size);
  if (!std::isfinite(price) || price <= 0.0 || !std::isfinite(size) || size <= 0.0)
    return live::EntryFill::bad("price or size is not a finite number above 0");
  if (kind == EntryKind::Other) {
    const std::string id = fill_id(obj);
    if (first_seen(id))
      log_entry("coinbase: adjusted fill entry not booked, sync_positions sets the position right", obj, id);
    return live::EntryFill::passed();
  }
  Fill f = fill_from_object(obj);
  if (kind == EntryKind::Fill) {
    if (!first_seen(f.fill_id)) return live::EntryFill::passed();
    // Earlier versions knew a fill by its trade id. Never a reversal's: it may repeat the
    // trade id of the fill it takes back, and must not pass for that fill.
    if (auto tid = net::nonempty_string(member(obj, "trade_id")); tid && *tid != f.fill_id) f.former_id = *tid;
    return live::EntryFill::of(std::move(f));
  }
  // A reversal: once per trade and order it takes back, whatever entry lists it. Earlier
  // versions knew it by its entry id (never by a trade id: the fill it takes back may
  // carry that one).
  std::string id = reversal_id(obj);
  if (!first_seen(id)) return live::EntryFill::passed();
  if (auto entry = net::nonempty_string(member(obj, "entry_id")); entry && *entry != id) f.former_id = *entry;
  log_entry("coinbase: fill reversed by the venue, booked back on the other side", obj, f.fill_id);
  f.fill_id = std::move(id);
  f.order_side = f.order_side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy;
  f.size = std::fabs(f.size);
  f.order_id.clear();  // it takes back a fill of the order; it fills nothing of it
  f.fee = 0.0;
  // It repeats the stamp of the trade it takes back, but the venue took it back since: it
  // stands in the venue's order as of now, after the fills made before it was listed (at
  // the trade's time, a sale of what was bought since would read as selling past the
  // holding).
  f.timestamp = clock::now_secs();
  return live::EntryFill::of(std::move(f));
}

std::optional<std::string> page_cursor(const AnswerJson& page) { return net::nonempty_string(member(page, "cursor")); }

std::string base_currency(const std::string& product_id) { return product_id.substr(0, product_id.find('-')); }

bool AccountListing::add_page(const AnswerJson& page, const ProductOf& product_of, int page_no) {
  const AnswerJson* accounts = member(page, "accounts");
  if (!accounts || !accounts->is_array()) return false;
  std::size_t row = 0;
  for (const auto& acct : *accounts) {
    ++row;
    auto unreadable = [&](std::string_view what) {
      return live::position_row_unreadable("coinbase", row, what, net::compact(acct), page_no);
    };
    // A balance that is there but does not read stays NaN: the engine refuses the
    // listing holding it rather than lose the position. One that is not there (its
    // object or value missing, null or of another kind) refuses the listing here:
    // skipped, it would say the holding is gone.
    auto balance = [&](const char* name, const char* what) {
      const AnswerJson* b = member(acct, name);
      const std::optional<double> value = b ? net::amount_or_nan(member(*b, "value"), kAmountText) : std::nullopt;
      if (!value) throw unreadable(what);
      return *value;
    };
    Position p;
    p.size = balance("available_balance", "no size (available_balance.value)") + balance("hold", "no size (hold.value)");
    const std::optional<std::string> currency = net::nonempty_string(member(acct, "currency"));
    if (!currency && p.size != 0.0) throw unreadable("no currency (currency)");
    // Cash, not a position: kept for its uuid (a repeat of it is no new account), never
    // listed; and so is an account of nothing that names no currency.
    p.market_id = !currency || *currency == "USD" ? std::string() : product_of(*currency);
    p.side = Side::Long;
    p.avg_entry_price = p.realized_pnl = p.unrealized_pnl = 0.0;
    p.token_id = std::nullopt;
    p.exchange = "coinbase";
    p.multiplier = 1.0;
    // An account lists what it holds, never what it cost or is worth.
    p.cost_listed = false;
    p.mark_listed = false;
    const std::optional<std::string> uuid = net::nonempty_string(member(acct, "uuid"));
    if (uuid) {
      auto [it, fresh] = by_uuid_.try_emplace(*uuid, accounts_.size());
      if (!fresh) {
        accounts_[it->second] = std::move(p);  // listed again: as listed last
        continue;
      }
    }
    accounts_.push_back(std::move(p));
  }
  return true;
}

std::vector<Position> AccountListing::positions() const {
  std::vector<Position> out;
  std::unordered_map<std::string, std::size_t, PeerTextHash, std::equal_to<>> at;  // market -> its place
  for (const Position& p : accounts_) {
    if (p.size == 0.0 || p.market_id.empty()) continue;
    // An account below 0 is listed as it is, never netted against another account of its
    // currency: the engine refuses the listing that holds it (a spot account cannot be short).
    if (p.size < 0.0) {
      out.push_back(p);
      continue;
    }
    auto [it, fresh] = at.try_emplace(p.market_id, out.size());
    if (fresh) out.push_back(p);
    else out[it->second].size += p.size;
  }
  return out;
}

std::optional<std::string> next_account_page(const AnswerJson& page, bool& more) {
  const AnswerJson* has_next = member(page, "has_next");
  more = has_next && has_next->is_boolean() && has_next->get<bool>();
  if (!more) return std::nullopt;
  return page_cursor(page);
}

}  // namespace vt::coinbase
