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
// order then ends with what was booked.
//
// An order its venue holds open no more whose look-up failed (no answer, a 5xx, a 404
// that is not the venue's own) is in doubt: whatever of it is not booked may have filled,
// so what is sized from it counts its whole size as filled, until the venue answers a
// look-up, the fills booked reach its size, or a complete reading of the venue's fill
// listing begun the wait after the doubt arose has been booked (its fills had that long
// to be listed). A doubt holds no end back. Thread-safe; takes no other lock while it
// holds its own.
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
    // In doubt (doubt): the order's size, all of which may have filled; 0 when not.
    double doubt = 0.0;
    Clock::time_point doubted;  // when the doubt arose
  };

  explicit FillFloors(std::chrono::milliseconds wait = kStatedFillWait) : wait_(wait) {}

  // The venue `exchange` stated that its order `order_id` filled `filled` in all (not
  // finite or not above 0: nothing stated); `ended`: it holds nothing of it open. The
  // floor rises to it (it never falls), and an end stays said.
  void state(const std::string& exchange, const std::string& order_id, double filled, bool ended,
             Clock::time_point now = Clock::now());
  std::optional<Floor> get(const std::string& exchange, const std::string& order_id) const;
  // The venue `exchange` could not say what its order `order_id` (of size `size`), which
  // it holds open no more, filled: in doubt from `now` (a doubt already there keeps its
  // start).
  void doubt(const std::string& exchange, const std::string& order_id, double size,
             Clock::time_point now = Clock::now());
  // The venue answered a look-up of the order: it is in doubt no more (a count it stated
  // is stated apart).
  void settle_doubt(const std::string& exchange, const std::string& order_id);
  // The ids of `exchange`'s orders in doubt.
  std::vector<std::string> doubted(const std::string& exchange) const;
  // The floors of `exchange`'s orders.
  std::vector<Floor> of_exchange(const std::string& exchange) const;
  // What the floor of an order holds beyond `booked` (0 when there is none, or when
  // `booked` reaches it within the rounding of decimal texts); an order in doubt, its size
  // beyond it.
  static double beyond(const std::optional<Floor>& floor, double booked);
  // Whether the floor of `order_id` holds its end back: above `booked`, its wait not passed.
  bool holds(const std::string& exchange, const std::string& order_id, double booked,
             Clock::time_point now = Clock::now()) const;
  // Drops the floors of `exchange` that `booked(order_id)` reaches, and those whose wait
  // has passed; returns the latter that it did not reach (their fills never came). A doubt
  // goes once what is booked reaches the order's size, or once `listed_from` (when the
  // latest complete reading of the venue's fill listing that is booked began) is the wait
  // past its start; those it drops so go to `expired` when given.
  std::vector<Floor> sweep(const std::string& exchange, const std::function<double(const std::string&)>& booked,
                           Clock::time_point now = Clock::now(),
                           std::optional<Clock::time_point> listed_from = std::nullopt,
                           std::vector<Floor>* expired = nullptr);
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
