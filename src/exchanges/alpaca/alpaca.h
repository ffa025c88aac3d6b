#pragma once
// AlpacaExchange: the Alpaca trading API (version 2) connector on the live frame.
// Two key headers on every request: orders with rate-limit retry, cancels, one-call
// cancel-all, fill activities after a time mark, open positions.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchanges/alpaca/orders.h"
#include "exchanges/alpaca/parse.h"
#include "exchanges/live/end_watch.h"
#include "exchanges/live/fill_history.h"
#include "exchanges/live/frame.h"
#include "exchanges/live/guarded.h"

namespace vt::alpaca {

class AlpacaExchange : public live::LiveConnector {
 public:
  // `api_url` unchanged when given (https, or http to a loopback host), else the paper
  // or live base by `paper`. The fill mark starts at `history_mark` (default: now,
  // less a few seconds): activities from before the connector started are history.
  AlpacaExchange(std::string key_id, std::string secret_key, const std::optional<std::string>& api_url, bool paper,
                 std::shared_ptr<net::Runtime> runtime, std::optional<double> history_mark = std::nullopt);

  bool paper() const { return paper_; }
  // The fill mark: the newest fill time a finished sweep saw (never beyond the local
  // clock); the next sweep asks for what came after it, less the overlap.
  double last_fill_time();
  void resume_fill_history(double mark) override;
  void start_fill_history(double mark) override;
  // The markets of orders placed in an earlier run: their fills and positions are
  // booked under them (see KnownMarkets); and the orders, for the ends the venue gives
  // them (poll_fills_async).
  void recall_orders(const std::vector<Order>& orders) override;
  // Orders go out with the engine's provisional id as their client_order_id: one whose
  // answer never came is looked up by it (GET /v2/orders:by_client_order_id: a 404 with
  // the venue's own error code, says_not_found, says the venue holds no such order; any
  // other 404 is a failed look-up); found open, it is this connector's from then on
  // (tracked, its ends watched), and the frame's cancel_unanswered cancels it by its id.
  UnansweredReach unanswered_reach() const override { return UnansweredReach::ClientId; }
  bool looks_up_unanswered() const override { return true; }
  UnansweredLookup lookup_unanswered(const Order& order) override;
  // What GET /v2/orders/{id} says the order filled ("filled_qty"); nothing for the venue's
  // own 404 (says_not_found). Any other failure throws: no answer, another status (a 404
  // without the venue's error code among them), an answer that says nothing certain.
  std::optional<double> lookup_filled(const Order& order) override;
  // alpaca::as_sent: the size and limit price as their order text writes them.
  OrderRequest as_sent(const OrderRequest& request) override { return alpaca::as_sent(request); }
  // Shares can be sold short; crypto pairs ("BTC/USD", or "BTCUSD" as an order may name
  // it: crypto_symbol) cannot.
  bool shorts_allowed(const std::string& market_id) const override { return !alpaca::crypto_symbol(market_id); }
  // The venue writes quantities, of shares and crypto alike, to nine decimals (format_decimal).
  std::optional<double> size_increment(const std::string& /*market_id*/) const override { return 1e-9; }

 protected:
  std::string submit_order_async(const OrderRequest& request) override;
  // DELETE /v2/orders/{id}: a 2xx answer ends the cancel, and so does the venue's 404 (no
  // order of the id: says_not_found) for an id that is not this connector's own
  // (is_own_order); that 404 for an own order, or a 422 (the venue's "order is not
  // cancelable": filled, canceled or expired there), throws with EngineError::not_open,
  // save a 422 whose look-up right after (order_state_of) says the order is open there
  // (a state it is not canceled from at that instant): that one throws without it, and
  // the order stays listed (cancel_all_async's own cancels take a 422 as it stands);
  // any other answer throws (a 404 without the venue's error code among them: the order
  // may rest).
  void cancel_order_async(const std::string& order_id, const std::string& market_hint) override;
  // DELETE /v2/orders (the venue's cancel of every open order of the account), then a
  // cancel of its own (cancel_order_async) for each order of this connector that the
  // answer did not name: the venue no longer held it open (422: not_open), or the venue's
  // cancel-all missed it. An answer that is no list: every order of the connector is
  // canceled one by one.
  live::CancelAllResult cancel_all_async() override;
  // The fill activities after the mark; then the orders the venue ended on its own: an
  // activity whose "order_status" ends its order (canceled, expired, ...), and the
  // watched orders that the listing of open orders does not name, looked up side by side
  // (at most kEndLookupsPerPoll a poll, in turn; each ends by the poll's deadline, and one
  // unanswered then is asked again by a later poll, the poll's report saying it fell
  // short: FillPollReport::fills_whole), each handed to the engine (order_ended) with the
  // fills the venue counts for it (`cum_qty`, `filled_qty`).
  std::vector<Fill> poll_fills_async() override;
  std::vector<Position> fetch_positions_async() override;
  void after_submit(const OrderRequest& request, const std::string& order_id) override;

 private:
  net::HttpRequest request(const char* method, const std::string& path, std::string body = {}) const;
  // The market the orders use for a symbol a listing names without its slash.
  std::optional<std::string> known_market(const std::string& symbol);
  void remember_listing(const net::AnswerJson& answer);
  void remember_element(const net::AnswerJson& element);
  // After a poll's activities: `fills` passed on, `said` the ends the activities named.
  void settle_ends(const std::vector<Fill>& fills, const std::vector<VenueEnd>& said);
  // DELETE /v2/orders/{id} (cancel_order_async); `ask_after_422`: a 422 is checked by the
  // order's look-up (a cancel of one order), else taken as not open (a cancel-all's).
  void cancel_by_id(const std::string& order_id, bool ask_after_422);
  // GET /v2/orders/{id}: the order's status and filled count; nothing for the venue's own
  // 404 (says_not_found). Throws as lookup_filled does.
  std::optional<OrderState> order_state_of(const std::string& order_id);
  // The watched orders the listing of open orders does not name, looked up side by side.
  // Never throws.
  void look_up_ends(const std::vector<std::string>& watched);
  // Hands the ends that are due to the engine (order_ended) and stops watching them.
  void end_orders(const std::vector<VenueEnd>& ends);
  // The orders this connector placed or recalled whose end the venue may give.
  std::vector<std::string> watched_ids();
  // A cancel-all's canceled and not-open orders are watched no more.
  void forget_ended(const live::CancelAllResult& result);

  net::Secret key_id_;
  net::Secret secret_key_;
  live::Guarded<live::FillSweep> fill_sweep_;
  live::Guarded<KnownMarkets> known_;
  live::Guarded<live::EndWatch> watch_;
  std::atomic<std::size_t> lookup_turn_{0};  // where the next poll's look-ups start
  bool paper_;
};

}  // namespace vt::alpaca
