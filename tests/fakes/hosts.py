"""The one list of host names that the network tests map to loopback.

scripts/netns.sh writes every name below into the namespace's hosts file (to
127.0.0.1 and ::1) and into the fake servers' certificate; the fixtures serve them
all. Add a host here when the core gains a default endpoint.

Run as a script, prints the names one per line (the netns script reads them).
"""

# Venue APIs: the venues' public hosts, used as the connectors' default bases.
VENUE_HOSTS = [
    # Polymarket: CLOB, data, gamma and market WebSocket
    "clob.polymarket.com",
    "data-api.polymarket.com",
    "gamma-api.polymarket.com",
    "ws-subscriptions-clob.polymarket.com",
    # Kalshi trade API (production, legacy and demo)
    "api.elections.kalshi.com",
    "trading-api.kalshi.com",
    "demo-api.kalshi.co",
    # Limitless
    "api.limitless.exchange",
    # Hyperliquid mainnet and testnet
    "api.hyperliquid.xyz",
    "api.hyperliquid-testnet.xyz",
    # Coinbase Advanced Trade REST and market-data WebSocket
    "api.coinbase.com",
    "advanced-trade-ws.coinbase.com",
    "ws-feed.exchange.coinbase.com",
    # Interactive Brokers Web API (live); paper trading goes through the Client Portal
    # Gateway at its default local address, https://localhost:5000
    "api.ibkr.com",
    "localhost",
    # Alpaca trading (live, paper), market data and its stream
    "api.alpaca.markets",
    "paper-api.alpaca.markets",
    "data.alpaca.markets",
    "stream.data.alpaca.markets",
    # Robinhood crypto trading
    "trading.robinhood.com",
]

# Feed and data sources with fixed hosts.
FEED_HOSTS = [
    "stream.binance.com",  # combined streams on port 9443
    "www.predictit.org",
    "site.api.espn.com",
    "api.weather.gov",
    "api.manifold.markets",
    "api.stlouisfed.org",  # FRED (treasury yields)
]

# Neutral names for user-configured endpoints (REST and JSON-path feeds, JSON-RPC
# nodes, calendars). The feed URL guard refuses loopback addresses by text, so
# tests of guarded feeds reach their fakes through these names.
TEST_HOSTS = [
    "api.example.com",
    "data.example.com",
    "rpc.example.com",
    "calendar.example.com",
]

ALL_HOSTS = VENUE_HOSTS + FEED_HOSTS + TEST_HOSTS

# Ports the namespace fakes listen on (HTTPS and WSS on each); 5000 is the Client
# Portal Gateway's.
PORTS = [443, 9443, 5000]

if __name__ == "__main__":
    print("\n".join(ALL_HOSTS))
