"""Engine.add_exchange and the choice of the primary connector at construction."""
import threading

import pytest

import _vantrel as vt
import _vantrel_testing as vth
from _vantrel import Engine
from fakes import resp



def test_signature_and_docstring():
    assert Engine.add_exchange.__text_signature__ == (
        "($self, exchange_type, exchange_key=None, exchange_secret=None, exchange_passphrase=None, clob_url=None, "
        "api_url=None, email=None, password=None, private_key=None, paper_fee_rate=0.001, "
        "paper_partial_fill_ratio=1.0, paper_maker_fee_rate=None, paper_taker_fee_rate=None, funder=None, "
        "signature_type=0)")
    assert Engine.add_exchange.__doc__ == "Add a secondary exchange to the engine.\nReturns the exchange name on success."


@pytest.mark.parametrize("name", ["book_sim", "Kalshi", "PAPER", "", " kalshi", "kalshi ", "binance"])
def test_unknown_types_are_refused(name):
    e = Engine()
    with pytest.raises(ValueError) as err:
        e.add_exchange(name)
    assert str(err.value) == f"unknown exchange type: {name}"
    assert e.exchange_names() == ["paper"]


def test_paper_is_added_once_with_its_checks_in_order(run_logged):
    e = Engine(exchange_type="book_sim")
    # The ratio is checked before the registered name, and a bad fee refuses cleanly.
    with pytest.raises(ValueError, match=r"^paper_partial_fill_ratio must be in \(0.0, 1.0\], got 0$"):
        e.add_exchange("paper", paper_partial_fill_ratio=0.0)
    with pytest.raises(ValueError) as err:
        e.add_exchange("paper", paper_fee_rate=-0.001)
    assert str(err.value) == "validation error: maker_fee_rate must be non-negative and finite, got -0.001"
    assert e.exchange_count() == 1
    assert e.add_exchange("paper", paper_maker_fee_rate=0.0, paper_taker_fee_rate=0.002) == "paper"
    assert sorted(e.exchange_names()) == ["book_sim", "paper"]
    assert e.exchange_name() == "book_sim"
    with pytest.raises(ValueError, match="^paper exchange already registered$"):
        e.add_exchange("paper")
    with pytest.raises(ValueError, match=r"^paper_partial_fill_ratio must be in \(0.0, 1.0\], got 0$"):
        e.add_exchange("paper", paper_partial_fill_ratio=0.0)
    r = run_logged("""
import _vantrel as vt
e = vt.Engine(exchange_type="book_sim")
e.add_exchange("paper")
""", log="_vantrel::engine=info")
    assert "INFO _vantrel::engine: added secondary exchange: paper\n" in r.stdout


def test_argument_conversion():
    e = Engine()
    with pytest.raises(OverflowError):
        e.add_exchange("paper", signature_type=256)
    with pytest.raises(TypeError, match="exchange_type"):
        e.add_exchange(5)
    with pytest.raises(TypeError, match="paper_fee_rate"):
        e.add_exchange("paper", paper_fee_rate=None)


def test_a_registered_live_name_is_refused_before_anything_is_built():
    e = Engine()
    vth.attach_probe_venue(e, "kalshi", "http://127.0.0.1:9", "k")
    with pytest.raises(ValueError, match="^kalshi exchange already registered$"):
        e.add_exchange("kalshi")
    assert sorted(e.exchange_names()) == ["kalshi", "paper"]


def test_add_exchange_waits_for_no_one(fake_http):
    # A thread inside submit_order has released the interpreter lock while its venue
    # answers slowly: add_exchange refuses with the borrow error and changes nothing.
    f = fake_http()
    f.route("POST", "/orders", resp(200, json={"id": "slow"}, delay=1.0))
    e = Engine(exchange_type="book_sim")
    vth.attach_probe_venue(e, "kalshi", f.url, "k")
    done = []
    t = threading.Thread(target=lambda: done.append(
        e.submit_order(vt.OrderRequest("m", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5), exchange="kalshi")))
    t.start()
    try:
        assert f.wait_for(lambda: len(f.requests) == 1)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            e.add_exchange("paper")
    finally:
        t.join()
    assert done == ["slow"]
    assert sorted(e.exchange_names()) == ["book_sim", "kalshi"]
    assert e.add_exchange("paper") == "paper"
