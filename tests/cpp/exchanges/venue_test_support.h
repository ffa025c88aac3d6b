#pragma once
// Scaffolding shared by the connector tests: the order requests they send, the text
// of the exchange error a step throws, the runtime's wait scale held for one test,
// and a stand-in for the fill de-duplicator.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchanges/live/placement.h"
#include "net/runtime.h"
#include "trading/engine_error.h"
#include "trading/types.h"

namespace vt::test_support {

// What the error helpers return when the step throws nothing.
inline constexpr const char* kNoError = "<no error>";

// The EngineError that `step` throws, checked to be of the exchange kind, as `text`
// makes it; kNoError when it throws none.
inline std::string exchange_error_as(const std::function<void()>& step,
                                     const std::function<std::string(const EngineError&)>& text) {
  try {
    step();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Exchange) << e.what();
    return text(e);
  }
  return kNoError;
}

// The payload of that error (the text after "exchange error: ").
inline std::string exchange_error(const std::function<void()>& step) {
  return exchange_error_as(step, [](const EngineError& e) { return e.payload(); });
}

// The whole text of that error ("exchange error: ...").
inline std::string exchange_error_text(const std::function<void()>& step) {
  return exchange_error_as(step, [](const EngineError& e) { return std::string(e.what()); });
}

// A placement reading as one text: "id:<order id>", "refused:<error>" or "unknown".
inline std::string reading_text(const live::PlacementReading& r) {
  switch (r.kind) {
    case live::PlacementReading::Kind::Placed: return "id:" + r.text;
    case live::PlacementReading::Kind::Refused: return "refused:" + r.text;
    case live::PlacementReading::Kind::Unknown: break;
  }
  return "unknown";
}

// The bytes of hexadecimal text (an optional "0x" first), read with the standard
// library apart from the code under test.
inline std::vector<uint8_t> unhex(std::string_view h) {
  if (h.size() >= 2 && h[0] == '0' && h[1] == 'x') h.remove_prefix(2);
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The same as exactly N bytes (another length fails the test).
template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view h) {
  auto v = unhex(h);
  EXPECT_EQ(v.size(), N) << h;
  std::array<uint8_t, N> a{};
  std::memcpy(a.data(), v.data(), std::min(N, v.size()));
  return a;
}

// An order request with the fields the connectors read most.
inline OrderRequest order_request(std::string market, double size, double price, OrderType type = OrderType::Limit,
                                  TimeInForce tif = TimeInForce::GTC, OrderSide side = OrderSide::Buy) {
  OrderRequest r;
  r.market_id = std::move(market);
  r.order_side = side;
  r.size = size;
  r.price = price;
  r.order_type = type;
  r.time_in_force = tif;
  return r;
}

// Sets the runtime's wait scale for the life of the object (short back-offs in tests).
struct WaitScale {
  double old = net::wait_scale();
  explicit WaitScale(double s) { net::set_wait_scale(s); }
  ~WaitScale() { net::set_wait_scale(old); }
};

// Accepts every id once, like the connector's fill de-duplicator.
struct Seen {
  std::set<std::string> ids;
  bool operator()(const std::string& id) { return ids.insert(id).second; }
};

// The market ids of a position listing as a reader made it, in order; with
// `nan_size`, only those whose size the reader could not read (NaN).
inline std::vector<std::string> market_ids(const std::vector<Position>& positions, bool nan_size = false) {
  std::vector<std::string> ids;
  for (const Position& p : positions)
    if (!nan_size || std::isnan(p.size)) ids.push_back(p.market_id);
  return ids;
}

}  // namespace vt::test_support
