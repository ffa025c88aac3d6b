#pragma once
// The engine's connectors: one tagged variant per kind, and the construction of
// the live ones from the engine's arguments (connectors.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchanges/book_sim.h"
#include "exchanges/exchange.h"
#include "net/runtime.h"
#include "exchanges/paper.h"

namespace vt {

// One connector of the engine, with its kind.
struct ExchangeBackend {
  enum class Kind : uint8_t {
    Paper, Polymarket, Kalshi, BookSim, Alpaca, Coinbase, Robinhood, Hyperliquid, Ibkr, Limitless
  };
  Kind kind = Kind::Paper;
  std::unique_ptr<Exchange> exchange;

  bool is_live() const { return kind != Kind::Paper && kind != Kind::BookSim; }
  Exchange& as_exchange() const { return *exchange; }
  PaperExchange* paper() const { return kind == Kind::Paper ? static_cast<PaperExchange*>(exchange.get()) : nullptr; }
  BookSim* book_sim() const { return kind == Kind::BookSim ? static_cast<BookSim*>(exchange.get()) : nullptr; }
  SimulatedExchange* simulated() const {
    return is_live() ? nullptr : static_cast<SimulatedExchange*>(exchange.get());
  }
  // Why the venue cannot trade an order size as it stands (Kalshi trades whole
  // contracts, and a fraction in steps of 0.01 only for an order that only lowers a
  // position: `lowers_only`), or nothing; check_size throws it as a ValueError, so that
  // the engine's order and the venue's agree.
  std::optional<std::string> size_problem(double size, bool lowers_only = false) const;
  void check_size(double size, bool lowers_only = false) const;
  // Prediction markets: contracts on an outcome, priced between 0 and 1.
  bool is_prediction_market() const {
    return kind == Kind::Polymarket || kind == Kind::Kalshi || kind == Kind::Limitless;
  }
  // The highest price a fill of this venue can carry: prediction markets price an
  // outcome between 0 and 1; the other venues only in positive finite numbers.
  double max_fill_price() const {
    return is_prediction_market() ? 1.0 : std::numeric_limits<double>::infinity();
  }
  // How far beyond an order's limit a fill's price may lie and still be at the limit:
  // about one price tick of the venue, for the rounding between the engine's price and
  // the venue's (a cent on the prediction markets, the brokerages and Coinbase; a unit
  // of the fifth significant figure on Hyperliquid, whose prices carry five), and the
  // rounding of a simulated venue's average over book levels.
  double limit_tolerance(double limit) const {
    const double scale = std::fabs(limit);
    switch (kind) {
      case Kind::Paper:
      case Kind::BookSim: return 1e-9 * scale;
      case Kind::Hyperliquid: return 1e-4 * scale;
      default: return std::max(0.01, 1e-9 * scale);
    }
  }
};

// The connector arguments of engine construction and add_exchange, as given.
struct ConnectorArgs {
  std::optional<std::string> exchange_key;
  std::optional<std::string> exchange_secret;
  std::optional<std::string> exchange_passphrase;
  std::optional<std::string> clob_url;
  std::optional<std::string> api_url;
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> funder;
  uint8_t signature_type = 0;
};

// The live kind of an exchange type name (exact, case-sensitive), if it is one.
std::optional<ExchangeBackend::Kind> live_kind(const std::string& type_name);
// The registered name of a kind ("paper", "kalshi", ...).
const char* kind_name(ExchangeBackend::Kind kind);
// Every exchange type name the constructor knows, comma-separated: the simulated
// venues first, then the live ones in variant order.
std::string exchange_type_names();

// Builds the live connector of `kind` on `runtime`; throws what its constructor throws.
std::unique_ptr<Exchange> build_live_connector(ExchangeBackend::Kind kind, const ConnectorArgs& args,
                                               std::shared_ptr<net::Runtime> runtime);

}  // namespace vt
