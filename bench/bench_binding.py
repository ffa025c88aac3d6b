"""Cost of the call path: a trivial method and a list-of-floats conversion.

Compared with the same work in pure Python and with a builtin of similar shape.
"""
import timeit

import _vantrel as vt


def report(name, ours, peer, peer_name):
    print(f"{name:40s} {ours * 1e9:9.1f} ns/call   {peer_name}: {peer * 1e9:9.1f} ns/call   ratio {ours / peer:5.2f}")


def main(n=200_000):
    q = vt.Quote(0.45, 0.55, 10.0)

    class PyQuote:
        __slots__ = ("bid", "ask", "size")

        def __init__(self, b, a, s):
            self.bid, self.ask, self.size = b, a, s

        def spread(self):
            return self.ask - self.bid

    pq = PyQuote(0.45, 0.55, 10.0)
    ours = timeit.timeit(q.spread, number=n) / n
    peer = timeit.timeit(pq.spread, number=n) / n
    report("Quote.spread()", ours, peer, "pure Python method")

    c = complex(1, 2)
    peer = timeit.timeit(c.conjugate, number=n) / n
    report("Quote.spread()", ours, peer, "complex.conjugate()")

    book = vt.OrderbookSnapshot()
    ours = timeit.timeit(lambda: book.vwap_mid(levels=5), number=n) / n
    peer = timeit.timeit(lambda: round(1.5, ndigits=1), number=n) / n
    report("OrderbookSnapshot.vwap_mid(levels=5)", ours, peer, "round(x, ndigits=1)")

    outcomes = [vt.Outcome(f"o{i}", f"m{i}") for i in range(100)]
    ours = timeit.timeit(lambda: vt.Event("e", "n", outcomes), number=n // 20) / (n // 20)
    peer = timeit.timeit(lambda: list(outcomes), number=n // 20) / (n // 20)
    report("Event(100 outcomes) (sequence convert)", ours, peer, "list(seq)")

    floats = [0.1 * i for i in range(1000)]
    ours = timeit.timeit(lambda: vt.Engine.update_book, number=1)  # attribute lookup warm-up
    e = vt.Engine(exchange_type="book_sim")
    pairs = [(0.5 - i * 1e-4, 1.0) for i in range(1000)]
    ours = timeit.timeit(lambda: e.update_book("m", pairs, pairs), number=2000) / 2000
    peer = timeit.timeit(lambda: [(float(a), float(b)) for a, b in pairs], number=2000) / 2000
    report("update_book(2 x 1000 pairs)", ours, peer, "Python pair copy")
    peer = timeit.timeit(lambda: sum(floats), number=n // 20) / (n // 20)
    print(f"(sum of 1000 floats for scale: {peer * 1e9:.1f} ns)")


if __name__ == "__main__":
    main()
