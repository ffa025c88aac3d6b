"""The test-only module _vantrel_testing acts on the loaded _vantrel: both link one
libvantrel.so, so the wait scale, the feed snapshots and the type objects its hooks
use are those of the engines _vantrel makes."""
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

import _vantrel as vt
import _vantrel_testing as vth
from fakes import resp

ORDERS = "/trade-api/v2/portfolio/events/orders"


def run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_a_wait_scale_set_here_shortens_the_backoff_of_an_engine_of_vantrel(fake_http):
    # Four 429 answers: Kalshi's submission waits 1, 2, 4 and 8 s before its fifth
    # attempt, 15 s at scale 1. At the scale set through the test module the
    # submission ends long before the join gives up.
    pem = rsa.generate_private_key(public_exponent=65537, key_size=2048).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()
    api = fake_http()
    api.route("POST", ORDERS, [resp(429)] * 4 + [resp(201, json={"order_id": "k-1", "fill_count": "0.00", "remaining_count": "1.00", "ts_ms": 1})])
    e = vt.Engine(exchange_type="kalshi", api_url=api.url + "/trade-api/v2", exchange_key="kid", password=pem)
    done = []
    old = vth.wait_scale()
    vth.set_wait_scale(0.001)
    try:
        t = threading.Thread(target=lambda: done.append(
            e.submit_order(vt.OrderRequest("KX-A", vt.Side.Yes, vt.OrderSide.Buy, 1.0, 0.5))))
        t.start()
        t.join(timeout=10)
    finally:
        vth.set_wait_scale(old)
    assert done == ["k-1"]
    assert len(api.requests_to("POST", ORDERS)) == 5


def test_a_snapshot_put_here_is_read_by_an_engine_of_vantrel():
    e = vt.Engine()
    vth.put_feed_snapshot(e, "paper_m1", vt.FeedSnapshot(0.5, time.time(), "t", 0.40, 0.45))
    assert (e.feed_snapshot("paper_m1").bid, e.feed_snapshot("paper_m1").ask) == (0.40, 0.45)
    r = e.parity_check("m1", 0.02, feed_name="paper_m1")
    assert (r.exchange, r.yes_price) == ("paper", (0.40 + 0.45) * 0.5)


@pytest.mark.parametrize("hook, args", [
    (vth.put_feed_snapshot, ("f", vt.FeedSnapshot(0.5))),
    (vth.attach_probe_venue, ("kalshi",)),
])
def test_hooks_take_only_engines_of_vantrel(hook, args):
    with pytest.raises(TypeError, match="'object' object cannot be converted to 'Engine'"):
        hook(object(), *args)


def test_one_library_holds_both_modules_whichever_is_imported_first():
    r = run("""
        import _vantrel_testing as vth, sys
        import _vantrel as vt
        assert sys.modules["_vantrel"] is vt
        e = vt.Engine()
        vth.put_feed_snapshot(e, "paper_m1", vt.FeedSnapshot(0.5, 1.0, "t", 0.40, 0.45))
        print(e.feed_snapshot("paper_m1").ask)
        maps = {line.split()[-1] for line in open("/proc/self/maps") if line.rstrip().endswith("/libvantrel.so")}
        print(len(maps))
        """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0.45", "1"]
