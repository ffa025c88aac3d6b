"""What the brokerage connectors' engine tests share: a risk configuration that lets
share and coin prices through, order requests, log-line reading and subprocess
sessions for tests that look at the log."""
import gc
import re

import _vantrel as vt

# Prices and sizes of shares and coins, far outside a prediction market's 0.01..0.99.
RISK = vt.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
                     price_min=1e-6, price_max=1e7)


def order(market, size, price, side=vt.OrderSide.Buy, order_type=vt.OrderType.Limit, tif=vt.TimeInForce.GTC):
    return vt.OrderRequest(market, vt.Side.Long, side, size, price, order_type=order_type, time_in_force=tif)


def log_lines(out, target):
    """The message and fields of each log line of `target` (colour codes taken out: the
    tests' own process writes its log with them)."""
    out = re.sub(r"\x1b\[[0-9;]*m", "", out)
    return [line.split(f" {target}: ", 1)[1] for line in out.splitlines() if f" {target}: " in line]


def session(engine_kwargs, body):
    """A snippet that builds an engine with `engine_kwargs` and runs `body`, waits shortened."""
    return f"""
import _vantrel as vt
import _vantrel_testing as vth
vth.set_wait_scale(0.001)
RISK = vt.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
                     price_min=1e-6, price_max=1e7)
def order(market, size, price, side=vt.OrderSide.Buy, order_type=vt.OrderType.Limit, tif=vt.TimeInForce.GTC):
    return vt.OrderRequest(market, vt.Side.Long, side, size, price, order_type=order_type, time_in_force=tif)
e = vt.Engine(risk_config=RISK, **{engine_kwargs!r})
{body}
"""


def released_engines(**engine_kwargs):
    """The body of a fixture: yields a maker of engines built with `engine_kwargs` (and
    `risk`, RISK by default), and releases them when the test ends, while its fake venue
    still answers their cancels."""
    made = []

    def make(risk=RISK):
        made.append(vt.Engine(risk_config=risk, **engine_kwargs))
        return made[-1]

    yield make
    made.clear()
    gc.collect()
