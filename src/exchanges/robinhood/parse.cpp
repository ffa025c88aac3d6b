#include "exchanges/robinhood/parse.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/frame.h"
#include "exchanges/robinhood/config.h"
#include "net/curl_url.h"
#include "net/http.h"
#include "net/iso_time.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/numtext.h"
#include "util/siphash.h"

namespace vt::robinhood {

using net::AnswerJson;

namespace {

using net::member;

std::string text_member(const AnswerJson& obj, const char* key) { return net::string_or_empty(member(obj, key)); }

const AnswerJson* results_of(const AnswerJson& answer) {
  const AnswerJson* r = member(answer, "results");
  return r && r->is_array() ? r : nullptr;
}

// A member as the venue wrote it, for an execution's key: a string as it stands, a
// number as its shortest text (held in `number`), anything else as nothing.
std::string_view venue_text(const AnswerJson& obj, const char* key, std::string& number) {
  const AnswerJson* v = member(obj, key);
  if (!v) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (v->is_number()) return number = num::display(v->get<double>());
  return {};
}

// "closed" for an order the venue will execute no further.
bool is_closed_state(const AnswerJson& order) {
  const AnswerJson* s = member(order, "state");
  return net::string_is(s, "filled") || net::string_is(s, "canceled") || net::string_is(s, "failed");
}

// A query value with its %XX escapes undone (libcurl's reading), or nothing.
std::optional<std::string> unescaped(std::string_view value) {
  int length = 0;
  char* out = curl_easy_unescape(nullptr, value.data(), static_cast<int>(value.size()), &length);
  if (!out) return std::nullopt;
  std::string text(out, static_cast<size_t>(length));
  curl_free(out);
  return text;
}

}  // namespace

double number_member(const AnswerJson& obj, const char* key) {
  return net::amount_of(member(obj, key), num::kPlainDecimal).value_or(0.0);
}

const live::FillPageShape kOrderPage{{"results"}, false, {"next"}, "executions"};

namespace {

constexpr const char* kNoFill = "price or quantity is not a finite number above 0";
constexpr const char* kNoTerms = "order without a readable symbol or side";

// The listing's own market and side of an order: a non-empty "symbol", a "side" of "buy"
// or "sell" in any case; nothing when either does not read.
std::optional<OrderTerms> listed_terms(const AnswerJson& o) {
  std::optional<std::string> symbol = net::nonempty_string(member(o, "symbol"));
  const AnswerJson* side = member(o, "side");
  if (!symbol || !side || !side->is_string()) return std::nullopt;
  if (net::string_is(side, "buy")) return OrderTerms{std::move(*symbol), OrderSide::Buy};
  if (net::string_is(side, "sell")) return OrderTerms{std::move(*symbol), OrderSide::Sell};
  return std::nullopt;
}

}  // namespace

void OrderExecutions::take(const AnswerJson& execution) {
  Execution x;
  x.price = number_member(execution, "effective_price");
  x.size = number_member(execution, "quantity");
  const std::optional<double> time = net::iso_time_of(member(execution, "timestamp"));
  x.timestamp = time.value_or(0.0);
  x.whole_second = net::whole_second_of(member(execution, "timestamp"));
  // An execution from before the fill history starts is history, not a new fill.
  if (x.timestamp > 0.0 && x.timestamp < history_from_) return;
  if (!(std::isfinite(x.size) && x.size > 0.0 && std::isfinite(x.price) && x.price > 0.0)) {
    ++unreadable_;
    return;
  }
  // The venue's texts are kept only where the key does not write them as they stand: a
  // time that does not read, or a text spelled otherwise ("0.10000000", "+00:00").
  std::string numbers[3];
  const std::string_view time_text = venue_text(execution, "timestamp", numbers[0]);
  const std::string_view quantity = venue_text(execution, "quantity", numbers[1]);
  const std::string_view price = venue_text(execution, "effective_price", numbers[2]);
  const std::optional<std::string> instant = time ? format_iso_instant(*time) : std::nullopt;
  const bool respelled = (instant && *instant != time_text) || quantity != num::display(x.size) ||
                         price != num::display(x.price);
  if (!instant || respelled) {
    Spelling kept;
    kept.at = static_cast<uint32_t>(texts_.size());
    kept.time = static_cast<uint32_t>(time_text.size());
    kept.time_reads = instant.has_value();
    texts_.append(time_text).append(":").append(quantity).append("@").append(price);
    kept.size = static_cast<uint32_t>(texts_.size() - kept.at);
    x.texts = static_cast<uint32_t>(spellings_.size());
    spellings_.push_back(kept);
    respelled_ = respelled_ || respelled;
  }
  x.unreadable_before = static_cast<uint32_t>(std::min<size_t>(unreadable_, (1u << 31) - 1));
  unreadable_ = 0;
  kept_.push_back(x);
}

std::string OrderExecutions::key(const Execution& x) const {
  const Spelling* venue = x.texts == Execution::kAsKeyed ? nullptr : &spellings_[x.texts];
  const std::string time = venue && !venue->time_reads ? std::string(former_text(*venue).substr(0, venue->time))
                                                       : *format_iso_instant(x.timestamp);
  return fmt::format("{}:{}@{}", time, num::display(x.size), num::display(x.price));
}

std::string OrderExecutions::former_key(const Execution& x) const {
  if (x.texts == Execution::kAsKeyed) return key(x);
  return std::string(former_text(spellings_[x.texts]));
}

ListedOrder read_listed_order(const AnswerJson& o, const OrderExecutions& executions, live::FillPoll& poll,
                              const std::function<std::optional<OrderTerms>(const std::string&)>& placed,
                              const std::function<bool(const Fill&)>& first_seen) {
  ListedOrder out;
  out.updated = net::iso_time_of(member(o, "updated_at"));
  out.created = net::iso_time_of(member(o, "created_at"));
  const std::vector<Execution>& kept = executions.kept();
  const std::string order_id = text_member(o, "id");
  std::optional<OrderTerms> listed = listed_terms(o);
  std::optional<OrderTerms> terms = order_id.empty() ? std::nullopt : placed(order_id);
  const bool otherwise = terms && terms != listed;
  if (!terms) terms = listed;
  bool took = false;
  if (!terms) {
    if (!kept.empty()) poll.unreadable(kNoTerms);
    for (const Execution& x : kept)
      for (uint32_t k = 0; k < x.unreadable_before; ++k) poll.unreadable(kNoFill);
  } else {
    const std::string id_prefix = (order_id.empty() ? std::string("robinhood_fill") : order_id) + ":";
    // How often each key came, by its keyed digest (a key seen twice is told apart by its
    // count); and each former key, when some execution was spelled otherwise.
    std::unordered_map<uint64_t, uint32_t> seen, seen_former;
    const bool respelled = executions.respelled();
    for (const Execution& x : kept) {
      // In the order listed: those that are no fill's are counted where they stand.
      for (uint32_t k = 0; k < x.unreadable_before; ++k) poll.unreadable(kNoFill);
      if (!poll.next_fill()) return out;  // cut: the order is read again, so it is not closed yet
      std::string key = id_prefix + executions.key(x);
      const uint32_t count = ++seen[siphash13_process_keyed(key)];
      Fill f;
      f.fill_id = count == 1 ? std::move(key) : key + "#" + std::to_string(count);
      if (respelled) {
        std::string former = id_prefix + executions.former_key(x);
        const uint32_t n = ++seen_former[siphash13_process_keyed(former)];
        if (n > 1) former += "#" + std::to_string(n);
        if (former != f.fill_id) f.former_id = std::move(former);
      }
      f.order_id = order_id;
      f.market_id = terms->market_id;
      f.side = Side::Long;
      f.order_side = terms->side;
      f.price = x.price;
      f.size = x.size;
      f.timestamp = x.timestamp;
      f.whole_second = x.whole_second;
      f.exchange = kName;
      // No fee (the venue lists none), no token, a taker, a multiplier of 1: the record's defaults.
      if (first_seen(f)) {
        poll.take(std::move(f));
        took = true;
      }
    }
  }
  for (std::size_t k = 0; k < executions.unreadable_after(); ++k) poll.unreadable(kNoFill);
  out.listed_otherwise = otherwise && took;
  if (is_closed_state(o)) {
    out.closed = net::nonempty_string(member(o, "id"));
    const AnswerJson* state = member(o, "state");
    if (net::string_is(state, "canceled")) out.end_reason = "canceled at the venue";
    else if (net::string_is(state, "failed")) out.end_reason = "failed at the venue";
  }
  return out;
}

NextPage next_page(const AnswerJson& answer) {
  NextPage out;
  const AnswerJson* next = member(answer, "next");
  if (!next || next->is_null()) return out;
  out.more = true;
  if (!next->is_string()) return out;
  net::CurlUrl u;
  const std::string text = next->get<std::string>();
  // The venue writes a whole URL; a bare query ("?cursor=...") is read too.
  const std::string url = text.rfind("?", 0) == 0 ? "https://venue.invalid/" + text : text;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return out;
  const std::optional<std::string> query = u.get(CURLUPART_QUERY);
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.rfind("cursor=", 0) != 0) continue;
    std::optional<std::string> value = unescaped(pair.substr(7));
    if (value && !value->empty()) out.cursor = std::move(value);
    return out;
  }
  return out;
}

std::vector<Position> parse_holdings(const AnswerJson& answer,
                                     const std::function<std::string(const std::string&)>& market_of, int page) {
  std::vector<Position> out;
  const AnswerJson* results = results_of(answer);
  if (!results) return out;
  std::size_t row = 0;
  for (const AnswerJson& h : *results) {
    ++row;
    auto unreadable = [&](std::string_view what) {
      return live::position_row_unreadable(kName, row, what, net::compact(h), page);
    };
    Position p;
    p.side = Side::Long;
    // A size or cost that is there but does not read stays NaN: the engine refuses
    // the listing holding it rather than lose the position. A holding without its size
    // (missing, null, of another kind) refuses the listing here: skipped, it would say
    // the coins are gone.
    const std::optional<double> size = net::amount_or_nan(member(h, "total_quantity"), num::kPlainDecimal);
    if (!size) throw unreadable("no size (total_quantity)");
    p.size = *size;
    if (p.size == 0.0) continue;
    const std::optional<std::string> asset = net::nonempty_string(member(h, "asset_code"));
    if (!asset) throw unreadable("no asset (asset_code)");
    p.market_id = market_of(*asset);
    p.avg_entry_price = net::amount_or_nan(member(h, "average_cost"), num::kPlainDecimal).value_or(0.0);
    // (A size below 0 is the engine's to refuse: this account cannot be short.)
    const char* why = nullptr;
    if (p.avg_entry_price < 0.0) why = "entry price is below 0";
    else if (p.avg_entry_price >= kMaxHoldingCost) why = "entry price is beyond the plausible bound";
    if (why)
      throw EngineError::exchange(fmt::format("robinhood listed an implausible position for market {}: {}",
                                              net::body_excerpt(p.market_id), why));
    p.cost_listed = p.avg_entry_price != 0.0;  // NaN too: the engine refuses it
    p.mark_listed = false;                      // no price, no P&L
    p.exchange = kName;  // no P&L, no token, a multiplier of 1: the record's defaults
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vt::robinhood
