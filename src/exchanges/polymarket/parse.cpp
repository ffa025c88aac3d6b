#include "exchanges/polymarket/parse.h"

#include <charconv>
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/http.h"
#include "exchanges/polymarket/config.h"
#include "exchanges/polymarket/venue_json.h"
#include "trading/engine_error.h"
#include "util/log.h"

namespace vt {

using nlohmann::json;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A header value made only of visible ASCII characters and tabs.
bool printable_header(const std::string& v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

}  // namespace

std::optional<double> polymarket_parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes no sign of its own here (a second sign is refused) and no blanks.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  // "nan(...)" payloads are not part of the accepted forms.
  if (digits.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (ptr != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero (as nearest-float reading gives):
    // the decimal order of the first non-zero digit decides which.
    size_t e = digits.find_first_of("eE");
    std::string_view mantissa = digits.substr(0, e);
    long long exp10 = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = digits.substr(e + 1);
      bool neg = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
      for (char c : ex) exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1000000000LL);
      if (neg) exp10 = -exp10;
    }
    size_t point = mantissa.find('.');
    if (point == std::string_view::npos) point = mantissa.size();
    long long order = 0;
    for (size_t i = 0; i < mantissa.size(); ++i) {
      if (mantissa[i] >= '1' && mantissa[i] <= '9') {
        order = i < point ? static_cast<long long>(point - i - 1) : -static_cast<long long>(i - point);
        break;
      }
    }
    v = order + exp10 > 0 ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::string polymarket_body_excerpt(std::string_view body) { return std::string(live::utf8_prefix(body, 500)); }

double venue_number(const json* v) {
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return polymarket_parse_decimal(v->get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

const json* venue_member(const json& obj, std::initializer_list<const char*> names) {
  if (!obj.is_object()) return nullptr;
  for (const char* n : names) {
    auto it = obj.find(n);
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

std::string polymarket_read_submit_response(std::string_view body, const std::string* content_type) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    std::string excerpt = polymarket_body_excerpt(body);
    std::string ct = content_type && printable_header(*content_type) ? *content_type : "(missing)";
    VT_ERROR(kPolymarketTarget,
             std::string("polymarket: 200 OK but JSON parse failed \xe2\x80\x94 POSSIBLE PHANTOM ORDER. The server may "
                         "have accepted our signed order but returned a non-JSON response. Manually verify on ") +
                 kPolymarketSite + " that your order is not on the book before retrying.",
             log::kv("error", e.what()), log::kv("content_type", ct), log::kv("body", excerpt));
    throw EngineError::exchange(fmt::format(
        "polymarket: 200 OK but unparseable response (possible phantom order, check {} manually): {}: {}",
        kPolymarketSite, e.what(), excerpt));
  }

  if (const json* success = venue_member(doc, {"success"})) {
    bool rejected = (success->is_boolean() && !success->get<bool>()) ||
                    (success->is_string() && iequals(success->get_ref<const std::string&>(), "false"));
    if (rejected) {
      std::string reason = "unknown error";
      const json* r = venue_member(doc, {"errorMsg"});
      if (!r) r = venue_member(doc, {"error"});
      if (r && r->is_string()) reason = r->get<std::string>();
      throw EngineError::exchange(fmt::format("polymarket order rejected: {}", reason));
    }
  }

  const json* id = venue_member(doc, {"orderID", "orderId", "id"});
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
    throw EngineError::exchange(fmt::format("polymarket: response missing order ID: {}",
                                            doc.dump(-1, ' ', false, json::error_handler_t::replace)));
  return id->get<std::string>();
}

PolymarketCancelAll polymarket_read_cancel_all(std::string_view body) {
  PolymarketCancelAll r;
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    VT_WARN(kPolymarketTarget, "polymarket: cancel-all response parse failed", log::kv("error", e.what()));
    return r;
  }
  const json* c = venue_member(doc, {"canceled"});
  if (c && c->is_number_unsigned()) r.count = c->get<uint64_t>();
  if (const json* nc = venue_member(doc, {"not_canceled"})) {
    if (nc->is_object()) {
      for (auto it = nc->begin(); it != nc->end(); ++it) r.not_canceled.push_back(it.key());
    } else if (nc->is_array()) {
      for (const json& id : *nc)
        if (id.is_string()) r.not_canceled.push_back(id.get<std::string>());
    }
  }
  return r;
}

std::vector<Position> polymarket_read_positions(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    throw EngineError::exchange(fmt::format("polymarket: position parse error: {}", e.what()));
  }
  const json* entries = nullptr;
  if (doc.is_array()) {
    entries = &doc;
  } else if (const json* p = venue_member(doc, {"positions"}); p && p->is_array()) {
    entries = p;
  }
  std::vector<Position> out;
  if (!entries) return out;
  for (const json& e : *entries) {
    const json* asset = venue_member(e, {"asset", "asset_id"});
    if (!asset || !asset->is_string() || asset->get_ref<const std::string&>().empty()) continue;
    double size = venue_number(venue_member(e, {"size"}));
    if (size == 0.0 || std::isnan(size)) continue;
    Side side = Side::Yes;
    if (const json* o = venue_member(e, {"outcome"}); o && o->is_string()) {
      const std::string& text = o->get_ref<const std::string&>();
      if (iequals(text, "no")) {
        side = Side::No;
      } else if (!text.empty() && !iequals(text, "yes")) {
        VT_WARN(kPolymarketTarget, "polymarket: unknown position outcome, defaulting to YES", log::kv("outcome", text));
      }
    }
    Position p;
    p.market_id = asset->get<std::string>();
    p.token_id = p.market_id;
    p.exchange = kPolymarketName;
    p.side = side;
    p.size = size;
    p.avg_entry_price = venue_number(venue_member(e, {"avgPrice", "avg_price"}));
    p.realized_pnl = venue_number(venue_member(e, {"realizedPnl", "realized_pnl"}));
    p.unrealized_pnl = venue_number(venue_member(e, {"cashPnl", "unrealized_pnl"}));
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  return out;
}

bool polymarket_read_scoring(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    throw EngineError::exchange(fmt::format("polymarket: order-scoring JSON parse failed: {}", e.what()));
  }
  if (!doc.is_object()) return false;
  for (const char* k : {"scoring", "is_scoring"}) {
    auto it = doc.find(k);
    if (it != doc.end() && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

std::pair<double, double> polymarket_read_balance(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    throw EngineError::exchange(fmt::format("polymarket: balance-allowance JSON parse failed: {}", e.what()));
  }
  double balance = venue_number(venue_member(doc, {"balance"}));
  double allowance = venue_number(venue_member(doc, {"allowance"}));
  return {balance / 1000000.0, allowance / 1000000.0};
}

}  // namespace vt
