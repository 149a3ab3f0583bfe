"""The bundled sample market: generated, deterministic USDT pairs.

Each pair has a price level, a typical 24-hour quote volume and a behaviour.
All its timeframes come from one base series of 15-minute bars, ``HISTORY_DAYS``
days long and ending at ``END_TIME_MS``: a longer bar is the aggregate of the
base bars it spans (first open, highest high, lowest low, last close, summed
volumes and trades), and a 1-, 3- or 5-minute bar is an aggregate of a
seeded 1-minute refinement of the base bar it lies in.  So every timeframe
shows the same market, the same seed and symbol always give the same bars,
and a shorter request is the tail of a longer one.  Bars open on multiples
of their length since 1970-01-01 UTC (weeks on Mondays, as the exchange's);
only complete bars are given.

The base series is generated backwards from its end, in blocks of
``_BLOCK`` bars seeded by their place, so a request costs what it asks for.

Behaviours: "bull" and "bear" trend with switching strength, "swing" trends
both ways, "range" reverts to its mean.  The last base bars of four
behaviours carry a scripted event:

- "pump": after a quiet 12 hours, a climb of about 6 % in the last hour on
  surging volume, bought with large orders;
- "exhausted": a climb of about 50 % over the last 6 hours, still bought;
- "wash": in the last hour, heavy, evenly split volume of uniform trades that
  moves nothing;
- "dump": a fall of about 8 % in the last hour on heavy selling.
"""

from __future__ import annotations

import zlib
from typing import Any

import numpy as np

#: Length of the base bars, in seconds.
BASE_SECONDS = 900
#: Days of history of every pair.
HISTORY_DAYS = 1000
#: Open time of the bar after the last one (milliseconds, UTC): 2024-06-01.
END_TIME_MS = 1_717_200_000_000
#: Base bars that a scripted event spans at most.
EVENT_BARS = 52

BASE_BARS = HISTORY_DAYS * 86_400 // BASE_SECONDS
_BASE_MS = BASE_SECONDS * 1000
_MINUTES = BASE_SECONDS // 60
# Weekly bars open on Mondays; 1970-01-01 was a Thursday.
_OFFSET_MS = {604_800: 4 * 86_400_000}

#: symbol, last price, typical 24-hour quote volume (USDT), behaviour
PAIRS = (
    ("BTCUSDT", 67_000.0, 1.8e9, "bull"),
    ("ETHUSDT", 3_700.0, 9.0e8, "bull"),
    ("BNBUSDT", 600.0, 2.2e8, "swing"),
    ("SOLUSDT", 165.0, 4.5e8, "bull"),
    ("XRPUSDT", 0.52, 1.6e8, "range"),
    ("ADAUSDT", 0.45, 9.0e7, "bear"),
    ("DOGEUSDT", 0.16, 2.6e8, "swing"),
    ("AVAXUSDT", 36.0, 7.0e7, "bear"),
    ("DOTUSDT", 6.9, 5.0e7, "range"),
    ("LINKUSDT", 17.5, 8.0e7, "bull"),
    ("LTCUSDT", 83.0, 4.5e7, "swing"),
    ("TRXUSDT", 0.12, 4.0e7, "range"),
    ("ATOMUSDT", 8.4, 2.4e7, "swing"),
    ("NEARUSDT", 7.1, 3.0e7, "bull"),
    ("FILUSDT", 5.6, 1.5e7, "bear"),
    ("APTUSDT", 9.3, 1.9e7, "swing"),
    ("ARBUSDT", 1.05, 2.8e7, "range"),
    ("OPUSDT", 2.4, 1.7e7, "bull"),
    ("INJUSDT", 28.0, 1.3e7, "swing"),
    ("SUIUSDT", 1.02, 1.1e7, "bear"),
    ("KORVAUSDT", 0.0412, 1.4e6, "pump"),
    ("MIRTUSDT", 0.318, 9.0e5, "pump"),
    ("TESSAUSDT", 1.27, 2.1e6, "pump"),
    ("OLBUSDT", 0.0087, 1.1e6, "exhausted"),
    ("PLUMIUSDT", 0.56, 1.6e6, "wash"),
    ("QUEXUSDT", 0.0233, 1.2e6, "dump"),
    ("BRISUSDT", 0.145, 7.0e5, "range"),
    ("CANTUSDT", 2.35, 1.3e6, "swing"),
    ("DELVUSDT", 0.0641, 4.5e5, "bear"),
    ("FENOUSDT", 0.89, 2.6e6, "bull"),
    ("GARIUSDT", 0.0049, 6.0e5, "range"),
    ("HOLMUSDT", 3.8, 3.4e6, "swing"),
    ("JUNOXUSDT", 0.212, 8.0e5, "bear"),
    ("LUMEUSDT", 0.0378, 1.9e6, "swing"),
    ("NIVAUSDT", 12.6, 2.8e6, "range"),
    ("ROSKUSDT", 0.0932, 5.5e5, "bull"),
)

_BY_SYMBOL = {p[0]: p for p in PAIRS}

# Hourly volatility and typical trade size (USDT) by 24-hour quote volume.
_TIERS = ((1e8, 0.007, 2_500.0), (1e7, 0.011, 700.0), (0.0, 0.018, 150.0))

# Mean drift per base bar, in units of its volatility, by behaviour.
_DRIFT = {"bull": 0.03, "bear": -0.03, "swing": 0.0, "range": 0.0,
          "pump": 0.0, "exhausted": 0.0, "wash": 0.0, "dump": 0.0}
_RANGE_LIKE = {"range", "wash"}
_REGIME_BARS = 600  # mean length of a trend regime (about six days)
_REVERSION = 0.97 ** 0.25  # per base bar: a range level forgets in about 33 hours

_BLOCK = 1024
_Columns = dict[str, np.ndarray]


def symbols() -> list[str]:
    """The sample's symbols, in a fixed order."""
    return [p[0] for p in PAIRS]


def history(bar_seconds: int) -> int:
    """How many complete bars of ``bar_seconds`` the sample has for every symbol."""
    if bar_seconds < BASE_SECONDS:
        return BASE_BARS * (BASE_SECONDS // bar_seconds)
    skip = _skip_ms(bar_seconds) // _BASE_MS
    return (BASE_BARS - skip) // (bar_seconds // BASE_SECONDS)


def candles(symbol: str, bar_seconds: int, limit: int, seed: int) -> _Columns | None:
    """The last ``limit`` bars (at most ``history(bar_seconds)``) of ``symbol``.

    ``bar_seconds`` must divide 900 or be a multiple of it.  Returns a dict
    of equal-length numpy arrays keyed by candle column (``open_time`` in
    milliseconds), or None for a symbol the sample lacks.
    """
    pair = _BY_SYMBOL.get(symbol)
    if pair is None:
        return None
    if bar_seconds % BASE_SECONDS and BASE_SECONDS % bar_seconds:
        raise ValueError(f"the sample market has no {bar_seconds}-second bars")
    limit = max(0, min(int(limit), history(bar_seconds)))
    if bar_seconds >= BASE_SECONDS:
        per_bar = bar_seconds // BASE_SECONDS
        skip = _skip_ms(bar_seconds) // _BASE_MS
        base = _base(pair, seed, skip + limit * per_bar)
        return _aggregate({k: v[:len(v) - skip] for k, v in base.items()}, per_bar)
    per_bar = bar_seconds // 60
    minutes = limit * per_bar
    base = _base(pair, seed, -(-minutes // _MINUTES))
    fine = _refine(base, pair, seed)
    return _aggregate({k: v[len(v) - minutes:] for k, v in fine.items()}, per_bar)


def _skip_ms(bar_seconds: int) -> int:
    """Time from the end of the last complete bar to ``END_TIME_MS``."""
    return (END_TIME_MS - _OFFSET_MS.get(bar_seconds, 0)) % (bar_seconds * 1000)


def _aggregate(bars: _Columns, n: int) -> _Columns:
    """Bars of ``n`` consecutive bars each (the arrays' lengths are multiples of ``n``)."""
    if n == 1:
        return bars
    group = {k: v.reshape(-1, n) for k, v in bars.items()}
    return {
        "open_time": group["open_time"][:, 0], "open": group["open"][:, 0],
        "high": group["high"].max(axis=1), "low": group["low"].min(axis=1),
        "close": group["close"][:, -1],
        "volume": group["volume"].sum(axis=1), "quote_volume": group["quote_volume"].sum(axis=1),
        "taker_buy_volume": group["taker_buy_volume"].sum(axis=1),
        "trades": group["trades"].sum(axis=1),
    }


# -- the base series ---------------------------------------------------------

def _base(pair: tuple[Any, ...], seed: int, m: int) -> _Columns:
    """The last ``m`` base bars of ``pair``, oldest first."""
    symbol, price, daily_qv, behaviour = pair
    vol_1h, trade_size = next((v, t) for floor, v, t in _TIERS if daily_qv >= floor)
    sigma = vol_1h * np.sqrt(BASE_SECONDS / 3600)

    # Generated newest first: index j is the j-th bar before the end.
    parts: list[dict[str, np.ndarray]] = []
    state: dict[str, float] = {"level": 0.0, "drift": 0.0, "left": 0.0}
    for block in range(-(-m // _BLOCK)):
        rng = np.random.default_rng([int(seed), zlib.crc32(symbol.encode()), block])
        parts.append(_block(rng, sigma, behaviour, state))
    draws = {k: np.concatenate([p[k] for p in parts])[:m] for k in parts[0]} if parts else {
        k: np.zeros(0) for k in ("returns", "wick_up", "wick_down", "activity", "noise", "size_noise")}
    event = _Event(m)
    returns = draws["returns"]
    _script_event(behaviour, returns, event)

    # Closes from the end backwards: the last close is the pair's price.
    log_close = -np.concatenate(([0.0], np.cumsum(returns)[:-1])) if m else np.zeros(0)
    close = price * np.exp(log_close)
    open_ = price * np.exp(log_close - returns)
    high = np.maximum(open_, close) * np.exp(draws["wick_up"])
    low = np.minimum(open_, close) * np.exp(-draws["wick_down"])

    # Volume follows the size of the move; buyers dominate rising bars.
    z = returns / sigma
    activity = draws["activity"] * (0.7 + 0.35 * np.minimum(np.abs(z), 4.0))
    quote_volume = daily_qv * BASE_SECONDS / 86_400 * activity * event.volume_mult
    volume = quote_volume / ((high + low + close) / 3)
    noise = draws["noise"]
    buy_ratio = np.where(np.isnan(event.buy_ratio), 0.5 + 0.2 * np.tanh(z) + noise,
                         event.buy_ratio + noise / 6)
    taker_buy_volume = volume * np.clip(buy_ratio, 0.05, 0.95)
    size_noise = np.where(event.uniform_trades, 1.0, draws["size_noise"])
    # At least one trade in every minute of the refinement.
    trades = np.maximum(_MINUTES, np.rint(quote_volume / (trade_size * event.size_mult * size_noise)))
    open_time = END_TIME_MS - _BASE_MS * np.arange(1, m + 1, dtype=np.int64)

    columns = {
        "open_time": open_time, "open": open_, "high": high, "low": low, "close": close,
        "volume": volume, "quote_volume": quote_volume,
        "taker_buy_volume": taker_buy_volume, "trades": trades.astype(np.int64),
    }
    return {name: values[::-1].copy() for name, values in columns.items()}


def _block(rng: np.random.Generator, sigma: float, behaviour: str,
           state: dict[str, float]) -> dict[str, np.ndarray]:
    """The draws of one block, newest bar first; ``state`` carries on to the next block."""
    n = _BLOCK
    shocks = rng.normal(0.0, sigma, n)
    wick = np.abs(rng.normal(0.0, 0.4 * sigma, (2, n)))
    draws = {"wick_up": wick[0], "wick_down": wick[1],
             "activity": rng.lognormal(0.0, 0.3, n), "noise": rng.normal(0.0, 0.03, n),
             "size_noise": rng.lognormal(0.0, 0.2, n)}
    if behaviour in _RANGE_LIKE:
        # A mean-reverting level, run backwards (its law is the same both ways);
        # the returns are its differences.
        powers = _REVERSION ** np.arange(1, n + 1)
        level = powers * (state["level"] + np.cumsum(shocks / powers))
        before = np.concatenate(([state["level"]], level[:-1]))
        draws["returns"] = before - level
        state["level"] = float(level[-1])
        return draws
    # Trend regimes of random length, each with its own drift around the behaviour's.
    drift = np.empty(n)
    at = int(min(state["left"], n))
    drift[:at] = state["drift"]
    state["left"] -= at
    while at < n:
        length = int(rng.geometric(1 / _REGIME_BARS))
        state["drift"] = float((_DRIFT[behaviour] + rng.normal(0.0, 0.06)) * sigma)
        take = min(length, n - at)
        drift[at:at + take] = state["drift"]
        state["left"] = length - take
        at += take
    draws["returns"] = drift + shocks
    return draws


class _Event:
    """Per-bar adjustments of a scripted event, newest bar first; NaN buy ratio: unscripted."""

    def __init__(self, n: int) -> None:
        self.volume_mult = np.ones(n)
        self.buy_ratio = np.full(n, np.nan)
        self.size_mult = np.ones(n)
        self.uniform_trades = np.zeros(n, dtype=bool)


def _script_event(behaviour: str, returns: np.ndarray, event: _Event) -> None:
    """Write the behaviour's closing event into the newest bars (in place)."""
    if len(returns) < EVENT_BARS:
        # A tail this short is cut from the same event: script it on a full one.
        full, whole = np.zeros(EVENT_BARS), _Event(EVENT_BARS)
        full[:len(returns)] = returns
        _script_event(behaviour, full, whole)
        n = len(returns)
        returns[:] = full[:n]
        for name in vars(event):
            getattr(event, name)[:] = getattr(whole, name)[:n]
        return
    last = slice(0, 4)
    if behaviour == "pump":
        # A dormant 12 hours, then the climb.
        returns[4:EVENT_BARS] *= 0.5
        event.volume_mult[4:EVENT_BARS] = 0.7
        returns[last] = [0.016, 0.018, 0.015, 0.012]
        event.volume_mult[last] = [9.0, 8.0, 6.0, 4.0]
        event.buy_ratio[last] = 0.72
        event.size_mult[last] = 3.0
    elif behaviour == "exhausted":
        returns[:24] = 0.018
        event.volume_mult[:24] = 3.0
        event.buy_ratio[:24] = 0.64
    elif behaviour == "wash":
        returns[last] *= 0.05
        event.volume_mult[last] = 10.0
        event.buy_ratio[last] = 0.5
        event.uniform_trades[last] = True
    elif behaviour == "dump":
        returns[last] = -0.02
        event.volume_mult[last] = 6.0
        event.buy_ratio[last] = 0.28


# -- the 1-minute refinement ---------------------------------------------------

def _refine(base: _Columns, pair: tuple[Any, ...], seed: int) -> _Columns:
    """Each base bar as ``_MINUTES`` one-minute bars that aggregate back to it exactly
    (prices exactly, volumes to rounding, trades exactly)."""
    nb = len(base["open"])
    if nb == 0:
        return {k: v[:0] for k, v in base.items()}
    draws = _refinement_draws(pair[0], seed, nb)
    o, h, l, c = (base[k][:, None] for k in ("open", "high", "low", "close"))
    k = _MINUTES

    # A bridge from the open to the close inside the bar's range.
    t = np.arange(k + 1) / k
    walk = np.concatenate((np.zeros((nb, 1)), np.cumsum(draws["steps"], axis=1)), axis=1)
    spread = np.log(h / l) / 4
    bridge = (walk - t * walk[:, -1:]) * spread
    path = np.clip(np.exp(np.log(o) + t * np.log(c / o) + bridge), l, h)  # clipped exactly, not in logs
    path[:, 0], path[:, -1] = o[:, 0], c[:, 0]
    m_open, m_close = path[:, :-1], path[:, 1:]
    m_high = np.minimum(h, np.maximum(m_open, m_close) * np.exp(draws["wick_up"] * spread))
    m_low = np.maximum(l, np.minimum(m_open, m_close) * np.exp(-draws["wick_down"] * spread))
    rows = np.arange(nb)
    m_high[rows, draws["high_at"]] = h[:, 0]
    m_low[rows, draws["low_at"]] = l[:, 0]

    weight = draws["weight"] / draws["weight"].sum(axis=1, keepdims=True)
    m_volume = base["volume"][:, None] * weight
    m_taker = base["taker_buy_volume"][:, None] * weight
    typical = weight * (m_high + m_low + m_close)
    m_quote = base["quote_volume"][:, None] * typical / typical.sum(axis=1, keepdims=True)
    m_trades = _split_count(base["trades"], weight)
    m_time = base["open_time"][:, None] + 60_000 * np.arange(k, dtype=np.int64)
    columns = {"open_time": m_time, "open": m_open, "high": m_high, "low": m_low, "close": m_close,
               "volume": m_volume, "quote_volume": m_quote, "taker_buy_volume": m_taker,
               "trades": m_trades}
    return {name: values.reshape(-1) for name, values in columns.items()}


def _refinement_draws(symbol: str, seed: int, nb: int) -> dict[str, np.ndarray]:
    """The refinement's random draws for the last ``nb`` base bars, oldest first,
    seeded by block like the base series."""
    k = _MINUTES
    parts = []
    for block in range(-(-nb // _BLOCK)):
        rng = np.random.default_rng([int(seed), zlib.crc32(symbol.encode()), block, 1])
        high_at = rng.integers(0, k, _BLOCK)
        parts.append({
            "steps": rng.normal(0.0, 1.0, (_BLOCK, k)),
            "wick_up": np.abs(rng.normal(0.0, 0.3, (_BLOCK, k))),
            "wick_down": np.abs(rng.normal(0.0, 0.3, (_BLOCK, k))),
            "weight": rng.lognormal(0.0, 0.5, (_BLOCK, k)),
            "high_at": high_at,
            "low_at": (high_at + rng.integers(1, k, _BLOCK)) % k,
        })
    return {name: np.concatenate([p[name] for p in parts])[:nb][::-1] for name in parts[0]}


def _split_count(total: np.ndarray, weight: np.ndarray) -> np.ndarray:
    """Integer parts of ``total`` (each at least 1) in proportion to ``weight``, summing exactly."""
    k = weight.shape[1]
    rest = (total - k).astype(float)[:, None] * weight
    parts = np.floor(rest)
    short = (total - k - parts.sum(axis=1)).astype(np.int64)
    rank = np.argsort(np.argsort(parts - rest, axis=1, kind="stable"), axis=1, kind="stable")
    counts: np.ndarray = (1 + parts + (rank < short[:, None])).astype(np.int64)
    return counts
