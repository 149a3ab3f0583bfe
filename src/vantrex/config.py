"""Configuration of the vantrex host: dataclasses and the config.yaml loader.

A configuration file has the sections ``strategy:``, ``risk:``, ``universe:``
and ``exchange:`` plus the top-level keys ``timeframe`` and ``testnet``.
Every key is optional; a key that is not given keeps its default.  An
unknown key, a value of the wrong type or an impossible value makes
:func:`load_settings` raise :class:`ConfigError`, which names the file, the
key and the problem.  Nothing is silently replaced by a default.

When no file is named, ``config.yaml`` in the working directory is read if
there is one (the defaults are used otherwise); ``Settings.config_file``
and an INFO record of the ``vantrex.config`` logger say which file was read.
A key written twice is an error, not a silent last-wins.

Validation happens when a file is loaded; objects built in code (and the
copies that ``dataclasses.replace`` makes) are taken as given.
"""

from __future__ import annotations

import dataclasses
import json
import logging
import math
import os
import re
import reprlib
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
    "DEFAULT_FILE",
    "broken_rule",
    "settings_block",
    "find_config",
    "load_grid",
    "load_grid_file",
    "load_settings",
]

logger = logging.getLogger(__name__)


#: The file read from the working directory when no path is given.
DEFAULT_FILE = "config.yaml"

#: Candle intervals of the exchange, with their length in seconds.
TIMEFRAMES: dict[str, int] = {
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

    def __init__(self, path: str | os.PathLike[str], key: str | None, problem: str) -> None:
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
def _at_least(n: int) -> _Check:
    return _Check(lambda v: v >= n, f"must be at least {n}")


def _one_of(choices: tuple[str, ...]) -> _Check:
    return _Check(lambda v: v in choices, "must be one of " + ", ".join(map(repr, choices)))


_TIMEFRAME = _one_of(tuple(TIMEFRAMES))


def _setting(default: typing.Any, check: _Check | None = None) -> typing.Any:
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
    #: The file this configuration was read from; None when built in code.
    config_file: str | None = field(default=None, compare=False, metadata={"internal": True})


_SECTIONS = {
    "strategy": StrategyConfig,
    "risk": RiskConfig,
    "universe": UniverseConfig,
    "exchange": ExchangeConfig,
}


# -- loading -------------------------------------------------------------

def find_config(path: str | os.PathLike[str] | None = None) -> str | None:
    """The file :func:`load_settings` reads for ``path``.

    ``path`` itself when given; otherwise ``config.yaml`` in the working
    directory, or None when there is no such file (the defaults apply).
    """
    if path is not None:
        return os.fspath(path)
    candidate = os.path.join(os.getcwd(), DEFAULT_FILE)
    return candidate if os.path.isfile(candidate) else None


def load_settings(path: str | os.PathLike[str] | None = None) -> Settings:
    """Read a config.yaml into a new :class:`Settings`.

    Without ``path``, ``config.yaml`` in the working directory is read, or
    the defaults are used when there is none (see :func:`find_config`); the
    file read is logged at INFO and kept in ``Settings.config_file``.
    Raises :class:`ConfigError` for a missing or unreadable file, malformed
    YAML, a key given twice, an unknown key, a wrong type or an impossible
    value.  A relative ``exchange.data_dir`` is taken relative to the file's
    folder.
    """
    found = find_config(path)
    if found is None:
        logger.info("no %s in %s; using the default configuration", DEFAULT_FILE, os.getcwd())
        return Settings()
    path = found
    doc = _load(path, _parse)

    if doc is None:
        doc = {}
    if not isinstance(doc, dict):
        raise ConfigError(path, None, f"must be a mapping of keys, got {_kind(doc)}")

    top: dict[str, typing.Any] = {}
    for key, value in doc.items():
        if key in _SECTIONS:
            top[key] = _build(path, _SECTIONS[key], value, key)
        else:
            top[key] = value
    settings = _build(path, Settings, top, "")
    _check_consistency(path, settings)
    settings = dataclasses.replace(_resolve_data_dir(path, settings), config_file=os.path.abspath(path))
    logger.info("configuration read from %s", settings.config_file)
    return settings


def load_grid(path: str | os.PathLike[str]) -> dict[str, list[typing.Any]]:
    """A parameter grid from a YAML or JSON file: setting name -> list of candidates.

    Each name must be a strategy or risk setting and each candidate a value
    that the configuration file accepts for that setting (the same types and
    checks as :func:`load_settings`; ints become floats for float settings).
    Raises :class:`ConfigError` otherwise, and for a name given twice.  The
    file may also hold ``constraints:`` (see :func:`load_grid_file`); they
    are checked, and left out of the grid returned.
    """
    return load_grid_file(path)[0]


# The top-level key of a grid file that holds conditions between its settings.
_CONSTRAINTS_KEY = "constraints"


def load_grid_file(path: str | os.PathLike[str]) -> tuple[dict[str, list[typing.Any]], list[str]]:
    """The grid of a YAML or JSON grid file, as :func:`load_grid` reads it, and
    the texts of its ``constraints:`` in file order (an empty list without one).

    ``constraints`` must be a list of non-empty texts, each a condition
    between the grid's settings such as ``ema_fast < ema_slow``; this only
    checks that they are texts, the conditions themselves are read where
    the grid is searched.  Raises :class:`ConfigError` like :func:`load_grid`.
    """
    path = os.fspath(path)
    yaml_text: list[str] = []  # kept for the lines of a bad constraint

    def parse_yaml(path: str, text: str) -> typing.Any:
        doc = _parse(path, text)
        yaml_text.append(text)
        return doc

    doc = _load(path, _parse_json if path.lower().endswith(".json") else parse_yaml)
    constraints: list[str] = []
    if isinstance(doc, dict) and _CONSTRAINTS_KEY in doc:
        doc = dict(doc)
        constraints = _constraint_texts(path, doc.pop(_CONSTRAINTS_KEY), yaml_text)
    if not isinstance(doc, dict) or not doc:
        raise ConfigError(path, None, "must map each parameter to a list of candidate values, "
                                      "e.g. score_threshold: [0.5, 0.6]")
    fields = _parameter_fields()
    grid = {}
    for key, values in doc.items():
        if key not in fields:
            raise ConfigError(path, key, "not a strategy or risk setting (those are: "
                                         + ", ".join(fields) + ")")
        if not isinstance(values, list) or not values:
            raise ConfigError(path, key, f"must be a non-empty list of candidate values, got {_shown(values)}")
        tp, check = fields[key]
        grid[str(key)] = [_candidate(path, key, value, tp, check) for value in values]
    return grid, constraints


def _constraint_texts(path: str, values: typing.Any, yaml_text: list[str]) -> list[str]:
    """The texts of ``constraints:``, checked; a bad one names its line when the
    file is YAML (``yaml_text`` then holds its text)."""
    def on_line(item: int | None) -> str:
        line = _constraint_line(yaml_text[0], item) if yaml_text else None
        return f" (line {line})" if line else ""

    if not isinstance(values, list):
        got = "nothing (null)" if values is None else f"{_kind(values)} {_shown(values)}"
        raise ConfigError(path, _CONSTRAINTS_KEY, "must be a list of conditions such as "
                                                  f"['ema_fast < ema_slow'], got {got}{on_line(None)}")
    for i, value in enumerate(values):
        if not isinstance(value, str) or not value.strip():
            if isinstance(value, str):
                problem = f"is blank ({_shown(str(value))})"
            elif value is None:
                problem = "must be a text, got nothing (null)"
            else:
                problem = f"must be a text, got {_kind(value)} {_shown(value)}"
            raise ConfigError(path, _CONSTRAINTS_KEY, f"item {i + 1} {problem}{on_line(i)}")
    return [str(value) for value in values]


def _constraint_line(text: str, item: int | None) -> int | None:
    """The line of the top-level ``constraints`` key of the YAML ``text`` (``item``
    None) or of its item ``item``; None where the text holds no such node."""
    loader = _Loader(text)
    try:
        node = loader.get_single_node()
    finally:
        loader.dispose()
    if not isinstance(node, yaml.MappingNode):
        return None
    for key_node, value_node in node.value:
        if isinstance(key_node, yaml.ScalarNode) and key_node.value == _CONSTRAINTS_KEY:
            if item is None:
                return key_node.start_mark.line + 1
            if isinstance(value_node, yaml.SequenceNode) and item < len(value_node.value):
                return value_node.value[item].start_mark.line + 1
    return None


def settings_block(params: typing.Mapping[str, typing.Any]) -> str:
    """The ``strategy:`` and ``risk:`` sections of config.yaml holding ``params``
    (setting name -> value), each value written so that the file loads back to
    exactly it (null for None, 1.0e-05 for 1e-05, a text YAML would read as
    something else in quotes)."""
    lines = []
    for section, cls in (("strategy", StrategyConfig), ("risk", RiskConfig)):
        names = {f.name for f in dataclasses.fields(cls)}
        keys = [k for k in params if k in names]
        if keys:
            lines.append(f"{section}:")
            lines += [f"  {k}: {_yaml_scalar(params[k])}" for k in keys]
    return "\n".join(lines)


def _yaml_scalar(value: typing.Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return _yaml_float(repr(value), value)
    text = str(value)
    return text if yaml.safe_load(text) == text and text.strip() == text and text else json.dumps(text)


def _candidate(path: str, key: str, value: typing.Any, tp: typing.Any, check: _Check | None) -> typing.Any:
    """One candidate of a grid, converted and checked as a value of the configuration file."""
    shown = str(value) if isinstance(value, str) else value
    try:
        value = _convert(path, key, value, tp)
    except ConfigError as e:
        raise ConfigError(path, key, f"candidate {_shown(shown)} {e.problem}") from None
    if value is not None and check and not check.test(value):
        raise ConfigError(path, key, f"candidate {_shown(shown)}: {check.text}")
    return value


def _parse_json(path: str, text: str) -> typing.Any:
    """The JSON document ``text``; a key given twice is a ConfigError."""
    def mapping(pairs: list[tuple[str, typing.Any]]) -> dict[str, typing.Any]:
        result: dict[str, typing.Any] = {}
        for key, value in pairs:
            if key in result:
                raise ConfigError(path, key, _json_twice(text, key))
            result[key] = value
        return result
    return json.loads(text, object_pairs_hook=mapping)


def _json_twice(text: str, key: str) -> str:
    # The decoder does not say where a key was; find the key's first two
    # places in the text, as a key (followed by a colon).
    pattern = re.escape(json.dumps(key)) + r"\s*:"
    lines = [text.count("\n", 0, m.start()) + 1 for m in re.finditer(pattern, text)]
    if len(lines) >= 2:
        return f"given twice, on lines {lines[0]} and {lines[1]}"
    return "given twice"


#: The largest configuration or grid file read, in bytes: such files are a
#: few kilobytes, and a larger one is a wrong path (or /dev/zero).
MAX_FILE_BYTES = 1 << 20
#: The most values a file may stand for once its YAML aliases are expanded:
#: a few aliases nested in one another can stand for billions of them.
MAX_EXPANDED_VALUES = 100_000


def _load(path: str, parse: typing.Callable[[str, str], typing.Any]) -> typing.Any:
    """The document of the file ``path`` read by ``parse(path, text)``; every
    way it can fail is a ConfigError naming the file."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_FILE_BYTES + 1)
        if len(data) > MAX_FILE_BYTES:
            raise ConfigError(path, None, f"larger than {MAX_FILE_BYTES:,} bytes, too large for a "
                                          "configuration or grid file")
        return parse(path, data.decode("utf-8"))
    except ConfigError:
        raise
    except FileNotFoundError:
        raise ConfigError(path, None, "file not found") from None
    except IsADirectoryError:
        raise ConfigError(path, None, "is a folder, not a file") from None
    except OSError as e:
        raise ConfigError(path, None, f"cannot read the file ({e.strerror or e})") from None
    except UnicodeDecodeError as e:
        raise ConfigError(path, None, f"not UTF-8 text ({e.reason} at byte {e.start})") from None
    except RecursionError:
        raise ConfigError(path, None, "nested too deeply") from None
    except yaml.YAMLError as e:
        raise ConfigError(path, None, f"not valid YAML ({_shown_text(_yaml_problem(e))})") from None
    except ValueError as e:  # the decoder's errors, and a number too long to read
        kind = "JSON" if parse is _parse_json else "YAML"
        raise ConfigError(path, None, f"not valid {kind} ({_shown_text(str(e))})") from None


_SHORT = reprlib.Repr()
_SHORT.maxstring = _SHORT.maxother = 80
_SHORT.maxlevel, _SHORT.maxlist, _SHORT.maxdict = 3, 8, 8
if hasattr(_SHORT, "maxlong"):
    _SHORT.maxlong = 80


def _shown(value: object) -> str:
    """The repr of a value from a file, cut short: a message must not hold a whole file."""
    return _SHORT.repr(value)


def _shown_text(text: str, limit: int = 200) -> str:
    return text if len(text) <= limit else text[:limit - 3] + "..."


class _PlainText(str):
    """Text written without quotes: a number-like one is worth a hint."""


class _Loader(yaml.SafeLoader):  # type: ignore[misc]  # PyYAML ships no types
    """The safe loader, keeping note of which texts were written without quotes."""


def _construct_text(loader: yaml.SafeLoader, node: yaml.ScalarNode) -> str:
    text = loader.construct_scalar(node)
    return _PlainText(text) if node.style is None else text


_Loader.add_constructor("tag:yaml.org,2002:str", _construct_text)


def _parse(path: str, text: str) -> typing.Any:
    """The YAML document ``text``; a key given twice, or aliases that stand for
    too many values, are a ConfigError."""
    loader = _Loader(text)
    try:
        node = loader.get_single_node()
        if node is None:
            return None
        if _expanded_size(node, {}) > MAX_EXPANDED_VALUES:
            raise ConfigError(path, None, f"its aliases stand for more than {MAX_EXPANDED_VALUES:,} "
                                          "values")
        _check_duplicates(path, node, "", set())
        return loader.construct_document(node)
    finally:
        loader.dispose()


def _expanded_size(node: yaml.Node, sizes: dict[int, int]) -> int:
    """The number of nodes under ``node`` with every alias expanded, counted
    once per distinct node (an alias is the node it names, shared)."""
    known = sizes.get(id(node))
    if known is not None:
        return known
    sizes[id(node)] = MAX_EXPANDED_VALUES + 1  # a node met again inside itself: a cycle
    size = 1
    if isinstance(node, yaml.SequenceNode):
        for child in node.value:
            size += _expanded_size(child, sizes)
            if size > MAX_EXPANDED_VALUES:
                break
    elif isinstance(node, yaml.MappingNode):
        for key, value in node.value:
            size += _expanded_size(key, sizes) + _expanded_size(value, sizes)
            if size > MAX_EXPANDED_VALUES:
                break
    sizes[id(node)] = size
    return size


def _check_duplicates(path: str, node: yaml.Node, prefix: str, seen_nodes: set[int]) -> None:
    if not isinstance(node, yaml.MappingNode) or id(node) in seen_nodes:
        return
    seen_nodes.add(id(node))  # an alias can point back to a mapping already checked
    lines: dict[tuple[str, str], int] = {}
    for key_node, value_node in node.value:
        if not isinstance(key_node, yaml.ScalarNode) or key_node.tag == "tag:yaml.org,2002:merge":
            continue
        dotted = f"{prefix}.{key_node.value}" if prefix else key_node.value
        line = key_node.start_mark.line + 1
        first = lines.setdefault((key_node.tag, key_node.value), line)
        if first != line:
            raise ConfigError(path, dotted, f"given twice, on lines {first} and {line}")
        _check_duplicates(path, value_node, dotted, seen_nodes)


def _build(path: str, cls: typing.Any, values: typing.Any, prefix: str) -> typing.Any:
    """Make a ``cls`` from a mapping of the file, checking every key."""
    if values is None:  # a section written with no keys
        values = {}
    if not isinstance(values, dict):
        raise ConfigError(path, prefix, f"must be a mapping of keys, got {_kind(values)}")
    fields = {f.name: f for f in dataclasses.fields(cls) if not f.metadata.get("internal")}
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
            raise ConfigError(path, dotted, f"{check.text}, got {_shown(value)}")
        kwargs[key] = value
    return cls(**kwargs)


def _convert(path: str, key: str, value: typing.Any, tp: typing.Any) -> typing.Any:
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
        if ok and tp is str:
            value = str(value)
    if not ok:
        shown = str(value) if isinstance(value, str) else value
        problem = f"must be {_TYPE_WORDS[tp]}, got {_kind(value)} {_shown(shown)}"
        hint = _number_hint(tp, value)
        if hint:
            problem += f" ({hint})"
        raise ConfigError(path, key, problem)
    return value


def _number_hint(tp: typing.Any, value: typing.Any) -> str | None:
    """How to write ``value`` so that the ``tp`` key takes it, or None.

    Only what the key accepts is suggested, and a text the user quoted gets
    no hint: quoting was a choice.
    """
    if isinstance(value, _PlainText):
        number = _finite_float(value)
        if number is None:
            return None
        if tp is int:
            return f"YAML reads {value} as text; write {int(number)}" if number.is_integer() else None
        if tp is float:
            forms = [_yaml_float(value, number)]
            if number.is_integer() and abs(number) < 1e16:
                forms.append(str(int(number)))
            return f"YAML reads {value} as text; write " + " or ".join(forms)
        return None
    if tp is int and isinstance(value, float) and math.isfinite(value) and value.is_integer():
        return f"write {int(value)}"
    return None


def _finite_float(text: str) -> float | None:
    try:
        number = float(text)
    except ValueError:
        return None
    return number if math.isfinite(number) else None


def _yaml_float(text: str, number: float) -> str:
    """``text`` (like 1e6) in the form YAML reads as a float (1.0e+6)."""
    mantissa, e, exponent = text.replace("E", "e").partition("e")
    if "." not in mantissa:
        mantissa += ".0"
    if e and exponent[:1] not in ("+", "-"):
        exponent = "+" + exponent
    candidate = mantissa + e + exponent
    if yaml.safe_load(candidate) == number:
        return candidate
    mantissa, e, exponent = repr(number).partition("e")
    return (mantissa if "." in mantissa else mantissa + ".0") + e + exponent


_TYPE_WORDS = {
    bool: "true or false",
    int: "an integer",
    float: "a number",
    str: "a text",
}


def _kind(value: object) -> str:
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, dict):
        return "a mapping"
    if isinstance(value, list):
        return "a list"
    if isinstance(value, int):
        return "an integer"
    if isinstance(value, float):
        return "a number"
    if isinstance(value, str):
        return "a text"
    return type(value).__name__


def _yaml_problem(error: yaml.YAMLError) -> str:
    mark = getattr(error, "problem_mark", None)
    problem = getattr(error, "problem", None) or str(error)
    if mark is not None:
        return f"{problem} at line {mark.line + 1}, column {mark.column + 1}"
    return problem


def broken_rule(settings: Settings) -> tuple[str, str] | None:
    """The first rule between two keys that ``settings`` breaks, as (dotted key,
    problem), or None: the checks :func:`load_settings` makes beyond each
    value's own, for settings made in code (such as a grid's combinations)."""
    s = settings.strategy
    if s.ph_min_qv > s.ph_max_qv:
        return ("strategy.ph_min_qv",
                f"must not exceed strategy.ph_max_qv ({s.ph_min_qv!r} > {s.ph_max_qv!r})")
    if s.ema_fast >= s.ema_slow:
        return ("strategy.ema_fast",
                f"must be smaller than strategy.ema_slow ({s.ema_fast!r} >= {s.ema_slow!r})")
    if settings.exchange.source == "files" and not settings.exchange.data_dir:
        return ("exchange.data_dir", "is required when exchange.source is 'files'")
    return None


def _check_consistency(path: str, settings: Settings) -> None:
    """Checks that involve two keys."""
    broken = broken_rule(settings)
    if broken is not None:
        raise ConfigError(path, *broken)


def _resolve_data_dir(path: str, settings: Settings) -> Settings:
    data_dir = settings.exchange.data_dir
    if data_dir is None or os.path.isabs(data_dir):
        return settings
    base = os.path.dirname(os.path.abspath(path))
    exchange = dataclasses.replace(settings.exchange, data_dir=os.path.join(base, data_dir))
    return dataclasses.replace(settings, exchange=exchange)


# -- one parameter set, from a command line or a run document -------------------

def _parameter_fields() -> dict[str, tuple[typing.Any, _Check | None]]:
    """Strategy and risk setting name -> (annotation, value check)."""
    fields: dict[str, tuple[typing.Any, _Check | None]] = {}
    for cls in (StrategyConfig, RiskConfig):
        hints = typing.get_type_hints(cls)
        for f in dataclasses.fields(cls):
            fields.setdefault(f.name, (hints[f.name], f.metadata.get("check")))
    return fields


def checked_parameter(key: str, value: typing.Any, source: str) -> typing.Any:
    """``value`` of the strategy or risk setting ``key``, converted and checked as
    :func:`load_settings` takes it from a file (an int becomes a float for a float
    setting).  Raises :class:`ConfigError` naming ``source`` (where the value was
    given: an option, a document) and the key."""
    fields = _parameter_fields()
    if key not in fields:
        raise ConfigError(source, key, "not a strategy or risk setting (those are: "
                                       + ", ".join(fields) + ")")
    tp, check = fields[key]
    value = _convert(source, key, value, tp)
    if value is not None and check and not check.test(value):
        raise ConfigError(source, key, f"{check.text}, got {_shown(value)}")
    return value


def parameter(text: str, source: str = "--set") -> tuple[str, typing.Any]:
    """A ``key=value`` text as (setting name, value): ``key`` a strategy or risk
    setting, ``value`` read as the configuration file's YAML reads it (so 0.5 is a
    number, null is None, true is true) and checked by :func:`checked_parameter`."""
    key, equals, raw = text.partition("=")
    key = key.strip()
    if not equals or not key:
        raise ConfigError(source, None, f"write KEY=VALUE, e.g. score_threshold=0.5, got {_shown(text)}")
    if key not in _parameter_fields():  # named before its value is read
        checked_parameter(key, None, source)
    try:
        value = _parse(source, raw)
    except yaml.YAMLError as e:
        raise ConfigError(source, key, f"not valid YAML ({_shown_text(_yaml_problem(e))})") from None
    return key, checked_parameter(key, value, source)


def settings_from_mapping(values: typing.Any, source: str, key: str = "config") -> Settings:
    """A :class:`Settings` from the mapping ``dataclasses.asdict`` made of one (as a
    run document records its configuration), every key and value checked as
    :func:`load_settings` checks a file's.  ``source`` names the document and ``key``
    where the mapping sits in it, for the :class:`ConfigError` raised otherwise.
    The file the configuration was once read from is not a setting and is ignored."""
    if not isinstance(values, dict):
        raise ConfigError(source, key, f"must be a mapping of keys, got {_kind(values)}")
    top: dict[str, typing.Any] = {}
    for name, value in values.items():
        if name == "config_file":
            continue
        top[name] = _build(source, _SECTIONS[name], value, f"{key}.{name}") if name in _SECTIONS else value
    settings = _build(source, Settings, top, key)
    broken = broken_rule(settings)
    if broken is not None:
        raise ConfigError(source, f"{key}.{broken[0]}", broken[1])
    return typing.cast(Settings, settings)
