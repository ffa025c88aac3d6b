/*
 * Turns order requests into the decimal strings and JSON actions the venue takes, and reads its
 * answers back into verdicts. Outgoing numbers pass through one 8-decimal text form, which
 * order_wire enforces by throwing and as_sent applies only where it loses nothing. A market order
 * is an immediate limit order at a price moved off the mid, rounded to the venue's grid and then
 * checked against that same mid. Answers are read by their top-level status first, then by the
 * status of the single order sent. No state is kept between calls.
 */
#include "exchanges/hyperliquid/orders.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/hyperliquid/config.h"
#include "net/http.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/numparse.h"
#include "util/numtext.h"
#include "util/uuid.h"

namespace vt::hyperliquid {

using net::AnswerJson;
using nlohmann::ordered_json;

// Trims zeros only behind a decimal point, so 1.50000000 gives "1.5" and 100.00000000 gives "100",
// not "1".
std::string float_to_wire(double value) {
  std::string text = num::fixed(value, 8);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
  }
  // A tiny negative such as -0.000000001 rounds to "-0.00000000" and is trimmed to "-0".
  if (text == "-0") return "0";
  return text;
}

std::string order_wire(double value, const char* what) {
  std::string text = float_to_wire(value);
  const auto back = num::parse_float(text);
  // The text must read back as the same value: 0.123456789 becomes "0.12345679", about 1e-9 off,
  // and is refused. The negated comparison also refuses NaN.
  if (!back || !(std::fabs(*back - value) < 1e-12))
    throw EngineError::exchange(fmt::format("hyperliquid: {} {} has more than 8 decimals", what, num::display(value)));
  return text;
}

OrderRequest as_sent(const OrderRequest& r) {
  auto wire = [](double value) -> std::optional<double> {
    if (!(std::isfinite(value) && value > 0.0)) return std::nullopt;
    const std::optional<double> back = num::parse_float(float_to_wire(value));
    // The last test matters for a value like 1e-13: its text is "0", which lies within the
    // tolerance yet would turn a positive size into zero. When nothing is returned, the request
    // keeps its own number.
    if (!back || !(std::fabs(*back - value) < 1e-12) || !(*back > 0.0)) return std::nullopt;
    return back;
  };
  OrderRequest out = r;
  if (std::optional<double> size = wire(r.size)) out.size = *size;
  if (r.order_type == OrderType::Limit)
    if (std::optional<double> price = wire(r.price)) out.price = *price;
  return out;
}

const char* tif_text(OrderType order_type, TimeInForce time_in_force) {
  // order_action writes only the "limit" type, so a market order gets its immediacy from "Ioc" and
  // its reach from the slipped price.
  if (order_type == OrderType::Market) return "Ioc";
  return time_in_force == TimeInForce::FAK || time_in_force == TimeInForce::FOK ? "Ioc" : "Gtc";
}

namespace {

// Text that does not parse becomes 0, which check_market_price refuses as a price.
double read_back(const char* first, const char* last) {
  return num::parse_float(std::string_view(first, size_t(last - first))).value_or(0.0);
}

// `value` correctly rounded to `digits` significant figures.
double round_significant(double value, int digits) {
  char buf[64];
  // Scientific precision counts the digits after the point, hence one less: 123456 at 5 figures
  // prints as 1.2346e+05. Rounding in decimal text avoids the binary error of scaling by a power
  // of ten.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, digits - 1);
  return read_back(buf, r.ptr);
}

// `value` correctly rounded to `decimals` decimals.
double round_decimals(double value, int decimals) {
  const std::string text = num::fixed(value, decimals);
  return read_back(text.data(), text.data() + text.size());
}

// A perpetual with 5 size decimals gets 6 - 5 = 1 price decimal; a spot pair with the same gets 3.
int price_decimals(bool spot, int sz_decimals) { return (spot ? 8 : 6) - sz_decimals; }

}  // namespace

double market_price(double mid, OrderSide side, bool spot, int sz_decimals) {
  const double moved = side == OrderSide::Buy ? mid * (1.0 + kMarketSlippage) : mid * (1.0 - kMarketSlippage);
  // Both limits apply, figures first: a moved price of 0.0123456 on a perpetual with 2 size
  // decimals becomes 0.012346, then 0.0123 at 4 decimals. A small enough price ends as 0 here.
  return round_decimals(round_significant(moved, 5), price_decimals(spot, sz_decimals));
}

double price_step(double price, bool spot, int sz_decimals) {
  // The spacing of 5 significant figures at this price; the coarser of it and the decimal grid is
  // the step. For a perpetual with 5 size decimals, 65432 gives max(1, 0.1) = 1. The price must be
  // positive for the logarithm.
  const double figure = std::pow(10.0, std::floor(std::log10(price)) - 4.0);
  return std::max(figure, std::pow(10.0, -price_decimals(spot, sz_decimals)));
}

void check_market_price(std::string_view coin, double mid, double price, bool spot, int sz_decimals) {
  // Comes before price_step, which takes the logarithm of the price; NaN is refused here as well.
  if (!(price > 0.0))
    throw EngineError::exchange(fmt::format(
        "hyperliquid: market order price for {} rounds to {} (mid {}, {} price decimals); place a limit order instead",
        coin, float_to_wire(price), num::display(mid), price_decimals(spot, sz_decimals)));
  const double band = mid * kMarketSlippage;
  const double step = price_step(price, spot, sz_decimals);
  const double off = std::fabs(price - mid);
  // Rounding may carry the price past the slippage by one step, but never by more than the band
  // itself: a band of 5 with a step of 1 allows 6, a band of 2 with a step of 10 allows 4.
  if (off > band + std::min(step, band))
    throw EngineError::exchange(fmt::format(
        "hyperliquid: market order price {} for {} lies {} % from the mid {}, beyond the {} % slippage and one "
        "price step ({}); place a limit order instead",
        float_to_wire(price), coin, num::fixed(100.0 * off / mid, 2), num::display(mid),
        num::display(100.0 * kMarketSlippage), float_to_wire(step)));
}

std::unordered_map<std::string, double, PeerTextHash, std::equal_to<>> parse_mids(const AnswerJson& answer) {
  std::unordered_map<std::string, double, PeerTextHash, std::equal_to<>> mids;
  if (!answer.is_object()) return mids;
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    if (!it.value().is_string()) continue;
    const auto v = num::parse_float(it.value().get_ref<const std::string&>(), kNumberText);
    // An unusable mid is left out instead of stored as 0, so a lookup finds no price at all. An
    // answer that is no object gives an empty map.
    if (v && std::isfinite(*v) && *v > 0.0) mids[it.key()] = *v;
  }
  return mids;
}

// The dereference relies on uuid_v4 returning the dashed 36-character form.
std::string new_cloid() { return *cloid_of_uuid(uuid_v4()); }

std::optional<std::string> cloid_of_uuid(std::string_view uuid) {
  if (uuid.size() != 36) return std::nullopt;
  std::string out = "0x";
  for (size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    // Dashes must stand at exactly these places of the 8-4-4-4-12 form, which leaves 32 digits and
    // a result of 34 characters that is_cloid accepts.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Lower case gives one spelling per id, so the cloid derived again for a later lookup matches
    // however the UUID was written.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

ordered_json order_action(uint32_t asset, bool is_buy, std::string_view price_wire, std::string_view size_wire,
                          std::string_view tif, std::string_view cloid, bool reduce_only) {
  ordered_json limit = ordered_json::object();
  limit["tif"] = std::string(tif);
  ordered_json type = ordered_json::object();
  type["limit"] = std::move(limit);

  // The action is signed over its serialized form, in which key order counts; ordered_json keeps
  // the order of these assignments, so they must not be rearranged.
  ordered_json entry = ordered_json::object();
  entry["a"] = asset;
  entry["b"] = is_buy;
  entry["p"] = std::string(price_wire);
  entry["s"] = std::string(size_wire);
  entry["r"] = reduce_only;
  entry["t"] = std::move(type);
  entry["c"] = std::string(cloid);

  ordered_json action = ordered_json::object();
  action["type"] = "order";
  action["orders"] = ordered_json::array({std::move(entry)});
  action["grouping"] = "na";
  return action;
}

bool is_cloid(std::string_view id) {
  if (id.size() != 34 || id.substr(0, 2) != "0x") return false;
  for (char c : id.substr(2))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

CancelTarget classify_order_id(std::string_view order_id) {
  if (is_cloid(order_id)) return Cloid{std::string(order_id)};
  std::string_view digits = order_id;
  // from_chars takes no plus sign, so "+42" is read as 42 only because the sign is dropped here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits)
    if (c < '0' || c > '9') all_digits = false;
  if (all_digits) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits alone are not enough: 18446744073709551616 is one past the u64 range, fails here and
    // falls through to the throw.
    if (ec == std::errc() && end == digits.data() + digits.size()) return Oid{value};
  }
  throw EngineError::exchange("hyperliquid: order_id '" + std::string(order_id) +
                              "' is neither a valid oid (u64) nor a cloid (0x+32hex)");
}

ordered_json cancel_action(uint32_t asset, const CancelTarget& target) {
  ordered_json entry = ordered_json::object();
  ordered_json action = ordered_json::object();
  // The two cancels name their fields differently: "a" and "o" for a venue id, "asset" and "cloid"
  // for a client id.
  if (const auto* oid = std::get_if<Oid>(&target)) {
    entry["a"] = asset;
    entry["o"] = oid->value;
    action["type"] = "cancel";
  } else {
    entry["asset"] = asset;
    entry["cloid"] = std::get<Cloid>(target).value;
    action["type"] = "cancelByCloid";
  }
  action["cancels"] = ordered_json::array({std::move(entry)});
  return action;
}

namespace {

bool status_ok(const AnswerJson& answer) { return net::string_of(net::member(answer, "status")) == "ok"; }

// Prefers the venue's own text; when "response" is missing or no string, the whole answer stands
// in for the reason.
std::string top_level_reason(const AnswerJson& answer) {
  if (auto text = net::string_of(net::member(answer, "response"))) return net::body_excerpt(*text);
  return net::body_excerpt(net::compact(answer));
}

const AnswerJson* first_status(const AnswerJson& answer) {
  static const AnswerJson::json_pointer ptr("/response/data/statuses/0");
  // Index 0 suffices because the actions built here carry one order or cancel each. The check
  // comes first since at() throws on an absent path; the pointer returned lives only as long as
  // the answer.
  if (!answer.contains(ptr)) return nullptr;
  return &answer.at(ptr);
}

std::optional<std::string> error_text(const AnswerJson* status) {
  return status ? net::string_of(net::member(*status, "error")) : std::nullopt;
}

}  // namespace

live::PlacementReading read_placement(const AnswerJson& answer) {
  const std::optional<std::string> top = net::string_of(net::member(answer, "status"));
  if (top == "err") return live::PlacementReading::refused("hyperliquid: order rejected (top-level): " + top_level_reason(answer));
  // Unknown is kept apart from refused because the order may exist at the venue; calling it
  // refused would deny that.
  if (top != "ok") return live::PlacementReading::unknown();  // neither the venue's refusal nor its acceptance
  const AnswerJson* status = first_status(answer);
  if (auto err = error_text(status))
    return live::PlacementReading::refused("hyperliquid: order rejected: " + net::body_excerpt(*err));
  static const AnswerJson::json_pointer resting("/response/data/statuses/0/resting/oid");
  static const AnswerJson::json_pointer filled("/response/data/statuses/0/filled/oid");
  const AnswerJson* oid = nullptr;
  if (answer.contains(resting)) oid = &answer.at(resting);
  else if (answer.contains(filled)) oid = &answer.at(filled);
  // A negative, fractional or textual oid cannot serve as an order id, so the outcome stays
  // unknown.
  if (!oid || !oid->is_number_unsigned()) return live::PlacementReading::unknown();
  return live::PlacementReading::placed(std::to_string(oid->get<uint64_t>()));
}

bool refuses_reduce_only(std::string_view refusal) {
  // Searches within the text, since read_placement puts its own prefix before the venue's words.
  return refusal.find("Reduce only order would increase position") != std::string_view::npos;
}

std::optional<double> filled_at_once(const AnswerJson& answer) {
  static const AnswerJson::json_pointer total("/response/data/statuses/0/filled/totalSz");
  if (!answer.contains(total)) return std::nullopt;
  const std::optional<double> size = net::number_of(&answer.at(total), kNumberText);
  // Gives nothing rather than 0, because submit_order_async takes any value as proof that no part
  // of the order rests.
  if (!size || !std::isfinite(*size) || !(*size > 0.0)) return std::nullopt;
  return size;
}

namespace {

// The verdict of a cancel answer on its order: canceled, not open at the venue ("never
// placed, already canceled, or filled"), or neither (thrown).
bool judge_cancel(const AnswerJson& answer) {
  if (!status_ok(answer)) throw EngineError::exchange("hyperliquid: cancel rejected (top-level): " + top_level_reason(answer));
  const AnswerJson* status = first_status(answer);
  if (auto err = error_text(status)) {
    // The one error that is a verdict, not a failure: the order is no longer there to cancel.
    if (err->find("never placed") != std::string::npos) return false;
    throw EngineError::exchange("hyperliquid: cancel rejected: " + net::body_excerpt(*err));
  }
  // Only the order's own status says it was canceled; an answer without one says nothing.
  if (!net::string_is(status, "success"))
    throw EngineError::exchange("hyperliquid: cancel unconfirmed: the answer holds no status for the order: " +
                                net::body_excerpt(net::compact(answer)));
  return true;
}

}  // namespace

void check_cancel_answer(const AnswerJson& answer) {
  if (judge_cancel(answer)) return;
  EngineError refusal = EngineError::exchange("hyperliquid: cancel rejected: " +
                                              net::body_excerpt(error_text(first_status(answer)).value_or("")));
  // Lets cancel_order_async tell a vanished order from a failed cancel and forget its id.
  refusal.not_open = true;
  throw refusal;
}

// Reports an order that is not open as false, where check_cancel_answer throws; other refusals
// throw in both.
bool cancel_by_cloid_answer(const AnswerJson& answer) { return judge_cancel(answer); }

}  // namespace vt::hyperliquid
