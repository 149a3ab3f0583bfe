"""The command line, ``python -m vantrex``: each command in a subprocess on the
sample market, and the backtest relay (progress, processes, Dask) in process."""

from __future__ import annotations

import contextlib
import dataclasses
import itertools
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time
import types

import pytest

from vantrex import _parallel, backtest, cli, optimize, relaylang, screener
from vantrex.cli import document
from vantrex.config import ConfigError, Settings, load_grid
from vantrex.exchange import Exchange

# Small runs keep the suite fast: two symbols, 600 candles, the 27 default combinations.
SMALL = ["--symbols", "BTCUSDT,ETHUSDT", "--limit", "600"]
REPORT_TITLE = "Grid-Search Liderlik Tablosu (In-Sample)"
VERDICTS = ("UYARI:", "NOT:", "OOS getiri POZİTİF", "OOS dilimi oluşturulamadı")


def run_cli(*args, input=None, env=None, cwd, timeout=120):
    """``python -m vantrex ARGS`` in a fresh interpreter."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVARA_")}
    full_env.pop("FORCE_COLOR", None)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-m", "vantrex", *args], input=input, env=full_env,
                          cwd=cwd, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def vx(tmp_path):
    return lambda *args, **kw: run_cli(*args, cwd=tmp_path, **kw)


@pytest.fixture
def grid_file(tmp_path):
    """A grid file of three combinations; the second has take_profit_atr_mult 3.0."""
    path = tmp_path / "grid.yaml"
    path.write_text("score_threshold: [0.6]\ntake_profit_atr_mult: [2.0, 3.0, 4.0]\n")
    return str(path)


# -- usage ---------------------------------------------------------------------

@pytest.mark.parametrize("command", [[], ["optimize"], ["screen"], ["seal"], ["unseal"], ["translate"]])
def test_help_exits_0(command, capsys):
    assert cli.main([*command, "--help"]) == 0
    assert "usage: vantrex" in capsys.readouterr().out


@pytest.mark.parametrize("argv, message", [
    ([], "required"),
    (["optimise"], "invalid choice"),
    (["optimize", "--limit", "0"], "--limit: must be at least 1"),
    (["optimize", "--limit", "many"], "not an integer"),
    (["optimize", "--is-frac", "1.5"], "--is-frac: must be greater than 0 and at most 1"),
    (["optimize", "--is-frac", "0"], "--is-frac"),
    (["optimize", "--lead", "-1"], "--lead"),
    (["optimize", "--min-trades", "0"], "--min-trades"),
    (["optimize", "--top", "-1"], "--top"),
    (["optimize", "--jobs", "0"], "--jobs"),
    (["optimize", "--jobs", "2", "--cluster", "tcp://127.0.0.1:1"], "not allowed with"),
    (["optimize", "--data", "d", "--live"], "not allowed with"),
    (["optimize", "--data", "d", "--testnet"], "not allowed with"),
    (["optimize", "--symbols", "BTCUSDT,,ETHUSDT"], "empty symbol"),
    (["optimize", "--symbols", "BTCUSDT,btcusdt"], "BTCUSDT is listed twice"),
    (["optimize", "--plot", "run.jpg"], "--plot: the file name must end in .png or .svg, got 'run.jpg'"),
    (["optimize", "--plot", "png"], "--plot: the file name must end in .png or .svg"),
    (["optimize", "--bogus"], "unrecognized arguments: --bogus"),
    (["screen", "--strategy", "scalper"], "invalid choice"),
    (["translate"], "required"),
    (["translate", "--lang", "xx", "metin"], "invalid choice"),
])
def test_bad_usage_exits_2(argv, message, capsys):
    assert cli.main(argv) == 2
    err = capsys.readouterr().err
    assert "usage: vantrex" in err and message in err


@pytest.mark.parametrize("command", ["seal", "unseal"])
def test_secret_commands_refuse_arguments_without_repeating_them(command, capsys):
    assert cli.main([command, "hunter2", "--password=hunter2"]) == 2
    out, err = capsys.readouterr()
    assert "standard input" in err
    assert "hunter2" not in out + err


CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.skipif(not os.path.isfile(os.path.join(CHECKOUT, "src", "vantrex", "__init__.py")),
                    reason="not run from a source checkout")
def test_python_m_vantrex_works_inside_the_checkout():
    """The README runs the command in the clone, whose working directory comes
    first on the path of ``python -m``: the installed package must be what
    it imports, workers included."""
    r = run_cli("optimize", *SMALL, "--top", "1", "--jobs", "2", cwd=CHECKOUT)
    assert r.returncode == 0, r.stderr
    assert REPORT_TITLE in r.stdout


# -- optimize --------------------------------------------------------------------

def test_optimize_prints_the_report_and_tags_log_lines(vx):
    r = vx("optimize", "-v", *SMALL)
    assert r.returncode == 0, r.stderr
    assert REPORT_TITLE in r.stdout and "en iyi 10/27 combo, 2 sembol" in r.stdout
    assert "IS vs OUT-OF-SAMPLE" in r.stdout
    assert any(v in r.stdout for v in VERDICTS)
    assert "config.yaml'a uygulamak için:" in r.stdout
    # The optimizer's log line, with the command's bot id from the threadtag filter.
    assert r.stderr.splitlines()[-1] == (
        "INFO [cli] vantrex.optimize: Optimizasyon: 27 combo × 2 sembol "
        "(IS=2 sembol, OOS=2 sembol, lead=50)")
    assert all(line.startswith("INFO [cli] vantrex.") for line in r.stderr.splitlines())


def test_optimize_shows_progress_on_a_terminal(vx):
    r = vx("optimize", *SMALL, env={"FORCE_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    assert "in-sample backtests" in r.stderr and "27/27" in r.stderr
    assert "27 combinations backtested in" in r.stderr


def test_optimize_default_run_uses_the_screened_universe(vx, tmp_path):
    r = vx("optimize", "--top", "3", "--json", "out.json")
    assert r.returncode == 0, r.stderr
    assert "en iyi 3/27 combo, 20 sembol" in r.stdout
    doc = json.loads((tmp_path / "out.json").read_text())
    assert doc["settings"]["symbols"] == screener.screen_universe(Exchange(), Settings())


@pytest.mark.parametrize("argv, message", [
    (["--symbols", "NOPEUSDT"], "vantrex: error: --symbols: no candles for NOPEUSDT: the sample market has no NOPEUSDT"),
    (["--config", "missing.yaml"], "vantrex: error: missing.yaml: file not found"),
    (["--json", "no/such/folder/out.json"], "vantrex: error: --json: no such folder:"),
    (["--plot", "no/such/folder/run.png"], "vantrex: error: --plot: no such folder:"),
    (["--json", "."], "vantrex: error: --json: . is a folder"),
    (["--grid", "missing.yaml"], "vantrex: error: missing.yaml: file not found"),
])
def test_optimize_failures_exit_1_with_one_line(vx, argv, message):
    r = vx("optimize", *SMALL[2:], *argv)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(message) and r.stderr.count("\n") == 1, r.stderr


def test_config_error_is_shown_as_its_text_and_debug_adds_the_traceback(vx, tmp_path):
    (tmp_path / "config.yaml").write_text("strategy:\n  score_treshold: 0.5\n")
    try:
        from vantrex.config import load_settings
        load_settings(tmp_path / "config.yaml")
    except ConfigError as e:
        expected = str(e)
    r = vx("optimize", "--config", str(tmp_path / "config.yaml"), *SMALL)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"vantrex: error: {expected}\n")
    r = vx("optimize", "--config", str(tmp_path / "config.yaml"), "--debug", *SMALL)
    assert r.returncode == 1 and "Traceback (most recent call last)" in r.stderr


def test_config_yaml_of_the_working_directory_is_used_and_named(vx, tmp_path):
    (tmp_path / "config.yaml").write_text("strategy:\n  use_regime_filter: false\n")
    r = vx("optimize", *SMALL, "--json", "out.json")
    assert r.returncode == 0
    assert r.stderr == f"configuration read from {tmp_path / 'config.yaml'}\n"
    config = json.loads((tmp_path / "out.json").read_text())["settings"]["config"]
    assert config["strategy"]["use_regime_filter"] is False


@pytest.mark.parametrize("before", [True, False])
def test_verbose_goes_before_or_after_the_command_and_names_the_file_once(vx, tmp_path, before):
    (tmp_path / "config.yaml").write_text("universe:\n  max_symbols: 1\n")
    r = vx(*(["-v", "screen"] if before else ["screen", "-v"]))
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("configuration read from") == 1
    assert "Universe: 1 USDT pair with" in " ".join(r.stdout.split())


@pytest.mark.parametrize("argv, usage", [
    (["optimize", "--limt", "5"], "usage: vantrex optimize"),
    (["screen", "--bogus"], "usage: vantrex screen"),
    (["optimize", "--data", "d", "--testnet"], "usage: vantrex optimize"),
])
def test_a_wrong_option_shows_the_usage_of_its_command(vx, argv, usage):
    r = vx(*argv)
    assert r.returncode == 2 and r.stderr.startswith(usage), r.stderr


def test_json_document(vx, tmp_path):
    r = vx("optimize", *SMALL, "--json", "out.json")
    assert r.returncode == 0, r.stderr
    text = (tmp_path / "out.json").read_text()
    # Standard JSON: numbers it cannot hold are texts, not Infinity/NaN tokens.
    doc = json.loads(text, parse_constant=lambda c: pytest.fail(f"non-standard constant {c}"))
    board = doc["leaderboard"]
    assert [row["rank"] for row in board] == list(range(1, 28))
    assert board[0]["params"] == doc["result"]["best_params"]
    assert board[0]["is_metrics"] == doc["result"]["in_sample"]
    scores = [float(row["score"]) for row in board]
    assert scores == sorted(scores, reverse=True)
    assert doc["result"]["n_combos"] == 27 and doc["result"]["n_symbols"] == 2
    assert doc["settings"]["symbols"] == ["BTCUSDT", "ETHUSDT"]
    assert doc["settings"]["grid"] == optimize.DEFAULT_GRID
    assert doc["settings"]["config"]["exchange"]["source"] == "sample"
    assert not list(tmp_path.glob(".vantrex-*"))  # no temporary file left behind


def test_json_to_stdout_moves_the_report_to_stderr(capsys):
    assert cli.main(["optimize", *SMALL, "--json", "-"]) == 0
    out, err = capsys.readouterr()
    assert json.loads(out)["result"]["n_combos"] == 27
    assert REPORT_TITLE in err
    assert err.index("How much of the winner is luck") > err.index(REPORT_TITLE)


def test_non_finite_numbers_in_json():
    assert document.plain({"a": float("inf"), "b": [float("-inf"), float("nan")], "c": 1.5}) == \
        {"a": "inf", "b": ["-inf", "nan"], "c": 1.5}


def test_candle_files(vx, tmp_path):
    folder = tmp_path / "candles"
    folder.mkdir()
    ex = Exchange()
    for symbol in ("BTCUSDT", "ETHUSDT"):
        frame = ex.get_klines(symbol, "1h", 700)
        frame["open_time"] = frame["open_time"].dt.strftime("%Y-%m-%dT%H:%M:%SZ")
        frame.to_csv(folder / f"{symbol}_1h.csv", index=False)
    r = vx("optimize", "--data", str(folder), *SMALL, "--json", "out.json")
    assert r.returncode == 0, r.stderr
    config = json.loads((tmp_path / "out.json").read_text())["settings"]["config"]["exchange"]
    assert config["source"] == "files" and config["data_dir"] == str(folder)


# -- the grid file -------------------------------------------------------------------

@pytest.mark.parametrize("text, problem", [
    ("", "must map each parameter to a list"),
    ("[0.5, 0.6]", "must map each parameter to a list"),
    ("score_threshold: [0.5\n", "not valid YAML"),
    ("score_treshold: [0.5]", "score_treshold: not a strategy or risk setting"),
    ("score_threshold: 0.5", "score_threshold: must be a non-empty list"),
    ("score_threshold: []", "score_threshold: must be a non-empty list"),
    ("score_threshold: ['0.5']", "score_threshold: candidate '0.5' must be a number"),
    ("score_threshold: [1.5]", "score_threshold: candidate 1.5: must be between 0 and 1"),
    ("ema_slow: [26.5]", "ema_slow: candidate 26.5 must be an integer"),
    ("use_regime_filter: [1]", "use_regime_filter: candidate 1 must be true or false"),
])
def test_bad_grid_files(tmp_path, text, problem):
    path = tmp_path / "grid.yaml"
    path.write_text(text)
    with pytest.raises(ConfigError) as e:
        load_grid(path)
    assert problem in str(e.value)


@pytest.mark.parametrize("name, text", [
    ("grid.yaml", "score_threshold: [0.6]\nema_fast: [8]\nscore_threshold: [0.7]\n"),
    ("grid.json", '{"score_threshold": [0.6],\n "ema_fast": [8],\n "score_threshold": [0.7]}'),
])
def test_grid_key_given_twice_is_refused_with_both_lines(tmp_path, name, text):
    # A repeated key used to keep the last list alone, silently.
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(ConfigError) as e:
        load_grid(path)
    assert (e.value.key, e.value.problem) == ("score_threshold", "given twice, on lines 1 and 3")


@pytest.mark.parametrize("key, text", [
    ("score_threshold", "0.5"), ("score_threshold", "1"), ("score_threshold", "'0.5'"),
    ("score_threshold", "1e-1"), ("score_threshold", "1.0e-1"), ("score_threshold", ".nan"),
    ("score_threshold", "true"), ("score_threshold", "null"), ("ema_slow", "30"),
    ("ema_slow", "30.0"), ("ema_slow", "1"), ("use_regime_filter", "yes"), ("use_regime_filter", "1"),
    ("regime_symbol", "ETHUSDT"), ("regime_symbol", "12"), ("ph_candidate_pool", "null"),
    ("ph_candidate_pool", "-1"), ("ph_scan_interval", "2m"), ("stop_loss_atr_mult", "0"),
    ("fee_pct", "100"), ("initial_capital", "1e6"),
])
def test_grid_candidates_follow_the_configuration_files_rules(tmp_path, key, text):
    """A candidate is accepted, and converted, exactly when config.yaml takes the same value."""
    from vantrex.config import RiskConfig, load_settings

    section = "risk" if key in {f.name for f in dataclasses.fields(RiskConfig)} else "strategy"
    (tmp_path / "config.yaml").write_text(f"{section}:\n  {key}: {text}\n")
    (tmp_path / "grid.yaml").write_text(f"{key}: [{text}]\n")
    try:
        expected = getattr(getattr(load_settings(tmp_path / "config.yaml"), section), key)
    except ConfigError as e:
        with pytest.raises(ConfigError) as got:
            load_grid(tmp_path / "grid.yaml")
        assert e.problem.split(", got")[0] in got.value.problem
    else:
        candidate = load_grid(tmp_path / "grid.yaml")[key][0]
        assert candidate == expected and type(candidate) is type(expected)


def test_grid_files_in_yaml_and_json(tmp_path):
    (tmp_path / "g.json").write_text('{"stop_loss_atr_mult": [1, 2.5], "ema_fast": [8, 12], '
                                     '"ph_candidate_pool": [null, 3]}')
    (tmp_path / "g.yaml").write_text("stop_loss_atr_mult: [1, 2.5]\nema_fast: [8, 12]\n"
                                     "ph_candidate_pool: [null, 3]\n")
    expected = {"stop_loss_atr_mult": [1.0, 2.5], "ema_fast": [8, 12], "ph_candidate_pool": [None, 3]}
    for name in ("g.json", "g.yaml"):
        grid = load_grid(tmp_path / name)
        assert grid == expected and list(grid) == list(expected)
        assert type(grid["stop_loss_atr_mult"][0]) is float  # as the config loader makes it


def test_grid_file_drives_the_run(capsys, grid_file):
    assert cli.main(["optimize", *SMALL, "--grid", grid_file, "--json", "-"]) == 0
    doc = json.loads(capsys.readouterr().out)
    assert doc["result"]["n_combos"] == 3
    assert sorted(row["params"]["take_profit_atr_mult"] for row in doc["leaderboard"]) == [2.0, 3.0, 4.0]


# -- the relay: same results serially, on processes and on a cluster -----------------


def test_serial_processes_and_cluster_give_the_same_result(vx, tmp_path, cluster):
    runs = {"serial": [], "processes": ["--jobs", "2"], "cluster": ["--cluster", cluster]}
    outputs = {}
    for name, extra in runs.items():
        r = vx("optimize", "-v", *SMALL, "--json", f"{name}.json", *extra)
        assert r.returncode == 0, (name, r.stderr)
        # Only the command line that made the run differs.
        doc = json.loads((tmp_path / f"{name}.json").read_text())
        assert doc.pop("run")["command"].endswith(" ".join([f"{name}.json", *extra]))
        report = "\n".join(line for line in r.stdout.splitlines() if not line.startswith("Run by vantrex"))
        outputs[name] = (report, r.stderr, doc)
    # The panel is part of what must be the same, and it has figures.
    assert "How much of the winner is luck" in outputs["serial"][0]
    assert "no figure" not in outputs["serial"][0]
    assert outputs["processes"] == outputs["serial"]
    assert outputs["cluster"] == outputs["serial"]


def test_unreachable_cluster_is_one_clear_error(vx):
    r = vx("optimize", *SMALL, "--cluster", "tcp://127.0.0.1:1", timeout=120,
           env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"})
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("vantrex: error: cannot connect to the Dask cluster at tcp://127.0.0.1:1")
    assert r.stderr.count("\n") == 1, r.stderr


def _fails_on_second(exchange, symbols, settings, klines_data=None, quiet=False):
    """A backtest that raises for take_profit_atr_mult 3.0 (the grid file's second combination)."""
    if settings.risk.take_profit_atr_mult == 3.0:
        raise ValueError("no candles today")
    return backtest.run_backtest(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)


def _dies_on_second(exchange, symbols, settings, klines_data=None, quiet=False):
    if settings.risk.take_profit_atr_mult == 3.0:
        os._exit(3)
    return backtest.run_backtest(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)


def _interrupted_on_second(exchange, symbols, settings, klines_data=None, quiet=False):
    if settings.risk.take_profit_atr_mult == 3.0:
        raise KeyboardInterrupt
    return backtest.run_backtest(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)


SECOND = {"score_threshold": 0.6, "take_profit_atr_mult": 3.0}


@pytest.mark.parametrize("fake, jobs, status, message", [
    (None, "1", 0, ""),
    (None, "2", 0, ""),
    (_fails_on_second, "1", 1, "vantrex: error: backtest of combination 2/3 {'score_threshold': 0.6, "
                               "'take_profit_atr_mult': 3.0} failed: ValueError: no candles today\n"),
    (_fails_on_second, "2", 1, "vantrex: error: backtest of combination 2/3 {'score_threshold': 0.6, "
                               "'take_profit_atr_mult': 3.0} failed: ValueError: no candles today\n"),
    (_dies_on_second, "2", 1, "vantrex: error: "),
    (_interrupted_on_second, "1", 130, "vantrex: error: interrupted\n"),
], ids=["serial", "processes", "raises", "raises-on-a-worker", "worker-dies", "interrupted"])
def test_relay_restores_run_backtest_on_every_exit(monkeypatch, capsys, grid_file, fake, jobs, status,
                                                   message):
    if fake is not None:
        monkeypatch.setattr(optimize, "run_backtest", fake)
    before = optimize.run_backtest
    assert cli.main(["optimize", *SMALL, "--grid", grid_file, "--jobs", jobs]) == status
    assert optimize.run_backtest is before
    out, err = capsys.readouterr()
    if status:
        assert out == ""  # no part of the report
        assert err.startswith(message) and err.count("\n") == 1, err
        if fake is _dies_on_second:
            # The culprit alone, or among the backtests still running when it died.
            assert err == f"{message}backtest of combination 2/3 {SECOND} failed: its worker process died\n" \
                or err.startswith(f"{message}a worker process died during the backtest of one of the "
                                  "combinations ") and f"2/3 {SECOND}" in err
    else:
        assert REPORT_TITLE in out and err == ""


def test_relay_collects_in_sample_results_in_grid_order(grid_file):
    settings, exchange = Settings(), Exchange()
    grid = load_grid(grid_file)
    combos = optimize.grid_combos(grid)
    ticks = []
    returns = []
    for backend in (None, _parallel.ProcessPool(2)):
        with backend or contextlib.nullcontext(), _parallel.BacktestRelay(optimize, combos, settings, backend=backend,
                                                            on_done=lambda: ticks.append(1)) as relay:
            result = optimize.run_optimization(exchange, ["BTCUSDT", "ETHUSDT"], settings,
                                               total_limit=600, grid=grid)
        assert [r.metrics for r in relay.results] == \
            [next(row["is_metrics"] for row in result.leaderboard if row["params"] == c) for c in combos]
        assert relay.oos_result.metrics == result.out_sample
        returns.append(relay.in_sample_returns())
    assert len(ticks) == 2 * len(combos)
    # The equity curves come back whole from the workers.
    serial, pooled = returns
    assert serial.reason is None and serial.matrix.shape == (3, 370)
    assert (pooled.matrix == serial.matrix).all() and (pooled.times == serial.times).all()


def _echo_backtest(exchange, symbols, settings, klines_data=None, quiet=False):
    return ("ran", settings)


def test_relay_runs_a_call_unlike_the_one_sent_out_in_process():
    """If the optimizer asked for other settings than the relay sent out, the
    answer must still be the backtest of what it asked for."""
    import types

    module = types.SimpleNamespace(run_backtest=_echo_backtest,
                                   apply_params=lambda settings, combo: ("sent", combo))
    with _parallel.ProcessPool(2) as pool, \
            _parallel.BacktestRelay(module, [{"a": 1}, {"a": 2}], None, backend=pool) as relay:
        data = {}
        first = module.run_backtest("ex", ["X"], ("sent", {"a": 1}), klines_data=data, quiet=True)
        second = module.run_backtest("ex", ["X"], ("other", 2), klines_data=data, quiet=True)
    assert first == ("ran", ("sent", {"a": 1}))  # from a worker
    assert second == ("ran", ("other", 2))       # run here
    assert module.run_backtest is _echo_backtest and relay.results == [first, second]


def test_interrupt_stops_the_workers(tmp_path):
    """Ctrl-C during a --jobs run: exit 130, one line, and no worker process left."""
    psutil = pytest.importorskip("psutil")
    (tmp_path / "big.yaml").write_text(
        "score_threshold: [0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95]\n"
        "stop_loss_atr_mult: [1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0, 5.5]\n"
        "take_profit_atr_mult: [1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0, 5.5]\n")
    env = {k: v for k, v in os.environ.items() if k != "FORCE_COLOR"}
    proc = subprocess.Popen([sys.executable, "-m", "vantrex", "optimize", "-v", *SMALL,
                             "--grid", "big.yaml", "--jobs", "2"], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            # A shell's background job inherits SIGINT ignored, and so
                            # would the command: give it the default a terminal gives.
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        for line in proc.stderr:  # the run's log line: the backtests start now
            if "Optimizasyon: 1000 combo" in line:
                break
        time.sleep(1.0)  # the pool is up and working
        workers = psutil.Process(proc.pid).children(recursive=True)
        assert workers
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 130
    assert out == "" and err == "vantrex: error: interrupted\n"
    _, alive = psutil.wait_procs(workers, timeout=10)
    assert not alive


# -- screen ------------------------------------------------------------------------

@pytest.mark.parametrize("strategy, title", [
    ("momentum", "Universe: 20 USDT pairs"),
    ("pump_hunter", "pump_hunter: 3 candidates"),
])
def test_screen(vx, strategy, title):
    r = vx("screen", "--strategy", strategy)
    assert r.returncode == 0, r.stderr
    assert title in r.stdout
    settings = Settings()
    settings.strategy.strategy_type = strategy
    symbols, _ = screener.get_symbols_for_cycle(Exchange(), settings)
    shown = [s for s in (line.split("│")[2].strip() for line in r.stdout.splitlines()
                         if line.count("│") > 3)]
    assert shown == symbols


# -- seal / unseal ---------------------------------------------------------------------

SECRET = "s3cr3t-Ünï [bold]x[/]"
KEYED = {"TOLVARA_SECRET_KEY": "correct horse", "TOLVARA_SECRET_KDF_ITERS": "1000"}


def test_seal_and_unseal_round_trip(vx):
    sealed = vx("seal", "-v", "--debug", input=SECRET + "\n", env=KEYED)
    assert sealed.returncode == 0, sealed.stderr
    stored = sealed.stdout.rstrip("\n")
    assert stored.startswith("enc:v2:") and sealed.stdout.count("\n") == 1
    assert SECRET not in sealed.stdout + sealed.stderr
    opened = vx("unseal", "-v", "--debug", input=sealed.stdout, env=KEYED)
    assert (opened.returncode, opened.stdout) == (0, SECRET + "\n")
    assert SECRET not in opened.stderr


def test_plaintext_opt_in_round_trip(vx):
    env = {"TOLVARA_ALLOW_PLAINTEXT_SECRETS": "1"}
    sealed = vx("seal", "-v", input=SECRET, env=env)
    assert (sealed.returncode, sealed.stdout) == (0, "raw:v1:" + SECRET + "\n")
    assert "WARNING [cli] vantrex.sealvault" in sealed.stderr and SECRET not in sealed.stderr
    opened = vx("unseal", input=sealed.stdout, env=env)
    assert opened.stdout == SECRET + "\n"


@pytest.mark.parametrize("command, stdin, env, message", [
    ("seal", SECRET, {}, "TOLVARA_SECRET_KEY ayarli degil"),
    ("seal", "", KEYED, "no secret on standard input"),
    ("seal", "\n", KEYED, "no secret on standard input"),
    ("unseal", "", KEYED, "no stored value on standard input"),
    ("unseal", "enc:v2:00:gAAAAA" + SECRET, KEYED, "the stored value is damaged"),
    ("unseal", "enc:v2:zz:token", KEYED, "the stored value is damaged (ValueError)"),
    ("unseal", "enc:v2:", KEYED, "Bozuk enc:v2 kaydi"),
    ("unseal", "enc:v1:gAAAAA", {}, "Sifreli API anahtari var ama TOLVARA_SECRET_KEY"),
])
def test_secret_failures_never_show_the_secret(vx, command, stdin, env, message):
    r = vx(command, "--debug", "-v", input=stdin, env=env)
    assert r.returncode == 1
    assert message in r.stderr
    assert SECRET not in r.stdout + r.stderr


BAD_KEY = {**KEYED, "TOLVARA_SECRET_KEY": "correct\udcffhorse"}  # the byte 0xff in the environment


@pytest.mark.parametrize("command, stdin, message", [
    ("seal", SECRET, "TOLVARA_SECRET_KEY is not valid UTF-8 text"),
    ("unseal", "enc:v2:00:gAAAAA", "TOLVARA_SECRET_KEY is not valid UTF-8 text"),
])
def test_a_passphrase_that_is_not_text_is_named(vx, command, stdin, message):
    # It used to be blamed on the secret or the stored value.
    r = vx(command, input=stdin, env=BAD_KEY)
    assert (r.returncode, r.stdout) == (1, "")
    assert message in r.stderr and "standard input" not in r.stderr and "damaged" not in r.stderr


def test_a_missing_crypto_extra_is_named_with_its_install_command(tmp_path):
    code = ("import sys; sys.modules['cryptography'] = sys.modules['cryptography.fernet'] = None\n"
            "from vantrex.cli import main\n"
            "sys.exit(main(['seal']))\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVARA_")} | KEYED
    r = subprocess.run([sys.executable, "-c", code], input=SECRET, env=env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (1, "")
    assert "pip install '.[crypto]'" in r.stderr and SECRET not in r.stderr


def test_unseal_with_another_passphrase(vx):
    stored = vx("seal", input=SECRET, env=KEYED).stdout
    r = vx("unseal", "--debug", input=stored, env={**KEYED, "TOLVARA_SECRET_KEY": "wrong"})
    assert r.returncode == 1 and r.stdout == ""
    assert "does not decrypt" in r.stderr and SECRET not in r.stderr


def test_seal_refuses_input_that_is_not_utf8(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVARA_")} | KEYED
    r = subprocess.run([sys.executable, "-m", "vantrex", "seal"], input=b"abc\xffdef", env=env,
                       cwd=tmp_path, capture_output=True)
    assert r.returncode == 1 and b"not valid UTF-8" in r.stderr
    assert b"\\xff" not in r.stderr and b"abc" not in r.stderr


# -- translate ------------------------------------------------------------------------

@pytest.mark.parametrize("argv, env, expected", [
    (["--lang", "en", "🟢 AL BTCUSDT @ 67000 · skor 0.81"], {}, "🟢 BUY BTCUSDT @ 67000 · score 0.81"),
    (["--lang", "de", "🟢", "AL", "BTCUSDT", "@", "67000", "·", "skor", "0.81"], {},
     relaylang.translate("🟢 AL BTCUSDT @ 67000 · skor 0.81", "de")),
    (["🟢 AL BTCUSDT @ 67000 · skor 0.81"], {"TOLVARA_NOTIFY_LANG": "es"},
     relaylang.translate("🟢 AL BTCUSDT @ 67000 · skor 0.81", "es")),
    (["--lang", "tr", "🟢 AL BTCUSDT @ 67000 · skor 0.81"], {}, "🟢 AL BTCUSDT @ 67000 · skor 0.81"),
])
def test_translate(vx, argv, env, expected):
    r = vx("translate", *argv, env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected + "\n", "")


# -- the files written -----------------------------------------------------------------

def _fifo_reader(path):
    got = []
    thread = threading.Thread(target=lambda: got.append(open(path, "rb").read()))
    thread.start()
    return thread, got


@pytest.mark.parametrize("kind", ["new", "existing", "symlink", "fifo"])
def test_write_whole_keeps_what_stands_at_the_path(tmp_path, kind):
    from vantrex._files import write_whole

    path = tmp_path / "out.json"
    if kind == "existing":
        path.write_text("old")
        path.chmod(0o640)
    elif kind == "symlink":
        (tmp_path / "target.json").write_text("old")
        path.symlink_to("target.json")
    elif kind == "fifo":
        os.mkfifo(path)
        thread, got = _fifo_reader(path)
    umask = os.umask(0o027)
    try:
        write_whole(str(path), lambda f: f.write("new"))
    finally:
        os.umask(umask)
    if kind == "fifo":  # written to, not replaced by a regular file
        thread.join(10)
        assert got == [b"new"] and stat.S_ISFIFO(os.lstat(path).st_mode)
    elif kind == "symlink":  # the target is written; the link stays a link
        assert path.is_symlink() and (tmp_path / "target.json").read_text() == "new"
    else:
        assert path.read_text() == "new"
        assert stat.S_IMODE(path.stat().st_mode) == (0o640 if kind == "existing" else 0o666 & ~0o027)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".vantrex-")] == []


def test_report_is_printed_before_a_file_write_that_fails(monkeypatch, capsys, tmp_path):
    from vantrex.cli import document

    def fail(path, write, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(document, "write_whole", fail)
    assert cli.main(["optimize", *SMALL, "--json", str(tmp_path / "out.json")]) == 1
    out, err = capsys.readouterr()
    assert "en iyi" in out and "No space left on device" in err


# -- input refused before the first backtest ----------------------------------------------

def _candle_folder(folder, names_rows):
    folder.mkdir()
    for name, rows in names_rows.items():
        symbol = name.split("_")[0].upper()
        Exchange().get_klines(symbol, "1h", 600).iloc[rows].to_csv(folder / name, index=False)
    return ["--data", str(folder)]


@pytest.mark.parametrize("case, status, message", [
    ("lead", 2, "argument --lead: 250 is more than the smallest warmup of the grid, 50 bars, so the "
                "out-of-sample backtest would trade in-sample bars; the largest lead that keeps the "
                "two parts apart is 50"),
    ("rule", 1, "--grid: combination 1/2 {'ema_fast': 30}: strategy.ema_fast must be smaller than "
                "strategy.ema_slow (30 >= 26)"),
    ("not read", 1, "--grid: strategy_type cannot change a backtest"),
    ("repeated", 1, "--grid: score_threshold lists 0.5 twice"),
    ("unknown symbol", 1, "--symbols: no candles for FOOUSDT: the sample market has no FOOUSDT"),
    ("file case", 1, "ETHUSDT_1h.csv (or .parquet); there are files for ethusdt, and file names are "
                     "case-sensitive"),
    ("no regime", 1, "the regime filter is on but there are no candles for BTCUSDT: no candle file"),
    ("short regime", 1, "the regime symbol BTCUSDT has 300 candles, fewer than 60% of --limit 600"),
    ("stale regime", 1, "the candles of the regime symbol BTCUSDT end at 2024-05-31 03:00:00+00:00, "
                        "before those of ETHUSDT"),
])
def test_untrustworthy_runs_are_refused_before_any_backtest(monkeypatch, capsys, tmp_path, case, status,
                                                            message):
    def backtest(*args, **kwargs):
        raise AssertionError("a backtest ran")

    monkeypatch.setattr(optimize, "run_backtest", backtest)
    grids = {"rule": "ema_fast: [30, 40]\n", "not read": "strategy_type: [momentum]\n",
             "repeated": "score_threshold: [0.5, 0.5]\n"}
    argv = ["--symbols", "BTCUSDT,ETHUSDT", "--limit", "600"]
    if case in grids:
        (tmp_path / "grid.yaml").write_text(grids[case])
        argv += ["--grid", str(tmp_path / "grid.yaml")]
    elif case == "lead":
        argv += ["--lead", "250"]
    elif case == "unknown symbol":
        argv[1] = "ETHUSDT,FOOUSDT"
    else:
        files = {"file case": {"ethusdt_1h.csv": slice(None), "BTCUSDT_1h.csv": slice(None)},
                 "no regime": {"ETHUSDT_1h.csv": slice(None)},
                 "short regime": {"ETHUSDT_1h.csv": slice(None), "BTCUSDT_1h.csv": slice(-300, None)},
                 "stale regime": {"ETHUSDT_1h.csv": slice(None), "BTCUSDT_1h.csv": slice(0, 580)}}[case]
        argv = ["--symbols", "ETHUSDT", "--limit", "600", *_candle_folder(tmp_path / "data", files)]
    assert cli.main(["optimize", *argv]) == status
    out, err = capsys.readouterr()
    assert out == "" and message in err, err


@pytest.mark.parametrize("server", ["web server", "talker"])
def test_a_cluster_address_where_no_scheduler_listens_fails_fast(server):
    import http.server
    import socketserver

    from vantrex._parallel import DaskCluster

    class Talker(socketserver.BaseRequestHandler):
        def handle(self):  # speaks first, as a scheduler would, but text
            self.request.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")

    handler = http.server.SimpleHTTPRequestHandler if server == "web server" else Talker
    with socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler) as httpd:
        httpd.daemon_threads = True
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        address = f"tcp://127.0.0.1:{httpd.server_address[1]}"
        import dask.config
        with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
            with pytest.raises(RuntimeError, match=f"cannot connect to the Dask cluster at {address}: "):
                DaskCluster(address)
        httpd.shutdown()


# -- every way out of a run on worker processes -------------------------------------------

@pytest.fixture(scope="module")
def long_grid(tmp_path_factory):
    path = tmp_path_factory.mktemp("grid") / "grid.yaml"
    # Long enough (27,000 combinations) to be stopped in the middle, however fast the engine.
    path.write_text(f"score_threshold: {[round(0.3 + 0.015 * i, 3) for i in range(30)]}\n"
                    f"stop_loss_atr_mult: {[1.0 + 0.25 * i for i in range(30)]}\n"
                    f"take_profit_atr_mult: {[1.5 + 0.25 * i for i in range(30)]}\n")
    return str(path)


@pytest.mark.parametrize("attempt, extra", [(0, []), (1, []), (2, []),
                                            (0, ["--folds", "3"]), (2, ["--folds", "3"])],
                         ids=["early", "soon", "later", "walk-forward-early", "walk-forward-later"])
@pytest.mark.parametrize("way, status", [("SIGINT", 130), ("SIGTERM", 143), ("worker killed", 1)])
def test_every_way_out_ends_soon_and_leaves_no_process(tmp_path, long_grid, way, status, attempt, extra):
    """Ctrl-C (to the whole foreground group, as a terminal sends it), SIGTERM to the
    command, SIGKILL to a worker: early (while the workers start) and later; of a
    plain run and of a walk-forward one."""
    psutil = pytest.importorskip("psutil")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVARA_")}
    env.pop("FORCE_COLOR", None)
    proc = subprocess.Popen([sys.executable, "-m", "vantrex", "optimize", *SMALL, "--grid", long_grid,
                             "--jobs", "2", *extra], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        command = psutil.Process(proc.pid)
        seen = {}
        deadline = time.monotonic() + 60
        wanted = 1 if attempt == 0 and way != "worker killed" else 3  # the fork server, then workers
        while time.monotonic() < deadline and proc.poll() is None:
            with contextlib.suppress(psutil.Error):
                for child in command.children(recursive=True):
                    seen.setdefault(child.pid, child)
            if len(seen) >= wanted:
                break
            time.sleep(0.02)
        assert proc.poll() is None, "the run ended before it could be stopped"
        time.sleep(0.5 * attempt if attempt else 0)
        if way == "SIGINT":
            os.killpg(proc.pid, signal.SIGINT)
        elif way == "SIGTERM":
            proc.send_signal(signal.SIGTERM)
        else:
            workers = [c for c in command.children(recursive=True)
                       if c.ppid() != proc.pid]  # forked by the fork server
            assert workers
            workers[-1].kill()
        with contextlib.suppress(psutil.Error):
            for child in command.children(recursive=True):
                seen.setdefault(child.pid, child)
        out, err = proc.communicate(timeout=60)  # bounded even on a loaded machine
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == status, err
    assert "Traceback" not in err, err
    _, alive = psutil.wait_procs(list(seen.values()), timeout=10)
    assert alive == [], f"left behind: {alive}"


# -- when nothing earned its place ---------------------------------------------------------

def _board(*rows):
    return types.SimpleNamespace(leaderboard=[{"params": {"score_threshold": i / 10}, "score": score,
                                               "is_metrics": {"total_return_pct": ret}}
                                              for i, (score, ret) in enumerate(rows)],
                                 out_sample={"num_trades": 3, "total_return_pct": 1.0})


@pytest.mark.parametrize("result, notes", [
    (_board((1.2, 3.5), (0.4, 1.0)), []),
    (_board((1.2, 3.5), (float("-inf"), 9.0)), ["1 of the 2 combinations made fewer than 5 trades"]),
    (_board((-0.1, -1.2), (-0.5, -3.0)), ["every scored combination lost money in sample (the best -1.20 %)"]),
    (_board((0.0, 0.0), (float("-inf"), 2.0)), ["1 of the 2", "every scored combination lost money"]),
    (_board((float("-inf"), 4.0), (float("-inf"), 1.0)), ["no combination made the 5 trades in sample"]),
])
def test_notes_say_when_nothing_earned_its_place(result, notes):
    from vantrex.cli.optimize import _notes

    got = list(_notes(result, types.SimpleNamespace(min_trades=5)))
    assert len(got) == len(notes) and all(part in text for part, text in zip(notes, got)), got


def test_a_run_where_nothing_was_scored_names_no_winner(capsys, tmp_path):
    pytest.importorskip("matplotlib")
    from vantrex import _picture

    assert cli.main(["optimize", *SMALL, "--min-trades", "100000", "--json", "-",
                     "--plot", str(tmp_path / "run.svg")]) == 0
    out, err = capsys.readouterr()
    doc = json.loads(out)
    assert not any(row["scored"] for row in doc["leaderboard"])
    assert doc["overfitting"]["winner_index"] is None
    assert "no winner to judge" in doc["overfitting"]["deflated_sharpe"]["reason"]
    assert "Nothing earned its place: no combination made the 100000 trades" in " ".join(err.split())
    assert "holds up" not in err
    svg = (tmp_path / "run.svg").read_text()
    assert "No winner among 27 combinations" in svg



# -- the printed block loads back ----------------------------------------------------------

@pytest.mark.parametrize("grid", [
    "score_threshold: [0.5, 0.6]\n",
    "fee_pct: [0.00001]\nposition_size_pct: [5, 10.0]\n",
    "ema_fast: [8, 10]\nema_slow: [30]\nuse_regime_filter: [true, false]\n",
    "regime_symbol: [BTCUSDT]\nregime_ma: [40]\nstop_loss_atr_mult: [1.5]\n",
])
def test_the_last_printed_block_loads_back_to_the_winner(capsys, tmp_path, grid):
    import yaml

    from vantrex.config import load_settings

    (tmp_path / "grid.yaml").write_text(grid)
    assert cli.main(["optimize", *SMALL, "--grid", str(tmp_path / "grid.yaml"), "--json", "-"]) == 0
    out, err = capsys.readouterr()
    winner = json.loads(out)["result"]["best_params"]
    text = err.rsplit("config.yaml'a uygulamak için:", 1)[1]
    if "this one does:" in text:  # the report's own block did not load back
        text = text.rsplit("this one does:", 1)[1]
    # The block is the lines from its first section to the first line that is not of it.
    lines = text.splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith(("strategy:", "risk:")))
    block = "\n".join(itertools.takewhile(lambda line: line.startswith(("strategy:", "risk:", "  ")),
                                          lines[first:]))
    (tmp_path / "config.yaml").write_text(block + "\n")
    settings = load_settings(tmp_path / "config.yaml")
    for key, value in winner.items():
        section = "risk" if key in yaml.safe_load(block).get("risk", {}) else "strategy"
        loaded = getattr(getattr(settings, section), key)
        assert loaded == value and type(loaded) is type(value), (key, loaded, value)


@pytest.mark.parametrize("params", [
    {"fee_pct": 1e-05, "initial_capital": 1e16, "ema_fast": 8},
    {"regime_symbol": "ON", "use_regime_filter": False, "ph_candidate_pool": None},
    {"regime_symbol": "12", "score_threshold": 0.1 + 0.2},
])
def test_settings_block_loads_back_exactly(tmp_path, params):
    from vantrex.config import load_settings, settings_block

    (tmp_path / "config.yaml").write_text(settings_block(params) + "\n")
    settings = load_settings(tmp_path / "config.yaml")
    for key, value in params.items():
        section = settings.risk if hasattr(settings.risk, key) else settings.strategy
        assert getattr(section, key) == value and type(getattr(section, key)) is type(value)


def test_an_out_of_sample_part_without_trades_is_too_short_to_judge():
    from vantrex.cli.optimize import _notes

    result = types.SimpleNamespace(leaderboard=[{"params": {}, "score": 1.0,
                                                 "is_metrics": {"total_return_pct": 5.0}}],
                                   out_sample={"num_trades": 0, "total_return_pct": 0.0})
    notes = list(_notes(result, types.SimpleNamespace(min_trades=5)))
    assert any("too short to judge" in note for note in notes)


def test_a_narrow_terminal_does_not_cut_the_parameter_names(vx):
    r = vx("optimize", *SMALL, "--top", "3", env={"COLUMNS": "60"})
    assert r.returncode == 0, r.stderr
    for key in ("score_threshold", "stop_loss_atr_mult", "take_profit_atr_mult"):
        assert key in r.stdout
    assert "…" not in r.stdout.split("En İyi Parametreler")[0]
