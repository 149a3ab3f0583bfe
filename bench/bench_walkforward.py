"""A 5-fold walk-forward run against one optimizer run over the same bars, on
the bundled sample market, both serial with the command line's relay in place.

    python bench/bench_walkforward.py [--folds 5] [--anchored] [--repeat 3] [--symbols A,B,...]

The grid is the 1,000-combination one of bench/bench_backtest.py (10 values
each of score_threshold, stop_loss_atr_mult and take_profit_atr_mult).
Prints, for each run: the wall time (the median of ``--repeat`` runs), the
bar evaluations it makes (combinations x traded symbols x in-sample bars,
plus the winners' out-of-sample bars, lead-in included) and the time per
bar evaluation; then the same without the luck figures (``_panel.compute``,
which the single run gets from the command and each fold gets in
``walk_forward``), the backtests and the optimizer alone.  The folds
backtest shorter windows more often; what each backtest costs beyond its
bars shows as a higher time per bar evaluation.
"""

from __future__ import annotations

import argparse
import contextlib
import statistics
import time

from vantrex import _panel, _parallel, optimize, walkforward
from vantrex.config import Settings
from vantrex.exchange import Exchange

from bench_backtest import GRID_1000, SYMBOLS  # the same grid and market as the engine's bench

LIMIT, FRAC = 1000, 0.7


def single(exchange, symbols, settings, combos, limit=LIMIT):
    """(seconds, bar evaluations) of one optimizer run over the last ``limit`` bars."""
    started = time.perf_counter()
    with _parallel.BacktestRelay(optimize, combos, settings) as relay:
        result = optimize.run_optimization(exchange, symbols, settings, total_limit=limit, is_frac=FRAC,
                                           grid=GRID_1000)
    _panel.compute(relay, result)  # as the command adds it
    took = time.perf_counter() - started
    bars = len(exchange.get_klines(symbols[0], settings.timeframe, limit))
    lead = min(optimize._warmup(optimize.apply_params(settings, c)) for c in combos)
    split = int(bars * FRAC)
    n = len(symbols)
    evaluations = len(combos) * n * split + n * (bars - split + lead)
    return took, evaluations


def folded(exchange, symbols, settings, combos, folds, anchored):
    """(seconds, bar evaluations) of one walk-forward run."""
    started = time.perf_counter()
    wf = walkforward.walk_forward(exchange, symbols, settings, folds=folds, anchored=anchored,
                                  fold_frac=FRAC, total_limit=LIMIT, grid=GRID_1000)
    took = time.perf_counter() - started
    n = len(symbols)
    evaluations = sum(len(combos) * n * f.window.is_bars + n * (f.window.oos_bars + wf.lead)
                      for f in wf.folds)
    return took, evaluations


@contextlib.contextmanager
def luck_timed(spent):
    """``_panel.compute`` timed into ``spent`` (a list) while the block runs."""
    compute = _panel.compute

    def timed(*args, **kwargs):
        started = time.perf_counter()
        try:
            return compute(*args, **kwargs)
        finally:
            spent.append(time.perf_counter() - started)

    _panel.compute = timed
    try:
        yield
    finally:
        _panel.compute = compute


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--folds", type=int, default=5)
    ap.add_argument("--anchored", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--symbols", default=",".join(SYMBOLS))
    args = ap.parse_args()
    symbols = args.symbols.split(",")
    exchange, settings = Exchange("sample"), Settings()
    combos = optimize.grid_combos(GRID_1000)

    # A single run whose in-sample part is as long as a rolling fold's: the same
    # backtests, so the same time per bar evaluation as the folds.
    is_len = walkforward.windows(LIMIT, args.folds, FRAC)[0].is_bars
    short = int(is_len / FRAC) + 1
    runs = {"single run": lambda: single(exchange, symbols, settings, combos),
            f"{args.folds} folds ({'anchored' if args.anchored else 'rolling'})":
                lambda: folded(exchange, symbols, settings, combos, args.folds, args.anchored),
            f"single, {short} bars": lambda: single(exchange, symbols, settings, combos, short)}
    print(f"{len(combos)} combinations, {len(symbols)} symbols, {LIMIT} bars, in-sample share {FRAC}, "
          f"median of {args.repeat}")
    per_eval, bare = {}, {}
    for name, run in runs.items():
        run()  # warm: the candles' cache, the first imports
        times, without, evaluations = [], [], 0
        for _ in range(args.repeat):
            spent = []
            with luck_timed(spent):
                took, evaluations = run()
            times.append(took)
            without.append(took - sum(spent))
        took, took_bare = statistics.median(times), statistics.median(without)
        per_eval[name], bare[name] = took / evaluations, took_bare / evaluations
        print(f"  {name:<18} {took:6.2f} s  {evaluations:>12,} bar evaluations  "
              f"{per_eval[name] * 1e9:7.1f} ns per bar evaluation; without the luck figures "
              f"{took_bare:6.2f} s, {bare[name] * 1e9:7.1f} ns")
    (first, second, _), (first_bare, second_bare, _) = per_eval.values(), bare.values()
    print(f"  folds / single run, per bar evaluation: {second / first:.2f} "
          f"(without the luck figures {second_bare / first_bare:.2f})")


def cases() -> list:
    """None for bench/run.py: each figure here is a whole run of seconds."""
    return []


if __name__ == "__main__":
    main()
