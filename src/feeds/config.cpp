/*
 * Turns a feed kind's name and its parameters into one alternative of the FeedType variant, and
 * answers questions about such a value afterwards. build_feed_type fills four kinds straight from
 * its arguments; for the others it parses the JSON text and hands it to from_json, which reads
 * members through Keys and throws ValueError when a required one is missing. The text forms go the
 * other way: format visits the variant, the matching fields overload lists names and values, and
 * ValueText writes each value, hiding secrets on request. The remaining functions look into a
 * finished configuration without changing it. The tables of kinds, field lists and names must be
 * kept in step with the variant by hand.
 */
#include "feeds/config.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/venue_json.h"
#include "util/error.h"
#include "util/numtext.h"
#include "util/unicase.h"

namespace vt::feeds {

using nlohmann::json;

// The list is built on the first call and shared from then on, so the returned reference stays
// valid for callers. The addresses are in lower case, the form from_json also gives to a
// configured list.
const std::vector<std::string>& default_ctf_addresses() {
  static const std::vector<std::string> v{"0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e",
                                          "0xc5d563a36ae78145c45a50134d48a1215220f80a"};
  return v;
}

const std::vector<std::string>& default_treasury_series() {
  static const std::vector<std::string> v{"DGS1MO", "DGS3MO", "DGS6MO", "DGS1", "DGS2",
                                          "DGS5",   "DGS10",  "DGS20",  "DGS30"};
  return v;
}

// ---------------------------------------------------------------------------
// Reading config_json

namespace {

// The top-level members of the configuration; a document that is not an object
// has no keys at all.
class Keys {
 public:
  // Only a reference is kept, so the document must outlive this object; in build_feed_type it
  // lives until from_json has returned.
  explicit Keys(const json& doc) : doc_(doc) {}

  const json* find(const char* key) const { return net::member(doc_, key); }
  std::optional<std::string> text(const char* key) const { return net::string_of(find(key)); }
  // A JSON integer written without sign, fraction or exponent that fits in 64 bits.
  std::optional<uint64_t> unsigned_int(const char* key) const {
    const json* v = find(key);
    // The values -5, 5.0 and "5" all give nothing here, and the caller then treats the key as if
    // it were absent.
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<uint64_t>();
  }
  std::optional<double> number(const char* key) const {
    const json* v = find(key);
    // Integers are accepted as well as fractions: 5 reads as 5.0.
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
  }
  // The string elements of an array, in order; other elements are dropped.
  std::optional<std::vector<std::string>> strings(const char* key) const {
    const json* v = find(key);
    // An absent key or a value that is not an array gives nothing, while an array without strings
    // gives an empty list. Callers rely on the difference to choose between a default and a
    // deliberately empty list. For example, [1, "a"] gives one element, "a".
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const json& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  }

 private:
  const json& doc_;
};

// Never returns, which is what lets callers use the optional value right after the check without
// another branch.
[[noreturn]] void missing(const std::string& kind, const char* key, const char* type) {
  throw ValueError(kind + " feed requires '" + key + "' (" + type + ") in config_json");
}

std::string required_text(const Keys& k, const std::string& kind, const char* key) {
  auto v = k.text(key);
  if (!v) missing(kind, key, "string");
  // The text is moved out explicitly, because it sits inside the optional and would otherwise be
  // copied.
  return std::move(*v);
}

// A required list must keep at least one string element.
std::vector<std::string> required_strings(const Keys& k, const std::string& kind, const char* key) {
  auto v = k.strings(key);
  // An absent key, a value of another type, an empty array and an array such as [1, 2] all end in
  // the same error.
  if (!v || v->empty()) missing(kind, key, "array of strings");
  return std::move(*v);
}

// The default replaces an absent key or a value that is not a string; an empty string that is
// present is kept as it is.
std::string text_or(const Keys& k, const char* key, const char* def) {
  auto v = k.text(key);
  return v ? std::move(*v) : std::string(def);
}

// An "interval" in the JSON wins over the one passed as an argument. No range is enforced at this
// point.
double interval_or(const Keys& k, double def) { return k.number("interval").value_or(def); }

// Expects a kind that reads_config_json has accepted. The last block has no test of its own, so a
// kind added to that list without a branch here would be read as a treasury feed.
FeedType from_json(const std::string& kind, const json& doc, double interval) {
  Keys k(doc);
  if (kind == "predictit") {
    PredictIt c;
    auto id = k.unsigned_int("market_id");
    if (!id) missing(kind, "market_id", "integer");
    c.market_id = *id;
    // Stays empty when absent or not an unsigned integer; unlike the market id it is not required.
    c.contract_id = k.unsigned_int("contract_id");
    c.interval_secs = interval_or(k, interval);
    return c;
  }
  if (kind == "manifold") {
    Manifold c;
    c.slug = required_text(k, kind, "slug");
    c.interval_secs = interval_or(k, interval);
    return c;
  }
  if (kind == "espn") {
    ESPN c;
    c.sport = required_text(k, kind, "sport");
    c.league = required_text(k, kind, "league");
    c.event_id = k.text("event_id");
    c.interval_secs = interval_or(k, interval);
    return c;
  }
  if (kind == "nws") {
    NWS c;
    c.mode = text_or(k, "mode", "forecast");
    c.office = text_or(k, "office", "");
    c.grid_x = uint32_t(k.unsigned_int("grid_x").value_or(0));  // low 32 bits
    c.grid_y = uint32_t(k.unsigned_int("grid_y").value_or(0));
    c.state = text_or(k, "state", "");
    c.user_agent = text_or(k, "user_agent", kNwsUserAgent);
    c.interval_secs = interval_or(k, interval);
    return c;
  }
  if (kind == "rest_json_path") {
    RESTJsonPath c;
    c.url = required_text(k, kind, "url");
    c.price_path = k.text("price_path");
    c.bid_path = k.text("bid_path");
    c.ask_path = k.text("ask_path");
    c.volume_path = k.text("volume_path");
    c.interval_secs = interval_or(k, interval);
    return c;
  }
  if (kind == "chainlink") {
    Chainlink c;
    c.contract_address = required_text(k, kind, "contract_address");
    c.rpc_url = required_text(k, kind, "rpc_url");
    // A missing or wrongly typed value gives 8.
    c.decimals = uint8_t(k.unsigned_int("decimals").value_or(8));  // low 8 bits
    c.interval_secs = interval_or(k, interval);
    return c;
  }
  if (kind == "mempool") {
    Mempool c;
    // A list that is given replaces the defaults even when it is empty; only an absent key or a
    // value that is not an array brings them in.
    if (auto list = k.strings("ctf_addresses")) {
      for (auto& a : *list) a = ascii_lower(std::move(a));
      c.ctf_addresses = std::move(*list);
    } else {
      c.ctf_addresses = default_ctf_addresses();
    }
    c.rpc_url = required_text(k, kind, "rpc_url");
    c.interval_secs = interval_or(k, interval);
    return c;
  }
  // This kind and coinbase read no interval, so the argument has no effect on them.
  if (kind == "alpaca") {
    Alpaca c;
    c.symbols = required_strings(k, kind, "symbols");
    c.api_key = text_or(k, "api_key", "");
    c.api_secret = text_or(k, "api_secret", "");
    c.data_source = text_or(k, "data_source", "iex");
    return c;
  }
  if (kind == "coinbase") {
    Coinbase c;
    c.product_ids = required_strings(k, kind, "product_ids");
    c.api_key = text_or(k, "api_key", "");
    c.api_secret = text_or(k, "api_secret", "");
    return c;
  }
  if (kind == "robinhood") {
    Robinhood c;
    c.symbols = required_strings(k, kind, "symbols");
    c.api_key = text_or(k, "api_key", "");
    c.api_secret = text_or(k, "api_secret", "");
    // Kept optional so that a missing address stays distinct from an empty one; the ibkr kind
    // fills in a default instead.
    c.api_url = k.text("api_url");
    c.interval_secs = interval_or(k, interval);
    return c;
  }
  if (kind == "ibkr") {
    IBKR c;
    c.conids = required_strings(k, kind, "conids");
    c.access_token = text_or(k, "access_token", "");
    c.api_url = text_or(k, "api_url", kIbkrApiUrl);
    c.interval_secs = interval_or(k, interval);
    return c;
  }
  if (kind == "calendar") {
    Calendar c;
    // The events are expected as a string that itself contains JSON text. An array written
    // directly under this key is not a string and so yields the default, "[]".
    c.events_json = text_or(k, "events_json", "[]");
    c.api_url = text_or(k, "api_url", "");
    c.interval_secs = interval_or(k, interval);
    return c;
  }
  // treasury
  Treasury c;
  // As with the mempool addresses, a list that is given counts even when empty.
  c.series_ids = k.strings("series_ids").value_or(default_treasury_series());
  c.api_key = text_or(k, "api_key", "");
  // DGS10 is one of the default series, so the two defaults fit together.
  c.primary_series = text_or(k, "primary_series", "DGS10");
  c.interval_secs = interval_or(k, interval);
  return c;
}

// The match is exact and case-sensitive. Each name here needs its branch in from_json, with
// "treasury" taking the final block.
bool reads_config_json(const std::string& kind) {
  static const char* const kinds[] = {"predictit", "manifold", "espn",      "nws",   "rest_json_path",
                                      "chainlink", "mempool",  "alpaca",    "coinbase", "robinhood",
                                      "ibkr",      "calendar", "treasury"};
  for (const char* k : kinds)
    if (kind == k) return true;
  return false;
}

}  // namespace

FeedType build_feed_type(const std::string& feed_type, const std::string& symbol, const std::string& url,
                         double interval, const std::string& config_json) {
  // These four kinds take all they need from the arguments and return before config_json is looked
  // at, so whatever it holds is ignored for them.
  if (feed_type == "binance_ws") return BinanceWS{symbol};
  if (feed_type == "polymarket_book") return PolymarketBook{symbol};
  if (feed_type == "kalshi_book") return KalshiBook{symbol};
  if (feed_type == "rest") return REST{url, interval};
  // Tested before the configuration text, so that a misspelt kind is reported as unknown rather
  // than as lacking config_json.
  if (!reads_config_json(feed_type)) throw ValueError("unknown feed type: " + feed_type);
  // An empty text would fail to parse anyway; this gives it a message that names the missing
  // parameter.
  if (config_json.empty()) throw ValueError(feed_type + " feed requires config_json parameter");
  std::string error;
  std::optional<json> doc = net::parse_text<json>(config_json, error);
  if (!doc) throw ValueError("invalid config_json for " + feed_type + " feed: " + error);
  return from_json(feed_type, *doc, interval);
}

// ---------------------------------------------------------------------------
// Text forms

namespace {

// Each variant's fields, in declaration order.
template <class F> void fields(const BinanceWS& c, F&& f) { f("symbol", c.symbol); }
// The overload is picked by the type that format visits, and an alternative without one does not
// compile. A field left out of its overload is missing from both text forms. The names matter
// beyond display: is_credential and is_url decide by them what is redacted, so a new secret field
// needs a name those tests know.
template <class F> void fields(const PolymarketBook& c, F&& f) { f("market_slug", c.market_slug); }
template <class F> void fields(const KalshiBook& c, F&& f) { f("ticker", c.ticker); }
template <class F> void fields(const REST& c, F&& f) {
  f("url", c.url);
  f("interval_secs", c.interval_secs);
}
template <class F> void fields(const PredictIt& c, F&& f) {
  f("market_id", c.market_id);
  f("contract_id", c.contract_id);
  f("interval_secs", c.interval_secs);
}
template <class F> void fields(const Manifold& c, F&& f) {
  f("slug", c.slug);
  f("interval_secs", c.interval_secs);
}
template <class F> void fields(const ESPN& c, F&& f) {
  f("sport", c.sport);
  f("league", c.league);
  f("event_id", c.event_id);
  f("interval_secs", c.interval_secs);
}
template <class F> void fields(const NWS& c, F&& f) {
  f("mode", c.mode);
  f("office", c.office);
  f("grid_x", c.grid_x);
  f("grid_y", c.grid_y);
  f("state", c.state);
  f("user_agent", c.user_agent);
  f("interval_secs", c.interval_secs);
}
template <class F> void fields(const RESTJsonPath& c, F&& f) {
  f("url", c.url);
  f("price_path", c.price_path);
  f("bid_path", c.bid_path);
  f("ask_path", c.ask_path);
  f("volume_path", c.volume_path);
  f("interval_secs", c.interval_secs);
}
template <class F> void fields(const Chainlink& c, F&& f) {
  f("contract_address", c.contract_address);
  f("rpc_url", c.rpc_url);
  f("decimals", c.decimals);
  f("interval_secs", c.interval_secs);
}
template <class F> void fields(const Mempool& c, F&& f) {
  f("rpc_url", c.rpc_url);
  f("ctf_addresses", c.ctf_addresses);
  f("interval_secs", c.interval_secs);
}
template <class F> void fields(const Alpaca& c, F&& f) {
  f("symbols", c.symbols);
  f("api_key", c.api_key);
  f("api_secret", c.api_secret);
  f("data_source", c.data_source);
}
template <class F> void fields(const Coinbase& c, F&& f) {
  f("product_ids", c.product_ids);
  f("api_key", c.api_key);
  f("api_secret", c.api_secret);
}
template <class F> void fields(const Robinhood& c, F&& f) {
  f("symbols", c.symbols);
  f("api_key", c.api_key);
  f("api_secret", c.api_secret);
  f("api_url", c.api_url);
  f("interval_secs", c.interval_secs);
}
template <class F> void fields(const IBKR& c, F&& f) {
  f("conids", c.conids);
  f("access_token", c.access_token);
  f("api_url", c.api_url);
  f("interval_secs", c.interval_secs);
}
template <class F> void fields(const Calendar& c, F&& f) {
  f("events_json", c.events_json);
  f("api_url", c.api_url);
  f("interval_secs", c.interval_secs);
}
template <class F> void fields(const Treasury& c, F&& f) {
  f("api_key", c.api_key);
  f("series_ids", c.series_ids);
  f("primary_series", c.primary_series);
  f("interval_secs", c.interval_secs);
}

// Indexed by the variant's index in variant_name, so the order must be that of the alternatives in
// FeedType. Inserting an alternative without its name at the same place would shift all the names
// after it.
const char* const kNames[] = {"BinanceWS", "PolymarketBook", "KalshiBook", "REST",     "PredictIt", "Manifold",
                              "ESPN",      "NWS",            "RESTJsonPath", "Chainlink", "Mempool", "Alpaca",
                              "Coinbase",  "Robinhood",      "IBKR",       "Calendar", "Treasury"};

// A quoted text with backslash escapes for the quote, the backslash and control characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned char so that bytes from 0x80 up are not negative, which would make them pass
  // for control characters below. They are copied unchanged, which leaves UTF-8 text whole.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(ch));
          out += buf;
        } else {
          out += char(ch);
        }
    }
  }
  return out + "\"";
}

bool is_credential(std::string_view name) {
  return name == "api_key" || name == "api_secret" || name == "access_token";
}
bool is_url(std::string_view name) { return name == "url" || name == "rpc_url" || name == "api_url"; }

// Writes one field's value, with the overload chosen by the field's type. The name is only a view,
// held for the single call that format makes.
struct ValueText {
  bool redact;
  std::string_view name;
  std::string operator()(const std::string& v) const {
    // An empty credential is still shown as an empty text, so a log tells whether one was set
    // without showing it.
    if (redact && is_credential(name) && !v.empty()) return quoted("[redacted]");
    // A path or query can carry an access key, so only what net::url_origin returns is written.
    if (redact && is_url(name)) return quoted(net::url_origin(v));
    return quoted(v);
  }
  std::string operator()(const std::optional<std::string>& v) const {
    // Goes back through the string overload, so an optional URL such as robinhood's api_url is cut
    // down in the same way inside its Some(...).
    return v ? "Some(" + (*this)(*v) + ")" : "None";
  }
  std::string operator()(const std::optional<uint64_t>& v) const {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
  }
  std::string operator()(const std::vector<std::string>& v) const {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      // List elements are quoted directly, without the redaction tests; the list fields above hold
      // symbols, ids and addresses, and none bears a credential's name.
      out += quoted(v[i]);
    }
    return out + "]";
  }
  std::string operator()(double v) const { return num::debug(v); }
  std::string operator()(uint64_t v) const { return std::to_string(v); }
  std::string operator()(uint32_t v) const { return std::to_string(v); }
  // Without this overload a uint8_t would convert equally well to the double and the wider integer
  // versions, and the call would be ambiguous.
  std::string operator()(uint8_t v) const { return std::to_string(unsigned(v)); }
};

// Gives text such as KalshiBook { ticker: "ABC" }. Both public forms come through here and differ
// only in the flag passed on to ValueText.
std::string format(const FeedType& config, bool redact) {
  std::string out = variant_name(config);
  out += " { ";
  bool first = true;
  std::visit(
      [&](const auto& c) {
        fields(c, [&](const char* name, const auto& value) {
          if (!first) out += ", ";
          out += std::string(name) + ": " + ValueText{redact, name}(value);
          first = false;
        });
      },
      config);
  return out + " }";
}

}  // namespace

bool follows_market(const FeedType& config, const std::string& market_id) {
  // Without this an empty id would match a configuration whose own slug or ticker is empty.
  if (market_id.empty()) return false;
  if (auto* c = std::get_if<PolymarketBook>(&config)) return c->market_slug == market_id;
  if (auto* c = std::get_if<KalshiBook>(&config)) return c->ticker == market_id;
  if (auto* c = std::get_if<Manifold>(&config)) return c->slug == market_id;
  // The numbers are compared as decimal text: with market 7 and contract 12, both "7" and "12"
  // match, but "07" does not.
  if (auto* c = std::get_if<PredictIt>(&config))
    return std::to_string(c->market_id) == market_id ||
           (c->contract_id && std::to_string(*c->contract_id) == market_id);
  return false;
}

const char* variant_name(const FeedType& config) { return kNames[config.index()]; }

std::string format_feed_type(const FeedType& config) { return format(config, false); }
std::string format_feed_type_redacted(const FeedType& config) { return format(config, true); }

// Names come in configured order, without empty or repeated ones: "A", "", "A", "B" gives "A",
// "B". Kinds other than the four tested here give an empty list.
std::vector<std::string> instrument_names(const FeedType& config) {
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  if (auto* c = std::get_if<Coinbase>(&config)) {
    for (const std::string& id : c->product_ids) add(id);
  } else if (auto* c = std::get_if<Alpaca>(&config)) {
    // "*" is Alpaca's wildcard for all symbols, not the name of one instrument.
    for (const std::string& symbol : c->symbols)
      if (symbol != "*") add(symbol);
  } else if (auto* c = std::get_if<Robinhood>(&config)) {
    // Upper-cased before the duplicate test, so "btc-usd" and "BTC-USD" become one name. The other
    // kinds keep their spelling, and there the two would count as different.
    for (const std::string& pair : c->symbols) add(unicode_upper(pair));
  } else if (auto* c = std::get_if<IBKR>(&config)) {
    for (const std::string& conid : c->conids) add(conid);
  }
  return names;
}

// The pointer leads into the configuration passed in: it must not be used after that object is
// changed or destroyed, so do not pass a temporary. Callers must handle null, which is the answer
// for a kind not tested here.
const std::string* guarded_url(const FeedType& config) {
  if (auto* c = std::get_if<REST>(&config)) return &c->url;
  if (auto* c = std::get_if<RESTJsonPath>(&config)) return &c->url;
  if (auto* c = std::get_if<Chainlink>(&config)) return &c->rpc_url;
  if (auto* c = std::get_if<Mempool>(&config)) return &c->rpc_url;
  // An empty api_url means that no address was configured, so there is nothing to hand out.
  if (auto* c = std::get_if<Calendar>(&config)) return c->api_url.empty() ? nullptr : &c->api_url;
  return nullptr;
}

}  // namespace vt::feeds
