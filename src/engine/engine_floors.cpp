#include "engine/engine.h"

#include <algorithm>
#include <cmath>

#include "net/concurrent.h"
#include "util/clock.h"
#include "util/log.h"

// What venues state their orders filled ahead of their fill listings: the one rule by
// which such a count holds an order's end back and sizes what is sized from the order
// (FillFloors), with the look-up of what an order the venue no longer holds open filled.

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";
// Look-ups of what orders filled in flight at once, per venue.
constexpr std::size_t kConcurrentFillLookUps = 8;
}  // namespace

void Engine::set_stated_fill_wait(std::optional<std::chrono::milliseconds> wait) {
  floors_.set_wait(wait ? std::max(*wait, std::chrono::milliseconds(0)) : kStatedFillWait);
}

std::optional<Order> Engine::held_order(const std::string& exchange, const std::string& id) const {
  if (std::optional<Order> o = orders_.get(exchange, id)) return o;
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto it = journal_order_at(id, &exchange);
  if (it != journal_orders_.end()) return it->second;
  if (departed_.empty()) return std::nullopt;
  auto gone = departed_.find(OrderManager::key(exchange, id));
  if (gone == departed_.end()) return std::nullopt;
  return gone->second;
}

void Engine::keep_departed(Order order) {
  std::string key = OrderManager::key(order.exchange, order.id);
  auto [it, added] = departed_.insert_or_assign(key, std::move(order));
  if (added) departed_order_.push_back(std::move(key));
  while (departed_order_.size() > kDepartedKept) {
    departed_.erase(departed_order_.front());
    departed_order_.pop_front();
  }
}

void Engine::count_departed_fill(const Fill& f) {
  if (departed_.empty()) return;
  auto it = departed_.find(OrderManager::key(f.exchange, f.order_id));
  if (it != departed_.end()) it->second.filled_size += f.size;
}

double Engine::booked_of(const std::string& exchange, const std::string& id) const {
  const std::optional<Order> o = held_order(exchange, id);
  return o ? o->filled_size : 0.0;
}

double Engine::filled_of(const std::string& exchange, const std::string& id) const {
  const double booked = booked_of(exchange, id);
  return booked + FillFloors::beyond(floors_.get(exchange, id), booked);
}

void Engine::state_filled(const std::string& exchange, const std::string& id, double filled, bool ended) {
  if (!std::isfinite(filled) || !(filled > 0.0)) return;
  const std::optional<Order> held = held_order(exchange, id);
  // No order fills past its size, whatever its venue says.
  if (held && filled > held->size) filled = held->size;
  const double booked = held ? held->filled_size : 0.0;
  // A count the engine has booked already says nothing new of an order without a floor.
  if (!floors_.get(exchange, id) && filled <= booked + size_tolerance(filled)) return;
  floors_.state(exchange, id, filled, ended);
  VT_DEBUG(kTarget, "venue states more of an order filled than is booked", log::kv("order_id", id),
           log::kv("exchange", exchange), log::kv("stated", filled), log::kv("booked", booked),
           log::kv("ended", ended));
}

void Engine::state_reduced(const std::string& exchange, const std::string& id, double reduced) {
  const std::optional<Order> o = held_order(exchange, id);
  if (o && std::isfinite(reduced) && reduced >= 0.0) state_filled(exchange, id, o->size - reduced, true);
}

std::vector<std::string> Engine::look_up_stated(const std::string& exchange, const std::vector<std::string>& ids) {
  std::vector<std::string> doubted;
  auto it = exchanges_.find(exchange);
  if (it == exchanges_.end() || !it->second.is_live() || ids.empty()) return doubted;
  Exchange& venue = it->second.as_exchange();
  // The orders whose fills may still be short of what the venue filled: held open (or in
  // doubt, ended or not), some of their size not booked.
  std::vector<Order> asked;
  for (const std::string& id : ids) {
    std::optional<Order> o = held_order(exchange, id);
    if (!o || !(o->filled_size < o->size - size_tolerance(o->size))) continue;
    const std::optional<FillFloors::Floor> floor = floors_.get(exchange, id);
    if (o->is_open() || (floor && floor->doubt > 0.0)) asked.push_back(std::move(*o));
  }
  if (asked.empty()) return doubted;
  std::vector<std::optional<double>> said(asked.size());
  std::vector<std::string> failed(asked.size());
  net::run_concurrently(asked.size(), kConcurrentFillLookUps, [&](std::size_t i) {
    try {
      said[i] = venue.lookup_filled(asked[i]);
    } catch (const EngineError& e) {
      failed[i] = e.fmt();
    } catch (const std::exception& e) {
      failed[i] = std::string("internal error: ") + e.what();
    }
  });
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const std::string& id = asked[i].id;
    if (!failed[i].empty()) {
      // No answer is no count of nothing: until the venue says, all of the order not booked
      // may have filled.
      floors_.doubt(exchange, id, asked[i].size);
      doubted.push_back(id);
      VT_WARN(kTarget,
              "what an order its venue holds open no more filled could not be looked up: until its venue says, all "
              "of it not booked counts as filled",
              log::kv("order_id", id), log::kv("exchange", exchange), log::kv("size", asked[i].size),
              log::kv("booked", booked_of(exchange, id)), log::kv("error", failed[i]));
      continue;
    }
    floors_.settle_doubt(exchange, id);
    if (said[i]) state_filled(exchange, id, *said[i], true);
  }
  return doubted;
}

void Engine::ask_doubted(const std::string& exchange) {
  if (floors_.empty()) return;
  const std::vector<std::string> ids = floors_.doubted(exchange);
  if (!ids.empty()) look_up_stated(exchange, ids);
}

void Engine::sweep_floors(const std::string& exchange) {
  if (floors_.empty()) return;
  std::optional<std::chrono::steady_clock::time_point> listed_from;
  {
    std::lock_guard<std::mutex> lk(transit_mu_);
    auto line = lines_.find(exchange);
    if (line != lines_.end()) listed_from = line->second.settled_from;
  }
  std::vector<FillFloors::Floor> expired;
  const std::vector<FillFloors::Floor> short_of = floors_.sweep(
      exchange, [&](const std::string& id) { return booked_of(exchange, id); }, FillFloors::Clock::now(), listed_from,
      &expired);
  const std::chrono::milliseconds wait = floors_.wait();
  const auto waited = std::chrono::duration<double>(wait).count();
  for (const FillFloors::Floor& f : short_of) {
    // Only a listing read whole from once the wait had passed, still without those fills,
    // is the venue's to answer for; before that, the engine had not read it.
    if (listed_from && *listed_from >= f.since + wait)
      VT_ERROR(kTarget,
               "venue's fill listing did not list what it stated an order filled: the order ends with what was "
               "booked; sync_positions reads the venue's positions",
               log::kv("order_id", f.order_id), log::kv("exchange", exchange), log::kv("stated", f.filled),
               log::kv("booked", booked_of(exchange, f.order_id)), log::kv("waited_secs", waited));
    else
      VT_WARN(kTarget,
              "order ends with what was booked: the wait for the fills its venue stated is over, and no poll has read "
              "the venue's fill listing since; the next poll_fills books them as the venue lists them",
              log::kv("order_id", f.order_id), log::kv("exchange", exchange), log::kv("stated", f.filled),
              log::kv("booked", booked_of(exchange, f.order_id)), log::kv("waited_secs", waited));
  }
  for (const FillFloors::Floor& f : expired)
    VT_WARN(kTarget,
            "what an order filled was never looked up: its venue's fill listing, read whole well past its end, says",
            log::kv("order_id", f.order_id), log::kv("exchange", exchange), log::kv("size", f.doubt),
            log::kv("booked", booked_of(exchange, f.order_id)), log::kv("waited_secs", waited));
}

std::vector<Engine::Unbooked> Engine::unbooked_fills(const std::string& exchange) const {
  std::vector<Unbooked> out;
  for (const FillFloors::Floor& f : floors_.of_exchange(exchange)) {
    std::optional<Order> o = orders_.get(exchange, f.order_id);
    if (!o) continue;
    const double beyond = FillFloors::beyond(f, o->filled_size);
    if (beyond > 0.0) out.push_back(Unbooked{std::move(*o), beyond, f.ended, beyond, f.since});
  }
  if (out.empty()) return out;
  // The venue made those fills before it stated them: a position listing whose cut is
  // after the statement (Position::counted_to) holds them in its size already.
  const auto steady = FillFloors::Clock::now();
  const double wall = clock::now_secs();
  for (Unbooked& u : out) {
    const Timeline::Line line =
        Timeline::line_of(exchange, u.order.market_id, u.order.side, nets_outcomes(exchange));
    double counted_to = 0.0;
    for (const Position& p : line_positions(line)) counted_to = std::max(counted_to, p.counted_to);
    const double stated_at = wall - std::chrono::duration<double>(steady - u.stated_since).count();
    if (Timeline::counted(counted_to, stated_at)) u.unmoved = 0.0;
  }
  return out;
}

}  // namespace vt
