#pragma once
// The Coinbase Advanced Trade venue requests: the parts of a submit (its attempts are
// the connector frame's), cancels one by one or in batches, the open orders' listing,
// fills by cursor and account balances. Every HTTP request carries a fresh ES256 bearer token. Each request
// runs on the calling thread; failures are thrown as EngineError of the exchange kind.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges/coinbase/fill_walk.h"
#include "exchanges/coinbase/orders.h"
#include "exchanges/exchange.h"
#include "exchanges/live/cancel_sorting.h"
#include "exchanges/live/recent_map.h"
#include "exchanges/live/shared_lookup.h"
#include "net/coinbase_auth.h"
#include "exchanges/live/placement.h"
#include "net/http.h"
#include "net/secret.h"
#include "trading/types.h"

namespace vt::coinbase {

class Api {
 public:
  // The key name is kept for signing only and wiped when the object goes. The PEM text
  // is read here, once, and wiped; a key that cannot be read fails every request with
  // the reader's error, before anything is sent.
  Api(std::string base_url, net::HttpClient& client, net::Secret api_key_name, net::Secret private_key_pem);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  const std::string& base_url() const { return base_url_; }

  // A request to base_url + suffix, signed for "/api/v3/brokerage" + suffix with a
  // fresh token.
  net::HttpRequest request(const char* method, const std::string& suffix, std::string body = {}) const;

  // The steps of `product_id` (read_product_steps): asked of the venue once per product
  // (GET /products/{product_id}), however many threads ask at once, and kept. A read that
  // fails (no answer, a status other than 2xx, an answer without its increments) is
  // logged at warn and gives fallback_steps, kept kStepsRetrySecs before the product is
  // asked again: an order, an exit among them, still goes out, on 8 decimals. A read a
  // signal or the interpreter's exit ends throws: nothing is sent.
  ProductSteps product_steps(const std::string& product_id);
  // Drops the steps kept for `product_id`: its next order asks the venue again.
  void forget_steps(const std::string& product_id);
  // The base_increment the venue listed for `product_id`, where its steps are kept (read
  // for an order); nothing otherwise (never read, or only fallback steps kept). Asks nothing.
  std::optional<num::Decimal> kept_base_increment(const std::string& product_id) const;

  // An order as it goes out: its body (one client order id for all its attempts) and the
  // size it sends.
  struct Prepared {
    std::string body;
    double sent_size = 0.0;
  };
  // Checks an order and builds its body, its amounts on its product's steps
  // (order_amounts).
  Prepared prepare(const OrderRequest& request);
  // The signed request of one submit attempt.
  net::HttpRequest submit_request(const std::string& body) const;
  // How submit answers read (live::settle_placement): a 2xx whose "success" is false is
  // the venue's refusal, whatever else it holds, an order id included ("coinbase: order
  // refused: {the venue's reason, refusal_reason}: {the answer}"), and when it
  // says the order was off its product's steps (refused_for_precision) the steps kept
  // for `product_id` are dropped (forget_steps); any other 2xx naming an order id placed
  // it (logged accepted); any other 2xx (no JSON, no order id) leaves the order's outcome
  // unknown; a 403 is refused as "coinbase: forbidden (403) -- check API key permissions: ...".
  live::PlacementRules placement_rules(const std::string& product_id);
  // A cancel the venue reports as failed for this order is a failure, with
  // EngineError::not_open set when its reason says the order is not open
  // (cancel_refusal), and so is a 2xx answer without the order's own result ("cancel
  // unconfirmed") and a status other than 2xx; a 404 throws with not_open set. When the
  // order is not the connector's own (`own` false), an answer that the venue holds no
  // order of the id (UNKNOWN_CANCEL_ORDER, a 404) ends the cancel: nothing was there.
  void cancel_order(const std::string& order_id, bool own = true);

  // The open orders (order_status=OPEN; `product_ids` for a product: a row naming another
  // product is left out, and one naming none leaves the listing not complete), page after
  // page (walk_orders), each order once. A listing cut short (a page refused or
  // unreadable, a cursor missing or repeated, the bound) is logged at warn and gives what
  // it read, not complete; one that read nothing throws the first failure's text.
  OpenOrderListing list_open_orders(const std::optional<std::string>& product);
  // The order the engine sent as `order`, whose answer never came, found by the client
  // order id it went out with (its provisional id) in the listing of every order of its
  // product placed from live::kLookupSpanSecs before it was made to as long after it (the venue
  // offers no look-up by client id): nothing when the listing, read to its end, names no
  // such order; else the order as kFoundOrder reads it. Throws EngineError when the
  // listing cannot be read to its end (a page refused or unreadable, a paging it cannot
  // follow, the bound) or the order's row says nothing certain.
  UnansweredLookup find_order(const Order& order);
  // What the venue says its order `order` (placed, under its venue id) filled in all: one
  // GET /orders/historical/{order_id}, as the venue's client asks for one order, its
  // "order" read by kFoundOrder (live::read_order_filled: its "filled_size", else its
  // "completion_percentage" of the order's size). Nothing for the venue's own 404 (its
  // error NOT_FOUND: no order of the id). Throws EngineError when no answer came, for any
  // other status (a 404 without the venue's error among them: a gateway's, which says
  // nothing of the order) and for an answer that says nothing certain.
  std::optional<double> order_filled(const Order& order);
  // What a fill poll learns of the orders `orders` (each its venue id and size), which the
  // venue may have ended on its own: each looked up as order_filled asks, side by side
  // (net::send_side_by_side: each ends by this thread's CallDeadline), in order. Never
  // throws: an order whose answer says nothing certain carries why.
  struct OrderLookup {
    // Open, or ended with its reason and what it filled in all; nothing with `error`
    // empty: the venue's own 404 (no order of the id).
    std::optional<UnansweredLookup> state;
    std::string error;        // why the answer says nothing certain (empty when it does)
    bool unanswered = false;  // no answer came (by the deadline among them)
  };
  std::vector<OrderLookup> look_up_orders(const std::vector<Order>& orders);
  // The first page of the open orders' listing (order_status=OPEN, 100 a page): the ids
  // it names, and whether they are all the venue holds open (no page after it). Nothing
  // when the page was refused, went unanswered or cannot be read.
  struct OpenIds {
    std::vector<std::string> ids;
    bool whole = false;
  };
  std::optional<OpenIds> open_order_ids();
  // Cancels each of `ids` by the batch cancel, at most kCancelBatch ids a request, one
  // request after another. An id counts as canceled only when its own result in the
  // answer says so, and as not open when its result's reason says so (cancel_refusal);
  // an id whose result refuses the cancel otherwise, or whose batch request failed, is
  // failed. An answer that
  // names no result for an id (an empty "results", a body that is no JSON) confirms
  // nothing: that id is canceled again on its own (cancel_order, several at once), and is
  // sorted as that answer says.
  live::SortedCancels cancel_orders(const std::vector<std::string>& ids);

  // The account's new fills: the walk of the fill listing (FillWalk) for one poll, the
  // fills in the order the venue made them (the listing's, newest first, reversed);
  // `first_seen` is asked once per entry id.
  std::vector<Fill> poll_fills(const std::function<bool(const std::string&)>& first_seen);
  // The account listing read to its end (kAccountsPageSize a page, at most
  // kAccountPages pages), each account once (AccountListing), each currency's holding
  // under product_for(currency). A page that fails or holds no "accounts" list (the first
  // included), a cursor that repeats or the bound throws, and so does one holding an
  // account below 0: the caller changes no position. An empty listing: nothing held.
  std::vector<Position> fetch_positions();

  // Where the fill walk starts: from a store's mark (less the overlap), or from a
  // start-up mark before which the listing is history.
  void resume_fill_history(double mark);
  void start_fill_history(double mark);
  // The walk's ground and the stretches it left (tests and diagnostics).
  std::optional<double> fill_ground();
  std::size_t fill_stretches();

  // A product the connector trades (ordered, filled, or recalled from a store): a
  // holding of its base currency is booked under it unless that currency trades in
  // "<currency>-USD" too.
  void note_product(const std::string& product_id);
  // "<currency>-USD", or the other product the connector trades the currency in.
  std::string product_for(const std::string& currency);

 private:
  // Walks the orders' listing (kOrdersListingSuffix) with the query `query`, page after
  // page by its "cursor" while "has_next", at most kOpenOrderPages pages, handing each page
  // (the answer and its reading) to `take`, which returns false to stop. Nothing when it
  // read to the end or `take` stopped it; else why it ended short, in words naming the
  // walk `what`: a page refused or unanswered ("coinbase <what> failed ..."), one without
  // its "orders" list ("coinbase: <what> unreadable: ..."), a next page without a cursor
  // or one it read already, the bound ("coinbase: <what> cut short: ...").
  using OrdersPageTaker = std::function<bool(const net::AnswerJson& answer, const OpenOrderPage& page)>;
  std::optional<std::string> walk_orders(const std::string& query, std::string_view what, const OrdersPageTaker& take);
  // What the answer `result` to GET /orders/historical/{order_id} says of `order` (as
  // order_filled reads it): nothing for the venue's own 404; else open, or ended with its
  // reason, and what it filled in all. Throws EngineError as order_filled does.
  static std::optional<UnansweredLookup> read_order_answer(const net::HttpResult& result, const Order& order);
  FillPageRead read_fill_page(const FillQuery& query, live::FillPoll& poll,
                              const std::function<bool(const std::string&)>& first_seen);
  // The walk, one poll at a time. A thread that finds another walking waits for it,
  // giving up the interpreter lock meanwhile (the walking thread may need it to end a
  // wait of its own: its signal check); a signal or the interpreter's exit ends the wait.
  std::unique_lock<std::timed_mutex> hold_walk();

  std::string base_url_;
  net::HttpClient& client_;
  net::Secret api_key_name_;
  std::optional<Es256Key> key_;
  std::string key_error_;  // why there is no key
  std::timed_mutex walk_mu_;  // one poll walks the listing at a time (hold_walk)
  FillWalk walk_;             // under walk_mu_
  // A product's steps as kept: the venue's, or fallback_steps since a read failed.
  struct KeptSteps {
    ProductSteps steps;
    std::chrono::steady_clock::time_point failed_at{};  // for fallback steps
  };
  KeptSteps read_steps(const std::string& product_id);
  live::SharedLookups<KeptSteps> steps_{"coinbase: product look-up"};
  std::mutex products_mu_;
  live::RecentMap<std::string> products_{1024};  // base currency -> product, under products_mu_
};

// How long fallback steps are used before the product is asked for again.
inline constexpr int kStepsRetrySecs = 60;

// The account listing's page size (the venue's largest) and the most pages one
// fetch_positions reads.
inline constexpr int kAccountsPageSize = 250;
inline constexpr int kAccountPages = 50;

}  // namespace vt::coinbase
