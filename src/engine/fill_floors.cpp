/*
 * Keeps, per order, the largest filled count stated for it and a separate doubt over its whole
 * size, both in one map entry under a mutex. state() and doubt() raise the two marks, while
 * holds() and beyond() weigh them against what the caller says is booked. An entry lives while
 * either mark is above zero; sweep(), settle_doubt() and drop() retire them. Code that adds or
 * erases entries must call count() before it unlocks, since empty() and the early exits read only
 * that atomic.
 */
#include "engine/fill_floors.h"

#include <algorithm>
#include <cmath>

#include "engine/orders.h"

namespace vt {

namespace {
// A count within this part of another reaches it: the rounding of decimal texts.
bool reaches(double have, double want) { return have + 1e-9 * std::fmax(1.0, std::fabs(want)) >= want; }
}  // namespace

std::string FillFloors::key(const std::string& exchange, const std::string& order_id) {
  return OrderManager::key(exchange, order_id);
}

// Repeated statements don't extend the wait: counts of 3, 5 and 4 leave a floor of 5, still timed
// from the 3.
void FillFloors::state(const std::string& exchange, const std::string& order_id, double filled, bool ended,
                       Clock::time_point now) {
  // An infinite count could never be reached by bookings, and a NaN would defeat the comparisons
  // below.
  const bool counts = std::isfinite(filled) && filled > 0.0;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = floors_.find(key(exchange, order_id));
  if (it == floors_.end()) {
    // An end without a count holds nothing back: only a count makes a floor.
    if (!counts) return;
    floors_.emplace(key(exchange, order_id), Floor{exchange, order_id, filled, ended, now});
    count();
    return;
  }
  // A doubt alone states nothing: the wait runs from the first count.
  if (counts && !(it->second.filled > 0.0)) it->second.since = now;
  if (counts && filled > it->second.filled) it->second.filled = filled;
  // Set even when the statement carried no usable count, so an entry already there still learns of
  // the end.
  it->second.ended = it->second.ended || ended;
}

void FillFloors::doubt(const std::string& exchange, const std::string& order_id, double size, Clock::time_point now) {
  if (!std::isfinite(size) || !(size > 0.0)) return;
  std::lock_guard<std::mutex> lk(mu_);
  // An entry already there keeps its count and its `since`; a fresh one has a zero count, which
  // holds() ignores.
  auto [it, fresh] = floors_.try_emplace(key(exchange, order_id), Floor{exchange, order_id, 0.0, true, now});
  Floor& f = it->second;
  // Asking again about an order already in doubt must not restart the clock, or repeated failed
  // look-ups would keep the doubt from expiring.
  if (fresh || !(f.doubt > 0.0)) f.doubted = now;
  f.doubt = std::max(f.doubt, size);
  f.ended = true;
  count();
}

void FillFloors::settle_doubt(const std::string& exchange, const std::string& order_id) {
  if (empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = floors_.find(key(exchange, order_id));
  if (it == floors_.end()) return;
  it->second.doubt = 0.0;
  // A stated count outlives the doubt, so the entry goes only if it has none.
  if (!(it->second.filled > 0.0)) floors_.erase(it);
  count();
}

std::vector<std::string> FillFloors::doubted(const std::string& exchange) const {
  std::vector<std::string> out;
  for (const Floor& f : of_exchange(exchange))
    if (f.doubt > 0.0) out.push_back(f.order_id);
  return out;
}

std::optional<FillFloors::Floor> FillFloors::get(const std::string& exchange, const std::string& order_id) const {
  if (empty()) return std::nullopt;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = floors_.find(key(exchange, order_id));
  if (it == floors_.end()) return std::nullopt;
  return it->second;
}

std::vector<FillFloors::Floor> FillFloors::of_exchange(const std::string& exchange) const {
  std::vector<Floor> out;
  if (held_.load(std::memory_order_acquire) == 0) return out;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [k, f] : floors_)
    if (f.exchange == exchange) out.push_back(f);
  return out;
}

// With 40 stated, a doubt over 100 and 25 booked, this gives 75; without the doubt, 15.
double FillFloors::beyond(const std::optional<Floor>& floor, double booked) {
  if (!floor) return 0.0;
  const double want = std::fmax(floor->filled, floor->doubt);
  if (reaches(booked, want)) return 0.0;
  return want - booked;
}

bool FillFloors::holds(const std::string& exchange, const std::string& order_id, double booked,
                       Clock::time_point now) const {
  if (empty()) return false;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = floors_.find(key(exchange, order_id));
  // Only the stated count is weighed here; a doubt alone gives false.
  return it != floors_.end() && it->second.filled > 0.0 && !reaches(booked, it->second.filled) &&
         !passed(it->second, now);
}

std::vector<FillFloors::Floor> FillFloors::sweep(const std::string& exchange,
                                                 const std::function<double(const std::string&)>& booked,
                                                 Clock::time_point now, std::optional<Clock::time_point> listed_from,
                                                 std::vector<Floor>* expired) {
  // What is booked is read without the lock (the order store takes locks of its own);
  // a floor raised (or a doubt raised or settled) meanwhile is left for the next sweep.
  const std::vector<Floor> mine = of_exchange(exchange);
  std::vector<Floor> short_of;
  std::lock_guard<std::mutex> lk(mu_);
  for (const Floor& seen : mine) {
    const double have = booked(seen.order_id);
    auto it = floors_.find(key(exchange, seen.order_id));
    // Judges only marks unchanged since the copy was taken, hence the exact comparison of doubles.
    if (it == floors_.end() || it->second.filled != seen.filled || it->second.doubt != seen.doubt) continue;
    Floor& f = it->second;
    if (f.filled > 0.0) {
      const bool reached = reaches(have, f.filled);
      if (reached || passed(f, now)) {
        // Copied before the count is zeroed, so the caller still sees what was stated.
        if (!reached) short_of.push_back(f);
        f.filled = 0.0;
      }
    }
    if (f.doubt > 0.0) {
      // Measured from the start of the reading, not from `now`: with a 30 s wait, a doubt raised
      // at 10 s outlasts a reading begun at 39 s and goes with one begun at 40 s.
      const bool listed = listed_from && *listed_from - f.doubted >= wait_;
      if (listed && !reaches(have, f.doubt) && expired) expired->push_back(f);
      if (listed || reaches(have, f.doubt)) f.doubt = 0.0;
    }
    // The two marks expire independently, so the entry stays until both are gone. Erasing is fine
    // here because the loop walks the copy, not the map.
    if (!(f.filled > 0.0) && !(f.doubt > 0.0)) floors_.erase(it);
  }
  count();
  return short_of;
}

void FillFloors::drop(const std::string& exchange, const std::string& order_id) {
  std::lock_guard<std::mutex> lk(mu_);
  floors_.erase(key(exchange, order_id));
  count();
}

bool FillFloors::empty() const { return held_.load(std::memory_order_acquire) == 0; }

std::chrono::milliseconds FillFloors::wait() const {
  std::lock_guard<std::mutex> lk(mu_);
  return wait_;
}

// Applies to floors already held too, as the wait is compared at each check and not stored with
// the floor.
void FillFloors::set_wait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lk(mu_);
  wait_ = wait;
}

}  // namespace vt
