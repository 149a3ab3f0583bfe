"""vantrex.exchange: the sample market, candle files, the REST source and the cache."""

import http.server
import json
import logging
import threading
import time
import urllib.parse

import numpy as np
import pandas as pd
import pytest

from vantrex import exchange as exchange_module
from vantrex import tickstash
from vantrex.exchange import CANDLE_COLUMNS, Exchange, ExchangeError, time_ms

pytestmark = pytest.mark.usefixtures("fresh_cache")


# -- the sample market ---------------------------------------------------

def test_sample_is_deterministic():
    first = Exchange().get_klines("SOLUSDT", "1h", 300)
    tickstash.clear()  # make the second frame a fresh generation, not a cache hit
    second = Exchange().get_klines("SOLUSDT", "1h", 300)
    pd.testing.assert_frame_equal(first, second)
    other_seed = Exchange(seed=8).get_klines("SOLUSDT", "1h", 300)
    assert not np.allclose(first["close"], other_seed["close"])


def test_sample_frame_shape():
    frame = Exchange().get_klines("BTCUSDT", "15m", 200)
    assert tuple(frame.columns) == CANDLE_COLUMNS and len(frame) == 200
    assert frame["open_time"].is_monotonic_increasing
    assert (frame["open_time"].diff().dropna() == pd.Timedelta(minutes=15)).all()
    assert (frame["high"] >= frame[["open", "close"]].max(axis=1)).all()
    assert (frame["low"] <= frame[["open", "close"]].min(axis=1)).all()
    assert (frame["taker_buy_volume"] <= frame["volume"]).all()
    assert frame["trades"].dtype == np.int64 and (frame["trades"] >= 1).all()


@pytest.mark.parametrize("timeframe", ["1m", "15m", "4h", "1w"])
def test_shorter_request_is_the_tail_of_a_longer_one(timeframe):
    ex = Exchange()
    long, short = ex.get_klines("ETHUSDT", timeframe, 1200), ex.get_klines("ETHUSDT", timeframe, 50)
    pd.testing.assert_frame_equal(short, long.iloc[-50:].reset_index(drop=True))


SECONDS = {"1m": 60, "3m": 180, "5m": 300, "15m": 900, "30m": 1800, "1h": 3600, "4h": 14400,
           "12h": 43200, "1d": 86400, "3d": 259200, "1w": 604800}
MONDAY_MS = 4 * 86_400_000  # 1970-01-01 was a Thursday; weekly bars open on Mondays


def _aggregate(frame, timeframe):
    """The bars of ``frame`` grouped into bars of ``timeframe``, as the exchange groups them."""
    length = SECONDS[timeframe] * 1000
    offset = MONDAY_MS if timeframe == "1w" else 0
    ms = (frame["open_time"] - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(milliseconds=1)
    bars = frame.groupby((ms - offset) // length).agg(
        {"open_time": "first", "open": "first", "high": "max", "low": "min", "close": "last",
         "volume": "sum", "quote_volume": "sum", "taker_buy_volume": "sum", "trades": "sum"})
    return bars.reset_index(drop=True)


@pytest.mark.parametrize("symbol", ["BTCUSDT", "XRPUSDT", "KORVAUSDT", "PLUMIUSDT"])
@pytest.mark.parametrize("fine, coarse", [
    ("1m", "3m"), ("1m", "5m"), ("1m", "15m"), ("5m", "15m"), ("15m", "30m"), ("15m", "1h"),
    ("1h", "4h"), ("4h", "1d"), ("1h", "12h"), ("1d", "3d"), ("1d", "1w"),
])
def test_sample_timeframes_are_one_market(symbol, fine, coarse):
    ex = Exchange()
    big = ex.get_klines(symbol, coarse, 40)
    per_bar = SECONDS[coarse] // SECONDS[fine]
    small = ex.get_klines(symbol, fine, 42 * per_bar)
    small = small[small["open_time"].between(big["open_time"].iloc[0], big["open_time"].iloc[-1]
                                             + pd.Timedelta(seconds=SECONDS[coarse] - 1))]
    built = _aggregate(small, coarse)
    assert (built["open_time"] == big["open_time"]).all()
    for column in ("open", "high", "low", "close", "trades"):
        assert (built[column].to_numpy() == big[column].to_numpy()).all(), column
    for column in ("volume", "quote_volume", "taker_buy_volume"):
        np.testing.assert_allclose(built[column], big[column], rtol=1e-9)


@pytest.mark.parametrize("timeframe", ["1m", "3m", "1h", "1d", "1w"])
def test_sample_bars_open_on_their_boundaries(timeframe):
    frame = Exchange().get_klines("SOLUSDT", timeframe, 30)
    ms = (frame["open_time"] - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(milliseconds=1)
    length = {"1m": 60_000, "3m": 180_000, "1h": 3_600_000, "1d": 86_400_000, "1w": 604_800_000}[timeframe]
    monday = MONDAY_MS if timeframe == "1w" else 0
    assert ((ms - monday) % length == 0).all()
    assert frame["open_time"].iloc[-1] + pd.Timedelta(milliseconds=length) <= pd.Timestamp("2024-06-01", tz="UTC")
    assert (frame["high"] >= frame[["open", "close"]].max(axis=1)).all()
    assert (frame["low"] <= frame[["open", "close"]].min(axis=1)).all()


@pytest.mark.parametrize("timeframe, has", [("1d", 1000), ("3d", 333), ("1w", 142)])
def test_sample_says_when_it_has_fewer_bars(caplog, timeframe, has):
    ex = Exchange()
    with caplog.at_level(logging.WARNING, logger="vantrex.exchange"):
        assert len(ex.get_klines("BTCUSDT", timeframe, has)) == has
        assert caplog.records == []
        frame = ex.get_klines("BTCUSDT", timeframe, 1500)
    assert len(frame) == has
    assert [r.getMessage() for r in caplog.records] == [
        f"the sample market has {has} {timeframe} candles of BTCUSDT, fewer than the 1500 asked; giving {has}"]


def test_sample_unknown_symbol_and_timeframe():
    ex = Exchange()
    assert ex.get_klines("NOSUCHUSDT", "1h", 10) is None
    with pytest.raises(ExchangeError, match="unknown timeframe '7m'"):
        ex.get_klines("BTCUSDT", "7m", 10)
    with pytest.raises(TypeError, match="argument 'symbol' must be a str, not list"):
        ex.get_klines(["BTCUSDT"], "1h", 10)


def test_sample_symbols_and_24h_stats():
    ex = Exchange()
    symbols = ex.get_usdt_symbols()
    assert len(symbols) >= 30 and all(s.endswith("USDT") for s in symbols)
    stats = ex.get_24h_stats()
    assert sorted(stats.index) == sorted(symbols)
    assert {"quote_volume", "price_change_pct", "last_price"} <= set(stats.columns)
    # Large and small caps: the default universe and the pump-hunting band both have members.
    assert (stats["quote_volume"] >= 5e6).sum() >= 10
    assert ((stats["quote_volume"] >= 1e5) & (stats["quote_volume"] <= 1e7)).sum() >= 10
    # The statistics are those of the last 24 hourly candles.
    day = ex.get_klines("BNBUSDT", "1h", 24)
    assert stats.loc["BNBUSDT", "quote_volume"] == pytest.approx(day["quote_volume"].sum())
    assert stats.loc["BNBUSDT", "last_price"] == day["close"].iloc[-1]


# -- candle files ----------------------------------------------------------

@pytest.fixture
def candle_dir(tmp_path):
    """A folder with BTCUSDT 1h and 1d files, ETHUSDT 1h, and a non-USDT pair."""
    source = Exchange()
    for symbol, timeframe in [("BTCUSDT", "1h"), ("BTCUSDT", "1d"), ("ETHUSDT", "1h"), ("ETHBTC", "1h")]:
        name = "SOLUSDT" if symbol == "ETHBTC" else symbol
        frame = source.get_klines(name, timeframe, 60)
        if symbol == "BTCUSDT" and timeframe == "1h":
            frame["open_time"] = frame["open_time"].dt.strftime("%Y-%m-%dT%H:%M:%SZ")  # dates as text
        else:
            since_epoch = frame["open_time"] - pd.Timestamp(0, tz="UTC")
            frame["open_time"] = since_epoch // pd.Timedelta(milliseconds=1)  # milliseconds
        frame.to_csv(tmp_path / f"{symbol}_{timeframe}.csv", index=False)
    (tmp_path / "notes.txt").write_text("not a candle file")
    return tmp_path


@pytest.mark.parametrize("symbol, timeframe", [("BTCUSDT", "1h"), ("BTCUSDT", "1d"), ("ETHUSDT", "1h")])
def test_csv_files_read_back(candle_dir, symbol, timeframe):
    frame = Exchange("files", data_dir=candle_dir).get_klines(symbol, timeframe, 40)
    expected = Exchange().get_klines(symbol, timeframe, 40)
    assert tuple(frame.columns) == CANDLE_COLUMNS
    assert (frame["open_time"] == expected["open_time"]).all()
    np.testing.assert_allclose(frame[list(CANDLE_COLUMNS[1:])].to_numpy(float),
                               expected[list(CANDLE_COLUMNS[1:])].to_numpy(float), rtol=1e-12)


def test_csv_symbols_and_stats(candle_dir):
    ex = Exchange("files", data_dir=candle_dir)
    assert ex.get_usdt_symbols() == ["BTCUSDT", "ETHUSDT"]
    stats = ex.get_24h_stats()
    day = ex.get_klines("BTCUSDT", "1h", 24)  # the shortest timeframe of the symbol
    assert stats.loc["BTCUSDT", "quote_volume"] == pytest.approx(day["quote_volume"].sum())
    assert set(stats.index) == {"BTCUSDT", "ETHUSDT", "ETHBTC"}


def test_csv_unknown_symbol_is_none(candle_dir):
    assert Exchange("files", data_dir=candle_dir).get_klines("XRPUSDT", "1h", 10) is None


def test_missing_candle_file_names_the_file(candle_dir):
    with pytest.raises(ExchangeError, match="no candle file for ETHUSDT 4h") as info:
        Exchange("files", data_dir=candle_dir).get_klines("ETHUSDT", "4h", 10)
    assert info.value.source == str(candle_dir / "ETHUSDT_4h.csv")


@pytest.mark.parametrize("edit, problem", [
    (lambda f: f.drop(columns=["trades", "volume"]), "missing columns: volume, trades"),
    (lambda f: f.assign(close=["x"] + list(f["close"].iloc[1:])), "bad candle values"),
    # Prices that would flow into every figure of a backtest.
    (lambda f: _at(f, "close", 3, float("nan")), r"column close: row 4 \(line 5\): nan is not a price"),
    (lambda f: _at(f, "close", 0, -5.0), r"column close: row 1 \(line 2\): -5.0 is not a price above 0"),
    (lambda f: _at(f, "open", 7, float("inf")), r"column open: row 8 \(line 9\): inf is not a price"),
    (lambda f: _at(f, "low", 2, 0.0), r"column low: row 3 \(line 4\): 0.0 is not a price"),
    (lambda f: _at(f, "low", 5, f["high"].iloc[5] + 1), r"column low: row 6 \(line 7\): the low .* is above the high"),
])
def test_broken_candle_file(candle_dir, edit, problem):
    path = candle_dir / "ETHUSDT_1h.csv"
    edit(pd.read_csv(path)).to_csv(path, index=False)
    with pytest.raises(ExchangeError, match=problem) as info:
        Exchange("files", data_dir=candle_dir).get_klines("ETHUSDT", "1h", 10)
    assert info.value.source == str(path)


def _at(frame, column, row, value):
    frame = frame.copy()
    frame[column] = frame[column].astype(float)
    frame.loc[row, column] = value
    return frame


def test_a_long_bad_line_is_quoted_short(candle_dir):
    path = candle_dir / "ETHUSDT_1h.csv"
    frame = pd.read_csv(path)
    frame["open_time"] = pd.to_datetime(frame["open_time"], unit="ms").astype(str)
    frame.to_csv(path, index=False)
    lines = path.read_text().split("\n")
    lines[2] = "\x00" * 1000 + lines[2][lines[2].index(","):]  # row 2's open time
    path.write_text("\n".join(lines))
    # (pandas 2 reads the NUL bytes as a missing value, pandas 3 as text: either is named short.)
    with pytest.raises(ExchangeError, match=r"row 2 \(line 3\): .* is not a date") as info:
        Exchange("files", data_dir=candle_dir).get_klines("ETHUSDT", "1h", 10)
    assert len(info.value.problem) < 200


SINCE_EPOCH = {  # open time -> how a file may write it
    "seconds": lambda t: (t - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(seconds=1),
    "milliseconds": lambda t: (t - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(milliseconds=1),
    "microseconds": lambda t: (t - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(microseconds=1),
    "float seconds": lambda t: (t - pd.Timestamp(0, tz="UTC")) / pd.Timedelta(seconds=1),
    "ISO text": lambda t: t.dt.strftime("%Y-%m-%dT%H:%M:%SZ"),
    "ISO with an offset": lambda t: t.dt.tz_convert("Etc/GMT-2").dt.strftime("%Y-%m-%d %H:%M:%S%z"),
    "ISO without a zone": lambda t: t.dt.strftime("%Y-%m-%d %H:%M"),
}


@pytest.mark.parametrize("written", SINCE_EPOCH)
def test_open_time_units(tmp_path, written):
    frame = Exchange().get_klines("SOLUSDT", "1h", 30)
    expected = frame["open_time"].copy()
    frame["open_time"] = SINCE_EPOCH[written](frame["open_time"])
    frame.to_csv(tmp_path / "SOLUSDT_1h.csv", index=False)
    read = Exchange("files", data_dir=tmp_path).get_klines("SOLUSDT", "1h", 30)
    pd.testing.assert_series_equal(read["open_time"], expected, check_dtype=False)


@pytest.mark.parametrize("edit, problem", [
    # an open time of 2024-06-01 in seconds amid milliseconds
    (lambda t: [1717200000 if i == 2 else v for i, v in enumerate(t)],
     r"row 1 \(line 2\) reads as milliseconds since 1970 but row 3 \(line 4\) \(1717200000\) does not"),
    (lambda t: list(range(len(t))), r"row 1 \(line 2\): cannot tell the unit of 0"),
    (lambda t: [None if i == 4 else v for i, v in enumerate(t)], r"row 5 \(line 6\): no open time"),
    (lambda t: ["yesterday" if i == 1 else str(pd.Timestamp(v, unit="ms")) for i, v in enumerate(t)],
     r"row 2 \(line 3\): 'yesterday' is not a date"),
    (lambda t: list(t[::-1]), r"row 2 \(line 3\) \(2024-05-31T22:00:00\+00:00\) does not come after "
                              r"the row before it \(2024-05-31T23:00:00\+00:00\)"),
    (lambda t: [t[5] if i == 6 else v for i, v in enumerate(t)], r"must increase from row to row, but row 7"),
])
def test_bad_open_times_name_file_column_and_row(tmp_path, edit, problem):
    frame = Exchange().get_klines("SOLUSDT", "1h", 12)
    frame["open_time"] = edit(list(SINCE_EPOCH["milliseconds"](frame["open_time"])))
    path = tmp_path / "SOLUSDT_1h.csv"
    frame.to_csv(path, index=False)
    with pytest.raises(ExchangeError, match=problem) as info:
        Exchange("files", data_dir=tmp_path).get_klines("SOLUSDT", "1h", 12)
    assert info.value.source == str(path)
    assert info.value.problem.startswith("column open_time: ")


def test_regime_file_in_seconds_trades_like_milliseconds(tmp_path):
    """A regime symbol's file in epoch seconds is the same market as in milliseconds."""
    from vantrex.backtest import run_backtest
    from vantrex.config import Settings, StrategyConfig
    source = Exchange()
    results = []
    for unit in ("milliseconds", "seconds"):
        folder = tmp_path / unit
        folder.mkdir()
        for symbol, written in (("BTCUSDT", unit), ("ETHUSDT", "milliseconds")):
            frame = source.get_klines(symbol, "1h", 600)
            frame["open_time"] = SINCE_EPOCH[written](frame["open_time"])
            frame.to_csv(folder / f"{symbol}_1h.csv", index=False)
        settings = Settings(strategy=StrategyConfig(score_threshold=0.55))
        results.append(run_backtest(Exchange("files", data_dir=folder), ["ETHUSDT"], settings, quiet=True))
    assert results[0].metrics["num_trades"] >= 3
    assert results[1].metrics == results[0].metrics


def test_missing_candle_folder(tmp_path):
    with pytest.raises(ExchangeError, match="cannot list the candle folder"):
        Exchange("files", data_dir=tmp_path / "absent").get_usdt_symbols()


def test_parquet_file(tmp_path):
    pytest.importorskip("pyarrow")
    frame = Exchange().get_klines("BTCUSDT", "1h", 30)
    frame.to_parquet(tmp_path / "BTCUSDT_1h.parquet")
    read = Exchange("files", data_dir=tmp_path).get_klines("BTCUSDT", "1h", 30)
    np.testing.assert_allclose(read["close"], frame["close"])


# -- the REST source, against a local server ------------------------------

END_MS, HOUR_MS, HISTORY = 1_717_200_000_000, 3_600_000, 2_500


def _kline(open_ms, price):
    # The exchange's row: open time, o, h, l, c, volume, close time, quote volume,
    # trades, taker buy base volume, taker buy quote volume, unused.
    p = str(price)
    return [open_ms, p, str(price + 1), str(price - 1), p, "10.5", open_ms + 3_599_999,
            str(10.5 * price), 42, "6.0", str(6.0 * price), "0"]


TICKERS = [
    {"symbol": "BTCUSDT", "priceChangePercent": "2.50", "lastPrice": "67000.00", "volume": "1000.0",
     "quoteVolume": "67000000.0", "highPrice": "68000.0", "lowPrice": "65000.0", "count": 900},
    {"symbol": "ETHBTC", "priceChangePercent": "-1.00", "lastPrice": "0.05", "volume": "50.0",
     "quoteVolume": "2.5", "highPrice": "0.051", "lowPrice": "0.049", "count": 10},
]
EXCHANGE_INFO = {"symbols": [
    {"symbol": "BTCUSDT", "status": "TRADING", "quoteAsset": "USDT", "isSpotTradingAllowed": True},
    {"symbol": "OLDUSDT", "status": "BREAK", "quoteAsset": "USDT", "isSpotTradingAllowed": True},
    {"symbol": "ETHBTC", "status": "TRADING", "quoteAsset": "BTC", "isSpotTradingAllowed": True},
]}


class _Handler(http.server.BaseHTTPRequestHandler):
    """Answers like the exchange; the symbol picks a failure."""

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        self.server.requests.append((url.path, query))
        symbol = query.get("symbol")
        if url.path == "/api/v3/klines":
            if symbol == "SLOWUSDT":
                time.sleep(1.0)
                return self._send(200, [])
            if symbol == "BROKENUSDT":
                return self._send(200, '[[1717200000000, "1.0", "2.0"', raw=True)
            if symbol == "SHORTUSDT":
                return self._send(200, [[1717200000000, "1.0"]])
            if symbol == "DOWNUSDT":
                return self._send(503, "<html>Service Unavailable</html>", raw=True)
            if symbol == "BUSYUSDT":
                return self._send(429, {"code": -1003, "msg": "Too many requests."})
            if symbol != "BTCUSDT":
                return self._send(400, {"code": -1121, "msg": "Invalid symbol."})
            # HISTORY hourly bars; like the exchange, at most 1000 a request,
            # the newest ones that open at or before endTime.
            limit = min(int(query.get("limit", 500)), 1000)
            first = END_MS - HISTORY * HOUR_MS
            last = min(HISTORY - 1, (int(query.get("endTime", END_MS)) - first) // HOUR_MS)
            opens = range(max(0, last - limit + 1), last + 1)
            return self._send(200, [_kline(first + i * HOUR_MS, 100.0 + i) for i in opens])
        if url.path == "/api/v3/ticker/24hr":
            return self._send(200, TICKERS)
        if url.path == "/api/v3/exchangeInfo":
            return self._send(200, EXCHANGE_INFO)
        self._send(404, {"code": -1, "msg": "no such endpoint"})

    def _send(self, status, body, raw=False):
        data = (body if raw else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up waiting

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    srv.daemon_threads = True
    srv.requests = []
    thread = threading.Thread(target=srv.serve_forever, daemon=True)
    thread.start()
    srv.url = f"http://127.0.0.1:{srv.server_address[1]}"
    yield srv
    srv.shutdown()
    srv.server_close()
    thread.join()


@pytest.fixture
def rest(server):
    """rest(testnet=False) -> an Exchange on the local server; its request log is emptied."""
    server.requests.clear()

    def make(testnet=False, **kwargs):
        return Exchange("rest", testnet=testnet, base_url=server.url, timeout=0.3, **kwargs)
    return make


def test_rest_klines(rest, server):
    frame = rest().get_klines("BTCUSDT", "1h", 3)
    assert server.requests == [("/api/v3/klines", {"symbol": "BTCUSDT", "interval": "1h", "limit": "3"})]
    assert tuple(frame.columns) == CANDLE_COLUMNS
    top = 100.0 + HISTORY
    assert frame["close"].tolist() == [top - 3, top - 2, top - 1]
    assert frame["high"].tolist() == [top - 2, top - 1, top]
    assert frame["quote_volume"].tolist() == [10.5 * (top - 3), 10.5 * (top - 2), 10.5 * (top - 1)]
    assert frame["taker_buy_volume"].tolist() == [6.0] * 3 and frame["trades"].tolist() == [42] * 3
    assert frame["open_time"].iloc[-1] == pd.Timestamp("2024-05-31 23:00", tz="UTC")


@pytest.mark.parametrize("limit, pages, given", [
    (1000, [1000], 1000),
    (1001, [1000, 1], 1001),
    (2300, [1000, 1000, 300], 2300),
    (3000, [1000, 1000, 1000], HISTORY),  # the exchange runs out of history
])
def test_rest_pages_through_long_requests(rest, server, caplog, limit, pages, given):
    with caplog.at_level(logging.WARNING, logger="vantrex.exchange"):
        frame = rest().get_klines("BTCUSDT", "1h", limit)
    assert [int(q["limit"]) for _, q in server.requests] == pages
    assert "endTime" not in server.requests[0][1]
    assert len(frame) == given
    steps = frame["open_time"].diff().dropna()
    assert (steps == pd.Timedelta(hours=1)).all()  # no bar lost or repeated at a page edge
    assert frame["open_time"].iloc[-1] == pd.Timestamp("2024-05-31 23:00", tz="UTC")
    warnings = [r.getMessage() for r in caplog.records]
    if given < limit:
        assert warnings == [f"the exchange at {server.url} has {given} 1h candles of BTCUSDT, "
                            f"fewer than the {limit} asked; giving {given}"]
    else:
        assert warnings == []


def test_rest_unknown_symbol_is_none(rest):
    assert rest().get_klines("NOPEUSDT", "1h", 3) is None


def test_rest_symbols_and_stats(rest):
    ex = rest()
    assert ex.get_usdt_symbols() == ["BTCUSDT"]
    stats = ex.get_24h_stats()
    assert list(stats.index) == ["BTCUSDT", "ETHBTC"]
    assert stats.loc["BTCUSDT", "quote_volume"] == 67_000_000.0
    assert stats.loc["BTCUSDT", "price_change_pct"] == 2.5
    assert stats.loc["ETHBTC", "last_price"] == 0.05


@pytest.mark.parametrize("symbol, problem", [
    ("DOWNUSDT", "HTTP 503"),
    ("BUSYUSDT", r"HTTP 429 Too Many Requests: Too many requests\. \(code -1003\)"),
    ("BROKENUSDT", "malformed JSON"),
    ("SHORTUSDT", "malformed kline row"),
    ("SLOWUSDT", "no answer within 0.3 s"),
])
def test_rest_failures_name_the_url(rest, server, symbol, problem):
    with pytest.raises(ExchangeError, match=problem) as info:
        rest().get_klines(symbol, "1h", 5)
    assert info.value.source == f"{server.url}/api/v3/klines?symbol={symbol}&interval=1h&limit=5"
    assert info.value.source in str(info.value)


def test_rest_connection_refused():
    with socket_closed_port() as port:
        ex = Exchange("rest", base_url=f"http://127.0.0.1:{port}", timeout=0.3)
        with pytest.raises(ExchangeError, match="cannot connect"):
            ex.get_usdt_symbols()


class socket_closed_port:
    """A local port that nothing listens on, for the duration of the block."""

    def __enter__(self):
        import socket
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
        return self._sock.getsockname()[1]

    def __exit__(self, *exc):
        self._sock.close()


def test_default_network_addresses():
    assert Exchange("rest").cache_id == ("rest", "main", exchange_module.MAIN_URL)
    assert Exchange("rest", testnet=True).cache_id == ("rest", "test", exchange_module.TEST_URL)


# -- the cache -------------------------------------------------------------

@pytest.fixture
def spy(monkeypatch):
    """Records (key, ttl, value) of every tickstash.get_or_call the exchange makes."""
    calls = []
    real = tickstash.get_or_call

    def recording(key, ttl, fn):
        value = real(key, ttl, fn)
        calls.append((key, ttl, value))
        return value
    monkeypatch.setattr(tickstash, "get_or_call", recording)
    return calls


def test_cached_fetch_is_shared(rest, server):
    ex = rest()
    for _ in range(3):
        ex.get_klines("BTCUSDT", "1h", 3)
        ex.get_24h_stats()
        ex.get_usdt_symbols()
    assert len(server.requests) == 3


def test_networks_do_not_share_entries(rest, server):
    rest(testnet=False).get_klines("BTCUSDT", "1h", 3)
    rest(testnet=True).get_klines("BTCUSDT", "1h", 3)
    assert len(server.requests) == 2


def test_keys_name_the_source_and_every_argument(candle_dir, rest, spy):
    sources = [Exchange(), Exchange(seed=3), Exchange("files", data_dir=candle_dir),
               rest(testnet=False), rest(testnet=True)]
    for ex in sources:
        ex.get_klines("BTCUSDT", "1h", 5)
        ex.get_klines("BTCUSDT", "1h", 6)
        ex.get_klines("BTCUSDT", "1d", 5)
        ex.get_klines("ETHUSDT", "1h", 5)
        ex.get_usdt_symbols()
        ex.get_24h_stats()
    keys = [key for key, _, _ in spy]
    assert len(set(keys)) == len(keys) == 6 * len(sources)
    assert ("klines", ("rest", "test", rest().cache_id[2]), "BTCUSDT", "1d", 5) in keys
    assert ("klines", ("files", str(candle_dir)), "ETHUSDT", "1h", 5) in keys


def test_tickstash_is_looked_up_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(tickstash, "get_or_call", lambda key, ttl, fn: seen.append(key) or fn())
    Exchange().get_usdt_symbols()
    assert seen == [("symbols", ("sample", 7))]


@pytest.mark.parametrize("fetch", [
    lambda ex: ex.get_klines("BTCUSDT", "1h", 20),
    lambda ex: ex.get_24h_stats(),
    lambda ex: ex.get_usdt_symbols(),
], ids=["klines", "24h", "symbols"])
def test_copies_are_handed_out_on_miss_and_hit(spy, fetch):
    ex = Exchange()
    miss = fetch(ex)
    hit = fetch(ex)
    stored = spy[0][2]
    assert spy[1][2] is stored  # the second call was a hit
    assert miss is not stored and hit is not stored and miss is not hit
    if isinstance(miss, list):
        miss.clear()
    else:
        miss.loc[:, "quote_volume"] = -1.0  # a caller scribbling over its frame, in place
    again = fetch(ex)
    if isinstance(again, list):
        assert again == hit
    else:
        pd.testing.assert_frame_equal(again, hit)


def test_ttl_zero_fetches_every_time(rest, server):
    ex = rest(ttl={"klines": 0})
    ex.get_klines("BTCUSDT", "1h", 3)
    ex.get_klines("BTCUSDT", "1h", 3)
    assert len(server.requests) == 2


@pytest.mark.parametrize("kwargs, problem", [
    (dict(source="ftp"), "unknown market data source"),
    (dict(source="files"), "needs data_dir"),
])
def test_bad_construction(kwargs, problem):
    with pytest.raises(ValueError, match=problem):
        Exchange(**kwargs)


def test_from_settings(tmp_path):
    from vantrex.config import ExchangeConfig, Settings
    settings = Settings(testnet=True, exchange=ExchangeConfig(source="rest", test_url="http://127.0.0.1:9"))
    assert Exchange.from_settings(settings).cache_id == ("rest", "test", "http://127.0.0.1:9")
    files = Settings(exchange=ExchangeConfig(source="files", data_dir=str(tmp_path)))
    assert Exchange.from_settings(files).cache_id == ("files", str(tmp_path))
    assert Exchange.from_settings(Settings()).cache_id == ("sample", 7)


# -- a period of candles ------------------------------------------------------------

@pytest.mark.parametrize("value, ms", [
    (pd.Timestamp("2024-05-01", tz="UTC"), 1_714_521_600_000),
    (pd.Timestamp("2024-05-01T02:00", tz="Europe/Istanbul"), 1_714_518_000_000),
    ("2024-05-01", 1_714_521_600_000),
    ("2024-05-01T00:00:00Z", 1_714_521_600_000),
    (1_714_521_600_000, 1_714_521_600_000),
])
def test_time_ms(value, ms):
    assert time_ms(value) == ms


@pytest.mark.parametrize("value, error", [
    ("soon", ValueError), (float("nan"), ValueError), (True, TypeError), ([2024], ValueError),
])
def test_time_ms_refuses(value, error):
    with pytest.raises(error):
        time_ms(value)


def _opens(frame):
    return frame["open_time"].tolist()


@pytest.mark.parametrize("start, end, limit", [
    ("2024-05-20", None, 10_000),
    (None, "2024-05-20", 48),
    ("2024-05-10", "2024-05-20T06:00", 10_000),
    ("2024-05-10", "2024-05-20", 24),  # the cap keeps the last 24 of the period
    ("2030-01-01", None, 100),  # after the last candle: nothing
])
def test_a_period_is_the_candles_that_open_in_it(candle_dir, caplog, start, end, limit):
    lo = pd.Timestamp(start, tz="UTC") if start else None
    hi = pd.Timestamp(end, tz="UTC") if end else None
    for ex in (Exchange(), Exchange("files", data_dir=_hourly(candle_dir))):
        whole = ex.get_klines("BTCUSDT", "1h", 10_000)
        keep = [t for t in _opens(whole) if (lo is None or t >= lo) and (hi is None or t < hi)]
        with caplog.at_level(logging.WARNING, logger="vantrex.exchange"):
            caplog.clear()
            got = ex.get_klines("BTCUSDT", "1h", limit, start=start, end=end)
        assert _opens(got) == keep[-limit:], ex
        assert tuple(got.columns) == CANDLE_COLUMNS and list(got.index) == list(range(len(got)))
        assert caplog.records == []  # a period holding fewer than the cap is no surprise


def _hourly(folder):
    """The candle folder with a longer BTCUSDT hourly file, dates as milliseconds."""
    frame = Exchange().get_klines("BTCUSDT", "1h", 2000)
    frame["open_time"] = (frame["open_time"] - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(milliseconds=1)
    frame.to_csv(folder / "BTCUSDT_1h.csv", index=False)
    return folder


def test_rest_period_pages_back_from_its_end_to_its_start(rest, server):
    first = END_MS - HISTORY * HOUR_MS
    start, end = first + 500 * HOUR_MS, first + 2_300 * HOUR_MS
    frame = rest().get_klines("BTCUSDT", "1h", 10_000, start=start, end=end)
    assert len(frame) == 1_800
    assert frame["open_time"].iloc[0] == pd.Timestamp(start, unit="ms", tz="UTC")
    assert frame["open_time"].iloc[-1] == pd.Timestamp(end - HOUR_MS, unit="ms", tz="UTC")
    steps = frame["open_time"].diff().dropna()
    assert (steps == pd.Timedelta(hours=1)).all()
    # The first page ends just before the end; paging stops once the start is passed.
    asked = [q for _, q in server.requests]
    assert int(asked[0]["endTime"]) == end - 1
    assert len(asked) == 2


def test_a_period_has_a_cache_entry_of_its_own(candle_dir, spy):
    ex = Exchange("files", data_dir=candle_dir)
    ex.get_klines("BTCUSDT", "1h", 5)
    ex.get_klines("BTCUSDT", "1h", 5, start="2024-05-31")
    ex.get_klines("BTCUSDT", "1h", 5, end="2024-05-31")
    keys = [key for key, _, _ in spy]
    assert len(set(keys)) == 3
    assert ("klines", ("files", str(candle_dir)), "BTCUSDT", "1h", 5, 1_717_113_600_000, None) in keys
