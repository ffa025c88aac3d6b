#include "engine/engine.h"

#include <algorithm>
#include <cmath>

#include "net/concurrent.h"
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
  if (it == journal_orders_.end()) return std::nullopt;
  return it->second;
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
  const auto waited = std::chrono::duration<double>(floors_.wait()).count();
  for (const FillFloors::Floor& f : short_of)
    VT_ERROR(kTarget,
             "venue's fill listing did not list what it stated an order filled: the order ends with what was booked; "
             "sync_positions reads the venue's positions",
             log::kv("order_id", f.order_id), log::kv("exchange", exchange), log::kv("stated", f.filled),
             log::kv("booked", booked_of(exchange, f.order_id)), log::kv("waited_secs", waited));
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
    if (beyond > 0.0) out.push_back(Unbooked{std::move(*o), beyond, f.ended, beyond});
  }
  if (out.empty()) return out;
  // What a position listing taken since counts ahead on an order's line goes to the orders
  // it can count (the way it counted, made before it was asked for), the oldest first.
  std::sort(out.begin(), out.end(),
            [](const Unbooked& a, const Unbooked& b) { return a.order.created_at < b.order.created_at; });
  const bool nets = nets_outcomes(exchange);
  const auto now = ListingLag::Clock::now();
  std::vector<std::pair<ListingLag::Line, std::optional<ListingLag::Counted>>> lines;
  for (Unbooked& u : out) {
    const ListingLag::Line line = ListingLag::line_of(exchange, u.order.market_id, u.order.side, nets);
    auto at = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == line; });
    if (at == lines.end()) at = lines.insert(lines.end(), {line, listing_lag_.counted_ahead(line, now)});
    std::optional<ListingLag::Counted>& ahead = at->second;
    if (!ahead) continue;
    Fill moved;
    moved.side = u.order.side;
    moved.order_side = u.order.order_side;
    moved.size = u.size;
    const double move = ListingLag::move_of(moved, nets);
    if (!(ahead->counted * move > 0.0) || u.order.created_at > ahead->asked_at) continue;
    const double counted = std::min(std::fabs(move), std::fabs(ahead->counted));
    u.unmoved = std::max(u.size - counted, 0.0);
    ahead->counted -= ahead->counted > 0.0 ? counted : -counted;
  }
  return out;
}

}  // namespace vt
