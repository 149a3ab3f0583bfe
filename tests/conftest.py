"""Shared fixtures for the test suite."""

from __future__ import annotations

import collections
import gc
import sys
from typing import Callable

import pytest


def _run(fn: Callable[[], object], n: int, expect: type[BaseException] | None) -> None:
    if expect is None:
        for _ in range(n):
            fn()
        return
    for _ in range(n):
        try:
            fn()
        except expect:
            pass
        else:
            raise AssertionError(f"{fn!r} did not raise {expect.__name__}")


@pytest.fixture
def assert_no_leak():
    """check(fn, n=100_000, expect=None): calls fn n times and fails when the
    interpreter's count of allocated memory blocks grew by more than a small
    slack, i.e. when a call leaks a reference.  With `expect`, every call must
    raise that exception (error paths leak too)."""

    def check(fn: Callable[[], object], n: int = 100_000, expect: type[BaseException] | None = None,
               slack: int = 200) -> None:
        _run(fn, 2_000, expect)  # warm caches, free lists and interned names
        gc.collect()
        before = sys.getallocatedblocks()
        _run(fn, n, expect)
        gc.collect()
        grown = sys.getallocatedblocks() - before
        assert grown < slack, f"{grown} memory blocks more after {n} calls"
        CAMPAIGNS["leaks"].update({"loops": 1, "calls": n})

    return check


@pytest.fixture
def run_threads():
    """run(work, n=32, timeout=120): starts n threads that each call work(i)
    once all of them are ready (a barrier, so the calls overlap), joins them,
    and raises the first exception any of them raised.  Returns the results
    of work(i) in the order of i."""
    import threading

    def run(work: Callable[[int], object], n: int = 32, timeout: float = 120) -> list:
        barrier = threading.Barrier(n)
        results: list = [None] * n
        errors: list[BaseException] = []

        def body(i: int) -> None:
            try:
                barrier.wait()
                results[i] = work(i)
            except BaseException as exc:  # noqa: BLE001 - re-raised by the caller's thread
                errors.append(exc)

        threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout)
        assert not any(t.is_alive() for t in threads), "a thread did not finish in time"
        if errors:
            raise errors[0]
        return results

    return run


# ---- campaign figures ---------------------------------------------------------------
#
# The reliability tests (tests/reliability/ and the leak loops above) count
# what they did: calls fuzzed, faults injected, loops, threads and calls.
# One line per campaign that ran is printed at the end of the session.

CAMPAIGNS: collections.defaultdict[str, collections.Counter] = collections.defaultdict(collections.Counter)


@pytest.fixture
def campaign():
    """campaign(name) -> the Counter of that campaign's figures, printed at
    the end of the session as "name: <count> <figure>, ..."."""
    return lambda name: CAMPAIGNS[name]


def pytest_terminal_summary(terminalreporter):
    ran = {name: figures for name, figures in CAMPAIGNS.items() if figures}
    if not ran:
        return
    terminalreporter.section("reliability figures")
    for name, figures in ran.items():
        terminalreporter.write_line(f"{name}: " + ", ".join(f"{n:,} {what}" for what, n in figures.items()))


# ---------------------------------------------------------------------------
# Host layer: vantrex.config, vantrex.exchange, vantrex.backtest, vantrex.analysis
# ---------------------------------------------------------------------------

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402


@pytest.fixture
def fresh_cache():
    """The shared market data cache (vantrex.tickstash), empty before and after the test."""
    from vantrex import tickstash

    tickstash.clear()
    yield tickstash
    tickstash.clear()


def build_candles(close, *, open=None, high=None, low=None, volume=1000.0, buy_share=0.5,
                  trades=100, start="2024-01-01", freq="1h"):
    """A candle frame with the exchange's columns from per-bar values.

    Scalars are repeated for every bar; ``open`` defaults to the previous
    close, ``high``/``low`` to the larger/smaller of open and close.
    """
    close = np.asarray(close, dtype=float)
    n = len(close)
    if open is None:
        open = np.concatenate(([close[0]], close[:-1]))
    open = np.broadcast_to(np.asarray(open, dtype=float), n)
    high = np.maximum(open, close) if high is None else np.broadcast_to(np.asarray(high, dtype=float), n)
    low = np.minimum(open, close) if low is None else np.broadcast_to(np.asarray(low, dtype=float), n)
    volume = np.broadcast_to(np.asarray(volume, dtype=float), n)
    return pd.DataFrame({
        "open_time": pd.date_range(start, periods=n, freq=freq, tz="UTC"),
        "open": open, "high": high, "low": low, "close": close,
        "volume": volume,
        "quote_volume": volume * close,
        "taker_buy_volume": volume * np.broadcast_to(buy_share, n),
        "trades": np.broadcast_to(np.asarray(trades, dtype=np.int64), n),
    })


@pytest.fixture
def candles():
    """The candle-frame builder ``build_candles``."""
    return build_candles


@pytest.fixture(scope="module")
def cluster():
    """The address of a local Dask cluster of two worker processes (on 127.0.0.1)."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  worker_dashboard_address=None) as c:
        yield c.scheduler_address
