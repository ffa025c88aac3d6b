"""Hyperliquid's API: the info endpoint (metadata, mids, the account's fills by time in
milliseconds, oldest first, at most 2000 per answer; the perpetual positions
(clearinghouseState, with the `time` the venue took them at), the spot balances
(spotClearinghouseState) and the open orders
(openOrders, frontendOpenOrders)) and the exchange endpoint (orders and cancels).
Signatures are not checked here (the connector tests do). Route names: "fills" for the
fill reads, "positions" for the perpetual positions, "spot_balances" for the spot balances,
"open_orders" for the open-order listings, "info" for the other info reads, "exchange" for
orders and cancels.

Perpetuals (BTC, ETH, SOL, HYPE, DOGE, AVAX, each with the venue's szDecimals) trade in USDC
and pay their fees in it, a part of the fill's value at the venue's base rates (FEE_RATES: a
taker 0.045 %, a maker, a resting order's fill, 0.015 %), to the micro-USDC; `crossed` says
which. An account can be short a perpetual: a sale past what it holds opens a short, a buy
closes it. Each fill is listed as the venue lists it: its `dir` ("Open Long", "Close Long",
"Open Short", "Close Short", "Long > Short", "Short > Long"), its `startPosition` (the
signed position before it) and its `closedPnl` (what it closed, (price - entry) x size for a
long and (entry - price) x size for a short, fees not counted); a position is listed with
its signed `szi`, its `entryPx` (the average price of what opened it) and its
`unrealizedPnl` at the coin's last fill price.

Spot pairs (PURR/USDC, and @107, the venue's name for HYPE/USDC) pay their fee as the venue
charges it (FEE_RATES: a taker 0.07 %, a maker 0.04 %): a buy in the token it buys (that
part of its size), a sale in USDC (of its notional), each fill naming its `feeToken` and
listed with `dir` "Buy" or "Sell". The spot balances are what the account holds of each
token after those fees: DEPOSIT USDC to start with, each token's `entryNtl` its holding at
the average price of its buys. A spot account cannot be short: a sale of more than the
balance not already offered for sale is refused, as the venue refuses it.

Each market has a mark: the `marks` option ({coin or pair: price}, moved while the venue
runs by FakeVenue.set_mark), else MIDS. allMids quotes the marks, and l2Book lists one level
a price step either side of the mark. With the option `ioc_fill` "mark" the venue trades at
the marks: an order whose limit reaches its coin's mark (a buy's at or above, a sale's at or
below) takes from the book there at once, as the taker, as much as the book holds (option
`depth`, {coin: size}, all it asks without it). An immediate-or-cancel order ("Ioc", as
market orders are sent) then has its rest canceled: the answer says `filled`, with the
`totalSz` it filled (below the order's size when it filled in part) and its `avgPx`, or,
when it found nothing, refuses it ("Order could not immediately match against any resting
orders. asset=N"); a "Gtc" order rests the rest (`resting`, or `filled` when the book gave it
all); an "Alo" (post-only) order that would take is refused ("Post only order would have
immediately matched, bbo was M@M. asset=N", M the mark). With a number, an
immediate-or-cancel order executes that part of its size at its own price (stepped down to
QUANTUM). Without the option such orders rest as any other (tests of what is sent).

Orders are refused as the venue refuses them, in its answer's shape (a status
{"error": "... asset=N"}): a size with more decimals than the coin's szDecimals ("Order has
invalid size."), a price of more than five significant figures (a whole price is always
taken) or more decimals than 6 - szDecimals (8 - szDecimals on spot) ("Order has invalid
price."), and an order worth less than 10 USDC at its limit price ("Order must have minimum
value of $10."; spot "... of 10 USDC."), unless it is reduce-only. A reduce-only order of a
perpetual ("r": true, as the venue's client sends market_close) is capped at the position it
lowers (a buy a short, a sale a long) and refused when there is none ("Reduce only order
would increase position. asset=N"): it never opens the other side. One that rests is canceled
by the venue once a fill or an adjustment leaves its position flat, held its own way, or
smaller than its rest (its fill would cross through zero): `orderStatus` then says
"reduceOnlyCanceled" (position_moved).

The account belongs to an address. By default (option `account` None) it is whoever asks:
every `user` reads it and `userRole` answers {"role": "user"}. With `account` set (an
address), the venue keeps the account's state under it, as the venue does: a read about any
other address finds nothing there (no fills, no positions, no open orders, "unknownOid"),
and `userRole` answers "user" for the account, {"role": "agent", "data": {"user": account}}
for an API wallet of the option `agents` (addresses approved for it) and "missing" for
anyone else. Each signed action then acts on the account when its signer (recovered from the
signature as the venue does, with the venue's own client hashing the action) is the account
or one of its agents; any other signer is refused ("User or API Wallet ... does not
exist."). Option `mainnet`: the network the signatures are recovered for (True, False, or
None, either: a fake at a URL other than the venue's is reached by the venue's own client,
which signs for testnet there, and by the engine, which signs for mainnet). The fake keeps
no vault: an action naming a `vaultAddress` is refused as the venue refuses an agent's
action naming a plain user there ("Vault not registered: 0x..."). `orderStatus` finds an
order of the account by its oid or its cloid: "open", "filled" or "canceled", with its "sz"
left and its "origSz". Route names: "role" for `userRole`, "order_status" for `orderStatus`."""
from decimal import Decimal, InvalidOperation

from fakes.server import resp
from fakes.venues import all_marks, as_listed, body_json, counted_fills, crossing, listed_fills, listed_positions, \
    number_text, trades_at_marks

NAME = "hyperliquid"
PREFIX = ""
# ioc_fill: how an order that may not rest executes (None: it rests, for tests of what is
# sent; "mark": against its coin's mark; a number: that part of it at its own price);
# marks: {coin or spot pair: price}, over MIDS.
OPTIONS = {"ioc_fill": None, "account": None, "agents": (), "mainnet": None, "marks": None}
QUANTUM = 0.001
# The perpetuals, by asset index, with the venue's size decimals and leverage caps.
META = {"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40},
                     {"name": "ETH", "szDecimals": 4, "maxLeverage": 25},
                     {"name": "SOL", "szDecimals": 2, "maxLeverage": 20},
                     {"name": "HYPE", "szDecimals": 2, "maxLeverage": 10},
                     {"name": "DOGE", "szDecimals": 0, "maxLeverage": 10},
                     {"name": "AVAX", "szDecimals": 2, "maxLeverage": 10}]}
COINS = [u["name"] for u in META["universe"]]
# The spot list as the venue writes it: a pair names its [base, quote] tokens by index.
SPOT_META = {"universe": [{"tokens": [1, 0], "name": "PURR/USDC", "index": 0, "isCanonical": True},
                          {"tokens": [150, 0], "name": "@107", "index": 107, "isCanonical": False}],
             "tokens": [{"name": "USDC", "szDecimals": 8, "weiDecimals": 8, "index": 0, "isCanonical": True},
                        {"name": "PURR", "szDecimals": 0, "weiDecimals": 5, "index": 1, "isCanonical": True},
                        {"name": "HYPE", "szDecimals": 2, "weiDecimals": 8, "index": 150, "isCanonical": False}]}
# What the venue quotes each market at (allMids, l2Book) when no mark is set for it.
MIDS = {"BTC": 60000.0, "ETH": 3000.0, "SOL": 150.0, "HYPE": 25.0, "DOGE": 0.15, "AVAX": 30.0, "PURR/USDC": 0.2,
        "@107": 25.0}
# The venue's base fee rates (its first volume tier), parts of a fill's value: a taker's and
# a maker's (a resting order's fill), on perpetuals and on spot.
FEE_RATES = {("perp", "taker"): 0.00045, ("perp", "maker"): 0.00015,
             ("spot", "taker"): 0.0007, ("spot", "maker"): 0.0004}
# The decimals of a perpetual's fee, in USDC.
PERP_FEE_DECIMALS = 6
DEPOSIT = 1_000_000.0
# The smallest order the venue takes, in USDC of its limit price times its size (a
# reduce-only order is exempt: it only closes what is held).
MIN_ORDER_VALUE = 10.0
NEVER_PLACED = "Order was never placed, already canceled, or filled. asset=%d"
# A reduce-only order ("r": true) with no position to lower.
REDUCE_ONLY_REFUSED = "Reduce only order would increase position. asset=%d"


def order_id(n):
    return str(1000 + n)


def fill_id(n, fill):
    return str(900_000 + n)


def spot_pair(name):
    """The spot list's entry of a pair, or None for a perpetual."""
    return next((u for u in SPOT_META["universe"] if u["name"] == name), None)


def token_name(index):
    return next(t["name"] for t in SPOT_META["tokens"] if t["index"] == index)


def coin_of(asset):
    if asset >= 10000:
        return next(u["name"] for u in SPOT_META["universe"] if u["index"] == asset - 10000)
    return COINS[asset]


def asset_of(coin):
    pair = spot_pair(coin)
    return 10000 + pair["index"] if pair else COINS.index(coin)


def sz_decimals(coin):
    """The size decimals of a perpetual or a spot pair (its base token's)."""
    pair = spot_pair(coin)
    if pair is None:
        return META["universe"][COINS.index(coin)]["szDecimals"]
    return next(t["szDecimals"] for t in SPOT_META["tokens"] if t["index"] == pair["tokens"][0])


def order_refusal(entry, coin):
    """Why the venue refuses an order entry of `coin` (its error text, without the asset),
    or None: a size off the coin's size decimals, a price of more than five significant
    figures (a whole price is always taken) or more than 6 (spot: 8) minus szDecimals
    decimals, a value under MIN_ORDER_VALUE."""
    decimals = sz_decimals(coin)
    spot = spot_pair(coin) is not None
    try:
        size, price = Decimal(str(entry["s"])), Decimal(str(entry["p"]))
    except (InvalidOperation, KeyError):
        return "Order has invalid size."
    if not size.is_finite() or size <= 0 or _places(size) > decimals:
        return "Order has invalid size."
    if not price.is_finite() or price <= 0:
        return "Order has invalid price."
    figures = len(price.normalize().as_tuple().digits)
    if _places(price) and (figures > 5 or _places(price) > (8 if spot else 6) - decimals):
        return "Order has invalid price."
    if float(size * price) < MIN_ORDER_VALUE - 1e-9 and not entry.get("r"):
        return "Order must have minimum value of 10 USDC." if spot else "Order must have minimum value of $10."
    return None


def _places(x: Decimal) -> int:
    """How many decimals a number has past its point (0 for a whole one)."""
    return max(0, -x.normalize().as_tuple().exponent)


def decimal_text(x):
    """A decimal as the venue writes it: fixed decimals, no trailing zeros ("0" for zero)."""
    return f"{x + 0.0:.10f}".rstrip("0").rstrip(".")


def fee_rate(f) -> float:
    """The part of a fill's value the venue charges: its base taker rate, or its maker rate
    for a resting order's fill, on perpetuals or on spot."""
    kind = "perp" if spot_pair(f["symbol"]) is None else "spot"
    return FEE_RATES[(kind, "maker" if f["liquidity"] == "maker" else "taker")]


def fee_of(f):
    """(fee, feeToken) of a fill, as the venue charges it: a perpetual's in USDC, its value
    times the fee rate (to the micro-USDC); a spot buy's in the token it buys (its size times
    the rate), a spot sale's in USDC (its value times the rate), each to the token's wei
    decimals."""
    rate = fee_rate(f)
    pair = spot_pair(f["symbol"])
    if pair is None:
        return decimal_text(round(f["qty"] * f["price"] * rate, PERP_FEE_DECIMALS)), "USDC"
    token = pair["tokens"][0] if f["side"] == "buy" else pair["tokens"][1]
    amount = f["qty"] if f["side"] == "buy" else f["qty"] * f["price"]
    return decimal_text(round(amount * rate, wei_decimals(token))), token_name(token)


def wei_decimals(index) -> int:
    return next(t["weiDecimals"] for t in SPOT_META["tokens"] if t["index"] == index)


def _flat(x):
    return abs(x) < 1e-12


def ledger(fills):
    """Walks the account's fills in booking order, as the venue keeps its books. Returns
    ({fill n: (dir, startPosition, closedPnl)}, {coin: (szi, entryPx, last price)} of the
    perpetuals, {token: (total, entry notional)} of the spot balances)."""
    per_fill = {}
    perps = {}  # coin -> [signed size, entry price, last price]
    totals = {0: DEPOSIT}
    bought = {}  # token -> (quantity, notional) of its buys
    for f in sorted(fills, key=lambda f: f["n"]):
        qty, price = f["qty"], f["price"]
        pair = spot_pair(f["symbol"])
        if pair is None:
            pos, entry, _ = perps.get(f["symbol"], (0.0, 0.0, price))
            signed = qty if f["side"] == "buy" else -qty
            closed = 0.0
            if _flat(pos) or (pos > 0) == (signed > 0):
                direction = "Open Long" if signed > 0 else "Open Short"
                entry = (abs(pos) * entry + qty * price) / (abs(pos) + qty)
                pos += signed
            else:
                shut = min(qty, abs(pos))
                closed = shut * (price - entry) * (1 if pos > 0 else -1)
                if qty <= abs(pos) + 1e-12:
                    direction = "Close Long" if pos > 0 else "Close Short"
                    pos += signed
                    if _flat(pos):
                        pos, entry = 0.0, 0.0
                else:
                    direction = "Long > Short" if pos > 0 else "Short > Long"
                    pos, entry = signed + pos, price
            per_fill[f["n"]] = (direction, perps.get(f["symbol"], (0.0,))[0], closed)
            perps[f["symbol"]] = (pos, entry, price)
            continue
        base, quote = pair["tokens"]
        fee = float(fee_of(f)[0])
        notional = qty * price
        start = totals.get(base, 0.0)
        q, n = bought.get(base, (0.0, 0.0))
        if f["side"] == "buy":
            totals[base] = start + qty - fee
            totals[quote] = totals.get(quote, 0.0) - notional
            bought[base] = (q + qty, n + notional)
            per_fill[f["n"]] = ("Buy", start, 0.0)
        else:
            totals[base] = start - qty
            totals[quote] = totals.get(quote, 0.0) + notional - fee
            per_fill[f["n"]] = ("Sell", start, qty * (price - (n / q if q else price)))
    spot = {}
    for token, total in totals.items():
        q, n = bought.get(token, (0.0, 0.0))
        spot[token] = (total, total * n / q if q else 0.0)
    return per_fill, {c: p for c, p in perps.items() if not _flat(p[0])}, spot


def fill_json(f, per_fill):
    fee, fee_token = fee_of(f)
    direction, start, closed = per_fill[f["n"]]
    listed = {"coin": f["symbol"], "px": number_text(f["price"]), "sz": number_text(f["qty"]),
              "side": "B" if f["side"] == "buy" else "A", "time": int(round(f["time"] * 1000)),
              "startPosition": decimal_text(start), "dir": direction, "closedPnl": decimal_text(closed),
              "hash": "0x" + f"{f['n']:064x}", "oid": int(f["order_id"]), "crossed": f["liquidity"] != "maker",
              "fee": fee, "tid": int(f["id"]), "feeToken": fee_token}
    return as_listed(listed, f)


def position_json(coin, szi, entry, last):
    value = abs(szi) * last
    return {"coin": coin, "szi": decimal_text(szi), "entryPx": decimal_text(entry), "positionValue": decimal_text(value),
            "unrealizedPnl": decimal_text(szi * (last - entry)),
            "returnOnEquity": decimal_text(szi * (last - entry) / (value / 20.0)) if value else "0",
            "leverage": {"type": "cross", "value": 20}, "liquidationPx": None, "marginUsed": decimal_text(value / 20.0),
            "maxLeverage": 50, "cumFunding": {"allTime": "0", "sinceOpen": "0", "sinceChange": "0"}}


def open_order_json(o, frontend):
    listed = {"coin": o["symbol"], "limitPx": number_text(o["price"]), "oid": int(o["id"]),
              "side": "B" if o["side"] == "buy" else "A", "sz": number_text(o["qty"] - o["filled"]),
              "timestamp": int(round(o["time"] * 1000))}
    if frontend:
        listed.update({"origSz": number_text(o["qty"]), "orderType": "Limit", "tif": "Gtc",
                       "reduceOnly": o.get("reduce_only", False),
                       "isTrigger": False, "triggerPx": "0.0", "triggerCondition": "N/A", "isPositionTpsl": False,
                       "children": [], "cloid": o["client_id"]})
    return listed


def recover_signer(body, mainnet=True):
    """The address (lower case) that signed an exchange request body, as the venue computes
    it; `mainnet`: the network it is signed for (the venue's client signs for testnet at any
    base URL but the mainnet's, the engine for mainnet unless its URL names testnet)."""
    from eth_account import Account as EthAccount  # noqa: PLC0415 (test-only oracles, needed with `account` only)
    from eth_account.messages import encode_typed_data  # noqa: PLC0415
    from hyperliquid.utils.signing import action_hash, construct_phantom_agent, l1_payload  # noqa: PLC0415

    conn = action_hash(body["action"], body.get("vaultAddress"), body["nonce"], body.get("expiresAfter"))
    message = encode_typed_data(full_message=l1_payload(construct_phantom_agent(conn, mainnet)))
    sig = body["signature"]
    return EthAccount.recover_message(message, vrs=(sig["v"], int(sig["r"], 16), int(sig["s"], 16))).lower()


def signer_of(options, body):
    """The signer of an exchange request body and its role (role_of): recovered for the
    network of the option `mainnet`, or, with None, for whichever of the two names a known
    signer (a fake at a URL other than the venue's is reached by clients signing for either:
    the venue's own client signs for testnet there, the engine for mainnet), else as mainnet
    recovers it."""
    networks = [options.get("mainnet")] if options.get("mainnet") is not None else [True, False]
    found = [(signer, role_of(options, signer)) for signer in (recover_signer(body, m) for m in networks)]
    return next((f for f in found if f[1]["role"] != "missing"), found[0])


def role_of(options, user):
    """The venue's userRole answer about `user`."""
    owner = options.get("account")
    user = str(user).lower()
    if owner is None or user == owner.lower():
        return {"role": "user"}
    if user in {a.lower() for a in options.get("agents") or ()}:
        return {"role": "agent", "data": {"user": owner.lower()}}
    return {"role": "missing"}


def holds(options, user):
    """Whether the venue keeps the account's state under `user`."""
    owner = options.get("account")
    return owner is None or str(user).lower() == owner.lower()


NOTHING = {"userFillsByTime": [], "userFills": [], "openOrders": [], "frontendOpenOrders": [],
           "orderStatus": {"status": "unknownOid"},
           "clearinghouseState": {"assetPositions": [], "marginSummary": {}, "crossMarginSummary": {},
                                  "withdrawable": "0"},
           "spotClearinghouseState": {"balances": []}}


# The status of a resting reduce-only order the venue canceled because the position it reduced
# was closed, turned, or became smaller than the order (position_moved).
REDUCE_ONLY_CANCELED = "reduceOnlyCanceled"


def position_moved(s, record):
    """After a fill or an adjustment of a perpetual, the venue cancels each open reduce-only order
    of that coin the position no longer leaves room for: flat, held the order's own way, or
    smaller than the order's rest (its fill would cross through zero). Its status is then
    REDUCE_ONLY_CANCELED."""
    watched = s.get("reduce_only")
    if not watched or spot_pair(record["symbol"]) is not None:
        return
    coin = record["symbol"]
    szi = sum(f["qty"] if f["side"] == "buy" else -f["qty"] for f in s["fills"] if f["symbol"] == coin)
    kept = []
    for oid in watched:
        o = s["orders"][oid]
        if o["status"] != "open":
            continue
        if o["symbol"] == coin:
            room = -szi if o["side"] == "buy" else szi
            if room <= 1e-12 or o["qty"] - o["filled"] > room + 1e-9:
                o.update(status="canceled", venue_status=REDUCE_ONLY_CANCELED, ended=record["time"])
                continue
        kept.append(oid)
    s["reduce_only"] = kept


def order_status_json(o):
    status = o.get("venue_status", o["status"])
    return {"status": "order", "order": {"order": open_order_json(o, True), "status": status,
                                         "statusTimestamp": int(round(o.get("ended", o["time"]) * 1000))}}


def quotes_in(state, options):
    """{market: the price the venue quotes it at}: its mark (option `marks`, or moved while
    the venue runs), else MIDS."""
    return {**MIDS, **{c: m for c, m in all_marks(state, options).items() if c in MIDS}}


def quotes(account):
    return quotes_in(account.read(), account.options)


def price_step(coin, price):
    """The venue's price step at `price`: its fifth significant figure, at least the coin's
    smallest decimal."""
    figure = Decimal(1).scaleb(Decimal(str(price)).adjusted() - 4)
    return float(max(figure, Decimal(1).scaleb(-((8 if spot_pair(coin) else 6) - sz_decimals(coin)))))


def l2_book(account, coin):
    """The coin's book as the venue's l2Book lists it: one level a side, a price step either
    side of its quote (so that its mid is the quote), each a million USDC deep."""
    mid = quotes(account).get(coin)
    if mid is None:
        return resp(200, body="null", headers={"Content-Type": "application/json"})
    from fakes.venue import now_ms_time  # noqa: PLC0415 (the venue imports this module)
    step = price_step(coin, mid)
    depth = decimal_text(round(1_000_000.0 / mid, sz_decimals(coin)))
    levels = [[{"px": decimal_text(mid - step), "sz": depth, "n": 1}],
              [{"px": decimal_text(mid + step), "sz": depth, "n": 1}]]
    return resp(200, json={"coin": coin, "time": int(now_ms_time() * 1000), "levels": levels})


def venue_now() -> float:
    """The venue's clock, in whole milliseconds, as it stamps its fills."""
    from fakes.venue import now_ms_time  # noqa: PLC0415 (the venue imports this module)
    return now_ms_time()


def state_fills(s, taken) -> list:
    """The fills the state clearinghouseState lists counts: those its position listing counts
    (counted_fills) stamped by its time (state_time)."""
    time_ms = state_time(s, taken)
    return [f for f in counted_fills(s) if round(f["time"] * 1000) <= time_ms]


def state_time(s, taken) -> int:
    """When the venue took the state clearinghouseState lists, as its `time` says it: in
    milliseconds of the clock that stamps the fills' `time`, the last whole millisecond
    before `taken` (venue_now, read before the state): a fill made while the state is read,
    even one stamped in the millisecond of `taken`, is stamped after it, and so one listed by
    its stamp is one the state has read. While its position listing lags
    (FakeVenue.lag_positions), the state listed is as of before the first fill it does not
    count yet, and so is its time."""
    time_ms = int(round(taken * 1000)) - 1
    held_back = [f["time"] for f in s["fills"] if f.get("uncounted")]
    if held_back:
        time_ms = min(time_ms, int(round(min(held_back) * 1000)) - 1)
    return time_ms


def info(account, request):
    b = body_json(request) or {}
    kind = b.get("type")
    if kind == "meta":
        return resp(200, json=META)
    if kind == "spotMeta":
        return resp(200, json=SPOT_META)
    if kind == "allMids":
        return resp(200, json={c: decimal_text(m) for c, m in quotes(account).items()})
    if kind == "l2Book":
        return l2_book(account, b.get("coin"))
    if kind == "userRole":
        return resp(200, json=role_of(account.options, b.get("user")))
    if kind in NOTHING and not holds(account.options, b.get("user")):
        return resp(200, json=NOTHING[kind])  # an address that holds nothing
    # The moment clearinghouseState's state is taken, before it is read: a fill made while it
    # is read is stamped after it, and not counted by it.
    taken = venue_now() if kind == "clearinghouseState" else None
    s = account.read()
    if kind == "orderStatus":
        sought = str(b.get("oid")).lower()
        found = [o for o in s["orders"].values() if o["id"] == sought or (o["client_id"] or "").lower() == sought]
        return resp(200, json=order_status_json(found[0]) if found else {"status": "unknownOid"})
    if kind == "userFills":  # the latest 2000, newest first
        per_fill, _, _ = ledger(s["fills"])
        listed = sorted((f for f in s["fills"] if not f.get("adjusted")), key=lambda f: (f["time"], f["n"]),
                        reverse=True)
        return resp(200, json=[fill_json(f, per_fill) for f in listed[:2000]])
    if kind == "userFillsByTime":
        start = b.get("startTime", 0)
        per_fill, _, _ = ledger(s["fills"])
        listed = sorted((f for f in listed_fills(s) if round(f["time"] * 1000) >= start),
                        key=lambda f: (f["time"], f["n"]))
        return resp(200, json=[fill_json(f, per_fill) for f in listed[:2000]])
    if kind == "clearinghouseState":
        _, perps, _ = ledger(state_fills(s, taken))
        rows = [position_json(c, szi, entry, last) for c, (szi, entry, last) in perps.items()]
        listed = listed_positions(s, rows, "coin")
        return resp(200, json={"assetPositions": [{"type": "oneWay", "position": p} for p in listed],
                               "marginSummary": {}, "crossMarginSummary": {}, "withdrawable": "0",
                               "time": state_time(s, taken)})
    if kind == "spotClearinghouseState":
        _, _, spot = ledger(counted_fills(s))
        balances = [{"coin": token_name(t), "token": t, "hold": "0.0", "total": decimal_text(total),
                     "entryNtl": decimal_text(entry)}
                    for t, (total, entry) in sorted(spot.items()) if abs(total) > 1e-12]
        return resp(200, json={"balances": balances})
    if kind in ("openOrders", "frontendOpenOrders"):
        listed = sorted((o for o in s["orders"].values() if o["status"] == "open"), key=lambda o: o["n"], reverse=True)
        return resp(200, json=[open_order_json(o, kind == "frontendOpenOrders") for o in listed])
    return resp(422, body=f"Failed to deserialize the JSON body into the target type: unknown variant `{kind}`")


def info_route(request):
    kind = (body_json(request) or {}).get("type")
    if kind in ("userFillsByTime", "userFills"):
        return "fills"
    return {"clearinghouseState": "positions", "spotClearinghouseState": "spot_balances",
            "openOrders": "open_orders", "frontendOpenOrders": "open_orders", "userRole": "role",
            "orderStatus": "order_status"}.get(kind, "info")


def reduce_only_size(account, coin, is_buy, size):
    """What a reduce-only order of a perpetual may trade: its size capped at the position it
    lowers (a buy a short, a sale a long), as the venue caps it; None when there is none to
    lower (flat, or held the order's own way), which the venue refuses."""
    _, perps, _ = ledger(account.read()["fills"])
    szi = perps.get(coin, (0.0,))[0]
    lowered = -szi if is_buy else szi
    if lowered <= 1e-12:
        return None
    return min(size, round(lowered, sz_decimals(coin)))


def spot_shortfall(account, coin, size):
    """What a spot sale of `size` lacks of the balance not already offered for sale (0 when
    the balance covers it)."""
    pair = spot_pair(coin)
    s = account.read()
    _, _, spot = ledger(s["fills"])
    held = spot.get(pair["tokens"][0], (0.0, 0.0))[0]
    offered = sum(o["qty"] - o["filled"] for o in s["orders"].values()
                  if o["status"] == "open" and o["side"] == "sell" and spot_pair(o["symbol"]) is not None
                  and spot_pair(o["symbol"])["tokens"][0] == pair["tokens"][0])
    return max(0.0, size - (held - offered))


def order_status(status):
    return resp(200, json={"status": "ok", "response": {"type": "order", "data": {"statuses": [status]}}})


def cancel_status(status):
    return resp(200, json={"status": "ok", "response": {"type": "cancel", "data": {"statuses": [status]}}})


def exchange(account, request):
    b = body_json(request) or {}
    action = b.get("action", {})
    if account.options.get("account") is not None:
        signer, role = signer_of(account.options, b)
        if role["role"] == "missing":
            return resp(200, json={"status": "err", "response": f"User or API Wallet {signer} does not exist."})
    if b.get("vaultAddress"):
        # The venue acts for a vault only: the fake keeps none, and an action naming a plain
        # user (the account itself, as an agent's order may) is refused as the venue refuses it.
        return resp(200, json={"status": "err", "response": f"Vault not registered: {b['vaultAddress'].lower()}"})
    if action.get("type") == "order":
        entry = action["orders"][0]
        coin, size = coin_of(entry["a"]), float(entry["s"])
        refusal = order_refusal(entry, coin)
        if refusal is not None:
            return order_status({"error": f"{refusal} asset={entry['a']}"})
        if not entry["b"] and spot_pair(coin) is not None and spot_shortfall(account, coin, size) > 1e-12:
            return order_status({"error": "Insufficient spot balance asset=%d" % entry["a"]})
        if entry.get("r") and spot_pair(coin) is None:
            size = reduce_only_size(account, coin, bool(entry["b"]), size)
            if size is None:
                return order_status({"error": REDUCE_ONLY_REFUSED % entry["a"]})
        side, price, tif = "buy" if entry["b"] else "sell", float(entry["p"]), entry["t"].get("limit", {}).get("tif")
        mark = quotes(account).get(coin)
        if tif == "Alo" and crossing(account, coin, side, price, mark):
            return order_status({"error": f"Post only order would have immediately matched, bbo was "
                                          f"{decimal_text(mark)}@{decimal_text(mark)}. asset={entry['a']}"})
        reduce_only = bool(entry.get("r")) and spot_pair(coin) is None
        o = account.place(coin, side, size, price, client_id=entry.get("c"), reduce_only=bool(entry.get("r")))
        if o is None:
            return resp(200, json={"status": "err", "response": "duplicate cloid"})
        if reduce_only:  # watched while it rests: the venue cancels it once it has nothing left to reduce
            account.change(lambda s: s.setdefault("reduce_only", []).append(o["id"]))
        part = account.option("ioc_fill")
        if tif != "Ioc" and trades_at_marks(account):
            # A limit order through the mark takes from the book at once; what is left rests.
            o = account.change(lambda s: _take_at_mark(s, o["id"], account))
            if o["status"] == "filled":
                made = [f for f in account.read()["fills"] if f["order_id"] == o["id"]]
                return order_status({"filled": {"totalSz": number_text(o["filled"]),
                                                "avgPx": number_text(made[-1]["price"]), "oid": int(o["id"])}})
        if tif == "Ioc" and part is not None:
            o, price = account.change(lambda s: _execute_at_once(s, o["id"], part, account))
            if o["filled"] == 0:
                return order_status({"error": "Order could not immediately match against any resting orders. "
                                              "asset=%d" % entry["a"]})
            return order_status({"filled": {"totalSz": number_text(o["filled"]), "avgPx": number_text(price),
                                            "oid": int(o["id"])}})
        return order_status({"resting": {"oid": int(o["id"])}})
    if action.get("type") == "cancelByCloid":
        c = action["cancels"][0]
        mine = [o for o in account.read()["orders"].values()
                if o["client_id"] is not None and o["client_id"].lower() == c["cloid"].lower()]
        done = account.cancel(mine[0]["id"]) if mine else "unknown"
        return cancel_status("success" if done == "canceled" else {"error": NEVER_PLACED % c["asset"]})
    if action.get("type") == "cancel":
        c = action["cancels"][0]
        done = account.cancel(str(c["o"]))
        return cancel_status("success" if done == "canceled" else {"error": NEVER_PLACED % c["a"]})
    return resp(200, json={"status": "err", "response": "unknown action"})


def _take_at_mark(s, oid, account):
    """A resting order through its coin's mark (MIDS when none was set) takes from the book
    there at once (fakes.venue.take_at_mark); returns the order."""
    from fakes.venue import take_at_mark  # noqa: PLC0415 (the venue imports this module)
    order = s["orders"][oid]
    take_at_mark(s, order, account.adapter, {**account.options, "marks": quotes_in(s, account.options)})
    return order


def _execute_at_once(s, oid, part, account):
    """An order that may not rest: it takes `part` of its size at its price ("mark": all of
    it at its coin's mark when its limit reaches it, else none), and the venue cancels the
    rest. Returns the order and the price it filled at."""
    from fakes.venue import AT_MARK, _add_fill, _step_down, execute_at_mark, now_ms_time  # noqa: PLC0415
    order = s["orders"][oid]
    if part == AT_MARK:
        fill = execute_at_mark(s, order, account.adapter, {**account.options, "marks": quotes_in(s, account.options)})
        return order, fill["price"] if fill else order["price"]
    qty = round(min(_step_down(order["qty"] * float(part), QUANTUM), order["qty"] - order["filled"]), 9)
    if qty > 0:
        _add_fill(s, order, qty, order["price"], now_ms_time(), account.adapter)
    if order["status"] == "open":
        order["status"] = "canceled"
    return order, order["price"]


def routes(options):
    return [("POST", "/info", info_route, info, False),
            ("POST", "/exchange", "exchange", exchange, False)]
