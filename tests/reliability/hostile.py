"""Hostile objects: values a caller or a host object can hand a module that
are not what it expects, and hypothesis strategies that draw them.

Every protocol method that the modules may call on a value (comparison,
hashing, number and text conversion, length, items, iteration, truth) exists
in two bad forms: one that raises `Boom` and one that returns an object of
the wrong type, which the interpreter turns into its own TypeError (or
worse, when the caller forgets to check).
"""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
from hypothesis import strategies as st


class Boom(Exception):
    """What a hostile object raises."""


def _boom(*args, **kwargs):
    raise Boom("hostile")


class _Opaque:
    """A value of no protocol at all, the "wrong type" a method returns."""

    __hash__ = None

    def __bool__(self):
        raise Boom("truth of an opaque value")


OPAQUE = _Opaque()

# method name -> what the "wrong type" form returns
WRONG = {
    "__eq__": OPAQUE,          # `==` gives an object whose truth raises
    "__lt__": OPAQUE,
    "__gt__": OPAQUE,
    "__hash__": "x",           # TypeError: __hash__ method should return an integer
    "__float__": "1.0",        # TypeError: __float__ returned non-float
    "__int__": 1.5,            # TypeError: __int__ returned non-int
    "__index__": 1.5,          # TypeError: __index__ returned non-int
    "__str__": 5,              # TypeError: __str__ returned non-string
    "__repr__": 5,
    "__len__": 2 ** 70,        # OverflowError: cannot fit 'int' into an index-sized integer
    "__getitem__": OPAQUE,
    "__iter__": 5,             # TypeError: iter() returned non-iterator
    "__bool__": 2,             # TypeError: __bool__ should return bool
    "__contains__": OPAQUE,
}


def _method(name, mode):
    if mode == "raise":
        return _boom
    value = WRONG[name]
    return lambda self, *args: value


def hostile_class(name: str, mode: str, base: type = object) -> type:
    """A class whose `name` method raises (mode "raise") or returns the
    wrong type (mode "wrong")."""
    namespace = {name: _method(name, mode)}
    if name == "__eq__":
        namespace["__hash__"] = lambda self: 1  # stays hashable, collides with 1
    cls = type(f"{'Raising' if mode == 'raise' else 'Wrong'}{name.strip('_').title()}{base.__name__.title()}",
               (base,), namespace)
    return cls


def _instances():
    out = []
    for name in WRONG:
        for mode in ("raise", "wrong"):
            out.append(hostile_class(name, mode)())
    # Subclasses of the built-in types a parameter may expect, with a hostile
    # method each: an exact-type check refuses them, a lenient one runs them.
    subclass_cases = [
        (str, "__eq__", "sym"), (str, "__hash__", "sym"), (str, "__str__", "sym"),
        (dict, "__getitem__", {"k": 1}), (dict, "__iter__", {"k": 1}), (dict, "__len__", {"k": 1}),
        (list, "__iter__", [1, 2]), (list, "__len__", [1, 2]), (list, "__getitem__", [1, 2]),
        (set, "__iter__", {"a"}), (set, "__contains__", {"a"}), (set, "__len__", {"a"}),
        (int, "__index__", 3), (int, "__int__", 3), (int, "__eq__", 3),
        (float, "__float__", 2.5), (float, "__eq__", 2.5), (float, "__lt__", 2.5),
        (bytes, "__len__", b"salt"),
    ]
    for base, name, value in subclass_cases:
        for mode in ("raise", "wrong"):
            out.append(hostile_class(name, mode, base)(value))
    return out


HOSTILE_INSTANCES = _instances()

def _hashable(value) -> bool:
    try:
        hash(value)
    except Exception:  # noqa: BLE001 - hostile hashes raise anything
        return False
    return True


# Hashable hostile values: usable as dict keys and set members (the ones
# with a hostile __eq__ all hash to 1, so a lookup that meets two of them
# runs it).
HASHABLE = [h for h in HOSTILE_INSTANCES if _hashable(h)]
DISTINCT_KEYS = [h for h in HASHABLE if "__eq__" not in vars(type(h))]

SCALARS = [
    None, True, False, 0, -1, 1, 2 ** 63, -(2 ** 63) - 1, 2 ** 64, 10 ** 100, -(10 ** 100),
    math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324, 0.5, 3 + 4j,
    "", "\x00", "a\x00b", "\ud800", "x\udcff", "\U0001f7e2", "[", "[]", "]x", "x" * 5000,
    b"", b"\x00", b"\xff\xfe", bytearray(b"ab"), memoryview(b"mv"),
    (), [], {}, set(), frozenset({"a"}), object(), type, len, Boom("as a value"), Ellipsis, NotImplemented,
    np.float64("nan"), np.int64(7), np.bool_(True), pd.NA, pd.NaT, pd.Timestamp("2024-01-01"),
]


def _containers():
    h = HOSTILE_INSTANCES
    return [
        [h[0], h[1]], list(h[:6]), (h[2], h[3]), {"k": h[4]}, {h_key: 1 for h_key in DISTINCT_KEYS[:3]},
        set(DISTINCT_KEYS[:4]), [None, math.nan, "\ud800"], [[[]]], {"": {}}, [OPAQUE],
    ]


CONTAINERS = _containers()

ALL_VALUES = SCALARS + HOSTILE_INSTANCES + CONTAINERS

# Texts that matter to the parsers: surrogates, NUL, brackets, line ends.
TEXTS = st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=0x1F7FF, blacklist_categories=()),
                max_size=30)


def pick(items: list) -> st.SearchStrategy:
    """One of `items`, drawn by index: hypothesis never calls their repr
    while it builds or describes the strategy (hostile ones raise there)."""
    def item(i):
        return items[i]

    return st.integers(0, len(items) - 1).map(item)


def values() -> st.SearchStrategy:
    """Any hostile value: a catalogued one, or a generated number or text."""
    return st.one_of(
        pick(ALL_VALUES),
        st.integers(min_value=-(2 ** 80), max_value=2 ** 80),
        st.floats(allow_nan=True, allow_infinity=True),
        TEXTS,
        st.binary(max_size=20),
    )


def hashables() -> st.SearchStrategy:
    """Keys and members for drawn dicts and sets (hypothesis compares them)."""
    return st.one_of(pick(DISTINCT_KEYS + [None, 1, "a", "\ud800", math.nan, (1, 2), b"x"]), TEXTS)


# ---- data frames -------------------------------------------------------------------


def _frames():
    n = 6
    labels = [f"S{i}USDT" for i in range(n)]
    volume = np.linspace(1e6, 6e6, n)
    h = HOSTILE_INSTANCES
    columns = {
        "floats": volume,
        "float32": volume.astype(np.float32),
        "int8": np.arange(n, dtype=np.int8),
        "uint64 huge": np.full(n, 2 ** 64 - 1, dtype=np.uint64),
        "bool": np.array([True, False] * (n // 2)),
        "complex": volume.astype(complex),
        "texts": volume.astype(str),
        "bad texts": ["1e6", "x", "", "\ud800", "nan", "inf"],
        "objects": [1e6, None, "2e6", h[0], math.nan, 3],
        "hostile floats": [hostile_class("__float__", "raise")() for _ in range(n)],
        "nullable": pd.array([1.0, None, 3.0, None, 5.0, 6.0], dtype="Float64"),
        "Int64": pd.array([1, None, 3, 4, None, 6], dtype="Int64"),
        "string": pd.array(["1", None, "3", "x", "5", "6"], dtype="string"),
        "category": pd.Categorical(["1", "2", "2", "x", "1", "3"]),
        "datetime": pd.date_range("2024-01-01", periods=n),
        "timedelta": pd.to_timedelta(np.arange(n), unit="s"),
        "inf": [math.inf, -math.inf, math.nan, 1e308, -1e308, 0.0],
    }
    indexes = {
        "symbols": labels,
        "ints": list(range(n)),
        "duplicates": ["AUSDT"] * n,
        "hostile labels": DISTINCT_KEYS[:n],
        "mixed": ["AUSDT", 1, None, math.nan, b"x", "\ud800"],
        "datetimes": pd.date_range("2024-01-01", periods=n),
        "multi": pd.MultiIndex.from_tuples([(s, i) for i, s in enumerate(labels)]),
        "categorical": pd.CategoricalIndex(labels),
    }
    frames = [pd.DataFrame(), pd.DataFrame(index=labels), pd.DataFrame({"quote_volume": []}),
              pd.DataFrame({"other": volume}, index=labels)]
    for column in columns.values():
        frames.append(pd.DataFrame({"quote_volume": column}, index=labels))
    for index in indexes.values():
        frames.append(pd.DataFrame({"quote_volume": volume}, index=index))
    twice = pd.DataFrame([volume, volume]).T
    twice.columns = ["quote_volume", "quote_volume"]
    twice.index = labels
    frames.append(twice)
    frames.append(pd.DataFrame({("quote_volume", "x"): volume}, index=labels))
    frames.append(pd.DataFrame({"quote_volume": volume, "other": columns["objects"]}, index=labels))
    return frames


FRAMES = _frames()


def frames() -> st.SearchStrategy:
    """A data frame with an odd dtype, index or column layout, or any hostile value."""
    return st.one_of(pick(FRAMES), pick(ALL_VALUES))


class Frame:
    """A candle frame reduced to what the optimizer uses: length and positional slices."""

    def __init__(self, n):
        self.n = n
        self.iloc = self

    def __len__(self):
        return self.n

    def __getitem__(self, cut):
        return Frame(len(range(self.n)[cut]))
