"""Load: 32 threads mix every module's calls for a bounded time (cache hits,
misses and clears; log records through the bot-id filter; translations;
screens of shared frames; objective and apply_params; encrypt and decrypt
at a low work factor) while one more thread keeps replacing module
attributes by equivalent objects and putting the originals back.  No call
may fail, hang or give a wrong result, the shared frames stay as they were,
and the calls made per module are counted."""

from __future__ import annotations

import collections
import logging
import os
import re
import sys
import threading
import time
import traceback
import types

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from vantrex import optimize, relaylang, screener, sealvault, threadtag, tickstash
from vantrex.config import Settings, StrategyConfig, UniverseConfig

from . import scaled

THREADS = 32
SECONDS = scaled(3.0, 1.0)

SYMBOLS = [f"S{i:02d}USDT" for i in range(40)]
FLOATS = pd.DataFrame({"quote_volume": np.linspace(1e6, 40e6, 40)[::-1].copy()}, index=SYMBOLS)
TEXTS = pd.DataFrame({"quote_volume": FLOATS["quote_volume"].astype(str)}, index=SYMBOLS)
ALLOWED = set(SYMBOLS[::2])

TR = "[live\u00b7b7] \u26a0 run_cycle hatas\u0131: timeout"
EXPECTED_TEXT = {"en": "[live\u00b7b7] \u26a0 run_cycle error: timeout",
                 "de": "[live\u00b7b7] \u26a0 run_cycle-Fehler: timeout",
                 "tr": TR}

METRICS = {"num_trades": 15, "total_return_pct": 10.0, "sharpe": 1.2, "max_drawdown_pct": 4.0}
COMBO = {"score_threshold": 0.7, "stop_loss_atr_mult": 1.5}
BASE = Settings(strategy=StrategyConfig(use_regime_filter=False), universe=UniverseConfig(5e6, 7))
CACHED = [("value", i) for i in range(8)]  # the objects the cache hands out


class Exchange:
    """The host's exchange as the screener calls it, served through the cache."""

    def get_usdt_symbols(self):
        return tickstash.get_or_call(("load", "symbols"), 60, lambda: SYMBOLS)

    def get_24h_stats(self):
        return tickstash.get_or_call(("load", "stats"), 60, lambda: FLOATS)


class Tagged(logging.Handler):
    """Checks that each record carries the bot id of the thread that logged it."""

    def __init__(self, bots: dict, wrong: list):
        super().__init__(logging.DEBUG)
        self.bots, self.wrong, self.seen = bots, wrong, 0
        self.addFilter(threadtag.BotIdFilter())

    def emit(self, record):
        self.seen += 1
        if record.bot != self.bots.get(record.thread):
            self.wrong.append(f"{record.name}: bot {record.bot!r} on the thread of {self.bots.get(record.thread)!r}")


def equivalents():
    """(module, name, equivalent) triples: objects that do what the originals do."""
    o = {name: getattr(m, name) for m, name in [(tickstash, "_clock"), (tickstash, "_enabled"), (threadtag, "get_bot"),
                                                (relaylang, "_lang"), (sealvault, "_kdf_iters"), (sealvault, "_master"),
                                                (screener, "rank_by_volume"), (optimize, "objective"),
                                                (optimize, "replace")]}
    return [
        (tickstash, "_clock", lambda: o["_clock"]()),
        (tickstash, "_enabled", lambda: o["_enabled"]()),
        (tickstash, "_lock", threading.Lock()),
        (tickstash, "_store", {}),
        (threadtag, "get_bot", lambda: o["get_bot"]()),
        (relaylang, "_lang", lambda: o["_lang"]()),
        (relaylang, "_PREFIX_RE", re.compile(relaylang._PREFIX_RE.pattern, relaylang._PREFIX_RE.flags)),
        (relaylang, "_COMPILED", list(relaylang._COMPILED)),
        (sealvault, "_kdf_iters", lambda: o["_kdf_iters"]()),
        (sealvault, "_master", lambda: o["_master"]()),
        (sealvault, "os", types.SimpleNamespace(environ=os.environ, urandom=os.urandom)),
        (screener, "rank_by_volume", lambda *a, **kw: o["rank_by_volume"](*a, **kw)),
        (screener, "pd", types.SimpleNamespace(to_numeric=pd.to_numeric)),
        (optimize, "objective", lambda *a, **kw: o["objective"](*a, **kw)),
        (optimize, "_STRATEGY_FIELDS", set(optimize._STRATEGY_FIELDS)),
        (optimize, "replace", lambda obj, **kw: o["replace"](obj, **kw)),
    ]


@pytest.fixture
def load_setup(monkeypatch):
    monkeypatch.setenv("TOLVARA_SECRET_KEY", "load-pass")
    monkeypatch.setenv("TOLVARA_SECRET_KDF_ITERS", "10")
    for name in ("TOLVARA_TICKSTASH", "TOLVARA_NOTIFY_LANG", "TOLVARA_ALLOW_PLAINTEXT_SECRETS"):
        monkeypatch.delenv(name, raising=False)
    pytest.importorskip("cryptography")
    saved = {(m, n): getattr(m, n) for m, n, _ in equivalents()}
    loggers = [logging.getLogger(n) for n in ("vantrex.screener", "vantrex.reliability.load")]
    state = [(lg, lg.level, lg.propagate, lg.handlers[:]) for lg in loggers]
    tickstash.clear()
    # Threads switch every 500 microseconds instead of every 5 milliseconds,
    # so that they meet inside each other's calls far more often.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(5e-4)
    try:
        yield loggers
    finally:
        sys.setswitchinterval(interval)
    for (m, n), value in saved.items():
        setattr(m, n, value)
    for lg, level, propagate, handlers in state:
        lg.setLevel(level)
        lg.propagate = propagate
        lg.handlers[:] = handlers
    tickstash.clear()


def test_threads_and_a_replacing_thread(load_setup, campaign):
    floats_before, texts_before = FLOATS.copy(), TEXTS.copy()
    expected_rank = screener.rank_by_volume(FLOATS, ALLOWED, 5e6, 7)
    expected_universe = screener.rank_by_volume(FLOATS, set(SYMBOLS), 5e6, 7)
    expected_score = optimize.objective(METRICS, 5)
    bots: dict[int, str] = {}
    wrong: list[str] = []
    handler = Tagged(bots, wrong)
    for lg in load_setup:
        lg.handlers[:] = [handler]
        lg.setLevel(logging.INFO)
        lg.propagate = False
    app_log = logging.getLogger("vantrex.reliability.load")
    exchange = Exchange()
    stored = sealvault.encrypt("load-secret")

    def cache(i):
        k = i % 8
        got = tickstash.get_or_call(("load", k), 60, lambda: CACHED[k])
        assert got is CACHED[k]
        if i % 50 == 0:
            tickstash.clear()
        if i % 20 == 0:
            assert set(tickstash.stats()) == {"entries", "enabled"}
        return "tickstash"

    def tag(i):
        app_log.info("cycle %d", i)
        assert threadtag.get_bot() == bots[threading.get_ident()]
        return "threadtag"

    def translate(i):
        lang = ("en", "de", "tr")[i % 3]
        assert relaylang.translate(TR, lang) == EXPECTED_TEXT[lang]
        return "relaylang"

    def screen(i):
        if i % 3 == 0:
            assert screener.rank_by_volume(TEXTS, ALLOWED, 5e6, 7) == expected_rank
        elif i % 3 == 1:
            assert screener.rank_by_volume(FLOATS, ALLOWED, 5e6, 7) == expected_rank
        else:
            assert screener.screen_universe(exchange, BASE) == expected_universe
        return "screener"

    def optimise(i):
        assert optimize.objective(METRICS, 5) == expected_score
        s = optimize.apply_params(BASE, COMBO)
        assert (s.strategy.score_threshold, s.risk.stop_loss_atr_mult, s.universe) == (0.7, 1.5, BASE.universe)
        return "optimize"

    def secrets(i):
        if i % 2:
            assert sealvault.decrypt(sealvault.encrypt("s3cret")) == "s3cret"
        else:
            assert sealvault.decrypt(stored) == "load-secret"
        return "sealvault"

    ops = [cache, tag, translate, screen, optimise, secrets]
    calls: list[collections.Counter] = [collections.Counter() for _ in range(THREADS)]
    errors: list[str] = []
    start = threading.Barrier(THREADS + 2)  # the workers, the replacer and this thread
    deadline = [0.0]

    def worker(t):
        bots[threading.get_ident()] = f"bot-{t}"
        threadtag.set_bot(f"bot-{t}")
        start.wait()
        i = 0
        try:
            while time.monotonic() < deadline[0]:
                module = ops[(t + i) % len(ops)](i)
                calls[t][module] += 1
                i += 1
        except BaseException:  # noqa: BLE001 - reported by the main thread
            errors.append(f"thread {t}, call {i}: {traceback.format_exc()}")

    replaced = [0]

    def replacer():
        triples = equivalents()
        originals = [getattr(m, n) for m, n, _ in triples]
        start.wait()
        j = 0
        while time.monotonic() < deadline[0]:
            m, n, value = triples[j % len(triples)]
            setattr(m, n, value if (j // len(triples)) % 2 == 0 else originals[j % len(triples)])
            replaced[0] += 1
            j += 1
            time.sleep(0)  # lets the workers run between two replacements
        for (m, n, _), original in zip(triples, originals):
            setattr(m, n, original)

    threads = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(THREADS)]
    threads.append(threading.Thread(target=replacer, daemon=True))
    for t in threads:
        t.start()
    deadline[0] = time.monotonic() + SECONDS + 5  # until every thread is at the barrier
    start.wait()
    deadline[0] = time.monotonic() + SECONDS
    for t in threads:
        t.join(SECONDS + 120)
    assert not any(t.is_alive() for t in threads), "a thread hung (deadlock?)"
    assert errors == [], errors[0]
    assert wrong == [], wrong[:3]
    assert not tickstash._lock.locked()
    pdt.assert_frame_equal(FLOATS, floats_before)
    pdt.assert_frame_equal(TEXTS, texts_before)

    total = sum(calls, collections.Counter())
    assert all(total[m] > 0 for m in ("tickstash", "threadtag", "relaylang", "screener", "optimize", "sealvault"))
    assert handler.seen > 0
    figures = campaign("load")
    figures["threads"] += THREADS
    figures["attribute replacements"] += replaced[0]
    figures["records through the filter"] += handler.seen
    for module in ("threadtag", "tickstash", "relaylang", "sealvault", "screener", "optimize"):
        figures[f"{module} calls"] += total[module]
