import _vantrel as vt


def buy(market="m1", size=10.0, price=0.50, **kw):
    return vt.OrderRequest(market, vt.Side.Yes, vt.OrderSide.Buy, size, price, **kw)


def sell(market="m1", size=10.0, price=0.50, **kw):
    return vt.OrderRequest(market, vt.Side.Yes, vt.OrderSide.Sell, size, price, **kw)


# order_events rows other than the provisional row each order gets before its request
# leaves (whose provisional_id is its own id): the rows of an order's states.
NOT_PROVISIONAL = "(provisional_id IS NULL OR provisional_id != order_id)"
