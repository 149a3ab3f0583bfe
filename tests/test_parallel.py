"""The relay's process pool: batches of combinations, packed results made whole
here, the run's candles read by the workers from a file that never outlives the pool."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from vantrex import _parallel, backtest, cli, optimize
from vantrex.config import Settings
from vantrex.exchange import Exchange

SYMBOLS = ["BTCUSDT", "ETHUSDT"]
SMALL = ["--symbols", ",".join(SYMBOLS), "--limit", "600"]

# 32 combinations: batches of 2 on 2 processes.  The 6th is the second of its batch.
GRID = {"score_threshold": [0.5, 0.6], "stop_loss_atr_mult": [1.5, 2.0],
        "take_profit_atr_mult": [2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0]}
SIXTH = {"score_threshold": 0.5, "stop_loss_atr_mult": 1.5, "take_profit_atr_mult": 7.0}


def _is_sixth(settings):
    return (settings.strategy.score_threshold, settings.risk.stop_loss_atr_mult,
            settings.risk.take_profit_atr_mult) == tuple(SIXTH.values())


def _raises_on_sixth(exchange, symbols, settings, klines_data=None, quiet=False):
    if _is_sixth(settings):
        raise ValueError("no candles today")
    return backtest.run_backtest(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)


def _dies_on_sixth(exchange, symbols, settings, klines_data=None, quiet=False):
    if _is_sixth(settings):
        os._exit(3)
    return backtest.run_backtest(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)


def _interrupted_on_sixth(exchange, symbols, settings, klines_data=None, quiet=False):
    if _is_sixth(settings):
        raise KeyboardInterrupt
    return backtest.run_backtest(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)


def _run_files(directory):
    # Only the pool's own: the fork server keeps its socket in a directory there too.
    return [p.name for p in directory.iterdir() if p.name.startswith("vantrex-run-")]


@pytest.fixture
def run_dir(tmp_path, monkeypatch):
    """The temporary directory of the run, and the files the pools wrote there."""
    import tempfile

    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    written = []
    write = _parallel.ProcessPool._write_shared

    def spy(pool, shared):
        write(pool, shared)
        written.append(pool._directory)

    monkeypatch.setattr(_parallel.ProcessPool, "_write_shared", spy)
    return tmp, written


def _relayed(backend, combos, ticks):
    settings = Settings()
    with _parallel.BacktestRelay(optimize, combos, settings, backend=backend,
                                 on_done=lambda: ticks.append(1)) as relay:
        optimize.run_optimization(Exchange(), SYMBOLS, settings, total_limit=600, grid=GRID)
    return relay


def test_processes_give_the_serial_results_whole(run_dir):
    combos = optimize.grid_combos(GRID)
    assert combos[5] == SIXTH
    assert len(_parallel._batches(len(combos), 2)) == 16
    serial_ticks, pooled_ticks = [], []
    serial = _relayed(None, combos, serial_ticks)
    with _parallel.ProcessPool(2) as pool:
        pooled = _relayed(pool, combos, pooled_ticks)
    assert len(serial_ticks) == len(pooled_ticks) == len(combos)
    assert len(pooled.results) == len(combos)
    traded = 0
    for mine, theirs in zip(pooled.results, serial.results):
        assert isinstance(mine, backtest.BacktestResult)
        assert mine.metrics == theirs.metrics and mine.skipped == theirs.skipped
        assert mine.equity.index.equals(theirs.equity.index)
        assert mine.equity.dtype == theirs.equity.dtype
        assert mine.equity.to_numpy().tobytes() == theirs.equity.to_numpy().tobytes()
        assert mine.trades == theirs.trades
        traded += bool(mine.trades)
    assert traded  # the grid does trade
    # The workers read the candles from the pool's file, gone with the pool.
    tmp, written = run_dir
    assert [os.path.dirname(p) for p in written] == [str(tmp)]
    assert _run_files(tmp) == []


@pytest.mark.parametrize("fake, status, message", [
    (None, 0, None),
    (_raises_on_sixth, 1, f"backtest of combination 6/32 {SIXTH} failed: ValueError: no candles today\n"),
    (_dies_on_sixth, 1, None),
    (_interrupted_on_sixth, 130, "interrupted\n"),
], ids=["normal", "raises", "worker-dies", "interrupted"])
def test_every_run_names_the_right_combination_and_leaves_no_file(monkeypatch, capsys, tmp_path, run_dir,
                                                                  fake, status, message):
    grid = tmp_path / "grid.yaml"
    grid.write_text("".join(f"{key}: {values}\n" for key, values in GRID.items()))
    if fake is not None:
        monkeypatch.setattr(optimize, "run_backtest", fake)
    assert cli.main(["optimize", *SMALL, "--grid", str(grid), "--jobs", "2"]) == status
    err = capsys.readouterr().err
    if message is not None:
        assert err == f"vantrex: error: {message}"
    if fake is _dies_on_sixth:
        # The combination the worker was running: never the one before it in its
        # batch, at most one more (what the other worker was running).
        named = {int(n) for n in re.findall(r"(\d+)/32 ", err)}
        assert 6 in named and 5 not in named and len(named) <= 2, err
        assert f"6/32 {SIXTH}" in err and "worker process died" in err
    tmp, written = run_dir
    assert len(written) == 1 and os.path.dirname(written[0]) == str(tmp)
    assert _run_files(tmp) == []


def test_ctrl_c_leaves_no_file(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    (tmp_path / "grid.yaml").write_text(
        f"score_threshold: {[round(0.3 + 0.02 * i, 2) for i in range(20)]}\n"
        f"stop_loss_atr_mult: {[1.0 + 0.25 * i for i in range(20)]}\n"
        f"take_profit_atr_mult: {[1.5 + 0.25 * i for i in range(20)]}\n")
    env = {k: v for k, v in os.environ.items() if k != "FORCE_COLOR"}
    env["TMPDIR"] = str(tmp)
    proc = subprocess.Popen([sys.executable, "-m", "vantrex", "optimize", *SMALL, "--grid", "grid.yaml",
                             "--jobs", "2"], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None \
                and not _run_files(tmp):
            time.sleep(0.02)
        assert proc.poll() is None, "the run ended before it could be stopped"
        time.sleep(0.3)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130, err
    assert _run_files(tmp) == []


@pytest.mark.parametrize("count, workers, sizes", [
    (0, 2, []),
    (1, 8, [1]),
    (15, 2, [1] * 15),
    (40, 2, [2] * 20),
    (41, 2, [2] * 20 + [1]),
])
def test_batches_cover_every_combination_once_in_order(count, workers, sizes):
    batches = _parallel._batches(count, workers)
    assert [stop - start for start, stop in batches] == sizes
    assert [i for start, stop in batches for i in range(start, stop)] == list(range(count))


class _NoCandles:
    def get_klines(self, symbol, timeframe, limit):
        return None


@pytest.mark.parametrize("symbols, threshold", [
    (SYMBOLS, 0.5),                      # trades on both
    (SYMBOLS, 1.5),                      # no trade: the equity stays flat
    (["BTCUSDT", "NOSUCHUSDT"], 0.5),    # one symbol without candles
    (["NOSUCHUSDT"], 0.5),               # nothing traded: an empty equity
])
def test_a_packed_result_unpacks_into_the_one_packed(symbols, threshold):
    import pickle

    exchange = Exchange()
    data = {s: exchange.get_klines(s, "1h", 600) for s in SYMBOLS}
    market = backtest.PreparedMarket(data)
    settings = Settings()
    settings.strategy.score_threshold = threshold
    first = backtest.backtest_prepared(market, _NoCandles(), symbols, settings, True, lazy=True)
    plain = backtest.run_backtest(_NoCandles(), symbols, settings, klines_data=data, quiet=True)
    assert bool(plain.trades) == (threshold < 1 and "BTCUSDT" in symbols)
    like = first.packed()
    again = backtest.backtest_prepared(market, _NoCandles(), symbols, settings, True, lazy=True).packed(like)
    for packed in (like, again):
        result = pickle.loads(pickle.dumps(packed, protocol=pickle.HIGHEST_PROTOCOL)).unpack()
        assert isinstance(result, backtest.BacktestResult)
        assert result.metrics == plain.metrics and result.skipped == plain.skipped
        assert result.trades == plain.trades
        assert result.equity.index.equals(plain.equity.index) and result.equity.dtype == plain.equity.dtype
        assert result.equity.to_numpy().tobytes() == plain.equity.to_numpy().tobytes()
        result.equity.iloc[:1] = 0.0  # its own to change
    assert again.state[4] is like.state[4]  # the bar times pickle once


@pytest.mark.parametrize("threshold", [0.5, 5.0])  # the second never trades (a flat curve)
def test_the_equity_of_a_lazy_result_is_read_as_its_series(threshold):
    import dataclasses

    ex = Exchange()
    data = {s: ex.get_klines(s, "1h", 600) for s in ("ETHUSDT", "BTCUSDT")}
    settings = Settings()
    settings = dataclasses.replace(settings, strategy=dataclasses.replace(settings.strategy,
                                                                          score_threshold=threshold))
    market = backtest.PreparedMarket(data)
    fast, plain = (backtest.backtest_prepared(market, ex, ["ETHUSDT"], settings, True, lazy=True)
                   for _ in range(2))
    plain.equity  # the series made: the general path
    (times, values), (want_times, want_values) = _parallel.equity_curve(fast), _parallel.equity_curve(plain)
    assert times.dtype == want_times.dtype and values.dtype == want_values.dtype
    assert np.array_equal(times, want_times) and np.array_equal(values, want_values)
    assert len(times) == 550
    # A series set by hand is the one read.
    fast.equity = plain.equity.iloc[:3]
    assert len(_parallel.equity_curve(fast)[0]) == 3
