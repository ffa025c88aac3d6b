/*
 * Both functions find a registered connector by name and check the backend's recorded kind before
 * a static_cast, which itself verifies nothing at run time.
 */
#include "engine/venue_services.h"

#include "exchanges/limitless/limitless.h"

namespace vt {

PolymarketExchange* polymarket_connector(const Engine& engine, const std::optional<std::string>& exchange) {
  const ExchangeBackend* backend = engine.resolve_exchange(exchange).second;
  // The kind decides, not the registered name.
  if (backend->kind != ExchangeBackend::Kind::Polymarket) return nullptr;
  // The pointer is borrowed: the caller must not delete it.
  return static_cast<PolymarketExchange*>(&backend->as_exchange());
}

void Engine::register_limitless_exchange_address(const std::string& slug, const std::string& address_hex,
                                                 const std::optional<std::string>& exchange) {
  // With no name given this looks up "limitless", not the primary connector as
  // polymarket_connector does, and a wrong kind throws instead of giving null.
  std::string name = exchange ? *exchange : "limitless";
  auto it = exchanges_.find(name);
  if (it == exchanges_.end()) throw ValueError("exchange '" + name + "' not registered");
  if (it->second.kind != ExchangeBackend::Kind::Limitless)
    throw ValueError("exchange '" + name + "' is not a Limitless exchange");
  auto* l = static_cast<LimitlessExchange*>(it->second.exchange.get());
  try {
    l->register_exchange_address(slug, address_hex);
  } catch (const EngineError& e) {
    // Rethrown as ValueError, the type the name and kind checks above also throw, with the
    // connector's own message kept.
    throw ValueError(std::string("failed to register exchange address: ") + e.what());
  }
}

}  // namespace vt
