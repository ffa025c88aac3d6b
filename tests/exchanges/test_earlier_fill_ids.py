"""A store journalled by an earlier version of a connector that knew fills by another id
(Coinbase: an entry's trade id; Robinhood: an execution's texts as the venue wrote them),
and an engine of this version restarted on it. The engine reads the fill history again
from the store's mark less the overlap: the fills journalled under the earlier ids are
known and booked nothing twice, the positions stay the venue's, and what the venue lists
after the restart (a reversal, a new fill, the same executions spelled another way) is
booked once."""
import sqlite3
import time
from collections import Counter

import _vantrel as vt

from exchanges.restart_kit import (VENUES, engine, engine_positions, journal, new_venue, order, poll_until_settled,
                                   venue_positions)
from fakes.venues import coinbase, iso_ms, robinhood


def journal_as_earlier(db_path, earlier):
    """Rewrites the journal's fill ids as an earlier version wrote them: `earlier` maps each
    id this version journalled to the one that version gave the same fill (in two steps, as
    one fill's earlier id may be another's present one)."""
    con = sqlite3.connect(str(db_path))
    try:
        with con:
            for now, before in earlier.items():
                changed = con.execute("UPDATE fills SET fill_id = ? WHERE fill_id = ?", ("earlier:" + before, now))
                assert changed.rowcount == 1, now  # the journal holds each fill once, under the id expected
            con.execute("UPDATE fills SET fill_id = substr(fill_id, 9) WHERE fill_id LIKE 'earlier:%'")
    finally:
        con.close()


def assert_positions_are_the_venues(name, venue, e):
    held, venue_held = engine_positions(e), venue_positions(name, venue)
    assert held.keys() == venue_held.keys()
    for k, v in venue_held.items():
        assert abs(held[k] - v) < 1e-9, (k, held[k], v)


def test_coinbase_fills_journalled_under_their_trade_ids_are_not_booked_again(fake_http, tmp_path):
    name = "coinbase"
    btc, eth = VENUES[name].markets
    venue = new_venue(name, fake_http(), tmp_path)
    db = tmp_path / "cb.db"
    e = engine(name, venue, db)
    # Fills of orders placed elsewhere (no order of the engine's stands in the way of a
    # second booking) and a partly filled order of its own, canceled at its release.
    now = time.time()
    made = [venue.add_history(m["id"], side, qty, m["price"], at=now + i / 1000)
            for i, (m, side, qty) in enumerate([(btc, "buy", 3), (eth, "buy", 2), (btc, "sell", 1), (eth, "buy", 4)])]
    e.submit_order(order(name, btc, 4))
    venue.match(part=0.5)
    poll_until_settled(e, venue, db)
    del e
    earlier = {f["id"]: coinbase.trade_id(f) for f in venue.fills}
    journal_as_earlier(db, earlier)
    # The venue takes back a fill, its entry repeating that fill's trade id: a fill of its
    # own, not the one it reverses.
    reversal = coinbase.adjust(venue, made[1], "REVERSAL")

    e = engine(name, venue, db)
    e.recover_state()
    assert [e.poll_fills() for _ in range(2)] == [1, 0]
    (booked,) = e.recent_fills()[-1:]
    # Known by the trade and order it takes back, never by that fill's own trade id.
    reversal_id = f"reversal:{coinbase.trade_id(made[1])}:{made[1]['order_id']}"
    assert (booked.fill_id, booked.order_side, booked.size) == (reversal_id, vt.OrderSide.Sell, 2.0)
    later = venue.add_history(btc["id"], "buy", 5, btc["price"], at=time.time())
    assert [e.poll_fills() for _ in range(2)] == [1, 0]
    ids = [row[0] for row in journal(db)]
    assert Counter(ids) == Counter(list(earlier.values()) + [reversal_id, later["id"]])
    assert_positions_are_the_venues(name, venue, e)


def earlier_robinhood_ids(venue, spelling):
    """Each execution's id as this version journals it, and the one an earlier version gave
    it: "<order>:<timestamp>:<quantity>@<effective_price>" of the venue's texts as listed in
    `spelling`, a repeat of an id counted "#2", "#3"... by that id."""
    s = venue.account.read()
    out = {}
    for o in s["orders"].values():
        mine = [f for f in s["fills"] if f["order_id"] == o["id"]]
        listed = robinhood.order_json(o, s["fills"], spelling)["executions"]
        now_seen, before_seen = Counter(), Counter()
        for f, x in zip(mine, listed, strict=True):
            now = robinhood.fill_id(0, f)  # the venue's own key, as this version forms it
            before = f'{o["id"]}:{x["timestamp"]}:{x["quantity"]}@{x["effective_price"]}'
            now_seen[now] += 1
            before_seen[before] += 1
            out[now + (f"#{now_seen[now]}" if now_seen[now] > 1 else "")] = \
                before + (f"#{before_seen[before]}" if before_seen[before] > 1 else "")
    return out


def test_robinhood_executions_journalled_under_the_venues_texts_are_not_booked_again(fake_http, tmp_path):
    name = "robinhood"
    venue = new_venue(name, fake_http(), tmp_path)
    # The earlier version read the listings padded ("0.2500", "...12:00:00.123000+00:00").
    robinhood.spell(venue, "padded")
    db = tmp_path / "rh.db"
    e = engine(name, venue, db)
    mine = e.submit_order(vt.OrderRequest("BTC-USD", vt.Side.Long, vt.OrderSide.Buy, 1.0, 65000.0))
    venue.fill(mine, 0.25)
    other = venue.account.place("ETH-USD", "buy", 9.0, 3000.5)  # an order of the account placed elsewhere
    at = int(time.time() * 1000) / 1000
    venue.fill(other["id"], 1, at=at)
    venue.fill(other["id"], 1, at=at)  # the same values again: a repeat
    # The same values once more, written as this version's key writes them: the third of
    # its key, the first of its texts for the earlier version.
    venue.fill(other["id"], 1, at=at, raw={"quantity": "1", "effective_price": "3000.5", "timestamp": iso_ms(at)})
    venue.fill(other["id"], 0.5)
    poll_until_settled(e, venue, db)
    del e
    earlier = earlier_robinhood_ids(venue, "padded")
    assert len(set(earlier)) == len(set(earlier.values())) == len(venue.fills) == 5
    journal_as_earlier(db, earlier)

    e = engine(name, venue, db)
    e.recover_state()
    assert [e.poll_fills() for _ in range(2)] == [0, 0]
    # Listed again written as the key writes them, with a new execution: that one is booked.
    robinhood.spell(venue, "plain")
    venue.fill(other["id"], 0.5)
    assert [e.poll_fills() for _ in range(2)] == [1, 0]
    assert len(journal(db)) == len(venue.fills) == 6
    assert_positions_are_the_venues(name, venue, e)
