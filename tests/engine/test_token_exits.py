"""On the venues that trade outcome tokens (Polymarket, Limitless), an exit reaches the venue
as an order of the token it sells: a bracket's legs trade their entry's token and
neg_risk, a stop-loss or take-profit added on a held position that position's token. One
added while nothing is held goes out under its market id as the token; a venue (or its
connector) that refuses its order is said at ERROR, naming the contingent order, each time
it fires, and the order waits on. Against the stateful fakes of both venues."""
import json

import pytest

import _vantrel as vt
from _vantrel import OrderSide, Side

from exchanges.restart_kit import PM_TOKENS, VENUES, child_session, engine, new_venue

CONDITION = "0x" + "c0" * 32  # a Polymarket market named by its condition id
SLUG, LIMITLESS_TOKEN = "btc-above-100k", "1001"
TOKEN = {"polymarket": PM_TOKENS[0], "limitless": LIMITLESS_TOKEN}
MARKET = {"polymarket": CONDITION, "limitless": SLUG}


def venue_and_engine(name, fake_http, tmp_path):
    venue = new_venue(name, fake_http(), tmp_path, **({"neg_risk": [PM_TOKENS[0]]} if name == "polymarket" else {}))
    return venue, engine(name, venue, tmp_path / "store.db")


def sent_token(name, venue):
    """The token of the venue's latest order, as its request named it."""
    if name == "polymarket":
        return venue.orders[-1]["symbol"]  # the fake books Polymarket's orders by token
    (last,) = venue.requests_to("POST", "/orders")[-1:]
    return json.loads(last.body)["order"]["tokenId"]


def buy(name, e, venue, size=10.0):
    """Buys `size` of the market's Yes token; the venue fills it and the engine books it."""
    e.submit_order(vt.OrderRequest(MARKET[name], Side.Yes, OrderSide.Buy, size, 0.5, token_id=TOKEN[name],
                                   neg_risk=name == "polymarket"))
    venue.match()
    assert e.poll_fills() == 1


@pytest.mark.parametrize("name", sorted(TOKEN))
def test_a_bracket_leg_trades_its_entrys_token(fake_http, tmp_path, name):
    venue, e = venue_and_engine(name, fake_http, tmp_path)
    entry = vt.OrderRequest(MARKET[name], Side.Yes, OrderSide.Buy, 10.0, 0.5, token_id=TOKEN[name],
                            neg_risk=name == "polymarket")
    _, stop, take = e.submit_bracket(entry, 0.40, 0.60)
    assert {c.id: (c.token_id, c.neg_risk) for c in e.pending_contingent_orders()} == {
        stop: (TOKEN[name], name == "polymarket"), take: (TOKEN[name], name == "polymarket")}
    venue.match()
    assert e.poll_fills() == 1
    sent = len(venue.orders)
    assert e.check_contingent_triggers(MARKET[name], 0.35) == 1
    assert len(venue.orders) == sent + 1 and venue.orders[-1]["side"] == "sell" and venue.orders[-1]["qty"] == 10.0
    assert sent_token(name, venue) == TOKEN[name]
    (child,) = e.open_orders()
    assert (child.market_id, child.token_id, child.neg_risk) == (MARKET[name], TOKEN[name], name == "polymarket")
    venue.match()
    e.poll_fills()
    assert all(abs(q) < 1e-9 for q in venue.positions().values())


def held_from_venue_fills(name, e, venue):
    buy(name, e, venue)
    # Polymarket books the fills it lists under the token id; Limitless under the market's
    # slug, with no token (the order that bought it names it).
    return TOKEN[name] if name == "polymarket" else SLUG


def held_from_process_fill(name, e, venue):
    e.process_fill(vt.Fill("f1", "o1", MARKET[name], Side.Yes, OrderSide.Buy, 0.5, 10.0, token_id=TOKEN[name],
                           exchange=name))
    if name == "polymarket":  # the shares are the venue's too: it sells only shares held
        venue.adjust(TOKEN[name], 10.0, price=0.5, outcome="Yes")
    return MARKET[name]


@pytest.mark.parametrize("name, held", [
    ("polymarket", held_from_venue_fills),
    ("polymarket", held_from_process_fill),  # held under its condition id, with its token id
    ("limitless", held_from_venue_fills),
    ("limitless", held_from_process_fill),
])
def test_a_stop_on_a_held_position_trades_its_token(fake_http, tmp_path, name, held):
    venue, e = venue_and_engine(name, fake_http, tmp_path)
    market = held(name, e, venue)
    stop = e.add_stop_loss(market, Side.Yes, OrderSide.Sell, 10.0, 0.40)
    (waiting,) = e.pending_contingent_orders()
    # neg_risk: that of the engine's order of the token, when it holds one.
    neg_risk = name == "polymarket" and held is held_from_venue_fills
    assert (waiting.id, waiting.token_id, waiting.neg_risk) == (stop, TOKEN[name], neg_risk)
    sent = len(venue.orders)
    assert e.check_contingent_triggers(market, 0.35) == 1
    assert len(venue.orders) == sent + 1 and venue.orders[-1]["side"] == "sell"
    assert sent_token(name, venue) == TOKEN[name]


def test_a_stop_made_while_nothing_is_held_goes_out_under_its_market_id(fake_http, tmp_path):
    """A buy stop (a breakout entry) on a Polymarket market named by its token id: its own
    size, that id as the token."""
    venue, e = venue_and_engine("polymarket", fake_http, tmp_path)
    e.add_stop_loss(TOKEN["polymarket"], Side.Yes, OrderSide.Buy, 5.0, 0.60)
    assert e.check_contingent_triggers(TOKEN["polymarket"], 0.62) == 1
    assert (venue.orders[-1]["side"], venue.orders[-1]["qty"]) == ("buy", 5.0)
    assert sent_token("polymarket", venue) == TOKEN["polymarket"]


@pytest.mark.parametrize("name", sorted(TOKEN))
def test_a_child_its_connector_refuses_is_an_error_each_time_and_waits(fake_http, tmp_path, run_logged, name):
    """A sell stop with nothing held, on a market id that is no token (a Polymarket condition
    id, a Limitless slug): the connector refuses its order before anything is sent. Each
    check that reaches the trigger says so at ERROR, naming the stop and the refusal; the
    stop stays pending."""
    venue = new_venue(name, fake_http(), tmp_path)
    market = MARKET[name]
    r = run_logged(child_session(name, venue, tmp_path / "store.db", f"""
stop = e.add_stop_loss({market!r}, vt.Side.Yes, vt.OrderSide.Sell, 5.0, 0.40)
print("FIRED", [e.check_contingent_triggers({market!r}, p) for p in (0.35, 0.30)])
print("PENDING", [c.id for c in e.pending_contingent_orders()] == [stop])
"""), log="_vantrel::engine=warn")
    assert r.returncode == 0, r.stderr
    assert "FIRED [0, 0]" in r.stdout and "PENDING True" in r.stdout
    errors = [ln for ln in r.stdout.splitlines() if "ERROR" in ln and "contingent order" in ln]
    assert len(errors) == 2, r.stdout
    for line in errors:
        assert "contingent order's child refused by its venue, will retry" in line
        assert 'contingent="contingent_1"' in line and "Token ID contains non-digit character" in line
    assert venue.orders == []
