#pragma once
// The runtime's event loop for the files that run tasks on it (feeds, collector
// loops) or drive sockets (the HTTP and WebSocket clients). Heavy: include it only
// from .cpp files.
#include <chrono>
#include <memory>

#include <boost/asio.hpp>

#include "exchanges/live/http.h"
#include "exchanges/live/runtime.h"

namespace vt::live {

namespace asio = boost::asio;

asio::io_context& io(Runtime& runtime);

// A stop flag that tasks wait on. fire() wakes every current and later wait; it is
// safe from any thread, any number of times.
class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  static std::shared_ptr<StopSignal> create(Runtime& runtime);
  void fire();
  bool fired() const;
  // Waits `duration` (scaled by wait_scale()); true when the time passed, false
  // when the signal fired (or had fired) first.
  asio::awaitable<bool> wait_for(std::chrono::milliseconds duration);
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The awaitable form of HttpClient::send_async, for tasks on the runtime.
asio::awaitable<HttpResult> async_send(HttpClient& client, HttpRequest request);

}  // namespace vt::live
