// The engine's connector table: one line per live venue in kLive, with the factory
// that builds its connector.
#include "engine/exchange_backend.h"

#include "exchanges/polymarket/exchange.h"
#include "exchanges/kalshi/kalshi.h"
#include "exchanges/kalshi/orders.h"
#include "exchanges/limitless/limitless.h"
#include "exchanges/coinbase/exchange.h"
#include "exchanges/hyperliquid/exchange.h"
#include "trading/engine_error.h"
#include "engine/broker_connectors.h"
#include "util/error.h"

namespace vt {

namespace {
using Kind = ExchangeBackend::Kind;
using Factory = std::unique_ptr<Exchange> (*)(const ConnectorArgs&, std::shared_ptr<net::Runtime>);

// Hyperliquid: the key is required; a base URL naming "testnet" selects testnet signing;
// the vault address comes as the passphrase.
std::unique_ptr<Exchange> make_hyperliquid_exchange(const ConnectorArgs& a, std::shared_ptr<net::Runtime> runtime) {
  // Tested before the key is dereferenced below, since reading an empty optional is undefined
  // behavior.
  if (!a.private_key) throw ValueError("hyperliquid requires private_key");
  // An absent URL gives false. The match is case-sensitive and covers the whole URL, so the word
  // counts in the path as well as in the host.
  const bool testnet = a.api_url && a.api_url->find("testnet") != std::string::npos;
  try {
    return std::make_unique<hyperliquid::HyperliquidExchange>(*a.private_key, testnet, a.api_url,
                                                              a.exchange_passphrase, std::move(runtime));
  } catch (const EngineError& e) {
    // Rethrown as the same type as the missing-key error above, so callers handle one kind of bad
    // argument. Exceptions that are not EngineError pass through unchanged.
    throw ValueError("hyperliquid init failed: " + e.fmt());
  }
}

// Coinbase: the API key name and its PEM private key (a bad key fails the first request).
std::unique_ptr<Exchange> make_coinbase_exchange(const ConnectorArgs& a, std::shared_ptr<net::Runtime> runtime) {
  return std::make_unique<coinbase::CoinbaseExchange>(net::Secret(a.exchange_key.value_or("")),
                                                      net::Secret(a.exchange_secret.value_or("")), a.api_url,
                                                      std::move(runtime));
}

// The address comes from clob_url, not api_url as in the other factories. The three API
// credentials fall back to empty strings, while the private key, funder and signature type are
// passed on as they are.
std::unique_ptr<Exchange> make_polymarket_exchange(const ConnectorArgs& a, std::shared_ptr<net::Runtime> runtime) {
  return std::make_unique<PolymarketExchange>(a.exchange_key.value_or(""), a.exchange_secret.value_or(""),
                                              a.exchange_passphrase.value_or(""), a.private_key, a.clob_url,
                                              std::move(runtime), a.funder, a.signature_type);
}

std::unique_ptr<Exchange> make_kalshi(const ConnectorArgs& a, std::shared_ptr<net::Runtime> rt) {
  return std::make_unique<KalshiExchange>(a.email, a.password, a.exchange_key, a.api_url, std::move(rt));
}
// The second credential is the passphrase; exchange_secret is not read here.
std::unique_ptr<Exchange> make_limitless(const ConnectorArgs& a, std::shared_ptr<net::Runtime> rt) {
  return std::make_unique<LimitlessExchange>(a.exchange_key.value_or(""), a.exchange_passphrase.value_or(""),
                                             a.private_key, a.api_url, std::move(rt));
}
// One row of the table below, which live_kind, exchange_type_names, kind_name and
// build_live_connector all search. `make` is called without a null test, so each row needs a
// factory.
struct LiveVenue {
  const char* name;
  Kind kind;
  Factory make;
};
// The live venues, in variant order.
constexpr LiveVenue kLive[] = {
    {"polymarket", Kind::Polymarket, &make_polymarket_exchange},
    {"kalshi", Kind::Kalshi, &make_kalshi},
    {"alpaca", Kind::Alpaca, &make_alpaca_exchange},
    {"coinbase", Kind::Coinbase, &make_coinbase_exchange},
    {"robinhood", Kind::Robinhood, &make_robinhood_exchange},
    {"hyperliquid", Kind::Hyperliquid, &make_hyperliquid_exchange},
    {"ibkr", Kind::Ibkr, &make_ibkr_exchange},
    {"limitless", Kind::Limitless, &make_limitless},
};
}  // namespace

// The match is exact and case-sensitive. "paper" and "book_sim" give nothing, because the
// simulated kinds have no row in kLive.
std::optional<Kind> live_kind(const std::string& type_name) {
  for (const auto& l : kLive)
    if (type_name == l.name) return l.kind;
  return std::nullopt;
}

// Gives the two simulated names and then the table in its order: "paper, book_sim, polymarket,
// kalshi" and so on. A venue added to kLive appears here by itself.
std::string exchange_type_names() {
  std::string names = "paper, book_sim";
  for (const auto& l : kLive) names.append(", ").append(l.name);
  return names;
}

// The simulated kinds are named in the switch because the table lacks them. An unknown kind yields
// "?" rather than an exception, which lets build_live_connector use this while composing its own
// error.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Paper: return "paper";
    case Kind::BookSim: return "book_sim";
    default: break;
  }
  for (const auto& l : kLive)
    if (l.kind == kind) return l.name;
  return "?";
}

// An empty result means there is no objection to the size. Kalshi is the one kind checked here.
std::optional<std::string> ExchangeBackend::size_problem(double size, bool lowers_only) const {
  if (kind != Kind::Kalshi) return std::nullopt;
  return kalshi::size_problem(size, lowers_only);
}

// The throwing form of size_problem, with the same text as the message.
void ExchangeBackend::check_size(double size, bool lowers_only) const {
  if (auto problem = size_problem(size, lowers_only)) throw ValueError(*problem);
}

// A kind without a row, such as Paper, ends in the Panic below. Moving the runtime inside the loop
// is sound because the matching row returns at once.
std::unique_ptr<Exchange> build_live_connector(Kind kind, const ConnectorArgs& args,
                                               std::shared_ptr<net::Runtime> runtime) {
  for (const auto& l : kLive)
    if (l.kind == kind) return l.make(args, std::move(runtime));
  throw Panic(std::string("no connector factory for ") + kind_name(kind));
}

}  // namespace vt
