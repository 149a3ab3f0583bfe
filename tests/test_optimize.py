"""vantrex.optimize: the parameter grid, the settings overlay, the data split,
the objective, the optimization run against a recording fake host, the
report against real and recording rich objects, and one run on the real
sample market."""

from __future__ import annotations

import dataclasses
import decimal
import inspect
import io
import itertools
import logging
import math
import pathlib
import pickle
import subprocess
import sys
import textwrap
import threading
import types
import typing

import numpy as np
import pandas as pd
import pytest
from rich.console import Console
from rich.table import Table

from vantrex import backtest, optimize
from vantrex.config import RiskConfig, Settings, StrategyConfig
from vantrex.exchange import Exchange

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import pyref_optimize  # noqa: E402 - the module in Python, our oracle

INF = math.inf
NAN = math.nan


def no_regime() -> Settings:
    return Settings(strategy=StrategyConfig(use_regime_filter=False))


# ---- the module ---------------------------------------------------------------


def test_module_attributes_in_order():
    names = [n for n in vars(optimize) if not n.startswith("__")]
    assert names == [
        "itertools", "logging", "dataclass", "replace", "pd", "Console", "Table",
        "_warmup", "run_backtest", "RiskConfig", "Settings", "StrategyConfig", "Exchange",
        "logger", "DEFAULT_GRID", "_STRATEGY_FIELDS", "_RISK_FIELDS", "OptimizationResult",
        "grid_combos", "apply_params", "split_data", "objective", "run_optimization",
        "print_optimization", "config_snippet", "_fmt",
    ]
    assert optimize.itertools is itertools and optimize.logging is logging
    assert optimize.dataclass is dataclasses.dataclass and optimize.replace is dataclasses.replace
    assert optimize.pd is pd and optimize.Console is Console and optimize.Table is Table
    assert optimize._warmup is backtest._warmup and optimize.run_backtest is backtest.run_backtest
    assert (optimize.RiskConfig, optimize.Settings, optimize.StrategyConfig) == (RiskConfig, Settings, StrategyConfig)
    assert optimize.Exchange is Exchange
    assert optimize.logger is logging.getLogger("vantrex.optimize")


def test_constants():
    assert optimize.DEFAULT_GRID == {
        "score_threshold": [0.5, 0.6, 0.7],
        "stop_loss_atr_mult": [1.5, 2.0, 2.5],
        "take_profit_atr_mult": [2.0, 3.0, 4.0],
    }
    assert all(type(v) is list and all(type(x) is float for x in v) for v in optimize.DEFAULT_GRID.values())
    assert type(optimize._STRATEGY_FIELDS) is set and type(optimize._RISK_FIELDS) is set
    assert optimize._STRATEGY_FIELDS == set(StrategyConfig.__dataclass_fields__)
    assert optimize._RISK_FIELDS == set(RiskConfig.__dataclass_fields__)
    assert "score_threshold" in optimize._STRATEGY_FIELDS
    assert {"stop_loss_atr_mult", "take_profit_atr_mult"} <= optimize._RISK_FIELDS


FUNCTIONS = [
    ("grid_combos", "(grid: 'dict[str, list]') -> 'list[dict]'"),
    ("apply_params", "(settings: 'Settings', params: 'dict') -> 'Settings'"),
    ("split_data", "(data: 'dict[str, pd.DataFrame]', is_frac: 'float', lead: 'int')"
                   " -> 'tuple[dict[str, pd.DataFrame], dict[str, pd.DataFrame]]'"),
    ("objective", "(metrics: 'dict', min_trades: 'int' = 5) -> 'float'"),
    ("run_optimization", "(exchange: 'Exchange', symbols: 'list[str]', settings: 'Settings', "
                         "total_limit: 'int' = 1000, is_frac: 'float' = 0.7, lead: 'int | None' = None, "
                         "grid: 'dict[str, list] | None' = None, min_trades: 'int' = 5) -> 'OptimizationResult'"),
    ("print_optimization", "(result: 'OptimizationResult', settings: 'Settings', "
                           "console: 'Console | None' = None, top_n: 'int' = 10) -> 'None'"),
    ("config_snippet", "(params: 'dict') -> 'str'"),
    ("_fmt", "(metrics: 'dict', key: 'str') -> 'str'"),
]


@pytest.mark.parametrize("name, signature", FUNCTIONS)
def test_function_introspection(name, signature):
    fn = getattr(optimize, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "vantrex.optimize"
    assert str(inspect.signature(fn)) == signature
    sig = inspect.signature(fn)
    expected = {p.name: p.annotation for p in sig.parameters.values()}
    expected["return"] = sig.return_annotation
    assert fn.__annotations__ == expected
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    if name == "_fmt":
        assert fn.__doc__ is None
    else:
        assert fn.__doc__


def test_report_docstrings():
    assert optimize.print_optimization.__doc__.splitlines()[0] == (
        "Prints the leaderboard + IS/OOS validation + overfitting warning + config block.")
    assert optimize.config_snippet.__doc__.splitlines()[0] == (
        "Returns the best parameters as a block that can be pasted into config.yaml.")


# ---- OptimizationResult ----------------------------------------------------------

FIELDS = ["best_params", "in_sample", "out_sample", "leaderboard", "n_combos", "n_symbols"]


def make_result(**over):
    values = dict(best_params={"score_threshold": 0.6}, in_sample={"total_return_pct": 1.0},
                  out_sample={}, leaderboard=[], n_combos=1, n_symbols=1)
    values.update(over)
    return optimize.OptimizationResult(**values)


def test_result_is_a_plain_dataclass():
    cls = optimize.OptimizationResult
    assert dataclasses.is_dataclass(cls) and isinstance(cls, type)
    assert cls.__name__ == cls.__qualname__ == "OptimizationResult"
    assert cls.__module__ == "vantrex.optimize"
    assert cls.__doc__ == "Optimization output."
    fields = dataclasses.fields(cls)
    assert [f.name for f in fields] == FIELDS
    assert [f.type for f in fields] == ["dict", "dict", "dict", "list[dict]", "int", "int"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING and f.init
               for f in fields)
    params = cls.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.frozen) == (True, True, True, False, False)
    assert cls.__hash__ is None  # eq without frozen, as the decorator makes it
    assert pickle.loads(pickle.dumps(cls)) is cls


def test_result_behaves_like_a_dataclass():
    cls = optimize.OptimizationResult
    board = [{"params": {"a": 1}, "is_metrics": {}, "score": 1.0}]
    r = cls({"a": 1}, {"x": 1}, {}, board, 1, 2)
    assert r == make_result(best_params={"a": 1}, in_sample={"x": 1}, leaderboard=board, n_symbols=2)
    assert r != make_result()
    assert r.leaderboard is board
    assert repr(r) == ("OptimizationResult(best_params={'a': 1}, in_sample={'x': 1}, out_sample={}, "
                       f"leaderboard={board!r}, n_combos=1, n_symbols=2)")
    assert dataclasses.asdict(r)["leaderboard"] == board
    assert dataclasses.replace(r, n_combos=5).n_combos == 5
    r.n_combos = 9  # not frozen
    assert r.n_combos == 9
    assert pickle.loads(pickle.dumps(r)) == r
    with pytest.raises(TypeError):
        cls({"a": 1}, {}, {}, [], 1)  # every field is required


# ---- grid_combos ----------------------------------------------------------------


@pytest.mark.parametrize("grid, expected", [
    ({}, [{}]),
    ({"a": []}, []),
    ({"a": [1, 2], "b": []}, []),
    ({"a": ["x", "y"]}, [{"a": "x"}, {"a": "y"}]),
    ({"a": [1, 2], "b": (3, 4)}, [{"a": 1, "b": 3}, {"a": 1, "b": 4}, {"a": 2, "b": 3}, {"a": 2, "b": 4}]),
    ({"b": "xy", "a": range(1)}, [{"b": "x", "a": 0}, {"b": "y", "a": 0}]),
])
def test_grid_combos(grid, expected):
    combos = optimize.grid_combos(grid)
    assert type(combos) is list and combos == expected
    assert all(type(c) is dict and list(c) == list(grid) for c in combos)


def test_default_grid_combos():
    combos = optimize.grid_combos(optimize.DEFAULT_GRID)
    assert len(combos) == 27
    assert [tuple(c.values()) for c in combos] == list(itertools.product(*optimize.DEFAULT_GRID.values()))
    assert combos[0] == {"score_threshold": 0.5, "stop_loss_atr_mult": 1.5, "take_profit_atr_mult": 2.0}
    assert combos[3] == {"score_threshold": 0.5, "stop_loss_atr_mult": 2.0, "take_profit_atr_mult": 2.0}
    assert combos[26] == {"score_threshold": 0.7, "stop_loss_atr_mult": 2.5, "take_profit_atr_mult": 4.0}
    assert all(list(c) == list(optimize.DEFAULT_GRID) for c in combos)
    assert optimize.grid_combos(optimize.DEFAULT_GRID) is not combos  # new lists and dicts each call
    assert optimize.grid_combos(optimize.DEFAULT_GRID)[0] is not combos[0]


def test_grid_values_are_placed_as_they_are():
    a, b = object(), [1]
    grid = {"x": [a], "y": [b]}
    (combo,) = optimize.grid_combos(grid)
    assert combo["x"] is a and combo["y"] is b
    assert grid == {"x": [a], "y": [b]}


def test_grid_values_that_fail_to_iterate():
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        optimize.grid_combos({"a": [1], "b": 5})
    error = LookupError("broken values")

    class Broken:
        def __iter__(self):
            raise error

    with pytest.raises(LookupError) as info:
        optimize.grid_combos({"a": Broken()})
    assert info.value is error


def test_replaced_itertools_takes_effect(monkeypatch):
    calls = []

    def product(*values):
        calls.append(values)
        return iter([("p", "q")])

    monkeypatch.setattr(optimize, "itertools", types.SimpleNamespace(product=product))
    assert optimize.grid_combos({"a": [1], "b": [2]}) == [{"a": "p", "b": "q"}]
    assert calls == [([1], [2])]


# ---- apply_params ------------------------------------------------------------------


def test_apply_params_empty_makes_new_equal_objects():
    base = Settings()
    new = optimize.apply_params(base, {})
    assert type(new) is Settings and new == base and new is not base
    assert new.strategy == base.strategy and new.strategy is not base.strategy
    assert new.risk == base.risk and new.risk is not base.risk
    assert new.universe is base.universe and new.exchange is base.exchange  # shared, not copied


def test_apply_params_mixed_leaves_the_base_alone():
    base = Settings()
    new = optimize.apply_params(base, {"take_profit_atr_mult": 4.0, "score_threshold": 0.7, "regime_ma": 20})
    assert (new.strategy.score_threshold, new.strategy.regime_ma, new.risk.take_profit_atr_mult) == (0.7, 20, 4.0)
    assert new.risk.stop_loss_atr_mult == base.risk.stop_loss_atr_mult
    assert dataclasses.replace(new.strategy, score_threshold=0.6, regime_ma=50) == base.strategy
    assert (base.strategy.score_threshold, base.strategy.regime_ma, base.risk.take_profit_atr_mult) == (0.6, 50, 3.0)


@pytest.mark.parametrize("params, message", [
    ({"zeta": 1, "alpha": 2}, "Bilinmeyen optimizasyon parametresi: ['alpha', 'zeta']"),
    ({"score_threshold": 0.5, "bogus": 1}, "Bilinmeyen optimizasyon parametresi: ['bogus']"),
    ({"it's": 1}, "Bilinmeyen optimizasyon parametresi: [\"it's\"]"),
])
def test_apply_params_unknown_names(monkeypatch, params, message):
    calls = []
    monkeypatch.setattr(optimize, "replace", lambda *a, **k: calls.append(a))
    with pytest.raises(ValueError) as info:
        optimize.apply_params(Settings(), params)
    assert str(info.value) == message
    assert calls == []  # nothing was built


def test_apply_params_name_in_both_sets_goes_to_both(monkeypatch):
    @dataclasses.dataclass
    class Part:
        x: int = 0
        y: int = 0

    @dataclasses.dataclass
    class Conf:
        strategy: Part
        risk: Part
        other: list

    monkeypatch.setattr(optimize, "_STRATEGY_FIELDS", {"x", "y"})
    monkeypatch.setattr(optimize, "_RISK_FIELDS", {"x"})
    base = Conf(Part(), Part(), [])
    new = optimize.apply_params(base, {"y": 2, "x": 1})
    assert new == Conf(Part(1, 2), Part(1, 0), [])
    assert new.other is base.other and base == Conf(Part(), Part(), [])


def test_apply_params_calls_replace_in_order(monkeypatch):
    calls = []

    def recording(obj, **changes):
        calls.append((obj, changes))
        return ("new", obj)

    monkeypatch.setattr(optimize, "replace", recording)
    base = types.SimpleNamespace(strategy="S", risk="R")
    out = optimize.apply_params(base, {"take_profit_atr_mult": 1, "score_threshold": 2, "stop_loss_atr_mult": 3})
    assert calls == [("S", {"score_threshold": 2}),
                     ("R", {"take_profit_atr_mult": 1, "stop_loss_atr_mult": 3}),
                     (base, {"strategy": ("new", "S"), "risk": ("new", "R")})]
    assert out == ("new", base)


def test_apply_params_errors_of_the_host_classes_propagate():
    error = ValueError("validated")

    @dataclasses.dataclass
    class Strict:
        score_threshold: float = 0.5

        def __post_init__(self):
            if self.score_threshold > 1:
                raise error

    base = types.SimpleNamespace(strategy=Strict(), risk=RiskConfig())
    with pytest.raises(ValueError) as info:
        optimize.apply_params(base, {"score_threshold": 2.0})
    assert info.value is error
    with pytest.raises(TypeError):  # a plain object is no dataclass for replace
        optimize.apply_params(base, {"score_threshold": 0.7})
    with pytest.raises(AttributeError):
        optimize.apply_params(object(), {})


@dataclasses.dataclass
class Part:
    """A sub-configuration with every kind of dataclass field that replace treats apart."""

    x: int = 0
    hidden: int = dataclasses.field(default=7, init=False)
    shared: typing.ClassVar[int] = 5
    scale: dataclasses.InitVar[int] = 1

    def __post_init__(self, scale):
        self.x *= scale


@dataclasses.dataclass
class NeedsInitVar:
    scale: dataclasses.InitVar[int]
    x: int = 0

    def __post_init__(self, scale):
        pass


class Prop:
    @property
    def x(self):
        return 3


@dataclasses.dataclass
class Shell:
    strategy: object
    risk: object


REPLACE_CASES = {
    "plain field": (Part(), {"x": 2}),
    "InitVar given": (Part(), {"x": 2, "scale": 10}),
    "field with init=False": (Part(), {"hidden": 1}),
    "ClassVar": (Part(), {"shared": 1}),
    "InitVar without default, not given": (NeedsInitVar(2), {"x": 1}),
    "not a dataclass": (Prop(), {"x": 1}),
}


@pytest.mark.parametrize("part, params", REPLACE_CASES.values(), ids=REPLACE_CASES)
def test_apply_params_replaces_as_dataclasses_does(monkeypatch, part, params):
    monkeypatch.setattr(optimize, "_STRATEGY_FIELDS", set(params))
    monkeypatch.setattr(optimize, "_RISK_FIELDS", set())

    def oracle():
        return dataclasses.replace(Shell(part, Part()), strategy=dataclasses.replace(part, **params),
                                   risk=dataclasses.replace(Part()))

    try:
        expected = oracle()
    except Exception as exc:  # noqa: BLE001 - the error is the expected result
        with pytest.raises(type(exc)) as info:
            optimize.apply_params(Shell(part, Part()), params)
        assert str(info.value) == str(exc)
    else:
        assert optimize.apply_params(Shell(part, Part()), params) == expected


def test_apply_params_follows_the_dataclasses_internals(monkeypatch):
    # replace reads helpers of its own module at each call; so does apply_params.
    monkeypatch.setattr(dataclasses, "_is_dataclass_instance", lambda obj: False)
    with pytest.raises(TypeError, match="^replace\\(\\) should be called on dataclass instances$"):
        optimize.apply_params(Settings(), {})
    monkeypatch.undo()
    seen = []
    monkeypatch.setattr(dataclasses.Field, "__getattribute__",
                        lambda f, name: seen.append(name) or object.__getattribute__(f, name), raising=False)
    assert optimize.apply_params(Settings(), {"score_threshold": 0.7}).strategy.score_threshold == 0.7
    assert {"_field_type", "init", "name"} <= set(seen)


# ---- split_data ----------------------------------------------------------------------


def frame(n: int) -> pd.DataFrame:
    return pd.DataFrame({"close": np.arange(n, dtype=float)})


def rows(df):
    return None if df is None else (int(df["close"].iloc[0]), int(df["close"].iloc[-1]) + 1, len(df)) if len(df) else (0, 0, 0)


@pytest.mark.parametrize("n, is_frac, lead, is_rows, oos_rows", [
    (1000, 0.7, 50, (0, 700, 700), (650, 1000, 350)),
    (100, 0.29, 10, (0, 28, 28), (18, 100, 82)),  # 100 * 0.29 is just below 29
    (100, 1.0, 10, (0, 100, 100), None),  # the OOS slice has lead rows only
    (100, 0.0, 10, None, (0, 100, 100)),
    (100, 0.5, 0, (0, 50, 50), (50, 100, 50)),
    (100, 0.05, 10, None, (0, 100, 100)),  # split < lead: OOS from row 0
    (20, 0.5, 10, None, (0, 20, 20)),  # IS of exactly lead rows is dropped
    (22, 0.5, 10, (0, 11, 11), (1, 22, 21)),
    (100, 0.5, -5, (0, 50, 50), (55, 100, 45)),
    (100, 1.5, 10, (0, 100, 100), None),
    (100, -0.5, 10, None, (0, 100, 100)),  # a negative split point takes no rows, never rows from the end
    (0, 0.7, 0, None, None),
])
def test_split_data(n, is_frac, lead, is_rows, oos_rows):
    df = frame(n)
    is_data, oos_data = optimize.split_data({"S": df}, is_frac, lead)
    assert type(is_data) is dict and type(oos_data) is dict
    assert rows(is_data.get("S")) == is_rows
    assert rows(oos_data.get("S")) == oos_rows


class FakeFrame:
    """A frame of n rows that records its positional slices in ``log``."""

    def __init__(self, n, log=None):
        self.n, self.log = n, log
        self.iloc = self

    def __len__(self):
        return self.n

    def __getitem__(self, item):
        if self.log is not None:
            self.log.append(item)
        start, stop, _ = item.indices(self.n)
        return FakeFrame(max(0, stop - start))


def test_split_data_slices_positionally_in_order():
    log_a, log_b = [], []
    a, b = FakeFrame(1000, log_a), FakeFrame(30, log_b)
    is_data, oos_data = optimize.split_data({"A": a, "B": b}, 0.7, 50)
    assert log_a == [slice(None, 700), slice(650, None)]
    assert log_b == [slice(None, 21), slice(0, None)]
    assert list(is_data) == ["A"] and list(oos_data) == ["A"]
    assert len(is_data["A"]) == 700 and len(oos_data["A"]) == 350


def test_split_data_keeps_insertion_order_and_drops_silently(caplog):
    data = {"C": frame(200), "A": frame(5), "B": frame(200)}
    with caplog.at_level(logging.DEBUG):
        is_data, oos_data = optimize.split_data(data, 0.5, 10)
    assert list(is_data) == ["C", "B"] and list(oos_data) == ["C", "B"]
    assert caplog.records == []
    assert list(data) == ["C", "A", "B"] and len(data["C"]) == 200


@pytest.mark.parametrize("is_frac, lead, error", [
    (NAN, 10, ValueError),
    (INF, 10, OverflowError),
    (-INF, 10, OverflowError),
    ("0.7", 10, TypeError),
    (None, 10, TypeError),
    (0.7, "10", TypeError),
    (0.7, None, TypeError),
])
def test_split_data_bad_numbers(is_frac, lead, error):
    with pytest.raises(error):
        optimize.split_data({"S": frame(10)}, is_frac, lead)


@pytest.mark.parametrize("is_frac, lead, is_len", [
    (decimal.Decimal("0.5"), 2, 50), (True, 2, 100), (1, 2, 100), (0.5, 2.9, 50), (0.5, True, 50),
])
def test_split_data_converts_numbers(is_frac, lead, is_len):
    is_data, _ = optimize.split_data({"S": frame(100)}, is_frac, lead)
    assert len(is_data["S"]) == is_len


def test_split_data_errors_of_the_frames_propagate():
    with pytest.raises(TypeError, match="has no len"):
        optimize.split_data({"S": object()}, 0.5, 1)
    with pytest.raises(AttributeError):
        optimize.split_data({"S": [1, 2, 3]}, 0.5, 1)


# ---- objective -------------------------------------------------------------------------


@pytest.mark.parametrize("metrics, min_trades, expected", [
    ({}, 5, -INF),
    ({"num_trades": 4, "total_return_pct": 10.0, "sharpe": 2.0}, 5, -INF),
    ({"num_trades": 4.9, "total_return_pct": 10.0, "sharpe": 2.0}, 4, 4 / 8 * 2.0),  # 4.9 counts as 4
    ({"num_trades": 4.9, "total_return_pct": 10.0, "sharpe": 2.0}, 5, -INF),
    ({"num_trades": 5, "sharpe": 2.0}, 5, -INF),  # no return: rejected even with a Sharpe
    ({"num_trades": 5, "total_return_pct": -INF, "sharpe": 2.0}, 5, -INF),
    ({"num_trades": 5, "total_return_pct": 10, "max_drawdown_pct": 4}, 5, 1.25),
    ({"num_trades": 5, "total_return_pct": 10, "max_drawdown_pct": 0}, 5, 0.05),
    ({"num_trades": 5, "total_return_pct": 10}, 5, 0.05),
    ({"num_trades": 5, "total_return_pct": 10, "max_drawdown_pct": None, "sharpe": None}, 5, 0.05),
    ({"num_trades": 5, "total_return_pct": 10, "max_drawdown_pct": -3.0}, 5, 0.05),
    ({"num_trades": 15, "total_return_pct": -50, "max_drawdown_pct": 4, "sharpe": 1.2}, 5, 0.75 * 1.2),
    ({"num_trades": 45, "total_return_pct": 1, "sharpe": 0}, 5, 0.0),
    ({"num_trades": 5, "total_return_pct": 10, "max_drawdown_pct": 4, "sharpe": INF}, 5, 1.25),
    ({"num_trades": 5, "total_return_pct": 10, "max_drawdown_pct": 4, "sharpe": -INF}, 5, 1.25),
    ({"num_trades": 5, "total_return_pct": INF, "max_drawdown_pct": 4}, 5, INF),
    ({"num_trades": "7", "total_return_pct": "10", "max_drawdown_pct": "4"}, 5, 7 / 12 * 2.5),  # int(), float()
    ({"num_trades": None, "total_return_pct": 10}, 0, ZeroDivisionError),
    ({"num_trades": 0, "total_return_pct": 10}, -1, -0.0),
    ({"num_trades": True, "total_return_pct": 10, "sharpe": 3}, 1, 1.5),
    ({"num_trades": 5, "total_return_pct": None}, 5, TypeError),
    ({"num_trades": 5, "total_return_pct": "x"}, 5, ValueError),
    ({"num_trades": 5, "total_return_pct": 1, "max_drawdown_pct": "x", "sharpe": 1.0}, 5, ValueError),
    ({"num_trades": 5, "total_return_pct": 1, "sharpe": "x"}, 5, ValueError),
    ({"num_trades": [1]}, 5, TypeError),
    ({"num_trades": 10**30, "total_return_pct": 1, "sharpe": 2.0}, 10**30, 1.0),
])
def test_objective(metrics, min_trades, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            optimize.objective(metrics, min_trades)
        return
    score = optimize.objective(metrics, min_trades)
    assert type(score) is float
    assert score == expected


def test_objective_default_min_trades_and_nan():
    assert optimize.objective({"num_trades": 5, "total_return_pct": 10}) == 0.05
    assert optimize.objective({"num_trades": 4, "total_return_pct": 10}) == -INF
    assert optimize.objective(metrics={"num_trades": 1, "total_return_pct": 10}, min_trades=1) == 0.05
    assert math.isnan(optimize.objective({"num_trades": 5, "total_return_pct": 10, "sharpe": NAN}))
    assert math.isnan(optimize.objective({"num_trades": 5, "total_return_pct": NAN}))


@pytest.mark.parametrize("call", [
    lambda: optimize.objective(None),
    lambda: optimize.objective(types.MappingProxyType({})),
    lambda: optimize.objective(type("D", (dict,), {})()),
    lambda: optimize.objective({}, "5"),
    lambda: optimize.objective({}, None),
])
def test_objective_argument_types(call):
    with pytest.raises(TypeError, match=r"^Argument '(metrics|min_trades)' has incorrect type"):
        call()


def outcome(fn):
    """The float returned (exactly, as its hex form) or the exception's type and text."""
    try:
        return float.hex(fn())
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome here
        return type(exc), str(exc)


# The confidence num_trades / (num_trades + min_trades) is a division of two
# ints, correctly rounded however large they are.
@pytest.mark.parametrize("num_trades, min_trades", [
    (5, 5),
    (2**53 - 1, 1),                 # the sum is 2**53 exactly
    (2**53 - 1, 2),                 # the sum is no longer exact as a float
    (2**53 - 1, 2**53 - 2),
    (2**53, 1),
    (2**53 + 1, 3),
    (2**53 - 1, -(2**52)),
    (2**53 + 3, -(2**53)),          # a large numerator over a small sum
    (10**20 + 1, 7),
    (2**63 + 5, 2**62),             # beyond 64 bits
    (10**30, 10**30),
    (5, -5),                        # a zero sum: the interpreter's ZeroDivisionError
])
def test_objective_divides_ints_as_python_does(num_trades, min_trades):
    metrics = {"num_trades": num_trades, "total_return_pct": 1.0, "sharpe": 1.0}
    expected = outcome(lambda: pyref_optimize.objective(metrics, min_trades))
    assert outcome(lambda: optimize.objective(metrics, min_trades)) == expected


# ---- run_optimization against a fake host ---------------------------------------------


class Host:
    """A fake exchange, backtest and warmup that record every call in one log.

    ``lengths`` maps a symbol to the rows of its frame (None: get_klines
    returns None).  ``metrics`` gives a backtest's metrics from its settings.
    """

    timeframe = "1h"

    def __init__(self, lengths, metrics=None, warmup=None):
        self.lengths = dict(lengths)
        self.frames = {s: None if n is None else frame(n) for s, n in self.lengths.items()}
        self.metrics = metrics or (lambda s: {"num_trades": 10, "total_return_pct": 1.0})
        self.warmup = warmup or (lambda s: 10)
        self.log = []

    def get_klines(self, symbol, timeframe, limit):
        self.log.append(("get_klines", symbol, timeframe, limit))
        return self.frames.get(symbol)

    def run_backtest(self, exchange, symbols, settings, **kwargs):
        assert exchange is self
        self.log.append(("backtest", list(symbols), settings, kwargs))
        return types.SimpleNamespace(metrics=self.metrics(settings))

    def _warmup(self, settings):
        self.log.append(("warmup", settings))
        return self.warmup(settings)

    def calls(self, kind):
        return [c for c in self.log if c[0] == kind]


@pytest.fixture
def install(monkeypatch):
    def put(host):
        monkeypatch.setattr(optimize, "run_backtest", host.run_backtest)
        monkeypatch.setattr(optimize, "_warmup", host._warmup)
        return host

    return put


GRID3 = {"score_threshold": [0.5, 0.6, 0.7]}


def by_threshold(table):
    """Metrics by score_threshold of the settings backtested."""
    return lambda s: dict(table[s.strategy.score_threshold])


def test_run_happy_path(install, caplog):
    host = install(Host({"A": 1000, "B": 1000},
                        metrics=by_threshold({0.5: {"num_trades": 10, "total_return_pct": 1.0},
                                              0.6: {"num_trades": 10, "total_return_pct": 9.0},
                                              0.7: {"num_trades": 2, "total_return_pct": 50.0}})))
    settings = no_regime()
    symbols = ["A", "B"]
    with caplog.at_level(logging.INFO, logger="vantrex.optimize"):
        result = optimize.run_optimization(host, symbols, settings, grid=GRID3, lead=50)
    assert type(result) is optimize.OptimizationResult
    assert host.calls("get_klines") == [("get_klines", "A", "1h", 1000), ("get_klines", "B", "1h", 1000)]
    assert host.calls("warmup") == []
    backtests = host.calls("backtest")
    assert len(backtests) == 4
    for (_, syms, s, kwargs), threshold in zip(backtests, [0.5, 0.6, 0.7, 0.6]):
        assert syms == ["A", "B"] and s.strategy.score_threshold == threshold
        assert set(kwargs) == {"klines_data", "quiet"} and kwargs["quiet"] is True
    is_data = backtests[0][3]["klines_data"]
    assert all(b[3]["klines_data"] is is_data for b in backtests[:3])  # the same slices for every combination
    assert [len(df) for df in is_data.values()] == [700, 700]
    assert [len(df) for df in backtests[3][3]["klines_data"].values()] == [350, 350]
    assert result.best_params == {"score_threshold": 0.6}
    assert [row["score"] for row in result.leaderboard] == [(10 / 15) * (9.0 / 100), (10 / 15) * (1.0 / 100), -INF]
    assert [list(row) for row in result.leaderboard] == [["params", "is_metrics", "score"]] * 3
    assert result.best_params is result.leaderboard[0]["params"]
    assert result.in_sample is result.leaderboard[0]["is_metrics"]
    assert result.out_sample == {"num_trades": 10, "total_return_pct": 9.0}
    assert (result.n_combos, result.n_symbols) == (3, 2)
    assert symbols == ["A", "B"] and settings == no_regime() and GRID3 == {"score_threshold": [0.5, 0.6, 0.7]}
    (record,) = caplog.records
    assert record.levelno == logging.INFO and record.name == "vantrex.optimize"
    assert record.msg == "Optimizasyon: %d combo × %d sembol (IS=%d sembol, OOS=%d sembol, lead=%d)"
    assert record.args == (3, 2, 2, 2, 50)


@pytest.mark.parametrize("grid", [None, {}])
def test_no_grid_runs_the_default_grid(install, grid):
    host = install(Host({"A": 1000}))
    result = optimize.run_optimization(host, ["A"], no_regime(), grid=grid, lead=5)
    assert result.n_combos == 27 == len(result.leaderboard)
    assert [b[2].strategy.score_threshold for b in host.calls("backtest")][:4] == [0.5, 0.5, 0.5, 0.5]
    assert result.best_params == optimize.grid_combos(optimize.DEFAULT_GRID)[0]  # all equal: grid order


def frames_of(host, n):
    return {s: f for s, f in host.frames.items() if f is not None and len(f) == n}


@pytest.mark.parametrize("case, lengths, kwargs, error, message, calls", [
    ("empty grid", {"A": 1000}, {"grid": {"score_threshold": []}},
     ValueError, "Boş parametre ızgarası.", []),
    ("nothing fetched", {"A": None, "B": 599}, {},
     RuntimeError, "Optimizasyon için yeterli veri çekilemedi.", ["get_klines", "get_klines"]),
    ("no IS slice", {"A": 1000}, {"is_frac": 0.0},
     RuntimeError, "In-sample dilimi boş; total_limit/is_frac/lead ayarlarını gözden geçirin.",
     ["get_klines"]),
    ("IS slice too short for the lead", {"A": 1000}, {"lead": 700},
     RuntimeError, "In-sample dilimi boş; total_limit/is_frac/lead ayarlarını gözden geçirin.",
     ["get_klines"]),
    ("an unknown parameter", {"A": 1000}, {"grid": {"bogus": [1]}, "lead": None},
     ValueError, "Bilinmeyen optimizasyon parametresi: ['bogus']", ["get_klines"]),
])
def test_run_errors_in_order(install, case, lengths, kwargs, error, message, calls):
    host = install(Host(lengths))
    kwargs = {"lead": 10, **kwargs}
    with pytest.raises(error) as info:
        optimize.run_optimization(host, list(lengths), no_regime(), **kwargs)
    assert str(info.value) == message
    assert [c[0] for c in host.log] == calls  # nothing backtested, nothing fetched before the grid check


def test_run_only_the_regime_symbol_survives(install):
    host = install(Host({"A": 700, "BTCUSDT": 1000}))
    with pytest.raises(RuntimeError) as info:
        optimize.run_optimization(host, ["A"], Settings(), grid=GRID3, lead=10, is_frac=0.012)
    assert str(info.value) == "In-sample işlem sembolü kalmadı (veri/slice ayarlarını gözden geçirin)."
    assert host.calls("backtest") == []


@pytest.mark.parametrize("total_limit, lengths, kept", [
    (1000, {"A": 599, "B": 600, "C": None, "D": 5000}, ["B", "D"]),
    (1001, {"A": 599, "B": 600}, ["B"]),  # int(1001 * 0.6) is 600
    (999, {"A": 599, "B": 598}, ["A"]),
    (1.9, {"A": 0, "B": 1}, ["A", "B"]),  # total_limit 1: threshold 0
])
def test_minimum_rows(install, total_limit, lengths, kept):
    host = install(Host(lengths))
    result = optimize.run_optimization(host, list(lengths), no_regime(), total_limit, is_frac=1.0, lead=-1,
                                       grid=GRID3)
    limit = int(total_limit)
    assert [c[3] for c in host.calls("get_klines")] == [limit] * len(lengths)
    assert all(type(c[3]) is int for c in host.calls("get_klines"))
    assert result.n_symbols == len(kept)
    assert list(host.calls("backtest")[0][3]["klines_data"]) == kept


def test_regime_symbol_fetched_last_and_never_traded(install, caplog):
    host = install(Host({"A": 1000, "B": 1000, "BTCUSDT": 1000}))
    with caplog.at_level(logging.INFO, logger="vantrex.optimize"):
        result = optimize.run_optimization(host, ["B", "A"], Settings(), grid=GRID3, lead=10)
    assert [c[1] for c in host.calls("get_klines")] == ["B", "A", "BTCUSDT"]
    for _, syms, _s, kwargs in host.calls("backtest"):
        assert syms == ["B", "A"]
        assert list(kwargs["klines_data"]) == ["B", "A", "BTCUSDT"]
    assert result.n_symbols == 3
    assert caplog.records[0].args == (3, 3, 2, 2, 10)


def test_regime_symbol_among_the_symbols_is_fetched_once_and_traded(install):
    host = install(Host({"BTCUSDT": 1000, "A": 1000}))
    result = optimize.run_optimization(host, ["BTCUSDT", "A"], Settings(), grid=GRID3, lead=10)
    assert [c[1] for c in host.calls("get_klines")] == ["BTCUSDT", "A"]
    assert host.calls("backtest")[0][1] == ["BTCUSDT", "A"]
    assert result.n_symbols == 2


def test_regime_filter_off_does_not_fetch_the_regime_symbol(install):
    host = install(Host({"A": 1000, "BTCUSDT": 1000}))
    optimize.run_optimization(host, ["A"], no_regime(), grid=GRID3, lead=10)
    assert [c[1] for c in host.calls("get_klines")] == ["A"]


def test_oos_backtest_runs_with_only_the_regime_symbol(install, monkeypatch):
    host = install(Host({"A": 1000, "BTCUSDT": 1000}))
    split = optimize.split_data

    def regime_only_oos(data, is_frac, lead):
        is_data, oos_data = split(data, is_frac, lead)
        return is_data, {"BTCUSDT": oos_data["BTCUSDT"]}

    monkeypatch.setattr(optimize, "split_data", regime_only_oos)
    result = optimize.run_optimization(host, ["A"], Settings(), grid=GRID3, lead=10)
    last = host.calls("backtest")[-1]
    assert last[1] == [] and list(last[3]["klines_data"]) == ["BTCUSDT"]
    assert len(host.calls("backtest")) == 4
    assert result.out_sample == {"num_trades": 10, "total_return_pct": 1.0}


def test_is_frac_one_runs_no_oos_backtest(install, caplog):
    host = install(Host({"A": 1000}))
    with caplog.at_level(logging.INFO, logger="vantrex.optimize"):
        result = optimize.run_optimization(host, ["A"], no_regime(), is_frac=1.0, grid=GRID3, lead=10)
    assert len(host.calls("backtest")) == 3
    assert result.out_sample == {} and type(result.out_sample) is dict
    assert caplog.records[0].args == (3, 1, 1, 0, 10)


def test_lead_none_is_the_smallest_warmup(install, caplog):
    warmups = {0.5: 30, 0.6: 12.7, 0.7: 20}
    host = install(Host({"A": 1000}, warmup=lambda s: warmups[s.strategy.score_threshold]))
    with caplog.at_level(logging.INFO, logger="vantrex.optimize"):
        optimize.run_optimization(host, ["A"], no_regime(), grid=GRID3)
    assert [c[1].strategy.score_threshold for c in host.calls("warmup")] == [0.5, 0.6, 0.7]
    assert [c[0] for c in host.log] == ["get_klines", "warmup", "warmup", "warmup"] + ["backtest"] * 4
    assert caplog.records[0].args[-1] == 12
    oos = host.calls("backtest")[-1][3]["klines_data"]["A"]
    assert len(oos) == 1000 - 700 + 12


def test_lead_given_skips_warmup(install):
    host = install(Host({"A": 1000}))
    optimize.run_optimization(host, ["A"], no_regime(), lead=3.9, grid=GRID3)
    assert host.calls("warmup") == []
    assert len(host.calls("backtest")[-1][3]["klines_data"]["A"]) == 303


def test_all_rejected_and_ties_keep_grid_order(install):
    host = install(Host({"A": 1000}, metrics=lambda s: {"num_trades": 1}))
    result = optimize.run_optimization(host, ["A"], no_regime(), lead=1)
    assert result.best_params == {"score_threshold": 0.5, "stop_loss_atr_mult": 1.5, "take_profit_atr_mult": 2.0}
    assert [r["params"] for r in result.leaderboard] == optimize.grid_combos(optimize.DEFAULT_GRID)
    assert all(r["score"] == -INF for r in result.leaderboard)

    scores = {0.5: 1.0, 0.6: 3.0, 0.7: 3.0}
    host = install(Host({"A": 1000}, metrics=lambda s: {"num_trades": 5, "total_return_pct": 1.0,
                                                         "sharpe": scores[s.strategy.score_threshold] * 2}))
    result = optimize.run_optimization(host, ["A"], no_regime(), lead=1, grid=GRID3)
    assert [r["params"]["score_threshold"] for r in result.leaderboard] == [0.6, 0.7, 0.5]


@pytest.mark.parametrize("scores, order", [
    ([1.0, NAN, 2.0, NAN, 0.5], [0, 1, 2, 3, 4]),  # a NaN compares false both ways and stops the ordering
    ([NAN, 1.0, 2.0], [0, 2, 1]),
    ([2.0, NAN, 1.0, 3.0], [1, 3, 0, 2]),
    ([-INF, NAN, 1.0], [0, 1, 2]),
])
def test_nan_scores_in_the_sort(install, monkeypatch, scores, order):
    grid = {"score_threshold": list(range(len(scores)))}
    host = install(Host({"A": 1000}, metrics=lambda s: {"i": s.strategy.score_threshold}))
    monkeypatch.setattr(optimize, "objective", lambda m, t: scores[m["i"]])
    result = optimize.run_optimization(host, ["A"], no_regime(), lead=1, grid=grid)
    got = [r["params"]["score_threshold"] for r in result.leaderboard]
    # The order is the one list.sort gives with NaN keys, which changed in 3.13.
    python = sorted(range(len(scores)), key=scores.__getitem__, reverse=True)
    assert got == python
    if sys.version_info < (3, 13):
        assert got == order


@pytest.mark.parametrize("metrics, error", [
    (None, None),
    ([], "Expected dict, got list"),
    (type("Metrics", (dict,), {})(), "Expected dict, got Metrics"),
    ("x", "Expected dict, got str"),
])
def test_oos_metrics_type(install, metrics, error):
    host = Host({"A": 1000})
    calls = []

    def backtest_(*args, **kwargs):
        calls.append(args)
        is_run = len(calls) <= 3
        return types.SimpleNamespace(metrics={"num_trades": 9, "total_return_pct": 1.0} if is_run else metrics)

    install(host)
    optimize.run_backtest = backtest_
    if error is None:
        assert optimize.run_optimization(host, ["A"], no_regime(), lead=1, grid=GRID3).out_sample is metrics
    else:
        with pytest.raises(TypeError) as info:
            optimize.run_optimization(host, ["A"], no_regime(), lead=1, grid=GRID3)
        assert str(info.value) == error


def test_metrics_attribute_read_twice_per_combination(install):
    reads = []

    class Res:
        @property
        def metrics(self):
            reads.append(1)
            return {"num_trades": 9, "total_return_pct": 1.0}

    host = Host({"A": 1000})
    install(host)
    optimize.run_backtest = lambda *a, **k: Res()
    optimize.run_optimization(host, ["A"], no_regime(), lead=1, grid=GRID3)
    assert len(reads) == 3 * 2 + 1


# ---- run_optimization: replaced attributes, failures, arguments ----------------------------


def test_replaced_module_attributes_take_effect(install, monkeypatch):
    host = install(Host({"A": 1000}))
    log = []
    original = {n: getattr(optimize, n) for n in ("grid_combos", "apply_params", "split_data", "objective")}

    def spy(name):
        def wrapper(*args):
            log.append(name)
            return original[name](*args)
        return wrapper

    for name in original:
        monkeypatch.setattr(optimize, name, spy(name))
    monkeypatch.setattr(optimize, "DEFAULT_GRID", {"score_threshold": [0.55]})
    logged = []
    monkeypatch.setattr(optimize, "logger", types.SimpleNamespace(info=lambda *a: logged.append(a)))
    monkeypatch.setattr(optimize, "OptimizationResult", lambda **kw: ("result", sorted(kw)))
    out = optimize.run_optimization(host, ["A"], no_regime())
    assert out == ("result", sorted(FIELDS))
    assert log == ["grid_combos", "apply_params", "split_data", "apply_params", "objective", "apply_params"]
    assert logged == [("Optimizasyon: %d combo × %d sembol (IS=%d sembol, OOS=%d sembol, lead=%d)",
                       1, 1, 1, 1, 10)]
    assert host.calls("backtest")[0][2].strategy.score_threshold == 0.55


@pytest.mark.parametrize("value, error", [
    ((), "Expected list, got tuple"),
    ("ab", "Expected list, got str"),
    (type("L", (list,), {})([{}]), "Expected list, got L"),
])
def test_grid_combos_result_must_be_a_list(install, monkeypatch, value, error):
    host = install(Host({"A": 1000}))
    monkeypatch.setattr(optimize, "grid_combos", lambda grid: value)
    with pytest.raises(TypeError) as info:
        optimize.run_optimization(host, ["A"], no_regime(), lead=1)
    assert str(info.value) == error
    assert host.log == []


def test_grid_combos_returning_none_is_an_empty_grid(install, monkeypatch):
    host = install(Host({"A": 1000}))
    monkeypatch.setattr(optimize, "grid_combos", lambda grid: None)
    with pytest.raises(ValueError, match="^Boş parametre ızgarası.$"):
        optimize.run_optimization(host, ["A"], no_regime(), lead=1)
    assert host.log == []


class Raises:
    """A descriptor or callable that raises one given exception object."""

    def __init__(self, error):
        self.error = error

    def __call__(self, *args, **kwargs):
        raise self.error

    def __get__(self, obj, owner=None):
        raise self.error

    def __set__(self, obj, value):
        raise self.error


def failure_points():
    """Where a host object or a replaced attribute raises, by name: a function that
    installs the failure on (host, settings, monkeypatch)."""
    def attr(name, after=0):
        def put(host, settings, mp, error):
            if name == "get_klines":
                mp.setattr(host, "get_klines", Raises(error))
            elif name in ("run_backtest", "_warmup", "objective", "apply_params", "split_data", "grid_combos",
                          "OptimizationResult"):
                target = getattr(optimize, name)
                count = [0]

                def failing(*args, **kwargs):
                    count[0] += 1
                    if count[0] > after:
                        raise error
                    return target(*args, **kwargs)
                mp.setattr(optimize, name, failing)
        return put

    def logger(host, settings, mp, error):
        mp.setattr(optimize, "logger", types.SimpleNamespace(info=Raises(error)))

    def metrics(host, settings, mp, error, after=0):
        count = [0]

        class Res:
            @property
            def metrics(self):
                count[0] += 1
                if count[0] > after:
                    raise error
                return {"num_trades": 9, "total_return_pct": 1.0}
        mp.setattr(optimize, "run_backtest", lambda *a, **k: Res())

    def strategy(host, settings, mp, error):
        mp.setattr(type(settings), "strategy", Raises(error), raising=False)

    def timeframe(host, settings, mp, error):
        mp.setattr(type(settings), "timeframe", Raises(error), raising=False)

    def regime_truth(host, settings, mp, error):
        class Flag:
            def __bool__(self):
                raise error
        settings.strategy.use_regime_filter = Flag()

    def frame_len(host, settings, mp, error):
        class Frame:
            def __len__(self):
                raise error
        host.frames["A"] = Frame()

    def frame_iloc(host, settings, mp, error):
        class Frame:
            def __len__(self):
                return 1000
            iloc = Raises(error)
        host.frames["A"] = Frame()

    def symbol_eq(host, settings, mp, error):
        class Sym(str):
            def __eq__(self, other):
                raise error
            __hash__ = str.__hash__
        settings.strategy.use_regime_filter = True
        settings.strategy.regime_symbol = Sym("BTCUSDT")

    return {
        "get_klines": attr("get_klines"),
        "grid_combos": attr("grid_combos"),
        "_warmup": attr("_warmup"),
        "apply_params in the warmup": attr("apply_params"),
        "split_data": attr("split_data"),
        "logger.info": logger,
        "run_backtest, first": attr("run_backtest"),
        "run_backtest, OOS": attr("run_backtest", after=3),
        "metrics": metrics,
        "metrics, second read": lambda h, s, mp, e: metrics(h, s, mp, e, after=1),
        "metrics, OOS": lambda h, s, mp, e: metrics(h, s, mp, e, after=6),
        "objective, second": attr("objective", after=1),
        "apply_params for OOS": attr("apply_params", after=3),
        "OptimizationResult": attr("OptimizationResult"),
        "settings.strategy": strategy,
        "settings.timeframe": timeframe,
        "truth of use_regime_filter": regime_truth,
        "symbol comparison": symbol_eq,
        "len of a frame": frame_len,
        "iloc of a frame": frame_iloc,
    }


FAILURES = failure_points()


@pytest.mark.parametrize("name", FAILURES)
def test_host_exceptions_propagate_as_they_are(install, monkeypatch, name):
    @dataclasses.dataclass
    class MySettings(Settings):
        pass

    host = install(Host({"A": 1000}))
    settings = MySettings(strategy=StrategyConfig(use_regime_filter=False))
    error = LookupError(f"failure in {name}")
    FAILURES[name](host, settings, monkeypatch, error)
    lead = None if "warmup" in name else 5
    with pytest.raises(LookupError) as info:
        optimize.run_optimization(host, ["A"], settings, lead=lead, grid=GRID3)
    assert info.value is error


def test_a_deleted_attribute_is_a_name_error(install, monkeypatch):
    host = install(Host({"A": 1000}))
    monkeypatch.delattr(optimize, "objective")
    with pytest.raises(NameError, match="^name 'objective' is not defined$"):
        optimize.run_optimization(host, ["A"], no_regime(), lead=1, grid=GRID3)


def test_a_backtest_that_rebinds_objective_mid_run(install, monkeypatch):
    host = install(Host({"A": 1000}))
    inner = host.run_backtest

    def rebinding(*args, **kwargs):
        if len(host.calls("backtest")) == 1:
            optimize.objective = lambda m, t: 42.0
        return inner(*args, **kwargs)

    monkeypatch.setattr(optimize, "objective", optimize.objective)
    monkeypatch.setattr(optimize, "run_backtest", rebinding)
    result = optimize.run_optimization(host, ["A"], no_regime(), lead=1, grid=GRID3)
    assert [r["score"] for r in result.leaderboard] == [42.0, 42.0, 10 / 15 * 0.01]


def test_a_backtest_that_runs_an_optimization(install, monkeypatch):
    outer, nested = Host({"A": 1000}), Host({"B": 1000})
    results = []
    inner = outer.run_backtest

    def reentrant(*args, **kwargs):
        if not results:
            monkeypatch.setattr(optimize, "run_backtest", nested.run_backtest)
            results.append(optimize.run_optimization(nested, ["B"], no_regime(), lead=1, grid={"score_threshold": [0.5]}))
            monkeypatch.setattr(optimize, "run_backtest", reentrant)
        return inner(*args, **kwargs)

    install(outer)
    monkeypatch.setattr(optimize, "run_backtest", reentrant)
    result = optimize.run_optimization(outer, ["A"], no_regime(), lead=1, grid=GRID3)
    assert result.n_combos == 3 and results[0].n_combos == 1
    assert [c[1] for c in nested.calls("backtest")] == [["B"], ["B"]]


@pytest.mark.parametrize("kwargs, message", [
    ({"symbols": ("A",)}, "Argument 'symbols' has incorrect type (expected list, got tuple)"),
    ({"symbols": None}, "Argument 'symbols' has incorrect type (expected list, got NoneType)"),
    ({"total_limit": "1000"}, "Argument 'total_limit' has incorrect type (expected int, got str)"),
    ({"total_limit": None}, "Argument 'total_limit' has incorrect type (expected int, got NoneType)"),
    ({"is_frac": "0.7"}, "must be real number, not str"),
    ({"lead": "5"}, "Argument 'lead' has incorrect type (expected int, got str)"),
    ({"grid": [("a", [1])]}, "Argument 'grid' has incorrect type (expected dict, got list)"),
    ({"grid": type("G", (dict,), {})()}, "Argument 'grid' has incorrect type (expected dict, got G)"),
    ({"min_trades": [5]}, "Argument 'min_trades' has incorrect type (expected int, got list)"),
])
def test_run_argument_types(install, kwargs, message):
    host = install(Host({"A": 1000}))
    call = {"exchange": host, "symbols": ["A"], "settings": no_regime(), **kwargs}
    with pytest.raises(TypeError) as info:
        optimize.run_optimization(**call)
    assert str(info.value) == message
    assert host.log == []


@pytest.mark.parametrize("call, message", [
    (lambda: optimize.run_optimization(), "run_optimization() missing 3 required positional arguments: "
                                          "'exchange', 'symbols', and 'settings'"),
    (lambda: optimize.run_optimization(1, [], 2, 3, 4, 5, 6, 7, 8),
     "run_optimization() takes from 3 to 8 positional arguments but 9 were given"),
    (lambda: optimize.run_optimization(1, [], 2, limit=5), "run_optimization() got an unexpected keyword argument 'limit'"),
    (lambda: optimize.objective({}, metrics={}), "objective() got multiple values for argument 'metrics'"),
    (lambda: optimize.split_data({}, 0.5), "split_data() missing 1 required positional argument: 'lead'"),
    (lambda: optimize._fmt({}), "_fmt() missing 1 required positional argument: 'key'"),
    (lambda: optimize.print_optimization(None), "print_optimization() missing 1 required positional argument: 'settings'"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


ODD = [None, 0, -1, 10**100, 1.5, NAN, "x", b"x", [], {}, (), object(), type, print, Raises(LookupError("odd"))]


@pytest.mark.parametrize("param", ["exchange", "symbols", "settings", "total_limit", "is_frac", "lead", "grid",
                                   "min_trades"])
def test_any_object_for_any_argument_never_crashes(install, param):
    for value in ODD:
        host = install(Host({"A": 1000}))
        call = {"exchange": host, "symbols": ["A"], "settings": no_regime(), "lead": 1, "grid": GRID3, param: value}
        try:
            optimize.run_optimization(**call)
        except Exception:  # noqa: BLE001 - any clean exception is fine; a crash is not
            pass


def test_many_threads_at_once(install):
    host = install(Host({"A": 1000, "B": 1000}))
    results, errors = [], []

    def worker():
        try:
            for _ in range(5):
                results.append(optimize.run_optimization(host, ["A", "B"], no_regime(), lead=1, grid=GRID3))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    pool = [threading.Thread(target=worker) for _ in range(8)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(60)
    assert errors == [] and len(results) == 40
    assert all(r == results[0] for r in results)


# ---- the report ----------------------------------------------------------------------------


class FakeTable:
    instances: list = []

    def __init__(self, *args, **kwargs):
        assert args == ()
        self.kwargs = kwargs
        self.columns, self.rows = [], []
        FakeTable.instances.append(self)

    def add_column(self, *args, **kwargs):
        self.columns.append((args, kwargs))

    def add_row(self, *args, **kwargs):
        assert kwargs == {}
        self.rows.append(args)


class FakeConsole:
    created = 0

    def __init__(self, *args, **kwargs):
        assert args == () and kwargs == {}
        FakeConsole.created += 1
        self.printed = []

    def print(self, *args, **kwargs):
        assert len(args) == 1 and kwargs == {}
        self.printed.append(args[0])


@pytest.fixture
def fakes(monkeypatch):
    FakeTable.instances = []
    FakeConsole.created = 0
    monkeypatch.setattr(optimize, "Table", FakeTable)
    monkeypatch.setattr(optimize, "Console", FakeConsole)
    return FakeConsole()


class Untouchable:
    def __getattribute__(self, name):
        raise AssertionError(f"settings.{name} was read")


def board_row(score, params, **metrics):
    return {"params": params, "is_metrics": metrics, "score": score}


BEST = {"score_threshold": 0.6, "stop_loss_atr_mult": 2.0}
REPORT = make_result(
    best_params=BEST,
    leaderboard=[board_row(1.5, BEST, total_return_pct=12.3456, profit_factor=INF, num_trades=7, max_drawdown_pct=3.0),
                 board_row(0.5, {"score_threshold": 0.5, "stop_loss_atr_mult": 1.5, "extra": 1}, total_return_pct=-0.001),
                 board_row(-INF, {"score_threshold": 0.7, "stop_loss_atr_mult": 2.5})],
    in_sample={"total_return_pct": 12.3456, "num_trades": 7, "win_rate": 50.0, "profit_factor": INF,
               "max_drawdown_pct": 3.0, "sharpe": None},
    out_sample={"total_return_pct": 8.0, "num_trades": 3, "sharpe": 1.25},
    n_combos=27, n_symbols=12,
)

WARNING = ("[bold red]UYARI:[/] OOS getiri NEGATİF ama IS pozitif — güçlü AŞIRI-UYUM işareti. Bu "
           "parametrelere güvenmeyin; daha çok sembol/veriyle veya daha dar ızgarayla tekrar deneyin.")
NOTE = ("[yellow]NOT:[/] OOS getiri IS'in epey altında — sağlamlık zayıf olabilir; tek bir parametre "
        "setine fazla güvenmeyin.")
GOOD = ("[green]OOS getiri POZİTİF — parametreler görülmeyen veride de tutarlı görünüyor (yine de kâr "
        "garantisi DEĞİL).[/]")
NO_OOS = "[yellow]OOS dilimi oluşturulamadı (yetersiz veri).[/]"
UNUSABLE = ("[yellow]NOT:[/] Hiçbir combo min işlem sayısını geçmedi; sonuçlar güvenilmez. "
            "total_limit'i artırın veya score_threshold'u düşürün.")
CONFIG_HEAD = "\n[bold]config.yaml'a uygulamak için:[/]"


def test_report_calls(fakes):
    assert optimize.print_optimization(REPORT, Untouchable(), fakes) is None
    board, val = FakeTable.instances
    assert board.kwargs == {"title": "Grid-Search Liderlik Tablosu (In-Sample) — en iyi 3/27 combo, 12 sembol"}
    assert board.columns == [
        (("#",), {"justify": "right", "style": "cyan"}),
        (("score_threshold",), {"justify": "right"}),
        (("stop_loss_atr_mult",), {"justify": "right"}),
        (("IS getiri %",), {"justify": "right", "style": "green"}),
        (("PF",), {"justify": "right"}),
        (("İşlem",), {"justify": "right"}),
        (("MaxDD %",), {"justify": "right"}),
    ]
    assert board.rows == [
        ("1", "0.6", "2.0", "12.35", "inf", "7", "3.00"),
        ("2", "0.5", "1.5", "-0.00", "-", "0", "-"),
        ("3", "0.7", "2.5", "-", "-", "0", "-"),
    ]
    assert val.kwargs == {"title": "En İyi Parametreler — IS vs OUT-OF-SAMPLE Doğrulama"}
    assert val.columns == [(("Metrik",), {"style": "cyan"}), (("In-Sample",), {"justify": "right"}),
                           (("Out-of-Sample",), {"justify": "right", "style": "bold"})]
    assert val.rows == [
        ("Getiri %", "12.35", "8.00"), ("İşlem sayısı", "7", "3"), ("Kazanma %", "50.00", "-"),
        ("Profit factor", "inf", "-"), ("Maks. düşüş %", "3.00", "-"), ("Sharpe", "-", "1.25"),
    ]
    assert fakes.printed == [
        board, val,
        "\n[bold]En iyi parametreler:[/] {'score_threshold': 0.6, 'stop_loss_atr_mult': 2.0}",
        GOOD,  # 8 is not below 12.3456 * 0.4
        CONFIG_HEAD,
        "strategy:\n  score_threshold: 0.6\nrisk:\n  stop_loss_atr_mult: 2.0",
    ]
    assert FakeConsole.created == 1  # only the fixture's own


@pytest.mark.parametrize("top_n, shown", [(0, 0), (1, 1), (3, 3), (100, 3), (2.7, 2), (True, 1)])
def test_report_top_n(fakes, top_n, shown):
    optimize.print_optimization(REPORT, None, fakes, top_n)
    board = FakeTable.instances[0]
    assert board.kwargs["title"] == f"Grid-Search Liderlik Tablosu (In-Sample) — en iyi {shown}/27 combo, 12 sembol"
    assert [r[0] for r in board.rows] == [str(i + 1) for i in range(shown)]
    assert len(board.columns) == 7


@pytest.mark.parametrize("top_n, error", [(-1, ValueError), ("10", TypeError), (None, TypeError)])
def test_report_bad_top_n_prints_nothing(fakes, top_n, error):
    with pytest.raises(error):
        optimize.print_optimization(REPORT, None, fakes, top_n)
    assert fakes.printed == [] and FakeTable.instances == []


@pytest.mark.parametrize("is_ret, oos_ret, message", [
    (20, -1, WARNING),
    (20, 7, NOTE),
    (20, 8, GOOD),  # exactly 40 %
    (20, 0, NOTE),
    (-5, 3, GOOD),
    (-5, -1, None),
    (0, 0, None),
    (0.0, -3, None),
    (20, None, NOTE),  # an absent OOS return counts as 0.0
    (None, 5, GOOD),  # an absent IS return counts as 0.0
    (10, NAN, None),
    (NAN, 5, GOOD),
    (-INF, -1, UNUSABLE),
])
def test_verdicts(fakes, is_ret, oos_ret, message):
    in_sample = {} if is_ret is None else {"total_return_pct": is_ret}
    out_sample = {"num_trades": 1} if oos_ret is None else {"total_return_pct": oos_ret}
    result = dataclasses.replace(REPORT, in_sample=in_sample, out_sample=out_sample)
    optimize.print_optimization(result, None, fakes)
    between = fakes.printed[3:-2]
    assert between == ([] if message is None else [message])


def test_missing_oos_and_unusable_results(fakes):
    board = [board_row(-INF, BEST), board_row(-INF, BEST)]
    result = dataclasses.replace(REPORT, out_sample={}, leaderboard=board)
    optimize.print_optimization(result, None, fakes)
    val = FakeTable.instances[1]
    assert [row[2] for row in val.rows] == ["-"] * 6
    assert fakes.printed[3:] == [NO_OOS, UNUSABLE, CONFIG_HEAD, optimize.config_snippet(BEST)]


def test_usability_warning_after_a_verdict(fakes):
    board = [board_row(-INF, BEST)]
    result = dataclasses.replace(REPORT, leaderboard=board,
                                 in_sample={"total_return_pct": 20}, out_sample={"total_return_pct": -2})
    optimize.print_optimization(result, None, fakes)
    assert fakes.printed[3:5] == [WARNING, UNUSABLE]


def test_a_parameter_of_neither_part_gets_a_column_but_no_config_line(fakes):
    params = {"score_threshold": 0.6, "mystery": "x"}
    result = dataclasses.replace(REPORT, best_params=params, leaderboard=[board_row(1.0, params)])
    optimize.print_optimization(result, None, fakes)
    board = FakeTable.instances[0]
    assert [c[0][0] for c in board.columns][1:3] == ["score_threshold", "mystery"]
    assert board.rows[0][1:3] == ("0.6", "x")
    assert fakes.printed[-1] == "strategy:\n  score_threshold: 0.6"


def test_empty_best_params_prints_an_empty_config(fakes):
    result = dataclasses.replace(REPORT, best_params={})
    optimize.print_optimization(result, None, fakes)
    assert len(FakeTable.instances[0].columns) == 5
    assert fakes.printed[-2:] == [CONFIG_HEAD, ""]


@pytest.mark.parametrize("console", [None, 0, "", []])
def test_a_false_console_makes_a_new_console(fakes, monkeypatch, console):
    made = []

    class Made(FakeConsole):
        def __init__(self):
            super().__init__()
            made.append(self)

    monkeypatch.setattr(optimize, "Console", Made)
    optimize.print_optimization(REPORT, None, console)
    (made_console,) = made
    assert len(made_console.printed) == 6


def test_replaced_fmt_and_config_snippet_take_effect(fakes, monkeypatch):
    monkeypatch.setattr(optimize, "_fmt", lambda m, k: f"<{k}>")
    monkeypatch.setattr(optimize, "config_snippet", lambda p: ("snippet", p))
    optimize.print_optimization(REPORT, None, fakes)
    assert FakeTable.instances[0].rows[0] == ("1", "0.6", "2.0", "<total_return_pct>", "<profit_factor>", "7",
                                              "<max_drawdown_pct>")
    assert FakeTable.instances[1].rows[0] == ("Getiri %", "<total_return_pct>", "<total_return_pct>")
    assert fakes.printed[-1] == ("snippet", BEST)


@pytest.mark.parametrize("change, error, printed", [
    ({"out_sample": None}, TypeError, 1),  # only the leaderboard was printed
    ({"in_sample": None}, TypeError, 1),
    ({"leaderboard": [{"params": BEST}]}, KeyError, 0),
    ({"leaderboard": [{"is_metrics": {}}]}, KeyError, 0),
    ({"leaderboard": [board_row(1.0, {"score_threshold": 0.6})]}, KeyError, 0),
    ({"leaderboard": [board_row(1.0, BEST) | {"is_metrics": None}]}, TypeError, 0),
    ({"leaderboard": []}, IndexError, 4),  # the usability check reads the first row
    ({"best_params": None}, AttributeError, 0),
])
def test_report_failures(fakes, change, error, printed):
    with pytest.raises(error):
        optimize.print_optimization(dataclasses.replace(REPORT, **change), None, fakes)
    assert len(fakes.printed) == printed


@pytest.mark.parametrize("row, missing", [({}, "params"), ({"params": BEST}, "is_metrics")])
def test_report_reads_a_rows_cells_in_column_order(fakes, row, missing):
    # The parameters' columns come before the metrics', so a row holding
    # neither key lacks "params" first.
    with pytest.raises(KeyError) as info:
        optimize.print_optimization(dataclasses.replace(REPORT, leaderboard=[row]), None, fakes)
    assert info.value.args == (missing,)


def test_report_host_exceptions_propagate(fakes, monkeypatch):
    error = LookupError("console gone")

    class Broken(FakeConsole):
        def print(self, *args):
            if len(self.printed) == 2:
                raise error
            super().print(*args)

    console = Broken()
    with pytest.raises(LookupError) as info:
        optimize.print_optimization(REPORT, None, console)
    assert info.value is error and len(console.printed) == 2
    monkeypatch.setattr(FakeTable, "add_row", Raises(error))
    with pytest.raises(LookupError) as info:
        optimize.print_optimization(REPORT, None, fakes)
    assert info.value is error and fakes.printed == []


def test_report_on_a_real_console():
    console = Console(record=True, width=200, color_system=None, file=io.StringIO())
    optimize.print_optimization(REPORT, Settings(), console)
    text = console.export_text()
    assert "Grid-Search Liderlik Tablosu (In-Sample) — en iyi 3/27 combo, 12 sembol" in text
    assert "En İyi Parametreler — IS vs OUT-OF-SAMPLE" in text  # the title wraps at the table's width
    assert "En iyi parametreler: {'score_threshold': 0.6, 'stop_loss_atr_mult': 2.0}" in text
    assert "OOS getiri POZİTİF" in text and "[green]" not in text
    assert text.endswith("config.yaml'a uygulamak için:\nstrategy:\n  score_threshold: 0.6\nrisk:\n"
                         "  stop_loss_atr_mult: 2.0\n")
    for cell in ("12.35", "inf", "-0.00", "MaxDD %", "İşlem", "Sharpe", "1.25"):
        assert cell in text


# ---- _fmt and config_snippet ----------------------------------------------------------------


class F(float):
    pass


@pytest.mark.parametrize("metrics, expected", [
    ({}, "-"),
    ({"k": None}, "-"),
    ({"k": INF}, "inf"),
    ({"k": 12.3456}, "12.35"),
    ({"k": -0.001}, "-0.00"),
    ({"k": -INF}, "-inf"),
    ({"k": NAN}, "nan"),
    ({"k": F(2.5)}, "2.50"),
    ({"k": 7}, "7"),
    ({"k": True}, "True"),
    ({"k": "text"}, "text"),
    ({"k": decimal.Decimal("1.234")}, "1.234"),
    ({"k": decimal.Decimal("Infinity")}, "inf"),  # equal to infinity
    ({"k": np.float64(1.005)}, "1.00"),  # a float subclass
    ({"k": np.int64(3)}, "3"),
    ({"k": [1]}, "[1]"),
])
def test_fmt(metrics, expected):
    assert optimize._fmt(metrics, "k") == expected
    assert optimize._fmt(metrics=metrics, key="k") == expected


@pytest.mark.parametrize("metrics, key", [(None, "k"), ([], "k"), (type("D", (dict,), {})(), "k"), ({}, 1),
                                          ({}, type("S", (str,), {})("k"))])
def test_fmt_argument_types(metrics, key):
    with pytest.raises(TypeError, match=r"^Argument '(metrics|key)' has incorrect type"):
        optimize._fmt(metrics, key)


@pytest.mark.parametrize("params, expected", [
    ({}, ""),
    ({"mystery": 1}, ""),
    ({"score_threshold": 0.6, "stop_loss_atr_mult": 2.0}, "strategy:\n  score_threshold: 0.6\nrisk:\n  stop_loss_atr_mult: 2.0"),
    ({"take_profit_atr_mult": 3, "regime_symbol": "ETHUSDT", "use_regime_filter": True, "x": 0},
     "strategy:\n  regime_symbol: ETHUSDT\n  use_regime_filter: True\nrisk:\n  take_profit_atr_mult: 3"),
    ({"stop_loss_atr_mult": 1.5}, "risk:\n  stop_loss_atr_mult: 1.5"),
])
def test_config_snippet(params, expected):
    assert optimize.config_snippet(params) == expected


def test_config_snippet_key_in_both_sets(monkeypatch):
    monkeypatch.setattr(optimize, "_STRATEGY_FIELDS", {"a", "b"})
    monkeypatch.setattr(optimize, "_RISK_FIELDS", ["b"])
    assert optimize.config_snippet({"b": 2.0, "a": 0.6}) == "strategy:\n  b: 2.0\n  a: 0.6\nrisk:\n  b: 2.0"


@pytest.mark.parametrize("params", [None, [], type("D", (dict,), {})()])
def test_config_snippet_argument_types(params):
    with pytest.raises(TypeError, match="^Argument 'params' has incorrect type"):
        optimize.config_snippet(params)


# ---- callbacks that rebind attributes, in a child interpreter --------------------------------

REENTRANT = {
    "a backtest deletes run_backtest and objective while it runs": ("""
        def bt(exchange, symbols, settings, **kw):
            for name in ("run_backtest", "objective", "apply_params"):
                vars(optimize).pop(name, None)
            return types.SimpleNamespace(metrics={"num_trades": 9, "total_return_pct": 1.0})
        optimize.run_backtest = bt
        try:
            optimize.run_optimization(EX, ["A"], SETTINGS, lead=1, grid={"score_threshold": [0.5, 0.6]})
        except NameError as exc:
            print(exc)
    """, "name 'objective' is not defined"),
    "get_klines rebinds run_backtest and split_data": ("""
        class Ex:
            def get_klines(self, *a):
                optimize.split_data = lambda d, f, l: ({"A": d["A"]}, {})
                optimize.run_backtest = lambda *a, **k: types.SimpleNamespace(metrics={})
                return pd.DataFrame({"c": range(1000)})
        r = optimize.run_optimization(Ex(), ["A"], SETTINGS, lead=1, grid={"score_threshold": [0.5]})
        print(r.out_sample, r.leaderboard[0]["score"])
    """, "{} -inf"),
    "a metric's __eq__ rebinds _fmt during the report": ("""
        class Odd:
            def __eq__(self, other):
                optimize._fmt = lambda m, k: "x"
                return False
            def __str__(self):
                return "odd"
        res = optimize.OptimizationResult({"a": 1}, {"total_return_pct": Odd()}, {}, [
            {"params": {"a": 1}, "is_metrics": {}, "score": 1.0}], 1, 1)
        c = Console(record=True, width=100, file=io.StringIO())
        optimize.Table = rich.table.Table
        optimize.print_optimization(res, None, c)
        print("ok")
    """, "ok"),
    "replace rebinds replace and the field sets": ("""
        original = optimize.replace
        def rebinding(obj, **kw):
            optimize.replace = original
            optimize._RISK_FIELDS = set()
            return original(obj, **kw)
        optimize.replace = rebinding
        s = optimize.apply_params(SETTINGS, {"score_threshold": 0.7, "stop_loss_atr_mult": 1.0})
        print(s.strategy.score_threshold, s.risk.stop_loss_atr_mult)
    """, "0.7 1.0"),
    "a field set member's __eq__ empties the params being overlaid": ("""
        class Odd:
            def __init__(self, params):
                self.params = params
            def __hash__(self):
                return hash("score_threshold")
            def __eq__(self, other):
                self.params.clear()
                return False
        params = {"score_threshold": 0.7, "stop_loss_atr_mult": 1.0, "take_profit_atr_mult": 2.0}
        optimize._STRATEGY_FIELDS = {Odd(params)} | optimize._STRATEGY_FIELDS
        try:
            optimize.apply_params(SETTINGS, params)
        except Exception:  # which error, if any, depends on the order of the set's probes
            pass
        print("done")
    """, "done"),
}

PRELUDE = """
import io
import types
import pandas as pd
import rich.table
from rich.console import Console
from vantrex import optimize
from vantrex.config import Settings, StrategyConfig
SETTINGS = Settings(strategy=StrategyConfig(use_regime_filter=False))
class _Ex:
    def get_klines(self, *a):
        return pd.DataFrame({"c": range(1000)})
EX = _Ex()
"""


@pytest.mark.parametrize("code, expected", list(REENTRANT.values()), ids=list(REENTRANT))
def test_callback_rebinding_module_attributes(tmp_path, code, expected):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120, cwd=tmp_path, check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == expected


# ---- leaks -----------------------------------------------------------------------------------

LEAK_FRAMES = {"A": FakeFrame(100), "B": FakeFrame(10)}


def _leak_run(grid=GRID3, lead=1, symbols=("A",)):
    host = Host({})
    host.frames = {"A": FakeFrame(1000)}
    saved = optimize.run_backtest
    optimize.run_backtest = host.run_backtest
    try:
        return optimize.run_optimization(host, list(symbols), no_regime(), lead=lead, grid=grid)
    finally:
        optimize.run_backtest = saved


LEAK_CASES = {  # name: (call, expected exception, number of calls)
    "objective": (lambda: optimize.objective({"num_trades": 9, "total_return_pct": 2.0, "sharpe": 1.0}), None, 20_000),
    "objective rejected": (lambda: optimize.objective({}), None, 20_000),
    "objective bad value": (lambda: optimize.objective({"num_trades": 9, "total_return_pct": "x"}), ValueError, 20_000),
    "objective bad argument": (lambda: optimize.objective([]), TypeError, 20_000),
    "grid_combos": (lambda: optimize.grid_combos({"a": [1, 2], "b": [3, 4]}), None, 20_000),
    "grid_combos not iterable": (lambda: optimize.grid_combos({"a": 1}), TypeError, 20_000),
    "apply_params": (lambda: optimize.apply_params(Settings(), {"score_threshold": 0.7}), None, 20_000),
    "apply_params unknown": (lambda: optimize.apply_params(Settings(), {"b": 1, "a": 2}), ValueError, 20_000),
    "split_data": (lambda: optimize.split_data(LEAK_FRAMES, 0.5, 3), None, 20_000),
    "split_data nan": (lambda: optimize.split_data(LEAK_FRAMES, NAN, 3), ValueError, 20_000),
    "_fmt": (lambda: optimize._fmt({"k": 1.5}, "k"), None, 20_000),
    "_fmt bad key": (lambda: optimize._fmt({}, 1), TypeError, 20_000),
    "config_snippet": (lambda: optimize.config_snippet({"score_threshold": 1, "stop_loss_atr_mult": 2}), None, 20_000),
    "run_optimization": (_leak_run, None, 2_000),
    "run_optimization empty grid": (lambda: _leak_run(grid={"a": []}), ValueError, 2_000),
    "run_optimization no IS symbol": (lambda: _leak_run(lead=2000), RuntimeError, 2_000),
    "run_optimization bad argument": (lambda: optimize.run_optimization(None, (), None), TypeError, 2_000),
}


@pytest.mark.parametrize("call, expect, n", LEAK_CASES.values(), ids=LEAK_CASES)
def test_no_leaks(assert_no_leak, call, expect, n):
    assert_no_leak(call, n=n, expect=expect)


def test_no_leak_printing_a_report(assert_no_leak, fakes):
    def report():
        FakeTable.instances.clear()
        fakes.printed.clear()
        optimize.print_optimization(REPORT, None, fakes)

    assert_no_leak(report, n=5_000)


# ---- the real host ---------------------------------------------------------------------------


def test_end_to_end_on_the_sample_market(fresh_cache, caplog):
    exchange = Exchange("sample")
    settings = Settings()
    with caplog.at_level(logging.INFO, logger="vantrex.optimize"):
        result = optimize.run_optimization(exchange, ["ETHUSDT", "SOLUSDT", "ADAUSDT"], settings, total_limit=800)
    assert result.n_combos == 27 and len(result.leaderboard) == 27
    assert result.n_symbols == 4  # with the regime symbol
    assert result.best_params in optimize.grid_combos(optimize.DEFAULT_GRID)
    scores = [r["score"] for r in result.leaderboard]
    assert scores == sorted(scores, reverse=True)
    assert set(result.in_sample) >= {"num_trades", "total_return_pct", "sharpe", "max_drawdown_pct"}
    assert type(result.out_sample) is dict and result.out_sample
    assert caplog.records[0].args == (27, 4, 3, 3, backtest._warmup(settings))
    assert settings == Settings()

    console = Console(record=True, width=160, color_system=None, file=io.StringIO())
    optimize.print_optimization(result, settings, console)
    text = console.export_text()
    assert "Grid-Search Liderlik Tablosu (In-Sample) — en iyi 10/27 combo, 4 sembol" in text
    assert any(v in text for v in ("UYARI:", "NOT:", "OOS getiri POZİTİF", "OOS dilimi oluşturulamadı"))
    snippet = optimize.config_snippet(result.best_params)
    assert snippet.startswith("strategy:\n  score_threshold: ") and "risk:\n  stop_loss_atr_mult: " in snippet
    assert text.rstrip("\n").endswith(snippet)
