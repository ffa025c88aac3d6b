// The engine's connector table: one line per live venue in kFactories. A venue
// without a line is refused with "not available in this build".
#include "engine/exchange_backend.h"

#include "engine/broker_connectors.h"
#include "util/error.h"

namespace vt {

namespace {
using Kind = ExchangeBackend::Kind;
using Factory = std::unique_ptr<Exchange> (*)(const ConnectorArgs&, std::shared_ptr<live::Runtime>);

struct LiveName {
  const char* name;
  Kind kind;
};
// Variant order.
constexpr LiveName kLive[] = {
    {"polymarket", Kind::Polymarket}, {"kalshi", Kind::Kalshi},       {"alpaca", Kind::Alpaca},
    {"coinbase", Kind::Coinbase},     {"robinhood", Kind::Robinhood}, {"hyperliquid", Kind::Hyperliquid},
    {"ibkr", Kind::Ibkr},             {"limitless", Kind::Limitless},
};

struct Entry {
  Kind kind;
  Factory make;
};
// The live connectors of this build. A venue adds its line here, e.g.
//   {Kind::Kalshi, &make_kalshi_exchange},
// with make_kalshi_exchange(args, runtime) declared in its folder's header.
const Entry kFactories[] = {
    {Kind::Paper, nullptr},  // placeholder: keeps the table non-empty
    {Kind::Alpaca, &make_alpaca_exchange},
    {Kind::Robinhood, &make_robinhood_exchange},
    {Kind::Ibkr, &make_ibkr_exchange},
};
}  // namespace

std::optional<Kind> live_kind(const std::string& type_name) {
  for (const auto& l : kLive)
    if (type_name == l.name) return l.kind;
  return std::nullopt;
}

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

std::unique_ptr<Exchange> build_live_connector(Kind kind, const ConnectorArgs& args,
                                               std::shared_ptr<live::Runtime> runtime) {
  for (const auto& e : kFactories)
    if (e.kind == kind && e.make) return e.make(args, std::move(runtime));
  throw RuntimeError(std::string("exchange error: the ") + kind_name(kind) +
                     " connector is not available in this build (use \"paper\" or \"book_sim\")");
}

std::vector<std::string> built_live_venues() {
  std::vector<std::string> out;
  for (const auto& l : kLive)
    for (const auto& e : kFactories)
      if (e.kind == l.kind && e.make) out.push_back(l.name);
  return out;
}

}  // namespace vt
