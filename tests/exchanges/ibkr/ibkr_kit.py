"""What the tests of the Interactive Brokers connector share: a scripted gateway's
portfolio routes, and ibind's client on a fake gateway."""
import os

from fakes import resp

ACCT = "DU1234567"
BASE = "/v1/api"
ACCOUNTS = [{"id": ACCT, "accountId": ACCT, "accountVan": ACCT, "type": "DEMO"}]


def portfolio(gw, *pages, account=ACCT):
    """Routes on the scripted gateway `gw` what a position sync asks: the portfolio
    accounts, the cache's invalidation, and `pages` (lists of rows, or answers) at
    /positions/0, 1, ... and an empty page after them. Returns the pages' path prefix."""
    gw.route("GET", BASE + "/portfolio/accounts", resp(200, json=ACCOUNTS))
    gw.route("POST", f"{BASE}/portfolio/{account}/positions/invalidate", resp(200, json={"message": "success"}))
    path = f"{BASE}/portfolio/{account}/positions/"
    for k, page in enumerate(pages + ([],)):
        gw.route("GET", path + str(k), page if not isinstance(page, list) else resp(200, json=page))
    return path


def ibind_client(venue, account=ACCT):
    """ibind's client (a published client of the gateway, pinned in the test extra) on the
    fake gateway `venue`; the caller closes it."""
    os.environ.setdefault("IBIND_LOG_TO_FILE", "False")
    from ibind import IbkrClient  # noqa: PLC0415 (its log set-up reads the environment on import)

    return IbkrClient(url=venue.url + "/", account_id=account, auto_register_shutdown=False, use_session=False,
                      max_retries=0)
