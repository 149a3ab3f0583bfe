"""The picture of one backtest (``python -m vantrex backtest --plot``): the equity
over time beside buy-and-hold with its drawdown beneath, the parts one after
another with the split marked, and each traded symbol's close with its
entries and exits.

It needs matplotlib (the ``plot`` extra); it is drawn on a bare ``Figure``,
never through pyplot, so no interactive backend is involved.
"""

from __future__ import annotations

import math
import os

import numpy as np

from vantrex._files import write_whole
from vantrex._picture import FIGURE_DPI, PLOT_SUFFIXES, require_matplotlib

__all__ = ["MAX_SYMBOLS", "PLOT_SUFFIXES", "require_matplotlib", "write_plot"]

#: Symbols drawn at most, one panel each; the title says when there are more.
MAX_SYMBOLS = 6

#: Exit markers by the engine's exit reasons.
_EXIT_COLOURS = {"stop": "tab:red", "target": "tab:green", "end": "tab:grey"}
_PART_COLOURS = {"whole": "tab:blue", "in_sample": "tab:blue", "out_of_sample": "tab:orange"}


def write_plot(path, results, held, data, symbols, settings, labels):
    """Draw the backtest and write it to ``path`` (PNG or SVG by its suffix), whole or not at all.

    ``results`` maps each part to its BacktestResult, ``held`` each part to the
    buy-and-hold value Series, ``data`` each symbol to its whole candle frame;
    ``symbols`` are the traded symbols, ``labels`` the parts' names.
    """
    from matplotlib.figure import Figure

    fmt = os.path.splitext(path)[1].lower().lstrip(".")
    shown = list(symbols)[:MAX_SYMBOLS]
    rows = math.ceil(len(shown) / 2)
    fig = Figure(figsize=(13.0, 6.0 + 2.6 * rows), dpi=FIGURE_DPI, layout="constrained")
    grid = fig.add_gridspec(2 + rows, 2, height_ratios=(3.0, 1.3, *([2.2] * rows)))
    equity = fig.add_subplot(grid[0, :])
    drawdown = fig.add_subplot(grid[1, :], sharex=equity)
    capital = settings.risk.initial_capital
    _equity(equity, drawdown, results, held, capital, labels)
    for i, symbol in enumerate(shown):
        ax = fig.add_subplot(grid[2 + i // 2, i % 2])
        _symbol(ax, symbol, data[symbol], results)
    title = f"Backtest of {', '.join(symbols)} ({settings.timeframe} candles)"
    if len(symbols) > MAX_SYMBOLS:
        title += f"; trades of the first {MAX_SYMBOLS} of {len(symbols)} symbols shown"
    fig.suptitle(title, fontsize=12)

    # No date in an SVG, so the same run writes the same file.
    write_whole(path, lambda f: fig.savefig(f, format=fmt, dpi=FIGURE_DPI,
                                            metadata={"Date": None} if fmt == "svg" else None),
                binary=True)


def _times(index):
    return index.tz_convert(None).to_numpy()


def _equity(ax, dd_ax, results, held, capital, labels):
    """Each part's equity and buy-and-hold, their drawdowns beneath; the start of the
    out-of-sample part marked."""
    for part, result in results.items():
        colour = _PART_COLOURS[part]
        curve = result.equity
        if curve is not None and len(curve):
            times, values = _times(curve.index), curve.to_numpy(float)
            ax.plot(times, values, color=colour, linewidth=1.2, label=f"{labels[part]}")
            dd_ax.fill_between(times, -_drawdown(values, capital), 0, color=colour, alpha=0.35, linewidth=0)
        hold = held.get(part)
        if hold is not None and len(hold):
            times, values = _times(hold.index), hold.to_numpy(float)
            ax.plot(times, values, color=colour, linewidth=0.9, linestyle="--", alpha=0.7,
                    label=f"{labels[part]}: buy & hold")
            dd_ax.plot(times, -_drawdown(values, capital), color=colour, linewidth=0.7, linestyle="--",
                       alpha=0.7)
        if part == "out_of_sample" and curve is not None and len(curve):
            for a in (ax, dd_ax):
                a.axvline(_times(curve.index)[0], color="black", linewidth=0.8, linestyle=":")
            ax.annotate("split", (_times(curve.index)[0], 1), xycoords=("data", "axes fraction"),
                        xytext=(3, -12), textcoords="offset points", fontsize=8)
    ax.axhline(capital, color="grey", linewidth=0.6)
    ax.set_ylabel("equity")
    ax.legend(loc="upper left", fontsize=8)
    ax.grid(alpha=0.3)
    ax.tick_params(labelbottom=False)
    dd_ax.set_ylabel("drawdown %")
    dd_ax.grid(alpha=0.3)


def _drawdown(values, capital):
    """Percent below the running peak after each bar (the initial capital the first peak)."""
    peak = np.maximum.accumulate(np.concatenate(([capital], values)))[1:]
    return (peak - values) / peak * 100


def _symbol(ax, symbol, frame, results):
    times = _times(_utc(frame["open_time"]))
    ax.plot(times, frame["close"].to_numpy(float), color="black", linewidth=0.7)
    entries, exits = [], {}
    for result in results.values():
        for t in result.trades:
            if t.symbol == symbol:
                entries.append((t.entry_time, t.entry_price))
                exits.setdefault(t.reason, []).append((t.exit_time, t.exit_price))
    if entries:
        at, price = zip(*entries)
        ax.scatter(_times(_index(at)), price, marker="^", color="tab:blue", s=22, zorder=3, label="entry")
    for reason, points in exits.items():
        at, price = zip(*points)
        ax.scatter(_times(_index(at)), price, marker="v", color=_EXIT_COLOURS.get(reason, "tab:purple"),
                   s=22, zorder=3, label=f"exit: {reason}")
    ax.set_title(f"{symbol}: {len(entries)} trades", fontsize=9)
    ax.tick_params(labelsize=7)
    ax.grid(alpha=0.3)
    if entries:
        ax.legend(loc="best", fontsize=7)


def _index(stamps):
    import pandas as pd

    return pd.DatetimeIndex(list(stamps))


def _utc(times):
    import pandas as pd

    from vantrex.exchange import open_times_ms

    return pd.DatetimeIndex(pd.to_datetime(open_times_ms(times, strict=False), unit="ms", utc=True))
