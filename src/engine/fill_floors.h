#pragma once
// What venues said their orders filled, ahead of the fills the engine has booked of them.
// A venue may state an order's filled size in an answer (its answer to the order, a
// cancel's reduced size, a look-up of the order, a listing of its orders) before its fill
// listing lists those fills. Such a count is a floor on what the order has filled: while
// the engine has booked less of it, the order's end waits (an end reported by its venue
// or a cancel of it), and what is sized from the order (an exit of its position, an
// amendment's replacement, the risk check of an order on that position) counts the larger
// of the floor and what is booked. The fills themselves are booked as they are listed,
// each once: a floor never books a fill nor moves a position. It goes once what is booked
// reaches it, or once the wait (kStatedFillWait) from its first statement has passed: the
// order then ends with what was booked. Thread-safe; takes no other lock while it holds
// its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vt {

// The longest an order's end waits for the fills its venue stated to be listed.
inline constexpr std::chrono::milliseconds kStatedFillWait{30000};

class FillFloors {
 public:
  using Clock = std::chrono::steady_clock;

  struct Floor {
    std::string exchange;
    std::string order_id;
    double filled = 0.0;  // the largest count the venue stated
    // The venue said it holds nothing of the order open (it ended there, or a cancel took
    // its rest): nothing beyond `filled` can fill any more.
    bool ended = false;
    Clock::time_point since;  // its first statement
  };

  explicit FillFloors(std::chrono::milliseconds wait = kStatedFillWait) : wait_(wait) {}

  // The venue `exchange` stated that its order `order_id` filled `filled` in all (not
  // finite or not above 0: nothing stated); `ended`: it holds nothing of it open. The
  // floor rises to it (it never falls), and an end stays said.
  void state(const std::string& exchange, const std::string& order_id, double filled, bool ended,
             Clock::time_point now = Clock::now());
  std::optional<Floor> get(const std::string& exchange, const std::string& order_id) const;
  // The floors of `exchange`'s orders.
  std::vector<Floor> of_exchange(const std::string& exchange) const;
  // What the floor of an order holds beyond `booked` (0 when there is none, or when
  // `booked` reaches it within the rounding of decimal texts).
  static double beyond(const std::optional<Floor>& floor, double booked);
  // Whether the floor of `order_id` holds its end back: above `booked`, its wait not passed.
  bool holds(const std::string& exchange, const std::string& order_id, double booked,
             Clock::time_point now = Clock::now()) const;
  // Drops the floors of `exchange` that `booked(order_id)` reaches, and those whose wait
  // has passed; returns the latter that it did not reach (their fills never came).
  std::vector<Floor> sweep(const std::string& exchange, const std::function<double(const std::string&)>& booked,
                           Clock::time_point now = Clock::now());
  void drop(const std::string& exchange, const std::string& order_id);
  bool empty() const;

  std::chrono::milliseconds wait() const;
  void set_wait(std::chrono::milliseconds wait);

 private:
  static std::string key(const std::string& exchange, const std::string& order_id);
  bool passed(const Floor& f, Clock::time_point now) const { return now - f.since >= wait_; }

  // Keeps held_ equal to the number of floors (the caller holds mu_).
  void count() { held_.store(floors_.size(), std::memory_order_release); }

  mutable std::mutex mu_;
  std::unordered_map<std::string, Floor> floors_;
  // floors_.size(), written under mu_: an order's risk check and a fill batch's sweep ask
  // for floors on every call and there are seldom any, so none is told without the lock.
  std::atomic<size_t> held_{0};
  std::chrono::milliseconds wait_;
};

}  // namespace vt
