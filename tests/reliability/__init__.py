"""The reliability campaign over the six compiled modules: bad input,
host faults at every call point, callbacks that rebind module attributes
in the middle of a call, leaks, load, and (in tests/test_lifecycle.py) exit
with daemon threads.

One package, so that the campaigns share one catalogue of hostile objects
and fakes (hostile.py) and one switch for their size: with
VANTREX_RELIABILITY=light (the sanitizer job sets it) every campaign runs
its same cases with fewer examples, calls and seconds.
"""

from __future__ import annotations

import os

LIGHT = os.environ.get("VANTREX_RELIABILITY") == "light"


def scaled(full: int, light: int) -> int:
    """`full` normally, `light` in the light mode."""
    return light if LIGHT else full
