"""How much of a grid search's winner is luck: the Deflated Sharpe Ratio and
the Probability of Backtest Overfitting.

Both functions take the same input, ``trial_returns``: a 2-D array with one
row per trial (a parameter combination of the grid) and one column per bar,
holding that trial's return over that bar (a fraction, e.g. 0.002 for +0.2 %),
every row aligned to the same bars.  A frame with one column per trial is the
transpose of this (``frame.to_numpy().T``); a ``pandas.DataFrame`` indexed by
time is taken to be such a frame, bars by trials, and refused with a
``ValueError`` that says so (its transpose, indexed by trial with the times as
columns, is accepted).

Conventions shared by both:

* Sharpe ratios are per bar, not annualised: mean / standard deviation, the
  standard deviation with ``ddof=1``.  Both figures are unchanged by scaling a
  trial's returns, and the rows are scaled internally so that extreme
  magnitudes neither overflow nor underflow.
* A trial whose returns never change (a combination that never traded) has no
  Sharpe ratio; it is left out and counted in ``n_flat``.
* Malformed input raises: ``TypeError`` for values that are not real numbers
  or a non-integer ``winner``/``blocks``/``min_bars``, ``ValueError`` for a
  shape that is not 2-D, NaN or infinite values, and out-of-range arguments.
* Too little data is not an error: the figure is ``None`` and ``reason`` says
  in a plain sentence what is missing.  The counts are always filled in; the
  other values are ``None`` with the figure.

SciPy is not a dependency, so the normal distribution is computed here from
``math.erfc`` and a rational approximation of its quantile refined by one
Halley step.
"""

from __future__ import annotations

import dataclasses
import itertools
import math
import operator

import numpy as np

__all__ = ["DeflatedSharpeResult", "PBOResult", "deflated_sharpe", "pbo_cscv",
           "MIN_BARS", "MAX_BLOCKS"]

#: Default for ``min_bars``: fewer bars than this give no figure, as the
#: normal approximation behind a Sharpe ratio's error wants a few dozen.
MIN_BARS = 30
#: Largest ``blocks`` for ``pbo_cscv``: 22 blocks make 705,432 splits, and every
#: two more blocks multiply the work by about four.
MAX_BLOCKS = 22

EULER_GAMMA = 0.5772156649015329

# Splits per chunk times trials times blocks per half, bounded so the
# temporaries of one chunk stay in the tens of megabytes.
_CHUNK_ELEMENTS = 1 << 22

# A half whose sum of squared deviations is this small relative to its sum of
# squares does not vary: what is left is rounding.
_FLAT_TOLERANCE = 1e-12


@dataclasses.dataclass(frozen=True)
class DeflatedSharpeResult:
    """The Deflated Sharpe Ratio of the winner and what it is made of.

    ``dsr`` is a probability in [0, 1], or None with ``reason`` when the data
    are too few.  Sharpe ratios are per bar; ``kurtosis`` is the plain fourth
    standardised moment (3 for normal returns).
    """

    dsr: float | None
    reason: str | None
    winner: int
    sharpe: float | None               # the winner's Sharpe ratio
    expected_max_sharpe: float | None  # SR0: the best of n_trials zero-skill trials
    trials_sharpe_std: float | None    # dispersion of the trials' Sharpe ratios
    skewness: float | None             # of the winner's returns
    kurtosis: float | None
    n_trials: int                      # trials behind the figure (flat ones left out)
    n_flat: int
    n_bars: int


@dataclasses.dataclass(frozen=True, eq=False)
class PBOResult:
    """The Probability of Backtest Overfitting and the CSCV logits it counts.

    ``pbo`` is the share of splits whose logit is <= 0, or None with
    ``reason`` when the data are too few.  ``logits`` is a read-only array
    with one value per split, the splits in lexicographic order of their
    training blocks (the first has blocks 0 .. blocks/2 - 1).
    """

    pbo: float | None
    reason: str | None
    logits: np.ndarray | None
    n_trials: int   # trials behind the figure (flat ones left out)
    n_flat: int
    n_bars: int
    blocks: int
    n_splits: int


# -- the normal distribution ---------------------------------------------

def _norm_cdf(x: float) -> float:
    """Standard normal CDF; erfc keeps the lower tail accurate."""
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


# P. J. Acklam's rational approximation of the normal quantile (relative
# error below 1.15e-9), central region and tails.
_A = (-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
      1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00)
_B = (-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
      6.680131188771972e+01, -1.328068155288572e+01)
_C = (-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
      -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00)
_D = (7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
      3.754408661907416e+00)
_P_LOW = 0.02425


def _norm_ppf(p: float) -> float:
    """Standard normal quantile for 0 < p < 1, to about machine precision."""
    if not 0.0 < p < 1.0:
        raise ValueError(f"probability must be in (0, 1), got {p!r}")
    a, b, c, d = _A, _B, _C, _D
    if p < _P_LOW or p > 1.0 - _P_LOW:
        q = math.sqrt(-2.0 * math.log(min(p, 1.0 - p)))
        x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) / \
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0)
        if p > 0.5:
            x = -x
    else:
        q = p - 0.5
        r = q * q
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q / \
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0)
    # One Halley step on Phi(x) - p; in the upper tail the error is taken on
    # the complement so that 1 - p does not lose the digits.
    if p > 0.5:
        e = (1.0 - p) - 0.5 * math.erfc(x / math.sqrt(2.0))
    else:
        e = _norm_cdf(x) - p
    u = e * math.sqrt(2.0 * math.pi) * math.exp(0.5 * x * x)
    return x - u / (1.0 + 0.5 * x * u)


# -- input ---------------------------------------------------------------

def _time_index(index) -> bool:
    """Whether a frame's index holds times (without importing pandas here)."""
    kind = getattr(index, "inferred_type", None)
    return isinstance(kind, str) and (kind.startswith("datetime") or kind in ("date", "period", "timedelta"))


def _as_matrix(trial_returns) -> np.ndarray:
    # A frame of one column per trial, indexed by the bars' times, is the usual
    # way to hold such returns and the transpose of what is wanted: read as it
    # stands, every bar would count as a trial.
    if type(trial_returns).__name__ == "DataFrame" and _time_index(getattr(trial_returns, "index", None)):
        rows, columns = getattr(trial_returns, "shape", ("?", "?"))
        raise ValueError(f"trial_returns is a DataFrame indexed by time ({rows} bars x {columns} "
                         "trials); pass it as trials x bars: frame.T or frame.to_numpy().T")
    try:
        arr = np.asarray(trial_returns)
    except ValueError as exc:  # ragged rows
        raise ValueError(f"trial_returns must be a 2-D array (trials x bars): {exc}") from None
    if arr.ndim != 2:
        raise ValueError("trial_returns must be a 2-D array (trials x bars), "
                         f"got {arr.ndim} dimension{'' if arr.ndim == 1 else 's'}")
    if arr.dtype.kind not in "iuf":
        raise TypeError(f"trial_returns must hold real numbers, got dtype {arr.dtype}")
    arr = arr.astype(np.float64, copy=False)
    finite = np.isfinite(arr)
    if not finite.all():
        trial, bar = np.argwhere(~finite)[0]
        raise ValueError("trial_returns holds NaN or infinite values "
                         f"(the first at trial {trial}, bar {bar})")
    return arr


def _int_arg(name: str, value) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _min_bars_arg(value) -> int:
    value = _int_arg("min_bars", value)
    if value < 0:
        raise ValueError(f"min_bars must be >= 0, got {value}")
    return value


def _varying_rows(arr: np.ndarray) -> np.ndarray:
    """Mask of the trials whose returns change at least once."""
    if arr.shape[1] == 0:
        return np.zeros(arr.shape[0], dtype=bool)
    return arr.max(axis=1) > arr.min(axis=1)


def _centred(rows: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Each row divided by its largest magnitude, then less its mean (in place;
    ``rows`` is a copy made for this).  The statistics here do not depend on
    scale, values in [-1, 1] square without over- or underflow, and centred
    sums of squares keep their digits."""
    rows /= np.abs(rows).max(axis=1, keepdims=True)
    means = rows.mean(axis=1)
    rows -= means[:, None]
    return rows, means


# -- Deflated Sharpe Ratio ----------------------------------------------

def _expected_max_sharpe(sharpe_var: float, n_trials: int) -> float:
    """E[max] of n_trials Sharpe ratios of zero-skill trials with variance sharpe_var."""
    return math.sqrt(sharpe_var) * (
        (1.0 - EULER_GAMMA) * _norm_ppf(1.0 - 1.0 / n_trials)
        + EULER_GAMMA * _norm_ppf(1.0 - 1.0 / (n_trials * math.e)))


def _psr_z(sharpe: float, benchmark: float, n_bars: int, skewness: float,
           kurtosis: float) -> float | None:
    """The standardised distance of the Sharpe ratio from the benchmark; None
    when its standard error vanishes (a two-point return distribution)."""
    spread = 1.0 - skewness * sharpe + (kurtosis - 1.0) / 4.0 * sharpe * sharpe
    if not spread > 0.0:
        return None
    return (sharpe - benchmark) * math.sqrt(n_bars - 1) / math.sqrt(spread)


def deflated_sharpe(trial_returns, winner, *, min_bars: int = MIN_BARS) -> DeflatedSharpeResult:
    """The Deflated Sharpe Ratio of trial ``winner`` among all the trials.

    ``trial_returns`` is trials x bars of per-bar returns (see the module
    docstring); ``winner`` is the row index of the selected trial, 0 <= winner
    < number of rows.  With N the trials whose returns vary, T the bars, SR
    the winner's per-bar Sharpe ratio, g3 the skewness and g4 the kurtosis of
    its returns (m3 / m2**1.5 and m4 / m2**2 of the central moments), and V
    the sample variance (ddof=1) of the N trials' Sharpe ratios:

        SR0 = sqrt(V) * ((1 - gamma) * Phi^-1(1 - 1/N)
                         + gamma * Phi^-1(1 - 1/(N e)))
        DSR = Phi((SR - SR0) * sqrt(T - 1)
                  / sqrt(1 - g3 * SR + (g4 - 1) / 4 * SR**2))

    gamma is the Euler-Mascheroni constant and Phi the standard normal CDF.
    SR0 is the expected maximum Sharpe ratio of N trials without skill, and
    DSR the Probabilistic Sharpe Ratio against it: the probability that the
    winner's true Sharpe ratio is above zero once its selection as the best
    of N is accounted for (the paper reads 0.95 and above as significant).
    N counts every varying trial as independent; trials of a grid are
    correlated, so fewer are independent and SR0 and the DSR err on the safe
    side (SR0 high, the DSR low).

    Bailey, D. H. and López de Prado, M. (2014), "The Deflated Sharpe Ratio:
    Correcting for Selection Bias, Backtest Overfitting and Non-Normality",
    Journal of Portfolio Management 40(5), 94-107.

    The figure is None (with ``reason``) for fewer than ``min_bars`` bars
    (at least 2 are needed in any case), a winner whose returns do not vary,
    fewer than 2 varying trials, or a return distribution that leaves the
    Sharpe ratio's standard error at zero.
    """
    arr = _as_matrix(trial_returns)
    winner = _int_arg("winner", winner)
    min_bars = _min_bars_arg(min_bars)
    n_rows, n_bars = arr.shape
    if not 0 <= winner < n_rows:
        raise ValueError(f"winner must be a row index from 0 to {n_rows - 1}, got {winner}"
                         if n_rows else "trial_returns has no trials")
    varying = _varying_rows(arr)
    n_trials = int(varying.sum())

    def too_little(reason: str) -> DeflatedSharpeResult:
        return DeflatedSharpeResult(None, reason, winner, None, None, None, None, None,
                                    n_trials, n_rows - n_trials, n_bars)

    needed = max(min_bars, 2)
    if n_bars < needed:
        return too_little(f"too few bars: {n_bars}, at least {needed} are needed")
    if not varying[winner]:
        return too_little("the winner's returns never change, so it has no Sharpe ratio")
    if n_trials < 2:
        return too_little(f"too few trials whose returns vary: {n_trials}, at least 2 are needed")

    dev, means = _centred(arr[varying])
    sharpes = means / np.sqrt(np.einsum("ij,ij->i", dev, dev) / (n_bars - 1))
    sharpe_var = float(sharpes.var(ddof=1))
    benchmark = _expected_max_sharpe(sharpe_var, n_trials)

    position = int(varying[:winner].sum())  # the winner's row among the varying ones
    w_dev = dev[position]
    m2 = float(np.mean(w_dev ** 2))
    skewness = float(np.mean(w_dev ** 3)) / m2 ** 1.5
    kurtosis = float(np.mean(w_dev ** 4)) / m2 ** 2
    sharpe = float(sharpes[position])
    z = _psr_z(sharpe, benchmark, n_bars, skewness, kurtosis)
    if z is None:
        return too_little("the winner's returns take two values only, which leaves "
                          "its Sharpe ratio without a standard error")
    return DeflatedSharpeResult(_norm_cdf(z), None, winner, sharpe, benchmark,
                                math.sqrt(sharpe_var), skewness, kurtosis,
                                n_trials, n_rows - n_trials, n_bars)


# -- Probability of Backtest Overfitting -----------------------------------

def _half_sharpes(count: np.ndarray, sums: np.ndarray, squares: np.ndarray,
                  means: np.ndarray) -> np.ndarray:
    """Sharpe ratios of half-samples from their bar count and the sums and sums
    of squares of the returns minus each trial's overall mean (splits x trials).
    A half without variation has Sharpe ratio 0: the trial did not trade there."""
    count = count[:, None]
    deviations = squares - sums * sums / count
    flat = deviations <= _FLAT_TOLERANCE * squares
    spread = np.sqrt(np.where(flat, 1.0, deviations) / (count - 1))
    return np.where(flat, 0.0, (means + sums / count) / spread)


def _logits(is_sharpe: np.ndarray, oos_sharpe: np.ndarray) -> np.ndarray:
    """Per split: the logit of the out-of-sample relative rank of the trial
    that is best in sample (the first of equal bests; ties share their mean rank)."""
    n_splits, n_trials = is_sharpe.shape
    best = is_sharpe.argmax(axis=1)
    chosen = oos_sharpe[np.arange(n_splits), best][:, None]
    rank = (oos_sharpe < chosen).sum(axis=1) + ((oos_sharpe == chosen).sum(axis=1) + 1) / 2
    omega = rank / (n_trials + 1)
    return np.log(omega / (1.0 - omega))


def pbo_cscv(trial_returns, blocks: int = 16, *, min_bars: int = MIN_BARS) -> PBOResult:
    """The Probability of Backtest Overfitting by combinatorially symmetric
    cross-validation (CSCV).

    ``trial_returns`` is trials x bars of per-bar returns (see the module
    docstring).  The bars are cut into ``blocks`` consecutive blocks S (an
    even number from 2 to MAX_BLOCKS) whose sizes differ by at most one bar,
    so no bar is dropped.  Every choice c of S/2 blocks is a split: the chosen
    blocks are the training half J, the others the testing half J', giving
    C(S, S/2) splits (12,870 for S = 16).  For each split, with N trials:

        n*    = argmax over trials of the Sharpe ratio on J
        w_c   = rank of trial n*'s Sharpe ratio on J' among the N / (N + 1)
        l_c   = ln(w_c / (1 - w_c))
        PBO   = #{c : l_c <= 0} / C(S, S/2)

    l_c <= 0 means that the best trial in sample is at or below the median
    out of sample; a PBO near 1/2 is what pure luck gives, near 0 a choice
    that holds up.  Ranks run from 1 (lowest) to N; equal values share their
    mean rank, and of equal bests in sample the first trial is taken.

    Bailey, D. H., Borwein, J. M., López de Prado, M. and Zhu, Q. J. (2017),
    "The Probability of Backtest Overfitting", Journal of Computational
    Finance 20(4), 39-69.

    The Sharpe ratios of each half come from per-block sums and sums of squares
    of each trial's returns, vectorised over chunks of splits, so the cost
    grows with trials x splits x blocks rather than with the bars.

    The figure is None (with ``reason``) for fewer than ``min_bars`` bars or
    fewer than 2 bars per block, or fewer than 2 trials whose returns vary.
    """
    arr = _as_matrix(trial_returns)
    blocks = _int_arg("blocks", blocks)
    min_bars = _min_bars_arg(min_bars)
    if blocks < 2 or blocks % 2 or blocks > MAX_BLOCKS:
        raise ValueError(f"blocks must be an even number from 2 to {MAX_BLOCKS}, got {blocks}")
    n_rows, n_bars = arr.shape
    n_splits = math.comb(blocks, blocks // 2)
    varying = _varying_rows(arr)
    n_trials = int(varying.sum())

    def too_little(reason: str) -> PBOResult:
        return PBOResult(None, reason, None, n_trials, n_rows - n_trials, n_bars, blocks, n_splits)

    needed = max(min_bars, 2 * blocks)
    if n_bars < needed:
        return too_little(f"too few bars: {n_bars}, at least {needed} are needed "
                          f"({blocks} blocks of 2 bars or more)")
    if n_trials < 2:
        return too_little(f"too few trials whose returns vary: {n_trials}, at least 2 are needed")

    centred, means = _centred(arr[varying])
    starts = np.linspace(0, n_bars, blocks + 1).astype(np.int64)[:-1]
    # blocks x trials, so that a split's blocks are a gather on the first axis
    block_sums = np.add.reduceat(centred, starts, axis=1).T.copy()
    block_squares = np.add.reduceat(centred * centred, starts, axis=1).T.copy()
    block_counts = np.diff(np.append(starts, n_bars)).astype(np.float64)
    total_sums = block_sums.sum(axis=0)
    total_squares = block_squares.sum(axis=0)

    # The splits come in complementary pairs: the first half of the
    # lexicographic order holds block 0, and the complement of split i is
    # split n_splits - 1 - i.  One gather gives both halves of a pair.
    half = n_splits // 2
    training = np.array(list(itertools.islice(
        itertools.combinations(range(blocks), blocks // 2), half)), dtype=np.intp)
    logits = np.empty(n_splits)
    chunk = max(1, _CHUNK_ELEMENTS // (n_trials * (blocks // 2)))
    for lo in range(0, half, chunk):
        chosen = training[lo:lo + chunk]
        count_j = block_counts[chosen].sum(axis=1)
        sums_j = block_sums[chosen].sum(axis=1)
        squares_j = block_squares[chosen].sum(axis=1)
        sharpe_j = _half_sharpes(count_j, sums_j, squares_j, means)
        sharpe_k = _half_sharpes(n_bars - count_j, total_sums - sums_j,
                                 total_squares - squares_j, means)
        hi = lo + len(chosen)
        logits[lo:hi] = _logits(sharpe_j, sharpe_k)
        logits[n_splits - hi:n_splits - lo] = _logits(sharpe_k, sharpe_j)[::-1]
    logits.flags.writeable = False
    pbo = float(np.count_nonzero(logits <= 0.0)) / n_splits
    return PBOResult(pbo, None, logits, n_trials, n_rows - n_trials, n_bars, blocks, n_splits)
