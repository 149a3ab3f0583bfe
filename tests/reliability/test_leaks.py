"""Leaks on the paths the modules' own leak loops leave out: the error paths of
a module attribute that is gone or gives the wrong type, the screener's
universe and cycle, the optimizer's error paths, the record class and the
filter class.  Each case is a loop of calls with the interpreter's allocated
blocks counted before and after (conftest's assert_no_leak): 100,000 calls
where a call costs about a microsecond, fewer where pandas or a run is
involved (the number is in the table)."""

from __future__ import annotations

import contextlib
import logging
import math
import types

import numpy as np
import pandas as pd
import pytest

from vantrex import optimize, relaylang, screener, sealvault, threadtag, tickstash
from vantrex.config import Settings, StrategyConfig

from . import scaled
from .hostile import Frame

CHEAP, PANDAS, RUN = 100_000, 20_000, 2_000


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom()


STATS = pd.DataFrame({"quote_volume": np.linspace(1e6, 9e6, 9)}, index=[f"S{i}USDT" for i in range(9)])
NO_VOLUME = pd.DataFrame({"volume": [1.0]}, index=["AUSDT"])
ALLOWED = set(STATS.index)


class Exchange:
    def __init__(self, stats=STATS, frame=None, raising=False):
        self.stats, self.frame, self.raising = stats, frame, raising

    def get_usdt_symbols(self):
        if self.raising:
            raise Boom()
        return list(ALLOWED)

    def get_24h_stats(self):
        # A copy: pandas keeps weak references to the views of a frame, and a
        # long-lived one collects them (pruned now and then) during the loop.
        return self.stats.copy()

    def get_klines(self, symbol, timeframe, limit):
        if self.raising:
            raise Boom()
        return self.frame


def _backtest(exchange, symbols, settings, *, klines_data, quiet):
    return types.SimpleNamespace(metrics={"num_trades": 9, "total_return_pct": 3.0, "max_drawdown_pct": 1.0})


SETTINGS = Settings(strategy=StrategyConfig(use_regime_filter=False))
NO_STRATEGY = types.SimpleNamespace()
RECORD = logging.LogRecord("n", logging.INFO, "p", 1, "m", None, None)
FLT = threadtag.BotIdFilter()
RESULT = optimize.OptimizationResult({"a": 1}, {}, None, [{"params": {"a": 1}, "is_metrics": {}, "score": 1.0}], 1, 1)


class Console:
    def print(self, *args):
        pass


# name: (call, expected exception, calls, module attributes to set (None: delete) for the loop)
CASES = {
    # a module attribute that is gone: the NameError path of each module
    "threadtag filter, get_bot gone": (lambda: FLT.filter(RECORD), NameError, CHEAP, (threadtag, "get_bot", None)),
    "tickstash get_or_call, _clock gone": (lambda: tickstash.get_or_call("k", 5, int), NameError, CHEAP,
                                           (tickstash, "_clock", None)),
    "relaylang translate, _COMPILED gone": (lambda: relaylang.translate("x", "en"), NameError, CHEAP,
                                            (relaylang, "_COMPILED", None)),
    "sealvault encrypt, _warned gone": (lambda: sealvault.encrypt("s"), NameError, CHEAP, (sealvault, "_warned", None)),
    "screener cycle, screen_universe gone": (lambda: screener.get_symbols_for_cycle(None, SETTINGS), NameError, CHEAP,
                                             (screener, "screen_universe", None)),
    "optimize report, Table gone": (lambda: optimize.print_optimization(RESULT, None, Console()), NameError, CHEAP,
                                    (optimize, "Table", None)),
    # the classes
    "BotIdFilter()": (threadtag.BotIdFilter, None, CHEAP, None),
    "OptimizationResult()": (lambda: optimize.OptimizationResult(1, 2, 3, 4, 5, 6), None, CHEAP, None),
    # screener
    "screen_universe": (lambda: screener.screen_universe(Exchange(), SETTINGS), None, PANDAS, None),
    "screen_universe, exchange raises": (lambda: screener.screen_universe(Exchange(raising=True), SETTINGS), Boom,
                                         CHEAP, None),
    "screen_universe, no settings.universe": (lambda: screener.screen_universe(Exchange(), NO_STRATEGY),
                                              AttributeError, CHEAP, None),
    "screen_universe, a replacement returns a tuple": (lambda: screener.screen_universe(Exchange(), SETTINGS),
                                                       TypeError, CHEAP, (screener, "rank_by_volume", lambda **kw: ())),
    "rank_by_volume, no volume column": (lambda: screener.rank_by_volume(NO_VOLUME, ALLOWED, 1.0, 3), None, PANDAS,
                                         None),
    "rank_by_volume, top_n 0": (lambda: screener.rank_by_volume(STATS, ALLOWED, 1.0, 0), None, PANDAS, None),
    "rank_by_volume, min_vol not a number": (lambda: screener.rank_by_volume(STATS, ALLOWED, "1", 3), TypeError, CHEAP,
                                             None),
    "get_symbols_for_cycle, default path": (lambda: screener.get_symbols_for_cycle(Exchange(), SETTINGS), None, PANDAS,
                                            None),
    "get_symbols_for_cycle, no settings.strategy": (lambda: screener.get_symbols_for_cycle(None, NO_STRATEGY),
                                                    AttributeError, CHEAP, None),
    # optimize
    "objective, infinite sharpe": (lambda: optimize.objective({"num_trades": 9, "total_return_pct": 2.0,
                                                               "sharpe": math.inf, "max_drawdown_pct": 1.0}),
                                   None, CHEAP, None),
    "objective, no trades wanted": (lambda: optimize.objective({"total_return_pct": 1.0}, 0), ZeroDivisionError, CHEAP,
                                    None),
    "objective, min_trades not a number": (lambda: optimize.objective({}, "5"), TypeError, CHEAP, None),
    "apply_params, params not a dict": (lambda: optimize.apply_params(SETTINGS, []), TypeError, CHEAP, None),
    "apply_params, settings without parts": (lambda: optimize.apply_params(NO_STRATEGY, {}), AttributeError, CHEAP,
                                             None),
    "grid_combos, itertools replaced": (lambda: optimize.grid_combos({"a": [1, 2], "b": [3]}), None, CHEAP,
                                        (optimize, "itertools", types.SimpleNamespace(product=__import__("itertools").product))),
    "split_data, lead not a number": (lambda: optimize.split_data({}, 0.5, "3"), TypeError, CHEAP, None),
    "split_data, a frame without a length": (lambda: optimize.split_data({"A": 5}, 0.5, 3), TypeError, CHEAP, None),
    "_fmt, infinity and None": (lambda: (optimize._fmt({"k": math.inf}, "k"), optimize._fmt({"k": None}, "k")), None,
                                CHEAP, None),
    "config_snippet, params not a dict": (lambda: optimize.config_snippet(None), TypeError, CHEAP, None),
    "print_optimization, negative top_n": (lambda: optimize.print_optimization(RESULT, None, Console(), -1), ValueError,
                                           CHEAP, None),
    "print_optimization, out_sample not a dict": (lambda: optimize.print_optimization(RESULT, None, Console()), TypeError,
                                                  RUN, None),
    "run_optimization, no candles": (lambda: optimize.run_optimization(Exchange(), ["A"], SETTINGS, lead=1),
                                     RuntimeError, PANDAS, None),
    "run_optimization, get_klines raises": (lambda: optimize.run_optimization(Exchange(raising=True), ["A"], SETTINGS,
                                                                              lead=1), Boom, PANDAS, None),
    "run_optimization, the backtest raises": (lambda: optimize.run_optimization(Exchange(frame=Frame(1000)), ["A"],
                                                                                SETTINGS, lead=1), Boom, RUN,
                                              (optimize, "run_backtest", boom)),
    "run_optimization, one combination": (lambda: optimize.run_optimization(Exchange(frame=Frame(1000)), ["A"], SETTINGS,
                                                                            lead=1, grid={"score_threshold": [0.5]}),
                                          None, RUN, (optimize, "run_backtest", _backtest)),
}


@pytest.fixture
def quiet_loggers():
    loggers = [logging.getLogger(n) for n in ("vantrex.screener", "vantrex.sealvault", "vantrex.optimize")]
    for lg in loggers:
        lg.disabled = True
    yield
    for lg in loggers:
        lg.disabled = False


@contextlib.contextmanager
def without(module, name):
    """The module attribute `name` deleted, then put back in its place (the
    modules' tests check the order of their namespaces)."""
    namespace = vars(module)
    order = list(namespace)
    value = namespace.pop(name)
    try:
        yield
    finally:
        namespace[name] = value
        for later in order[order.index(name) + 1:]:
            namespace[later] = namespace.pop(later)


@pytest.mark.parametrize("name", list(CASES))
def test_no_leak(name, assert_no_leak, monkeypatch, quiet_loggers):
    call, expect, calls, attribute = CASES[name]
    if name.startswith("sealvault"):
        monkeypatch.setenv("TOLVARA_ALLOW_PLAINTEXT_SECRETS", "1")
        monkeypatch.delenv("TOLVARA_SECRET_KEY", raising=False)
    with contextlib.ExitStack() as stack:
        if attribute is not None:
            module, attr, value = attribute
            if value is None:
                stack.enter_context(without(module, attr))
            else:
                monkeypatch.setattr(module, attr, value)
        # The light mode only walks the paths: its sanitizer run counts no blocks.
        assert_no_leak(call, n=scaled(calls, 2_000), expect=expect)
