// Python face of the engine's venue-specific services: Polymarket balance and
// allowance, liquidity-reward order scoring, and the Limitless exchange-address registry. The venue requests run without the
// interpreter lock.
#include "engine/venue_services.h"
#include "py/engine/engine_py.h"
#include "trading/engine_error.h"

namespace vt::py::reg {

namespace {

using Pair = std::tuple<double, double>;

// Common path of both balance calls: an empty token_id asks for the USDC balance, a set one for
// that token. `failure` is the text put in front of the venue's error.
Pair balance_of(vt::PolymarketExchange& pm, const std::optional<std::string>& token_id, const char* failure) {
  // The lambda handles only C++ values, as it must without the interpreter lock; the conversion to
  // Python objects happens after it has returned.
  std::pair<double, double> r = without_gil([&] {
    try {
      return pm.balance_allowance(token_id);
    } catch (const vt::EngineError& e) {
      // Throws a C++ exception and does not set a Python error, which would need the lock. Only
      // EngineError gets the prefix; other exception types leave unchanged.
      throw vt::RuntimeError(std::string(failure) + e.what());
    }
  });
  return {r.first, r.second};
}

Pair get_balance_allowance(EngineHolder& h, std::optional<std::string> exchange) {
  // The connector is looked up before the interpreter lock is given up. A null result means that
  // no Polymarket connector matches `exchange`, and it becomes a ValueError before any request is
  // made.
  vt::PolymarketExchange* pm = vt::polymarket_connector(*h, exchange);
  if (!pm) throw vt::ValueError("get_balance_allowance is only supported for Polymarket");
  return balance_of(*pm, std::nullopt, "balance allowance check failed: ");
}

Pair get_token_balance_allowance(EngineHolder& h, std::string token_id, std::optional<std::string> exchange) {
  vt::PolymarketExchange* pm = vt::polymarket_connector(*h, exchange);
  if (!pm) throw vt::ValueError("get_token_balance_allowance is only supported for Polymarket");
  // The string converts to a set optional, so even an empty token_id counts as a token here and
  // never turns into the USDC query.
  return balance_of(*pm, token_id, "token balance allowance check failed: ");
}

bool check_order_scoring(EngineHolder& h, std::string order_id, std::optional<std::string> exchange) {
  vt::PolymarketExchange* pm = vt::polymarket_connector(*h, exchange);
  // Answers false where the balance calls throw, so False can mean "not scoring" as well as "no
  // Polymarket connector".
  if (!pm) return false;
  // Capturing order_id and pm by reference is enough because without_gil hands back the lambda's
  // result, so both locals outlive the request.
  return without_gil([&] {
    try {
      return pm->check_order_scoring(order_id);
    } catch (const vt::EngineError& e) {
      throw vt::RuntimeError(std::string("order scoring check failed: ") + e.what());
    }
  });
}

// A plain forward without a without_gil of its own, unlike the calls above.
void register_limitless_exchange_address(EngineHolder& h, std::string slug, std::string address_hex,
                                         std::optional<std::string> exchange) {
  (*h).register_limitless_exchange_address(slug, address_hex, exchange);
}

}  // namespace

// Leaving out `exchange` (arg_none) gives an empty optional, and the choice of connector is then
// left to the lookup.
void add_engine_venue_methods(EngineClass& c) {
  c.method<&get_balance_allowance>("get_balance_allowance", {arg_none("exchange")},
                                   "Get USDC balance and token allowance for the Polymarket wallet.\n"
                                   "\n"
                                   "Returns (balance, allowance) in human-readable USDC.\n"
                                   "Passes signature_type for correct Gnosis Safe / proxy wallet resolution.")
      .method<&get_token_balance_allowance>("get_token_balance_allowance", {arg("token_id"), arg_none("exchange")},
                                            "Get conditional token (YES/NO position) balance and allowance.\n"
                                            "\n"
                                            "Use this to check how many YES or NO shares of a market you own\n"
                                            "before placing a sell order. token_id is the numeric token ID.")
      .method<&check_order_scoring>("check_order_scoring", {arg("order_id"), arg_none("exchange")},
                                    "Check if a Polymarket order qualifies for liquidity rewards.\n"
                                    "\n"
                                    "Only works with Polymarket exchange. Returns False for other exchanges.\n"
                                    "Releases the GIL during the HTTP call.");
  // A new statement on the same builder: it adds to the class just as the chain above does.
  c.method<&register_limitless_exchange_address>(
      "register_limitless_exchange_address", {arg("slug"), arg("address_hex"), arg_none("exchange")},
      "Register a per-market exchange contract address for Limitless.\n"
      "\n"
      "Limitless uses per-market exchange addresses (from `market.venue.exchange`).\n"
      "This must be called before submitting orders for a given market slug.\n"
      "Only works when a Limitless exchange is registered.");
}

}  // namespace vt::py::reg
