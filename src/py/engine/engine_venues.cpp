// Python face of the engine's venue-specific services.
#include "py/engine/engine_py.h"

namespace vt::py::reg {

namespace {

void register_limitless_exchange_address(EngineHolder& h, std::string slug, std::string address_hex,
                                         std::optional<std::string> exchange) {
  (*h).register_limitless_exchange_address(slug, address_hex, exchange);
}

}  // namespace

void add_engine_venue_methods(EngineClass& c) {
  c.method<&register_limitless_exchange_address>(
      "register_limitless_exchange_address", {arg("slug"), arg("address_hex"), arg_none("exchange")},
      "Register a per-market exchange contract address for Limitless.\n"
      "\n"
      "Limitless uses per-market exchange addresses (from `market.venue.exchange`).\n"
      "This must be called before submitting orders for a given market slug.\n"
      "Only works when a Limitless exchange is registered.");
}

}  // namespace vt::py::reg
