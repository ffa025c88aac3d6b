#include "exchanges/coinbase/parse.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "exchanges/live/content_id.h"
#include "net/venue_json.h"

namespace vt::coinbase {

using net::AnswerJson;

namespace {

using net::member;

// Decimal text (no blanks) or a word; a magnitude past the largest double reads as infinity.
constexpr num::FloatText kAmountText{.signed_nan = true};

std::string text_of(const AnswerJson& obj, const char* name) { return net::string_or_empty(member(obj, name)); }

}  // namespace

double number_of(const AnswerJson& obj, const char* name) {
  return net::amount_of(member(obj, name), kAmountText).value_or(0.0);
}

std::string fill_id(const AnswerJson& fill) {
  if (auto tid = net::nonempty_string(member(fill, "trade_id"))) return *tid;
  return live::content_id("coinbase_fill_", live::record_text(fill));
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
  f.fee = number_of(fill, "commission");
  f.timestamp = net::iso_time_of(member(fill, "trade_time")).value_or(0.0);
  f.token_id = std::nullopt;
  f.exchange = "coinbase";
  f.is_maker = false;
  f.multiplier = 1.0;
  return f;
}

live::EntryFill fill_entry(const AnswerJson& obj, const std::function<bool(const std::string&)>& first_seen) {
  const double price = number_of(obj, "price"), size = number_of(obj, "size");
  if (!std::isfinite(price) || price <= 0.0 || !std::isfinite(size) || size <= 0.0)
    return live::EntryFill::bad("price or size is not a finite number above 0");
  Fill f = fill_from_object(obj);
  if (!first_seen(f.fill_id)) return live::EntryFill::passed();
  return live::EntryFill::of(std::move(f));
}

std::vector<Fill> parse_fills(const AnswerJson& page, const std::function<bool(const std::string&)>& first_seen) {
  std::vector<Fill> out;
  const AnswerJson* fills = member(page, "fills");
  if (!fills || !fills->is_array()) return out;
  for (const auto& obj : *fills)
    if (auto f = fill_entry(obj, first_seen).fill) out.push_back(std::move(*f));
  return out;
}

std::optional<std::string> page_cursor(const AnswerJson& page) {
  const AnswerJson* c = member(page, "cursor");
  if (!c || !c->is_string() || c->get_ref<const std::string&>().empty()) return std::nullopt;
  return c->get<std::string>();
}

std::vector<Position> parse_accounts(const AnswerJson& answer) {
  std::vector<Position> out;
  const AnswerJson* accounts = member(answer, "accounts");
  if (!accounts || !accounts->is_array()) return out;
  for (const auto& acct : *accounts) {
    // A balance that is there but does not read stays NaN: the engine refuses the
    // listing holding it rather than lose the position.
    auto balance = [&](const char* name) {
      const AnswerJson* b = member(acct, name);
      return b ? net::amount_or_nan(member(*b, "value"), kAmountText).value_or(0.0) : 0.0;
    };
    const double size = balance("available_balance") + balance("hold");
    Position p;
    p.market_id = text_of(acct, "currency");
    if (size == 0.0 || p.market_id == "USD") continue;
    p.side = Side::Long;
    p.size = size;
    p.avg_entry_price = p.realized_pnl = p.unrealized_pnl = 0.0;
    p.token_id = std::nullopt;
    p.exchange = "coinbase";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vt::coinbase
