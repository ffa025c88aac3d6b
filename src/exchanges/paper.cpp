/*
 * Simulates a venue in memory: a submitted order is recorded as accepted at once, and nothing
 * fills until a tick brings a mid price for its market. A tick checks the mid, appends fills to a
 * buffer, applies their sizes to the order records and gathers expired ids. Callers then drain the
 * two buffers separately, or tick and drain in one hold of the lock. The orders, buffers and
 * counters are shared behind mu_, while the fee rates and the fill ratio are set at construction
 * and only read afterwards.
 */
#include "exchanges/paper.h"

#include "exchanges/sim_orders.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "util/clock.h"
#include "util/numtext.h"

namespace vt {

using num::display;

// A bad fee rate is refused, but a ratio out of range is pulled to the nearer end: 1.5 acts as 1
// and -0.2 as 0.
PaperExchange::PaperExchange(double maker_fee_rate, double taker_fee_rate, double partial_fill_ratio) {
  if (!std::isfinite(maker_fee_rate) || maker_fee_rate < 0.0)
    throw EngineError::validation("maker_fee_rate must be non-negative and finite, got " + display(maker_fee_rate));
  if (!std::isfinite(taker_fee_rate) || taker_fee_rate < 0.0)
    throw EngineError::validation("taker_fee_rate must be non-negative and finite, got " + display(taker_fee_rate));
  maker_fee_rate_ = maker_fee_rate;
  taker_fee_rate_ = taker_fee_rate;
  partial_fill_ratio_ = std::clamp(partial_fill_ratio, 0.0, 1.0);
}

std::string PaperExchange::submit_order(const OrderRequest& r) {
  // Checked before a number is drawn, so a refused order uses up no order number. The size must be
  // positive, the price only finite.
  if (!std::isfinite(r.size) || r.size <= 0.0) throw EngineError::order("paper: invalid order size " + display(r.size));
  if (!std::isfinite(r.price)) throw EngineError::order("paper: invalid order price " + display(r.price));
  std::lock_guard<std::mutex> lk(mu_);
  const uint64_t n = next_order_number_++;
  return orders_.add_accepted(r, order_prefix(), n, name(), clock::now_secs()).id;
}

void PaperExchange::cancel_order(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  if (orders_.cancel_one(id)) return;
  throw EngineError::order("order not found: " + id);
}

uint64_t PaperExchange::cancel_all() { return cancel_all_report().count; }

uint64_t PaperExchange::cancel_for_market(const std::string& market_id) {
  return cancel_for_market_report(market_id).count;
}

CancelAllReport PaperExchange::cancel_all_report() {
  std::lock_guard<std::mutex> lk(mu_);
  return orders_.cancel_all("cancel_all");
}

CancelAllReport PaperExchange::cancel_for_market_report(const std::string& market_id) {
  std::lock_guard<std::mutex> lk(mu_);
  return orders_.cancel_market(market_id, "cancel_market");
}

std::vector<Fill> PaperExchange::poll_fills() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Fill> out;
  // The swap hands the fills over without copying and leaves a buffer of no capacity, which is
  // what tick_locked looks for before it reserves.
  out.swap(fills_);
  return out;
}

std::vector<std::string> PaperExchange::take_expired() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  out.swap(expired_);
  return out;
}

void PaperExchange::resume_numbering(uint64_t next_order_number, uint64_t next_fill_number) {
  std::lock_guard<std::mutex> lk(mu_);
  // The counters only move forward: at 8, a call with 5 changes nothing and one with 12 gives 12,
  // so numbers already passed are not issued again.
  if (next_order_number > next_order_number_) next_order_number_ = next_order_number;
  if (next_fill_number > next_fill_number_) next_fill_number_ = next_fill_number;
}

void PaperExchange::drop_finished() {
  std::lock_guard<std::mutex> lk(mu_);
  orders_.drop_finished();
}

std::string PaperExchange::amend_order(const std::string& id, std::optional<double> new_price,
                                       std::optional<double> new_size, const OrderRequest&) {
  std::lock_guard<std::mutex> lk(mu_);
  return orders_.amend_in_place(id, new_price, new_size, "paper");
}

uint64_t PaperExchange::on_tick(const std::string& market_id, double mid) {
  check_mid(mid);
  std::lock_guard<std::mutex> lk(mu_);
  return tick_locked(market_id, mid);
}

uint64_t PaperExchange::on_tick_taking(const std::string& market_id, double mid, std::vector<Fill>& fills,
                                       std::vector<std::string>& expired) {
  check_mid(mid);
  std::lock_guard<std::mutex> lk(mu_);
  // The count covers this tick alone, while `fills` also receives earlier fills not yet taken.
  // Pass both vectors empty: the swaps leave whatever they held in the exchange's buffers, to be
  // handed out at the next take.
  const uint64_t n = tick_locked(market_id, mid);
  fills.swap(fills_);
  expired.swap(expired_);
  return n;
}

void PaperExchange::give_back_expired(std::vector<std::string>&& expired) {
  if (expired.empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  // Taken ids a, b with c waiting become a, b, c: the older ids keep their place ahead of those
  // that expired meanwhile.
  expired.insert(expired.end(), std::make_move_iterator(expired_.begin()), std::make_move_iterator(expired_.end()));
  expired_.swap(expired);
}

void PaperExchange::check_mid(double mid) {
  if (!std::isfinite(mid) || mid <= 0.0)
    throw EngineError::validation("mid_price must be finite and positive, got " + display(mid));
}

uint64_t PaperExchange::tick_locked(const std::string& market_id, double mid) {
  sim::SimOrders::MarketOpen* market = orders_.market_open(market_id);
  if (!market) return 0;
  const double now = clock::now_secs();
  // The tick's fills go straight to the fill buffer (the lock is held throughout).
  const size_t first_fill = fills_.size();
  // A buffer handed out at the last take: sized once for every fill the tick can make.
  if (fills_.capacity() == 0) fills_.reserve(market->positions.size());
  applied_.clear();
  try {
    add_fills(*market, mid, now);
  } catch (...) {
    fills_.resize(first_fill);  // the tick leaves nothing half-done: no fill without its order's
    throw;
  }
  // Order records change only after all the tick's fills were built, so the rollback above has
  // just the fill buffer to restore. Fill numbers drawn by a tick that threw are not reused.
  orders_.apply_fills(applied_);
  orders_.expire_and_settle(*market, expired_);
  return fills_.size() - first_fill;
}

void PaperExchange::add_fills(const sim::SimOrders::MarketOpen& market, double mid, double now) {
  for (size_t i : market.positions) {
    const Order& o = orders_.at(i);
    if (!o.is_open()) continue;
    // At a mid of 0.50 a limit buy at 0.52 or 0.50 is reached and one at 0.48 waits; sells mirror
    // this, and a market order is reached at any mid.
    bool reach = o.order_type == OrderType::Market ||
                 (o.order_side == OrderSide::Buy && o.price >= mid) ||
                 (o.order_side == OrderSide::Sell && o.price <= mid);
    if (!reach) continue;
    double qty = o.remaining_size;
    if (partial_fill_ratio_ < 1.0 && o.time_in_force != TimeInForce::FOK)
      qty = std::min(o.remaining_size, std::max(partial_fill_ratio_ * o.remaining_size, 0.01));
    double price = o.order_type == OrderType::Market ? mid : o.price;
    bool maker = o.order_type == OrderType::Limit &&
                 ((o.order_side == OrderSide::Buy && o.price < mid) || (o.order_side == OrderSide::Sell && o.price > mid));
    double fee = (maker ? maker_fee_rate_ : taker_fee_rate_) * qty * price;
    Fill& f = sim::add_tick_fill(fills_, o, fill_prefix(), next_fill_number_, price, qty, now, name());
    ++next_fill_number_;
    f.token_id = o.token_id;
    f.fee = fee;
    f.is_maker = maker;
    // Only noted here: the order's remaining size stays as it is until tick_locked applies the
    // whole list.
    applied_.emplace_back(i, qty);
  }
}

}  // namespace vt
