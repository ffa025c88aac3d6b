#pragma once
// The trading engine: owns the books, the connectors, the optional store, and runs
// every order through one submit path and every fill through one fill road.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/contingent.h"
#include "engine/exchange_backend.h"
#include "engine/fill_bounds.h"
#include "engine/fill_floors.h"
#include "engine/timeline.h"
#include "engine/seen_fills.h"
#include "engine/venue_cancels.h"
#include "feeds/manager.h"
#include "store/db.h"
#include "trading/engine_error.h"
#include "exchanges/book_sim.h"
#include "exchanges/exchange.h"
#include "net/runtime.h"
#include "exchanges/paper.h"
#include "trading/orderbook.h"
#include "trading/parity.h"
#include "engine/orders.h"
#include "engine/positions.h"
#include "engine/risk.h"
#include "trading/types.h"
#include "util/flat_map.h"
#include "util/line_budget.h"
#include "util/waiter_count.h"

namespace vt {

// The constructor arguments of an engine.
struct EngineConfig {
  std::optional<RiskConfig> risk_config;
  double paper_fee_rate = 0.001;
  std::string exchange_type = "paper";
  ConnectorArgs connector;  // credentials and base URLs of a live primary connector
  double paper_partial_fill_ratio = 1.0;
  std::optional<std::string> db_path;
  std::optional<std::string> fill_model;
  double fill_lambda = 1.0;
  double fill_kappa = 1.5;
  double fill_queue_position = 0.5;
  double fill_intensity = 1.0;
  double impact_temporary_bps = 0.0;
  double impact_permanent_fraction = 0.0;
  uint32_t latency_ticks = 0;
  std::optional<uint64_t> rng_seed;
  std::optional<double> paper_maker_fee_rate;
  std::optional<double> paper_taker_fee_rate;
};

// The arguments of Engine::add_exchange.
struct AddExchangeArgs {
  ConnectorArgs connector;
  double paper_fee_rate = 0.001;
  double paper_partial_fill_ratio = 1.0;
  std::optional<double> paper_maker_fee_rate;
  std::optional<double> paper_taker_fee_rate;
};

// The longest the kill switch waits for the submissions already on their way to a
// venue before it cancels: half the cancel-all deadline (venue_cancels.h), so that the
// switch's cancels have the other half and the whole switch ends within that deadline. A
// submission still on its way after that cancels its order as soon as its venue accepts it.
std::chrono::milliseconds kill_switch_wait();

// How long after a request's time-out its venue may still act on it (a request held in a
// gateway, a venue that places an order after the client gave up): an order whose answer
// never came is taken for not placed only once its last request is older than the
// connector's request time-out plus this margin.
inline constexpr std::chrono::milliseconds kUnansweredMargin{5000};
// The longest the retries of one submission wait in all (live::kRetryBudget): an earlier
// run's order whose answer never came may have gone out again that much after its row.
inline constexpr std::chrono::milliseconds kSubmitRetryWaits{15000};
// An order whose answer never came and whose look-up could not say (no answer, an error,
// an answer cut at kLookUpCallBudget, or the id of another order the engine holds) is not
// looked up again by poll_fills, a trigger check or recover_state before a wait: 5 s after
// the first such look-up, doubling after each one after it, at most 60 s. A cancel
// (cancel, cancel_all, cancel_market, the kill switch, the release) asks at once.
inline constexpr std::chrono::milliseconds kLookUpRetry{5000};
inline constexpr std::chrono::milliseconds kLookUpRetryCap{60000};
// The longest the look-ups of one poll_fills, trigger check or recover_state wait on their
// venues: a request still on its way then ends, and its order waits for its retry.
inline constexpr std::chrono::milliseconds kLookUpCallBudget{10000};
// The listings journalled since the last position snapshot are bounded: once this many
// rows, or this many bytes of their positions, have been journalled, a snapshot folds
// them in (Engine::save_snapshot_locked).
inline constexpr uint64_t kSnapshotListingRows = 1000;
inline constexpr uint64_t kSnapshotListingBytes = uint64_t(4) << 20;

class Engine {
 public:
  explicit Engine(const EngineConfig& config);
  // Runs shut_down(), then releases the connectors and the runtime.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The release's steps before its fields go: the last position snapshot, the end
  // of the store's run, cancel-all at every venue and the feeds stopped. Runs once,
  // at the release or earlier at interpreter exit (for an engine that a call still
  // holds there); a later or concurrent call waits for it and does nothing more.
  void shut_down();

  // --- submission -----------------------------------------------------------
  // Once interpreter exit has begun no order leaves the engine (the exit's cancel-all
  // must find every order there is to cancel): every road that sends one (submission,
  // amendment) refuses with RuntimeError "interrupted: the interpreter is exiting".
  static void refuse_orders_at_exit();

  // The gate every order passes right before its venue call (submissions of every kind,
  // amendments): it refuses once the kill switch is on, and counts the order as on its
  // way until its outcome is booked, so that the kill switch can wait for it. A pass is
  // held for the venue call and the booking of its answer.
  class SubmitPass {
   public:
    SubmitPass(SubmitPass&& o) noexcept : engine_(o.engine_), ticket_(o.ticket_) { o.engine_ = nullptr; }
    SubmitPass(const SubmitPass&) = delete;
    SubmitPass& operator=(const SubmitPass&) = delete;
    SubmitPass& operator=(SubmitPass&&) = delete;
    ~SubmitPass() { leave(); }
    // Ends the pass; true when a kill switch stopped waiting for it (it gave up, or was
    // raised on this thread): an order placed under it must then be canceled at once.
    bool leave() noexcept;

   private:
    friend class Engine;
    SubmitPass(Engine* engine, uint64_t ticket) : engine_(engine), ticket_(ticket) {}
    Engine* engine_;
    uint64_t ticket_;
  };
  // Throws the kill switch's risk violation when it is on.
  SubmitPass pass_submit_gate();
  // The kill switch's wait: until no order of another thread is on its way past the
  // gate (at most kill_switch_wait(), or until the call is interrupted). Orders still on
  // their way then, and those of this thread, are told to cancel themselves.
  void await_orders_in_flight();
  std::string submit_request(const OrderRequest& request, const std::string& exchange);
  // What a submission sent and what its venue's answer said of the order as it placed it.
  struct Placement {
    std::string order_id;        // the venue's id of the order
    std::string provisional_id;  // the id it was sent under (its client id at the venue)
    OrderRequest sent;           // the request as its venue was sent it (Exchange::as_sent)
    std::optional<double> filled;  // what the answer says it filled as it was placed
    bool ended = false;            // the answer says nothing of it rests (PlacedOrder::ended)
  };
  // submit_request, telling what was placed.
  Placement submit_placed(const OrderRequest& request, const std::string& exchange);
  // The request as the venue of `backend` is sent it (Exchange::as_sent; a simulated venue
  // takes it as it stands): the engine checks, records and lists every order so. Throws
  // the connector's EngineError for an order its venue's terms refuse.
  OrderRequest as_sent(const ExchangeBackend& backend, const OrderRequest& request) const;
  // A market id as the venue registered as `exchange` writes it (Exchange::venue_market);
  // as it stands for an unknown venue.
  std::string venue_market(const std::string& exchange, const std::string& market_id) const;
  std::string submit_order(const OrderRequest& request, const std::optional<std::string>& exchange);
  std::string submit_market_order(const std::string& market_id, Side side, OrderSide order_side, double size,
                                  std::optional<std::string> token_id, bool neg_risk,
                                  const std::optional<std::string>& exchange);
  std::vector<std::string> submit_quotes(const std::string& market_id, const std::vector<Quote>& quotes, Side side,
                                         std::optional<std::string> token_id, bool neg_risk,
                                         const std::optional<std::string>& exchange);
  // The connector registered under `name` (the primary one when absent).
  std::pair<std::string, const ExchangeBackend*> resolve_exchange(const std::optional<std::string>& name) const;
  // Refuses (ValueError) a size that the venue registered as `exchange` cannot trade
  // (`lowers_only`: for an order that only lowers a position, ExchangeBackend::check_size);
  // an unknown venue is left to the call that reaches it.
  void check_size_for(const std::string& exchange, double size, bool lowers_only = false) const;

  // --- fills (the polls and the fill road): engine_fills.cpp -----------------
  uint32_t poll_fills();
  // The polls of one call: per poll, its connector, its number and why it fell short.
  // What a poll took waits in its connector's fill line until it is booked, in the order
  // taken, by this call or by whichever call books that venue's fills first.
  class PolledFills {
   public:
    // Why poll `i` fell short (nothing when it read all the venue listed).
    const std::optional<std::string>& failure(size_t i) const { return failures_.at(i); }
    // Why the last poll that fell short did (nothing when every poll read all).
    std::optional<std::string> shortfall() const {
      for (auto it = failures_.rbegin(); it != failures_.rend(); ++it)
        if (*it) return *it;
      return std::nullopt;
    }
    size_t size() const { return venues_.size(); }

   private:
    friend class Engine;
    // Adds a poll of connector `venue`; returns its index.
    size_t add(const std::string& venue);
    std::vector<std::string> venues_;
    std::vector<uint64_t> polls_;
    std::vector<std::optional<std::string>> failures_;
    // The fills the call booked already (collect_live_fills books each venue's poll as it
    // ends, without waiting for the others).
    uint32_t booked_ = 0;
  };
  // The two halves of poll_fills: the venue polls (the caller may release the
  // interpreter lock around them), then the processing of the batches. Each live venue is
  // polled on a thread of its own, after the look-ups of its orders whose answer never came
  // that are due (bounded by kLookUpCallBudget and half the venue's request time-out; one
  // another call is asking already is left to it, not waited for); a poll that ends while
  // another venue's has not has what it took booked at once, on its thread, and its venue is
  // polled again (no sooner than a moment after any poll of it began) until the others'
  // end, so that no venue's fills wait for another venue (a venue whose poll fell short is
  // not polled again by the call). The look-ups, those of orders whose answer never came and
  // those a venue's poll makes beside its fill listing (net::SideDeadline), and the polls
  // made again end within the longest request time-out of the venues (venue_deadline); a
  // venue's fill listing costs at most its own time-out a request.
  PolledFills collect_live_fills();
  // The first half for some connectors only (`names`; those that are not live are left
  // out), all at once.
  PolledFills poll_venues(const std::vector<std::string>& names);
  // Books what the polls took, each connector's fills in the order its polls took them
  // (earlier polls' first, whichever thread took them); then the orders a venue said
  // ended on its own (FillPollReport::ended) end, once a poll of that venue that read all
  // it listed is booked (else they wait for the next poll of it that does): Canceled with
  // the venue's reason, unless their fills ended them first (Filled) or they ended
  // otherwise. Returns the number of new fills this call booked.
  uint32_t process_fill_batches(PolledFills polled);
  // A hold on a venue's booked fills, for the scope: every fill taken from the venue until
  // it began is booked, and no other thread books one of the venue's fills (nor applies a
  // listing of its positions) until it ends, so what the engine holds of that venue
  // meanwhile is a state its fills left, never one batch half booked. The holding thread
  // may book and poll the venue itself. Exits are sized and sent under it.
  class BookedFills {
   public:
    BookedFills(BookedFills&& o) noexcept : engine_(o.engine_), exchange_(std::move(o.exchange_)) {
      o.engine_ = nullptr;
    }
    BookedFills(const BookedFills&) = delete;
    BookedFills& operator=(const BookedFills&) = delete;
    BookedFills& operator=(BookedFills&&) = delete;
    ~BookedFills();

   private:
    friend class Engine;
    BookedFills(Engine* engine, std::string exchange) : engine_(engine), exchange_(std::move(exchange)) {}
    Engine* engine_;
    std::string exchange_;
  };
  // Waits (giving up the interpreter lock) for the venue's booking, books what its polls
  // took, and holds it. A venue that is not a live connector has nothing to hold.
  BookedFills hold_booked_fills(const std::string& exchange);
  // Books one connector's batch of fills; its settlements (Fill::settlement) after its
  // other fills, each sized by size_settlements.
  uint32_t process_exchange_fills(std::vector<Fill> batch);
  // A fill handed in by hand. One without its venue (an empty exchange) is booked under
  // the venue of its order when the engine holds that order, else the primary venue.
  void process_fill(const Fill& fill);
  std::vector<Fill> recent_fills() const;
  void push_recent_fills(const std::vector<Fill>& fills);
  void push_recent_fills(std::vector<Fill>&& fills);

  // --- cancellation and queries: engine_cancels.cpp ---------------------------
  // `ask_filled`: where the venue's answer to the cancel states nothing of what the order
  // filled, a look-up of the order asks (look_up_stated): an exit's cancel of the orders
  // closing its position sizes the exit from what they filled.
  void cancel_by_id(const std::string& order_id, bool ask_filled = false);
  // The same for the order `order_id` of the venue `exchange`: the order the caller means,
  // whatever other venue holds an order of that id too.
  void cancel_on(const std::string& exchange, const std::string& order_id, bool ask_filled = false);
  uint32_t cancel_all_exchanges();
  uint64_t cancel_market(const std::string& market_id);
  // The halves of the three cancels: the venue calls (the caller may release the
  // interpreter lock around them), then the local marking of what the venues confirmed.
  // The venue a cancel of `order_id` goes to; raises (sending nothing) for an id the engine
  // holds open nowhere and the journal holds ended.
  std::string venue_for_cancel(const std::string& order_id);
  // What the venue half of cancel() learnt: the venue canceled the order, or (`not_open`)
  // it said it holds no open order of an id the engine holds open (this run's order, or
  // an earlier run's row of the journal): `polled` then holds that venue's fills, polled
  // after the answer, so that the order ends as its fills leave it.
  struct CancelAnswer {
    bool not_open = false;
    std::string exchange;
    std::string refusal;  // the venue's answer (its EngineError's text)
    std::optional<PolledFills> polled;
    // When the cancel must have ended (venue_deadline of the venue's request time-out):
    // its local half waits for other threads' bookings until then at the latest.
    std::optional<std::chrono::steady_clock::time_point> until;
  };
  // A cancel whose answer says what it took off the order (or, with `ask_filled`, whose
  // look-up says what the order filled) above what is booked has the venue's fills polled
  // into `polled` too: the order ends once they reach that (finish_cancel). The whole of
  // it (the cancel, then the poll and the look-up side by side) ends within the venue's
  // request time-out from its start (cancel_bound).
  CancelAnswer cancel_at_venue(const std::string& order_id, const std::string& exchange, bool ask_filled = false);
  // The local half: an order its venue canceled ends Canceled ("user requested"); one it
  // said is not open ends with reason "not open at the venue" once its venue's fills are
  // booked (Filled when they complete it). When that poll fell short the order stays as it
  // is (it ends with the next poll of its venue that reads all it lists) and the call
  // throws the venue's refusal with why.
  void finish_cancel(const std::string& order_id, CancelAnswer answer);
  // The venue half of a cancel across connectors: their answers, and the fills of the
  // connectors that said some order the engine holds open is not open there (polled
  // after the cancels, so that those orders end as their fills leave them).
  struct CancelRound {
    VenueCancels venues;
    std::optional<PolledFills> polled;
    // When the round must have ended: the booking of its fills (finish_*) waits for another
    // thread's booking of a venue until then at the latest.
    std::optional<std::chrono::steady_clock::time_point> until;
  };
  // `until`: when the round must have ended (the cancel-all deadline from now by default).
  CancelRound cancel_all_at_venues(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  uint32_t finish_cancel_all(CancelRound round);
  CancelRound cancel_market_at_venues(const std::string& market_id);
  uint64_t finish_cancel_market(const std::string& market_id, CancelRound round);
  std::vector<Order> open_orders() const { return orders_.open_orders(); }
  std::vector<Order> open_orders_for_market(const std::string& market_id) const {
    return orders_.open_orders_for_market(market_id);
  }
  // By id alone: the one order of the id (nothing when several venues hold it).
  std::optional<Order> get_order(const std::string& id) const { return orders_.get(id); }
  std::optional<Order> get_order(const std::string& exchange, const std::string& id) const {
    return orders_.get(exchange, id);
  }
  uint64_t evict_stale_orders(double max_age_secs);
  // What is filled of the order `id` of `exchange` as far as the engine knows: the larger of
  // what its venue stated (FillFloors) and what is booked.
  double filled_of(const std::string& exchange, const std::string& id) const;

  // --- orders whose venue never answered: engine_unanswered.cpp --------------
  // An order sent under a provisional id whose answer never came: of this run (its
  // request went out and got no answer), or of an earlier run (the journal's row under
  // its provisional id, status New). Its venue may hold it under an id no one knows. A
  // venue that looks such orders up (Exchange::looks_up_unanswered) settles it once its
  // answer window has passed (its last request older than its connector's request
  // time-out plus kUnansweredMargin), at the first poll_fills, cancel, cancel_all,
  // cancel_market, kill switch, release, trigger check of the exit it is the child of, or
  // recover_state: found, the order takes the venue's id, state and fills (canceled there
  // when a cancel wanted it); not found, it ends Rejected ("not placed at the venue") and
  // its duplicate fingerprint goes. A cancel before then marks it wanted canceled.
  std::optional<Order> unanswered_order(const std::string& id) const;
  // What the venue half of cancel() by such an id learnt: a venue that looks it up said
  // what became of it (`settled`; with its fills, polled after the answer, when it found it
  // ended there); one that does not was asked to cancel it by its client id (`by_client_id`).
  struct UnansweredAnswer {
    std::optional<UnansweredSettlement> settled;
    std::optional<UnansweredCancel> by_client_id;
    std::optional<PolledFills> polled;
    std::optional<std::chrono::steady_clock::time_point> until;  // as CancelAnswer's
  };
  // The venue half of cancel() by such an id (the caller may release the interpreter lock
  // around it). Throws an order error naming the call that reaches it where its venue
  // finds no order by its client id (cancel_market or cancel_all), and, from a venue that
  // only cancels by client id, the venue's EngineError when it cannot say.
  UnansweredAnswer cancel_unanswered_at_venue(const Order& order);
  // The local half: found and canceled there, it ends Canceled ("user requested") under
  // the venue's id; found ended there, it ends as its venue's fills leave it; never placed
  // (the look-up came after its window), Rejected "not placed at the venue". It throws
  // what left it open: a look-up that could not say, a cancel of the order found that
  // failed, a look-up before its window that found nothing ("ask again in N s": it stays
  // listed, canceled once found). From a venue that cancels by client id: Canceled, reason
  // "user requested" when its venue canceled it, "unanswered" when the venue held no open
  // order of it.
  void finish_unanswered(const std::string& id, UnansweredAnswer answer);
  // For its scope, the submissions of this thread are the child of the contingent order
  // `contingent_id` (a trigger check sends it): a child whose outcome is unknown stays that
  // order's until its venue settles it (found: the exit's child is the order the venue
  // holds; never placed: the exit fires again at its next trigger).
  class ExitChild {
   public:
    explicit ExitChild(const std::string& contingent_id);
    ~ExitChild();
    ExitChild(const ExitChild&) = delete;
    ExitChild& operator=(const ExitChild&) = delete;

   private:
    const std::string* outer_;
  };
  // Settles the exit children of `market_id` whose outcome is unknown and whose window has
  // passed (a look-up each, the venue's fills booked when one ended there), before the
  // market's trigger check.
  void settle_exit_children(const std::string& market_id);
  // The fired exits of `market_id` whose order has ended: filled in full, the exit is
  // spent; ended with part of its size unfilled (a fill-or-kill killed, an immediate
  // order's rest canceled, a rejection), it waits for its trigger again.
  void follow_exit_children(const std::string& market_id);
  // An exit's child whose order ended short waits again as soon as the engine knows: the
  // child is open no more, or its venue said it holds nothing of it open and what it
  // filled (a floor: FillFloors); the exit then waits for the rest of its size.
  void follow_exit_child(const ContingentOrder& c);
  // What the venue of the exit `c`, which refused its order as larger than its position
  // (`refusal`), lists of the position the exit lowers (0 or below: none), read now.
  // Throws `refusal` when the listing cannot be read.
  double venue_exit_room(const ContingentOrder& c, const EngineError& refusal);
  // The exit's child `placed` on `exchange`, whose answer said nothing of it rests: one
  // that filled nothing ends at once, one filled in part has its exit follow it.
  void follow_placed_exit_child(const std::string& exchange, const Placement& placed);

  // --- status ----------------------------------------------------------------
  EngineStatus status() const;
  const std::string& exchange_name() const { return primary_exchange_; }
  uint64_t exchange_count() const { return exchanges_.size(); }
  // Adds or replaces a market slug's exchange contract on the Limitless connector
  // registered as `exchange` ("limitless" when absent).
  void register_limitless_exchange_address(const std::string& slug, const std::string& address_hex,
                                           const std::optional<std::string>& exchange);
  std::vector<std::string> exchange_names() const;

  // --- connectors -------------------------------------------------------------
  // Adds a connector by type name ("paper" or a live venue) and returns its
  // registered name. Refuses an unknown or already registered type.
  std::string add_exchange(const std::string& exchange_type, const AddExchangeArgs& args);
  // The shared runtime of the live connectors, built on first use.
  std::shared_ptr<net::Runtime> exchange_runtime();
  bool has_runtime() const { return runtime_ != nullptr; }
  // Registers a connector built elsewhere (test-only probe venues); one of a live kind starts
  // as add_exchange starts it (its earlier run's orders recalled, its fill history resumed
  // from the store).
  void attach_connector(ExchangeBackend::Kind kind, std::unique_ptr<Exchange> exchange);

  // --- simulated venues -----------------------------------------------------
  uint32_t tick(const std::string& market_id, double mid_price, const std::optional<std::string>& exchange);
  void update_book(const std::string& market_id, std::vector<Level> bids, std::vector<Level> asks, double timestamp,
                   const std::optional<std::string>& exchange);

  // --- books (read by the other engine operations and by tests) -------------
  PositionTracker& positions() { return *positions_; }
  const PositionTracker& positions() const { return *positions_; }
  RiskManager& risk() { return *risk_; }
  OrderManager& orders() { return orders_; }
  bool has_persistence() const { return db_ != nullptr; }

  // --- controls (positions, kill switch, contingent orders, events, netting,
  //     lifecycle, runtime parameters, amendment): engine_controls.cpp --------
  std::vector<Position> positions_list() const { return positions_->positions(); }
  std::vector<Position> positions_for_market(const std::string& market_id) const;
  void update_mark_price(const std::string& market_id, Side side, double mark_price);
  // Replaces the positions of the venue `exchange` (the primary one when absent) by its
  // listing (engine_sync.cpp); returns the number of positions listed. The venue's fills
  // are booked first, and the listing is taken only when no fill of the venue was taken
  // from the moment it was asked for until it is applied (else it is read again), so
  // each fill moves a size once; the listing is read for what it could have counted by
  // the venue's fill times (Timeline). A venue that lists no positions (a simulated one)
  // changes nothing and gives 0. Throws EngineError::Exchange, changing nothing, when the
  // listing cannot be read whole, its fills cannot be read, or fills keep arriving.
  // May be called without the interpreter lock.
  uint64_t sync_positions(const std::optional<std::string>& exchange);
  // Writes the positions as one snapshot, copied together with the journal's watermark
  // under the lock that books fills (lock_books); returns the count.
  uint64_t snapshot_positions();

  void activate_kill_switch(const std::string& reason);
  // The steps of activate_kill_switch before its cancel-all.
  void raise_kill_switch(const std::string& reason);
  // The venue half of the kill switch, once raised (the caller may release the interpreter
  // lock around it): the wait for the orders on their way (await_orders_in_flight), then the
  // cancels of cancel_all_at_venues, the whole within the cancel-all deadline of its start.
  CancelRound kill_switch_at_venues();
  void deactivate_kill_switch();
  void update_daily_pnl(double pnl) { risk_->set_daily_pnl(pnl); }
  void set_daily_baseline(double baseline);
  void reset_daily_pnl();
  void reset_high_water_mark();

  std::string add_stop_loss(const std::string& market_id, Side side, OrderSide order_side, double size,
                            double trigger_price, const std::optional<std::string>& exchange);
  std::string add_take_profit(const std::string& market_id, Side side, OrderSide order_side, double size,
                              double trigger_price, std::optional<double> trigger_pnl,
                              const std::optional<std::string>& exchange);
  std::tuple<std::string, std::string, std::string> submit_bracket(const OrderRequest& request, double stop_trigger,
                                                                   double take_profit_trigger,
                                                                   std::optional<double> take_profit_pnl,
                                                                   const std::optional<std::string>& exchange);
  uint32_t check_contingent_triggers(const std::string& market_id, double current_price);
  // The check of the contingent orders kept under `market_id` (only `venue`'s, when given).
  uint32_t check_triggers_of(const std::string& market_id, double current_price, const std::string* venue);
  bool cancel_contingent(const std::string& id) { return contingent_.cancel(id); }
  std::vector<ContingentOrder> pending_contingent_orders() const { return contingent_.pending(); }

  void register_event(const std::string& event_id, const std::vector<std::string>& market_ids);
  std::unordered_map<std::string, std::vector<std::string>> registered_events() const { return event_markets_; }
  std::optional<std::string> market_event_id(const std::string& market_id) const;
  double event_exposure(const std::string& event_id) const;
  std::vector<Position> event_positions(const std::string& event_id) const;
  void set_netting_pair(const std::string& a, const std::string& b);
  std::vector<std::pair<std::string, std::string>> netting_pairs() const { return netting_pairs_; }
  void set_market_expiry(const std::string& market_id, double expiry_ts);
  std::unordered_map<std::string, double> market_expiries() const { return market_expiries_; }
  bool is_market_expired(const std::string& market_id) const;
  void set_lifecycle_lead_secs(double secs);
  bool has_market_expiries() const { return !market_expiries_.empty(); }
  std::vector<std::string> check_lifecycle();

  std::optional<double> get_param(const std::string& key) const;
  void update_param(const std::string& key, double value);
  void update_params_batch(const std::unordered_map<std::string, double>& params);
  bool remove_param(const std::string& key);
  std::unordered_map<std::string, double> get_all_params() const;

  std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                          std::optional<double> new_size);
  // Test-only: the longest the kill switch waits for the orders on their way (0 restores
  // kill_switch_wait()).
  void set_kill_switch_wait(std::chrono::milliseconds wait);
  // Test-only: every position listing read within `secs` of the moment it was asked for, in
  // place of the venues' clocks (0: as of that moment; Timeline::set_listing_window), and,
  // when given, how long the timeline keeps a line's events in the venue's order.
  void set_listing_window(double secs, std::optional<double> window_secs = std::nullopt) {
    timeline_.set_listing_window(secs);
    if (window_secs) timeline_.set_window(*window_secs);
    listing_band_ = secs;
    if (window_secs) listing_window_ = window_secs;
  }
  // Test-only: how long after its send a look-up that finds no order by its client id
  // ends an order whose answer never came, in place of the connector's request time-out
  // plus kUnansweredMargin (and, for an earlier run's order, kSubmitRetryWaits); nothing
  // restores that.
  void set_unanswered_window(std::optional<std::chrono::milliseconds> window);
  // Test-only: how long an order's end waits for the fills its venue stated
  // (kStatedFillWait when nothing).
  void set_stated_fill_wait(std::optional<std::chrono::milliseconds> wait);
  // Test-only: the first wait before a look-up that could not say is made again (doubling,
  // at most twelve times it), in place of kLookUpRetry; nothing restores that.
  void set_lookup_retry(std::optional<std::chrono::milliseconds> first);
  // How long after a look-up that could not say, the `failed`-th in a row, poll_fills (a
  // trigger check, recover_state) asks again: kLookUpRetry doubled after each, at most
  // kLookUpRetryCap (scaled alike by set_lookup_retry).
  std::chrono::milliseconds lookup_retry_wait(uint32_t failed) const;

  // --- persistence (runs, feed ticks, recovery): engine_persistence.cpp -------
  // The store's run id (absent without a store).
  std::optional<std::string> db_run_id();
  void start_run(const std::string& strategy_name);
  void end_run();
  // Journals the latest value of a running feed; false when there is none to write.
  bool record_tick(const std::string& feed_name, const std::string& market_id);
  // The journal step of record_tick, given the feed's latest values.
  bool store_tick(const std::string& feed_name, const std::string& market_id, double price, double bid, double ask,
                  double volume_24h, const std::string& source, double timestamp);
  std::vector<FeedTickRow> query_ticks(const std::string& feed_name, double start_ts, double end_ts, uint32_t limit);
  uint64_t tick_count(const std::string& feed_name);
  uint64_t purge_old_ticks(double max_age_secs);
  // Rebuilds positions, seen fill ids and recent fills from the latest snapshot
  // and the fills journalled after it; returns the open-position count. When the store's
  // last run ended without its release less than an answer window ago, says first (a WARN
  // per live venue, naming the wait left) that an order it sent may still land.
  uint32_t recover_state();
  // That WARN: per live venue, the wait left of the window (unanswered_quiet_at, as for an
  // earlier run's order) from the last moment the store saw the unreleased run at work.
  void warn_unreleased_run();
  // recover_state's rebuild of the books from the store; returns the open-position count.
  uint32_t restore_books();
  std::vector<std::string> db_open_order_ids();
  // The same orders as the journal last recorded them; status New for an order whose
  // venue never answered (the process ended while its request was on its way), listed
  // under its provisional id.
  std::vector<Order> db_open_orders();

  // --- feeds (control and readers): engine_feeds.cpp --------------------------
  // The feed manager is built by the first start_feed and kept until the engine
  // is dropped; without one the readers answer nothing and the stops do nothing.
  void start_feed(const std::string& name, const std::string& feed_type, const std::string& symbol,
                  const std::string& url, double interval, const std::string& config_json);
  void stop_feed(const std::string& name);
  void stop_feeds();
  void restart_feed(const std::string& name);
  bool is_feed_running(const std::string& name) const;
  std::optional<FeedSnapshot> feed_snapshot(const std::string& name) const;
  std::unordered_map<std::string, FeedSnapshot> all_feed_snapshots() const;
  std::optional<FeedMetrics> feed_metrics(const std::string& name) const;
  std::unordered_map<std::string, FeedMetrics> all_feed_metrics() const;
  std::optional<double> feed_age(const std::string& name) const;
  std::optional<OrderbookSnapshot> orderbook_snapshot(const std::string& name) const;
  std::unordered_map<std::string, OrderbookSnapshot> all_orderbook_snapshots() const;
  const feeds::FeedManager* feed_manager() const { return feed_manager_.get(); }

  // --- arbitrage: scans, smart routing and execution: engine_arb.cpp ---------
  using SnapshotMap = std::unordered_map<std::string, FeedSnapshot>;
  // One entry of scan_arbitrage's map: the feed quoting the market on a venue.
  struct FeedRoute {
    std::string feed_name;
    std::string exchange;
    double fee_rate = 0.0;
  };
  // The registered connector whose name begins the feed name (the longest such
  // name), else the primary exchange name.
  std::string exchange_for_feed(const std::string& feed_name) const;
  // The names of the feeds in `snapshots` that belong to the market, best first:
  // a feed named exactly as the market, then feeds whose name contains the market
  // id, then single-market feeds configured for it (book, slug, ticker, question);
  // ties in name order. An empty market id has no feed.
  std::vector<std::string> feeds_of_market(const SnapshotMap& snapshots, const std::string& market_id) const;
  // The price of an outcome from the first feed of the market: the mid of a
  // usable quote, else the feed's price. Nothing when no feed belongs to it.
  std::optional<double> outcome_price(const SnapshotMap& snapshots, const std::string& market_id) const;
  std::optional<ParityResult> parity_check(const std::string& market_id, double threshold,
                                           const std::optional<std::string>& feed_name) const;
  std::optional<ParityResult> event_parity_check(const std::string& event_id, double threshold) const;
  std::vector<ArbitrageOpportunity> scan_arbitrage(const std::string& market_id,
                                                   const std::vector<FeedRoute>& market_feed_map,
                                                   double max_liquidity) const;
  std::optional<EventArbitrageOpportunity> scan_event_arb(const std::string& event_id, double fee_rate) const;
  std::optional<ParityArbitrageOpportunity> scan_parity_arb(const std::string& market_id,
                                                            const std::string& feed_name, double fee_rate,
                                                            double max_size) const;
  std::optional<LatencyArbOpportunity> scan_latency_arb(const std::string& ref_feed, const std::string& market_feed,
                                                        double sensitivity, double min_age_ms, double min_edge,
                                                        double fee_rate) const;
  std::string submit_order_smart(const OrderRequest& request, const std::optional<std::string>& fallback_exchange);
  std::pair<std::string, std::string> execute_arbitrage(const std::string& market_id, const std::string& buy_exchange,
                                                        const std::string& sell_exchange, double buy_price,
                                                        double sell_price, double size, std::optional<Side> side,
                                                        const std::optional<std::string>& token_id, bool neg_risk);
  std::vector<std::string> execute_event_arb(const std::string& event_id, const std::string& direction, double size,
                                             const std::optional<std::string>& exchange, bool proportional,
                                             const std::optional<std::string>& token_id, bool neg_risk);
  std::pair<std::string, std::string> execute_parity_arb(const std::string& market_id, const std::string& exchange,
                                                         double yes_price, double no_price, double size,
                                                         const std::optional<std::string>& token_id, bool neg_risk);
  // Test-only: publishes a snapshot under a feed name (building the feed manager
  // when there is none), so that readers and scans can be fed exact values.
  void put_feed_snapshot(const std::string& name, const FeedSnapshot& snapshot);

  // The journal of one engine call. Order events and fills journalled while a
  // JournalCall is open on this thread join its batch, which is committed as one
  // transaction when the outermost JournalCall of the call ends (nested ones join
  // it); outside a call they are written at once. Booking fills commits the batch so
  // far with the fills' rows before the books are let go (lock_books). A row the store refuses as such (a
  // constraint, an unstorable value) is logged under its operation label and dropped.
  // While the store itself fails (a full disk, another connection's lock, an I/O
  // error), rows are kept in order and written, ahead of newer ones, as soon as it
  // takes writes again: at the next journal write or fill poll, at a snapshot, and a
  // last time at the release. No position snapshot is written while rows wait, so a
  // snapshot never covers a fill the journal lacks. The failing state is logged at
  // ERROR when it starts and when it ends (with the number of rows written late);
  // rows still unwritten at the release are logged at ERROR with their ids.
  //
  // With a store, an order is journalled before its request leaves (its provisional
  // id, venue, market, sides, size and price: status New), and the row that records its
  // venue's answer names that provisional id. Order rows commit without a disk flush
  // (the row survives a killed process; a power cut may lose the newest of them), and
  // any commit that holds a fill flushes, making every earlier row durable with it.
  // Where the venue's connector signs the order, what names the signed order at its
  // venue follows before the request leaves (SignedKeyRow: a copy of the order's row
  // with that key). A position listing taken is journalled after the fills booked before
  // it (ListingJournalRow), so that a recovery takes it where the live engine did.
  struct SignedKeyRow {
    std::string exchange, order_id, key;
  };
  struct ListingJournalRow {
    std::string exchange;
    double asked_at = 0.0, answered_at = 0.0, taken_at = 0.0;
    std::string positions;  // Timeline::listing_text: the listing, its stamp and the venue's clock
  };
  struct JournalRow {
    const char* op;
    std::variant<Order, Fill, SignedKeyRow, ListingJournalRow> row;
    bool kept = false;  // a write of it failed already: it is written late
    // The id the order was journalled under before its venue answered (on its
    // provisional row, and on the row that records its venue id).
    std::optional<std::string> provisional_id;
  };
  // The number of journal rows waiting for the store.
  size_t unwritten_journal_rows();
  // Test-only: the commits the store has begun, by what each waited for (nothing
  // without a store).
  std::optional<Database::CommitCounts> store_commits();
  // Test-only: the longest a store statement waits for another connection's lock
  // (5000 ms when the store opens).
  void set_store_busy_budget(std::chrono::milliseconds budget);
  // Test-only: the store's lock, as the engine's own calls take it (not owned without a
  // store), for tests that stage a call waiting for it.
  std::unique_lock<std::timed_mutex> hold_store();
  class JournalCall {
   public:
    explicit JournalCall(Engine& engine);
    ~JournalCall();
    JournalCall(const JournalCall&) = delete;
    JournalCall& operator=(const JournalCall&) = delete;

   private:
    friend class Engine;
    Engine* engine_ = nullptr;  // null when nested or without a store
    JournalCall* outer_ = nullptr;
    std::vector<JournalRow> rows_;
  };
  // `provisional_id`: the id the order was journalled under before its venue's id was known
  // (an order found at its venue after its answer was lost), which this row replaces.
  void journal_order(const char* op, const Order& order, const std::optional<std::string>& provisional_id = std::nullopt);
  void journal_fill(const char* op, const Fill& fill);

  // The database guard: runs `action` on the store when there is one; logs and
  // swallows failures.
  void with_db(const char* op, const std::function<void(Database&)>& action);
  template <class F>
  auto query_db(const char* op, F&& action) -> std::optional<decltype(action(std::declval<Database&>()))>;

 private:
  void build_primary(const EngineConfig& c);
  // The registered connectors in the map's order (only the live ones when asked).
  std::vector<std::pair<const std::string*, Exchange*>> connector_list(bool live_only) const;
  // One connector's answer to a call made of every connector at once.
  template <class T>
  struct VenueAnswer {
    const std::string* name = nullptr;
    std::optional<T> value;  // absent when the call failed
    std::string error;       // the failure's text
  };
  // Makes `call` on every connector, all at once (a thread each); `overdue`, when
  // given, runs if some are still busy at `overdue_at`. The answers come in the
  // map's order.
  template <class T>
  std::vector<VenueAnswer<T>> call_every_venue(
      const std::function<T(Exchange&)>& call,
      std::optional<std::chrono::steady_clock::time_point> overdue_at = std::nullopt,
      const std::function<void()>& overdue = nullptr);
  // Asks every connector to cancel all its orders, all at once under one call
  // deadline; `overdue`, when given, runs if some are still busy a moment after the
  // deadline. A venue that finds an order by its client id is also asked for each order
  // of it whose answer never came (sweep_unanswered).
  // `venues`: what the cancel covers (note_known, note_unanswered); `ask_again`: as
  // cancel_at's (the release's).
  std::vector<VenueAnswer<VenueSweep>> cancel_all_concurrently(const VenueCancels& venues,
                                                               const std::function<void()>& overdue, bool ask_again);
  // Asks every connector to cancel the market's orders, all at once (with the market's
  // orders whose answer never came, as cancel_all_concurrently).
  std::vector<VenueAnswer<VenueSweep>> cancel_for_market_concurrently(const std::string& market_id,
                                                                      const VenueCancels& venues);
  // One connector's cancel of every order (of `market`, when given): a venue that cancels
  // by listing cancels the orders of `venues.known_refs` at once, beside its listing
  // (cancel_known_and_listed), the orders whose answer never came sought by client id
  // before the listing; any other venue is asked for those first, then for its own
  // cancel-all (or market cancel), and, with `ask_again`, for the orders known that its
  // answer left unnamed (ask_unnamed).
  VenueSweep cancel_at(Exchange& venue, const std::optional<std::string>& market, const VenueCancels& venues,
                       bool ask_again);
  // After a venue's own cancel-all whose report names the orders it canceled (the
  // release's): this run's orders of `venues.known_refs` on it that the report names
  // nowhere are each asked by their own cancel (Exchange::cancel_orders), and the answers
  // join `report`.
  void ask_unnamed(Exchange& venue, const VenueCancels& venues, CancelAllReport& report) const;
  // What a cancel covers of the open orders (of `market`, when given), known before its
  // venue calls: this run's (venues.known), and with this run's under their venue ids the
  // journal's of earlier runs (venues.known_refs).
  void note_known(VenueCancels& venues, const std::optional<std::string>& market) const;
  // Asks `venue` about each of its orders whose answer never came that the cancel covers
  // (`venues.unanswered`), into `sweep`: a venue that looks them up finds each (and
  // cancels it by its venue id where it rests); one that finds them only by their client
  // id is asked to cancel each (a failure is logged and leaves the order as it is).
  void sweep_unanswered(Exchange& venue, const VenueCancels& venues, VenueSweep& sweep);
  // The orders whose answer never came, of `exchange` (and `market`, when given).
  std::vector<Order> unanswered_on(const std::string& exchange, const std::optional<std::string>& market) const;
  // What a cancel covers of them: those known before its venue calls (`venues.unanswered`,
  // from `venues.asked_at`), each marked wanted canceled with `reason` (the next look-up
  // that finds it open cancels it).
  void note_unanswered(VenueCancels& venues, const std::optional<std::string>& market,
                       const std::string& reason = "cancel_all");
  // Ends what the venues reached of them: what a venue that looks them up said (found:
  // each takes its venue's id, and ends Canceled by `reason` when its cancel went through;
  // those found ended go to venues.ended), those a venue canceled or held no open order
  // of by client id, and every other one known before the calls on a venue whose cancel
  // reached the whole account (or market) once no request for it could still arrive. The
  // others stay listed, wanted canceled. Returns how many ended Canceled by `reason`.
  uint64_t end_reached_unanswered(VenueCancels& venues, const std::string& reason);
  // A submission whose outcome is unknown (`error`, the connector's): it stays open under
  // its provisional id, in memory and in the journal; `cancel_now` (a kill switch stopped
  // waiting for it, or a cancel covered it on its way) marks it wanted canceled and has its
  // venue asked at once.
  void keep_unanswered(Order order, const std::string& error, bool cancel_now);
  // Ends an order whose answer never came, Canceled with `reason` (on `exchange`, when
  // given; journalled under its cancel_label); false when no such order is held. Its
  // duplicate fingerprint's hold goes with it.
  bool end_unanswered(const std::string& id, const std::string& reason, const std::string* exchange);
  // Seconds until no request for the order whose answer never came `id` can still reach
  // its venue (its last request older than its connector's request time-out plus
  // kUnansweredMargin); 0 once none can, or when the engine holds no such order.
  double unanswered_settling(const std::string& id) const;
  // The wall-clock time from which no request for that order can reach its venue (0 when
  // the engine holds no such order).
  double unanswered_quiet(const std::string& id) const;
  // When no request for an order whose answer never came can reach `exchange` any more
  // (wall-clock seconds): `sent` is when its last request left at the latest (this run's:
  // when its submission ended; an earlier run's: its journal time, less the retries'
  // waits it may have had after it).
  double unanswered_quiet_at(const std::string& exchange, double sent, bool earlier_run) const;
  // An order whose answer never came, as the engine holds it: the order (status New,
  // under its provisional id), when its last request left at the latest, whether it is an
  // earlier run's, the reason of a cancel that wants it canceled, the contingent order it
  // is the child of, and whether a look-up of it could not say.
  struct UnansweredEntry {
    Order order;
    double sent = 0.0;
    bool earlier_run = false;
    std::optional<std::string> wanted;
    std::optional<std::string> exit_of;
    bool asked_in_vain = false;  // a look-up of it could not say (logged at warn once)
    // The look-ups in a row that could not say, and when the last of them was answered:
    // poll_fills asks again only after its retry wait (lookup_retry_wait).
    uint32_t failed_asks = 0;
    std::chrono::steady_clock::time_point failed_at{};
    bool taken_said = false;     // found under another order's id (logged at error once)
    bool unusable_said = false;  // found open under an id the engine cannot use (logged at warn once)
    bool switch_said = false;    // not found while the kill switch was up (logged at warn once)
    // A look-up of poll_fills, a trigger check or recover_state is on its way: the others
    // do not ask it again meanwhile (nor wait for it).
    bool asking = false;
  };
  using EndsByVenue = std::unordered_map<std::string, std::vector<OrderEnd>>;
  // Marks the order `id` whose answer never came wanted canceled with `reason` (a reason
  // given earlier stays); returns the reason it is wanted canceled with, nothing when no
  // such order is held.
  std::optional<std::string> want_canceled(const std::string& id, const std::string& reason);
  // Asks `venue` what became of `order` (Exchange::lookup_unanswered), and, with `cancel`
  // (the reason of the cancel that asks), cancels by the venue's id what it finds open,
  // unless that id names another order the engine holds (`taken`). Never throws: a failure
  // is the settlement's `error`.
  UnansweredSettlement ask_unanswered(Exchange& venue, const Order& order, const std::optional<std::string>& cancel);
  // Whether `venue_id` on `exchange` names an order other than the one whose answer never
  // came under `provisional` (the same id when the venue names orders by their client id):
  // this run's order of that id (open or ended), the journal's open one, or, `journalled`,
  // rows of the journal; an order found under it by another call is this one. Caller
  // holds journal_orders_mu_.
  bool held_elsewhere(const std::string& provisional, const std::string& exchange, const std::string& venue_id,
                      bool journalled) const;
  // Whether the journal holds rows of an order `venue_id` of `exchange`.
  bool journal_names(const std::string& exchange, const std::string& venue_id);
  // An order whose venue ended it under an id the engine cannot use (s.ended_unusable()):
  // it ends under its provisional id as the venue says, Filled or Canceled with the
  // venue's reason, with the venue's filled size.
  void end_unusable(const UnansweredEntry& entry, const UnansweredSettlement& s);
  // The exit `exit_id` that waited on its child whose answer never came fired with it:
  // the venue holds it (open) or filled some of it, under `child` (its OCO partner goes).
  void exit_fired_with(const std::string& exit_id, const std::string& child, const std::string& market_id);
  // Looks up (several at once) the orders whose answer never came that `pick` selects,
  // among those of a venue that looks them up whose window has passed, each asked to
  // cancel what it finds open when a cancel wants it; then books what the venues said
  // (apply_settlement). Returns the orders found ended, per venue, to end once its fills
  // are booked.
  EndsByVenue settle_due_unanswered(const std::function<bool(const UnansweredEntry&)>& pick = nullptr);
  // Its two steps: the look-ups due (the order as held, its venue, the reason of a cancel
  // that wants it), then the asks (within kLookUpCallBudget) and what they settle.
  struct DueLookUp {
    Order order;
    Exchange* venue = nullptr;
    std::optional<std::string> cancel;
  };
  std::vector<DueLookUp> due_lookups(const std::function<bool(const UnansweredEntry&)>& pick);
  EndsByVenue settle_lookups(std::vector<DueLookUp> due);
  // Books what a venue said of an order whose answer never came (`reason`: the cancel
  // that asked, else the reason the order was wanted canceled with): found, it takes the
  // venue's id (take_found), ends Canceled when its cancel went through, goes to `ends`
  // when it ended there or that cancel found it not open, and is canceled at once when a
  // cancel wants it and none was asked; never placed, it ends Rejected "not placed at the
  // venue". Nothing certain: it stays listed (wanted canceled with `reason`, when given).
  // True when it ended Canceled here.
  bool apply_settlement(const UnansweredSettlement& s, const std::string* reason, EndsByVenue& ends);
  // The order `entry` found at its venue under `venue_id` (`found`): this run's is
  // re-keyed under that id, an earlier run's joins the journal's open orders; its fills
  // booked meanwhile under that id are its own (take_unheld_fills); its journal row names
  // the provisional id it replaces; a bracket waiting on it follows it.
  void take_found(const UnansweredEntry& entry, const std::string& venue_id, const UnansweredLookup& found);
  // Ends an order found at its venue, Canceled with `reason`, as a cancel of it went through.
  bool end_found(const std::string& venue_id, const std::string& exchange, const std::string& reason);
  // The fill road's step from a fill to its order (its row journalled): this run's order
  // takes it (or keeps it for a submission whose answer is on its way); else an earlier
  // run's order of the journal; else it is kept (bounded) for an order whose answer never
  // came that its venue may name by this id later (take_found, under the same lock).
  void book_order_fill(const Fill& fill);
  // What the fills kept for `venue_id` on `exchange` add up to (found_mu_ held); they
  // are kept no longer.
  double take_unheld_fills(const std::string& exchange, const std::string& venue_id);
  // settle_due_unanswered, then the fills of the venues of the orders found ended are
  // polled and booked, and those orders end (the interpreter lock given up meanwhile).
  void settle_and_book(const std::function<bool(const UnansweredEntry&)>& pick = nullptr);
  // Hands the orders found ended to their venues' lines: each ends once a complete poll of
  // its venue begun after the poll numbered `after` is booked.
  void add_ends(EndsByVenue ends, uint64_t after);
  // The release's last word on the orders whose answer never came still listed: logged at
  // ERROR with their ids (the journal keeps each New for the next engine to settle).
  void report_unsettled_at_release();

  // --- orders their venue ended ----------------------------------------------
  // Books what the polls of `polled` took (process_fill_batches), then ends the orders
  // their venues said ended: those of the polls' reports and `ends` (per connector), which
  // the caller learnt before it began those polls. An end waits until a poll of its venue
  // begun after the end was known, and that read all the venue listed, is booked (with
  // every poll of the venue before it): only then is every fill the venue had made of the
  // order booked, so an order its fills completed is Filled, never ended otherwise. The
  // ends of a connector that `polled` did not poll wait for its next poll.
  uint32_t book_and_end(PolledFills polled, std::unordered_map<std::string, std::vector<OrderEnd>> ends);
  // Ends an order of `exchange` that its venue says ended, Canceled with `reason`, where
  // the engine holds it open (this run's, with its journal row; an earlier run's row of the
  // journal; one whose submission is still on its way ends as its re-key brings it in);
  // true when it ended here.
  bool end_at_venue(const std::string& id, const std::string& reason, const std::string& exchange);
  // Whether the engine holds `id` open on `exchange` under a venue id: this run's order
  // (not New: a submission still on its way, or one whose answer never came), or an
  // earlier run's row of the journal.
  bool holds_open(const std::string& id, const std::string& exchange) const;
  // Whether the journal holds `id` open on `exchange` (an earlier run's row).
  bool journal_holds_open(const std::string& id, const std::string& exchange) const;
  // What holds `id` on `exchange` other than the order an answer is for: "the order it
  // replaces" (`replaced`), "another open order" or "an ended order of the engine" (this
  // run's, the journal's open rows, the store's rows of the venue); nothing when no order
  // does.
  const char* id_holder(const std::string& exchange, const std::string& id, const std::string& replaced);
  // Polls the connectors that a cancel's venues said hold some order no longer open
  // that the engine holds open (round.venues.not_open), into round.polled, and asks those
  // venues what each such order filled (look_up_stated), the look-ups beside the polls.
  void poll_not_open(CancelRound& round);
  // --- what venues stated their orders filled (the one rule: FillFloors) ---------
  // The order `id` of `exchange` as the engine holds it: this run's, else the journal's
  // open row of an earlier run's, else that row as it left them (departed_).
  std::optional<Order> held_order(const std::string& exchange, const std::string& id) const;
  // What the engine has booked of the order `id` of `exchange`: held_order's filled size;
  // 0 for an order it holds none of those ways.
  double booked_of(const std::string& exchange, const std::string& id) const;
  // The venue `exchange` stated that its order `id` filled `filled` in all (`ended`: it
  // holds nothing of it open any more).
  void state_filled(const std::string& exchange, const std::string& id, double filled, bool ended);
  // A cancel's answer says it took `reduced` off the order `id` of `exchange`: what it
  // filled is its size (as the engine holds the order) less that.
  void state_reduced(const std::string& exchange, const std::string& id, double reduced);
  // Asks the venue `exchange` what each of `ids` filled, the orders it said it holds open
  // no more (a cancel's answer) that the engine holds open with less booked than their
  // size, several at once (the caller may release the interpreter lock around it); each
  // answer states a floor (state_filled, ended). A look-up that fails is logged at warn
  // and leaves the order in doubt (FillFloors::doubt): what is sized from it counts all of
  // it not booked as filled until its venue answers. Orders in doubt are asked again
  // whether the engine holds them open or not. Returns the ids left in doubt.
  std::vector<std::string> look_up_stated(const std::string& exchange, const std::vector<std::string>& ids);
  // Asks the venue `exchange` again what each of its orders in doubt filled (look_up_stated).
  void ask_doubted(const std::string& exchange);
  // The floors of `exchange` that what is booked reached, or whose wait passed, go; one
  // whose wait passed short of it is logged, naming the order (it ends with what was
  // booked): at error when a complete poll of the venue begun after the wait read its
  // listing without those fills, at warn when none has read it since (the engine's own
  // wait, not the venue's). Called as each batch of the venue's fills is booked.
  void sweep_floors(const std::string& exchange);
  // The orders of `exchange` (as the engine holds them, this run's) whose venue stated
  // more filled than is booked, with what is stated beyond it, and whether the venue holds
  // nothing of them open any more (nothing else of them can fill). `unmoved`: the part of
  // `size` the book's position does not hold yet: a position listing taken since the venue
  // stated it counts it already (the fills are made before the venue states them: before
  // the listing's cut, Position::counted_to, they are in its size).
  struct Unbooked {
    Order order;
    double size = 0.0;
    bool ended = false;
    double unmoved = 0.0;
    FillFloors::Clock::time_point stated_since;  // the venue's first statement of it
  };
  std::vector<Unbooked> unbooked_fills(const std::string& exchange) const;
  // Ends those orders ("not open at the venue"), after the fills of round.polled.
  void end_not_open(CancelRound& round);
  // Marks Canceled (with `reason`, journalled under its cancel_label) what a cancel
  // covered: the orders a venue named canceled (the journal's open orders of earlier runs
  // among them), and, of a venue that names none (one that cancels all it holds), the open
  // orders known before its venue calls that it did not refuse (not on a failed connector,
  // not left open). A known order its venue did not name stays as it is (logged at warn),
  // unless its submission is still on its way: a covered order on its way is canceled at
  // its venue by its re-key (OrderManager::cancel_covered). Returns how many were marked.
  uint64_t mark_covered(VenueCancels& venues, const std::string& reason);
  // The release's cancel-all: every venue at once under the cancel-all deadline, then
  // the local marking of what the venues covered.
  void cancel_all_on_release();
  // The ids among `ids` (orders of `exchange`) that are open as far as the engine knows:
  // not an order it holds ended (filled, canceled, refused).
  std::vector<std::string> still_open(const std::string& exchange, const std::vector<std::string>& ids) const;
  // Ends Canceled (with `reason`, journalled under `label`, else its cancel_label) an
  // order of an earlier run that the journal holds open (on `exchange`, when given);
  // false when the journal holds no such order.
  bool end_journal_order(const std::string& order_id, const std::string& reason, const std::string* exchange,
                         const char* label = nullptr);
  // The ids in order, comma-separated (for log fields).
  static std::string join_ids(std::vector<std::string> ids);
  // What a cancel of `connector`'s report adds to `venues`.
  static void note_report(VenueCancels& venues, const std::string& connector, const VenueSweep& sweep);
  // Adds to venues.not_open the earlier runs' orders the journal holds open (of `market`,
  // when given) on a connector whose cancel reached its whole account (or market) and
  // named them neither canceled, left open nor not open: that venue holds them open no
  // longer. Called once every report is noted.
  void note_unnamed_journal_orders(VenueCancels& venues, const std::optional<std::string>& market) const;
  // The ids of the engine's open orders on `exchange`.
  std::vector<std::string> open_order_ids_on(const std::string& exchange) const;
  void write_journal(std::vector<JournalRow>& rows) noexcept;
  void write_journal_locked(std::vector<JournalRow>& rows) noexcept;  // db_mu_ held
  // Writes the rows that wait, in order, as far as the store takes them; false when
  // some still wait afterwards. `patient`: the store's full busy wait even while it is
  // failing (otherwise a failing store is asked without waiting).
  bool flush_journal_locked(bool patient = false) noexcept;  // db_mu_ held
  // The store's mutex. A thread that must wait for it gives up the interpreter lock
  // meanwhile (util/interrupt.h Blocking): the holder may be in a store wait that
  // needs the interpreter lock back. The thread running interpreter exit waits no
  // longer than a store statement would (kStoreBusyBudget), then gets StoreError.
  std::unique_lock<std::timed_mutex> lock_store();
  // The database guard's body, with db_mu_ held.
  void with_db_locked(const char* op, const std::function<void(Database&)>& action);
  template <class F>
  auto query_db_locked(const char* op, F&& action) -> std::optional<decltype(action(std::declval<Database&>()))>;
  // The store's lock for a change of the position book that the journal must match
  // (not owned without a store, nor when the exit thread cannot have it). Fills are
  // booked under it, each with its journal row handed to the store before it is
  // released, and a position snapshot copies the book and takes the journal's
  // watermark under it: so the snapshot and its watermark are one cut, which no fill
  // is booked or journalled in the middle of.
  std::unique_lock<std::timed_mutex> lock_books() noexcept;
  // Hands the rows the current call journalled so far to the store (db_mu_ held).
  void write_call_rows_locked() noexcept;
  // A position book and the timeline of its lines: the engine's own, or a replay's of the
  // journal apart from them (what a recovery would restore, for the snapshot of a run that
  // did not recover).
  struct Books {
    PositionTracker& positions;
    Timeline& timeline;
  };
  // Writes a position snapshot under `op` unless journal rows wait for the store: the
  // book's positions `snapshot`, or, for a run that did not recover the earlier state the
  // store held, what a recovery would restore now (journal_state_locked).
  void save_snapshot_locked(const char* op, const std::vector<Position>& snapshot);
  // A new position book, asking the venues as the engine's own does.
  std::unique_ptr<PositionTracker> new_position_book();
  // Reads, as the store opens, whether it holds an earlier run's state, and the listings
  // journalled since its latest snapshot.
  void note_store_at_open();
  // The replay of the journal a recovery makes: the latest snapshot (its positions, its
  // timeline where it reads soundly), then the listings and fills journalled after it, in
  // journal order, into `into`. `own`: the engine's own books, whose replayed fill ids are
  // marked seen and newest fills kept (`recent`), and which a failed read puts back as
  // they stood (the snapshot restored). False where a read failed. db_mu_ held.
  bool replay_journal(const Books& into, bool own, std::deque<Fill>* recent = nullptr,
                      uint64_t* replayed = nullptr);
  // What a recovery would restore now (db_mu_ held): the positions and the timeline text
  // of a replay into books of its own. Nothing where the store could not be read.
  std::optional<std::pair<std::vector<Position>, std::string>> journal_state_locked();
  // Counts a listing journalled (its positions' bytes); past the bound since the last
  // snapshot, writes one (db_mu_ held, every row written).
  void count_journalled_listing(uint64_t bytes);
  JournalCall* open_journal_call();
  // Journals `sent`, an order about to be sent (its provisional row, status New), after
  // the rows this call journalled so far and `before` (an amendment's old order), and
  // hands them to the store at once: the rows are there before the request leaves.
  void journal_sending(const Order& sent, std::optional<Order> before = std::nullopt) noexcept;
  // Journals `order` as `op` after the rows this call journalled so far and hands them to
  // the store at once (not at the call's end).
  void journal_at_once(const char* op, const Order& order) noexcept;
  // Journals `key` as what names the order `order_id` (provisional) of `exchange` at its
  // venue, at once: its connector hands it as it signs the order, before the request
  // leaves (Exchange::keep_signed_keys). An earlier run's row then comes back with it
  // (load_journal_orders) for the venue's look-up.
  void journal_signed_key(const std::string& exchange, const std::string& order_id, const std::string& key) noexcept;
  // The row the fill road journals for an order after a fill: the order as it stands,
  // or Canceled ("amended") while an amendment has canceled it at its venue and has not
  // ended it in the engine yet, so that a process killed meanwhile does not list it open.
  Order fill_row(Order order) const;
  // Re-keys an accepted order (ending its venue call) and journals it: its
  // submitted row, then a row per fill that reached it before the re-key, with
  // the rows this call journalled so far, in one transaction. The re-key runs
  // under the store's lock, so no fill applied after it can reach the journal
  // ahead of these rows.
  // Says what else the re-key found (a cancel that covered the order meanwhile).
  // `sent` is the order's provisional row as journal_sending wrote it (null without a
  // store): the row of the venue id names it, so that the journal lists the order under
  // the venue id only.
  OrderManager::RekeyNote rekey_journalled(const std::string& exchange, const std::string& uuid,
                                           const std::string& venue_id, uint64_t call, const Order* sent);
  // The same for the new order of an amendment, placed by venue call `call`: it goes on
  // from the order `old_id` (OrderManager::replace_amended), whose end is journalled too.
  OrderManager::RekeyNote replace_journalled(const std::string& old_id, const std::string& new_id,
                                             std::optional<double> new_price, double size, uint64_t call,
                                             const Order* sent);
  // The journalled step both share: `move` (given the copies to journal and the note to
  // fill) moves the order to `venue_id`; the rows after it, `amended`'s end when given.
  template <class Move>
  OrderManager::RekeyNote journal_take_over(const std::string& venue_id, const std::string* amended,
                                            const Order* sent, Move&& move);
  // What happened to an order while its submission was on its way is done at its venue
  // too, now that its id is known (`note`): a cancel that covered it, an end it keeps,
  // or a kill switch that stopped waiting for it (`orphaned`).
  void settle_accepted(const std::string& order_id, const std::string& exchange, const OrderManager::RekeyNote& note,
                       bool orphaned);
  // Why an order is canceled as soon as its venue accepted it.
  enum class LateCancel {
    Covered,     // a cancel covered it while its submission was on its way
    Ended,       // it ended (keeping its status) while its submission was on its way
    KillSwitch,  // a kill switch raised meanwhile stopped waiting for it
  };
  // Cancels at its venue an order just accepted that the engine no longer wants. On
  // success a Covered or KillSwitch order is marked Canceled with `reason` (journalled);
  // on failure it stays as it is, the venue's error logged.
  void cancel_accepted(const std::string& order_id, const std::string& exchange, LateCancel why,
                       const std::string& reason);
  // The journal label of a cancel's status reason.
  static const char* cancel_label(const std::string& reason);
  // The live amendment: cancel, the venue's fills booked, then a new order for what is left,
  // which passes the kill switch's gate as it is sent (`checked`: the fingerprint the risk
  // check recorded, forgotten when the gate refuses it).
  std::string amend_live(const Order& stored, const ExchangeBackend& backend, std::optional<double> new_price,
                         std::optional<double> new_size, OrderRequest req, uint64_t checked);
  // Polls one connector's fills and books them (after what earlier polls of it took);
  // `failure`, when given, is told why the poll did not read all the venue listed
  // (Exchange::poll_fills_report).
  uint32_t poll_and_book(const std::string& name, Exchange& exchange, std::optional<std::string>* failure = nullptr);
  // The number of the latest poll begun.
  uint64_t last_poll_begun();
  // Books what the polls of `exchange` numbered up to `mark` took (`order_id`'s fills
  // among them): every fill of the order the venue listed before the poll `mark` began.
  void await_booked_fills(const std::string& exchange, uint64_t mark, const std::string& order_id);
  // A sync's listing, checked against the poll that follows it: taken with that poll's
  // fills when no fill of the venue was taken since `taken` (none the listing may count
  // is left to book after it) and the poll read all the venue listed.
  struct SyncListing {
    uint64_t taken = 0;
    const PositionListing* listing = nullptr;
    ListingClock clock;        // the venue's clock as known right after the answer
    double asked_at = 0.0;     // when it was asked for (wall clock)
    double answered_at = 0.0;  // when its answer came (wall clock)
    bool attached = false;     // set by take_fills
  };
  // One poll of `exchange`'s fills, the only one of that connector in progress (another
  // waits its turn): what it took joins the connector's fill line, behind what earlier
  // polls took, with the orders the venue said ended. Returns the poll's number;
  // `failure`, when given, is told why the poll fell short. With `listing`, the sync's
  // listing rides with the poll's fills when it may (SyncListing).
  uint64_t take_fills(const std::string& name, Exchange& exchange, std::optional<std::string>* failure = nullptr,
                      SyncListing* listing = nullptr);
  // Books, in the order taken, what the polls of `exchange` numbered up to `upto` took,
  // under the venue's booking (which this thread may hold already); then ends the orders
  // whose ends a complete poll booked has settled. Returns the number of new fills booked.
  uint32_t book_line(const std::string& exchange, uint64_t upto);
  // The venue's booking: one thread at a time books its fills (the holder may take it
  // again). Taking it waits, giving up the interpreter lock; with `bounded`, until the
  // thread's call deadline (net::CallDeadline) at the latest: false when it passed first.
  bool enter_booking(const std::string& exchange, bool bounded = false);
  void leave_booking(const std::string& exchange);
  // Waits until `pending()` (called under transit_mu_) is false, giving up the
  // interpreter lock meanwhile; a signal or interpreter exit ends the wait
  // (interrupt::Interrupted). Returns with transit_mu_ given up: what it waited for may
  // be pending again by then. With `bounded` the wait ends at the thread's call deadline
  // (net::CallDeadline), if one is in force: false when it ended so.
  bool await_transit(const std::function<bool()>& pending, bool bounded = false);
  // Waits (await_transit) until `busy()` is false, then runs `claim()`, both under
  // transit_mu_; false, claiming nothing, when a bounded wait reached the call's deadline. A
  // call under a deadline (a cancel's, a cancel-all's) waits no longer than that for another
  // thread's poll or booking of a venue, which may wait on a venue that hangs.
  bool claim_transit(const std::function<bool()>& busy, const std::function<void()>& claim, bool bounded = false);
  // The sync's steps (engine_sync.cpp). Polls `exchange`'s fills and books them; returns
  // how many fills of the venue were taken meanwhile (by this poll or another thread's);
  // `short_by` is told why the poll fell short, if it did. With `listing`, as take_fills.
  size_t poll_for_sync(const std::string& name, Exchange& exchange, std::optional<std::string>& short_by,
                       SyncListing* listing = nullptr);
  // Refuses a venue's listing holding a position beyond the plausible bounds (or short
  // where the account cannot be): logged at error, thrown as EngineError::Exchange.
  void check_listing(const std::string& exchange, const std::vector<Position>& listed) const;
  // Replaces the venue's positions by `listed`, its whole listing, checked (no position: the
  // account holds nothing there), with its stamps and the venue's clock as known when it
  // answered, asked for at `asked_at` and answered at `answered_at`: read for what it could
  // have counted (Timeline).
  void apply_listing(const std::string& exchange, const PositionListing& listed, const ListingClock& clock,
                     double asked_at, double answered_at);
  // apply_listing's reading of the listing, taken at `taken_at` (the engine time), without
  // the journal or the lock (a recovery takes a journalled listing so, under its lock).
  // `into`: the books it goes into (the engine's own without them; others say nothing).
  void take_listing(const std::string& exchange, const PositionListing& listed, const ListingClock& clock,
                    double asked_at, double answered_at, double taken_at, const Books* into = nullptr);
  // Books fills into the positions: on a venue that lists its positions, line by line at
  // the venue's time of each among its fills and listings (Timeline), the fills of one
  // line together. `at_time`: the engine time of the booking (the clock's without it; a
  // recovery gives the time the fills were received). `into`: as take_listing.
  void book_positions(const std::vector<Fill>& fills, std::optional<double> at_time = std::nullopt,
                      const Books* into = nullptr);
  // The entry of exchanges_ named `exchange`, or null.
  const ExchangeBackend* venue_entry(const std::string& exchange) const;
  // The book's positions of a line (Timeline::Line).
  std::vector<Position> line_positions(const Timeline::Line& line) const;
  // The fills taken from `exchange` so far (FillLine::taken).
  uint64_t fills_taken(const std::string& exchange);
  // Brings what follows the order `order_id` up to date with it: the bracket it enters
  // (its legs fire once it filled something, are canceled with it when it ends with
  // nothing filled, and sell at most what it filled) and the exit it was sent for
  // (follow_exit_child). Called wherever an order fills or ends.
  void follow_order(const std::string& order_id);
  // A bracket leg fired while its entry `entry_id` was open: the entry's unfilled rest
  // is canceled at its venue (a failure is logged; the leg fires all the same).
  void cancel_entry_rest(const std::string& exchange, const std::string& entry_id);
  // What a stop-loss or take-profit made now on `exchange` trades and whether it is an
  // exit: one made while the venue holds a position on the side its order side reduces
  // is that position's exit and trades its token (engine_controls.cpp).
  ContingentManager::ChildTerms contingent_terms(const std::string& exchange, const std::string& market_id, Side side,
                                                 OrderSide order_side) const;
  // What the position an exit closes holds for it, beside the engine's orders already
  // closing it (ExitRoom, engine_controls.cpp); `unread`: what orders the exit canceled
  // may have filled unbooked. The one place an exit's size is read from the books.
  struct ExitRoom {
    double position = 0.0;  // the position's signed size
    double held = 0.0;      // what it holds in the direction the exit closes it
    double closing = 0.0;   // what the engine's open orders closing it (and `unread`) may still close
    double free = 0.0;      // held less closing
    std::vector<std::string> resting;  // the closing orders that rest (GTC, GTD, Day limit orders)
  };
  ExitRoom exit_room(const ContingentOrder& c, double unread) const;
  // Cancels the resting orders closing an exit's position (`resting`) through the
  // engine's cancel path and books what their venue filled of them; returns what they
  // may have filled that could not be read.
  double cancel_closing_orders(const ContingentOrder& c, const std::vector<std::string>& resting);
  // A claimed contingent order whose child failed with `e`: it waits again, or, an
  // order of its own size whose child's outcome is unknown, ends triggered naming its child
  // (`child`: the provisional id the child was recorded under, when it was).
  void contingent_child_failed(const ContingentOrder& c, const Error& e, const std::optional<std::string>& child);
  // The closing orders' turn (ContingentManager::CloseTurn) an order of `exchange` trading
  // `market_id` (`token_id`) on `side` the `order_side` way is recorded under. Where the
  // venue nets the outcomes, a No bought and a Yes sold go one way (down), a Yes bought
  // and a No sold the other.
  ContingentManager::CloseKey close_key(const std::string& exchange, const std::string& market_id,
                                        const std::optional<std::string>& token_id, Side side,
                                        OrderSide order_side) const;
  // The same for a connector found already (`backend`, registered as `exchange`).
  static ContingentManager::CloseKey close_key(const std::string& exchange, const ExchangeBackend& backend,
                                               const std::string& market_id,
                                               const std::optional<std::string>& token_id, Side side,
                                               OrderSide order_side);
  // Whether the order `o` trades the position of `exchange`, `market_id` (`token_id`) and
  // `side` the `order_side` way (what close_key gives them is the same), `o` being an order
  // of that market.
  bool trades_way(const Order& o, const std::string& exchange, const std::optional<std::string>& token_id, Side side,
                  OrderSide order_side) const;
  // The engine's open orders that trade that position that way (trades_way; those of the
  // token's market too): what they may still trade, and those of them that rest (GTC, GTD,
  // Day limit orders). `except`: an order of the venue left out (one an amendment
  // replaces). The one place the orders ahead of an exit or a closing order are counted.
  struct SameWay {
    double size = 0.0;    // what their rests at the venue may still trade
    double stated = 0.0;  // what the venue stated they traded beyond what the book's position holds
    std::vector<std::string> resting;
  };
  SameWay open_same_way(const std::string& exchange, const std::string& market_id,
                        const std::optional<std::string>& token_id, Side side, OrderSide order_side,
                        const std::string* except = nullptr) const;
  // Whether the connector registered as `exchange` nets the outcomes (Exchange::nets_outcomes).
  bool nets_outcomes(const std::string& exchange) const;
  // A trigger check's send of a contingent order's child (submit_request): the closing
  // orders' turn its exit holds (null for an order of its own size), under which the child
  // is recorded and which ends once the child's venue call is over; and the provisional id
  // the child was recorded under, once it was.
  struct ChildSend {
    ContingentManager::CloseTurn* turn = nullptr;
    std::optional<std::string> provisional_id;
    // Runs with the provisional id when the order's outcome is unknown, before it is kept
    // listed under that id (and before a cancel that wants it asks its venue).
    std::function<void(const std::string&)> on_unknown;
  };
  std::string submit_request(const OrderRequest& request, const std::string& exchange, ChildSend* child,
                             Placement* placement = nullptr);
  void sync_simulated_expiries(SimulatedExchange& sim);
  // Ends in the engine the orders of the simulated venue `venue` that it ended itself.
  void end_simulated_expiries(const char* venue, const std::vector<std::string>& expired);
  void resume_simulated_numbering();
  void resume_numbering_of(SimulatedExchange& sim);
  // True when the fill id was not seen before (it is now); the caller holds seen_mu_.
  bool mark_seen(const std::string& fill_id);
  // Applies the bound of the seen-id record (caller holds seen_mu_).
  void trim_seen();
  // The fill road's checks before a fill changes anything. Drops (in place) the fills
  // the store has journalled already, under their id or the one an earlier version of
  // their connector gave them (Fill::former_id, for a fill of the same order): a venue listing them again after a
  // restart (a simulated venue's fills are numbered past the journal's and are looked up
  // only with `simulated_too`). `store_locked`: the caller holds db_mu_.
  void drop_journalled(std::vector<Fill>& fills, bool simulated_too, bool store_locked);
  // A fill's values must be finite, its size and price above 0, its price within its
  // venue's range, its notional, size and fee within the plausible bounds, and its
  // price no worse than its known limit order's limit (one tick of tolerance; not on
  // an amended order); a fill that would take its order beyond the order's size is cut
  // to what the order has left. False (counted, and logged at warn while `lines` has
  // room) when it is refused. `venue`: as for book_position.
  bool admit_fill(Fill& fill, log::LineBudget& lines, const ExchangeBackend* venue);
  // A settlement (Fill::settlement) closes what the book holds of the outcome it settles,
  // never more: its size becomes the venue's count or what the book's line holds of that
  // outcome, the smaller (the rest, on either side, is the next listing's change). Where
  // the line holds none of it, it is kept whole only where a listing taken already counted
  // it (the line's cut at or after its time: the timeline places it before that listing,
  // where the line held what it closed); else it is dropped (a market the engine never
  // held: nothing to realize, and no position is invented). Each dropped one is logged.
  void size_settlements(std::vector<Fill>& settlements);
  // What the positions of a fill's line have realized.
  double line_realized(const Fill& fill) const;
  // The terms of the order a fill belongs to (this run's orders and the open orders of
  // the journal), when the engine knows the order.
  std::optional<OrderManager::FillTerms> order_terms(const Fill& fill) const;
  // A fill whose venue did not state its outcome and direction (Fill::direction) takes
  // those of its order where the engine knows the order: this run's orders, the journal's
  // open ones, else the store's latest row of it. `store_locked`: the caller holds db_mu_.
  void take_order_directions(std::vector<Fill>& fills, bool store_locked);
  // The venue of an order of this run or of the journal's open ones (nothing when several
  // venues hold the id).
  std::optional<std::string> venue_of_order(const std::string& order_id) const;
  // The venues on which this run or the journal holds an order under `order_id`.
  std::vector<std::string> venues_holding(const std::string& order_id) const;
  // The venue of the order a call that takes only its id means: the one venue that holds
  // the id (nothing when none does); of several, the one where its order is still open.
  // Throws ValueError naming the venues when that does not tell them apart.
  std::optional<std::string> venue_by_id(const std::string& order_id) const;
  // The venue of the bracket whose entry is `order_id` (its legs'), if one waits on it.
  std::optional<std::string> bracket_venue(const std::string& order_id) const;
  // The kind of the venue named `exchange`: the registered connector's, else the one
  // its type name gives (a journalled fill may name a venue this engine lacks).
  std::optional<ExchangeBackend::Kind> venue_kind(const std::string& exchange) const;
  // Why a fill's numbers are beyond the plausible bounds (kMaxFillNotional, kMaxSize,
  // kMaxPredictionFillSize, the fee's bound), or null; numbers that are not finite
  // are left to the other checks.
  const char* beyond_bounds(const Fill& fill) const;
  // The same for a position (of a snapshot or a venue's listing), whose numbers must
  // also be finite and whose P&L is bounded like a notional.
  const char* beyond_bounds(const Position& position) const;
  // Adds a fill to an order the journal shows open from an earlier run; returns the
  // order as it now stands (to journal), nothing for an order that is not one of them.
  std::optional<Order> record_journal_order_fill(const Fill& fill);
  // Reads the open orders of the journal (construction with a store).
  void load_journal_orders();
  // Tells a live connector where its fill history resumes, from what the store knows.
  void resume_fill_history(const std::string& name, Exchange& exchange);
  // Hands a live connector the orders of its venue that the store holds open.
  void recall_journal_orders(const std::string& name, Exchange& exchange);
  // Has a live connector's signed-order keys journalled (journal_signed_key), with a store.
  void journal_signed_keys_of(const std::string& name, Exchange& exchange);
  // An arbitrage leg as placed, and what its venue decided of it: whether it ended there
  // (nothing of it rests: filled whole, killed, or its rest canceled as it was taken), and
  // what it filled when the venue says.
  struct ArbLeg {
    std::string label;     // "buy leg", "NO leg", "leg 2": how errors name it
    std::string exchange;
    Placement placed;
    bool ended = false;
    std::optional<double> filled;
  };
  // Sends one leg through the submit path and learns what its venue did with it: from its
  // answer (PlacedOrder::ended), else, on a live venue that finds an order by what it was
  // sent under, from one look-up of it (Exchange::lookup_unanswered). A leg neither says
  // ended counts as placed (its venue has not decided it yet, or will not say).
  ArbLeg place_leg(const OrderRequest& request, const std::string& exchange, std::string label);
  // The failure of a leg its venue ended short of its size (killed, or its rest canceled):
  // the order ends in the engine as at its venue (its fills booked first), and the error to
  // raise names what it filled. Nothing for a leg that filled whole or is not ended.
  std::optional<EngineError> leg_failure(const ArbLeg& leg);
  // Cancels a leg already placed. A cancel the venue confirmed before anything filled
  // marks the order Canceled (with `reason`), releases its duplicate fingerprint and
  // journals it. A leg the cancel cannot undo (ended at its venue, filled in part before
  // the cancel took effect, not open there, or a cancel not confirmed) stays as its venue
  // holds it, its fills booked, and comes back as the text naming it and what it filled.
  std::optional<std::string> roll_back_leg(const ArbLeg& leg, const char* reason);
  // The registered connector whose name begins the feed name (the longest), or null.
  const std::string* venue_of_feed(const std::string& feed_name) const;

  std::unique_ptr<RiskManager> risk_;
  OrderManager orders_;
  // What venues stated their orders filled beyond what is booked of them.
  FillFloors floors_;
  std::shared_ptr<PositionTracker> positions_;
  // The venues' fills and position listings in the venues' own time, line by line.
  Timeline timeline_;
  // Declared before the connectors, so that it outlives them.
  std::shared_ptr<net::Runtime> runtime_;
  std::unordered_map<std::string, ExchangeBackend> exchanges_;
  std::string primary_exchange_;
  std::vector<std::pair<std::string, std::string>> netting_pairs_;
  std::unordered_map<std::string, std::vector<std::string>> event_markets_;
  std::unordered_map<std::string, std::string> market_events_;
  std::chrono::steady_clock::time_point start_time_;
  std::once_flag shut_down_;

  mutable std::mutex recent_mu_;
  // The newest fills, a ring: once full, recent_next_ is the oldest, overwritten next.
  std::vector<Fill> recent_fills_;
  size_t recent_next_ = 0;
  std::mutex seen_mu_;
  // The ids of the fills seen, bounded (guarded by seen_mu_).
  SeenFillIds seen_fills_;
  // Fills refused by the fill road's checks (admit_fill), for the log.
  std::atomic<uint64_t> refused_fills_{0};
  // Orders the journal showed open when the store was opened (earlier runs'), by id (two
  // venues' orders may share one: find them by venue and id, journal_order_at): their
  // fills keep the journal's order rows up to date until they are filled. Orders whose
  // venue never answered (listed under a provisional id) are not among them.
  mutable std::mutex journal_orders_mu_;
  using JournalOrders = std::unordered_multimap<std::string, Order>;
  JournalOrders journal_orders_;
  // Set (under journal_orders_mu_) once an order is first put there: until then a look-up
  // finds nothing without the lock.
  std::atomic<bool> journal_orders_used_{false};
  // The journal's open order `id` of `exchange` (with a null `exchange`: the one order of
  // the id, none when several venues hold it); end() when there is none. Caller holds
  // journal_orders_mu_.
  JournalOrders::iterator journal_order_at(const std::string& id, const std::string* exchange);
  JournalOrders::const_iterator journal_order_at(const std::string& id, const std::string* exchange) const;
  // Holds `order` as the journal's open order of its venue and id, in place of the one held
  // there. Caller holds journal_orders_mu_.
  void put_journal_order(Order order);
  // The journal's orders of earlier runs that have left journal_orders_ (filled, or ended
  // at their venue), by OrderManager::key, with the fills booked for them since: what the
  // engine booked of them, against which what their venue states they filled counts
  // (held_order). The newest kDepartedKept are kept (under journal_orders_mu_).
  static constexpr std::size_t kDepartedKept = 10000;
  std::unordered_map<std::string, Order> departed_;
  std::deque<std::string> departed_order_;
  // Keeps `order` among departed_ as it leaves journal_orders_. Caller holds journal_orders_mu_.
  void keep_departed(Order order);
  // Counts `f` against departed_'s order of its venue and id, if any. Caller holds
  // journal_orders_mu_.
  void count_departed_fill(const Fill& f);
  // The orders whose venue never answered, by provisional id (under journal_orders_mu_):
  // the journal's of earlier runs, and this run's submissions whose outcome is unknown
  // (those are in orders_ too, open, status New). No venue knows the id as an order id.
  std::unordered_map<std::string, UnansweredEntry> unanswered_;
  // Fills booked under an order id the engine held no order of (OrderManager::key -> the
  // sizes' sum), the newest kept, under found_mu_: an order whose answer never came that
  // its venue names by that id later takes them as its own.
  std::mutex found_mu_;
  struct UnheldFills {
    double size = 0.0;
    uint64_t seq = 0;  // which entry of its key the order queue names
  };
  std::unordered_map<std::string, UnheldFills> unheld_fills_;
  std::deque<std::pair<std::string, uint64_t>> unheld_order_;
  uint64_t unheld_seq_ = 0;
  // Test-only (set_unanswered_window): the window in milliseconds, or -1.
  std::atomic<int64_t> unanswered_window_ms_{-1};
  // Test-only (set_lookup_retry): the first retry wait in milliseconds, or -1.
  std::atomic<int64_t> lookup_retry_ms_{-1};
  // The venue ids the orders whose answer never came were found under this run, by
  // provisional id (under journal_orders_mu_; the newest kFoundKept kept): a look-up of
  // another call that meets the id again finds that order, not another one.
  std::unordered_map<std::string, std::string> found_as_;
  std::deque<std::string> found_order_;
  // The orders an amendment in progress has canceled at their venue (under
  // journal_orders_mu_): the amendment ends them (a poll that learns of the cancel leaves
  // them open), and their journal rows say Canceled from the cancel on.
  std::unordered_set<std::string> amend_canceled_;
  // The orders an amendment is under way for (OrderManager::key), under amending_mu_: one
  // amendment of an order at a time.
  std::mutex amending_mu_;
  std::unordered_set<std::string> amending_;

  std::timed_mutex db_mu_;
  bool db_poisoned_ = false;
  std::unique_ptr<Database> db_;
  // A store was asked for (a non-empty db_path), whether or not it opened.
  bool store_wanted_ = false;
  // The wall-clock time of the engine's start (seconds since the Unix epoch).
  double started_at_ = 0.0;
  // Journal rows the store has not taken yet, in order; the failing state and the
  // rows written late since it began (all under db_mu_).
  std::deque<JournalRow> unwritten_;
  std::atomic<bool> has_unwritten_{false};
  bool store_failing_ = false;
  uint64_t written_late_ = 0;
  // Whether the store held an earlier run's state when this engine opened it (positions, or
  // fills or listings after its latest snapshot), and whether recover_state brought it back
  // (under db_mu_): until it does, a snapshot carries that state forward (save_snapshot_locked),
  // said once (carried_earlier_said_).
  bool earlier_state_ = false;
  bool recovered_ = false;
  bool carried_earlier_said_ = false;
  // The listings journalled since the latest snapshot, and their positions' bytes (db_mu_).
  uint64_t listing_rows_since_snapshot_ = 0;
  uint64_t listing_bytes_since_snapshot_ = 0;
  // Test-only timeline settings (set_listing_window), for the timelines of replays too.
  std::optional<double> listing_band_;
  std::optional<double> listing_window_;

  mutable std::mutex baseline_mu_;
  double daily_baseline_ = 0.0;

  // The submit gate: the orders past it and not booked yet (their thread, whether a
  // kill switch gave up waiting for them), and the next ticket.
  struct InFlight {
    uint64_t ticket;
    std::thread::id thread;
    bool orphaned = false;
  };
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  WaiterCount gate_waiters_;  // a kill switch waiting on gate_cv_ (under gate_mu_)
  std::vector<InFlight> in_flight_;
  uint64_t next_ticket_ = 1;
  std::atomic<int64_t> kill_switch_wait_ms_{0};  // 0: kKillSwitchWait

  // Fills on their way, per live connector (its fill line, under transit_mu_): one poll of
  // its fills at a time; the batches its polls took and nobody has booked yet, in the
  // order taken (the venue's order); the thread booking them (the venue's booking); the
  // orders the venue said ended, each waiting for a complete poll begun after the end was
  // known. A line's batches are booked only in their order, by whichever thread books the
  // venue's fills first, so that no poll books a later fill of the venue before an earlier
  // one, whatever thread took it.
  struct FillBatch {
    uint64_t poll = 0;
    std::chrono::steady_clock::time_point began;  // when the poll was begun
    std::vector<Fill> fills;
    bool complete = true;  // the poll read all the venue listed
    // A sync's listing, applied right after these fills are booked (SyncListing).
    std::optional<PositionListing> listing;
    ListingClock listing_clock;
    double listing_asked = 0.0;
    double listing_answered = 0.0;
  };
  struct PendingEnd {
    OrderEnd end;
    uint64_t after = 0;  // ends once a complete poll numbered above it is booked
  };
  struct FillLine {
    bool polling = false;
    std::deque<FillBatch> waiting;
    std::thread::id booker;  // the thread booking (none: nobody)
    uint32_t booking_depth = 0;
    uint64_t taken = 0;      // fills taken in all
    uint64_t settled = 0;    // the latest complete poll booked (every earlier one is booked)
    // When the latest complete poll booked was begun (none yet: nothing).
    std::optional<std::chrono::steady_clock::time_point> settled_from;
    std::chrono::steady_clock::time_point polled_at{};  // when the latest poll of it began
    std::vector<PendingEnd> ends;
  };
  std::mutex transit_mu_;
  std::condition_variable transit_cv_;
  uint64_t last_poll_ = 0;
  std::unordered_map<std::string, FillLine> lines_;

  // --- controls state ---
  double netted_notional(double notional) const;
  // What the risk check of `req` on `exchange` reads of the positions, as the engine's
  // open orders trading the position the order's way leave it (`except`: an order an
  // amendment replaces, left out), and the amendments of that way may grow them. `exit`:
  // the order is an exit's (OrderExposure::exit), sized with its way's orders counted.
  OrderExposure order_exposure(const OrderRequest& req, const std::string& exchange, const ExchangeBackend& backend,
                               const std::string* except = nullptr, bool exit = false) const;
  ContingentManager contingent_;
  std::unordered_map<std::string, double> market_expiries_;
  double lifecycle_lead_secs_ = 300.0;
  mutable std::shared_mutex params_mu_;
  std::unordered_map<std::string, double> runtime_params_;

  // --- persistence state ---
  // Runs `action` on the store under its mutex for the feed-tick methods: false
  // (and nothing logged) without a store, on a poisoned lock or on a store failure.
  bool with_tick_db(const std::function<void(Database&)>& action);

  // --- feeds state (last: dropped first, after the destructor has stopped the feeds) ---
  std::unique_ptr<feeds::FeedManager> feed_manager_;
};

template <class F>
auto Engine::query_db(const char* op, F&& action) -> std::optional<decltype(action(std::declval<Database&>()))> {
  std::optional<decltype(action(std::declval<Database&>()))> out;
  with_db(op, [&](Database& db) { out = action(db); });
  return out;
}

template <class F>
auto Engine::query_db_locked(const char* op, F&& action)
    -> std::optional<decltype(action(std::declval<Database&>()))> {
  std::optional<decltype(action(std::declval<Database&>()))> out;
  with_db_locked(op, [&](Database& db) { out = action(db); });
  return out;
}

}  // namespace vt
