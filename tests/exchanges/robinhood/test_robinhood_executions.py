"""Robinhood lists an order again, with every execution it has had, whenever the order
changes. Against the stateful fake of the venue: an execution booked once is never booked
again, however many other fills came in between (more than the connector's and the
engine's memories of fill ids hold); an order of more executions than one listing entry
may hold is read whole, over as many polls as the bound of fills asks; cancel_all cancels
and counts each listed order once, however the listing's pages repeat; a fill listing whose
cursor repeats is read once a poll."""
import functools
import json
import time
from urllib.parse import quote

import _vantrel as vt
import pytest

from exchanges.restart_kit import RISK, VENUES, assert_books_agree, engine, engine_positions, new_venue
from fakes import resp
from fakes.venues import iso_ms, param, robinhood

ENGINE_IDS = 50_000  # the fill ids an engine without a store keeps in memory
ENTRY_BYTES = 256 * 1024  # the longest listing entry read as one


def ms_times(start, count):
    """`count` times a millisecond apart from `start`, each a whole millisecond."""
    ms = int(start * 1000)
    return [(ms + i) / 1000 for i in range(count)]


def test_an_execution_booked_long_ago_is_not_booked_again_when_its_order_is_listed_again(fake_http, tmp_path):
    venue = new_venue("robinhood", fake_http(), tmp_path, page_size=1000)
    # No store: only the memories of the connector and the engine stand between a
    # listed execution and a second booking.
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["robinhood"].engine(venue.url))
    o = venue.account.place("BTC-USD", "buy", 8, 65000.0)  # an order of the account placed elsewhere
    first = venue.fill(o["id"], 5)
    assert e.poll_fills() == 1
    # More executions of other orders than the connector remembers fill ids (10,000)...
    times = ms_times(first["time"] + 0.001, 11_000)
    made = venue.add_orders("ETH-USD", "buy", 3000.5, [(1000, times[i:i + 1000], False)
                                                         for i in range(0, len(times), 1000)])
    booked = [e.poll_fills() for _ in range(4)]
    assert booked == [5000, 5000, 1000, 0] and len(made) == 11_000
    # ... and more than the engine keeps in memory.
    for i in range(ENGINE_IDS + 1):
        e.process_fill(vt.Fill(f"other-{i}", f"x{i}", "SOL-USD", vt.Side.Long, vt.OrderSide.Buy, 1.0, 1.0,
                               exchange="robinhood"))
    # The order fills: listed again, with the execution booked long ago and the new one.
    venue.fill(o["id"], 3)
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    assert engine_positions(e)[("BTC-USD", "Long")] == 8.0


def order_text(venue):
    """The JSON text of the account's one order as the venue lists it."""
    s = venue.account.read()
    (o,) = s["orders"].values()
    return json.dumps(robinhood.order_json(o, s["fills"]))


@pytest.mark.parametrize("executions, polls", [(4_000, [4_000, 0]), (9_000, [5_000, 4_000, 0])])
def test_an_order_of_more_executions_than_an_entry_may_hold_is_read_whole(executions, polls, fake_http, tmp_path):
    venue = new_venue("robinhood", fake_http(), tmp_path)
    db = tmp_path / "many.db"
    e = engine("robinhood", venue, db)
    made = venue.add_orders("BTC-USD", "buy", 65000.0, [(executions, ms_times(time.time(), executions), False)])
    assert len(made) == executions and len(order_text(venue)) > ENTRY_BYTES
    assert [e.poll_fills() for _ in polls] == polls
    assert_books_agree("robinhood", venue, e, db)  # each execution once, none lost


def open_listing(pages):
    """The open-order listing of cancel_all: `pages` maps (state, cursor or None) to the
    ids listed there and the cursor of the next page (None after the last)."""
    def answer(request):
        key = (param(request, "state"), param(request, "cursor"))
        ids, cursor = pages.get(key, ([], None))
        nxt = f"https://trading.robinhood.com/api/v1/crypto/trading/orders/?cursor={cursor}" if cursor else None
        return resp(200, json={"next": nxt, "previous": None,
                               "results": [{"id": i, "symbol": "BTC-USD", "state": key[0]} for i in ids]})
    return answer


A, B, C = (f"0b1d0000-0000-4000-8000-00000000000{i}" for i in (1, 2, 3))
REPEATS = {
    # An order on two pages of one state, and again under the other state.
    "order-on-two-pages": {("open", None): ([A, B], "c2"), ("open", "c2"): ([B, C], None),
                           ("partially_filled", None): ([C], None)},
    # A listing whose next page is always the same page.
    "cursor-repeats": {("open", None): ([A], "c2"), ("open", "c2"): ([A, B], "c2"),
                       ("partially_filled", None): ([C], "p2"), ("partially_filled", "p2"): ([C], "p2")},
}


@pytest.mark.parametrize("shape", REPEATS)
def test_cancel_all_cancels_and_counts_each_listed_order_once(shape, fake_http):
    api = fake_http()
    orders = "/api/v1/crypto/trading/orders/"
    api.route("GET", orders, open_listing(REPEATS[shape]))
    api.route("POST", orders, resp(200, json={}), prefix=True)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["robinhood"].engine(api.url + "/api/v1"))
    assert e.cancel_all() == 3
    cancels = sorted(q.path for q in api.requests if q.method == "POST")
    assert cancels == sorted(f"{orders}{i}/cancel/" for i in (A, B, C))
    # No page is asked for twice: a cursor that repeats ends its listing.
    listings = [(param(q, "state"), param(q, "cursor")) for q in api.requests if q.method == "GET"]
    assert len(listings) == len(set(listings)) == (4 if shape == "cursor-repeats" else 3)


def open_page_names_itself(account, request):
    """The venue's order listing, where every open-order page asked for by its cursor
    names itself again as the next page."""
    answer = robinhood.listing(account, request)
    cursor = param(request, "cursor")
    if param(request, "state") != "open" or not cursor:
        return answer
    doc = json.loads(answer.body)
    doc["next"] = f"https://trading.robinhood.com/api/v1/crypto/trading/orders/?cursor={quote(cursor, safe='')}"
    return resp(answer.status, json=doc)


def test_cancel_all_cut_short_cancels_an_order_it_placed_and_found_listed_once(fake_http, tmp_path):
    # The listing is cut short (a page names itself), so the orders the engine placed are
    # canceled too, listed or not: one both listed and placed is canceled once.
    venue = new_venue("robinhood", fake_http(), tmp_path, page_size=1)
    venue.host.route("GET", venue.prefix + "/crypto/trading/orders/",
                     functools.partial(open_page_names_itself, venue.account))
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["robinhood"].engine(venue.url))
    placed = {e.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, 0.001, price))
              for price in (60000.0, 60100.0)}
    assert e.cancel_all() == 2
    cancels = [q.path for q in venue.host.requests if q.method == "POST" and q.path.endswith("/cancel/")]
    assert sorted(cancels) == sorted(f"{venue.prefix}/crypto/trading/orders/{i}/cancel/" for i in placed)
    assert venue.open_orders == []


def test_a_fill_listing_whose_cursor_repeats_is_read_once_a_poll(fake_http):
    api = fake_http()
    orders = "/api/v1/crypto/trading/orders/"
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["robinhood"].engine(api.url + "/api/v1"))
    stamp = iso_ms(time.time() + 1)
    order = {"id": A, "symbol": "BTC-USD", "side": "buy", "state": "partially_filled", "updated_at": stamp,
             "created_at": stamp, "executions": [{"effective_price": "65000", "quantity": "1", "timestamp": stamp}]}

    def listing(request):
        if param(request, "state") != "partially_filled":
            return resp(200, json={"next": None, "results": []})
        nxt = "https://trading.robinhood.com/api/v1/crypto/trading/orders/?cursor=again"
        return resp(200, json={"next": nxt, "results": [order]})

    api.route("GET", orders, listing)
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    cursors = [param(q, "cursor") for q in api.requests if q.method == "GET" and param(q, "state") == "partially_filled"]
    # Each poll: the first page, then the page named, which names itself again.
    assert cursors == [None, "again", None, "again"]


# ---------------------------------------------------------------------------
# An execution known by its values, booked under its order's market and side


@pytest.mark.parametrize("store", [False, True], ids=["no-store", "store"])
def test_an_execution_listed_again_in_another_spelling_is_booked_once(store, fake_http, tmp_path):
    venue = new_venue("robinhood", fake_http(), tmp_path)
    db = tmp_path / "spelling.db" if store else None

    def new_engine():
        return vt.Engine(risk_config=vt.RiskConfig(**RISK), **({"db_path": str(db)} if db else {}),
                         **VENUES["robinhood"].engine(venue.url))

    e = new_engine()
    o = venue.account.place("BTC-USD", "buy", 1.0, 100.5)  # an order of the account placed elsewhere
    venue.fill(o["id"], 0.1)
    assert e.poll_fills() == 1
    # Listed again with a new execution, every number and time written another way:
    # "0.1000", "100.5000", "...T12:00:00.123000+00:00".
    robinhood.spell(venue, "padded")
    venue.fill(o["id"], 0.2)
    listed = robinhood.order_json(venue.account.read()["orders"][o["id"]], venue.fills, "padded")
    assert [x["quantity"] for x in listed["executions"]] == ["0.1000", "0.2000"]
    assert all(x["timestamp"].endswith("+00:00") for x in listed["executions"])
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    assert engine_positions(e) == {("BTC-USD", "Long"): pytest.approx(0.3)}
    # The ids are the venue's fills' own, whatever the spelling that brought them.
    assert sorted(f.fill_id for f in e.recent_fills()) == sorted(f["id"] for f in venue.fills)
    if store:
        # A new engine on the store reads the listing again from the store's mark less a
        # minute, without the memory of the one before: the journal knows both executions
        # by the ids the padded listing gives them.
        del e
        e = new_engine()
        e.recover_state()
        assert e.poll_fills() == 0
        assert_books_agree("robinhood", venue, e, db)


def test_executions_go_under_the_orders_own_market_and_side(fake_http, tmp_path):
    venue = new_venue("robinhood", fake_http(), tmp_path)
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["robinhood"].engine(venue.url))
    mine = e.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, 0.5, 65000.0))
    venue.fill(mine, 0.5)
    # The listing names the engine's order under another pair and side; two orders placed
    # elsewhere name no side, or no symbol.
    no_side = venue.account.place("ETH-USD", "buy", 1.0, 3000.0)
    no_symbol = venue.account.place("ETH-USD", "buy", 1.0, 3000.0)
    for oid in (no_side["id"], no_symbol["id"]):
        venue.fill(oid, 1.0)

    def misname(s):
        s["orders"][mine].update(symbol="ETH-USD", side="sell")
        s["orders"][no_side["id"]]["side"] = None
        s["orders"][no_symbol["id"]]["symbol"] = ""

    venue.account.change(misname)
    assert e.poll_fills() == 1
    (f,) = e.recent_fills()
    assert (f.order_id, f.market_id, f.order_side, f.size) == (mine, "BTC-USD", vt.OrderSide.Buy, 0.5)
    assert engine_positions(e) == {("BTC-USD", "Long"): 0.5}
    assert e.open_orders() == []  # its order is filled as placed
    assert e.poll_fills() == 0


FIGURES = "quote_increment {q}, asset_increment {a}, min_order_size 0.000001, max_order_size 20"
FINE = "0." + "0" * 39 + "1"  # 1e-40
HUGE = "0." + "0" * 9_900_000 + "1"  # an answer just within the client's 10 MB


@pytest.mark.parametrize("quote, asset, size, price, why", [
    # 65000.129 in steps of 1e-40 is 6500012900...0 (45 digits): beyond the 38 an exact
    # multiple holds; the increment is too fine, not the price too large.
    (FINE, "0.00000001", 0.5, 65000.129, "price 65000.129 of BTC-USD takes more than 38 digits in steps of the pair's "
                                         "quote increment"),
    ("0.01", FINE, 0.5, 65000.0, "size 0.5 of BTC-USD takes more than 38 digits in steps of the pair's asset "
                                 "increment"),
    (HUGE, "0.00000001", 0.5, 65000.129, "price 65000.129 of BTC-USD takes more than 38 digits in steps of the "
                                         "pair's quote increment"),
])
def test_a_pair_refusal_says_which_bound_and_quotes_the_figures_within_bounds(quote, asset, size, price, why,
                                                                              fake_http, tmp_path):
    venue = new_venue("robinhood", fake_http(), tmp_path)
    pair = {"asset_code": "BTC", "quote_code": "USD", "quote_increment": quote, "asset_increment": asset,
            "max_order_size": "20", "min_order_size": "0.000001", "status": "tradable", "symbol": "BTC-USD"}
    venue.host.route("GET", venue.prefix + "/crypto/trading/trading_pairs/",
                     resp(200, json={"next": None, "previous": None, "results": [pair]}))
    e = vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES["robinhood"].engine(venue.url))
    with pytest.raises(RuntimeError) as err:
        e.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, size, price))
    figures = "BTC-USD: " + FIGURES.format(q=quote, a=asset)
    if len(figures) > 500:  # quoted as any venue text is: 500 bytes, then the whole length
        figures = figures[:500] + f"...[{len(figures)} bytes]"
    assert str(err.value) == f"exchange error: robinhood: {why}: not sent ({figures})"
    assert venue.orders == []
