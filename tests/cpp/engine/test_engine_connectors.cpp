// The engine's connector table and its shared runtime.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "exchanges/live/probe_venue.h"

using namespace vt;

TEST(EngineConnectors, TypeNamesMatchExactly) {
  const std::pair<const char*, ExchangeBackend::Kind> live[] = {
      {"polymarket", ExchangeBackend::Kind::Polymarket}, {"kalshi", ExchangeBackend::Kind::Kalshi},
      {"limitless", ExchangeBackend::Kind::Limitless},   {"hyperliquid", ExchangeBackend::Kind::Hyperliquid},
      {"coinbase", ExchangeBackend::Kind::Coinbase},     {"ibkr", ExchangeBackend::Kind::Ibkr},
      {"alpaca", ExchangeBackend::Kind::Alpaca},         {"robinhood", ExchangeBackend::Kind::Robinhood}};
  for (auto [name, kind] : live) {
    EXPECT_EQ(live_kind(name), kind) << name;
    EXPECT_STREQ(kind_name(kind), name);
  }
  for (const char* other : {"paper", "book_sim", "Kalshi", " kalshi", "kalshi ", ""})
    EXPECT_FALSE(live_kind(other).has_value()) << other;
}

TEST(EngineConnectors, RuntimeComesWithTheFirstLiveConnectorAndStays) {
  Engine e{EngineConfig{}};
  EXPECT_FALSE(e.has_runtime());
  // A live connector whose construction fails (Hyperliquid without its key) is refused
  // after the runtime was made; the runtime stays.
  try {
    e.add_exchange("hyperliquid", AddExchangeArgs{});
    ADD_FAILURE();
  } catch (const ValueError& err) {
    EXPECT_STREQ(err.what(), "hyperliquid requires private_key");
  }
  EXPECT_TRUE(e.has_runtime());
  EXPECT_EQ(e.exchange_count(), 1u);
  auto rt = e.exchange_runtime();
  // Every live connector gets the same runtime.
  e.attach_connector(ExchangeBackend::Kind::Kalshi,
                     std::make_unique<live::ProbeVenue>(live::kKalshiVenue, std::string("http://127.0.0.1:9"),
                                                        net::Secret("k"), e.exchange_runtime()));
  EXPECT_EQ(e.exchange_runtime().get(), rt.get());
  EXPECT_EQ(e.exchange_count(), 2u);
  // A live name already registered is refused before anything is built.
  try {
    e.add_exchange("kalshi", AddExchangeArgs{});
    ADD_FAILURE();
  } catch (const ValueError& err) {
    EXPECT_STREQ(err.what(), "kalshi exchange already registered");
  }
}

