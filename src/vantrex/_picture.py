"""The picture of an optimization run (``python -m vantrex optimize --plot``):
the in-sample score over the grid, the CSCV logits of the luck panel and the
winner's equity in and out of sample.

It needs matplotlib (the ``plot`` extra); it is drawn on a bare ``Figure``,
never through pyplot, so no interactive backend is involved.
"""

from __future__ import annotations

import math
import os
import textwrap

import numpy as np

from vantrex._files import write_whole
from vantrex._panel import counted, probability, scored
from vantrex._parallel import equity_curve

__all__ = ["PLOT_SUFFIXES", "FIGURE_SIZE", "FIGURE_DPI", "require_matplotlib", "write_plot",
           "write_walk_forward"]

PLOT_SUFFIXES = (".png", ".svg")
FIGURE_SIZE = (13.0, 9.0)  # inches
FIGURE_DPI = 100           # so a PNG is 1300 x 900 pixels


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

    # No date in an SVG, so the same run writes the same file.
    write_whole(path, lambda f: fig.savefig(f, format=fmt, dpi=FIGURE_DPI,
                                            metadata={"Date": None} if fmt == "svg" else None),
                binary=True)


def _title(figures, result):
    combos = counted(figures.n_combos, "combination")
    if not _has_winner(result):
        return (f"No winner among {combos}: none made enough trades in sample to be scored")
    params = result.leaderboard[0]["params"]
    winner = ", ".join(f"{k}={v}" for k, v in params.items())
    lines = textwrap.wrap(f"Winner of {combos}: {winner}", 150)
    if figures.all_lost:
        lines.append("every scored combination lost money in sample")
    parts = []
    if figures.dsr is not None and figures.dsr.dsr is not None:
        parts.append(f"Deflated Sharpe Ratio {probability(figures.dsr.dsr)}")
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
    size = math.prod(len(_distinct(values)) for values in grid.values())
    grey = "not scored (too few trades)" if len(result.leaderboard) >= size else \
        "not scored (too few trades) or not run"  # a random draw or constraints left cells out
    ax.set_title("In-sample score" + (f", best over {', '.join(others)}" if others else "")
                 + f"\nred frame: the winner; grey: {grey}", fontsize=10)
    if len(x_values) * len(y_values) <= 150:
        finite = cells[np.isfinite(cells)]
        middle = (finite.min() + finite.max()) / 2 if finite.size else 0.0
        for (y, x), value in np.ndenumerate(cells):
            ax.text(x, y, "-" if np.isnan(value) else f"{value:.2f}", ha="center", va="center",
                    fontsize=9, color="#555555" if np.isnan(value) else
                    "white" if value < middle else "black")
    if _has_winner(result):
        best = result.leaderboard[0]["params"]
        x = _position(x_values, best[x_key])
        y = _position(y_values, best[y_key]) if y_key else 0
        ax.add_patch(matplotlib.patches.Rectangle((x - 0.5, y - 0.5), 1, 1, fill=False,
                                                  edgecolor="red", linewidth=2.5))
    if np.isfinite(cells).any():  # else a scale of nothing
        fig.colorbar(image, ax=ax, shrink=0.9).set_label("in-sample score")


def _has_winner(result):
    # The first row of a board where nothing was scored is no winner.
    return bool(result.leaderboard) and scored(result.leaderboard[0])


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
        ax.text(0.5, 0.5, "No in-sample equity curve" if _has_winner(result) else
                "No winner: no combination was scored", ha="center", va="center",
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
    """(times, equity) of a backtest result, or None when it has no usable curve."""
    try:
        return equity_curve(backtest_result)
    except ValueError:
        return None


def _return(metrics):
    value = (metrics or {}).get("total_return_pct")
    return f"{value:+.2f} %" if isinstance(value, (int, float)) else "return -"


def write_walk_forward(path, wf):
    """Draw a walk-forward run (a ``vantrex.walkforward.WalkForward``) and write it to
    ``path`` (PNG or SVG by its suffix), whole or not at all: the stitched
    out-of-sample equity, the fold boundaries, and behind it, faded, each fold's
    winner's in-sample equity, scaled to end where that fold's out-of-sample part starts."""
    from matplotlib.figure import Figure

    fmt = os.path.splitext(path)[1].lower().lstrip(".")
    fig = Figure(figsize=(FIGURE_SIZE[0], FIGURE_SIZE[1] * 0.6), dpi=FIGURE_DPI, layout="constrained")
    ax = fig.subplots()
    _walk_forward_equity(ax, wf)
    kind = "anchored" if wf.anchored else "rolling"
    fig.suptitle(f"Walk-forward, {counted(len(wf.folds), 'fold')} ({kind}): stitched out-of-sample "
                 f"return {wf.stitched.total_return_pct:+.2f} %", fontsize=12)
    write_whole(path, lambda f: fig.savefig(f, format=fmt, dpi=FIGURE_DPI,
                                            metadata={"Date": None} if fmt == "svg" else None),
                binary=True)


def _walk_forward_equity(ax, wf):
    stitched = wf.stitched
    equity = stitched.equity
    level = stitched.capital
    start = 0
    for fold in wf.folds:
        piece = fold.oos_backtest.equity if fold.oos_backtest is not None else None
        count = 0 if piece is None else len(piece)
        # The in-sample curve scaled to end at the level this fold's out-of-sample part starts from.
        curve = _curve(fold.is_backtest)
        if curve is not None and len(curve[0]) and curve[1][-1] > 0:
            times, values = curve
            ax.plot(times, values * (level / values[-1]), color="#1f77b4", alpha=0.25, linewidth=1,
                    label="each fold's winner in sample" if fold.window.number == 1 else None)
        if count:
            level = float(equity.iloc[start + count - 1])
            start += count
        boundary = np.datetime64(fold.window.oos_first.tz_convert(None), "ns")
        ax.axvline(boundary, color="black", linestyle="--", linewidth=0.8, alpha=0.7)
        ax.annotate(f" {fold.window.number}", (boundary, 1.0),
                    xycoords=("data", "axes fraction"), va="top", fontsize=9)
    joined = _curve(stitched)
    if joined is not None and len(joined[0]):
        ax.plot(*joined, color="#ff7f0e", linewidth=1.4,
                label=f"stitched out of sample ({stitched.total_return_pct:+.2f} %)")
    else:
        ax.text(0.5, 0.5, "No out-of-sample equity", ha="center", va="center", transform=ax.transAxes)
    ax.axhline(stitched.capital, color="grey", linewidth=0.8, linestyle=":")
    ax.set_ylabel("equity")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=9, loc="upper left")
