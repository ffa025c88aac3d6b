"""The venue's official client (kalshi-python-sync, pinned as a test oracle) on the
account the tests' engines trade (restart_kit's key), for reading what they read; and such
an engine."""
from kalshi_python_sync import Configuration, KalshiClient

import _vantrel as vt
from exchanges.restart_kit import RISK, kalshi_pem


def kalshi_engine(url: str, risk: dict | None = None, **kw) -> vt.Engine:
    """An engine trading the account at `url` (a fake venue's), under restart_kit's RISK with
    `risk` over it; `kw` go to the engine (a db_path)."""
    return vt.Engine(exchange_type="kalshi", exchange_key="key-id", password=kalshi_pem(), api_url=url,
                     risk_config=vt.RiskConfig(**{**RISK, **(risk or {})}), **kw)


def official_client(url: str) -> KalshiClient:
    config = Configuration(host=url)
    config.api_key_id = "key-id"
    config.private_key_pem = kalshi_pem()
    return KalshiClient(config)
