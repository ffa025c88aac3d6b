"""An unknown exchange_type or fill_model still builds what it always built (the paper
exchange, deterministic fills), and now says so: one WARN per construction naming the value
and the valid ones. Names match exactly, so "Kalshi" is unknown."""
import pytest

TYPES = "paper, book_sim, polymarket, kalshi, alpaca, coinbase, robinhood, hyperliquid, ibkr, limitless"
MODELS = "deterministic, probabilistic, glft"
TYPE_WARN = 'WARN _vantrel::engine: unknown exchange_type, using the paper exchange exchange_type="{}" valid="' + TYPES + '"'
MODEL_WARN = 'WARN _vantrel::engine: unknown fill_model, using deterministic fills fill_model="{}" valid="' + MODELS + '"'

# What the engine built: its venue, and how much of a reachable level it fills when the
# probabilistic model's parameters would give no fill at all (a deterministic model fills it).
PROBE = """
import _vantrel as vt
e = vt.Engine(fill_queue_position=1.0, rng_seed=1, **{kwargs!r})
print("venues", e.exchange_names())
if e.exchange_names() == ["book_sim"]:
    e.update_book("m1", [(0.48, 10.0)], [(0.50, 10.0)])
    e.submit_order(vt.OrderRequest("m1", vt.Side.Yes, vt.OrderSide.Buy, 10.0, 0.52))
    e.tick("m1", 0.0)
    print("filled", sum(f.size for f in e.recent_fills()))
"""


def built(run_logged, **kwargs):
    r = run_logged(PROBE.format(kwargs=kwargs), log="_vantrel::engine=warn")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    warns = [line[line.index("WARN "):] for line in lines if "WARN _vantrel::engine: unknown" in line]
    return [line for line in lines if line.startswith(("venues", "filled"))], warns


@pytest.mark.parametrize("kwargs, outcome, warns", [
    (dict(exchange_type="Kalshi"), ["venues ['paper']"], [TYPE_WARN.format("Kalshi")]),
    (dict(exchange_type="bogus", fill_model="bogus"), ["venues ['paper']"], [TYPE_WARN.format("bogus")]),
    (dict(exchange_type=""), ["venues ['paper']"], [TYPE_WARN.format("")]),
    (dict(exchange_type="book_sim", fill_model="probabilistc"), ["venues ['book_sim']", "filled 10.0"],
     [MODEL_WARN.format("probabilistc")]),
    (dict(exchange_type="book_sim", fill_model="Probabilistic"), ["venues ['book_sim']", "filled 10.0"],
     [MODEL_WARN.format("Probabilistic")]),
])
def test_an_unknown_name_falls_back_as_before_with_one_warning(run_logged, kwargs, outcome, warns):
    assert built(run_logged, **kwargs) == (outcome, warns)


@pytest.mark.parametrize("kwargs, outcome", [
    (dict(), ["venues ['paper']"]),
    (dict(exchange_type="paper", fill_model="bogus"), ["venues ['paper']"]),  # the paper venue has no fill model
    (dict(exchange_type="book_sim"), ["venues ['book_sim']", "filled 10.0"]),
    (dict(exchange_type="book_sim", fill_model="deterministic"), ["venues ['book_sim']", "filled 10.0"]),
    (dict(exchange_type="book_sim", fill_model="probabilistic"), ["venues ['book_sim']", "filled 0"]),
])
def test_known_names_say_nothing(run_logged, kwargs, outcome):
    assert built(run_logged, **kwargs) == (outcome, [])
