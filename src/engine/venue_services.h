#pragma once
// Venue account services of the engine: reaching a venue-specific connector by name for
// the services that are not part of the Exchange interface (Polymarket order scoring,
// balance and allowance).
#include <optional>
#include <string>

#include "engine/engine.h"
#include "exchanges/polymarket/exchange.h"

namespace vt {

// The connector registered as `exchange` (the primary one when none is given) when it
// is a Polymarket connector, else null. Throws ValueError "unknown exchange: {}" for a
// name that is not registered.
PolymarketExchange* polymarket_connector(const Engine& engine, const std::optional<std::string>& exchange);

}  // namespace vt
