"""vantrex.backtest (prepared market and native kernel) against the engine as it
was (tests/_oracle_backtest.py), in one process, on the bundled sample market.

    python bench/bench_backtest.py [--oracle-thresholds K] [--symbols A,B,...]

Prints: the optimizer's 1,000-combination grid (10 values each of
score_threshold, stop_loss_atr_mult and take_profit_atr_mult) run serially
through ``run_optimization`` with the command line's relay in place, with each
engine (the old one on the first K score thresholds, 100 combinations each, as
it is slow),
per combination and as bar evaluations per second (combinations x symbols x
in-sample bars / seconds); whether both engines chose the same on the shared
part of the grid; and the time per bar of one combination on one symbol of
1,000, 5,000 and 20,000 bars.  ``cases()`` gives bench/run.py one combination
of each engine.
"""

from __future__ import annotations

import argparse
import functools
import importlib
import pathlib
import sys
import time

from run import Case

from vantrex import _parallel, backtest, optimize
from vantrex.config import Settings, StrategyConfig
from vantrex.exchange import Exchange

HERE = pathlib.Path(__file__).resolve().parent
SYMBOLS = ["ETHUSDT", "SOLUSDT", "LINKUSDT"]
GRID_1000 = {
    "score_threshold": [0.40 + 0.03 * i for i in range(10)],
    "stop_loss_atr_mult": [1.0 + 0.25 * i for i in range(10)],
    "take_profit_atr_mult": [1.5 + 0.5 * i for i in range(10)],
}
LIMIT, IS_FRAC = 1000, 0.7


def _oracle():
    """The old engine, imported from the tests folder (the tests keep it; it is no package module)."""
    folder = str(HERE.parent / "tests")
    if folder not in sys.path:
        sys.path.append(folder)  # last, so nothing of the checkout shadows the installed package
    return importlib.import_module("_oracle_backtest")


def _run(engine, exchange, symbols, settings, grid):
    """(seconds, result) of one serial optimizer run over ``grid`` through the relay,
    with ``engine.run_backtest`` as the backtest."""
    combos = optimize.grid_combos(grid)
    saved = optimize.run_backtest
    optimize.run_backtest = engine.run_backtest
    try:
        with _parallel.BacktestRelay(optimize, combos, settings):
            started = time.perf_counter()
            result = optimize.run_optimization(exchange, symbols, settings, total_limit=LIMIT, is_frac=IS_FRAC,
                                               grid=grid)
            return time.perf_counter() - started, result
    finally:
        optimize.run_backtest = saved


def _leading(grid, k):
    """``grid`` with only the first ``k`` values of its first parameter."""
    first = next(iter(grid))
    return {**grid, first: grid[first][:k]}


def _in_sample_bars(exchange, symbols, settings):
    data = {s: exchange.get_klines(s, settings.timeframe, LIMIT) for s in symbols}
    is_data, _ = optimize.split_data(data, IS_FRAC, optimize._warmup(settings))
    return sum(len(f) for s, f in is_data.items() if s in symbols) / len(symbols)


def _per_combo(engine_run, combos):
    """Seconds per combination of ``engine_run(settings)``."""
    started = time.perf_counter()
    for settings in combos:
        engine_run(settings)
    return (time.perf_counter() - started) / len(combos)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--oracle-thresholds", type=int, default=1,
                        help="score thresholds of the grid run with the old engine, 100 combinations each "
                             "(default 1)")
    parser.add_argument("--symbols", default=",".join(SYMBOLS))
    args = parser.parse_args(argv)
    oracle = _oracle()
    exchange, settings = Exchange(), Settings()
    symbols = args.symbols.split(",")
    bars = _in_sample_bars(exchange, symbols, settings)
    print(f"Python {sys.version.split()[0]}; sample market, {len(symbols)} symbols ({', '.join(symbols)}), "
          f"timeframe {settings.timeframe}, {bars:.0f} in-sample bars each, regime filter "
          f"{'on' if settings.strategy.use_regime_filter else 'off'}")

    small = _leading(GRID_1000, args.oracle_thresholds)
    n_small = len(optimize.grid_combos(small))
    rows = []
    new_seconds, new_result = _run(backtest, exchange, symbols, settings, GRID_1000)
    rows.append(("new engine", 1000, new_seconds))
    new_small_seconds, new_small = _run(backtest, exchange, symbols, settings, small)
    rows.append(("new engine", n_small, new_small_seconds))
    old_seconds, old_small = _run(oracle, exchange, symbols, settings, small)
    rows.append(("engine as it was", n_small, old_seconds))
    print("\nrun_optimization, serial, through the relay")
    print(f"{'engine':18} {'combos':>6} {'total s':>9} {'ms/combo':>9} {'bar evals/s':>13}")
    for name, combos, seconds in rows:
        evals = combos * len(symbols) * bars / seconds
        print(f"{name:18} {combos:6d} {seconds:9.2f} {seconds / combos * 1e3:9.3f} {evals:13,.0f}")
    per_old, per_new = old_seconds / n_small, new_small_seconds / n_small
    old_grid = f"{old_seconds:.1f} s" if n_small == 1000 else f"{per_old * 1000:.1f} s estimated"
    print(f"speed-up per combination: {per_old / per_new:.1f}x ({n_small} combinations); the 1,000-combination "
          f"grid takes {new_seconds:.2f} s, {old_grid} with the engine as it was")
    same = (new_small.best_params == old_small.best_params and new_small.leaderboard == old_small.leaderboard
            and new_small.out_sample == old_small.out_sample)
    print(f"same leaderboard, winner and out-of-sample check on the {n_small} combinations: {same}")
    print(f"1,000-combination winner: {new_result.best_params}")

    print("\none combination on one symbol (ETHUSDT, regime filter off), prepared market")
    print(f"{'bars':>6} {'new us/combo':>13} {'new ns/bar':>11} {'old us/combo':>13} {'old ns/bar':>11} {'ratio':>7}")
    base = Settings(strategy=StrategyConfig(use_regime_filter=False))
    combos = [optimize.apply_params(base, c) for c in optimize.grid_combos(GRID_1000)]
    for n in (1_000, 5_000, 20_000):
        data = {"ETHUSDT": exchange.get_klines("ETHUSDT", "1h", n)}
        market = backtest.PreparedMarket(data)

        def new(s, market=market):
            return backtest.backtest_prepared(market, exchange, ["ETHUSDT"], s, True, lazy=True)

        def old(s, data=data):
            return oracle.run_backtest(exchange, ["ETHUSDT"], s, klines_data=data, quiet=True)

        new(combos[0])  # the indicators, once, as the first combination of a run reads them
        t_new = _per_combo(new, combos[:200])
        t_old = _per_combo(old, combos[:10])
        print(f"{len(data['ETHUSDT']):6d} {t_new * 1e6:13.1f} {t_new / n * 1e9:11.1f} {t_old * 1e6:13.1f} "
              f"{t_old / n * 1e9:11.1f} {t_old / t_new:6.1f}x")
    return 0


def cases() -> list[Case]:
    oracle = _oracle()
    exchange, settings = Exchange(), Settings()
    data = {s: exchange.get_klines(s, settings.timeframe, 700) for s in SYMBOLS + ["BTCUSDT"]}
    market = backtest.PreparedMarket(data)
    return [
        Case("backtest one combination, 3 x 700 bars",
             native=functools.partial(backtest.backtest_prepared, market, exchange, SYMBOLS, settings, True,
                                      lazy=True),
             python=functools.partial(oracle.run_backtest, exchange, SYMBOLS, settings, klines_data=data,
                                      quiet=True),
             number=50, target=20),
    ]


if __name__ == "__main__":
    sys.exit(main())
