#pragma once
// The Hyperliquid venue requests: the info reads, signed actions on the exchange
// endpoint, orders, cancels, cancel-all, fills and positions. Each request runs on the
// calling thread and waits for the venue's answer; failures are thrown as
// EngineError of the exchange kind.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/answer_json_fwd.h"

#include "exchanges/hyperliquid/config.h"
#include "exchanges/hyperliquid/directory.h"
#include "exchanges/hyperliquid/order_market.h"
#include "exchanges/hyperliquid/parse.h"
#include "exchanges/hyperliquid/signing.h"
#include "exchanges/exchange.h"
#include "exchanges/live/eip712.h"
#include "exchanges/live/fill_history.h"
#include "net/http.h"
#include "trading/types.h"

namespace vt::hyperliquid {

// Every action nonce of the process comes from here, so no two actions share one.
NonceSource& action_nonces();

class Api {
 public:
  // `key` signs every action; `vault`, when given, is the account traded and read.
  Api(std::string base_url, net::HttpClient& client, SigningKey key, bool mainnet, std::optional<Address> vault);

  const std::string& base_url() const { return base_url_; }
  const Address& wallet_address() const { return wallet_; }
  bool mainnet() const { return mainnet_; }
  const std::optional<Address>& vault() const { return vault_; }
  // The account whose fills, positions, open orders and order statuses are read: the
  // vault when one was given; else the account the signing key trades for, as the venue
  // names it (userRole: the account of an API wallet, the key's own otherwise), asked
  // once, before the first read that needs it. Reading another address would find
  // nothing there and take that for the account's state, so an account that cannot be
  // known throws "hyperliquid: the account the signing key 0x… trades for is not known:
  // {why}" (the look-up failed, its answer names no account, or the venue knows none),
  // and the next read asks again.
  Address account();

  // POST {base}/info. Throws "hyperliquid info request failed: {}", "hyperliquid info
  // request failed ({}): {}" or "hyperliquid info parse error: {}".
  net::AnswerJson post_info(const nlohmann::ordered_json& body);
  // Signs the action and POSTs it to {base}/exchange; returns the answer unjudged.
  net::AnswerJson post_signed_action(const nlohmann::ordered_json& action, uint64_t nonce);
  // Signs and POSTs an order action; returns its answer, whatever its status (the
  // placement rule reads it: live::settle_placement). A request that went out and got no
  // answer is logged at error level (the coin, `cloid`) and throws with
  // EngineError::outcome_unknown set; one that never went out throws "hyperliquid
  // exchange request failed: {}".
  net::HttpResponse post_order_action(const nlohmann::ordered_json& action, uint64_t nonce, const std::string& coin,
                                      const std::string& cloid);

  // Loads the asset directory once ("meta", then "spotMeta" when available).
  void load_metadata();
  // Loads the spot list when the directory does not hold it yet; throws the info
  // request's errors, and "hyperliquid: the venue's spot list did not read" for an
  // answer without one.
  void load_spot_metadata();
  uint32_t asset_index(const std::string& coin) const { return directory_.asset_index(coin); }
  AssetDirectory& directory() { return directory_; }

  struct Placed {
    std::string order_id;   // the venue order id in decimal
    std::string client_id;  // the client order id drawn for the order
    double size = 0.0;      // the size sent, as the venue reads it
    // Answered `filled`: what the order filled at once (filled_at_once); the venue
    // canceled the rest of an order that filled less than its size.
    std::optional<double> filled;
    // A market order: the price it went at (the mid moved by the slippage, rounded).
    std::optional<double> price;
  };
  // Places one order and maps its client order id in `order_market`. Its answer is read
  // by the placement rule (live::settle_placement, read_placement for a 2xx): a 5xx, a
  // 2xx that is no JSON or names no order id, leave the order's outcome unknown; the
  // venue's refusals, and any other status ("hyperliquid exchange request failed ({}):
  // {}"), refuse it, a 429 among them: the venue's rate limit turns the request away
  // before it is taken (its client raises it as a client error, as any 4xx).
  Placed submit_order(const OrderRequest& request, OrderMarketMap& order_market);
  // Cancels one order of `market_id` by venue or client order id. An answer that does
  // not confirm the cancel is a failure.
  void cancel_order(const std::string& order_id, const std::string& market_id);

  // Cancels the order of `market_id` whose client order id is `cloid` (cancelByCloid):
  // true when the venue canceled it, false when it holds no open order of that id.
  bool cancel_by_cloid(const std::string& cloid, const std::string& market_id);

  // The order the account holds under the client order id `cloid` (orderStatus), as
  // read_order_status reads it. Throws the info request's errors, account()'s and
  // read_order_status's.
  CloidStatus order_status(const std::string& cloid);
  // The same for an order sought by its oid.
  CloidStatus order_status_of_oid(uint64_t oid);

  // The account's open orders (frontendOpenOrders: every market, spot included; see
  // parse_open_orders). Throws the info request's errors, and "hyperliquid: open-order
  // listing unreadable: {}" for an answer that is not an array.
  OpenOrders open_orders();
  // The market of an order the venue lists open, sought by its oid or cloid; nothing when
  // the listing does not name it. Throws as open_orders.
  std::optional<std::string> listed_market_of(const std::string& order_id);

  // The account's fills since the newest one seen, less the overlap (live::FillSweep);
  // a fee paid in the fill's base ("feeToken") is booked in its quote, at the fill's
  // price, and on a buy it is the fill's base_fee as well (the part of the size bought
  // that the venue kept); one paid in a third token is kept as listed (logged at warn);
  // `first_seen` is asked once per fill id. An answer holds at most kFillsPerAnswer
  // fills, oldest first: a full one is followed by the next from its last fill's time,
  // within the bounds of one fill poll (live::FillPoll); a sweep cut by them goes on
  // from where it stopped at the next poll.
  std::vector<Fill> poll_fills(const std::function<bool(const std::string&)>& first_seen);
  // The fill or order of a spot pair: balances of its base are booked under it.
  void note_spot_market(const std::string& coin);
  // The perpetual positions (clearinghouseState; a short with its negative size) and the
  // spot balances (spotClearinghouseState) of the account, the latter under the spot pairs
  // fills name (spot_market_of), USDC left out. Either read failing, or answering
  // without its list ("assetPositions", "balances"), fails the whole listing. A spot
  // balance below 0 is listed as it is, for the engine to refuse the listing (a spot
  // pair cannot be held short). A spot balance's entry price is its
  // "entryNtl" over its size; one listed without a cost ("entryNtl" missing or 0), and a
  // perpetual without "entryPx", has cost_listed false (entry price 0).
  std::vector<Position> fetch_positions();
  // The same listing with the venue's stamps: the perpetuals' answer's "time" (state_time,
  // the clock of the fills' "time") as the listing's stamp and each perpetual's listed_at;
  // each spot balance's listed_at the spot answer's own "time" where it gives one (the venue
  // documents none), else NaN. The perpetuals are asked first, so their stamp is never
  // later than the spot answer. A perpetuals' answer without a readable "time" leaves them
  // unstamped, `missing` then saying what it lacked (else left as it was).
  PositionListing fetch_position_listing(std::string& missing);
  // The spot pair a balance of `token` is booked under: that of the latest order or fill
  // of this connector in a pair of that base, else the directory's (its USDC pair).
  std::optional<std::string> spot_market_of(uint64_t token);

  // The fill mark in milliseconds (0 before the first fill).
  double last_fill_time() const;
  // The next poll reads the fills from `mark` (seconds) on.
  void resume_fill_history(double mark);
  // Executions before `mark` are history, even for the overlap of a sweep.
  void start_fill_history(double mark);

 private:
  std::string base_url_;
  net::HttpClient& client_;
  SigningKey key_;
  Address wallet_;
  bool mainnet_;
  std::optional<Address> vault_;
  std::mutex account_mu_;
  std::optional<Address> account_;  // the signing key's account, once the venue named it
  AssetDirectory directory_;
  mutable std::mutex last_fill_mu_;
  live::FillSweep fill_sweep_;  // in seconds; the cursor holds the next start time in milliseconds
  std::mutex fills_mu_;          // one poll maps its page at a time
  std::mutex spot_traded_mu_;
  std::unordered_map<uint64_t, std::string> spot_traded_;  // base token -> the pair last traded

  struct FeeToken {
    std::size_t fill;   // its index among the poll's fills
    std::string token;  // what the fee is paid in
  };
  // Books the fees of a poll's fills in their quotes (see poll_fills); asks for the spot
  // list once when a fill's pair is not in the directory yet.
  void book_fees(std::vector<Fill>& fills, const std::vector<FeeToken>& tokens);
};

}  // namespace vt::hyperliquid
