#pragma once
// Scaffolding shared by the connector tests: the order requests they send, the text
// of the exchange error a step throws, the runtime's wait scale held for one test,
// and a stand-in for the fill de-duplicator.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "exchanges/live/runtime.h"
#include "trading/engine_error.h"
#include "trading/types.h"

namespace vt::test_support {

// What the error helpers return when the step throws nothing.
inline constexpr const char* kNoError = "<no error>";

// The payload (the text after "exchange error: ") of the EngineError that `step`
// throws, checked to be of the exchange kind; kNoError when it throws none.
inline std::string exchange_error(const std::function<void()>& step) {
  try {
    step();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Exchange) << e.what();
    return e.payload();
  }
  return kNoError;
}

// The same error's whole text ("exchange error: ..."); kNoError when none is thrown.
inline std::string exchange_error_text(const std::function<void()>& step) {
  try {
    step();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Exchange) << e.what();
    return e.what();
  }
  return kNoError;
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
  double old = live::wait_scale();
  explicit WaitScale(double s) { live::set_wait_scale(s); }
  ~WaitScale() { live::set_wait_scale(old); }
};

// Accepts every id once, like the connector's fill de-duplicator.
struct Seen {
  std::set<std::string> ids;
  bool operator()(const std::string& id) { return ids.insert(id).second; }
};

}  // namespace vt::test_support
