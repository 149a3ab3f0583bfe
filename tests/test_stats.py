"""vantrex.stats: the Deflated Sharpe Ratio and the Probability of Backtest
Overfitting, by hand, against the DSR paper's example, against a per-split
brute force, on generated grids, and on bad or too little input."""

from __future__ import annotations

import dataclasses
import itertools
import math
from statistics import NormalDist

import numpy as np
import pytest

from vantrex import stats

GAMMA = 0.5772156649015329  # Euler-Mascheroni
PHI_INV = NormalDist().inv_cdf  # an independent quantile (Wichura's algorithm)


def best_by_sharpe(returns: np.ndarray) -> int:
    return int(np.argmax(returns.mean(axis=1) / returns.std(axis=1, ddof=1)))


# ---- the normal distribution ------------------------------------------------

@pytest.mark.parametrize("x, expected", [
    (0.0, 0.5),
    (1.0, 0.8413447460685429),
    (-1.96, 0.024997895148220435),
    (-8.0, 6.220960574271784e-16),   # where 1 + erf(x) would have lost every digit
    (-20.0, 2.753624118606233e-89),
])
def test_normal_cdf(x, expected):
    assert stats._norm_cdf(x) == pytest.approx(expected, rel=1e-13, abs=1e-300)


@pytest.mark.parametrize("p", [
    1e-300, 1e-12, 0.001, 0.02, 0.02425, 0.0243, 0.1, 0.5, 2 / 3, 0.9, 0.975,
    1 - 0.02425, 0.99, 1 - 1e-6, 1 - 1e-12,
])
def test_normal_quantile_against_the_standard_library(p):
    # across both tails and both sides of the switch between the approximations
    assert stats._norm_ppf(p) == pytest.approx(PHI_INV(p), rel=1e-14, abs=1e-15)


def test_normal_quantile_inverts_the_cdf():
    ps = np.linspace(1e-6, 1 - 1e-6, 2001)
    assert [stats._norm_cdf(stats._norm_ppf(p)) for p in ps] == pytest.approx(ps, rel=1e-12)


@pytest.mark.parametrize("p", [0.0, 1.0, -0.1, 1.5, math.nan])
def test_normal_quantile_outside_0_1(p):
    with pytest.raises(ValueError, match="probability must be in"):
        stats._norm_ppf(p)


# ---- Deflated Sharpe Ratio --------------------------------------------------

# Three trials over four bars; the winner is row 0.
#   row 0: 3, 0, 0, 1    mean 1, deviations 2, -1, -1, 0
#          sample variance 6/3 = 2, so SR = 1/sqrt(2)
#          central moments m2 = 6/4 = 1.5, m3 = (8 - 1 - 1)/4 = 1.5, m4 = (16 + 1 + 1)/4 = 4.5
#          skewness 1.5 / 1.5**1.5 = sqrt(2/3), kurtosis 4.5 / 1.5**2 = 2
#   row 1: 1, -1, 1, -1  mean 0, SR = 0
#   row 2: minus row 0,  SR = -1/sqrt(2)
#   V = ((1/sqrt 2)**2 + 0 + (1/sqrt 2)**2) / (3 - 1) = 1/2
#   SR0 = sqrt(1/2) * ((1 - g) Phi^-1(1 - 1/3) + g Phi^-1(1 - 1/(3e)))   = 0.6030
#   denominator: 1 - sqrt(2/3) / sqrt(2) + (2 - 1)/4 * 1/2 = 1 - 1/sqrt(3) + 1/8
#   DSR = Phi((1/sqrt 2 - SR0) * sqrt(4 - 1) / sqrt(9/8 - 1/sqrt 3))        = 0.5962
HAND_ROWS = [[3, 0, 0, 1], [1, -1, 1, -1], [-3, 0, 0, -1]]
HAND_SR0 = math.sqrt(0.5) * ((1 - GAMMA) * PHI_INV(2 / 3) + GAMMA * PHI_INV(1 - 1 / (3 * math.e)))
HAND_DSR = NormalDist().cdf((1 / math.sqrt(2) - HAND_SR0) * math.sqrt(3)
                            / math.sqrt(9 / 8 - 1 / math.sqrt(3)))
FLAT = [0.25, 0.25, 0.25, 0.25]


@pytest.mark.parametrize("rows, winner, n_flat", [
    (HAND_ROWS, 0, 0),
    ([FLAT] + HAND_ROWS, 1, 1),   # a trial that never traded is left out ...
    (HAND_ROWS + [FLAT], 0, 1),   # ... wherever it stands
])
def test_deflated_sharpe_by_hand(rows, winner, n_flat):
    result = stats.deflated_sharpe(rows, winner, min_bars=4)
    assert result.dsr == pytest.approx(HAND_DSR, rel=1e-12)
    assert result.dsr == pytest.approx(0.5962, abs=1e-4)
    assert result.expected_max_sharpe == pytest.approx(HAND_SR0, rel=1e-12)
    assert result.sharpe == pytest.approx(1 / math.sqrt(2), rel=1e-12)
    assert result.trials_sharpe_std == pytest.approx(1 / math.sqrt(2), rel=1e-12)
    assert result.skewness == pytest.approx(math.sqrt(2 / 3), rel=1e-12)
    assert result.kurtosis == pytest.approx(2.0, rel=1e-12)
    assert (result.reason, result.winner, result.n_trials, result.n_flat, result.n_bars) == \
        (None, winner, 3, n_flat, 4)


def test_deflated_sharpe_paper_example():
    # The paper's numerical example: the best of N = 100 trials has an
    # annualised Sharpe ratio of 2.5 over 5 years of daily returns
    # (T = 1250, 250 a year), the trials' annualised Sharpe ratios have
    # variance 1/2, the winner's returns skewness -3 and kurtosis 10.
    # The paper gives SR0 = 0.1132 per day and DSR = 0.9004.
    sr0 = stats._expected_max_sharpe(0.5 / 250, 100)
    z = stats._psr_z(2.5 / math.sqrt(250), sr0, 1250, -3.0, 10.0)
    assert sr0 == pytest.approx(0.1132, abs=5e-5)
    assert stats._norm_cdf(z) == pytest.approx(0.9004, abs=5e-5)


def test_standard_error_of_a_two_point_distribution():
    # 1 - g3 SR + (g4 - 1)/4 SR^2 = 1 - 2 + 1 = 0 (g4 = 1 + g3^2: two values only)
    assert stats._psr_z(1.0, 0.0, 100, 2.0, 5.0) is None


def test_deflated_sharpe_of_a_lucky_winner_is_low():
    # 100 strategies of pure noise: the best looks significant on its own
    # (PSR against 0 above 0.95), but is no better than the best of 100 draws.
    for seed in range(5):
        returns = np.random.default_rng(seed).normal(0.0, 0.01, (100, 2000))
        result = stats.deflated_sharpe(returns, best_by_sharpe(returns))
        naive = stats._norm_cdf(stats._psr_z(result.sharpe, 0.0, 2000, result.skewness,
                                             result.kurtosis))
        assert naive > 0.95
        assert result.dsr < 0.95


def test_deflated_sharpe_of_a_real_edge_is_high():
    for seed in range(5):
        returns = np.random.default_rng(seed).normal(0.0, 0.01, (100, 2000))
        returns[7] += 0.002  # a Sharpe ratio of 0.2 per bar
        assert best_by_sharpe(returns) == 7
        assert stats.deflated_sharpe(returns, 7).dsr > 0.99


# ---- Probability of Backtest Overfitting -----------------------------------

# Four trials over four bars cut in 2 blocks of 2 bars: 2 splits.  A block
# (a, b) has mean (a+b)/2 and standard deviation |a-b|/sqrt(2); here |a-b| = 2
# everywhere (or the block is flat), so its Sharpe ratio is r/sqrt(2) with
# r = (a+b)/2:          block 0   block 1
#   A: 4, 2, 0, -2        r = 3     r = -1
#   B: 3, 1, 4, 2             2         3
#   C: 1, -1, 3, 1            0         2
#   D: 0, -2, 1, -1          -1         0
# Split 0 trains on block 0: best A; on block 1 A is lowest, rank 1 of 4,
#   w = 1/5, logit ln(1/4).
# Split 1 trains on block 1: best B; on block 0 B ranks 3 (above C and D),
#   w = 3/5, logit ln(3/2).  PBO = 1/2.
PBO_ROWS = [[4, 2, 0, -2], [3, 1, 4, 2], [1, -1, 3, 1], [0, -2, 1, -1]]


@pytest.mark.parametrize("extra, logits, n_trials, n_flat", [
    ([], [math.log(1 / 4), math.log(3 / 2)], 4, 0),
    # E never trades: left out, nothing changes
    ([[0, 0, 0, 0]], [math.log(1 / 4), math.log(3 / 2)], 4, 1),
    # F = 0, 0, 5, 1 is flat on block 0 (Sharpe ratio 0) and r = 6/4 on block 1.
    # Split 0: A still lowest, rank 1 of 5, ln(1/5).  Split 1: B above C, D and
    # F, rank 4, w = 4/6, ln 2.
    ([[0, 0, 5, 1]], [math.log(1 / 5), math.log(2)], 5, 0),
    # B' = B: both best on block 1, and tied on block 0 above C and D, so B's
    # rank is 2 + (2 + 1)/2 = 3.5, w = 3.5/6, ln(3.5/2.5).
    ([[3, 1, 4, 2]], [math.log(1 / 5), math.log(1.4)], 5, 0),
])
def test_pbo_by_hand(extra, logits, n_trials, n_flat):
    result = stats.pbo_cscv(PBO_ROWS + extra, blocks=2, min_bars=4)
    assert list(result.logits) == pytest.approx(logits, rel=1e-12)
    assert result.pbo == 0.5
    assert (result.reason, result.n_trials, result.n_flat, result.n_bars, result.blocks,
            result.n_splits) == (None, n_trials, n_flat, 4, 2, 2)


def cscv_brute_force(returns: np.ndarray, blocks: int) -> list[float]:
    """CSCV the long way: every split's Sharpe ratios from its bars."""
    x = returns[returns.max(axis=1) > returns.min(axis=1)]
    n = len(x)
    bounds = np.linspace(0, x.shape[1], blocks + 1).astype(int)

    def sharpe(bars):
        part = x[:, bars]
        flat = part.max(axis=1) == part.min(axis=1)
        return np.where(flat, 0.0, part.mean(axis=1) / np.where(flat, 1.0, part.std(axis=1, ddof=1)))

    logits = []
    for train in itertools.combinations(range(blocks), blocks // 2):
        bars_in = np.zeros(x.shape[1], dtype=bool)
        for b in train:
            bars_in[bounds[b]:bounds[b + 1]] = True
        is_sr, oos_sr = sharpe(bars_in), sharpe(~bars_in)
        chosen = oos_sr[np.argmax(is_sr)]
        w = ((oos_sr < chosen).sum() + ((oos_sr == chosen).sum() + 1) / 2) / (n + 1)
        logits.append(math.log(w / (1 - w)))
    return logits


@pytest.mark.parametrize("n_trials, n_bars, blocks", [
    (12, 103, 4),    # bars not a multiple of the blocks
    (30, 250, 8),
    (6, 64, 16),     # 12,870 splits, two bars per half-block
])
def test_pbo_against_brute_force(monkeypatch, n_trials, n_bars, blocks):
    rng = np.random.default_rng(n_bars)
    returns = rng.normal(0.0003, 0.01, (n_trials, n_bars))
    half = n_trials // 2
    returns[:half, : n_bars // 2] = 0.0  # trade in the second half only: ties at 0 on the first
    returns[half] = 0.0                  # never trades
    returns[half + 1] = returns[half + 2]  # the same trial twice
    before = returns.copy()
    # chunks of a few splits, the last one partial
    monkeypatch.setattr(stats, "_CHUNK_ELEMENTS", 7 * (n_trials - 1) * (blocks // 2))
    result = stats.pbo_cscv(returns, blocks, min_bars=0)
    expected = cscv_brute_force(returns, blocks)
    assert list(result.logits) == pytest.approx(expected, rel=1e-12, abs=1e-12)
    assert result.pbo == sum(v <= 0 for v in expected) / len(expected)
    assert (result.n_trials, result.n_flat, result.n_splits) == \
        (n_trials - 1, 1, math.comb(blocks, blocks // 2))
    np.testing.assert_array_equal(returns, before)  # the caller's array is left alone


def test_pbo_split_whose_testing_half_no_trial_traded():
    # Every trial is flat on blocks 0 and 1 (25 + 26 bars).  The last split tests
    # there: all tie at Sharpe ratio 0, so the best in sample has the mean rank
    # (20 + 1)/2, w = 1/2 and logit 0, counted as overfit.  Rounding must not
    # break the tie.
    for seed in range(5):
        returns = np.random.default_rng(seed).normal(0.0003, 0.01, (20, 103))
        returns[:, :51] = 0.0
        result = stats.pbo_cscv(returns, 4, min_bars=0)
        assert result.logits[-1] == 0.0
        assert result.n_flat == 0


def test_pbo_of_noise_is_near_one_half():
    # For one grid CSCV's splits are far from independent (a single grid's
    # PBO ranges over about 0.3 - 0.8), so the figure is averaged over grids.
    figures = [stats.pbo_cscv(np.random.default_rng(seed).normal(0.0, 0.01, (100, 2000))).pbo
               for seed in range(20)]
    assert np.mean(figures) == pytest.approx(0.5, abs=0.1)


def test_pbo_of_a_real_edge_is_low():
    for seed in range(5):
        returns = np.random.default_rng(seed).normal(0.0, 0.01, (100, 2000))
        returns[7] += 0.002
        result = stats.pbo_cscv(returns)
        assert result.pbo < 0.05
        assert result.n_splits == len(result.logits) == 12_870


# ---- both --------------------------------------------------------------------

@pytest.mark.parametrize("scale", [1e-200, 1e200])
def test_figures_do_not_depend_on_the_scale(scale):
    # squares of 1e-202 underflow and of 1e198 overflow unless rows are rescaled
    returns = np.random.default_rng(5).normal(0.0002, 0.01, (20, 300))
    dsr, pbo = stats.deflated_sharpe(returns, 3), stats.pbo_cscv(returns, 8)
    dsr_scaled, pbo_scaled = stats.deflated_sharpe(returns * scale, 3), stats.pbo_cscv(returns * scale, 8)
    assert dsr_scaled.dsr == pytest.approx(dsr.dsr, rel=1e-9)
    assert dsr_scaled.expected_max_sharpe == pytest.approx(dsr.expected_max_sharpe, rel=1e-9)
    assert pbo_scaled.logits == pytest.approx(pbo.logits, rel=1e-9)


def test_results_are_frozen():
    dsr = stats.deflated_sharpe(HAND_ROWS, 0, min_bars=4)
    pbo = stats.pbo_cscv(PBO_ROWS, 2, min_bars=4)
    with pytest.raises(dataclasses.FrozenInstanceError):
        dsr.dsr = 1.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        pbo.pbo = 0.0
    with pytest.raises(ValueError, match="read-only"):
        pbo.logits[0] = 0.0


def test_numpy_integers_and_frames_transposed():
    import pandas as pd

    frame = pd.DataFrame(np.array(HAND_ROWS, dtype=float).T, columns=["a", "b", "c"])
    result = stats.deflated_sharpe(frame.to_numpy().T, np.int64(0), min_bars=np.int32(4))
    assert result.dsr == pytest.approx(HAND_DSR, rel=1e-12)
    assert stats.pbo_cscv(PBO_ROWS, np.int64(2), min_bars=4).pbo == 0.5


GOOD = [[0.01, -0.02, 0.03, 0.0], [0.02, 0.01, -0.01, 0.0]]


@pytest.mark.parametrize("returns, error, match", [
    ([0.01, 0.02, 0.03], ValueError, "2-D array .* got 1 dimension$"),
    ([[[0.01, 0.02]]], ValueError, "got 3 dimensions"),
    ([[0.01, 0.02], [0.03]], ValueError, "2-D array"),
    ([["0.01", "0.02"], ["0.03", "0.04"]], TypeError, "real numbers, got dtype <U4"),
    ([[0.01, None], [0.03, 0.04]], TypeError, "real numbers, got dtype object"),
    ([[True, False], [False, True]], TypeError, "real numbers, got dtype bool"),
    ([[0.01, 0.02], [0.03, math.nan]], ValueError, r"NaN or infinite values \(the first at trial 1, bar 1\)"),
    ([[0.01, -math.inf], [0.03, 0.0]], ValueError, r"\(the first at trial 0, bar 1\)"),
])
def test_malformed_returns(returns, error, match):
    with pytest.raises(error, match=match):
        stats.deflated_sharpe(returns, 0)
    with pytest.raises(error, match=match):
        stats.pbo_cscv(returns)


@pytest.mark.parametrize("call, error, match", [
    (lambda: stats.deflated_sharpe(GOOD, 2), ValueError, "winner must be a row index from 0 to 1, got 2"),
    (lambda: stats.deflated_sharpe(GOOD, -1), ValueError, "from 0 to 1, got -1"),
    (lambda: stats.deflated_sharpe(np.zeros((0, 40)), 0), ValueError, "has no trials"),
    (lambda: stats.deflated_sharpe(GOOD, 1.0), TypeError, "winner must be an integer, not float"),
    (lambda: stats.deflated_sharpe(GOOD, True), TypeError, "winner must be an integer, not bool"),
    (lambda: stats.deflated_sharpe(GOOD, 0, min_bars=-1), ValueError, "min_bars must be >= 0"),
    (lambda: stats.deflated_sharpe(GOOD, 0, min_bars="30"), TypeError, "min_bars must be an integer"),
    (lambda: stats.pbo_cscv(GOOD, 3), ValueError, "blocks must be an even number from 2 to 22, got 3"),
    (lambda: stats.pbo_cscv(GOOD, 0), ValueError, "got 0"),
    (lambda: stats.pbo_cscv(GOOD, 24), ValueError, "got 24"),
    (lambda: stats.pbo_cscv(GOOD, 16.0), TypeError, "blocks must be an integer, not float"),
    (lambda: stats.pbo_cscv(GOOD, min_bars=None), TypeError, "min_bars must be an integer, not NoneType"),
])
def test_bad_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call()


def _noise(n_trials, n_bars):
    return np.random.default_rng(3).normal(0.0, 0.01, (n_trials, n_bars))


def _with_flat_rows(returns, rows):
    returns = returns.copy()
    returns[rows] = 0.0
    return returns


@pytest.mark.parametrize("returns, winner, min_bars, reason, n_trials", [
    (_noise(5, 29), 0, 30, "too few bars: 29, at least 30 are needed", 5),
    (_noise(5, 1), 0, 0, "too few bars: 1, at least 2 are needed", 0),  # one bar: nothing varies
    (_noise(5, 0), 0, 0, "too few bars: 0, at least 2 are needed", 0),
    (_with_flat_rows(_noise(5, 40), [2]), 2, 30, "the winner's returns never change", 4),
    (_with_flat_rows(_noise(5, 40), [1, 2, 3, 4]), 0, 30, "too few trials whose returns vary: 1,", 1),
])
def test_deflated_sharpe_with_too_little_data(returns, winner, min_bars, reason, n_trials):
    result = stats.deflated_sharpe(returns, winner, min_bars=min_bars)
    assert result.dsr is None and result.reason.startswith(reason)
    assert (result.sharpe, result.expected_max_sharpe, result.trials_sharpe_std,
            result.skewness, result.kurtosis) == (None,) * 5
    assert (result.winner, result.n_trials, result.n_flat, result.n_bars) == \
        (winner, n_trials, len(returns) - n_trials, returns.shape[1])


@pytest.mark.parametrize("returns, blocks, min_bars, reason, n_trials", [
    (_noise(5, 29), 2, 30, "too few bars: 29, at least 30 are needed", 5),
    (_noise(5, 31), 16, 0, "too few bars: 31, at least 32 are needed (16 blocks of 2 bars or more)", 5),
    (_noise(5, 0), 2, 0, "too few bars: 0, at least 4", 0),
    (_with_flat_rows(_noise(5, 40), [1, 2, 3, 4]), 2, 30, "too few trials whose returns vary: 1,", 1),
    (np.zeros((0, 40)), 2, 30, "too few trials whose returns vary: 0,", 0),
])
def test_pbo_with_too_little_data(returns, blocks, min_bars, reason, n_trials):
    result = stats.pbo_cscv(returns, blocks, min_bars=min_bars)
    assert result.pbo is None and result.logits is None and result.reason.startswith(reason)
    assert (result.n_trials, result.n_flat, result.n_bars, result.blocks, result.n_splits) == \
        (n_trials, len(returns) - n_trials, returns.shape[1], blocks, math.comb(blocks, blocks // 2))
