"""Market scanners that look for small caps waking up.

Each scan takes the USDT pairs whose 24-hour quote volume lies within
[min_qv, max_qv], fetches their last ``baseline_w + recent_n`` candles of
``interval``, compares the last ``recent_n`` bars (the window) with the
``baseline_w`` bars before them, and returns the ``top_k`` best rows by
score (0..1, highest first)::

    {"kind": ..., "results": [row, ...], "scanned": n, "candidates": m, "interval": ...}

``scanned`` counts the symbols whose candles were examined, ``candidates``
those in the volume band.  Every row has "symbol", "score" and
"net_pressure" ("BUY", "SELL" or "NEUTRAL", from the takers' share of the
window's volume) plus the measures behind the score.

- ``run_generic_analysis(exchange, "early-pump", ...)``: ignition, a price
  rise that is large against the baseline's volatility, on surging volume
  and buying.
- ``run_generic_analysis(exchange, "wakeup", ...)``: a volume anomaly, the
  window's volume against the baseline's, however the price moves.
- ``large_order_scan(exchange, side=..., ...)``: large orders on one side:
  trades much bigger than usual with the takers on that side.  The side
  drives the ranking: a row whose takers lean the other way scores 0, and
  the trade size ranks the rows that lean the way asked.  Rows add
  "suspicious_wash" (heavy, evenly split volume that does not move the
  price), "window_price_change_pct" and "price_change_24h_pct".

With ``use_cache`` a result is shared for ``CACHE_TTL`` seconds through
``vantrex.tickstash`` under a key made of the exchange's source identity
(``exchange.cache_id``) and every argument; every caller gets its own copy.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable
from typing import Any

import numpy as np
import pandas as pd

from vantrex import tickstash
from vantrex.exchange import MarketData

_Row = dict[str, Any]
_Rating = Callable[[_Row], _Row]

__all__ = ["CACHE_TTL", "KINDS", "large_order_scan", "run_generic_analysis"]

KINDS = ("early-pump", "wakeup")
SIDES = ("buy", "sell")
CACHE_TTL = 60.0

# Takers' share of the window's volume beyond which one side dominates.
_BUY_SHARE, _SELL_SHARE = 0.55, 0.45


def run_generic_analysis(exchange: MarketData, kind: str, *, min_qv: float, max_qv: float, top_k: int,
                         interval: str, recent_n: int, baseline_w: int,
                         use_cache: bool = False) -> dict[str, Any]:
    """The "early-pump" or "wakeup" scan; see the module documentation."""
    if kind not in KINDS:
        raise ValueError(f"unknown analysis kind {kind!r} (use 'early-pump' or 'wakeup')")
    rate = _rate_early_pump if kind == "early-pump" else _rate_wakeup
    args = (min_qv, max_qv, top_k, interval, recent_n, baseline_w)
    return _cached(exchange, (kind,) + args, use_cache, lambda: _scan(exchange, kind, rate, *args))


def large_order_scan(exchange: MarketData, *, side: str, min_qv: float, max_qv: float, top_k: int,
                     interval: str, recent_n: int, baseline_w: int,
                     use_cache: bool = False) -> dict[str, Any]:
    """The large-order scan on ``side`` ("buy" or "sell"); see the module documentation."""
    if side not in SIDES:
        raise ValueError(f"unknown side {side!r} (use 'buy' or 'sell')")
    kind = f"large-order-{side}"
    rate = _rate_buy_orders if side == "buy" else _rate_sell_orders
    args = (min_qv, max_qv, top_k, interval, recent_n, baseline_w)
    return _cached(exchange, (kind,) + args, use_cache, lambda: _scan(exchange, kind, rate, *args))


def _cached(exchange: MarketData, key: tuple[Hashable, ...], use_cache: bool,
            scan: Callable[[], dict[str, Any]]) -> dict[str, Any]:
    """Run ``scan``, or serve it from the shared cache; the caller gets its own copy."""
    identity = getattr(exchange, "cache_id", None)
    if not use_cache or identity is None:  # an exchange without an identity is never shared
        return scan()
    result = tickstash.get_or_call(("analysis", identity) + key, CACHE_TTL, scan)
    return {**result, "results": [dict(row) for row in result["results"]]}


def _scan(exchange: MarketData, kind: str, rate: _Rating, min_qv: float, max_qv: float, top_k: int,
          interval: str, recent_n: int, baseline_w: int) -> dict[str, Any]:
    recent_n, baseline_w, top_k = int(recent_n), int(baseline_w), int(top_k)
    if recent_n < 1 or baseline_w < 3:
        raise ValueError(f"need recent_n >= 1 and baseline_w >= 3, got {recent_n} and {baseline_w}")
    band = _small_caps(exchange, float(min_qv), float(max_qv))
    rows: list[_Row] = []
    for symbol, day in band.iterrows():
        frame = exchange.get_klines(symbol, interval, baseline_w + recent_n)
        if frame is None or len(frame) < baseline_w + recent_n:
            continue  # unknown, or too young to have a baseline
        measures = _measure(frame, recent_n, baseline_w)
        row = {"symbol": symbol, "score": 0.0, "net_pressure": _pressure(measures["buy_share"]),
               **measures,
               "price_change_24h_pct": _number(day.get("price_change_pct")),
               "quote_volume_24h": float(day["quote_volume"])}
        row.update(rate(row))
        rows.append(row)
    rows.sort(key=lambda r: r["score"], reverse=True)  # stable: ties keep the volume band's order
    return {"kind": kind, "results": rows[:max(top_k, 0)], "scanned": len(rows),
            "candidates": len(band), "interval": interval}


def _small_caps(exchange: MarketData, min_qv: float, max_qv: float) -> pd.DataFrame:
    """24-hour statistics of the tradable USDT pairs whose quote volume is in the band."""
    stats = exchange.get_24h_stats()
    if stats is None or stats.empty:
        return pd.DataFrame(columns=["quote_volume"])
    allowed = set(exchange.get_usdt_symbols())
    stats = stats[stats.index.isin(allowed)]
    volume = pd.to_numeric(stats["quote_volume"], errors="coerce")
    return stats.assign(quote_volume=volume)[(volume >= min_qv) & (volume <= max_qv)]


def _measure(frame: pd.DataFrame, recent_n: int, baseline_w: int) -> dict[str, float]:
    """Measures of the window (the last ``recent_n`` bars) against the baseline before it."""
    tail = frame.iloc[-(baseline_w + recent_n):]
    base, window = tail.iloc[:baseline_w], tail.iloc[baseline_w:]
    base_close = base["close"].to_numpy(float)
    volatility = np.std(np.diff(np.log(base_close)), ddof=1)
    change = window["close"].iloc[-1] / base_close[-1] - 1.0
    move = np.log1p(change) / (volatility * np.sqrt(recent_n)) if volatility > 0 else 0.0

    base_qv = base["quote_volume"].to_numpy(float)
    window_qv = window["quote_volume"].to_numpy(float)
    spread = base_qv.std(ddof=1)
    volume = window["volume"].sum()
    base_size = base_qv.sum() / max(base["trades"].sum(), 1)
    window_size = window_qv.sum() / max(window["trades"].sum(), 1)
    return {
        "window_price_change_pct": _round(change * 100),
        "move_sigma": _round(move),
        "volume_ratio": _round(window_qv.mean() / base_qv.mean() if base_qv.mean() > 0 else 0.0),
        "volume_z": _round((window_qv.mean() - base_qv.mean()) / spread if spread > 0 else 0.0),
        "buy_share": _round(window["taker_buy_volume"].sum() / volume if volume > 0 else 0.5),
        "trade_size_ratio": _round(window_size / base_size if base_size > 0 else 0.0),
    }


def _pressure(buy_share: float) -> str:
    if buy_share > _BUY_SHARE:
        return "BUY"
    if buy_share < _SELL_SHARE:
        return "SELL"
    return "NEUTRAL"


def _number(value: Any) -> float | None:
    value = pd.to_numeric(value, errors="coerce")
    return None if pd.isna(value) else float(value)


def _round(x: Any) -> float:
    return round(float(x), 4)


def _unit(x: float) -> float:
    return min(max(x, 0.0), 1.0)


# Ratings: each returns the row's score (weighted parts, each in [0, 1]) and extra fields.

def _rate_early_pump(r: _Row) -> _Row:
    return {"score": _round(0.4 * _unit(r["move_sigma"] / 4)
                            + 0.35 * _unit((r["volume_ratio"] - 1) / 4)
                            + 0.25 * _unit((r["buy_share"] - 0.5) / 0.2))}


def _rate_wakeup(r: _Row) -> _Row:
    return {"score": _round(0.7 * _unit(r["volume_z"] / 8) + 0.3 * _unit((r["volume_ratio"] - 1) / 4))}


def _rate_buy_orders(r: _Row) -> _Row:
    return _rate_orders(r, r["buy_share"] - 0.5)


def _rate_sell_orders(r: _Row) -> _Row:
    return _rate_orders(r, 0.5 - r["buy_share"])


def _rate_orders(r: _Row, lean: float) -> _Row:
    # The takers' lean towards the side scales the whole score, so a row whose
    # takers are on the other side scores 0 however large its trades are; the
    # trade size only ranks the rows that lean the right way.
    washed = r["volume_ratio"] >= 3 and abs(r["buy_share"] - 0.5) < 0.03 and abs(r["move_sigma"]) < 0.5
    size = _unit((r["trade_size_ratio"] - 1) / 2)
    return {"score": _round(_unit(lean / 0.2) * (0.4 + 0.6 * size)),
            "suspicious_wash": bool(washed)}
