#pragma once
// The frame every live connector derives from. A venue supplies its request
// sequences (the *_async operations: plain code that runs on the calling thread
// and parks at each network wait on the shared runtime) and its table of texts; the
// frame supplies the blocking operations of the Exchange interface around them:
// the open-order tracker, the fill de-duplicator and the fill buffer kept in step,
// the poisoned-lock rules, the submit retry policy, and the HTTPS client.
//
// Adding a venue: a folder src/exchanges/<venue>/ with a class derived from
// LiveConnector, its VenueTable (below), and one line in the engine's connector
// switch (src/engine/connectors.cpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/exchange.h"
#include "exchanges/live/fill_dedup.h"
#include "exchanges/live/fill_pages.h"
#include "exchanges/live/guarded.h"
#include "net/http.h"
#include "exchanges/live/order_tracker.h"
#include "exchanges/live/placement.h"
#include "exchanges/live/recent_map.h"
#include "net/runtime.h"
#include "net/secret.h"
#include "util/log.h"

namespace vt::live {

// What the live venues differ in, as far as the frame is concerned.
struct VenueTable {
  const char* name;        // "kalshi": the connector's name, also its tracker's
  const char* log_target;  // "_vantrel::exchanges::kalshi"
  const char* fill_id_prefix;  // "kalshi_fill_": ids the connector makes for fills without one

  // Log messages of the blocking operations.
  const char* cancel_failed;     // debug: one cancel of cancel_for_market failed
  const char* market_canceled;   // info: end of cancel_for_market
  const char* poll_failed;       // warn: the fill request failed
  const char* fills_poisoned;    // error: the fill buffer's lock is poisoned

  // The submit retry policy (send_order).
  std::vector<long> retryable;   // statuses retried on the first four attempts
  const char* retry_message;     // warn, with attempt and backoff_ms (and status when retry_logs_status)
  bool retry_logs_status;
  const char* transport_error;   // "... for market {}: {}": the market id, the client's error text
  const char* rejection_message; // error log before a rejection, with status and body
  const char* rejection_error;   // "... order rejected ({}): {}": the status text, the body's excerpt

  // The connector's HTTPS client.
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds connect_timeout;
  bool follow_redirects;  // requests with credentials are never redirected anyway
};

extern const VenueTable kPolymarketVenue;
extern const VenueTable kKalshiVenue;
extern const VenueTable kLimitlessVenue;
extern const VenueTable kHyperliquidVenue;
extern const VenueTable kCoinbaseVenue;
extern const VenueTable kIbkrVenue;
extern const VenueTable kAlpacaVenue;
extern const VenueTable kRobinhoodVenue;

struct SortedCancels;  // live/cancel_sorting.h

// What a cancel-all request reports.
struct CancelAllResult {
  uint64_t count = 0;  // the number of orders canceled (returned to the engine)
  // Ids the venue did not cancel (their cancel failed): they stay tracked.
  std::vector<std::string> not_canceled;
  // When set, only these ids leave the tracker and every other id stays: the ids the
  // venue named canceled, or those sent a cancel that the venue did not refuse. Unset:
  // the ids tracked before the cancel, less those not canceled.
  std::optional<std::vector<std::string>> canceled_only;
  // The venue's own cancel of every order of the account went through and its answer
  // refused none (CancelAllReport::whole).
  bool whole = false;  // Ids the venue said it no longer holds open (CancelAllReport::not_open): they leave
  // the tracker and are neither canceled nor refused.
  std::vector<std::string> not_open;
};

// Runs `action`: nothing when it returns, else the text of what it threw (an
// EngineError's text; any other exception, a failure of the venue code itself, reads
// "internal error: ...").
std::optional<std::string> failure_of(const std::function<void()>& action);

// What a cancel's failure was: its text (failure_of), and whether the venue answered that
// it holds no open order of the id (EngineError::not_open). No error: the cancel went through.
struct CancelFailure {
  std::optional<std::string> error;
  bool not_open = false;
};
CancelFailure cancel_failure_of(const std::function<void()>& action);

// The own order ids a connector keeps (LiveConnector::is_own_order).
inline constexpr std::size_t kOwnOrdersKept = 10000;
// The statements of its venue's answers a connector keeps for their calls' reports
// (LiveConnector::state_placed_fill, state_cancel_reduced), of each kind.
inline constexpr std::size_t kStatementsKept = 1024;

// At most this many cancel requests of one cancel-all are in flight at once.
inline constexpr std::size_t kConcurrentCancels = 16;

// Runs `cancel_one(i)` for every i in [0, n), up to kConcurrentCancels at a time on
// threads of their own (each carries the caller's call deadline), and returns the
// failure of each (failure_of), in index order.
std::vector<std::optional<std::string>> cancel_concurrently(std::size_t n,
                                                            const std::function<void(std::size_t)>& cancel_one);
// The same, with each failure's CancelFailure.
std::vector<CancelFailure> cancel_each_concurrently(std::size_t n, const std::function<void(std::size_t)>& cancel_one);

// The longest the retry waits of one submission add up to: the back-off steps
// 1 + 2 + 4 + 8 s, however long a venue's Retry-After asks for.
inline constexpr std::chrono::milliseconds kRetryBudget{15000};

// The final answer of send_order.
struct OrderAnswer {
  net::HttpResponse response;
  int attempts = 0;        // attempts made (1 to 5)
  bool exhausted = false;  // the venue's extra rule asked for another attempt after the fifth
  // An attempt before the last was answered 5xx: the venue may hold the order whatever
  // the last attempt met (settle_placement).
  bool maybe_placed = false;
};

class LiveConnector : public Exchange {
 public:
  // `base_url` is the connector's base for every request URL. The client is built
  // with the venue's time-outs and redirect rule.
  LiveConnector(const VenueTable& venue, std::string base_url, std::shared_ptr<net::Runtime> runtime);
  ~LiveConnector() override;

  // The blocking operations. Each runs the venue's request sequence on the calling
  // thread (refused on a runtime worker thread, before anything is sent) and keeps
  // the tracker, the de-duplicator and the fill buffer in step. poll_fills gives a fill
  // whose venue time is implausible (plausible_fill_time) its local receive time, and
  // returns a poll's fills oldest first: by time, and fills of one time in the venue's
  // own order (as poll_fills_async gives them); the look-ups a poll makes beside its fill
  // listing end within the venue's request time-out of the poll's start (net::SideDeadline;
  // the caller's, when sooner). A cancel the venue answers "not open"
  // (EngineError::not_open) takes the id out of the tracker, and throws.
  std::string submit_order(const OrderRequest& request) override;
  // submit_order with the filled count the venue code stated of the order as its answer
  // read (state_placed_fill), when it stated one.
  PlacedOrder submit_order_report(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  // cancel_order with the reduced size the venue code stated as the cancel's answer read
  // (state_cancel_reduced), when it stated one.
  CanceledOrder cancel_order_report(const std::string& order_id) override;
  uint64_t cancel_all() override;
  CancelAllReport cancel_all_report() override;
  // Default: the per-order loop (cancel_each_for_market); a venue that cancels by
  // listing: cancel_for_market_report's count.
  uint64_t cancel_for_market(const std::string& market_id) override;
  // cancel_for_market (the venue's own, when it has one), with the market's tracked ids
  // that it left tracked (their cancel failed: still open at the venue) as left open,
  // and those it took out as canceled. A venue that cancels by listing:
  // cancel_known_and_listed over the market.
  CancelAllReport cancel_for_market_report(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  FillPollReport poll_fills_report() override;
  const char* name() const override { return venue_.name; }
  // Default: the venue's cancel-all reaches such an order (the connectors whose venue
  // takes a client id, or cancels a market whole, say otherwise).
  UnansweredReach unanswered_reach() const override { return UnansweredReach::Account; }
  // A venue that finds an order by what named it when it was sent (looks_up_unanswered):
  // the order lookup_unanswered finds and, while it rests there, canceled by its venue id
  // (cancel_order; a cancel the venue answers "not open" finds it ended). Any other venue:
  // the interface's default.
  UnansweredCancel cancel_unanswered(const Order& order) override;
  // The venue's request time-out (VenueTable::timeout).
  std::chrono::milliseconds request_timeout() const override { return venue_.timeout; }
  // Every live venue lists the account's positions: fetch_positions reads the listing
  // whole or throws (position_fetch_refused and read_positions below).
  bool lists_positions() const override { return true; }
  // fetch_position_listing's positions.
  std::vector<Position> fetch_positions() override;
  // The venue's listing (fetch_position_listing_async) with the stamps it gives.
  PositionListing fetch_position_listing() override;
  // The venue's clock as the Date headers of the answers from the connector's base host
  // bound it (net::VenueClock: unmeasured before its first answer), and no listing lag.
  ListingClock listing_clock() const override;
  // amend_order: the interface's default (cancel, then submit an amended copy).
  // A venue that cancels by listing (cancels_by_listing): each order by cancel_order_async
  // (its market as the hint), several at once (cancel_sorted); the canceled and the not
  // open leave the tracker, and the canceled pass after_cancel.
  CancelAllReport cancel_orders(const std::vector<OrderRef>& orders) override;
  // The tracker's ids (of `market`, when given), each with its market.
  std::vector<OrderRef> open_order_refs(const std::optional<std::string>& market) override;
  const char* log_target() const override { return venue_.log_target; }

  const VenueTable& venue() const { return venue_; }
  const std::string& base_url() const { return base_url_; }
  // Copies of the tracker's state (tests and venue code).
  std::vector<std::string> tracked_ids(const std::string& market_id);
  std::vector<std::string> all_tracked_ids();
  std::vector<std::string> tracked_markets();
  double tracked_remaining(const std::string& order_id);
  // Whether an order is this connector's own: placed by it (submit_order), tracked, or
  // noted (note_own: recalled from a store, found by a look-up), among the newest
  // kOwnOrdersKept such ids. A venue's "no order of that id" means a cancel of an own order
  // found it ended there (its fills to be read first), and one of any other id found
  // nothing to cancel.
  bool is_own_order(const std::string& order_id);
  void note_own(const std::string& order_id);

  // Test-only: mark one of the frame's locks poisoned, as a failure under it would.
  enum class LockId { OpenOrders, FillBuffer, FillCounter, FillDedup };
  void poison_for_test(LockId which);

 protected:
  // --- the venue's request sequences ------------------------------------------
  // Each throws EngineError on failure. `market_hint` is the order's market when the
  // caller knows it (cancel_for_market), else empty.
  virtual std::string submit_order_async(const OrderRequest& request) = 0;
  virtual void cancel_order_async(const std::string& order_id, const std::string& market_hint) = 0;
  virtual CancelAllResult cancel_all_async() = 0;
  // New fills only: the request drops the keys the de-duplicator has seen. In the
  // venue's own order, oldest first: a venue that lists its newest fills first gives
  // them reversed (the frame then sorts them by time, keeping that order within a time,
  // so fills of one time are booked as the venue made them). Times are seconds since
  // the Unix epoch: a venue that writes milliseconds has them converted.
  virtual std::vector<Fill> poll_fills_async() = 0;
  virtual std::vector<Position> fetch_positions_async() { return {}; }
  // The listing with the venue's stamps. Default: fetch_positions_async, unstamped.
  virtual PositionListing fetch_position_listing_async() { return PositionListing{fetch_positions_async()}; }
  // A listing of a venue that stamps its listings came without its stamp, or with one that
  // does not read (`missing` says which, as the venue names it): its positions go to the
  // engine unstamped. Logged at warn once per connector ("<venue>: position listing without
  // its stamp: read as unstamped", with `missing`), not at every listing.
  void warn_unstamped_listing(std::string_view missing);

  // --- hooks after the shared steps (venue side records); no lock held ------
  virtual void after_submit(const OrderRequest&, const std::string& /*order_id*/) {}
  virtual void after_cancel(const std::string& /*order_id*/) {}
  virtual void after_cancel_all() {}
  // `closed`: the ids that the fills took out of the tracker (fully filled).
  virtual void after_fills(const std::vector<Fill>& /*fills*/, const std::vector<std::string>& /*closed*/) {}

  // --- tools for the request sequences ---------------------------------------
  net::HttpClient& client() { return *client_; }
  net::Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<net::Runtime>& runtime_handle() const { return runtime_; }
  // base_url + path.
  std::string url(const std::string& path) const { return base_url_ + path; }
  // One request, waited for on this thread.
  net::HttpResult send(const net::HttpRequest& request) { return client_->send(request); }

  // Sends an order with the venue's retry policy: `build(attempt)` makes the
  // request afresh for attempt 1 to 5 (fresh authentication). A status of the
  // venue's retryable set on attempts 1 to 4 logs the retry message and waits on
  // the runtime: the back-off step (1, 2, 4, 8 s: doubling, capped at 30 s) or the
  // answer's Retry-After (net::retry_after), whichever is longer, with all the
  // waits of one submission held within kRetryBudget (a step longer than what is
  // left is cut to it). When the venue asks for more than the budget has left, or
  // nothing is left, that answer is returned at once, without a further attempt
  // (the venue rejects it as any other final status). A transport failure
  // throws the venue's transport error at once (no retry); each attempt's request
  // goes out at most once (the connector's client sends writes once). When the
  // request had gone out before the failure (a time-out, a connection lost before
  // the answer, an interrupted wait), the order's outcome is unknown: logged at
  // error level first, with the market, the attempt and `client_order_id` (what
  // identifies the order at the venue, when the venue has one), and the error thrown
  // says so (EngineError::outcome_unknown). `extra_retry(response,
  // attempt)`, when given, may ask for another attempt after some other status (it
  // does its own waiting); past five attempts the answer comes back `exhausted`. Once an
  // attempt was answered 5xx the venue may hold the order: a failure after it (no
  // answer, a cut wait, `build` or `extra_retry` throwing) is thrown with
  // EngineError::outcome_unknown set, and the final answer says `maybe_placed`.
  // `final_answer(response)`, when given, may read an answer of a retryable status as
  // the venue's own last word on the order (a refusal it writes inside a 503): that
  // answer is returned at once, without a further attempt.
  // Returns the final answer: a success, another status, or a retryable status on
  // the fifth attempt.
  OrderAnswer send_order(const std::string& market_id, const std::function<net::HttpRequest(int attempt)>& build,
                         const std::function<bool(const net::HttpResponse&, int attempt)>& extra_retry = nullptr,
                         std::string_view client_order_id = {},
                         const std::function<bool(const net::HttpResponse&)>& final_answer = nullptr);
  // The placement rule (live::settle_placement) on send_order's final answer: the venue's
  // order id, or the refusal or the outcome unknown thrown. Every connector's submission
  // ends here, its `rules` saying what its venue's ids and refusals look like.
  std::string settle_placement(const OrderAnswer& answer, const PlacementRules& rules,
                               std::string_view client_order_id = {}) const;

  // The next generated fill id (prefix and counter); a poisoned counter is used anyway.
  std::string next_fill_id();
  // The de-duplicator (a poisoned lock is used anyway).
  bool first_time_fill(const std::string& key);
  bool fill_seen(const std::string& key);

  // The venue reports an order closed (filled or canceled at the venue): it leaves
  // the tracker (skipped when the tracker's lock is poisoned).
  void order_closed(const std::string& order_id);
  // An order found at the venue by what named it when it was sent (lookup_unanswered),
  // open there: tracked from now on as one this connector placed, in `market_id`, with
  // `remaining` of it left (none above 0 or none that reads: of unknown rest, as
  // OpenOrderTracker::track takes it); an order tracked already is left as it is (a
  // poisoned tracker is skipped).
  void track_found(const std::string& market_id, const std::string& order_id, double remaining);
  // During a fill poll: the venue says the order ended on its own (OrderEnd; canceled or
  // expired there, the rest of an IOC order), having filled `filled` in all when it says.
  // It leaves the tracker, and the poll's report hands it to the engine after the poll's
  // fills.
  void order_ended(const std::string& order_id, std::string reason, std::optional<double> filled = std::nullopt);
  // What a venue's answer said beside its main content, stated by the venue code as it
  // reads the answer (submit_order_async, cancel_order_async): the order `order_id` filled
  // `filled` as it was placed; the cancel took `reduced` off it. The call's report hands it
  // on (submit_order_report, cancel_order_report); the newest kStatementsKept are kept.
  // `ended`: the answer also says nothing of the order rests (PlacedOrder::ended).
  void state_placed_fill(const std::string& order_id, double filled, bool ended = false);
  // The answer says nothing of the order rests, without saying what it filled.
  void state_placed_end(const std::string& order_id);
  void state_cancel_reduced(const std::string& order_id, double reduced);
  // The venue code priced the order `order_id` itself as it sent it (a market order
  // priced from the mid): the price it went at (PlacedOrder::price).
  void state_placed_price(const std::string& order_id, double price);

  // cancel_for_market_report of a market cancelled by `cancel` (which returns the count):
  // the market's tracked ids it took out as canceled, those it left tracked as left open.
  CancelAllReport tracked_market_report(const std::string& market_id, const std::function<uint64_t()>& cancel);

  // cancel_all_async of a venue that cancels by listing: cancel_known_and_listed over the
  // account, as a CancelAllResult (naming what it canceled and what it found not open).
  CancelAllResult cancel_all_by_listing();
  // The end of a cancel of orders by their ids (cancel_orders): the canceled and the not
  // open leave the tracker, the canceled pass after_cancel; the report of them.
  CancelAllReport close_sorted(SortedCancels sorted);

  // cancel_for_market's per-order loop: cancels the market's tracked ids one by one,
  // logs each failure at debug, forgets the canceled ids and those the venue answered
  // "not open" (tracked_market_report then reports them not open), logs the end at info.
  uint64_t cancel_each_for_market(const std::string& market_id);

  // A cancel-all done order by order: cancel_order_async for each of `ids` (or `cancel_one`
  // where given), several at once (cancel_concurrently). A cancel the venue answered "not open" (EngineError::
  // not_open) puts its id in not_open; one that fails otherwise is logged at debug as
  // `failed_message` (with the order id and the error; in the order of `ids`) and its
  // id goes to not_canceled, or to not_open when the venue answered that it holds no
  // open order of it (EngineError::not_open); the others are counted, and are
  // canceled_only.
  CancelAllResult cancel_each(const std::vector<std::string>& ids, const char* failed_message,
                              const std::function<void(const std::string&)>& cancel_one = {});

  // One cancel request, for a venue that answers 404 for an order that is gone already.
  // No answer throws "<venue> cancel failed for order <id>: <error>"; a 404 is logged as
  // `gone_message` at `gone_level` (with the order id) and ends the cancel; a 2xx
  // answer logs "<venue>: order canceled" at debug; any other status throws
  // "<venue> cancel failed (<status text>): <body's excerpt>".
  void send_cancel(const net::HttpRequest& request, const std::string& order_id, log::Level gone_level,
                   const char* gone_message);

  // One page of a position listing as JSON (net::AnswerJson; `page` counted from 1, 0: a
  // listing of one page). The engine replaces the venue's positions with the listing, so
  // every failure throws: no answer "<venue>: position fetch failed: <error>", a status
  // other than 2xx position_fetch_refused's text, a body that is not JSON "<venue>:
  // position parse error: <parser's text>".
  enum class Read { Fills, Positions };
  template <class Json>
  Json read_positions(const net::HttpRequest& request, int page = 0);
  // One page of a fill listing, read entry by entry (read_fill_page), with read_answer's
  // failures for Read::Fills; a body that is not JSON throws "<venue>: fill parse error:
  // <text>" (the entries before the point where it breaks have been read: their fills are
  // the poll's). The caller counts the page (FillPoll::next_page).
  template <class Json>
  std::optional<FillPage<Json>> read_fills(const net::HttpRequest& request, const FillPageShape& shape, FillPoll& poll,
                                           const std::function<void(const Json&)>& entry,
                                           const FillParts<Json>* parts = nullptr);

  // Refuses a blocking operation on a runtime worker thread (before anything is sent).
  void check_thread() const;

 private:
  // Moves the orders ended since the previous poll into `out` (OrderEnd).
  void take_ended(FillPollReport& out);
  // The answer of a fill poll or a position fetch when its status is 2xx. No answer throws
  // "<venue>: fill poll failed: <error>" (or "position fetch failed"); another status of a
  // fill poll is logged at debug as "<venue>: fill poll returned non-200" with the status
  // text and gives nothing, one of a position fetch throws (position_fetch_refused).
  std::optional<net::HttpResponse> read_answer(const net::HttpRequest& request, Read what, int page = 0);

  const VenueTable& venue_;
  std::atomic<bool> unstamped_warned_{false};  // warn_unstamped_listing
  std::string base_url_;
  std::shared_ptr<net::Runtime> runtime_;
  std::unique_ptr<net::HttpClient> client_;
  Guarded<std::vector<Fill>> fill_buffer_;
  Guarded<std::vector<OrderEnd>> ended_buffer_;
  Guarded<uint64_t> fill_counter_{uint64_t(1)};
  Guarded<OpenOrderTracker> open_orders_;
  // Ids a per-market cancel took out of the tracker because the venue answered "not
  // open", until tracked_market_report reports them.
  Guarded<std::unordered_set<std::string>> not_open_seen_;
  Guarded<FillDeduper> fill_dedup_{kFillDedupCapacity};
  Guarded<RecentMap<bool>> own_orders_{kOwnOrdersKept};  // is_own_order
  // What an order's answer said of it (state_placed_fill, state_placed_end).
  struct PlacedStatement {
    std::optional<double> filled;
    bool ended = false;
  };
  Guarded<RecentMap<PlacedStatement>> placed_fills_{kStatementsKept};
  Guarded<RecentMap<double>> cancel_reductions_{kStatementsKept};  // state_cancel_reduced
  Guarded<RecentMap<double>> placed_prices_{kStatementsKept};      // state_placed_price
};

extern template net::AnswerJson LiveConnector::read_positions<net::AnswerJson>(const net::HttpRequest&, int);
extern template std::optional<FillPage<net::AnswerJson>> LiveConnector::read_fills<net::AnswerJson>(
    const net::HttpRequest&, const FillPageShape&, FillPoll&, const std::function<void(const net::AnswerJson&)>&,
    const FillParts<net::AnswerJson>*);

// A page of a position listing the venue answered with a status other than 2xx: the
// listing is not read whole, so the account's positions cannot be told from it (an empty
// listing says it is flat). The error to throw: "<venue>: position fetch failed[ on page
// <page>] (<status text>): <body's excerpt>", the page named past the first (`page`
// counted from 1; 0: a listing of one page).
EngineError position_fetch_refused(std::string_view venue, const net::HttpResponse& response, int page = 0);
// A page of a position listing answered 2xx without the listing's list (an error object,
// another shape): "<venue>: position fetch failed[ on page <page>]: no position list:
// <body's excerpt>". Read as empty, it would say the account is flat.
EngineError position_list_missing(std::string_view venue, std::string_view body, int page = 0);
// A row of a position listing that cannot be read whole: its size (or side, or market)
// missing, null, under another name or unreadable. Skipped, it would wipe the position it
// holds, so the whole listing is refused: "<venue>: position fetch failed[ on page
// <page>]: row <row>: <what>: <the row's excerpt>" (rows counted from 1), e.g. what = "no size
// (qty)".
EngineError position_row_unreadable(std::string_view venue, std::size_t row, std::string_view what,
                                    std::string_view row_text, int page = 0);

// Whether the final answer `status` of an order request leaves the order's outcome
// unknown: a 5xx, or a 429 (which the retries answer only when they are spent).
bool outcome_unknown_status(long status);

// An answer to an order request that does not say whether the venue placed the order:
// logged at error level ("<venue>: order outcome unknown (the venue's answer does not say
// whether it placed the order)", with the status, the body's excerpt and
// `client_order_id` when given), then thrown as an exchange EngineError "<venue> order
// outcome unknown (<status text>): <body's excerpt>" with EngineError::outcome_unknown set.
[[noreturn]] void order_outcome_unknown(const VenueTable& venue, const net::HttpResponse& response,
                                        std::string_view client_order_id = {});

// The client order id an order goes out with: the engine's provisional id (so that an
// order whose answer never came can be found by it), else a fresh random UUID. One id
// for every attempt of a submission, so the venue can tell a retry from a new order.
std::string client_order_id(const OrderRequest& request);

// The base URL a connector sends its credentials to: `given` when present, else
// `default_url`; refused (validation EngineError naming `what`) unless it is
// https://, or http:// to a loopback host.
std::string credential_base_url(const std::optional<std::string>& given, const char* default_url, const char* what);

}  // namespace vt::live
