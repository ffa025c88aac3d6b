// Hooks on an engine made by _vantrel: attach a probe venue on the live connector
// frame to its connector table, publish feed snapshots its scans and routing read,
// read an order of its order book by id, shorten the cancel-all deadline of every
// engine of the process and the kill switch's wait of one, and hold its store's lock so that a call is waiting for it
// when interpreter exit begins; and a venue call still working when exit begins.
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include <unistd.h>

#include "engine/positions.h"
#include "exchanges/live/probe_venue.h"
#include "py/engine/engine_py.h"
#include "py/testing/hooks.h"
#include "util/clock.h"

namespace vt::py::testing {

namespace {

std::string attach_probe_venue(Loan<reg::EngineHolder> engine, std::string venue, std::optional<std::string> api_url,
                               std::string api_key, bool looks_up) {
  const live::VenueTable* table = live::venue_table(venue);
  auto kind = vt::live_kind(venue);
  if (!table || !kind) throw vt::ValueError("unknown live venue: " + venue);
  vt::Engine& e = **engine;
  auto connector = std::make_unique<live::ProbeVenue>(*table, api_url, net::Secret(std::move(api_key)),
                                                      e.exchange_runtime(), looks_up);
  e.attach_connector(*kind, std::move(connector));
  return venue;
}

void set_cancel_all_deadline(double seconds) {
  if (!(seconds >= 0.0) || seconds > 3600.0) throw vt::ValueError("seconds must be in [0, 3600]");
  vt::set_cancel_all_deadline(std::chrono::milliseconds(int64_t(seconds * 1000.0)));
}
double get_cancel_all_deadline() { return double(vt::cancel_all_deadline().count()) / 1000.0; }

void set_kill_switch_wait(Loan<reg::EngineHolder> engine, double seconds) {
  if (!(seconds >= 0.0) || seconds > 3600.0) throw vt::ValueError("seconds must be in [0, 3600]");
  (**engine).set_kill_switch_wait(std::chrono::milliseconds(int64_t(seconds * 1000.0)));
}

// Seconds in [0, 3600] as milliseconds; None stays None (a hook's default restored).
std::optional<std::chrono::milliseconds> hook_span(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  if (!(*seconds >= 0.0) || *seconds > 3600.0) throw vt::ValueError("seconds must be in [0, 3600] or None");
  return std::chrono::milliseconds(int64_t(*seconds * 1000.0));
}

void set_unanswered_window(Loan<reg::EngineHolder> engine, std::optional<double> seconds) {
  (**engine).set_unanswered_window(hook_span(seconds));
}

void set_lookup_retry(Loan<reg::EngineHolder> engine, std::optional<double> seconds) {
  (**engine).set_lookup_retry(hook_span(seconds));
}

void set_stated_fill_wait(Loan<reg::EngineHolder> engine, std::optional<double> seconds) {
  (**engine).set_stated_fill_wait(hook_span(seconds));
}

void set_listing_window(Loan<reg::EngineHolder> engine, double seconds, std::optional<double> kept) {
  if (!(seconds >= 0.0) || seconds > 3600.0) throw vt::ValueError("seconds must be in [0, 3600]");
  if (kept && (!(*kept >= 0.0) || *kept > 3600.0)) throw vt::ValueError("kept must be in [0, 3600]");
  (**engine).set_listing_window(seconds, kept);
}

void set_store_busy_budget(Loan<reg::EngineHolder> engine, double seconds) {
  if (!(seconds >= 0.0) || seconds > 3600.0) throw vt::ValueError("seconds must be in [0, 3600]");
  (**engine).set_store_busy_budget(std::chrono::milliseconds(int64_t(seconds * 1000.0)));
}
uint64_t unwritten_journal_rows(Loan<reg::EngineHolder> engine) { return (**engine).unwritten_journal_rows(); }
std::optional<std::tuple<uint64_t, uint64_t>> store_commits(Loan<reg::EngineHolder> engine) {
  auto counts = (**engine).store_commits();
  if (!counts) return std::nullopt;
  return std::make_tuple(counts->disk, counts->system);
}

// The engine's store lock, held on a thread of its own from the return of the call until
// interpreter exit begins (or `seconds` have passed), so that an engine call made
// meanwhile is still waiting for it when exit begins.
void hold_store_until_exit(Loan<reg::EngineHolder> engine, double seconds) {
  if (!(seconds >= 0.0) || seconds > 3600.0) throw vt::ValueError("seconds must be in [0, 3600]");
  vt::Engine& e = **engine;
  if (!e.has_persistence()) throw vt::ValueError("the engine has no store");
  const auto limit = std::chrono::milliseconds(int64_t(seconds * 1000.0));
  auto held = std::make_shared<std::promise<void>>();
  std::future<void> taken = held->get_future();
  std::thread([&e, held, limit] {
    auto lk = e.hold_store();
    held->set_value();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!interrupt::exit_begun() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }).detach();
  without_gil([&] { taken.wait(); });
}

// A venue call (run without the interpreter lock) that is still working when interpreter
// exit begins and goes on for `seconds` more without any wait of the core (a thread the
// machine is slow to run); then it writes "venue call over" and a newline to descriptor
// `fd`. Gives up after `limit` seconds when exit never begins.
void venue_call_past_exit(double seconds, int64_t fd, double limit) {
  if (!(seconds >= 0.0) || seconds > 60.0) throw vt::ValueError("seconds must be in [0, 60]");
  if (!(limit >= 0.0) || limit > 3600.0) throw vt::ValueError("limit must be in [0, 3600]");
  without_gil([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(limit * 1000.0));
    while (!interrupt::exit_begun() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000.0)));
    static constexpr char kOver[] = "venue call over\n";
    [[maybe_unused]] ssize_t n = ::write(int(fd), kOver, sizeof kOver - 1);
  });
}

// The threads that gave the interpreter lock up in one of the core's waits (a wait for
// the engine's store) and have not taken it back.
int64_t core_waits_without_interpreter() { return threads_released_in_core_waits(); }

// Gives the scans exact feed values without a feed task.
void put_feed_snapshot(Loan<reg::EngineHolder> engine, std::string name, vt::FeedSnapshot snapshot) {
  (**engine).put_feed_snapshot(name, snapshot);
}

std::optional<vt::Order> engine_order(Loan<reg::EngineHolder> engine, std::string order_id) {
  return (**engine).get_order(order_id);
}

using Ends = std::vector<std::tuple<std::string, std::string>>;

// One fill poll of a connector of the engine, taken from it directly (the engine books
// none of it): the fill ids, the orders the venue ended (id, reason), why it fell short.
std::tuple<std::vector<std::string>, Ends, std::optional<std::string>> connector_poll(
    Loan<reg::EngineHolder> engine, std::optional<std::string> exchange) {
  vt::Exchange& venue = (**engine).resolve_exchange(exchange).second->as_exchange();
  vt::FillPollReport report = without_gil([&] { return venue.poll_fills_report(); });
  std::vector<std::string> fills;
  for (const vt::Fill& f : report.fills) fills.push_back(f.fill_id);
  Ends ended;
  for (vt::OrderEnd& e : report.ended) ended.emplace_back(std::move(e.order_id), std::move(e.reason));
  return {std::move(fills), std::move(ended), std::move(report.failure)};
}

// One cancel of every order by a connector of the engine, taken from it directly (the
// engine's book is left as it is): (count, canceled or None, left open, not open).
std::tuple<uint64_t, std::optional<std::vector<std::string>>, std::vector<std::string>, std::vector<std::string>>
connector_cancel_all(Loan<reg::EngineHolder> engine, std::optional<std::string> exchange) {
  vt::Exchange& venue = (**engine).resolve_exchange(exchange).second->as_exchange();
  vt::CancelAllReport r = without_gil([&] { return venue.cancel_all_report(); });
  return {r.count, std::move(r.canceled), std::move(r.left_open), std::move(r.not_open)};
}

// One look-up, by a connector of the engine (the one of the order's venue when None), of an
// order of the engine whose answer never came, taken from it directly (the engine's book is
// left as it is): (the venue's order id or None, open, filled, reason).
std::tuple<std::optional<std::string>, bool, double, std::string> connector_lookup(
    Loan<reg::EngineHolder> engine, std::string order_id, std::optional<std::string> exchange) {
  vt::Engine& e = **engine;
  std::optional<vt::Order> order = e.unanswered_order(order_id);
  if (!order) throw vt::ValueError("the engine lists no order whose answer never came under " + order_id);
  vt::Exchange& venue = e.resolve_exchange(exchange ? exchange : order->exchange).second->as_exchange();
  vt::UnansweredLookup l = without_gil([&] { return venue.lookup_unanswered(*order); });
  return {std::move(l.order_id), l.open, l.filled, std::move(l.reason)};
}

// A finite venue stamp as itself, NaN (no stamp) as None.
std::optional<double> stamp_or_none(double stamp) {
  return std::isnan(stamp) ? std::nullopt : std::optional<double>(stamp);
}

using ListedLine = std::tuple<std::string, std::string, double, std::optional<double>>;

// One position listing of a connector of the engine, taken from it directly (the engine's
// book is left as it is): (the listing's stamp or None, [(market, side, size, listed_at or
// None)]).
std::tuple<std::optional<double>, std::vector<ListedLine>> connector_listing(Loan<reg::EngineHolder> engine,
                                                                           std::optional<std::string> exchange) {
  vt::Exchange& venue = (**engine).resolve_exchange(exchange).second->as_exchange();
  vt::PositionListing listing = without_gil([&] { return venue.fetch_position_listing(); });
  std::vector<ListedLine> lines;
  for (vt::Position& p : listing.positions)
    lines.emplace_back(std::move(p.market_id), std::string(vt::name(p.side)), p.size, stamp_or_none(p.listed_at));
  return {stamp_or_none(listing.stamp), std::move(lines)};
}

// What a connector of the engine knows of its venue's clock now: (offset_lo, offset_hi, lag).
std::tuple<double, double, double> connector_clock(Loan<reg::EngineHolder> engine, std::optional<std::string> exchange) {
  const vt::ListingClock c = (**engine).resolve_exchange(exchange).second->as_exchange().listing_clock();
  return {c.offset_lo, c.offset_hi, c.lag};
}

// A venue of the process's own for the booking benchmark (bench/bench_fill_booking.py):
// the fills `release`d are handed to its next poll, and its position listing is what they
// left. They are buys and sells of one share of `markets` markets in turn, alternating
// per market, at prices a cent apart. With `inside`, they are stamped up to 2 s before the
// moment they are made and the venue's clock is unmeasured (2 s either way), so that each
// listing has fills in its window (the positions held back until the next); without, they
// are stamped as they are made and the clock is known to the millisecond, so that no fill
// falls in a listing's window.
class BenchVenue : public vt::Exchange {
 public:
  BenchVenue(uint32_t markets, bool inside)
      : markets_(markets ? markets : 1), inside_(inside),
        book_([](const std::string&, const std::string&) { return true; }) {}
  vt::ListingClock listing_clock() const override {
    return inside_ ? vt::ListingClock{} : vt::ListingClock{-0.0002, 0.0002, 0.0};
  }
  void release(uint64_t count) {
    const double now = vt::clock::now_secs();
    for (uint64_t i = 0; i < count; ++i, ++made_) {
      vt::Fill f;
      f.fill_id = "bench-" + std::to_string(made_);
      f.order_id = "elsewhere";
      f.market_id = "M" + std::to_string(made_ % markets_);
      f.side = vt::Side::Long;
      f.order_side = (made_ / markets_) % 2 == 0 ? vt::OrderSide::Buy : vt::OrderSide::Sell;
      f.size = 1.0;
      f.price = 100.0 + 0.01 * double(made_ % 7);
      f.timestamp = inside_ ? now - 0.01 * double(made_ % 200) : now;
      f.exchange = "alpaca";
      book_.apply_fill(f);
      pending_.push_back(std::move(f));
    }
  }
  std::string submit_order(const vt::OrderRequest&) override {
    throw vt::EngineError::order("the benchmark's venue takes no orders");
  }
  void cancel_order(const std::string&) override {}
  uint64_t cancel_all() override { return 0; }
  uint64_t cancel_for_market(const std::string&) override { return 0; }
  const char* name() const override { return "alpaca"; }
  bool lists_positions() const override { return true; }
  bool shorts_allowed(const std::string&) const override { return true; }
  std::vector<vt::Fill> poll_fills() override { return std::exchange(pending_, {}); }
  std::vector<vt::Position> fetch_positions() override { return book_.positions(); }

 private:
  uint64_t markets_;
  bool inside_;
  uint64_t made_ = 0;
  vt::PositionTracker book_;
  std::vector<vt::Fill> pending_;
};

std::string attach_bench_venue(Loan<reg::EngineHolder> engine, uint32_t markets, bool inside) {
  (**engine).attach_connector(vt::ExchangeBackend::Kind::Alpaca, std::make_unique<BenchVenue>(markets, inside));
  return "alpaca";
}

void release_bench_fills(Loan<reg::EngineHolder> engine, uint64_t count) {
  auto* venue = dynamic_cast<BenchVenue*>(&(**engine).resolve_exchange(std::string("alpaca")).second->as_exchange());
  if (!venue) throw vt::ValueError("the engine has no benchmark venue (attach_bench_venue)");
  venue->release(count);
}

}  // namespace

void add_engine_hooks(Module& m) {
  m.def<&attach_bench_venue>(
      "attach_bench_venue", {arg("engine"), arg("markets", uint32_t(10)), arg("inside", true)},
      "Registers the booking benchmark's venue under \"alpaca\" (a live kind that lists positions): fills "
      "released by release_bench_fills go to its next poll, over `markets` markets; its position listing is "
      "what they left. With `inside`, the fills fall inside its listings' windows (stamped up to 2 s back, its "
      "clock unmeasured); without, outside them (stamped as made, its clock known to 0.2 ms).");
  m.def<&release_bench_fills>("release_bench_fills", {arg("engine"), arg("count")},
                              "Makes `count` more fills at the benchmark venue, handed to its next poll.");
  m.def<&attach_probe_venue>(
      "attach_probe_venue",
      {arg("engine"), arg("venue"), arg_none("api_url"), arg("api_key", ""), arg("looks_up", false)},
      "Registers a probe venue on the live connector frame under a live venue's name, using that venue's texts "
      "and retry policy and the engine's shared runtime; with `looks_up` it finds an order whose answer never "
      "came by its client id (GET /orders/by-client/{id}), without it it offers no such look-up.");
  m.def<&set_cancel_all_deadline>(
      "set_cancel_all_deadline", {arg("seconds")},
      "The overall deadline of cancel-all and of an engine's release, for every engine of the process (0 "
      "restores the default).");
  m.def<&get_cancel_all_deadline>("cancel_all_deadline", {}, "The current cancel-all deadline.");
  m.def<&set_kill_switch_wait>(
      "set_kill_switch_wait", {arg("engine"), arg("seconds")},
      "The longest the engine's kill switch waits for the orders on their way to a venue before it cancels (0 "
      "restores the default: half the cancel-all deadline).");
  m.def<&set_unanswered_window>(
      "set_unanswered_window", {arg("engine"), arg("seconds")},
      "How long after its send an order whose answer never came may still land at its venue, for this engine: "
      "a look-up that finds no order ends it only after that, and a cancel of a whole account reaches it only "
      "after that (None restores the connector's request time-out plus the margin).");
  m.def<&set_stated_fill_wait>(
      "set_stated_fill_wait", {arg("engine"), arg("seconds")},
      "How long an order's end waits for the fills its venue stated it filled to be listed, for this engine "
      "(None restores the default of 30 s).");
  m.def<&set_lookup_retry>(
      "set_lookup_retry", {arg("engine"), arg("seconds")},
      "The first wait before poll_fills, a trigger check or recover_state looks up again an order whose look-up "
      "could not say, for this engine (doubling with each such look-up, at most twelve times it; None restores "
      "5 s).");
  m.def<&set_listing_window>(
      "set_listing_window", {arg("engine"), arg("seconds"), arg_none("kept")},
      "Reads every position listing of this engine within `seconds` of the moment it was asked for, in place of "
      "the venues' clocks (0: as of that moment; up to 2 s of it after its answer, the rest before its asking); "
      "`kept`, when given: how long a line keeps its fills and listings in the venue's order (60 s by default).");
  m.def<&set_store_busy_budget>(
      "set_store_busy_budget", {arg("engine"), arg("seconds")},
      "The longest a statement of the engine's store waits for another connection's lock (5 s when the store "
      "opens).");
  m.def<&unwritten_journal_rows>("unwritten_journal_rows", {arg("engine")},
                                 "The number of the engine's journal rows that wait for the store.");
  m.def<&store_commits>("store_commits", {arg("engine")},
                        "The commits the engine's store has begun, as (flushed to the disk, handed to the "
                        "operating system only); None without a store.");
  m.def<&engine_order>("engine_order", {arg("engine"), arg("order_id")},
                       "A copy of the order the engine's order book holds under the id, open or finished; None "
                       "when it holds none (never placed, or evicted).");
  m.def<&connector_poll>("connector_poll", {arg("engine"), arg_none("exchange")},
                         "One fill poll of the engine's connector (the primary one when None), taken from it "
                         "directly, the engine booking none of it: (fill ids, [(order id, reason)] of the orders the "
                         "venue ended, why the poll fell short or None).");
  m.def<&connector_listing>("connector_listing", {arg("engine"), arg_none("exchange")},
                            "One position listing of the engine's connector (the primary one when None), taken from "
                            "it directly, the engine's book left as it is: (the listing's venue stamp or None, "
                            "[(market, side, size, the position's venue stamp or None)]).");
  m.def<&connector_clock>("connector_clock", {arg("engine"), arg_none("exchange")},
                          "What the engine's connector (the primary one when None) knows now of its venue's clock "
                          "and listing: (offset_lo, offset_hi, lag) in seconds, the venue's clock less the engine's "
                          "within (offset_lo, offset_hi).");
  m.def<&connector_cancel_all>("connector_cancel_all", {arg("engine"), arg_none("exchange")},
                               "One cancel of every order by the engine's connector (the primary one when None), "
                               "taken from it directly, the engine's book left as it is: (count, the ids it names "
                               "canceled or None, the ids left open, the ids not open at the venue).");
  m.def<&connector_lookup>("connector_lookup", {arg("engine"), arg("order_id"), arg_none("exchange")},
                           "One look-up, by a connector of the engine (the one of the order's venue when None), of "
                           "the engine's order of unknown outcome `order_id`, taken from it directly, the engine's "
                           "book left as it is: (the venue's order id or None, open, filled, reason).");
  m.def<&hold_store_until_exit>(
      "hold_store_until_exit", {arg("engine"), arg("seconds", 30.0)},
      "Holds the engine's store lock on a thread of its own until interpreter exit begins (at most `seconds`); "
      "returns once it is held.");
  m.def<&venue_call_past_exit>(
      "venue_call_past_exit", {arg("seconds"), arg("fd", int64_t(1)), arg("limit", 30.0)},
      "A venue call, run without the interpreter lock, still working when interpreter exit begins: it goes on "
      "`seconds` more without any wait of the core, then writes \"venue call over\" and a newline to descriptor "
      "`fd` (it gives up waiting for exit after `limit` seconds).");
  m.def<&core_waits_without_interpreter>(
      "core_waits_without_interpreter", {},
      "The threads that gave the interpreter lock up in a wait of the core (for the engine's store) and have not "
      "taken it back.");
  m.def<&put_feed_snapshot>(
      "put_feed_snapshot", {arg("engine"), arg("name"), arg("snapshot")},
      "Publishes a FeedSnapshot under a feed name as if a feed had written it (building the engine's feed "
      "manager when it has none); a later start_feed of that name replaces it.");
}

}  // namespace vt::py::testing
