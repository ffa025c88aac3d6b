#include "exchanges/paper.h"

#include <algorithm>
#include <cmath>

#include "util/clock.h"
#include "util/numtext.h"

namespace vt {

using num::display;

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
  if (!std::isfinite(r.size) || r.size <= 0.0) throw EngineError::order("paper: invalid order size " + display(r.size));
  if (!std::isfinite(r.price)) throw EngineError::order("paper: invalid order price " + display(r.price));
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t n = next_order_number_.fetch_add(1);
  Order o;
  o.id = "p" + std::to_string(n);
  o.market_id = r.market_id;
  o.token_id = r.token_id;
  o.side = r.side;
  o.order_side = r.order_side;
  o.order_type = r.order_type;
  o.time_in_force = r.time_in_force;
  o.neg_risk = r.neg_risk;
  o.price = r.price;
  o.size = r.size;
  o.filled_size = 0.0;
  o.remaining_size = r.size;
  o.created_at = clock::now_secs();
  o.exchange = "paper";
  o.status = OrderStatus::Accepted;
  market_index_[o.market_id].push_back(orders_.size());
  std::string id = o.id;
  orders_.push_back(std::move(o));
  return id;
}

void PaperExchange::cancel_order(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& o : orders_) {
    if (o.id == id && o.is_open()) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "canceled";
      return;
    }
  }
  throw EngineError::order("order not found: " + id);
}

uint64_t PaperExchange::cancel_all() {
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t n = 0;
  for (auto& o : orders_) {
    if (o.is_open()) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "cancel_all";
      ++n;
    }
  }
  return n;
}

uint64_t PaperExchange::cancel_for_market(const std::string& market_id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = market_index_.find(market_id);
  if (it == market_index_.end()) return 0;
  uint64_t n = 0;
  for (size_t i : it->second) {
    auto& o = orders_[i];
    if (o.is_open()) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "cancel_market";
      ++n;
    }
  }
  return n;
}

std::vector<Fill> PaperExchange::poll_fills() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Fill> out;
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
  if (next_order_number > next_order_number_.load()) next_order_number_.store(next_order_number);
  if (next_fill_number > next_fill_number_) next_fill_number_ = next_fill_number;
}

void PaperExchange::drop_finished() {
  std::lock_guard<std::mutex> lk(mu_);
  orders_.erase(std::remove_if(orders_.begin(), orders_.end(), [](const Order& o) { return !o.is_open(); }),
                orders_.end());
  market_index_.clear();
  for (size_t i = 0; i < orders_.size(); ++i) market_index_[orders_[i].market_id].push_back(i);
}

std::string PaperExchange::amend_order(const std::string& id, std::optional<double> new_price,
                                       std::optional<double> new_size, const OrderRequest&) {
  if (new_price && (!std::isfinite(*new_price) || *new_price < 0.0))
    throw EngineError::order("paper amend: invalid price " + display(*new_price));
  if (new_size && (!std::isfinite(*new_size) || *new_size <= 0.0))
    throw EngineError::order("paper amend: invalid size " + display(*new_size));
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& o : orders_) {
    if (o.id != id || !o.is_open()) continue;
    if (new_size) {
      if (*new_size < o.filled_size)
        throw EngineError::order("paper amend: new size " + display(*new_size) + " < filled_size " +
                                 display(o.filled_size));
      if (new_price) o.price = *new_price;
      o.size = *new_size;
      o.remaining_size = std::max(0.0, *new_size - o.filled_size);
    } else if (new_price) {
      o.price = *new_price;
    }
    o.amendment_count += 1;
    return id;
  }
  throw EngineError::order("order not found for amendment: " + id);
}

uint64_t PaperExchange::on_tick(const std::string& market_id, double mid) {
  if (!std::isfinite(mid) || mid <= 0.0)
    throw EngineError::validation("mid_price must be finite and positive, got " + display(mid));
  std::lock_guard<std::mutex> lk(mu_);
  double now = clock::now_secs();
  auto it = market_index_.find(market_id);
  if (it == market_index_.end()) return 0;
  std::vector<Fill> tick_fills;
  std::vector<std::pair<size_t, double>> applied;
  for (size_t i : it->second) {
    const Order& o = orders_[i];
    if (!o.is_open()) continue;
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
    Fill f;
    f.fill_id = "paper_fill_" + std::to_string(next_fill_number_++);
    f.order_id = o.id;
    f.market_id = o.market_id;
    f.token_id = o.token_id;
    f.side = o.side;
    f.order_side = o.order_side;
    f.price = price;
    f.size = qty;
    f.fee = fee;
    f.timestamp = now;
    f.multiplier = 1.0;
    f.is_maker = maker;
    f.exchange = "paper";
    tick_fills.push_back(std::move(f));
    applied.emplace_back(i, qty);
  }
  for (auto& [i, qty] : applied) {
    auto& o = orders_[i];
    o.filled_size += qty;
    o.remaining_size = std::max(0.0, o.size - o.filled_size);
    o.status = o.remaining_size <= kEpsilon ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
  }
  for (size_t i : it->second) {
    auto& o = orders_[i];
    if (o.is_open() && (o.time_in_force == TimeInForce::FOK || o.time_in_force == TimeInForce::FAK ||
                        o.order_type == OrderType::Market)) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "tif_expired";
      expired_.push_back(o.id);
    }
  }
  uint64_t n = tick_fills.size();
  for (auto& f : tick_fills) fills_.push_back(std::move(f));
  return n;
}

}  // namespace vt
