"""The bundled sample market: generated, deterministic USDT pairs.

Each pair has a price level, a typical 24-hour quote volume and a behaviour.
Its candles for a timeframe are a seeded random walk of ``HISTORY_BARS``
bars that ends at ``END_TIME_MS``, so the same seed, symbol and timeframe always
give the same bars, and a shorter request is the tail of a longer one.

Behaviours: "bull" and "bear" trend with switching strength, "swing" trends
both ways, "range" reverts to its mean.  The last bars of four behaviours
carry a scripted event, the same in every timeframe:

- "pump": after a quiet stretch, a climb on surging volume, bought with
  large orders (4 bars);
- "exhausted": a climb of about 50 % over the last 24 bars, still bought;
- "wash": heavy, evenly split volume of uniform trades that moves nothing;
- "dump": a fall on heavy selling (4 bars).
"""

import zlib

import numpy as np

HISTORY_BARS = 1500
#: Close time of the last bar of every series (milliseconds, UTC): 2024-06-01.
END_TIME_MS = 1_717_200_000_000
EVENT_BARS = 4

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

# Mean drift per bar, in units of the bar's volatility, by behaviour.
_DRIFT = {"bull": 0.06, "bear": -0.06, "swing": 0.0, "range": 0.0,
          "pump": 0.0, "exhausted": 0.0, "wash": 0.0, "dump": 0.0}
_RANGE_LIKE = {"range", "wash"}


def symbols():
    """The sample's symbols, in a fixed order."""
    return [p[0] for p in PAIRS]


def candles(symbol, bar_seconds, limit, seed):
    """The last ``limit`` bars (at most ``HISTORY_BARS``) of ``symbol``.

    Returns a dict of equal-length numpy arrays keyed by candle column
    (``open_time`` in milliseconds), or None for a symbol the sample lacks.
    """
    pair = _BY_SYMBOL.get(symbol)
    if pair is None:
        return None
    _, price, daily_qv, behaviour = pair
    rng = np.random.default_rng([seed, zlib.crc32(symbol.encode()), bar_seconds])
    n = HISTORY_BARS
    vol_1h, trade_size = next((v, t) for floor, v, t in _TIERS if daily_qv >= floor)
    sigma = vol_1h * np.sqrt(bar_seconds / 3600)

    returns = _returns(rng, n, sigma, behaviour)
    event = _Event(n)
    _script_event(behaviour, sigma, returns, event)

    log_close = np.cumsum(returns)
    close = price * np.exp(log_close - log_close[-1])
    open_ = np.concatenate(([close[0] * np.exp(-returns[0])], close[:-1]))
    wick = np.abs(rng.normal(0.0, 0.4 * sigma, (2, n)))
    high = np.maximum(open_, close) * np.exp(wick[0])
    low = np.minimum(open_, close) * np.exp(-wick[1])

    # Volume follows the size of the move; buyers dominate rising bars.
    z = returns / sigma
    activity = rng.lognormal(0.0, 0.3, n) * (0.7 + 0.35 * np.minimum(np.abs(z), 4.0))
    quote_volume = daily_qv * bar_seconds / 86_400 * activity * event.volume_mult
    volume = quote_volume / ((high + low + close) / 3)
    noise = rng.normal(0.0, 0.03, n)
    buy_ratio = np.where(np.isnan(event.buy_ratio), 0.5 + 0.2 * np.tanh(z) + noise,
                         event.buy_ratio + noise / 6)
    taker_buy_volume = volume * np.clip(buy_ratio, 0.05, 0.95)
    size_noise = np.where(event.uniform_trades, 1.0, rng.lognormal(0.0, 0.2, n))
    trades = np.maximum(1, np.rint(quote_volume / (trade_size * event.size_mult * size_noise)))

    open_time = END_TIME_MS - bar_seconds * 1000 * np.arange(n, 0, -1, dtype=np.int64)
    keep = slice(max(0, n - int(limit)), n)
    columns = {
        "open_time": open_time, "open": open_, "high": high, "low": low, "close": close,
        "volume": volume, "quote_volume": quote_volume,
        "taker_buy_volume": taker_buy_volume, "trades": trades.astype(np.int64),
    }
    return {name: values[keep] for name, values in columns.items()}


def _returns(rng, n, sigma, behaviour):
    """Log returns: trending regimes of random length, or a mean-reverting walk."""
    shocks = rng.normal(0.0, sigma, n)
    if behaviour in _RANGE_LIKE:
        # An Ornstein-Uhlenbeck level turned into returns keeps the price in a band.
        level = np.zeros(n)
        for i in range(1, n):
            level[i] = 0.97 * level[i - 1] + shocks[i]
        return np.diff(level, prepend=0.0)
    # Regimes last about 150 bars; each draws its own drift around the behaviour's.
    starts = np.cumsum(rng.geometric(1 / 150, n // 20))
    regime = np.searchsorted(starts, np.arange(n), side="right")
    drift = (_DRIFT[behaviour] + rng.normal(0.0, 0.12, regime.max() + 1)) * sigma
    return drift[regime] + shocks


class _Event:
    """Per-bar adjustments of a scripted event; NaN buy ratio means unscripted."""

    def __init__(self, n):
        self.volume_mult = np.ones(n)
        self.buy_ratio = np.full(n, np.nan)
        self.size_mult = np.ones(n)
        self.uniform_trades = np.zeros(n, dtype=bool)


def _script_event(behaviour, sigma, returns, event):
    """Write the behaviour's closing event into the last bars (in place)."""
    last = slice(-EVENT_BARS, None)
    if behaviour == "pump":
        # A dormant stretch, then the climb: about 6 % in any timeframe.
        returns[-52:-EVENT_BARS] *= 0.5
        event.volume_mult[-52:-EVENT_BARS] = 0.7
        returns[last] = [0.012, 0.015, 0.018, 0.016]
        event.volume_mult[last] = [4.0, 6.0, 8.0, 9.0]
        event.buy_ratio[last] = 0.72
        event.size_mult[last] = 3.0
    elif behaviour == "exhausted":
        returns[-24:] = 0.018
        event.volume_mult[-24:] = 3.0
        event.buy_ratio[-24:] = 0.64
    elif behaviour == "wash":
        returns[last] *= 0.05
        event.volume_mult[last] = 10.0
        event.buy_ratio[last] = 0.5
        event.uniform_trades[last] = True
    elif behaviour == "dump":
        returns[last] = -0.02
        event.volume_mult[last] = 6.0
        event.buy_ratio[last] = 0.28
