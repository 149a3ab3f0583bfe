"""The data options of the commands, the periods a run reports, --validate-top,
and the same run from Python (vantrex.research)."""

from __future__ import annotations

import json
import threading

import numpy as np
import pandas as pd
import pytest

from vantrex import _swap, backtest, cli, optimize, research, stats
from vantrex.config import Settings, load_grid_file
from vantrex.exchange import Exchange

from test_cli import run_cli

SMALL_GRID = "score_threshold: [0.5, 0.6]\ntake_profit_atr_mult: [3.0, 4.0]\n"


@pytest.fixture
def vx(tmp_path):
    return lambda *args, **kw: run_cli(*args, cwd=tmp_path, **kw)


@pytest.fixture
def folder(tmp_path):
    """Candle files no one here made the usual way: GOOG daily only (1,000 bars, more
    than the default cap), EURUSD hourly, dates as ISO texts."""
    path = tmp_path / "candles"
    path.mkdir()
    sample = Exchange()
    for symbol, source, timeframe, bars in [("GOOG", "ETHUSDT", "1d", 1000),
                                            ("EURUSD", "SOLUSDT", "1h", 1500)]:
        frame = sample.get_klines(source, timeframe, bars)
        frame["open_time"] = frame["open_time"].dt.strftime("%Y-%m-%dT%H:%M:%SZ")
        frame.to_csv(path / f"{symbol}_{timeframe}.csv", index=False)
    return path


def _files(folder, symbol, timeframe):
    frame = pd.read_csv(folder / f"{symbol}_{timeframe}.csv")
    return pd.to_datetime(frame["open_time"], utc=True)


def _stamp(ts):
    return ts.isoformat().replace("+00:00", "Z")


def _doc(tmp_path, name="out.json"):
    return json.loads((tmp_path / name).read_text())


# -- a folder of candle files and no configuration -------------------------------------

def test_candle_files_run_with_no_config_and_report_their_periods(vx, tmp_path, folder):
    (tmp_path / "grid.yaml").write_text(SMALL_GRID)
    r = vx("optimize", "--data", str(folder), "--symbols", "GOOG", "--timeframe", "1d",
           "--no-regime-filter", "--limit", "800", "--grid", "grid.yaml", "--json", "out.json")
    assert r.returncode == 0, r.stderr
    doc = _doc(tmp_path)
    assert "configuration read from" not in r.stderr
    times = _files(folder, "GOOG", "1d")[-800:]  # the cap keeps the last 800
    lead = doc["settings"]["lead"]
    assert isinstance(lead, int) and doc["settings"]["lead_given"] is False
    split = int(800 * 0.7)
    goog = doc["periods"]["symbols"]["GOOG"]
    assert goog["in_sample"] == {"bars": split, "first": _stamp(times.iloc[0]),
                                 "last": _stamp(times.iloc[split - 1])}
    assert goog["out_of_sample"] == {"bars": 800 - split, "first": _stamp(times.iloc[split]),
                                     "last": _stamp(times.iloc[-1])}
    assert doc["periods"]["traded"] == {"in_sample": ["GOOG"], "out_of_sample": ["GOOG"]}
    assert doc["run"]["command"].startswith("vantrex optimize --data ")
    assert doc["run"]["python"].split()[1].count(".") == 2
    text = " ".join(r.stdout.split())
    assert "Periods (1d candles, UTC)" in text
    # The cap cut the file: the report says so.
    assert "--limit 800 kept the last 800 candles of each symbol; the files hold more (GOOG 1,000)" in text


def test_a_timeframe_without_files_names_those_there_are(vx, folder):
    r = vx("optimize", "--data", str(folder), "--symbols", "GOOG", "--no-regime-filter")
    assert r.returncode == 1
    assert "no candle file for GOOG 1h (files exist for 1d)" in r.stderr


@pytest.mark.parametrize("start, end, first, stop", [
    ("2024-04-20", None, "2024-04-20T00:00:00Z", None),
    (None, "2024-05-25", None, "2024-05-25T00:00:00Z"),
    ("2024-04-10T06:00", "2024-05-20T00:00:00+02:00", "2024-04-10T06:00:00Z", "2024-05-19T22:00:00Z"),
])
def test_start_and_end_pick_the_candles_between(vx, tmp_path, folder, start, end, first, stop):
    args = ["optimize", "--data", str(folder), "--symbols", "EURUSD", "--no-regime-filter",
            "--grid", "grid.yaml", "--json", "out.json"]
    (tmp_path / "grid.yaml").write_text(SMALL_GRID)
    if start:
        args += ["--start", start]
    if end:
        args += ["--end", end]
    r = vx(*args)
    assert r.returncode == 0, r.stderr
    doc = _doc(tmp_path)
    times = _files(folder, "EURUSD", "1h")
    keep = np.ones(len(times), dtype=bool)
    if first:
        keep &= (times >= pd.Timestamp(first)).to_numpy()
    if stop:
        keep &= (times < pd.Timestamp(stop)).to_numpy()
    wanted = times[keep]
    if start is None:  # no start: the default cap of 1,000
        wanted = wanted[-1000:]
    part = doc["periods"]["symbols"]["EURUSD"]
    assert part["in_sample"]["first"] == _stamp(wanted.iloc[0])
    assert part["out_of_sample"]["last"] == _stamp(wanted.iloc[-1])
    assert part["in_sample"]["bars"] + part["out_of_sample"]["bars"] == len(wanted)
    assert doc["settings"]["total_limit"] == (len(wanted) if start else 1000)


@pytest.mark.parametrize("command", [["optimize", "--grid", "grid.yaml"], ["backtest"],
                                     ["optimize", "--grid", "grid.yaml", "--folds", "2"]])
def test_a_period_without_a_cap_reads_each_file_once(monkeypatch, tmp_path, folder, capsys, command):
    # The command asks for every candle of the period, then for as many as there
    # are: the same question, so one read of the file.
    from vantrex import exchange, tickstash

    (tmp_path / "grid.yaml").write_text(SMALL_GRID)
    monkeypatch.chdir(tmp_path)
    reads = []
    real = exchange._FileSource._read
    monkeypatch.setattr(exchange._FileSource, "_read", lambda self, path: reads.append(path) or real(self, path))
    tickstash.clear()
    assert cli.main([*command, "--data", str(folder), "--symbols", "EURUSD", "--no-regime-filter",
                     "--start", "2024-04-10"]) == 0
    capsys.readouterr()
    assert [p.rsplit("/", 1)[-1] for p in reads] == ["EURUSD_1h.csv"]


def test_a_window_refuses_a_limit_below_one():
    from vantrex.cli.period import Window

    for every in (False, True):
        with pytest.raises(ValueError, match="limit must be positive"):
            Window(Exchange(), 0, None, every=every).get_klines("BTCUSDT", "1h", 0)


@pytest.mark.parametrize("argv, message", [
    (["--start", "2024-03-01", "--end", "2024-03-01"], "argument --end: 2024-03-01T00:00:00+00:00 is not after"),
    (["--start", "yesterday"], "argument --start: not an ISO date: 'yesterday'"),
    (["--start", "2030-01-01"], "no candles from 2030-01-01T00:00:00Z on for EURUSD"),
    (["--timeframe", "7m"], "argument --timeframe: invalid choice"),
    (["--regime-symbol", "BTC-USDT"], "argument --regime-symbol: not a symbol"),
    (["--regime-symbol", "GOOG", "--no-regime-filter"], "not allowed with argument"),
])
def test_bad_data_options(vx, folder, argv, message):
    regime = [] if "--regime-symbol" in argv else ["--no-regime-filter"]
    r = vx("optimize", "--data", str(folder), "--symbols", "EURUSD", *regime, *argv)
    assert r.returncode in (1, 2) and message in r.stderr, r.stderr


def test_regime_symbol_option_names_the_symbol_that_rules(vx, tmp_path, folder):
    # EURUSD's own hourly file as the regime of itself: the filter is on and fed.
    (tmp_path / "grid.yaml").write_text(SMALL_GRID)
    r = vx("optimize", "--data", str(folder), "--symbols", "EURUSD", "--regime-symbol", "EURUSD",
           "--grid", "grid.yaml", "--json", "out.json", "--limit", "1200")
    assert r.returncode == 0, r.stderr
    strategy = _doc(tmp_path)["settings"]["config"]["strategy"]
    assert strategy["regime_symbol"] == "EURUSD" and strategy["use_regime_filter"] is True
    # Another regime symbol with no file is refused before any backtest, with the way out.
    r = vx("optimize", "--data", str(folder), "--symbols", "EURUSD", "--regime-symbol", "SPY")
    assert r.returncode == 1
    assert "no candles for SPY" in r.stderr and "--no-regime-filter" in r.stderr


def test_sample_market_periods_and_regime_symbol_row(capsys):
    assert cli.main(["optimize", "--symbols", "ETHUSDT", "--limit", "600", "--json", "-"]) == 0
    out, err = capsys.readouterr()
    doc = json.loads(out)
    frames = {s: Exchange().get_klines(s, "1h", 600) for s in ("ETHUSDT", "BTCUSDT")}
    split = int(600 * 0.7)
    lead = doc["settings"]["lead"]
    for symbol, frame in frames.items():
        part = doc["periods"]["symbols"][symbol]
        assert part["in_sample"]["last"] == _stamp(frame["open_time"].iloc[split - 1])
        assert part["out_of_sample"]["first"] == _stamp(frame["open_time"].iloc[split])
        assert part["out_of_sample"]["bars"] == 600 - split
    assert doc["periods"]["symbols"]["BTCUSDT"]["traded"] is False
    assert doc["periods"]["traded"]["in_sample"] == ["ETHUSDT"]
    assert f"Lead-in of the out-of-sample part: {lead} bars (the smallest warmup of the grid)" in err
    assert "BTCUSDT (regime, not traded)" in err


def test_screen_takes_the_data_options(vx):
    r = vx("screen", "--timeframe", "4h", "--no-regime-filter")
    assert r.returncode == 0, r.stderr
    assert "Universe:" in r.stdout


# -- --validate-top --------------------------------------------------------------------

def test_validate_top_rows_are_separate_out_of_sample_backtests(capsys, tmp_path):
    (tmp_path / "grid.yaml").write_text(SMALL_GRID)
    argv = ["optimize", "--symbols", "BTCUSDT,ETHUSDT", "--limit", "600", "--grid",
            str(tmp_path / "grid.yaml"), "--validate-top", "3", "--json", "-"]
    assert cli.main(argv) == 0
    out, err = capsys.readouterr()
    doc = json.loads(out)
    rows = doc["validate_top"]
    assert [row["rank"] for row in rows] == [1, 2, 3]
    assert [row["params"] for row in rows] == [row["params"] for row in doc["leaderboard"][:3]]
    assert rows[0]["out_of_sample"]["total_return_pct"] == doc["result"]["out_sample"]["total_return_pct"]
    # Each row against a backtest of its own on the out-of-sample part.
    ex = Exchange()
    data = {s: ex.get_klines(s, "1h", 600) for s in ("BTCUSDT", "ETHUSDT")}
    _, oos = optimize.split_data(data, 0.7, doc["settings"]["lead"])
    for row in rows:
        settings = optimize.apply_params(Settings(), row["params"])
        metrics = backtest.run_backtest(ex, ["BTCUSDT", "ETHUSDT"], settings, klines_data=oos,
                                        quiet=True).metrics
        assert row["out_of_sample"] == {k: metrics[k] for k in row["out_of_sample"]}
        board = next(b for b in doc["leaderboard"] if b["params"] == row["params"])
        assert row["in_sample"] == {k: board["is_metrics"][k] for k in row["in_sample"]}
    assert "The 3 best in sample, out of sample too (the winner first)" in err


# -- from Python -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def study_inputs():
    ex = Exchange()
    grid = {"score_threshold": [0.5, 0.6], "take_profit_atr_mult": [3.0, 4.0]}
    return ex, ["BTCUSDT", "ETHUSDT"], Settings(), grid


def test_research_gives_the_plain_run_and_its_luck_figures(study_inputs):
    ex, symbols, settings, grid = study_inputs
    study = research.optimize(ex, symbols, settings, total_limit=600, grid=grid)
    plain = optimize.run_optimization(ex, symbols, settings, total_limit=600, grid=grid)
    assert study.result.best_params == plain.best_params
    assert study.result.out_sample == plain.out_sample
    assert [r["is_metrics"] for r in study.result.leaderboard] == [r["is_metrics"] for r in plain.leaderboard]
    matrix = study.returns.matrix
    assert matrix.shape[0] == len(study.combos) == 4
    assert matrix.shape[1] == len(study.returns.times) > 300
    winner = study.combos.index(study.result.best_params)
    assert _same(study.deflated, stats.deflated_sharpe(matrix, winner))
    assert _same(study.pbo, stats.pbo_cscv(matrix, 16))
    assert study.lead == 50 and study.lead_given is False
    assert study.in_sample_symbols == symbols and set(study.in_sample_data) == {*symbols}
    assert study.oos_result.metrics == plain.out_sample


def test_research_runs_the_combinations_it_is_given_only_on_its_own_thread(study_inputs):
    ex, symbols, settings, grid = study_inputs
    chosen = [{"score_threshold": 0.6, "take_profit_atr_mult": 4.0},
              {"score_threshold": 0.5, "take_profit_atr_mult": 3.0}]
    seen = {}
    original = optimize.grid_combos
    real = original({"a": [1, 2]})

    def other_thread():
        seen["combos"] = optimize.grid_combos({"a": [1, 2]})

    def backtest_then_look(exchange, symbols, settings, klines_data=None, quiet=False):
        if "combos" not in seen:
            thread = threading.Thread(target=other_thread)
            thread.start()
            thread.join()
        return backtest.run_backtest(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)

    with _swap.swapped(optimize, "run_backtest", backtest_then_look):
        study = research.optimize(ex, symbols, settings, total_limit=600, grid=grid, combos=chosen)
    assert [row["params"] for row in study.result.leaderboard] in (chosen, chosen[::-1])
    assert any(study.result.best_params is c for c in chosen)
    assert seen["combos"] == real  # another bot's run sees the real grid
    assert optimize.grid_combos is original


def test_swapped_puts_back_the_original_unless_replaced_meanwhile():
    class Module:
        @staticmethod
        def f():
            return "original"

    mine = Module.f
    with pytest.raises(KeyError):
        with _swap.swapped(Module, "f", lambda: "replaced") as stand_in:
            assert Module.f() == "replaced" and Module.f is stand_in
            raise KeyError
    assert Module.f is mine
    with _swap.swapped(Module, "f", lambda: "replaced"):
        Module.f = lambda: "someone else's"
    assert Module.f() == "someone else's"


# -- the luck figures refuse a frame read the wrong way round ---------------------------------

@pytest.mark.parametrize("index", [
    pd.date_range("2024-01-01", periods=60, freq="h", tz="UTC"),
    pd.date_range("2024-01-01", periods=60, freq="D"),
    pd.period_range("2024-01", periods=60, freq="M"),
])
def test_stats_refuse_a_frame_of_bars_by_trials(index):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(0, 0.01, size=(60, 4)), index=index)
    for figure in (lambda m: stats.deflated_sharpe(m, 0), lambda m: stats.pbo_cscv(m, 4)):
        with pytest.raises(ValueError, match=r"indexed by time \(60 bars x 4 trials\); pass it as trials x bars"):
            figure(frame)
        # Its transpose, trials by bars, is what they read, as the matrix itself is.
        assert _same(figure(frame.T), figure(frame.to_numpy().T))
    # A frame indexed by trial is taken as it stands.
    assert _same(stats.pbo_cscv(frame.T.reset_index(drop=True), 4), stats.pbo_cscv(frame.to_numpy().T, 4))


def _same(a, b):
    """Two stats results field by field (their arrays compared as arrays)."""
    import dataclasses

    return type(a) is type(b) and all(
        np.array_equal(x, y) if isinstance(x, np.ndarray) else x == y
        for x, y in zip(dataclasses.astuple(a), dataclasses.astuple(b)))


# -- search beyond the grid ------------------------------------------------------------

SEARCH_GRID = """\
ema_fast: [8, 12, 20]
ema_slow: [15, 26, 40]
score_threshold: [0.5, 0.6, 0.7]
constraints: ["ema_fast < ema_slow", "ema_slow - ema_fast >= 10"]
"""


def _search(capsys, tmp_path, *extra):
    (tmp_path / "grid.yaml").write_text(SEARCH_GRID)
    argv = ["optimize", "--symbols", "BTCUSDT,ETHUSDT", "--limit", "600", "--grid",
            str(tmp_path / "grid.yaml"), "--json", "-", *extra]
    assert cli.main(argv) == 0
    out, err = capsys.readouterr()
    return json.loads(out), " ".join(err.replace("│", " ").split())  # the panel's lines joined


def test_constraints_remove_combinations_before_any_backtest(capsys, tmp_path):
    doc, err = _search(capsys, tmp_path)
    every = optimize.grid_combos(load_grid_file(tmp_path / "grid.yaml")[0])
    kept = [c for c in every if c["ema_fast"] < c["ema_slow"] and c["ema_slow"] - c["ema_fast"] >= 10]
    assert [row["params"] for row in doc["leaderboard"]] != []
    assert sorted(map(repr, (row["params"] for row in doc["leaderboard"]))) == sorted(map(repr, kept))
    assert doc["result"]["n_combos"] == len(kept) == 15
    assert doc["settings"]["search"]["removed"] == 12 and doc["settings"]["search"]["seed"] is None
    assert ("The constraints (ema_fast < ema_slow; ema_slow - ema_fast >= 10) removed 12 of the "
            "grid's 27 combinations.") in err
    assert "every combination the constraints left (15 of the grid's 27)" in err
    assert doc["overfitting"]["n_trials"] == 15


def test_random_search_is_reproducible_by_seed_and_distinct(capsys, tmp_path):
    first, err = _search(capsys, tmp_path, "--search", "random", "--trials", "5", "--seed", "3")
    again, _ = _search(capsys, tmp_path, "--search", "random", "--trials", "5", "--seed", "3")
    other, _ = _search(capsys, tmp_path, "--search", "random", "--trials", "5", "--seed", "4")
    drawn = [row["params"] for row in first["leaderboard"]]
    assert len(drawn) == 5 and len({repr(d) for d in drawn}) == 5
    assert all(d["ema_fast"] < d["ema_slow"] and d["ema_slow"] - d["ema_fast"] >= 10 for d in drawn)
    assert first["leaderboard"] == again["leaderboard"]
    assert {repr(r["params"]) for r in other["leaderboard"]} != {repr(d) for d in drawn}
    assert "Random search: 5 combinations drawn with seed 3; --seed 3 draws the same ones again." in err
    assert "every combination drawn at random (5 of the 15 the constraints left of the grid's 27)" in err
    # Without a seed one is drawn and said, and it repeats the run.
    fresh, err = _search(capsys, tmp_path, "--search", "random", "--trials", "5")
    seed = fresh["settings"]["search"]["seed"]
    assert f"--seed {seed} draws the same ones again" in err
    repeat, _ = _search(capsys, tmp_path, "--search", "random", "--trials", "5", "--seed", str(seed))
    assert repeat["leaderboard"] == fresh["leaderboard"]


def test_enough_trials_run_every_allowed_combination(capsys, tmp_path):
    doc, err = _search(capsys, tmp_path, "--search", "random", "--trials", "100", "--seed", "1")
    assert doc["result"]["n_combos"] == 15
    assert "--trials 100 is at least the 15 combinations allowed, so every one of them was run." in err


@pytest.mark.parametrize("argv, message", [
    (["--search", "random"], "argument --search: random needs --trials N"),
    (["--trials", "5"], "argument --trials: only with --search random"),
    (["--seed", "5"], "argument --seed: only with --search random"),
    (["--search", "random", "--trials", "0"], "argument --trials: must be at least 1"),
    (["--folds", "3", "--validate-top", "2"], "argument --validate-top: not with --folds"),
])
def test_search_usage(vx, argv, message):
    r = vx("optimize", *argv)
    assert r.returncode == 2 and message in r.stderr, r.stderr


@pytest.mark.parametrize("constraint, message", [
    ("ema_fast < foo", "foo"),
    ("len(ema_fast) > 1", "column"),
    ("ema_fast.real > 1", "attributes"),
    ("ema_fast > 100", "remove every combination of the grid"),
])
def test_bad_constraints_stop_the_run_before_any_backtest(vx, tmp_path, constraint, message):
    (tmp_path / "grid.yaml").write_text(f"ema_fast: [8, 12]\nconstraints: [{json.dumps(constraint)}]\n")
    r = vx("optimize", "--grid", "grid.yaml")
    assert r.returncode == 1 and r.stderr.startswith("vantrex: error: --grid: ") and message in r.stderr, r.stderr


def test_a_random_draw_is_drawn_with_the_cells_it_left_out(capsys, tmp_path):
    pytest.importorskip("matplotlib")
    _search(capsys, tmp_path, "--search", "random", "--trials", "4", "--seed", "2", "--plot",
            str(tmp_path / "run.svg"))
    svg = (tmp_path / "run.svg").read_text()
    assert "not scored (too few trades) or not run" in svg


def test_validate_top_rows_are_what_the_backtest_command_gives(capsys, tmp_path):
    (tmp_path / "grid.yaml").write_text(SMALL_GRID)
    assert cli.main(["optimize", "--symbols", "BTCUSDT,ETHUSDT", "--limit", "600", "--grid",
                     str(tmp_path / "grid.yaml"), "--validate-top", "4", "--json", "-"]) == 0
    doc = json.loads(capsys.readouterr().out)
    lead = str(doc["settings"]["lead"])
    for row in doc["validate_top"]:
        sets = [arg for key, value in row["params"].items() for arg in ("--set", f"{key}={value}")]
        assert cli.main(["backtest", "--symbols", "BTCUSDT,ETHUSDT", "--limit", "600", "--is-frac", "0.7",
                         "--lead", lead, *sets, "--json", "-"]) == 0
        alone = json.loads(capsys.readouterr().out)["result"]
        for part, key in (("in_sample", "in_sample"), ("out_of_sample", "out_sample")):
            assert row[part] == {k: alone[key][k] for k in row[part]}, (row["rank"], part)
