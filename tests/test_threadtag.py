"""vantrex.threadtag: the thread's bot id and the log filter that stamps it."""

from __future__ import annotations

import inspect
import io
import logging
import pickle
import sys
import threading
import types

import pytest

from vantrex import threadtag
from vantrex.threadtag import BotIdFilter, get_bot, set_bot


def on_new_thread(fn):
    """fn() run on a thread of its own; its result or its exception."""
    out: dict = {}

    def run():
        try:
            out["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join(10)
    assert not t.is_alive()
    if "error" in out:
        raise out["error"]
    return out["result"]


def make_record(name: str = "vantrex.screener", **attrs) -> logging.LogRecord:
    record = logging.LogRecord(name, logging.INFO, __file__, 1, "message %s", ("arg",), None)
    record.__dict__.update(attrs)
    return record


def forget_bot() -> None:
    """The calling thread back to the state of one that never set a bot."""
    vars(threadtag._local).pop("bot", None)


@pytest.fixture(autouse=True)
def no_bot(monkeypatch):
    """Each test starts on a thread without a bot and leaves none behind."""
    forget_bot()
    yield
    monkeypatch.undo()
    forget_bot()


@pytest.fixture
def stream_handler():
    """A handler of a private logger tree whose format shows the bot id."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(bot)s|%(name)s|%(message)s"))
    handler.addFilter(BotIdFilter())
    logger = logging.getLogger("tt_tests")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    logger.addHandler(handler)
    yield logger, stream
    logger.removeHandler(handler)


# ---- the module -------------------------------------------------------------


def test_module_attributes_in_order():
    names = [n for n in vars(threadtag) if not n.startswith("__")]
    assert names == ["logging", "threading", "_local", "set_bot", "get_bot", "BotIdFilter"]
    assert threadtag.logging is logging and threadtag.threading is threading
    assert type(threadtag._local) is threading.local


@pytest.mark.parametrize("fn, qualname, signature, annotations", [
    (set_bot, "set_bot", "(bot_id: 'str | None') -> 'None'", {"bot_id": "str | None", "return": "None"}),
    (get_bot, "get_bot", "() -> 'str'", {"return": "str"}),
    (BotIdFilter.filter, "BotIdFilter.filter", "(self, record: 'logging.LogRecord') -> 'bool'",
     {"record": "logging.LogRecord", "return": "bool"}),
])
def test_function_introspection(fn, qualname, signature, annotations):
    assert fn.__name__ == qualname.rpartition(".")[2]
    assert fn.__qualname__ == qualname
    assert fn.__module__ == "vantrex.threadtag"
    assert str(inspect.signature(fn)) == signature
    assert fn.__annotations__ == annotations
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn


def test_filter_class_is_a_plain_logging_filter_subclass():
    assert BotIdFilter.__bases__ == (logging.Filter,)
    assert BotIdFilter.__module__ == "vantrex.threadtag"
    assert BotIdFilter.__qualname__ == BotIdFilter.__name__ == "BotIdFilter"
    assert type(BotIdFilter) is type
    own = set(vars(BotIdFilter)) - {"__module__", "__qualname__", "__doc__"}
    assert own == {"filter"}  # construction and all else come from logging.Filter
    assert BotIdFilter.__init__ is logging.Filter.__init__
    assert pickle.loads(pickle.dumps(BotIdFilter)) is BotIdFilter


def test_bound_filter_method():
    flt = BotIdFilter()
    assert flt.filter.__self__ is flt and flt.filter.__func__ is BotIdFilter.filter
    assert str(inspect.signature(flt.filter)) == "(record: 'logging.LogRecord') -> 'bool'"


@pytest.mark.parametrize("name, matches", [("", True), ("vantrex", True), ("vantrex.screener", True),
                                           ("vantrex.scr", False), ("host", False)])
def test_inherited_name_filtering(name, matches):
    flt = BotIdFilter(name)
    assert flt.name == name and flt.nlen == len(name)
    record = make_record("vantrex.screener")
    assert bool(logging.Filter.filter(flt, record)) is matches  # the base operation, unchanged
    assert flt.filter(record) is True  # the override never drops a record
    filtered = logging.Filter(name)
    assert bool(filtered.filter(record)) is matches


# ---- set_bot and get_bot ------------------------------------------------------


def test_a_new_thread_has_no_bot():
    set_bot("main-bot")
    assert on_new_thread(get_bot) == "-"
    assert get_bot() == "main-bot"


@pytest.mark.parametrize("bot_id, expected", [
    ("bot-1", "bot-1"), ("7", "7"), ("", "-"), (None, "-"), ("  ", "  "), (" bot ", " bot "),
    ("-", "-"), ("böt-ünïcode", "böt-ünïcode"), ("x" * 10_000, "x" * 10_000),
])
def test_set_and_get(bot_id, expected):
    assert set_bot(bot_id) is None
    assert get_bot() == expected
    assert threadtag._local.bot == expected


def test_get_returns_the_stored_object():
    bot_id = "bot-42"
    set_bot(bot_id=bot_id)
    assert get_bot() is bot_id


def test_none_and_empty_put_the_thread_back():
    set_bot("bot-1")
    set_bot(None)
    assert get_bot() == "-"
    set_bot("bot-2")
    set_bot("")
    assert get_bot() == "-"


class Text(str):
    pass


@pytest.mark.parametrize("bot_id, type_name", [
    (42, "int"), (4.2, "float"), (b"bot", "bytes"), (Text("bot"), "Text"), (["bot"], "list"),
    (object(), "object"), (True, "bool"),
])
def test_set_bot_refuses_other_types(bot_id, type_name):
    set_bot("before")
    with pytest.raises(TypeError) as info:
        set_bot(bot_id)
    assert str(info.value) == f"Argument 'bot_id' has incorrect type (expected str, got {type_name})"
    assert get_bot() == "before"


@pytest.mark.parametrize("value, message", [
    (42, "Expected str, got int"), (Text("bot"), "Expected str, got Text"), (b"bot", "Expected str, got bytes"),
])
def test_get_bot_refuses_a_foreign_value(value, message):
    threadtag._local.bot = value
    with pytest.raises(TypeError) as info:
        get_bot()
    assert str(info.value) == message
    with pytest.raises(TypeError):
        BotIdFilter().filter(make_record())


def test_get_bot_passes_none_written_by_other_code():
    threadtag._local.bot = None
    assert get_bot() is None


def test_removed_id_reads_as_no_bot_on_every_thread():
    # The id lives in each thread's own dict of _local; removing it there,
    # however that is done, must read back as "-".
    set_bot("b1")
    del threadtag._local.bot
    assert get_bot() == "-"
    set_bot("b2")
    vars(threadtag._local).clear()
    assert get_bot() == "-"

    seen = []

    def fresh_thread():
        seen.append(get_bot())  # first touch of _local on this thread is a read
        set_bot("t")
        seen.append(threadtag._local.bot)
        del threadtag._local.bot
        seen.append(get_bot())

    worker = threading.Thread(target=fresh_thread)
    worker.start()
    worker.join()
    assert seen == ["-", "t", "-"]


class MissingBot(AttributeError):
    pass


@pytest.mark.parametrize("error, expected", [
    (AttributeError("bot"), "-"), (MissingBot("bot"), "-"),
    (KeyError("bot"), KeyError), (RuntimeError("broken local"), RuntimeError),
])
def test_only_a_missing_attribute_means_no_bot(monkeypatch, error, expected):
    class Local:
        @property
        def bot(self):
            raise error

    monkeypatch.setattr(threadtag, "_local", Local())
    if isinstance(expected, str):
        assert get_bot() == expected
    else:
        with pytest.raises(expected) as info:
            get_bot()
        assert info.value is error


# ---- replaced module attributes ----------------------------------------------


def test_replaced_local_takes_effect_and_restoring_restores(monkeypatch):
    set_bot("bot-1")
    original = threadtag._local
    other = threading.local()
    monkeypatch.setattr(threadtag, "_local", other)
    assert get_bot() == "-"
    set_bot("bot-2")
    assert other.bot == "bot-2" and original.bot == "bot-1"
    record = make_record()
    BotIdFilter().filter(record)
    assert record.bot == "bot-2"
    monkeypatch.setattr(threadtag, "_local", original)
    assert get_bot() == "bot-1"


def test_local_replaced_by_a_plain_object(monkeypatch):
    ns = types.SimpleNamespace()
    monkeypatch.setattr(threadtag, "_local", ns)
    assert get_bot() == "-"
    set_bot("shared")
    assert ns.bot == "shared" and get_bot() == "shared"


def test_filter_uses_the_replaced_get_bot(monkeypatch):
    set_bot("real")
    flt = BotIdFilter()
    record = make_record()
    monkeypatch.setattr(threadtag, "get_bot", lambda: "patched")
    assert flt.filter(record) is True and record.bot == "patched"
    monkeypatch.setattr(threadtag, "get_bot", lambda: 17)  # stamped as it is
    flt.filter(record)
    assert record.bot == 17
    monkeypatch.undo()
    flt.filter(record)
    assert record.bot == "real"


def test_filter_with_get_bot_that_raises(monkeypatch):
    def broken():
        raise LookupError("no registry")

    monkeypatch.setattr(threadtag, "get_bot", broken)
    record = make_record()
    with pytest.raises(LookupError, match="no registry"):
        BotIdFilter().filter(record)
    assert not hasattr(record, "bot")


@pytest.mark.parametrize("name, call", [
    ("_local", lambda: get_bot()),
    ("_local", lambda: set_bot("x")),
    ("get_bot", lambda: BotIdFilter().filter(make_record())),
])
def test_deleted_attribute_is_a_name_error(monkeypatch, name, call):
    monkeypatch.delattr(threadtag, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        call()


# ---- the filter ---------------------------------------------------------------


def test_filter_stamps_the_thread_bot():
    set_bot("bot-7")
    record = make_record()
    assert BotIdFilter().filter(record) is True
    assert record.bot == "bot-7"


def test_filter_replaces_an_existing_bot(stream_handler):
    logger, stream = stream_handler
    set_bot("bot-7")
    logger.info("hello", extra={"bot": "forged"})
    assert stream.getvalue() == "bot-7|tt_tests|hello\n"
    record = make_record(bot="old")
    BotIdFilter().filter(record)
    assert record.bot == "bot-7"


def test_record_on_a_thread_without_bot_gets_dash(stream_handler):
    logger, stream = stream_handler
    on_new_thread(lambda: logger.warning("from %s", "nowhere"))
    assert stream.getvalue() == "-|tt_tests|from nowhere\n"


def test_child_logger_records_carry_the_bot_on_the_parent_handler(stream_handler):
    _logger, stream = stream_handler
    set_bot("bot-3")
    logging.getLogger("tt_tests.exchange.client").error("rate %d", 5)
    assert stream.getvalue() == "bot-3|tt_tests.exchange.client|rate 5\n"


def test_filter_accepts_any_object_that_takes_the_attribute():
    set_bot("bot-9")
    target = types.SimpleNamespace()
    assert BotIdFilter.filter(None, target) is True
    assert target.bot == "bot-9"


@pytest.mark.parametrize("record, error", [
    (object(), AttributeError), (("a", "tuple"), AttributeError), (None, AttributeError),
])
def test_filter_propagates_the_attribute_error(record, error):
    with pytest.raises(error):
        BotIdFilter().filter(record)


def test_filter_propagates_an_error_of_the_record():
    class Frozen:
        def __setattr__(self, name, value):
            raise PermissionError(f"read-only {name}")

    with pytest.raises(PermissionError, match="read-only bot"):
        BotIdFilter().filter(Frozen())


# ---- arguments ----------------------------------------------------------------


@pytest.mark.parametrize("call, message", [
    (lambda: set_bot(), "set_bot() missing 1 required positional argument: 'bot_id'"),
    (lambda: set_bot("a", "b"), "set_bot() takes 1 positional argument but 2 were given"),
    (lambda: set_bot("a", bot_id="b"), "set_bot() got multiple values for argument 'bot_id'"),
    (lambda: set_bot(bot="a"), "set_bot() got an unexpected keyword argument 'bot'"),
    (lambda: get_bot(1), "get_bot() takes 0 positional arguments but 1 was given"),
    (lambda: get_bot(thread=1), "get_bot() got an unexpected keyword argument 'thread'"),
    (lambda: BotIdFilter().filter(), "BotIdFilter.filter() missing 1 required positional argument: 'record'"),
    (lambda: BotIdFilter().filter(make_record(), 2), "BotIdFilter.filter() takes 2 positional arguments but 3 were given"),
    (lambda: BotIdFilter().filter(make_record(), record=2),
     "BotIdFilter.filter() got multiple values for argument 'record'"),
    (lambda: BotIdFilter().filter(rec=1), "BotIdFilter.filter() got an unexpected keyword argument 'rec'"),
    (lambda: BotIdFilter.filter(), "BotIdFilter.filter() missing 2 required positional arguments: 'self' and 'record'"),
])
def test_argument_errors(call, message):
    set_bot("before")
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert get_bot() == "before"


def test_keyword_arguments():
    set_bot(bot_id="kw")
    record = make_record()
    assert BotIdFilter().filter(record=record) is True
    assert BotIdFilter.filter(self=None, record=record) is True
    assert record.bot == "kw"


# ---- threads --------------------------------------------------------------------


def test_32_threads_read_and_log_their_own_id(stream_handler):
    _logger, stream = stream_handler
    threads, rounds = 32, 300
    barrier = threading.Barrier(threads)
    errors: list[BaseException] = []

    def worker(n: int) -> None:
        try:
            assert get_bot() == "-"
            me = f"bot-{n}"
            set_bot(me)
            barrier.wait()
            for i in range(rounds):
                assert get_bot() == me
                logging.getLogger(f"tt_tests.bot{n % 4}").info("%s %d", me, i)
                if i % 100 == 0:
                    assert on_new_thread(get_bot) == "-"  # a thread it starts has no bot
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    set_bot("main")
    pool = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(60)
    assert not any(t.is_alive() for t in pool)
    assert errors == []
    assert get_bot() == "main"
    lines = stream.getvalue().splitlines()
    assert len(lines) == threads * rounds
    counts: dict[str, int] = {}
    for line in lines:
        bot, _name, message = line.split("|")
        owner, _i = message.split()
        assert bot == owner
        counts[bot] = counts.get(bot, 0) + 1
    assert counts == {f"bot-{n}": rounds for n in range(threads)}


# ---- leaks ----------------------------------------------------------------------


class Frozen:
    __slots__ = ()


# name: (call, the exception every call raises, the thread's bot or None for none)
LEAK_CASES = {
    "set_bot str": (lambda: set_bot("bot-1"), None, None),
    "set_bot None": (lambda: set_bot(None), None, "bot-leak"),
    "set_bot empty": (lambda: set_bot(""), None, "bot-leak"),
    "set_bot wrong type": (lambda: set_bot(42), TypeError, "bot-leak"),
    "set_bot wrong count": (lambda: set_bot("a", "b"), TypeError, None),
    "set_bot bad keyword": (lambda: set_bot(bot="a"), TypeError, None),
    "get_bot": (get_bot, None, "bot-leak"),
    "get_bot no bot": (get_bot, None, None),
    "get_bot extra argument": (lambda: get_bot(1), TypeError, None),
    "filter": (lambda: LEAK_FILTER.filter(LEAK_RECORD), None, "bot-leak"),
    "filter no bot": (lambda: LEAK_FILTER.filter(LEAK_RECORD), None, None),
    "handler filter": (lambda: LEAK_HANDLER.filter(LEAK_RECORD), None, "bot-leak"),
    "filter refused attribute": (lambda: LEAK_FILTER.filter(Frozen()), AttributeError, "bot-leak"),
    "filter missing record": (lambda: LEAK_FILTER.filter(), TypeError, None),
}
LEAK_FILTER = BotIdFilter()
LEAK_HANDLER = logging.NullHandler()
LEAK_HANDLER.addFilter(LEAK_FILTER)
LEAK_RECORD = make_record()


@pytest.mark.parametrize("case", list(LEAK_CASES))
def test_no_leak(assert_no_leak, case):
    fn, expect, bot = LEAK_CASES[case]
    if bot is not None:
        set_bot(bot)
    assert_no_leak(fn, expect=expect)


def test_no_leak_foreign_value(assert_no_leak):
    threadtag._local.bot = 42
    assert_no_leak(get_bot, expect=TypeError)


def test_reference_counts_stay_put():
    """A reference leaked on an object that already exists allocates nothing;
    the objects' own counts show it."""
    bot_id = "bot-rc"
    record = make_record()
    flt = BotIdFilter()
    cases = [(lambda: set_bot(bot_id), [bot_id]), (get_bot, [bot_id]), (lambda: flt.filter(record), [bot_id, record]),
             (lambda: set_bot(None), [None]), (get_bot, ["-"])]
    for fn, objects in cases:
        fn()
        before = [sys.getrefcount(o) for o in objects]
        for _ in range(1000):
            fn()
        assert [sys.getrefcount(o) for o in objects] == before, fn
