"""Pure-Python vantrex.tickstash, line by line, for the benchmarks: the same
module attributes in the same order, read at each use, the same lock
discipline, and the same ``ttl`` conversion (a real number, no text)."""

from __future__ import annotations

import os
import threading
import time

_lock = threading.Lock()
_store: dict = {}
_clock = time.monotonic


def _enabled() -> bool:
    return os.environ.get("TOLVARA_TICKSTASH", "1") != "0"


def clear() -> None:
    with _lock:
        _store.clear()


def _float_arg(value):
    # float() would also parse a text; the native parameter takes numbers only.
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"must be real number, not {type(value).__name__}")
    return float(value)


def get_or_call(key, ttl: float, fn):
    if type(ttl) is not float:
        ttl = _float_arg(ttl)
    if ttl <= 0 or not _enabled():
        return fn()
    now = _clock()
    with _lock:
        entry = _store.get(key)
        if entry is not None and entry[0] > now:
            return entry[1]
    value = fn()
    with _lock:
        _store[key] = (_clock() + ttl, value)
    return value


def stats() -> dict:
    with _lock:
        return {"entries": len(_store), "enabled": _enabled()}
