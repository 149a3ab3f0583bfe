"""A module attribute replaced for one run, on the thread that runs it.

The optimizer looks up its helpers (``grid_combos``, ``split_data``, ...) in
its module at each use, so a command can hand a run its own combinations or
its own cut of the candles by replacing one of them.  In a process where
other bots run their own optimizations at the same time, a plain replacement
would reach their runs too; the stand-in installed here calls the
replacement only on the thread that installed it and the original
everywhere else.
"""

from __future__ import annotations

import contextlib
import threading

__all__ = ["swapped"]


class _StandIn:
    """Calls ``replacement`` on its owner's thread, ``original`` on any other."""

    def __init__(self, original, replacement, owner):
        self.original = original
        self.replacement = replacement
        self.owner = owner

    def __call__(self, *args, **kwargs):
        if threading.get_ident() == self.owner:
            return self.replacement(*args, **kwargs)
        return self.original(*args, **kwargs)

    def __repr__(self):
        return f"<stand-in for {self.original!r} on thread {self.owner}>"


@contextlib.contextmanager
def swapped(module, name, replacement):
    """Within the block, ``module.<name>`` calls ``replacement`` on this thread.

    The original is put back on every way out, unless the attribute was
    replaced again meanwhile: that replacement is not ours to undo.  Yields
    the stand-in.
    """
    original = getattr(module, name)
    stand_in = _StandIn(original, replacement, threading.get_ident())
    setattr(module, name, stand_in)
    try:
        yield stand_in
    finally:
        if getattr(module, name, None) is stand_in:
            setattr(module, name, original)
