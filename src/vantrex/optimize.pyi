"""Walk-forward grid search of strategy and risk parameters with the host's backtest engine."""

import dataclasses as _dataclasses
import itertools as itertools
import logging as logging
from dataclasses import dataclass as dataclass, replace as replace
from typing import Any

import pandas as pd
from rich.console import Console as Console
from rich.table import Table as Table

from vantrex.backtest import _warmup as _warmup, run_backtest as run_backtest
from vantrex.config import RiskConfig as RiskConfig, Settings as Settings, StrategyConfig as StrategyConfig
from vantrex.exchange import Exchange as Exchange

logger: logging.Logger
DEFAULT_GRID: dict[str, list[float]]
_STRATEGY_FIELDS: set[str]
_RISK_FIELDS: set[str]

@_dataclasses.dataclass
class OptimizationResult:
    """Optimization output."""

    best_params: dict[str, Any]
    in_sample: dict[str, Any]
    out_sample: dict[str, Any]
    leaderboard: list[dict[str, Any]]
    n_combos: int
    n_symbols: int

def grid_combos(grid: dict[str, list[Any]]) -> list[dict[str, Any]]:
    """Expands a parameter grid into the list of its combinations, in product order."""

def apply_params(settings: Settings, params: dict[str, Any]) -> Settings:
    """Returns a new Settings with the combination laid over the strategy and risk parts."""

def split_data(
    data: dict[str, pd.DataFrame], is_frac: float, lead: int
) -> tuple[dict[str, pd.DataFrame], dict[str, pd.DataFrame]]:
    """Splits every symbol's candles into an in-sample slice and an out-of-sample
    slice that starts `lead` bars before the split point."""

def objective(metrics: dict[str, Any], min_trades: int = 5) -> float:
    """Risk-adjusted score of one backtest: Sharpe, else return over drawdown,
    shrunk for small samples; negative infinity below `min_trades` trades."""

def run_optimization(
    exchange: Exchange,
    symbols: list[str],
    settings: Settings,
    total_limit: int = 1000,
    is_frac: float = 0.7,
    lead: int | None = None,
    grid: dict[str, list[Any]] | None = None,
    min_trades: int = 5,
) -> OptimizationResult:
    """Walk-forward grid search: every combination backtested on the in-sample
    slices, the best one validated on the out-of-sample slices."""

def print_optimization(
    result: OptimizationResult, settings: Settings, console: Console | None = None, top_n: int = 10
) -> None:
    """Prints the leaderboard + IS/OOS validation + overfitting warning + config block."""

def config_snippet(params: dict[str, Any]) -> str:
    """Returns the best parameters as a block that can be pasted into config.yaml."""

def _fmt(metrics: dict[str, Any], key: str) -> str: ...
