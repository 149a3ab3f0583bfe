"""vantrex.tickstash against its pure-Python counterpart: a cache hit (the
path every bot but the first takes within a cycle) and the bypass of a
non-positive time-to-live."""

from __future__ import annotations

import functools

import pyref_tickstash
from run import Case

from vantrex import tickstash


def _fetch() -> list[str]:
    return ["BTCUSDT", "ETHUSDT"]


def cases() -> list[Case]:
    key = ("live", "symbols")
    for module in (tickstash, pyref_tickstash):
        module.clear()
        module.get_or_call(key, 3600.0, _fetch)  # stored: the timed calls hit
    # partial() keeps the loop's own cost small and equal on both sides.
    return [
        Case("tickstash.get_or_call hit",
             native=functools.partial(tickstash.get_or_call, key, 3600.0, _fetch),
             python=functools.partial(pyref_tickstash.get_or_call, key, 3600.0, _fetch),
             number=200_000, target=3),
        Case("tickstash.get_or_call bypass ttl=0",
             native=functools.partial(tickstash.get_or_call, key, 0.0, _fetch),
             python=functools.partial(pyref_tickstash.get_or_call, key, 0.0, _fetch),
             number=200_000),
    ]
