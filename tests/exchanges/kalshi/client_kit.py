"""The venue's official client (kalshi-python-sync, pinned as a test oracle) on the
account the tests' engines trade (restart_kit's key), for reading what they read."""
from kalshi_python_sync import Configuration, KalshiClient

from exchanges.restart_kit import kalshi_pem


def official_client(url: str) -> KalshiClient:
    config = Configuration(host=url)
    config.api_key_id = "key-id"
    config.private_key_pem = kalshi_pem()
    return KalshiClient(config)
