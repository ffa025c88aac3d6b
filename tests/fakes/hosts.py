"""The one list of host names that the network tests map to loopback.

scripts/netns.sh writes every name below into the namespace's hosts file (to
127.0.0.1 and ::1, or to TEST_ADDRESS for the neutral test names) and into the fake
servers' certificate; the fixtures serve them all. Add a host here when the core
gains a default endpoint.

Run as a script, prints the hosts file's lines, "ADDRESS NAME" (the netns script
reads them).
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
# nodes, calendars). The feeds that poll such URLs refuse loopback, by the URL's
# text and by the address each connection goes to, so these names resolve to
# TEST_ADDRESS instead: an address of a documentation range (198.51.100.0/24),
# added to the namespace's loopback device, where the fakes listen too.
TEST_HOSTS = [
    "api.example.com",
    "data.example.com",
    "rpc.example.com",
    "calendar.example.com",
]
TEST_ADDRESS = "198.51.100.1"

# A name that hides a loopback address, as a hosts file or a DNS answer can: the
# tests of the address check reach the fakes' loopback address through it.
LOOPBACK_ALIASES = [
    "internal.example.com",
]

ALL_HOSTS = VENUE_HOSTS + FEED_HOSTS + TEST_HOSTS + LOOPBACK_ALIASES

LOOPBACK_ADDRESSES = ["127.0.0.1", "::1"]

# Ports the namespace fakes listen on (HTTPS and WSS on each); 5000 is the Client
# Portal Gateway's.
PORTS = [443, 9443, 5000]


def addresses(host: str) -> list[str]:
    """The addresses that `host` resolves to inside the namespace."""
    return [TEST_ADDRESS] if host in TEST_HOSTS else LOOPBACK_ADDRESSES


if __name__ == "__main__":
    # "ADDRESS NAME" lines, as the namespace's hosts file holds them.
    print("\n".join(f"{a} {h}" for h in ALL_HOSTS for a in addresses(h)))
