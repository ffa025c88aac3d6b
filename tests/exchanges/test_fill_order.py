"""A buy and the sale that closes it, both filled at the venue before one poll_fills:
every live connector hands the poll's fills to the engine oldest first (by the venue's
time; fills of one time in the venue's own order, whichever way its listing runs), so
the engine ends flat with the P&L the venue made. On each venue's fake, with the two
fills a few milliseconds apart and stamped at the very same instant."""
import time

import _vantrel as vt
import pytest
from coinbase_jwt import p256_key, pkcs8_pem, public_pem

from exchanges.coinbase.cb_venue import CoinbaseVenue
from exchanges.restart_kit import RISK, VENUES, new_venue
from fakes.venue import FakeVenue
from fakes.venues import iso_ms, limitless

LIMITLESS_KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
LIMITLESS_TOKEN = "19045189272319329424023217822141741659150265216200539353252147725932663608488"
LIMITLESS_EXCHANGE = "0xA4409d988CA2218d956BeEFD3874100F444f0DC3"
COINBASE_KEY_NAME = "organizations/0f3a/apiKeys/7c1d"

# venue: (market, engine side, size, buy price, sell price, realized P&L worked out by hand)
# The P&L is (sell - buy) x size less the fees of both fills: Hyperliquid's fake charges
# 0.01 a fill, Interactive Brokers' 0.35, Coinbase's 0.01; the others none.
TRADES = {
    "polymarket": (VENUES["polymarket"].markets[0]["id"], "Yes", 2, 0.5, 0.6, 0.1 * 2),
    "kalshi": ("KXBTC-24", "Yes", 2, 0.56, 0.66, 0.1 * 2),
    "limitless": ("btc-above-100k", "Yes", 2, 0.5, 0.6, 0.1 * 2),
    "hyperliquid": ("BTC", "Long", 2, 65000.0, 65010.0, 10.0 * 2 - 2 * 0.01),
    "coinbase": ("BTC-USD", "Long", 2, 60000.0, 60050.0, 50.0 * 2 - 2 * 0.01),
    "ibkr": ("265598", "Long", 2, 189.5, 190.25, 0.75 * 2 - 2 * 0.35),
    "alpaca": ("AAPL", "Long", 2, 150.25, 151.75, 1.5 * 2),
    "robinhood": ("BTC-USD", "Long", 2, 65000.0, 65100.0, 100.0 * 2),
}


class Venue:
    """A venue's fake and an engine on it (no store: the book is the engine's alone)."""

    def __init__(self, name, host, tmp_path):
        self.name = name
        self.market, side, self.size, self.buy_price, self.sell_price, self.pnl = TRADES[name]
        self.side = getattr(vt.Side, side)
        self.token = None
        risk = vt.RiskConfig(**RISK)
        if name == "coinbase":
            key = p256_key()
            self.venue = CoinbaseVenue(host, public_pem(key), COINBASE_KEY_NAME, tmp_path)
            self.engine = vt.Engine(risk_config=risk, exchange_type="coinbase", exchange_key=COINBASE_KEY_NAME,
                                    exchange_secret=pkcs8_pem(key), api_url=host.url + self.venue.prefix)
        elif name == "limitless":
            self.venue = FakeVenue(host, tmp_path / "limitless.json", limitless,
                                   markets={self.market: {"exchange": LIMITLESS_EXCHANGE}})
            self.engine = vt.Engine(risk_config=risk, exchange_type="limitless", exchange_key="lmts-key",
                                    private_key=LIMITLESS_KEY, api_url=self.venue.url)
            self.engine.register_limitless_exchange_address(self.market, LIMITLESS_EXCHANGE)
            self.token = LIMITLESS_TOKEN
        else:
            self.venue = new_venue(name, host, tmp_path)
            self.engine = vt.Engine(risk_config=risk, **VENUES[name].engine(self.venue.url))
            self.token = VENUES[name].markets[0].get("token")

    def place(self, order_side, price):
        return self.engine.submit_order(vt.OrderRequest(self.market, self.side, order_side, float(self.size), price,
                                                        token_id=self.token))

    def fill(self, order_id, price, at):
        """The order filled whole at `price`, stamped `at` at the venue."""
        if isinstance(self.venue, CoinbaseVenue):
            self.venue.fill(order_id, price, self.size, trade_id=f"t-{order_id}", when=iso_ms(at))
        else:
            self.venue.fill(order_id, self.size, at=at)

    def venue_flat(self):
        if isinstance(self.venue, CoinbaseVenue):
            return self.venue.open == {}  # its fake keeps no positions: both orders are done
        return all(abs(q) < 1e-9 for q in self.venue.positions().values())


@pytest.mark.parametrize("instant", [False, True], ids=["apart", "same-instant"])
@pytest.mark.parametrize("name", sorted(TRADES))
def test_a_buy_and_its_sale_filled_before_one_poll_are_booked_in_order(name, instant, fake_http, tmp_path):
    v = Venue(name, fake_http(), tmp_path)
    # Whole milliseconds, as the venues write them; a second apart (Polymarket's trades
    # carry whole seconds), or at the very same instant.
    bought_at = round(time.time() - 2.0, 3)
    sold_at = bought_at if instant else bought_at + 1.0
    bought = v.place(vt.OrderSide.Buy, v.buy_price)
    v.fill(bought, v.buy_price, bought_at)
    sold = v.place(vt.OrderSide.Sell, v.sell_price)
    v.fill(sold, v.sell_price, sold_at)
    assert v.venue_flat()

    assert v.engine.poll_fills() == 2
    booked = [(f.order_id, f.order_side) for f in v.engine.recent_fills()]
    assert booked == [(bought, vt.OrderSide.Buy), (sold, vt.OrderSide.Sell)]
    assert [p.size for p in v.engine.positions() if p.market_id == v.market and p.size] == []
    assert v.engine.status().total_realized_pnl == pytest.approx(v.pnl, rel=1e-9, abs=1e-9)
    assert v.engine.poll_fills() == 0
