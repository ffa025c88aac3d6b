#pragma once
// What every running feed reports: its latest values and its health counters.
#include <cstdint>
#include <string>

namespace vt {

struct FeedSnapshot {
  double price = 0.0;
  double timestamp = 0.0;
  std::string source;
  double bid = 0.0;
  double ask = 0.0;
  double volume_24h = 0.0;
  double last_trade_size = 0.0;
  bool last_trade_is_buy = false;
  std::string repr() const;
};

struct FeedMetrics {
  uint64_t update_count = 0;
  uint64_t error_count = 0;
  double last_update_time = 0.0;
  std::string last_error;
  bool is_connected = false;
  uint64_t reconnect_count = 0;
  std::string repr() const;
};

}  // namespace vt
