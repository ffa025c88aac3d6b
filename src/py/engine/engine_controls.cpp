// Python face of the engine's controls: positions, kill switch, contingent orders,
// events and netting, lifecycle, runtime parameters and amendment.
#include "py/engine/engine_py.h"

namespace vt::py::reg {

namespace {

using H = EngineHolder;

// Returned by value, so a caller holds its own list: fills booked later do not change it, and
// editing it does not touch the engine. A fresh call is needed to see new sizes.
std::vector<vt::Position> positions(H& h) { return (*h).positions_list(); }
// The market id is taken by value, as string arguments are throughout these wrappers. Each wrapper
// therefore owns its text, and those that give up the interpreter lock can read it without going
// back to a Python object.
std::vector<vt::Position> positions_for_market(H& h, std::string m) { return (*h).positions_for_market(m); }
void update_mark_price(H& h, std::string m, vt::Side side, double price) { (*h).update_mark_price(m, side, price); }
// An empty optional selects the primary venue. The lambda captures `exchange` by reference, which
// is sound because without_gil runs it to its end and hands back its result before this frame goes
// away. Deferring the work to another thread would leave that reference dangling.
uint64_t sync_positions(H& h, std::optional<std::string> exchange) {
  // The venue's polls and listing, the booking of its fills and the wait for other
  // threads' polls of it run without the interpreter lock (those threads may need it).
  return without_gil([&] { return (*h).sync_positions(exchange); });
}
// The count can be higher than the length of positions(), since flat positions that carry realized
// P&L are written too. With two open positions and one closed at a profit, it returns 3 while
// positions() lists 2. The call keeps the interpreter lock, unlike sync_positions.
uint64_t snapshot_positions(H& h) { return (*h).snapshot_positions(); }

// The three steps depend on their order. The switch goes up first, so that no new order is
// accepted while the earlier ones are waited for; raised after the wait, it would let an order
// submitted in between escape both the refusal and the cancels. The middle step talks to the
// venues and returns what happened as a CancelRound. The last step takes that round by move, with
// the interpreter lock held again, and must run once per round. An exception from the middle step
// skips the last one and leaves the switch up, as nothing here lowers it.
void activate_kill_switch(H& h, std::string reason) {
  (*h).raise_kill_switch(reason);
  // The wait for the orders on their way and the cancel-all's venue calls run without
  // the interpreter lock (those orders' threads may need it to finish).
  vt::Engine::CancelRound round = without_gil([&] { return (*h).kill_switch_at_venues(); });
  (*h).finish_cancel_all(std::move(round));
}
// Only lifts the refusal. Nothing is sent again, so a strategy that wants its quotes back has to
// place them anew.
void deactivate_kill_switch(H& h) { (*h).deactivate_kill_switch(); }
// The limit itself still passes, because the check refuses only above it. With a baseline of 1000
// and a limit of 5, an equity of 950 gives (1000 - 950) / 1000 * 100 = 5.0 and orders go through,
// while 949 gives 5.1 and they are refused. Dividing by the absolute baseline keeps the sign right
// below zero: a baseline of -200 and an equity of -220 give a 10% drawdown.
void update_daily_pnl(H& h, double pnl) { (*h).update_daily_pnl(pnl); }
// The baseline feeds two subtractions: the drawdown check sets it against the equity from
// update_daily_pnl, and status() takes it from the engine's total P&L. The two read differently
// when the baseline is an account level: with a baseline of 1000 and a total P&L of 30, daily_pnl
// shows -970 while an equity of 1030 shows no drawdown.
void set_daily_baseline(H& h, double baseline) { (*h).set_daily_baseline(baseline); }
// Replaces whatever set_daily_baseline stored with the engine's total P&L, so with a total of 130
// daily_pnl reads 130 - 130 = 0 right afterwards. From then on the baseline is on the P&L scale,
// and the value given to update_daily_pnl has to be on that scale as well for the drawdown to mean
// anything.
void reset_daily_pnl(H& h) { (*h).reset_daily_pnl(); }
// Drawdown is measured down from the highest P&L seen. If the mark stands at 500 and the restored
// P&L is 200, the engine sees a fall of 300 until this call brings the mark to 200 and the fall to
// 0. It forgets the real peak too, so calling it in mid-session loosens the limit.
void reset_high_water_mark(H& h) { (*h).reset_high_water_mark(); }

// What add_stop_loss and add_take_profit say of the order they make.
#define EXIT_OR_ORDER \
    "Made while its venue holds a position on the side it reduces (a sell a long, a buy\n" \
    "a short), it is that position's exit: it trades the position's token, at most what\n" \
    "the position holds when it fires less the engine's orders already closing it\n" \
    "(resting ones are canceled first), and is canceled, sending nothing, once the\n" \
    "position is flat or on the other side. Made while nothing is held there, it is an\n" \
    "order of its own size (a breakout entry, or the exit of a position the engine has\n" \
    "not synced), sent as it is when it fires."

// `side` names which token is traded and `os` whether it is bought or sold, so protecting a held
// Yes means side Yes with a sell, not side No. For an exit, `size` is an upper bound: an order
// made for 10 trades 6 if the position holds 6 when it fires and nothing else is closing it.
// Whether it counts as an exit is settled when it is made, so the position should be known to the
// engine before this call.
std::string add_stop_loss(H& h, std::string m, vt::Side side, vt::OrderSide os, double size, double trigger,
                          std::optional<std::string> exchange) {
  // `size` and `trigger` are both double, so swapping them here would still compile. The order has
  // to follow the argument names given at registration.
  return (*h).add_stop_loss(m, side, os, size, trigger, exchange);
}
// Differs from add_stop_loss by the optional `trigger_pnl`. The price trigger stays mandatory even
// when a P&L trigger is given, as only the latter may be None.
std::string add_take_profit(H& h, std::string m, vt::Side side, vt::OrderSide os, double size, double trigger,
                            std::optional<double> trigger_pnl, std::optional<std::string> exchange) {
  // `trigger_pnl` goes before `exchange`, here and in the registered argument list. A Python
  // caller passing arguments by position has to respect that, and a venue name given in sixth
  // place would land on the P&L trigger.
  return (*h).add_take_profit(m, side, os, size, trigger, trigger_pnl, exchange);
}
// The returned ids are in the order entry, stop-loss, take-profit, and callers unpack them by
// position. The legs follow what the entry filled, not what it asked for: an entry for 10 that
// fills 4 and is then canceled leaves legs of 4, and one that ends with nothing filled leaves
// none. The two triggers are adjacent doubles, so a swap would go unnoticed by the compiler and
// turn the stop into the target.
std::tuple<std::string, std::string, std::string> submit_bracket(H& h, Loan<vt::OrderRequest> request,
                                                                 double stop_trigger, double take_profit_trigger,
                                                                 std::optional<double> take_profit_pnl,
                                                                 std::optional<std::string> exchange) {
  // The entry's submission runs without the interpreter lock, as submit_order's does (the
  // loan keeps the request alive and unchanged until the call returns).
  return without_gil(
      [&] { return (*h).submit_bracket(*request, stop_trigger, take_profit_trigger, take_profit_pnl, exchange); });
}
// The caller chooses the price, and it is compared with the triggers of both sides of the id. If
// Yes trades at 0.60 and No at 0.40, passing 0.60 tests the No orders against 0.60 too. A refused
// child order shows up only in the log and not as an exception, and its retry comes from a later
// check, so this call is meant to be repeated as prices arrive rather than made once per trigger.
uint32_t check_contingent_triggers(H& h, std::string m, double price) {
  // The fired orders' submissions, the cancels and polls before an exit and the look-ups
  // of exits' children run without the interpreter lock.
  return without_gil([&] { return (*h).check_contingent_triggers(m, price); });
}
// Takes the id of a contingent order, as returned by add_stop_loss or add_take_profit, not the id
// of an order at a venue. The engine's bool is passed on unchanged, so a caller that needs to know
// the outcome has to look at it.
bool cancel_contingent(H& h, std::string id) { return (*h).cancel_contingent(id); }
// An order whose child was refused is still pending and so still appears here. Being in this list
// does not mean that its trigger has never been reached.
std::vector<vt::ContingentOrder> pending_contingent_orders(H& h) { return (*h).pending_contingent_orders(); }

// Sets up the mapping that market_event_id, event_exposure and event_positions rely on, so it has
// to come before them. It is registered with Access::Exclusive, unlike those lookups.
void register_event(H& h, std::string event_id, std::vector<std::string> market_ids) {
  (*h).register_event(event_id, market_ids);
}
std::unordered_map<std::string, std::vector<std::string>> registered_events(H& h) {
  // The map is returned by value. Adding a market to the dict Python receives registers nothing;
  // that takes register_event.
  return (*h).registered_events();
}
// An empty optional becomes None for a market that belongs to no registered event, so callers have
// to handle None before passing the result to event_exposure.
std::optional<std::string> market_event_id(H& h, std::string m) { return (*h).market_event_id(m); }
// The result is a plain double with no None case, so an exposure of 0 does not by itself tell
// whether the event has positions. event_positions gives the detail behind the number.
double event_exposure(H& h, std::string e) { return (*h).event_exposure(e); }
std::vector<vt::Position> event_positions(H& h, std::string e) { return (*h).event_positions(e); }
// Concerns risk figures only: the positions in both markets stay as they are and no order is sent.
// The pair ties two market ids, not venues, so the same hedge under other ids needs its own call.
void set_netting_pair(H& h, std::string a, std::string b) { (*h).set_netting_pair(a, b); }
std::vector<std::pair<std::string, std::string>> netting_pairs(H& h) { return (*h).netting_pairs(); }
// The value is an absolute time in UNIX seconds, not a duration. It is the point from which
// check_lifecycle counts the lead time back, and a market without it is not looked at by that
// check.
void set_market_expiry(H& h, std::string m, double ts) { (*h).set_market_expiry(m, ts); }
std::unordered_map<std::string, double> market_expiries(H& h) { return (*h).market_expiries(); }
// Compares with the expiry itself and leaves the lead time out. During the lead window
// check_lifecycle may already have canceled a market's orders while this still returns false.
bool is_market_expired(H& h, std::string m) { return (*h).is_market_expired(m); }
// One lead time serves all registered markets. With an expiry of 1700000000 and a lead of 300,
// lifecycle actions become due from 1699999700, five minutes ahead. A larger value pulls orders
// earlier.
void set_lifecycle_lead_secs(H& h, double secs) { (*h).set_lifecycle_lead_secs(secs); }
// Meant to be called repeatedly, since a market is acted on only by a call that falls within its
// lead window. An empty list is the ordinary result when nothing is close to its expiry.
std::vector<std::string> check_lifecycle(H& h) {
  // With no expiry registered there is nothing to cancel, so the empty list is returned without
  // giving up and retaking the interpreter lock. That keeps a frequent call cheap for engines that
  // do not use expiries.
  if (!(*h).has_market_expiries()) return {};
  return without_gil([&] { return (*h).check_lifecycle(); });
}

// None means that the key is not set, which differs from a stored 0.0. Python code should test `is
// None`, because a plain truth test treats both alike.
std::optional<double> get_param(H& h, std::string key) { return (*h).get_param(key); }
// Parameters are doubles throughout: a flag has to be given as 1.0 or 0.0, and whole numbers are
// exact only up to 2^53. Text settings cannot be passed this way.
void update_param(H& h, std::string key, double value) { (*h).update_param(key, value); }
// The map has no defined order, so nothing may depend on which key is applied first. Its keys are
// unique, so two values for one key cannot compete within a batch.
void update_params_batch(H& h, std::unordered_map<std::string, double> params) { (*h).update_params_batch(params); }
bool remove_param(H& h, std::string key) { return (*h).remove_param(key); }
// Hands out a separate map, so changing the dict in Python does not change the engine's
// parameters; use update_param or update_params_batch for that.
std::unordered_map<std::string, double> get_all_params(H& h) { return (*h).get_all_params(); }

// Callers must go on with the returned id, since on a live venue the old one names a canceled
// order. `new_size` counts what has already filled: for an order of 10 with 4 filled, a `new_size`
// of 12 sends a new order for 12 - 4 = 8, and a `new_size` of 4 sends nothing and returns the old
// id. The fills must be booked between the cancel and the new order; otherwise a fill that arrived
// during the cancel would be bought or sold a second time.
std::string amend_order(H& h, std::string order_id, std::optional<double> new_price, std::optional<double> new_size) {
  // The cancel, the look-up and fill poll after it, and the new order's submission run
  // without the interpreter lock.
  return without_gil([&] { return (*h).amend_order(order_id, new_price, new_size); });
}

}  // namespace

// Each wrapper is bound as a template argument, so its signature is fixed at compile time while
// the argument names are matched to its parameters by position. The engine holder comes first and
// is not named: update_mark_price has four parameters and three names. A parameter added to a
// wrapper needs its name added at the same place here, with arg_none where None is accepted.
void add_engine_control_methods(EngineClass& c) {
  // The calls form one chained expression, so a new method goes before the final semicolon.
  // Access::Exclusive is passed for register_event, set_netting_pair, set_market_expiry and
  // set_lifecycle_lead_secs; the other methods use the default. The help texts of add_stop_loss
  // and add_take_profit are joined to EXIT_OR_ORDER by the compiler's merging of adjacent string
  // literals, which is why that text has to remain a macro and cannot become a variable.
  c.method<&positions>("positions", {},
                       "List the positions held (size other than 0) as Position copies, one per venue,\n"
                       "market and side; a short's size is below 0. A position closed to 0 is not listed; its\n"
                       "realized P&L still counts in `status()`. help(Position) says what a position holds:\n"
                       "short only where its venue allows, realized P&L net of fees.")
      .method<&positions_for_market>("positions_for_market", {arg("market_id")},
                                     "The positions held in one market on every venue (Yes, then No, then Long; size\n"
                                     "other than 0).")
      .method<&update_mark_price>("update_mark_price", {arg("market_id"), arg("side"), arg("mark_price")},
                                  "Revalue a market's side at `mark_price`, on every venue that holds it: sets each\n"
                                  "position's unrealized P&L to (mark_price - avg_entry_price) * size * multiplier (a\n"
                                  "short's size is below 0). tick and fills never revalue a position (a fill that adds\n"
                                  "to it leaves its unrealized P&L as it was, one that closes part of it scales it\n"
                                  "down with the size). A side without a position is ignored; a non-finite price is\n"
                                  "logged and ignored.")
      .method<&sync_positions>("sync_positions", {arg_none("exchange")},
                               "Reconcile the positions of a live venue (None = primary) with what it reports; other\n"
                               "venues' positions, of the same markets too, are left alone. The venue's sizes win\n"
                               "(a short as it is, where the venue allows one); local realized P&L is kept, also for\n"
                               "a position the venue no longer lists (it stays flat with it). A listing without a\n"
                               "cost (Coinbase accounts, Robinhood holdings, Hyperliquid spot balances) keeps the\n"
                               "engine's average entry price of that venue, market and side (0 where it holds none);\n"
                               "one without a price (Kalshi, Coinbase, Robinhood, Limitless) keeps the position's\n"
                               "unrealized P&L at its last mark. Returns the number of positions listed; the\n"
                               "simulated venues return 0.\n\n"
                               "The listing counts the fills the venue made (by its own times) before it was asked\n"
                               "for, and none after; within 10 s of it, it is read as of the moment the fills explain\n"
                               "it where that leaves the position smaller. What no fill explains (held before the\n"
                               "engine, a correction, a settlement) is the venue's and stands; a fill it counted and\n"
                               "listed later realizes its P&L once, as at the venue, and moves nothing again.\n\n"
                               "Each fill of the venue moves a size once: the venue's fills are polled and booked\n"
                               "first (realizing the P&L a sale or a cover carries), the listing is read, and the\n"
                               "venue is polled again; fills that arrived meanwhile are booked and the listing is\n"
                               "read again (4 reads at most, then RuntimeError \"exchange error: <venue>: positions\n"
                               "not synced: fills kept arriving ...\"); other threads' polls of the venue are\n"
                               "waited for until what they took is booked. When the poll after the listing cannot\n"
                               "read the venue's fills, RuntimeError and no position changed.\n\n"
                               "An empty listing read whole is a flat account: every position of the venue goes to\n"
                               "size 0 (realized P&L kept) and leaves positions(). A listing is taken whole or not\n"
                               "at all: one its connector cannot read to its end (a page refused or without its\n"
                               "list, missing credentials, a cursor naming a page read already, more pages than its\n"
                               "bound) or that holds an implausible position (a size below 0 where the account\n"
                               "cannot be short among them) raises RuntimeError and changes nothing.")
      .method<&snapshot_positions>("snapshot_positions", {},
                                   "Write every position (flat ones with realized P&L, or flat at a venue's listing,\n"
                                   "included) to the store as one snapshot, the starting point of `recover_state`.\n"
                                   "Returns the count. The snapshot holds exactly the fills journalled before it,\n"
                                   "whatever other threads book meanwhile, and every position a sync took. An engine\n"
                                   "that did not call recover_state on a store holding an earlier run's positions\n"
                                   "writes what a recovery would restore: those positions with its own fills and\n"
                                   "listings on top, in journal order.")
      .method<&activate_kill_switch>("activate_kill_switch", {arg("reason")},
                                     "Refuse every new order (\"kill switch active: <reason>\") and cancel all open\n"
                                     "orders on every venue. Journalled in risk_events. Lasts until deactivated.\n\n"
                                     "Orders already on their way to a venue (submitted by other threads, of every\n"
                                     "kind: quotes, brackets, triggers, arbitrage legs, amendments' new orders) are\n"
                                     "waited for first, without the GIL, at most 5 s in all; then every venue is asked\n"
                                     "to cancel, within what is left of 10 s whatever the venues do and whatever other\n"
                                     "threads' calls wait on. Once it returns no order of this engine leaves for a\n"
                                     "venue, and those accepted meanwhile are canceled (or, when a venue refuses, listed\n"
                                     "open with the refusal logged). An order still on its way after those 5 s is\n"
                                     "canceled as soon as its venue accepts it; one whose request timed out stays\n"
                                     "listed while the switch is up, looked up again by poll_fills and\n"
                                     "sync_positions, and is canceled once a look-up finds it at its venue.")
      .method<&deactivate_kill_switch>("deactivate_kill_switch", {},
                                       "Let orders through again; orders canceled at activation stay canceled.")
      .method<&update_daily_pnl>("update_daily_pnl", {arg("pnl")},
                                 "Give the risk checks the account's current equity (a level on the baseline's\n"
                                 "scale, not the day's change): an order is refused while\n"
                                 "(baseline - pnl) / abs(baseline) * 100 is above max_daily_drawdown_pct. After\n"
                                 "set_daily_baseline(1000), update_daily_pnl(940) is a 6.0% drawdown, while\n"
                                 "update_daily_pnl(-60) is 106.0%. It starts at 0.0: a baseline above 0 alone\n"
                                 "reads as a 100.0% drawdown, refusing every order until the equity is given.\n"
                                 "A non-finite value is logged and ignored.")
      .method<&set_daily_baseline>("set_daily_baseline", {arg("baseline")},
                                   "Set the baseline the daily drawdown is measured from (default 0.0): the\n"
                                   "account's equity at the day's start, which update_daily_pnl's equity is\n"
                                   "compared with. `status().daily_pnl` is the engine's total P&L less it.")
      .method<&reset_daily_pnl>("reset_daily_pnl", {}, "Reset daily P&L baseline to current total P&L (call at midnight).")
      .method<&reset_high_water_mark>(
          "reset_high_water_mark", {},
          "Reset the high-water mark for drawdown tracking to current P&L.\n\n"
          "Call this when the engine is restarted with restored positions whose\n"
          "cumulative P&L differs from the previous session. Without resetting,\n"
          "the stale baseline (default 0.0) may immediately trigger the drawdown\n"
          "limit if the restored P&L is lower than the old high-water mark.")
      .method<&add_stop_loss>("add_stop_loss",
                              {arg("market_id"), arg("side"), arg("order_side"), arg("size"), arg("trigger_price"),
                               arg_none("exchange")},
                              "Add a stop-loss contingent order.\n\n"
                              EXIT_OR_ORDER)
      .method<&add_take_profit>("add_take_profit",
                                {arg("market_id"), arg("side"), arg("order_side"), arg("size"), arg("trigger_price"),
                                 arg_none("trigger_pnl"), arg_none("exchange")},
                                "Add a take-profit contingent order.\n\n"
                                EXIT_OR_ORDER)
      .method<&submit_bracket>("submit_bracket",
                               {arg("request"), arg("stop_trigger"), arg("take_profit_trigger"),
                                arg_none("take_profit_pnl"), arg_none("exchange")},
                               "Submit a bracket order: entry + stop-loss + take-profit linked as OCO.\n"
                               "Returns (entry_order_id, stop_loss_id, take_profit_id).\n\n"
                               "The legs wait for the entry: neither fires before the entry has filled\n"
                               "something; both are canceled when the entry ends with nothing filled\n"
                               "(canceled or expired; an entry refused at once raises and leaves no leg);\n"
                               "a leg never trades more than the entry filled (an entry that ends partly\n"
                               "filled leaves legs of the filled size), nor more than its position holds\n"
                               "when it fires (a position closed meanwhile cancels both legs, sending\n"
                               "nothing). A leg that fires while the entry is\n"
                               "open first cancels the entry's unfilled rest, then trades what has filled.\n"
                               "Legs live in the engine, not in its store: an engine made anew on the store\n"
                               "has none.")
      .method<&check_contingent_triggers>("check_contingent_triggers", {arg("market_id"), arg("current_price")},
                                          "Check and trigger contingent orders for a market at the current price.\n"
                                          "Returns the number of orders triggered.\n\n"
                                          "One price per market id: every order of the market is checked against\n"
                                          "it, whatever its side (a Yes and a No stop of one id fire together). A\n"
                                          "child order that the risk checks or the venue refuse is not raised: it is\n"
                                          "logged (WARN \"contingent order trigger failed, will retry\"; a venue's\n"
                                          "refusal at ERROR, \"contingent order's child refused by its venue, will\n"
                                          "retry\", with the venue's text) and the order stays pending, sent again by\n"
                                          "the next check whose price reaches it. An exit trades at most what its\n"
                                          "position holds, less the engine's orders already closing it (resting ones\n"
                                          "are canceled first); one whose position is flat or on the other side is\n"
                                          "canceled, sending nothing (WARN \"contingent order canceled: its position\n"
                                          "is flat or on the other side\"); one whose order ended with part of its\n"
                                          "size unfilled (a FOK killed, an IOC's rest canceled) waits for its trigger\n"
                                          "again.")
      .method<&cancel_contingent>("cancel_contingent", {arg("contingent_id")}, "Cancel a contingent order by ID.")
      .method<&pending_contingent_orders>("pending_contingent_orders", {},
                                          "Get all pending (not yet triggered) contingent orders.")
      .method<&register_event>("register_event", {arg("event_id"), arg("market_ids")},
                               "Register an event with its outcome market IDs.", Access::Exclusive)
      .method<&registered_events>("registered_events", {}, "Get all registered events and their market IDs.")
      .method<&market_event_id>("market_event_id", {arg("market_id")}, "Reverse lookup: get event_id for a market_id.")
      .method<&event_exposure>("event_exposure", {arg("event_id")},
                               "Get total exposure across all outcome markets in an event.")
      .method<&event_positions>("event_positions", {arg("event_id")}, "Get all positions for markets in an event.")
      .method<&set_netting_pair>(
          "set_netting_pair", {arg("market_a"), arg("market_b")},
          "Register a netting pair \xe2\x80\x94 two market IDs whose positions offset for risk purposes.\n"
          "This reduces the portfolio notional for hedged positions across exchanges.",
          Access::Exclusive)
      .method<&netting_pairs>("netting_pairs", {}, "Get all registered netting pairs.")
      .method<&set_market_expiry>("set_market_expiry", {arg("market_id"), arg("expiry_ts")},
                                  "Register a market's expiry timestamp for lifecycle management.\n"
                                  "`expiry_ts`: UNIX timestamp when the market resolves/expires.",
                                  Access::Exclusive)
      .method<&market_expiries>("market_expiries", {}, "Get all registered market expiry timestamps.")
      .method<&is_market_expired>("is_market_expired", {arg("market_id")},
                                  "Check if a market has expired (past its expiry timestamp).")
      .method<&set_lifecycle_lead_secs>("set_lifecycle_lead_secs", {arg("secs")},
                                        "Set the lead time (seconds) before expiry to trigger lifecycle actions.",
                                        Access::Exclusive)
      .method<&check_lifecycle>("check_lifecycle", {},
                                "Check all registered market expiries and auto-cancel orders for markets\n"
                                "approaching settlement. Returns list of market IDs that were acted on.\n"
                                "Releases the GIL during exchange cancel calls so Python threads aren't blocked.\n\n"
                                "Like cancel_market, it marks Canceled (\"lifecycle_expiry\") the market's orders\n"
                                "open before its cancels whose venue did not refuse them; an order placed meanwhile\n"
                                "keeps its own state.")
      .method<&get_param>("get_param", {arg("key")}, "Get a runtime parameter. Returns None if not set.")
      .method<&update_param>("update_param", {arg("key"), arg("value")},
                             "Set a runtime parameter (hot-reload). Strategy reads these via ctx.params.")
      .method<&update_params_batch>("update_params_batch", {arg("params")}, "Set multiple runtime parameters at once.")
      .method<&remove_param>("remove_param", {arg("key")}, "Remove a runtime parameter.")
      .method<&get_all_params>("get_all_params", {}, "Get all runtime parameters.")
      .method<&amend_order>("amend_order", {arg("order_id"), arg_none("new_price"), arg_none("new_size")},
                            "Amend an order's price and/or size. Returns the (possibly new) order ID.\n"
                            "On paper exchange: same ID returned (in-place). On live: cancel+resubmit (new ID).\n"
                            "ValueError \"order not found: <id>\" for an id the engine does not hold, and\n"
                            "\"order is not open: <id> (status <status>)\" for one that ended. Where two venues gave\n"
                            "their orders this id it amends the one still open, and raises ValueError \"order id\n"
                            "<id> names orders on several venues (<venue>, <venue>): the call cannot tell which one\n"
                            "it means\" while both are.\n\n"
                            "`new_size` is the order's whole size, what has filled included. On a live venue the\n"
                            "new order is the rest as the venue had it when the cancel took effect: the venue's\n"
                            "fills are polled and booked first, and the new order is the size (or `new_size`)\n"
                            "less what filled (to 15 significant digits: 0.03 less 0.01 is 0.02). The new order\n"
                            "is listed Submitted, nothing of it filled, at the size the venue was sent; the old one\n"
                            "ends Canceled (\"amended\"). When nothing is left nothing is sent and the old id is returned;\n"
                            "the order ends (Canceled, reason \"amended\"; Filled when its fills reach its size).\n"
                            "When the venue cannot say what the old order filled (its look-up fails), it is\n"
                            "canceled and nothing replaces it (RuntimeError). A new order the venue answers\n"
                            "with an id the engine holds (the old order's, another's) is of unknown outcome:\n"
                            "RuntimeError \"... order outcome unknown: the venue answered with order id <id>,\n"
                            "...\"; it is listed New under a provisional id until a look-up finds it at the venue.\n"
                            "On the paper exchange and the simulator a `new_size` at or below the filled size\n"
                            "ends the order too: Filled at the filled size, Canceled (\"amended\") below it.\n\n"
                            "One call amends an order at a time: another call for it meanwhile sends nothing and\n"
                            "raises RuntimeError \"order error: amend_order: order <id> is being amended by another\n"
                            "call: nothing was amended, nothing placed\"; an order another call ends while it is\n"
                            "amended is not replaced (RuntimeError \"... was ended by another call while it was\n"
                            "amended (<status>, <reason>): nothing was placed\").");
}

}  // namespace vt::py::reg
