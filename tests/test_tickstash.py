"""vantrex.tickstash: the shared time-to-live cache for public market data."""

from __future__ import annotations

import decimal
import fractions
import inspect
import math
import os
import pickle
import sys
import threading
import time
import types

import pytest

from vantrex import tickstash

KEY = ("live", "klines", "BTCUSDT", "1h")


class Clock:
    """A controllable replacement for `_clock`."""

    def __init__(self, t: float = 100.0) -> None:
        self.t = t
        self.calls = 0

    def __call__(self) -> float:
        self.calls += 1
        return self.t


class Counter:
    """fn for get_or_call: returns a new object per call and counts them."""

    def __init__(self, value=None) -> None:
        self.calls = 0
        self.value = value

    def __call__(self):
        self.calls += 1
        return self.value if self.value is not None else object()


class RecordingLock:
    """A `_lock` replacement that logs enter/exit around a real lock."""

    def __init__(self, events: list) -> None:
        self.events = events
        self.real = threading.Lock()
        self.exits: list[tuple] = []

    def __enter__(self):
        self.real.acquire()
        self.events.append("enter")
        return self

    def __exit__(self, exc_type, exc, tb):
        self.events.append("exit")
        self.exits.append((exc_type, exc, tb))
        self.real.release()


@pytest.fixture(autouse=True)
def pristine(monkeypatch):
    """Every test starts with an empty store, the switch unset and the module's
    own attributes; monkeypatch puts replaced attributes back afterwards."""
    monkeypatch.delenv("TOLVARA_TICKSTASH", raising=False)
    tickstash.clear()
    yield
    monkeypatch.undo()
    tickstash.clear()


@pytest.fixture
def clock(monkeypatch) -> Clock:
    c = Clock()
    monkeypatch.setattr(tickstash, "_clock", c)
    return c


def lock_is_free() -> bool:
    if tickstash._lock.acquire(blocking=False):
        tickstash._lock.release()
        return True
    return False


# ---- the module -------------------------------------------------------------


def test_module_attributes_in_order():
    names = [n for n in vars(tickstash) if not n.startswith("__")]
    assert names == ["os", "threading", "time", "_lock", "_store", "_clock",
                     "_enabled", "clear", "get_or_call", "stats"]
    assert tickstash.os is os and tickstash.threading is threading and tickstash.time is time
    assert type(tickstash._lock) is type(threading.Lock())
    assert type(tickstash._store) is dict
    assert tickstash._clock is time.monotonic


FUNCTIONS = [
    ("_enabled", "()", "() -> 'bool'", {"return": "bool"}),
    ("clear", "()", "() -> 'None'", {"return": "None"}),
    ("get_or_call", "(key, ttl, fn)", "(key, ttl: 'float', fn)", {"ttl": "float"}),
    ("stats", "()", "() -> 'dict'", {"return": "dict"}),
]


@pytest.mark.parametrize("name, _params, signature, annotations", FUNCTIONS)
def test_function_introspection(name, _params, signature, annotations):
    fn = getattr(tickstash, name)
    assert fn.__name__ == name
    assert fn.__qualname__ == name
    assert fn.__module__ == "vantrex.tickstash"
    assert str(inspect.signature(fn)) == signature
    assert fn.__annotations__ == annotations
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn


# ---- the switch ---------------------------------------------------------------


@pytest.mark.parametrize("value, enabled", [
    (None, True), ("1", True), ("0", False),
    ("00", True), (" 0", True), ("0 ", True), ("false", True), ("", True), ("off", True),
])
def test_enabled_switch(monkeypatch, value, enabled):
    if value is not None:
        monkeypatch.setenv("TOLVARA_TICKSTASH", value)
    assert tickstash._enabled() is enabled
    assert tickstash.stats()["enabled"] is enabled
    fn = Counter()
    tickstash.get_or_call(KEY, 60, fn)
    tickstash.get_or_call(KEY, 60, fn)
    assert fn.calls == (1 if enabled else 2)


def test_switch_is_read_at_every_call(monkeypatch):
    fn = Counter()
    first = tickstash.get_or_call(KEY, 60, fn)
    monkeypatch.setenv("TOLVARA_TICKSTASH", "0")
    bypassed = tickstash.get_or_call(KEY, 60, fn)
    assert bypassed is not first and fn.calls == 2
    assert tickstash.stats() == {"entries": 1, "enabled": False}  # the entry stays
    monkeypatch.setenv("TOLVARA_TICKSTASH", "1")
    assert tickstash.get_or_call(KEY, 60, fn) is first  # served again while fresh
    assert fn.calls == 2


# ---- get_or_call ------------------------------------------------------------


def test_miss_stores_and_hit_returns_the_same_object(clock):
    fn = Counter()
    value = tickstash.get_or_call(KEY, 5, fn)
    assert fn.calls == 1
    assert tickstash._store[KEY] == (105.0, value)
    assert type(tickstash._store[KEY][0]) is float
    assert tickstash.get_or_call(KEY, 5, fn) is value
    assert fn.calls == 1


@pytest.mark.parametrize("later, hit", [(104.9, True), (105.0, False), (106.0, False)])
def test_fresh_while_expiry_is_strictly_greater(clock, later, hit):
    fn = Counter()
    first = tickstash.get_or_call(KEY, 5, fn)
    clock.t = later
    again = tickstash.get_or_call(KEY, 5, fn)
    assert (again is first) is hit
    assert fn.calls == (1 if hit else 2)
    if not hit:
        assert tickstash._store[KEY] == (later + 5, again)


def test_expiry_counts_from_the_end_of_fn(clock):
    def slow_fetch():
        clock.t += 3  # the request took three seconds
        return "rows"

    tickstash.get_or_call(KEY, 5, slow_fetch)
    assert tickstash._store[KEY] == (108.0, "rows")
    clock.t = 107.9
    assert tickstash.get_or_call(KEY, 5, Counter()) == "rows"


def test_clock_is_read_before_the_lock_and_again_for_the_store(clock, monkeypatch):
    events: list = []
    lock = RecordingLock(events)
    monkeypatch.setattr(tickstash, "_lock", lock)

    def recording_clock():
        events.append("clock")
        return 100.0

    def fetch():
        events.append(("fn", lock.real.locked()))
        return 1

    monkeypatch.setattr(tickstash, "_clock", recording_clock)
    tickstash.get_or_call(KEY, 5, fetch)
    assert events == ["clock", "enter", "exit", ("fn", False), "enter", "clock", "exit"]
    events.clear()
    tickstash.get_or_call(KEY, 5, fetch)
    assert events == ["clock", "enter", "exit"]
    assert lock.exits == [(None, None, None)] * 3


def test_none_is_cached_like_any_value():
    calls = []

    def none_fetch():
        calls.append(1)

    assert tickstash.get_or_call(KEY, 60, none_fetch) is None
    assert tickstash.get_or_call(KEY, 60, none_fetch) is None
    assert len(calls) == 1
    assert tickstash._store[KEY][1] is None


def test_a_hit_ignores_the_ttl_of_the_call(clock):
    first = tickstash.get_or_call(KEY, 60, Counter())
    clock.t = 150.0
    fn = Counter()
    assert tickstash.get_or_call(KEY, 0.001, fn) is first
    assert fn.calls == 0


def test_fn_raising_stores_nothing_and_keeps_an_expired_entry(clock):
    stale = tickstash.get_or_call(KEY, 5, Counter())
    old_entry = tickstash._store[KEY]
    clock.t = 200.0
    error = ConnectionError("exchange down")

    def failing():
        raise error

    with pytest.raises(ConnectionError) as info:
        tickstash.get_or_call(KEY, 5, failing)
    assert info.value is error
    assert tickstash._store[KEY] is old_entry
    with pytest.raises(ConnectionError):
        tickstash.get_or_call("other", 5, failing)
    assert "other" not in tickstash._store
    assert lock_is_free()
    fn = Counter()
    fresh = tickstash.get_or_call(KEY, 5, fn)
    assert fn.calls == 1 and fresh is not stale


@pytest.mark.parametrize("ttl", [0, 0.0, -0.0, -1, -1e300, False, -math.inf])
def test_non_positive_ttl_bypasses_everything(monkeypatch, ttl):
    def untouchable(*_):
        raise AssertionError("the cache was consulted")

    tickstash.get_or_call(KEY, 60, lambda: "stored")
    monkeypatch.setattr(tickstash, "_enabled", untouchable)
    monkeypatch.setattr(tickstash, "_clock", untouchable)
    monkeypatch.setattr(tickstash, "_store", types.SimpleNamespace())
    fn = Counter()
    assert tickstash.get_or_call(KEY, ttl, fn) is not tickstash.get_or_call(KEY, ttl, fn)
    assert tickstash.get_or_call([], ttl, fn) is not None  # an unhashable key is never hashed
    assert fn.calls == 3


def test_non_positive_ttl_leaves_the_store_untouched():
    tickstash.get_or_call(KEY, 60, lambda: "stored")
    fn = Counter()
    for _ in range(3):
        tickstash.get_or_call("bypassed", 0, fn)
    assert fn.calls == 3
    assert tickstash.stats()["entries"] == 1
    assert "bypassed" not in tickstash._store


def test_nan_ttl_misses_every_time(clock):
    fn = Counter()
    first = tickstash.get_or_call(KEY, math.nan, fn)
    second = tickstash.get_or_call(KEY, math.nan, fn)
    assert fn.calls == 2 and second is not first
    expiry, value = tickstash._store[KEY]
    assert math.isnan(expiry) and value is second


def test_infinite_ttl_never_expires(clock):
    first = tickstash.get_or_call(KEY, math.inf, Counter())
    clock.t = 1e300
    assert tickstash.get_or_call(KEY, 1, Counter()) is first


class Seconds:
    def __float__(self):
        return 5.0


class Index:
    def __index__(self):
        return 5


@pytest.mark.parametrize("ttl, expiry", [
    (5, 105.0), (5.5, 105.5), (True, 101.0), (decimal.Decimal(5), 105.0), (fractions.Fraction(5, 2), 102.5),
    (Seconds(), 105.0), (Index(), 105.0),
])
def test_ttl_is_converted_to_float(clock, ttl, expiry):
    tickstash.get_or_call(KEY, ttl, lambda: "v")
    assert tickstash._store[KEY] == (expiry, "v")
    assert type(tickstash._store[KEY][0]) is float


@pytest.mark.parametrize("ttl, message", [
    ("5", "must be real number, not str"),
    (b"5", "must be real number, not bytes"),
    (None, "must be real number, not NoneType"),
    ([5], "must be real number, not list"),
    (1j, "must be real number, not complex"),
])
def test_ttl_that_is_not_a_real_number(ttl, message):
    fn = Counter()
    with pytest.raises(TypeError) as info:
        tickstash.get_or_call(KEY, ttl, fn)
    assert str(info.value) == message
    assert fn.calls == 0
    assert lock_is_free()


def test_unhashable_key_raises_and_frees_the_lock(monkeypatch):
    fn = Counter()
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        tickstash.get_or_call(["BTCUSDT"], 60, fn)
    assert fn.calls == 0
    assert lock_is_free()
    assert tickstash.get_or_call(KEY, 60, fn) is not None
    monkeypatch.setenv("TOLVARA_TICKSTASH", "0")
    tickstash.get_or_call(["BTCUSDT"], 60, fn)  # bypassed: never hashed
    assert fn.calls == 2


def test_exit_of_the_lock_sees_the_exception(monkeypatch):
    lock = RecordingLock([])
    monkeypatch.setattr(tickstash, "_lock", lock)
    with pytest.raises(TypeError) as info:
        tickstash.get_or_call({}, 60, Counter())
    ((exc_type, exc, _tb),) = lock.exits
    assert exc_type is TypeError
    assert exc is info.value  # the instance, as a `with` block passes it


def test_unhashable_key_in_a_replaced_store_is_the_stores_error(monkeypatch):
    class Store(dict):
        def get(self, key, default=None):
            raise LookupError(f"no {key!r}")

    monkeypatch.setattr(tickstash, "_store", Store())
    with pytest.raises(LookupError, match="no 'k'"):
        tickstash.get_or_call("k", 60, Counter())
    assert lock_is_free()


# ---- clear and stats ----------------------------------------------------------


def test_stats_counts_expired_entries_until_cleared(clock):
    for n in range(3):
        tickstash.get_or_call(n, 1, Counter())
    clock.t = 1000.0
    result = tickstash.stats()
    assert result == {"entries": 3, "enabled": True}
    assert list(result) == ["entries", "enabled"]
    assert tickstash.clear() is None
    assert tickstash.stats() == {"entries": 0, "enabled": True}
    assert tickstash._store == {}


def test_clear_and_stats_hold_the_lock(monkeypatch):
    events: list = []
    lock = RecordingLock(events)
    monkeypatch.setattr(tickstash, "_lock", lock)

    def enabled():
        events.append(("enabled", lock.real.locked()))
        return True

    monkeypatch.setattr(tickstash, "_enabled", enabled)
    tickstash.stats()
    tickstash.clear()
    assert events == ["enter", ("enabled", True), "exit", "enter", "exit"]


def test_clear_empties_the_store_object_in_place():
    store = tickstash._store
    tickstash.get_or_call(KEY, 60, Counter())
    tickstash.clear()
    assert tickstash._store is store and store == {}


# ---- replaced module attributes ----------------------------------------------


def test_replaced_store_takes_effect_and_restoring_restores(monkeypatch):
    original = tickstash._store
    first = tickstash.get_or_call(KEY, 60, Counter())
    other: dict = {}
    monkeypatch.setattr(tickstash, "_store", other)
    fn = Counter()
    second = tickstash.get_or_call(KEY, 60, fn)
    assert fn.calls == 1 and second is not first
    assert other[KEY][1] is second and original[KEY][1] is first
    assert tickstash.stats()["entries"] == 1
    tickstash.clear()
    assert other == {} and KEY in original
    monkeypatch.setattr(tickstash, "_store", original)
    assert tickstash.get_or_call(KEY, 60, fn) is first


def test_store_that_is_not_an_exact_dict_is_used_through_its_methods(monkeypatch):
    calls: list = []

    class Store(dict):
        def get(self, key, default=None):
            calls.append(("get", key))
            return super().get(key, default)

        def clear(self):
            calls.append(("clear",))
            super().clear()

    monkeypatch.setattr(tickstash, "_store", Store())
    value = tickstash.get_or_call("k", 60, Counter())
    assert tickstash.get_or_call("k", 60, Counter()) is value
    tickstash.clear()
    assert calls == [("get", "k"), ("get", "k"), ("clear",)]


def test_replaced_enabled_takes_effect(monkeypatch):
    fn = Counter()
    monkeypatch.setattr(tickstash, "_enabled", lambda: 0)
    tickstash.get_or_call(KEY, 60, fn)
    tickstash.get_or_call(KEY, 60, fn)
    assert fn.calls == 2 and KEY not in tickstash._store
    monkeypatch.setattr(tickstash, "_enabled", lambda: "yes")
    assert tickstash.stats()["enabled"] == "yes"  # the result as it is
    tickstash.get_or_call(KEY, 60, fn)
    tickstash.get_or_call(KEY, 60, fn)
    assert fn.calls == 3
    monkeypatch.undo()
    assert tickstash.stats()["enabled"] is True


def test_replaced_enabled_that_raises_propagates(monkeypatch):
    def broken():
        raise OSError("no environment")

    monkeypatch.setattr(tickstash, "_enabled", broken)
    fn = Counter()
    with pytest.raises(OSError, match="no environment"):
        tickstash.get_or_call(KEY, 60, fn)
    with pytest.raises(OSError):
        tickstash.stats()
    assert fn.calls == 0 and lock_is_free()


@pytest.mark.parametrize("environ, enabled", [({"TOLVARA_TICKSTASH": "0"}, False), ({}, True),
                                               ({"TOLVARA_TICKSTASH": "00"}, True)])
def test_replaced_os_takes_effect(monkeypatch, environ, enabled):
    monkeypatch.setattr(tickstash, "os", types.SimpleNamespace(environ=environ))
    assert tickstash._enabled() is enabled
    monkeypatch.undo()
    assert tickstash._enabled() is True


def test_replaced_os_environ_takes_effect(monkeypatch):
    monkeypatch.setattr(os, "environ", {"TOLVARA_TICKSTASH": "0"})
    assert tickstash._enabled() is False
    monkeypatch.undo()
    assert tickstash._enabled() is True


def test_os_environ_without_its_instance_dict():
    """`del os.environ.__dict__` leaves the mapping without its store: the
    lookup fails as os.environ.get does, and works again once it is back."""
    saved = os.environ.__dict__
    try:
        del os.environ.__dict__
        with pytest.raises(AttributeError) as expected:
            os.environ.get("TOLVARA_TICKSTASH", "1")
        with pytest.raises(AttributeError) as raised:
            tickstash._enabled()
    finally:
        os.environ.__dict__ = saved
    assert str(raised.value) == str(expected.value)
    assert tickstash._enabled() is True


def test_replaced_clock_and_lock_take_effect(monkeypatch):
    events: list = []
    monkeypatch.setattr(tickstash, "_lock", RecordingLock(events))
    monkeypatch.setattr(tickstash, "_clock", Clock(7.0))
    tickstash.get_or_call(KEY, 1, Counter())
    assert tickstash._store[KEY][0] == 8.0
    assert events == ["enter", "exit", "enter", "exit"]
    monkeypatch.undo()
    events.clear()
    tickstash.get_or_call("real", 1, Counter())
    assert events == []
    assert tickstash._store["real"][0] > time.monotonic()


@pytest.mark.parametrize("name, call", [
    ("_clock", lambda: tickstash.get_or_call(KEY, 60, Counter())),
    ("_lock", lambda: tickstash.get_or_call(KEY, 60, Counter())),
    ("_store", lambda: tickstash.stats()),
    ("_enabled", lambda: tickstash.stats()),
    ("os", lambda: tickstash._enabled()),
])
def test_deleted_attribute_is_a_name_error(monkeypatch, name, call):
    monkeypatch.delattr(tickstash, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        call()


def test_lock_that_is_not_a_context_manager(monkeypatch):
    monkeypatch.setattr(tickstash, "_lock", object())
    with pytest.raises((TypeError, AttributeError)):
        tickstash.clear()


# ---- arguments ----------------------------------------------------------------


@pytest.mark.parametrize("call, message", [
    (lambda: tickstash.get_or_call(), "get_or_call() missing 3 required positional arguments: 'key', 'ttl', and 'fn'"),
    (lambda: tickstash.get_or_call(KEY), "get_or_call() missing 2 required positional arguments: 'ttl' and 'fn'"),
    (lambda: tickstash.get_or_call(KEY, 1), "get_or_call() missing 1 required positional argument: 'fn'"),
    (lambda: tickstash.get_or_call(KEY, fn=int), "get_or_call() missing 1 required positional argument: 'ttl'"),
    (lambda: tickstash.get_or_call(KEY, 1, int, 4), "get_or_call() takes 3 positional arguments but 4 were given"),
    (lambda: tickstash.get_or_call(KEY, 1, int, ttls=1), "get_or_call() got an unexpected keyword argument 'ttls'"
     + (". Did you mean 'ttl'?" if sys.version_info >= (3, 13) else "")),
    (lambda: tickstash.get_or_call(KEY, 1, int, key=KEY), "get_or_call() got multiple values for argument 'key'"),
    (lambda: tickstash.get_or_call(KEY, 1, **{"fn": int, "x": 0}),  # noqa: PIE804 - the call through a dict
     "get_or_call() got an unexpected keyword argument 'x'"),
    (lambda: tickstash.clear(1), "clear() takes 0 positional arguments but 1 was given"),
    (lambda: tickstash.clear(all=True), "clear() got an unexpected keyword argument 'all'"),
    (lambda: tickstash.stats(None, None), "stats() takes 0 positional arguments but 2 were given"),
    (lambda: tickstash._enabled(x=1), "_enabled() got an unexpected keyword argument 'x'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert tickstash._store == {}


def test_all_arguments_by_keyword():
    assert tickstash.get_or_call(fn=lambda: "kw", ttl=60, key=KEY) == "kw"
    assert tickstash.get_or_call(KEY, ttl=60, fn=Counter()) == "kw"


def test_fn_that_is_not_callable():
    with pytest.raises(TypeError, match="'int' object is not callable"):
        tickstash.get_or_call(KEY, 60, 3)
    assert lock_is_free() and KEY not in tickstash._store


# ---- threads --------------------------------------------------------------------


class Token:
    """A value produced by one fn call of one thread."""

    __slots__ = ("key", "n", "thread")

    def __init__(self, key, thread, n):
        self.key, self.thread, self.n = key, thread, n


def test_32_threads_hit_miss_clear_and_fail_at_once():
    threads, rounds, keys = 32, 400, 8
    barrier = threading.Barrier(threads)
    produced: list[Token] = []  # every value a successful fn returned
    fn_calls = [0] * threads
    own = [0] * threads
    stored = [0] * threads
    raised = [0] * threads
    errors: list[BaseException] = []

    def worker(tid: int) -> None:
        try:
            barrier.wait()
            for n in range(rounds):
                key = ("k", n % keys)
                if tid == 0 and n % 50 == 0:
                    tickstash.clear()
                fail = (tid + n) % 13 == 0
                ran: list[Token] = []

                def fn(key=key, n=n, fail=fail, ran=ran):
                    fn_calls[tid] += 1
                    time.sleep(0)  # let other threads in while the fetch runs
                    if fail:
                        raise KeyError((tid, n))
                    token = Token(key, tid, n)
                    ran.append(token)
                    produced.append(token)
                    return token

                try:
                    value = tickstash.get_or_call(key, 3600, fn)
                except KeyError as e:
                    assert e.args[0] == (tid, n) and fail
                    raised[tid] += 1
                    continue
                if ran:
                    assert value is ran[0]  # a miss returns its own fn's result
                    own[tid] += 1
                else:
                    assert isinstance(value, Token) and value.key == key  # a stored value
                    stored[tid] += 1
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(60)
    assert not any(t.is_alive() for t in pool)
    assert errors == []
    for tid in range(threads):
        assert own[tid] + stored[tid] + raised[tid] == rounds
        assert fn_calls[tid] == own[tid] + raised[tid]  # fn ran exactly on the misses
    assert sum(stored) > 0 and sum(raised) > 0
    ids = {id(t) for t in produced}
    for key, (expiry, value) in tickstash._store.items():
        assert id(value) in ids and value.key == key and isinstance(expiry, float)
    assert lock_is_free()


def test_hits_of_many_threads_see_one_object():
    value = tickstash.get_or_call(KEY, 3600, Counter())
    seen: list = []
    barrier = threading.Barrier(32)

    def worker():
        barrier.wait()
        for _ in range(500):
            seen.append(tickstash.get_or_call(KEY, 3600, Counter()))

    pool = [threading.Thread(target=worker) for _ in range(32)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(60)
    assert len(seen) == 32 * 500 and all(v is value for v in seen)


def test_fn_calling_get_or_call_does_not_deadlock():
    result: list = []

    def outer():
        inner = tickstash.get_or_call("inner", 60, lambda: "inner-value")
        again = tickstash.get_or_call(KEY, 60, lambda: "same key, nested")
        return (inner, again, tickstash.stats()["entries"])

    t = threading.Thread(target=lambda: result.append(tickstash.get_or_call(KEY, 60, outer)))
    t.start()
    t.join(10)
    assert not t.is_alive(), "get_or_call deadlocked on its own lock"
    assert result == [("inner-value", "same key, nested", 2)]
    assert tickstash._store[KEY][1] == result[0]  # the outer store replaced the nested one


def test_a_slow_fetch_does_not_block_other_lookups():
    tickstash.get_or_call("fast", 60, lambda: "cached")
    started, release = threading.Event(), threading.Event()

    def slow():
        started.set()
        release.wait(10)
        return "slow"

    t = threading.Thread(target=tickstash.get_or_call, args=("slow", 60, slow))
    t.start()
    try:
        assert started.wait(10)
        assert lock_is_free()
        assert tickstash.get_or_call("fast", 60, Counter()) == "cached"
        assert tickstash.stats()["entries"] == 1
    finally:
        release.set()
        t.join(10)
    assert tickstash._store["slow"][1] == "slow"


# ---- leaks ----------------------------------------------------------------------


def _boom():
    raise ValueError("boom")


LEAK_CASES = {
    "hit": (lambda: tickstash.get_or_call(KEY, 3600, Counter()), None),
    "miss": (lambda: tickstash.get_or_call(KEY, math.nan, lambda: [1, 2]), None),
    "bypass ttl": (lambda: tickstash.get_or_call(KEY, 0, lambda: [1, 2]), None),
    "fn raises": (lambda: tickstash.get_or_call("fail", 60, _boom), ValueError),
    "unhashable key": (lambda: tickstash.get_or_call([1], 60, Counter()), TypeError),
    "bad ttl": (lambda: tickstash.get_or_call(KEY, "5", Counter()), TypeError),
    "bad arguments": (lambda: tickstash.get_or_call(KEY, 60), TypeError),
    "bad keyword": (lambda: tickstash.get_or_call(KEY, 60, int, x=1), TypeError),
    "clear": (tickstash.clear, None),
    "stats": (tickstash.stats, None),
    "_enabled": (tickstash._enabled, None),
    "clear extra argument": (lambda: tickstash.clear(1), TypeError),
}


@pytest.mark.parametrize("case", list(LEAK_CASES))
def test_no_leak(assert_no_leak, case):
    fn, expect = LEAK_CASES[case]
    tickstash.get_or_call(KEY, 3600, Counter())
    assert_no_leak(fn, expect=expect)


@pytest.mark.parametrize("setup", ["switch off", "replaced os", "python lock, unhashable", "dict subclass store"])
def test_no_leak_on_the_general_paths(assert_no_leak, monkeypatch, setup):
    if setup == "switch off":
        monkeypatch.setenv("TOLVARA_TICKSTASH", "0")
        assert_no_leak(lambda: tickstash.get_or_call(KEY, 60, lambda: [1]))
    elif setup == "replaced os":
        monkeypatch.setattr(tickstash, "os", types.SimpleNamespace(environ={"TOLVARA_TICKSTASH": "1"}))
        tickstash.get_or_call(KEY, 3600, Counter())
        assert_no_leak(lambda: tickstash.get_or_call(KEY, 3600, Counter()))
    elif setup == "python lock, unhashable":
        class Lock:
            def __init__(self):
                self.real = threading.Lock()

            def __enter__(self):
                self.real.acquire()

            def __exit__(self, *exc):
                self.real.release()

        monkeypatch.setattr(tickstash, "_lock", Lock())
        assert_no_leak(lambda: tickstash.get_or_call([1], 60, Counter()), expect=TypeError)
    else:
        monkeypatch.setattr(tickstash, "_store", type("Store", (dict,), {})())
        assert_no_leak(lambda: tickstash.get_or_call(KEY, math.nan, Counter()))


def test_reference_counts_stay_put(clock):
    """A reference leaked on an object that already exists allocates nothing;
    the objects' own counts show it."""
    key, value = ("rc", "key"), ["stored"]
    fetch = lambda: value
    ttl = 5.0
    cases = [
        (lambda: tickstash.get_or_call(key, ttl, fetch), [key, value, fetch, ttl]),  # hit
        (lambda: tickstash.get_or_call(key, math.nan, fetch), [key, value, fetch]),  # miss
        (lambda: tickstash.get_or_call(key, 0.0, fetch), [key, value, fetch]),  # bypass
        (tickstash._enabled, [True]),
        (tickstash.stats, [True]),
    ]
    for fn, objects in cases:
        fn()
        before = [sys.getrefcount(o) for o in objects]
        for _ in range(1000):
            fn()
        assert [sys.getrefcount(o) for o in objects] == before, fn
