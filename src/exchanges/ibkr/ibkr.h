#pragma once
// IbkrExchange: the Interactive Brokers Client Portal Web API connector on the live
// frame. Bearer-token requests for one brokerage account: orders with rate-limit
// retry, brokerage-session refresh after a 401 and confirmation replies; cancels;
// the account's trades as fills; portfolio positions page by page.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchanges/ibkr/parse.h"
#include "exchanges/live/end_watch.h"
#include "exchanges/live/frame.h"
#include "exchanges/live/guarded.h"
#include "exchanges/live/recent_map.h"
#include "net/answer_json_fwd.h"

namespace vt::ibkr {

class IbkrExchange : public live::LiveConnector {
 public:
  // `base_url` unchanged when given (https, or http to a loopback host), else the paper
  // gateway when `paper`, the live API otherwise. Fills from before `history_mark`
  // (seconds since the epoch; default: now, less a few seconds) are history.
  IbkrExchange(std::string access_token, std::string account_id, const std::optional<std::string>& base_url,
               bool paper, std::shared_ptr<net::Runtime> runtime, std::optional<double> history_mark = std::nullopt);

  bool paper() const { return paper_; }
  const std::string& account_id() const { return account_id_; }
  double history_mark() const { return history_mark_.load(); }
  void resume_fill_history(double mark) override { history_mark_.store(mark); }
  // Orders placed in an earlier run count as this connector's own (trades naming them),
  // and the venue's ends of them are given to the engine (poll_fills_async).
  void recall_orders(const std::vector<Order>& orders) override;
  // A brokerage account can be short any contract it trades.
  bool shorts_allowed(const std::string& /*market_id*/) const override { return true; }
  // cancel_all and cancel_for_market cancel every order the gateway lists open for the
  // account and every order known, each by its id, the known ones at once, beside the
  // listing (cancel_known_and_listed).
  bool cancels_by_listing() const override { return true; }
  // The account's open orders of the gateway's order list (after its first call; the
  // orders it lists ended, or of another account, left out); for a market, the rows of
  // that contract ("conid": one naming none leaves the listing not complete). Throws when
  // the list cannot be read, or the account id is empty.
  std::optional<OpenOrderListing> list_open_orders(const std::optional<std::string>& market) override;
  // The tracker's orders, and for the whole account the orders placed or recalled that
  // the venue may still hold (an earlier run's).
  std::vector<OrderRef> open_order_refs(const std::optional<std::string>& market) override;
  // A cancel-all that knows no order fails when the list could not be read.
  bool blind_cancel_fails() const override { return true; }
  // The Web API (the live base's host) answers with IBKR's own clock, measured from its
  // Date headers as every venue's; a Client Portal gateway (the paper base, or any other)
  // answers with the clock of the machine it runs on, not the one that stamps the trades,
  // so through a gateway the venue's clock stays unmeasured. No lag: each listing is read
  // after the gateway's position cache is invalidated (fetch_positions_async).
  ListingClock listing_clock() const override;

  // An order whose submission got no answer went out with the engine's provisional id as
  // its customer order id (cOID), which the gateway's order list shows as its "order_ref".
  UnansweredReach unanswered_reach() const override { return UnansweredReach::ClientId; }
  bool looks_up_unanswered() const override { return true; }
  // The order list of the account, asked afresh (force=true, then the list), open and
  // ended orders alike: the row whose "order_ref" is `order.id` gives the order's id, its
  // state ("Filled" "filled", "Cancelled"/"ApiCancelled" "canceled at the venue",
  // "Inactive" "inactive at the venue", any other status open) and "filledQuantity"; an
  // open one is tracked from then on under `order.market_id`. The list holds the orders of
  // the gateway's current brokerage session, and every open order: an order it does not
  // show is not open, and is sought among the trades of the last seven days by their
  // "order_ref" (an order of an earlier session, filled then): found, it ended ("filled",
  // or "ended at the venue" when they fill less than its size), with what they filled.
  // Neither: the gateway holds no such order (one of an earlier session that ended with no
  // trade in seven days reads so too: nothing of it rests or filled since). Throws when
  // either listing cannot be read, when the list says it is still being gathered
  // ("snapshot" false) and does not show the order, or when rows name it twice.
  UnansweredLookup lookup_unanswered(const Order& order) override;
  // What the gateway's order list (asked afresh) says the order filled ("filledQuantity").
  std::optional<double> lookup_filled(const Order& order) override;

 protected:
  std::string submit_order_async(const OrderRequest& request) override;
  // DELETE .../order/{id} (read_cancel_answer): an answer whose "error" says the order
  // doesn't exist throws with EngineError::not_open (whatever its status); a 2xx JSON
  // answer without an error ends the cancel; any other answer throws (the order stays
  // open): an error inside a 2xx, a bare 404, a 2xx that is empty or no JSON.
  void cancel_order_async(const std::string& order_id, const std::string& market_hint) override;
  live::CancelAllResult cancel_all_async() override;
  // The account's trades; then, while the connector has orders the venue may end, the
  // gateway's order list: an order of the connector's it lists Cancelled or Inactive is
  // handed to the engine as ended (order_ended), once the fills of it that the list
  // counts ("filledQuantity") have been passed on.
  std::vector<Fill> poll_fills_async() override;
  // The portfolio pages from 0 until an empty one, at most 100: a page that fails, does not
  // read as a list, holds a row that cannot be booked, or the bound reached, raises (the
  // listing is taken whole or not at all). The gateway serves the /portfolio endpoints once
  // /portfolio/accounts was asked in its brokerage session (asked once, and again after the
  // connector re-establishes the session or a /portfolio request is answered 401), and
  // caches the position pages: each read is preceded by the cache's invalidation
  // (POST /portfolio/{account}/positions/invalidate), without which the pages may be stale.
  // Either failing raises.
  std::vector<Position> fetch_positions_async() override;
  void after_submit(const OrderRequest& request, const std::string& order_id) override;

 private:
  net::HttpRequest request(const char* method, const std::string& path, std::string body = {}) const;
  // Asks the gateway to re-initialise the brokerage session, then waits 500 ms. Never fails.
  void refresh_session();
  // GET /portfolio/accounts, unless asked already in this session. Throws when it fails.
  void open_portfolio();
  // POST /portfolio/{account}/positions/invalidate. Throws when it fails.
  void invalidate_positions();
  // One /portfolio request that failed: a 401 says the gateway's session is gone, and
  // /portfolio/accounts is asked again before the next.
  void note_portfolio_status(long status);
  // The gateway's order list of the account, parsed (`prime`: after a first request,
  // with force=true when `force`, which the gateway answers with an empty list while it
  // gathers the orders). Throws the failure's text when it cannot be read.
  net::AnswerJson order_list(bool prime, bool force);
  // The gateway's order list of the account (`accountId`), read (the first call of a
  // connector primes the gateway, which answers it with an empty list while it gathers
  // the orders). Throws the failure's text when it cannot be read.
  OrderListing order_listing(bool prime);
  // After a poll's trades (`fills` passed on): the watched orders the order list shows
  // ended go to the engine. Never throws.
  void settle_ends(const std::vector<Fill>& fills);

  net::Secret access_token_;
  std::string account_id_;
  bool paper_;
  bool web_api_;  // the base is on the live Web API's host (listing_clock)
  std::atomic<double> history_mark_;
  // The order ids this connector placed (the newest 10,000): a trade's order reference
  // names the order only when it is one of them.
  live::Guarded<live::RecentMap<char>> placed_{std::size_t(10000)};
  // The orders placed or recalled whose end the venue may give.
  live::Guarded<live::EndWatch> watch_;
  std::atomic<bool> listed_once_{false};  // the gateway's order list was asked for
  std::atomic<bool> portfolio_open_{false};  // /portfolio/accounts asked in this session
  void remember_placed(const std::string& order_id);
  bool placed(const std::string& order_id);
};

}  // namespace vt::ibkr
