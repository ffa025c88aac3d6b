/*
 * Fills orders against stored order books, one market at a time. An order submitted goes to the
 * live orders, or with a latency waits in a queue until enough ticks have passed. update_book
 * replaces a market's book and sets the simulated time; on_tick then releases waiting orders,
 * walks that market's open orders through the book and buffers the fills. poll_fills and
 * take_expired empty the buffers the ticks filled. One mutex guards this state; the order counter
 * alone is atomic and is advanced outside it.
 */
#include "exchanges/book_sim.h"

#include "exchanges/sim_orders.h"

#include <algorithm>
#include <cmath>

#include "util/clock.h"
#include "util/numtext.h"

namespace vt {

using num::display;

// With the defaults at distance 0, Probabilistic gives (1 - 0.5) * exp(0) = 0.5 and Glft min(1 *
// exp(0), 1) = 1. The distance is expected to be 0 or more, as on_tick passes it.
double FillModel::probability(double distance) const {
  double p = 1.0;
  switch (kind) {
    case Kind::Deterministic: return 1.0;
    case Kind::Probabilistic: p = (1.0 - fill_queue_position) * std::exp(-fill_lambda * distance); break;
    case Kind::Glft: p = std::min(fill_intensity * std::exp(-fill_kappa * distance), 1.0); break;
  }
  // NaN goes out as it is; on_tick fills only when p > u holds, so a NaN fills nothing.
  if (std::isnan(p)) return p;
  return std::clamp(p, 0.0, 1.0);
}

BookSim::BookSim(FillModel model, uint32_t latency_ticks, uint64_t seed, double maker_fee_rate, double taker_fee_rate,
                 double impact_temporary_bps, double impact_permanent_fraction)
    : model_(model),
      rng_(seed),
      maker_fee_rate_(maker_fee_rate),
      taker_fee_rate_(taker_fee_rate),
      impact_temporary_bps_(impact_temporary_bps),
      impact_permanent_fraction_(impact_permanent_fraction),
      latency_ticks_(latency_ticks) {}

// The wall clock stands in until a book with a timestamp above 0 has arrived. The caller holds
// mu_.
double BookSim::now_locked() const { return sim_time_ > 0.0 ? sim_time_ : clock::now_secs(); }

std::string BookSim::submit_order(const OrderRequest& r) {
  if (!std::isfinite(r.price) || !std::isfinite(r.size) || r.size <= 0.0)
    throw EngineError::order("book_sim: invalid order price=" + display(r.price) + " size=" + display(r.size));
  // Taken after the check, so a refused order uses up no number, and before the lock, so two
  // threads may store their orders out of number order.
  uint64_t n = next_order_number_.fetch_add(1);
  std::lock_guard<std::mutex> lk(mu_);
  Order o = sim::accepted_order(r, sim::numbered_id("bs", n), "book_sim", now_locked());
  std::string id = o.id;
  // At tick 7 with a latency of 2 the order gets release_at 9: on_tick counts first and compares
  // after, so the second tick from here releases it and can already fill it.
  if (latency_ticks_ > 0) pending_.push_back(Pending{ticks_ + latency_ticks_, std::move(o)});
  else orders_.add(std::move(o));
  return id;
}

void BookSim::cancel_order(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  // Released orders are looked up first, then those still held back; one canceled while held back
  // is erased and never reaches orders_.
  if (orders_.cancel_one(id)) return;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->order.id == id) {
      pending_.erase(it);
      return;
    }
  }
  throw EngineError::order("order not found: " + id);
}

template <class Which>
void BookSim::cancel_pending(Which which, CancelAllReport& out) {
  // The latency keeps them in submission order: the rest keep theirs.
  auto gone = std::stable_partition(pending_.begin(), pending_.end(), [&](const Pending& e) { return !which(e); });
  // The ids are copied out before the erase destroys their orders. The report's list of canceled
  // ids must already exist when this runs.
  for (auto it = gone; it != pending_.end(); ++it) out.canceled->push_back(it->order.id);
  out.count += uint64_t(pending_.end() - gone);
  pending_.erase(gone, pending_.end());
}

uint64_t BookSim::cancel_all() { return cancel_all_report().count; }

uint64_t BookSim::cancel_for_market(const std::string& market_id) { return cancel_for_market_report(market_id).count; }

CancelAllReport BookSim::cancel_all_report() {
  std::lock_guard<std::mutex> lk(mu_);
  CancelAllReport out = orders_.cancel_all("cancel_all");
  // Same lock as the cancel above, so no tick can move an order from pending_ to orders_ between
  // the two and let it escape.
  cancel_pending([](const Pending&) { return true; }, out);
  return out;
}

CancelAllReport BookSim::cancel_for_market_report(const std::string& market_id) {
  std::lock_guard<std::mutex> lk(mu_);
  CancelAllReport out = orders_.cancel_market(market_id, "cancel_market");
  cancel_pending([&](const Pending& e) { return e.order.market_id == market_id; }, out);
  return out;
}

std::vector<Fill> BookSim::poll_fills() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Fill> out;
  out.swap(fills_);
  return out;
}

std::vector<std::string> BookSim::take_expired() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  out.swap(expired_);
  return out;
}

void BookSim::resume_numbering(uint64_t next_order_number, uint64_t next_fill_number) {
  std::lock_guard<std::mutex> lk(mu_);
  // The counters only go up: with the next number at 5, resuming at 3 changes nothing and resuming
  // at 9 makes it 9, so numbers given out here do not come again.
  if (next_order_number > next_order_number_.load()) next_order_number_.store(next_order_number);
  if (next_fill_number > next_fill_number_) next_fill_number_ = next_fill_number;
}

void BookSim::drop_finished() {
  std::lock_guard<std::mutex> lk(mu_);
  orders_.drop_finished();
}

std::string BookSim::amend_order(const std::string& id, std::optional<double> new_price,
                                 std::optional<double> new_size, const OrderRequest&) {
  std::lock_guard<std::mutex> lk(mu_);
  return orders_.amend_in_place(id, new_price, new_size, "book_sim");
}

void BookSim::update_book(const std::string& market_id, std::vector<Level> bids, std::vector<Level> asks,
                          double timestamp) {
  std::lock_guard<std::mutex> lk(mu_);
  // Bids and asks are replaced whole, while the entry's impact_offset stays, so permanent impact
  // outlives the book it arose in.
  auto& e = books_[market_id];
  e.book.bids = std::move(bids);
  e.book.asks = std::move(asks);
  e.book.source = "backtest";
  e.book.timestamp = timestamp;
  // One time for all markets: the latest update sets it, whichever market it was for.
  sim_time_ = timestamp;
}

uint64_t BookSim::on_tick(const std::string& market_id) {
  std::lock_guard<std::mutex> lk(mu_);
  const double now = now_locked();
  // Latency: release orders whose wait is over (an order submitted with latency
  // L is released by the L-th tick after it, of whatever market).
  ++ticks_;
  while (!pending_.empty() && pending_.front().release_at <= ticks_) {
    orders_.add(std::move(pending_.front().order));
    pending_.pop_front();
  }
  auto bit = books_.find(market_id);
  // Returns only after the release above, so a tick of a market without a book still moves the
  // latency queue on.
  if (bit == books_.end()) return 0;
  const std::vector<size_t>* open = orders_.open_in_market(market_id);
  if (!open) return 0;
  // The orders read the book without using it up, so the stored book serves as
  // the tick's copy; only the offset changes, after the walk.
  const OrderbookSnapshot& book = bit->second.book;
  const double offset = bit->second.impact_offset;
  // An empty bid side counts as 0 and an empty ask side as 1: no bids and a best ask of 0.6 give
  // 0.3. The impact offset is left out, and the value only decides maker or taker.
  const double ref_mid = ((book.bids.empty() ? 0.0 : book.bids[0].first) + (book.asks.empty() ? 1.0 : book.asks[0].first)) * 0.5;

  // The tick's fills go straight to the fill buffer (the lock is held throughout).
  const size_t first_fill = fills_.size();
  std::vector<std::pair<size_t, double>>& applied = applied_;
  applied.clear();
  double traded_value = 0.0;
  for (size_t i : *open) {
    const Order& o = orders_.at(i);
    if (!o.is_open()) continue;
    const bool buy = o.order_side == OrderSide::Buy;
    const auto& levels = buy ? book.asks : book.bids;
    if (levels.empty() || o.remaining_size <= kEpsilon) continue;
    const bool limit = o.order_type == OrderType::Limit;
    double left = o.remaining_size, taken = 0.0, cost = 0.0;
    for (const auto& lv : levels) {
      // Accumulated impact worsens both sides: an offset of 0.01 makes an ask of 0.50 cost 0.51
      // and a bid of 0.50 pay 0.49. The break below relies on the levels being sorted best first.
      double lp = buy ? lv.first + offset : lv.first - offset;
      if (limit && (buy ? lp > o.price : lp < o.price)) break;
      // A level of NaN size counts as deep enough for all that is left.
      double qty = std::isnan(lv.second) ? left : std::min(left, lv.second);
      if (model_.kind != FillModel::Kind::Deterministic) {
        double p = model_.probability(std::fabs(lp - o.price));
        // One draw for each level reached, even one too small to fill, and none in the
        // deterministic model, so changing which levels are reached shifts the random numbers of
        // later orders.
        double u = rng_.next_f64();
        if (!(p > u)) qty = 0.0;
      }
      if (qty <= kEpsilon) continue;
      if (impact_temporary_bps_ > 0.0) {
        // Grows with what earlier levels gave, so the first level filled has no shift: 5 bps after
        // 20 taken is 5 * 20 / 10000 = 0.01.
        double shift = impact_temporary_bps_ * taken / 10000.0;
        lp = buy ? lp + shift : std::max(0.0, lp - shift);
        // The shift can push a level past the limit that it met before; the order then keeps what
        // the better levels gave.
        if (limit && (buy ? lp > o.price : lp < o.price)) break;
      }
      taken += qty;
      cost += lp * qty;
      left -= qty;
      if (left <= kEpsilon) break;
    }
    if (taken <= kEpsilon) continue;
    // Nothing has been recorded yet, so passing over a fill-or-kill order here leaves it
    // untouched.
    if (o.time_in_force == TimeInForce::FOK && o.remaining_size - taken > kEpsilon) continue;
    // The average over the levels: 10 at 0.50 and 10 at 0.52 cost 10.2, so 20 fill at 0.51.
    double price = cost / taken;
    bool maker = limit && ((buy && o.price < ref_mid) || (!buy && o.price > ref_mid));
    Fill& f = sim::add_tick_fill(fills_, o, "bs_fill_", next_fill_number_++, price, taken, now, "book_sim");
    f.fee = (maker ? maker_fee_rate_ : taker_fee_rate_) * taken * price;
    f.is_maker = maker;
    applied.emplace_back(i, taken);
    traded_value += taken * price;
  }
  // Order sizes change only here, once the walk over the open list is done; expiry comes next and
  // sees what the fills left.
  orders_.apply_fills(applied);
  orders_.expire_and_settle(market_id, expired_);
  // Buys and sells add alike: 10 bps, 100 traded and a fraction of 0.1 add 10 * 10 / 10000 = 0.01,
  // felt from the next tick on.
  if (impact_temporary_bps_ > 0.0 && impact_permanent_fraction_ > 0.0)
    bit->second.impact_offset += impact_temporary_bps_ * (traded_value * impact_permanent_fraction_) / 10000.0;
  // Counts this tick's fills only, as the buffer may still hold earlier ones not polled.
  uint64_t n = fills_.size() - first_fill;
  return n;
}

}  // namespace vt
