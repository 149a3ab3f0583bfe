"""What ``python -m vantrex optimize`` adds after the optimizer's report: how
much of the winner is luck, as a panel and a JSON section.

The figures are those of :mod:`vantrex.stats` on the per-bar in-sample
returns of every combination (:meth:`vantrex._parallel.BacktestRelay.in_sample_returns`),
every combination of the grid counting as a trial: the Deflated Sharpe Ratio
of the winner (the leaderboard's first row) and the Probability of Backtest
Overfitting of the grid.  Each comes with one sentence on what it means,
read against these thresholds:

- DSR >= 0.95: the winner's Sharpe ratio is significant after the correction
  for the number of trials; below 0.5 it is below what the best of as many
  trials without skill would show, so more likely luck than skill.
- PBO <= 0.2: picking the in-sample best holds up out of sample; from 0.5,
  what pure noise gives, it does no better than chance.

The picture of the same figures is drawn by :mod:`vantrex._picture`.
"""

from __future__ import annotations

import dataclasses
import math

from rich.console import Group
from rich.padding import Padding
from rich.panel import Panel
from rich.text import Text

from vantrex import stats

__all__ = ["BLOCKS", "DSR_SIGNIFICANT", "DSR_LUCK", "PBO_LOW", "PBO_CHANCE", "LuckFigures",
           "compute", "panel", "to_json", "counted", "probability", "scored"]

BLOCKS = 16
DSR_SIGNIFICANT = 0.95
DSR_LUCK = 0.5
PBO_LOW = 0.2
PBO_CHANCE = 0.5


@dataclasses.dataclass(frozen=True, eq=False)
class LuckFigures:
    """The panel's figures for one run.

    ``winner`` is the grid position of the leaderboard's first row.  ``dsr``
    and ``pbo`` are the stats results; both are None, with ``reason``, when
    there were no returns to compute them from.
    """

    n_combos: int
    winner: int | None
    returns: object  # a vantrex._parallel.TrialReturns
    dsr: stats.DeflatedSharpeResult | None
    pbo: stats.PBOResult | None
    reason: str | None = None
    #: Every scored combination lost money in sample: the winner is only the least bad.
    all_lost: bool = False
    #: Which combinations the trials are when not the whole grid, e.g. "every
    #: combination drawn at random (100 of the grid's 1,000)".
    trials_are: str | None = None


def scored(row):
    """Whether a leaderboard row was scored (it made the fewest trades the run asked for)."""
    score = row.get("score")
    return isinstance(score, (int, float)) and math.isfinite(score)


def compute(relay, result, blocks=BLOCKS):
    """The figures of a finished run from its relay and its ``OptimizationResult``."""
    combos = relay.combos
    returns = relay.in_sample_returns()
    if not any(scored(row) for row in result.leaderboard):
        # A first row that was never scored is no winner: there is nothing to judge.
        return LuckFigures(len(combos), None, returns, None, None,
                           "no combination made enough trades in sample to be scored, so there "
                           "is no winner to judge")
    best = result.leaderboard[0]
    params = best["params"]
    lost = best.get("is_metrics", {}).get("total_return_pct")
    all_lost = isinstance(lost, (int, float)) and lost <= 0
    # Equal combinations have equal results, so the first equal one is the winner.
    winner = next((i for i, combo in enumerate(combos) if combo == params), None)
    reason = returns.reason
    if reason is None and winner is None:
        reason = "the winner is not a combination of the grid"
    if reason is None and returns.matrix.shape[0] != len(combos):
        reason = (f"{returns.matrix.shape[0]} in-sample backtests were collected "
                  f"for {len(combos)} combinations")
    if reason is not None:
        return LuckFigures(len(combos), winner, returns, None, None, reason, all_lost)
    return LuckFigures(len(combos), winner, returns,
                       stats.deflated_sharpe(returns.matrix, winner),
                       stats.pbo_cscv(returns.matrix, blocks), all_lost=all_lost)


# -- what the figures mean ----------------------------------------------------

def dsr_meaning(dsr):
    """One sentence on a DSR result with a figure."""
    n = _trials(dsr.n_trials)
    if dsr.dsr >= DSR_SIGNIFICANT:
        return (f"The winner's Sharpe ratio holds up against the best of {n} without skill: "
                f"more likely skill than luck (significant from {DSR_SIGNIFICANT}).")
    if dsr.dsr >= DSR_LUCK:
        return (f"The winner's Sharpe ratio is above what the best of {n} without skill would "
                f"show, but not by enough to rule out luck (significant from {DSR_SIGNIFICANT}).")
    return (f"The winner's Sharpe ratio is more likely luck than skill: it is below what the best "
            f"of {n} without skill would show (below {DSR_LUCK}; significant from "
            f"{DSR_SIGNIFICANT}).")


def pbo_meaning(pbo):
    """One sentence on a PBO result with a figure."""
    share = f"{pbo.pbo:.0%} of the {pbo.n_splits:,} splits"
    if pbo.pbo <= PBO_LOW:
        return (f"Picking the in-sample best holds up: it lands at or below the median out of "
                f"sample in only {share} (low risk of overfitting up to {PBO_LOW}).")
    if pbo.pbo < PBO_CHANCE:
        return (f"Picking the in-sample best is only partly reliable: it lands at or below the "
                f"median out of sample in {share} (low risk up to {PBO_LOW}, chance at "
                f"{PBO_CHANCE}).")
    return (f"Picking the in-sample best does no better than chance: it lands at or below the "
            f"median out of sample in {share}, so these parameters are likely overfit "
            f"(chance at {PBO_CHANCE}; low risk up to {PBO_LOW}).")


def _trials(n):
    return counted(n, "trial")


def counted(n, noun):
    """``n`` and its noun, in the plural unless it is one ("1 trial", "1,000 trials")."""
    return f"{n:,} {noun}" if n == 1 else f"{n:,} {noun}s"


def probability(value):
    """A probability as shown: three decimals, a tiny chance never rounded to a flat 0 or 1."""
    if 0 < value < 0.0005:
        return "< 0.001"
    if 0.9995 <= value < 1:
        return "> 0.999"
    return f"{value:.3f}"


def _counts(figures):
    """(trials behind the figures, trials left out as flat, bars)."""
    for res in (figures.dsr, figures.pbo):
        if res is not None:
            return res.n_trials, res.n_flat, res.n_bars
    return figures.n_combos, 0, figures.returns.matrix.shape[1]


# -- the panel -------------------------------------------------------------------

def panel(figures):
    """The rich renderable printed after the report."""
    lines = []
    dsr, pbo = figures.dsr, figures.pbo

    head = Text("Deflated Sharpe Ratio: ", style="bold")
    if dsr is not None and dsr.dsr is not None:
        head.append(probability(dsr.dsr), style=_dsr_style(dsr.dsr))
        lines += [head, _indented(dsr_meaning(dsr)),
                  _indented(f"The winner's Sharpe ratio is {dsr.sharpe:.4f} per bar; the best of "
                            f"{_trials(dsr.n_trials)} without skill would show "
                            f"{dsr.expected_max_sharpe:.4f}.", style="dim")]
    else:
        head.append("no figure", style="yellow")
        lines += [head, _indented(_sentence(dsr.reason if dsr is not None else figures.reason))]

    head = Text("Probability of Backtest Overfitting: ", style="bold")
    if pbo is not None and pbo.pbo is not None:
        head.append(f"{pbo.pbo:.3f}", style=_pbo_style(pbo.pbo))
        lines += [head, _indented(pbo_meaning(pbo))]
    else:
        head.append("no figure", style="yellow")
        lines += [head, _indented(_sentence(pbo.reason if pbo is not None else figures.reason))]
    if figures.all_lost:
        lines.append(Text(ALL_LOST, style="yellow"))
    lines.append(Text(_behind(figures), style="dim"))
    return Panel(Group(*lines), title="How much of the winner is luck", title_align="left")


ALL_LOST = ("Every scored combination lost money in sample: these figures rank losers, and a "
            "choice that holds up among them is the least bad, not a good one.")


def _indented(text, style=""):
    return Padding(Text(text, style=style), (0, 0, 0, 2))


def _behind(figures):
    """The sentence on the trials and bars behind the figures."""
    trials, flat, bars = _counts(figures)
    combos = figures.n_combos
    behind = f"Behind them: {_trials(trials)}"
    if flat:
        behind += (f" (the {'grid' if figures.trials_are is None else 'run'} has "
                   f"{counted(combos, 'combination')}; {flat:,} never traded "
                   f"and {'is' if flat == 1 else 'are'} left out)")
    else:
        behind += ", " + (figures.trials_are or "every combination of the grid")
    behind += f", over {counted(bars, 'in-sample bar')}"
    if figures.pbo is not None and figures.pbo.pbo is not None:
        behind += (f"; the PBO from {figures.pbo.n_splits:,} splits of the bars into "
                   f"{figures.pbo.blocks} blocks")
    return behind + "."


def _sentence(reason):
    text = reason[:1].upper() + reason[1:]
    return text if text.endswith(".") else text + "."


def _dsr_style(value):
    return "green" if value >= DSR_SIGNIFICANT else "yellow" if value >= DSR_LUCK else "red"


def _pbo_style(value):
    return "green" if value <= PBO_LOW else "yellow" if value < PBO_CHANCE else "red"


# -- JSON -----------------------------------------------------------------------

def to_json(figures):
    """The figures as plain values for the command's JSON document."""
    dsr, pbo = figures.dsr, figures.pbo
    trials, flat, bars = _counts(figures)
    deflated = {"value": None, "reason": figures.reason, "meaning": None,
                "significant_at": DSR_SIGNIFICANT, "luck_below": DSR_LUCK}
    if dsr is not None:
        deflated.update(value=dsr.dsr, reason=dsr.reason,
                        meaning=dsr_meaning(dsr) if dsr.dsr is not None else None,
                        sharpe=dsr.sharpe, expected_max_sharpe=dsr.expected_max_sharpe,
                        trials_sharpe_std=dsr.trials_sharpe_std, skewness=dsr.skewness,
                        kurtosis=dsr.kurtosis)
    overfit = {"value": None, "reason": figures.reason, "meaning": None,
               "low_up_to": PBO_LOW, "chance_at": PBO_CHANCE}
    if pbo is not None:
        overfit.update(value=pbo.pbo, reason=pbo.reason,
                       meaning=pbo_meaning(pbo) if pbo.pbo is not None else None,
                       blocks=pbo.blocks, n_splits=pbo.n_splits)
    return {"winner_index": figures.winner, "n_combos": figures.n_combos, "n_trials": trials,
            "n_flat": flat, "n_bars": bars, "all_lost": figures.all_lost,
            "deflated_sharpe": deflated, "pbo": overfit}
