#include "exchanges/polymarket/parse.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/http.h"
#include "exchanges/polymarket/config.h"
#include "exchanges/live/frame.h"
#include "exchanges/live/order_values.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/log.h"
#include "util/unicase.h"

namespace vt {

using json = net::AnswerJson;

namespace {

using net::first_member;

// A header value made only of visible ASCII characters and tabs.
bool printable_header(const std::string& v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

// The top-level members an order answer is read by, as the whole document would hold
// them (the last of a repeated key counts), gathered while the text is parsed, with
// no document built. Nesting past net::kMaxJsonDepth ends the parse, as the whole
// document's reading refuses it.
class SubmitAnswerScan final : public nlohmann::json_sax<json> {
 public:
  enum Slot { Success, OrderID, OrderId, Id, kSlots, None = kSlots };
  struct Value {
    bool present = false;
    bool is_string = false, is_bool = false, flag = false;
    std::string text;
  };

  bool top_object = false;
  Value slots[kSlots];

  bool null() override { return scalar({}); }
  bool boolean(bool b) override { return scalar(Value{true, false, true, b, {}}); }
  bool number_integer(number_integer_t) override { return scalar({}); }
  bool number_unsigned(number_unsigned_t) override { return scalar({}); }
  bool number_float(number_float_t, const string_t&) override { return scalar({}); }
  bool string(string_t& v) override { return scalar(Value{true, true, false, false, std::move(v)}); }
  bool binary(binary_t&) override { return scalar({}); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_object = true;
    return open();
  }
  bool key(string_t& k) override {
    if (depth_ == 1)
      current_ = k == "success" ? Success : k == "orderID" ? OrderID : k == "orderId" ? OrderId : k == "id" ? Id : None;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A member's value: a scalar, or (opening) an object or array.
  bool scalar(Value v) {
    if (depth_ == 1 && current_ != None) {
      v.present = true;
      slots[current_] = std::move(v);
      current_ = None;
    }
    return true;
  }
  bool open() {
    scalar({});
    return ++depth_ <= net::kMaxJsonDepth;
  }

  std::size_t depth_ = 0;
  Slot current_ = None;
};

// The order id of an answer that accepts the order with a usable id, read without
// building the document; nothing for any other answer (the whole-document reading
// then decides, with its texts).
std::optional<std::string> accepted_order_id(std::string_view body) {
  SubmitAnswerScan scan;
  if (!json::sax_parse(body, &scan) || !scan.top_object) return std::nullopt;
  const SubmitAnswerScan::Value& success = scan.slots[SubmitAnswerScan::Success];
  if ((success.is_bool && !success.flag) || (success.is_string && ascii_iequals(success.text, "false")))
    return std::nullopt;  // rejected
  for (auto slot : {SubmitAnswerScan::OrderID, SubmitAnswerScan::OrderId, SubmitAnswerScan::Id}) {
    SubmitAnswerScan::Value& id = scan.slots[slot];
    if (!id.present) continue;
    if (id.is_string && !id.text.empty()) return std::move(id.text);
    return std::nullopt;  // the first present name decides
  }
  return std::nullopt;
}

// Whether a 2xx answer's "success" is the boolean `flag`, or text that reads as it in
// any letter case.
bool success_is(const json& doc, bool flag) {
  const json* success = first_member(doc, {"success"});
  return success &&
         ((success->is_boolean() && success->get<bool>() == flag) ||
          (success->is_string() && ascii_iequals(success->get_ref<const std::string&>(), flag ? "true" : "false")));
}

// Whether a 2xx answer refuses the order: its "success" is false.
bool refuses(const json& doc) { return success_is(doc, false); }

// The order id a 2xx answer names: the first of "orderID", "orderId", "id" that it
// holds, when that is a non-empty string; nothing otherwise.
const std::string* named_order_id(const json& doc) {
  const json* id = first_member(doc, {"orderID", "orderId", "id"});
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return nullptr;
  return &id->get_ref<const std::string&>();
}

// The answer as a JSON object; nothing when it is not JSON or not an object.
std::optional<json> object_answer(std::string_view body) {
  std::string error;
  std::optional<json> doc = net::parse_text<json>(body, error);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

}  // namespace

double polymarket_number(const json* v) { return net::amount_of(v, kPolymarketNumberText).value_or(0.0); }

live::PlacementReading polymarket_read_placement(std::string_view body, const std::string* content_type) {
  if (std::optional<std::string> id = accepted_order_id(body)) return live::PlacementReading::placed(std::move(*id));
  std::string error;
  std::optional<json> parsed = net::parse_text<json>(body, error);
  if (!parsed) {
    std::string excerpt = net::body_excerpt(body);
    std::string ct = content_type && printable_header(*content_type) ? net::body_excerpt(*content_type) : "(missing)";
    VT_ERROR(kPolymarketTarget,
             std::string("polymarket: 200 OK but JSON parse failed \xe2\x80\x94 POSSIBLE PHANTOM ORDER. The server may "
                         "have accepted our signed order but returned a non-JSON response. Manually verify on ") +
                 kPolymarketSite + " that your order is not on the book before retrying.",
             log::kv("error", error), log::kv("content_type", ct), log::kv("body", excerpt));
    return live::PlacementReading::unknown();
  }
  const json& doc = *parsed;
  if (refuses(doc)) {
    std::string reason = "unknown error";
    const json* r = first_member(doc, {"errorMsg"});
    if (!r) r = first_member(doc, {"error"});
    if (r && r->is_string()) reason = net::body_excerpt(r->get_ref<const std::string&>());
    return live::PlacementReading::refused(fmt::format("polymarket order rejected: {}", reason));
  }
  if (const std::string* id = named_order_id(doc)) return live::PlacementReading::placed(*id);
  // The venue's answer to an order signed in another version than its own: it took nothing.
  if (polymarket_version_refusal(200, body)) {
    const json& e = *first_member(doc, {"error"});
    return live::PlacementReading::refused(fmt::format(
        "polymarket order rejected: {}", net::body_excerpt(e.is_string() ? e.get_ref<const std::string&>() : net::compact(e))));
  }
  // An answer that names no usable id says nothing of the order.
  return live::PlacementReading::unknown();
}

PolymarketPlaced polymarket_read_placed(std::string_view body, OrderSide side, double size, bool may_rest) {
  PolymarketPlaced out;
  const std::optional<json> doc = object_answer(body);
  if (!doc) return out;
  std::string status = ascii_lower(net::string_of(first_member(*doc, {"status"})).value_or(""));
  if (status.rfind("order_status_", 0) == 0) status.erase(0, 13);
  if (status == "unmatched") {
    if (!may_rest) {
      out.ended = true;
      out.filled = 0.0;
    }
    return out;
  }
  if (status != "matched") return out;
  out.ended = !may_rest;
  // A sale gives its shares and takes collateral; a buy gives collateral for its shares.
  const json* amount = first_member(*doc, {side == OrderSide::Sell ? "makingAmount" : "takingAmount"});
  if (!amount || !(amount->is_number() || amount->is_string())) return out;
  const double shares = polymarket_number(amount);
  if (shares > 0.0) out.filled = live::stated_shares(shares, size);
  return out;
}

std::optional<int64_t> polymarket_read_version(std::string_view body) {
  const std::optional<json> doc = object_answer(body);
  if (!doc) return std::nullopt;
  const json* v = first_member(*doc, {"version"});
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned())
    return v->get<uint64_t>() > uint64_t(INT64_MAX) ? std::nullopt : std::optional<int64_t>(v->get<int64_t>());
  return v->get<int64_t>();
}

bool polymarket_version_refusal(long status, std::string_view body) {
  static constexpr std::string_view kMismatch = "order_version_mismatch";
  if (body.find(kMismatch) == std::string_view::npos) return false;  // (the common answer)
  const std::optional<json> doc = object_answer(body);
  if (!doc) return false;
  // An order the venue took is never posted again, whatever else its answer says: a 2xx
  // answer that names an order id, or says "success" true, may stand for a resting order.
  if (status >= 200 && status <= 299 && !refuses(*doc) && (named_order_id(*doc) || success_is(*doc, true)))
    return false;
  const json* e = first_member(*doc, {"error"});
  if (!e || e->is_null()) return false;
  if (e->is_string()) return e->get_ref<const std::string&>().find(kMismatch) != std::string::npos;
  return net::compact(*e).find(kMismatch) != std::string::npos;
}

bool polymarket_order_exists_answer(long status, std::string_view body) {
  auto says_exists = [](std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (std::string_view words : {"already exists", "duplicated", "already been placed", "duplicate order"})
      if (lower.find(words) != std::string::npos) return true;
    return false;
  };
  const std::optional<json> doc = object_answer(body);
  if (!doc) return says_exists(body);  // an answer that is no JSON object, read as text
  const bool accepted = status >= 200 && status <= 299 && !refuses(*doc) && named_order_id(*doc);
  if (accepted) return false;
  for (const char* member : {"error", "errorMsg"})
    if (const json* e = first_member(*doc, {member}); e && e->is_string() && says_exists(e->get_ref<const std::string&>()))
      return true;
  return false;
}

bool polymarket_trading_halted(long status, std::string_view body) {
  if (status != 503) return false;
  const std::optional<json> doc = object_answer(body);
  if (!doc) return false;
  for (const char* member : {"error", "errorMsg", "message"}) {
    const json* e = first_member(*doc, {member});
    if (!e || !e->is_string()) continue;
    const std::string lower = ascii_lower(e->get_ref<const std::string&>());
    for (std::string_view words : {"trading is currently cancel-only", "trading is currently disabled"})
      if (lower.find(words) != std::string::npos) return true;
  }
  return false;
}

UnansweredLookup polymarket_read_order(long status, std::string_view body, const std::string& hash) {
  auto uncertain = [&](std::string_view why) {
    const std::string status_part = status >= 200 && status <= 299 ? "" : " (" + net::status_text(status) + ")";
    return EngineError::exchange(fmt::format("polymarket: order look-up of {} failed{}: {}", hash, status_part, why));
  };
  std::string error;
  const std::optional<json> doc = net::parse_text<json>(body, error);
  if (status == 404 && doc) {
    const json* e = first_member(*doc, {"error"});
    if (e && e->is_string() && ascii_lower(e->get_ref<const std::string&>()).find("not found") != std::string::npos)
      return {};
  }
  if (status < 200 || status > 299) throw uncertain(net::body_excerpt(body));
  if (!doc) throw uncertain("the answer is not JSON: " + error);
  if (doc->is_null()) return {};  // no order of that hash
  if (!doc->is_object()) throw uncertain("the answer is no order: " + net::body_excerpt(net::compact(*doc)));
  const std::optional<std::string> id = net::nonempty_string(first_member(*doc, {"id"}));
  if (!id || !ascii_iequals(*id, hash))
    throw uncertain("the answer names another order: " + net::body_excerpt(net::compact(*doc)));
  const std::optional<std::string> named = net::string_of(first_member(*doc, {"status"}));
  std::string state = ascii_lower(named.value_or(""));
  if (state.rfind("order_status_", 0) == 0) state.erase(0, 13);
  UnansweredLookup out;
  out.order_id = *id;
  const double matched = polymarket_number(first_member(*doc, {"size_matched"}));
  out.filled = std::isfinite(matched) && matched > 0.0 ? matched : 0.0;
  if (state == "live" || state == "delayed" || state == "unmatched") {
    out.open = true;
  } else if (state == "matched") {
    out.reason = "filled";
  } else if (state == "canceled" || state == "cancelled" || state == "canceled_market_resolved") {
    out.reason = "canceled at the venue";
  } else if (state == "invalid") {
    out.reason = "invalid at the venue";
  } else {
    throw uncertain("the order's status is none the venue documents: " +
                    net::body_excerpt(named ? *named : std::string("(none)")));
  }
  return out;
}

std::optional<bool> polymarket_read_neg_risk(std::string_view body) {
  const std::optional<json> doc = object_answer(body);
  if (!doc) return std::nullopt;
  const json* flag = first_member(*doc, {"neg_risk"});
  if (!flag || !flag->is_boolean()) return std::nullopt;
  return flag->get<bool>();
}

std::optional<double> polymarket_read_tick_size(std::string_view body) {
  const std::optional<json> doc = object_answer(body);
  if (!doc) return std::nullopt;
  return net::number_of(first_member(*doc, {"minimum_tick_size"}), kPolymarketNumberText);
}

namespace {
// The texts of an array of ids (other elements left out).
std::vector<std::string> id_texts(const json& list) {
  std::vector<std::string> ids;
  for (const json& id : list)
    if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}
}  // namespace

bool polymarket_not_open_reason(std::string_view reason) {
  static constexpr std::string_view kNotOpen[] = {
      "already canceled", "already cancelled", "canceled or matched", "cancelled or matched", "already matched",
      "already filled",   "already done",      "not found",           "can't be found",       "cannot be found",
      "does not exist",   "doesn't exist",     "no longer open",      "not open",
  };
  const std::string lower = ascii_lower(reason);
  for (std::string_view words : kNotOpen)
    if (lower.find(words) != std::string::npos) return true;
  return false;
}

PolymarketCancelAll polymarket_read_cancel_all(std::string_view body) {
  PolymarketCancelAll r;
  std::string error;
  std::optional<json> parsed = net::parse_text<json>(body, error);
  if (parsed && !parsed->is_object()) error = "not a JSON object";
  const json* c = parsed && parsed->is_object() ? first_member(*parsed, {"canceled"}) : nullptr;
  const json* nc = parsed && parsed->is_object() ? first_member(*parsed, {"not_canceled"}) : nullptr;
  if (parsed && parsed->is_object() && !c && !nc) error = "neither \"canceled\" nor \"not_canceled\"";
  if (!c && !nc) {
    VT_WARN(kPolymarketTarget, "polymarket: cancel-all response parse failed", log::kv("error", error));
    return r;
  }
  r.readable = true;
  if (c && c->is_array()) {
    r.canceled = id_texts(*c);
    r.count = r.canceled->size();
  } else if (c && c->is_number_unsigned()) {
    r.count = c->get<uint64_t>();
  }
  if (nc && nc->is_object()) {
    for (auto it = nc->begin(); it != nc->end(); ++it) {
      r.not_canceled.push_back(it.key());
      if (it->is_string() && polymarket_not_open_reason(it->get_ref<const std::string&>())) r.not_open.push_back(it.key());
    }
  } else if (nc && nc->is_array()) {
    r.not_canceled = id_texts(*nc);
  }
  return r;
}

std::optional<PolymarketCancelRefusal> polymarket_cancel_refusal(std::string_view body, const std::string& order_id) {
  const std::optional<json> doc = object_answer(body);
  if (!doc) return PolymarketCancelRefusal{"the answer is no JSON object: " + net::body_excerpt(body)};
  if (const json* nc = first_member(*doc, {"not_canceled"})) {
    if (nc->is_object()) {
      auto it = nc->find(order_id);
      if (it != nc->end()) {
        if (!it->is_string()) return PolymarketCancelRefusal{net::body_excerpt(net::compact(*it))};
        const std::string& reason = it->get_ref<const std::string&>();
        return PolymarketCancelRefusal{net::body_excerpt(reason), polymarket_not_open_reason(reason)};
      }
    } else if (nc->is_array()) {
      for (const json& id : *nc)
        if (id.is_string() && id.get_ref<const std::string&>() == order_id)
          return PolymarketCancelRefusal{"not canceled"};
    }
  }
  const json* c = first_member(*doc, {"canceled"});
  if (!c || !c->is_array()) return PolymarketCancelRefusal{"the answer names no order canceled: " + net::body_excerpt(body)};
  for (const json& id : *c)
    if (id.is_string() && id.get_ref<const std::string&>() == order_id) return std::nullopt;
  return PolymarketCancelRefusal{"the venue's canceled list does not hold the order"};
}

namespace {

// The outcome of a position row: its "outcome" text (yes or no in any case), else its
// "outcomeIndex" (0 Yes, 1 No); nothing when neither names one.
std::optional<Side> position_outcome(const json& row) {
  const json* o = first_member(row, {"outcome"});
  if (o && o->is_string()) {
    const std::string& text = o->get_ref<const std::string&>();
    if (ascii_iequals(text, "yes")) return Side::Yes;
    if (ascii_iequals(text, "no")) return Side::No;
  }
  const std::optional<uint64_t> index = net::count_of(first_member(row, {"outcomeIndex"}));
  if (index && *index <= 1) return *index == 0 ? Side::Yes : Side::No;
  if (!o || !o->is_string() || o->get_ref<const std::string&>().empty()) return std::nullopt;
  // A word of the market's own ("Up", a team's name) without an index to place it.
  VT_WARN(kPolymarketTarget, "polymarket: unknown position outcome, defaulting to YES",
          log::kv("outcome", o->get_ref<const std::string&>()));
  return Side::Yes;
}

}  // namespace

PolymarketPositionPage polymarket_read_positions(std::string_view body, int page_number) {
  const json doc = net::parse_or_throw<json>(body, "polymarket: position parse error: ");
  const json* entries = nullptr;
  if (doc.is_array()) {
    entries = &doc;
  } else if (const json* p = first_member(doc, {"positions"}); p && p->is_array()) {
    entries = p;
  }
  PolymarketPositionPage page;
  if (!entries) return page;
  page.has_list = true;
  page.listed = entries->size();
  std::vector<Position>& out = page.positions;
  std::size_t row = 0;
  for (const json& e : *entries) {
    ++row;
    // A row read in part would drop the position it holds: the listing is refused whole.
    auto unreadable = [&](std::string_view what) {
      return live::position_row_unreadable(kPolymarketName, row, what, net::compact(e), page_number);
    };
    if (!e.is_object()) throw unreadable("not an object");
    const json* asset = first_member(e, {"asset", "asset_id"});
    if (!asset || !asset->is_string() || asset->get_ref<const std::string&>().empty())
      throw unreadable("no market (asset)");
    const json* size_v = first_member(e, {"size"});
    if (!size_v || !(size_v->is_number() || size_v->is_string())) throw unreadable("no size (size)");
    // A size or entry price that does not read stays NaN: the engine refuses the
    // listing holding it rather than lose the position.
    const double size = net::amount_or_nan(size_v, kPolymarketNumberText).value_or(0.0);
    if (size == 0.0) continue;
    const std::optional<Side> side = position_outcome(e);
    if (!side) throw unreadable("no outcome (outcome)");
    Position p;
    p.market_id = asset->get<std::string>();
    p.token_id = p.market_id;
    p.exchange = kPolymarketName;
    p.side = *side;
    p.size = size;
    // A row without its average price leaves the entry to the book (not 0).
    const std::optional<double> entry =
        net::amount_or_nan(first_member(e, {"avgPrice", "avg_price"}), kPolymarketNumberText);
    p.avg_entry_price = entry.value_or(0.0);
    p.cost_listed = entry.has_value();
    p.realized_pnl = polymarket_number(first_member(e, {"realizedPnl", "realized_pnl"}));
    const auto* unrealized = first_member(e, {"cashPnl", "unrealized_pnl"});
    p.unrealized_pnl = polymarket_number(unrealized);
    p.mark_listed = unrealized != nullptr && !unrealized->is_null();
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  return page;
}

bool polymarket_read_scoring(std::string_view body) {
  const json doc = net::parse_or_throw<json>(body, "polymarket: order-scoring JSON parse failed: ");
  if (!doc.is_object()) return false;
  for (const char* k : {"scoring", "is_scoring"}) {
    auto it = doc.find(k);
    if (it != doc.end() && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

std::pair<double, double> polymarket_read_balance(std::string_view body) {
  const json doc = net::parse_or_throw<json>(body, "polymarket: balance-allowance JSON parse failed: ");
  double balance = polymarket_number(first_member(doc, {"balance"}));
  double allowance = polymarket_number(first_member(doc, {"allowance"}));
  return {balance / 1000000.0, allowance / 1000000.0};
}

}  // namespace vt
