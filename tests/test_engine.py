"""vantrex.backtest's fast engine against the engine as it was (tests/_oracle_backtest.py):
the same trades, metrics, equity and summary line on random frames and settings,
and on the sample market with the optimizer's default grid."""

import contextlib
import dataclasses
import io
import math
import os

import _oracle_backtest as oracle
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings as hyp_settings, strategies as st

from vantrex import backtest, optimize
from vantrex.backtest import run_backtest
from vantrex.config import RiskConfig, Settings, StrategyConfig
from vantrex.exchange import Exchange

LIGHT = os.environ.get("VANTREX_RELIABILITY") == "light"
START_MS = 1_704_067_200_000  # 2024-01-01 UTC
HOUR_MS = 3_600_000


class FrameExchange:
    """Serves the frames it holds; None (no candles) for any other symbol."""

    def __init__(self, frames):
        self.frames = frames

    def get_klines(self, symbol, timeframe, limit):
        return self.frames.get(symbol)


class CountingExchange(FrameExchange):
    calls = 0

    def get_klines(self, symbol, timeframe, limit):
        self.calls += 1
        return super().get_klines(symbol, timeframe, limit)


# -- comparing results ---------------------------------------------------------

def same_value(a, b):
    """Equal and of one type; NaN equals NaN (inf and None compare with ==)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def assert_same_result(fast, slow):
    assert list(fast.metrics) == list(slow.metrics)
    for key, value in slow.metrics.items():
        assert same_value(fast.metrics[key], value), (key, fast.metrics[key], value)
    assert len(fast.trades) == len(slow.trades)
    for got, want in zip(fast.trades, slow.trades):
        assert [f.name for f in dataclasses.fields(got)] == [f.name for f in dataclasses.fields(want)]
        for f in dataclasses.fields(want):
            assert same_value(getattr(got, f.name), getattr(want, f.name)), (f.name, got, want)
    assert fast.skipped == slow.skipped
    a, b = fast.equity, slow.equity
    assert type(a) is type(b) and a.dtype == b.dtype and a.name == b.name
    assert np.array_equal(a.to_numpy(), b.to_numpy()), "equity values differ"
    assert a.index.dtype == b.index.dtype and a.index.equals(b.index)


def both(exchange, symbols, settings, klines_data, quiet=True):
    """(result, printed, exception) of the fast engine and of the oracle."""
    runs = []
    for engine in (backtest, oracle):
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                result = engine.run_backtest(exchange, list(symbols), settings,
                                             klines_data=klines_data, quiet=quiet)
        except (TypeError, ValueError) as e:
            runs.append((None, out.getvalue(), e))
        else:
            runs.append((result, out.getvalue(), None))
    return runs


def assert_same_run(exchange, symbols, settings, klines_data, quiet=True):
    (fast, fast_out, fast_error), (slow, slow_out, slow_error) = both(
        exchange, symbols, settings, klines_data, quiet)
    if slow_error is not None:
        assert type(fast_error) is type(slow_error) and str(fast_error) == str(slow_error)
        return None
    assert fast_error is None, fast_error
    assert fast_out == slow_out
    assert_same_result(fast, slow)
    return fast


# -- random frames and settings ----------------------------------------------------

# Halves keep prices exact binary fractions, so bars often touch a level exactly.
_steps = st.sampled_from([0.0, 0.0, 0.5, -0.5, 1.0, -1.0, 2.0, -2.0, 3.5, -3.5])
_volumes = st.sampled_from([1000.0, 1000.0, 250.0, 4000.0, 0.0, math.nan])


@st.composite
def candle_frames(draw, max_bars=70):
    n = draw(st.integers(1, max_bars))
    shape = draw(st.sampled_from(["walk", "walk", "flat", "constant"]))
    base = draw(st.sampled_from([50.0, 200.0, 1234.5]))
    if shape == "constant":
        close = np.full(n, base)
        open_ = close.copy()
        high, low = close.copy(), close.copy()
    else:
        steps = np.array(draw(st.lists(_steps, min_size=n, max_size=n)))
        if shape == "flat":  # a long flat stretch inside the walk
            a = draw(st.integers(0, n - 1))
            steps[a:a + draw(st.integers(1, n))] = 0.0
        close = base + np.cumsum(steps)
        gaps = np.array(draw(st.lists(st.sampled_from([0.0, 0.0, 0.0, 1.5, -1.5, 4.0, -4.0]),
                                      min_size=n, max_size=n)))
        open_ = np.concatenate(([base], close[:-1])) + gaps
        wicks = st.lists(st.sampled_from([0.0, 0.0, 0.5, 1.0, 3.0]), min_size=n, max_size=n)
        high = np.maximum(open_, close) + np.array(draw(wicks))
        low = np.minimum(open_, close) - np.array(draw(wicks))
    volume = np.array(draw(st.lists(_volumes, min_size=n, max_size=n)))
    # Missing bars (a step of several hours) and a later start.
    hours = draw(st.integers(0, 12)) + np.cumsum(
        np.array(draw(st.lists(st.sampled_from([1, 1, 1, 1, 2, 5]), min_size=n, max_size=n))))
    ms = START_MS + hours * HOUR_MS
    unit = draw(st.sampled_from(["datetime", "s", "ms"]))
    if unit == "datetime":
        times = pd.to_datetime(ms, unit="ms", utc=True)
    elif unit == "s":
        times = ms // 1000
    else:
        times = ms
    frame = pd.DataFrame({"open_time": times, "open": open_, "high": high, "low": low,
                          "close": close, "volume": volume})
    if draw(st.booleans()):  # as an in-sample slice of a longer frame is
        frame.index = frame.index + draw(st.integers(1, 500))
    return frame


@st.composite
def backtest_settings(draw):
    strategy = StrategyConfig(
        score_threshold=draw(st.sampled_from([0.0, 0.25, 0.5, 0.625, 0.75, 0.875, 1.0])
                             | st.floats(0.0, 1.0)),
        use_regime_filter=draw(st.booleans()),
        regime_ma=draw(st.integers(2, 8)),
        ema_fast=draw(st.integers(1, 6)),
        ema_slow=draw(st.integers(2, 10)),
        rsi_period=draw(st.integers(2, 6)),
        atr_period=draw(st.integers(1, 6)),
        volume_window=draw(st.integers(2, 6)),
        breakout_window=draw(st.integers(2, 6)),
    )
    risk = RiskConfig(
        stop_loss_atr_mult=draw(st.sampled_from([0.5, 1.0, 2.0]) | st.floats(0.05, 5.0)),
        take_profit_atr_mult=draw(st.sampled_from([0.5, 1.0, 3.0]) | st.floats(0.05, 5.0)),
        fee_pct=draw(st.sampled_from([0.0, 0.1, 1.5])),
        position_size_pct=draw(st.sampled_from([10.0, 50.0, 100.0])),
        initial_capital=draw(st.sampled_from([10_000.0, 1_000.0, 123.25])),
    )
    return Settings(strategy=strategy, risk=risk)


@st.composite
def markets(draw):
    """(exchange, symbols, settings, klines_data): up to three traded frames, maybe the
    regime symbol's, maybe a traded symbol left to the exchange or without candles."""
    names = draw(st.lists(st.sampled_from(["AAAUSDT", "BBBUSDT", "CCCUSDT", "BTCUSDT"]),
                          min_size=0, max_size=3, unique=True))
    data = {name: draw(candle_frames()) for name in names}
    if "BTCUSDT" not in data and draw(st.booleans()):
        data["BTCUSDT"] = draw(candle_frames())
    fetched = {}
    symbols = list(names)
    if draw(st.booleans()):
        fetched["FETCHUSDT"] = draw(candle_frames())
        symbols.append("FETCHUSDT")
    if draw(st.booleans()):
        symbols.append("GONEUSDT")
    symbols = draw(st.permutations(symbols))
    return FrameExchange(fetched), symbols, draw(backtest_settings()), data


@hyp_settings(max_examples=60 if LIGHT else 400, deadline=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(markets(), st.booleans())
def test_random_frames_and_settings_match_the_oracle(market, quiet):
    exchange, symbols, settings, data = market
    assert_same_run(exchange, symbols, settings, data, quiet=quiet)


# -- the sample market --------------------------------------------------------------

SAMPLE_SYMBOLS = ["ETHUSDT", "SOLUSDT", "LINKUSDT"]


@pytest.fixture(scope="module")
def sample():
    ex = Exchange()
    return ex, {s: ex.get_klines(s, "1h", 1000) for s in SAMPLE_SYMBOLS + ["BTCUSDT"]}


@pytest.mark.parametrize("regime", [True, False])
def test_default_grid_on_the_sample_market_matches_the_oracle(sample, regime):
    ex, data = sample
    base = Settings(strategy=StrategyConfig(use_regime_filter=regime))
    traded = 0
    for combo in optimize.grid_combos(optimize.DEFAULT_GRID):
        result = assert_same_run(ex, SAMPLE_SYMBOLS, optimize.apply_params(base, combo), data)
        traded += result.metrics["num_trades"] > 0
    assert traded, "the grid should trade"


# -- the optimizer's hand-over -----------------------------------------------------

GRID = {"score_threshold": [0.5, 0.7], "stop_loss_atr_mult": [1.5, 2.5], "take_profit_atr_mult": [3.0]}


def test_relay_runs_the_grid_on_one_prepared_market(monkeypatch):
    """Serially, the relay reads the in-sample frames once for the whole grid, and
    every result (and so the optimizer's choice) is the oracle's."""
    from vantrex import _parallel

    settings, exchange = Settings(), Exchange()
    combos = optimize.grid_combos(GRID)
    made = []

    class Counted(backtest.PreparedMarket):
        def __init__(self, klines_data):
            made.append(klines_data)
            super().__init__(klines_data)

    monkeypatch.setattr(backtest, "PreparedMarket", Counted)
    with _parallel.BacktestRelay(optimize, combos, settings) as relay:
        fast = optimize.run_optimization(exchange, SAMPLE_SYMBOLS, settings, total_limit=600, grid=GRID)
    assert len(made) == 2  # the in-sample market, and the out-of-sample run's own

    monkeypatch.setattr(optimize, "run_backtest", oracle.run_backtest)
    slow = optimize.run_optimization(exchange, SAMPLE_SYMBOLS, settings, total_limit=600, grid=GRID)
    assert fast == slow
    in_sample = made[0]
    for combo, result in zip(combos, relay.results):
        want = oracle.run_backtest(exchange, SAMPLE_SYMBOLS, optimize.apply_params(settings, combo),
                                   klines_data=in_sample, quiet=True)
        assert_same_result(result, want)


def test_workers_prepare_the_market_once_and_fetch_what_it_lacks(candles):
    """The worker's copy of the shared part keeps one market after unpickling; a
    symbol that the frames lack is fetched by every backtest, never kept."""
    import pickle

    from vantrex import _parallel

    frames = {"AAAUSDT": candles(100 + np.sin(np.arange(300) / 7) * 9)}
    fetched = candles(100 + np.cos(np.arange(300) / 5) * 9)

    symbols = ["AAAUSDT", "FETCHUSDT"]
    shared = pickle.loads(pickle.dumps(_parallel._Shared(backtest.run_backtest, CountingExchange({"FETCHUSDT": fetched}),
                                                         symbols, frames, True)))
    base = Settings(strategy=StrategyConfig(use_regime_filter=False))
    for threshold in (0.4, 0.6, 0.8):
        settings = dataclasses.replace(base, strategy=dataclasses.replace(base.strategy, score_threshold=threshold))
        result = shared.run(settings)
        assert_same_result(result, oracle.run_backtest(FrameExchange({"FETCHUSDT": fetched}), symbols, settings,
                                                       klines_data=frames, quiet=True))
        market = shared._market
        assert shared._market is market
    assert shared.exchange.calls == 3
    assert list(market._candles) == ["AAAUSDT"]


def test_a_replaced_backtest_gets_the_plain_call():
    from vantrex import _parallel

    seen = []

    def replacement(exchange, symbols, settings, klines_data=None, quiet=False):
        seen.append(klines_data)
        return "ran"

    data = {}
    shared = _parallel._Shared(replacement, None, ["X"], data, True)
    assert shared.run(Settings()) == "ran" and seen == [data] and "_market" not in vars(shared)
