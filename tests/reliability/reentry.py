"""The re-entrancy campaign's child process: `python reentry.py <module>`.

For each call of the module, each name the call reads from the module's
namespace and each way of rebinding it (replaced by an equivalent object,
or deleted), the call is run once for every call point N it reaches, with
the N-th call point rebinding the name.  The objects the names are bound to
are the module's own (so the fast paths run) or tracking wrappers around
them (so that every use of them is a call point, and a use after the
wrapper was freed shows).  A replaced or deleted object is referenced by
nothing but the module: if the call did not hold it while in use, it is
freed under the call's feet.

Expected, as for the Python code: a replacement by an equivalent gives the
same outcome as the run without it; a deletion gives the same outcome or the
NameError of the deleted name (when the call reads it again); no object is
used after it was freed; no crash.  Prints one JSON line: runs, names,
problems.
"""

from __future__ import annotations

import base64
import dataclasses
import hashlib
import itertools
import json
import logging
import math
import os
import sys
import threading
import types

MODULE = sys.argv[1]
LOG: list = []  # ("use" | "del", serial)


class Injector:
    def __init__(self):
        self.at, self.count, self.action = None, 0, None

    def point(self, where):
        self.count += 1
        if self.count == self.at:
            self.action()


INJ = Injector()
SIMPLE = (str, bytes, int, float, bool, type(None), tuple)
_serials = itertools.count()


def unwrap(value):
    return object.__getattribute__(value, "_real") if isinstance(value, Tracked) else value


class Tracked:
    """A stand-in for a module attribute: each attribute read, call and
    protocol operation on it is a call point, delegated to the real object."""

    __slots__ = ("_name", "_real", "_serial", "_wrap_results")

    def __init__(self, name, real, wrap_results=False):
        for slot, value in (("_name", name), ("_real", real), ("_serial", next(_serials)),
                            ("_wrap_results", wrap_results)):
            object.__setattr__(self, slot, value)

    def _use(self, what):
        LOG.append(("use", object.__getattribute__(self, "_serial")))
        INJ.point(f"{object.__getattribute__(self, '_name')}{what}")

    def __del__(self):
        LOG.append(("del", object.__getattribute__(self, "_serial")))

    def __getattr__(self, attr):
        self._use(f".{attr}")
        value = getattr(unwrap(self), attr)
        if isinstance(value, SIMPLE) or isinstance(value, type):
            return value
        return Tracked(f"{object.__getattribute__(self, '_name')}.{attr}", value)

    def __setattr__(self, attr, value):
        self._use(f".{attr} =")
        setattr(unwrap(self), attr, value)

    def __call__(self, *args, **kwargs):
        self._use("()")
        result = unwrap(self)(*map(unwrap, args), **{k: unwrap(v) for k, v in kwargs.items()})
        if object.__getattribute__(self, "_wrap_results"):
            return Tracked(f"{object.__getattribute__(self, '_name')}()", result)
        return result

    def __enter__(self):
        self._use(".__enter__")
        return unwrap(self).__enter__()

    def __exit__(self, *exc):
        self._use(".__exit__")
        return unwrap(self).__exit__(*exc)

    def __getitem__(self, key):
        self._use("[]")
        return unwrap(self)[key]

    def __setitem__(self, key, value):
        self._use("[] =")
        unwrap(self)[key] = value

    def __len__(self):
        self._use(".__len__")
        return len(unwrap(self))

    def __iter__(self):
        self._use(".__iter__")
        return iter(unwrap(self))

    def __contains__(self, item):
        self._use(".__contains__")
        return item in unwrap(self)

    def __bool__(self):
        self._use(".__bool__")
        return bool(unwrap(self))

    def __rsub__(self, other):
        self._use(".__rsub__")
        return other - unwrap(self)

    def __repr__(self):
        return repr(unwrap(self))


def fresh(value):
    """An equal object that is not `value` (for the equivalent replacements)."""
    if isinstance(value, str):
        return "".join(list(value))
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, int):
        return int(str(value))
    if isinstance(value, (dict, list, set)):
        return type(value)(value)
    if isinstance(value, type(threading.Lock())):
        return threading.Lock()
    if callable(value) and not isinstance(value, type):
        return lambda *a, **k: value(*a, **k)
    return Tracked("equivalent", value)  # a module or another object: the same, through a stand-in


def wrapped(name, value):
    """The tracking stand-in for a module attribute (constants: a fresh copy)."""
    if isinstance(value, (str, int, float, bool, type(None))):
        return fresh(value)
    return Tracked(name, value, wrap_results=name in ("Table", "Console"))


# ---- the cases -------------------------------------------------------------------


@dataclasses.dataclass
class Case:
    label: str
    call: object
    names: list
    prepare: object = None          # run after the module is set up, before each call
    normalize: object = None        # result -> comparable value


def point(where):
    INJ.point(where)


class Key:
    def __init__(self, name):
        self.name = name

    def __hash__(self):
        point("key.__hash__")
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, Key) and other.name == self.name


def cases():
    if MODULE == "tickstash":
        from vantrex import tickstash as m

        def fetch():
            point("fn")
            return "fetched"

        def empty():
            dict.clear(vars(m)["_store"] if not isinstance(m._store, Tracked) else unwrap(m._store))

        def hit():
            empty()
            m._store[Key("hit")] = (math.inf, "stored")

        return m, [
            Case("_enabled", m._enabled, ["os"]),
            Case("clear", m.clear, ["_lock", "_store"]),
            Case("get_or_call miss", lambda: m.get_or_call(Key("k"), 60, fetch), ["_enabled", "os", "_clock", "_lock", "_store"],
                 prepare=empty),
            Case("get_or_call hit", lambda: m.get_or_call(Key("hit"), 60, fetch), ["_enabled", "os", "_clock", "_lock", "_store"],
                 prepare=hit),
            Case("stats", m.stats, ["_lock", "_store", "_enabled", "os"]),
        ]
    if MODULE == "threadtag":
        from vantrex import threadtag as m

        class Record(logging.LogRecord):
            def __setattr__(self, name, value):
                if name == "bot":
                    point("record.bot =")
                super().__setattr__(name, value)

        def record():
            return Record("n", logging.INFO, "p", 1, "m", None, None)

        def prepare():
            m.set_bot("b") if not isinstance(m._local, Tracked) else setattr(unwrap(m._local), "bot", "b")

        return m, [
            Case("set_bot", lambda: m.set_bot("b"), ["_local"]),
            Case("get_bot", m.get_bot, ["_local"], prepare=prepare),
            Case("BotIdFilter.filter", lambda: (lambda r: (m.BotIdFilter().filter(r), r.bot))(record()),
                 ["get_bot", "_local"], prepare=prepare),
        ]
    if MODULE == "relaylang":
        from vantrex import relaylang as m
        os.environ["TOLVARA_NOTIFY_LANG"] = "de"
        text = "[live\u00b7b1] \u26a0 run_cycle hatas\u0131: x\n"
        return m, [
            Case("_lang", m._lang, ["os"]),
            Case("translate", lambda: m.translate(text), ["_lang", "os", "_PREFIX_RE", "_COMPILED"]),
            Case("translate, unknown text", lambda: m.translate("[x] nope", "en"), ["_PREFIX_RE", "_COMPILED"]),
        ]
    if MODULE == "sealvault":
        from vantrex import sealvault as m
        from cryptography import fernet as real_fernet

        class Fernet:
            def __init__(self, key):
                point("Fernet()")
                self.real = real_fernet.Fernet(key)

            def encrypt(self, data):
                point("Fernet.encrypt")
                return self.real.encrypt(data)

            def decrypt(self, token):
                point("Fernet.decrypt")
                return self.real.decrypt(token)

        module = types.ModuleType("cryptography.fernet")
        module.Fernet = Fernet
        sys.modules["cryptography.fernet"] = module

        class Handler(logging.Handler):
            def emit(self, record):
                point("handler.emit")

        log = logging.getLogger("vantrex.sealvault")
        log.addHandler(Handler())
        log.propagate = False
        os.environ.pop("TOLVARA_SECRET_KDF_ITERS", None)
        m._KDF_ITERS_DEFAULT = 1002  # the default work factor read, but a quick one
        os.environ["TOLVARA_SECRET_KEY"] = "pass"
        salt = bytes(range(16))
        key2 = base64.urlsafe_b64encode(hashlib.pbkdf2_hmac("sha256", b"pass", salt, 1002, dklen=32))
        v2 = "enc:v2:" + salt.hex() + ":" + real_fernet.Fernet(key2).encrypt(b"secret").decode()
        key1 = base64.urlsafe_b64encode(hashlib.sha256(b"pass").digest())
        v1 = "enc:v1:" + real_fernet.Fernet(key1).encrypt(b"secret").decode()

        def opened(stored):  # a written record, as the text it opens to (salts and tokens differ)
            if not (isinstance(stored, str) and stored.startswith("enc:v2:")):
                return stored
            salt_hex, token = stored[len("enc:v2:"):].split(":")
            key = base64.urlsafe_b64encode(hashlib.pbkdf2_hmac("sha256", b"pass", bytes.fromhex(salt_hex), 1002, dklen=32))
            return real_fernet.Fernet(key).decrypt(token.encode()).decode()

        def raw_write():
            os.environ.pop("TOLVARA_SECRET_KEY", None)
            os.environ["TOLVARA_ALLOW_PLAINTEXT_SECRETS"] = "1"
            m._warned = False

        def with_key():
            os.environ["TOLVARA_SECRET_KEY"] = "pass"
            os.environ.pop("TOLVARA_ALLOW_PLAINTEXT_SECRETS", None)

        key_names = ["_master", "os", "_SECRET_ENV", "hashlib", "base64"]
        iter_names = ["_kdf_iters", "_KDF_ITERS_ENV", "_KDF_ITERS_DEFAULT"]
        return m, [
            Case("_plaintext_allowed", m._plaintext_allowed, ["os", "_ALLOW_PLAINTEXT_ENV"], prepare=raw_write),
            Case("_kdf_iters", m._kdf_iters, ["os", "_KDF_ITERS_ENV", "_KDF_ITERS_DEFAULT"], prepare=with_key),
            Case("available", m.available, ["_master", "_have_fernet", "os", "_SECRET_ENV"], prepare=with_key),
            Case("_fernet_v1", lambda: type(m._fernet_v1()).__name__, key_names, prepare=with_key),
            Case("_fernet_v2", lambda: type(m._fernet_v2(salt)).__name__, key_names + iter_names, prepare=with_key),
            Case("encrypt", lambda: m.encrypt("secret"), ["available", "_have_fernet", "_fernet_v2", "_ENC2"] + key_names
                 + iter_names, prepare=with_key, normalize=opened),
            Case("encrypt, plaintext", lambda: m.encrypt("secret"),
                 ["available", "_master", "os", "_SECRET_ENV", "_plaintext_allowed", "_ALLOW_PLAINTEXT_ENV", "_warned",
                  "logger", "_RAW"], prepare=raw_write),
            Case("decrypt v2", lambda: m.decrypt(v2), ["_RAW", "_ENC2", "_fernet_v2"] + key_names + iter_names,
                 prepare=with_key),
            Case("decrypt v1", lambda: m.decrypt(v1), ["_RAW", "_ENC2", "_ENC", "_fernet_v1"] + key_names, prepare=with_key),
        ]
    if MODULE == "screener":
        import numpy as np
        import pandas as pd
        from vantrex import screener as m
        from vantrex.config import Settings, StrategyConfig
        import vantrex

        class Exchange:
            def get_usdt_symbols(self):
                point("exchange.get_usdt_symbols")
                return [f"S{i}USDT" for i in range(9)]

            def get_24h_stats(self):
                point("exchange.get_24h_stats")
                return pd.DataFrame({"quote_volume": np.linspace(1e6, 9e6, 9)}, index=[f"S{i}USDT" for i in range(9)])

        class Row(dict):
            def get(self, key, default=None):
                point(f"row.get({key})")
                return super().get(key, default)

        def scan(kind):
            point(f"scan {kind}")
            good = {"early": {"score": 0.9}, "wake": {"score": 0.8, "net_pressure": "BUY"},
                    "buys": {"net_pressure": "BUY", "window_price_change_pct": 2.0, "price_change_24h_pct": 5.0}}[kind]
            return {"results": [Row(symbol=s, **good) for s in ("AUSDT", "BUSDT")], "scanned": 40}

        analysis = types.ModuleType("vantrex.analysis")
        analysis.run_generic_analysis = lambda ex, kind, **kw: scan("early" if kind == "early-pump" else "wake")
        analysis.large_order_scan = lambda ex, **kw: scan("buys")
        sys.modules["vantrex.analysis"] = analysis
        vantrex.analysis = analysis
        logging.getLogger("vantrex.screener").disabled = True
        texts = pd.DataFrame({"quote_volume": np.linspace(1e6, 9e6, 9).astype(str)}, index=[f"S{i}USDT" for i in range(9)])
        allowed = {f"S{i}USDT" for i in range(9)}
        settings = Settings()
        pump = Settings(strategy=StrategyConfig(strategy_type="pump_hunter"))
        return m, [
            Case("rank_by_volume", lambda: m.rank_by_volume(Exchange().get_24h_stats(), allowed, 2e6, 4), ["pd", "logger"]),
            Case("rank_by_volume, texts", lambda: m.rank_by_volume(texts.copy(), allowed, 2e6, 4), ["pd", "logger"]),
            Case("screen_universe", lambda: m.screen_universe(Exchange(), settings), ["rank_by_volume", "pd", "logger"]),
            Case("get_symbols_for_cycle", lambda: m.get_symbols_for_cycle(Exchange(), settings),
                 ["screen_universe", "rank_by_volume", "pd", "logger"]),
            Case("get_symbols_for_cycle, pump-hunting scan", lambda: m.get_symbols_for_cycle(None, pump), ["logger"]),
        ]
    if MODULE == "optimize":
        from vantrex import optimize as m
        from vantrex.config import Settings, StrategyConfig

        class Frame:
            def __init__(self, n):
                self.n = n

            def __len__(self):
                return self.n

            @property
            def iloc(self):
                point("frame.iloc")
                return self

            def __getitem__(self, cut):
                return Frame(len(range(self.n)[cut]))

        class Exchange:
            def get_klines(self, symbol, timeframe, limit):
                point("exchange.get_klines")
                return Frame(limit)

        class Result:
            def __init__(self, metrics):
                self.metrics = metrics

        def run_backtest(exchange, symbols, s, *, klines_data, quiet):
            point("run_backtest")
            return Result({"num_trades": 10, "total_return_pct": s.strategy.score_threshold * 10, "sharpe": None,
                           "max_drawdown_pct": 2.0})

        def warmup(s):
            point("_warmup")
            return 50

        class Console:
            def __init__(self):
                point("Console()")
                self.printed = []

            def print(self, *args):
                point("console.print")
                self.printed.append(args[0] if isinstance(args[0], str) else type(unwrap(args[0])).__name__)

        m.run_backtest, m._warmup, m.Console = run_backtest, warmup, Console
        m.DEFAULT_GRID = {"score_threshold": [0.5, 0.6], "stop_loss_atr_mult": [2.0]}
        settings = Settings(strategy=StrategyConfig(use_regime_filter=False))
        report = m.OptimizationResult({"score_threshold": 0.6, "fee_pct": 0.1}, {"total_return_pct": 5.0},
                                      {"total_return_pct": 1.0},
                                      [{"params": {"score_threshold": 0.6, "fee_pct": 0.1}, "is_metrics": {}, "score": 1.0}],
                                      1, 1)
        run_names = ["DEFAULT_GRID", "grid_combos", "itertools", "apply_params", "_STRATEGY_FIELDS", "_RISK_FIELDS",
                     "replace", "_warmup", "split_data", "logger", "run_backtest", "objective", "OptimizationResult"]

        def printed():
            console = Console.__new__(Console)
            console.printed = []
            m.print_optimization(report, None, console)
            return console.printed

        return m, [
            Case("grid_combos", lambda: m.grid_combos({"a": [1, 2], "b": [3]}), ["itertools"]),
            Case("apply_params", lambda: m.apply_params(settings, {"score_threshold": 0.7, "fee_pct": 0.2}),
                 ["_STRATEGY_FIELDS", "_RISK_FIELDS", "replace"]),
            Case("config_snippet", lambda: m.config_snippet({"score_threshold": 0.7, "fee_pct": 0.2}),
                 ["_STRATEGY_FIELDS", "_RISK_FIELDS"]),
            Case("run_optimization", lambda: m.run_optimization(Exchange(), ["AUSDT"], settings, total_limit=300),
                 run_names),
            Case("print_optimization, console given", printed,
                 ["Table", "_fmt", "config_snippet", "_STRATEGY_FIELDS", "_RISK_FIELDS"]),
            Case("print_optimization, console made", lambda: m.print_optimization(report, None),
                 ["Console", "Table", "_fmt"]),
        ]
    raise SystemExit(f"unknown module {MODULE}")


# ---- the runs ------------------------------------------------------------------------


def outcome(case):
    try:
        result = case.call()
    except Exception as exc:  # noqa: BLE001 - the outcome is compared, whatever it is
        return ("raise", type(exc).__name__, str(exc))
    if case.normalize:
        result = case.normalize(result)
    return ("return", repr(result))


def install(module, values):
    for name, value in values.items():
        setattr(module, name, value)


def main():
    module, all_cases = cases()
    originals = dict(vars(module))
    runs = 0
    problems = []
    names_seen = set()
    for case in all_cases:
        for config in ("originals", "wrapped"):
            for name in case.names:
                names_seen.add(name)
                for mode in ("replace", "delete"):
                    def setup():
                        install(module, originals)
                        if config == "wrapped":
                            install(module, {n: wrapped(n, originals[n]) for n in case.names})
                        if case.prepare:
                            case.prepare()

                    setup()
                    INJ.at, INJ.count = None, 0
                    baseline = outcome(case)
                    points = INJ.count
                    for n in range(1, points + 1):
                        setup()
                        LOG.clear()
                        replacement = fresh(originals[name]) if config == "originals" else originals[name]

                        def act(name=name, mode=mode, replacement=replacement):
                            if mode == "replace":
                                setattr(module, name, replacement)
                            elif name in vars(module):
                                delattr(module, name)

                        INJ.at, INJ.count, INJ.action = n, 0, act
                        label = f"{case.label} / {config} / {mode} {name} at call point {n} of {points}"
                        sys.stderr.write(label + "\n")
                        sys.stderr.flush()
                        got = outcome(case)
                        INJ.at = None
                        runs += 1
                        allowed = [baseline]
                        if mode == "delete":
                            allowed.append(("raise", "NameError", f"name '{name}' is not defined"))
                        if got not in allowed:
                            problems.append(f"{label}: {got} instead of {allowed}")
                        dead = set()
                        for event, serial in LOG:
                            if event == "del":
                                dead.add(serial)
                            elif serial in dead:
                                problems.append(f"{label}: an object was used after it was freed")
                                break
    install(module, originals)
    print(json.dumps({"runs": runs, "names": len(names_seen), "problems": problems[:50]}))


if __name__ == "__main__":
    main()
