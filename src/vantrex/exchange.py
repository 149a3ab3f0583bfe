"""Public market data of the exchange: candles, 24-hour statistics, symbols.

:class:`Exchange` serves the same three questions from one of three sources:

- ``"sample"``: the bundled, generated sample market (the default; offline);
- ``"files"``: candle files in a folder, one per symbol and timeframe, named
  like ``BTCUSDT_1h.csv`` (or ``.parquet`` when pyarrow is installed), with
  one row per bar, oldest first, and the columns of ``CANDLE_COLUMNS``:
  ``open_time`` the bar's open in UTC, as seconds, milliseconds or
  microseconds since 1970-01-01 (told apart by their size; every row in one
  unit) or as ISO 8601 dates (UTC unless they carry an offset), increasing
  from row to row; ``open``, ``high``, ``low``, ``close`` prices in the quote
  currency; ``volume`` and ``taker_buy_volume`` (bought by takers) in the
  base asset; ``quote_volume`` in the quote currency; ``trades`` a count;
- ``"rest"``: the exchange's public REST endpoints, main or test network.

Every fetch goes through the shared market data cache
(``vantrex.tickstash.get_or_call``) under a key that names the source (the
network, or the folder) and every argument, so bots that ask the same
question within the time-to-live share one request.  Cached frames and lists
are never handed out themselves: every caller gets its own copy.

Failures raise :class:`ExchangeError`, whose message says what was asked
(the URL or the file) and what went wrong.
"""

from __future__ import annotations

import http.client
import json
import logging
import os
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Hashable, Mapping
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np
import numpy.typing as npt
import pandas as pd

from vantrex import _sample_market, tickstash
from vantrex.config import MAIN_URL, TEST_URL, TIMEFRAMES

if TYPE_CHECKING:
    from vantrex.config import Settings

__all__ = ["CANDLE_COLUMNS", "CandleSource", "Exchange", "ExchangeError", "MAIN_URL", "MarketData",
           "TEST_URL", "TimeLike", "open_times_ms", "time_ms"]

#: Columns of every candle frame, in this order.
CANDLE_COLUMNS = ("open_time", "open", "high", "low", "close", "volume",
                  "quote_volume", "taker_buy_volume", "trades")

#: Seconds a fetched answer is shared, by kind of fetch.
DEFAULT_TTL: dict[str, float] = {"klines": 30.0, "24h": 60.0, "symbols": 600.0}

#: Candles the exchange gives in one request at most.
REST_PAGE = 1000

_INVALID_SYMBOL = -1121  # the exchange's error code for an unknown symbol

logger = logging.getLogger(__name__)


#: A point in time as :meth:`Exchange.get_klines` takes it (UTC).
TimeLike = pd.Timestamp | str | int | float


def time_ms(value: TimeLike) -> int:
    """``value`` as milliseconds since 1970-01-01 UTC: a Timestamp or datetime
    (naive ones are UTC), an ISO 8601 text, or a number of milliseconds."""
    if isinstance(value, bool):
        raise TypeError("a time must be a date, a text or milliseconds, not true/false")
    if isinstance(value, (int, float, np.integer, np.floating)):
        if not np.isfinite(value):
            raise ValueError(f"not a time: {value!r}")
        return int(value)
    try:
        stamp = pd.Timestamp(value)
    except (TypeError, ValueError) as e:
        raise ValueError(f"not a date: {_cut(repr(value))} ({_cut(str(e))})") from None
    if stamp is pd.NaT:
        raise ValueError(f"not a date: {_cut(repr(value))}")
    stamp = stamp.tz_localize("UTC") if stamp.tzinfo is None else stamp.tz_convert("UTC")
    return int((stamp - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(milliseconds=1))


def _between(frame: pd.DataFrame, limit: int, start: int | None, end: int | None) -> pd.DataFrame:
    """The last ``limit`` rows of ``frame`` that open in [start, end)."""
    ms = ((frame["open_time"] - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(milliseconds=1)).to_numpy(np.int64)
    keep = np.ones(len(ms), dtype=bool)
    if start is not None:
        keep &= ms >= start
    if end is not None:
        keep &= ms < end
    return frame.iloc[np.flatnonzero(keep)[-limit:]].reset_index(drop=True)


class CandleSource(Protocol):
    """What the backtest asks of an exchange: candles (``Exchange`` is one)."""

    def get_klines(self, symbol: str, timeframe: str, limit: int) -> pd.DataFrame | None: ...


class MarketData(CandleSource, Protocol):
    """What the scanners ask of an exchange: candles, symbols and 24-hour statistics."""

    def get_usdt_symbols(self) -> list[str]: ...

    def get_24h_stats(self) -> pd.DataFrame | None: ...


class ExchangeError(Exception):
    """Market data that could not be fetched or read.

    ``source`` is the URL or file involved.
    """

    def __init__(self, source: str, problem: str) -> None:
        self.source = source
        self.problem = problem
        super().__init__(f"{source}: {problem}")


class Exchange:
    """Market data from one source; see the module documentation.

    ``source`` is "sample", "files" or "rest".  ``data_dir`` is the folder of
    candle files (for "files").  For "rest", ``testnet`` picks the network
    and ``base_url`` overrides its address; ``timeout`` bounds each request
    in seconds.  ``seed`` selects the sample market.  ``ttl`` overrides
    entries of ``DEFAULT_TTL``.
    """

    def __init__(self, source: str = "sample", *, testnet: bool = False,
                 data_dir: str | os.PathLike[str] | None = None, base_url: str | None = None,
                 timeout: float = 10.0, seed: int = 7, ttl: Mapping[str, float] | None = None) -> None:
        self._source: _SampleSource | _FileSource | _RestSource
        if source == "sample":
            self._source = _SampleSource(seed)
        elif source == "files":
            if data_dir is None:
                raise ValueError("the 'files' source needs data_dir")
            self._source = _FileSource(data_dir)
        elif source == "rest":
            url = base_url or (TEST_URL if testnet else MAIN_URL)
            self._source = _RestSource(url, "test" if testnet else "main", timeout)
        else:
            raise ValueError(f"unknown market data source {source!r} (use 'sample', 'files' or 'rest')")
        self.source = source
        self.testnet = bool(testnet)
        self.ttl = {**DEFAULT_TTL, **(ttl or {})}

    @classmethod
    def from_settings(cls, settings: Settings) -> Exchange:
        """An exchange for ``settings.exchange`` and ``settings.testnet``."""
        cfg = settings.exchange
        return cls(cfg.source, testnet=settings.testnet, data_dir=cfg.data_dir,
                   base_url=cfg.test_url if settings.testnet else cfg.main_url,
                   timeout=cfg.timeout, seed=cfg.sample_seed)

    @property
    def cache_id(self) -> tuple[Hashable, ...]:
        """A hashable identity of the data source: the network or the folder."""
        return self._source.cache_id

    def __repr__(self) -> str:
        return f"Exchange({self.cache_id!r})"

    def get_klines(self, symbol: str, timeframe: str, limit: int, *,
                   start: TimeLike | None = None, end: TimeLike | None = None) -> pd.DataFrame | None:
        """The last ``limit`` candles of ``symbol``, oldest first.

        A new DataFrame with the columns ``CANDLE_COLUMNS`` and one row per
        bar (``open_time`` in UTC), or None when the symbol is unknown.  A
        source with fewer bars gives what it has and logs a WARNING naming
        the symbol, the number given and the number asked; the REST source
        pages through the exchange's limit of ``REST_PAGE`` bars a request.

        ``start`` and ``end`` (UTC: a Timestamp, a datetime, an ISO 8601
        text or milliseconds since 1970) keep only the bars that open at or
        after ``start`` and before ``end``; ``limit`` still caps them (the
        last ``limit`` of the window), and a window holding fewer bars than
        ``limit`` is no reason for a warning.
        """
        if not isinstance(symbol, str):
            raise TypeError(f"get_klines() argument 'symbol' must be a str, not {type(symbol).__name__}")
        limit = int(limit)
        if limit <= 0:
            raise ValueError(f"limit must be positive, got {limit}")
        window = (None if start is None else time_ms(start), None if end is None else time_ms(end))
        key: tuple[Hashable, ...] = ("klines", self.cache_id, symbol, timeframe, limit)
        if window != (None, None):
            key += window
        frame = tickstash.get_or_call(key, self.ttl["klines"],
                                      lambda: self._klines(symbol, timeframe, limit, *window))
        return None if frame is None else frame.copy()

    def no_candles(self, symbol: str, timeframe: str) -> str:
        """Why :meth:`get_klines` gives no candles for ``symbol``: where they were
        looked for, for a message to the user."""
        return self._source.no_candles(symbol, timeframe)

    def _klines(self, symbol: str, timeframe: str, limit: int, start: int | None,
                end: int | None) -> pd.DataFrame | None:
        if start is None and end is None:
            frame = self._source.klines(symbol, timeframe, limit)
        else:
            frame = self._source.window(symbol, timeframe, limit, start, end)
        if frame is not None and len(frame) < limit and start is None and end is None:
            logger.warning("%s has %d %s candles of %s, fewer than the %d asked; giving %d",
                           self._source.name, len(frame), timeframe, symbol, limit, len(frame))
        return frame

    def get_usdt_symbols(self) -> list[str]:
        """A new list of the names of the tradable USDT pairs."""
        key = ("symbols", self.cache_id)
        return list(tickstash.get_or_call(key, self.ttl["symbols"], self._source.usdt_symbols))

    def get_24h_stats(self) -> pd.DataFrame | None:
        """24-hour statistics indexed by symbol, or None when there are none.

        Columns: ``quote_volume``, ``volume``, ``price_change_pct``,
        ``last_price``, ``high_price``, ``low_price``, ``trades``.
        """
        key = ("24h", self.cache_id)
        stats = tickstash.get_or_call(key, self.ttl["24h"], self._source.stats_24h)
        return None if stats is None else stats.copy()


# -- frames ------------------------------------------------------------

STATS_COLUMNS = ("quote_volume", "volume", "price_change_pct", "last_price",
                 "high_price", "low_price", "trades")


def _candle_frame(columns: Mapping[str, Any]) -> pd.DataFrame:
    """A candle frame from a mapping of column name to values (open_time in ms)."""
    frame = pd.DataFrame({name: columns[name] for name in CANDLE_COLUMNS})
    frame["open_time"] = pd.to_datetime(frame["open_time"], unit="ms", utc=True)
    for name in CANDLE_COLUMNS[1:-1]:
        frame[name] = frame[name].astype("float64")
    frame["trades"] = frame["trades"].astype("int64")
    return frame


def _day_stats(frame: pd.DataFrame, bar_seconds: int) -> tuple[Any, ...]:
    """One row of 24-hour statistics from the last day of a candle frame."""
    day = frame.iloc[-max(1, 86_400 // bar_seconds):]
    first_open, last = day["open"].iloc[0], day["close"].iloc[-1]
    return (day["quote_volume"].sum(), day["volume"].sum(), (last / first_open - 1.0) * 100.0,
            last, day["high"].max(), day["low"].min(), int(day["trades"].sum()))


def _stats_frame(rows: Mapping[str, tuple[Any, ...]]) -> pd.DataFrame | None:
    """A statistics frame from symbol -> row of STATS_COLUMNS, or None for no rows."""
    if not rows:
        return None
    stats = pd.DataFrame.from_dict(rows, orient="index", columns=list(STATS_COLUMNS))
    stats.index.name = "symbol"
    return stats


def _bar_seconds(timeframe: str, source: str) -> int:
    try:
        return TIMEFRAMES[timeframe]
    except (KeyError, TypeError):
        raise ExchangeError(source, f"unknown timeframe {timeframe!r}") from None


# -- sources -----------------------------------------------------------

class _SampleSource:
    """The generated sample market; its 24-hour statistics come from hourly bars."""

    def __init__(self, seed: int) -> None:
        self.seed = int(seed)
        self.cache_id = ("sample", self.seed)
        self.name = "the sample market"

    def klines(self, symbol: str, timeframe: str, limit: int) -> pd.DataFrame | None:
        columns = _sample_market.candles(symbol, _bar_seconds(timeframe, "sample market"),
                                         limit, self.seed)
        return None if columns is None else _candle_frame(columns)

    def window(self, symbol: str, timeframe: str, limit: int, start: int | None,
               end: int | None) -> pd.DataFrame | None:
        seconds = _bar_seconds(timeframe, "sample market")
        bars = _sample_market.history(seconds)
        if start is not None:  # no more than reach back to the start
            bars = min(bars, max(0, -(-(_sample_market.END_TIME_MS - start) // (seconds * 1000))) + 1)
        frame = self.klines(symbol, timeframe, max(1, bars))
        return None if frame is None else _between(frame, limit, start, end)

    def usdt_symbols(self) -> list[str]:
        return [s for s in _sample_market.symbols() if s.endswith("USDT")]

    def no_candles(self, symbol: str, timeframe: str) -> str:
        return f"{self.name} has no {symbol} (it has {', '.join(_sample_market.symbols())})"

    def stats_24h(self) -> pd.DataFrame | None:
        return _stats_frame({s: _day_stats(self.klines(s, "1h", 24), 3600)
                             for s in _sample_market.symbols()})


class _FileSource:
    """Candle files ``<SYMBOL>_<timeframe>.csv`` / ``.parquet`` in one folder.

    A symbol with no file at all is unknown (None); a known symbol without a
    file for the timeframe asked is an error.  The 24-hour statistics come
    from each symbol's file of the shortest timeframe.
    """

    SUFFIXES = (".csv", ".parquet")

    def __init__(self, folder: str | os.PathLike[str]) -> None:
        self.folder = os.path.abspath(os.fspath(folder))
        self.cache_id = ("files", self.folder)
        self.name = f"the candle folder {self.folder}"

    def _catalogue(self) -> dict[str, dict[str, str]]:
        """symbol -> {timeframe: path} of the candle files in the folder."""
        try:
            names = sorted(os.listdir(self.folder))
        except OSError as e:
            raise ExchangeError(self.folder, f"cannot list the candle folder ({e.strerror})") from None
        found: dict[str, dict[str, str]] = {}
        for name in names:
            stem, suffix = os.path.splitext(name)
            symbol, sep, timeframe = stem.rpartition("_")
            if suffix in self.SUFFIXES and sep and timeframe in TIMEFRAMES:
                found.setdefault(symbol, {}).setdefault(timeframe, os.path.join(self.folder, name))
        return found

    def klines(self, symbol: str, timeframe: str, limit: int) -> pd.DataFrame | None:
        files = self._catalogue().get(symbol)
        if files is None:
            return None
        path = files.get(timeframe)
        if path is None:
            expected = os.path.join(self.folder, f"{symbol}_{timeframe}.csv")
            have = ", ".join(sorted(files, key=TIMEFRAMES.__getitem__))
            raise ExchangeError(expected, f"no candle file for {symbol} {timeframe} (files exist for {have})")
        return self._read(path).iloc[-limit:].reset_index(drop=True)

    def window(self, symbol: str, timeframe: str, limit: int, start: int | None,
               end: int | None) -> pd.DataFrame | None:
        whole = self.klines(symbol, timeframe, 1 << 62)
        return None if whole is None else _between(whole, limit, start, end)

    def usdt_symbols(self) -> list[str]:
        return [s for s in self._catalogue() if s.endswith("USDT")]

    def no_candles(self, symbol: str, timeframe: str) -> str:
        expected = os.path.join(self.folder, f"{symbol}_{timeframe}.csv")
        text = f"no candle file {expected} (or .parquet)"
        # A name that differs only in case is easily taken for the right one.
        alike = [name for name in self._catalogue() if name.upper() == symbol.upper() and name != symbol]
        if alike:
            text += f"; there are files for {', '.join(alike)}, and file names are case-sensitive"
        return text

    def stats_24h(self) -> pd.DataFrame | None:
        rows = {}
        for symbol, files in self._catalogue().items():
            timeframe = min(files, key=TIMEFRAMES.__getitem__)
            if TIMEFRAMES[timeframe] <= 86_400:
                frame = self._read(files[timeframe])
                if not frame.empty:
                    rows[symbol] = _day_stats(frame, TIMEFRAMES[timeframe])
        return _stats_frame(rows)

    def _read(self, path: str) -> pd.DataFrame:
        try:
            if path.endswith(".parquet"):
                raw = pd.read_parquet(path)
            else:
                raw = pd.read_csv(path)
        except ImportError:
            raise ExchangeError(path, "reading Parquet needs pyarrow (the 'parquet' extra)") from None
        except (OSError, ValueError) as e:
            raise ExchangeError(path, f"cannot read the candle file ({_cut(str(e))})") from None
        missing = [c for c in CANDLE_COLUMNS if c not in raw.columns]
        if missing:
            raise ExchangeError(path, "missing columns: " + ", ".join(missing))
        # Rows are counted from 1 below the header, which is line 1 of a CSV file.
        row = "row {0} (line {1})" if path.endswith(".csv") else "row {0}"
        try:
            open_ms = open_times_ms(raw["open_time"], row)
        except ValueError as e:
            raise ExchangeError(path, f"column open_time: {e}") from None
        try:
            columns = {c: pd.to_numeric(raw[c], errors="raise") for c in CANDLE_COLUMNS[1:]}
            columns["open_time"] = open_ms
            frame = _candle_frame(columns)
        except (ValueError, TypeError) as e:
            raise ExchangeError(path, f"bad candle values ({_cut(str(e))})") from None
        problem = _bad_prices(frame, row)
        if problem:
            raise ExchangeError(path, problem)
        return frame


def _bad_prices(frame: pd.DataFrame, row: str) -> str | None:
    """What is wrong with the first bad price of a candle frame, or None.

    Prices must be finite and above 0, and no low above its high: a NaN or
    negative price would otherwise flow into every figure of a backtest.
    """
    for column in ("open", "high", "low", "close"):
        values = frame[column].to_numpy(dtype=float)
        bad = np.flatnonzero(~(np.isfinite(values) & (values > 0)))
        if len(bad):
            i = int(bad[0])
            return f"column {column}: {_row(row, i)}: {float(values[i])!r} is not a price above 0"
    low, high = frame["low"].to_numpy(dtype=float), frame["high"].to_numpy(dtype=float)
    bad = np.flatnonzero(low > high)
    if len(bad):
        i = int(bad[0])
        return f"column low: {_row(row, i)}: the low {float(low[i])!r} is above the high {float(high[i])!r}"
    return None


# Open times from 2000 to 2100, in milliseconds; the ranges of seconds,
# milliseconds and microseconds over that century do not overlap, so the
# size of a number tells its unit.
_FIRST_MS, _END_MS = 946_684_800_000, 4_102_444_800_000
_UNITS = (("seconds", 1000.0), ("milliseconds", 1.0), ("microseconds", 0.001))


def open_times_ms(times: pd.Series, row: str = "row {0}", strict: bool = True) -> npt.NDArray[np.int64]:
    """Open times as int64 milliseconds since 1970-01-01 UTC.

    Numbers are seconds, milliseconds or microseconds, told apart by their
    size (dates from 2000 to 2100); texts are ISO 8601 dates (UTC unless an
    offset is given); datetimes are taken as UTC when naive.  Raises
    ValueError naming the first bad row (``row`` formats its number from 1,
    and the line below it) for a missing or unreadable time, numbers whose
    unit cannot be told or that mix units, and times that do not increase.
    With ``strict`` False, numbers whose unit cannot be told are taken as
    milliseconds and the order is not checked.
    """
    if pd.api.types.is_bool_dtype(times):
        raise ValueError("open times must be numbers or dates, not true/false")
    if pd.api.types.is_numeric_dtype(times):
        values = times.to_numpy(dtype=float, na_value=np.nan)
        ms = _numbers_as_ms(values, row, strict)
    else:
        parsed = _parse_dates(times)
        bad = np.flatnonzero(parsed.isna().to_numpy())
        if len(bad):
            i = int(bad[0])
            raise ValueError(f"{_row(row, i)}: {_cut(repr(times.iloc[i]))} is not a date")
        ms = ((parsed - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(milliseconds=1)).to_numpy(np.int64)
    if strict:
        steps = np.flatnonzero(np.diff(ms) <= 0)
        if len(steps):
            i = int(steps[0]) + 1
            raise ValueError(f"the times must increase from row to row, but {_row(row, i)} "
                             f"({_iso(ms[i])}) does not come after the row before it ({_iso(ms[i - 1])})")
    return ms


def _numbers_as_ms(values: npt.NDArray[np.float64], row: str, strict: bool) -> npt.NDArray[np.int64]:
    missing = np.flatnonzero(~np.isfinite(values))
    if len(missing):
        raise ValueError(f"{_row(row, int(missing[0]))}: no open time")
    for unit, to_ms in _UNITS:
        inside = (values * to_ms >= _FIRST_MS) & (values * to_ms < _END_MS)
        if len(values) and inside.all():
            return np.rint(values * to_ms).astype(np.int64)
        if strict and len(values) and inside[0]:
            i = int(np.flatnonzero(~inside)[0])
            raise ValueError(f"{_row(row, 0)} reads as {unit} since 1970 but {_row(row, i)} "
                             f"({_number(values[i])}) does not; write every time in one unit")
    if not strict or not len(values):
        return values.astype(np.int64)
    raise ValueError(f"{_row(row, 0)}: cannot tell the unit of {_number(values[0])}: it is "
                     "neither seconds, milliseconds nor microseconds since 1970 of a date "
                     "from 2000 to 2100")


def _parse_dates(times: pd.Series) -> pd.Series:
    if pd.api.types.is_datetime64_any_dtype(times):
        return pd.to_datetime(times, utc=True)
    if _PANDAS_MAJOR >= 2:
        return pd.to_datetime(times, utc=True, errors="coerce", format="ISO8601")
    return pd.to_datetime(times, utc=True, errors="coerce")


_PANDAS_MAJOR = int(pd.__version__.split(".")[0])


def _cut(text: str, limit: int = 120) -> str:
    """A piece of a file quoted in a message, cut short: a line can be as long as the file."""
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _row(template: str, i: int) -> str:
    return template.format(i + 1, i + 2)


def _number(x: float) -> str:
    return f"{x:.0f}" if float(x).is_integer() else repr(float(x))


def _iso(ms: int) -> str:
    return str(pd.Timestamp(int(ms), unit="ms", tz="UTC").isoformat())


class _RestSource:
    """The exchange's public REST endpoints (no account data, no key)."""

    def __init__(self, base_url: str, network: str, timeout: float) -> None:
        self.base_url = base_url.rstrip("/")
        self.timeout = float(timeout)
        self.cache_id = ("rest", network, self.base_url)
        self.name = f"the exchange at {self.base_url}"

    def no_candles(self, symbol: str, timeframe: str) -> str:
        return f"{self.name} has no candles for {symbol}"

    def klines(self, symbol: str, timeframe: str, limit: int) -> pd.DataFrame | None:
        """The last ``limit`` bars, a page of at most REST_PAGE bars at a time, newest page first."""
        return self.window(symbol, timeframe, limit, None, None)

    def window(self, symbol: str, timeframe: str, limit: int, start: int | None,
               end: int | None) -> pd.DataFrame | None:
        """The last ``limit`` bars that open in [start, end), paging back from ``end``
        until ``start`` is passed."""
        pages: list[npt.NDArray[np.float64]] = []
        wanted = limit
        end = None if end is None else end - 1  # the exchange's endTime is inclusive
        while wanted > 0:
            params: dict[str, str | int] = {"symbol": symbol, "interval": timeframe,
                                            "limit": min(wanted, REST_PAGE)}
            if end is not None:
                params["endTime"] = end
            try:
                rows = self._get("/api/v3/klines", params)
            except _ApiError as e:
                if e.code == _INVALID_SYMBOL and not pages:
                    return None
                raise ExchangeError(e.url, e.problem) from None
            table = self._kline_table(rows, self._url("/api/v3/klines", params))
            if len(table):
                pages.append(table)
            if len(table) < min(wanted, REST_PAGE):
                break  # the exchange has no older bars
            wanted -= len(table)
            end = int(table[0, 0]) - 1
            if start is not None and end < start:
                break  # the page reaches back past the start
        table = np.concatenate(pages[::-1]) if pages else np.zeros((0, len(CANDLE_COLUMNS)))
        if start is not None:
            table = table[table[:, 0] >= start]
        columns = dict(zip(CANDLE_COLUMNS, table.T, strict=True))
        columns["open_time"] = columns["open_time"].astype(np.int64)
        return _candle_frame(columns)

    @staticmethod
    def _kline_table(rows: Any, url: str) -> npt.NDArray[np.float64]:
        """The exchange's kline rows as a float table in the order of CANDLE_COLUMNS."""
        if not isinstance(rows, list):
            raise ExchangeError(url, f"expected a list of klines, got {type(rows).__name__}")
        try:
            return np.array([[r[0], r[1], r[2], r[3], r[4], r[5], r[7], r[9], r[8]] for r in rows],
                            dtype=float).reshape(-1, len(CANDLE_COLUMNS))
        except (TypeError, ValueError, IndexError, KeyError) as e:
            raise ExchangeError(url, f"malformed kline row ({e})") from None

    def usdt_symbols(self) -> list[str]:
        info = self._fetch("/api/v3/exchangeInfo")
        url = self._url("/api/v3/exchangeInfo")
        try:
            return [s["symbol"] for s in info["symbols"]
                    if s.get("quoteAsset") == "USDT" and s.get("status") == "TRADING"
                    and s.get("isSpotTradingAllowed", True)]
        except (TypeError, KeyError, AttributeError) as e:
            raise ExchangeError(url, f"malformed exchange info ({e!r})") from None

    def stats_24h(self) -> pd.DataFrame | None:
        tickers = self._fetch("/api/v3/ticker/24hr")
        url = self._url("/api/v3/ticker/24hr")
        if not isinstance(tickers, list):
            raise ExchangeError(url, f"expected a list of tickers, got {type(tickers).__name__}")
        try:
            rows = {t["symbol"]: (float(t["quoteVolume"]), float(t["volume"]),
                                  float(t["priceChangePercent"]), float(t["lastPrice"]),
                                  float(t["highPrice"]), float(t["lowPrice"]), int(t["count"]))
                    for t in tickers}
        except (TypeError, KeyError, ValueError) as e:
            raise ExchangeError(url, f"malformed ticker ({e!r})") from None
        return _stats_frame(rows)

    def _url(self, path: str, params: Mapping[str, str | int] | None = None) -> str:
        query = "?" + urllib.parse.urlencode(params) if params else ""
        return self.base_url + path + query

    def _fetch(self, path: str, params: Mapping[str, str | int] | None = None) -> Any:
        try:
            return self._get(path, params)
        except _ApiError as e:
            raise ExchangeError(e.url, e.problem) from None

    def _get(self, path: str, params: Mapping[str, str | int] | None = None) -> Any:
        """GET a JSON document; HTTP errors become _ApiError, others ExchangeError."""
        url = self._url(path, params)
        request = urllib.request.Request(url, headers={"Accept": "application/json",
                                                       "User-Agent": "vantrex"})
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as response:
                body = response.read()
        except urllib.error.HTTPError as e:
            raise _ApiError.from_http(url, e) from None
        except TimeoutError:
            raise ExchangeError(url, f"no answer within {self.timeout:g} s") from None
        except urllib.error.URLError as e:
            if isinstance(e.reason, TimeoutError):
                raise ExchangeError(url, f"no answer within {self.timeout:g} s") from None
            raise ExchangeError(url, f"cannot connect ({e.reason})") from None
        except (OSError, http.client.HTTPException) as e:
            raise ExchangeError(url, f"connection failed ({e!r})") from None
        try:
            return json.loads(body)
        except ValueError as e:
            raise ExchangeError(url, f"malformed JSON in the response ({e})") from None


class _ApiError(Exception):
    """An HTTP error status, with the exchange's error code when it sent one."""

    def __init__(self, url: str, code: Any, problem: str) -> None:
        super().__init__(problem)
        self.url, self.code, self.problem = url, code, problem

    @classmethod
    def from_http(cls, url: str, error: urllib.error.HTTPError) -> _ApiError:
        try:
            body = json.loads(error.read())
            code, msg = body.get("code"), body.get("msg")
        except (ValueError, AttributeError, OSError):
            code, msg = None, None
        problem = f"HTTP {error.code} {error.reason}"
        if msg:
            problem += f": {msg} (code {code})"
        return cls(url, code, problem)
