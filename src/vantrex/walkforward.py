"""Walk-forward validation: the grid search repeated over consecutive folds.

One optimizer run picks its winner on the first part of the candles and
checks it once on the rest.  A walk-forward run asks the same question K
times, each fold choosing its parameters on the bars before its own
out-of-sample window, and strings the K out-of-sample backtests together
into one out-of-sample result that no choice has seen.

The cut
    The timeline is the union of the open times of the traded symbols'
    candles: N bars, positions 0 .. N-1.  ``fold_frac`` F (0 < F < 1) is the
    in-sample share of one rolling fold window (its in-sample part and its
    out-of-sample part).  The in-sample length is ``int(N * F)`` for one
    fold (the plain run's split: on frames over the same bars, one fold is
    the plain run) and
    ``int(N * F / (F + K * (1 - F)))`` for K folds, so that the K
    out-of-sample windows together with one in-sample length fill the
    timeline.  The out-of-sample region ``[is_len, N)`` is cut into K
    consecutive windows whose lengths differ by at most one: when K does not
    divide it, the last folds, nearest the present, get the extra bar.
    Fold k's out-of-sample window is ``[o_k, o_k+1)``; its in-sample window
    is ``[o_k - is_len, o_k)`` (rolling) or ``[0, o_k)`` (anchored).
    :func:`windows` makes the cut.

Each fold's candles
    Every symbol's frame (the regime symbol's too) is cut by open time: the
    in-sample frame holds the rows in the in-sample window; the
    out-of-sample frame holds the ``lead`` rows just before the window (fewer
    when the frame has fewer) and then the rows in the window, so that its
    trading starts at the window once the warmup is through.  Each side is
    kept only with more than ``lead`` rows, as ``optimize.split_data`` does.

The run
    :func:`walk_forward` fetches every symbol once, then per fold calls
    ``optimize.run_optimization`` unchanged: its ``split_data`` is replaced,
    on the running thread only (:func:`vantrex._swap.swapped`), by the
    fold's cut, and a :class:`vantrex._parallel.BacktestRelay` collects the
    backtests (and spreads them over a backend, with the serial results).
    It returns a :class:`WalkForward`: the folds, the stitched out-of-sample
    result, the walk-forward efficiency and how often the chosen parameters
    changed.
"""

from __future__ import annotations

import contextlib
import dataclasses
import math
from typing import TYPE_CHECKING, Any, Callable

import numpy as np
import pandas as pd

if TYPE_CHECKING:
    from vantrex.config import Settings
    from vantrex.exchange import CandleSource

__all__ = ["Fold", "Stitched", "WalkForward", "Window", "walk_forward", "windows"]

#: Share of ``total_limit`` a symbol's candles must reach to take part (the optimizer's rule).
MIN_SHARE = 0.6


@dataclasses.dataclass(frozen=True)
class Window:
    """Where one fold's windows lie on the timeline.

    ``number`` counts folds from 1.  The in-sample window is the bar
    positions ``[is_start, is_stop)``, the out-of-sample window
    ``[oos_start, oos_stop)`` (``is_stop == oos_start``).  The times are the
    open times (UTC) of the first and last bar of each window, None when
    the cut was made without times.
    """

    number: int
    is_start: int
    is_stop: int
    oos_start: int
    oos_stop: int
    is_first: pd.Timestamp | None = None
    is_last: pd.Timestamp | None = None
    oos_first: pd.Timestamp | None = None
    oos_last: pd.Timestamp | None = None

    @property
    def is_bars(self) -> int:
        return self.is_stop - self.is_start

    @property
    def oos_bars(self) -> int:
        return self.oos_stop - self.oos_start


def windows(n_bars: int, folds: int, fold_frac: float, anchored: bool = False, *,
            times: Any = None) -> list[Window]:
    """The K folds' windows over a timeline of ``n_bars`` bars (see the module
    documentation).  ``times``, when given, holds the ``n_bars`` open times
    (int milliseconds or datetimes, oldest first) that fill in each window's
    first and last times.

    Raises ValueError for ``folds`` below 1, ``fold_frac`` outside (0, 1), and
    a fold with an empty window, naming the fold.
    """
    if isinstance(folds, bool) or not isinstance(folds, int) or folds < 1:
        raise ValueError(f"folds must be an int of at least 1, got {folds!r}")
    if not 0 < fold_frac < 1:
        raise ValueError(f"fold_frac must be greater than 0 and less than 1, got {fold_frac!r}")
    n = int(n_bars)
    if times is not None and len(times) != n:
        raise ValueError(f"{len(times)} times for {n} bars")
    if folds == 1:
        is_len = int(n * fold_frac)
    else:
        is_len = int(n * fold_frac / (fold_frac + folds * (1 - fold_frac)))
    base, extra = divmod(n - is_len, folds)
    starts = [is_len]
    for k in range(folds):
        starts.append(starts[-1] + base + (k >= folds - extra))
    stamps = None if times is None else _timestamps(times)
    cut = []
    for k in range(folds):
        o, stop = starts[k], starts[k + 1]
        first = 0 if anchored else o - is_len
        if o - first < 1 or stop - o < 1:
            raise ValueError(f"fold {k + 1} of {folds}: {n} bars leave its "
                             f"{'in-sample' if o - first < 1 else 'out-of-sample'} window empty")
        window = Window(k + 1, first, o, o, stop)
        if stamps is not None:
            window = dataclasses.replace(window, is_first=stamps[first], is_last=stamps[o - 1],
                                         oos_first=stamps[o], oos_last=stamps[stop - 1])
        cut.append(window)
    return cut


def _timestamps(times):
    values = np.asarray(times)
    if np.issubdtype(values.dtype, np.integer):
        return list(pd.to_datetime(values, unit="ms", utc=True))
    return list(pd.to_datetime(values, utc=True))


@dataclasses.dataclass(eq=False)
class Fold:
    """One fold's run.

    ``result`` is the fold's ``OptimizationResult``; ``params``,
    ``in_sample`` and ``out_sample`` its winner's parameters and metrics.
    ``is_backtest`` is the winner's in-sample ``BacktestResult`` (None
    without a scored winner), ``oos_backtest`` its out-of-sample one (None
    when the fold had no out-of-sample frames).  ``luck`` holds the fold's
    luck figures (``vantrex._panel.compute``); ``efficiency`` its
    walk-forward efficiency, None when the in-sample return is not above 0.
    """

    window: Window
    result: Any
    params: dict[str, Any]
    in_sample: dict[str, Any]
    out_sample: dict[str, Any]
    is_backtest: Any
    oos_backtest: Any
    luck: Any
    efficiency: float | None


@dataclasses.dataclass(eq=False)
class Stitched:
    """The folds' out-of-sample backtests one after another.

    ``equity`` is the joined equity curve (a float Series over the bars'
    open times), each fold's curve scaled to start where the one before
    ended, so the returns compound; it starts from ``capital``.  The
    figures are computed from it with the backtest engine's own helpers;
    ``sharpe`` is None when undefined.
    """

    equity: pd.Series
    capital: float
    total_return_pct: float
    sharpe: float | None
    max_drawdown_pct: float
    num_trades: int


@dataclasses.dataclass(eq=False)
class WalkForward:
    """A walk-forward run: the folds in time order, the stitched out-of-sample
    result, the overall walk-forward efficiency (None when the folds' in-sample
    returns do not sum above 0), and ``changes``: how many times the chosen
    parameters differ from the fold before."""

    folds: list[Fold]
    stitched: Stitched
    efficiency: float | None
    changes: int
    anchored: bool
    fold_frac: float
    lead: int
    n_bars: int
    times: Any  # the timeline's open times, int64 milliseconds


class _Fetched:
    """The exchange as the optimizer sees it in one walk-forward run: the candles
    fetched once, served again to every fold; anything else is the real
    exchange's.  It pickles as the real exchange, so workers that get it
    are not sent the candles a second time."""

    def __init__(self, exchange, frames):
        self._exchange = exchange
        self._frames = frames

    def get_klines(self, symbol, timeframe, limit):
        key = (symbol, timeframe, limit)
        if key in self._frames:
            frame = self._frames[key]
            return None if frame is None else frame.copy()
        return self._exchange.get_klines(symbol, timeframe, limit)

    def __getattr__(self, name):
        return getattr(self._exchange, name)

    def __reduce__(self):
        return _itself, (self._exchange,)


def _itself(value):
    return value


def walk_forward(exchange: CandleSource, symbols: list[str], settings: Settings, *, folds: int,
                 anchored: bool = False, fold_frac: float = 0.7, total_limit: int = 1000,
                 lead: int | None = None, grid: dict[str, list[Any]] | None = None, min_trades: int = 5,
                 combos: list[dict[str, Any]] | None = None, backend: Any = None,
                 on_done: Callable[[], Any] | None = None) -> WalkForward:
    """Walk-forward validation of the grid search over ``folds`` folds.

    ``exchange``, ``symbols``, ``settings``, ``total_limit``, ``lead``,
    ``grid`` and ``min_trades`` are those of ``optimize.run_optimization``;
    ``fold_frac`` is the in-sample share of a rolling fold window,
    ``anchored`` starts every in-sample window at the first bar.
    ``combos``, when given, are the combinations to search instead of the
    grid's own.  ``backend`` (a started ``_parallel.ProcessPool`` or
    ``DaskCluster``) spreads each fold's backtests; ``on_done`` is called
    after every in-sample backtest of every fold.

    Raises ValueError for a cut that cannot hold the grid: a fold whose
    in-sample window has no more bars than the grid's largest warmup, or
    whose out-of-sample window has no more bars than that warmup less
    ``lead``; and for a ``lead`` above the smallest warmup, which would
    let an out-of-sample backtest trade the bars before its window.
    """
    from vantrex import _panel, _parallel, optimize
    from vantrex._swap import swapped
    from vantrex.exchange import open_times_ms

    symbols = list(symbols)
    handed = combos is not None
    combos = list(combos) if handed else optimize.grid_combos(grid or optimize.DEFAULT_GRID)
    if not combos:
        raise ValueError("no combination to search")
    warmups = [int(optimize._warmup(optimize.apply_params(settings, c))) for c in combos]
    smallest, largest = min(warmups), max(warmups)
    if lead is None:
        lead = smallest
    elif lead > smallest:
        raise ValueError(f"lead {lead} is more than the smallest warmup of the grid, {smallest} bars, "
                         "so an out-of-sample backtest would trade bars before its window")

    # The candles, once per symbol, as run_optimization fetches them.
    fetch = list(symbols)
    strategy = settings.strategy
    if strategy.use_regime_filter and strategy.regime_symbol not in fetch:
        fetch.append(strategy.regime_symbol)
    frames = {}
    min_rows = int(total_limit * MIN_SHARE)
    for symbol in fetch:
        frames[(symbol, settings.timeframe, total_limit)] = exchange.get_klines(
            symbol, settings.timeframe, total_limit)
    traded = [frames[(s, settings.timeframe, total_limit)] for s in symbols]
    traded = [f for f in traded if f is not None and len(f) >= min_rows]
    if not traded:
        raise RuntimeError("no traded symbol has enough candles for a walk-forward run")
    timeline = np.unique(np.concatenate([open_times_ms(f["open_time"]) for f in traded]))
    n_bars = len(timeline)

    cut = windows(n_bars, folds, fold_frac, anchored, times=timeline)
    for w in cut:
        if w.is_bars <= largest:
            raise ValueError(f"fold {w.number} of {folds}: its in-sample window has {w.is_bars} bars, "
                             f"it needs more than {largest} (the grid's largest warmup)")
        needed = max(largest - lead, 0)
        if w.oos_bars <= needed:
            raise ValueError(f"fold {w.number} of {folds}: its out-of-sample window has {w.oos_bars} "
                             f"bars, it needs more than {needed} (the grid's largest warmup, {largest}, "
                             f"less the lead, {lead})")

    source = _Fetched(exchange, frames)
    done = []
    with contextlib.ExitStack() as stack:
        if handed:
            stack.enter_context(swapped(optimize, "grid_combos", lambda grid: list(combos)))
        for w in cut:
            split = _fold_cut(timeline, w, lead, open_times_ms)
            with swapped(optimize, "split_data", lambda data, is_frac, lead_bars, split=split: split(data)):
                with _parallel.BacktestRelay(optimize, combos, settings, backend=backend,
                                             on_done=on_done) as relay:
                    result = optimize.run_optimization(source, symbols, settings,
                                                       total_limit=total_limit, is_frac=fold_frac,
                                                       lead=lead, grid=grid, min_trades=min_trades)
            done.append(_fold(w, result, relay, _panel.compute(relay, result)))

    capital = float(settings.risk.initial_capital)
    return WalkForward(done, _stitch(done, settings, capital, optimize), _overall_efficiency(done),
                       sum(a.params != b.params for a, b in zip(done, done[1:])), bool(anchored),
                       fold_frac, lead, n_bars, timeline)


def _fold_cut(timeline, window, lead, open_times_ms):
    """The fold's replacement of ``split_data``: (in-sample, out-of-sample) frames by time."""
    n = len(timeline)

    def time_at(position):
        # The first open time at or after a position; past the end, beyond every bar.
        return timeline[position] if position < n else np.iinfo(np.int64).max

    is_from, is_to = time_at(window.is_start), time_at(window.is_stop)
    oos_from, oos_to = time_at(window.oos_start), time_at(window.oos_stop)

    def split(data):
        is_data, oos_data = {}, {}
        for symbol, frame in list(data.items()):
            times = open_times_ms(frame["open_time"])
            a, b = np.searchsorted(times, [is_from, is_to])
            c, d = np.searchsorted(times, [oos_from, oos_to])
            is_part = frame.iloc[a:b]
            oos_part = frame.iloc[max(c - lead, 0):d]
            if len(is_part) > lead:
                is_data[symbol] = is_part
            if len(oos_part) > lead:
                oos_data[symbol] = oos_part
        return is_data, oos_data

    return split


def _fold(window, result, relay, luck):
    winner = luck.winner
    is_backtest = relay.results[winner] if winner is not None and winner < len(relay.results) else None
    in_sample = dict(result.in_sample)
    out_sample = dict(result.out_sample)
    return Fold(window, result, dict(result.best_params), in_sample, out_sample, is_backtest,
                relay.oos_result, luck, _efficiency(in_sample.get("total_return_pct"), window.is_bars,
                                                    out_sample.get("total_return_pct"), window.oos_bars))


def _efficiency(is_return, is_bars, oos_return, oos_bars):
    """(OOS return per OOS bar) / (IS return per IS bar); None unless the IS side is above 0."""
    if not _number(is_return) or not is_return > 0 or not is_bars or not oos_bars:
        return None
    if not _number(oos_return):
        oos_return = 0.0  # no out-of-sample trade: nothing gained
    return (oos_return / oos_bars) / (is_return / is_bars)


def _overall_efficiency(folds):
    is_return = sum(_return_of(f.in_sample) for f in folds)
    oos_return = sum(_return_of(f.out_sample) for f in folds)
    return _efficiency(is_return, sum(f.window.is_bars for f in folds),
                       oos_return, sum(f.window.oos_bars for f in folds))


def _return_of(metrics):
    value = metrics.get("total_return_pct")
    return float(value) if _number(value) else 0.0


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _stitch(folds, settings, capital, optimize):
    from vantrex.backtest import _max_drawdown_pct, _sharpe

    pieces = []
    level = capital
    trades = 0
    for fold in folds:
        result = fold.oos_backtest
        if result is None:
            continue
        trades += int(fold.out_sample.get("num_trades", len(result.trades)))
        equity = result.equity
        if equity is None or not len(equity):
            continue
        own = float(optimize.apply_params(settings, fold.params).risk.initial_capital)
        scaled = equity.astype(float) * (level / own)
        pieces.append(scaled)
        level = float(scaled.iloc[-1])
    if pieces:
        equity = pd.concat(pieces)
    else:
        equity = pd.Series([], dtype=float, index=pd.DatetimeIndex([], tz="UTC"))
    values = equity.to_numpy(dtype=float)
    return Stitched(equity, capital, (level / capital - 1) * 100, _sharpe(values, capital, settings.timeframe),
                    _max_drawdown_pct(values, capital), trades)
