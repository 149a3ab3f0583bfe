"""The compiled modules across the life of an interpreter: a process that
exits while daemon threads are inside a module call, and imports in
sub-interpreters.  Each case runs in
a child process, so that a crash fails the case and not the run."""

from __future__ import annotations

import subprocess
import sys
import tempfile
import textwrap

import pytest


def run_child(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
    # Run outside the checkout, whose vantrex/ folder has no compiled modules.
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
def test_exit_with_daemon_threads_in_calls(code, run):
    if "sealvault" in code:
        pytest.importorskip("cryptography")
    proc = run_child(EXIT_PRELUDE + textwrap.dedent(code) + EXIT_TAIL)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "main done"
    assert "FATAL" not in proc.stderr and "terminate" not in proc.stderr


# ---- sub-interpreters -------------------------------------------------------------------

SUBINTERPRETERS = """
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

def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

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


def test_sub_interpreter_imports_keep_memory_flat():
    proc = run_child(SUBINTERPRETERS, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = proc.stdout.strip()
    if sys.version_info >= (3, 12):
        # There a sub-interpreter importing only the standard library modules
        # ours use already keeps 70 to 90 MiB over 200 cycles, too much noise
        # to see ours in; the calls above still run in every cycle.
        return
    # Each module keeps its state in its own module object; a process-wide
    # state kept 13 to 100 KiB of a dead interpreter per module and cycle.
    assert int(out) < 4096, f"{out} KiB more after 200 sub-interpreter cycles"
