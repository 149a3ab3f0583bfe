"""What ``python -m vantrex optimize`` adds after the optimizer's report: how
much of the winner is luck, as a panel, a JSON section and a picture.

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

The picture needs matplotlib (the ``plot`` extra); it is drawn on a bare
``Figure``, never through pyplot, so no interactive backend is involved.
"""

from __future__ import annotations

import contextlib
import dataclasses
import math
import os
import secrets
import textwrap

import numpy as np
from rich.console import Group
from rich.padding import Padding
from rich.panel import Panel
from rich.text import Text

from vantrex import stats

__all__ = ["BLOCKS", "DSR_SIGNIFICANT", "DSR_LUCK", "PBO_LOW", "PBO_CHANCE", "LuckFigures",
           "compute", "panel", "to_json", "PLOT_SUFFIXES", "FIGURE_SIZE", "FIGURE_DPI",
           "require_matplotlib", "write_plot"]

BLOCKS = 16
DSR_SIGNIFICANT = 0.95
DSR_LUCK = 0.5
PBO_LOW = 0.2
PBO_CHANCE = 0.5

PLOT_SUFFIXES = (".png", ".svg")
FIGURE_SIZE = (13.0, 9.0)  # inches
FIGURE_DPI = 100           # so a PNG is 1300 x 900 pixels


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


def compute(relay, result, blocks=BLOCKS):
    """The figures of a finished run from its relay and its ``OptimizationResult``."""
    combos = relay.combos
    params = result.leaderboard[0]["params"] if result.leaderboard else None
    # Equal combinations have equal results, so the first equal one is the winner.
    winner = next((i for i, combo in enumerate(combos) if combo == params), None)
    returns = relay.in_sample_returns()
    reason = returns.reason
    if reason is None and winner is None:
        reason = "the winner is not a combination of the grid"
    if reason is None and returns.matrix.shape[0] != len(combos):
        reason = (f"{returns.matrix.shape[0]} in-sample backtests were collected "
                  f"for {len(combos)} combinations")
    if reason is not None:
        return LuckFigures(len(combos), winner, returns, None, None, reason)
    return LuckFigures(len(combos), winner, returns,
                       stats.deflated_sharpe(returns.matrix, winner),
                       stats.pbo_cscv(returns.matrix, blocks))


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
    return _count(n, "trial")


def _count(n, noun):
    return f"{n:,} {noun}" if n == 1 else f"{n:,} {noun}s"


def _probability(value):
    # Three decimals, without rounding a tiny chance to a flat 0 or 1.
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
        head.append(_probability(dsr.dsr), style=_dsr_style(dsr.dsr))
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
    lines.append(Text(_behind(figures), style="dim"))
    return Panel(Group(*lines), title="How much of the winner is luck", title_align="left")


def _indented(text, style=""):
    return Padding(Text(text, style=style), (0, 0, 0, 2))


def _behind(figures):
    """The sentence on the trials and bars behind the figures."""
    trials, flat, bars = _counts(figures)
    combos = figures.n_combos
    behind = f"Behind them: {_trials(trials)}"
    if flat:
        behind += (f" (the grid has {_count(combos, 'combination')}; {flat:,} never traded "
                   f"and {'is' if flat == 1 else 'are'} left out)")
    else:
        behind += ", every combination of the grid"
    behind += f", over {_count(bars, 'in-sample bar')}"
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
            "n_flat": flat, "n_bars": bars, "deflated_sharpe": deflated, "pbo": overfit}


# -- the picture ------------------------------------------------------------------

def require_matplotlib():
    """Import what the picture needs; ImportError when matplotlib is missing."""
    import matplotlib.figure  # noqa: F401


def write_plot(path, figures, result, relay, grid):
    """Draw the picture and write it to ``path`` (PNG or SVG by its suffix), whole or not at all."""
    from matplotlib.figure import Figure

    fmt = os.path.splitext(path)[1].lower().lstrip(".")
    fig = Figure(figsize=FIGURE_SIZE, dpi=FIGURE_DPI, layout="constrained")
    axes = fig.subplot_mosaic([["heatmap", "logits"], ["equity", "equity"]],
                              height_ratios=(1.15, 1), width_ratios=(1.1, 1))
    _heatmap(fig, axes["heatmap"], result, grid)
    _logits(axes["logits"], figures)
    _equity(axes["equity"], figures, result, relay)
    fig.suptitle(_title(figures, result), fontsize=12)

    fd, temp = _temporary_beside(path, fmt)
    try:
        with os.fdopen(fd, "wb") as f:
            # No date in an SVG, so the same run writes the same file.
            fig.savefig(f, format=fmt, dpi=FIGURE_DPI,
                        metadata={"Date": None} if fmt == "svg" else None)
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


def _temporary_beside(path, fmt):
    """A new file in the folder of ``path``, made with the permissions the
    umask gives (a picture is for sharing; mkstemp's would be private)."""
    folder = os.path.dirname(os.path.abspath(path))
    while True:
        temp = os.path.join(folder, f".vantrex-{secrets.token_hex(8)}.{fmt}")
        try:
            return os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), temp
        except FileExistsError:
            continue


def _title(figures, result):
    params = result.leaderboard[0]["params"] if result.leaderboard else {}
    winner = ", ".join(f"{k}={v}" for k, v in params.items())
    lines = textwrap.wrap(f"Winner of {_count(figures.n_combos, 'combination')}: {winner}", 150)
    parts = []
    if figures.dsr is not None and figures.dsr.dsr is not None:
        parts.append(f"Deflated Sharpe Ratio {_probability(figures.dsr.dsr)}")
    if figures.pbo is not None and figures.pbo.pbo is not None:
        parts.append(f"Probability of Backtest Overfitting {figures.pbo.pbo:.3f}")
    if parts:
        lines.append("   ·   ".join(parts))
    return "\n".join(lines)


def _heatmap(fig, ax, result, grid):
    """In-sample score over the two grid keys with the most values, best over the others."""
    keys = sorted(grid, key=lambda k: -len(_distinct(grid[k])))  # stable: grid order among equals
    x_key = keys[0]
    y_key = keys[1] if len(keys) > 1 else None
    x_values = _distinct(grid[x_key])
    y_values = _distinct(grid[y_key]) if y_key else [None]
    cells = np.full((len(y_values), len(x_values)), np.nan)
    for row in result.leaderboard:
        score = row["score"]
        if not (isinstance(score, (int, float)) and math.isfinite(score)):
            continue  # eliminated (too few trades) or undefined: left empty
        x = _position(x_values, row["params"][x_key])
        y = _position(y_values, row["params"][y_key]) if y_key else 0
        if not cells[y, x] >= score:
            cells[y, x] = score

    import matplotlib

    cmap = matplotlib.colormaps["viridis"].with_extremes(bad="#d9d9d9")
    image = ax.imshow(np.ma.masked_invalid(cells), cmap=cmap, aspect="auto", origin="lower")
    ax.set_xticks(range(len(x_values)), [_label(v) for v in x_values],
                  rotation=45 if len(x_values) > 8 else 0)
    ax.set_yticks(range(len(y_values)), [_label(v) for v in y_values] if y_key else [""])
    ax.set_xlabel(x_key)
    if y_key:
        ax.set_ylabel(y_key)
    others = [k for k in grid if k not in (x_key, y_key)]
    ax.set_title("In-sample score" + (f", best over {', '.join(others)}" if others else "")
                 + "\nred frame: the winner; grey: not scored (too few trades)", fontsize=10)
    if len(x_values) * len(y_values) <= 150:
        finite = cells[np.isfinite(cells)]
        middle = (finite.min() + finite.max()) / 2 if finite.size else 0.0
        for (y, x), value in np.ndenumerate(cells):
            ax.text(x, y, "-" if np.isnan(value) else f"{value:.2f}", ha="center", va="center",
                    fontsize=9, color="#555555" if np.isnan(value) else
                    "white" if value < middle else "black")
    if result.leaderboard:
        best = result.leaderboard[0]["params"]
        x = _position(x_values, best[x_key])
        y = _position(y_values, best[y_key]) if y_key else 0
        ax.add_patch(matplotlib.patches.Rectangle((x - 0.5, y - 0.5), 1, 1, fill=False,
                                                  edgecolor="red", linewidth=2.5))
    if np.isfinite(cells).any():  # else a scale of nothing
        fig.colorbar(image, ax=ax, shrink=0.9).set_label("in-sample score")


def _distinct(values):
    seen = []
    for v in values:
        if _position(seen, v) is None:
            seen.append(v)
    return seen


def _position(values, value):
    # Equal and of the same type: 1 and True are different candidates.
    return next((i for i, v in enumerate(values) if type(v) is type(value) and v == value), None)


def _label(value):
    return f"{value:g}" if isinstance(value, float) else str(value)


def _logits(ax, figures):
    """Histogram of the CSCV logits, at or below 0 (overfit) in red."""
    pbo = figures.pbo
    if pbo is None or pbo.pbo is None:
        reason = pbo.reason if pbo is not None else figures.reason
        ax.set_axis_off()
        ax.set_title("CSCV logits", fontsize=10)
        ax.text(0.5, 0.5, "\n".join(textwrap.wrap("No figure: " + reason, 45)), ha="center",
                va="center", transform=ax.transAxes, fontsize=10)
        return
    logits = np.asarray(pbo.logits)
    values, counts = np.unique(logits, return_counts=True)
    if len(values) > 40:  # many trials: bins rather than one bar per rank
        low, high = min(float(values[0]), 0.0), max(float(values[-1]), 0.0)
        width = (high - low) / 40
        # A bin edge just above 0, so no bar holds both sides of the median and
        # 0 itself (at the median: counted as overfit) is in the bar to its left.
        edges = np.arange(math.floor(low / width) - 1, math.ceil(high / width) + 1) * width \
            + width * 1e-6
        counts, edges = np.histogram(logits, bins=edges)
        values = (edges[:-1] + edges[1:]) / 2
    else:
        width = float(np.diff(values).min()) if len(values) > 1 else 0.2
    below = values <= 0
    for side, color, label in ((below, "#d62728", "at or below the median"),
                               (~below, "#1f77b4", "above the median")):
        ax.bar(values[side], counts[side], width=0.85 * width, color=color,
               label=f"{label}: {int(counts[side].sum()):,} splits")
    ax.axvline(0.0, color="black", linewidth=1)
    ax.set_title(f"CSCV logits of {pbo.n_splits:,} splits ({pbo.blocks} blocks): "
                 f"PBO {pbo.pbo:.3f}", fontsize=10)
    ax.set_xlabel("logit of the in-sample best's out-of-sample rank")
    ax.set_ylabel("splits")
    ax.legend(fontsize=8, loc="best")


def _equity(ax, figures, result, relay):
    """The winner's equity in sample, then out of sample from where it ended."""
    ax.set_title("Winner's equity", fontsize=10)
    winner = figures.winner
    in_sample = relay.results[winner] if winner is not None and winner < len(relay.results) else None
    curve = _curve(in_sample)
    if curve is None:
        ax.set_axis_off()
        ax.text(0.5, 0.5, "No in-sample equity curve", ha="center", va="center",
                transform=ax.transAxes)
        return
    capital = relay.capitals[winner]
    times, values = curve
    ax.plot(times, values, color="#1f77b4", linewidth=1.2,
            label=f"in-sample ({_return(result.in_sample)})")
    oos = _curve(relay.oos_result)
    if oos is not None and len(oos[0]):
        # Stakes are a fixed share of the initial capital, so profits add: the
        # out-of-sample backtest continues from the in-sample end.
        start = values[-1] if len(values) else capital
        oos_times, oos_values = oos
        if len(times):  # joined to the last in-sample bar
            oos_times = np.concatenate((times[-1:], oos_times))
            oos_values = np.concatenate(([capital], oos_values))
        ax.plot(oos_times, oos_values - capital + start, color="#ff7f0e", linewidth=1.2,
                label=f"out-of-sample, from the in-sample end ({_return(result.out_sample)})")
        split = oos[0][0]
        ax.axvspan(split, oos_times[-1], color="#ff7f0e", alpha=0.07)
        ax.axvline(split, color="black", linestyle="--", linewidth=1)
        ax.annotate(" split", (split, 1.0), xycoords=("data", "axes fraction"), va="top",
                    fontsize=9)
    else:
        ax.text(0.99, 0.95, "no out-of-sample slice", ha="right", va="top",
                transform=ax.transAxes, fontsize=9)
    ax.axhline(capital, color="grey", linewidth=0.8, linestyle=":")
    ax.set_ylabel("equity")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=9, loc="upper left")


def _curve(backtest_result):
    equity = getattr(backtest_result, "equity", None)
    if equity is None:
        return None
    try:
        return (np.asarray(equity.index.to_numpy(dtype="datetime64[ns]")),
                np.asarray(equity, dtype=np.float64))
    except (AttributeError, TypeError, ValueError):
        return None


def _return(metrics):
    value = (metrics or {}).get("total_return_pct")
    return f"{value:+.2f} %" if isinstance(value, (int, float)) else "return -"
