"""Bad input for every public callable of the six modules: each parameter
gets the value a well-behaved caller passes or a hostile one (catalogued in
hostile.py, or shaped like the expected argument with hostile contents:
a metrics dict of odd values, a frame of an odd dtype, a stored secret with
a damaged body ...), by position or by keyword, sometimes with an extra or
an unknown argument.  Environment variables and the host objects a call
reaches (scanners, backtest, clock) are drawn the same way.

Every call must end in a normal return of the declared type or in an
exception of the Exception family that is not SystemError (which the glue
raises only for its own faults), leave no module attribute rebound and the
cache's lock free.
"""

from __future__ import annotations

import contextlib
import dataclasses
import io
import logging
import math
import os
import types
import warnings
from dataclasses import dataclass, field
from typing import Callable

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from rich.console import Console

from vantrex import analysis, optimize, relaylang, screener, sealvault, threadtag, tickstash
from vantrex.config import Settings, StrategyConfig, UniverseConfig

from . import scaled
from .hostile import FRAMES, TEXTS, Boom, Frame, frames, hashables, pick, values

MODULES = [threadtag, tickstash, relaylang, sealvault, screener, optimize]
MUTABLE_STATE = {(sealvault, "_warned")}  # the one attribute a call may rebind


@dataclass(repr=False)
class Target:
    name: str
    fn: Callable
    params: dict[str, st.SearchStrategy]
    returns: type | tuple | None = None
    env: dict[str, st.SearchStrategy] = field(default_factory=dict)
    # drawn host state: a strategy of callables that install it and return
    # the function that takes it away again
    host: st.SearchStrategy | None = None
    examples: int = 150

    def __repr__(self):
        return self.name


def either(baseline: st.SearchStrategy, *shaped: st.SearchStrategy) -> st.SearchStrategy:
    """Inside an argument: the well-behaved value, a shaped hostile one, or any hostile value."""
    return st.one_of(baseline, *shaped, values())


@dataclass
class Arg:
    """An argument: the well-behaved values and the hostile ones of the right
    shape (a dict of odd values, a frame of an odd dtype ...).  A call gives
    one argument at most any hostile value, so that the others let it reach
    the code behind the argument checks."""

    good: st.SearchStrategy
    shaped: tuple[st.SearchStrategy, ...]


def arg(good: st.SearchStrategy, *shaped: st.SearchStrategy) -> Arg:
    return Arg(good, shaped)


# ---- threadtag ---------------------------------------------------------------------


class Slotted:
    __slots__ = ()


class RefusesBot:
    def __setattr__(self, name, value):
        raise Boom(f"no {name}")


def _record():
    return logging.LogRecord("n", logging.INFO, "p", 1, "m", None, None)


def _local_bot(value):
    def install():
        if value is _UNSET:
            return lambda: None
        threadtag._local.bot = value
        return lambda: vars(threadtag._local).pop("bot", None)
    return install


_UNSET = object()
LOCAL_BOT = st.one_of(st.just(_UNSET), st.sampled_from(["b", "-", ""]), values()).map(_local_bot)

THREADTAG = [
    Target("threadtag.set_bot", threadtag.set_bot, {"bot_id": arg(st.sampled_from(["bot-1", "", None]), TEXTS)},
           type(None)),
    # None written on _local by other code is passed on, like a str.
    Target("threadtag.get_bot", threadtag.get_bot, {}, (str, type(None)), host=LOCAL_BOT),
    Target("threadtag.BotIdFilter", threadtag.BotIdFilter, {"name": arg(st.just(""), TEXTS)},
           threadtag.BotIdFilter),
    Target("threadtag.BotIdFilter.filter", threadtag.BotIdFilter.filter,
           {"self": arg(st.builds(threadtag.BotIdFilter)),
            "record": arg(st.builds(_record), st.builds(Slotted), st.builds(RefusesBot),
                             st.builds(types.SimpleNamespace))},
           bool, host=LOCAL_BOT),
]

# ---- tickstash ---------------------------------------------------------------------


def _fetch_of(value):
    return lambda: value


def _raising_fetch():
    raise Boom("fetch")


def _reentrant_fetch():
    return tickstash.get_or_call(("inner",), 5, lambda: 1)


def _clearing_fetch():
    tickstash.clear()
    return 2


FETCHES = st.one_of(st.sampled_from([_raising_fetch, _reentrant_fetch, _clearing_fetch, tickstash.stats]),
                    values().map(_fetch_of))
SWITCH = st.one_of(st.none(), st.sampled_from(["0", "1", "", " 0", "00", "false", "\udcff"]))

TICKSTASH = [
    Target("tickstash._enabled", tickstash._enabled, {}, bool, env={"TOLVARA_TICKSTASH": SWITCH}),
    Target("tickstash.clear", tickstash.clear, {}, type(None)),
    Target("tickstash.stats", tickstash.stats, {}, dict, env={"TOLVARA_TICKSTASH": SWITCH}),
    Target("tickstash.get_or_call", tickstash.get_or_call,
           {"key": arg(st.sampled_from([("k", 1), "k"]), hashables()),
            "ttl": arg(st.sampled_from([60, 0.5, 0, -1]), st.floats(allow_nan=True)),
            "fn": arg(st.just(_fetch_of(1)), FETCHES)},
           None, env={"TOLVARA_TICKSTASH": SWITCH}),
]

# ---- relaylang ---------------------------------------------------------------------

TEMPLATES = list(relaylang.NOTIFY_PATTERNS)


@st.composite
def notifications(draw):
    template = draw(st.sampled_from(TEMPLATES))
    parts = template.split("%s")
    fills = [draw(TEXTS) for _ in parts[1:]]
    body = parts[0] + "".join(f + p for f, p in zip(fills, parts[1:]))
    prefix = draw(st.sampled_from(["", "[paper\u00b7b1] ", "[", "[x]\n\t", "]"]))
    return prefix + body + draw(st.sampled_from(["", "\n", "\n\n", "%s"]))


LANGS = st.sampled_from(["en", "de", "es", "pt", "ar", "tr", "", "EN", " en", "xx", None])

# What os.environ can hold: no NUL, no surrogate it cannot encode.
ENV_TEXT = st.text(alphabet=st.characters(blacklist_characters="\x00", blacklist_categories=("Cs",)), max_size=12)

RELAYLANG = [
    Target("relaylang._lang", relaylang._lang, {}, str,
           env={"TOLVARA_NOTIFY_LANG": st.one_of(st.none(), LANGS.filter(bool), st.just("\udcff"), ENV_TEXT)}),
    Target("relaylang.translate", relaylang.translate, {"text": arg(notifications(), TEXTS), "lang": arg(LANGS, TEXTS)},
           str, env={"TOLVARA_NOTIFY_LANG": st.one_of(st.none(), LANGS.filter(bool))}),
]

# ---- sealvault ---------------------------------------------------------------------


PASSPHRASE = st.one_of(st.none(), st.sampled_from(["pass", "", "\udcff", " p "]), ENV_TEXT)
ALLOW = st.one_of(st.none(), st.sampled_from(["1", "true", " YES ", "on", "0", "", "\udcff"]), ENV_TEXT)
# Bounded work factors: a drawn one never makes a derivation slow.
ITERS = st.one_of(st.none(), st.sampled_from(["", "1", "0", "-5", " 2 ", "1_0", "abc", "1e3", "\u0663", "\udcff",
                                              "9" * 30]))
SEAL_ENV = {"TOLVARA_SECRET_KEY": PASSPHRASE, "TOLVARA_ALLOW_PLAINTEXT_SECRETS": ALLOW,
            "TOLVARA_SECRET_KDF_ITERS": ITERS}


@st.composite
def stored_secrets(draw):
    prefix = draw(st.sampled_from(["enc:v2:", "enc:v1:", "raw:v1:", "enc:v3:", "", "ENC:v2:"]))
    salt = draw(st.sampled_from(["", "00" * 16, "0", "zz", "\u0661\u0662", ":"]))
    token = draw(st.one_of(st.sampled_from(["", ":", "gAAAAAB", "gAAAAAB" + "A" * 80, "\u00e9"]), TEXTS))
    return prefix + (salt + ":" + token if prefix == "enc:v2:" else token)


SEALVAULT = [
    *(Target(f"sealvault.{name}", getattr(sealvault, name), {}, returns, env=SEAL_ENV)
      for name, returns in [("_plaintext_allowed", bool), ("_master", (str, type(None))), ("_have_fernet", bool),
                            ("_kdf_iters", int), ("_fernet_v1", None), ("available", bool)]),
    Target("sealvault._fernet_v2", sealvault._fernet_v2, {"salt": arg(st.binary(max_size=20))}, None, env=SEAL_ENV),
    Target("sealvault.encrypt", sealvault.encrypt, {"plain": arg(st.sampled_from(["secret", ""]), TEXTS)}, str,
           env=SEAL_ENV),
    Target("sealvault.decrypt", sealvault.decrypt, {"stored": arg(st.sampled_from([None, ""]), stored_secrets(), TEXTS)},
           str, env=SEAL_ENV),
]

# ---- screener ----------------------------------------------------------------------

SYMBOLS = [f"S{i}USDT" for i in range(6)]


class FakeExchange:
    """The exchange calls the screener and the optimizer make, answering drawn values."""

    def __init__(self, symbols, stats, klines=None):
        self.symbols, self.stats, self.klines = symbols, stats, klines

    def get_usdt_symbols(self):
        return self.symbols

    def get_24h_stats(self):
        return self.stats

    def get_klines(self, symbol, timeframe, limit):
        return self.klines


ALLOWED = arg(st.just(set(SYMBOLS)), st.sets(st.one_of(st.sampled_from(SYMBOLS), hashables()), max_size=6))
SYMBOL_LISTS = st.lists(st.one_of(st.sampled_from(SYMBOLS), values()), max_size=6)


def _universe(min_vol, top_n):
    return Settings(universe=UniverseConfig(min_24h_quote_volume=min_vol, max_symbols=top_n))


UNIVERSE_SETTINGS = arg(st.builds(Settings),
                           st.builds(_universe, either(st.just(1e6)), either(st.just(3))))
EXCHANGES = arg(st.builds(FakeExchange, st.just(SYMBOLS), pick(FRAMES[4:6])),
               st.builds(FakeExchange, either(st.just(SYMBOLS), SYMBOL_LISTS), frames()))


def _strategy(strategy_type, field_name, value):
    values_ = {"strategy_type": strategy_type}
    if field_name:
        values_[field_name] = value
    return Settings(strategy=dataclasses.replace(StrategyConfig(), **values_))


PH_FIELDS = [None] + [f.name for f in dataclasses.fields(StrategyConfig) if f.name.startswith("ph_")]
CYCLE_SETTINGS = arg(
    st.builds(_strategy, st.sampled_from(["pump_hunter", "momentum", "PUMP_HUNTER"]), st.sampled_from(PH_FIELDS), values()),
    st.builds(_strategy, values(), st.just(None), st.none()))

ROW_KEYS = ["symbol", "score", "net_pressure", "suspicious_wash", "window_price_change_pct", "price_change_24h_pct"]
ROWS = st.lists(st.one_of(
    st.fixed_dictionaries({"symbol": st.sampled_from(SYMBOLS), "score": st.floats(0, 1), "net_pressure": st.just("BUY"),
                           "window_price_change_pct": st.just(1.0)}),
    st.dictionaries(st.sampled_from(ROW_KEYS), values(), max_size=6), values()), max_size=5)
SCAN_RESULTS = st.one_of(st.fixed_dictionaries({"results": ROWS, "scanned": values()}), st.dictionaries(
    st.sampled_from(["results", "scanned"]), values()), values())


def _scanners(early, wake, buys):
    def install():
        saved = analysis.run_generic_analysis, analysis.large_order_scan
        analysis.run_generic_analysis = lambda exchange, kind, **kw: early if kind == "early-pump" else wake
        analysis.large_order_scan = lambda exchange, **kw: buys

        def restore():
            analysis.run_generic_analysis, analysis.large_order_scan = saved
        return restore
    return install


SCREENER = [
    Target("screener.rank_by_volume", screener.rank_by_volume,
           {"stats_df": arg(pick(FRAMES[4:6]), frames()), "allowed": ALLOWED,
            "min_vol": arg(st.sampled_from([1e6, 0, -1, math.nan]), st.floats(allow_nan=True)),
            "top_n": arg(st.sampled_from([3, 0, 10 ** 30]), st.integers(-5, 10 ** 20), st.floats(allow_nan=True))},
           list, examples=100),
    Target("screener.screen_universe", screener.screen_universe, {"exchange": EXCHANGES, "settings": UNIVERSE_SETTINGS},
           list, examples=100),
    Target("screener.get_symbols_for_cycle", screener.get_symbols_for_cycle,
           {"exchange": arg(st.builds(FakeExchange, st.just(SYMBOLS), pick(FRAMES[4:6]))),
            "settings": CYCLE_SETTINGS},
           tuple, host=st.builds(_scanners, SCAN_RESULTS, SCAN_RESULTS, SCAN_RESULTS), examples=100),
]

# ---- optimize ----------------------------------------------------------------------

PARAM_NAMES = ["score_threshold", "stop_loss_atr_mult", "take_profit_atr_mult", "fee_pct", "regime_ma", "strategy",
               "risk", "zeta"]
METRIC_KEYS = ["num_trades", "total_return_pct", "sharpe", "max_drawdown_pct", "profit_factor", "win_rate"]
METRICS = st.one_of(
    st.fixed_dictionaries({"num_trades": st.integers(0, 50), "total_return_pct": st.floats(-50, 50),
                           "sharpe": st.one_of(st.none(), st.floats(allow_nan=True)),
                           "max_drawdown_pct": st.floats(0, 50)}),
    st.dictionaries(st.sampled_from(METRIC_KEYS), values(), max_size=6))
GOOD_METRICS = st.fixed_dictionaries({"num_trades": st.integers(0, 50), "total_return_pct": st.floats(-50, 50),
                                      "sharpe": st.one_of(st.none(), st.floats(-3, 3)), "max_drawdown_pct": st.floats(0, 50)})

PARAMS = st.dictionaries(st.one_of(st.sampled_from(PARAM_NAMES), hashables()), values(), max_size=4)
COMBO = st.fixed_dictionaries({"score_threshold": st.sampled_from([0.5, 0.6])})
# Small grids: a run backtests every combination.
GRIDS = st.dictionaries(st.one_of(st.sampled_from(PARAM_NAMES), hashables()),
                        st.one_of(st.lists(values(), max_size=2), values()), max_size=2)


CANDLES = st.one_of(st.builds(Frame, st.integers(0, 1200)), frames())
DATA = st.dictionaries(st.one_of(st.sampled_from(SYMBOLS), hashables()), CANDLES, max_size=3)
SETTINGS = arg(st.just(Settings(strategy=StrategyConfig(use_regime_filter=False))),
                  st.builds(_strategy, st.just("momentum"), st.sampled_from([None, "regime_symbol", "use_regime_filter"]),
                            values()))


def _host_backtest(metrics, oos_metrics, warmup):
    def install():
        saved = optimize.run_backtest, optimize._warmup

        def run_backtest(exchange, symbols, s, *, klines_data, quiet):
            return types.SimpleNamespace(metrics=metrics if symbols and len(klines_data) != 1 else oos_metrics)
        optimize.run_backtest = run_backtest
        optimize._warmup = lambda s: warmup

        def restore():
            optimize.run_backtest, optimize._warmup = saved
        return restore
    return install


BACKTEST_HOST = st.one_of(st.builds(_host_backtest, GOOD_METRICS, GOOD_METRICS, st.integers(0, 100)),
                          st.builds(_host_backtest, either(METRICS), either(METRICS), either(st.integers(0, 100))))


def _result(best, ins, outs, board, n_combos, n_symbols):
    return optimize.OptimizationResult(best, ins, outs, board, n_combos, n_symbols)


BOARD_ROWS = st.lists(st.one_of(st.fixed_dictionaries({"params": either(COMBO), "is_metrics": either(METRICS),
                                                       "score": st.floats(allow_nan=True, allow_infinity=True)}),
                                values()), max_size=3)
RESULTS = arg(
    st.builds(_result, st.just({"score_threshold": 0.6}), st.just({"total_return_pct": 1.0}), st.just({}),
              st.just([{"params": {"score_threshold": 0.6}, "is_metrics": {}, "score": 1.0}]), st.just(1), st.just(1)),
    st.builds(_result, either(COMBO, PARAMS), either(METRICS), either(METRICS), either(BOARD_ROWS), values(), values()))


class RecordingConsole:
    def __init__(self):
        self.printed = []

    def print(self, *args, **kwargs):
        self.printed.append(args)


CONSOLES = arg(st.builds(RecordingConsole), st.builds(lambda: Console(file=io.StringIO(), width=100)), st.none())

OPTIMIZE = [
    Target("optimize.grid_combos", optimize.grid_combos, {"grid": arg(st.just({"a": [1, 2]}), GRIDS)}, list),
    Target("optimize.apply_params", optimize.apply_params,
           {"settings": SETTINGS, "params": arg(COMBO, PARAMS)}, Settings),
    Target("optimize.split_data", optimize.split_data,
           {"data": arg(st.just({"A": Frame(100)}), DATA),
            "is_frac": arg(st.sampled_from([0.7, 0.0, 1.0]), st.floats(allow_nan=True, allow_infinity=True)),
            "lead": arg(st.sampled_from([0, 5]), st.integers(-(2 ** 70), 2 ** 70))}, tuple),
    Target("optimize.objective", optimize.objective,
           {"metrics": arg(GOOD_METRICS, METRICS), "min_trades": arg(st.sampled_from([5, 0, -5]), st.integers(-(2 ** 70), 2 ** 70))},
           float),
    Target("optimize.run_optimization", optimize.run_optimization,
           {"exchange": arg(st.builds(FakeExchange, st.just(SYMBOLS), st.none(), st.builds(Frame, st.just(1000))),
                             st.builds(FakeExchange, st.just(SYMBOLS), st.none(), CANDLES)),
            "symbols": arg(st.just(["S0USDT"]), SYMBOL_LISTS),
            "settings": SETTINGS,
            "total_limit": arg(st.sampled_from([1000, 100]), st.integers(-(2 ** 70), 2 ** 70)),
            "is_frac": arg(st.just(0.7), st.floats(allow_nan=True, allow_infinity=True)),
            "lead": arg(st.sampled_from([None, 10]), st.integers(-100, 2000)),
            "grid": arg(st.sampled_from([None, {"score_threshold": [0.5, 0.6]}]), GRIDS),
            "min_trades": arg(st.just(5), st.integers(-5, 5))},
           optimize.OptimizationResult, host=BACKTEST_HOST, examples=120),
    Target("optimize.print_optimization", optimize.print_optimization,
           {"result": RESULTS, "settings": values(), "console": CONSOLES,
            "top_n": arg(st.sampled_from([10, 0, 1]), st.integers(-3, 2 ** 70))},
           type(None), examples=100),
    Target("optimize.config_snippet", optimize.config_snippet, {"params": arg(COMBO, PARAMS)}, str),
    Target("optimize._fmt", optimize._fmt,
           {"metrics": arg(GOOD_METRICS, METRICS), "key": arg(st.sampled_from(METRIC_KEYS), TEXTS)}, str),
    Target("optimize.OptimizationResult", optimize.OptimizationResult,
           {name: values() for name in ("best_params", "in_sample", "out_sample", "leaderboard", "n_combos",
                                        "n_symbols")},
           optimize.OptimizationResult),
]

TARGETS = THREADTAG + TICKSTASH + RELAYLANG + SEALVAULT + SCREENER + OPTIMIZE


# ---- the call ------------------------------------------------------------------------


@contextlib.contextmanager
def environment(values_: dict[str, str | None]):
    saved = {name: os.environ.get(name) for name in values_}
    try:
        for name, value in values_.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def namespace_ids():
    return {(m, name): id(v) for m in MODULES for name, v in vars(m).items() if (m, name) not in MUTABLE_STATE}


class Name(str):
    """A keyword name whose comparison raises (the binder compares names that are not the interned ones)."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom("keyword name compared")


class Unprintable(str):
    """A keyword name that cannot be shown in an error message."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return False

    def __str__(self):
        raise Boom("keyword name shown")

    __repr__ = __str__


KEYWORD_NAMES = ["bogus", "\ud800", "a\x00b", "Self", Name("text"), Name("key"), Unprintable("lang"),
                 Unprintable("settings")]


@st.composite
def calls(draw, target: Target):
    """(positional, keywords, env, host) for one call of `target`."""
    names = list(target.params)
    victim = draw(st.sampled_from([None, *names]), label="hostile argument")
    args = {}
    for name, param in target.params.items():
        good, shaped = (param.good, param.shaped) if isinstance(param, Arg) else (param, ())
        if name == victim:
            args[name] = draw(values(), label=name)
        elif shaped and draw(st.sampled_from([False, False, True]), label=f"{name} shaped"):
            args[name] = draw(st.one_of(*shaped), label=name)
        else:
            args[name] = draw(good, label=name)
    env = {name: draw(strategy, label=name) for name, strategy in target.env.items()}
    host = draw(target.host) if target.host is not None else (lambda: (lambda: None))
    by_position = draw(st.integers(0, len(names)), label="by position")
    positional = [args[n] for n in names[:by_position]]
    keywords = {n: args[n] for n in names[by_position:]}
    extra = draw(st.sampled_from([None] * 8 + ["positional", "keyword", "missing"]), label="extra")
    if extra == "positional":
        positional.append(draw(values()))
    elif extra == "keyword":
        name, value = draw(pick(KEYWORD_NAMES)), draw(values())
        try:
            keywords[name] = value
        except Boom:  # meets an argument of the same name: no call can pass both
            pass
    elif extra == "missing" and names:
        if names[-1] in keywords:
            del keywords[names[-1]]
        else:
            positional.pop()
    return positional, keywords, env, host


def call_once(target: Target, positional, keywords, env, install) -> bool:
    """Makes the call; true when it returned normally."""
    before = namespace_ids()
    # Hostile frames make pandas warn (overflowing casts and the like): not our concern here.
    with environment(env), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        remove = install()
        try:
            result = target.fn(*positional, **keywords)
        except SystemError as exc:
            raise AssertionError(f"{target.name}: SystemError {exc}") from exc
        except Exception:  # noqa: BLE001 - any ordinary exception is a proper outcome
            returned = False
        else:
            returned = True
            if target.returns is not None:
                assert isinstance(result, target.returns), f"{target.name} returned {type(result).__name__}"
        finally:
            remove()
    assert not tickstash._lock.locked(), f"{target.name} left the cache's lock held"
    after = namespace_ids()
    assert after == before, f"{target.name} rebound {sorted(n for (_, n), i in after.items() if before.get((_, n)) != i)}"
    return returned


@pytest.fixture
def quiet_modules():
    """The modules' loggers silent, the thread's bot and the cache as they were."""
    loggers = [logging.getLogger(n) for n in ("vantrex.screener", "vantrex.sealvault", "vantrex.optimize")]
    saved = [(lg.level, lg.propagate) for lg in loggers]
    for lg in loggers:
        lg.setLevel(logging.CRITICAL + 1)
    warned = sealvault._warned
    yield
    for lg, (level, propagate) in zip(loggers, saved):
        lg.setLevel(level)
    sealvault._warned = warned
    vars(threadtag._local).pop("bot", None)  # this thread back to never having had a bot
    tickstash.clear()


@pytest.mark.parametrize("target", TARGETS, ids=[t.name for t in TARGETS])
def test_any_argument_returns_or_raises(target, quiet_modules, campaign):
    figures = campaign("bad input")

    @settings(max_examples=scaled(target.examples, 25), deadline=None, derandomize=True, database=None,
              suppress_health_check=list(HealthCheck))
    @given(calls(target))
    def run(call):
        returned = call_once(target, *call)
        figures["calls"] += 1
        figures["returned normally"] += returned

    run()
    figures["callables"] += 1
