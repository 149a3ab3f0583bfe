"""vantrex.screener against its pure-Python counterpart: rank_by_volume, once
per bot and cycle over every listed pair, on 500, 2,000 and 20,000 rows with
a float column and with a column of texts, as a real exchange's 24-hour
statistics come (a quarter of the pairs are not USDT pairs).

The "floor" cases time only the fixed pandas calls that any implementation
of the ranking makes (the empty test, the column test, reading the column)
against the chain: their ratio is the most any native ranking can reach."""

from __future__ import annotations

import functools

import numpy as np
import pandas as pd
import pyref_screener
from run import Case

from vantrex import screener


def _frame(n: int, texts: bool) -> tuple[pd.DataFrame, set[str]]:
    rng = np.random.default_rng(n)
    names = [f"C{i}USDT" if i % 4 else f"C{i}BTC" for i in range(n)]
    volume = rng.lognormal(14, 2, n).round(2)
    frame = pd.DataFrame({
        "quote_volume": volume.astype(str) if texts else volume,
        "volume": volume / 3, "price_change_pct": rng.normal(0, 5, n), "last_price": volume / 1e4,
        "high_price": volume / 9e3, "low_price": volume / 11e3, "trades": rng.integers(1, 10**6, n),
    }, index=pd.Index(names, name="symbol"))
    return frame, {s for s in names if s.endswith("USDT")}


def _fixed_calls(frame: pd.DataFrame) -> None:
    frame.empty
    "quote_volume" in frame.columns
    frame["quote_volume"]


def cases() -> list[Case]:
    result = []
    for texts in (False, True):
        for n in (500, 2_000, 20_000):
            frame, allowed = _frame(n, texts)
            assert screener.rank_by_volume(frame, allowed, 5e6, 20) == \
                pyref_screener.rank_by_volume(frame, allowed, 5e6, 20)
            target = None if texts else {500: None, 2_000: 20, 20_000: 10}[n]
            result.append(Case(
                f"screener.rank_by_volume {'text' if texts else 'float'} {n:,} rows",
                native=functools.partial(screener.rank_by_volume, frame, allowed, 5e6, 20),
                python=functools.partial(pyref_screener.rank_by_volume, frame, allowed, 5e6, 20),
                number=max(20, 400_000 // n // (4 if texts else 1)), target=target or (1 if texts else None)))
    for n in (2_000, 20_000):
        frame, allowed = _frame(n, False)
        result.append(Case(f"screener floor: fixed pandas calls {n:,}",
                           native=functools.partial(_fixed_calls, frame),
                           python=functools.partial(pyref_screener.rank_by_volume, frame, allowed, 5e6, 20),
                           number=max(20, 400_000 // n)))
    return result
