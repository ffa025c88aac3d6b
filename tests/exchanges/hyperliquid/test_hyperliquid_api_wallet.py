"""Hyperliquid with an API wallet (an agent key the account approved), against the stateful
venue (fakes/venues/hyperliquid.py) holding the account's state under the account's
address, as the venue does: the connector learns the account from the venue's userRole
answer about its signing key, and reads, lists and cancels for it (the agent's own address
holds nothing). The venue's own client (hyperliquid-python-sdk's Info) says what the venue
holds at each address. A signer whose account the venue does not name reads nothing and
refuses to sync, saying why; the book it holds is never taken for flat."""
import gc
import json
import time

import pytest
from eth_account import Account
from hyperliquid.exchange import Exchange
from hyperliquid.info import Info
from hyperliquid.utils.types import Cloid

import _vantrel as vt
from exchanges.restart_kit import RISK, VENUES, engine, new_venue, settled_sync
from hl_venue import ADDRESS, KEY

NAME = "hyperliquid"
# The account the API wallet (the engine's key, whose address is ADDRESS) trades for.
ACCOUNT = "0x8ba1f109551bd432803012645ac136ddd64dba72"
UNKNOWN = f"^exchange error: hyperliquid: the account the signing key {ADDRESS} trades for is not known: "


def engine_on(venue):
    return vt.Engine(risk_config=vt.RiskConfig(**RISK), **VENUES[NAME].engine(venue.url))


def infos(venue, kind=None):
    out = [r.json() for r in venue.requests_to("POST", "/info")]
    return [b for b in out if kind is None or b["type"] == kind]


def book(e):
    return {p.market_id: (p.size, p.avg_entry_price) for p in e.positions() if p.size}


def account_reads(venue):
    """The addresses the reads of an account were about (fills, positions, orders)."""
    return {b["user"] for b in infos(venue) if "user" in b and b["type"] != "userRole"}


def test_the_venues_client_trading_as_an_api_wallet_acts_on_the_account(fake_http, tmp_path):
    # The stand-in as the venue's client sees it, with the agent key trading for the account
    # (Exchange(wallet, account_address=...)): its order rests on the account, found there by
    # its cloid and at no other address, and a key the account did not approve is refused.
    # (The client signs for testnet at any base URL but the venue's mainnet one.)
    venue = new_venue(NAME, fake_http(), tmp_path, account=ACCOUNT, agents=[ADDRESS], mainnet=False)
    trader = Exchange(Account.from_key(KEY), venue.url, account_address=ACCOUNT)
    client = Info(venue.url, skip_ws=True)
    cloid = Cloid.from_str("0x" + "ab" * 16)
    placed = trader.order("ETH", True, 0.5, 3000.0, {"limit": {"tif": "Gtc"}}, cloid=cloid)
    (status,) = placed["response"]["data"]["statuses"]
    found = client.query_order_by_cloid(ACCOUNT, cloid)
    assert (found["status"], found["order"]["status"]) == ("order", "open")
    assert (found["order"]["order"]["oid"], found["order"]["order"]["cloid"]) == (status["resting"]["oid"], cloid.to_raw())
    assert (found["order"]["order"]["origSz"], found["order"]["order"]["sz"]) == ("0.5", "0.5")
    assert client.query_order_by_cloid(ADDRESS, cloid) == {"status": "unknownOid"}
    assert [o["oid"] for o in client.frontend_open_orders(ACCOUNT)] == [status["resting"]["oid"]]
    assert client.frontend_open_orders(ADDRESS) == []
    venue.match(part=0.5)
    assert client.query_order_by_cloid(ACCOUNT, cloid)["order"]["order"]["sz"] == "0.25"
    assert trader.cancel_by_cloid("ETH", cloid)["response"]["data"]["statuses"] == ["success"]
    assert client.query_order_by_cloid(ACCOUNT, cloid)["order"]["status"] == "canceled"
    stranger = Account.create()
    refused = Exchange(stranger, venue.url, account_address=ACCOUNT).order("ETH", True, 0.5, 3000.0,
                                                                           {"limit": {"tif": "Gtc"}})
    assert refused == {"status": "err", "response": f"User or API Wallet {stranger.address.lower()} does not exist."}
    assert len(venue.orders) == 1


def test_an_api_wallet_books_lists_and_cancels_for_its_account(fake_http, tmp_path):
    venue = new_venue(NAME, fake_http(), tmp_path, account=ACCOUNT, agents=[ADDRESS])
    client = Info(venue.url, skip_ws=True)
    # The account before the engine: 0.5 ETH bought ten minutes ago, two orders of another program.
    venue.add_history("ETH", "buy", 0.5, 3000.0, at=time.time() - 600)
    strangers = venue.rest_orders("BTC", "buy", 0.01, 60000.0, 2)
    assert client.user_role(ADDRESS) == {"role": "agent", "data": {"user": ACCOUNT}}
    assert client.user_state(ADDRESS)["assetPositions"] == []  # the API wallet holds nothing itself
    (held,) = client.user_state(ACCOUNT)["assetPositions"]
    assert (held["position"]["coin"], held["position"]["szi"]) == ("ETH", "0.5")

    asked_before = len(infos(venue))  # the client's
    e = engine_on(venue)
    assert e.poll_fills() == 1
    assert e.sync_positions() == 1
    assert book(e) == {"ETH": (0.5, 3000.0)}
    # Signed by the API wallet, an order acts on the account.
    mine = e.submit_order(vt.OrderRequest("ETH", vt.Side.Long, vt.OrderSide.Sell, 0.2, 3100.0))
    assert {o["id"] for o in venue.open_orders} == {*strangers, mine}
    assert [o["oid"] for o in client.frontend_open_orders(ACCOUNT)] == [int(mine), *map(int, reversed(strangers))]
    venue.match(symbols=["ETH"], part=0.5)
    assert e.poll_fills() == 1
    assert book(e) == {"ETH": (pytest.approx(0.4), 3000.0)}
    # cancel_all lists the account's open orders and cancels each, those it did not place too.
    assert e.cancel_all() == 3
    assert venue.open_orders == [] and e.open_orders() == []
    assert settled_sync(e) == 1 and book(e) == {"ETH": (pytest.approx(0.4), 3000.0)}
    # The role was asked once, about the signing key; every read was about the account.
    engine_infos = infos(venue)[asked_before:]
    assert [b["user"] for b in engine_infos if b["type"] == "userRole"] == [ADDRESS]
    assert {b["user"] for b in engine_infos if "user" in b and b["type"] != "userRole"} == {ACCOUNT}
    del e
    gc.collect()


@pytest.mark.parametrize("account", [None, ADDRESS], ids=["any address", "the key's own"])
def test_a_key_of_the_account_itself_reads_its_own_address_asking_once(fake_http, tmp_path, account):
    venue = new_venue(NAME, fake_http(), tmp_path, account=account)
    e = engine_on(venue)
    oid = e.submit_order(vt.OrderRequest("BTC", vt.Side.Long, vt.OrderSide.Buy, 0.01, 60000.0))
    venue.match()
    for polled in (1, 0):
        assert e.poll_fills() == polled
        assert e.sync_positions() == 1
    assert e.cancel_all() == 0
    assert book(e) == {"BTC": (0.01, 60000.0)}
    assert [f.order_id for f in e.recent_fills()] == [oid]
    assert [b["user"] for b in infos(venue, "userRole")] == [ADDRESS]
    assert account_reads(venue) == {ADDRESS}
    del e
    gc.collect()


def test_a_key_the_venue_knows_no_account_of_reads_nothing(fake_http, tmp_path):
    # A key not (or no longer) approved by the account: the venue answers "missing".
    venue = new_venue(NAME, fake_http(), tmp_path, account=ACCOUNT)
    venue.add_history("ETH", "buy", 0.5, 3000.0, at=time.time() - 600)
    strangers = venue.rest_orders("BTC", "buy", 0.01, 60000.0, 1)
    e = engine_on(venue)
    why = UNKNOWN + r"the venue knows no account of it, nor an account it is an API wallet of \(userRole: missing\)"
    # The role is asked again by each read (the sync's poll and its listing), none of which
    # reads an address.
    with pytest.raises(RuntimeError, match=why):
        e.sync_positions()
    assert len(infos(venue, "userRole")) == 2
    assert e.poll_fills() == 0
    assert len(infos(venue, "userRole")) == 3
    assert e.cancel_all() == 0
    assert len(infos(venue, "userRole")) == 4
    assert [o["id"] for o in venue.open_orders] == strangers
    # The venue refuses what the key signs.
    with pytest.raises(RuntimeError, match=rf"^exchange error: hyperliquid: order rejected \(top-level\): User or API "
                                           rf"Wallet {ADDRESS} does not exist\.$"):
        e.submit_order(vt.OrderRequest("BTC", vt.Side.Long, vt.OrderSide.Buy, 0.01, 60000.0))
    assert account_reads(venue) == set()
    del e
    gc.collect()


@pytest.mark.parametrize("fault, why", [
    ("503", r"the venue's userRole look-up failed: hyperliquid info request failed \(503 Service Unavailable\): "
            r"fault 503"),
    ("drop", r"the venue's userRole look-up failed: hyperliquid info request failed: "),
    ("garbage", r"the venue's userRole look-up failed: hyperliquid info parse error: "),
    ('json:{"role": "agent"}', r"the venue says it is an API wallet \(agent\) but names no account it trades for: "
                               r'\{"role":"agent"\}'),
    ('json:{"role": "agent", "data": {}}', r"the venue says it is an API wallet \(agent\) but names no account "),
    # The zero address holds nothing: read as the account, it would pass for a flat one.
    ('json:{"role": "agent", "data": {"user": "0x0000000000000000000000000000000000000000"}}',
     r"the venue says it is an API wallet \(agent\) of the zero address, which is no account: "
     r'\{"role":"agent","data":\{"user":"0x0{40}"\}\}; its fills, positions and open orders are not read$'),
])
def test_an_account_that_cannot_be_known_keeps_the_book_and_is_asked_again(fake_http, tmp_path, fault, why):
    venue = new_venue(NAME, fake_http(), tmp_path, account=ACCOUNT, agents=[ADDRESS])
    venue.add_history("ETH", "buy", 0.5, 3000.0, at=time.time() - 600)
    db = tmp_path / "hl.db"
    e = engine(NAME, venue, db)
    assert e.poll_fills() == 1 and book(e) == {"ETH": (0.5, 3000.0)}
    del e
    gc.collect()
    # A new engine on the store holds the book; the venue's answer about its key fails once.
    e = engine(NAME, venue, db)
    e.recover_state()
    assert book(e) == {"ETH": (0.5, 3000.0)}
    # The sync's fills-first poll meets the first answer, its listing the second.
    venue.fault("role", fault, fault)
    with pytest.raises(RuntimeError, match=UNKNOWN + why):
        e.sync_positions()
    assert book(e) == {"ETH": (0.5, 3000.0)}
    assert account_reads(venue) == {ACCOUNT}  # the first engine's reads; none about another address
    # Asked again, the venue names the account: the sync reads it.
    assert e.sync_positions() == 1 and book(e) == {"ETH": (0.5, 3000.0)}
    assert account_reads(venue) == {ACCOUNT}
    assert [json.dumps(b) for b in infos(venue, "userRole")] == [json.dumps({"type": "userRole", "user": ADDRESS})] * 4
    del e
    gc.collect()
