"""Arbitrage legs as their venues decide them, on the stateful Kalshi, Polymarket and
Hyperliquid fakes, where every order that may not rest trades against its market's mark
(as on the served fakes): a FOK leg the venue accepts and kills fails the call as a
refused leg does; the legs placed before it are rolled back as far as their venues allow,
and those a cancel cannot undo are named in the error with what they filled. After the
call the engine's orders and positions are the venues' own."""
import re

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from exchanges.restart_kit import PM_TOKENS, RISK, VENUES, new_venue

KT = "KXRAIN-26DEC16"
TOKEN = PM_TOKENS[0]
Y = vt.Side.Yes


def engine_on(primary, added=()):
    """An engine on the venue `primary` (name, fake), with the others added beside it."""
    name, venue = primary
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES[name].engine(venue.url))
    for other, fake in added:
        kw = VENUES[other].engine(fake.url)
        kw.pop("exchange_type")
        e.add_exchange(other, **kw)
    return e


@pytest.fixture
def kalshi(fake_http, tmp_path):
    return new_venue("kalshi", fake_http(), tmp_path, ioc_fill="mark")


@pytest.fixture
def polymarket(fake_http, tmp_path):
    return new_venue("polymarket", fake_http(), tmp_path, ioc_fill="mark")


def engine_held(e):
    return {(p.market_id, p.side): p.size for p in e.positions()}


def venue_held(*venues):
    """What the venues hold, by (market, engine side): Kalshi's one position per market
    (YES up, NO down), Polymarket's per token."""
    out = {}
    for v in venues:
        for (symbol, outcome), qty in v.positions().items():
            if qty:
                side = vt.Side.No if (outcome or "").lower() == "no" or qty < 0 else Y
                out[(symbol, side)] = abs(qty)
    return out


def assert_books_agree(e, *venues):
    assert e.open_orders() == []
    assert all(v.open_orders == [] for v in venues)
    assert engine_held(e) == venue_held(*venues)


def test_killed_sell_leg_fails_and_names_the_filled_buy(kalshi, polymarket):
    """YES at 0.50 on Polymarket, the Kalshi market at 0.60: the Polymarket buy fills, the
    Kalshi FOK sale at 0.75 finds no buyer and is killed. The call raises naming both."""
    polymarket.set_mark(TOKEN, 0.50)
    kalshi.set_mark(KT, 0.60)
    e = engine_on(("polymarket", polymarket), [("kalshi", kalshi)])
    with pytest.raises(RuntimeError) as info:
        e.execute_arbitrage(KT, "polymarket", "kalshi", 0.50, 0.75, 2.0, side=Y, token_id=TOKEN)
    (sold,), (bought,) = kalshi.orders, polymarket.orders
    assert (sold["status"], sold["filled"], bought["status"], bought["filled"]) == ("canceled", 0.0, "filled", 2.0)
    assert str(info.value) == (
        f"exchange error: sell leg {sold['id']} on kalshi (Sell 2 Yes of {KT}, token {TOKEN}) was killed at the "
        f"venue: nothing of "
        f"it filled; placed legs a cancel could not undo (unwind them): buy leg {bought['id']} on polymarket "
        f"(Buy 2 Yes of {KT}, token {TOKEN}) filled 2: nothing of it rests to cancel")
    # Nothing rested at Polymarket, so no cancel was sent there.
    assert polymarket.requests_to("DELETE", "/order") == []
    assert vth.engine_order(e, sold["id"]).status == vt.OrderStatus.Canceled
    assert vth.engine_order(e, bought["id"]).status == vt.OrderStatus.Filled
    assert_books_agree(e, kalshi, polymarket)
    assert engine_held(e) == {(TOKEN, Y): 2.0}


def test_killed_first_leg_sends_nothing_else(kalshi, polymarket):
    kalshi.set_mark(KT, 0.60)
    polymarket.set_mark(TOKEN, 0.70)
    e = engine_on(("polymarket", polymarket), [("kalshi", kalshi)])
    with pytest.raises(RuntimeError, match=rf"^exchange error: buy leg \S+ on kalshi \(Buy 2 Yes of {KT}, token "
                                           rf"{TOKEN}\) was killed at the venue: nothing of it filled$"):
        e.execute_arbitrage(KT, "kalshi", "polymarket", 0.55, 0.70, 2.0, token_id=TOKEN)
    assert polymarket.requests_to("POST", "/order") == []
    assert_books_agree(e, kalshi, polymarket)
    assert e.positions() == []


# Legs on one Kalshi account: each market's mark, the call, and the legs it fills before the
# one the venue kills.
ONE_VENUE = {
    # YES bid 0.65 fills at the mark 0.60; the NO buy at 0.30 asks 0.70 on the YES book, above it.
    "parity": ({KT: 0.60}, lambda e: e.execute_parity_arb(KT, "kalshi", 0.65, 0.30, 2.0), ["YES leg"], "NO leg"),
    # Without feeds every outcome is priced 0.5: A and B fill at their marks, C (0.6) kills the third.
    "event": ({"KXA": 0.3, "KXB": 0.3, "KXC": 0.6},
              lambda e: e.execute_event_arb("EV", "buy_all", 2.0, proportional=False), ["leg 0", "leg 1"], "leg 2"),
}


@pytest.mark.parametrize("case", sorted(ONE_VENUE))
def test_killed_later_leg_on_one_venue(kalshi, case):
    marks, call, filled_legs, killed_leg = ONE_VENUE[case]
    kalshi.set_marks(marks)
    e = engine_on(("kalshi", kalshi))
    e.register_event("EV", ["KXA", "KXB", "KXC"])
    with pytest.raises(RuntimeError) as info:
        call(e)
    text = str(info.value)
    assert re.match(rf"^exchange error: {killed_leg} \S+ on kalshi \(Buy 2 \w+ of \w+(-\w+)?\) was killed at the venue: "
                    r"nothing of it filled; placed legs a cancel could not undo \(unwind them\): ", text), text
    named = re.findall(r"(YES leg|leg \d) (\S+) on kalshi \([^)]*\) filled 2: nothing of it rests to cancel", text)
    filled = [o["id"] for o in kalshi.orders if o["status"] == "filled"]
    assert named == list(zip(filled_legs, filled))
    # No cancel was sent: every leg filled or was killed as the venue took it.
    assert kalshi.requests_to("DELETE", f"/portfolio/events/orders/{filled[0]}") == []
    assert_books_agree(e, kalshi)


# YES on one venue against NO on the other (docs/arbitrage.md): the side both legs trade, the
# Polymarket token and its mark, the prices, and what each venue holds after.
# Kalshi's mark is its YES price.
CROSSED = {
    # YES at Polymarket, YES sold at Kalshi (its market at 0.60): the sale of YES not held is
    # NO there.
    "yes against no": (Y, TOKEN, 0.50, 0.58, 0.60, {(TOKEN, Y): 2.0, (KT, vt.Side.No): 2.0}),
    # NO at Polymarket (its NO token), NO sold at Kalshi at 0.48: a YES bid at 0.52 (its
    # market at 0.50), YES held there.
    "no against yes": (vt.Side.No, PM_TOKENS[1], 0.45, 0.48, 0.50, {(PM_TOKENS[1], vt.Side.No): 2.0, (KT, Y): 2.0}),
}


@pytest.mark.parametrize("case", sorted(CROSSED))
def test_legs_filled_whole_return_their_ids(fake_http, tmp_path, kalshi, case):
    side, token, buy, sell, kalshi_mark, held = CROSSED[case]
    polymarket = new_venue("polymarket", fake_http(), tmp_path, ioc_fill="mark", outcomes={PM_TOKENS[1]: "No"})
    polymarket.set_mark(token, buy)
    kalshi.set_mark(KT, kalshi_mark)
    e = engine_on(("polymarket", polymarket), [("kalshi", kalshi)])
    buy_id, sell_id = e.execute_arbitrage(KT, "polymarket", "kalshi", buy, sell, 2.0, side=side, token_id=token)
    assert (buy_id, sell_id) == (polymarket.orders[0]["id"], kalshi.orders[0]["id"])
    e.poll_fills()
    assert_books_agree(e, kalshi, polymarket)
    assert engine_held(e) == held


def doc_function(page, heading, name):
    """The function `name` of a page section's python blocks, with the blocks' imports."""
    from doc_pages import section  # noqa: PLC0415
    import ast  # noqa: PLC0415
    code = "\n".join(re.findall(r"```python\n(.*?)```", section(page, heading), re.S))
    kept = [n for n in ast.parse(code).body if isinstance(n, (ast.Import, ast.ImportFrom)) or
            getattr(n, "name", None) == name]
    space = {}
    exec(compile(ast.Module(body=kept, type_ignores=[]), page, "exec"), space)
    return space[name]


def test_the_documented_unwind_leaves_both_venues_flat(kalshi, polymarket):
    unwind = doc_function("docs/arbitrage.md", "## Unwinding a failed leg", "unwind")
    polymarket.set_mark(TOKEN, 0.50)
    kalshi.set_mark(KT, 0.60)
    e = engine_on(("polymarket", polymarket), [("kalshi", kalshi)])
    with pytest.raises(RuntimeError, match="filled 2: nothing of it rests to cancel$"):
        e.execute_arbitrage(KT, "polymarket", "kalshi", 0.50, 0.75, 2.0, token_id=TOKEN)
    (sold_back,) = unwind(e, [("polymarket", KT, TOKEN), ("kalshi", KT, None)])
    assert polymarket.orders[-1]["id"] == sold_back
    e.poll_fills()
    assert_books_agree(e, kalshi, polymarket)
    assert e.positions() == []


def test_leg_filled_in_part_is_named_with_what_it_filled(fake_http, tmp_path):
    """Hyperliquid has no fill-or-kill order: a FOK leg goes immediate-or-cancel, and the
    venue may fill part of it and cancel the rest. The leg fails, its part booked."""
    hl = new_venue("hyperliquid", fake_http(), tmp_path, ioc_fill=0.5)
    e = engine_on(("hyperliquid", hl))
    e.add_exchange("paper")
    with pytest.raises(RuntimeError) as info:
        e.execute_arbitrage("ETH", "hyperliquid", "paper", 3000.0, 3100.0, 0.02, side=vt.Side.Long)
    (order,) = hl.orders
    assert str(info.value) == (f"exchange error: buy leg {order['id']} on hyperliquid (Buy 0.02 Long of ETH) ended at "
                               "the venue short of its size: 0.01 of 0.02 filled, the rest canceled there")
    # Nothing went to paper; the part filled is the engine's position, the order ended.
    assert e.open_orders() == []
    assert engine_held(e) == {("ETH", vt.Side.Long): 0.01} == {("ETH", vt.Side.Long): hl.positions()[("ETH", None)]}


def test_a_leg_that_filled_before_its_cancel_ends_filled_and_is_named(fake_http, tmp_path):
    """A leg that rests (without `ioc_fill` the Kalshi fake lets a FOK order rest, as a venue
    slow to decide it would) and fills whole while the rollback's cancel is on its way: the
    venue answers that it holds no such open order; its fill is booked, it ends Filled, never
    Canceled, and the error names it."""
    kalshi = new_venue("kalshi", fake_http(), tmp_path)
    e = engine_on(("kalshi", kalshi))
    kalshi.fault("cancel", "match_first")
    with pytest.raises(ValueError) as info:  # the sale goes to a venue the engine does not have
        e.execute_arbitrage(KT, "kalshi", "nope", 0.40, 0.45, 2.0)
    (order,) = kalshi.orders
    assert (order["status"], order["filled"]) == ("filled", 2.0)
    assert str(info.value) == (f"unknown exchange: nope; placed legs a cancel could not undo (unwind them): buy leg {order['id']} on "
                               f"kalshi (Buy 2 Yes of {KT}) is not open at its venue (filled or ended there): "
                               "2 of 2 filled as its fills list so far")
    assert vth.engine_order(e, order["id"]).status == vt.OrderStatus.Filled
    assert_books_agree(e, kalshi)
    assert engine_held(e) == {(KT, Y): 2.0}
