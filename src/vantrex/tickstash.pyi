"""Thread-safe in-process TTL cache for public market data shared between bots."""

import os as os
import threading as threading
import time as time
from collections.abc import Callable, Hashable
from typing import Any, TypedDict, TypeVar

_T = TypeVar("_T")

class _Stats(TypedDict):
    entries: int
    enabled: bool

_lock: threading.Lock
_store: dict[Hashable, tuple[float, Any]]
_clock: Callable[[], float]

def _enabled() -> bool: ...
def clear() -> None: ...
def get_or_call(key: Hashable, ttl: float, fn: Callable[[], _T]) -> _T:
    """Return the fresh cached value under `key`, or call `fn()` and cache its result for `ttl` seconds."""
def stats() -> _Stats: ...
