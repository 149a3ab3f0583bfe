"""Call points: fakes of the host objects that count every call made on them
and act at the N-th, raising a fault there (the host-fault campaign) or
rebinding a module attribute (the re-entrancy campaign)."""

from __future__ import annotations

import gc
import sys
import threading
import time
from typing import Callable


class Fault(Exception):
    """What a host fake raises at its N-th call point."""


class Injector:
    """Counts the call points that a run reaches and acts at the N-th one:
    by default it raises a new Fault, which it remembers."""

    def __init__(self):
        self.reset()

    def reset(self, at: int | None = None, action: Callable[[str], None] | None = None) -> None:
        self.at, self.action = at, action
        self.count = 0
        self.raised: Fault | None = None
        self.where: str | None = None

    def point(self, where: str) -> None:
        self.count += 1
        if self.count != self.at:
            return
        self.where = where
        if self.action is not None:
            self.action(where)
            return
        self.raised = Fault(f"fault at call point {self.count}: {where}")
        raise self.raised

    def wrap(self, fn: Callable, where: str) -> Callable:
        def call(*args, **kwargs):
            self.point(where)
            return fn(*args, **kwargs)
        return call


class Lock:
    """A lock whose entry and exit are call points; it knows whether it is held."""

    def __init__(self, inj: Injector):
        self.inj, self.real = inj, threading.Lock()

    def __enter__(self):
        self.inj.point("lock.__enter__")
        self.real.acquire()

    def __exit__(self, *exc):
        self.real.release()
        self.inj.point("lock.__exit__")

    def held(self) -> bool:
        return self.real.locked()


class Clock:
    def __init__(self, inj: Injector, start: float = 1000.0):
        self.inj, self.now = inj, start

    def __call__(self):
        self.inj.point("clock")
        return self.now


class Environ:
    """os.environ as far as the modules use it: get (and nothing else)."""

    def __init__(self, inj: Injector, values: dict[str, str]):
        self.inj, self.values = inj, values

    def get(self, name, default=None):
        self.inj.point(f"environ.get({name})")
        return self.values.get(name, default)


class OS:
    """The module attribute `os`: environ and urandom."""

    def __init__(self, inj: Injector, env: dict[str, str]):
        self.inj = inj
        self.environ = Environ(inj, env)

    def urandom(self, n):
        self.inj.point("os.urandom")
        return bytes(range(n))


class Store(dict):
    """The cache's store as a mapping of its own: every operation a call point."""

    def __init__(self, inj: Injector, *args):
        super().__init__(*args)
        self.inj = inj

    def get(self, key, default=None):
        self.inj.point("store.get")
        return super().get(key, default)

    def __setitem__(self, key, value):
        self.inj.point("store.__setitem__")
        super().__setitem__(key, value)

    def clear(self):
        self.inj.point("store.clear")
        super().clear()

    def __len__(self):
        self.inj.point("store.__len__")
        return super().__len__()


class Key:
    """A cache key whose hash is a call point."""

    def __init__(self, inj: Injector, name: str):
        self.inj, self.name = inj, name

    def __hash__(self):
        self.inj.point("key.__hash__")
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, Key) and other.name == self.name


def sleepy(seconds: float = 0.0):
    if seconds:
        time.sleep(seconds)


def steady_growth(run: Callable[[], None], slack: int, windows: int = 3) -> int:
    """The interpreter's allocated blocks grown over one call of `run`, as
    the smallest of up to `windows` tries: caches of the libraries (pandas
    keeps some) come and go between tries, a leak shows in every one."""
    grown = None
    for _ in range(windows):
        gc.collect()
        before = sys.getallocatedblocks()
        run()
        gc.collect()
        grown = sys.getallocatedblocks() - before
        if grown < slack:
            break
    return grown
