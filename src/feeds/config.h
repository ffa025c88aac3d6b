#pragma once
// The configuration of one feed: which of the seventeen kinds it is and what
// that kind's task needs. Built from the arguments of Engine.start_feed; the
// manager keeps a copy per feed name and hands the fields to the feed's task.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vt::feeds {

struct BinanceWS {
  std::string symbol;
};
struct PolymarketBook {
  std::string market_slug;
};
struct KalshiBook {
  std::string ticker;
};
struct REST {
  std::string url;
  double interval_secs = 5.0;
};
struct PredictIt {
  uint64_t market_id = 0;
  std::optional<uint64_t> contract_id;
  double interval_secs = 5.0;
};
struct Manifold {
  std::string slug;
  double interval_secs = 5.0;
};
struct ESPN {
  std::string sport;
  std::string league;
  std::optional<std::string> event_id;
  double interval_secs = 5.0;
};
struct NWS {
  std::string mode;
  std::string office;
  uint32_t grid_x = 0;
  uint32_t grid_y = 0;
  std::string state;
  std::string user_agent;
  double interval_secs = 5.0;
};
struct RESTJsonPath {
  std::string url;
  std::optional<std::string> price_path;
  std::optional<std::string> bid_path;
  std::optional<std::string> ask_path;
  std::optional<std::string> volume_path;
  double interval_secs = 5.0;
};
struct Chainlink {
  std::string contract_address;
  std::string rpc_url;
  uint8_t decimals = 8;
  double interval_secs = 5.0;
};
struct Mempool {
  std::string rpc_url;
  std::vector<std::string> ctf_addresses;
  double interval_secs = 5.0;
};
struct Alpaca {
  std::vector<std::string> symbols;
  std::string api_key;
  std::string api_secret;
  std::string data_source;
};
struct Coinbase {
  std::vector<std::string> product_ids;
  std::string api_key;
  std::string api_secret;
};
struct Robinhood {
  std::vector<std::string> symbols;
  std::string api_key;
  std::string api_secret;  // the account's Ed25519 private key, base64
  std::optional<std::string> api_url;
  double interval_secs = 5.0;
};
struct IBKR {
  std::vector<std::string> conids;
  std::string access_token;
  std::string api_url;
  double interval_secs = 5.0;
};
struct Calendar {
  std::string events_json;
  std::string api_url;
  double interval_secs = 5.0;
};
struct Treasury {
  std::string api_key;
  std::vector<std::string> series_ids;
  std::string primary_series;
  double interval_secs = 5.0;
};

// The seventeen kinds, in tag order.
using FeedType = std::variant<BinanceWS, PolymarketBook, KalshiBook, REST, PredictIt, Manifold, ESPN, NWS,
                              RESTJsonPath, Chainlink, Mempool, Alpaca, Coinbase, Robinhood, IBKR, Calendar,
                              Treasury>;

// Defaults that the configuration reader fills in.
inline constexpr const char* kNwsUserAgent = "Vantrel-SDK/0.5.0";
inline constexpr const char* kIbkrApiUrl = "https://api.ibkr.com/v1/api";
const std::vector<std::string>& default_ctf_addresses();
const std::vector<std::string>& default_treasury_series();

// Builds the configuration from Engine.start_feed's arguments. Throws ValueError
// with the message of the first problem: an unknown feed type, a missing or
// unreadable config_json, or a required key that is absent.
FeedType build_feed_type(const std::string& feed_type, const std::string& symbol, const std::string& url,
                         double interval, const std::string& config_json);

// Whether the feed follows exactly this one prediction market: a Polymarket book of
// that market slug, a Kalshi book of that ticker, a Manifold market of that slug,
// or a PredictIt market or contract of that number. Other kinds follow none.
bool follows_market(const FeedType& config, const std::string& market_id);

// The variant's name ("REST", "KalshiBook", ...).
const char* variant_name(const FeedType& config);

// One-line text form: `KalshiBook { ticker: "X" }`, every field in declaration order.
std::string format_feed_type(const FeedType& config);
// The same form with credentials hidden: api_key, api_secret and access_token are
// written as "[redacted]" when set, and a URL as its scheme, host and port only
// (net::url_origin: hosted nodes carry their key in the path, "/v2/KEY", or the
// query). This is the form that goes to the log.
std::string format_feed_type_redacted(const FeedType& config);

// The URL of the variant that the URL guard checks before a start, or null for
// a kind without one (and for a Calendar whose api_url is empty).
const std::string* guarded_url(const FeedType& config);

// The instruments of a feed of several (Coinbase, Alpaca, Robinhood, IBKR), each named
// as its feed names its snapshot ("<feed>:<instrument>"): the configured product ids,
// symbols (an Alpaca subscription to "*" names none) and contract ids as written, a
// Robinhood pair upper-cased; each once, in order. Empty for every other kind.
std::vector<std::string> instrument_names(const FeedType& config);

}  // namespace vt::feeds
