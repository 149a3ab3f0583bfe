"""The compiled modules across the life of an interpreter: a process that
exits while daemon threads are inside a module call, and imports in
sub-interpreters.  Each case runs in
a child process, so that a crash fails the case and not the run."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import textwrap

import pytest


def run_child(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, check=False, cwd=tempfile.gettempdir())


# ---- exit with daemon threads inside a call -----------------------------------------
#
# Each daemon thread keeps entering calls that release the GIL (a short sleep
# or the key derivation), so some are inside one when the main thread returns.  The interpreter ends such a
# thread by unwinding its stack; the process must exit as it would for
# threads running pure Python.

EXIT_CASES = {
    "tickstash: fn sleeps inside get_or_call": """
        from vantrex import tickstash
        def call():
            while True:
                tickstash.get_or_call("k", 60, lambda: time.sleep(0.001))
                tickstash.get_or_call("k", 0, lambda: time.sleep(0.001))
    """,
    "threadtag: a get_bot that sleeps, called by the filter": """
        from vantrex import threadtag
        threadtag.get_bot = lambda: time.sleep(0.001) or "b"
        record = logging.LogRecord("n", logging.INFO, "p", 1, "m", None, None)
        def call():
            while True:
                threadtag.BotIdFilter().filter(record)
    """,
    "relaylang: a _lang that sleeps": """
        from vantrex import relaylang
        relaylang._lang = lambda: time.sleep(0.001) or "en"
        def call():
            while True:
                relaylang.translate("x")
    """,
    "sealvault: decrypt at 1,000 KDF rounds, over and over": """
        import os
        os.environ["TOLVARA_SECRET_KEY"] = "pass"
        os.environ["TOLVARA_SECRET_KDF_ITERS"] = "1000"
        from vantrex import sealvault
        stored = sealvault.encrypt("secret")
        def call():
            while True:
                sealvault.decrypt(stored)
    """,
    "tickstash: fetches wake up while the interpreter finalizes": """
        import sys
        from vantrex import tickstash
        class SlowExit:
            def __del__(self, sleep=time.sleep):
                sleep(0.5)  # the finalization lasts: the sleeping threads wake up inside it
        sys.modules["slow exit"] = SlowExit()
        def call():
            while True:
                tickstash.get_or_call("k", 0, lambda: time.sleep(0.2))
    """,
    "screener: scanners that sleep, and a volume ranking of a frame": """
        import sys, types
        import numpy as np, pandas as pd
        import vantrex
        from vantrex import screener
        from vantrex.config import Settings, StrategyConfig
        def scan(*args, **kwargs):
            time.sleep(0.001)
            return {"results": [{"symbol": "AUSDT", "score": 1.0, "net_pressure": "BUY",
                                 "window_price_change_pct": 1.0}], "scanned": 1}
        analysis = types.ModuleType("vantrex.analysis")
        analysis.run_generic_analysis = analysis.large_order_scan = scan
        sys.modules["vantrex.analysis"] = vantrex.analysis = analysis
        logging.getLogger("vantrex.screener").disabled = True
        pump = Settings(strategy=StrategyConfig(strategy_type="pump_hunter"))
        frame = pd.DataFrame({"quote_volume": np.linspace(1, 5e6, 5000)}, index=[f"S{i}" for i in range(5000)])
        allowed = set(frame.index[::2])
        def call():
            while True:
                screener.get_symbols_for_cycle(None, pump)
                screener.rank_by_volume(frame, allowed, 1e6, 50)
    """,
    "optimize: a backtest that sleeps, inside a run": """
        from vantrex import optimize
        from vantrex.config import Settings, StrategyConfig
        class Frame:
            def __init__(self, n): self.n, self.iloc = n, self
            def __len__(self): return self.n
            def __getitem__(self, cut): return Frame(len(range(self.n)[cut]))
        class Exchange:
            def get_klines(self, symbol, timeframe, limit): return Frame(limit)
        class Result:
            metrics = {"num_trades": 9, "total_return_pct": 1.0}
        def run_backtest(*args, **kwargs):
            time.sleep(0.001)
            return Result()
        optimize.run_backtest = run_backtest
        logging.getLogger("vantrex.optimize").disabled = True
        settings = Settings(strategy=StrategyConfig(use_regime_filter=False))
        def call():
            while True:
                optimize.run_optimization(Exchange(), ["AUSDT"], settings, lead=5, grid={"score_threshold": [0.5, 0.6]})
    """,
}

EXIT_PRELUDE = """
import logging, threading, time
"""

EXIT_TAIL = """
for _ in range(4):
    threading.Thread(target=call, daemon=True).start()
time.sleep(0.3)
print("main done")
"""


@pytest.mark.parametrize("run", range(6))
@pytest.mark.parametrize("code", EXIT_CASES.values(), ids=EXIT_CASES)
def test_exit_with_daemon_threads_in_calls(code, run, campaign):
    if "sealvault" in code:
        pytest.importorskip("cryptography")
    proc = run_child(EXIT_PRELUDE + textwrap.dedent(code) + EXIT_TAIL)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "main done"
    assert "FATAL" not in proc.stderr and "terminate" not in proc.stderr
    campaign("exit")["runs with exit code 0"] += 1


# ---- sub-interpreters -------------------------------------------------------------------

INTERPRETERS = """
import gc, os, sys, threading
# Sub-interpreters that share the main one's GIL, as the modules support.
if sys.version_info >= (3, 13):
    import _interpreters as interpreters
    create = lambda: interpreters.create("legacy")
elif sys.version_info >= (3, 12):
    import _xxsubinterpreters as interpreters
    create = lambda: interpreters.create(isolated=False)
else:
    import _xxsubinterpreters as interpreters
    create = interpreters.create

def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
"""

SUBINTERPRETERS = INTERPRETERS + """
CODE = '''
import logging, os
from vantrex import relaylang, sealvault, threadtag, tickstash
assert tickstash.get_or_call("k", 10, lambda: 1) == 1
threadtag.set_bot("sub")
assert threadtag.get_bot() == "sub"
record = logging.LogRecord("n", logging.INFO, "p", 1, "m", None, None)
threadtag.BotIdFilter().filter(record)
assert record.bot == "sub"
assert relaylang.translate("\\\\u26a0 run_cycle hatas\\\\u0131: x", "en") == "\\\\u26a0 run_cycle error: x"
assert sealvault._kdf_iters() >= 1
'''

def cycles(n):
    for _ in range(n):
        interp = create()
        failure = interpreters.run_string(interp, CODE)
        assert failure is None, failure
        interpreters.destroy(interp)
    gc.collect()

cycles(40)   # warm up allocator pools
before = rss_kib()
cycles(200)
grown = rss_kib() - before

# The main interpreter's modules, imported after the others, still behave
# and still take their fast paths' results (the same as the general ones).
from vantrex import relaylang, sealvault, threadtag, tickstash
os.environ["TOLVARA_TICKSTASH"] = "0"
assert tickstash.stats()["enabled"] is False
os.environ["TOLVARA_TICKSTASH"] = "1"
assert tickstash.stats()["enabled"] is True
os.environ["TOLVARA_NOTIFY_LANG"] = "de"
assert relaylang._lang() == "de"
threadtag.set_bot("main")
seen = []
t = threading.Thread(target=lambda: seen.append(threadtag.get_bot()))
t.start(); t.join()
assert threadtag.get_bot() == "main" and seen == ["-"]
cycles(5)
assert threadtag.get_bot() == "main"
print(grown)
"""


def test_sub_interpreter_imports_keep_memory_flat(campaign):
    proc = run_child(SUBINTERPRETERS, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    campaign("sub-interpreters")["cycles with the other four modules"] += 245
    out = proc.stdout.strip()
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return  # the address sanitizer's allocator keeps freed memory in quarantine
    if sys.version_info >= (3, 12):
        # There a sub-interpreter importing only the standard library modules
        # ours use already keeps 70 to 90 MiB over 200 cycles, too much noise
        # to see ours in; the calls above still run in every cycle.
        return
    # Each module keeps its state in its own module object; a process-wide
    # state kept 13 to 100 KiB of a dead interpreter per module and cycle.
    assert int(out) < 4096, f"{out} KiB more after 200 sub-interpreter cycles"


# The modules that need pandas: NumPy loads once per process, so a
# sub-interpreter's import of them fails (while the main interpreter has
# NumPy) with an ImportError; that must stay a clean failure, cycle after
# cycle, with the main interpreter's modules unharmed.  On 3.12 and later an
# interpreter with a GIL of its own refuses every module of ours (they share
# one function type between interpreters) with an ImportError too.
PANDAS_SUBINTERPRETERS = INTERPRETERS + """
from vantrex import optimize, screener

CODE = '''
try:
    from vantrex import optimize, screener
except ImportError:
    pass
else:
    assert screener.rank_by_volume(None, set(), 0.0, 1) == []
    assert optimize.objective({}) == float("-inf")
'''

def cycles(n, make=create):
    for _ in range(n):
        interp = make()
        failure = interpreters.run_string(interp, CODE)
        assert failure is None, failure
        interpreters.destroy(interp)
    gc.collect()

cycles(10)
before = rss_kib()
cycles(CYCLES)
grown = rss_kib() - before
if sys.version_info >= (3, 12):
    CODE = '''
for name in ("threadtag", "tickstash", "relaylang", "sealvault", "screener", "optimize"):
    try:
        __import__("vantrex." + name)
    except ImportError as exc:
        assert "does not support loading in subinterpreters" in str(exc) or "more than once" in str(exc), exc
    else:
        raise AssertionError(name + " imported into an interpreter with a GIL of its own")
'''
    isolated = (lambda: interpreters.create("isolated")) if sys.version_info >= (3, 13) else interpreters.create
    cycles(5, isolated)
assert screener.rank_by_volume(None, set(), 0.0, 1) == []
assert optimize.objective({"num_trades": 5, "total_return_pct": 10.0, "max_drawdown_pct": 4.0}) == 1.25
print(grown)
"""


def test_sub_interpreters_beside_the_pandas_modules(campaign):
    cycles = 60
    proc = run_child(PANDAS_SUBINTERPRETERS.replace("CYCLES", str(cycles)), timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    campaign("sub-interpreters")["cycles with the pandas modules"] += cycles + 10
    # Memory is compared on 3.11 only: on 3.10 NumPy's own failed import keeps
    # about 1.7 MiB per interpreter, and 3.12 on keep much of their own (above).
    # Nor under the address sanitizer, whose allocator keeps freed memory.
    if sys.version_info[:2] == (3, 11) and "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert int(proc.stdout.strip()) < 4096, f"{proc.stdout.strip()} KiB more after {cycles} cycles"
