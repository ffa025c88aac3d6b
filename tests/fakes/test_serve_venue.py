"""The documented way of running a live-venue example by hand (docs/fakes.md):
tests/fakes/serve_venue.py serves a fake venue on loopback, and the example, pointed at it,
trades on it. The commands are the page's own, with this interpreter and a free port."""
import importlib
import os
import re
import shlex
import signal
import subprocess
import sys
import time
import urllib.error

import pytest

from doc_pages import section
from fakes.serve_venue import SETTLE_PATH, VENUES
from fakes.served import ROOT, SERVE, ServedVenue, local



def readme_commands():
    body = section("docs/fakes.md", "## A live-venue example against a fake venue")
    blocks = re.findall(r"((?:\n {4,}\S.*)+)", body)
    return [" ".join(line.strip().rstrip("\\") for line in b.strip("\n").splitlines()) for b in blocks]


def readme_pairs():
    """{venue: (the fake's command, the example's command)} as the README gives them: each
    fake's command followed by its example's."""
    commands = readme_commands()
    assert len(commands) % 2 == 0, commands
    pairs = {}
    for serve, example in zip(commands[::2], commands[1::2]):
        assert serve.startswith(SERVE) and not example.startswith(SERVE), (serve, example)
        pairs[serve.removeprefix(SERVE).split()[0]] = (serve, example)
    return pairs


def test_an_example_trades_on_the_fake_venue_the_readme_starts(tmp_path):
    serve, example = readme_pairs()["alpaca"]
    fake = ServedVenue(serve, tmp_path / "alpaca.json")
    try:
        words = shlex.split(example)
        env = dict(os.environ, VANTREL_LOG="error")
        while "=" in words[0]:
            key, value = words.pop(0).split("=", 1)
            env[key] = value.replace(fake.readme_port, fake.port) if key == "ALPACA_API_URL" else value
        assert env["ALPACA_API_URL"] == f"http://127.0.0.1:{fake.port}"
        r = subprocess.run([local(w) for w in words], cwd=ROOT, env=env, capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert re.search(r"^resting buy 1 AAPL @ 147\.00: ", r.stdout, re.M), r.stdout
        assert re.search(r"^fill .*: OrderSide\.Buy 1 AAPL @ 147\.0$", r.stdout, re.M), r.stdout
        assert "reconciled 1 positions" in r.stdout
    finally:
        out = fake.stop()
    assert re.search(r"^filled buy 1 AAPL @ 147 \(order ", out, re.M), out


def test_the_readme_runs_an_example_on_every_fake_venue():
    assert sorted(readme_pairs()) == sorted(VENUES)


@pytest.mark.parametrize("venue", VENUES)
def test_each_example_runs_unchanged_on_its_fake_as_the_readme_says(tmp_path, venue):
    """The README's two commands of each venue, run as given (by the shell, which makes the
    throwaway keys): the example ends with status 0, the orders it placed were booked by the
    fake, which filled them as they rested, the example booked those fills, and it left
    nothing open."""
    serve, example = readme_pairs()[venue]
    fake = ServedVenue(serve, tmp_path / f"{venue}.json")
    try:
        command = example.replace(f"127.0.0.1:{fake.readme_port}", f"127.0.0.1:{fake.port}")
        assert command != example
        command = command.replace(".venv/bin/python", shlex.quote(sys.executable))
        # The example's settings that the command leaves out must not come from this shell.
        prefixes = tuple({name.split("_")[0] + "_" for name in re.findall(r"\b([A-Z]+_[A-Z_]+)=", example)})
        env = {k: v for k, v in os.environ.items() if not k.startswith(prefixes)}
        env.update(VANTREL_LOG="error", NO_COLOR="1")
        r = subprocess.run(["bash", "-c", command], cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    finally:
        out = fake.stop()
    account = fake.state.read()
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Traceback" not in r.stderr, r.stderr
    assert account["orders"], r.stdout
    made = account["fills"]
    assert made and len(re.findall(r"^filled ", out, re.M)) == len(made), out
    # Each fill the example reports is one the fake made: its id, the id its adapter says
    # the connector books it under (Polymarket: its trade's and its order's), or (Robinhood)
    # its order's id and then the execution's time, quantity and price.
    booked = re.findall(r"(?:^|\s)fill (\S+?):?\s", r.stdout, re.M)
    assert booked and len(booked) == len(set(booked)), r.stdout
    named = getattr(importlib.import_module(f"fakes.venues.{venue}"), "booked_fill_id", lambda f: f["id"])
    for fill_id in booked:
        assert any(fill_id in (f["id"], named(f)) or fill_id.startswith(f["order_id"] + ":") for f in made), \
            (fill_id, made)
    assert [o["id"] for o in account["orders"].values() if o["status"] == "open"] == [], r.stdout


def ibkr_engine(port):
    import _vantrel as vt

    risk = vt.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
                         price_min=1e-6, price_max=1e7)
    return vt.Engine(risk_config=risk, exchange_type="ibkr", exchange_key="demo", exchange_secret="DU1234567",
                     api_url=f"http://127.0.0.1:{port}/v1/api")


def test_served_ibkr_executes_market_orders_at_their_mark_and_ends_the_day_on_sigusr1(tmp_path):
    """By hand, as the README runs it: a market order executes at once at its contract's
    mark (--mark), one of a contract without a mark is refused; an IOC order ends at once,
    a DAY order at the day's end (SIGUSR1), and the engine lists neither any longer."""
    import _vantrel as vt

    fake = ServedVenue(SERVE + "ibkr --port 8706 --mark 265598=190.5 --mark 8314=12.25", tmp_path / "ibkr.json")
    try:
        e = ibkr_engine(fake.port)

        def order(conid, size, price, kind=vt.OrderType.Limit, tif=vt.TimeInForce.GTC):
            return vt.OrderRequest(conid, vt.Side.Long, vt.OrderSide.Buy, size, price, order_type=kind,
                                   time_in_force=tif)

        bought = e.submit_order(order("265598", 10.0, 150.0, vt.OrderType.Market))
        with pytest.raises(RuntimeError, match="no market price for 756733: the fake has no mark for it"):
            e.submit_order(order("756733", 1.0, 150.0, vt.OrderType.Market))
        ioc = e.submit_order(order("8314", 3.0, 12.0, tif=vt.TimeInForce.FAK))
        day = e.submit_order(order("8314", 4.0, 12.0, tif=vt.TimeInForce.Day))
        gtc = e.submit_order(order("8314", 5.0, 12.0))
        assert e.poll_fills() == 1
        (fill,) = e.recent_fills()
        assert (fill.order_id, fill.market_id, fill.size, fill.price) == (bought, "265598", 10.0, 190.5)
        assert sorted(o.id for o in e.open_orders()) == sorted([day, gtc])  # the IOC order ended at once
        fake.proc.send_signal(signal.SIGUSR1)
        assert fake.proc.stdout.readline().startswith('marks {"265598": 190.5, "8314": 12.25} (POST ')
        assert fake.proc.stdout.readline().startswith("it serves the account DU1234567")
        assert fake.proc.stdout.readline() == f"kill -USR1 {fake.proc.pid} ends the trading day\n"
        lines = [fake.proc.stdout.readline() for _ in range(2)]
        assert f"trading day ended: 1 day orders expired ({day})\n" in lines
        assert e.poll_fills() == 0
        assert [o.id for o in e.open_orders()] == [gtc]
        assert e.sync_positions() == 1 and [(p.market_id, p.size) for p in e.positions()] == [("265598", 10.0)]
    finally:
        out = fake.stop()
    assert re.search(rf"^filled buy 10 265598 @ 190.5 \(order {bought}\)$", out + "".join(lines), re.M)
    orders = {o["id"]: o["status"] for o in fake.state.read()["orders"].values()}
    assert orders == {bought: "filled", ioc: "canceled", day: "canceled", gtc: "open"}


def test_served_limitless_lists_a_no_token_as_no(tmp_path):
    """--no-token names a market's NO token: an order on it, its fill and the position the
    venue lists are NO, so a sync keeps NO inventory NO."""
    import _vantrel as vt

    fake = ServedVenue(SERVE + "limitless --port 8703 --fill-every 0.1 --no-token 2002", tmp_path / "limitless.json")
    try:
        e = vt.Engine(exchange_type="limitless", exchange_key="demo", private_key="0x" + "4c" * 32,
                      api_url=f"http://127.0.0.1:{fake.port}")
        e.register_limitless_exchange_address("demo-market", "0xa4409d988ca2218d956beefd3874100f444f0dc3")
        e.submit_order(vt.OrderRequest("demo-market", vt.Side.No, vt.OrderSide.Buy, 2.0, 0.4, token_id="2002"))
        for _ in range(600):  # the fake fills it within a tenth of a second; bounded at a minute
            if e.poll_fills():
                break
            time.sleep(0.1)
        assert e.sync_positions() == 1
        assert [(p.market_id, p.side, p.size) for p in e.positions()] == [("demo-market", vt.Side.No, 2.0)]
        del e
    finally:
        fake.stop()
    assert [o["outcome"] for o in fake.state.read()["orders"].values()] == ["No"]


def test_served_kalshi_settles_a_market_by_its_control_call(tmp_path):
    """POST /fake/settle: the account is paid for what it holds, its position goes flat and
    the settlement is listed, so the engine's next poll realizes it; a call that names no
    market or result is answered 400 and settles nothing."""
    import _vantrel as vt

    from exchanges.restart_kit import kalshi_pem

    fake = ServedVenue(SERVE + "kalshi --port 8701 --mark KX-DEMO=0.40", tmp_path / "kalshi.json")
    try:
        e = vt.Engine(exchange_type="kalshi", exchange_key="demo", password=kalshi_pem(),
                      api_url=f"http://127.0.0.1:{fake.port}/trade-api/v2")
        e.submit_order(vt.OrderRequest("KX-DEMO", vt.Side.Yes, vt.OrderSide.Buy, 4.0, 0.40,
                                       order_type=vt.OrderType.Market))
        assert e.poll_fills() == 1
        for bad in ({"result": "no"}, {"ticker": "KX-DEMO", "result": "maybe"},
                    {"ticker": "KX-DEMO", "result": "scalar", "value": 101}):
            with pytest.raises(urllib.error.HTTPError) as refused:
                fake.post(SETTLE_PATH, bad)
            assert refused.value.code == 400
        (listed,) = fake.post(SETTLE_PATH, {"ticker": "KX-DEMO", "result": "no"})["settlements"]
        assert (listed["ticker"], listed["yes_count_fp"], listed["revenue"]) == ("KX-DEMO", "4.00", 0)
        assert e.poll_fills() == 1
        assert e.positions() == []
        # 4 x (0 - 0.40), less the taker's fee of 0.07 x 4 x 0.40 x 0.60 up to the cent.
        assert e.status().total_realized_pnl == pytest.approx(-1.60 - 0.07, abs=1e-9)
        e.sync_positions()
        assert e.positions() == []
    finally:
        out = fake.stop()
    assert "settled KX-DEMO no: paid 0 for 4 YES\n" in out
    assert [f["qty"] for f in fake.state.read()["fills"] if not f.get("settled")] == [4.0]


@pytest.mark.parametrize("args, said", [
    ("kalshi --no-token 7", "--no-token is for polymarket, limitless only"),
    ("hyperliquid --mark XYZ=100", "--mark: hyperliquid lists no market XYZ"),
    ("coinbase --mark BTC-USD=60000 --mark XYZ-USD=1", "--mark: coinbase lists no market XYZ-USD"),
    ("alpaca --agent 0x" + "1" * 40 + "=0x" + "2" * 40, "--agent is for hyperliquid only"),
    ("hyperliquid --agent 0x" + "1" * 40, "--agent 0x" + "1" * 40 + ": give AGENT=MASTER, two different addresses"),
    ("hyperliquid --agent 0x" + "1" * 40 + "=0x" + "1" * 40, "give AGENT=MASTER, two different addresses"),
    ("hyperliquid --agent 0x" + "1" * 40 + "=0x" + "2" * 40 + " --agent 0x" + "3" * 40 + "=0x" + "4" * 40,
     "--agent: the agents name several masters"),
    ("hyperliquid --taker-fee 0.001", "--taker-fee and --maker-fee are for coinbase only"),
    ("kalshi --data-api", "--data-api is for polymarket only"),
    ("alpaca --depth AAPL=0", "--depth AAPL=0: give SYMBOL=QTY, a quantity above 0"),
    ("coinbase --maker-fee 1.5", "a fee rate is a part of a fill's value, from 0 to below 1, not 1.5"),
    ("alpaca --mark KO", "--mark KO: give SYMBOL=PRICE, a price above 0"),
    ("alpaca --mark KO=abc", "--mark KO=abc: give SYMBOL=PRICE, a price above 0"),
    ("alpaca --mark KO=0", "--mark KO=0: give SYMBOL=PRICE, a price above 0"),
    ("alpaca --mark =62", "--mark =62: give SYMBOL=PRICE, a price above 0"),
    ("hyperliquid --path ETH=3000,0", "--path ETH=3000,0: give SYMBOL=P1,P2,..., prices above 0"),
    ("hyperliquid --path ETH=", "--path ETH=: give SYMBOL=P1,P2,..., prices above 0"),
    ("hyperliquid --path XYZ=1,2", "--path: hyperliquid lists no market XYZ"),
    ("kalshi --neg-risk 1234", "--neg-risk is for polymarket only"),
    ("coinbase --no-shorting", "--no-shorting is for alpaca only"),
    ("alpaca --usd 100", "--usd is for coinbase only"),
    ("coinbase --usd -5", "--usd is for coinbase only, an amount of 0 or more"),
])
def test_an_option_the_fake_cannot_use_is_refused_at_the_start(args, said):
    r = subprocess.run([sys.executable, "tests/fakes/serve_venue.py", *args.split()], cwd=ROOT, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 2 and said in r.stderr, r.stderr
