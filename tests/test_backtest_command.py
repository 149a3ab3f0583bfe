"""``python -m vantrex backtest``: an optimize run's winner reproduced, the
parameter set and its refusals, buy-and-hold, the trades file, the JSON
document and the picture."""

from __future__ import annotations

import copy
import csv
import dataclasses
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from vantrex import backtest, cli, optimize
from vantrex.cli import backtest as command
from vantrex.config import Settings
from vantrex.exchange import Exchange

# Small runs keep the suite fast: two symbols, 600 candles.
SYMBOLS = ["--symbols", "BTCUSDT,ETHUSDT"]
SMALL = [*SYMBOLS, "--limit", "600"]
GRID = "score_threshold: [0.5, 0.6]\ntake_profit_atr_mult: [2.0, 3.0]\n"


@pytest.fixture
def here(tmp_path, monkeypatch):
    """The working directory: a fresh folder, so no config.yaml is read and files land there."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def vx(tmp_path):
    """``python -m vantrex ARGS`` in a fresh interpreter, in ``tmp_path``."""
    def run(*args):
        env = {k: v for k, v in os.environ.items() if k != "FORCE_COLOR"}
        return subprocess.run([sys.executable, "-m", "vantrex", *args], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)
    return run


def _main(capsys, *argv, status=0):
    got = cli.main(list(argv))
    out, err = capsys.readouterr()
    assert got == status, err
    return out, err


def _doc(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _sample_folder(folder, symbols=("BTCUSDT", "ETHUSDT"), rows=700):
    folder.mkdir()
    for symbol in symbols:
        frame = Exchange().get_klines(symbol, "1h", rows)
        frame["open_time"] = frame["open_time"].dt.strftime("%Y-%m-%dT%H:%M:%SZ")
        frame.to_csv(folder / f"{symbol}_1h.csv", index=False)
    return str(folder)


# -- the winner of an optimize run, reproduced --------------------------------------------

@pytest.mark.parametrize("market", ["sample", "files"])
@pytest.mark.parametrize("period", [["--limit", "600"], ["--start", "2024-05-10", "--end", "2024-05-30"]],
                         ids=["limit", "start-end"])
@pytest.mark.parametrize("regime", [[], ["--no-regime-filter"]], ids=["regime", "no-regime"])
def test_the_winner_of_an_optimize_run_reproduces_exactly(capsys, here, market, period, regime):
    (here / "grid.yaml").write_text(GRID)
    data = ["--data", _sample_folder(here / "candles")] if market == "files" else []
    _main(capsys, "optimize", *data, *SYMBOLS, *period, *regime, "--grid", "grid.yaml", "--json", "run.json")
    out, _ = _main(capsys, "backtest", "--from", "run.json", "--json", "again.json")
    run, again = _doc("run.json")["result"], _doc("again.json")["result"]
    assert run["in_sample"]["num_trades"] and run["out_sample"]["num_trades"]  # something to compare
    # The documents hold the engine's numbers exactly (repr), inf and nan as texts.
    assert again["in_sample"] == run["in_sample"]
    assert again["out_sample"] == run["out_sample"]
    assert again["best_params"] == run["best_params"]
    assert "These are the figures run.json reports for its winner." in out
    settings = _doc("again.json")["settings"]
    assert settings["lead"] == _doc("run.json")["settings"]["lead"]
    assert settings["total_limit"] == _doc("run.json")["settings"]["total_limit"]


def test_an_option_given_overrides_the_document_and_the_figures_say_so(capsys, here):
    (here / "grid.yaml").write_text(GRID)
    _main(capsys, "optimize", *SMALL, "--grid", "grid.yaml", "--json", "run.json")
    out, _ = _main(capsys, "backtest", "--from", "run.json", "--is-frac", "0.5", "--json", "again.json")
    assert _doc("again.json")["settings"]["is_frac"] == 0.5
    assert _doc("again.json")["result"]["in_sample"] != _doc("run.json")["result"]["in_sample"]
    assert "These figures differ from those run.json reports" in out


def test_set_applies_after_the_winner(capsys, here):
    (here / "run.json").write_text(json.dumps(_run_document()))
    out, _ = _main(capsys, "backtest", "--from", "run.json", "--set", "score_threshold=0.7",
                   "--set", "take_profit_atr_mult=2.5", "--json", "again.json")
    doc = _doc("again.json")
    assert doc["params"] == {"score_threshold": 0.7, "take_profit_atr_mult": 2.5}
    assert doc["params_from"]["winner"] == {"score_threshold": 0.5}
    assert "These are the figures" not in out and "differ" not in out  # not the document's parameters


# -- the parameter set ----------------------------------------------------------------------

def _frames(limit=600, symbols=("BTCUSDT", "ETHUSDT")):
    return {s: Exchange().get_klines(s, "1h", limit) for s in symbols}


@pytest.mark.parametrize("sets, params", [
    ([], {}),
    (["score_threshold=0.5"], {"score_threshold": 0.5}),
    # As config.yaml takes them: an int for a float setting is that float; the last of a key wins.
    (["take_profit_atr_mult=4", "ema_fast=8", "ema_fast=10"], {"take_profit_atr_mult": 4.0, "ema_fast": 10}),
    (["use_regime_filter=false"], {"use_regime_filter": False}),
])
def test_set_lays_settings_over_the_configuration(capsys, here, sets, params):
    argv = [x for s in sets for x in ("--set", s)]
    out, _ = _main(capsys, "backtest", *SMALL, *argv, "--json", "run.json")
    doc = _doc("run.json")
    assert doc["params"] == params and doc["params_from"]["set"] == params
    assert [type(v) for v in doc["params"].values()] == [type(v) for v in params.values()]
    expected = backtest.run_backtest(Exchange(), ["BTCUSDT", "ETHUSDT"],
                                     optimize.apply_params(Settings(), params),
                                     klines_data=_frames(), quiet=True).metrics
    assert doc["metrics"]["whole"] == json.loads(json.dumps(_plain(expected)))
    for key in params:
        assert any("│" in line and line.split("│")[1].strip() == key and "--set" in line
                   for line in out.splitlines())


def _plain(metrics):
    from vantrex.cli import document

    return document.plain(metrics)


@pytest.mark.parametrize("argv, message", [
    (["--set", "score_treshold=0.5"], "argument --set: score_treshold: not a strategy or risk setting"),
    (["--set", "ema_slow=26.5"], "argument --set: ema_slow: must be an integer, got a number 26.5"),
    (["--set", "score_threshold=1.5"], "argument --set: score_threshold: must be between 0 and 1, got 1.5"),
    (["--set", "score_threshold='0.5'"], "score_threshold: must be a number, got a text '0.5'"),
    (["--set", "score_threshold=1e-5"], "YAML reads 1e-5 as text; write 1.0e-5"),
    (["--set", "ema_slow="], "ema_slow: must be an integer, got nothing (null)"),
    (["--set", "score_threshold"], "argument --set: write KEY=VALUE, e.g. score_threshold=0.5"),
    (["--set", "fee_pct=[1"], "argument --set: fee_pct: not valid YAML"),
    (["--set", "ema_fast=30"], "--set: strategy.ema_fast must be smaller than strategy.ema_slow (30 >= 26)"),
    (["--lead", "5"], "argument --lead: needs --is-frac (or --from)"),
    (["--is-frac", "0.7", "--lead", "51"], "argument --lead: 51 is more than the warmup of the parameter "
                                           "set, 50 bars"),
    (["--is-frac", "1.5"], "argument --is-frac: must be greater than 0 and at most 1"),
    (["--from", "run.json", "--config", "config.yaml"], "argument --config: not allowed with argument --from"),
    (["--start", "2024-05-30", "--end", "2024-05-10"], "argument --end: 2024-05-10T00:00:00+00:00 is not after"),
    (["--plot", "run.jpg"], "--plot: the file name must end in .png or .svg"),
])
def test_bad_usage_exits_2(capsys, here, argv, message):
    _, err = _main(capsys, "backtest", *SMALL, *argv, status=2)
    assert message in err, err


@pytest.mark.parametrize("argv, message", [
    (["--limit", "1000", "--start", "2024-05-31", "--no-regime-filter"], "no traded symbol has enough candles (BTCUSDT 24, ETHUSDT 24), "
                                                 "fewer than 60% of the 1,000 asked for: lower --limit"),
    (["--symbols", "BTCUSDT,FOOUSDT"], "--symbols: no candles for FOOUSDT: the sample market has no FOOUSDT"),
    (["--json", "no/such/folder/run.json"], "--json: no such folder"),
    (["--trades", "."], "--trades: . is a folder"),
    (["--start", "2030-01-01"], "no candles from 2030-01-01T00:00:00Z on for BTCUSDT, ETHUSDT"),
])
def test_failures_exit_1_before_any_backtest(capsys, here, monkeypatch, argv, message):
    def ran(*args, **kwargs):
        raise AssertionError("a backtest ran")

    monkeypatch.setattr(optimize, "run_backtest", ran)
    _, err = _main(capsys, "backtest", *SMALL, *argv, status=1)
    assert err.count("\n") == 1 and message in err, err


# -- --from: what is not a run document -----------------------------------------------------

def _run_document():
    return {"result": {"best_params": {"score_threshold": 0.5}},
            "settings": {"symbols": ["BTCUSDT", "ETHUSDT"], "total_limit": 600, "limit_given": 600,
                         "start": None, "end": None, "is_frac": 0.7, "lead": 50,
                         "config": dataclasses.asdict(Settings())}}


def _without(*keys):
    def edit(doc):
        *path, last = keys
        for key in path:
            doc = doc[key]
        del doc[last]
    return edit


def _with(value, *keys):
    def edit(doc):
        *path, last = keys
        for key in path:
            doc = doc[key]
        doc[last] = value
    return edit


@pytest.mark.parametrize("edit, message", [
    ("{", "--from run.json: not JSON (Expecting property name enclosed in double quotes at line 1, column 2)"),
    ("\xff", "--from run.json: not UTF-8 text"),
    ("[1, 2]", "not an optimize run document: it holds a list, not an object"),
    ("{}", "not an optimize run document: result is missing"),
    (_without("result", "best_params"), "result.best_params is missing"),
    (_with([0.5], "result", "best_params"), "result.best_params must be an object, got a list"),
    (_with({"score_threshold": "high"}, "result", "best_params"),
     "result.best_params: score_threshold: must be a number, got a text 'high'"),
    (_with({"bogus": 1}, "result", "best_params"), "result.best_params: bogus: not a strategy or risk setting"),
    (_without("settings", "config"), "settings.config is missing"),
    (_with("BTCUSDT", "settings", "symbols"), "settings.symbols must be a list of symbols, got a text"),
    (_with(["BTC USDT"], "settings", "symbols"), "settings.symbols must be a non-empty list of symbols"),
    (_with(True, "settings", "total_limit"), "settings.total_limit must be a whole number, got true or false"),
    (_with(0, "settings", "limit_given"), "settings.limit_given must be at least 1, got 0"),
    (_with("yesterday", "settings", "start"), "settings.start: not an ISO date: 'yesterday'"),
    (_with(2, "settings", "is_frac"), "settings.is_frac must be greater than 0 and at most 1, got 2"),
    (_with("50", "settings", "lead"), "settings.lead must be a whole number, got a text"),
    (_with(None, "settings", "lead"), "settings.lead must be a whole number, got null"),
    (_with(40, "settings", "config", "strategy", "ema_fast"),
     "config.strategy.ema_fast: must be smaller than strategy.ema_slow (40 >= 26)"),
    (_with(1, "settings", "config", "strategy", "bogus"), "config.strategy.bogus: unknown key"),
    (_with("5m", "settings", "config", "risk"), "config.risk: must be a mapping of keys, got a text"),
    (_with(60, "settings", "lead"), "--from run.json: the lead: 60 is more than the warmup"),
])
def test_from_refuses_what_is_not_a_run_document(capsys, here, monkeypatch, edit, message):
    def ran(*args, **kwargs):
        raise AssertionError("a backtest ran")

    monkeypatch.setattr(optimize, "run_backtest", ran)
    if isinstance(edit, str):
        (here / "run.json").write_bytes(edit.encode("latin-1"))
    else:
        doc = _run_document()
        edit(doc)
        (here / "run.json").write_text(json.dumps(doc))
    status = 2 if "the lead" in message else 1
    _, err = _main(capsys, "backtest", "--from", "run.json", status=status)
    assert message in err, err


def test_from_a_missing_file(capsys, here):
    _, err = _main(capsys, "backtest", "--from", "gone.json", status=1)
    assert "--from gone.json: file not found" in err


def test_the_run_document_of_the_refusals_runs(capsys, here):
    (here / "run.json").write_text(json.dumps(_run_document()))
    _main(capsys, "backtest", "--from", "run.json", "--json", "again.json")
    doc = _doc("again.json")
    assert doc["params"] == {"score_threshold": 0.5} and list(doc["metrics"]) == ["in_sample", "out_of_sample"]


# -- the trades file --------------------------------------------------------------------------

@pytest.mark.parametrize("split", [[], ["--is-frac", "0.7"]], ids=["whole", "split"])
def test_the_trades_add_up_to_the_reported_return(capsys, here, split):
    _main(capsys, "backtest", *SMALL, *split, "--set", "score_threshold=0.5", "--trades", "trades.csv",
          "--json", "run.json")
    doc = _doc("run.json")
    with open("trades.csv", newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0]) == list(command.TRADE_COLUMNS)
    capital = doc["settings"]["config"]["risk"]["initial_capital"]
    for part, metrics in doc["metrics"].items():
        mine = [r for r in rows if r["part"] == part]
        assert len(mine) == metrics["num_trades"] > 0
        # total_return_pct is the profits' sum over the initial capital.
        assert math.fsum(float(r["profit"]) for r in mine) / capital * 100 == \
            pytest.approx(metrics["total_return_pct"], rel=1e-12, abs=1e-12)
        assert [r["entry_time"] for r in mine] == sorted(r["entry_time"] for r in mine)
        assert all(r["entry_time"].endswith("Z") and r["entry_time"] <= r["exit_time"] for r in mine)
        assert {r["reason"] for r in mine} <= {"stop", "target", "end"}
        assert {r["symbol"] for r in mine} <= {"BTCUSDT", "ETHUSDT"}
    assert [r["part"] for r in rows] == sorted((r["part"] for r in rows), key=list(doc["metrics"]).index)


def test_trades_are_written_in_full():
    trade = backtest.Trade("BTCUSDT", 3, 0.1 + 0.2, 9, 1 / 3, "stop", 2 / 3, -1e-17,
                           backtest._timestamp(0), backtest._timestamp(3_600_000))
    import io

    out = io.StringIO()
    command._write_trades({"whole": backtest.BacktestResult(metrics={}, trades=[trade])}, out)
    assert out.getvalue().splitlines()[1] == ("whole,BTCUSDT,1970-01-01T00:00:00Z,0.30000000000000004,"
                                              "1970-01-01T01:00:00Z,0.3333333333333333,stop,"
                                              "0.6666666666666666,-1e-17")


# -- buy-and-hold ------------------------------------------------------------------------------

# The default warmup without the regime filter: ema_slow 26 bars; the holdings are bought
# at the close of row 26 of each frame.
WARMUP = 26


def _hand_figures(values, capital, bars_per_year=365):
    values = np.asarray(values, dtype=float)
    path = np.concatenate(([capital], values))
    peak = np.maximum.accumulate(path)
    returns = np.diff(path) / path[:-1]
    return {"total_return_pct": (values[-1] / capital - 1) * 100,
            "max_drawdown_pct": float(((peak - path) / peak).max() * 100),
            "sharpe": float(returns.mean() / returns.std(ddof=1) * math.sqrt(bars_per_year))}


@pytest.mark.parametrize("offset, values", [
    # Same days: A 100 -> 120 -> 90 -> 150, B 200 -> 200 -> 100 -> 100, 5,000 in each.
    (0, [10_000, 11_000, 7_000, 10_000]),
    # B one day later: its stake waits in cash for its first bar, then A is carried forward.
    (1, [10_000, 11_000, 9_500, 10_000, 10_000]),
])
def test_buy_and_hold_against_a_hand_computation(capsys, here, candles, offset, values):
    folder = here / "candles"
    folder.mkdir()
    tails = {"AAAUSDT": [100, 120, 90, 150], "BBBUSDT": [200, 200, 100, 100]}
    for i, (symbol, tail) in enumerate(tails.items()):
        close = [tail[0]] * WARMUP + tail
        frame = candles(close, freq="D", start=f"2024-01-0{1 + offset * i}")
        frame["open_time"] = frame["open_time"].dt.strftime("%Y-%m-%dT%H:%M:%SZ")
        frame.to_csv(folder / f"{symbol}_1d.csv", index=False)
    _main(capsys, "backtest", "--data", str(folder), "--symbols", "AAAUSDT,BBBUSDT", "--timeframe", "1d",
          "--no-regime-filter", "--limit", "30", "--json", "run.json")
    held = _doc("run.json")["buy_and_hold"]["whole"]
    expected = _hand_figures(values, 10_000)
    assert held["symbols"] == ["AAAUSDT", "BBBUSDT"]
    for key, value in expected.items():
        assert held[key] == pytest.approx(value, rel=1e-12, abs=1e-12), key


def test_buy_and_hold_of_a_part_without_a_bar_after_the_warmup():
    frames = _frames(limit=40)
    assert command.buy_and_hold(frames, list(frames), 40, 10_000.0, "1h") is None
    figures, equity = command.buy_and_hold(frames, list(frames), 39, 10_000.0, "1h")
    assert figures["total_return_pct"] == 0.0 and list(equity) == [10_000.0] and figures["sharpe"] is None


# -- the picture and the document -------------------------------------------------------------

@pytest.mark.parametrize("name, head", [("run.png", b"\x89PNG"), ("run.svg", b"<?xml")])
def test_plot_writes_a_picture(capsys, here, name, head):
    out, _ = _main(capsys, "backtest", *SMALL, "--is-frac", "0.7", "--plot", name)
    data = (here / name).read_bytes()
    assert data.startswith(head) and len(data) > 10_000
    assert f"picture written to {name}" in out
    assert not list(here.glob(".vantrex-*"))


@pytest.mark.parametrize("split", [[], ["--is-frac", "0.6", "--lead", "30"]], ids=["whole", "split"])
def test_json_round_trip(capsys, here, split):
    _main(capsys, "backtest", *SMALL, *split, "--set", "score_threshold=0.5", "--set", "regime_ma=30",
          "--json", "first.json")
    out, err = _main(capsys, "backtest", "--from", "first.json", "--json", "-")
    first, again = _doc("first.json"), json.loads(out)
    assert "Backtest of BTCUSDT, ETHUSDT" in err  # the report moved out of the document's way
    for key in ("result", "metrics", "buy_and_hold", "params"):
        assert again[key] == first[key], key
    # A lead read from the document is not one given on the command line.
    lead_given = {"lead_given": False} if split else {}
    assert again["periods"] == first["periods"] | lead_given
    assert again["settings"] == first["settings"] | {"lead_given": False}
    assert again["params_from"] == {"document": "first.json", "winner": first["params"], "set": {}}
    assert first["run"]["command"].startswith("vantrex backtest --symbols")


def test_a_symbol_with_a_daily_file_only_and_no_configuration(vx, tmp_path, candles):
    folder = tmp_path / "candles"
    folder.mkdir()
    close = 100 * np.exp(np.cumsum(np.random.default_rng(3).normal(0.002, 0.03, 300)))
    frame = candles(close, freq="D", volume=np.random.default_rng(4).uniform(500, 1500, 300))
    frame["open_time"] = frame["open_time"].dt.strftime("%Y-%m-%dT%H:%M:%SZ")
    frame.to_csv(folder / "SOLUSDT_1d.csv", index=False)
    argv = ["backtest", "--data", str(folder), "--symbols", "SOLUSDT", "--no-regime-filter"]
    r = vx(*argv, "--timeframe", "1d", "--limit", "300", "--json", "run.json")
    assert r.returncode == 0, r.stderr
    assert "whole period" in r.stdout and "SOLUSDT" in r.stdout and r.stderr == ""
    doc = json.loads((tmp_path / "run.json").read_text())
    assert doc["settings"]["config"]["timeframe"] == "1d" and doc["settings"]["config"]["config_file"] is None
    assert doc["periods"]["symbols"]["SOLUSDT"]["whole"]["bars"] == 300
    # The configured timeframe (1h) has no file: said so, naming the symbol.
    r = vx(*argv)
    assert r.returncode == 1 and "no candle file for SOLUSDT 1h (files exist for 1d)" in r.stderr
    assert r.stderr.count("\n") == 1


def test_more_symbols_than_panels_are_named_in_the_title(here):
    pytest.importorskip("matplotlib")
    from vantrex import _backtest_picture

    symbols = [f"S{i}USDT" for i in range(8)]
    frames = {s: Exchange().get_klines("BTCUSDT", "1h", 80) for s in symbols}
    result = backtest.run_backtest(Exchange(), symbols, dataclasses.replace(Settings(), strategy=dataclasses.replace(
        Settings().strategy, use_regime_filter=False)), klines_data=frames, quiet=True)
    _backtest_picture.write_plot(str(here / "many.svg"), {"whole": result}, {}, frames, symbols, Settings(),
                                 command.PARTS)
    text = (here / "many.svg").read_text()
    assert "first 6 of 8 symbols shown" in text


@pytest.mark.parametrize("files, message", [
    ({"ETHUSDT_1h.csv": slice(None)}, "the regime filter is on but there are no candles for BTCUSDT: no candle file"),
    ({"ETHUSDT_1h.csv": slice(None), "BTCUSDT_1h.csv": slice(-300, None)},
     "the regime symbol BTCUSDT has 300 candles, fewer than 60% of --limit 600"),
    ({"ETHUSDT_1h.csv": slice(None), "BTCUSDT_1h.csv": slice(0, 580)},
     "the candles of the regime symbol BTCUSDT end at 2024-05-31 03:00:00+00:00, before those of ETHUSDT"),
], ids=["no regime", "short regime", "stale regime"])
def test_a_regime_symbol_that_cannot_rule_is_refused(capsys, here, monkeypatch, files, message):
    def ran(*args, **kwargs):
        raise AssertionError("a backtest ran")

    monkeypatch.setattr(optimize, "run_backtest", ran)
    folder = here / "candles"
    folder.mkdir()
    for name, rows in files.items():
        Exchange().get_klines(name.split("_")[0], "1h", 600).iloc[rows].to_csv(folder / name, index=False)
    _, err = _main(capsys, "backtest", "--data", str(folder), "--symbols", "ETHUSDT", "--limit", "600",
                   status=1)
    assert message in err and "--no-regime-filter" in err, err
