"""A small crypto strategy rehearsed through the engine against the served fakes, as a user
runs them by hand (tests/fakes/serve_venue.py): Hyperliquid perpetuals traded with an API
(agent) wallet the account approved, and Coinbase spot. It buys at the marks, sets stops
below, and when the marks fall past the stops (moved by the fakes' control call) the stops
sell at the marks; the engine's P&L and fees are those the marks and the venues' fees give,
computed by hand below."""
import json
import urllib.request

import pytest
from eth_account import Account

import _vantrel as vt
from exchanges.restart_kit import COINBASE_KEY_NAME, COINBASE_PEM, RISK
from fakes.served import SERVE, ServedVenue
from fakes.venues import coinbase, hyperliquid

MASTER_KEY = "0x" + "5a" * 32
AGENT_KEY = "0x" + "3c" * 32
MASTER, AGENT = (Account.from_key(k).address.lower() for k in (MASTER_KEY, AGENT_KEY))
SIZE = 0.01  # BTC on each venue
ENTRY, STOP, FALLEN = 60000.0, 59000.0, 58500.0


def hl_mid(url, coin):
    """What a strategy reads of Hyperliquid's price: the venue's mid (allMids)."""
    req = urllib.request.Request(url + "/info", data=json.dumps({"type": "allMids"}).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return float(json.loads(r.read())[coin])


def cb_price(url, product):
    """What a strategy reads of Coinbase's price: the product's (GET /products/{id})."""
    with urllib.request.urlopen(f"{url}/products/{product}", timeout=30) as r:
        return float(json.loads(r.read())["price"])


@pytest.fixture
def served(tmp_path):
    hl = ServedVenue(SERVE + f"hyperliquid --port 8704 --agent {AGENT}={MASTER} --mark BTC={ENTRY:g}",
                     tmp_path / "hl.json")
    cb = ServedVenue(SERVE + f"coinbase --port 8705 --mark BTC-USD={ENTRY:g}", tmp_path / "cb.json")
    yield hl, cb
    for fake in (hl, cb):
        fake.stop()


def test_a_stop_strategy_rehearsed_on_the_served_fakes_books_the_marks_and_fees(served):
    hl, cb = served
    cb_url = cb.url + coinbase.PREFIX
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), exchange_type="hyperliquid", private_key=AGENT_KEY,
                  api_url=hl.url)
    assert e.add_exchange("coinbase", exchange_key=COINBASE_KEY_NAME, exchange_secret=COINBASE_PEM,
                          api_url=cb_url) == "coinbase"

    def buy_at_market(market, price, exchange=None):
        return e.submit_order(vt.OrderRequest(market, vt.Side.Long, vt.OrderSide.Buy, SIZE, price,
                                              order_type=vt.OrderType.Market), exchange)

    buy_at_market("BTC", hl_mid(hl.url, "BTC"))
    buy_at_market("BTC-USD", cb_price(cb_url, "BTC-USD"), "coinbase")
    assert e.poll_fills() == 2
    assert sorted((f.exchange, f.price) for f in e.recent_fills()) == [("coinbase", ENTRY), ("hyperliquid", ENTRY)]
    e.add_stop_loss("BTC", vt.Side.Long, vt.OrderSide.Sell, SIZE, STOP)
    e.add_stop_loss("BTC-USD", vt.Side.Long, vt.OrderSide.Sell, SIZE, STOP, "coinbase")

    # Above the stops nothing fires; the marks fall past them and the stops sell at the marks.
    assert e.check_contingent_triggers("BTC", hl_mid(hl.url, "BTC")) == 0
    assert e.check_contingent_triggers("BTC-USD", cb_price(cb_url, "BTC-USD")) == 0
    assert hl.move_marks({"BTC": FALLEN})[0] == 200 and cb.move_marks({"BTC-USD": FALLEN})[0] == 200
    assert e.check_contingent_triggers("BTC", hl_mid(hl.url, "BTC")) == 1
    assert e.check_contingent_triggers("BTC-USD", cb_price(cb_url, "BTC-USD")) == 1
    assert e.poll_fills() == 2
    assert e.pending_contingent_orders() == []

    fills = sorted((f.exchange, f.order_side == vt.OrderSide.Buy, f.size, f.price, round(f.fee, 9))
                   for f in e.recent_fills())
    # Each venue charges its taker rate of each fill's value: Hyperliquid 0.045 %, 0.01 x
    # 60000 x 0.00045 = 0.27 on the buy, 0.01 x 58500 x 0.00045 = 0.26325 on the sale;
    # Coinbase 1.2 %, 7.2 and 7.02.
    assert coinbase.OPTIONS["taker_fee"] == 0.012 and hyperliquid.FEE_RATES[("perp", "taker")] == 0.00045
    assert fills == [("coinbase", False, SIZE, FALLEN, 7.02), ("coinbase", True, SIZE, ENTRY, 7.2),
                     ("hyperliquid", False, SIZE, FALLEN, 0.26325), ("hyperliquid", True, SIZE, ENTRY, 0.27)]
    # Each venue lost 0.01 x (60000 - 58500) = 15 on the position, less its fees:
    # Hyperliquid 15 + 0.27 + 0.26325 = 15.53325, Coinbase 15 + 7.2 + 7.02 = 29.22; together
    # 44.75325.
    assert e.status().total_realized_pnl == pytest.approx(-44.75325, abs=1e-9)
    assert e.sync_positions() == 0 and e.sync_positions("coinbase") == 0
    assert [p for p in e.positions() if p.size] == [] and e.open_orders() == []
    del e

    # The venues' own records: the fills were the master account's, at the marks.
    hl_fills = hl.post("/info", {"type": "userFillsByTime", "user": MASTER, "startTime": 0})
    assert sorted((f["side"], f["px"], f["sz"]) for f in hl_fills) == [("A", "58500", "0.01"), ("B", "60000", "0.01")]
    assert hl.post("/info", {"type": "userFillsByTime", "user": AGENT, "startTime": 0}) == []
