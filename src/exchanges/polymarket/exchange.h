#pragma once
// The Polymarket connector: the live-connector frame around the venue's request
// sequences (signed order submission with the shared retry policy, cancels, paged fill
// polling with attribution, positions) plus the account queries the engine offers
// (order scoring, balance and allowance).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchanges/live/frame.h"
#include "exchanges/live/guarded.h"
#include "exchanges/live/recent_map.h"
#include "exchanges/polymarket/api.h"
#include "exchanges/polymarket/config.h"
#include "exchanges/polymarket/order.h"
#include "exchanges/polymarket/sides.h"

namespace vt {

namespace detail {
// Built before the frame, so that the wallet's refusals come first.
struct PolymarketWalletHolder {
  PolymarketWallet wallet;
};
}  // namespace detail

class PolymarketExchange final : private detail::PolymarketWalletHolder,
                                 public live::LiveConnector,
                                 private PolymarketFillBook {
 public:
  // Checks, in order: the signature type, the private key, the funder; then the base
  // URL (`clob_url`, else the venue's). Throws EngineError::Exchange with the
  // connector's texts, or the frame's refusal of a base URL credentials may not go to.
  PolymarketExchange(std::string api_key, std::string api_secret, std::string passphrase,
                     const std::optional<std::string>& private_key, const std::optional<std::string>& clob_url,
                     std::shared_ptr<net::Runtime> runtime, const std::optional<std::string>& funder,
                     uint8_t signature_type);
  ~PolymarketExchange() override;

  // The EIP-712 digest of an order under a domain separator.
  static Bytes32 order_digest(const PolymarketOrder& order, const Bytes32& domain_separator) {
    return order.digest(domain_separator);
  }
  std::vector<net::Header> l2_auth_headers(std::string_view method, std::string_view path,
                                            std::string_view body) const {
    return api_->l2_auth_headers(method, path, body);
  }

  // Account queries; each blocks the calling thread on the runtime.
  bool check_order_scoring(const std::string& order_id);
  std::pair<double, double> balance_allowance(const std::optional<std::string>& token_id);

  const PolymarketWallet& wallet() const { return PolymarketWalletHolder::wallet; }
  const PolymarketSideRecords& side_records() const { return sides_; }
  double last_fill_timestamp() const { return api_->last_fill_timestamp(); }
  void resume_fill_history(double mark) override { api_->resume_fill_history(mark); }
  // An order takes no client id here: one whose answer never came is reached by the
  // venue's cancel of its market (or the account's cancel-all).
  UnansweredReach unanswered_reach() const override { return UnansweredReach::Market; }
  // The venue's cancel of the market's orders, naming the market's condition id (a market
  // id "0x...") or each token the connector's orders in it went out on (a market id that
  // is a token id itself, when it knows none); then, one by one, each order of the market
  // it placed (or recalled) that the venue's answers name neither canceled nor not
  // canceled (every one of them when a request fails or its answer names nothing).
  uint64_t cancel_for_market(const std::string& market_id) override;
  CancelAllReport cancel_for_market_report(const std::string& market_id) override;
  // An earlier run's open orders: their sides attribute their fills, and a cancel of their
  // market (or of the account) reaches them.
  void recall_orders(const std::vector<Order>& orders) override;
  // An order whose answer never came is sought by its signed order's hash (the venue's id
  // of it, kept with the order's provisional id when it went out, and handed to the
  // signed-key keeper before it went out; an earlier run's as its journal row names it,
  // Order::signed_key): GET /data/order/<hash> (polymarket_read_order). An order the venue
  // lists none of (null, or its 404) may have been matched at once, which the venue lists
  // among the trades, not the orders: the account's trades in its token, from
  // live::kLookupSpanSecs before the engine made it on (PolymarketApi::order_trades), are
  // read before it is taken for never placed. Named there, it ended, under the id they
  // name it by: "filled" when they matched its size, "ended at the venue" when less, with
  // what they matched as its fills (the fill poll books them under that id). Found, it is
  // one of the connector's own from then on: its fills are attributed to it and, open, a
  // cancel of its market or of the account reaches it. Throws when the venue cannot say
  // (either listing), and for an earlier run's order whose row names no hash.
  bool looks_up_unanswered() const override { return true; }
  UnansweredLookup lookup_unanswered(const Order& order) override;
  // What the venue says its order (placed: its id the signed order's hash) matched in all:
  // GET /data/order/<hash>'s "size_matched", else, when the venue lists no order of the
  // hash, what the account's trades in its token say it matched (as lookup_unanswered
  // reads them); nothing when neither names it. Throws when the venue cannot say.
  std::optional<double> lookup_filled(const Order& order) override;

  // polymarket_as_sent at the token's tick size (PolymarketApi::order_tick: the refusals
  // that need no look-up first, then the tick size asked of the venue once, as a
  // submission asks it).
  OrderRequest as_sent(const OrderRequest& request) override;
  // A share is an outcome token of 6 decimals: the account holds millionths of one (a
  // market buy fills such amounts), whatever the 0.01 share step of its orders.
  std::optional<double> size_increment(const std::string& /*market_id*/) const override { return 1e-6; }

 protected:
  std::string submit_order_async(const OrderRequest& request) override;
  void cancel_order_async(const std::string& order_id, const std::string& market_hint) override;
  live::CancelAllResult cancel_all_async() override;
  std::vector<Fill> poll_fills_async() override;
  std::vector<Position> fetch_positions_async() override;

  void after_submit(const OrderRequest& request, const std::string& order_id) override;
  void after_cancel(const std::string& order_id) override;
  void after_fills(const std::vector<Fill>& fills, const std::vector<std::string>& closed) override;

 private:
  // What a cancel of the venue's own (the account's, or a market's) came to, with the
  // orders of `ids` that its answers named neither way canceled one by one.
  struct Settled {
    uint64_t count = 0;
    std::vector<std::string> canceled, not_open, left_open;
    bool whole = false;  // every request went through, and its answer named what it canceled and refused none
  };
  // `answers`: the venue's answer to each request, nothing for a request that failed.
  Settled settle(const std::vector<std::string>& ids, const std::vector<std::optional<PolymarketCancelAll>>& answers,
                 const char* what);
  // The order of the signed order's hash `hash` (in `token`, made by the engine at
  // `created_at`, of `size` shares): as GET /data/order/<hash> says, else as the account's
  // trades in the token since well before then say (ended: "filled" once they matched its
  // size, "ended at the venue" below it); no order id when neither names it.
  UnansweredLookup find_signed(const std::string& hash, const std::string& token, double created_at, double size);
  // The orders that left: they leave the recalled ones (their side records stay).
  void forget_orders(const std::vector<std::string>& ids);

  // The fill book of attribution: the frame's de-duplicator and fill counter, and the
  // side records.
  bool already_reported(const std::string& key) override { return fill_seen(key); }
  void remember(const std::string& key) override { first_time_fill(key); }
  bool own_order(std::string_view order_id) override { return sides_.own_order(order_id); }
  bool own_account(std::string_view owner, std::string_view maker_address) override {
    return api_->own_account(owner, maker_address);
  }
  std::optional<Side> order_side(std::string_view order_id) override { return sides_.order_side(order_id); }
  std::optional<Side> token_side(std::string_view token_id) override { return sides_.token_side(token_id); }

  // What each order went out as, by its provisional id (the request's client id): the
  // hash of the order signed last for it, the token and outcome. The newest orders' only.
  struct SentOrder {
    std::string hash;
    std::string token;
    Side side = Side::Yes;
  };
  live::Guarded<live::RecentMap<SentOrder>> sent_{std::size_t(PolymarketSideRecords::kCap)};

  std::unique_ptr<PolymarketApi> api_;
  PolymarketSideRecords sides_;
  PolymarketMarketRecords markets_;
};

}  // namespace vt
