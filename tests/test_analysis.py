"""vantrex.analysis: the early-pump, wakeup and large-order scans."""

import numpy as np
import pandas as pd
import pytest

from vantrex.analysis import large_order_scan, run_generic_analysis
from vantrex.config import StrategyConfig
from vantrex.exchange import Exchange

pytestmark = pytest.mark.usefixtures("fresh_cache")

ARGS = dict(min_qv=100_000, max_qv=5_000_000, top_k=10, interval="15m", recent_n=4, baseline_w=20)

SCANS = {
    "early-pump": lambda ex, **kw: run_generic_analysis(ex, "early-pump", **kw),
    "wakeup": lambda ex, **kw: run_generic_analysis(ex, "wakeup", **kw),
    "large-order": lambda ex, **kw: large_order_scan(ex, side="buy", **kw),
}


def window_event(candles, rise, surge, buy_share, bars=60, recent=4, trade_count=1.0):
    """Candles with a calm, zigzagging baseline and a last window that rises by
    ``rise`` per bar on ``surge`` times the volume, ``buy_share`` bought by takers,
    in ``trade_count`` times the baseline's number of trades (so trades are
    ``surge / trade_count`` times their usual size)."""
    steps = np.where(np.arange(bars) % 2 == 0, 0.004, -0.004)
    steps[-recent:] = rise
    close = 1.0 * np.exp(np.cumsum(steps))
    volume = np.full(bars, 1000.0)
    volume[-recent:] *= surge
    share = np.full(bars, 0.5)
    share[-recent:] = buy_share
    trades = np.full(bars, 100)
    trades[-recent:] = round(100 * trade_count)
    return candles(close, volume=volume, buy_share=share, trades=trades, freq="15min")


class StubExchange:
    """24-hour volumes and candles chosen by the test; counts what is asked.

    ``events`` maps a symbol to the arguments of ``window_event`` (None: an
    unknown symbol); other symbols get a modest pump.
    """

    def __init__(self, candles, volumes, events=None, cache_id=("stub", 1)):
        self.candles = candles
        self.stats = pd.DataFrame({"quote_volume": list(volumes.values()),
                                   "price_change_pct": 3.0}, index=list(volumes))
        self.events = events or {}
        self.cache_id = cache_id
        self.stats_calls = 0
        self.kline_calls = []

    def get_24h_stats(self):
        self.stats_calls += 1
        return self.stats.copy()

    def get_usdt_symbols(self):
        return [s for s in self.stats.index if s.endswith("USDT")]

    def get_klines(self, symbol, interval, limit):
        self.kline_calls.append((symbol, interval, limit))
        event = self.events.get(symbol, (0.01, 3.0, 0.6))
        if event is None:
            return None
        frame = window_event(self.candles, *event)
        return frame.iloc[-limit:].reset_index(drop=True)


@pytest.fixture
def stub(candles):
    """stub(volumes, events=None, cache_id=...) -> a StubExchange."""
    return lambda *args, **kwargs: StubExchange(candles, *args, **kwargs)


VOLUMES = {"AUSDT": 50_000, "BUSDT": 100_000, "CUSDT": 1_000_000, "DUSDT": 5_000_000,
           "EUSDT": 20_000_000, "FBTC": 1_000_000, "GUSDT": "2000000", "HUSDT": "n/a"}


@pytest.mark.parametrize("scan", SCANS)
@pytest.mark.parametrize("min_qv, max_qv, expected", [
    (100_000, 5_000_000, {"BUSDT", "CUSDT", "DUSDT", "GUSDT"}),  # both ends inclusive
    (0, 1e12, {"AUSDT", "BUSDT", "CUSDT", "DUSDT", "EUSDT", "GUSDT"}),  # never FBTC or HUSDT
    (1_000_001, 4_999_999, {"GUSDT"}),
    (6e6, 1e7, set()),
])
def test_volume_band(stub, scan, min_qv, max_qv, expected):
    ex = stub(VOLUMES)
    result = SCANS[scan](ex, **{**ARGS, "min_qv": min_qv, "max_qv": max_qv})
    assert {row["symbol"] for row in result["results"]} == expected
    assert result["scanned"] == result["candidates"] == len(expected)
    assert {call[0] for call in ex.kline_calls} == expected
    assert all(call[1:] == ("15m", 24) for call in ex.kline_calls)  # baseline_w + recent_n bars


@pytest.mark.parametrize("scan", SCANS)
@pytest.mark.parametrize("top_k", [0, 1, 3, 50])
def test_top_k_best_rows_first(stub, scan, top_k):
    # Ever stronger events, so the rows' scores differ.
    events = {f"S{i}USDT": (0.002 * i, 1 + 0.4 * i, 0.5 + 0.03 * i) for i in range(6)}
    ex = stub({s: 1_000_000 for s in events}, events)
    result = SCANS[scan](ex, **{**ARGS, "top_k": top_k})
    rows = result["results"]
    assert len(rows) == min(top_k, 6) and result["scanned"] == 6
    scores = [row["score"] for row in rows]
    assert scores == sorted(scores, reverse=True)
    if rows:
        full = SCANS[scan](ex, **{**ARGS, "top_k": 6})["results"]
        assert rows == full[:top_k]
        assert full[0]["score"] > full[-1]["score"]


def test_missing_or_short_candles_are_not_scanned(stub):
    events = {"NONEUSDT": None, "OKUSDT": (0.01, 3.0, 0.6), "YOUNGUSDT": (0.01, 3.0, 0.6, 10)}
    ex = stub({"NONEUSDT": 1e6, "OKUSDT": 1e6, "YOUNGUSDT": 1e6}, events)
    result = run_generic_analysis(ex, "wakeup", **ARGS)
    assert [row["symbol"] for row in result["results"]] == ["OKUSDT"]
    assert (result["scanned"], result["candidates"]) == (1, 3)


@pytest.mark.parametrize("scan", SCANS)
def test_no_statistics_means_nothing_to_scan(stub, scan):
    ex = stub({})
    ex.get_24h_stats = lambda: None
    result = SCANS[scan](ex, **ARGS)
    assert result["results"] == [] and result["scanned"] == 0


@pytest.mark.parametrize("event, pressure", [
    ((0.01, 3.0, 0.7), "BUY"), ((-0.01, 3.0, 0.3), "SELL"), ((0.0, 1.0, 0.5), "NEUTRAL"),
])
def test_net_pressure(stub, event, pressure):
    ex = stub({"XUSDT": 1e6}, {"XUSDT": event})
    for scan in SCANS.values():
        assert scan(ex, **ARGS)["results"][0]["net_pressure"] == pressure


def test_wash_trading_is_flagged(stub):
    # Ten times the volume, evenly split, and the price does not move.
    ex = stub({"WASHUSDT": 1e6, "REALUSDT": 1e6},
                      {"WASHUSDT": (0.0, 10.0, 0.5), "REALUSDT": (0.012, 10.0, 0.72)})
    rows = {r["symbol"]: r for r in large_order_scan(ex, side="buy", **ARGS)["results"]}
    assert rows["WASHUSDT"]["suspicious_wash"] is True
    assert rows["REALUSDT"]["suspicious_wash"] is False
    assert rows["REALUSDT"]["window_price_change_pct"] == pytest.approx((np.exp(0.048) - 1) * 100, abs=1e-3)
    assert rows["REALUSDT"]["price_change_24h_pct"] == 3.0


@pytest.mark.parametrize("side, order", [
    ("buy", ["BIGBUYUSDT", "SELLERUSDT", "EVENUSDT"]),
    ("sell", ["SELLERUSDT", "BIGBUYUSDT", "EVENUSDT"]),
])
def test_large_orders_rank_by_the_side_asked(stub, side, order):
    # Big buying trades must not outrank ordinary-sized selling on the sell side.
    events = {"BIGBUYUSDT": (0.01, 3.0, 0.75),                 # trades 3x their usual size
              "SELLERUSDT": (-0.01, 3.0, 0.3, 60, 4, 3.0),     # usual size, takers selling
              "EVENUSDT": (0.0, 3.0, 0.5)}                     # big trades, evenly split
    ex = stub({s: 1e6 for s in events}, events)
    rows = large_order_scan(ex, side=side, **ARGS)["results"]
    assert [r["symbol"] for r in rows] == order
    assert rows[0]["score"] > 0.35
    assert all(r["score"] == 0 for r in rows[1:])  # no taker lean towards the side


@pytest.mark.parametrize("side, pressure, top", [
    ("buy", "BUY", {"KORVAUSDT", "MIRTUSDT", "TESSAUSDT"}),
    ("sell", "SELL", {"QUEXUSDT"}),
])
def test_sample_large_orders_rank_the_side_first(side, pressure, top):
    result = large_order_scan(Exchange(), side=side, min_qv=1e5, max_qv=1e7, top_k=16,
                              interval="15m", recent_n=4, baseline_w=48)
    rows = result["results"]
    assert {r["symbol"] for r in rows[:len(top)]} == top
    assert all(r["net_pressure"] == pressure for r in rows[:len(top)])
    against = "SELL" if pressure == "BUY" else "BUY"
    first_against = min(i for i, r in enumerate(rows) if r["net_pressure"] == against)
    assert all(r["net_pressure"] != pressure for r in rows[first_against:])
    assert all(r["score"] == 0 for r in rows if r["net_pressure"] == against)


@pytest.mark.parametrize("call, problem", [
    (lambda ex: run_generic_analysis(ex, "moonshot", **ARGS), "unknown analysis kind 'moonshot'"),
    (lambda ex: large_order_scan(ex, side="both", **ARGS), "unknown side 'both'"),
    (lambda ex: run_generic_analysis(ex, "wakeup", **{**ARGS, "recent_n": 0}), "recent_n >= 1"),
])
def test_bad_arguments(stub, call, problem):
    with pytest.raises(ValueError, match=problem):
        call(stub(VOLUMES))


# -- use_cache ----------------------------------------------------------------

@pytest.mark.parametrize("scan", SCANS)
def test_use_cache_shares_a_result(stub, scan):
    ex = stub(VOLUMES)
    first = SCANS[scan](ex, **ARGS, use_cache=True)
    second = SCANS[scan](ex, **ARGS, use_cache=True)
    assert ex.stats_calls == 1 and second == first
    SCANS[scan](ex, **ARGS, use_cache=False)
    assert ex.stats_calls == 2


@pytest.mark.parametrize("change", [
    dict(min_qv=200_000), dict(max_qv=4_000_000), dict(top_k=2), dict(interval="5m"),
    dict(recent_n=3), dict(baseline_w=21),
])
def test_cache_key_holds_every_argument(stub, change):
    ex = stub(VOLUMES)
    run_generic_analysis(ex, "wakeup", **ARGS, use_cache=True)
    run_generic_analysis(ex, "wakeup", **{**ARGS, **change}, use_cache=True)
    assert ex.stats_calls == 2


def test_cache_key_holds_the_kind_and_the_exchange(stub):
    ex = stub(VOLUMES)
    for scan in SCANS.values():
        scan(ex, **ARGS, use_cache=True)
    large_order_scan(ex, side="sell", **ARGS, use_cache=True)
    assert ex.stats_calls == 4
    other = stub(VOLUMES, cache_id=("stub", 2))
    run_generic_analysis(other, "wakeup", **ARGS, use_cache=True)
    assert other.stats_calls == 1


def test_cached_results_are_handed_out_as_copies(stub):
    ex = stub(VOLUMES)
    first = run_generic_analysis(ex, "early-pump", **ARGS, use_cache=True)
    first["results"][0]["score"] = -1.0
    first["results"].clear()
    second = run_generic_analysis(ex, "early-pump", **ARGS, use_cache=True)
    assert ex.stats_calls == 1
    assert len(second["results"]) == 4 and second["results"][0]["score"] >= 0


def test_exchange_without_identity_is_never_cached(stub):
    ex = stub(VOLUMES)
    del ex.cache_id
    run_generic_analysis(ex, "wakeup", **ARGS, use_cache=True)
    run_generic_analysis(ex, "wakeup", **ARGS, use_cache=True)
    assert ex.stats_calls == 2


# -- on the sample market --------------------------------------------------

@pytest.fixture(scope="module")
def sample_scans():
    cfg = StrategyConfig()
    kw = dict(min_qv=cfg.ph_min_qv, max_qv=cfg.ph_max_qv, top_k=cfg.ph_top_k,
              interval=cfg.ph_scan_interval, recent_n=cfg.ph_recent_n, baseline_w=cfg.ph_baseline_w)
    ex = Exchange()
    return cfg, {name: scan(ex, **kw, use_cache=True) for name, scan in SCANS.items()}


def test_sample_result_shapes(sample_scans):
    _, scans = sample_scans
    for name, result in scans.items():
        assert result["scanned"] >= 10 and result["results"]
        for row in result["results"]:
            assert isinstance(row["symbol"], str) and 0.0 <= row["score"] <= 1.0
            assert row["net_pressure"] in ("BUY", "SELL", "NEUTRAL")
            assert isinstance(row["window_price_change_pct"], float)
            assert isinstance(row["price_change_24h_pct"], float)
        if name == "large-order":
            assert all(isinstance(row["suspicious_wash"], bool) for row in result["results"])


def test_sample_pumps_pass_every_confirmation(sample_scans):
    """The pump-hunting path finds the sample's pumps and only them."""
    cfg, scans = sample_scans
    buy = {r["symbol"]: r for r in scans["large-order"]["results"]}
    wake = {r["symbol"]: r for r in scans["wakeup"]["results"]}
    confirmed = []
    for row in scans["early-pump"]["results"]:
        b, w = buy.get(row["symbol"]), wake.get(row["symbol"])
        if (b and w and not b["suspicious_wash"] and b["net_pressure"] == "BUY"
                and (b["window_price_change_pct"] or 0) > 0
                and (b["price_change_24h_pct"] or 0) <= cfg.ph_max_24h_change_pct
                and (w["score"] or 0) >= cfg.ph_wakeup_min and w["net_pressure"] == "BUY"):
            confirmed.append(row["symbol"])
    assert sorted(confirmed) == ["KORVAUSDT", "MIRTUSDT", "TESSAUSDT"]
    assert buy["PLUMIUSDT"]["suspicious_wash"] is True  # the sample's wash trading
    assert buy["OLBUSDT"]["price_change_24h_pct"] > cfg.ph_max_24h_change_pct  # already run up
    assert wake["QUEXUSDT"]["net_pressure"] == "SELL"  # dumped
