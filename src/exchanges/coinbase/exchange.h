#pragma once
// CoinbaseExchange: the engine's connector to Coinbase Advanced Trade, on the live
// connector frame. Every request carries a fresh ES256 bearer token.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchanges/coinbase/api.h"
#include "exchanges/live/end_watch.h"
#include "exchanges/live/frame.h"
#include "exchanges/live/guarded.h"
#include "exchanges/live/recent_map.h"

namespace vt::coinbase {

// Why an order sent short of its size ended: its fills reached what was sent.
inline constexpr const char* kCutOrderFilled = "filled at the venue (its size was cut down to the product's increment)";

class CoinbaseExchange : public live::LiveConnector {
 public:
  // The API key name and its PKCS#8 or SEC1 P-256 PEM private key (read once here; a
  // bad key shows at the first request), an optional base URL (https://, or http:// to
  // a loopback host) and the shared runtime.
  CoinbaseExchange(net::Secret api_key_name, net::Secret private_key_pem, const std::optional<std::string>& api_url,
                   std::shared_ptr<net::Runtime> runtime);
  ~CoinbaseExchange() override;

  Api& api() { return *api_; }
  void resume_fill_history(double mark) override;
  void start_fill_history(double mark) override;
  // The products of a store's open orders (holdings of their currencies are booked under
  // them), and the orders, as the connector's own, their ends watched (poll_fills_async).
  void recall_orders(const std::vector<Order>& orders) override;
  // cancel_all and cancel_for_market cancel every order the venue lists open (of the
  // product) and every order known, the known ones at once, beside the listing
  // (cancel_known_and_listed), in batches of at most 100 ids.
  bool cancels_by_listing() const override { return true; }
  // Api::list_open_orders: throws when nothing could be listed.
  std::optional<OpenOrderListing> list_open_orders(const std::optional<std::string>& market) override;
  // Api::cancel_orders (the batch cancel); the canceled and the not open leave the tracker
  // and the watch of ends.
  CancelAllReport cancel_orders(const std::vector<OrderRef>& orders) override;
  // A cancel-all that knows no order fails when nothing could be listed.
  bool blind_cancel_fails() const override { return true; }
  // Orders go out with the engine's provisional id as their client_order_id: one whose
  // answer never came is found by it in the listing of its product's orders
  // (Api::find_order) and, while it rests there, canceled by its venue id (the frame's
  // cancel_unanswered).
  UnansweredReach unanswered_reach() const override { return UnansweredReach::ClientId; }
  bool looks_up_unanswered() const override { return true; }
  // Api::find_order; an order found is the connector's own from then on, tracked and its
  // end watched while it rests, its product noted for the holdings.
  UnansweredLookup lookup_unanswered(const Order& order) override;
  // What GET /orders/historical/{order_id} says the order filled (Api::order_filled).
  std::optional<double> lookup_filled(const Order& order) override;

  // The size cut down to the product's base_increment and a limit price rounded to its
  // price increment (order_amounts), on the steps an order goes out on (read of the venue
  // once per product, or 8 decimals while they cannot be read); the submission's refusal
  // thrown for an order those steps refuse.
  OrderRequest as_sent(const OrderRequest& request) override;
  // The product's base_increment, once the connector read it for an order of the product
  // (Api::kept_base_increment): a fill moves a holding by whole increments.
  std::optional<double> size_increment(const std::string& market_id) const override;

 protected:
  std::string submit_order_async(const OrderRequest& request) override;
  // Api::cancel_order, the order's own when the connector placed, recalled or found it
  // (is_own_order). A cancel that went through, or that the venue answered not open, ends
  // the watch of its end.
  void cancel_order_async(const std::string& order_id, const std::string& market_hint) override;
  live::CancelAllResult cancel_all_async() override;
  // The walk of the fill listing (Api::poll_fills); then the orders the venue may have
  // ended on its own (the rest of an IOC order, an expiry, a cancel from outside the
  // engine): the venue's fill listing says no order ended, so the watched orders that the
  // first page of the open orders' listing does not name (every one, in turn, when it may
  // leave some out or cannot be read) are looked up side by side (Api::look_up_orders, at
  // most kEndLookupsPerPoll a poll, in turn; each ends by the poll's deadline for
  // look-ups, and one unanswered then is asked again by a later poll, the poll's report
  // saying it fell short: FillPollReport::fills_whole). One the venue says ended
  // (CANCELLED, EXPIRED, FAILED) is handed to the engine (order_ended) with what the venue
  // says it filled, a floor until its fills are listed; one FILLED is watched no more (its
  // fills close it); one open stays watched.
  std::vector<Fill> poll_fills_async() override;
  std::vector<Position> fetch_positions_async() override;
  void after_submit(const OrderRequest& request, const std::string& order_id) override;
  // An order sent short of its size (its size cut down to its product's base_increment)
  // whose fills reach what was sent is filled at the venue, short of the engine's size:
  // it ends there (order_ended, kCutOrderFilled), and the engine ends it.
  void after_fills(const std::vector<Fill>& fills, const std::vector<std::string>& closed) override;

 private:
  // The look-ups of poll_fills_async, after the poll's fills `fills` were read.
  void settle_ends(const std::vector<Fill>& fills);
  // A cancel's canceled and not-open orders are watched no more.
  void forget_ended(const std::vector<std::string>& canceled, const std::vector<std::string>& not_open);

  std::unique_ptr<Api> api_;
  // The orders placed, recalled or found open whose end the venue may give on its own.
  live::Guarded<live::EndWatch> watch_;
  std::atomic<std::size_t> lookup_turn_{0};  // where the next poll's look-ups start
  // An order sent short: how much less than its size `size` was sent.
  struct SentShort {
    double cut = 0.0;
    double size = 0.0;
  };
  // The relative float noise within which what rests of such an order is none.
  static constexpr double kSumNoise = 1e-12;
  // Order id -> how it was sent short, for the orders sent short.
  live::Guarded<live::RecentMap<SentShort>> cut_orders_{std::size_t(10000)};
};

}  // namespace vt::coinbase
