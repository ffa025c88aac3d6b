"""Polymarket's CLOB API: the order version it speaks (GET /version), each market's tick
size (GET /tick-size?token_id=..., option `tick_sizes`: token id -> tick, else 0.01) and
neg-risk flag (GET /neg-risk?token_id=..., option `neg_risk`: token ids of neg-risk
markets), signed orders,
cancels (one of an order that is no longer open answered in `not_canceled` with the venue's
reason NOT_OPEN), cancel-all, a market's cancel (by token, or by condition: option
`conditions`), and the account's trades (newest first, pages behind a base64
`next_cursor` ending in "LTE=", `after` in whole seconds; trade times are whole seconds).
An order of another version than the venue's
(a V2 order carries "timestamp", a V1 order "taker") is refused with
{"error": "order_version_mismatch"}, as the venue does; `set_version` moves the venue
to another version. Order signatures are not checked here (the connector tests do). The
account's positions are on the data API, a host of its own (data_routes,
FakeVenue.serve_data_api), paged by `limit` (at most 500, default 100) and `offset`.

Trades are listed as the venue lists them: the top level is the taker's order, the
resting orders it matched are its `maker_orders`, each with its owner (the API key that
placed it), token, side, matched amount and price. A fill of the account's order as taker
(FakeVenue.match/fill with liquidity "taker", the default) lists the account's order on
top, at its limit, against another account's resting order at the fill's price; a maker
fill (liquidity "maker") lists another account's taker order on top (of a size beyond the
account's part: it also matched another account's order) and the account's order among
its maker orders. On a token with a complement (option `complements`: token id -> the
other outcome's token id) a maker fill is a mint or merge match: the taker's order is on
the other outcome, on the same side, at 1 - the price. The account's API key is the one
the listing's request carries. `fail_trade` makes a trade FAILED: it leaves the account's
fills (and positions) and is listed with that status. `one_trade` makes several fills of the
account's orders one trade, listed once as the venue lists a taker's order that met several
resting orders (the account's own taker order among them, or another account's), in its
makers' or its taker's view, its maker orders in an order that `set_trade_view` changes.

The account's USDC (option `collateral`, in USDC; buys do not spend it) and each token's shares
(option `holdings`, held from before, and its net fills) answer GET /balance-allowance, with an
allowance as large as the balance; GET /order-scoring says an order scores while it rests. A
sale of more shares than the account holds and has not offered in open sales is refused, as the
venue refuses it (400 "not enough balance / allowance").

An order's id is the hash of the signed order (its EIP-712 digest under the exchange of its
version and market, as the venue keys orders), and GET /data/order/{hash} answers it as the
venue does (route `order`): the order with its status (LIVE, MATCHED, CANCELED) and
`size_matched`, or null for a hash the venue holds no order of (and, with option
`lists_matched` False, for an order matched whole as the taker: one the venue matched at
once, which only its trades list). The trades can be asked for one token (`asset_id`). GET
/data/orders (route `orders`) lists the open orders the same way, a page at a time as the
venue's client pages them (by `id`, `market`, `asset_id`).

What the venue's client asks before it builds a market order: GET /markets-by-token/{token} (the
token's condition: the option `conditions`', else one of its own, condition_of), GET
/clob-markets/{condition} (its tokens, tick size and neg-risk flag) and GET /book?token_id=... (the
order book, both sides at the token's mark: the fake's market trades there). An order that takes from
the book (`ioc_fill` "mark") trades at the book's price, the mark, not at its limit: its answer's
amounts, its fills and the maker orders its trades list are at that price, while the trade's own
`price` is the taker's limit, as the venue documents it.

A market's NO token: option `outcomes` (token id -> "Yes" / "No") names the outcome of each
token (YES by default); orders on a NO token, their fills and the position listing say No
(serve_venue.py --no-token TOKEN)."""
import hashlib
import json
import math
import time
import uuid

from eth_account.messages import encode_typed_data
from eth_utils import keccak

from fakes.server import resp
from fakes.venues import as_listed, body_json, crossing, cursor_of, cursor_value, listed_fills, listed_positions, \
    marked, net_positions, number_text, offered, param, signed_qty, trades_at_marks

NAME = "polymarket"
PREFIX = ""
# outcomes: token id -> "Yes" / "No" (default "Yes"); version: the order version it starts in.
# tick_sizes: token id -> the market's minimum tick size (default 0.01); neg_risk: the
# token ids of neg-risk markets (default none).
# collateral: the USDC balance /balance-allowance gives (the account's allowance is as large).
# holdings: token id -> the shares the account holds from before (its fills add to them); a
# sale of more than it holds and has not offered already is refused.
# complements: token id -> the other outcome's token id (maker fills on it are mint or merge matches).
# conditions: condition id -> the token ids of its outcomes (a market cancel may name a condition).
# lists_matched: whether GET /data/order lists an order matched whole as the taker (False:
# null, as the venue answers for an order it matched at once, which its trades list).
# ioc_fill: "mark" trades against each token's mark (marks: {token id: price}, depth: {token
# id: shares the book holds there}): an order whose limit reaches it takes from the book at
# once (a FOK order all of it or nothing, a FAK order what it finds, the rest canceled; a GTC
# or GTD order rests the rest), and a post-only one that would is refused (400 "invalid
# post-only order: order crosses book"); None lets every order rest, for tests of what is sent.
OPTIONS = {"page_size": 100, "outcomes": {}, "ioc_fill": None, "marks": None, "version": 2, "tick_sizes": {},
           "neg_risk": (), "collateral": 1000.0, "complements": {}, "conditions": {}, "lists_matched": True,
           "holdings": {}}
QUANTUM = 0.01
END_CURSOR = "LTE="


def order_id(n):
    return "0x" + f"{n:064x}"


def fill_id(n, fill):
    return str(uuid.UUID(int=0x7EADE << 80 | n))


def booked_fill_id(fill):
    """The id a connector books the account's fill `fill` under: the trade's id (the fill's
    own, or its trade's: one_trade) and the order's."""
    return f'{fill.get("trade", fill["id"])}:{fill["order_id"]}'


def venue_version(account):
    return account.read().get("version", account.options["version"])


def set_version(venue, version):
    """Moves the venue (a FakeVenue of this adapter) to another order version."""
    venue.account.change(lambda s: s.__setitem__("version", version))


def version(account, request):
    return resp(200, json={"version": venue_version(account)})


def tick_size(account, request):
    token = param(request, "token_id")
    if not token:
        return resp(400, json={"error": "Invalid token id"})
    return resp(200, json={"minimum_tick_size": account.options["tick_sizes"].get(token, 0.01)})


def neg_risk(account, request):
    token = param(request, "token_id")
    if not token:
        return resp(400, json={"error": "Invalid token id"})
    return resp(200, json={"neg_risk": token in account.options["neg_risk"]})


# The decimals the venue takes for a tick size: (price, USDC amounts); shares take 2.
TICK_DECIMALS = {0.1: (1, 3), 0.01: (2, 4), 0.005: (3, 5), 0.0025: (4, 6), 0.001: (3, 5), 0.0001: (4, 6)}


def amounts_fit(tick, buy, maker, taker):
    """Whether an order's amounts (millionths) carry no more decimals than the venue takes:
    shares in whole cents and USDC to the tick's amount decimals (a market buy: USDC in
    whole cents and shares to the amount decimals), at a price within [tick, 1 - tick]."""
    def fits(amount, decimals):
        return amount > 0 and amount % 10 ** (6 - decimals) == 0

    _, amount = TICK_DECIMALS[tick]
    usdc, shares = (maker, taker) if buy else (taker, maker)
    if not ((fits(shares, 2) and fits(usdc, amount)) or (buy and fits(usdc, 2) and fits(shares, amount))):
        return False
    return tick - 1e-12 <= usdc / shares <= 1 - tick + 1e-12


# The exchanges whose domain an order of each version is signed under, (plain, neg-risk).
EXCHANGES = {1: ("0x4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E", "0xC5d563A36AE78145C45a50134d48A1215220f80a"),
             2: ("0xE111180000d2663C0091e4f400237545B87B996B", "0xe2222d279d744050d28e00520010520000310F59")}
ORDER_FIELDS = {
    1: [("salt", "uint256"), ("maker", "address"), ("signer", "address"), ("taker", "address"),
        ("tokenId", "uint256"), ("makerAmount", "uint256"), ("takerAmount", "uint256"), ("expiration", "uint256"),
        ("nonce", "uint256"), ("feeRateBps", "uint256"), ("side", "uint8"), ("signatureType", "uint8")],
    2: [("salt", "uint256"), ("maker", "address"), ("signer", "address"), ("tokenId", "uint256"),
        ("makerAmount", "uint256"), ("takerAmount", "uint256"), ("side", "uint8"), ("signatureType", "uint8"),
        ("timestamp", "uint256"), ("metadata", "bytes32"), ("builder", "bytes32")]}


def order_hash(order, version, neg_risk):
    """The hash of a signed order as posted (its JSON): the EIP-712 digest of its fields
    under the domain of the exchange that takes it, computed by eth-account."""
    message = {}
    for name, kind in ORDER_FIELDS[version]:
        value = order[name]
        if name == "side":
            value = 0 if value == "BUY" else 1
        elif kind == "uint256" or kind == "uint8":
            value = int(value)
        message[name] = value
    domain = {"name": "Polymarket CTF Exchange", "version": str(version), "chainId": 137,
              "verifyingContract": EXCHANGES[version][1 if neg_risk else 0]}
    typed = {"types": {"EIP712Domain": [{"name": "name", "type": "string"}, {"name": "version", "type": "string"},
                                        {"name": "chainId", "type": "uint256"},
                                        {"name": "verifyingContract", "type": "address"}],
                       "Order": [{"name": n, "type": t} for n, t in ORDER_FIELDS[version]]},
             "primaryType": "Order", "domain": domain, "message": message}
    encoded = encode_typed_data(full_message=typed)
    return "0x" + keccak(b"\x19" + encoded.version + encoded.header + encoded.body).hex()


def submit(account, request):
    b = body_json(request)
    order = b.get("order") if isinstance(b, dict) else None
    if not isinstance(order, dict):
        return resp(400, json={"error": "invalid order payload"})
    if ("timestamp" in order) != (venue_version(account) == 2):
        return resp(400, json={"error": "order_version_mismatch"})
    maker, taker = int(order["makerAmount"]), int(order["takerAmount"])
    buy = order["side"] == "BUY"
    if not amounts_fit(account.options["tick_sizes"].get(order["tokenId"], 0.01), buy, maker, taker):
        return resp(400, json={"error": "invalid amounts, the amounts do not fit the market's tick size"})
    qty = (taker if buy else maker) / 1e6
    price = (maker / taker) if buy else (taker / maker)
    kind = b.get("orderType", "GTC")
    if b.get("postOnly") is True:
        if kind not in ("GTC", "GTD"):
            return resp(400, json={"error": POST_ONLY_TYPE})
        if crossing(account, order["tokenId"], "buy" if buy else "sell", price):
            return resp(400, json={"error": POST_ONLY_CROSSES})
    outcome = account.options["outcomes"].get(order["tokenId"], "Yes")
    version = venue_version(account)
    from fakes.venue import Refused  # noqa: PLC0415 (the venue imports this module)
    try:
        o = account.place(order["tokenId"], "buy" if buy else "sell", round(qty, 6), round(price, 6), outcome=outcome,
                          client_id=order.get("salt") and str(order["salt"]),
                          order_id=order_hash(order, version, order["tokenId"] in account.options["neg_risk"]),
                          guard=None if buy else lambda s: sale_guard(s, account.options, order["tokenId"],
                                                                      round(qty, 6)))
    except Refused as refused:
        return refused.answer
    if o is None:
        return resp(400, json={"error": "order already exists"})
    if not trades_at_marks(account):
        return resp(200, json={"success": True, "errorMsg": "", "orderID": o["id"], "status": "live"})
    # The venue trades against its token's mark: an order that may not rest takes what it
    # reaches there (a FOK order all of it) or is killed; a resting order through the mark
    # takes from the book at once and rests what is left.
    from fakes.venue import execute_at_mark, take_at_mark  # noqa: PLC0415 (the venue imports this module)
    if kind in ("FOK", "FAK"):
        fill = account.change(lambda s: execute_at_mark(s, s["orders"][o["id"]], account.adapter, account.options,
                                                        whole=kind == "FOK"))
        if fill is None:
            return resp(400, json={"error": KILLED[kind]})
    else:
        fill = account.change(lambda s: take_at_mark(s, s["orders"][o["id"]], account.adapter, account.options))
        if fill is None:
            return resp(200, json={"success": True, "errorMsg": "", "orderID": o["id"], "status": "live"})
    return resp(200, json={"success": True, "errorMsg": "", "orderID": o["id"], "status": "matched",
                           # USDC and shares in millionths at most, as the venue writes them
                           "makingAmount": number_text(round(fill["qty"] * fill["price"] if buy else fill["qty"], 6)),
                           "takingAmount": number_text(round(fill["qty"] if buy else fill["qty"] * fill["price"], 6))})


# The venue's refusals of a post-only order: of a kind that may not rest, and one that would
# trade at once.
POST_ONLY_TYPE = "invalid post-only order: only GTC and GTD order types are allowed"
POST_ONLY_CROSSES = "invalid post-only order: order crosses book"


# The venue's refusal of an order its funder cannot pay for: a sale of more shares than the
# account holds and has not offered already.
NOT_ENOUGH_BALANCE = "not enough balance / allowance"


def held(state, options, token) -> float:
    """The shares of `token` the account holds: the option `holdings`' (held from before) and
    what its fills bought and sold."""
    return float((options.get("holdings") or {}).get(token, 0.0)) + \
        sum(signed_qty(f) for f in state["fills"] if f["symbol"] == token)


def sellable(state, options, token) -> float:
    """The shares of `token` the account may still sell: what it holds, less what its open
    sales offer (the venue counts a resting sale against the balance)."""
    return held(state, options, token) - offered(state, lambda o: o["symbol"] == token)


def sale_guard(state, options, token, qty):
    """Refuses (400, NOT_ENOUGH_BALANCE) a sale of more of `token` than is sellable: the venue
    takes no short sale; its shares come from a buy (or a split of USDC, which the fake does not
    rehearse)."""
    from fakes.venue import Refused  # noqa: PLC0415 (the venue imports this module)
    if qty > sellable(state, options, token) + 1e-9:
        raise Refused(resp(400, json={"error": NOT_ENOUGH_BALANCE}))


# The venue's refusal of an order that may not rest and found nothing at its price.
KILLED = {"FOK": "order couldn't be fully filled. FOK orders are fully filled or killed.",
          "FAK": "no orders found to match with FAK order. FAK orders are partially filled or killed if no match is "
                 "found."}


# The venue's reason for not canceling an order it holds no open order of (filled,
# canceled, or never placed).
NOT_OPEN = "order can't be found - already canceled or matched"


def cancel(account, request):
    b = body_json(request) or {}
    oid = b.get("orderID", "")
    if account.cancel(oid) == "canceled":
        return resp(200, json={"canceled": [oid], "not_canceled": {}})
    return resp(200, json={"canceled": [], "not_canceled": {oid: NOT_OPEN}})


ORDER_STATUS = {"open": "LIVE", "filled": "MATCHED", "canceled": "CANCELED"}


def get_order(account, request):
    """GET /data/order/{hash}: the account's order of that hash as the venue lists it, or
    null when it holds none."""
    state = account.read()
    o = state["orders"].get(request.path.rsplit("/", 1)[1])
    at_once = o is not None and o["status"] == "filled" and not account.options["lists_matched"] and \
        all(f.get("liquidity") != "maker" for f in state["fills"] if f["order_id"] == o["id"])
    if o is None or at_once:
        return resp(200, body="null", headers={"Content-Type": "application/json"})
    return resp(200, json=order_row(account, o, request.headers.get("poly_api_key", "")))


def condition_of(options, token) -> str:
    """The condition (market) id of a token: the one the option `conditions` gives it, else one of
    its own, its number written as 32 bytes of hex (a token id that is no number: a shared one)."""
    given = next((c for c, tokens in options["conditions"].items() if token in tokens), None)
    if given is not None:
        return given
    return "0x" + f"{int(token):064x}" if token.isdigit() and int(token) < 1 << 256 else "0x" + "ab" * 32


def tokens_of(options, condition) -> list:
    """The tokens of a condition (condition_of's): those the option `conditions` gives it, else
    the one whose number its id writes and, when the option `complements` names it, the other
    outcome's; none for an id of neither form."""
    if condition in options["conditions"]:
        return list(options["conditions"][condition])
    digits = condition.removeprefix("0x")
    if len(digits) != 64 or any(c not in "0123456789abcdefABCDEF" for c in digits):
        return []
    token = str(int(digits, 16))
    other = options["complements"].get(token)
    return [token] + ([other] if other and condition_of(options, other) == condition else [])


def order_row(account, o, owner):
    """An order as GET /data/order and GET /data/orders write it: what it matched so far is
    its `size_matched`. Its market is the condition of its token (condition_of)."""
    market = condition_of(account.options, o["symbol"])
    return {"id": o["id"], "status": ORDER_STATUS.get(o["status"], "CANCELED"), "owner": owner,
            "maker_address": ACCOUNT_ADDRESS, "market": market, "asset_id": o["symbol"], "side": o["side"].upper(),
            "original_size": number_text(o["qty"]), "size_matched": number_text(o["filled"]),
            "price": number_text(o["price"]), "outcome": o["outcome"], "expiration": "0", "order_type": "GTC",
            "associate_trades": [], "created_at": int(o["time"])}


def open_orders(account, request):
    """GET /data/orders: the account's open (LIVE) orders, oldest first, of the order `id`,
    the condition `market` or the token `asset_id` when given, a page at a time behind a
    base64 `next_cursor` ("LTE=" after the last), as the venue's client pages them."""
    state = account.read()
    rows = [order_row(account, o, request.headers.get("poly_api_key", ""))
            for o in sorted(state["orders"].values(), key=lambda o: o["n"]) if o["status"] == "open"]
    for name in ("id", "market", "asset_id"):
        wanted = param(request, name)
        if wanted:
            rows = [r for r in rows if r[name].lower() == wanted.lower()]
    cursor = param(request, "next_cursor", "MA==")
    offset = 0 if cursor in ("", "MA==") else cursor_value(cursor)
    size = account.options["page_size"]
    page = rows[offset:offset + size]
    nxt = cursor_of(offset + size) if offset + size < len(rows) else END_CURSOR
    return resp(200, json={"data": page, "next_cursor": nxt, "limit": size, "count": len(page)})


def canceled_as_asked(request):
    """DELETE /order answered as the venue answers a cancel it made, on a plain fake host
    (no account): the order named canceled."""
    return resp(200, json={"canceled": [body_json(request)["orderID"]], "not_canceled": {}})


def canceled_unless(refused, request):
    """canceled_as_asked, save that an order whose id is in `refused` is answered 404: an
    answer by the order it names, whatever order concurrent cancels arrive in."""
    if body_json(request)["orderID"] in refused:
        return resp(404, body="gone")
    return canceled_as_asked(request)


def cancel_all(account, request):
    return resp(200, json={"canceled": account.cancel_all(), "not_canceled": {}})


def cancel_market(account, request):
    """DELETE /cancel-market-orders: every open order of the account on the token
    `asset_id`, or on a token of the condition `market` (option `conditions`: condition id
    -> its tokens; the fake's orders name their token)."""
    b = body_json(request) or {}
    if b.get("asset_id"):
        wanted = {b["asset_id"]}
    else:
        wanted = set(account.options["conditions"].get(b.get("market"), ()))

    def go(s):
        ids = [o["id"] for o in s["orders"].values() if o["status"] == "open" and o["symbol"] in wanted]
        for oid in ids:
            s["orders"][oid]["status"] = "canceled"
        return ids

    return resp(200, json={"canceled": account.change(go), "not_canceled": {}})


OTHER_KEY = "00000000-0000-4000-8000-0000000f00d5"  # the other accounts' API key
OTHER_ADDRESS = "0x" + "5c" * 20
ACCOUNT_ADDRESS = "0x" + "a1" * 20


def fail_trade(venue, fill_id):
    """The venue gives the trade of the account's fill `fill_id` up (its status becomes
    FAILED): it leaves the account's fills, so its positions, and stays listed."""
    def go(s):
        (f,) = [f for f in s["fills"] if f["id"] == fill_id]
        s["fills"].remove(f)
        s.setdefault("failed_fills", []).append(f)

    venue.account.change(go)


def _other_order_id(f, k=0):
    return "0x" + f"{0xF0 + k:02x}" + f"{f['n']:062x}"


def _maker_order(order_id, owner, address, token, side, qty, price, outcome):
    return {"order_id": order_id, "owner": owner, "maker_address": address, "matched_amount": number_text(qty),
            "price": number_text(price), "fee_rate_bps": "0", "asset_id": token, "side": side, "outcome": outcome}


def _other_outcome(outcome):
    return "No" if str(outcome).lower() == "yes" else "Yes"


def trade_json(f, order, owner, options, status):
    """The trade of the account's fill `f` (of its order `order`) as the venue lists it, in the
    market of its token (condition_of)."""
    complements = options["complements"]
    side, token, qty, price = f["side"].upper(), f["symbol"], f["qty"], f["price"]
    other_side = "SELL" if side == "BUY" else "BUY"
    when = str(int(f["time"]))
    listed = {"id": f["id"], "market": condition_of(options, f["symbol"]), "status": status, "match_time": when,
              "last_update": when,
              "bucket_index": 0, "transaction_hash": "0x" + f"{f['n']:064x}", "fee_rate_bps": "0"}
    if f.get("liquidity") == "maker":
        ours = _maker_order(f["order_id"], owner, ACCOUNT_ADDRESS, token, side, qty, price, f["outcome"])
        theirs = _maker_order(_other_order_id(f, 1), OTHER_KEY, OTHER_ADDRESS, token, side, 1, price, f["outcome"])
        complement = complements.get(token)
        if complement:  # mint (buys) or merge (sells): the taker is on the other outcome, on the same side
            top = {"asset_id": complement, "side": side, "price": number_text(round(1 - price, 6)),
                   "outcome": _other_outcome(f["outcome"])}
        else:
            top = {"asset_id": token, "side": other_side, "price": number_text(price), "outcome": f["outcome"]}
        listed.update(top, taker_order_id=_other_order_id(f), size=number_text(qty + 1), owner=OTHER_KEY,
                      maker_address=OTHER_ADDRESS, trader_side="MAKER", maker_orders=[theirs, ours])
    else:
        limit = order["price"] if order else price
        theirs = _maker_order(_other_order_id(f, 1), OTHER_KEY, OTHER_ADDRESS, token, other_side, qty, price,
                              f["outcome"])
        listed.update(taker_order_id=f["order_id"], asset_id=token, side=side, size=number_text(qty),
                      price=number_text(limit), outcome=f["outcome"], owner=owner, maker_address=ACCOUNT_ADDRESS,
                      trader_side="TAKER", maker_orders=[theirs])
    return as_listed(listed, f)


def one_trade(venue, fills, view=None):
    """Makes `fills` (fills of the account's orders, as FakeVenue.fill gave them) one trade,
    as the venue matches one taker's order against several resting orders at once: the
    trade is listed once, under the first fill's id, with each resting order of the account
    (a maker fill) among its maker_orders, in the order given. The taker's order is the
    account's when one of the fills is a taker fill (a trade on both sides of the account),
    another account's otherwise. The listing gives the trade in its taker's view
    (trader_side TAKER) or in its makers' view (MAKER): `view`, by default the taker's when
    the account's order is the taker. Returns the trade's id."""
    ids = [f["id"] for f in fills]
    takers = [f for f in fills if f.get("liquidity") != "maker"]
    assert len(takers) <= 1, "a trade has one taker's order"
    trade = {"fills": ids, "view": view or ("taker" if takers else "maker"),
             "makers": [f["order_id"] for f in fills if f.get("liquidity") == "maker"]}

    def go(s):
        s.setdefault("trades", {})[ids[0]] = trade
        for f in s["fills"]:
            if f["id"] in ids:
                f["trade"] = ids[0]

    venue.account.change(go)
    return ids[0]


def set_trade_view(venue, trade_id, view=None, makers=None):
    """Lists trade `trade_id` (one_trade) in another view ("maker" or "taker"), or its
    maker orders in another order (`makers`: the account's order ids)."""
    def go(s):
        t = s["trades"][trade_id]
        if view:
            t["view"] = view
        if makers is not None:
            assert sorted(makers) == sorted(t["makers"])
            t["makers"] = list(makers)

    venue.account.change(go)


def trade_group_json(group, fills, orders, owner, status, options):
    """A trade of several of the account's fills (one_trade) as the venue lists it."""
    by_order = {f["order_id"]: f for f in fills}
    taker = next((f for f in fills if f.get("liquidity") != "maker"), None)
    first = fills[0]
    when = str(int(first["time"]))
    listed = {"id": first["id"], "market": condition_of(options, first["symbol"]), "status": status, "match_time": when,
              "last_update": when, "bucket_index": 0, "transaction_hash": "0x" + f"{first['n']:064x}",
              "fee_rate_bps": "0", "trader_side": "TAKER" if group["view"] == "taker" else "MAKER"}
    makers = [_maker_order(oid, owner, ACCOUNT_ADDRESS, by_order[oid]["symbol"], by_order[oid]["side"].upper(),
                           by_order[oid]["qty"], by_order[oid]["price"], by_order[oid]["outcome"])
              for oid in group["makers"]]
    if taker:
        order = orders.get(taker["order_id"])
        listed.update(taker_order_id=taker["order_id"], asset_id=taker["symbol"], side=taker["side"].upper(),
                      size=number_text(taker["qty"]), price=number_text(order["price"] if order else taker["price"]),
                      outcome=taker["outcome"], owner=owner, maker_address=ACCOUNT_ADDRESS)
    else:
        side = "SELL" if first["side"] == "buy" else "BUY"
        listed.update(taker_order_id=_other_order_id(first), asset_id=first["symbol"], side=side,
                      size=number_text(sum(by_order[o]["qty"] for o in group["makers"])),
                      price=number_text(first["price"]), outcome=first["outcome"], owner=OTHER_KEY,
                      maker_address=OTHER_ADDRESS)
    listed["maker_orders"] = makers
    return as_listed(listed, first)


def trades(account, request):
    state = account.read()
    groups = state.get("trades", {})
    members = {}  # trade id -> its fills
    for f in state["fills"]:
        if f.get("trade") in groups:
            members.setdefault(f["trade"], []).append(f)
    # A trade of several fills is listed once, where its first fill stands.
    listed = [(f, "CONFIRMED") for f in listed_fills(state) if f.get("trade") not in groups or f["trade"] == f["id"]]
    listed += [(f, "FAILED") for f in state.get("failed_fills", [])]
    items = sorted(listed, key=lambda x: (int(x[0]["time"]), x[0]["n"]), reverse=True)
    after = param(request, "after")
    if after:
        items = [x for x in items if int(x[0]["time"]) > int(after)]
    asset = param(request, "asset_id")
    if asset:  # the account's trades in that token
        items = [x for x in items if x[0]["symbol"] == asset]
    cursor = param(request, "next_cursor", "MA==")
    offset = 0 if cursor in ("", "MA==") else cursor_value(cursor)
    size = account.options["page_size"]
    page = items[offset:offset + size]
    nxt = cursor_of(offset + size) if offset + size < len(items) else END_CURSOR
    owner = request.headers.get("poly_api_key", "")
    options = account.options
    data = [trade_group_json(groups[f["trade"]], members[f["trade"]], state["orders"], owner, status, options)
            if f.get("trade") in groups and status == "CONFIRMED" else
            trade_json(f, state["orders"].get(f["order_id"]), owner, options, status) for f, status in page]
    return resp(200, json={"data": data, "next_cursor": nxt, "limit": size, "count": len(page)})


def balance_allowance(account, request):
    """The collateral's balance (asset_type COLLATERAL) or a token's shares (CONDITIONAL,
    with token_id), in millionths as the venue writes them; the allowance is the balance."""
    if param(request, "asset_type") == "CONDITIONAL":
        token = param(request, "token_id")
        if not token:
            return resp(400, json={"error": "token_id is required for CONDITIONAL"})
        amount = held(account.read(), account.options, token)
    else:
        amount = account.options["collateral"]
    units = str(max(0, round(amount * 1e6)))
    return resp(200, json={"balance": units, "allowance": units})


def order_scoring(account, request):
    order = account.read()["orders"].get(param(request, "order_id", ""))
    return resp(200, json={"scoring": bool(order) and order["status"] == "open"})


def positions(account, request):
    """The data API's positions of the account (GET /positions?user=...&limit=...&offset=...),
    one per token, `limit` (at most 500, default 100) a page from `offset`."""
    state = account.read()
    outcomes = account.options["outcomes"]
    net = {(token, outcomes.get(token, "Yes")): float(q) for token, q in (account.options.get("holdings") or {}).items()}
    for key, q in net_positions(state["fills"], key=lambda f: (f["symbol"], f["outcome"])).items():
        net[key] = net.get(key, 0.0) + q
    rows = [{"asset": token, "size": q, "outcome": outcome} for (token, outcome), q in net.items() if q]
    rows = listed_positions(state, rows, "asset")
    limit = min(int(param(request, "limit", "100")), 500)
    offset = int(param(request, "offset", "0"))
    return resp(200, json=rows[offset:offset + limit])


def market_by_token(account, request):
    """GET /markets-by-token/{token_id}: the condition (market) the token is of (condition_of)."""
    token = request.path.rsplit("/", 1)[1]
    if not token:
        return resp(400, json={"error": "Invalid token id"})
    return resp(200, json={"condition_id": condition_of(account.options, token)})


def clob_market(account, request):
    """GET /clob-markets/{condition_id}: the market's order terms as the venue's client reads
    them: its tokens (`t`, each token id `t` and outcome `o`), minimum tick size (`mts`) and
    neg-risk flag (`nr`); 404 for a condition the venue lists no token of."""
    condition = request.path.rsplit("/", 1)[1]
    tokens = tokens_of(account.options, condition)
    if not tokens:
        return resp(404, json={"error": "market not found"})
    options = account.options
    return resp(200, json={"c": condition, "t": [{"t": t, "o": options["outcomes"].get(t, "Yes")} for t in tokens],
                           "mts": options["tick_sizes"].get(tokens[0], 0.01),
                           "nr": any(t in options["neg_risk"] for t in tokens)})


# How many shares the book shows at a mark that holds whatever an order asks (no `depth`).
OPEN_DEPTH = 1_000_000.0


def book(account, request):
    """GET /book?token_id=...: the token's order book as the venue writes it (levels of price
    and size texts, bids from the lowest price up and asks from the highest down, the best last,
    and the summary's SHA-1 hash): with `ioc_fill` "mark", both sides at the token's mark, each
    holding the book's depth there (`depth`; OPEN_DEPTH without it), as the fake trades; an empty
    book otherwise."""
    token = param(request, "token_id")
    if not token:
        return resp(400, json={"error": "Invalid token id"})
    from fakes.venue import book_depth  # noqa: PLC0415 (the venue imports this module)
    options = account.options
    mark = marked(account, token) if trades_at_marks(account) else None
    levels = []
    if mark is not None:
        depth = account.state.peek(lambda s: book_depth(s, options, token))
        levels = [{"price": number_text(mark), "size": number_text(OPEN_DEPTH if depth == math.inf else depth)}]
    summary = {"market": condition_of(options, token), "asset_id": token, "timestamp": str(int(time.time() * 1000)),
               "hash": "", "bids": levels, "asks": levels, "min_order_size": "5",
               "tick_size": number_text(options["tick_sizes"].get(token, 0.01)), "neg_risk": token in options["neg_risk"],
               "last_trade_price": number_text(mark) if mark is not None else "0.5"}
    summary["hash"] = hashlib.sha1(json.dumps(summary, separators=(",", ":")).encode()).hexdigest()
    return resp(200, json=summary)


def data_routes(options):
    return [("GET", "/positions", "positions", positions, False)]


def routes(options):
    return [("GET", "/version", "version", version, False),
            ("GET", "/tick-size", "tick_size", tick_size, False),
            ("GET", "/neg-risk", "neg_risk", neg_risk, False),
            ("POST", "/order", "submit", submit, False),
            ("DELETE", "/order", "cancel", cancel, False),
            ("GET", "/data/order/", "order", get_order, True),
            ("GET", "/data/orders", "orders", open_orders, False),
            ("DELETE", "/cancel-all", "cancel_all", cancel_all, False),
            ("DELETE", "/cancel-market-orders", "cancel_market", cancel_market, False),
            ("GET", "/data/trades", "fills", trades, False),
            ("GET", "/balance-allowance", "balance", balance_allowance, False),
            ("GET", "/order-scoring", "scoring", order_scoring, False),
            ("GET", "/markets-by-token/", "market_by_token", market_by_token, True),
            ("GET", "/clob-markets/", "clob_market", clob_market, True),
            ("GET", "/book", "book", book, False)]
