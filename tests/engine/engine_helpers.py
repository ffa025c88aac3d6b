import _vantrel as vt


def buy(market="m1", size=10.0, price=0.50, **kw):
    return vt.OrderRequest(market, vt.Side.Yes, vt.OrderSide.Buy, size, price, **kw)


def sell(market="m1", size=10.0, price=0.50, **kw):
    return vt.OrderRequest(market, vt.Side.Yes, vt.OrderSide.Sell, size, price, **kw)
