import pytest

import _vantrel as vt


def pytest_collection_modifyitems(config, items):
    """Until the engine builds the hyperliquid connector, its engine tests cannot run."""
    try:
        vt.Engine(exchange_type="hyperliquid")
    except Exception as e:  # noqa: BLE001 - only the build's refusal is looked at
        if "connector is not available in this build" not in str(e):
            return
    else:
        return
    here = __file__.rsplit("/", 1)[0]
    for item in items:
        if str(item.fspath).startswith(here):
            item.add_marker(pytest.mark.skip(reason="the hyperliquid connector is not in this build yet"))
