"""Straightforward vantrex.stats, for the benchmarks: the Deflated Sharpe
Ratio with the moments of every trial summed bar by bar in pure Python, and
CSCV with a pass over the bars of both halves for every split.  Same
conventions as the package (ddof=1 Sharpe ratios, flat trials left out, a
half without variation has Sharpe ratio 0, mean ranks for ties), returning
only the figures; input checks and the too-little-data paths are left out."""

from __future__ import annotations

import itertools
import math

import numpy as np

EULER_GAMMA = 0.5772156649015329


def _norm_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def _norm_ppf(p):
    # bisection: slow and plainly right
    lo, hi = -40.0, 40.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if _norm_cdf(mid) < p:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def _moments(row):
    n = len(row)
    mean = math.fsum(row) / n
    dev = [v - mean for v in row]
    m2 = math.fsum(d * d for d in dev) / n
    m3 = math.fsum(d * d * d for d in dev) / n
    m4 = math.fsum(d * d * d * d for d in dev) / n
    return mean, m2, m3, m4


def deflated_sharpe(trial_returns, winner):
    """(dsr, expected_max_sharpe, trials_sharpe_std)"""
    rows = [list(map(float, r)) for r in trial_returns]
    n_bars = len(rows[0])
    sharpes, w_sharpe = [], None
    for i, row in enumerate(rows):
        if max(row) == min(row):
            continue
        mean, m2, m3, m4 = _moments(row)
        sr = mean / math.sqrt(m2 * n_bars / (n_bars - 1))
        sharpes.append(sr)
        if i == winner:
            w_sharpe, skew, kurt = sr, m3 / m2 ** 1.5, m4 / m2 ** 2
    n = len(sharpes)
    avg = math.fsum(sharpes) / n
    var = math.fsum((s - avg) ** 2 for s in sharpes) / (n - 1)
    sr0 = math.sqrt(var) * ((1 - EULER_GAMMA) * _norm_ppf(1 - 1 / n)
                            + EULER_GAMMA * _norm_ppf(1 - 1 / (n * math.e)))
    z = (w_sharpe - sr0) * math.sqrt(n_bars - 1) / math.sqrt(
        1 - skew * w_sharpe + (kurt - 1) / 4 * w_sharpe ** 2)
    return _norm_cdf(z), sr0, math.sqrt(var)


def _sharpe(x):
    """Per-row Sharpe ratio of x (trials x bars); 0 where a row does not vary."""
    sd = x.std(axis=1, ddof=1)
    flat = x.max(axis=1) == x.min(axis=1)
    return np.where(flat, 0.0, x.mean(axis=1) / np.where(flat, 1.0, sd))


def pbo_cscv(trial_returns, blocks=16, max_splits=None):
    """(pbo, logits); with max_splits, only the first splits are done (for timing)."""
    x = np.asarray(trial_returns, dtype=float)
    x = x[x.max(axis=1) > x.min(axis=1)]
    n_trials, n_bars = x.shape
    bounds = np.linspace(0, n_bars, blocks + 1).astype(int)
    bars_of = [np.arange(bounds[b], bounds[b + 1]) for b in range(blocks)]
    logits = []
    splits = itertools.combinations(range(blocks), blocks // 2)
    for train in itertools.islice(splits, max_splits):
        test = [b for b in range(blocks) if b not in train]
        is_sr = _sharpe(x[:, np.concatenate([bars_of[b] for b in train])])
        oos_sr = _sharpe(x[:, np.concatenate([bars_of[b] for b in test])])
        chosen = oos_sr[int(np.argmax(is_sr))]
        rank = (oos_sr < chosen).sum() + ((oos_sr == chosen).sum() + 1) / 2
        omega = rank / (n_trials + 1)
        logits.append(math.log(omega / (1 - omega)))
    return sum(l <= 0 for l in logits) / len(logits), logits
