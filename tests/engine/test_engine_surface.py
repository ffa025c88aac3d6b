"""The Python face of the engine: text signatures, docstrings, exclusive use and the
log lines of the controls."""
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _vantrel as vt
from _vantrel import Engine

from engine_helpers import buy

RELEASES_GIL = "Releases the GIL during exchange HTTP calls so Python threads aren't blocked."

# (signature line, docstring text after it; DESCRIBED where the text is the method's own
# description, not a fixed one: then it only has to be there)
DESCRIBED = object()
EXIT = (
    "Made while its venue holds a position on the side it reduces (a sell a long, a buy\n"
    "a short), it is that position's exit: it trades the position's token, at most what\n"
    "the position holds when it fires less the engine's orders already closing it\n"
    "(resting ones are canceled first), and is canceled, sending nothing, once the\n"
    "position is flat or on the other side. Made while nothing is held there, it is an\n"
    "order of its own size (a breakout entry, or the exit of a position the engine has\n"
    "not synced), sent as it is when it fires.")

SURFACE = [
    ("submit_order($self, request, exchange=None)",
     "Submit an order through the risk -> exchange pipeline.\n"
     "`exchange`: target exchange name (None = primary exchange).\n" + RELEASES_GIL),
    ("submit_market_order($self, market_id, side, order_side, size, token_id=None, neg_risk=False, exchange=None)",
     "Submit a market order (convenience method)."),
    ("submit_quotes($self, market_id, quotes, side, token_id=None, neg_risk=False, exchange=None)",
     "Submit quotes (bid+ask pairs) for a market.\n"
     "`exchange`: target exchange name (None = primary exchange).\n" + RELEASES_GIL),
    ("cancel($self, order_id)",
     "Cancel an order by ID. Looks up which exchange the order belongs to.\n"
     "Releases the GIL during exchange HTTP calls.\n\n"
     "An order is its venue's: where two venues gave their orders this id, it cancels the\n"
     "one still open, and raises ValueError \"order id <id> names orders on several venues\n"
     "(<venue>, <venue>): the call cannot tell which one it means\" while both are (or\n"
     "neither is), changing nothing.\n"
     "Returns None when the venue canceled the order; when the venue said it holds no\n"
     "open order of it and the engine ended it (an order the engine holds open, of this\n"
     "run or an earlier run's journal row: that venue's fills are polled and booked, then\n"
     "it ends with reason \"not open at the venue\", or Filled when they complete it:\n"
     "it ends once a poll of its venue begun after the answer, and that read all the\n"
     "venue listed, is booked);\n"
     "and for the provisional id of an order whose venue never answered (status New),\n"
     "as its venue's look-up finds it (every live venue, an earlier run's journal row too;\n"
     "README, Recovery): found open and canceled there (Canceled under the\n"
     "venue's id), found ended there, or found nowhere once no request for it can still\n"
     "arrive (Rejected \"not placed at the venue\").\n"
     "Raises otherwise, and the order keeps its state: RuntimeError with the venue's\n"
     "refusal (also inside a 200), or its \"not open\" answer for an order the engine\n"
     "holds ended or does not hold, or with \"its fills could not all be read\" when that\n"
     "poll fell short (the next poll_fills that reads them ends the order);\n"
     "RuntimeError \"order error: ... ask again in N s\" for a provisional id its venue\n"
     "does not find while a request for it may still reach it (the connector's request\n"
     "time-out plus 5 s after it went out: it stays listed, and the first poll_fills or\n"
     "cancel that finds it after that cancels it); RuntimeError \"order error: ...\"\n"
     "naming the call that reaches a provisional id its venue does not find by what\n"
     "named it (cancel_market on Polymarket and Limitless for an earlier run's row\n"
     "journalled without what its order was signed as, cancel_all on Coinbase and\n"
     "Robinhood; README, Recovery).\n"
     "The whole call ends within the venue's request time-out: after its answer, the\n"
     "poll of the venue's fills and the look-up of the order run side by side."),
    ("cancel_order($self, order_id)", "Alias for `cancel(order_id)`. Some docs and examples use this name."),
    ("cancel_all($self)",
     "Cancel all orders across ALL exchanges.\n"
     "Only marks orders as canceled locally for exchanges that succeeded.\n\n"
     "It covers the orders open when it is called: each is marked Canceled when its\n"
     "venue canceled it (named it canceled, or, where its answer names none, was sent\n"
     "its cancel and did not refuse it); one its venue says is no longer open there ends,\n"
     "once that venue's fills are booked, with reason \"not open at the venue\" (Filled\n"
     "when they complete it); any other stays open, logged with its id. An\n"
     "order another thread places meanwhile keeps its own state (Canceled only when its\n"
     "venue names it canceled). One still on its way to its venue is canceled there once\n"
     "the venue accepts it, and listed Canceled then (open, with a WARN, when that cancel\n"
     "fails). An order whose venue never answered (provisional id, status New) is looked\n"
     "up where its venue offers it (README, Recovery): found, it takes the venue's id and\n"
     "is canceled there; never placed, it ends Rejected. Elsewhere it ends when its venue\n"
     "canceled it by client id, held no open order of it once no request for it can still\n"
     "arrive, or its cancel-all reached the whole account after that; before, it stays\n"
     "listed, wanted canceled, and what finds it later cancels it. On Kalshi,\n"
     "Hyperliquid, Robinhood, Coinbase and Interactive Brokers the orders the engine and\n"
     "its journal know are canceled by id at once, beside the venue's listing of open\n"
     "orders, then the others it names: a slow or endless listing delays none of them,\n"
     "and an order whose cancel failed stays open whatever the listing omits. Every\n"
     "venue is asked at once, and the whole call, the look-ups and polls that follow the\n"
     "cancels included, ends within 10 s whatever the venues do: an order it could not\n"
     "settle by then stays as it was (logged), never ended on a guess. Returns\n"
     "the number of orders the venues canceled."),
    ("cancel_market($self, market_id)",
     "Cancel all orders for a specific market across ALL exchanges.\n"
     "Only marks orders as canceled locally for exchanges that succeeded.\n\n"
     "As cancel_all, for the market's orders: an order whose cancel its venue refused\n"
     "stays open, one it says is not open ends after its fills are booked. An order\n"
     "of the market whose venue never answered ends as in\n"
     "cancel_all, or when the venue's market cancel reached the whole market\n"
     "(Polymarket, Limitless). Kalshi, Robinhood, Coinbase and Interactive Brokers\n"
     "cancel only the listed rows of that market, and Hyperliquid the orders known in it.\n"
     "The whole call ends within the longest request time-out of the engine's venues.\n"
     "Returns the number of orders the venues canceled."),
    ("open_orders($self)", DESCRIBED),
    ("open_orders_for_market($self, market_id)", DESCRIBED),
    ("evict_stale_orders($self, max_age_secs=300.0)", "Evict terminal orders and paper exchange bookkeeping."),
    ("poll_fills($self)", DESCRIBED),
    ("process_fill($self, fill)", DESCRIBED),
    ("recent_fills($self)", DESCRIBED),
    ("tick($self, market_id, mid_price, exchange=None)", DESCRIBED),
    ("update_book($self, market_id, bids, asks, timestamp=0.0, exchange=None)", DESCRIBED),
    ("status($self)", DESCRIBED),
    ("exchange_name($self)", "Get the primary exchange name (backward compatible)."),
    ("exchange_count($self)", "Get the number of registered exchanges."),
    ("exchange_names($self)", "Get names of all registered exchanges."),
    ("positions($self)", DESCRIBED),
    ("positions_for_market($self, market_id)", DESCRIBED),
    ("update_mark_price($self, market_id, side, mark_price)", DESCRIBED),
    ("sync_positions($self, exchange=None)", DESCRIBED),
    ("snapshot_positions($self)", DESCRIBED),
    ("activate_kill_switch($self, reason)", DESCRIBED),
    ("deactivate_kill_switch($self)", DESCRIBED),
    ("update_daily_pnl($self, pnl)", DESCRIBED),
    ("set_daily_baseline($self, baseline)", DESCRIBED),
    ("reset_daily_pnl($self)", "Reset daily P&L baseline to current total P&L (call at midnight)."),
    ("reset_high_water_mark($self)",
     "Reset the high-water mark for drawdown tracking to current P&L.\n\n"
     "Call this when the engine is restarted with restored positions whose\n"
     "cumulative P&L differs from the previous session. Without resetting,\n"
     "the stale baseline (default 0.0) may immediately trigger the drawdown\n"
     "limit if the restored P&L is lower than the old high-water mark."),
    ("add_stop_loss($self, market_id, side, order_side, size, trigger_price, exchange=None)",
     "Add a stop-loss contingent order.\n\n" + EXIT),
    ("add_take_profit($self, market_id, side, order_side, size, trigger_price, trigger_pnl=None, exchange=None)",
     "Add a take-profit contingent order.\n\n" + EXIT),
    ("submit_bracket($self, request, stop_trigger, take_profit_trigger, take_profit_pnl=None, exchange=None)",
     "Submit a bracket order: entry + stop-loss + take-profit linked as OCO.\n"
     "Returns (entry_order_id, stop_loss_id, take_profit_id).\n\n"
     "The legs wait for the entry: neither fires before the entry has filled\n"
     "something; both are canceled when the entry ends with nothing filled\n"
     "(canceled or expired; an entry refused at once raises and leaves no leg);\n"
     "a leg never trades more than the entry filled (an entry that ends partly\n"
     "filled leaves legs of the filled size), nor more than its position holds\n"
     "when it fires (a position closed meanwhile cancels both legs, sending\n"
     "nothing). A leg that fires while the entry is\n"
     "open first cancels the entry's unfilled rest, then trades what has filled.\n"
     "Legs live in the engine, not in its store: an engine made anew on the store\n"
     "has none."),
    ("check_contingent_triggers($self, market_id, current_price)",
     "Check and trigger contingent orders for a market at the current price.\n"
     "Returns the number of orders triggered.\n\n"
     "One price per market id: every order of the market is checked against\n"
     "it, whatever its side (a Yes and a No stop of one id fire together). A\n"
     "child order that the risk checks or the venue refuse is not raised: it is\n"
     "logged (WARN \"contingent order trigger failed, will retry\"; a venue's\n"
     "refusal at ERROR, \"contingent order's child refused by its venue, will\n"
     "retry\", with the venue's text) and the order stays pending, sent again by\n"
     "the next check whose price reaches it. An exit trades at most what its\n"
     "position holds, less the engine's orders already closing it (resting ones\n"
     "are canceled first); one whose position is flat or on the other side is\n"
     "canceled, sending nothing (WARN \"contingent order canceled: its position\n"
     "is flat or on the other side\"); one whose order ended with part of its\n"
     "size unfilled (a FOK killed, an IOC's rest canceled) waits for its trigger\n"
     "again."),
    ("cancel_contingent($self, contingent_id)", "Cancel a contingent order by ID."),
    ("pending_contingent_orders($self)", "Get all pending (not yet triggered) contingent orders."),
    ("register_event($self, event_id, market_ids)", "Register an event with its outcome market IDs."),
    ("registered_events($self)", "Get all registered events and their market IDs."),
    ("market_event_id($self, market_id)", "Reverse lookup: get event_id for a market_id."),
    ("event_exposure($self, event_id)", "Get total exposure across all outcome markets in an event."),
    ("event_positions($self, event_id)", "Get all positions for markets in an event."),
    ("set_netting_pair($self, market_a, market_b)",
     "Register a netting pair \u2014 two market IDs whose positions offset for risk purposes.\n"
     "This reduces the portfolio notional for hedged positions across exchanges."),
    ("netting_pairs($self)", "Get all registered netting pairs."),
    ("set_market_expiry($self, market_id, expiry_ts)",
     "Register a market's expiry timestamp for lifecycle management.\n"
     "`expiry_ts`: UNIX timestamp when the market resolves/expires."),
    ("market_expiries($self)", "Get all registered market expiry timestamps."),
    ("is_market_expired($self, market_id)", "Check if a market has expired (past its expiry timestamp)."),
    ("set_lifecycle_lead_secs($self, secs)",
     "Set the lead time (seconds) before expiry to trigger lifecycle actions."),
    ("check_lifecycle($self)",
     "Check all registered market expiries and auto-cancel orders for markets\n"
     "approaching settlement. Returns list of market IDs that were acted on.\n"
     "Releases the GIL during exchange cancel calls so Python threads aren't blocked.\n\n"
     "Like cancel_market, it marks Canceled (\"lifecycle_expiry\") the market's orders\n"
     "open before its cancels whose venue did not refuse them; an order placed meanwhile\n"
     "keeps its own state."),
    ("get_param($self, key)", "Get a runtime parameter. Returns None if not set."),
    ("update_param($self, key, value)", "Set a runtime parameter (hot-reload). Strategy reads these via ctx.params."),
    ("update_params_batch($self, params)", "Set multiple runtime parameters at once."),
    ("remove_param($self, key)", "Remove a runtime parameter."),
    ("get_all_params($self)", "Get all runtime parameters."),
    ("amend_order($self, order_id, new_price=None, new_size=None)",
     "Amend an order's price and/or size. Returns the (possibly new) order ID.\n"
     "On paper exchange: same ID returned (in-place). On live: cancel+resubmit (new ID).\n"
     "ValueError \"order not found: <id>\" for an id the engine does not hold, and\n"
     "\"order is not open: <id> (status <status>)\" for one that ended. Where two venues gave\n"
     "their orders this id it amends the one still open, and raises ValueError \"order id\n"
     "<id> names orders on several venues (<venue>, <venue>): the call cannot tell which one\n"
     "it means\" while both are.\n\n"
     "`new_size` is the order's whole size, what has filled included. On a live venue the\n"
     "new order is the rest as the venue had it when the cancel took effect: the venue's\n"
     "fills are polled and booked first, and the new order is the size (or `new_size`)\n"
     "less what filled (to 15 significant digits: 0.03 less 0.01 is 0.02). The new order\n"
     "is listed Submitted, nothing of it filled, at the size the venue was sent; the old one\n"
     "ends Canceled (\"amended\"). When nothing is left nothing is sent and the old id is returned;\n"
     "the order ends (Canceled, reason \"amended\"; Filled when its fills reach its size).\n"
     "When the venue cannot say what the old order filled (its look-up fails), it is\n"
     "canceled and nothing replaces it (RuntimeError). A new order the venue answers\n"
     "with an id the engine holds (the old order's, another's) is of unknown outcome:\n"
     "RuntimeError \"... order outcome unknown: the venue answered with order id <id>,\n"
     "...\"; it is listed New under a provisional id until a look-up finds it at the venue.\n"
     "On the paper exchange and the simulator a `new_size` at or below the filled size\n"
     "ends the order too: Filled at the filled size, Canceled (\"amended\") below it.\n\n"
     "One call amends an order at a time: another call for it meanwhile sends nothing and\n"
     "raises RuntimeError \"order error: amend_order: order <id> is being amended by another\n"
     "call: nothing was amended, nothing placed\"; an order another call ends while it is\n"
     "amended is not replaced (RuntimeError \"... was ended by another call while it was\n"
     "amended (<status>, <reason>): nothing was placed\")."),
    ("recover_state($self)", DESCRIBED),
    ("db_open_order_ids($self)", DESCRIBED),
]


@pytest.mark.parametrize("signature, text", SURFACE, ids=[s.split("(")[0] for s, _ in SURFACE])
def test_signature_and_docstring(signature, text):
    name, params = signature.split("(", 1)
    method = getattr(Engine, name)
    assert method.__text_signature__ == "(" + params
    if text is DESCRIBED:
        assert method.__doc__.strip() and not method.__doc__.startswith(name + "(")
    else:
        assert method.__doc__ == text


def test_class_docstring_and_signature():
    assert Engine.__doc__ == ("The core engine: owns risk, orders, positions, exchanges, feeds, and persistence.\n"
                              "Supports multiple exchanges simultaneously for cross-venue trading.")
    params = [p.split("=")[0] for p in Engine.__text_signature__.strip("()").split(", ")]
    assert params == [
        "risk_config", "paper_fee_rate", "exchange_type", "exchange_key", "exchange_secret", "exchange_passphrase",
        "clob_url", "api_url", "email", "password", "private_key", "paper_partial_fill_ratio", "db_path",
        "fill_model", "fill_lambda", "fill_kappa", "fill_queue_position", "fill_intensity", "impact_temporary_bps",
        "impact_permanent_fraction", "latency_ticks", "rng_seed", "paper_maker_fee_rate", "paper_taker_fee_rate",
        "funder", "signature_type"]
    # All 26 parameters by position, in that order.
    e = Engine(None, 0.002, "book_sim", None, None, None, None, None, None, None, None, 0.5, None, "glft", 1.0,
               1.5, 0.5, 1.0, 0.0, 0.0, 0, 7, None, None, None, 0)
    assert e.exchange_name() == "book_sim"


EXCLUSIVE = [
    ("register_event", ("E", ["m1"])),
    ("set_netting_pair", ("a", "b")),
    ("set_market_expiry", ("m1", 1.0)),
    ("set_lifecycle_lead_secs", (10.0,)),
]


def test_exclusive_methods_wait_for_no_one(tmp_path):
    # A thread inside submit_order has released the interpreter lock (its store
    # write is held up by another connection); the four exclusive methods refuse
    # with the borrow error and change nothing, while shared methods still run.
    path = tmp_path / "busy.db"
    e = Engine(db_path=str(path))
    blocker = sqlite3.connect(path, timeout=0)
    blocker.execute("BEGIN EXCLUSIVE")
    done = []
    t = threading.Thread(target=lambda: done.append(e.submit_order(buy(price=0.3))))
    t.start()
    try:
        time.sleep(0.3)
        for name, args in EXCLUSIVE:
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                getattr(e, name)(*args)
        assert e.registered_events() == {} and e.netting_pairs() == [] and e.market_expiries() == {}
        assert e.get_param("k") is None and e.exchange_count() == 1
    finally:
        blocker.rollback()
        t.join()
    assert done == ["p1"]
    for name, args in EXCLUSIVE:
        getattr(e, name)(*args)
    assert e.netting_pairs() == [("a", "b")]


def run_logged(code):
    env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "NO_COLOR")}
    env.update(VANTREL_LOG="debug", NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    # Each line: timestamp, level, "target:", message and fields.
    return [ln.split(" ", 1)[1].strip() for ln in r.stdout.splitlines() if ln.strip()]


def test_control_log_lines():
    lines = run_logged("""
        import _vantrel as vt
        e = vt.Engine()
        e.register_event("E", ["a", 'q"x\\\\y'])
        e.set_netting_pair("a", "b")
        e.set_netting_pair("b", "a")
        e.set_market_expiry("m", 12.5)
        e.update_mark_price("m", vt.Side.Yes, float("nan"))
        e.check_contingent_triggers("m", float("inf"))
        e.add_stop_loss("m", vt.Side.Yes, vt.OrderSide.Sell, 1.0, 0.5, exchange="nowhere")
        e.check_contingent_triggers("m", 0.4)
    """)
    assert 'INFO _vantrel::engine: event registered event="E" markets=["a", "q\\"x\\\\y"]' in lines
    assert sum("netting pair registered" in ln for ln in lines) == 1
    assert 'INFO _vantrel::engine: netting pair registered market_a="a" market_b="b"' in lines
    assert 'INFO _vantrel::engine: market expiry registered market="m" expiry=12.5' in lines
    assert 'WARN _vantrel::positions: ignoring non-finite mark price market_id="m" mark_price=NaN' in lines
    assert 'WARN _vantrel::engine: ignoring non-finite price in contingent trigger check market_id="m"' in lines
    # Nothing is held on a venue the engine does not know: the stop is an order of its own
    # size, whose child no connector takes.
    assert ('INFO _vantrel::engine: contingent order added as an order of its own size: no position held to exit '
            'contingent="contingent_1" market="m" exchange="nowhere" side=Yes size=1.0') in lines
    assert ('WARN _vantrel::engine: contingent order trigger failed, will retry contingent="contingent_1" '
            'market="m" error="ValueError: unknown exchange: nowhere"') in lines
