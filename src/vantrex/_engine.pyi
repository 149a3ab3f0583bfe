"""The per-combination kernel of vantrex.backtest: trades and per-bar profits of one symbol."""

from typing import Any

# A one-dimensional, contiguous buffer (a NumPy array) of the element type
# the parameter states.
_Array = Any

def trades(
    open: _Array,
    high: _Array,
    low: _Array,
    close: _Array,
    score: _Array,
    atr: _Array,
    allowed: _Array,
    warmup: int,
    threshold: float,
    stop_mult: float,
    target_mult: float,
) -> tuple[bytes, bytes, bytes, bytes, bytes]:
    """The trades of one symbol: (entry bars, exit bars, entry prices, exit prices, reasons)."""

def profits(
    close: _Array,
    entries: _Array,
    exits: _Array,
    entry_prices: _Array,
    exit_prices: _Array,
    stake: float,
    fee: float,
) -> tuple[bytes, bytes, bytes]:
    """(quantities, profits, profit of each bar) of the trades of one symbol, all float64."""
