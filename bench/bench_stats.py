"""vantrex.stats against a straightforward implementation of the same
figures: the Deflated Sharpe Ratio with moments summed bar by bar in Python,
and CSCV with a pass over the bars of every split.

    python bench/run.py stats        ratios at sizes the reference finishes
    python bench/bench_stats.py      the grid of 1,000 trials x 5,000 bars with
                                     16 blocks (12,870 splits); the reference's
                                     time for it is extrapolated from its first
                                     splits, as all of them take minutes
"""

from __future__ import annotations

import functools
import math
import statistics
import sys
import time

import numpy as np
import pyref_stats
from run import Case

from vantrex import stats


def _noise(n_trials: int, n_bars: int, seed: int = 11) -> np.ndarray:
    return np.random.default_rng(seed).normal(0.0, 0.01, (n_trials, n_bars))


def _check_same(returns: np.ndarray, blocks: int) -> None:
    """The two sides must compute the same figures, or the ratio means nothing."""
    assert math.isclose(stats.deflated_sharpe(returns, 0).dsr,
                        pyref_stats.deflated_sharpe(returns, 0)[0], rel_tol=1e-9)
    assert stats.pbo_cscv(returns, blocks).pbo == pyref_stats.pbo_cscv(returns, blocks)[0]


def cases() -> list[Case]:
    dsr_returns = _noise(1_000, 5_000)
    pbo_returns = _noise(200, 2_000)
    _check_same(pbo_returns, 12)
    return [
        Case("stats.deflated_sharpe 1000 x 5000",
             native=functools.partial(stats.deflated_sharpe, dsr_returns, 0),
             python=functools.partial(pyref_stats.deflated_sharpe, dsr_returns, 0),
             number=1),
        Case("stats.pbo_cscv 200 x 2000, 12 blocks",
             native=functools.partial(stats.pbo_cscv, pbo_returns, 12),
             python=functools.partial(pyref_stats.pbo_cscv, pbo_returns, 12),
             number=1),
    ]


def _median_seconds(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> int:
    n_trials, n_bars, blocks, sample = 1_000, 5_000, 16, 200
    returns = _noise(n_trials, n_bars)
    n_splits = math.comb(blocks, blocks // 2)
    print(f"Python {sys.version.split()[0]}; {n_trials} trials x {n_bars} bars, "
          f"{blocks} blocks ({n_splits:,} splits); median of 5")
    dsr = _median_seconds(lambda: stats.deflated_sharpe(returns, 0), 5)
    pbo = _median_seconds(lambda: stats.pbo_cscv(returns, blocks), 5)
    ref_dsr = _median_seconds(lambda: pyref_stats.deflated_sharpe(returns, 0), 1)
    ref_pbo = _median_seconds(lambda: pyref_stats.pbo_cscv(returns, blocks, max_splits=sample), 1)
    ref_pbo *= n_splits / sample
    print(f"{'deflated_sharpe':16} {dsr:8.3f} s   reference {ref_dsr:8.1f} s   {ref_dsr / dsr:7.0f}x")
    print(f"{'pbo_cscv':16} {pbo:8.3f} s   reference {ref_pbo:8.1f} s   {ref_pbo / pbo:7.0f}x"
          f"   (reference from its first {sample} splits)")
    print(f"{'both':16} {dsr + pbo:8.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
