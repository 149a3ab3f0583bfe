"""Walk-forward validation: the cut, each fold's candles, the stitched result."""

from __future__ import annotations

import json
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from vantrex import _panel, _parallel, backtest, optimize, walkforward
from vantrex.cli import document
from vantrex.config import Settings, settings_block
from vantrex.exchange import Exchange

SYMBOLS = ["BTCUSDT", "ETHUSDT"]
# 8 combinations that trade on the sample market's 1h candles.
GRID = {"score_threshold": [0.5, 0.6], "stop_loss_atr_mult": [1.5, 2.5],
        "take_profit_atr_mult": [2.0, 4.0]}


# -- the cut ------------------------------------------------------------------------

@pytest.mark.parametrize("n, folds, frac, anchored, expected", [
    # one fold: the plain run's split, int(n * F)
    (100, 1, 0.7, False, [(0, 70, 70, 100)]),
    (9, 1, 0.5, True, [(0, 4, 4, 9)]),
    # 682 out-of-sample bars in 5 windows: the last two get the extra bar
    (1000, 5, 0.7, False, [(0, 318, 318, 454), (136, 454, 454, 590), (272, 590, 590, 726),
                           (408, 726, 726, 863), (545, 863, 863, 1000)]),
    (1000, 5, 0.7, True, [(0, 318, 318, 454), (0, 454, 454, 590), (0, 590, 590, 726),
                          (0, 726, 726, 863), (0, 863, 863, 1000)]),
    (10, 3, 0.5, False, [(0, 2, 2, 4), (2, 4, 4, 7), (5, 7, 7, 10)]),
    (101, 4, 0.8, False, [(0, 50, 50, 62), (12, 62, 62, 75), (25, 75, 75, 88), (38, 88, 88, 101)]),
    (101, 4, 0.8, True, [(0, 50, 50, 62), (0, 62, 62, 75), (0, 75, 75, 88), (0, 88, 88, 101)]),
    (7, 2, 0.3, False, [(0, 1, 1, 4), (3, 4, 4, 7)]),
])
def test_windows(n, folds, frac, anchored, expected):
    cut = walkforward.windows(n, folds, frac, anchored)
    assert [(w.is_start, w.is_stop, w.oos_start, w.oos_stop) for w in cut] == expected
    assert [w.number for w in cut] == list(range(1, folds + 1))
    lengths = [w.oos_bars for w in cut]
    assert max(lengths) - min(lengths) <= 1 and lengths == sorted(lengths)
    if not anchored:  # every rolling fold's in-sample window is as long as the first's
        assert {w.is_bars for w in cut} == {cut[0].is_bars}


def test_windows_carry_the_first_and_last_times():
    times = pd.date_range("2024-01-01", periods=10, freq="h", tz="UTC")
    ms = (times - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(milliseconds=1)
    for given in (times, np.asarray(ms, dtype=np.int64)):
        first, second = walkforward.windows(10, 2, 0.5, times=given)
        assert (first.is_first, first.is_last, first.oos_first, first.oos_last) == \
            (times[0], times[2], times[3], times[5])
        assert (second.is_first, second.oos_first, second.oos_last) == (times[3], times[6], times[9])


@pytest.mark.parametrize("n, folds, frac, message", [
    (100, 0, 0.7, "folds must be an int of at least 1, got 0"),
    (100, -2, 0.7, "folds must be an int of at least 1, got -2"),
    (100, 2.0, 0.7, "folds must be an int of at least 1, got 2.0"),
    (100, True, 0.7, "folds must be an int of at least 1, got True"),
    (100, 2, 0.0, "fold_frac must be greater than 0 and less than 1, got 0.0"),
    (100, 2, 1.0, "fold_frac must be greater than 0 and less than 1, got 1.0"),
    (100, 2, -0.5, "fold_frac must be greater than 0 and less than 1, got -0.5"),
    (100, 2, float("nan"), "fold_frac must be greater than 0 and less than 1, got nan"),
    (5, 10, 0.5, "fold 1 of 10: 5 bars leave its in-sample window empty"),
    (3, 5, 0.9, "fold 1 of 5: 3 bars leave its out-of-sample window empty"),
])
def test_windows_refuse(n, folds, frac, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        walkforward.windows(n, folds, frac)


# -- refusals before any backtest -----------------------------------------------------

# Warmups 50 and 120 (regime_ma): lead 50, out-of-sample windows need more than 70 bars.
WARMUPS = {"regime_ma": [50, 120], "score_threshold": [0.5]}


@pytest.mark.parametrize("folds, grid, lead, message", [
    (20, WARMUPS, None, "fold 1 of 20: its in-sample window has 62 bars, it needs more than 120 "
                        "(the grid's largest warmup)"),
    (8, WARMUPS, None, "fold 1 of 8: its out-of-sample window has 58 bars, it needs more than 70 "
                       "(the grid's largest warmup, 120, less the lead, 50)"),
    (2, WARMUPS, 51, "lead 51 is more than the smallest warmup of the grid, 50 bars"),
])
def test_a_fold_too_short_is_refused_before_any_backtest(monkeypatch, folds, grid, lead, message):
    def no_backtest(*args, **kwargs):
        pytest.fail("a backtest ran")

    monkeypatch.setattr(optimize, "run_backtest", no_backtest)
    with pytest.raises(ValueError, match=re.escape(message)):
        walkforward.walk_forward(Exchange("sample"), SYMBOLS, Settings(), folds=folds,
                                 total_limit=600, grid=grid, lead=lead)


# -- the folds, bar by bar ---------------------------------------------------------------

class _Spy:
    """The backtest, every call's result kept in call order."""

    def __init__(self):
        self.results = []

    def __call__(self, exchange, symbols, settings, klines_data=None, quiet=False):
        result = backtest.run_backtest(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)
        self.results.append(result)
        return result


def _inside(times, first, last):
    times = pd.DatetimeIndex(times)
    return len(times) == 0 or (times.min() >= first and times.max() <= last)


@pytest.mark.parametrize("anchored", [False, True], ids=["rolling", "anchored"])
def test_no_fold_trades_its_own_in_sample_bars(monkeypatch, anchored):
    spy = _Spy()
    monkeypatch.setattr(optimize, "run_backtest", spy)
    wf = walkforward.walk_forward(Exchange("sample"), SYMBOLS, Settings(), folds=3, anchored=anchored,
                                  total_limit=800, grid=GRID)
    per_fold = len(optimize.grid_combos(GRID)) + 1  # the in-sample backtests, then the winner's check
    assert len(spy.results) == 3 * per_fold
    traded = 0
    for k, fold in enumerate(wf.folds):
        w = fold.window
        *in_sample, out_sample = spy.results[k * per_fold:(k + 1) * per_fold]
        assert out_sample.metrics == fold.out_sample
        for result in in_sample:
            assert _inside(result.equity.index, w.is_first, w.is_last)
        assert _inside(out_sample.equity.index, w.oos_first, w.oos_last)
        for trade in out_sample.trades:
            assert w.oos_first <= trade.entry_time <= trade.exit_time <= w.oos_last
        traded += len(out_sample.trades)
        # No bar of the out-of-sample backtest is in the in-sample window.
        assert out_sample.equity.index.min() > w.is_last
        assert w.is_start == (0 if anchored else w.oos_start - wf.folds[0].window.is_bars)
    assert traded
    for before, after in zip(wf.folds, wf.folds[1:]):
        assert before.window.oos_stop == after.window.oos_start
        assert before.window.oos_last < after.window.oos_first
    assert wf.folds[-1].window.oos_stop == wf.n_bars == 800


def test_the_stitched_result_compounds_the_folds_backtests():
    settings = Settings()
    wf = walkforward.walk_forward(Exchange("sample"), SYMBOLS, settings, folds=3, total_limit=800,
                                  grid=GRID)
    capital = settings.risk.initial_capital
    growth, start, stitched = 1.0, 0, wf.stitched
    for fold in wf.folds:
        equity = fold.oos_backtest.equity
        piece = stitched.equity.iloc[start:start + len(equity)]
        assert piece.index.equals(equity.index)
        np.testing.assert_allclose(piece.to_numpy(), equity.to_numpy() * growth, rtol=1e-12)
        growth *= equity.iloc[-1] / capital
        start += len(equity)
    assert start == len(stitched.equity)
    assert stitched.total_return_pct == pytest.approx((growth - 1) * 100, rel=1e-12)
    assert stitched.num_trades == sum(f.out_sample["num_trades"] for f in wf.folds) > 0
    assert stitched.equity.index.is_monotonic_increasing
    assert stitched.max_drawdown_pct >= 0
    assert wf.changes == sum(a.params != b.params for a, b in zip(wf.folds, wf.folds[1:]))


@pytest.mark.parametrize("is_ret, is_bars, oos_ret, oos_bars, expected", [
    (10.0, 100, 5.0, 50, 1.0),
    (10.0, 100, -2.0, 20, -1.0),
    (0.0, 100, 5.0, 50, None),
    (-3.0, 100, 5.0, 50, None),
    (None, 100, 5.0, 50, None),
    (float("nan"), 100, 5.0, 50, None),
    (10.0, 100, None, 50, 0.0),
])
def test_efficiency(is_ret, is_bars, oos_ret, oos_bars, expected):
    assert walkforward._efficiency(is_ret, is_bars, oos_ret, oos_bars) == expected


@pytest.mark.parametrize("frac", [0.6, 0.7])
def test_one_fold_is_the_plain_run(frac):
    settings = Settings()
    wf = walkforward.walk_forward(Exchange("sample"), SYMBOLS, settings, folds=1, fold_frac=frac,
                                  total_limit=700, grid=GRID)
    plain = optimize.run_optimization(Exchange("sample"), SYMBOLS, settings, total_limit=700,
                                      is_frac=frac, grid=GRID)
    [fold] = wf.folds
    assert fold.result.best_params == fold.params == plain.best_params
    assert fold.in_sample == plain.in_sample and fold.out_sample == plain.out_sample
    assert fold.result.leaderboard == plain.leaderboard
    assert wf.stitched.num_trades == plain.out_sample["num_trades"]
    assert wf.stitched.total_return_pct == pytest.approx(plain.out_sample["total_return_pct"])


def test_combinations_handed_in_and_the_optimizer_left_as_it_was():
    originals = {name: getattr(optimize, name) for name in ("grid_combos", "split_data", "run_backtest")}
    combos = [{"score_threshold": 0.5, "take_profit_atr_mult": 3.0},
              {"score_threshold": 0.55, "take_profit_atr_mult": 3.0}]
    wf = walkforward.walk_forward(Exchange("sample"), SYMBOLS, Settings(), folds=2, total_limit=700,
                                  combos=iter(combos))
    for fold in wf.folds:
        assert fold.result.n_combos == 2 and fold.luck.n_combos == 2
        assert sorted(row["params"]["score_threshold"] for row in fold.result.leaderboard) == [0.5, 0.55]
    assert {name: getattr(optimize, name) for name in originals} == originals


def test_a_failing_fold_leaves_the_optimizer_as_it_was(monkeypatch):
    calls = []

    def fails_in_second_fold(exchange, symbols, settings, klines_data=None, quiet=False):
        calls.append(1)
        if len(calls) > 9:
            raise ValueError("no candles today")
        return backtest.run_backtest(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)

    monkeypatch.setattr(optimize, "run_backtest", fails_in_second_fold)
    originals = {name: getattr(optimize, name) for name in ("grid_combos", "split_data", "run_backtest")}
    with pytest.raises(_parallel.BacktestFailed, match="no candles today"):
        walkforward.walk_forward(Exchange("sample"), SYMBOLS, Settings(), folds=2, total_limit=700,
                                 grid=GRID, combos=optimize.grid_combos(GRID))
    assert {name: getattr(optimize, name) for name in originals} == originals


class _Counting:
    """An exchange that counts its candle fetches."""

    def __init__(self):
        self.exchange = Exchange("sample")
        self.fetched = []

    def get_klines(self, symbol, timeframe, limit):
        self.fetched.append(symbol)
        return self.exchange.get_klines(symbol, timeframe, limit)


def test_each_symbol_is_fetched_once_and_the_stand_in_pickles_as_the_exchange():
    counting = _Counting()
    settings = Settings()
    walkforward.walk_forward(counting, ["ETHUSDT", "SOLUSDT"], settings, folds=3, total_limit=700,
                             grid=GRID)
    assert counting.fetched == ["ETHUSDT", "SOLUSDT", settings.strategy.regime_symbol]

    exchange = Exchange("sample", seed=3)
    frame = exchange.get_klines("BTCUSDT", "1h", 600)
    stand_in = walkforward._Fetched(exchange, {("BTCUSDT", "1h", 600): frame})
    assert stand_in.cache_id == exchange.cache_id
    assert stand_in.get_klines("BTCUSDT", "1h", 600).equals(frame)
    assert stand_in.get_klines("BTCUSDT", "1h", 600) is not frame
    back = pickle.loads(pickle.dumps(stand_in))
    assert type(back) is Exchange and back.cache_id == exchange.cache_id
    assert len(pickle.dumps(stand_in)) < len(pickle.dumps(exchange)) + 100  # no candles in it


def _summary(wf):
    return [(f.window, f.params, f.in_sample, f.out_sample, f.result.leaderboard,
             document.plain(_panel.to_json(f.luck))) for f in wf.folds], \
        (wf.stitched.equity.to_numpy().tobytes(), wf.stitched.num_trades, wf.efficiency, wf.changes)


def test_processes_give_the_serial_folds():
    ticks = {"serial": [], "pool": []}
    settings = Settings()
    serial = walkforward.walk_forward(Exchange("sample"), SYMBOLS, settings, folds=3, total_limit=700,
                                      grid=GRID, on_done=lambda: ticks["serial"].append(1))
    with _parallel.ProcessPool(2) as pool:
        pooled = walkforward.walk_forward(Exchange("sample"), SYMBOLS, settings, folds=3,
                                          total_limit=700, grid=GRID, backend=pool,
                                          on_done=lambda: ticks["pool"].append(1))
    assert _summary(pooled) == _summary(serial)
    assert len(ticks["serial"]) == len(ticks["pool"]) == 3 * len(optimize.grid_combos(GRID))


# -- the command ------------------------------------------------------------------------

SMALL = ["optimize", "--symbols", ",".join(SYMBOLS), "--limit", "700"]


@pytest.fixture
def grid_file(tmp_path):
    path = tmp_path / "grid.yaml"
    path.write_text("".join(f"{key}: {values}\n" for key, values in GRID.items()))
    return str(path)


def test_the_report_has_a_row_per_fold_then_the_stitched_result(capsys, tmp_path, grid_file):
    from vantrex import cli

    out = tmp_path / "wf.json"
    assert cli.main([*SMALL, "--grid", grid_file, "--folds", "3", "--anchored", "--fold-frac", "0.6",
                     "--json", str(out)]) == 0
    report = capsys.readouterr().out
    doc = json.loads(out.read_text())
    section = doc["walk_forward"]
    assert section["n_folds"] == 3 and section["anchored"] is True and section["fold_frac"] == 0.6
    lines = report.splitlines()
    for fold in section["folds"]:
        is_w, oos_w = fold["in_sample_window"], fold["out_of_sample_window"]
        assert is_w["start"] == 0 and is_w["stop"] == oos_w["start"]  # anchored
        params = ", ".join(f"{k}={v}" for k, v in fold["params"].items())
        [row] = [line for line in lines if line.startswith(f"│ {fold['fold']} │")]
        assert params in row
        assert f"{pd.Timestamp(is_w['first']):%Y-%m-%d %H:%M} → {pd.Timestamp(is_w['last']):%Y-%m-%d %H:%M}" in row
        assert f"{pd.Timestamp(oos_w['first']):%Y-%m-%d %H:%M}" in row
        assert f"{fold['out_sample']['total_return_pct']:,.2f}" in row
        assert set(fold["overfitting"]) >= {"deflated_sharpe", "pbo"}
    stitched = section["stitched"]
    assert stitched["num_trades"] == sum(f["out_sample"]["num_trades"] for f in section["folds"])
    assert f"Stitched out of sample: return {stitched['total_return_pct']:+.2f} %" in report
    assert f"parameters changed {section['changes']} of 2 times" in report
    assert "Walk-forward efficiency:" in report
    last = section["folds"][-1]["params"]
    assert report.rstrip().endswith(settings_block(last).rstrip())
    assert doc["result"]["best_params"] == last  # the plain part: the last fold's run
    assert "How much of the winner is luck" not in report  # the panels only with -v


def test_verbose_shows_each_folds_luck_panel(capsys, grid_file):
    from vantrex import cli

    assert cli.main([*SMALL, "-v", "--grid", grid_file, "--folds", "2"]) == 0
    out = capsys.readouterr().out
    assert out.count("How much of the winner is luck") == 2
    assert out.index("Fold 1") < out.index("Fold 2")



def test_processes_and_a_cluster_give_the_serial_document(capsys, tmp_path, grid_file, cluster):
    from vantrex import cli

    runs = {"serial": [], "processes": ["--jobs", "2"], "cluster": ["--cluster", cluster]}
    docs = {}
    for name, extra in runs.items():
        path = tmp_path / f"{name}.json"
        assert cli.main([*SMALL, "--grid", grid_file, "--folds", "3", "--json", str(path), *extra]) == 0
        # Only the command line that made the run differs.
        doc = json.loads(path.read_text())
        assert doc.pop("run")["command"].endswith(" ".join([path.name, *extra]))
        out = "\n".join(line for line in capsys.readouterr().out.splitlines()
                        if not line.startswith("Run by vantrex"))
        docs[name] = (out, doc)
    assert "walk_forward" in docs["serial"][1]
    assert docs["processes"] == docs["serial"]
    assert docs["cluster"] == docs["serial"]


def test_plot_writes_the_picture(capsys, tmp_path, grid_file):
    pytest.importorskip("matplotlib")
    from vantrex import cli

    path = tmp_path / "wf.svg"
    assert cli.main([*SMALL, "--grid", grid_file, "--folds", "2", "--plot", str(path)]) == 0
    assert f"picture written to {path}" in capsys.readouterr().out
    text = path.read_text()
    assert text.startswith("<?xml") and "Walk-forward, 2 folds (rolling)" in text


@pytest.mark.parametrize("argv, status, message", [
    (["--folds", "0"], 2, "argument --folds: must be at least 1, got 0"),
    (["--fold-frac", "1"], 2, "argument --fold-frac: must be greater than 0 and less than 1, got 1"),
    (["--anchored"], 2, "argument --anchored: only with --folds"),
    (["--fold-frac", "0.5"], 2, "argument --fold-frac: only with --folds"),
    (["--folds", "2", "--is-frac", "1"], 2, "the in-sample share of a fold must be less than 1"),
    (["--folds", "40"], 1, "vantrex: error: fold 1 of 40: its in-sample window has 38 bars, it needs more than 50"),
])
def test_bad_walk_forward_options(capsys, argv, status, message):
    from vantrex import cli

    assert cli.main([*SMALL, *argv]) == status
    assert message in capsys.readouterr().err


def test_a_terminal_shows_one_progress_bar_over_every_folds_backtests(tmp_path, grid_file):
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVARA_")}
    env["FORCE_COLOR"] = "1"
    r = subprocess.run([sys.executable, "-m", "vantrex", *SMALL, "--grid", grid_file, "--folds", "3"],
                       env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "backtests of 3 folds" in r.stderr and "24/24" in r.stderr
    assert "3 folds x 8 combinations backtested in" in r.stderr
