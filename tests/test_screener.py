"""vantrex.screener: the volume-ranked default universe, the pump-hunting scan
and the choice between them.

rank_by_volume is checked against the literal pandas chain (the pure-Python
counterpart in bench/) on fixed and on generated frames, on whichever pandas
this interpreter resolves; the pump-hunting path runs against a fake analysis
module that records what it is asked."""

from __future__ import annotations

import contextlib
import copy
import decimal
import fractions
import inspect
import logging
import math
import pathlib
import pickle
import subprocess
import sys
import threading
import types

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest
from hypothesis import HealthCheck, given, settings as hyp_settings, strategies as st

import vantrex
from vantrex import screener
from vantrex.config import Settings, StrategyConfig, UniverseConfig

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import pyref_screener  # noqa: E402 - the literal chain, our oracle

LOGGER = "vantrex.screener"
EMPTY_MSG = "24h istatistikleri boş; taranacak sembol yok."
MISSING_MSG = "24h istatistiklerinde 'quote_volume' sütunu yok; mevcut sütunlar: %s"
INFO_MSG = "Evren tarandı: %d izinli sembolden %d tanesi hacim>=%.0f eşiğini geçti, ilk %d seçildi."
PH_INFO = "pump_hunter: %d küçük-cap tarandı, %d aday ikili-teyitten geçti -> %s"
PH_WARN = "pump_hunter tarama başarısız: %s"


class Records(logging.Handler):
    """Every record of the screener's logger while installed."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record):
        self.records.append(record)

    @property
    def lines(self):
        """(level name, message format, args) of each record."""
        return [(r.levelname, r.msg, r.args) for r in self.records]


@contextlib.contextmanager
def capture():
    log = logging.getLogger(LOGGER)
    handler, level = Records(), log.level
    log.addHandler(handler)
    log.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        log.removeHandler(handler)
        log.setLevel(level)


@pytest.fixture
def logs():
    with capture() as handler:
        yield handler


@pytest.fixture
def quiet():
    """The screener's logger switched off, so that thousands of calls print nothing."""
    log = logging.getLogger(LOGGER)
    log.disabled = True
    yield
    log.disabled = False


def stats(volumes, index=None, **extra):
    """A 24-hour statistics frame: one row per volume, labelled S0USDT, S1USDT ... by default."""
    if index is None:
        index = [f"S{i}USDT" for i in range(len(volumes))]
    return pd.DataFrame({"quote_volume": volumes, **extra}, index=index)


def allowed_of(frame):
    return {label for label in frame.index}


def same_outcome(fn_a, fn_b):
    """Run both; return their (result or exception text, log lines)."""
    outcomes = []
    for fn in (fn_a, fn_b):
        with capture() as handler:
            try:
                value = ("returned", fn())
            except Exception as exc:  # noqa: BLE001 - the exception is the outcome here
                value = ("raised", type(exc), str(exc))
        outcomes.append((value, repr(handler.lines)))
    return outcomes


# ---- the module ---------------------------------------------------------------


def test_module_attributes_in_order():
    names = [n for n in vars(screener) if not n.startswith("__")]
    assert names == ["logging", "pd", "Settings", "logger",
                     "rank_by_volume", "screen_universe", "get_symbols_for_cycle"]
    assert screener.logging is logging
    assert screener.pd is pd
    assert screener.Settings is Settings
    assert screener.logger is logging.getLogger(LOGGER)


def test_importing_the_module_does_not_import_the_analysis_module(tmp_path):
    code = "import sys, vantrex.screener; print('vantrex.analysis' in sys.modules)"
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert done.stdout == "False\n"


FUNCTIONS = [
    ("rank_by_volume",
     "(stats_df: 'pd.DataFrame', allowed: 'set[str]', min_vol: 'float', top_n: 'int') -> 'list[str]'",
     {"stats_df": "pd.DataFrame", "allowed": "set[str]", "min_vol": "float", "top_n": "int",
      "return": "list[str]"}),
    ("screen_universe", "(exchange, settings: 'Settings') -> 'list[str]'",
     {"settings": "Settings", "return": "list[str]"}),
    ("get_symbols_for_cycle", "(exchange, settings: 'Settings') -> 'tuple[list[str], dict]'",
     {"settings": "Settings", "return": "tuple[list[str], dict]"}),
]


@pytest.mark.parametrize("name, signature, annotations", FUNCTIONS)
def test_function_introspection(name, signature, annotations):
    fn = getattr(screener, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "vantrex.screener"
    assert str(inspect.signature(fn)) == signature
    assert fn.__annotations__ == annotations
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn


def _ref_defs():
    ns: dict = {}
    exec("def rank_by_volume(stats_df, allowed, min_vol, top_n): pass\n"  # noqa: S102 - constant source
         "def screen_universe(exchange, settings): pass\n"
         "def get_symbols_for_cycle(exchange, settings): pass\n", ns)
    return ns


REF_DEFS = _ref_defs()
BINDING_CALLS = [
    ("rank_by_volume", (), {}),
    ("rank_by_volume", (None, set(), 1.0), {}),
    ("rank_by_volume", (None, set(), 1.0, 1, 2), {}),
    ("rank_by_volume", (None, set(), 1.0), {"top_n": 1, "stats_df": None}),
    ("rank_by_volume", (None, set(), 1.0, 1), {"limit": 1}),
    ("screen_universe", (None,), {}),
    ("screen_universe", (None, None, None), {}),
    ("screen_universe", (None,), {"exchange": None}),
    ("get_symbols_for_cycle", (), {"settings": None}),
    ("get_symbols_for_cycle", (None, None), {"bogus": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", BINDING_CALLS)
def test_binding_errors_are_the_interpreters(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        REF_DEFS[name](*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(screener, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


# ---- rank_by_volume: arguments --------------------------------------------------


class SetSub(set):
    pass


@pytest.mark.parametrize("allowed, got", [
    (["S0USDT"], "list"), (frozenset({"S0USDT"}), "frozenset"), (SetSub({"S0USDT"}), "SetSub"),
    (None, "NoneType"), ({"S0USDT": 1}, "dict"), ("S0USDT", "str"),
])
def test_allowed_must_be_exactly_a_set(logs, allowed, got):
    with pytest.raises(TypeError) as info:
        screener.rank_by_volume(stats([1.0]), allowed, 0.0, 5)
    assert str(info.value) == f"Argument 'allowed' has incorrect type (expected set, got {got})"
    assert logs.lines == []


class Real:
    def __float__(self):
        return 2.0


class Index:
    def __index__(self):
        return 2


@pytest.mark.parametrize("min_vol, kept", [
    (2, ["S2USDT", "S1USDT"]), (2.0, ["S2USDT", "S1USDT"]), (True, ["S2USDT", "S1USDT", "S0USDT"]),
    (Real(), ["S2USDT", "S1USDT"]), (Index(), ["S2USDT", "S1USDT"]), (decimal.Decimal("1.5"), ["S2USDT", "S1USDT"]),
    (np.float32(2.5), ["S2USDT"]), (-math.inf, ["S2USDT", "S1USDT", "S0USDT"]), (math.nan, []),
])
def test_min_vol_is_converted_to_float(logs, min_vol, kept):
    frame = stats([1.0, 2.0, 3.0])
    assert screener.rank_by_volume(frame, allowed_of(frame), min_vol, 10) == kept
    ((level, msg, args),) = logs.lines
    assert type(args[2]) is float
    assert repr(args[2]) == repr(float(min_vol))


@pytest.mark.parametrize("min_vol, message", [
    ("5", "must be real number, not str"), (None, "must be real number, not NoneType"),
    ([1], "must be real number, not list"), (1j, "must be real number, not complex"),
])
def test_min_vol_that_is_not_a_real_number(logs, min_vol, message):
    with pytest.raises(TypeError) as info:
        screener.rank_by_volume(stats([1.0]), {"S0USDT"}, min_vol, 5)
    assert str(info.value) == message
    assert logs.lines == []


@pytest.mark.parametrize("top_n, length", [
    (2, 2), (2.9, 2), (-0.5, None), (True, 1), (False, None), (np.int64(1), 1), (fractions.Fraction(7, 2), 3),
    (decimal.Decimal("2.99"), 2), (Index(), 2), (10**30, 4), (-(10**30), None),
])
def test_top_n_conversions(logs, top_n, length):
    frame = stats([4.0, 3.0, 2.0, 1.0])
    result = screener.rank_by_volume(frame, allowed_of(frame), 0.0, top_n)
    if length is None:  # not positive: nothing is wanted, nothing is logged
        assert result == [] and logs.lines == []
    else:
        assert result == ["S0USDT", "S1USDT", "S2USDT", "S3USDT"][:length]
        assert logs.lines == [("INFO", INFO_MSG, (4, 4, 0.0, length))]


@pytest.mark.parametrize("top_n, error, message", [
    ("5", TypeError, "Argument 'top_n' has incorrect type (expected int, got str)"),
    (None, TypeError, "Argument 'top_n' has incorrect type (expected int, got NoneType)"),
    ([5], TypeError, "Argument 'top_n' has incorrect type (expected int, got list)"),
    (math.nan, ValueError, "cannot convert float NaN to integer"),
    (math.inf, OverflowError, "cannot convert float infinity to integer"),
])
def test_top_n_that_is_not_a_number(logs, top_n, error, message):
    with pytest.raises(error) as info:
        screener.rank_by_volume(None, set(), 0.0, top_n)
    assert str(info.value) == message
    assert logs.lines == []  # checked before the empty frame is even looked at


def test_argument_checks_come_first(logs):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"stats_df.{name} read before the arguments were checked")

    with pytest.raises(TypeError, match="'top_n'"):
        screener.rank_by_volume(Untouchable(), set(), 0.0, "1")
    with pytest.raises(TypeError, match="'allowed'"):
        screener.rank_by_volume(Untouchable(), [], 0.0, 1)


def test_all_arguments_by_keyword():
    frame = stats([1.0, 2.0])
    assert screener.rank_by_volume(top_n=1, min_vol=0, allowed={"S0USDT"}, stats_df=frame) == ["S0USDT"]


# ---- rank_by_volume: the steps --------------------------------------------------


@pytest.mark.parametrize("frame", [
    None,
    pd.DataFrame({"quote_volume": []}),
    pd.DataFrame(index=["S0USDT", "S1USDT"]),  # rows but no columns: empty too
    pd.DataFrame(),
], ids=["None", "no rows", "no columns", "nothing"])
@pytest.mark.parametrize("top_n", [5, 0, -3])
def test_empty_statistics(logs, frame, top_n):
    result = screener.rank_by_volume(frame, {"S0USDT"}, 0.0, top_n)
    assert result == [] and type(result) is list
    assert logs.lines == [("WARNING", EMPTY_MSG, ())]


@pytest.mark.parametrize("top_n", [5, 0])
def test_missing_column_lists_the_columns(logs, top_n):
    frame = pd.DataFrame({"volume": [1.0], "quoteVolume": [2.0]}, index=["S0USDT"])
    assert screener.rank_by_volume(frame, {"S0USDT"}, 0.0, top_n) == []
    ((level, msg, args),) = logs.lines
    assert (level, msg) == ("ERROR", MISSING_MSG)
    assert args == (["volume", "quoteVolume"],) and type(args[0]) is list


def test_a_fresh_list_every_time():
    frame = stats([1.0])
    first = screener.rank_by_volume(frame, {"S0USDT"}, 0.0, 5)
    assert first == ["S0USDT"] and screener.rank_by_volume(frame, {"S0USDT"}, 0.0, 5) is not first
    assert screener.rank_by_volume(None, set(), 0.0, 5) is not screener.rank_by_volume(None, set(), 0.0, 5)


BELOW = math.nextafter(5e6, 0)
RANKING_CASES = {
    "threshold is inclusive": (stats([5e6, BELOW, 6e6]), None, 5e6, 10, ["S2USDT", "S0USDT"], 2),
    "descending by volume": (stats([1.0, 3.0, 2.0]), None, 0.0, 10, ["S1USDT", "S2USDT", "S0USDT"], 3),
    "ties keep row order": (stats([2.0, 3.0, 2.0, 3.0, 2.0]), None, 0.0, 10,
                            ["S1USDT", "S3USDT", "S0USDT", "S2USDT", "S4USDT"], 5),
    "zero and minus zero tie": (stats([-0.0, 0.0, -0.0]), None, 0.0, 10, ["S0USDT", "S1USDT", "S2USDT"], 3),
    "NaN and infinity": (stats([math.nan, math.inf, 1.0, -math.inf]), None, -math.inf, 10,
                         ["S1USDT", "S2USDT", "S3USDT"], 3),
    "texts ranked as numbers": (stats(["9", "10", "1e1", " 11 ", "x", "", None]), None, 0.0, 10,
                                ["S3USDT", "S1USDT", "S2USDT", "S0USDT"], 4),
    "objects ranked as numbers": (stats([9, "10", 2.5, None, decimal.Decimal("7")], index=None), None, 0.0, 10,
                                  ["S1USDT", "S0USDT", "S4USDT", "S2USDT"], 4),
    "integers": (stats([2**62, 2**62 + 1, 3, -1]), None, 0.0, 10, ["S1USDT", "S0USDT", "S2USDT"], 3),
    "duplicate labels are listed twice": (stats([1.0, 3.0, 2.0], index=["AUSDT", "BUSDT", "AUSDT"]), None, 0.0, 10,
                                          ["BUSDT", "AUSDT", "AUSDT"], 3),
    "rows not allowed are dropped": (stats([1.0, 3.0, 2.0]), {"S0USDT", "S2USDT", "ZZZUSDT"}, 0.0, 10,
                                     ["S2USDT", "S0USDT"], 2),
    "cut to top_n after counting": (stats([1.0, 3.0, 2.0]), None, 0.0, 2, ["S1USDT", "S2USDT"], 3),
    "integer labels come out as texts": (stats([1.0, 3.0], index=[7, 8]), {7, 8}, 0.0, 10, ["8", "7"], 2),
    "integer labels do not match texts": (stats([1.0, 3.0], index=[7, 8]), {"7", "8"}, 0.0, 10, [], 0),
    "mixed labels": (stats([1.0, 3.0, 2.0], index=pd.Index(["A", 5, 2.5], dtype=object)), {"A", 5, 2.5},
                     0.0, 10, ["5", "2.5", "A"], 3),
    "empty allowed": (stats([1.0, 3.0]), set(), 0.0, 10, [], 0),
    "nobody reaches the threshold": (stats([1.0, 3.0]), None, 1e9, 10, [], 0),
    "other columns are ignored": (stats([1.0, 3.0], volume=["a", None], quote=[9, 9]), None, 0.0, 10,
                                  ["S1USDT", "S0USDT"], 2),
}


@pytest.mark.parametrize("case", list(RANKING_CASES))
def test_ranking(logs, case):
    frame, allowed, min_vol, top_n, expected, passed = RANKING_CASES[case]
    allowed = allowed_of(frame) if allowed is None else allowed
    result = screener.rank_by_volume(frame, allowed, min_vol, top_n)
    assert result == expected
    assert all(type(s) is str for s in result)
    assert logs.lines == [("INFO", INFO_MSG, (len(allowed), passed, float(min_vol), len(expected)))]


def test_labels_are_converted_with_str(logs):
    class Label(str):
        def __str__(self):
            return "converted"

    frame = stats([1.0, 2.0], index=pd.Index([Label("AUSDT"), "BUSDT"], dtype=object))
    result = screener.rank_by_volume(frame, {"AUSDT", "BUSDT"}, 0.0, 5)
    assert result == ["BUSDT", "converted"] and all(type(s) is str for s in result)


# Frames that the native code must hand to pandas as they are: the result,
# the exception and the log lines are the literal chain's.
ODD_FRAMES = {
    "nullable floats": lambda: stats(pd.array([1.5, None, 3.0], dtype="Float64")),
    "nullable integers": lambda: stats(pd.array([1, None, 3], dtype="Int64")),
    "explicit string dtype": lambda: stats(pd.array(["1.5", None, "3"], dtype="string")),
    "categorical": lambda: stats(pd.Categorical(["2", "1", "3"])),
    "float32": lambda: stats(np.array([16777217.0, 16777216.0, 2.5], dtype=np.float32)),
    "int8": lambda: stats(np.array([5, 3, 1], dtype=np.int8)),
    "uint64 beyond int64": lambda: stats(np.array([2**64 - 1, 2**63, 1], dtype=np.uint64)),
    "booleans": lambda: stats([True, False, True]),
    "datetimes": lambda: stats(pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-03"])),
    "complex": lambda: stats([1 + 1j, 2.0, 3.0]),
    "big-endian floats": lambda: stats(np.array([1.0, 3.0, 2.0], dtype=">f8")),
    "strided column": lambda: pd.DataFrame(np.arange(9.0).reshape(3, 3), columns=["a", "quote_volume", "b"],
                                           index=["S0USDT", "S1USDT", "S2USDT"]),
    "duplicate quote_volume columns": lambda: pd.DataFrame([[1.0, 2.0], [3.0, 4.0]], columns=["quote_volume"] * 2,
                                                          index=["S0USDT", "S1USDT"]),
    "multi-level columns": lambda: pd.DataFrame([[1.0, 2.0]], index=["S0USDT"],
                                                columns=pd.MultiIndex.from_tuples([("quote_volume", "a"),
                                                                                   ("quote_volume", "b")])),
    "multi-index rows": lambda: stats([1.0, 2.0], index=pd.MultiIndex.from_tuples([("S0USDT", 1), ("S1USDT", 2)])),
    "range index": lambda: stats([1.0, 3.0, 2.0], index=pd.RangeIndex(3)),
    "datetime index": lambda: stats([1.0, 3.0], index=pd.to_datetime(["2024-01-01", "2024-01-02"])),
    "categorical index": lambda: stats([1.0, 3.0], index=pd.CategoricalIndex(["S0USDT", "S1USDT"])),
    "NaN and None labels": lambda: stats([1.0, 3.0, 2.0], index=pd.Index(["S0USDT", None, math.nan], dtype=object)),
    "float index": lambda: stats([1.0, 3.0], index=[1.0, 2.5]),
    "tuples as labels": lambda: stats([1.0, 3.0], index=pd.Index([("S0USDT",), ("S1USDT",)], dtype=object)),
    "huge integer texts": lambda: stats(["99999999999999999999", "1", "x"]),
    "object column of floats": lambda: stats(np.array([1.0, 3.0, math.nan], dtype=object)),
}
ODD_ALLOWED = {"S0USDT", "S1USDT", "S2USDT", 1, 2.5, ("S0USDT",), None, pd.Timestamp("2024-01-02"), 0, 1}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # float32 against -1e300 overflows, in both
@pytest.mark.parametrize("case", list(ODD_FRAMES))
def test_odd_frames_take_the_pandas_path(case):
    frame = ODD_FRAMES[case]()
    before = frame.copy(deep=True)
    native, python = same_outcome(lambda: screener.rank_by_volume(frame, set(ODD_ALLOWED), -1e300, 10),
                                  lambda: pyref_screener.rank_by_volume(frame, set(ODD_ALLOWED), -1e300, 10))
    assert native == python
    pdt.assert_frame_equal(frame, before)


class Frame(pd.DataFrame):
    """A subclass: its own methods must be the ones that run."""

    calls: list = []

    @property
    def _constructor(self):
        return Frame

    def sort_values(self, by, **kw):
        Frame.calls.append(("sort_values", by, kw))
        return super().sort_values(by, **kw)


def test_a_frame_subclass_takes_the_pandas_path(logs):
    Frame.calls = []
    frame = Frame({"quote_volume": [1.0, 3.0, 2.0]}, index=["S0USDT", "S1USDT", "S2USDT"])
    assert screener.rank_by_volume(frame, allowed_of(frame), 0.0, 5) == ["S1USDT", "S2USDT", "S0USDT"]
    assert Frame.calls == [("sort_values", "quote_volume", {"ascending": False, "kind": "mergesort"})]


class RecordingPandas(types.ModuleType):
    """pandas, with to_numeric recorded."""

    def __init__(self):
        super().__init__("pandas")
        self.calls = []

    def __getattr__(self, name):
        return getattr(pd, name)

    def to_numeric(self, arg, **kw):
        self.calls.append((arg.copy(), kw))
        return pd.to_numeric(arg, **kw)


def test_pd_is_read_from_the_module_at_each_call(monkeypatch, logs):
    frame = stats([1.0, 3.0, 2.0], index=["S0USDT", "S1USDT", "S2USDT"])
    recording = RecordingPandas()
    monkeypatch.setattr(screener, "pd", recording)
    assert screener.rank_by_volume(frame, {"S0USDT", "S1USDT"}, 0.0, 5) == ["S1USDT", "S0USDT"]
    ((arg, kw),) = recording.calls
    assert kw == {"errors": "coerce"}
    pdt.assert_series_equal(arg, frame["quote_volume"].iloc[:2])  # after the allowed mask
    monkeypatch.undo()  # the module's own pandas again: the replacement is no longer called
    assert screener.rank_by_volume(frame, {"S0USDT", "S1USDT"}, 0.0, 5) == ["S1USDT", "S0USDT"]
    assert len(recording.calls) == 1


# What a replaced pandas.to_numeric hands back, from the real one's result:
# negated, so that the ranking shows whose result was ranked.
NEGATED = {
    "objects": lambda numbers: (-numbers).astype(object),  # a result the fast path leaves to pandas
    "floats": lambda numbers: -numbers.astype(float),
}


@pytest.mark.parametrize("values, allowed, returned", [
    (["1", "3", "x", "2"], {"S0USDT", "S1USDT", "S3USDT"}, "objects"),
    (["1", "3", "x", "2"], {"S0USDT", "S1USDT", "S3USDT"}, "floats"),
    (["1", "3", "x", "2"], {"OTHER"}, "objects"),
    ([1.0, 3.0, math.nan, 2.0], {"S0USDT", "S1USDT", "S3USDT"}, "objects"),
    ([1, 3, 4, 2], {"S0USDT", "S1USDT", "S3USDT"}, "floats"),
], ids=["texts, objects back", "texts, floats back", "texts, none allowed", "floats", "integers"])
def test_replaced_to_numeric_is_called_once_per_ranking(monkeypatch, logs, values, allowed, returned):
    """pandas.to_numeric, read from the module's pd, is called once per
    ranking as the chain calls it, whatever the column and whatever it returns,
    and its result is what is ranked."""
    frame = stats(values)
    real = pd.to_numeric
    calls = []

    def to_numeric(arg, **kw):
        calls.append(kw)
        return NEGATED[returned](real(arg, **kw))

    monkeypatch.setattr(pd, "to_numeric", to_numeric)
    expected = pyref_screener.rank_by_volume(frame, allowed, -1e9, 10)
    assert calls == [{"errors": "coerce"}]
    calls.clear()
    assert screener.rank_by_volume(frame, allowed, -1e9, 10) == expected
    assert calls == [{"errors": "coerce"}]


@pytest.mark.parametrize("bad", [5, "frame", [1, 2], {"quote_volume": [1.0]}, pd.Series([1.0], name="quote_volume"),
                                 types.SimpleNamespace(empty=False, columns=["quote_volume"]),
                                 types.SimpleNamespace(empty=True), np.array([1.0])],
                         ids=lambda v: type(v).__name__)
def test_stats_df_that_is_not_a_frame(bad):
    native, python = same_outcome(lambda: screener.rank_by_volume(bad, {"S0USDT"}, 0.0, 5),
                                  lambda: pyref_screener.rank_by_volume(bad, {"S0USDT"}, 0.0, 5))
    assert native == python
    assert native[0][0] == "raised" or native[0][1] == []


FRAMES_TO_KEEP = {
    "floats": lambda: stats([1.0, math.nan, 3.0], volume=[1, 2, 3]),
    "texts": lambda: stats(["1", "x", None], volume=[1, 2, 3]),
    "objects": lambda: stats([1, "2", None], volume=[1, 2, 3]),
    "integers, integer index": lambda: stats([5, 3, 4], index=[3, 1, 2]),
}


@pytest.mark.parametrize("case", list(FRAMES_TO_KEEP))
def test_the_callers_frame_is_unchanged(case):
    frame = FRAMES_TO_KEEP[case]()
    before = frame.copy(deep=True)
    column, index = frame["quote_volume"], frame.index
    screener.rank_by_volume(frame, allowed_of(frame), 0.0, 5)
    pdt.assert_frame_equal(frame, before, check_dtype=True, check_index_type=True, check_column_type=True)
    assert frame.index is index
    pdt.assert_series_equal(column, before["quote_volume"])


# ---- rank_by_volume against the literal chain, on generated frames --------------

LABELS = ["AUSDT", "BUSDT", "CUSDT", "DBTC", "EUSDT"]
FLOATS = [0.0, -0.0, 1.0, 2.5, 5e6, 5e6 + 0.5, 1e300, math.nan, math.inf, -1.0]
INTS = [0, 1, 3, 5_000_000, -2, 2**53, 2**53 + 1, 2**62]
TEXTS = ["0", "1", "2.5", "5000000", "1e3", " 7 ", "x", "", "nan", "inf", "-1", "9007199254740993"]


def _values(draw, kind, n):
    if kind == "float":
        vals = draw(st.lists(st.one_of(st.sampled_from(FLOATS), st.floats()), min_size=n, max_size=n))
        return np.array(vals, dtype=float)
    if kind == "int":
        vals = draw(st.lists(st.one_of(st.sampled_from(INTS), st.integers(-(2**63), 2**63 - 1)),
                             min_size=n, max_size=n))
        return np.array(vals, dtype=np.int64)
    if kind == "int32":
        vals = draw(st.lists(st.integers(-(2**31), 2**31 - 1), min_size=n, max_size=n))
        return np.array(vals, dtype=np.int32)
    if kind == "uint64":
        vals = draw(st.lists(st.one_of(st.sampled_from([0, 2**53 + 1, 2**63, 2**64 - 1]), st.integers(0, 2**64 - 1)),
                             min_size=n, max_size=n))
        return np.array(vals, dtype=np.uint64)
    if kind == "text":
        vals = draw(st.lists(st.one_of(st.sampled_from(TEXTS), st.none(), st.just(math.nan)), min_size=n, max_size=n))
        return vals  # pandas picks the text dtype of this interpreter's generation
    vals = draw(st.lists(st.one_of(st.sampled_from(FLOATS), st.sampled_from(INTS), st.sampled_from(TEXTS), st.none()),
                         min_size=n, max_size=n))
    return np.array(vals, dtype=object)


def _index(draw, kind, n):
    if kind == "text":
        return pd.Index(draw(st.lists(st.sampled_from(LABELS), min_size=n, max_size=n)))
    if kind == "object":
        return pd.Index(draw(st.lists(st.sampled_from(LABELS), min_size=n, max_size=n)), dtype=object)
    if kind == "int":
        return pd.Index(draw(st.lists(st.integers(0, 5), min_size=n, max_size=n)), dtype=np.int64)
    labels = draw(st.lists(st.one_of(st.sampled_from(LABELS), st.integers(0, 5)), min_size=n, max_size=n))
    return pd.Index(labels, dtype=object)


@st.composite
def cases(draw):
    n = draw(st.integers(0, 12))
    column = draw(st.sampled_from(["float", "int", "int32", "uint64", "text", "object"]))
    values = _values(draw, column, n)
    index = _index(draw, draw(st.sampled_from(["text", "object", "int", "mixed"])), n)
    frame = pd.DataFrame({"volume": np.arange(n, dtype=float), "quote_volume": values}, index=index)
    members = st.sampled_from(LABELS + ["ZUSDT"])
    if draw(st.booleans()):
        members = st.one_of(members, st.integers(0, 6))
    allowed = set(draw(st.lists(members, max_size=8)))
    numbers = [v for v in pd.to_numeric(pd.Series(values, dtype=object), errors="coerce") if v == v] or [0.0]
    pivot = float(draw(st.sampled_from(numbers)))
    min_vol = draw(st.one_of(st.just(pivot), st.just(math.nextafter(pivot, math.inf)),
                             st.just(math.nextafter(pivot, -math.inf)), st.floats(), st.sampled_from(FLOATS)))
    top_n = draw(st.integers(-2, n + 3))
    return frame, allowed, min_vol, top_n


@hyp_settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(cases())
def test_rank_by_volume_is_the_literal_pandas_chain(case):
    frame, allowed, min_vol, top_n = case
    before = frame.copy(deep=True)
    native, python = same_outcome(lambda: screener.rank_by_volume(frame, allowed, min_vol, top_n),
                                  lambda: pyref_screener.rank_by_volume(frame, allowed, min_vol, top_n))
    assert native == python
    if native[0][0] == "returned":
        assert all(type(s) is str for s in native[0][1])
    pdt.assert_frame_equal(frame, before)


# ---- screen_universe --------------------------------------------------------------


class Exchange:
    """Records the calls of the screener; serves fixed symbols and statistics."""

    def __init__(self, events, symbols=("S0USDT", "S1USDT"), frame=None, fail=None):
        self.events = events
        self.symbols = symbols
        self.frame = stats([1e7, 2e7, 3e7]) if frame is None else frame
        self.fail = fail or {}

    def get_usdt_symbols(self, *args):
        self.events.append(("get_usdt_symbols", args))
        if "symbols" in self.fail:
            raise self.fail["symbols"]
        return iter(self.symbols)

    def get_24h_stats(self, *args):
        self.events.append(("get_24h_stats", args))
        if "stats" in self.fail:
            raise self.fail["stats"]
        return self.frame


class Recorded:
    """Attribute reads recorded into `events` under `label`."""

    def __init__(self, events, label, **fields):
        object.__setattr__(self, "_events", events)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_fields", fields)

    def __getattr__(self, name):
        self._events.append((self._label, name))
        try:
            return self._fields[name]
        except KeyError:
            raise AttributeError(name) from None


def recorded_settings(events, universe=None, strategy=None):
    universe = Recorded(events, "universe", **(universe or {"min_24h_quote_volume": 5e6, "max_symbols": 20}))
    strategy = Recorded(events, "strategy", **(strategy or {"strategy_type": "momentum"}))
    return Recorded(events, "settings", universe=universe, strategy=strategy)


def test_screen_universe_order_of_reads_and_calls(monkeypatch):
    events: list = []
    calls = []

    def rank(*args, **kwargs):
        calls.append((args, kwargs))
        return ["X"]

    monkeypatch.setattr(screener, "rank_by_volume", rank)
    exchange = Exchange(events)
    assert screener.screen_universe(exchange, recorded_settings(events)) == ["X"]
    assert events == [("settings", "universe"), ("get_usdt_symbols", ()), ("get_24h_stats", ()),
                      ("universe", "min_24h_quote_volume"), ("universe", "max_symbols")]
    ((args, kwargs),) = calls
    assert args == ()
    assert list(kwargs) == ["stats_df", "allowed", "min_vol", "top_n"]
    assert kwargs["stats_df"] is exchange.frame
    assert type(kwargs["allowed"]) is set and kwargs["allowed"] == {"S0USDT", "S1USDT"}
    assert kwargs["min_vol"] == 5e6 and kwargs["top_n"] == 20


def test_screen_universe_ranks_the_exchanges_statistics(logs):
    frame = stats([1e7, 3e7, 2e7, 4e6], index=["AUSDT", "BUSDT", "CBTC", "DUSDT"])
    exchange = Exchange([], symbols=["AUSDT", "BUSDT", "DUSDT", "EUSDT"], frame=frame)
    settings = Settings(universe=UniverseConfig(min_24h_quote_volume=5e6, max_symbols=1))
    assert screener.screen_universe(exchange, settings) == ["BUSDT"]
    assert logs.lines == [("INFO", INFO_MSG, (4, 2, 5e6, 1))]


def test_screen_universe_without_statistics(logs):
    exchange = Exchange([], frame=None)
    exchange.frame = None
    assert screener.screen_universe(exchange, Settings()) == []
    assert logs.lines == [("WARNING", EMPTY_MSG, ())]


@pytest.mark.parametrize("fail, calls", [
    ("symbols", [("get_usdt_symbols", ())]),
    ("stats", [("get_usdt_symbols", ()), ("get_24h_stats", ())]),
])
def test_screen_universe_exchange_errors_propagate(logs, fail, calls):
    events: list = []
    error = ConnectionError("exchange down")
    with pytest.raises(ConnectionError) as info:
        screener.screen_universe(Exchange(events, fail={fail: error}), Settings())
    assert info.value is error
    assert events == calls
    assert logs.lines == []


@pytest.mark.parametrize("universe, error", [
    ({"max_symbols": 20}, AttributeError),  # min_24h_quote_volume missing
    ({"min_24h_quote_volume": "5e6", "max_symbols": 20}, TypeError),
    ({"min_24h_quote_volume": 5e6, "max_symbols": "20"}, TypeError),
])
def test_screen_universe_bad_configuration(universe, error):
    events: list = []
    with pytest.raises(error):
        screener.screen_universe(Exchange(events), recorded_settings(events, universe=universe))
    assert ("get_24h_stats", ()) in events


def test_screen_universe_without_universe_calls_no_exchange():
    events: list = []
    with pytest.raises(AttributeError):
        screener.screen_universe(Exchange(events), types.SimpleNamespace())
    assert events == []


@pytest.mark.parametrize("returned, error", [
    (("A",), "Expected list, got tuple"), ({"A"}, "Expected list, got set"), ("A", "Expected list, got str"),
    (type("ListSub", (list,), {})(["A"]), "Expected list, got ListSub"), (None, None), (["A"], None),
])
def test_a_replaced_rank_by_volume_must_return_a_list(monkeypatch, returned, error):
    monkeypatch.setattr(screener, "rank_by_volume", lambda **kw: returned)
    for call in (lambda: screener.screen_universe(Exchange([]), Settings()),
                 lambda: screener.get_symbols_for_cycle(Exchange([]), Settings())):
        if error is None:
            result = call()
            assert (result[0] if isinstance(result, tuple) else result) is returned
        else:
            with pytest.raises(TypeError) as info:
                call()
            assert str(info.value) == error


def test_rank_by_volume_is_looked_up_after_the_exchange_calls(monkeypatch):
    calls = []

    class Rebinding(Exchange):
        def get_24h_stats(self):
            monkeypatch.setattr(screener, "rank_by_volume", lambda **kw: calls.append(kw) or ["late"])
            return super().get_24h_stats()

    assert screener.screen_universe(Rebinding([]), Settings()) == ["late"]
    assert len(calls) == 1


# ---- get_symbols_for_cycle: the default path ----------------------------------------


@pytest.fixture
def no_analysis(monkeypatch):
    """vantrex.analysis not imported: a test can see whether it gets imported."""
    monkeypatch.delitem(sys.modules, "vantrex.analysis", raising=False)
    monkeypatch.delattr(vantrex, "analysis", raising=False)


@pytest.mark.parametrize("strategy_type", ["momentum", "PUMP_HUNTER", "Pump_Hunter", " pump_hunter", None, 0])
def test_default_path_is_screen_universe(monkeypatch, no_analysis, strategy_type):
    calls = []
    universe = ["AUSDT"]

    def screen(*args, **kwargs):
        calls.append((args, kwargs))
        return universe

    monkeypatch.setattr(screener, "screen_universe", screen)
    exchange = object()
    settings = types.SimpleNamespace(strategy=types.SimpleNamespace(strategy_type=strategy_type))
    result = screener.get_symbols_for_cycle(exchange, settings)
    assert type(result) is tuple and len(result) == 2
    assert result[0] is universe and result[1] == {} and type(result[1]) is dict
    assert calls == [((exchange, settings), {})]
    assert "vantrex.analysis" not in sys.modules
    assert screener.get_symbols_for_cycle(exchange, settings)[1] is not result[1]


def test_default_path_end_to_end(logs):
    frame = stats([1e7, 3e7], index=["AUSDT", "BUSDT"])
    result = screener.get_symbols_for_cycle(Exchange([], symbols=["AUSDT", "BUSDT"], frame=frame), Settings())
    assert result == (["BUSDT", "AUSDT"], {})
    assert logs.lines == [("INFO", INFO_MSG, (2, 2, 5e6, 2))]


@pytest.mark.parametrize("fail", ["symbols", "stats"])
def test_default_path_exchange_errors_propagate(no_analysis, fail):
    error = TimeoutError("slow")
    with pytest.raises(TimeoutError) as info:
        screener.get_symbols_for_cycle(Exchange([], fail={fail: error}), Settings())
    assert info.value is error


class Boom(Exception):
    pass


class RaisingStrategy:
    def __getattr__(self, name):
        raise Boom(name)


@pytest.mark.parametrize("settings", [
    types.SimpleNamespace(),
    types.SimpleNamespace(strategy=RaisingStrategy()),
    types.SimpleNamespace(strategy=types.SimpleNamespace()),
], ids=["no strategy", "strategy_type raises", "no strategy_type"])
def test_reading_the_strategy_is_outside_the_guard(logs, settings):
    with pytest.raises((AttributeError, Boom)):
        screener.get_symbols_for_cycle(object(), settings)
    assert logs.lines == []


class Uncomparable:
    def __ne__(self, other):
        raise Boom("compare")


def test_strategy_type_compared_by_inequality(logs):
    with pytest.raises(Boom):
        screener.get_symbols_for_cycle(object(), types.SimpleNamespace(
            strategy=types.SimpleNamespace(strategy_type=Uncomparable())))

    class Equal:
        def __ne__(self, other):
            return other != "pump_hunter"

    # An object that says it is not unequal selects the scan.
    result = screener.get_symbols_for_cycle(object(), types.SimpleNamespace(
        strategy=types.SimpleNamespace(strategy_type=Equal())))
    assert result == ([], {})  # the missing ph_ fields end in the guard
    assert logs.lines[-1][:2] == ("WARNING", PH_WARN)


# ---- get_symbols_for_cycle: the pump-hunting path ---------------------------------


def row(symbol, **fields):
    return {"symbol": symbol, **fields}


def good(symbol, score=0.5):
    """An early-pump, a wakeup and a large-order row that pass every filter."""
    return (row(symbol, score=score),
            row(symbol, score=0.9, net_pressure="BUY"),
            row(symbol, suspicious_wash=False, net_pressure="BUY", window_price_change_pct=3.0,
                price_change_24h_pct=10.0))


class FakeAnalysis(types.ModuleType):
    """vantrex.analysis with fixed results; records each call and what it was given."""

    def __init__(self, early=(), wake=(), buys=(), scanned=16, results=None, record=True):
        super().__init__("vantrex.analysis")
        self.calls = []
        self.record = record
        self.results = results or {
            "early-pump": {"results": list(early), "scanned": scanned},
            "wakeup": {"results": list(wake)},
            "buy": {"results": list(buys)},
        }

    def _answer(self, key):
        value = self.results[key]
        if isinstance(value, BaseException):
            raise value
        return value

    def run_generic_analysis(self, *args, **kw):
        if self.record:
            self.calls.append(("run_generic_analysis", args, dict(kw), list(kw)))
        kw["min_qv"] = "changed by the scanner"
        return self._answer(args[1])

    def large_order_scan(self, *args, **kw):
        if self.record:
            self.calls.append(("large_order_scan", args, dict(kw), list(kw)))
        kw.clear()
        return self._answer("buy")


def strategy(**overrides):
    return StrategyConfig(**{"strategy_type": "pump_hunter", "ph_max_24h_change_pct": 25.0, "ph_wakeup_min": 0.4,
                             "ph_candidate_pool": 5, **overrides})


@pytest.fixture
def analysis(monkeypatch):
    """Install a FakeAnalysis as vantrex.analysis: analysis(early=..., wake=..., buys=...)."""

    def install(**kw):
        fake = FakeAnalysis(**kw)
        monkeypatch.setitem(sys.modules, "vantrex.analysis", fake)
        monkeypatch.setattr(vantrex, "analysis", fake, raising=False)
        return fake

    return install


def run_scan(strat=None, exchange=None):
    return screener.get_symbols_for_cycle(exchange or object(), Settings(strategy=strat or strategy()))


def test_scanner_calls_in_order_each_with_its_own_keywords(analysis, logs):
    fake = analysis()
    exchange = object()
    strat = strategy(ph_min_qv=1.0, ph_max_qv=2.0, ph_top_k="k", ph_scan_interval="5m", ph_recent_n=[3],
                     ph_baseline_w=None)
    assert screener.get_symbols_for_cycle(exchange, Settings(strategy=strat)) == ([], {})
    kw = {"min_qv": 1.0, "max_qv": 2.0, "top_k": "k", "interval": "5m", "recent_n": [3], "baseline_w": None,
          "use_cache": True}
    assert fake.calls == [
        ("run_generic_analysis", (exchange, "early-pump"), kw, list(kw)),
        ("run_generic_analysis", (exchange, "wakeup"), kw, list(kw)),
        ("large_order_scan", (exchange,), {"side": "buy", **kw}, ["side", *kw]),
    ]
    assert fake.calls[0][2]["recent_n"] is strat.ph_recent_n  # passed on as they are
    assert logs.lines == [("INFO", PH_INFO, (16, 0, []))]


def test_configuration_reads_in_order(analysis):
    events: list = []
    a, w, b = good("AUSDT")
    analysis(early=[a, row("BUSDT")], wake=[w], buys=[b])
    fields = {"strategy_type": "pump_hunter", "ph_min_qv": 1, "ph_max_qv": 2, "ph_top_k": 3, "ph_scan_interval": 4,
              "ph_recent_n": 5, "ph_baseline_w": 6, "ph_max_24h_change_pct": 25.0, "ph_wakeup_min": 0.4,
              "ph_candidate_pool": None}
    settings = recorded_settings(events, strategy=fields)
    assert screener.get_symbols_for_cycle(object(), settings) == (["AUSDT"], {"AUSDT": b})
    assert events == [("settings", "strategy"), ("strategy", "strategy_type"),
                      *[("strategy", f) for f in ["ph_min_qv", "ph_max_qv", "ph_top_k", "ph_scan_interval",
                                                  "ph_recent_n", "ph_baseline_w"]],
                      ("strategy", "ph_max_24h_change_pct"), ("strategy", "ph_wakeup_min"),
                      ("strategy", "ph_candidate_pool")]


def _with(**changes):
    """good("AUSDT") with fields changed: wake__score=..., buy__net_pressure=..., buy=None ..."""
    early, wake, buy = good("AUSDT")
    rows = {"early": early, "wake": wake, "buy": buy}
    for key, value in changes.items():
        which, _, field = key.partition("__")
        if not field:
            rows[which] = value
        elif value is KeyError:
            del rows[which][field]
        else:
            rows[which][field] = value
    return rows


FILTERS = [
    ("all pass", {}, True),
    ("no large-order row", {"buy": None}, False),
    ("no wakeup row", {"wake": None}, False),
    ("suspected wash", {"buy__suspicious_wash": True}, False),
    ("wash flag truthy", {"buy__suspicious_wash": "yes"}, False),
    ("wash flag missing", {"buy__suspicious_wash": KeyError}, True),
    ("large-order pressure lower case", {"buy__net_pressure": "buy"}, False),
    ("large-order pressure missing", {"buy__net_pressure": KeyError}, False),
    ("no price rise", {"buy__window_price_change_pct": 0}, False),
    ("price fell", {"buy__window_price_change_pct": -0.1}, False),
    ("price rise missing", {"buy__window_price_change_pct": KeyError}, False),
    ("price rise None", {"buy__window_price_change_pct": None}, False),
    ("tiny price rise", {"buy__window_price_change_pct": 1e-9}, True),
    ("24h change at the limit", {"buy__price_change_24h_pct": 25.0}, True),
    ("24h change past the limit", {"buy__price_change_24h_pct": 25.001}, False),
    ("24h change missing", {"buy__price_change_24h_pct": KeyError}, True),
    ("24h change None", {"buy__price_change_24h_pct": None}, True),
    ("wakeup score at the minimum", {"wake__score": 0.4}, True),
    ("wakeup score below", {"wake__score": 0.399}, False),
    ("wakeup score missing", {"wake__score": KeyError}, False),
    ("wakeup pressure lower case", {"wake__net_pressure": "buy"}, False),
    ("wakeup pressure missing", {"wake__net_pressure": KeyError}, False),
]


@pytest.mark.parametrize("name, changes, selected", FILTERS, ids=[f[0] for f in FILTERS])
def test_filters(analysis, logs, name, changes, selected):
    rows = _with(**changes)
    fake = analysis(early=[rows["early"]], wake=[rows["wake"]] if rows["wake"] else [],
                    buys=[rows["buy"]] if rows["buy"] else [])
    syms, ctx = run_scan()
    assert syms == (["AUSDT"] if selected else [])
    assert ctx == ({"AUSDT": rows["buy"]} if rows["buy"] else {})
    assert logs.lines == [("INFO", PH_INFO, (16, int(selected), syms))]
    assert len(fake.calls) == 3


@pytest.mark.parametrize("wakeup_min, selected", [(0, True), (-1, True), (0.1, False)])
def test_missing_wakeup_score_passes_only_a_minimum_of_zero_or_less(analysis, wakeup_min, selected):
    rows = _with(wake__score=KeyError)
    analysis(early=[rows["early"]], wake=[rows["wake"]], buys=[rows["buy"]])
    assert run_scan(strategy(ph_wakeup_min=wakeup_min))[0] == (["AUSDT"] if selected else [])


def test_a_failed_filter_stops_at_the_first_test(analysis):
    # The later tests would raise on these values: they are never reached.
    rows = _with(buy__net_pressure="SELL", buy__window_price_change_pct=object(),
                 wake__score=object())
    analysis(early=[rows["early"]], wake=[rows["wake"]], buys=[rows["buy"]])
    assert run_scan() == ([], {"AUSDT": rows["buy"]})


def test_later_rows_of_a_symbol_replace_earlier_ones(analysis):
    a, w, b = good("AUSDT")
    washed = dict(b, suspicious_wash=True)
    fake = analysis(early=[a], wake=[dict(w, net_pressure="SELL"), w], buys=[b, row("ZUSDT"), washed])
    syms, ctx = run_scan()
    assert syms == []  # the later, washed large-order row counts
    assert list(ctx) == ["AUSDT", "ZUSDT"] and ctx["AUSDT"] is washed
    assert fake.results["buy"]["results"][0] == b  # nothing modified


RANKS = [
    ("descending", [0.2, 0.9, 0.5], None, ["S1", "S2", "S0"]),
    ("ties keep the scan's order", [0.5, 0.9, 0.5, 0.9], None, ["S1", "S3", "S0", "S2"]),
    ("missing score ranks as 0.0", [KeyError, 0.1, -0.1], None, ["S1", "S0", "S2"]),
    ("pool cuts after ranking", [0.2, 0.9, 0.5], 2, ["S1", "S2"]),
    ("pool 0 takes none", [0.2, 0.9], 0, []),
    ("negative pool leaves some off the end", [0.2, 0.9, 0.5], -1, ["S1", "S2"]),
    ("pool past the end", [0.2, 0.9], 10, ["S1", "S0"]),
]


@pytest.mark.parametrize("name, scores, pool, expected", RANKS, ids=[r[0] for r in RANKS])
def test_ranking_and_cut(analysis, logs, name, scores, pool, expected):
    early, wake, buys = [], [], []
    for i, score in enumerate(scores):
        a, w, b = good(f"S{i}")
        if score is KeyError:
            del a["score"]
        else:
            a["score"] = score
        early.append(a)
        wake.append(w)
        buys.append(b)
    analysis(early=early, wake=wake, buys=buys)
    syms, ctx = run_scan(strategy(ph_candidate_pool=pool))
    assert syms == expected
    assert list(ctx) == [f"S{i}" for i in range(len(scores))]  # every large-order row, selected or not
    assert all(ctx[b["symbol"]] is b for b in buys)
    assert logs.lines == [("INFO", PH_INFO, (16, len(scores), expected))]


def test_scanned_defaults_to_zero_and_results_to_empty(analysis, logs):
    analysis(results={"early-pump": {}, "wakeup": {}, "buy": {}})
    assert run_scan() == ([], {})
    assert logs.lines == [("INFO", PH_INFO, (0, 0, []))]


def test_end_to_end_on_the_sample_market(logs, fresh_cache):
    from vantrex.exchange import Exchange as HostExchange

    exchange = HostExchange("sample")
    syms, ctx = screener.get_symbols_for_cycle(exchange, Settings(strategy=StrategyConfig(strategy_type="pump_hunter")))
    assert sorted(syms) == ["KORVAUSDT", "MIRTUSDT", "TESSAUSDT"]
    assert set(syms) <= set(ctx) and all(ctx[s]["symbol"] == s for s in ctx)
    ((level, msg, args),) = logs.lines
    assert (level, msg, args[1], args[2]) == ("INFO", PH_INFO, 3, syms)
    assert syms == pyref_screener.get_symbols_for_cycle(exchange, Settings(strategy=StrategyConfig(
        strategy_type="pump_hunter")))[0]


def test_default_universe_on_the_sample_market(fresh_cache):
    from vantrex.exchange import Exchange as HostExchange

    exchange = HostExchange("sample")
    result = screener.get_symbols_for_cycle(exchange, Settings())
    assert result == pyref_screener.get_symbols_for_cycle(exchange, Settings())
    assert len(result[0]) == 20 and result[0][0] == "BTCUSDT"


# ---- the guard ------------------------------------------------------------------------


def _guarded(kind):
    """(installer arguments, strategy overrides, the exception's text)."""
    a, w, b = good("AUSDT")
    if kind == "scanner raises":
        return {"results": {"early-pump": ValueError("no candles"), "wakeup": {}, "buy": {}}}, {}, "no candles"
    if kind == "scanner returns None":
        return ({"results": {"early-pump": {}, "wakeup": None, "buy": {}}}, {},
                "'NoneType' object has no attribute 'get'")
    if kind == "row without symbol":
        return {"early": [{"score": 1.0}], "wake": [w], "buys": [b]}, {}, "'symbol'"
    if kind == "large-order row without symbol":
        return {"early": [a], "wake": [w], "buys": [{"net_pressure": "BUY"}]}, {}, "'symbol'"
    if kind == "None score among two survivors":
        a2, w2, b2 = good("BUSDT")
        a2["score"] = None
        return {"early": [a, a2], "wake": [w, w2], "buys": [b, b2]}, {}, "'<' not supported between"
    if kind == "results not iterable":
        return {"results": {"early-pump": {"results": 5}, "wakeup": {}, "buy": {}}}, {}, "'int' object is not iterable"
    if kind == "incomparable threshold":
        return {"early": [a], "wake": [w], "buys": [b]}, {"ph_max_24h_change_pct": "25"}, "'>' not supported between"
    if kind == "bad pool":
        return {"early": [a], "wake": [w], "buys": [b]}, {"ph_candidate_pool": "5"}, "slice indices must be"
    raise AssertionError(kind)


GUARDED = ["scanner raises", "scanner returns None", "row without symbol", "large-order row without symbol",
           "None score among two survivors", "results not iterable", "incomparable threshold", "bad pool"]


@pytest.mark.parametrize("kind", GUARDED)
def test_guarded_failures_give_the_empty_pair(analysis, logs, kind):
    install, overrides, text = _guarded(kind)
    analysis(**install)
    result = run_scan(strategy(**overrides))
    assert result == ([], {}) and type(result[0]) is list and type(result[1]) is dict
    ((level, msg, (exc,)),) = logs.lines
    assert (level, msg) == ("WARNING", PH_WARN)
    assert isinstance(exc, Exception) and str(exc).startswith(text)


def test_a_single_survivor_with_a_none_score_is_kept(analysis):
    a, w, b = good("AUSDT")
    a["score"] = None  # a single survivor is never compared
    analysis(early=[a], wake=[w], buys=[b])
    assert run_scan()[0] == ["AUSDT"]


def test_missing_ph_field_is_guarded(analysis, logs):
    analysis()
    settings = types.SimpleNamespace(strategy=types.SimpleNamespace(strategy_type="pump_hunter", ph_min_qv=1))
    assert screener.get_symbols_for_cycle(object(), settings) == ([], {})
    ((level, msg, (exc,)),) = logs.lines
    assert level == "WARNING" and type(exc) is AttributeError


def test_failed_import_is_guarded(monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "vantrex.analysis", None)
    monkeypatch.delattr(vantrex, "analysis", raising=False)
    assert run_scan() == ([], {})
    ((level, msg, (exc,)),) = logs.lines
    assert level == "WARNING" and isinstance(exc, ImportError)


def test_analysis_is_imported_at_every_scan(monkeypatch, analysis):
    first = analysis()
    run_scan()
    second = analysis()
    run_scan()
    assert len(first.calls) == 3 and len(second.calls) == 3


def test_an_error_in_the_last_step_still_gives_the_empty_pair(monkeypatch, analysis):
    a, w, b = good("AUSDT")
    analysis(early=[a], wake=[w], buys=[b])
    warnings = []

    class Logger:
        def info(self, *args):
            raise RuntimeError("handler broke")

        def warning(self, *args):
            warnings.append(args)

    monkeypatch.setattr(screener, "logger", Logger())
    assert run_scan() == ([], {})
    ((msg, exc),) = warnings
    assert msg == PH_WARN and str(exc) == "handler broke"


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_base_exceptions_pass_through(analysis, logs, error):
    analysis(results={"early-pump": error(), "wakeup": {}, "buy": {}})
    with pytest.raises(error):
        run_scan()
    assert logs.lines == []


def test_base_exception_from_a_row(analysis, logs):
    class Row(dict):
        def get(self, key, default=None):
            raise KeyboardInterrupt

    a, w, b = good("AUSDT")
    analysis(early=[a], wake=[w], buys=[Row(b)])
    with pytest.raises(KeyboardInterrupt):
        run_scan()


def test_logger_is_read_at_each_call(monkeypatch, analysis, logs):
    other = Records()
    replacement = logging.getLogger("vantrex.screener.test")
    replacement.addHandler(other)
    replacement.setLevel(logging.DEBUG)
    replacement.propagate = False
    try:
        a, w, b = good("AUSDT")

        class Rebinding(FakeAnalysis):
            def large_order_scan(self, *args, **kw):
                monkeypatch.setattr(screener, "logger", replacement)  # rebound in the middle of the call
                return super().large_order_scan(*args, **kw)

        fake = Rebinding(early=[a], wake=[w], buys=[b])
        monkeypatch.setitem(sys.modules, "vantrex.analysis", fake)
        monkeypatch.setattr(vantrex, "analysis", fake, raising=False)
        assert run_scan()[0] == ["AUSDT"]
        assert logs.lines == [] and other.lines == [("INFO", PH_INFO, (16, 1, ["AUSDT"]))]
        assert screener.rank_by_volume(None, set(), 0.0, 1) == []
        assert other.lines[-1] == ("WARNING", EMPTY_MSG, ())
    finally:
        replacement.removeHandler(other)


def test_a_label_that_rebinds_the_module_mid_call(monkeypatch, logs):
    other = Records()
    replacement = logging.getLogger("vantrex.screener.test2")
    replacement.addHandler(other)
    replacement.setLevel(logging.DEBUG)
    replacement.propagate = False

    class Label:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            return self is other

        def __str__(self):
            monkeypatch.setattr(screener, "logger", replacement)
            monkeypatch.setattr(screener, "pd", None)
            return "LABEL"

    label = Label()
    frame = stats([1.0, 2.0], index=pd.Index([label, "BUSDT"], dtype=object))
    try:
        assert screener.rank_by_volume(frame, {label, "BUSDT"}, 0.0, 5) == ["BUSDT", "LABEL"]
        assert logs.lines == [] and other.lines == [("INFO", INFO_MSG, (2, 2, 0.0, 2))]
    finally:
        replacement.removeHandler(other)


def test_a_scanner_that_calls_the_screener_again(analysis, logs):
    a, w, b = good("AUSDT")
    fake = analysis(early=[a], wake=[w], buys=[b])
    inner: list = []
    entered: list = []

    class Reentrant(FakeAnalysis):
        def run_generic_analysis(self, *args, **kw):
            if args[1] == "wakeup" and not entered:
                entered.append(True)
                inner.append(screener.get_symbols_for_cycle(object(), Settings(strategy=strategy())))
                inner.append(screener.rank_by_volume(stats([2.0, 1.0]), {"S0USDT", "S1USDT"}, 0.0, 5))
            return super().run_generic_analysis(*args, **kw)

    reentrant = Reentrant(early=[a], wake=[w], buys=[b])
    sys.modules["vantrex.analysis"] = vantrex.analysis = reentrant
    try:
        assert run_scan() == (["AUSDT"], {"AUSDT": b})
    finally:
        sys.modules["vantrex.analysis"] = vantrex.analysis = fake
    assert inner == [(["AUSDT"], {"AUSDT": b}), ["S0USDT", "S1USDT"]]


ANY_OBJECTS = [None, 0, -1, 2.5, "x", b"x", [], {}, set(), object(), pd.DataFrame(), pd.Series([1.0, 2.0]), np.zeros(2),
               types.SimpleNamespace(strategy=None, universe=None)]


@pytest.mark.parametrize("name, arity", [("rank_by_volume", 4), ("screen_universe", 2),
                                         ("get_symbols_for_cycle", 2)])
def test_any_object_for_any_argument_raises_or_returns(quiet, name, arity):
    fn = getattr(screener, name)
    good_args = {"rank_by_volume": [stats([1.0]), {"S0USDT"}, 0.0, 1],
                 "screen_universe": [Exchange([]), Settings()],
                 "get_symbols_for_cycle": [Exchange([]), Settings()]}[name]
    for position in range(arity):
        for value in ANY_OBJECTS:
            args = list(good_args)
            args[position] = value
            try:
                result = fn(*args)
            except Exception:  # noqa: BLE001, S112 - any clear error is fine here, a crash is not
                continue
            assert type(result) in (list, tuple)


# ---- threads ----------------------------------------------------------------------------


def test_16_threads_share_frames_and_rows(analysis):
    rng = np.random.default_rng(5)
    names = [f"S{i}USDT" if i % 5 else f"S{i}BTC" for i in range(300)]
    volumes = rng.lognormal(14, 2, 300)
    frames = [stats(volumes, index=names), stats(volumes.astype(str), index=names),
              stats(volumes.astype(np.int64), index=pd.Index(names, dtype=object))]
    allowed = {n for n in names if n.endswith("USDT")}
    snapshots = [f.copy(deep=True) for f in frames]
    expected = [pyref_screener.rank_by_volume(f, allowed, 1e6, 25) for f in frames]

    early, wake, buys = [], [], []
    for i in range(8):
        a, w, b = good(f"P{i}USDT", score=i / 10)
        early.append(a)
        wake.append(w)
        buys.append(b)
    fake = analysis(early=early, wake=wake, buys=buys)
    rows_before = copy.deepcopy(fake.results)
    scan_settings = Settings(strategy=strategy())
    scan_expected = ([f"P{i}USDT" for i in (7, 6, 5, 4, 3)], {b["symbol"]: b for b in buys})
    default_exchange = Exchange([], symbols=sorted(allowed), frame=frames[0])

    threads, rounds = 16, 60
    barrier = threading.Barrier(threads)
    errors: list = []

    def worker(tid):
        try:
            barrier.wait()
            for n in range(rounds):
                k = (tid + n) % 3
                assert screener.rank_by_volume(frames[k], allowed, 1e6, 25) == expected[k]
                assert screener.get_symbols_for_cycle(object(), scan_settings) == scan_expected
                assert screener.get_symbols_for_cycle(default_exchange, Settings(
                    universe=UniverseConfig(min_24h_quote_volume=1e6, max_symbols=25)))[0] == expected[0]
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    with capture():
        pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join(120)
    assert not any(t.is_alive() for t in pool)
    assert errors == []
    for frame, before in zip(frames, snapshots):
        pdt.assert_frame_equal(frame, before)
    assert fake.results == rows_before


# ---- leaks ----------------------------------------------------------------------------------


def _leak_cases():
    floats = stats(np.linspace(1e6, 9e6, 50))
    texts = stats(np.linspace(1e6, 9e6, 50).astype(str))
    odd = stats(pd.array(np.linspace(1e6, 9e6, 50), dtype="Float64"))
    allowed = allowed_of(floats)
    return {
        "floats": (lambda: screener.rank_by_volume(floats, allowed, 2e6, 10), None, 20_000),
        "texts": (lambda: screener.rank_by_volume(texts, allowed, 2e6, 10), None, 2_000),
        "pandas path": (lambda: screener.rank_by_volume(odd, allowed, 2e6, 10), None, 1_000),
        "empty": (lambda: screener.rank_by_volume(None, allowed, 2e6, 10), None, 20_000),
        "bad allowed": (lambda: screener.rank_by_volume(floats, [], 2e6, 10), TypeError, 20_000),
        "bad top_n": (lambda: screener.rank_by_volume(floats, allowed, 2e6, "1"), TypeError, 20_000),
        "bad stats_df": (lambda: screener.rank_by_volume(5, allowed, 2e6, 1), AttributeError, 20_000),
        "binding": (lambda: screener.rank_by_volume(floats, allowed), TypeError, 20_000),
    }


LEAKS = _leak_cases()


@pytest.mark.parametrize("case", list(LEAKS))
def test_no_leak(assert_no_leak, quiet, case):
    fn, expect, n = LEAKS[case]
    assert_no_leak(fn, n=n, expect=expect)


@pytest.mark.parametrize("kind", ["selected", "guarded"])
def test_no_leak_in_the_scan(assert_no_leak, quiet, analysis, kind):
    if kind == "selected":
        a, w, b = good("AUSDT")
        analysis(early=[a], wake=[w], buys=[b], record=False)
    else:
        analysis(**_guarded("row without symbol")[0], record=False)
    settings = Settings(strategy=strategy())
    assert_no_leak(lambda: screener.get_symbols_for_cycle(None, settings), n=20_000)
