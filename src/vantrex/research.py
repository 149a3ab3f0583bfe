"""An optimization run as ``python -m vantrex optimize`` makes it, from Python.

:func:`optimize` runs :func:`vantrex.optimize.run_optimization` (unchanged,
through the module's attributes) and returns, beside its
``OptimizationResult``, what the command reads off the run: the in-sample
per-bar returns of every combination, the Deflated Sharpe Ratio of the
winner and the Probability of Backtest Overfitting of the grid (see
:mod:`vantrex.stats`), the frames each part was given, the lead used and the
periods covered.  A script gets the command's figures without rebuilding the
split::

    from vantrex import research
    from vantrex.config import load_settings
    from vantrex.exchange import Exchange

    settings = load_settings()
    study = research.optimize(Exchange.from_settings(settings), ["ETHUSDT", "SOLUSDT"], settings)
    print(study.result.best_params, study.deflated.dsr, study.pbo.pbo)
    returns = study.returns.matrix  # trials x bars, grid order

Every combination counts as a trial.  ``combos`` runs a chosen list of
combinations (a random draw, a grid thinned by constraints) instead of the
whole grid: they reach the optimizer through its own ``grid_combos``,
replaced for this run on this thread only.
"""

from __future__ import annotations

import contextlib
import dataclasses
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from vantrex import _panel, _parallel, _swap
from vantrex.stats import DeflatedSharpeResult, PBOResult

if TYPE_CHECKING:
    from vantrex.config import Settings
    from vantrex.exchange import CandleSource
    from vantrex.optimize import OptimizationResult

__all__ = ["Study", "optimize", "smallest_warmup"]


@dataclasses.dataclass(frozen=True, eq=False)
class Study:
    """One optimization run and the figures read off it.

    ``result`` is the ``OptimizationResult``.  ``returns`` the in-sample
    per-bar returns of every combination (``returns.matrix``: trials x bars
    in the order of ``combos``; ``returns.times``: the bars' open times).
    ``deflated`` and ``pbo`` are the luck figures, None with ``reason`` when
    they could not be computed.  ``lead`` is the lead-in the run used (given
    or derived), ``in_sample_data`` / ``oos_data`` the frames the optimizer
    handed to the in-sample and the out-of-sample backtests, and
    ``in_sample_symbols`` / ``oos_symbols`` the symbols each part traded.
    ``in_sample_results`` are the in-sample backtests in the order of
    ``combos``, ``oos_result`` the winner's out-of-sample one (None when
    there was no out-of-sample data).
    """

    result: OptimizationResult
    combos: list[dict[str, Any]]
    returns: Any  # a TrialReturns: .matrix (trials x bars), .times
    deflated: DeflatedSharpeResult | None
    pbo: PBOResult | None
    reason: str | None
    lead: int
    lead_given: bool
    in_sample_data: dict[str, Any] | None
    oos_data: dict[str, Any] | None
    in_sample_symbols: list[str] | None
    oos_symbols: list[str] | None
    in_sample_results: list[Any]
    oos_result: Any
    ran_on: str
    figures: Any = dataclasses.field(repr=False)  # the panel's LuckFigures
    _relay: Any = dataclasses.field(default=None, repr=False)  # what the picture reads


def smallest_warmup(settings: Settings, combos: Sequence[Mapping[str, Any]]) -> int:
    """The lead the optimizer derives when none is given: the smallest warmup of
    the combinations laid over ``settings``."""
    from vantrex import optimize

    return min(int(optimize._warmup(optimize.apply_params(settings, combo))) for combo in combos)


def optimize(exchange: CandleSource, symbols: list[str], settings: Settings, *, total_limit: int = 1000,
             is_frac: float = 0.7, lead: int | None = None, grid: dict[str, list[Any]] | None = None,
             min_trades: int = 5, combos: Sequence[dict[str, Any]] | None = None, jobs: int = 1,
             cluster: str | None = None, blocks: int = _panel.BLOCKS,
             on_done: Callable[[], object] | None = None, trials_are: str | None = None) -> Study:
    """Run the optimizer as the command does and return a :class:`Study`.

    The first eight arguments are those of ``run_optimization``.  ``combos``
    (a list of combinations of ``grid``'s keys) replaces the grid's own
    combinations; ``jobs`` > 1 spreads the in-sample backtests over local
    processes, ``cluster`` (an address such as ``tcp://10.0.0.5:8786``) over
    a running Dask cluster, with the results of a serial run.  ``blocks`` is
    passed to :func:`vantrex.stats.pbo_cscv`; ``on_done`` is called with no
    argument after each in-sample backtest (from another thread when they are
    spread).  ``trials_are`` says in the luck panel which combinations the
    trials are when ``combos`` is not the whole grid.
    """
    from vantrex import optimize as module

    chosen = module.grid_combos(grid or module.DEFAULT_GRID) if combos is None else list(combos)
    if lead is None and chosen:
        used, given = smallest_warmup(settings, chosen), False
    else:
        used, given = lead, lead is not None
    backend = _parallel.backend(jobs, cluster)
    with contextlib.ExitStack() as stack:
        if backend is not None:
            stack.enter_context(backend)
        if combos is not None:
            stack.enter_context(_swap.swapped(module, "grid_combos", lambda grid: list(chosen)))
        relay = stack.enter_context(_parallel.BacktestRelay(module, chosen, settings, backend=backend,
                                                            on_done=on_done))
        result = module.run_optimization(exchange, symbols, settings, total_limit=total_limit,
                                         is_frac=is_frac, lead=lead, grid=grid, min_trades=min_trades)
    figures = _panel.compute(relay, result, blocks)
    if trials_are is not None:
        figures = dataclasses.replace(figures, trials_are=trials_are)
    return Study(result=result, combos=chosen, returns=figures.returns, deflated=figures.dsr,
                 pbo=figures.pbo, reason=figures.reason, lead=used, lead_given=given,
                 in_sample_data=relay.in_sample_data, oos_data=relay.oos_data,
                 in_sample_symbols=relay.in_sample_symbols, oos_symbols=relay.oos_symbols,
                 in_sample_results=list(relay.results), oos_result=relay.oos_result,
                 ran_on=str(backend) if backend is not None else "this process", figures=figures,
                 _relay=relay)
