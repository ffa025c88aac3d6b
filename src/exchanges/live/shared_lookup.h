#pragma once
// Look-ups a connector makes once and keeps (the venue's order version, a market's
// tick size or fee terms, the account's profile): however many threads ask at once,
// one of them sends the request and the others wait for its result. A value is kept
// only when its look-up succeeded; a failed look-up hands its error to every caller
// that waited for it and is made afresh by the next caller.
//
// The request runs on the thread of the caller that found nothing kept and nothing
// in flight, with no lock held. The callers waiting for it wake at least once per
// interrupt slice: a signal or the interpreter's exit ends their wait (an
// EngineError::Exchange "<what>: interrupted ..."), as it ends a request's.
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "trading/engine_error.h"
#include "util/interrupt.h"

namespace vt::live {

// Values kept by key (a token, a market slug); SharedLookup below keeps one.
template <class V>
class SharedLookups {
 public:
  // `what` names the look-up in the error of an interrupted wait ("polymarket: tick
  // size look-up").
  explicit SharedLookups(std::string what) : what_(std::move(what)) {}
  SharedLookups(const SharedLookups&) = delete;
  SharedLookups& operator=(const SharedLookups&) = delete;

  // The value kept for `key`; else the result of the look-up in flight for it; else
  // `fetch()` (a V, or an exception), run on this thread for every caller that asks
  // meanwhile, and kept when it returns. With `fresh`, a kept value is not used: a
  // look-up in flight is joined, or a new one made, whose value replaces the kept one
  // (a failed one drops it).
  template <class Fetch>
  V get(const std::string& key, Fetch&& fetch, bool fresh = false) {
    std::unique_lock<std::mutex> lk(mu_);
    Entry& e = entries_[key];
    if (!fresh && e.value) return *e.value;
    if (std::shared_ptr<Flight> flight = e.flight) {
      wait(lk, *flight);
      if (flight->error) std::rethrow_exception(flight->error);
      return *flight->value;
    }
    auto flight = std::make_shared<Flight>();
    e.flight = flight;
    lk.unlock();
    try {
      V v = fetch();
      lk.lock();
      Entry& done = entries_[key];
      done.value = v;
      if (done.flight == flight) done.flight.reset();
      flight->value = std::move(v);
      flight->done = true;
      cv_.notify_all();
      return *flight->value;
    } catch (...) {
      if (!lk.owns_lock()) lk.lock();
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.flight == flight) {
        it->second.flight.reset();
        it->second.value.reset();
        entries_.erase(it);
      }
      flight->error = std::current_exception();
      flight->done = true;
      cv_.notify_all();
      throw;
    }
  }

  // Drops the value kept for `key`: the next caller looks it up afresh (a look-up in
  // flight goes on, and keeps what it finds).
  void forget(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.value.reset();
    if (!it->second.flight) entries_.erase(it);
  }

  // The value kept for `key`, if any (no look-up).
  std::optional<V> kept(const std::string& key) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }

 private:
  struct Flight {
    bool done = false;
    std::optional<V> value;
    std::exception_ptr error;
  };
  struct Entry {
    std::optional<V> value;
    std::shared_ptr<Flight> flight;  // the look-up in flight, if any
  };

  // Waits, `lk` held on entry and on return, until `flight` is done.
  void wait(std::unique_lock<std::mutex>& lk, const Flight& flight) {
    interrupt::Wait waiting;
    while (!flight.done) {
      cv_.wait_for(lk, interrupt::kSlice);
      if (flight.done) break;
      lk.unlock();  // the check may run the embedding's handlers: no lock held
      const interrupt::Reason why = waiting.check();
      lk.lock();
      if (why != interrupt::Reason::None && !flight.done)
        throw EngineError::exchange(what_ + ": " + interrupt::describe(why));
    }
  }

  std::string what_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> entries_;
};

// One value kept (SharedLookups under a single key).
template <class V>
class SharedLookup {
 public:
  explicit SharedLookup(std::string what) : lookups_(std::move(what)) {}

  // The kept value, or the one look-up that all callers of the moment share.
  template <class Fetch>
  V get(Fetch&& fetch) {
    return lookups_.get(std::string(), std::forward<Fetch>(fetch));
  }
  // A look-up made whatever is kept (one in flight is joined); its value replaces the
  // kept one, and a failure leaves nothing kept.
  template <class Fetch>
  V refresh(Fetch&& fetch) {
    return lookups_.get(std::string(), std::forward<Fetch>(fetch), true);
  }
  std::optional<V> kept() const { return lookups_.kept(std::string()); }

 private:
  SharedLookups<V> lookups_;
};

}  // namespace vt::live
