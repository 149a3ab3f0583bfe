"""Host faults at every call point.  Each scenario replaces the host objects
one call of a module reaches (the exchange, the backtest, the scanners, the
settings, rich's classes, a logging handler, the cache's lock, store and
clock, the environment, hashlib, base64 and the Fernet class) by fakes that
count their calls; it then runs the call once for every N up to the number
of call points the run reaches, with the N-th raising a new Fault.

The caller must get that very Fault object (or, on the pump-hunting path,
the empty result and the WARNING that carries the Fault), the cache's lock
must be free afterwards, nothing may be stored or marked that the failed call
did not finish, and repeating every run must not grow the interpreter's
allocated blocks.
"""

from __future__ import annotations

import dataclasses
import io
import logging
import sys
import types
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import pandas as pd
import pytest
import rich.console
import rich.table

import vantrex
from vantrex import optimize, relaylang, screener, sealvault, threadtag, tickstash
from vantrex.config import Settings, StrategyConfig

from . import scaled
from .faults import OS, Clock, Fault, Injector, Key, Lock, Store, steady_growth

INJ = Injector()


@dataclass
class Scenario:
    name: str
    install: Callable[[Injector], Callable[[], None]]  # puts the fakes in place, returns the undo
    call: Callable[[], Any]
    # where -> True when a fault there is absorbed (the result is checked by `soft_result`)
    absorbed: Callable[[str], bool] = lambda where: False
    soft_result: Callable[[Any, Injector], None] | None = None
    after: Callable[[Injector], None] = lambda inj: None  # invariants after every run


def patch(*triples):
    """Sets (object, attribute, value) triples; returns the undo."""
    saved = [(obj, name, getattr(obj, name)) for obj, name, _ in triples]
    for obj, name, value in triples:
        setattr(obj, name, value)

    def undo():
        for obj, name, value in reversed(saved):
            setattr(obj, name, value)
    return undo


def undo_all(*undos):
    def undo():
        for u in reversed(undos):
            u()
    return undo


class FaultyHandler(logging.Handler):
    """A handler whose handling of a record is a call point; keeps the records."""

    def __init__(self, inj: Injector):
        super().__init__(logging.DEBUG)
        self.inj, self.records = inj, []

    def handle(self, record):
        if not self.filter(record):  # the handler's filters first, as logging.Handler does
            return False
        self.inj.point(f"handler.handle({record.levelname})")
        self.records.append(record)
        return True


def logged_through(inj: Injector, name: str, level=logging.DEBUG):
    """The module logger `name` with only a FaultyHandler; returns (handler, undo)."""
    log = logging.getLogger(name)
    handler = FaultyHandler(inj)
    saved = log.handlers[:], log.level, log.propagate
    log.handlers[:] = [handler]
    log.setLevel(level)
    log.propagate = False

    def undo():
        log.handlers[:], log.level, log.propagate = saved
    return handler, undo


# ---- tickstash ---------------------------------------------------------------------


def _cache(inj, *, stored=None, real_lock=False):
    store = Store(inj, stored or {})
    fakes = [(tickstash, "_clock", Clock(inj)), (tickstash, "_store", store),
             (tickstash, "os", OS(inj, {"TOLVARA_TICKSTASH": "1"}))]
    if not real_lock:
        fakes.append((tickstash, "_lock", Lock(inj)))
    return patch(*fakes)


def _lock_free(inj):
    lock = tickstash._lock
    assert not (lock.held() if hasattr(lock, "held") else lock.locked()), "the lock is still held"


KEY = Key(INJ, "k")


def _fetch():
    INJ.point("fn")
    return ["fetched"]


def _nothing_stored_after_a_failed_fetch(inj):
    _lock_free(inj)
    if inj.where == "fn":  # an expired entry stays as it was, nothing new is stored
        assert all(value != ["fetched"] for _, value in dict.values(tickstash._store)), "a failed fetch was stored"


TICKSTASH = [
    Scenario("tickstash miss and store", lambda inj: _cache(inj), lambda: tickstash.get_or_call(KEY, 60, _fetch),
             after=_nothing_stored_after_a_failed_fetch),
    Scenario("tickstash hit", lambda inj: _cache(inj, stored={KEY: (2000.0, "hit")}),
             lambda: tickstash.get_or_call(KEY, 60, _fetch), after=_lock_free),
    Scenario("tickstash expired entry, real lock", lambda inj: _cache(inj, stored={KEY: (10.0, "old")}, real_lock=True),
             lambda: tickstash.get_or_call(KEY, 60, _fetch), after=_nothing_stored_after_a_failed_fetch),
    Scenario("tickstash clear", lambda inj: _cache(inj, stored={KEY: (2000.0, "x")}), tickstash.clear, after=_lock_free),
    Scenario("tickstash stats", lambda inj: _cache(inj), tickstash.stats, after=_lock_free),
]

# ---- threadtag ---------------------------------------------------------------------


class Local:
    """threadtag._local for one thread: reading and writing `bot` are call points."""

    def __init__(self, inj):
        object.__setattr__(self, "inj", inj)

    def __getattr__(self, name):
        self.inj.point(f"_local.{name}")
        raise AttributeError(name)

    def __setattr__(self, name, value):
        self.inj.point(f"_local.{name} =")


def _tagged_logger(inj):
    handler, undo = logged_through(inj, "vantrex.reliability.tagged")
    handler.addFilter(threadtag.BotIdFilter())
    return undo_all(undo, patch((threadtag, "_local", Local(inj))))


class Record(logging.LogRecord):
    def __setattr__(self, name, value):
        if name == "bot":
            INJ.point("record.bot =")
        super().__setattr__(name, value)


THREADTAG = [
    Scenario("threadtag filter on a handler", _tagged_logger,
             lambda: logging.getLogger("vantrex.reliability.tagged").warning("m")),
    Scenario("threadtag filter on a record", lambda inj: patch((threadtag, "_local", Local(inj))),
             lambda: threadtag.BotIdFilter().filter(Record("n", logging.INFO, "p", 1, "m", None, None))),
    Scenario("threadtag set_bot", lambda inj: patch((threadtag, "_local", Local(inj))), lambda: threadtag.set_bot("b")),
]

# ---- relaylang -----------------------------------------------------------------------


class Match:
    def __init__(self, inj, real):
        self.inj, self.real = inj, real

    def group(self, *args):
        self.inj.point("match.group")
        return self.real.group(*args)

    def groups(self):
        self.inj.point("match.groups")
        return self.real.groups()

    def end(self, *args):
        self.inj.point("match.end")
        return self.real.end(*args)


class Pattern:
    def __init__(self, inj, real):
        self.inj, self.real = inj, real

    def match(self, text):
        self.inj.point("pattern.match")
        m = self.real.match(text)
        return Match(self.inj, m) if m else m


class Languages(dict):
    def __init__(self, inj, real):
        super().__init__(real)
        self.inj = inj

    def get(self, key, default=None):
        self.inj.point("languages.get")
        return super().get(key, default)


def _translator(inj):
    compiled = [(Pattern(inj, rx), Languages(inj, langs)) for rx, langs in relaylang._COMPILED]
    return patch((relaylang, "os", OS(inj, {"TOLVARA_NOTIFY_LANG": "de"})),
                 (relaylang, "_PREFIX_RE", Pattern(inj, relaylang._PREFIX_RE)),
                 (relaylang, "_COMPILED", compiled))


ERROR_TR = "[live\u00b7b1] \u26a0 run_cycle hatas\u0131: x\n"

RELAYLANG = [
    Scenario("relaylang translate", _translator, lambda: relaylang.translate(ERROR_TR)),
    Scenario("relaylang unknown message", _translator, lambda: relaylang.translate("[b] Bot started", "en")),
]

# ---- sealvault -----------------------------------------------------------------------


class Hashlib:
    def __init__(self, inj, real):
        self.inj, self.real = inj, real

    def pbkdf2_hmac(self, *args, **kwargs):
        self.inj.point("hashlib.pbkdf2_hmac")
        return self.real.pbkdf2_hmac(*args, **kwargs)

    def sha256(self, data):
        self.inj.point("hashlib.sha256")
        digest = self.real.sha256(data)
        return types.SimpleNamespace(digest=self.inj.wrap(digest.digest, "sha256.digest"))


class Base64:
    def __init__(self, inj, real):
        self.inj, self.real = inj, real

    def urlsafe_b64encode(self, data):
        self.inj.point("base64.urlsafe_b64encode")
        return self.real.urlsafe_b64encode(data)


def _fernet_module(inj):
    from cryptography import fernet as real

    class Fernet:
        def __init__(self, key):
            inj.point("Fernet()")
            self.real = real.Fernet(key)

        def encrypt(self, data):
            inj.point("Fernet.encrypt")
            return self.real.encrypt(data)

        def decrypt(self, token):
            inj.point("Fernet.decrypt")
            return self.real.decrypt(token)

    module = types.ModuleType("cryptography.fernet")
    module.Fernet = Fernet
    return module


SEAL_ENV = {"TOLVARA_SECRET_KEY": "pass", "TOLVARA_SECRET_KDF_ITERS": "2"}


def _vault(env):
    def install(inj):
        import base64
        import hashlib
        saved = sys.modules.get("cryptography.fernet")
        sys.modules["cryptography.fernet"] = _fernet_module(inj)

        def restore_module():
            sys.modules["cryptography.fernet"] = saved
        handler, undo_log = logged_through(inj, "vantrex.sealvault")
        return undo_all(restore_module, undo_log,
                        patch((sealvault, "os", OS(inj, env)), (sealvault, "hashlib", Hashlib(inj, hashlib)),
                              (sealvault, "base64", Base64(inj, base64)), (sealvault, "_warned", False)))
    return install


def _stored(form):
    """A record of `form` written with the real modules, for the read scenarios."""
    pytest.importorskip("cryptography")
    import base64
    import hashlib
    from cryptography.fernet import Fernet
    if form == "v1":
        key = base64.urlsafe_b64encode(hashlib.sha256(b"pass").digest())
        return "enc:v1:" + Fernet(key).encrypt(b"secret").decode()
    salt = bytes(range(16))
    key = base64.urlsafe_b64encode(hashlib.pbkdf2_hmac("sha256", b"pass", salt, 2, dklen=32))
    return "enc:v2:" + salt.hex() + ":" + Fernet(key).encrypt(b"secret").decode()


def _warned_only_after_the_warning(inj):
    if inj.where is not None and inj.where.startswith("handler"):
        assert sealvault._warned is False, "a failed warning marked the process as warned"


def sealvault_scenarios():
    v1, v2 = _stored("v1"), _stored("v2")
    return [
        Scenario("sealvault encrypt", _vault(SEAL_ENV), lambda: sealvault.encrypt("secret")),
        Scenario("sealvault decrypt v2", _vault(SEAL_ENV), lambda: sealvault.decrypt(v2)),
        Scenario("sealvault decrypt v1", _vault(SEAL_ENV), lambda: sealvault.decrypt(v1)),
        Scenario("sealvault plaintext write and its warning", _vault({"TOLVARA_ALLOW_PLAINTEXT_SECRETS": "1"}),
                 lambda: sealvault.encrypt("secret"), after=_warned_only_after_the_warning),
    ]

# ---- screener ------------------------------------------------------------------------


class Exchange:
    """The exchange calls of the screener and the optimizer, each a call point."""

    def __init__(self, inj, stats=None, frame=None):
        self.inj, self.stats, self.frame = inj, stats, frame

    def get_usdt_symbols(self):
        self.inj.point("exchange.get_usdt_symbols")
        return list(self.stats.index)

    def get_24h_stats(self):
        self.inj.point("exchange.get_24h_stats")
        return self.stats

    def get_klines(self, symbol, timeframe, limit):
        self.inj.point("exchange.get_klines")
        return self.frame(limit)


class Attributes:
    """An object whose listed attributes are call points over a real one."""

    def __init__(self, inj, real, label, watched):
        object.__setattr__(self, "_fault", (inj, real, label, watched))

    def __getattr__(self, name):
        inj, real, label, watched = object.__getattribute__(self, "_fault")
        if name in watched:
            inj.point(f"{label}.{name}")
        value = getattr(real, name)
        return watched[name](inj, value) if callable(watched.get(name)) else value


def stats_frame():
    """A fresh frame for each run: pandas keeps track of the views of a long-lived one."""
    return pd.DataFrame({"quote_volume": np.linspace(1e6, 9e6, 9)}, index=[f"S{i}USDT" for i in range(9)])


def _settings(inj, strategy=None):
    universe = {"min_24h_quote_volume": None, "max_symbols": None}
    strat = {"strategy_type": None, **{f.name: None for f in dataclasses.fields(StrategyConfig) if f.name.startswith("ph_")}}
    real = Settings(strategy=strategy or StrategyConfig())
    return Attributes(inj, real, "settings", {
        "universe": lambda inj, u: Attributes(inj, u, "universe", universe),
        "strategy": lambda inj, s: Attributes(inj, s, "strategy", strat),
    })


def _screen(inj):
    _, undo = logged_through(inj, "vantrex.screener")
    return undo


class Row(dict):
    """A scanner row: subscripting and get are call points."""

    def __getitem__(self, key):
        INJ.point(f"row[{key}]")
        return super().__getitem__(key)

    def get(self, key, default=None):
        INJ.point(f"row.get({key})")
        return super().get(key, default)


def _rows(kind):
    good = {"early": {"score": 0.9}, "wake": {"score": 0.8, "net_pressure": "BUY"},
            "buys": {"net_pressure": "BUY", "suspicious_wash": False, "window_price_change_pct": 2.0,
                     "price_change_24h_pct": 5.0}}[kind]
    return {"results": [Row(symbol=s, **good) for s in ("AUSDT", "BUSDT")], "scanned": 40}


def _pump_hunt(inj):
    analysis = types.ModuleType("vantrex.analysis")
    analysis.run_generic_analysis = lambda exchange, kind, **kw: (
        inj.point(f"analysis.run_generic_analysis({kind})") or _rows("early" if kind == "early-pump" else "wake"))
    analysis.large_order_scan = lambda exchange, **kw: inj.point("analysis.large_order_scan") or _rows("buys")
    saved_module = sys.modules.get("vantrex.analysis")
    saved_attr = vars(vantrex).get("analysis")
    sys.modules["vantrex.analysis"] = analysis
    vantrex.analysis = analysis
    handler, undo_log = logged_through(inj, "vantrex.screener")

    def undo():
        sys.modules["vantrex.analysis"] = saved_module
        vantrex.analysis = saved_attr
        undo_log()
    _PUMP["handler"] = handler
    return undo


_PUMP: dict = {}
PUMP_SETTINGS = StrategyConfig(strategy_type="pump_hunter")


def _outside_the_guard(where):
    return where in ("settings.strategy", "strategy.strategy_type")


def _empty_pair_and_the_warning(result, inj):
    assert result == ([], {}) and type(result[0]) is list and type(result[1]) is dict
    warning = _PUMP["handler"].records[-1]
    assert warning.levelno == logging.WARNING and warning.args == (inj.raised,)


def screener_scenarios():
    return [
        Scenario("screener rank_by_volume through pandas", lambda inj: undo_all(
            _screen(inj), patch((screener, "pd", Attributes(inj, pd, "pd", {"to_numeric": None})))),
            lambda: screener.rank_by_volume(stats_frame(), {f"S{i}USDT" for i in range(9)}, 2e6, 3)),
        Scenario("screener screen_universe", _screen, lambda: screener.screen_universe(Exchange(INJ, stats_frame()), _settings(INJ))),
        Scenario("screener cycle, default path", _screen,
                 lambda: screener.get_symbols_for_cycle(Exchange(INJ, stats_frame()), _settings(INJ))),
        Scenario("screener cycle, pump-hunting scan", _pump_hunt,
                 lambda: screener.get_symbols_for_cycle(object(), _settings(INJ, PUMP_SETTINGS)),
                 absorbed=lambda where: not _outside_the_guard(where), soft_result=_empty_pair_and_the_warning),
    ]

# ---- optimize ------------------------------------------------------------------------


class Frame:
    """A candle frame of n rows: length and positional slices are call points."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        INJ.point("frame.__len__")
        return self.n

    @property
    def iloc(self):
        INJ.point("frame.iloc")
        return self

    def __getitem__(self, cut):
        return Frame(len(range(self.n)[cut]))


class BacktestResult:
    def __init__(self, metrics):
        self._metrics = metrics

    @property
    def metrics(self):
        INJ.point("result.metrics")
        return self._metrics


def _run_backtest(exchange, symbols, settings, *, klines_data, quiet):
    INJ.point("run_backtest")
    return BacktestResult({"num_trades": 10, "total_return_pct": settings.strategy.score_threshold * 10,
                           "sharpe": None, "max_drawdown_pct": 2.0})


def _warmup(settings):
    INJ.point("_warmup")
    return 50


class FaultySettings(Settings):
    """Settings whose reads of the parts the optimizer uses are call points."""

    def __getattribute__(self, name):
        if name in ("strategy", "risk", "timeframe"):
            INJ.point(f"settings.{name}")
        return super().__getattribute__(name)


class FaultyStrategy(StrategyConfig):
    def __getattribute__(self, name):
        if name in ("regime_symbol", "use_regime_filter"):
            INJ.point(f"strategy.{name}")
        return super().__getattribute__(name)


def _optimizer(inj):
    _, undo = logged_through(inj, "vantrex.optimize")
    return undo_all(undo, patch((optimize, "run_backtest", _run_backtest), (optimize, "_warmup", _warmup)))


SMALL_GRID = {"score_threshold": [0.5, 0.6]}


def _optimization(lead):
    settings = FaultySettings(strategy=FaultyStrategy(use_regime_filter=False))
    return optimize.run_optimization(Exchange(INJ, frame=Frame), ["AUSDT", "BUSDT"], settings, total_limit=300,
                                     lead=lead, grid=SMALL_GRID)


class Table(rich.table.Table):
    def __init__(self, *args, **kwargs):
        INJ.point("Table()")
        super().__init__(*args, **kwargs)

    def add_column(self, *args, **kwargs):
        INJ.point("Table.add_column")
        return super().add_column(*args, **kwargs)

    def add_row(self, *args, **kwargs):
        INJ.point("Table.add_row")
        return super().add_row(*args, **kwargs)


class Console(rich.console.Console):
    def __init__(self, *args, **kwargs):
        INJ.point("Console()")
        super().__init__(*args, file=io.StringIO(), width=120, **kwargs)

    def print(self, *args, **kwargs):
        INJ.point("Console.print")
        return super().print(*args, **kwargs)


REPORT = optimize.OptimizationResult(
    best_params={"score_threshold": 0.6, "stop_loss_atr_mult": 2.0},
    in_sample={"total_return_pct": 12.0, "num_trades": 9, "profit_factor": float("inf")},
    out_sample={"total_return_pct": -1.0},
    leaderboard=[{"params": {"score_threshold": t, "stop_loss_atr_mult": 2.0}, "is_metrics": {"total_return_pct": t},
                  "score": t} for t in (0.6, 0.5)],
    n_combos=2, n_symbols=1)

OPTIMIZE = [
    Scenario("optimize run, lead from the warmups", _optimizer, lambda: _optimization(None)),
    Scenario("optimize run, lead given", _optimizer, lambda: _optimization(20)),
    Scenario("optimize report on a console of its own",
             lambda inj: patch((optimize, "Table", Table), (optimize, "Console", Console)),
             lambda: optimize.print_optimization(REPORT, None)),
    Scenario("optimize report on a given console", lambda inj: _report_console(),
             lambda: optimize.print_optimization(REPORT, None, _CONSOLE[0])),
]

_CONSOLE: list = [None]


def _report_console():
    _CONSOLE[0] = Console()  # made before the run's calls are counted
    return patch((optimize, "Table", Table))


# ---- the sweep ------------------------------------------------------------------------


def run_at(scenario: Scenario, n: int | None):
    """One run with the n-th call point raising; returns the number of points reached."""
    undo = scenario.install(INJ)
    INJ.reset(n)
    try:
        try:
            result = scenario.call()
        except Fault as exc:
            assert INJ.raised is not None, f"{scenario.name}: a Fault nobody raised"
            assert exc is INJ.raised, f"{scenario.name}: another Fault object than the one raised at {INJ.where}"
        else:
            if INJ.raised is not None:
                assert scenario.absorbed(INJ.where), f"{scenario.name}: the fault at {INJ.where} was swallowed"
                scenario.soft_result(result, INJ)
        scenario.after(INJ)
    finally:
        undo()
    return INJ.count


def sweep(scenario: Scenario) -> int:
    points = run_at(scenario, None)
    assert points > 0
    for n in range(1, points + 1):
        run_at(scenario, n)
    return points


def all_scenarios():
    return TICKSTASH + THREADTAG + RELAYLANG + sealvault_scenarios() + screener_scenarios() + OPTIMIZE


SCENARIOS = {}


def _collect():
    try:
        scenarios = all_scenarios()
    except pytest.skip.Exception:  # no cryptography: the vault's read scenarios need it
        scenarios = TICKSTASH + THREADTAG + RELAYLANG + screener_scenarios() + OPTIMIZE
    return {s.name: s for s in scenarios}


SCENARIOS = _collect()


@pytest.fixture(autouse=True)
def _clean_cache():
    tickstash.clear()
    yield
    tickstash.clear()
    vars(threadtag._local).pop("bot", None)


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_every_call_point_raises_to_the_caller(name, campaign):
    scenario = SCENARIOS[name]
    if name.startswith("sealvault"):
        pytest.importorskip("cryptography")
    points = sweep(scenario)
    # The same runs again: nothing they do may stay allocated.
    rounds = scaled(3, 1)
    sweeps = [0]

    def again():
        for _ in range(rounds):
            sweep(scenario)
        sweeps[0] += rounds
    grown = steady_growth(again, slack=100 + points)
    assert grown < 100 + points, f"{grown} blocks more after {rounds} more sweeps of {points} faults"
    figures = campaign("host faults")
    figures["faults injected"] += points * (1 + sweeps[0])
    figures["call points"] += points
    figures["scenarios"] += 1
