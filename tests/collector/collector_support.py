"""Shared by the collector tests: reading a store file back, and running a collector
until a condition holds (the fakes themselves: tests/fakes; the db_file fixture:
conftest.py)."""
import sqlite3
import time


def rows(path, sql, *args):
    """The rows of `sql` on the file at `path`, read with Python's own sqlite3."""
    con = sqlite3.connect(path)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def wait_until(pred, timeout=20.0):
    """Polls `pred` until it holds or `timeout` seconds have passed; its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def collect_until(col, pred, timeout=20.0):
    """Starts `col`, waits until `pred` holds (see wait_until) and stops it again, whatever
    happened; whether `pred` held."""
    col.start()
    try:
        return wait_until(pred, timeout)
    finally:
        col.stop()
