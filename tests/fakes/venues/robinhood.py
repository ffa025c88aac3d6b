"""Robinhood's crypto trading API (version 1), as its documentation describes it: orders
in the venue's limit and market forms, cancels, the order listing by state, symbol and the
times orders were created and updated (newest first, paged by a cursor in `next`) with each
order's executions and its `client_order_id`, one order (GET .../orders/{id}/, route `order`:
its `filled_asset_quantity` what its executions add up to; the venue's 404 for an id it never
gave), and holdings (paged).

With the `public_key` option (base64 of the raw Ed25519 public key) every request is
checked as the venue checks it, with `cryptography`'s own Ed25519: the `x-api-key`
header (the `api_key` option, when given), `x-timestamp` (Unix seconds, refused when
older than 30 s) and `x-signature`, the base64 signature of api_key + timestamp + path
(with its query, as sent) + method + body. An unsigned request is answered 401, a stale
or wrongly signed one 403, and nothing is done.

An order's state follows its executions: open, partially_filled, filled, or canceled
(a partly filled order keeps its executions; while the venue's listing lags behind its book,
FakeVenue.lag_listing, the order listing shows the executions listed so far and the state
they make, the order's own GET all of them); `fail(venue, id)` has the venue fail an open
order (state failed, its executions kept); a "gfd" order is canceled when the day ends
(FakeVenue.end_day). A market order executes at once, wholly, at its pair's mark in the
`marks` option ({symbol: price}), else at the `market_price` option (100 by default);
without either the fake knows no price for it and refuses it. With the option `ioc_fill`
"mark" a limit order whose price reaches its pair's mark takes from the book there at once,
as much as it holds (option `depth`), and rests the rest. A sale of more of a coin than the
account holds and has not offered already is refused (400 "Insufficient holdings: ..."), as
the venue refuses it; holdings list what is not offered as `quantity_available_for_trading`.
The `holdings` option ({asset code: quantity}) gives the account coins held from before
(transferred in), listed and sellable beside what its fills bought. Executions are written
as the venue writes them, decimal strings and UTC times; `spell(venue, "padded")` makes the
listings write the same values another way from then on ("0.1000", "100.5000",
"...T12:00:00.123000+00:00"), as the venue may when it lists an order again.

The trading pairs (`GET /crypto/trading/trading_pairs/?symbol=...`, the symbol repeated
for several) list each pair's `quote_increment`, `asset_increment`, `min_order_size` and
`max_order_size` as decimal strings of 18 decimals, as the venue writes them: every
"ASSET-QUOTE" symbol is a pair with the figures of PAIR_TERMS, those of the `pairs`
option ({symbol: {figure: text}}, a figure of None left out) in their place; a symbol
without a dash is no pair. An order whose quantity is not a multiple of the pair's
asset increment or lies outside its order sizes, or whose limit price is not a multiple
of its quote increment, is refused (400) as the venue refuses it."""
import base64
import time
import uuid
from datetime import datetime, timezone
from decimal import Decimal, InvalidOperation
from urllib.parse import parse_qs, quote

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

from fakes.server import resp
from fakes.venues import as_listed, body_json, cursor_of, cursor_value, iso_ms, listed_fills, mark_of, marked, \
    net_positions, no_mark, param, parse_iso, trades_at_marks

NAME = "robinhood"
PREFIX = "/api/v1"
OPTIONS = {"public_key": None, "api_key": None, "page_size": 20, "market_price": 100.0, "marks": None, "pairs": None,
           "holdings": None, "ioc_fill": None}
# The orders good for the day only, and how the day's end leaves them (FakeVenue.end_day).
DAY_TIFS, DAY_END = ("gfd",), "canceled"
# The figures of a pair the `pairs` option does not name.
PAIR_TERMS = {"quote_increment": "0.01", "asset_increment": "0.00000001", "min_order_size": "0.000001",
              "max_order_size": "1000000"}
QUANTUM = None
# Where the venue's `next` links point: the connector must take the cursor from them and
# stay on its own base URL.
VENUE_ORIGIN = "https://trading.robinhood.com"
MAX_AGE_SECS = 30

# A test account's credentials: the API key and the private key as the venue gives them
# (base64 of the 32-byte Ed25519 seed).
API_KEY = "rh-api-5e1f0c2a-9d7b-4c3e-8f60-test"
PRIVATE_KEY = base64.b64encode(bytes.fromhex("8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0")).decode()


def public_key_of(private_key_b64: str) -> str:
    """Base64 of the raw public key of a base64 seed (or seed and public key)."""
    key = Ed25519PrivateKey.from_private_bytes(base64.b64decode(private_key_b64)[:32])
    return base64.b64encode(key.public_key().public_bytes(serialization.Encoding.Raw,
                                                          serialization.PublicFormat.Raw)).decode()


def sign(private_key_b64: str, api_key: str, timestamp, path: str, method: str, body: str = "") -> str:
    """The venue's signature of one request, as its documentation builds it."""
    key = Ed25519PrivateKey.from_private_bytes(base64.b64decode(private_key_b64)[:32])
    return base64.b64encode(key.sign(f"{api_key}{timestamp}{path}{method}{body}".encode())).decode()


def signature_refusal(public_key_b64: str, api_key, request, now=None):
    """None when `request` carries the venue's headers, signed by the key, or the reason
    and status of the venue's refusal."""
    h = request.headers
    if not all(h.get(k) for k in ("x-api-key", "x-timestamp", "x-signature")):
        return 401, "missing x-api-key, x-timestamp or x-signature"
    if api_key is not None and h["x-api-key"] != api_key:
        return 401, "unknown API key"
    ts = h["x-timestamp"]
    if not ts.isdigit():
        return 403, "x-timestamp is not Unix seconds"
    if int(ts) < (time.time() if now is None else now) - MAX_AGE_SECS:
        return 403, "timestamp expired"
    path = request.path + ("?" + request.query if request.query else "")
    message = f"{h['x-api-key']}{ts}{path}{request.method}{request.text}".encode()
    try:
        Ed25519PublicKey.from_public_bytes(base64.b64decode(public_key_b64)).verify(
            base64.b64decode(h["x-signature"], validate=True), message)
    except (InvalidSignature, ValueError):
        return 403, "invalid signature"
    return None


def checked(account, request):
    """The venue's refusal of an unsigned or badly signed request, or None."""
    public_key = account.options.get("public_key")
    if public_key is None:
        return None
    refused = signature_refusal(public_key, account.options.get("api_key"), request)
    if refused is None:
        return None
    status, reason = refused
    return resp(status, json={"type": "client_error", "errors": [{"detail": reason}]})


def order_id(n):
    return str(uuid.UUID(int=0x0B1D << 96 | n))


def decimal_text(x) -> str:
    """The shortest decimal text of a float, without an exponent: 0.1, 65000, 0.00001."""
    return format(Decimal(repr(float(x))).normalize(), "f")


def padded(text: str) -> str:
    """The same decimal with trailing zeros: 0.1 as 0.10000, 65000 as 65000.000."""
    return text + ("000" if "." in text else ".000")


def execution(fill, spelling="plain"):
    qty, price = decimal_text(fill["qty"]), decimal_text(fill["price"])
    when = iso_ms(fill["time"])
    if spelling == "padded":
        qty, price = padded(qty), padded(price)
        when = datetime.fromtimestamp(fill["time"], timezone.utc).isoformat(timespec="microseconds")
    return as_listed({"effective_price": price, "quantity": qty, "timestamp": when}, fill)


def spell(venue, spelling):
    """How the listings write executions from now on: "plain" (as made) or "padded"."""
    venue.account.change(lambda s: s.__setitem__("spelling", spelling))


def fill_id(n, fill):
    """An execution's id as the connector forms it: the order's id, the execution's time
    (UTC, to the millisecond), quantity and price (their shortest decimal texts), however
    a listing spells them."""
    return f'{fill["order_id"]}:{iso_ms(fill["time"])}:{decimal_text(fill["qty"])}@{decimal_text(fill["price"])}'


def state_of(o, filled=None):
    """The order's state as a listing shows it; `filled`: what the executions it shows add up
    to (a listing that lags behind the venue's book shows a filled order partly filled)."""
    filled = o["filled"] if filled is None else filled
    if o["status"] == "open" or (o["status"] == "filled" and filled < o["qty"] - 1e-9):
        return "partially_filled" if filled > 0 else "open"
    return o["status"]


def fail(venue, order_id):
    """The venue fails an open order on its own: it is listed in state failed from then on,
    with the executions it had."""
    def go(s):
        o = s["orders"][order_id]
        assert o["status"] == "open", o["status"]
        o["status"] = "failed"
        o["ended"] = time.time()

    venue.account.change(go)


def updated_at(o, mine):
    return max([o["time"], o.get("ended", 0.0)] + [f["time"] for f in mine])


def order_json(o, fills, spelling="plain"):
    mine = [f for f in fills if f["order_id"] == o["id"]]
    filled = sum(f["qty"] for f in mine)
    market = o.get("type") == "market"
    config = {"asset_quantity": decimal_text(o["qty"])}
    if not market:
        config.update(limit_price=decimal_text(o["price"]), time_in_force=o.get("tif", "gtc"))
    return {"id": o["id"], "account_number": "RH0001", "symbol": o["symbol"], "client_order_id": o["client_id"],
            "side": o["side"], "executions": [execution(f, spelling) for f in mine], "type": "market" if market else "limit",
            "state": state_of(o, filled), "average_price": decimal_text(sum(f["qty"] * f["price"] for f in mine) / filled)
            if filled else None, "filled_asset_quantity": decimal_text(filled), "created_at": iso_ms(o["time"]),
            "updated_at": iso_ms(updated_at(o, mine)),
            ("market_order_config" if market else "limit_order_config"): config}


def page(request, items, page_size, path):
    """One page of `items` at the request's cursor, with the venue's `next` link (its
    cursor escaped, the request's other filters kept) or None after the last."""
    start = cursor_value(param(request, "cursor")) if param(request, "cursor") else 0
    chunk = items[start:start + page_size]
    more = start + page_size < len(items)
    others = "&".join(p for p in request.query.split("&") if p and not p.startswith("cursor="))
    nxt = (f"{VENUE_ORIGIN}{PREFIX}{path}?cursor={quote(cursor_of(start + page_size), safe='')}"
           + (f"&{others}" if others else "")) if more else None
    return {"next": nxt, "previous": None, "results": chunk}


def decimal(text):
    """A decimal string as the venue takes it, or None."""
    if not isinstance(text, str):
        return None
    try:
        x = float(text)
    except ValueError:
        return None
    return x if x > 0 and text.strip() == text else None


def pair_terms(options, symbol):
    """The figures of the pair `symbol` as Decimals (a figure left out: None), or None
    when it is no pair."""
    if "-" not in symbol.strip("-"):
        return None
    terms = {**PAIR_TERMS, **((options.get("pairs") or {}).get(symbol) or {})}
    return {k: None if v is None else Decimal(v) for k, v in terms.items()}


def pair_json(symbol, terms):
    asset, quote_code = symbol.split("-", 1)
    figures = {k: None if v is None else f"{v:.18f}" for k, v in terms.items()}
    return {"asset_code": asset, "quote_code": quote_code, "quote_increment": figures["quote_increment"],
            "asset_increment": figures["asset_increment"], "max_order_size": figures["max_order_size"],
            "min_order_size": figures["min_order_size"], "status": "tradable", "symbol": symbol}


def trading_pairs(account, request):
    if (refused := checked(account, request)) is not None:
        return refused
    symbols = parse_qs(request.query, keep_blank_values=True).get("symbol", [])
    listed = [pair_json(s, t) for s in symbols if (t := pair_terms(account.options, s)) is not None]
    return resp(200, json={"next": None, "previous": None, "results": listed})


def off_terms(terms, qty_text, price_text):
    """What the venue refuses in an order's amounts at its pair's terms, or None."""
    try:
        qty = Decimal(qty_text)
        price = None if price_text is None else Decimal(price_text)
    except InvalidOperation:
        return "amounts must be decimal strings"
    if qty % terms["asset_increment"]:
        return f"asset_quantity must be a multiple of {terms['asset_increment']}"
    if terms["min_order_size"] is not None and qty < terms["min_order_size"]:
        return f"asset_quantity must be at least {terms['min_order_size']}"
    if terms["max_order_size"] is not None and qty > terms["max_order_size"]:
        return f"asset_quantity must be at most {terms['max_order_size']}"
    if price is not None and price % terms["quote_increment"]:
        return f"limit_price must be a multiple of {terms['quote_increment']}"
    return None


def bad_order(detail):
    return resp(400, json={"type": "validation_error", "errors": [{"attr": "order", "detail": detail}]})


def submit(account, request):
    if (refused := checked(account, request)) is not None:
        return refused
    b = body_json(request)
    if not isinstance(b, dict) or list(b)[:4] != ["client_order_id", "side", "type", "symbol"]:
        return bad_order("client_order_id, side, type and symbol are required")
    kind = b["type"]
    config = b.get(f"{kind}_order_config")
    if kind not in ("limit", "market") or not isinstance(config, dict) or b["side"] not in ("buy", "sell"):
        return bad_order("unsupported order")
    qty = decimal(config.get("asset_quantity"))
    if qty is None:
        return bad_order("asset_quantity must be a positive decimal string")
    if kind == "limit":
        price = decimal(config.get("limit_price"))
        if price is None or config.get("time_in_force") not in ("gtc", "gfd", "gfw", "gfm"):
            return bad_order("limit_price and time_in_force are required")
    else:
        price = mark_of(account, b["symbol"])
        if price is None:
            return bad_order(no_mark(b["symbol"]))
    terms = pair_terms(account.options, b["symbol"])
    if terms is None:
        return bad_order(f"{b['symbol']} is not a trading pair")
    if (off := off_terms(terms, config["asset_quantity"], config.get("limit_price"))) is not None:
        return bad_order(off)
    if b["side"] == "sell":
        # The account sells only the coin it holds and has not offered for sale already.
        have = available(account.read(), account.options, b["symbol"].split("-")[0])
        if qty > have + 1e-12:
            return bad_order(f"Insufficient holdings: asset_quantity {config['asset_quantity']} is more than the "
                             f"{decimal_text(max(have, 0.0))} {b['symbol'].split('-')[0]} available for trading")
    o = account.place(b["symbol"], b["side"], qty, price, client_id=b["client_order_id"])
    if o is None:
        return bad_order("client_order_id already used")

    def describe(s):
        s["orders"][o["id"]].update(type=kind, tif=config.get("time_in_force", "gtc"))

    account.change(describe)
    from fakes.venue import _add_fill, now_ms_time, take_at_mark  # noqa: PLC0415 (the venue imports this module)
    adapter = account.adapter
    if kind == "market":  # a market order executes at once
        account.change(lambda s: _add_fill(s, s["orders"][o["id"]], qty, price, now_ms_time(), adapter))
    elif trades_at_marks(account):  # a limit order through the mark takes from the book at once
        account.change(lambda s: take_at_mark(s, s["orders"][o["id"]], adapter, account.options))
    s = account.read()
    return resp(201, json=order_json(s["orders"][o["id"]], s["fills"]))


def held(state, options) -> dict:
    """{asset code: quantity held}: the `holdings` option's coins (held from before) and what
    the account's fills bought and sold."""
    net = {a: float(q) for a, q in (options.get("holdings") or {}).items()}
    for a, q in net_positions(state["fills"], key=lambda f: f["symbol"].split("-")[0]).items():
        net[a] = net.get(a, 0.0) + q
    return net


def available(state, options, asset):
    """What the account holds of `asset` and has not offered for sale (open sells' rest)."""
    have = held(state, options).get(asset, 0.0)
    offered = sum(o["qty"] - o["filled"] for o in state["orders"].values()
                  if o["status"] == "open" and o["side"] == "sell" and o["symbol"].split("-")[0] == asset)
    return have - offered


def listing(account, request):
    if (refused := checked(account, request)) is not None:
        return refused
    s = account.read()
    fills_of = {}  # each order's listed fills, read once (listings of thousands of orders)
    for f in listed_fills(s):
        fills_of.setdefault(f["order_id"], []).append(f)
    orders = sorted(s["orders"].values(), key=lambda o: o["n"], reverse=True)
    state = param(request, "state")
    if state:
        orders = [o for o in orders if state_of(o, sum(f["qty"] for f in fills_of.get(o["id"], []))) == state]
    symbol = param(request, "symbol")
    if symbol:
        orders = [o for o in orders if o["symbol"] == symbol]
    since = param(request, "updated_at_start")
    if since:
        start = parse_iso(since)
        orders = [o for o in orders if updated_at(o, fills_of.get(o["id"], [])) >= start - 1e-6]
    created_from, created_until = param(request, "created_at_start"), param(request, "created_at_end")
    if created_from:
        orders = [o for o in orders if o["time"] >= parse_iso(created_from)]
    if created_until:
        orders = [o for o in orders if o["time"] <= parse_iso(created_until)]
    listed = page(request, orders, account.options["page_size"], "/crypto/trading/orders/")
    spelling = s.get("spelling", "plain")
    listed["results"] = [order_json(o, fills_of.get(o["id"], []), spelling) for o in listed["results"]]
    return resp(200, json=listed)


def one_order(account, request):
    """GET /crypto/trading/orders/{id}/: the order as the listing writes it (its
    `filled_asset_quantity` what its executions add up to), or the venue's 404."""
    if (refused := checked(account, request)) is not None:
        return refused
    oid = request.path.rstrip("/").rsplit("/", 1)[1]
    s = account.read()
    o = s["orders"].get(oid)
    if o is None:
        return resp(404, json={"type": "client_error", "errors": [{"detail": "Not found.", "attr": None}]})
    return resp(200, json=order_json(o, s["fills"], s.get("spelling", "plain")))


def cancel(account, request):
    if (refused := checked(account, request)) is not None:
        return refused
    parts = request.path.rstrip("/").split("/")
    if parts[-1] != "cancel":
        return resp(404, body="not found")
    if account.cancel(parts[-2]) == "canceled":
        return resp(200, json={})
    return resp(404, json={"errors": [{"detail": "order not cancelable"}]})


def holdings(account, request):
    if (refused := checked(account, request)) is not None:
        return refused
    state = account.read()
    rows = {a: {"account_number": "RH0001", "asset_code": a, "total_quantity": decimal_text(q),
                "quantity_available_for_trading": decimal_text(max(available(state, account.options, a), 0.0))}
            for a, q in held(state, account.options).items() if q}
    # Members a test put in place, by asset code or by the pair the engine books it under.
    for symbol, members in (state.get("position_raw") or {}).items():
        asset = symbol.split("-")[0]
        rows[asset] = {**rows.get(asset, {"asset_code": asset}), **members}
    return resp(200, json=page(request, list(rows.values()), account.options["page_size"],
                               "/crypto/trading/holdings/"))


def best_bid_ask(account, request):
    """GET /crypto/marketdata/best_bid_ask/?symbol=...: each pair's quote at its mark (a
    pair without one is left out), its bid and ask a basis point either side."""
    if (refused := checked(account, request)) is not None:
        return refused
    results = []
    for symbol in parse_qs(request.query).get("symbol", []):
        mark = marked(account, symbol)
        if mark is not None:
            results.append({"symbol": symbol, "price": decimal_text(mark),
                            "bid_inclusive_of_sell_spread": decimal_text(mark * 0.9999),
                            "ask_inclusive_of_buy_spread": decimal_text(mark * 1.0001), "sell_spread": "0.0001",
                            "buy_spread": "0.0001", "timestamp": iso_ms(time.time())})
    return resp(200, json={"results": results})


def routes(options):
    return [("POST", "/crypto/trading/orders/", "submit", submit, False),
            ("GET", "/crypto/marketdata/best_bid_ask/", "quotes", best_bid_ask, False),
            ("GET", "/crypto/trading/orders/", "fills", listing, False),
            ("GET", "/crypto/trading/orders/", "order", one_order, True),
            ("POST", "/crypto/trading/orders/", "cancel", cancel, True),
            ("GET", "/crypto/trading/holdings/", "positions", holdings, False),
            ("GET", "/crypto/trading/trading_pairs/", "trading_pairs", trading_pairs, False)]
