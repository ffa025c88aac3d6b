import pytest


@pytest.fixture
def db_file(tmp_path):
    """A path for a collector's store file, in a fresh directory."""
    return str(tmp_path / "collector.db")
