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
    base = draw(st.sampled_from([300.0, 1234.5]))  # high enough that no walk reaches 0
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


# -- frames the engine refuses ---------------------------------------------------------

@pytest.mark.parametrize("column, row, value, problem", [
    ("open", 3, math.nan, "open: row 4: nan is not a positive price"),
    ("high", 0, 0.0, "high: row 1: 0.0 is not a positive price"),
    ("low", 7, -1.5, "low: row 8: -1.5 is not a positive price"),
    ("close", 9, math.inf, "close: row 10: inf is not a positive price"),
    ("low", 5, 10_000.0, "low: row 6: 10000.0 is above the high "),
])
def test_bad_prices_are_refused_naming_symbol_column_and_row(candles, column, row, value, problem):
    frame = candles(100 + np.arange(12.0))
    frame.loc[row, column] = value
    with pytest.raises(ValueError, match="^candles of BADUSDT: " + problem.replace("(", r"\(")):
        run_backtest(FrameExchange({}), ["OKUSDT", "BADUSDT"], Settings(strategy=StrategyConfig(use_regime_filter=False)),
                     klines_data={"OKUSDT": candles(100 + np.arange(12.0)), "BADUSDT": frame}, quiet=True)


def test_a_bad_regime_close_is_read_as_before(candles):
    """The regime frame only lends its closes to an average: a missing close there
    keeps meaning "not above" rather than refusing the run."""
    regime = candles(100 + np.arange(60.0))
    regime.loc[30, "close"] = math.nan
    data = {"AAAUSDT": candles(100 + np.sin(np.arange(60) / 3) * 5), "BTCUSDT": regime}
    assert_same_run(FrameExchange({}), ["AAAUSDT"], Settings(strategy=StrategyConfig(regime_ma=5, ema_slow=5)), data)


# -- the kernel's arguments --------------------------------------------------------------

from vantrex import _engine  # noqa: E402

N = 8
F = np.linspace(100.0, 107.0, N)
TRADES_ARGS = dict(open=F, high=F + 1, low=F - 1, close=F, score=np.full(N, 0.9), atr=np.ones(N),
                   allowed=np.ones(N, dtype=bool), warmup=1, threshold=0.5, stop_mult=1.0, target_mult=2.0)
PROFITS_ARGS = dict(close=F, entries=np.array([2, 5]), exits=np.array([4, 5]), entry_prices=F[[2, 5]],
                    exit_prices=F[[4, 5]], stake=1000.0, fee=0.001)
ARRAY_PARAMS = {"trades": ["open", "high", "low", "close", "score", "atr", "allowed"],
                "profits": ["close", "entries", "exits", "entry_prices", "exit_prices"]}
FLOAT_PARAMS = {"trades": ["threshold", "stop_mult", "target_mult"], "profits": ["stake", "fee"]}
BASE = {"trades": TRADES_ARGS, "profits": PROFITS_ARGS}


def _call(fn, **changes):
    return getattr(_engine, fn)(**{**BASE[fn], **changes})


def _bad_arrays(good):
    wide = np.repeat(good, 2).reshape(-1, 2) if good.ndim == 1 else good
    return [
        None, 5, "abc", list(good), tuple(good),    # not a buffer at all
        good.astype(np.float32), good.astype(np.int32), good.astype(np.uint16),  # another element type
        good.astype(">f8") if good.dtype == np.float64 else good.astype(">i8"),  # another byte order
        np.repeat(good, 2)[::2],                    # strided
        wide,                                       # two-dimensional
    ] + ([] if good.dtype == bool else [good.tobytes(), memoryview(good.tobytes())])  # bytes hold uint8


@pytest.mark.parametrize("fn, param", [(fn, p) for fn, params in ARRAY_PARAMS.items() for p in params])
def test_every_array_argument_is_checked(fn, param):
    good = np.asarray(BASE[fn][param])
    for bad in _bad_arrays(good):
        if isinstance(bad, np.ndarray) and bad.dtype == good.dtype and bad.flags.c_contiguous and bad.ndim == 1:
            continue
        with pytest.raises(TypeError, match=f"argument '{param}' must be a contiguous one-dimensional"):
            _call(fn, **{param: bad})
    first = ARRAY_PARAMS[fn][0]
    if param != first and not (fn == "profits" and param == "entries"):
        with pytest.raises(ValueError, match=f"argument '{param}' has {len(good) - 1} values"):
            _call(fn, **{param: good[:-1]})


@pytest.mark.parametrize("fn, param", [(fn, p) for fn, params in FLOAT_PARAMS.items() for p in params]
                         + [("trades", "warmup")])
@pytest.mark.parametrize("bad", ["1", None, [1.0], object()])
def test_every_number_argument_is_checked(fn, param, bad):
    with pytest.raises(TypeError):
        _call(fn, **{param: bad})


@pytest.mark.parametrize("warmup, expected", [(-1, ValueError), (-2**80, ValueError), (2**80, None), (N, None)])
def test_warmup_bounds(warmup, expected):
    if expected is None:
        assert _call("trades", warmup=warmup)[0] == b""  # no bar qualifies
    else:
        with pytest.raises(expected, match="'warmup' must be 0 or more"):
            _call("trades", warmup=warmup)


@pytest.mark.parametrize("entries, exits", [([2, 5], [4, N]), ([-1], [3]), ([4], [3]), ([0], [-5])])
def test_trades_outside_the_bars_are_refused(entries, exits):
    n = len(entries)
    with pytest.raises(ValueError, match="not within 0 <= entry <= exit < 8"):
        _call("profits", entries=np.array(entries), exits=np.array(exits), entry_prices=np.full(n, 100.0),
              exit_prices=np.full(n, 101.0))


def test_binding_errors_read_as_a_def():
    with pytest.raises(TypeError, match=r"trades\(\) missing 1 required positional argument: 'target_mult'"):
        _engine.trades(*list(TRADES_ARGS.values())[:-1])
    with pytest.raises(TypeError, match=r"profits\(\) got an unexpected keyword argument 'fees'"):
        _engine.profits(**PROFITS_ARGS, fees=1)


def test_empty_and_one_bar_frames():
    empty = np.array([], dtype=np.float64)
    assert _engine.trades(empty, empty, empty, empty, empty, empty, np.array([], bool), 0, 0.0, 1.0, 1.0) \
        == (b"",) * 5
    one = np.array([100.0])
    assert _engine.trades(one, one, one, one, one, one, np.ones(1, bool), 0, 0.0, 1.0, 1.0) == (b"",) * 5
    assert _engine.profits(one, np.array([0]), np.array([0]), one, one, 10.0, 0.0)[2] == np.float64(0.0).tobytes()


def test_kernel_calls_do_not_leak(assert_no_leak):
    assert_no_leak(lambda: _call("trades"), n=20_000)
    assert_no_leak(lambda: _call("profits"), n=20_000)
    assert_no_leak(lambda: _call("trades", high=F[:-1]), n=20_000, expect=ValueError)
    assert_no_leak(lambda: _call("profits", exits=[1.0]), n=20_000, expect=TypeError)


# -- results made on demand ------------------------------------------------------------

def test_lazy_results_read_compare_and_pickle_as_plain_ones(sample):
    import pickle

    ex, data = sample
    settings = Settings()
    plain = run_backtest(ex, SAMPLE_SYMBOLS, settings, klines_data=data, quiet=True)
    lazy = backtest.backtest_prepared(backtest.PreparedMarket(data), ex, SAMPLE_SYMBOLS, settings, True, lazy=True)
    assert isinstance(lazy, backtest.BacktestResult) and dataclasses.is_dataclass(lazy)
    assert repr(lazy) == repr(plain)
    assert_same_result(lazy, plain)
    assert lazy.trades is lazy.trades and lazy.equity is lazy.equity  # made once
    copy = pickle.loads(pickle.dumps(lazy))
    assert type(copy) is backtest.BacktestResult
    assert_same_result(copy, plain)
    assert dataclasses.replace(lazy, equity=None) == dataclasses.replace(plain, equity=None)
    assert dataclasses.replace(lazy, equity=None) != dataclasses.replace(plain, equity=None, skipped=["X"])
    assert [f.name for f in dataclasses.fields(lazy)] == ["metrics", "trades", "equity", "skipped"]


def test_kernel_from_many_threads_gives_each_its_own_result():
    import threading

    rng = np.random.default_rng(3)
    cases = []
    for _ in range(8):
        close = 100 + np.cumsum(rng.normal(0, 1, 500))
        args = dict(TRADES_ARGS, open=close, high=close + 1, low=close - 1, close=close,
                    score=rng.random(500), atr=np.ones(500), allowed=np.ones(500, dtype=bool))
        cases.append((args, _engine.trades(**args)))
    failures = []

    def work(args, expected):
        for _ in range(300):
            if _engine.trades(**args) != expected:
                failures.append(args)
                return

    threads = [threading.Thread(target=work, args=case) for case in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_interpreter_exit_with_daemon_threads_in_the_kernel():
    import subprocess
    import sys

    code = """
import threading
import numpy as np
from vantrex import _engine
close = 100 + np.cumsum(np.random.default_rng(1).normal(0, 1, 20_000))
args = (close, close + 1, close - 1, close, np.full(20_000, 0.9), np.ones(20_000),
        np.ones(20_000, dtype=bool), 1, 0.5, 1.0, 2.0)
started = threading.Barrier(5)
def spin():
    started.wait()
    while True:
        _engine.trades(*args)
for _ in range(4):
    threading.Thread(target=spin, daemon=True).start()
started.wait()
print("exiting")
"""
    for _ in range(5):
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stdout) == (0, "exiting\n"), r.stderr[-2000:]
