"""The backtest engine as it was before the prepared market and the native kernel,
kept unchanged to check the fast engine against."""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from vantrex.config import TIMEFRAMES, RiskConfig, Settings, StrategyConfig
from vantrex.exchange import CandleSource, open_times_ms

_Floats = npt.NDArray[np.float64]
_Regime = tuple[npt.NDArray[np.int64], npt.NDArray[np.bool_]]

__all__ = ["BacktestResult", "FETCH_LIMIT", "Trade", "run_backtest"]

#: Bars asked of the exchange for a symbol that ``klines_data`` lacks.
FETCH_LIMIT = 1000

logger = logging.getLogger(__name__)

_REQUIRED = ("open_time", "open", "high", "low", "close", "volume")


@dataclass
class Trade:
    """One round trip.

    Indices are row positions in the symbol's frame; ``entry_time`` and
    ``exit_time`` are the open times (UTC) of those rows.
    """

    symbol: str
    entry_index: int
    entry_price: float
    exit_index: int
    exit_price: float
    reason: str  # "stop", "target" or "end"
    quantity: float
    pnl: float  # in quote currency, after both fees
    entry_time: pd.Timestamp | None = None
    exit_time: pd.Timestamp | None = None


@dataclass
class BacktestResult:
    """The outcome of :func:`run_backtest`.

    ``metrics`` holds num_trades, total_return_pct, sharpe (None when it
    cannot be computed), max_drawdown_pct (positive), profit_factor (inf
    without losing trades) and win_rate (percent).  ``equity`` is the
    marked-to-market equity (quote currency) after each bar: a float Series
    indexed by the bars' open times (UTC), from the first bar after the
    warmup, over the union of the traded symbols' bars; its first value
    already holds that bar's profit, the equity before it is
    ``risk.initial_capital``.  ``skipped`` lists symbols for which no
    candles could be had.
    """

    metrics: dict[str, Any]
    trades: list[Trade] = field(default_factory=list)
    equity: pd.Series | None = None
    skipped: list[str] = field(default_factory=list)


def _warmup(settings: Settings) -> int:
    """Bars at the start of every frame that only feed the indicators."""
    s = settings.strategy
    bars = max(s.ema_slow, s.rsi_period + 1, s.atr_period + 1, s.volume_window, s.breakout_window + 1)
    if s.use_regime_filter:
        bars = max(bars, s.regime_ma)
    return int(bars)


def run_backtest(exchange: CandleSource, symbols: list[str] | tuple[str, ...], settings: Settings,
                 klines_data: Mapping[str, pd.DataFrame] | None = None,
                 quiet: bool = False) -> BacktestResult:
    """Backtest ``settings`` on ``symbols`` and return a :class:`BacktestResult`.

    Frames come from ``klines_data`` (symbol -> candle frame, oldest first;
    it may hold frames that are not traded, such as the regime symbol's) or,
    when it lacks one, from ``exchange.get_klines(symbol, settings.timeframe,
    FETCH_LIMIT)``.  Only ``symbols`` are traded.  ``quiet`` silences the
    summary line.
    """
    symbols = _symbol_list(symbols)
    if klines_data is None:
        klines_data = {}
    elif not isinstance(klines_data, Mapping):
        raise TypeError("run_backtest() argument 'klines_data' must be a mapping of symbol to "
                        f"candle frame, not {type(klines_data).__name__}")
    strategy, risk = settings.strategy, settings.risk
    warmup = _warmup(settings)
    regime = None
    if strategy.use_regime_filter:
        frame = _frame_for(exchange, strategy.regime_symbol, settings, klines_data)
        if frame is None:
            raise ValueError(f"the regime filter is on but there are no candles for {strategy.regime_symbol}")
        _check_columns(strategy.regime_symbol, frame)
        regime = _regime_state(strategy.regime_symbol, frame, strategy.regime_ma)

    trades: list[Trade] = []
    pnl_by_symbol: list[pd.Series] = []
    skipped: list[str] = []
    for symbol in symbols:
        frame = _frame_for(exchange, symbol, settings, klines_data)
        if frame is None:
            skipped.append(symbol)
            continue
        _check_columns(symbol, frame)
        times = _open_times_ms(symbol, frame["open_time"])
        allowed = np.ones(len(frame), dtype=bool)
        if regime is not None:
            allowed = _align(regime, times)
            if len(times) and (not len(regime[0]) or times.max() < regime[0][0]):
                logger.warning("regime filter: the candles of %s end before those of %s begin, "
                               "so it takes no entry", symbol, strategy.regime_symbol)
        found = _simulate(symbol, frame, _score(frame, strategy), _atr(frame, strategy.atr_period),
                          allowed, warmup, strategy.score_threshold, risk, times)
        trades.extend(found)
        pnl = _bar_pnl(frame["close"].to_numpy(float), found, risk.fee_pct / 100)
        pnl_by_symbol.append(pd.Series(pnl[warmup:], index=times[warmup:]))

    equity = _equity(pnl_by_symbol, risk.initial_capital)
    metrics = _metrics(trades, equity, risk.initial_capital, settings.timeframe)
    if not quiet:
        traded = len(symbols) - len(skipped)
        print(f"backtest: {_count(traded, 'symbol')}, {_count(metrics['num_trades'], 'trade')}, "
              f"return {metrics['total_return_pct']:.2f} %, max drawdown {metrics['max_drawdown_pct']:.2f} %"
              + (f" (no candles: {', '.join(skipped)})" if skipped else ""))
    return BacktestResult(metrics=metrics, trades=trades, equity=equity, skipped=skipped)


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _symbol_list(symbols: Iterable[str]) -> list[str]:
    """A new list of the symbols; a lone str would be taken letter by letter."""
    if isinstance(symbols, (str, bytes)):
        raise TypeError(f"run_backtest() argument 'symbols' must be a list of symbols, not "
                        f"{type(symbols).__name__} {symbols!r} (write [{symbols!r}])")
    try:
        symbols = list(symbols)
    except TypeError:
        raise TypeError("run_backtest() argument 'symbols' must be a list of symbols, not "
                        f"{type(symbols).__name__}") from None
    for symbol in symbols:
        if not isinstance(symbol, str):
            raise TypeError("run_backtest() argument 'symbols' must hold str symbols, got "
                            f"{type(symbol).__name__} {symbol!r}")
    return symbols


def _frame_for(exchange: CandleSource, symbol: str, settings: Settings,
               klines_data: Mapping[str, pd.DataFrame]) -> pd.DataFrame | None:
    frame = klines_data.get(symbol)
    if frame is None:
        frame = exchange.get_klines(symbol, settings.timeframe, FETCH_LIMIT)
    return frame


def _check_columns(symbol: str, frame: pd.DataFrame) -> None:
    missing = [c for c in _REQUIRED if c not in frame.columns]
    if missing:
        raise ValueError(f"candles of {symbol} lack the columns: {', '.join(missing)}")


def _open_times_ms(symbol: str, times: pd.Series) -> npt.NDArray[np.int64]:
    """Open times as int64 milliseconds (numbers in seconds or microseconds are told by size)."""
    try:
        return open_times_ms(times, strict=False)
    except ValueError as e:
        raise ValueError(f"candles of {symbol}: open_time: {e}") from None


# -- indicators (all causal: bar i depends on bars <= i) -----------------

def _score(frame: pd.DataFrame, strategy: StrategyConfig) -> _Floats:
    """Entry score per bar in [0, 1]; NaN while an indicator is still warming up."""
    close, high, low, volume = (frame[k].to_numpy(float) for k in ("close", "high", "low", "volume"))
    fast = _ewm(close, 2.0 / (strategy.ema_fast + 1), strategy.ema_fast)
    slow = _ewm(close, 2.0 / (strategy.ema_slow + 1), strategy.ema_slow)
    trend = np.where(np.isnan(slow), np.nan, fast > slow)

    momentum = np.clip((_rsi(close, strategy.rsi_period) - 30.0) / 40.0, 0.0, 1.0)

    average = _rolling(volume, strategy.volume_window, np.mean)
    ratio = np.divide(volume, average, out=np.full(len(volume), np.nan), where=average > 0)
    vol_part = np.clip(ratio - 0.5, 0.0, 1.0)

    # Where the close stands in the range of the previous bars (1 = breakout).
    w = strategy.breakout_window
    top = _shift(_rolling(high, w, np.max))
    bottom = _shift(_rolling(low, w, np.min))
    span = top - bottom
    place = np.divide(close - bottom, span, out=np.full(len(close), 0.5), where=span > 0)
    breakout = np.where(np.isnan(top), np.nan, np.clip(place, 0.0, 1.0))

    return np.asarray(np.column_stack([trend, momentum, vol_part, breakout]).mean(axis=1), dtype=np.float64)


def _ewm(values: _Floats, alpha: float, min_periods: int) -> _Floats:
    """Exponential moving average started at the first value; NaN for the first bars."""
    mean = np.array(pd.Series(values).ewm(alpha=alpha, adjust=False).mean(), dtype=np.float64)
    mean[:min_periods - 1] = np.nan
    return mean


def _rolling(values: _Floats, window: int, reduce: Callable[..., Any]) -> _Floats:
    """``reduce`` over each bar and the ``window`` - 1 bars before it; NaN before that."""
    out = np.full(len(values), np.nan)
    if len(values) >= window:
        out[window - 1:] = reduce(np.lib.stride_tricks.sliding_window_view(values, window), axis=1)
    return out


def _shift(values: _Floats) -> _Floats:
    """The previous bar's value (NaN for the first bar)."""
    return np.concatenate(([np.nan], values[:-1]))


def _rsi(close: _Floats, period: int) -> _Floats:
    """Wilder's relative strength index; 50 for a flat stretch."""
    change = np.diff(close)  # bar i's change sits at i - 1
    gain = np.concatenate(([np.nan], _ewm(np.maximum(change, 0.0), 1.0 / period, period)))
    loss = np.concatenate(([np.nan], _ewm(np.maximum(-change, 0.0), 1.0 / period, period)))
    total = gain + loss
    rsi: _Floats = np.divide(100.0 * gain, total, out=np.where(np.isnan(total), np.nan, 50.0), where=total > 0)
    return rsi


def _atr(frame: pd.DataFrame, period: int) -> _Floats:
    """Wilder's average true range."""
    high, low, close = (frame[k].to_numpy(float) for k in ("high", "low", "close"))
    prev_close = _shift(close)
    prev_close[0] = close[0]
    true_range = np.maximum.reduce([high - low, np.abs(high - prev_close), np.abs(low - prev_close)])
    return _ewm(true_range, 1.0 / period, period)


def _regime_state(symbol: str, frame: pd.DataFrame, ma: int) -> _Regime:
    """(open times in ms, close above its ``ma``-bar average) of the regime frame."""
    close = frame["close"].astype(float)
    above = (close > close.rolling(ma).mean()).to_numpy()
    times = _open_times_ms(symbol, frame["open_time"])
    order = np.argsort(times, kind="stable")
    return times[order], above[order]


def _align(regime: _Regime, times: npt.NDArray[np.int64]) -> npt.NDArray[np.bool_]:
    """Regime state for each open time: that of the latest regime bar opened at or before it."""
    regime_times, above = regime
    at = np.searchsorted(regime_times, times, side="right") - 1
    return np.where(at >= 0, above[np.maximum(at, 0)], False)


# -- simulation ------------------------------------------------------------

def _simulate(symbol: str, frame: pd.DataFrame, score: _Floats, atr: _Floats,
              allowed: npt.NDArray[np.bool_], warmup: int, threshold: float, risk: RiskConfig,
              times: npt.NDArray[np.int64]) -> list[Trade]:
    """The trades of one symbol, one position at a time."""
    prices = [frame[k].to_numpy(float) for k in ("open", "high", "low", "close")]
    n = len(frame)
    signal = (score >= threshold) & allowed  # NaN scores compare False
    signal[:warmup] = False
    signal[n - 1:] = False  # no bar left to fill an entry
    decisions = np.flatnonzero(signal)
    stake = risk.initial_capital * risk.position_size_pct / 100
    fee = risk.fee_pct / 100
    trades = []
    at = 0
    while at < len(decisions):
        i = decisions[at]
        entry_index, entry = i + 1, prices[0][i + 1]
        stop = entry - risk.stop_loss_atr_mult * atr[i]
        target = entry + risk.take_profit_atr_mult * atr[i]
        exit_index, exit_price, reason = _exit(prices[0], prices[1], prices[2], prices[3],
                                               entry_index, stop, target)
        quantity = stake / entry
        pnl = quantity * (exit_price - entry) - fee * quantity * (entry + exit_price)
        trades.append(Trade(symbol, int(entry_index), float(entry), int(exit_index),
                            float(exit_price), reason, float(quantity), float(pnl),
                            _timestamp(times[entry_index]), _timestamp(times[exit_index])))
        # The next decision may be taken on the close of the exit bar.
        at = int(np.searchsorted(decisions, exit_index, side="left"))
    return trades


def _timestamp(ms: int) -> pd.Timestamp:
    return pd.Timestamp(int(ms), unit="ms", tz="UTC")


def _exit(open_: _Floats, high: _Floats, low: _Floats, close: _Floats, start: int, stop: float,
          target: float) -> tuple[int, float, str]:
    """(bar, price, reason) of the exit of a position opened at the open of ``start``."""
    hit_stop = low[start:] <= stop
    hit_target = high[start:] >= target
    hits = np.flatnonzero(hit_stop | hit_target)
    if len(hits) == 0:
        return len(close) - 1, close[-1], "end"
    k = start + hits[0]
    if hit_stop[hits[0]]:  # a bar that touches both levels is taken as stopped
        return k, min(open_[k], stop), "stop"
    return k, max(open_[k], target), "target"


def _bar_pnl(close: _Floats, trades: list[Trade], fee: float) -> _Floats:
    """Profit of each bar, marked to market at the close, fees on the fill bars."""
    pnl = np.zeros(len(close))
    for t in trades:
        e, x, q = t.entry_index, t.exit_index, t.quantity
        if x == e:
            pnl[e] += q * (t.exit_price - t.entry_price)
        else:
            pnl[e] += q * (close[e] - t.entry_price)
            pnl[e + 1:x] += q * np.diff(close[e:x])
            pnl[x] += q * (t.exit_price - close[x - 1])
        pnl[e] -= fee * q * t.entry_price
        pnl[x] -= fee * q * t.exit_price
    return pnl


def _equity(pnl_by_symbol: list[pd.Series], capital: float) -> pd.Series:
    """Equity after each bar over the union of the symbols' open times."""
    if not pnl_by_symbol:
        return pd.Series([], dtype=float, index=pd.DatetimeIndex([], tz="UTC"))
    pnl = pd.concat(pnl_by_symbol, axis=1).fillna(0.0).sum(axis=1).sort_index()
    equity = capital + pnl.cumsum()
    equity.index = pd.to_datetime(equity.index, unit="ms", utc=True)
    return equity


# -- metrics -------------------------------------------------------------

def _metrics(trades: list[Trade], equity: pd.Series, capital: float, timeframe: str) -> dict[str, Any]:
    pnls = np.array([t.pnl for t in trades])
    gross_profit = float(pnls[pnls > 0].sum())
    gross_loss = float(-pnls[pnls < 0].sum())
    if gross_loss > 0:
        profit_factor = gross_profit / gross_loss
    else:
        profit_factor = float("inf") if gross_profit > 0 else 0.0
    return {
        "num_trades": len(trades),
        "total_return_pct": float(pnls.sum() / capital * 100),
        "sharpe": _sharpe(equity, capital, timeframe),
        "max_drawdown_pct": _max_drawdown_pct(equity, capital),
        "profit_factor": profit_factor,
        "win_rate": float((pnls > 0).sum() / len(pnls) * 100) if len(pnls) else 0.0,
    }


def _sharpe(equity: pd.Series, capital: float, timeframe: str) -> float | None:
    """Annualised Sharpe ratio of the bar returns; None when it is undefined
    (fewer than two bars, no spread, or an equity that reached zero)."""
    values = np.concatenate(([capital], equity.to_numpy(float)))
    # Stakes are a share of the initial capital, so losses can take the
    # equity to zero and below; a return over such an equity means nothing.
    if not (values > 0).all():
        return None
    returns = np.diff(values) / values[:-1]
    if len(returns) < 2:
        return None
    spread = returns.std(ddof=1)
    if not spread > 0:
        return None
    bars_per_year = 365 * 86_400 / TIMEFRAMES[timeframe]
    return float(returns.mean() / spread * np.sqrt(bars_per_year))


def _max_drawdown_pct(equity: pd.Series, capital: float) -> float:
    values = np.concatenate(([capital], equity.to_numpy(float)))
    peak = np.maximum.accumulate(values)
    return float(((peak - values) / peak).max() * 100)
