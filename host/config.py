"""Configuration of the vantrex host: dataclasses and the config.yaml loader.

A configuration file has the sections ``strategy:``, ``risk:``, ``universe:``
and ``exchange:`` plus the top-level keys ``timeframe`` and ``testnet``.
Every key is optional; a key that is not given keeps its default.  An
unknown key, a value of the wrong type or an impossible value makes
:func:`load_settings` raise :class:`ConfigError`, which names the file, the
key and the problem.  Nothing is silently replaced by a default.

Validation happens when a file is loaded; objects built in code (and the
copies that ``dataclasses.replace`` makes) are taken as given.
"""

from __future__ import annotations

import dataclasses
import math
import os
import types
import typing
from dataclasses import dataclass, field

import yaml

__all__ = [
    "ConfigError",
    "ExchangeConfig",
    "MAIN_URL",
    "RiskConfig",
    "Settings",
    "StrategyConfig",
    "TEST_URL",
    "TIMEFRAMES",
    "UniverseConfig",
    "load_settings",
]

#: Candle intervals of the exchange, with their length in seconds.
TIMEFRAMES = {
    "1m": 60, "3m": 180, "5m": 300, "15m": 900, "30m": 1800,
    "1h": 3600, "2h": 7200, "4h": 14400, "6h": 21600, "8h": 28800,
    "12h": 43200, "1d": 86400, "3d": 259200, "1w": 604800,
}

#: Public REST addresses of the exchange's main and test networks.
MAIN_URL = "https://api.binance.com"
TEST_URL = "https://testnet.binance.vision"

STRATEGY_TYPES = ("momentum", "pump_hunter")
SOURCES = ("sample", "files", "rest")


class ConfigError(ValueError):
    """A configuration file that cannot be used.

    ``path`` is the file, ``key`` the dotted key at fault (``None`` when the
    file as a whole is at fault) and ``problem`` what is wrong with it.
    """

    def __init__(self, path, key, problem):
        self.path = str(path)
        self.key = key
        self.problem = problem
        where = f"{self.path}: {key}" if key else self.path
        super().__init__(f"{where}: {problem}")


# -- value checks --------------------------------------------------------

@dataclass(frozen=True)
class _Check:
    test: typing.Callable[[typing.Any], bool]
    text: str


_POSITIVE = _Check(lambda v: v > 0, "must be greater than 0")
_NON_NEGATIVE = _Check(lambda v: v >= 0, "must be 0 or greater")
_UNIT = _Check(lambda v: 0 <= v <= 1, "must be between 0 and 1")
_PERCENT = _Check(lambda v: 0 < v <= 100, "must be greater than 0 and at most 100")
def _at_least(n):
    return _Check(lambda v: v >= n, f"must be at least {n}")


def _one_of(choices):
    return _Check(lambda v: v in choices, "must be one of " + ", ".join(map(repr, choices)))


_TIMEFRAME = _one_of(tuple(TIMEFRAMES))


def _setting(default, check=None):
    """A dataclass field with a default and an optional value check."""
    return field(default=default, metadata={"check": check} if check else {})


# -- the configuration classes ------------------------------------------

@dataclass
class StrategyConfig:
    """What the strategy trades on and how the pump-hunting scan is tuned."""

    strategy_type: str = _setting("momentum", _one_of(STRATEGY_TYPES))
    #: Entry when the bar's score (0..1) reaches this value.
    score_threshold: float = _setting(0.6, _UNIT)
    regime_symbol: str = "BTCUSDT"
    #: No entries while the regime symbol closes below its moving average.
    use_regime_filter: bool = True
    regime_ma: int = _setting(50, _at_least(2))
    # Indicator periods of the entry score, in bars.
    ema_fast: int = _setting(12, _POSITIVE)
    ema_slow: int = _setting(26, _at_least(2))
    rsi_period: int = _setting(14, _at_least(2))
    atr_period: int = _setting(14, _POSITIVE)
    volume_window: int = _setting(20, _at_least(2))
    breakout_window: int = _setting(20, _at_least(2))
    # Pump hunting: the quote-volume band of small caps (USDT) and the scans.
    ph_min_qv: float = _setting(100_000.0, _NON_NEGATIVE)
    ph_max_qv: float = _setting(10_000_000.0, _POSITIVE)
    ph_top_k: int = _setting(20, _POSITIVE)
    ph_scan_interval: str = _setting("15m", _TIMEFRAME)
    ph_recent_n: int = _setting(4, _POSITIVE)
    ph_baseline_w: int = _setting(48, _at_least(3))
    ph_max_24h_change_pct: float = _setting(25.0, _POSITIVE)
    ph_wakeup_min: float = _setting(0.4, _UNIT)
    #: How many confirmed candidates a cycle keeps; None keeps all.
    ph_candidate_pool: int | None = _setting(5, _NON_NEGATIVE)


@dataclass
class RiskConfig:
    """Exits, stake and costs of each trade."""

    stop_loss_atr_mult: float = _setting(2.0, _POSITIVE)
    take_profit_atr_mult: float = _setting(3.0, _POSITIVE)
    #: Fee per side, in percent of the traded value.
    fee_pct: float = _setting(0.1, _Check(lambda v: 0 <= v < 100, "must be 0 or greater and below 100"))
    #: Stake of each trade, in percent of the initial capital.
    position_size_pct: float = _setting(10.0, _PERCENT)
    initial_capital: float = _setting(10_000.0, _POSITIVE)


@dataclass
class UniverseConfig:
    """The default, volume-ranked universe of a trading cycle."""

    #: 24-hour quote volume a symbol needs, in USDT.
    min_24h_quote_volume: float = _setting(5_000_000.0, _NON_NEGATIVE)
    max_symbols: int = _setting(20, _POSITIVE)


@dataclass
class ExchangeConfig:
    """Where market data comes from.

    ``source`` is "sample" (the bundled, generated market; works offline),
    "files" (candle files in ``data_dir``) or "rest" (the exchange's public
    endpoints at ``main_url``, or at ``test_url`` when ``Settings.testnet``).
    """

    source: str = _setting("sample", _one_of(SOURCES))
    data_dir: str | None = None
    main_url: str = MAIN_URL
    test_url: str = TEST_URL
    #: Seconds to wait for one HTTP response.
    timeout: float = _setting(10.0, _POSITIVE)
    sample_seed: int = 7


@dataclass
class Settings:
    """The whole configuration of one bot or one optimization run."""

    strategy: StrategyConfig = field(default_factory=StrategyConfig)
    risk: RiskConfig = field(default_factory=RiskConfig)
    universe: UniverseConfig = field(default_factory=UniverseConfig)
    exchange: ExchangeConfig = field(default_factory=ExchangeConfig)
    #: Candle interval of trading and backtests.
    timeframe: str = _setting("1h", _TIMEFRAME)
    #: Use the exchange's test network instead of the main network.
    testnet: bool = False


_SECTIONS = {
    "strategy": StrategyConfig,
    "risk": RiskConfig,
    "universe": UniverseConfig,
    "exchange": ExchangeConfig,
}


# -- loading -------------------------------------------------------------

def load_settings(path) -> Settings:
    """Read a config.yaml into a new :class:`Settings`.

    Raises :class:`ConfigError` for a missing or unreadable file, malformed
    YAML, an unknown key, a wrong type or an impossible value.  A relative
    ``exchange.data_dir`` is taken relative to the file's folder.
    """
    path = os.fspath(path)
    try:
        with open(path, encoding="utf-8") as f:
            doc = yaml.safe_load(f)
    except FileNotFoundError:
        raise ConfigError(path, None, "file not found") from None
    except OSError as e:
        raise ConfigError(path, None, f"cannot read the file ({e.strerror})") from None
    except yaml.YAMLError as e:
        raise ConfigError(path, None, f"not valid YAML ({_yaml_problem(e)})") from None

    if doc is None:
        doc = {}
    if not isinstance(doc, dict):
        raise ConfigError(path, None, f"must be a mapping of keys, got {_kind(doc)}")

    top = {}
    for key, value in doc.items():
        if key in _SECTIONS:
            top[key] = _build(path, _SECTIONS[key], value, key)
        else:
            top[key] = value
    settings = _build(path, Settings, top, "")
    _check_consistency(path, settings)
    return _resolve_data_dir(path, settings)


def _build(path, cls, values, prefix):
    """Make a ``cls`` from a mapping of the file, checking every key."""
    if values is None:  # a section written with no keys
        values = {}
    if not isinstance(values, dict):
        raise ConfigError(path, prefix, f"must be a mapping of keys, got {_kind(values)}")
    fields = {f.name: f for f in dataclasses.fields(cls)}
    hints = typing.get_type_hints(cls)
    kwargs = {}
    for key, value in values.items():
        dotted = f"{prefix}.{key}" if prefix else str(key)
        if key not in fields:
            raise ConfigError(path, dotted, "unknown key (known keys: " + ", ".join(fields) + ")")
        tp = hints[key]
        if dataclasses.is_dataclass(tp):  # an already built section
            kwargs[key] = value
            continue
        value = _convert(path, dotted, value, tp)
        check = fields[key].metadata.get("check")
        if value is not None and check and not check.test(value):
            raise ConfigError(path, dotted, f"{check.text}, got {value!r}")
        kwargs[key] = value
    return cls(**kwargs)


def _convert(path, key, value, tp):
    """Check ``value`` against the annotation ``tp``; ints become floats for float fields."""
    optional = False
    if isinstance(tp, types.UnionType) or typing.get_origin(tp) is typing.Union:
        args = [a for a in typing.get_args(tp) if a is not type(None)]
        optional, tp = True, args[0]
    if value is None:
        if optional:
            return None
        raise ConfigError(path, key, f"must be {_TYPE_WORDS[tp]}, got nothing (null)")
    # bool is a subclass of int, but "yes" is no number of bars.
    if tp is bool:
        ok = isinstance(value, bool)
    elif tp is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
    elif tp is float:
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
        if ok:
            value = float(value)
            if not math.isfinite(value):
                raise ConfigError(path, key, f"must be a finite number, got {value!r}")
    else:
        ok = isinstance(value, tp)
    if not ok:
        problem = f"must be {_TYPE_WORDS[tp]}, got {_kind(value)} {value!r}"
        if tp in (int, float) and isinstance(value, str) and _parses_as_float(value):
            problem += " (YAML reads a number like 1e6 as text; write 1.0e+6 or 1000000)"
        raise ConfigError(path, key, problem)
    return value


def _parses_as_float(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


_TYPE_WORDS = {
    bool: "true or false",
    int: "an integer",
    float: "a number",
    str: "a text",
}


def _kind(value):
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, dict):
        return "a mapping"
    if isinstance(value, list):
        return "a list"
    return {int: "an integer", float: "a number", str: "a text"}.get(type(value), type(value).__name__)


def _yaml_problem(error):
    mark = getattr(error, "problem_mark", None)
    problem = getattr(error, "problem", None) or str(error)
    if mark is not None:
        return f"{problem} at line {mark.line + 1}, column {mark.column + 1}"
    return problem


def _check_consistency(path, settings):
    """Checks that involve two keys."""
    s = settings.strategy
    if s.ph_min_qv > s.ph_max_qv:
        raise ConfigError(path, "strategy.ph_min_qv",
                          f"must not exceed strategy.ph_max_qv ({s.ph_min_qv!r} > {s.ph_max_qv!r})")
    if s.ema_fast >= s.ema_slow:
        raise ConfigError(path, "strategy.ema_fast",
                          f"must be smaller than strategy.ema_slow ({s.ema_fast!r} >= {s.ema_slow!r})")
    if settings.exchange.source == "files" and not settings.exchange.data_dir:
        raise ConfigError(path, "exchange.data_dir", "is required when exchange.source is 'files'")


def _resolve_data_dir(path, settings):
    data_dir = settings.exchange.data_dir
    if data_dir is None or os.path.isabs(data_dir):
        return settings
    base = os.path.dirname(os.path.abspath(path))
    exchange = dataclasses.replace(settings.exchange, data_dir=os.path.join(base, data_dir))
    return dataclasses.replace(settings, exchange=exchange)
