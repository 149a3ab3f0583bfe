"""Shared fixtures for the test suite."""

from __future__ import annotations

import gc
import sys
from typing import Callable

import pytest


def _run(fn: Callable[[], object], n: int, expect: type[BaseException] | None) -> None:
    if expect is None:
        for _ in range(n):
            fn()
        return
    for _ in range(n):
        try:
            fn()
        except expect:
            pass
        else:
            raise AssertionError(f"{fn!r} did not raise {expect.__name__}")


@pytest.fixture
def assert_no_leak():
    """check(fn, n=100_000, expect=None): calls fn n times and fails when the
    interpreter's count of allocated memory blocks grew by more than a small
    slack, i.e. when a call leaks a reference.  With `expect`, every call must
    raise that exception (error paths leak too)."""

    def check(fn: Callable[[], object], n: int = 100_000, expect: type[BaseException] | None = None,
               slack: int = 200) -> None:
        _run(fn, 2_000, expect)  # warm caches, free lists and interned names
        gc.collect()
        before = sys.getallocatedblocks()
        _run(fn, n, expect)
        gc.collect()
        grown = sys.getallocatedblocks() - before
        assert grown < slack, f"{grown} memory blocks more after {n} calls"

    return check
