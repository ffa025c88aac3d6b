#pragma once
// The connector interface every venue implements. Operations report failures by
// throwing EngineError; poll_fills never fails (poll_fills_report says when it fell short).
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "trading/engine_error.h"
#include "trading/types.h"

namespace vt {

// What a cancel-all (or a market's cancel) did at the venue.
struct CancelAllReport {
  uint64_t count = 0;                  // the orders canceled (what cancel_all returns)
  std::vector<std::string> left_open;  // ids whose cancel the venue did not confirm: still open there
  // The ids of the orders canceled: those the venue named canceled, or, where its answer
  // names none, those the connector sent a cancel for and the venue did not refuse. Every
  // live connector says which; absent only for a venue that cancels every order it holds
  // (the simulated ones). An order placed while the cancel ran is among them when it was
  // canceled.
  std::optional<std::vector<std::string>> canceled;
  // The venue's own cancel of every order of the account (cancel_all) or of the market
  // (cancel_for_market) went through and refused none: it reached the orders the
  // connector never learnt the id of too (an order whose answer never came).
  bool whole = false;
  // Orders the call found its venue no longer holds open (filled, canceled or expired
  // there, or never placed): a cancel the venue answered "not open", or an order of the
  // connector's that a complete listing of the account's (or market's) open orders, read
  // by this call, did not list. Not among `canceled` or `left_open`. The engine books the
  // venue's fills first, then ends those still open ("not open at the venue").
  std::vector<std::string> not_open;
};

// An order as a cancel reaches it: its id, and its market ("" when not known).
struct OrderRef {
  std::string id;
  std::string market;
};

// The open orders a venue lists for the account (or for one market), as a cancel reads them.
struct OpenOrderListing {
  std::vector<OrderRef> orders;  // each once, in the listing's order
  // Read to its end: it names every order the venue held open there when it was read. A
  // listing cut short (a page refused or unreadable, a bound) names what it read.
  bool complete = false;
};

// An order the venue ended on its own (canceled, expired, refused after it was placed,
// the rest of an IOC order), as a fill poll learnt it: the engine books the poll's fills,
// then ends the order if it is still open, with `reason` ("canceled at the venue",
// "expired at the venue", ...).
struct OrderEnd {
  std::string order_id;
  std::string reason;
  // What the venue says the order filled in all, when it says (its listing's filled
  // count): the engine ends the order only once it has booked that much of it, or once
  // the wait for its fills has passed (FillFloors).
  std::optional<double> filled = std::nullopt;
};

// A venue's answer to an order: the venue's id of it, and what it says the order filled as
// it was placed, when it says (an immediate order that executed at once).
struct PlacedOrder {
  std::string order_id;
  std::optional<double> filled;
  // The answer says nothing of the order rests at the venue: it executed whole, or the
  // venue ended its rest as it took it (a fill-or-kill order killed, the rest of an
  // immediate-or-cancel order canceled). `filled`, when given, is then all it filled.
  bool ended = false;
  // The price the order went at where its connector priced it as it sent it (a market
  // order priced from the venue's mid): the engine lists the order at it.
  std::optional<double> price;
};

// What a venue's answer to the cancel of one order stated beside canceling it: the size
// the cancel took off the order (what rested of it), when the answer says. What the order
// filled is its size less that.
struct CanceledOrder {
  std::optional<double> reduced;
};

// How a venue reaches an order the engine sent under a provisional id and whose answer
// never came (no venue id known for it): by that id, which the connector sent as the
// order's client id (cancel_unanswered); only by the venue's cancel of the order's whole
// market, or of the whole account (CancelAllReport::whole); or not at all, as the venue
// can no longer hold it (a simulated venue, which a new engine makes afresh).
enum class UnansweredReach : uint8_t { ClientId, Market, Account, Gone };

// What the venue said of an order sought by its client id: it held it open and canceled
// it, or it holds no open order of that client id (never placed, filled or canceled).
enum class UnansweredCancel : uint8_t { Canceled, NotOpen };

// What a venue holds of an order the engine sent under a provisional id whose answer
// never came, sought by what names it before its venue id is known (the client order id
// the connector sent with it, its signed order's hash, its cloid): nothing (`order_id`
// absent: the venue holds no such order, open or ended), or the order under its venue id,
// open or ended there. A connector that finds it open takes it as one of its own from
// then on (its cancels and fill attribution know it under `order_id`, in `market`).
struct UnansweredLookup {
  std::optional<std::string> order_id;  // the venue's id of the order, when it holds one
  bool open = false;                    // it rests at the venue
  double filled = 0.0;                  // what the venue says it filled so far (0 when it does not say)
  std::string reason;                   // found and not open: why it ended ("filled", "canceled at the venue", ...)
};

// What a fill poll took, and whether it read all the venue listed: `failure` says why not
// (a request failed or was refused, an answer could not be read, a bound cut the poll).
// The fills taken are the engine's either way.
struct FillPollReport {
  std::vector<Fill> fills;
  std::optional<std::string> failure;
  // With a failure: the poll fell short only of what the venue says of some orders' ends
  // (look-ups unanswered by the poll's deadline, asked again by the next poll); every fill
  // the venue listed was read.
  bool fills_whole = false;
  // Orders the venue said ended on their own (OrderEnd), learnt by this poll.
  std::vector<OrderEnd> ended;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  // Sends one order; returns the venue's order id.
  virtual std::string submit_order(const OrderRequest& request) = 0;
  // The request as this venue is sent it: its market as the venue writes it
  // (venue_market), its price and size on the venue's steps as the connector rounds them
  // when it builds the order; every other field as it stands. Sending the result sends
  // the same order, so the engine checks, records and lists an order as it goes out. May
  // ask the venue for a market's terms (once, kept, as a submission does); throws the
  // EngineError submit_order would refuse the order with when those terms cannot be read
  // or refuse it (the engine records that refusal as the venue call's, without the call).
  // Default: the request as it stands.
  virtual OrderRequest as_sent(const OrderRequest& request) { return request; }
  // A market id as this venue writes it, so that one market has one key. Default: as it
  // stands.
  virtual std::string venue_market(const std::string& market_id) const { return market_id; }
  // submit_order, telling also what the venue's answer says the order filled. Default:
  // submit_order, nothing said.
  virtual PlacedOrder submit_order_report(const OrderRequest& request) { return {submit_order(request), std::nullopt}; }
  virtual void cancel_order(const std::string& order_id) = 0;
  // cancel_order, telling also what the venue's answer says the cancel took off the
  // order. Default: cancel_order, nothing said.
  virtual CanceledOrder cancel_order_report(const std::string& order_id) {
    cancel_order(order_id);
    return {};
  }
  virtual uint64_t cancel_all() = 0;
  // cancel_all, telling also which orders it left open. Default: cancel_all(), none.
  virtual CancelAllReport cancel_all_report() { return {cancel_all(), {}, std::nullopt}; }
  virtual uint64_t cancel_for_market(const std::string& market_id) = 0;
  // cancel_for_market, telling also which orders it left open. Default: cancel_for_market(), none.
  virtual CancelAllReport cancel_for_market_report(const std::string& market_id) {
    return {cancel_for_market(market_id), {}, std::nullopt};
  }
  // Drains the fills collected since the previous call.
  virtual std::vector<Fill> poll_fills() = 0;
  // poll_fills, telling also whether the poll read all the venue listed. Default: a poll
  // that cannot fail.
  virtual FillPollReport poll_fills_report() { return {poll_fills(), std::nullopt}; }
  virtual const char* name() const = 0;
  // Whether the venue lists the account's positions (fetch_positions). Default: no (a
  // simulated venue, whose account is the engine's own book).
  virtual bool lists_positions() const { return false; }
  // The venue's listing of the account's positions, read whole: an empty one says the
  // account holds nothing there. A listing that cannot be read whole (no answer, a
  // refused or unreadable page, missing credentials) throws EngineError: it never comes
  // back empty. Default: nothing (a venue that lists none).
  virtual std::vector<Position> fetch_positions() { return {}; }
  // fetch_positions with the venue's stamps (PositionListing). Default: an unstamped listing.
  virtual PositionListing fetch_position_listing() { return PositionListing{fetch_positions()}; }
  // The venue's clock and listing lag as known now (ListingClock). Default: unmeasured, no lag.
  virtual ListingClock listing_clock() const { return {}; }
  // Default: cancel, then submit an amended copy; returns the order's id afterwards.
  // The engine calls it on the simulated venues only (their in-place amendment): a live
  // order it amends itself, booking the venue's fills between the cancel and the submit.
  virtual std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                                  std::optional<double> new_size, const OrderRequest& order_request);
  // The checks of the default amend_order on its new values, before anything is sent:
  // throws EngineError::order ("amend_order: invalid new_price ..." / "... new_size ...").
  static void check_amend_values(std::optional<double> new_price, std::optional<double> new_size);
  // Where the venue's fill history resumes: executions from before `mark` (seconds
  // since the epoch) are history, later ones are reported (each venue by its own
  // paging). The engine calls it with what its store knows, before the first poll.
  // Default: nothing (a venue without history).
  virtual void resume_fill_history(double /*mark*/) {}
  // Where the venue's fill history starts when no journal holds what came before
  // `mark` (the store cannot say where it resumes): executions before it are history,
  // and a sweep's re-read of its last window never reaches back past it.
  // Default: as resume_fill_history.
  virtual void start_fill_history(double mark) { resume_fill_history(mark); }
  // The orders of this venue that an engine's store holds open from an earlier run, so
  // that a venue which attributes fills by its own record of the orders it placed
  // knows them too. Default: nothing.
  virtual void recall_orders(const std::vector<Order>& /*orders*/) {}
  // The orders of this venue whose answer never came that an engine's store holds from an
  // earlier run (listed New under their provisional ids, which the venue does not know), so
  // that a venue whose cancel of every order reaches only the markets the connector names
  // (Limitless) names theirs too. Default: nothing.
  virtual void recall_unanswered(const std::vector<Order>& /*orders*/) {}
  // Whether an account of this venue can be short `market_id`: a sell past what is held
  // opens a short position there (negative size), which a buy covers. Default: no (a
  // sell past what is held opens nothing).
  virtual bool shorts_allowed(const std::string& /*market_id*/) const { return false; }
  // Whether this venue keeps one position per market across its Yes and No outcomes (Yes
  // counted up, No down): a No bought while Yes is held closes Yes first, and a Yes
  // bought while No is held closes No. Default: no (each outcome a position of its own).
  virtual bool nets_outcomes() const { return false; }
  // The increment in which this venue counts what the account holds of `market_id`: every
  // fill and listing of it moves or states it by whole increments (Polymarket's token
  // units, 0.000001 share; Kalshi's hundredths of a contract; a Hyperliquid perpetual's
  // size decimals, a spot token's balance decimals; ...), where the connector knows it
  // without asking the venue (from what it read before, or the venue's fixed rules). The
  // engine keeps each position of the market on it (position_math::on_step). Nothing where
  // it knows none (default).
  virtual std::optional<double> size_increment(const std::string& /*market_id*/) const { return std::nullopt; }
  // The longest one request of this connector can be on its way before its answer or its
  // time-out ends it. Default: 30 s.
  virtual std::chrono::milliseconds request_timeout() const { return std::chrono::milliseconds(30000); }
  // How this venue reaches an order whose answer never came. Default: Gone.
  virtual UnansweredReach unanswered_reach() const { return UnansweredReach::Gone; }
  // Cancels the order the engine sent with `order.id` as its client id (a venue whose
  // reach is ClientId; `order` as the engine recorded it: market, sides, size, price).
  // Throws EngineError when the venue cannot be asked or its answer says nothing
  // certain. Default: an order error (this venue finds no order by its client id).
  virtual UnansweredCancel cancel_unanswered(const Order& order);
  // Whether this venue finds an order whose answer never came by what named it when it
  // was sent (lookup_unanswered). Default: no.
  virtual bool looks_up_unanswered() const { return false; }
  // Asks the venue for the order the engine sent as `order` (its provisional id, market,
  // sides, size, price as the engine recorded them). Throws EngineError when the venue
  // cannot be asked or its answer says nothing certain (the order stays unknown).
  // Default: an order error (this venue finds no order by what named it).
  virtual UnansweredLookup lookup_unanswered(const Order& order);
  // What the venue says its order `order` (placed, under its venue id `order.id`; its
  // market, sides and size as the engine recorded them) has filled in all: one look-up of
  // the order. Nothing when this venue has no such look-up (default) or holds no order of
  // the id. Throws EngineError when the venue cannot be asked or its answer says nothing
  // certain.
  virtual std::optional<double> lookup_filled(const Order& /*order*/) { return std::nullopt; }
  // A connector that signs each order itself finds one by what it signed (its hash, its
  // salt and signature), which only it knows, and only once it has signed the order. It
  // hands that key to `keeper` (client id, key) as it signs the order, before the request
  // leaves, every time it signs it; the engine journals it with the order's row, and hands
  // an earlier run's row back as `order.signed_key` to lookup_unanswered, which finds it
  // so when its own records do not name it. A key names a public order: nothing secret is
  // in it. Set before the first order; without a keeper, nothing is handed.
  using SignedKeyKeeper = std::function<void(const std::string& client_id, const std::string& key)>;
  void keep_signed_keys(SignedKeyKeeper keeper) { signed_key_keeper_ = std::move(keeper); }

  // --- a venue whose cancel of every order is a listing and a cancel of each ----------
  // Whether this venue cancels every order of the account (or of a market) by listing its
  // open orders and canceling each by its id: the cancels across connectors then run
  // cancel_known_and_listed (below) with the orders the engine knows, in place of
  // cancel_all_report / cancel_for_market_report. Default: no.
  virtual bool cancels_by_listing() const { return false; }
  // The orders the venue lists open for the account (for `market`, when given: only the
  // rows naming that market, whatever the venue's answer holds); a listing that fails
  // part way gives what it read, not complete. Nothing when this venue is not asked for
  // such a listing (a market it lists no orders of). Default: nothing.
  virtual std::optional<OpenOrderListing> list_open_orders(const std::optional<std::string>& market);
  // Cancels each of `orders` by its id (several at once), each sorted by its own answer:
  // canceled, not open (the venue said it holds no open order of it: never only because
  // a listing omits it), or left open (refused, failed, unanswered). `whole` stays false.
  // Default: an exchange EngineError (this venue has no such cancel).
  virtual CancelAllReport cancel_orders(const std::vector<OrderRef>& orders);
  // The orders this connector holds open by its own records (in `market`, when given).
  // Default: none.
  virtual std::vector<OrderRef> open_order_refs(const std::optional<std::string>& market);
  // Whether such a cancel fails, rather than reading "nothing open", when it knows no
  // order and the listing named none because it could not be read (list_open_orders
  // threw): the cancel then throws the listing's error. Default: no (nothing canceled,
  // not whole).
  virtual bool blind_cancel_fails() const { return false; }
  // Where this connector logs. Default: "_vantrel::exchanges".
  virtual const char* log_target() const { return "_vantrel::exchanges"; }

 protected:
  // Hands the keeper the key of the order sent under `client_id` (keep_signed_keys).
  void signed_key(const std::string& client_id, const std::string& key) const {
    if (signed_key_keeper_) signed_key_keeper_(client_id, key);
  }

 private:
  SignedKeyKeeper signed_key_keeper_;
};

// The cancel of every order of the account (of `market`, when given) at a venue that
// cancels by listing: the orders of `known` and those the connector holds open
// (open_order_refs), each once, are canceled at once; beside them `before_listing` runs
// (when given), then the venue's listing is read and the orders it names that are not
// among those are canceled. A slow, failing or endless listing delays none of the known
// orders. The report sums both: `whole` when the listing was complete and no cancel
// failed; an order's end comes only from its own cancel's answer. Logs the counts at info
// ("<venue>: canceled all orders" / "<venue>: canceled orders for market"). Throws only
// the listing's error, when nothing was known and the venue's blind cancel fails.
CancelAllReport cancel_known_and_listed(Exchange& venue, const std::vector<OrderRef>& known,
                                        const std::optional<std::string>& market,
                                        const std::function<void()>& before_listing = nullptr);

// The simulated venues report orders they cancel on their own (time-in-force expiry)
// so the engine's copy of the order follows.
class SimulatedExchange : public Exchange {
 public:
  // Ids of orders the venue canceled itself since the previous call ("tif_expired").
  virtual std::vector<std::string> take_expired() = 0;
  // Continues numbering after ids already used by an earlier run on the same store.
  virtual void resume_numbering(uint64_t next_order_number, uint64_t next_fill_number) = 0;
  virtual const char* order_prefix() const = 0;
  virtual const char* fill_prefix() const = 0;
  // Drops the venue's records of orders that are no longer open.
  virtual void drop_finished() = 0;
};

}  // namespace vt
