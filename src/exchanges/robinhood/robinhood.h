#pragma once
// RobinhoodExchange: the Robinhood crypto trading API connector on the live frame.
// Every request is signed with the account's Ed25519 key (net/ed25519.h): orders in the
// venue's limit and market forms, their amounts on the increments of the pair (looked up
// once per pair), with rate-limit retry; cancels; cancel-all by the orders known and
// the listing of open orders; executions of the listed orders as fills; holdings as
// positions of the pairs the orders trade.
#include <array>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges/live/end_watch.h"
#include "exchanges/live/fill_history.h"
#include "exchanges/live/frame.h"
#include "exchanges/live/guarded.h"
#include "exchanges/live/recent_map.h"
#include "exchanges/live/shared_lookup.h"
#include "exchanges/robinhood/config.h"
#include "exchanges/robinhood/executions.h"
#include "exchanges/robinhood/orders.h"
#include "exchanges/robinhood/parse.h"
#include "net/ed25519.h"

namespace vt::robinhood {

class RobinhoodExchange : public live::LiveConnector {
 public:
  // `api_key`: the API key ("rh-api-..."); `private_key`: base64 of the account's
  // Ed25519 private key (the 32-byte seed, or 64 bytes of seed and public key), read
  // here once and wiped. A missing or malformed credential is said once at WARN here;
  // orders, cancels and position requests then fail naming it, and fill polls and
  // cancel-all return nothing without asking the venue. `api_url` unchanged when given
  // (https, or http to a loopback host), else the default base. Executions from before
  // `history_mark` (default: now, less a few seconds) are history, not new fills.
  RobinhoodExchange(net::Secret api_key, net::Secret private_key, const std::optional<std::string>& api_url,
                    std::shared_ptr<net::Runtime> runtime, std::optional<double> history_mark = std::nullopt);

  // Whether requests can be signed; when not, why (the text the trading calls fail with).
  bool can_sign() const { return credentials_error_.empty(); }
  const std::string& credentials_error() const { return credentials_error_; }
  // Where the fill history starts: executions stamped before it are not reported.
  double history_mark();
  void resume_fill_history(double mark) override;
  void start_fill_history(double mark) override;
  // The orders a store holds open: their pairs, for the holdings' markets, and their
  // markets and sides, for their executions.
  void recall_orders(const std::vector<Order>& orders) override;
  // The market a holding of `asset_code` is booked under: the pair of the connector's
  // latest order in that asset, else "<asset_code>-USD".
  std::string market_of(const std::string& asset_code);
  // A request to base_url + path (the path with its query), signed now; throws
  // credentials_error() when requests cannot be signed. Nothing is sent.
  net::HttpRequest signed_request(const char* method, const std::string& path, std::string body = {}) const;
  // cancel_all and cancel_for_market cancel every order the venue lists `open` or
  // `partially_filled` and every order known, each by its id, the known ones at once,
  // beside the listing (cancel_known_and_listed).
  bool cancels_by_listing() const override { return true; }
  // The orders listed in each open state (`symbol` for a market: a row naming another
  // symbol is left out, and one naming none leaves the listing not complete), all pages,
  // each once. A listing cut short (a page refused or unreadable, a paging it cannot
  // follow, the page cap) is logged at warn and gives what it read, not complete; one that
  // read nothing throws the first failure's text. Nothing asked without credentials
  // (nothing can have been placed: an empty listing, not complete).
  std::optional<OpenOrderListing> list_open_orders(const std::optional<std::string>& market) override;
  // A cancel-all that knows no order fails when nothing could be listed.
  bool blind_cancel_fails() const override { return true; }
  // Orders go out with the engine's provisional id as their client_order_id: one whose
  // answer never came is found by it in the listing of its pair's orders and, while it
  // rests there, canceled by its venue id (the frame's cancel_unanswered).
  UnansweredReach unanswered_reach() const override { return UnansweredReach::ClientId; }
  bool looks_up_unanswered() const override { return true; }
  // The order the engine sent as `order`, found by its client order id among the orders of
  // its pair created from live::kLookupSpanSecs before the engine made it to as long after (the
  // venue offers no look-up by client id): nothing when the listing, read to its end,
  // names none; else as kFoundOrder reads its row. An order found is the connector's own
  // from then on: its executions booked under the order's market and side, and, while it
  // rests, tracked and its end watched. Throws EngineError when the listing cannot be read
  // to its end (a page refused or unreadable, a paging it cannot follow, the bound) or the
  // row says nothing certain, and without credentials.
  UnansweredLookup lookup_unanswered(const Order& order) override;
  // What GET .../orders/{id}/ says the order filled: its "filled_asset_quantity", in a state
  // kFoundOrder knows (live::read_order_filled). Nothing for the venue's own 404 (its
  // "errors" list: no order of the id). Throws when no answer came, for any other status
  // (a 404 without the venue's errors among them: a gateway's, which says nothing of the
  // order), for an answer that says nothing certain, and without credentials.
  std::optional<double> lookup_filled(const Order& order) override;

  // The size cut down to the pair's asset_increment and a limit price rounded to its
  // quote_increment (order_amounts), on the pair's terms read of the venue (once per pair,
  // as an order reads them); the submission's refusal thrown when they cannot be read or
  // refuse the order.
  OrderRequest as_sent(const OrderRequest& request) override;
  // The pair's asset_increment, once the connector read its terms for an order of the
  // pair: a fill moves a holding by whole increments. Asks nothing.
  std::optional<double> size_increment(const std::string& market_id) const override;

 protected:
  std::string submit_order_async(const OrderRequest& request) override;
  // POST .../orders/{id}/cancel/: a 2xx answer ends the cancel; a 404 (the venue holds no
  // open order of that id: filled, canceled or never placed) ends it for an id that is not
  // this connector's own (is_own_order: nothing was there to cancel) and throws with
  // EngineError::not_open for an own one; any other answer throws.
  void cancel_order_async(const std::string& order_id, const std::string& market_hint) override;
  live::CancelAllResult cancel_all_async() override;
  std::vector<Fill> poll_fills_async() override;
  std::vector<Position> fetch_positions_async() override;
  void after_submit(const OrderRequest& request, const std::string& order_id) override;

 private:
  void remember_pair(const std::string& market_id);
  // An order this connector placed (in this run, or open in its store): its executions
  // are booked under its market and side, whatever a listing says.
  void remember_placed(const std::string& order_id, const std::string& market_id, OrderSide side);
  std::optional<OrderTerms> placed(const std::string& order_id);
  // The increments and bounds of the pair `symbol`: asked of the venue once per pair
  // and kept (one look-up however many threads ask); a failed look-up is not kept and
  // fails the order that asked.
  PairTerms pair_terms(const std::string& symbol);
  // Walks the order listing with the query `query` (without a cursor), page after page by
  // the cursor of its "next" link, at most kMaxPages pages, handing each page's answer and
  // its orders (listed_orders) to `take`, which returns false to stop. Nothing when it read
  // to the end or `take` stopped it; else the page where it ended short and why: a page
  // refused or unanswered ("robinhood <what> failed ..."), one without its "results"
  // ("robinhood: <what> unreadable: ..."), or (`paging`) a next page without a usable
  // cursor, one it read already, the bound.
  struct ListingCut {
    int page = 0;
    std::string why;
    bool paging = false;
  };
  using OrdersPageTaker = std::function<bool(const net::AnswerJson& answer, std::vector<OrderRef>& orders)>;
  std::optional<ListingCut> walk_orders(const std::string& query, std::string_view what, const OrdersPageTaker& take);

  // One sweep of the order listing per state the fill poll reads (kFillStates), and the
  // time before which executions are history.
  struct FillSweeps {
    std::array<live::FillSweep, std::size(kFillStates)> by_state;
    double history_from = 0.0;
  };
  static FillSweeps sweeps_from(const live::FillSweep& sweep);

  net::Secret api_key_;
  std::optional<net::Ed25519Key> key_;
  std::string credentials_error_;  // empty when requests can be signed
  live::Guarded<FillSweeps> sweeps_;
  live::Guarded<ExecutionMemory> executions_;  // the executions reported, order by order
  live::Guarded<std::map<std::string, std::string>> pairs_;  // asset code -> the pair last traded
  live::Guarded<live::RecentMap<OrderTerms>> placed_{std::size_t(10000)};  // order id -> as placed
  live::SharedLookups<PairTerms> pair_terms_{"robinhood: trading pair look-up"};
  // The orders placed or recalled whose end the venue may give (a fill poll reads the
  // canceled and failed ones).
  live::Guarded<live::EndWatch> watch_;
};

}  // namespace vt::robinhood
