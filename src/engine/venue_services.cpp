#include "engine/venue_services.h"

namespace vt {

PolymarketExchange* polymarket_connector(const Engine& engine, const std::optional<std::string>& exchange) {
  const ExchangeBackend* backend = engine.resolve_exchange(exchange).second;
  // The kind decides, not the registered name.
  if (backend->kind != ExchangeBackend::Kind::Polymarket) return nullptr;
  return static_cast<PolymarketExchange*>(&backend->as_exchange());
}

}  // namespace vt
