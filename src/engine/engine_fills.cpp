#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "net/concurrent.h"
#include "util/interrupt.h"
#include "util/line_budget.h"
#include "util/log.h"

// The road of a fill: the venues' polls, the checks a fill passes, and its booking
// (journal, positions, order, recent-fill list).

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";
constexpr size_t kRecentFills = 1000;
constexpr size_t kSeenMax = 50000;
constexpr size_t kSeenEvict = 10000;
}  // namespace

bool Engine::mark_seen(const std::string& fill_id) {
  // Caller holds seen_mu_ and seen_order_mu_.
  if (seen_fill_ids_.count(fill_id)) return false;
  seen_fill_order_.push_back(fill_id);
  seen_fill_ids_.insert(seen_fill_order_.back());
  return true;
}

void Engine::trim_seen() {
  // Caller holds seen_mu_ and seen_order_mu_.
  if (seen_fill_ids_.size() <= kSeenMax) return;
  for (size_t i = 0; i < kSeenEvict && !seen_fill_order_.empty(); ++i) {
    seen_fill_ids_.erase(seen_fill_order_.front());
    seen_fill_order_.pop_front();
  }
}

Engine::PolledFills Engine::collect_live_fills() {
  // Orders whose answer never came are looked up first (those whose window has passed),
  // so that the fills of one found go to it; one found ended ends after the poll's fills.
  EndsByVenue found_ended = settle_due_unanswered();
  PolledFills polled = poll_venues({});
  add_ends(polled, std::move(found_ended));
  return polled;
}

Engine::PolledFills Engine::poll_venues(const std::vector<std::string>& names) {
  // Every venue is polled at once, so a slow one costs its own time-out only; the
  // batches keep the map's order.
  std::vector<std::pair<const std::string*, Exchange*>> live;
  for (const auto& c : connector_list(true))
    if (names.empty() || std::find(names.begin(), names.end(), *c.first) != names.end()) live.push_back(c);
  PolledFills out(*this);
  for (const auto& [name, exchange] : live) out.add(*name, begin_poll(*name));
  net::run_concurrently(live.size(), live.size(), [&](size_t i) {
    out.batches_[i] =
        take_fills(*live[i].first, *live[i].second, out.polls_[i], out.unbooked_[i], &out.failures_[i], &out.ended_[i]);
  });
  return out;
}

size_t Engine::PolledFills::add(const std::string& venue, uint64_t poll) {
  batches_.emplace_back();
  unbooked_.emplace_back();
  venues_.push_back(venue);
  polls_.push_back(poll);
  failures_.emplace_back();
  ended_.emplace_back();
  return batches_.size() - 1;
}

Engine::PolledFills::~PolledFills() {
  if (!engine_) return;
  for (size_t i = 0; i < unbooked_.size(); ++i) engine_->mark_booked(venues_[i], unbooked_[i]);
}

uint64_t Engine::begin_poll(const std::string& exchange) {
  std::lock_guard<std::mutex> lk(transit_mu_);
  polls_in_progress_[exchange].push_back(++last_poll_);
  return last_poll_;
}

uint64_t Engine::last_poll_begun() {
  std::lock_guard<std::mutex> lk(transit_mu_);
  return last_poll_;
}

std::vector<Fill> Engine::take_fills(const std::string& name, Exchange& exchange, uint64_t poll,
                                     std::vector<std::string>& unbooked, std::optional<std::string>* failure,
                                     std::vector<OrderEnd>* ended) {
  FillPollReport report;
  try {
    report = exchange.poll_fills_report();
  } catch (...) {
    end_poll(name, poll, {});
    throw;
  }
  unbooked = end_poll(name, poll, report.fills);
  if (failure) *failure = std::move(report.failure);
  if (ended) *ended = std::move(report.ended);
  return std::move(report.fills);
}

std::vector<std::string> Engine::end_poll(const std::string& exchange, uint64_t poll, const std::vector<Fill>& batch) {
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const Fill& f : batch) ids.push_back(f.order_id);
  {
    // The batch waits to be booked from the same step as its poll ends: an amendment
    // waiting for the polls sees it one way or the other.
    std::lock_guard<std::mutex> lk(transit_mu_);
    for (const std::string& id : ids) ++unbooked_fills_[id];
    if (!ids.empty()) {
      VenueTransit& venue = venue_transit_[exchange];
      venue.taken += ids.size();
      venue.unbooked += ids.size();
    }
    auto it = polls_in_progress_.find(exchange);
    if (it != polls_in_progress_.end()) {
      auto& polls = it->second;
      polls.erase(std::remove(polls.begin(), polls.end(), poll), polls.end());
      if (polls.empty()) polls_in_progress_.erase(it);
    }
  }
  transit_cv_.notify_all();
  return ids;
}

void Engine::mark_booked(const std::string& exchange, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  {
    std::lock_guard<std::mutex> lk(transit_mu_);
    for (const std::string& id : ids) {
      auto it = unbooked_fills_.find(id);
      if (it != unbooked_fills_.end() && --it->second == 0) unbooked_fills_.erase(it);
    }
    if (auto venue = venue_transit_.find(exchange); venue != venue_transit_.end())
      venue->second.unbooked -= std::min<uint64_t>(venue->second.unbooked, ids.size());
  }
  transit_cv_.notify_all();
}

void Engine::await_booked_fills(const std::string& exchange, uint64_t mark, const std::string& order_id) {
  auto pending = [&] {
    if (unbooked_fills_.count(order_id)) return true;
    auto it = polls_in_progress_.find(exchange);
    return it != polls_in_progress_.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](uint64_t poll) { return poll <= mark; });
  };
  // Only polls begun before the mark are waited for, so the wait ends however often
  // other threads poll.
  await_transit(pending);
}

void Engine::await_transit(const std::function<bool()>& pending) {
  {
    std::lock_guard<std::mutex> lk(transit_mu_);
    if (!pending()) return;
  }
  // A poll's thread may need the interpreter lock to end its wait (its signal check),
  // and to book what it took: it is given up meanwhile, and taken back with transit_mu_
  // given up (a thread holding the interpreter lock may wait for it).
  interrupt::Blocking others_run;
  interrupt::Wait waiting;
  std::unique_lock<std::mutex> lk(transit_mu_);
  while (pending()) {
    transit_cv_.wait_for(lk, interrupt::kSlice);
    if (!pending()) break;
    lk.unlock();  // the check may run the embedding's handlers: no lock held
    const interrupt::Reason why = waiting.check();
    lk.lock();
    if (why != interrupt::Reason::None) throw interrupt::Interrupted(why);
  }
}

uint32_t Engine::poll_and_book(const std::string& name, Exchange& exchange, std::optional<std::string>* failure) {
  PolledFills one(*this);
  const size_t i = one.add(name, begin_poll(name));
  one.batches_[i] = take_fills(name, exchange, one.polls_[i], one.unbooked_[i], &one.failures_[i], &one.ended_[i]);
  if (failure) *failure = one.failures_[i];
  return process_fill_batches(std::move(one));
}

uint32_t Engine::poll_fills() { return process_fill_batches(collect_live_fills()); }

uint32_t Engine::process_fill_batches(PolledFills polled) { return book_and_end(std::move(polled), {}, false); }

uint32_t Engine::book_and_end(PolledFills polled, std::unordered_map<std::string, std::vector<OrderEnd>> ends,
                              bool await) {
  JournalCall journal(*this);
  uint32_t total = 0;
  for (size_t i = 0; i < polled.batches_.size(); ++i) {
    total += process_exchange_fills(std::move(polled.batches_[i]));
    mark_booked(polled.venues_[i], polled.unbooked_[i]);
    polled.unbooked_[i].clear();
  }
  // The fills first, then the ends: an order its fills completed is Filled, not Canceled.
  for (size_t i = 0; i < polled.batches_.size(); ++i) {
    const std::string& venue = polled.venues_[i];
    std::vector<OrderEnd> these = std::move(polled.ended_[i]);
    if (auto more = ends.find(venue); more != ends.end()) {
      these.insert(these.end(), std::make_move_iterator(more->second.begin()),
                   std::make_move_iterator(more->second.end()));
      ends.erase(more);
    }
    settle_ends(venue, std::move(these), !polled.failures_[i], await ? std::optional(polled.polls_[i]) : std::nullopt);
  }
  // A connector not polled read none of its fills: its ends wait for a poll.
  for (auto& [venue, rest] : ends) settle_ends(venue, std::move(rest), false, std::nullopt);
  return total;
}

void Engine::settle_ends(const std::string& exchange, std::vector<OrderEnd> ends, bool complete,
                         std::optional<uint64_t> await_mark) {
  if (ends.empty()) {
    // Nothing new: what waits for a complete poll of this connector ends with this one.
    std::lock_guard<std::mutex> lk(ends_mu_);
    auto it = pending_ends_.find(exchange);
    if (it == pending_ends_.end() || !complete) return;
  }
  if (complete && await_mark)
    for (const OrderEnd& e : ends) await_booked_fills(exchange, *await_mark, e.order_id);
  {
    std::lock_guard<std::mutex> lk(ends_mu_);
    std::vector<OrderEnd>& waiting = pending_ends_[exchange];
    waiting.insert(waiting.end(), std::make_move_iterator(ends.begin()), std::make_move_iterator(ends.end()));
    if (!complete) {
      if (waiting.empty()) pending_ends_.erase(exchange);
      return;
    }
    ends = std::move(waiting);
    pending_ends_.erase(exchange);
  }
  std::unordered_set<std::string> done;
  for (const OrderEnd& e : ends)
    if (done.insert(e.order_id).second) end_at_venue(e.order_id, e.reason, exchange);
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

std::optional<OrderManager::FillTerms> Engine::order_terms(const Fill& f) const {
  if (auto terms = orders_.fill_terms(f.order_id, f.market_id, f.side)) return terms;
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto it = journal_orders_.find(f.order_id);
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
    for (size_t k = 0; k < asked.size(); ++k) found[k] = db.order_direction(fills[asked[k]].order_id);
  };
  if (store_locked) with_db_locked("order_direction", look_up);
  else with_db("order_direction", look_up);
  for (size_t k = 0; k < asked.size(); ++k)
    if (found[k]) take_direction(fills[asked[k]], found[k]->first, found[k]->second);
}

std::optional<std::string> Engine::venue_of_order(const std::string& order_id) const {
  if (auto venue = orders_.exchange_of(order_id)) return venue;
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto it = journal_orders_.find(order_id);
  if (it == journal_orders_.end()) return std::nullopt;
  return it->second.exchange;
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
}  // namespace

const char* Engine::beyond_bounds(const Fill& f) const {
  if (!std::isfinite(f.size) || !std::isfinite(f.price) || !std::isfinite(f.multiplier)) return nullptr;
  const double notional = std::fabs(f.size * f.price * f.multiplier);
  if (!(notional < kMaxFillNotional)) return "notional is beyond the plausible bound";
  if (const char* why = size_beyond_bounds(f.size, backend_of(venue_kind(f.exchange)).is_prediction_market()))
    return why;
  // A fee (or a rebate) larger than what changed hands, less a unit of slack for
  // minimum charges on small fills, is no venue's fee.
  if (std::isfinite(f.fee) && std::fabs(f.fee) > notional + 1.0) return "fee is beyond the fill's notional";
  return nullptr;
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

bool Engine::admit_fill(Fill& f, log::LineBudget& lines) {
  const char* reason = nullptr;
  const std::optional<ExchangeBackend::Kind> kind = venue_kind(f.exchange);
  const ExchangeBackend venue = backend_of(kind);
  const double max_price = kind ? venue.max_fill_price() : std::numeric_limits<double>::infinity();
  if (venue.is_prediction_market() && f.side == Side::Long) reason = "the venue states no outcome and direction";
  else if (!std::isfinite(f.size) || !(f.size > 0.0)) reason = "size is not a finite number above 0";
  else if (!std::isfinite(f.price) || !(f.price > 0.0)) reason = "price is not a finite number above 0";
  else if (f.price > max_price) reason = "price is beyond the venue's range";
  else if (!std::isfinite(f.fee)) reason = "fee is not finite";
  else if (!std::isfinite(f.multiplier) || !(f.multiplier > 0.0)) reason = "multiplier is not a finite number above 0";
  else if (!std::isfinite(f.price * f.size * f.multiplier)) reason = "notional is not finite";
  else reason = beyond_bounds(f);
  if (!reason) {
    if (auto terms = order_terms(f)) {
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
  auto it = journal_orders_.find(f.order_id);
  if (it == journal_orders_.end()) return std::nullopt;
  Order& o = it->second;
  add_fill(o, f.size);
  Order copy = o;
  if (!o.is_open()) journal_orders_.erase(it);
  return copy;
}

uint32_t Engine::process_exchange_fills(std::vector<Fill> batch) {
  if (batch.empty()) return 0;
  JournalCall journal(*this);
  std::vector<Fill> fresh;
  fresh.reserve(batch.size());
  {
    std::lock_guard<std::mutex> lk(seen_mu_);
    std::lock_guard<std::mutex> lk2(seen_order_mu_);
    for (auto& f : batch) {
      if (!mark_seen(f.fill_id)) {
        VT_DEBUG(kTarget, "duplicate fill skipped in engine", log::kv("fill_id", f.fill_id));
        continue;
      }
      fresh.push_back(std::move(f));
    }
    trim_seen();
  }
  if (fresh.empty()) return 0;
  // From the journal look-up to the hand-over of the rows: one cut (lock_books).
  auto books = lock_books();
  drop_journalled(fresh, false, books.owns_lock());
  take_order_directions(fresh, books.owns_lock());
  std::vector<Fill> applied;
  applied.reserve(fresh.size());
  // A venue may list many fills the checks refuse: past the first few, the batch's
  // refusals are logged as one line.
  log::LineBudget refusals(log::kItemLinesPerBatch);
  std::string held_venue;  // the batch is one connector's
  for (auto& f : fresh) {
    if (!admit_fill(f, refusals)) {
      if (refusals.held() == 1) held_venue = f.exchange;
      continue;
    }
    VT_INFO(kTarget, "fill processed", log::kv("fill_id", f.fill_id), log::kv("order_id", f.order_id),
            log::kv("market", f.market_id), log::kv("exchange", f.exchange), log::disp("side", name(f.order_side)),
            log::kv("price", f.price), log::kv("size", f.size));
    journal_fill("insert_fill", f);
    positions_->apply_fill(f);
    book_order_fill(f);
    applied.push_back(std::move(f));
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
    if (seen_fill_ids_.count(given.fill_id)) return;
    std::lock_guard<std::mutex> lk2(seen_order_mu_);
    mark_seen(given.fill_id);
    trim_seen();
  }
  std::vector<Fill> one{given};
  if (one.front().exchange.empty()) one.front().exchange = venue_of_order(given.order_id).value_or(primary_exchange_);
  JournalCall journal(*this);
  {
    auto books = lock_books();  // one cut, as in process_exchange_fills
    drop_journalled(one, true, books.owns_lock());  // a fill handed in may carry any id
    log::LineBudget lines(1);
    if (one.empty() || !admit_fill(one.front(), lines)) return;
    const Fill& fill = one.front();
    if (!orders_.rest_of(fill.order_id))
      VT_WARN(kTarget, "Processing fill for order not in OrderManager - may be from exchange",
              log::kv("order_id", fill.order_id));
    journal_fill("insert_fill", fill);
    positions_->apply_fill(fill);
    orders_.record_fill(fill.order_id, fill.size);
    follow_bracket_entry(fill.order_id);
    if (books.owns_lock()) write_call_rows_locked();
  }
  push_recent_fills(std::move(one));
}

void Engine::push_recent_fills(const std::vector<Fill>& fills) {
  std::lock_guard<std::mutex> lk(recent_mu_);
  for (auto& f : fills) recent_fills_.push_back(f);
  while (recent_fills_.size() > kRecentFills) recent_fills_.pop_front();
}

void Engine::push_recent_fills(std::vector<Fill>&& fills) {
  std::lock_guard<std::mutex> lk(recent_mu_);
  for (auto& f : fills) recent_fills_.push_back(std::move(f));
  while (recent_fills_.size() > kRecentFills) recent_fills_.pop_front();
}

std::vector<Fill> Engine::recent_fills() const {
  std::lock_guard<std::mutex> lk(recent_mu_);
  return std::vector<Fill>(recent_fills_.begin(), recent_fills_.end());
}

}  // namespace vt
