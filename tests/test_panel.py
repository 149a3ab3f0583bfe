"""The panel after the optimizer's report (how much of the winner is luck),
its figures in --json, and the picture of --plot."""

from __future__ import annotations

import json
import os
import stat
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd
import pytest

from vantrex import _panel, _parallel, _picture, backtest, cli, optimize, stats
from vantrex.config import Settings

SMALL = ["--symbols", "BTCUSDT,ETHUSDT", "--limit", "600"]
TITLE = "How much of the winner is luck"


def panel_text(out):
    """The panel's lines joined into one, without the frame, so that rich's
    wrapping at any console width reads the same."""
    lines = out[out.index(TITLE):].splitlines()[1:]
    body = []
    for line in lines:
        if line.startswith("╰"):
            break
        body.append(line.strip().strip("│").strip())
    return " ".join(body)


@pytest.fixture
def record_backtests(monkeypatch):
    """The (settings, result) of every backtest of a run, in call order: the
    in-sample ones in grid order, then the winner's out-of-sample one."""
    calls = []
    real = optimize.run_backtest

    def recording(exchange, symbols, settings, klines_data=None, quiet=False):
        result = real(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)
        calls.append((settings, result))
        return result

    monkeypatch.setattr(optimize, "run_backtest", recording)
    return calls


def expected_returns(results, capital):
    """Per-bar returns by another road than the command's: the equity curves
    joined on their bars, a combination's equity held where it has no bar
    (its initial capital before its first one), each bar's profit over the
    initial capital."""
    frame = pd.concat([r.equity for r in results], axis=1).sort_index().ffill().fillna(capital)
    equity = frame.to_numpy(float).T
    return np.diff(equity, axis=1, prepend=capital) / capital


# -- the figures of a run ----------------------------------------------------------------

@pytest.mark.parametrize("argv, grid", [
    ([], None),
    # Warmups of 30 and 60 bars: the combinations start on different bars.
    (SMALL, {"ema_slow": [30, 60], "score_threshold": [0.5, 0.6, 0.7]}),
], ids=["default-grid", "warmups-differ"])
def test_panel_figures_are_those_of_the_combinations_returns(argv, grid, tmp_path, capsys,
                                                             record_backtests):
    if grid is not None:
        (tmp_path / "grid.json").write_text(json.dumps(grid))
        argv = [*argv, "--grid", str(tmp_path / "grid.json")]
    assert cli.main(["optimize", *argv, "--json", str(tmp_path / "out.json")]) == 0
    out = capsys.readouterr().out
    doc = json.loads((tmp_path / "out.json").read_text())
    combos = optimize.grid_combos(grid or optimize.DEFAULT_GRID)
    in_sample = [result for _, result in record_backtests[:len(combos)]]
    returns = expected_returns(in_sample, Settings().risk.initial_capital)
    if grid is not None:
        starts = {r.equity.index[0] for r in in_sample}
        assert len(starts) == 2  # the case this grid is for
    winner = combos.index(doc["result"]["best_params"])
    dsr = stats.deflated_sharpe(returns, winner)
    pbo = stats.pbo_cscv(returns, 16)
    assert dsr.dsr is not None and pbo.pbo is not None

    figures = doc["overfitting"]
    assert list(doc) == ["result", "leaderboard", "settings", "periods", "run", "overfitting"]
    assert figures["winner_index"] == winner
    assert (figures["n_combos"], figures["n_trials"], figures["n_flat"], figures["n_bars"]) == \
        (len(combos), dsr.n_trials, dsr.n_flat, returns.shape[1])
    assert figures["deflated_sharpe"]["value"] == pytest.approx(dsr.dsr, rel=1e-9, abs=1e-12)
    assert figures["deflated_sharpe"]["expected_max_sharpe"] == \
        pytest.approx(dsr.expected_max_sharpe, rel=1e-9)
    assert figures["pbo"]["value"] == pbo.pbo
    assert (figures["pbo"]["blocks"], figures["pbo"]["n_splits"]) == (16, 12_870)

    # The panel comes after the report and shows the same figures and sentences.
    text = panel_text(out)
    assert out.index(TITLE) > out.index("config.yaml'a uygulamak için:")
    assert f"Deflated Sharpe Ratio: {_panel.probability(dsr.dsr)} " in text
    assert f"Probability of Backtest Overfitting: {pbo.pbo:.3f} " in text
    assert figures["deflated_sharpe"]["meaning"] in text
    assert figures["pbo"]["meaning"] in text
    assert f"Behind them: {len(combos)} trials, every combination of the grid, over " \
           f"{returns.shape[1]} in-sample bars; the PBO from 12,870 splits of the bars into " \
           "16 blocks." in text


# Each band of each figure, its edges included.
@pytest.mark.parametrize("value, words", [
    (1.0, "more likely skill than luck (significant from 0.95)"),
    (0.95, "more likely skill than luck"),
    (0.9499, "but not by enough to rule out luck"),
    (0.5, "but not by enough to rule out luck"),
    (0.4999, "is more likely luck than skill: it is below what the best of 27 trials without skill "
             "would show (below 0.5; significant from 0.95)"),
    (0.0, "is more likely luck than skill"),
])
def test_dsr_sentence_by_band(value, words):
    result = stats.DeflatedSharpeResult(value, None, 0, 0.1, 0.05, 0.02, 0.0, 3.0, 27, 0, 500)
    assert words in _panel.dsr_meaning(result)


@pytest.mark.parametrize("value, words", [
    (0.0, "holds up: it lands at or below the median out of sample in only 0% of the 70 splits "
          "(low risk of overfitting up to 0.2)"),
    (0.2, "holds up"),
    (0.2143, "only partly reliable: it lands at or below the median out of sample in 21%"),
    (0.4857, "only partly reliable"),
    (0.5, "does no better than chance: it lands at or below the median out of sample in 50% of "
          "the 70 splits, so these parameters are likely overfit"),
    (1.0, "does no better than chance"),
])
def test_pbo_sentence_by_band(value, words):
    result = stats.PBOResult(value, None, None, 27, 0, 500, 8, 70)
    assert words in _panel.pbo_meaning(result)


def _no_equity(exchange, symbols, settings, klines_data=None, quiet=False):
    result = backtest.run_backtest(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)
    result.equity = None
    return result


def _equity_not_a_number(exchange, symbols, settings, klines_data=None, quiet=False):
    result = backtest.run_backtest(exchange, symbols, settings, klines_data=klines_data, quiet=quiet)
    if settings.risk.take_profit_atr_mult == 3.0:
        result.equity = result.equity.copy()
        result.equity.iloc[5] = float("nan")
    return result


@pytest.mark.parametrize("argv, grid, fake, dsr_reason, pbo_reason, behind", [
    (["--limit", "100"], None, None,
     "Too few bars: 20, at least 30 are needed.",
     "Too few bars: 20, at least 32 are needed (16 blocks of 2 bars or more).",
     "Behind them: 3 trials, every combination of the grid, over 20 in-sample bars."),
    # A first row that was never scored is no winner to judge.
    ([], "score_threshold: [0.99]\n", None,
     "No combination made enough trades in sample to be scored, so there is no winner to judge.",
     None, "Behind them: 1 trial, every combination of the grid, over 370 in-sample bars."),
    ([], None, _no_equity, "The backtest of combination 1/3 returned no equity curve.",
     "The backtest of combination 1/3 returned no equity curve.", "Behind them: 3 trials"),
    ([], None, _equity_not_a_number,
     "The backtest of combination 2/3 has an equity curve with values that are not numbers.", None,
     "Behind them: 3 trials"),
], ids=["too-few-bars", "never-trades", "no-equity-curve", "equity-not-a-number"])
def test_panel_says_why_there_is_no_figure(argv, grid, fake, dsr_reason, pbo_reason, behind,
                                           tmp_path, capsys, monkeypatch):
    (tmp_path / "grid.yaml").write_text(grid or "take_profit_atr_mult: [2.0, 3.0, 4.0]\n")
    if fake is not None:
        monkeypatch.setattr(optimize, "run_backtest", fake)
    assert cli.main(["optimize", *SMALL, *argv, "--grid", str(tmp_path / "grid.yaml"),
                     "--json", str(tmp_path / "out.json")]) == 0
    text = panel_text(capsys.readouterr().out)
    pbo_reason = pbo_reason or dsr_reason
    assert f"Deflated Sharpe Ratio: no figure {dsr_reason} " in text
    assert f"Probability of Backtest Overfitting: no figure {pbo_reason} " in text
    assert text.startswith("Deflated") and behind in text
    figures = json.loads((tmp_path / "out.json").read_text())["overfitting"]
    for key, reason in (("deflated_sharpe", dsr_reason), ("pbo", pbo_reason)):
        assert figures[key]["value"] is None and figures[key]["meaning"] is None
        assert figures[key]["reason"][0].upper() + figures[key]["reason"][1:] == reason.rstrip(".")


# -- per-bar returns -------------------------------------------------------------------

def _result(times_ms, equity):
    index = pd.to_datetime(np.asarray(times_ms, dtype=np.int64), unit="ms", utc=True)
    return backtest.BacktestResult(metrics={}, equity=pd.Series(equity, index=index, dtype=float))


H = 3_600_000


def test_returns_aligned_on_the_union_of_bars():
    """Each bar's profit over the initial capital, 0 where a combination has
    no bar; an equity that falls below zero still has returns."""
    results = [_result([0, H, 2 * H], [110.0, 99.0, 99.0]),
               _result([H, 2 * H], [200.0, 220.0]),      # starts a bar later
               _result([0, 2 * H], [100.0, 104.0]),      # no value on the middle bar
               _result([0, H, 2 * H], [50.0, -20.0, -10.0])]
    returns = _parallel.align_returns(results, [100.0, 200.0, 100.0, 100.0])
    assert returns.reason is None
    assert returns.times.tolist() == np.array([0, H, 2 * H], dtype="datetime64[ms]").astype(
        "datetime64[ns]").tolist()
    np.testing.assert_allclose(returns.matrix, [[0.1, -0.11, 0.0],
                                                [0.0, 0.0, 0.1],
                                                [0.0, 0.0, 0.04],
                                                [-0.5, -0.7, 0.1]])


@pytest.mark.parametrize("result, capital, problem", [
    (backtest.BacktestResult(metrics={}), 100.0, "returned no equity curve"),
    (("a", "tuple"), 100.0, "returned no equity curve"),
    (_result([H, 0], [100.0, 101.0]), 100.0, "whose bars are out of order or repeated"),
    (_result([0, 0], [100.0, 101.0]), 100.0, "whose bars are out of order or repeated"),
    (_result([0, H], [100.0, float("nan")]), 100.0, "with values that are not numbers"),
    (_result([0, H], [100.0, float("inf")]), 100.0, "with values that are not numbers"),
    (_result([0, H], [100.0, 101.0]), None, "has no positive initial capital"),
    (_result([0, H], [100.0, 101.0]), 0.0, "has no positive initial capital"),
])
def test_returns_refused_for_an_unusable_result(result, capital, problem):
    returns = _parallel.align_returns([_result([0, H], [1.0, 2.0]), result], [1.0, capital])
    assert returns.reason.startswith("the backtest of combination 2/2 ")
    assert problem in returns.reason
    assert returns.matrix.shape == (2, 0)


# -- the picture ------------------------------------------------------------------------

WIDTH, HEIGHT = (int(v * _picture.FIGURE_DPI) for v in _picture.FIGURE_SIZE)


@pytest.mark.parametrize("name, argv", [
    ("run.png", []),
    ("run.svg", []),
    ("RUN.PNG", ["--is-frac", "1.0"]),   # no out-of-sample slice
    ("short.png", ["--limit", "100"]),   # no PBO, so no logits
    ("scored.png", ["--min-trades", "60"]),  # cells not scored
], ids=["png", "svg", "no-oos", "no-pbo", "unscored-cells"])
def test_plot_writes_a_picture_that_opens_again(name, argv, tmp_path, capsys):
    matplotlib_image = pytest.importorskip("matplotlib.image")
    (tmp_path / "grid.yaml").write_text("score_threshold: [0.5, 0.6]\n"
                                        "take_profit_atr_mult: [2.0, 3.0, 4.0]\n")
    path = tmp_path / name
    assert cli.main(["optimize", *SMALL, "--grid", str(tmp_path / "grid.yaml"), *argv,
                     "--plot", str(path)]) == 0
    out = capsys.readouterr().out
    assert out.rstrip("\n").endswith(f"picture written to {path}")
    if name.lower().endswith(".png"):
        assert matplotlib_image.imread(path).shape == (HEIGHT, WIDTH, 4)
    else:
        root = ET.parse(path).getroot()
        assert root.tag == "{http://www.w3.org/2000/svg}svg"
        assert (root.get("width"), root.get("height")) == (f"{WIDTH * 72 // 100}pt",
                                                           f"{HEIGHT * 72 // 100}pt")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["grid.yaml", name])  # no temporary left
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o666 & ~umask  # a picture to share, not a private file


def test_plot_without_matplotlib_fails_before_the_run(tmp_path):
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "from vantrex.cli import main\n"
            f"sys.exit(main(['optimize', '-v', *{SMALL!r}, '--plot', 'run.png']))\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVARA_")}
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                       text=True, timeout=120)
    assert (r.returncode, r.stdout) == (1, "")
    # One line, and nothing of the run: its log line would come first.
    assert r.stderr == ("vantrex: error: --plot needs matplotlib, which is not installed: "
                        "pip install '.[plot]'\n")
    assert not (tmp_path / "run.png").exists()
