#pragma once
// The Kalshi connector: RSA-PSS-signed requests to the trade API for the account's
// primary subaccount, whole-contract orders on the YES book priced in dollars (a fraction
// only on an order that lowers a position), cancels routed by market, fill polling page by
// page and position reconciliation, and the account's settlements, read after its fills and
// handed to the engine as the sales that closed what the market held.
// The blocking operations, the tracker, the de-duplicator and the submit retry
// policy come from the live connector frame.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "exchanges/kalshi/auth.h"
#include "exchanges/kalshi/parse.h"
#include "exchanges/kalshi/requests.h"
#include "exchanges/live/fill_history.h"
#include "exchanges/live/frame.h"
#include "exchanges/live/guarded.h"
#include "exchanges/live/recent_map.h"
#include "net/secret.h"
#include "util/siphash.h"

namespace vt {

class KalshiExchange : public live::LiveConnector {
 public:
  // `password` carries the PEM text of the RSA key, `exchange_key` the API key id.
  // Missing or unreadable credentials only disable signed requests. Throws a
  // validation EngineError for an `api_url` that is not https:// (or http:// to a
  // loopback host): the signed headers never travel in the clear.
  KalshiExchange(std::optional<std::string> email, std::optional<std::string> password,
                 std::optional<std::string> exchange_key, std::optional<std::string> api_url,
                 std::shared_ptr<net::Runtime> runtime);

  const std::string& api_url() const { return base_url(); }
  bool has_private_key() const { return credentials_.private_key != nullptr; }
  void resume_fill_history(double mark) override;
  void start_fill_history(double mark) override;
  void recall_orders(const std::vector<Order>& orders) override;
  // Tickers are upper case at the venue (kalshi::ticker_text): one market, one key.
  std::string venue_market(const std::string& market_id) const override { return kalshi::ticker_text(market_id); }
  // kalshi::as_sent.
  OrderRequest as_sent(const OrderRequest& request) override;
  // The venue holds one position per market: YES contracts counted up, NO contracts down.
  // A NO bought while YES is held closes YES, and a YES sold past what is held opens NO.
  bool nets_outcomes() const override { return true; }
  // So a sale past what is held opens a position (the other outcome's), as a short would.
  bool shorts_allowed(const std::string& /*market_id*/) const override { return true; }
  // The venue counts contracts in hundredths (its fixed-point counts), whole contracts
  // and fractions alike.
  std::optional<double> size_increment(const std::string& /*market_id*/) const override { return 0.01; }
  // Orders go out with the engine's provisional id as their client_order_id: one whose
  // answer never came is sought by it in its market's order listing (resting and ended
  // orders: GET /portfolio/orders?ticker=..., page after page), then in its archive (orders
  // ended before the venue's historical cutoff: GET /historical/orders?ticker=...), and
  // canceled by its id.
  UnansweredReach unanswered_reach() const override { return UnansweredReach::ClientId; }
  bool looks_up_unanswered() const override { return true; }
  // Found resting, the order is the connector's own from then on (its fills keep the
  // order's side and direction, its cancels go to its market).
  UnansweredLookup lookup_unanswered(const Order& order) override;
  // The fill count the market's listing of orders gives the order (its "fill_count_fp").
  std::optional<double> lookup_filled(const Order& order) override;
  // cancel_all and cancel_for_market list the resting orders and cancel each by its id,
  // those the connector tracks at once, beside the listing (cancel_known_and_listed).
  bool cancels_by_listing() const override { return true; }
  // The primary subaccount's resting orders (GET /portfolio/orders?status=resting, `ticker`
  // for a market), page after page; a market's listing keeps only the rows naming its ticker.
  // Nothing asked without credentials (an empty listing, not complete).
  std::optional<OpenOrderListing> list_open_orders(const std::optional<std::string>& market) override;

 protected:
  std::string submit_order_async(const OrderRequest& request) override;
  void cancel_order_async(const std::string& order_id, const std::string& market_hint) override;
  live::CancelAllResult cancel_all_async() override;
  std::vector<Fill> poll_fills_async() override;
  // Each position stamped by its row's "last_updated_ts" (kalshi::position_rows); a row
  // without one is read unstamped, logged once (warn_unstamped_listing).
  PositionListing fetch_position_listing_async() override;
  void after_submit(const OrderRequest& request, const std::string& order_id) override;

 private:
  // What the connector keeps of an order it placed (or that an engine's store recalls,
  // or that a look-up found): the side and direction its fills keep, and its market,
  // where its cancel is routed.
  struct Placed {
    kalshi::Direction direction;
    std::string market;
  };
  void remember_order(const std::string& order_id, const std::string& market, Side side, OrderSide order_side);
  std::optional<Placed> placed(const std::string& order_id);
  // The body of one page of an order listing (`what` names it in errors: "order listing",
  // "archived order listing"). Throws EngineError::Exchange "kalshi: {what} failed..." when
  // the venue gives no 2xx answer.
  std::string listing_page(net::HttpRequest request, const char* what);
  // The first order `match` takes in an order listing, read page after page from the
  // bodies `page_of` gives for each cursor, whatever its status; nothing when the listing,
  // read to its end, names none. Throws EngineError::Exchange when the listing says
  // nothing certain: a page refused or unreadable, a page named twice, past
  // kalshi::kOrderPages pages, or an entry it could not read (unread_entries).
  std::optional<kalshi::ListedOrder> find_listed(
      const char* what, const std::function<std::string(const std::optional<std::string>&)>& page_of,
      const std::function<bool(const kalshi::ListedOrder&)>& match);
  // The first order of `order`'s market that `match` takes, among those placed from
  // live::kLookupSpanSecs before the order was made: in the current listing, then in the
  // venue's archive of orders ended before its historical cutoff (find_listed each).
  std::optional<kalshi::ListedOrder> find_market_order(const Order& order,
                                                       const std::function<bool(const kalshi::ListedOrder&)>& match);
  // Throws EngineError::Exchange when a listing read to its end held entries it could not
  // read: `unreadable` by their ids, `unplaced` by their subaccount.
  static void unread_entries(const char* what, std::size_t unreadable, std::size_t unplaced);
  // The account's resting orders (in one market when `ticker` is given: a row naming
  // another ticker is left out, and one naming none leaves the listing not complete), read
  // page after page by the venue's cursor, at most kalshi::kOrderPages pages, each order
  // once. `complete` says whether the listing was read to its end; a failure or a bound
  // ends it there (logged at warn), with what it read so far.
  OpenOrderListing list_resting(const std::optional<std::string>& ticker);

  // A listing swept page after page as the fill listing is (the fills', the
  // settlements'): the texts its warnings log, the shape of its pages, its page request
  // (from a Unix time, at a cursor) and the reading of one entry.
  struct SweptListing {
    const char* cut_mid_pagination;
    const char* names_a_page_again;
    const live::FillPageShape& shape;
    std::function<net::HttpRequest(std::optional<int64_t>, const std::optional<std::string>&)> request;
    std::function<live::EntryFill(const net::AnswerJson&, live::ContentIds&)> entry;
  };
  struct Swept {
    std::vector<Fill> fills;  // oldest first
    bool complete = false;    // the listing was read to its end
  };
  // One poll of `listing` from where `sweep` left it (its mark less the overlap, its
  // cursor), page after page by the answer's cursor, within the bounds of a fill poll;
  // `sweep` is kept for the next poll. Throws what the first page's request throws when
  // nothing was taken.
  Swept sweep_listing(live::Guarded<live::FillSweep>& sweep, const SweptListing& listing);

  kalshi::Credentials credentials_;
  std::optional<net::Secret> email_;  // kept as given; nothing reads it
  // The fill listing's sweep, down to its mark less an overlap (the whole history
  // before the first mark).
  live::Guarded<live::FillSweep> fill_sweep_;
  // The settlement listing's, from the same mark.
  live::Guarded<live::FillSweep> settlement_sweep_;
  // The settlement listing could not be read at the last poll (said once at warn).
  std::atomic<bool> settlements_unread_{false};
  // The orders this connector placed (and those an engine's store recalls, and those a
  // look-up found), by order id. The newest 10000 are kept.
  live::Guarded<live::RecentMap<Placed>> placed_{std::size_t(10000)};
  // Orders the venue answered canceled as it took them (the rest of an immediate-or-cancel
  // or fill-or-kill order), with the count its answer says they filled, from their
  // submission to its after_submit.
  live::Guarded<std::unordered_map<std::string, double, PeerTextHash, std::equal_to<>>> canceled_on_arrival_;
};

}  // namespace vt
