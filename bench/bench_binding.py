"""Cost of the binding layer's call path and argument conversions.

Peers are plain Python doing the same thing: a method taking the same arguments,
the same computation on Python lists, the same checks and copies. Calls are timed
as statements in place (no lambda around either side). Lists of floats handed back
(the result of every model function returning a series or a matrix) are measured
against numpy's `tolist()` of an array of the same size, and lists taken in against
`numpy.array(list)`.

Run: PYTHONPATH=build/dev:build/dev/testing python bench/bench_binding.py
(the call probe lives in the test-only module _vantrel_testing)
"""
import harness  # noqa: F401  (pins BLAS threads first)
from harness import agree, compare, compare_stmt, header

import numpy as np

import _vantrel as vt
import _vantrel_testing as vth


class PyProbe:
    def noop(self, levels=5):
        pass


class PyQuote:
    __slots__ = ("bid", "ask", "size")

    def __init__(self, b, a, s):
        self.bid, self.ask, self.size = b, a, s

    def spread(self):
        return self.ask - self.bid


class PyBook:
    """The same volume-weighted mid over (price, size) lists."""

    def __init__(self):
        self.bids, self.asks = [], []

    def vwap_mid(self, levels=5):
        bn = bs = an = as_ = 0.0
        for p, s in self.bids[:levels]:
            bn += p * s
            bs += s
        for p, s in self.asks[:levels]:
            an += p * s
            as_ += s
        if bs > 0.0 and as_ > 0.0:
            return (bn / bs + an / as_) * 0.5
        if bs > 0.0:
            return bn / bs
        if as_ > 0.0:
            return an / as_
        return 0.0


class PyOutcome:
    __slots__ = ("name", "market_id")

    def __init__(self, name, market_id):
        self.name, self.market_id = name, market_id


class PyEvent:
    """Checks every outcome's type and keeps its own copy of the list."""

    __slots__ = ("event_id", "name", "outcomes")

    def __init__(self, event_id, name, outcomes):
        if not isinstance(event_id, str) or not isinstance(name, str):
            raise TypeError("strings expected")
        outs = list(outcomes)
        for o in outs:
            if not isinstance(o, PyOutcome):
                raise TypeError("Outcome expected")
        self.event_id, self.name, self.outcomes = event_id, name, outs


def py_update_book(books, market, bids, asks):
    # (price, size) tuples of exactly two numbers, stored as float pairs.
    def levels(pairs):
        out = []
        for t in pairs:
            if type(t) is not tuple or len(t) != 2:
                raise TypeError("expected (price, size)")
            out.append((float(t[0]), float(t[1])))
        return out

    books[market] = (levels(bids), levels(asks))


def main():
    header("binding: call path (statements timed in place)")
    g = dict(probe=vth.CallProbe(), pp=PyProbe(), q=vt.Quote(0.45, 0.55, 10.0), pq=PyQuote(0.45, 0.55, 10.0),
             book=vt.OrderbookSnapshot(), pbook=PyBook())
    compare_stmt("trivial method, one keyword", 1, "probe.noop(levels=5)", "pp.noop(levels=5)", "Python method", g)
    compare_stmt("trivial method, one positional", 1, "probe.noop(5)", "pp.noop(5)", "Python method", g)
    compare_stmt("Quote.spread()", 1, "q.spread()", "pq.spread()", "Python method", g)
    agree("vwap_mid", g["book"].vwap_mid(levels=5), g["pbook"].vwap_mid(levels=5))
    compare_stmt("OrderbookSnapshot.vwap_mid(levels=5)", 1, "book.vwap_mid(levels=5)", "pbook.vwap_mid(levels=5)",
                 "Python method", g)

    header("binding: sequence conversion")
    for n in (10, 100):
        outcomes = [vt.Outcome(f"o{i}", f"m{i}") for i in range(n)]
        pouts = [PyOutcome(f"o{i}", f"m{i}") for i in range(n)]
        compare(f"Event(e, n, outcomes)", n, lambda: vt.Event("e", "n", outcomes), lambda: PyEvent("e", "n", pouts),
                "Python class", repeat=7, number=2000)
    e = vt.Engine(exchange_type="book_sim")
    for n in (100, 1000):
        pairs = [(0.5 - i * 1e-4, 1.0) for i in range(n)]
        books = {}
        compare("Engine.update_book(bids, asks)", f"2x{n}", lambda: e.update_book("m", pairs, pairs),
                lambda: py_update_book(books, "m", pairs, pairs), "Python lists", repeat=7, number=200)

    header("binding: lists of floats")
    probe = vth.CallProbe()
    for n in (10_000, 100_000):
        a = 0.5 * np.arange(n, dtype=float)
        agree("float_range", probe.float_range(n), a, rtol=0, atol=0)
        compare("list of floats out", n, lambda: probe.float_range(n), lambda: a.tolist(), "ndarray.tolist()",
                repeat=9)
        values = a.tolist()
        compare("list of floats in and out", n, lambda: probe.floats(values), lambda: np.array(values).tolist(),
                "np.array().tolist()", repeat=9)
    for rows, cols in ((5_000, 4), (2_000, 253)):
        m = 0.5 * np.arange(rows * cols, dtype=float).reshape(rows, cols)
        agree("float_rows", probe.float_rows(rows, cols), m, rtol=0, atol=0)
        compare("rows of floats out", f"{rows}x{cols}", lambda: probe.float_rows(rows, cols), lambda: m.tolist(),
                "ndarray.tolist()", repeat=9)


if __name__ == "__main__":
    main()
