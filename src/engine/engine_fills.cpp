#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "engine/position_math.h"
#include "exchanges/live/fill_history.h"
#include "net/concurrent.h"
#include "util/clock.h"
#include "util/interrupt.h"
#include "util/line_budget.h"
#include "util/log.h"

// The road of a fill: the venues' polls, the checks a fill passes, and its booking
// (journal, positions, order, recent-fill list).

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";
constexpr size_t kRecentFills = 1000;
// While one venue keeps a poll_fills waiting (its poll, or the look-ups before it), how
// often the venues whose poll has ended are polled again (at most: a poll of the venue by
// another thread counts). A venue that answers within it costs the others no extra poll.
constexpr std::chrono::milliseconds kRepollEvery{1000};
}  // namespace

bool Engine::mark_seen(const std::string& fill_id) { return seen_fills_.insert(fill_id); }

void Engine::trim_seen() { seen_fills_.trim(); }

Engine::PolledFills Engine::collect_live_fills() {
  std::vector<std::pair<const std::string*, Exchange*>> live = connector_list(true);
  PolledFills out;
  if (live.empty()) return out;
  for (const auto& [name, exchange] : live) out.add(*name);
  // Each venue's orders whose answer never came that are due for a look-up (their window
  // passed, their retry due, no other call's look-up of them on its way): looked up
  // before its poll, so that the fills of one found go to it; one found ended ends after
  // the poll's fills.
  std::vector<std::vector<DueLookUp>> due(live.size());
  for (DueLookUp& d : due_lookups(nullptr))
    for (size_t i = 0; i < live.size(); ++i)
      if (*live[i].first == d.order.exchange) {
        due[i].push_back(std::move(d));
        break;
      }
  // The venues with look-ups first: they start first should the threads be fewer.
  std::vector<size_t> order(live.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_partition(order.begin(), order.end(), [&](size_t i) { return !due[i].empty(); });
  // The call's look-ups, of orders whose answer never came and those a venue's poll makes
  // beside its fill listing, and its polls made again, end by the longest request time-out
  // of its venues (venue_deadline); a venue's fill listing costs its own time-out at most.
  std::chrono::milliseconds longest{0};
  for (const auto& [name, exchange] : live) longest = std::max(longest, exchange->request_timeout());
  const auto began = std::chrono::steady_clock::now();
  const auto until = venue_deadline(longest);
  // The venues whose first poll has not ended yet.
  std::mutex pending_mu;
  std::condition_variable pending_cv;
  size_t pending = live.size();
  // While some venue's first poll has not ended, whether to poll venue `name` again: once no
  // poll of it (by any thread) has begun for kRepollEvery. False once every first poll has
  // ended (the call ends), when too little of the call is left, or when it is interrupted.
  auto poll_again = [&](const std::string& name) {
    interrupt::Wait waiting;
    for (;;) {
      std::chrono::steady_clock::time_point next;
      {
        std::lock_guard<std::mutex> lk(transit_mu_);
        next = lines_[name].polled_at + kRepollEvery;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now + kRepollEvery >= until) return false;
      {
        std::unique_lock<std::mutex> lk(pending_mu);
        if (pending == 0) return false;
        if (now >= next) return true;
        pending_cv.wait_until(lk, std::min({next, until, now + interrupt::kSlice}));
        if (pending == 0) return false;
      }
      if (waiting.check() != interrupt::Reason::None) return false;
    }
  };
  std::vector<uint32_t> booked(live.size(), 0);
  // Each venue on a thread of its own: its look-ups, then its poll, whose fills are booked
  // as it ends while another venue's poll has not (the last poll's as the call ends, right
  // after); then, while another venue's first poll has not ended, it is polled again every
  // kRepollEvery, each poll booked as it ends. A venue whose look-ups or poll hang holds up
  // no other venue's fills, neither those listed as this call began nor those listed while
  // it waits.
  net::run_concurrently(live.size(), live.size(), [&](size_t k) {
    const size_t i = order[k];
    const std::string& name = *live[i].first;
    Exchange& venue = *live[i].second;
    struct FirstPoll {  // counted once, however the venue's first poll ends
      std::mutex& mu;
      std::condition_variable& cv;
      size_t& n;
      bool done = false;
      // Whether this was the last venue's first poll to end.
      bool end() {
        if (done) return false;
        done = true;
        bool last;
        {
          std::lock_guard<std::mutex> lk(mu);
          last = --n == 0;
        }
        cv.notify_all();
        return last;
      }
      ~FirstPoll() { end(); }
    } first{pending_mu, pending_cv, pending};
    net::SideDeadline look_ups_by(until);
    if (!due[i].empty()) {
      // Its look-ups have at most half its request time-out: its poll has the rest.
      net::CallDeadline looking(std::min(until, began + venue.request_timeout() / 2));
      add_ends(settle_lookups(std::move(due[i])), last_poll_begun());
    }
    out.polls_[i] = take_fills(name, venue, &out.failures_[i]);
    // The last venue's poll ends the call: booked with the others as it returns
    // (process_fill_batches), with nothing left to wait for.
    if (first.end()) return;
    {
      JournalCall journal(*this);
      booked[i] += book_line(name, out.polls_[i]);
    }
    // A venue whose poll fell short (it hangs, or refuses) is not asked again by this call.
    while (!out.failures_[i] && poll_again(name)) {
      {
        net::CallDeadline bound(until);
        out.polls_[i] = take_fills(name, venue, &out.failures_[i]);
      }
      JournalCall journal(*this);
      booked[i] += book_line(name, out.polls_[i]);
    }
  });
  for (uint32_t n : booked) out.booked_ += n;
  return out;
}

Engine::PolledFills Engine::poll_venues(const std::vector<std::string>& names) {
  // Every venue is polled at once, so a slow one costs its own time-out only; the
  // polls keep the map's order.
  std::vector<std::pair<const std::string*, Exchange*>> live;
  for (const auto& c : connector_list(true))
    if (names.empty() || std::find(names.begin(), names.end(), *c.first) != names.end()) live.push_back(c);
  PolledFills out;
  for (const auto& [name, exchange] : live) out.add(*name);
  net::run_concurrently(live.size(), live.size(), [&](size_t i) {
    out.polls_[i] = take_fills(*live[i].first, *live[i].second, &out.failures_[i]);
  });
  return out;
}

size_t Engine::PolledFills::add(const std::string& venue) {
  venues_.push_back(venue);
  polls_.push_back(0);
  failures_.emplace_back();
  return venues_.size() - 1;
}

uint64_t Engine::last_poll_begun() {
  std::lock_guard<std::mutex> lk(transit_mu_);
  return last_poll_;
}

uint64_t Engine::fills_taken(const std::string& exchange) {
  std::lock_guard<std::mutex> lk(transit_mu_);
  auto it = lines_.find(exchange);
  return it == lines_.end() ? 0 : it->second.taken;
}

bool Engine::claim_transit(const std::function<bool()>& busy, const std::function<void()>& claim, bool bounded) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(transit_mu_);
      if (!busy()) {
        claim();
        return true;
      }
    }
    if (!await_transit(busy, bounded)) return false;
  }
}

uint64_t Engine::take_fills(const std::string& name, Exchange& exchange, std::optional<std::string>* failure,
                            SyncListing* listing) {
  // One poll of a connector at a time: a venue hands each fill to one poll, and two
  // polls at once could each take part of its listing, later fills first.
  uint64_t poll = 0;
  std::chrono::steady_clock::time_point began;
  // Under a call's deadline (a cancel's) the wait for another thread's poll ends with it:
  // that poll may wait on a venue that hangs, and this one then reads nothing.
  const bool claimed = claim_transit([&] { return lines_[name].polling; },
                                     [&] {
                                       FillLine& line = lines_[name];
                                       line.polling = true;
                                       poll = ++last_poll_;
                                       began = std::chrono::steady_clock::now();
                                       line.polled_at = began;
                                     },
                                     true);
  if (!claimed) {
    if (failure) *failure = "another call's poll of " + name + " was still on its way at this call's deadline";
    return 0;
  }
  FillPollReport report;
  try {
    report = exchange.poll_fills_report();
  } catch (...) {
    {
      std::lock_guard<std::mutex> lk(transit_mu_);
      lines_[name].polling = false;
    }
    transit_cv_.notify_all();
    throw;
  }
  // A poll that read every fill its venue listed, short only of what the venue says of some
  // orders' ends (learnt at a later poll), read all the fills there were.
  const bool whole = !report.failure || report.fills_whole;
  if (failure) *failure = whole ? std::nullopt : report.failure;
  // Each fill was made before the poll returned it, whatever the venue's clock says.
  const double received = clock::now_secs();
  for (Fill& f : report.fills) f.received_at = received;
  // What the venue says an ended order filled holds its end until that much is booked:
  // stated before the end joins the line, where another thread's booking may take it.
  for (const OrderEnd& e : report.ended)
    if (e.filled) state_filled(name, e.order_id, *e.filled, true);
  {
    std::lock_guard<std::mutex> lk(transit_mu_);
    FillLine& line = lines_[name];
    line.polling = false;
    FillBatch batch;
    batch.poll = poll;
    batch.began = began;
    batch.complete = whole;
    if (listing && batch.complete && report.fills.empty() && line.taken == listing->taken) {
      batch.listing = *listing->listing;
      batch.listing_clock = listing->clock;
      batch.listing_asked = listing->asked_at;
      batch.listing_answered = listing->answered_at;
      listing->attached = true;
    }
    line.taken += report.fills.size();
    batch.fills = std::move(report.fills);
    // The venue's word on an order it ended comes with the fills it listed by then.
    for (OrderEnd& e : report.ended) line.ends.push_back(PendingEnd{std::move(e), poll - 1});
    line.waiting.push_back(std::move(batch));
  }
  transit_cv_.notify_all();
  return poll;
}

bool Engine::enter_booking(const std::string& exchange, bool bounded) {
  const std::thread::id me = std::this_thread::get_id();
  return claim_transit(
      [&] {
        const FillLine& line = lines_[exchange];
        return line.booking_depth > 0 && line.booker != me;
      },
      [&] {
        FillLine& line = lines_[exchange];
        line.booker = me;
        ++line.booking_depth;
      },
      bounded);
}

void Engine::leave_booking(const std::string& exchange) {
  {
    std::lock_guard<std::mutex> lk(transit_mu_);
    FillLine& line = lines_[exchange];
    if (line.booking_depth > 0 && --line.booking_depth == 0) line.booker = std::thread::id();
  }
  transit_cv_.notify_all();
}

Engine::BookedFills Engine::hold_booked_fills(const std::string& exchange) {
  auto it = exchanges_.find(exchange);
  if (it == exchanges_.end() || !it->second.is_live()) return BookedFills(nullptr, exchange);
  enter_booking(exchange);
  BookedFills hold(this, exchange);
  book_line(exchange, UINT64_MAX);
  return hold;
}

Engine::BookedFills::~BookedFills() {
  if (engine_) engine_->leave_booking(exchange_);
}

uint32_t Engine::book_line(const std::string& exchange, uint64_t upto) {
  // Under a call's deadline (a cancel-all's) another thread's booking of the venue is waited
  // for until then: past it, what the polls took waits in the line for the next booking.
  if (!enter_booking(exchange, true)) return 0;
  const BookedFills held(this, exchange);
  uint32_t total = 0;
  for (;;) {
    FillBatch batch;
    {
      std::lock_guard<std::mutex> lk(transit_mu_);
      FillLine& line = lines_[exchange];
      if (line.waiting.empty() || line.waiting.front().poll > upto) break;
      batch = std::move(line.waiting.front());
      line.waiting.pop_front();
    }
    total += process_exchange_fills(std::move(batch.fills));
    // The sync's listing holds every fill booked so far and none after.
    if (batch.listing)
      apply_listing(exchange, *batch.listing, batch.listing_clock, batch.listing_asked, batch.listing_answered);
    if (batch.complete) {
      std::lock_guard<std::mutex> lk(transit_mu_);
      lines_[exchange].settled = batch.poll;
      lines_[exchange].settled_from = batch.began;
    }
  }
  sweep_floors(exchange);
  // The ends a complete poll begun after them has settled: every fill of their orders the
  // venue had listed is booked by now.
  std::vector<PendingEnd> due;
  {
    std::lock_guard<std::mutex> lk(transit_mu_);
    FillLine& line = lines_[exchange];
    auto first_due = std::stable_partition(line.ends.begin(), line.ends.end(),
                                           [&](const PendingEnd& e) { return e.after >= line.settled; });
    for (auto it = first_due; it != line.ends.end(); ++it) due.push_back(std::move(*it));
    line.ends.erase(first_due, line.ends.end());
  }
  // An order whose venue stated more of it filled than is booked waits for those fills (or
  // the floor's wait): its end goes back to the line, settled still.
  std::vector<PendingEnd> waiting;
  std::unordered_set<std::string> done;
  for (PendingEnd& e : due) {
    if (floors_.holds(exchange, e.end.order_id, booked_of(exchange, e.end.order_id))) {
      // The venue's count is all the order fills: an exit it was sent for waits again for
      // the rest now, not at its market's next check.
      for (const ContingentOrder& c : contingent_.exits_of_child(e.end.order_id))
        if (c.exchange == exchange) follow_exit_child(c);
      waiting.push_back(std::move(e));
      continue;
    }
    if (done.insert(e.end.order_id).second) end_at_venue(e.end.order_id, e.end.reason, exchange);
  }
  if (!waiting.empty()) {
    std::lock_guard<std::mutex> lk(transit_mu_);
    FillLine& line = lines_[exchange];
    for (PendingEnd& e : waiting) line.ends.push_back(std::move(e));
  }
  return total;
}

void Engine::await_booked_fills(const std::string& exchange, uint64_t mark, const std::string& /*order_id*/) {
  JournalCall journal(*this);
  book_line(exchange, mark);
}

bool Engine::await_transit(const std::function<bool()>& pending, bool bounded) {
  {
    std::lock_guard<std::mutex> lk(transit_mu_);
    if (!pending()) return true;
  }
  const std::optional<net::SteadyTime> until = bounded ? net::call_deadline() : std::nullopt;
  // A poll's thread may need the interpreter lock to end its wait (its signal check),
  // and a booking thread to book: it is given up meanwhile, and taken back with
  // transit_mu_ given up (a thread holding the interpreter lock may wait for it).
  interrupt::Blocking others_run;
  interrupt::Wait waiting;
  std::unique_lock<std::mutex> lk(transit_mu_);
  while (pending()) {
    const auto now = std::chrono::steady_clock::now();
    if (until && now >= *until) return false;
    transit_cv_.wait_until(lk, until ? std::min(now + interrupt::kSlice, *until) : now + interrupt::kSlice);
    if (!pending()) break;
    lk.unlock();  // the check may run the embedding's handlers: no lock held
    const interrupt::Reason why = waiting.check();
    lk.lock();
    if (why != interrupt::Reason::None) throw interrupt::Interrupted(why);
  }
  return true;
}

uint32_t Engine::poll_and_book(const std::string& name, Exchange& exchange, std::optional<std::string>* failure) {
  const uint64_t poll = take_fills(name, exchange, failure);
  JournalCall journal(*this);
  return book_line(name, poll);
}

uint32_t Engine::poll_fills() { return process_fill_batches(collect_live_fills()); }

uint32_t Engine::process_fill_batches(PolledFills polled) { return book_and_end(std::move(polled), {}); }

uint32_t Engine::book_and_end(PolledFills polled, std::unordered_map<std::string, std::vector<OrderEnd>> ends) {
  JournalCall journal(*this);
  // What the polls' own threads booked already.
  // The caller's ends were known before its polls began: a complete one of them settles them.
  auto attach = [&](const std::string& venue, uint64_t after) {
    auto mine = ends.find(venue);
    if (mine == ends.end()) return;
    {
      std::lock_guard<std::mutex> lk(transit_mu_);
      FillLine& line = lines_[venue];
      for (OrderEnd& e : mine->second) line.ends.push_back(PendingEnd{std::move(e), after});
    }
    ends.erase(mine);
  };
  uint32_t total = polled.booked_;
  for (size_t i = 0; i < polled.size(); ++i) {
    if (polled.polls_[i] == 0) continue;
    attach(polled.venues_[i], polled.polls_[i] - 1);
    total += book_line(polled.venues_[i], polled.polls_[i]);
  }
  // A connector not polled read none of its fills: its ends wait for its next poll.
  const uint64_t now = last_poll_begun();
  while (!ends.empty()) attach(ends.begin()->first, now);
  return total;
}

void Engine::drop_journalled(std::vector<Fill>& fills, bool simulated_too, bool store_locked) {
  if (!db_ || fills.empty()) return;
  // The simulated venues number their fills after the journal's (a restarted engine
  // resumes their numbering): only the others' can be journalled already.
  std::vector<char> journalled(fills.size(), 0);
  std::vector<size_t> asked;
  for (size_t i = 0; i < fills.size(); ++i) {
    auto venue = exchanges_.find(fills[i].exchange);
    if (simulated_too || venue == exchanges_.end() || venue->second.is_live()) asked.push_back(i);
  }
  if (asked.empty()) return;
  // 1: journalled under its id; 2: under the id an earlier version of its connector gave it.
  auto look_up = [&](Database& db) {
    for (size_t i : asked) {
      const Fill& f = fills[i];
      if (db.has_fill(f.fill_id)) journalled[i] = 1;
      // A fill journalled under the former id is this one only when it is of the same
      // order: an earlier way of naming may have given that id to another fill of one
      // trade (the first of several in the listing's order).
      else if (!f.former_id.empty() && db.has_fill_of_order(f.former_id, f.order_id)) journalled[i] = 2;
    }
  };
  if (store_locked) with_db_locked("journalled_fills", look_up);
  else with_db("journalled_fills", look_up);
  size_t kept = 0;
  for (size_t i = 0; i < fills.size(); ++i) {
    if (journalled[i] == 1) {
      VT_DEBUG(kTarget, "journalled fill skipped", log::kv("fill_id", fills[i].fill_id),
               log::kv("exchange", fills[i].exchange));
      continue;
    }
    if (journalled[i] == 2) {
      VT_DEBUG(kTarget, "fill journalled under its earlier id skipped", log::kv("fill_id", fills[i].fill_id),
               log::kv("former_id", fills[i].former_id), log::kv("exchange", fills[i].exchange));
      continue;
    }
    if (kept != i) fills[kept] = std::move(fills[i]);
    ++kept;
  }
  fills.resize(kept);
}

Engine::JournalOrders::iterator Engine::journal_order_at(const std::string& id, const std::string* exchange) {
  auto [first, last] = journal_orders_.equal_range(id);
  auto found = journal_orders_.end();
  for (auto it = first; it != last; ++it) {
    if (exchange && it->second.exchange != *exchange) continue;
    if (found != journal_orders_.end()) return journal_orders_.end();  // several venues hold the id
    found = it;
  }
  return found;
}

Engine::JournalOrders::const_iterator Engine::journal_order_at(const std::string& id,
                                                               const std::string* exchange) const {
  return const_cast<Engine*>(this)->journal_order_at(id, exchange);
}

void Engine::put_journal_order(Order order) {
  auto held = journal_order_at(order.id, &order.exchange);
  if (held != journal_orders_.end()) held->second = std::move(order);
  else journal_orders_.emplace(order.id, std::move(order));
  journal_orders_used_.store(true);
}

std::optional<OrderManager::FillTerms> Engine::order_terms(const Fill& f) const {
  if (auto terms = orders_.fill_terms(f.exchange, f.order_id, f.market_id, f.side)) return terms;
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto it = journal_order_at(f.order_id, &f.exchange);
  if (it == journal_orders_.end()) return std::nullopt;
  return OrderManager::FillTerms::of(it->second, f.market_id, f.side);
}

namespace {
// A fill whose venue did not state its outcome and direction takes those of its order. One
// its venue gave as the position it adds to keeps that reading unless the order's is the
// other reading of the same position (a buy of No is a sale of Yes): it then takes the
// order's, at the order's outcome's price (one less the other's).
void take_direction(Fill& f, Side side, OrderSide order_side) {
  if (f.side == side && f.order_side == order_side) return;
  if (f.direction == FillDirection::Position) {
    const bool other_reading = f.side != side && f.order_side != order_side && side != Side::Long &&
                               f.side != Side::Long;
    if (!other_reading) return;
    f.price = 1.0 - f.price;
  }
  VT_DEBUG(kTarget, "fill takes its order's outcome and direction", log::kv("fill_id", f.fill_id),
           log::kv("order_id", f.order_id), log::kv("exchange", f.exchange), log::disp("side", name(side)),
           log::disp("order_side", name(order_side)));
  f.side = side;
  f.order_side = order_side;
}
}  // namespace

void Engine::take_order_directions(std::vector<Fill>& fills, bool store_locked) {
  // This run's orders and the journal's open ones first; the store for the others (an
  // earlier run's order that ended before its fill was listed).
  std::vector<size_t> asked;
  for (size_t i = 0; i < fills.size(); ++i) {
    Fill& f = fills[i];
    if (f.direction == FillDirection::Stated || f.order_id.empty()) continue;
    if (auto terms = order_terms(f)) take_direction(f, terms->side, terms->order_side);
    else if (db_) asked.push_back(i);
  }
  if (asked.empty()) return;
  std::vector<std::optional<std::pair<Side, OrderSide>>> found(asked.size());
  auto look_up = [&](Database& db) {
    for (size_t k = 0; k < asked.size(); ++k)
      found[k] = db.order_direction(fills[asked[k]].exchange, fills[asked[k]].order_id);
  };
  if (store_locked) with_db_locked("order_direction", look_up);
  else with_db("order_direction", look_up);
  for (size_t k = 0; k < asked.size(); ++k)
    if (found[k]) take_direction(fills[asked[k]], found[k]->first, found[k]->second);
}

std::optional<std::string> Engine::venue_of_order(const std::string& order_id) const {
  std::vector<std::string> venues = venues_holding(order_id);
  if (venues.size() != 1) return std::nullopt;
  return std::move(venues.front());
}

std::vector<std::string> Engine::venues_holding(const std::string& order_id) const {
  std::vector<std::string> venues = orders_.venues_of(order_id);
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto [first, last] = journal_orders_.equal_range(order_id);
  for (auto it = first; it != last; ++it)
    if (std::find(venues.begin(), venues.end(), it->second.exchange) == venues.end())
      venues.push_back(it->second.exchange);
  return venues;
}

std::optional<std::string> Engine::venue_by_id(const std::string& order_id) const {
  const std::vector<std::string> venues = venues_holding(order_id);
  if (venues.size() < 2) return venues.empty() ? std::nullopt : std::optional<std::string>(venues.front());
  // Several venues gave an order this id: the call means the one still open, if only one is.
  std::vector<std::string> open;
  for (const std::string& venue : venues) {
    const std::optional<Order> o = orders_.get(venue, order_id);
    if (o ? o->is_open() : holds_open(order_id, venue)) open.push_back(venue);
  }
  if (open.size() == 1) return open.front();
  std::string names;
  for (const std::string& venue : venues) names += (names.empty() ? "" : ", ") + venue;
  throw ValueError("order id " + order_id + " names orders on several venues (" + names +
                   "): the call cannot tell which one it means");
}

std::optional<std::string> Engine::bracket_venue(const std::string& order_id) const {
  for (const ContingentOrder& leg : contingent_.pending())
    if (leg.entry_order_id == order_id) return leg.exchange;
  return std::nullopt;
}

std::optional<ExchangeBackend::Kind> Engine::venue_kind(const std::string& exchange) const {
  auto it = exchanges_.find(exchange);
  if (it != exchanges_.end()) return it->second.kind;
  if (auto kind = live_kind(exchange)) return kind;
  if (exchange == "paper") return ExchangeBackend::Kind::Paper;
  if (exchange == "book_sim") return ExchangeBackend::Kind::BookSim;
  return std::nullopt;
}

namespace {
ExchangeBackend backend_of(std::optional<ExchangeBackend::Kind> kind) {
  ExchangeBackend b;
  if (kind) b.kind = *kind;
  return b;
}
}  // namespace

namespace {
// Why a size is beyond the plausible bound of its venue, or null.
const char* size_beyond_bounds(double size, bool prediction_market) {
  if (prediction_market && !(std::fabs(size) < kMaxPredictionFillSize))
    return "size is beyond a prediction market's plausible bound";
  if (!(std::fabs(size) < kMaxSize)) return "size is beyond the plausible bound";
  return nullptr;
}

// Engine::beyond_bounds of a fill on a venue that is a prediction market or not.
const char* fill_beyond_bounds(const Fill& f, bool prediction_market) {
  if (!std::isfinite(f.size) || !std::isfinite(f.price) || !std::isfinite(f.multiplier)) return nullptr;
  const double notional = std::fabs(f.size * f.price * f.multiplier);
  if (!(notional < kMaxFillNotional)) return "notional is beyond the plausible bound";
  if (const char* why = size_beyond_bounds(f.size, prediction_market)) return why;
  // A fee (or a rebate) larger than what changed hands, less a unit of slack for
  // minimum charges on small fills, is no venue's fee.
  if (std::isfinite(f.fee) && std::fabs(f.fee) > notional + 1.0) return "fee is beyond the fill's notional";
  return nullptr;
}
}  // namespace

const char* Engine::beyond_bounds(const Fill& f) const {
  return fill_beyond_bounds(f, backend_of(venue_kind(f.exchange)).is_prediction_market());
}

const char* Engine::beyond_bounds(const Position& p) const {
  // A connector reads a size or entry price the venue sent but that is no number as NaN.
  if (!std::isfinite(p.size)) return "size is not a finite number";
  if (!std::isfinite(p.avg_entry_price)) return "entry price is not a finite number";
  if (!std::isfinite(p.multiplier) || !std::isfinite(p.realized_pnl) || !std::isfinite(p.unrealized_pnl))
    return "a number is not finite";
  if (!(std::fabs(p.size * p.avg_entry_price * p.multiplier) < kMaxFillNotional))
    return "notional is beyond the plausible bound";
  if (!(std::fabs(p.realized_pnl) < kMaxFillNotional) || !(std::fabs(p.unrealized_pnl) < kMaxFillNotional))
    return "profit or loss is beyond the plausible bound";
  return size_beyond_bounds(p.size, backend_of(venue_kind(p.exchange)).is_prediction_market());
}

const ExchangeBackend* Engine::venue_entry(const std::string& exchange) const {
  auto it = exchanges_.find(exchange);
  return it == exchanges_.end() ? nullptr : &it->second;
}

bool Engine::admit_fill(Fill& f, log::LineBudget& lines, const ExchangeBackend* held) {
  const char* reason = nullptr;
  const std::optional<ExchangeBackend::Kind> kind = held ? std::optional(held->kind) : venue_kind(f.exchange);
  const ExchangeBackend venue = backend_of(kind);
  const double max_price = kind ? venue.max_fill_price() : std::numeric_limits<double>::infinity();
  if (venue.is_prediction_market() && f.side == Side::Long) reason = "the venue states no outcome and direction";
  else if (!std::isfinite(f.size) || !(f.size > 0.0)) reason = "size is not a finite number above 0";
  // A settlement pays nothing for the losing outcome's contracts.
  else if (!std::isfinite(f.price) || !(f.price > 0.0 || (f.settlement && f.price == 0.0)))
    reason = "price is not a finite number above 0";
  else if (f.price > max_price) reason = "price is beyond the venue's range";
  else if (!std::isfinite(f.fee)) reason = "fee is not finite";
  else if (!std::isfinite(f.multiplier) || !(f.multiplier > 0.0)) reason = "multiplier is not a finite number above 0";
  else if (!std::isfinite(f.price * f.size * f.multiplier)) reason = "notional is not finite";
  else reason = fill_beyond_bounds(f, venue.is_prediction_market());
  if (!reason && !f.settlement) {
    if (auto terms = order_terms(f)) {
      // A listing answered before the order was made cannot count its fills.
      if (terms->created_at > 0.0) f.order_made_at = terms->created_at;
      // A limit order fills at its limit or better. The check holds only where the fill
      // and the order name the same instrument and direction (a venue may report a
      // match against the order on the complementary outcome), and not on an amended
      // order (a fill made before the amendment reached the venue has the old limit).
      if (terms->order_type == OrderType::Limit && !terms->amended && terms->same_instrument &&
          terms->order_side == f.order_side) {
        const double tolerance = venue.limit_tolerance(terms->price);
        if (f.order_side == OrderSide::Buy ? f.price > terms->price + tolerance : f.price < terms->price - tolerance)
          reason = "price is worse than its order's limit";
      }
      const double remaining = terms->remaining, size = terms->size;
      if (!reason && f.size > remaining + size_tolerance(size)) {
        if (remaining <= kEpsilon) {
          reason = "the order has nothing left to fill";
        } else {
          VT_WARN(kTarget, "fill beyond its order's size applied up to it", log::kv("fill_id", f.fill_id),
                  log::kv("exchange", f.exchange), log::kv("order_id", f.order_id), log::kv("size", f.size),
                  log::kv("applied", remaining));
          f.size = remaining;
        }
      }
    }
  }
  if (!reason) return true;
  const uint64_t refused = refused_fills_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!lines.take()) return false;
  VT_WARN(kTarget, "fill refused", log::kv("fill_id", f.fill_id), log::kv("exchange", f.exchange),
          log::kv("order_id", f.order_id), log::kv("reason", reason), log::kv("price", f.price),
          log::kv("size", f.size), log::kv("refused", refused));
  return false;
}

std::optional<Order> Engine::record_journal_order_fill(const Fill& f) {
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto it = journal_order_at(f.order_id, &f.exchange);
  if (it == journal_orders_.end()) {
    count_departed_fill(f);
    return std::nullopt;
  }
  Order& o = it->second;
  add_fill(o, f.size);
  Order copy = o;
  if (!o.is_open()) {
    keep_departed(std::move(o));
    journal_orders_.erase(it);
  }
  return copy;
}

namespace {
// Keeps the fills for which keep(fill) holds, in their order, moving only those that
// follow one dropped.
template <class Keep>
void keep_fills(std::vector<Fill>& fills, Keep&& keep) {
  size_t kept = 0;
  for (size_t i = 0; i < fills.size(); ++i) {
    if (!keep(fills[i])) continue;
    if (kept != i) fills[kept] = std::move(fills[i]);
    ++kept;
  }
  fills.erase(fills.begin() + static_cast<std::ptrdiff_t>(kept), fills.end());
}
}  // namespace

uint32_t Engine::process_exchange_fills(std::vector<Fill> batch) {
  if (batch.empty()) return 0;
  JournalCall journal(*this);
  // A settlement closes what the fills before it left held: a poll's settlements are
  // booked after its other fills.
  const auto settled = std::stable_partition(batch.begin(), batch.end(), [](const Fill& f) { return !f.settlement; });
  if (settled != batch.begin() && settled != batch.end()) {
    std::vector<Fill> settlements(std::make_move_iterator(settled), std::make_move_iterator(batch.end()));
    batch.erase(settled, batch.end());
    const uint32_t booked = process_exchange_fills(std::move(batch));
    return booked + process_exchange_fills(std::move(settlements));
  }
  // The batch is narrowed in place: to its fresh fills, then to those applied.
  std::vector<Fill>& fresh = batch;
  {
    std::lock_guard<std::mutex> lk(seen_mu_);
    keep_fills(fresh, [&](const Fill& f) {
      if (mark_seen(f.fill_id)) return true;
      VT_DEBUG(kTarget, "duplicate fill skipped in engine", log::kv("fill_id", f.fill_id));
      return false;
    });
    trim_seen();
  }
  if (fresh.empty()) return 0;
  // From the journal look-up to the hand-over of the rows: one cut (lock_books).
  auto books = lock_books();
  drop_journalled(fresh, false, books.owns_lock());
  take_order_directions(fresh, books.owns_lock());
  if (!fresh.empty() && fresh.front().settlement) size_settlements(fresh);
  std::vector<Fill>& applied = fresh;
  // A venue may list many fills the checks refuse: past the first few, the batch's
  // refusals are logged as one line.
  log::LineBudget refusals(log::kItemLinesPerBatch);
  std::string held_venue;  // the batch is one connector's
  keep_fills(applied, [&](Fill& f) {
    const ExchangeBackend* venue = venue_entry(f.exchange);
    if (!admit_fill(f, refusals, venue)) {
      if (refusals.held() == 1) held_venue = f.exchange;
      return false;
    }
    VT_INFO(kTarget, "fill processed", log::kv("fill_id", f.fill_id), log::kv("order_id", f.order_id),
            log::kv("market", f.market_id), log::kv("exchange", f.exchange), log::disp("side", name(f.order_side)),
            log::kv("price", f.price), log::kv("size", f.size));
    journal_fill("insert_fill", f);
    // Before the next fill's checks: what its order has left bounds that. A settlement is
    // no order's.
    if (!f.settlement) book_order_fill(f);
    return true;
  });
  // What each settlement's line held had realized before it (logged with what it realized).
  std::vector<double> realized_before;
  for (const Fill& f : applied)
    if (f.settlement) realized_before.push_back(line_realized(f));
  // The batch's positions, line by line in the venue's order.
  book_positions(applied);
  for (size_t i = 0, k = 0; i < applied.size(); ++i) {
    const Fill& f = applied[i];
    if (!f.settlement) continue;
    VT_INFO(kTarget, "settlement booked", log::kv("fill_id", f.fill_id), log::kv("exchange", f.exchange),
            log::kv("market", f.market_id), log::disp("side", name(f.side)), log::kv("size", f.size),
            log::kv("paid", f.price), log::kv("realized", line_realized(f) - realized_before[k++]));
  }
  if (refusals.held())
    VT_WARN(kTarget, "more fills refused", log::kv("exchange", held_venue),
            log::kv("count", uint64_t(refusals.held())), log::kv("refused", refused_fills_.load(std::memory_order_relaxed)));
  if (books.owns_lock()) {
    write_call_rows_locked();
    books.unlock();
  }
  const auto count = static_cast<uint32_t>(applied.size());
  push_recent_fills(std::move(applied));
  return count;
}

void Engine::process_fill(const Fill& given) {
  {
    std::lock_guard<std::mutex> lk(seen_mu_);
    if (!mark_seen(given.fill_id)) return;
    trim_seen();
  }
  std::vector<Fill> one{given};
  if (one.front().exchange.empty()) one.front().exchange = venue_of_order(given.order_id).value_or(primary_exchange_);
  JournalCall journal(*this);
  {
    auto books = lock_books();  // one cut, as in process_exchange_fills
    drop_journalled(one, true, books.owns_lock());  // a fill handed in may carry any id
    log::LineBudget lines(1);
    const ExchangeBackend* venue = one.empty() ? nullptr : venue_entry(one.front().exchange);
    if (one.empty() || !admit_fill(one.front(), lines, venue)) return;
    const Fill& fill = one.front();
    if (!orders_.rest_of(fill.exchange, fill.order_id))
      VT_WARN(kTarget, "Processing fill for order not in OrderManager - may be from exchange",
              log::kv("order_id", fill.order_id));
    journal_fill("insert_fill", fill);
    book_positions(one);
    orders_.record_fill(fill.exchange, fill.order_id, fill.size);
    follow_order(fill.order_id);
    if (books.owns_lock()) write_call_rows_locked();
  }
  push_recent_fills(std::move(one));
}

void Engine::book_positions(const std::vector<Fill>& fills, std::optional<double> at_time, const Books* into) {
  if (fills.empty()) return;
  PositionTracker& book = into ? into->positions : *positions_;
  Timeline& timeline = into ? into->timeline : timeline_;
  const double now = at_time ? *at_time : clock::now_secs();
  // The fills of each line of a venue that lists its positions, in the order given (the
  // venue's listing order): booked together (Timeline::book); the others as any fill.
  std::vector<std::pair<Timeline::Line, std::vector<Timeline::Booking>>> lines;
  std::unordered_map<std::string, size_t> line_at;
  // Each venue's clock allowance, read once a batch (its connector measures it).
  std::unordered_map<const Exchange*, double> ahead_by;
  for (const Fill& f : fills) {
    const ExchangeBackend* venue = venue_entry(f.exchange);
    // What the positions' nets rule would ask of the venue, read from its entry.
    const bool venue_nets = venue && venue->exchange && venue->as_exchange().nets_outcomes();
    if (!venue || !venue->is_live() || !venue->as_exchange().lists_positions()) {
      book.apply_fill(f, venue_nets);
      continue;
    }
    const Exchange& ex = venue->as_exchange();
    auto [ahead, first] = ahead_by.try_emplace(&ex, 0.0);
    if (first) ahead->second = timeline.clock_for(ex.listing_clock()).offset_hi;
    // The venue's time of the fill, on the venue's clock, but no later than its receipt
    // plus what that clock may be ahead of the engine's (it was made before it was
    // received); one that is no time (a fill handed in without one) stands at that latest
    // moment.
    const double received = f.received_at > 0.0 ? std::min(f.received_at, now) : now;
    const bool readable = live::plausible_fill_time(f.timestamp, now);
    const double latest = received + std::max(ahead->second, 0.0);
    const double at = readable ? std::min(f.timestamp, latest) : latest;
    const Timeline::Stamp stamp = Timeline::stamp_of(readable && f.timestamp <= latest, f.whole_second);
    Timeline::Line line = Timeline::line_of(f.exchange, f.market_id, f.side, venue_nets);
    std::string key = line.exchange + '\n' + line.market_id + '\n' + char('0' + int(line.lane));
    auto [it, fresh] = line_at.try_emplace(std::move(key), lines.size());
    if (fresh) lines.emplace_back(std::move(line), std::vector<Timeline::Booking>{});
    lines[it->second].second.push_back(Timeline::Booking{&f, at, stamp});
  }
  for (const auto& [line, booking] : lines) {
    // The line's events fold by the time its fills were received: alike in a recovery.
    double when = 0.0;
    for (const Timeline::Booking& b : booking) when = std::max(when, b.fill->received_at);
    const std::vector<Timeline::Booked> how =
        timeline.book(book, line, booking, when > 0.0 ? std::min(when, now) : now);
    for (size_t i = 0; i < how.size() && !into; ++i) {
      const Fill& f = *booking[i].fill;
      if (how[i].counted)
        VT_INFO(kTarget, "fill counted by the position listing taken before it, booked once",
                log::kv("fill_id", f.fill_id), log::kv("exchange", f.exchange), log::kv("market", f.market_id),
                log::kv("time", booking[i].at));
      else if (how[i].placed)
        VT_DEBUG(kTarget, "fill booked in the venue's order", log::kv("fill_id", f.fill_id),
                 log::kv("exchange", f.exchange), log::kv("market", f.market_id), log::kv("time", booking[i].at));
    }
  }
}

std::vector<Position> Engine::line_positions(const Timeline::Line& line) const {
  std::vector<Position> out;
  for (Side side : Timeline::sides_of(line))
    if (auto p = positions_->get(line.exchange, line.market_id, side)) out.push_back(std::move(*p));
  return out;
}

double Engine::line_realized(const Fill& f) const {
  double realized = 0.0;
  for (const Position& p : line_positions(Timeline::line_of(f.exchange, f.market_id, f.side, nets_outcomes(f.exchange))))
    realized += p.realized_pnl;
  return realized;
}

void Engine::size_settlements(std::vector<Fill>& settlements) {
  keep_fills(settlements, [&](Fill& f) {
    double held = 0.0;
    bool counted = false;
    for (const Position& p :
         line_positions(Timeline::line_of(f.exchange, f.market_id, f.side, nets_outcomes(f.exchange)))) {
      if (p.side == f.side && p.size > 0.0) held = p.size;
      counted = counted || Timeline::counted(p.counted_to, f.timestamp);
    }
    if (held > 0.0) {
      if (held < f.size) {
        VT_INFO(kTarget, "settlement of more than the book holds: what it holds is closed, the rest is the venue's",
                log::kv("fill_id", f.fill_id), log::kv("exchange", f.exchange), log::kv("market", f.market_id),
                log::kv("settled", f.size), log::kv("held", held));
        f.size = held;
      }
      return true;
    }
    if (counted) return true;
    VT_INFO(kTarget, "settlement of a market the book holds none of: nothing to realize", log::kv("fill_id", f.fill_id),
            log::kv("exchange", f.exchange), log::kv("market", f.market_id), log::disp("side", name(f.side)),
            log::kv("settled", f.size));
    return false;
  });
}

void Engine::push_recent_fills(const std::vector<Fill>& fills) {
  std::vector<Fill> copies(fills);
  push_recent_fills(std::move(copies));
}

void Engine::push_recent_fills(std::vector<Fill>&& fills) {
  std::lock_guard<std::mutex> lk(recent_mu_);
  for (auto& f : fills) {
    if (recent_fills_.size() < kRecentFills) {
      recent_fills_.push_back(std::move(f));
    } else {
      recent_fills_[recent_next_] = std::move(f);
      recent_next_ = (recent_next_ + 1) % kRecentFills;
    }
  }
}

std::vector<Fill> Engine::recent_fills() const {
  std::lock_guard<std::mutex> lk(recent_mu_);
  // Oldest first: from the next to be overwritten to the end, then the start.
  std::vector<Fill> out;
  out.reserve(recent_fills_.size());
  const auto next = recent_fills_.begin() + static_cast<std::ptrdiff_t>(recent_next_);
  out.insert(out.end(), next, recent_fills_.end());
  out.insert(out.end(), recent_fills_.begin(), next);
  return out;
}

}  // namespace vt
