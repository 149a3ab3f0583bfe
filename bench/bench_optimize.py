"""vantrex.optimize against its pure-Python counterpart: the objective (once
per combination), the expansion of a 1,000-combination grid, the settings
overlay, and a whole run over that grid with a trivial backtest, so that what
is timed is the optimizer's own work around the host's backtests.

The run is timed twice: with minimal settings dataclasses (the optimizer's
own overhead), and with the host's Settings, whose generated constructors
(one StrategyConfig of 22 fields, a RiskConfig, a Settings per combination)
cost the same on both sides and dominate that case."""

from __future__ import annotations

import dataclasses
import functools
import itertools

import pyref_optimize
from run import Case

from vantrex import optimize
from vantrex.config import Settings, StrategyConfig

METRICS = {"num_trades": 42, "total_return_pct": 12.5, "sharpe": 1.3, "max_drawdown_pct": 4.0,
           "profit_factor": 1.8, "win_rate": 55.0}
FALLBACK = {"num_trades": 17, "total_return_pct": 8.25, "sharpe": None, "max_drawdown_pct": 3.5}

GRID_1000 = {
    "score_threshold": [0.40 + 0.03 * i for i in range(10)],
    "stop_loss_atr_mult": [1.0 + 0.25 * i for i in range(10)],
    "take_profit_atr_mult": [1.5 + 0.5 * i for i in range(10)],
}


class Frame:
    """Just enough of a candle frame for the split: a length and positional slices."""

    def __init__(self, n: int) -> None:
        self.n = n
        self.iloc = self

    def __len__(self) -> int:
        return self.n

    def __getitem__(self, item: slice) -> Frame:
        start, stop, _ = item.indices(self.n)
        return Frame(max(0, stop - start))


class Market:
    def get_klines(self, symbol, timeframe, limit):
        return Frame(limit)


class Result:
    __slots__ = ("metrics",)

    def __init__(self, metrics: dict) -> None:
        self.metrics = metrics


def trivial_backtest():
    """A backtest that hands out prepared results in turn: varied scores, no work."""
    results = itertools.cycle([Result({"num_trades": 5 + i % 40, "total_return_pct": (i * 7919) % 97 - 30.0,
                                       "sharpe": None if i % 3 else (i % 11) / 4, "max_drawdown_pct": 1 + i % 9})
                               for i in range(1000)])

    def run_backtest(exchange, symbols, settings, klines_data=None, quiet=False):
        return next(results)

    return run_backtest


@dataclasses.dataclass
class MiniStrategy:
    score_threshold: float = 0.6
    regime_symbol: str = "BTCUSDT"
    use_regime_filter: bool = False


@dataclasses.dataclass
class MiniRisk:
    stop_loss_atr_mult: float = 2.0
    take_profit_atr_mult: float = 3.0


@dataclasses.dataclass
class MiniSettings:
    strategy: MiniStrategy
    risk: MiniRisk
    timeframe: str = "1h"


def cases() -> list[Case]:
    backtest = trivial_backtest()
    for module in (optimize, pyref_optimize):
        module.run_backtest = backtest
    settings = Settings(strategy=StrategyConfig(use_regime_filter=False))
    market = Market()
    run = dict(exchange=market, symbols=["BTCUSDT", "ETHUSDT"], settings=settings, lead=50, grid=GRID_1000)
    mini = dict(run, settings=MiniSettings(MiniStrategy(), MiniRisk()))
    return [
        Case("optimize.objective sharpe",
             native=functools.partial(optimize.objective, METRICS),
             python=functools.partial(pyref_optimize.objective, METRICS),
             number=200_000, target=5),
        Case("optimize.objective return/drawdown",
             native=functools.partial(optimize.objective, FALLBACK, 5),
             python=functools.partial(pyref_optimize.objective, FALLBACK, 5),
             number=200_000, target=5),
        Case("optimize.grid_combos 1000 combos",
             native=functools.partial(optimize.grid_combos, GRID_1000),
             python=functools.partial(pyref_optimize.grid_combos, GRID_1000),
             number=300, target=3),
        Case("optimize.apply_params",
             native=functools.partial(optimize.apply_params, settings, {"score_threshold": 0.5,
                                                                        "stop_loss_atr_mult": 2.0}),
             python=functools.partial(pyref_optimize.apply_params, settings, {"score_threshold": 0.5,
                                                                              "stop_loss_atr_mult": 2.0}),
             number=20_000),
        Case("optimize.run_optimization 1000 combos",
             native=functools.partial(optimize.run_optimization, **mini),
             python=functools.partial(pyref_optimize.run_optimization, **mini),
             number=5, target=3),
        Case("optimize.run_optimization 1000, host Settings",
             native=functools.partial(optimize.run_optimization, **run),
             python=functools.partial(pyref_optimize.run_optimization, **run),
             number=5),
    ]
