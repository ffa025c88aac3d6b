#pragma once
// The Limitless connector: EIP-712-signed orders against each market's exchange
// contract, API-key requests, per-market cancels, trade polling and positions.
// The blocking operations, the tracker, the de-duplicator and the submit retry
// policy come from the live connector frame.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "exchanges/limitless/parse.h"
#include "exchanges/limitless/registry.h"
#include "exchanges/limitless/signing.h"
#include "exchanges/live/eip712.h"
#include "exchanges/live/frame.h"
#include "exchanges/live/guarded.h"
#include "exchanges/live/recent_map.h"
#include "exchanges/live/shared_lookup.h"
#include "net/secret.h"

namespace vt {

class LimitlessExchange : public live::LiveConnector {
 public:
  // An unusable private key only disables order signing. Throws a validation
  // EngineError for an `api_url` that is not https:// (or http:// to a loopback host).
  LimitlessExchange(std::string api_key, std::string owner_id, std::optional<std::string> private_key,
                    std::optional<std::string> api_url, std::shared_ptr<net::Runtime> runtime);

  // One market-wide request first; the per-order loop when it fails.
  uint64_t cancel_for_market(const std::string& market_id) override;
  // The market-wide request reaches every order of the account in the market (whole,
  // when its answer reads); the per-order loop only the tracked ones.
  CancelAllReport cancel_for_market_report(const std::string& market_id) override;
  // An order takes no client id here: one whose answer never came is reached by the
  // venue's cancel of its market.
  UnansweredReach unanswered_reach() const override { return UnansweredReach::Market; }
  // An order whose answer never came is sought by its signed order's salt (and
  // signature) in the account's orders of its market (GET /markets/{slug}/user-orders,
  // limitless::find_user_order). Found, it is one of the connector's own from then on
  // (its fills are attributed to it; open, a cancel of its market or a cancel-all reaches
  // it). Not listed, it was never placed, unless a trade in that market since it was sent
  // names an order neither the connector nor that listing knows (it may be that order's,
  // ended and no longer listed): the answer is then uncertain. An earlier run's order is
  // sought by the salt and signature its journal row names (Order::signed_key), which the
  // connector handed to the signed-key keeper before it went out. Throws when the venue
  // cannot say, and for an earlier run's order whose row names none.
  bool looks_up_unanswered() const override { return true; }
  UnansweredLookup lookup_unanswered(const Order& order) override;
  // An earlier run's open orders: their sides attribute their fills, and a cancel of their
  // market, or a cancel-all, reaches them.
  void recall_orders(const std::vector<Order>& orders) override;
  // Their markets are canceled by cancel_all as markets orders went out on.
  void recall_unanswered(const std::vector<Order>& orders) override;
  void resume_fill_history(double mark) override;

  // Adds or replaces the contract address of a market slug.
  void register_exchange_address(const std::string& slug, std::string_view address_hex);

  const std::string& api_url() const { return base_url(); }
  const Address& signer_address() const { return signer_address_; }
  bool has_signing_key() const { return signing_key_.has_value(); }
  size_t order_sides_size();

  // limitless::as_sent: the price on the venue's tick, the size in its shares.
  OrderRequest as_sent(const OrderRequest& request) override { return limitless::as_sent(request); }
  // A share is an outcome token of its USDC collateral's 6 decimals: the account holds
  // millionths of one, whatever the 0.001 share step of its orders.
  std::optional<double> size_increment(const std::string& /*market_id*/) const override { return 1e-6; }

 protected:
  std::string submit_order_async(const OrderRequest& request) override;
  void cancel_order_async(const std::string& order_id, const std::string& market_hint) override;
  live::CancelAllResult cancel_all_async() override;
  std::vector<Fill> poll_fills_async() override;
  std::vector<Position> fetch_positions_async() override;

  void after_submit(const OrderRequest& request, const std::string& order_id) override;

 private:
  // The venue's per-market cancel: the count it reports, and whether its answer read
  // (a JSON object).
  struct SlugCancel {
    uint64_t count = 0;
    bool readable = false;
  };
  SlugCancel cancel_all_for_slug(const std::string& slug);
  // The markets a cancel-all reaches beside those of the tracked orders: every market an
  // order went out on (answered or not) and those of the recalled orders, each once.
  std::vector<std::string> known_markets();
  // The market's orders the connector holds: the tracked ones, then the recalled ones.
  std::vector<std::string> market_orders(const std::string& market_id);
  // The markets the account holds shares in (its position listing), for a cancel-all to
  // reach an order there that no record names; none when the listing cannot be read
  // (logged at warn).
  std::vector<std::string> position_markets();
  // After the venue canceled the market: the orders held there that the connector did not
  // place (held, not tracked), which leave the held ones. The venue holds none of them
  // open, but may have filled or ended them before: not open, rather than canceled.
  std::vector<std::string> release_held(const std::string& market_id);
  // Cancels each market of `slugs` (several at once) into `out`: a market canceled sends
  // its tracked orders to canceled_only and its other held ones to not_open
  // (release_held); one whose cancel failed leaves them all open.
  void cancel_markets(const std::vector<std::string>& slugs, live::CancelAllResult& out);
  // Whether an order id is one of the connector's own: placed here, recalled or found.
  bool known_order(const std::string& order_id);
  // The market's tracked orders canceled one by one (when the venue's market cancel
  // failed): each the venue canceled or answered "not open" leaves the tracker; the
  // others are left open.
  CancelAllReport cancel_tracked_one_by_one(const std::string& market_id);
  // The owner id and fee rate of an order on the market `slug`, as the venue's client
  // finds them: the account's profile (read once) gives the fee rate and, unless the
  // connector was given one, the owner id; a market whose venue charges its fee in
  // collateral (read once per market) takes fee rate 0. Each look-up is made once
  // however many threads ask at once. Throws EngineError::Exchange when a look-up fails
  // (its answer out of bounds included: limitless::read_profile) or a term is missing;
  // a failed look-up is made again by the next order.
  limitless::AccountTerms account_terms(const std::string& slug);
  limitless::Profile profile();
  bool collateral_fee_market(const std::string& slug);

  net::Secret api_key_;
  net::Secret owner_id_;
  std::optional<SigningKey> signing_key_;
  Address signer_address_{};
  limitless::ExchangeRegistry registry_;
  live::Guarded<double> last_fill_timestamp_{0.0};
  // The outcome of each order this connector placed, for the trades that name none. Kept
  // whatever ended the order (a fill made before a cancel may be listed after it): the
  // newest orders' only.
  live::Guarded<live::RecentMap<Side>> order_sides_{std::size_t(10000)};
  // What each order went out as, by its provisional id (the request's client id): its
  // salt and signature, market and outcome. The newest orders' only.
  struct SentOrder {
    uint64_t salt = 0;
    std::string signature;  // "0x" and 130 lower-case hexadecimal digits
    std::string market;
    Side side = Side::Yes;
  };
  live::Guarded<live::RecentMap<SentOrder>> sent_{std::size_t(10000)};
  // What names a sent order in the journal (its salt and signature), and its reading (the
  // market and outcome are its row's): nothing for a key that does not read.
  static std::string signed_key_text(const SentOrder& sent);
  static std::optional<SentOrder> read_signed_key(std::string_view key);
  // The markets orders went out on (each once, oldest first; at most kKeptMarkets), and the
  // orders the connector holds that it did not place in this run (recalled, or found by a
  // look-up): order id -> market (at most kKeptMarkets, the oldest go first).
  static constexpr std::size_t kKeptMarkets = 10000;
  struct MarketRecords {
    std::deque<std::string> sent;
    std::unordered_set<std::string> sent_set;
    std::unordered_map<std::string, std::string> held;
    std::deque<std::string> held_order;
    void note_sent(const std::string& market);
    void hold(const std::string& order_id, const std::string& market);
  };
  live::Guarded<MarketRecords> markets_;
  // Look-ups kept for the connector's life once they succeed.
  live::SharedLookup<limitless::Profile> profile_{"limitless: profile look-up"};
  live::SharedLookups<bool> collateral_fee_markets_{"limitless: market look-up"};  // by slug
};

}  // namespace vt
