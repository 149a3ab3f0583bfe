"""The native function objects of the compiled modules, as Python code sees
them: argument binding compared with real defs of the same signatures,
introspection, binding as methods, pickling and copying, callbacks that rebind
the module attributes in the middle of a call, and leaks on the binding-error
paths."""

from __future__ import annotations

import copy
import ctypes
import dataclasses
import functools
import inspect
import logging
import pickle
import pydoc
import subprocess
import sys
import textwrap
import types

import pytest

from vantrex import relaylang, sealvault, threadtag, tickstash

# The reference defs: the same names, parameters, defaults and annotation
# texts, defined at the top level of a fresh namespace so that their
# qualified names, which the interpreter's error texts use, are the native ones.
REFERENCE_SOURCE = """
from __future__ import annotations

def _enabled() -> bool: pass
def clear() -> None: pass
def get_or_call(key, ttl: float, fn): pass
def stats() -> dict: pass
def set_bot(bot_id: str | None) -> None: pass
def get_bot() -> str: pass
class BotIdFilter:
    def filter(self, record: logging.LogRecord) -> bool: pass
def _lang() -> str: pass
def translate(text: str, lang: str | None = None) -> str: pass
def _plaintext_allowed() -> bool: pass
def _master() -> str | None: pass
def _have_fernet() -> bool: pass
def _kdf_iters() -> int: pass
def _fernet_v2(salt: bytes): pass
def _fernet_v1(): pass
def available() -> bool: pass
def encrypt(plain: str) -> str: pass
def decrypt(stored: str | None) -> str: pass
"""
REF: dict = {}
exec(REFERENCE_SOURCE, REF)  # noqa: S102 - our own constant source

# qualified name -> (native function, its module, reference def)
FUNCTIONS = {
    "_enabled": (tickstash._enabled, tickstash, REF["_enabled"]),
    "clear": (tickstash.clear, tickstash, REF["clear"]),
    "get_or_call": (tickstash.get_or_call, tickstash, REF["get_or_call"]),
    "stats": (tickstash.stats, tickstash, REF["stats"]),
    "set_bot": (threadtag.set_bot, threadtag, REF["set_bot"]),
    "get_bot": (threadtag.get_bot, threadtag, REF["get_bot"]),
    "BotIdFilter.filter": (threadtag.BotIdFilter.filter, threadtag, REF["BotIdFilter"].filter),
    "_lang": (relaylang._lang, relaylang, REF["_lang"]),
    "translate": (relaylang.translate, relaylang, REF["translate"]),
    **{name: (getattr(sealvault, name), sealvault, REF[name])
       for name in ("_plaintext_allowed", "_master", "_have_fernet", "_kdf_iters", "_fernet_v2", "_fernet_v1",
                    "available", "encrypt", "decrypt")},
}


def fresh(name: str) -> str:
    """A str equal to `name` that is not the interned object."""
    copy_ = name[:1] + name[1:]
    assert copy_ == name and copy_ is not sys.intern(name)
    return copy_


def error_calls(ref) -> dict:
    """Calls that fail while binding, for a def of ref's signature, by case
    name: (positional args, keyword args).  None of them reaches the body."""
    params = inspect.signature(ref).parameters
    names = list(params)
    required = [n for n, p in params.items() if p.default is p.empty]
    over = tuple(range(len(names) + 1))
    calls = {
        "too many positionals": (over, {}),
        "far too many positionals": (over + (0, 0), {}),
        "unknown keyword": ((), {"bogus": 1}),
        "unknown keyword reported before too many": (over, {"bogus": 1}),
    }
    if required:
        calls["nothing given"] = ((), {})
    if len(required) > 1:
        calls["last one missing"] = (tuple(range(len(required) - 1)), {})
    if names and (len(required) > 1 or names[-1] not in required):
        calls["only a later one, by keyword"] = ((), {names[-1]: 1})
    if names:
        calls["repeated argument"] = ((0,), {names[0]: 1})
        calls["repeated through an equal, not identical name"] = ((0,), {fresh(names[0]): 1})
        calls["repeated reported before too many"] = (over, {names[0]: 1})
        calls["unknown after a valid keyword"] = ((), {names[0]: 1, "bogus": 2})
        # Newer interpreters add "Did you mean ...?" for a near miss.
        calls["unknown keyword close to a parameter"] = ((), {names[-1][:-1] + "_": 1})
    return calls


def outcome(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the exception is the result here
        return type(exc), str(exc)
    return "returned", None


BINDING_CASES = [
    pytest.param(native, ref, args, kwargs, id=f"{qualname}: {case}")
    for qualname, (native, _module, ref) in FUNCTIONS.items()
    for case, (args, kwargs) in error_calls(ref).items()
]


# ---- argument binding ----------------------------------------------------------

@pytest.mark.parametrize("native, ref, args, kwargs", BINDING_CASES)
def test_binding_error_is_the_interpreters(native, ref, args, kwargs):
    expected = outcome(ref, args, kwargs)
    assert expected[0] is TypeError
    assert outcome(native, args, kwargs) == expected


BOUND_CASES = {
    "method, nothing given": (lambda c: c().filter, (), {}),
    "method, too many": (lambda c: c().filter, (1, 2), {}),
    "method, self by keyword": (lambda c: c().filter, (), {"self": 1}),
    "method, self by keyword and record": (lambda c: c().filter, (), {"self": 1, "record": 2}),
    "method, record twice": (lambda c: c().filter, (1,), {"record": 2}),
    "method, unknown keyword": (lambda c: c().filter, (1,), {"bogus": 2}),
    "partial, too many": (lambda c: functools.partial(c.filter, 1), (2, 3), {}),
    "partial, repeated": (lambda c: functools.partial(c.filter, 1), (), {"self": 2}),
}


@pytest.mark.parametrize("make, args, kwargs", BOUND_CASES.values(), ids=BOUND_CASES)
def test_bound_binding_error_is_the_interpreters(make, args, kwargs):
    expected = outcome(make(REF["BotIdFilter"]), args, kwargs)
    assert expected[0] is TypeError
    assert outcome(make(threadtag.BotIdFilter), args, kwargs) == expected


class RefHolder:
    get = REF["get_bot"]


class Holder:
    get = threadtag.get_bot


def test_module_function_stored_on_a_class_binds_like_a_def():
    # A def stored on a class becomes a method; so does the native function.
    assert outcome(Holder().get, (), {}) == outcome(RefHolder().get, (), {})
    assert Holder.get() == threadtag.get_bot()


def call_from_c(fn, args, keywords):
    """fn(*args, **keywords) made the way a C caller makes it, the keyword
    names unchecked on the way (Python's call syntax refuses non-str keys)."""
    api = ctypes.pythonapi
    values = list(args) + list(keywords.values())
    argv = (ctypes.py_object * len(values))(*values)
    try:
        c_fn, names = api.PyObject_Vectorcall, tuple(keywords)
    except AttributeError:  # not exported before 3.11; the dict form reaches the callee unchecked there
        c_fn, names = api.PyObject_VectorcallDict, keywords
    c_fn.restype = ctypes.py_object
    c_fn.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    return c_fn(fn, argv, len(args), names)


@pytest.mark.parametrize("args, keywords", [
    ((), {1: 2}),
    ((1, 2), {b"fn": 3}),
    ((1, 2, 3, 4), {1: 2}),
])
def test_keyword_that_is_not_a_str(args, keywords):
    native, ref = tickstash.get_or_call, REF["get_or_call"]
    with pytest.raises(TypeError) as expected:
        call_from_c(ref, args, keywords)
    with pytest.raises(TypeError) as got:
        call_from_c(native, args, keywords)
    assert str(got.value) == str(expected.value)
    # and through the call syntax, where the interpreter refuses it first
    assert outcome(native, args, keywords) == outcome(ref, args, keywords)


def make_record():
    return logging.LogRecord("glue", logging.INFO, __file__, 1, "message", None, None)


@pytest.mark.parametrize("spelling", ["positional", "keyword", "fresh keyword", "dict"])
def test_keywords_bind_like_positionals(spelling):
    def call(fn, *values):
        names = list(inspect.signature(fn).parameters)
        if spelling == "positional":
            return fn(*values)
        if spelling == "keyword":
            return fn(**dict(zip(names, values, strict=True)))
        if spelling == "fresh keyword":
            return fn(**{fresh(n): v for n, v in zip(names, values, strict=True)})
        return fn(values[0], **dict(zip(names[1:], values[1:], strict=True)))

    message = "\u26A0 run_cycle hatas\u0131: boom"
    assert call(relaylang.translate, message, "en") == "\u26A0 run_cycle error: boom"
    assert call(tickstash.get_or_call, "glue", 0, lambda: 42) == 42  # ttl 0: nothing stored
    try:
        assert call(threadtag.set_bot, "glue-bot") is None
        record = make_record()
        assert call(threadtag.BotIdFilter.filter, threadtag.BotIdFilter(), record) is True
        assert record.bot == "glue-bot"
    finally:
        threadtag.set_bot(None)


def test_defaults_are_used_and_can_be_overridden_by_keyword(monkeypatch):
    monkeypatch.setenv("TOLVARA_NOTIFY_LANG", "de")
    message = "\u26A0 run_cycle hatas\u0131: boom"
    assert relaylang.translate(message) == "\u26A0 run_cycle-Fehler: boom"
    assert relaylang.translate(message, lang=None) == "\u26A0 run_cycle-Fehler: boom"
    assert relaylang.translate(lang="en", text=message) == "\u26A0 run_cycle error: boom"


# ---- with-blocks on a replaced lock ---------------------------------------------

class OnlyEnter:
    def __enter__(self):
        return self


class OnlyExit:
    def __exit__(self, *exc):
        return False


def with_block(obj):
    with obj:
        pass


@pytest.mark.parametrize("lock", [object(), OnlyEnter(), OnlyExit()], ids=["neither", "no __exit__", "no __enter__"])
@pytest.mark.parametrize("call", [tickstash.clear, tickstash.stats, lambda: tickstash.get_or_call("k", 10, int)],
                         ids=["clear", "stats", "get_or_call"])
def test_lock_without_the_protocol_fails_as_a_with_block(monkeypatch, lock, call):
    # The error differs between interpreter versions; it is the running one's.
    monkeypatch.delenv("TOLVARA_TICKSTASH", raising=False)
    monkeypatch.setattr(tickstash, "_lock", lock)
    assert outcome(call, (), {}) == outcome(with_block, (lock,), {})


class RecordingLock:
    """A lock whose __exit__ records what it got and may raise."""

    def __init__(self, exit_error=None):
        self.exit_error = exit_error
        self.exits = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.exits.append(exc)
        if self.exit_error is not None:
            raise self.exit_error
        return False


class Unhashable:
    __hash__ = None


def with_lock_as_python(lock, body):
    with lock:
        body()


@pytest.mark.parametrize("body_fails", [False, True], ids=["body returns", "body raises"])
@pytest.mark.parametrize("exit_fails", [False, True], ids=["exit returns", "exit raises"])
def test_lock_exit_is_called_once_and_its_error_raised_as_a_with_statement(monkeypatch, body_fails, exit_fails):
    monkeypatch.delenv("TOLVARA_TICKSTASH", raising=False)
    key = Unhashable() if body_fails else "k"
    native_lock = RecordingLock(RuntimeError("exit") if exit_fails else None)
    python_lock = RecordingLock(RuntimeError("exit") if exit_fails else None)
    monkeypatch.setattr(tickstash, "_store", {})
    monkeypatch.setattr(tickstash, "_lock", native_lock)

    def native():
        tickstash.get_or_call(key, 10, lambda: 1)

    def python():
        with_lock_as_python(python_lock, lambda: {}.get(key))

    outcomes = []
    for fn in (native, python):
        try:
            fn()
        except Exception as exc:  # noqa: BLE001 - the exception is the result here
            context = exc.__context__
            outcomes.append((type(exc), str(exc), type(context), str(context) if context else None))
        else:
            outcomes.append(None)
    assert outcomes[0] == outcomes[1]
    # One __exit__ per with block: the first one, whatever happened, is the lookup's.
    first = native_lock.exits[0]
    assert first[0] is (TypeError if body_fails else None)
    assert (first[1] is None) if not body_fails else isinstance(first[1], TypeError)
    assert len(native_lock.exits) == (2 if not body_fails and not exit_fails else 1)


def test_masked_codec_error_of_an_empty_text_keeps_its_range(monkeypatch):
    # A passphrase object whose encode fails on an empty text: the error
    # raised in its place says the same and prints.
    pytest.importorskip("cryptography")

    class Passphrase(str):
        def encode(self, *args):
            raise UnicodeEncodeError("utf-8", "", 0, 0, "boom")

    monkeypatch.setattr(sealvault, "_master", lambda: Passphrase("p"))
    with pytest.raises(UnicodeEncodeError) as info:
        sealvault._fernet_v1()
    err = info.value
    assert (err.object, err.start, err.end, err.reason) == ("", 0, 0, "boom")
    assert str(err) == str(UnicodeEncodeError("utf-8", "", 0, 0, "boom"))


# ---- introspection ---------------------------------------------------------------

@pytest.mark.parametrize("native, module, ref", FUNCTIONS.values(), ids=FUNCTIONS)
def test_introspection_matches_the_def(native, module, ref):
    assert native.__name__ == ref.__name__
    assert native.__qualname__ == ref.__qualname__
    assert native.__module__ == module.__name__
    assert native.__annotations__ == ref.__annotations__
    assert native.__defaults__ == ref.__defaults__
    assert native.__kwdefaults__ is ref.__kwdefaults__ is None
    assert inspect.signature(native) == inspect.signature(ref)
    assert inspect.isroutine(native) and callable(native)
    assert repr(native).split(" at ")[0] == repr(ref).split(" at ")[0] == f"<function {ref.__qualname__}"
    assert native.__doc__ is None or isinstance(native.__doc__, str) and native.__doc__
    page = pydoc.render_doc(native, renderer=pydoc.plaintext)
    assert f"{native.__name__}{inspect.signature(native)}" in page
    assert (native.__doc__ or "").split("\n")[0] in page


def test_function_attributes_like_a_def():
    fn = relaylang.translate
    fn.glue_marker = 1
    try:
        assert fn.__dict__ == {"glue_marker": 1}
        wrapper = functools.wraps(fn)(lambda *a, **k: fn(*a, **k))
        assert wrapper.__name__ == "translate" and wrapper.__wrapped__ is fn
        assert wrapper.glue_marker == 1
        assert inspect.signature(wrapper) == inspect.signature(REF["translate"])
    finally:
        del fn.glue_marker


# ---- method binding ----------------------------------------------------------------

def test_method_binding():
    cls, func = threadtag.BotIdFilter, threadtag.BotIdFilter.filter
    flt = cls()
    assert vars(cls)["filter"] is func
    assert func.__get__(None, cls) is func
    bound = flt.filter
    assert type(bound) is types.MethodType
    assert bound.__self__ is flt and bound.__func__ is func
    assert bound == flt.filter and bound != cls().filter
    assert inspect.signature(bound) == inspect.signature(REF["BotIdFilter"]().filter)
    assert inspect.signature(functools.partial(func, flt)) == inspect.signature(
        functools.partial(REF["BotIdFilter"].filter, 0))

    threadtag.set_bot("glue-method")
    try:
        for call in (lambda r: flt.filter(r), lambda r: bound(r), lambda r: cls.filter(flt, r),
                     lambda r: functools.partial(func, flt)(r), lambda r: functools.partial(bound)(record=r),
                     lambda r: flt.filter(record=r), lambda r: func(self=flt, record=r)):
            record = make_record()
            assert call(record) is True
            assert record.bot == "glue-method"
    finally:
        threadtag.set_bot(None)


# ---- pickling and copying --------------------------------------------------------

@pytest.mark.parametrize("native", [v[0] for v in FUNCTIONS.values()], ids=FUNCTIONS)
def test_pickled_and_copied_by_reference(native):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(native, protocol)) is native
    assert copy.copy(native) is native
    assert copy.deepcopy(native) is native
    assert copy.deepcopy({"callbacks": [native]})["callbacks"][0] is native


class GlueFilter(threadtag.BotIdFilter):
    """Pickling an instance caches __slotnames__ on its class: a subclass of
    our own keeps BotIdFilter itself untouched."""


def test_bound_method_pickles_and_copies():
    flt = GlueFilter("glue")
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        clone = pickle.loads(pickle.dumps(flt.filter, protocol))
        assert clone.__func__ is threadtag.BotIdFilter.filter
        assert type(clone.__self__) is GlueFilter and clone.__self__.name == "glue"
    copied = copy.copy(flt.filter)
    assert copied.__func__ is threadtag.BotIdFilter.filter and copied.__self__ is flt


def test_pickling_a_replaced_function_fails_as_for_a_def(monkeypatch):
    original = tickstash.stats
    monkeypatch.setattr(tickstash, "stats", dict)
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(original)


# ---- callbacks that rebind the module attributes ---------------------------------
#
# Each case runs in a child interpreter: the faults these guard against end in
# a crash, which must fail the case, not the whole run.

REENTRANT = {
    "_clock is an lru_cache wrapper that rebinds _clock": ("""
        def clock():
            tickstash._clock = time.monotonic
            return 0.0
        tickstash._clock = functools.lru_cache(maxsize=None)(clock)
        print(tickstash.get_or_call("k", 10, lambda: 1))
    """, "1"),
    "_clock deletes itself: the next read is a NameError": ("""
        def clock():
            del tickstash._clock
            return 0.0
        tickstash._clock = functools.lru_cache(maxsize=None)(clock)
        try:
            tickstash.get_or_call("k", 10, lambda: 1)
        except NameError as exc:
            print(exc)
        tickstash._clock = time.monotonic
        print(tickstash.get_or_call("k", 10, lambda: 2))
    """, "name '_clock' is not defined\n2"),
    "_enabled rebinds itself": ("""
        def enabled():
            tickstash._enabled = lambda: True
            return True
        tickstash._enabled = functools.lru_cache(maxsize=None)(enabled)
        print(tickstash.get_or_call("k", 10, lambda: 1))
    """, "1"),
    "a stored key's __eq__ rebinds _store during the lookup": ("""
        class Key:
            def __init__(self, rebind): self.rebind = rebind
            def __hash__(self): return 1
            def __eq__(self, other):
                if self.rebind:
                    tickstash._store = {}
                return False
        tickstash._store = STORE({Key(True): (float("inf"), "stale")})
        print(tickstash.get_or_call(Key(False), 10, lambda: 1))
    """, "1"),
    "a key's __eq__ rebinds _store while the value is stored": ("""
        class Key:
            rebind = False
            def __hash__(self): return 1
            def __eq__(self, other):
                if Key.rebind:
                    Key.rebind = False
                    tickstash._store = {}
                return False
        tickstash._store = {Key(): (float("-inf"), "stale")}
        def fetch():
            Key.rebind = True
            return 2
        print(tickstash.get_or_call(Key(), 10, fetch))
    """, "2"),
    "get_bot rebinds itself during the filter": ("""
        def get_bot():
            threadtag.get_bot = lambda: "other"
            return "first"
        threadtag.get_bot = functools.lru_cache(maxsize=None)(get_bot)
        record = logging.LogRecord("n", logging.INFO, "p", 1, "m", None, None)
        print(threadtag.BotIdFilter().filter(record), record.bot, threadtag.get_bot())
    """, "True first other"),
    "_local's first use on a thread rebinds _local": ("""
        class Local(threading.local):
            def __init__(self):
                threadtag._local = threading.local()
        def run(call):
            threadtag._local = Local()
            thread = threading.Thread(target=call)
            thread.start()
            thread.join()
        run(lambda: print(threadtag.set_bot("b")))
        run(lambda: print(threadtag.get_bot()))
    """, "None\n-"),
    "_lang rebinds itself": ("""
        def lang():
            relaylang._lang = lambda: "de"
            return "en"
        relaylang._lang = functools.lru_cache(maxsize=None)(lang)
        print(relaylang.translate("\\u26a0 run_cycle hatas\\u0131: x") == "\\u26a0 run_cycle error: x")
    """, "True"),
    "a cycle of calls without a Python frame is a RecursionError": ("""
        record = logging.LogRecord("n", logging.INFO, "p", 1, "m", None, None)
        threadtag.get_bot = functools.partial(threadtag.BotIdFilter.filter, threadtag.BotIdFilter(), record)
        try:
            threadtag.get_bot()
        except RecursionError:
            print("RecursionError")
    """, "RecursionError"),
}

# The lookup of os.environ runs Python code that drops the module's last
# reference to its `os`: the object must stay alive until the read is done.
FAKE_OS = """
    class FakeOS:
        environ = os.environ
        def __getattribute__(self, name):
            MODULE.os = os
            raise AttributeError(name)
        def __getattr__(self, name):
            return type(self).environ
    os.environ["TOLVARA_NOTIFY_LANG"] = "en"
    os.environ["TOLVARA_SECRET_KEY"] = "pass"
    MODULE.os = FakeOS()
    print(CALL)
"""
for module, call, expected in [
    ("tickstash", 'tickstash.get_or_call("k", 1.0, lambda: 1), tickstash.stats()["enabled"]', "1 True"),
    ("relaylang", 'relaylang.translate("x")', "x"),
    ("sealvault", "sealvault._master()", "pass"),
]:
    REENTRANT[f"os drops itself during the environment read ({module})"] = (
        FAKE_OS.replace("MODULE", module).replace("CALL", call), expected)

PRELUDE = """
import collections, functools, logging, os, threading, time
from vantrex import relaylang, sealvault, threadtag, tickstash
"""


def reentrant_cases():
    for name, (code, expected) in REENTRANT.items():
        if "STORE" in code:
            for store in ("dict", "collections.OrderedDict"):
                yield pytest.param(code.replace("STORE", store), expected, id=f"{name} ({store})")
        else:
            yield pytest.param(code, expected, id=name)


@pytest.mark.parametrize("code, expected", list(reentrant_cases()))
def test_callback_rebinding_module_attributes(tmp_path, code, expected):
    # The Python module would do the same: each read of a global sees its
    # value at that moment, and an object is kept alive while it is in use.
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120, cwd=tmp_path, check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == expected


# ---- leaks on the binding-error paths ----------------------------------------------

FLT = threadtag.BotIdFilter()

LEAK_CASES = {
    "missing three": (lambda: tickstash.get_or_call(), TypeError),
    "missing one, others by keyword": (lambda: tickstash.get_or_call(ttl=1, fn=2), TypeError),
    "too many": (lambda: relaylang.translate("a", "b", "c"), TypeError),
    "unknown keyword": (lambda: threadtag.set_bot(bogus=1), TypeError),
    "repeated, fresh name": (lambda: FLT.filter(1, **{fresh("record"): 2}), TypeError),
    "zero parameters, one given": (lambda: threadtag.get_bot(1), TypeError),
    "keyword that is not a str": (lambda: call_from_c(tickstash.get_or_call, (1, 2), {1: 3}), TypeError),
    "bound method": (lambda: threadtag.BotIdFilter.filter.__get__(FLT, threadtag.BotIdFilter), None),
}


@pytest.mark.parametrize("call, expect", LEAK_CASES.values(), ids=LEAK_CASES)
def test_no_leak_on_binding_errors(assert_no_leak, call, expect):
    assert_no_leak(call, expect=expect)


def test_no_leak_building_the_signature(assert_no_leak):
    assert_no_leak(lambda: relaylang.translate.__signature__, n=20_000)


# ---- classes made at import ------------------------------------------------------------

def python_dataclass():
    @dataclasses.dataclass
    class OptimizationResult:
        """Optimization output."""

        best_params: dict  # texts, as the module's are (annotations are postponed here)
        in_sample: dict
        out_sample: dict
        leaderboard: list[dict]
        n_combos: int
        n_symbols: int

    return OptimizationResult


def test_dataclass_is_what_the_decorator_makes():
    from vantrex import optimize

    native, python = optimize.OptimizationResult, python_dataclass()
    assert (native.__module__, native.__qualname__, native.__doc__) == ("vantrex.optimize", "OptimizationResult",
                                                                        python.__doc__)
    assert native.__dataclass_params__.__repr__() == python.__dataclass_params__.__repr__()
    assert [(f.name, f.type, f.default, f.init) for f in dataclasses.fields(native)] == \
        [(f.name, f.type, f.default, f.init) for f in dataclasses.fields(python)]
    assert inspect.signature(native) == inspect.signature(python)
    args = ({"a": 1}, {}, {}, [], 1, 2)
    a, b = native(*args), python(*args)
    assert repr(a).replace("vantrex.optimize.", "") == repr(b).split(".<locals>.")[-1]
    assert dataclasses.asdict(a) == dataclasses.asdict(b)
    assert native(*args) == a and dataclasses.replace(a, n_combos=5).n_combos == 5
    assert pickle.loads(pickle.dumps(a)) == a


def test_class_is_what_a_class_statement_makes():
    class BotIdFilter(logging.Filter):
        """Logging filter for handlers: sets record.bot to the bot id of the thread that logs."""

        def filter(self, record):
            return True

    native = threadtag.BotIdFilter
    assert type(native) is type(BotIdFilter) is type
    assert native.__mro__[1:] == BotIdFilter.__mro__[1:]
    assert (native.__module__, native.__qualname__, native.__doc__) == ("vantrex.threadtag", "BotIdFilter",
                                                                        BotIdFilter.__doc__)
    assert [k for k in native.__dict__ if not k.startswith("__")] == ["filter"]
