"""A small long-only backtest engine over candle frames.

Each bar gets a score in [0, 1], the mean of four parts: trend (fast EMA
above slow EMA), momentum (RSI), volume (against its moving average) and
breakout (the close's place in the range of the previous bars).  When the
score of bar i reaches ``strategy.score_threshold``, the engine buys at the
open of bar i + 1, with a stop ``risk.stop_loss_atr_mult`` ATRs below and a
target ``risk.take_profit_atr_mult`` ATRs above that price (ATR of bar i).
The position closes at the first bar that touches either level (the stop
when a bar touches both, the bar's open when it gaps past a level), or at
the last close of the frame.  Each symbol holds at most one position; every
trade stakes ``risk.position_size_pct`` percent of the initial capital and
pays ``risk.fee_pct`` percent per side.

No look-ahead: a decision at bar i uses only bars up to i, and fills happen
at later prices.  The first ``_warmup(settings)`` bars of each frame only
feed the indicators; the first possible decision is on the bar at that
position.  With ``strategy.use_regime_filter`` on, no entry is taken while
the regime symbol's last close (by open time) is not above its
``strategy.regime_ma``-bar average.

Frames need the columns open_time, open, high, low, close and volume;
open_time holds datetimes or numbers since 1970-01-01 UTC (seconds,
milliseconds or microseconds, told apart by their size as in candle files).
The prices of a traded frame must be positive numbers, no low above its high.

What does not depend on the searched parameters (open times, columns, each
indicator per its own periods, the regime state) is read once into a
:class:`PreparedMarket`; the trades and per-bar profits of each symbol come
from the native kernel ``vantrex._engine`` over its arrays.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from vantrex import _engine
from vantrex.config import TIMEFRAMES, Settings, StrategyConfig
from vantrex.exchange import CandleSource, open_times_ms

_Floats = npt.NDArray[np.float64]
_Regime = tuple[npt.NDArray[np.int64], npt.NDArray[np.bool_]]

__all__ = ["BacktestResult", "FETCH_LIMIT", "PreparedMarket", "Trade", "backtest_prepared", "run_backtest"]

#: Bars asked of the exchange for a symbol that ``klines_data`` lacks.
FETCH_LIMIT = 1000

logger = logging.getLogger(__name__)

_REQUIRED = ("open_time", "open", "high", "low", "close", "volume")
_PRICES = ("open", "high", "low", "close")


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
    # A market of its own for every call: nothing read from the frames can be stale.
    return backtest_prepared(PreparedMarket(klines_data), exchange, symbols, settings, quiet)


class PreparedMarket:
    """The frames of ``klines_data`` as the backtests read them, read once.

    Per symbol it keeps the open times in milliseconds, copies of the price
    and volume columns, and every indicator computed so far, keyed by the
    settings that indicator reads; the regime state is kept per regime symbol
    and average.  So backtests of many settings over the same frames (an
    optimizer's grid) parse and compute each of these a single time.  The
    frames must not change while the market is in use.  A frame that
    ``klines_data`` lacks is fetched anew by each backtest and kept by none.
    """

    def __init__(self, klines_data: Mapping[str, pd.DataFrame] | None = None) -> None:
        if klines_data is None:
            klines_data = {}
        elif not isinstance(klines_data, Mapping):
            raise TypeError("run_backtest() argument 'klines_data' must be a mapping of symbol to "
                            f"candle frame, not {type(klines_data).__name__}")
        self.klines_data = klines_data
        self._candles: dict[str, _Candles] = {}
        self._regimes: dict[tuple[str, int], _Regime] = {}
        self._allowed: dict[tuple[str, str, int], npt.NDArray[np.bool_]] = {}

    def candles(self, exchange: CandleSource, symbol: str, settings: Settings) -> _Candles | None:
        """The symbol's candles: held, read from ``klines_data``, or fetched (None: none to be had)."""
        held = self._candles.get(symbol)
        if held is not None:
            return held
        frame = self.klines_data.get(symbol)
        if frame is None:
            frame = exchange.get_klines(symbol, settings.timeframe, FETCH_LIMIT)
            return None if frame is None else _Candles(symbol, frame, held=False)
        candles = self._candles[symbol] = _Candles(symbol, frame, held=True)
        return candles

    def regime(self, candles: _Candles, ma: int) -> _Regime:
        key = (candles.symbol, ma)
        state = self._regimes.get(key) if candles.held else None
        if state is None:
            state = _regime_state(candles, ma)
            if candles.held:
                self._regimes[key] = state
        return state

    def allowed(self, candles: _Candles, regime_candles: _Candles, regime: _Regime,
                ma: int) -> npt.NDArray[np.bool_]:
        """Whether the regime allows an entry on each of the candles' bars."""
        held = candles.held and regime_candles.held
        key = (candles.symbol, regime_candles.symbol, ma)
        allowed = self._allowed.get(key) if held else None
        if allowed is None:
            allowed = _align(regime, candles.times)
            if held:
                self._allowed[key] = allowed
        return allowed


class _Candles:
    """One symbol's frame, read once: open times (ms), columns and indicators on demand."""

    def __init__(self, symbol: str, frame: pd.DataFrame, held: bool) -> None:
        _check_columns(symbol, frame)
        self.symbol = symbol
        self.held = held  # kept by the market, so its indicators are worth keeping too
        self.frame = frame
        self._times: npt.NDArray[np.int64] | None = None
        self._columns: dict[str, _Floats] = {}
        self._scores: dict[tuple[int, ...], _Floats] = {}
        self._atrs: dict[int, _Floats] = {}
        self._no_regime: npt.NDArray[np.bool_] | None = None
        self._prices_checked = False

    def __len__(self) -> int:
        return len(self.frame)

    @property
    def times(self) -> npt.NDArray[np.int64]:
        if self._times is None:
            self._times = _open_times_ms(self.symbol, self.frame["open_time"])
        return self._times

    def column(self, name: str) -> _Floats:
        values = self._columns.get(name)
        if values is None:
            # A copy: the frame's own memory is the caller's.
            values = self._columns[name] = np.array(self.frame[name].to_numpy(float), dtype=np.float64)
        return values

    def prices(self) -> tuple[_Floats, _Floats, _Floats, _Floats]:
        """(open, high, low, close), refused unless every price is a positive number and no
        low is above its high."""
        prices = tuple(self.column(k) for k in _PRICES)
        if not self._prices_checked:
            for name, values in zip(_PRICES, prices):
                bad = np.flatnonzero(~(np.isfinite(values) & (values > 0)))
                if len(bad):
                    i = int(bad[0])
                    raise ValueError(f"candles of {self.symbol}: {name}: row {i + 1}: {float(values[i])!r} "
                                     "is not a positive price")
            open_, high, low, close = prices
            bad = np.flatnonzero(low > high)
            if len(bad):
                i = int(bad[0])
                raise ValueError(f"candles of {self.symbol}: low: row {i + 1}: {float(low[i])!r} is above "
                                 f"the high {float(high[i])!r}")
            self._prices_checked = True
        return prices

    def score(self, strategy: StrategyConfig) -> _Floats:
        key = (strategy.ema_fast, strategy.ema_slow, strategy.rsi_period, strategy.volume_window,
               strategy.breakout_window)
        score = self._scores.get(key)
        if score is None:
            score = self._scores[key] = _score(self, strategy)
        return score

    def atr(self, period: int) -> _Floats:
        atr = self._atrs.get(period)
        if atr is None:
            atr = self._atrs[period] = _atr(self, period)
        return atr

    def no_regime(self) -> npt.NDArray[np.bool_]:
        if self._no_regime is None:
            self._no_regime = np.ones(len(self), dtype=bool)
        return self._no_regime


def backtest_prepared(market: PreparedMarket, exchange: CandleSource, symbols: list[str], settings: Settings,
                      quiet: bool = False, *, lazy: bool = False) -> BacktestResult:
    """:func:`run_backtest` over the frames of ``market`` (its ``klines_data``): the same result.

    With ``lazy``, the result's ``trades`` and ``equity`` are made when first
    read (a search that reads only the metrics of most results never pays for them).
    """
    symbols = _symbol_list(symbols)
    strategy, risk = settings.strategy, settings.risk
    warmup = _warmup(settings)
    regime = regime_candles = None
    if strategy.use_regime_filter:
        regime_candles = market.candles(exchange, strategy.regime_symbol, settings)
        if regime_candles is None:
            raise ValueError(f"the regime filter is on but there are no candles for {strategy.regime_symbol}")
        regime = market.regime(regime_candles, strategy.regime_ma)

    stake = risk.initial_capital * risk.position_size_pct / 100
    fee = risk.fee_pct / 100
    legs: list[_Leg] = []
    bar_pnls: list[_Floats] = []
    skipped: list[str] = []
    for symbol in symbols:
        candles = market.candles(exchange, symbol, settings)
        if candles is None:
            skipped.append(symbol)
            continue
        times = candles.times
        allowed = candles.no_regime()
        if regime is not None:
            allowed = market.allowed(candles, regime_candles, regime, strategy.regime_ma)
            if len(times) and (not len(regime[0]) or times.max() < regime[0][0]):
                logger.warning("regime filter: the candles of %s end before those of %s begin, "
                               "so it takes no entry", symbol, strategy.regime_symbol)
        open_, high, low, close = candles.prices()
        found = _engine.trades(open_, high, low, close, candles.score(strategy),
                               candles.atr(strategy.atr_period), allowed, warmup, strategy.score_threshold,
                               risk.stop_loss_atr_mult, risk.take_profit_atr_mult)
        leg = _Leg(candles, *(np.frombuffer(b, dtype) for b, dtype in zip(found, _TRADE_DTYPES)))
        leg.quantity, leg.pnl, bar = (np.frombuffer(b, np.float64) for b in _engine.profits(
            close, leg.entries, leg.exits, leg.entry_prices, leg.exit_prices, stake, fee))
        legs.append(leg)
        bar_pnls.append(bar[warmup:])

    times, values = _equity_values([leg.candles.times[warmup:] for leg in legs], bar_pnls, risk.initial_capital)
    pnls = np.concatenate([leg.pnl for leg in legs]) if legs else np.array([])
    metrics = _metrics(pnls, values, risk.initial_capital, settings.timeframe)
    if not quiet:
        traded = len(symbols) - len(skipped)
        print(f"backtest: {_count(traded, 'symbol')}, {_count(metrics['num_trades'], 'trade')}, "
              f"return {metrics['total_return_pct']:.2f} %, max drawdown {metrics['max_drawdown_pct']:.2f} %"
              + (f" (no candles: {', '.join(skipped)})" if skipped else ""))
    if lazy:
        return _LazyResult.of(metrics, legs, times, values, skipped)
    return BacktestResult(metrics=metrics, trades=_trades([_trade_arrays(leg) for leg in legs]),
                          equity=_equity(times, values, bool(legs)), skipped=skipped)


_REASONS = ("stop", "target", "end")  # by the kernel's reason codes
_TRADE_DTYPES = (np.int64, np.int64, np.float64, np.float64, np.uint8)


class _Leg:
    """The trades of one symbol in one backtest, as the kernel gives them (one value per trade)."""

    __slots__ = ("candles", "entries", "exits", "entry_prices", "exit_prices", "reasons", "quantity", "pnl")

    def __init__(self, candles: _Candles, entries: npt.NDArray[np.int64], exits: npt.NDArray[np.int64],
                 entry_prices: _Floats, exit_prices: _Floats, reasons: npt.NDArray[np.uint8]) -> None:
        self.candles = candles
        self.entries, self.exits = entries, exits
        self.entry_prices, self.exit_prices, self.reasons = entry_prices, exit_prices, reasons
        self.quantity: _Floats
        self.pnl: _Floats


#: One symbol's trades as arrays (symbol, entry and exit rows, their open times in ms, entry and
#: exit prices, reason codes, quantities, profits): all a result needs to make its trades later,
#: without the candles.
_TradeArrays = tuple[str, npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64],
                     npt.NDArray[np.int64], _Floats, _Floats, npt.NDArray[np.uint8], _Floats, _Floats]


def _trade_arrays(leg: _Leg) -> _TradeArrays:
    times = leg.candles.times
    return (leg.candles.symbol, leg.entries, leg.exits, times[leg.entries], times[leg.exits],
            leg.entry_prices, leg.exit_prices, leg.reasons, leg.quantity, leg.pnl)


def _trades(legs: list[_TradeArrays]) -> list[Trade]:
    trades = []
    for symbol, *columns in legs:
        for e, x, entry_ms, exit_ms, entry, exit_price, reason, q, pnl in zip(*(c.tolist() for c in columns)):
            trades.append(Trade(symbol, e, entry, x, exit_price, _REASONS[reason], q, pnl,
                                _timestamp(entry_ms), _timestamp(exit_ms)))
    return trades


def _equity_values(times: list[npt.NDArray[np.int64]], pnls: list[_Floats],
                   capital: float) -> tuple[npt.NDArray[np.int64], _Floats]:
    """(open times in ms, equity after each bar) over the union of the symbols' bars.

    The bars' profits are added up as pandas adds the columns of their outer
    join: the usual case, where every symbol has the same bars in order, is
    that sum column by column; any other goes through pandas itself.
    """
    if not pnls:
        return np.array([], dtype=np.int64), np.array([], dtype=np.float64)
    first = times[0]
    if all(t is first or np.array_equal(t, first) for t in times[1:]) and (first[1:] > first[:-1]).all():
        total = pnls[0].copy()
        for pnl in pnls[1:]:
            total += pnl
        if not np.isnan(total).any():  # the join would have read a NaN as 0
            return first, capital + np.cumsum(total)
    joined = pd.concat([pd.Series(p, index=t) for t, p in zip(times, pnls)], axis=1)
    summed = joined.fillna(0.0).sum(axis=1).sort_index()
    return summed.index.to_numpy(np.int64), (capital + summed.cumsum()).to_numpy(np.float64)


def _equity(times: npt.NDArray[np.int64], values: _Floats, traded: bool) -> pd.Series:
    """The equity Series of :class:`BacktestResult`: values indexed by the bars' open times (UTC)."""
    if not traded:
        return pd.Series([], dtype=float, index=pd.DatetimeIndex([], tz="UTC"))
    return pd.Series(values, index=pd.to_datetime(pd.Index(times), unit="ms", utc=True))


class _LazyResult(BacktestResult):
    """A :class:`BacktestResult` whose ``trades`` and ``equity`` are made when first read.

    It compares, prints and pickles as the plain result it stands for;
    :meth:`packed` is the same result in a few arrays, for sending to another process.
    """

    @classmethod
    def of(cls, metrics: dict[str, Any], legs: list[_Leg], times: npt.NDArray[np.int64], values: _Floats,
           skipped: list[str]) -> _LazyResult:
        return cls._made(metrics, [_trade_arrays(leg) for leg in legs], times, values, skipped)

    @classmethod
    def _made(cls, metrics: dict[str, Any], legs: list[_TradeArrays], times: npt.NDArray[np.int64],
              values: _Floats, skipped: list[str]) -> _LazyResult:
        self = cls.__new__(cls)
        self.metrics, self.skipped = metrics, skipped
        self._legs, self._times, self._values = legs, times, values
        return self

    def packed(self, like: _PackedResult | None = None) -> _PackedResult:
        """This result as a :class:`_PackedResult`; its bar times are those of ``like``
        (an earlier packed result) when they are equal, so a list of them pickles them once."""
        legs = self._legs
        times = self._times.tobytes()
        if like is not None and like.state[4] == times:
            times = like.state[4]
        return _PackedResult(self.metrics, self.skipped, [leg[0] for leg in legs], [len(leg[1]) for leg in legs],
                             times, self._values.tobytes(),
                             b"".join(a.tobytes() for leg in legs for a in leg[1:5]),
                             b"".join(a.tobytes() for leg in legs for a in (leg[5], leg[6], leg[8], leg[9])),
                             b"".join(leg[7].tobytes() for leg in legs))

    @property  # type: ignore[override]
    def trades(self) -> list[Trade]:
        if "_trades" not in self.__dict__:
            self._trades = _trades(self._legs)
        return self._trades

    @trades.setter
    def trades(self, value: list[Trade]) -> None:
        self._trades = value

    @property  # type: ignore[override]
    def equity(self) -> pd.Series | None:
        if "_equity" not in self.__dict__:
            self._equity = _equity(self._times, self._values, bool(self._legs))
        return self._equity

    @equity.setter
    def equity(self, value: pd.Series | None) -> None:
        self._equity = value

    def _plain(self) -> BacktestResult:
        return BacktestResult(metrics=self.metrics, trades=self.trades, equity=self.equity, skipped=self.skipped)

    def __eq__(self, other: object) -> bool:
        return self._plain() == (other._plain() if isinstance(other, _LazyResult) else other)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return repr(self._plain())

    def __reduce__(self) -> tuple[Any, ...]:
        return BacktestResult, (self.metrics, self.trades, self.equity, self.skipped)


class _PackedResult:
    """A lazy result as its metrics and a few byte strings (the equity's times and
    values; the trades' integer, float and reason columns of every symbol end to
    end): quick to pickle, where the result itself, its trades and equity made,
    is tens of KB and milliseconds, and one array per column tens of microseconds.
    :meth:`unpack` gives back a result equal to the one packed."""

    __slots__ = ("state",)

    def __init__(self, *state: Any) -> None:
        self.state = state

    def __reduce__(self) -> tuple[Any, ...]:
        return _PackedResult, self.state

    def unpack(self) -> BacktestResult:
        metrics, skipped, symbols, counts, times, values, ints, floats, reasons = self.state
        int_columns, float_columns = np.frombuffer(ints, np.int64), np.frombuffer(floats, np.float64)
        reason_codes = np.frombuffer(reasons, np.uint8)
        legs: list[_TradeArrays] = []
        at = done = 0
        for symbol, n in zip(symbols, counts):
            e, x, entry_ms, exit_ms = (int_columns[at + k * n:at + (k + 1) * n] for k in range(4))
            entry, exit_price, q, pnl = (float_columns[at + k * n:at + (k + 1) * n] for k in range(4))
            legs.append((symbol, e, x, entry_ms, exit_ms, entry, exit_price, reason_codes[done:done + n], q, pnl))
            at, done = at + 4 * n, done + n
        # The equity's values are the result's own to hand out: a writable copy.
        return _LazyResult._made(metrics, legs, np.frombuffer(times, np.int64),
                                 np.frombuffer(values, np.float64).copy(), skipped)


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

def _score(candles: _Candles, strategy: StrategyConfig) -> _Floats:
    """Entry score per bar in [0, 1]; NaN while an indicator is still warming up."""
    close, high, low, volume = (candles.column(k) for k in ("close", "high", "low", "volume"))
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


def _atr(candles: _Candles, period: int) -> _Floats:
    """Wilder's average true range."""
    high, low, close = (candles.column(k) for k in ("high", "low", "close"))
    prev_close = _shift(close)
    prev_close[0] = close[0]
    true_range = np.maximum.reduce([high - low, np.abs(high - prev_close), np.abs(low - prev_close)])
    return _ewm(true_range, 1.0 / period, period)


def _regime_state(candles: _Candles, ma: int) -> _Regime:
    """(open times in ms, close above its ``ma``-bar average) of the regime frame."""
    close = candles.frame["close"].astype(float)
    above = (close > close.rolling(ma).mean()).to_numpy()
    times = candles.times
    order = np.argsort(times, kind="stable")
    return times[order], above[order]


def _align(regime: _Regime, times: npt.NDArray[np.int64]) -> npt.NDArray[np.bool_]:
    """Regime state for each open time: that of the latest regime bar opened at or before it."""
    regime_times, above = regime
    at = np.searchsorted(regime_times, times, side="right") - 1
    return np.where(at >= 0, above[np.maximum(at, 0)], False)


def _timestamp(ms: int) -> pd.Timestamp:
    return pd.Timestamp(int(ms), unit="ms", tz="UTC")


# -- metrics -------------------------------------------------------------

def _metrics(pnls: _Floats, equity: _Floats, capital: float, timeframe: str) -> dict[str, Any]:
    gross_profit = float(pnls[pnls > 0].sum())
    gross_loss = float(-pnls[pnls < 0].sum())
    if gross_loss > 0:
        profit_factor = gross_profit / gross_loss
    else:
        profit_factor = float("inf") if gross_profit > 0 else 0.0
    return {
        "num_trades": len(pnls),
        "total_return_pct": float(pnls.sum() / capital * 100),
        "sharpe": _sharpe(equity, capital, timeframe),
        "max_drawdown_pct": _max_drawdown_pct(equity, capital),
        "profit_factor": profit_factor,
        "win_rate": float((pnls > 0).sum() / len(pnls) * 100) if len(pnls) else 0.0,
    }


def _sharpe(equity: pd.Series | _Floats, capital: float, timeframe: str) -> float | None:
    """Annualised Sharpe ratio of the bar returns; None when it is undefined
    (fewer than two bars, no spread, or an equity that reached zero)."""
    values = np.concatenate(([capital], np.asarray(equity, dtype=float)))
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


def _max_drawdown_pct(equity: _Floats, capital: float) -> float:
    values = np.concatenate(([capital], equity))
    peak = np.maximum.accumulate(values)
    return float(((peak - values) / peak).max() * 100)
