#pragma once
// The Polymarket request sequences over the connector's HTTPS client: order submission
// pieces (prepared once, sent per attempt with fresh headers, answer read), single and
// venue-wide cancels, paged trade polling, positions from the data API, order scoring,
// balance and allowance. Each runs on the calling thread, which waits at every network
// step; none holds a lock across a request.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/secret.h"
#include "exchanges/live/fill_history.h"
#include "exchanges/live/shared_lookup.h"
#include "exchanges/polymarket/amounts.h"
#include "exchanges/polymarket/auth.h"
#include "exchanges/polymarket/config.h"
#include "exchanges/polymarket/fills.h"
#include "exchanges/polymarket/parse.h"
#include "exchanges/polymarket/requests.h"
#include "trading/engine_error.h"
#include "trading/types.h"

namespace vt {

class PolymarketApi {
 public:
  // `clob_url` and `data_api_url` are prefixes: a path beginning with "/" is appended.
  // `wallet` and `client` are the connector's; both outlive this object.
  PolymarketApi(std::string api_key, std::string api_secret, std::string passphrase, const PolymarketWallet& wallet,
                std::string clob_url, std::string data_api_url, net::HttpClient& client);
  // The API key, secret and passphrase are wiped when released (Secret); so is the
  // signing key.
  ~PolymarketApi();
  PolymarketApi(const PolymarketApi&) = delete;
  PolymarketApi& operator=(const PolymarketApi&) = delete;

  // The level-2 headers for one request at the current second.
  std::vector<net::Header> l2_auth_headers(std::string_view method, std::string_view path,
                                            std::string_view body) const;
  // The same appended to `out`.
  void append_l2_auth_headers(std::vector<net::Header>& out, std::string_view method, std::string_view path,
                              std::string_view body) const;

  // The order version the venue speaks (kPolymarketOrderV1 or kPolymarketOrderV2): asked
  // of GET /version once and kept (threads asking at once share one request). A version
  // this connector does not speak, and a definite answer that names none (a status
  // outside 2xx, no integer "version"), are kept as version 2, as the venue's client
  // keeps them (logged once). When no answer came (a transport failure, a time-out), the
  // order is signed in version 2 and nothing is kept; a later order asks again, but not
  // within kVersionRetryInterval (scaled by the wait scale) of that failure.
  int order_version();
  // Asks the venue again (after it refused an order for its version; a request in flight
  // is joined), whenever the last failure was, and keeps the answer as order_version
  // does; version 2, nothing kept, when no answer came.
  int refresh_order_version();
  static constexpr std::chrono::milliseconds kVersionRetryInterval{10000};

  // The market's tick size of a token (its text as the request names it): asked of GET
  // /tick-size?token_id=... once per token and kept, as the venue's client does (threads
  // asking at once share one request). Throws EngineError::Exchange "polymarket: tick
  // size look-up for token {} failed: {}" when the venue does not answer with a tick
  // size of the client's table (nothing kept then: the next order asks again).
  PolymarketTick tick_size(std::string_view token);

  // Whether a token's market is a neg-risk one (its orders signed for the neg-risk
  // exchange): asked of GET /neg-risk?token_id=... once per token and kept, as the
  // venue's client does (threads asking at once share one request). Throws
  // EngineError::Exchange "polymarket: neg-risk look-up for token {} failed: {}" when the
  // venue does not answer with a boolean "neg_risk" (nothing kept then: the next order
  // asks again).
  bool neg_risk(std::string_view token);

  // The tick size an order goes out on: the checks that need no venue first (those of
  // check_order, a GTD limit order refused among them), then its token's tick size.
  PolymarketTick order_tick(const OrderRequest& request);

  // Submission, steps before the order goes out. check_order: the request's terms (the
  // checks that need no venue first, a GTD limit order refused among them; then the tick
  // size and neg-risk look-ups, then the amounts), or the submission's refusals. The
  // order is signed for the exchange the venue names for its token: a request whose
  // neg_risk says otherwise is logged once per token at warn, with both values. prepare_order: salt, signing in the given version, body,
  // the debug record.
  struct PreparedOrder {
    std::string body;
    int version = kPolymarketOrderV2;
    std::string hash;  // the signed order's hash: the venue's id of it (polymarket_order_hash)
  };
  PolymarketOrderTerms check_order(const OrderRequest& request);
  PreparedOrder prepare_order(const OrderRequest& request, const PolymarketOrderTerms& terms, int version) const;
  // One attempt's request: content type, then fresh level-2 headers over the body.
  net::HttpRequest order_request(const PreparedOrder& order) const;
  // What a 2xx answer says (polymarket_read_placement); a placement is logged accepted
  // (`attempt` counts from 0).
  live::PlacementReading read_order_answer(const net::HttpResponse& response, unsigned attempt) const;

  void cancel_order(const std::string& order_id) const;
  // GET /data/order/<hash>, as the venue's client asks for one order: what the venue holds
  // of the signed order of that hash (polymarket_read_order). No answer throws
  // "polymarket: order look-up of <hash> failed: <error>".
  UnansweredLookup lookup_order(const std::string& hash) const;
  // The account's trades in `token` from `after` (unix seconds) on, page after page
  // (GET /data/trades?asset_id=...&after=..., as the venue's client asks for them), read
  // for the order of `hash` (polymarket_add_order_trades). Throws "polymarket: order
  // look-up of <hash> failed: its trades: <why>" when they cannot be read to their end: a page
  // unanswered, refused or unreadable, a trade naming it unreadable, a listing that names
  // a page it gave already or goes on past kPolymarketLookupTradePages.
  PolymarketOrderTrades order_trades(const std::string& hash, const std::string& token, int64_t after) const;
  PolymarketCancelAll cancel_all() const;
  // DELETE /cancel-market-orders: every order of the account in a market, named by its
  // condition id ({"market": ...}) or by one of its tokens ({"asset_id": ...}), as the
  // venue's client sends it; the answer read as cancel_all's.
  enum class MarketKey { Condition, Token };
  PolymarketCancelAll cancel_market(MarketKey key, const std::string& value) const;

  // One poll of /data/trades, page after page, within the bounds of one fill poll
  // (live::FillPoll). Fails only when the headers cannot be built; other problems end
  // the paging early with the fills gathered so far. Polls of one connector run one at
  // a time.
  std::vector<Fill> poll_fills(PolymarketFillBook& book);

  // The data API's position listing, read to its end or not at all (throws): no wallet, a
  // page refused or without its list (the first included), the bound. Empty: nothing held.
  std::vector<Position> fetch_positions() const;
  bool check_order_scoring(const std::string& order_id) const;
  std::pair<double, double> balance_allowance(const std::optional<std::string>& token_id) const;

  // Whether a trade's maker order is this account's: its owner is the API key, or its
  // maker address the account (`funder`, else the signing key's address; any letter case).
  bool own_account(std::string_view owner, std::string_view maker_address) const;

  const PolymarketWallet& wallet() const { return wallet_; }
  const std::string& clob_url() const { return clob_url_; }
  double last_fill_timestamp() const;
  // The next poll reads the trades from `mark` on (less the overlap).
  void resume_fill_history(double mark);
  net::HttpClient& client() const { return *client_; }

 private:
  net::HttpRequest authed(std::string method, const std::string& path, std::string body) const;
  // A GET of the CLOB's public `path` (no credentials): the order version and the
  // per-token look-ups.
  net::HttpRequest public_get(const std::string& path) const;
  // The venue's answer to GET /version; throws when it cannot say.
  int fetch_order_version();
  PolymarketTick fetch_tick_size(const std::string& token) const;
  bool fetch_neg_risk(const std::string& token) const;
  // Logs, once per token, that a request's neg_risk differs from the venue's.
  void note_neg_risk_differs(const std::string& token, bool requested, bool venue);
  // GET of an authenticated query with the status and JSON rules of the account queries.
  std::string account_query(const std::string& path, const char* what) const;

  net::Secret api_key_;
  PolymarketL2Key l2_key_;  // the API secret
  net::Secret passphrase_;
  const PolymarketWallet& wallet_;
  std::string clob_url_;
  std::string order_url_;  // clob_url_ + "/order"
  std::string data_api_url_;
  net::HttpClient* client_;
  std::string address_header_;  // POLY_ADDRESS: the key's checksummed address, empty without a key
  std::string account_text_;    // the account's address, lower-case "0x..."; empty without a key or funder

  live::SharedLookup<int> version_{"polymarket: order version look-up"};
  live::SharedLookups<PolymarketTick> tick_sizes_{"polymarket: tick size look-up"};  // by token text
  live::SharedLookups<bool> neg_risks_{"polymarket: neg-risk look-up"};               // by token text
  // When the last version look-up got no answer (steady clock; none yet: nothing).
  std::mutex version_failed_mu_;
  std::optional<std::chrono::steady_clock::time_point> version_failed_at_;
  std::mutex neg_risk_noted_mu_;
  std::unordered_set<std::string> neg_risk_noted_;  // tokens whose difference was logged

  mutable std::mutex last_fill_mu_;
  // The sweep of /data/trades: its mark (0 while none) is the newest trade time seen;
  // a sweep cut by a bound of the poll goes on from its cursor.
  live::FillSweep sweep_;
  std::mutex poll_mu_;  // one poll at a time
};

}  // namespace vt
