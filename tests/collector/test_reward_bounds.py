"""The reward-market listing's bounds, against a fake of clob.polymarket.com inside the
test namespace (skipped outside it): a venue answering pages of empty entries, or of
huge ones, costs at most kRewardMarketBound markets (100,000) and kRewardAnswerBytes of
answers (64 MiB), with a warning that the listing was cut."""
import pytest

from fakes import resp

CLOB = "clob.polymarket.com"
PATH = "/sampling-simplified-markets"
EMPTY_ENTRIES = 3_300_000  # "{}," each: a page just under the client's 10 MB answer limit


def empty_page(cursor):
    return '{"data":[' + ",".join(["{}"] * EMPTY_ENTRIES) + '],"next_cursor":"' + cursor + '"}'


# The resident set's peak during the fetch above where it stood before it (kernel
# figures in KiB: VmHWM, VmRSS).
PEAK = """
import _vantrel as vt

def kib(name):
    with open("/proc/self/status") as f:
        return next(int(ln.split()[1]) for ln in f if ln.startswith(name + ":"))

before = kib("VmRSS")
markets = vt.fetch_reward_markets()
print("markets", len(markets), "questions", sum(len(m.question) for m in markets))
print("grew_kib", kib("VmHWM") - before)
"""


def run_listing(run_logged):
    r = run_logged(PEAK, log="warn")
    assert r.returncode == 0, r.stderr
    out = dict(ln.split(maxsplit=1) for ln in r.stdout.splitlines() if ln.startswith(("markets", "grew_kib")))
    (cut,) = [ln for ln in r.stdout.splitlines() if "reward market listing cut at its bound" in ln]
    return out, cut


def test_pages_of_empty_entries_cost_at_most_the_market_bound(fake_https, run_logged):
    page = empty_page("Mg==")
    fake_https(CLOB).route("GET", PATH, resp(200, body=page, headers={"Content-Type": "application/json"}))
    out, cut = run_listing(run_logged)
    assert out["markets"] == "100000 questions 0"
    assert "WARN" in cut and "bound=markets" in cut and "markets=100000" in cut
    # The page's 3.3 million entries were never held at once (read whole, about 510 MB;
    # now about 57 MB: the answer, the 100,000 markets and their Python objects).
    assert int(out["grew_kib"]) < 150 * 1024
    assert len(fake_https(CLOB).requests) == 1


def test_pages_of_huge_entries_cost_at_most_the_byte_bound(fake_https, run_logged):
    # Each page one market whose question is 9.5 MB: 64 MiB of answers are read (7 pages),
    # then the listing is cut.
    question = "q" * 9_500_000

    def answer(req):
        n = int(req.params.get("next_cursor", ["0"])[0]) + 1
        return resp(200, body='{"data":[{"condition_id":"0x%d","question":"%s"}],"next_cursor":"%d"}'
                    % (n, question, n), headers={"Content-Type": "application/json"})

    fake_https(CLOB).route("GET", PATH, answer)
    out, cut = run_listing(run_logged)
    assert out["markets"] == f"8 questions {8 * len(question)}"
    assert "bound=bytes" in cut and "markets=8" in cut
    assert len(fake_https(CLOB).requests) == 8
