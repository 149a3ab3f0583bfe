"""vantrex.backtest: trades, metrics, warmup, look-ahead and the regime filter."""

import dataclasses
import logging
import math

import numpy as np
import pandas as pd
import pytest

from vantrex import backtest
from vantrex.backtest import FETCH_LIMIT, _warmup, run_backtest
from vantrex.config import RiskConfig, Settings, StrategyConfig
from vantrex.exchange import Exchange

STAKE = 1_000.0  # 10 % of 10,000


class NoExchange:
    """An exchange that must not be asked: every frame is in klines_data."""

    def get_klines(self, *args):
        raise AssertionError(f"unexpected fetch {args}")


def small_settings(*, regime=False, fee_pct=0.0, threshold=0.8, **strategy):
    """Periods short enough to follow by hand: warmup 3 bars, ATR 2 on a ramp."""
    periods = dict(ema_fast=2, ema_slow=3, rsi_period=2, atr_period=2, volume_window=2,
                   breakout_window=2, regime_ma=2)
    periods.update(strategy)
    return Settings(
        strategy=StrategyConfig(score_threshold=threshold, use_regime_filter=regime, **periods),
        risk=RiskConfig(stop_loss_atr_mult=1.0, take_profit_atr_mult=2.0, fee_pct=fee_pct,
                        position_size_pct=10.0, initial_capital=10_000.0))


def ramp(candles, n, last=None):
    """Close 100, 101, ...; each bar opens at the previous close, high = close + 1, low = open.

    Its true range is 2 on every bar, so the ATR is 2; the score is 0.875 from
    bar 3 on (trend 1, RSI 100, volume at its average, close at the top of the
    previous range).  ``last`` replaces (open, high, low, close) of the final bar.
    """
    close = 100.0 + np.arange(n)
    open_ = close - 1
    high, low = close + 1, open_.copy()
    if last is not None:
        open_[-1], high[-1], low[-1], close[-1] = last
    return candles(close, open=open_, high=high, low=low)


def trade_tuples(result):
    return [(t.entry_index, t.entry_price, t.exit_index, t.exit_price, t.reason) for t in result.trades]


# Decision on bar 3, entry at the open of bar 4 (103): stop 101, target 107.
@pytest.mark.parametrize("n, last, expected", [
    # rides the ramp: target after target, the last position closed at the final close
    (14, None, [(4, 103, 6, 107, "target"), (7, 106, 9, 110, "target"),
                (10, 109, 12, 113, "target"), (13, 112, 13, 113, "end")]),
    (6, (95, 96, 94, 95), [(4, 103, 5, 95, "stop")]),        # gaps through the stop: the open
    (6, (104, 105, 100, 104), [(4, 103, 5, 101, "stop")]),   # touches the stop
    (6, (104, 108, 100, 104), [(4, 103, 5, 101, "stop")]),   # touches both: the stop first
    (6, (110, 111, 109, 110), [(4, 103, 5, 110, "target")]),  # gaps over the target: the open
    (5, (103, 108, 103, 106), [(4, 103, 4, 107, "target")]),  # target on the entry bar
])
def test_hand_made_trades(candles, n, last, expected):
    frame = ramp(candles, n, last)
    result = run_backtest(NoExchange(), ["AAAUSDT"], small_settings(),
                          klines_data={"AAAUSDT": frame}, quiet=True)
    assert trade_tuples(result) == expected
    assert [(t.entry_time, t.exit_time) for t in result.trades] == [
        (frame["open_time"][t.entry_index], frame["open_time"][t.exit_index]) for t in result.trades]


def test_hand_made_metrics_of_winners(candles):
    result = run_backtest(NoExchange(), ["AAAUSDT"], small_settings(fee_pct=0.1),
                          klines_data={"AAAUSDT": ramp(candles, 14)}, quiet=True)
    legs = [(103, 107), (106, 110), (109, 113), (112, 113)]
    pnls = [STAKE / e * (x - e) - 0.001 * STAKE / e * (e + x) for e, x in legs]
    assert [t.pnl for t in result.trades] == pytest.approx(pnls)
    m = result.metrics
    assert list(m) == ["num_trades", "total_return_pct", "sharpe", "max_drawdown_pct",
                       "profit_factor", "win_rate"]
    assert m["num_trades"] == 4 and type(m["num_trades"]) is int
    assert m["total_return_pct"] == pytest.approx(sum(pnls) / 10_000 * 100)
    assert m["win_rate"] == 100.0
    assert m["profit_factor"] == math.inf
    assert m["max_drawdown_pct"] == 0.0  # marked to market, the equity only rises
    assert m["sharpe"] > 0
    assert result.equity.iloc[-1] == pytest.approx(10_000 + sum(pnls))


def test_hand_made_metrics_of_a_loser(candles):
    result = run_backtest(NoExchange(), ["AAAUSDT"], small_settings(),
                          klines_data={"AAAUSDT": ramp(candles, 6, (95, 96, 94, 95))}, quiet=True)
    q = STAKE / 103
    m = result.metrics
    assert m["num_trades"] == 1 and m["win_rate"] == 0.0 and m["profit_factor"] == 0.0
    assert m["total_return_pct"] == pytest.approx(q * (95 - 103) / 10_000 * 100)
    # Equity peaks at the close of bar 4 (104) and ends at the exit (95).
    assert m["max_drawdown_pct"] == pytest.approx(q * 9 / (10_000 + q) * 100)
    assert result.equity.iloc[-1] == pytest.approx(10_000 + q * (95 - 103))


def test_mixed_trades_profit_factor(candles):
    frames = {"UPUSDT": ramp(candles, 14), "DOWNUSDT": ramp(candles, 6, (95, 96, 94, 95))}
    result = run_backtest(NoExchange(), list(frames), small_settings(), klines_data=frames, quiet=True)
    wins = sum(STAKE / e * (x - e) for e, x in [(103, 107), (106, 110), (109, 113), (112, 113)])
    assert result.metrics["profit_factor"] == pytest.approx(wins / (STAKE / 103 * 8))
    assert result.metrics["win_rate"] == 80.0


def test_no_trade_metrics(candles):
    result = run_backtest(NoExchange(), ["AAAUSDT"], small_settings(threshold=1.0),
                          klines_data={"AAAUSDT": ramp(candles, 14)}, quiet=True)
    assert result.trades == []
    assert result.metrics == {"num_trades": 0, "total_return_pct": 0.0, "sharpe": None,
                              "max_drawdown_pct": 0.0, "profit_factor": 0.0, "win_rate": 0.0}


@pytest.mark.parametrize("strategy, expected", [
    (StrategyConfig(), 50),                                    # the regime average is the longest
    (StrategyConfig(use_regime_filter=False), 26),             # the slow EMA
    (StrategyConfig(use_regime_filter=False, breakout_window=40), 41),
    (StrategyConfig(use_regime_filter=False, rsi_period=30), 31),
    (StrategyConfig(regime_ma=80, ema_slow=60), 80),
])
def test_warmup(strategy, expected):
    assert _warmup(Settings(strategy=strategy)) == expected


@pytest.fixture(scope="module")
def sol():
    return Exchange().get_klines("SOLUSDT", "1h", 400)


@pytest.mark.parametrize("strategy", [
    dict(ema_slow=30), dict(ema_slow=12, breakout_window=45), dict(volume_window=70),
])
def test_no_decision_before_the_warmup(sol, strategy):
    settings = Settings(strategy=StrategyConfig(score_threshold=0.0, use_regime_filter=False, **strategy))
    result = run_backtest(NoExchange(), ["SOLUSDT"], settings, klines_data={"SOLUSDT": sol}, quiet=True)
    # With a threshold of 0 every scored bar is a decision: the first is the warmup bar itself.
    assert result.trades[0].entry_index == _warmup(settings) + 1


@pytest.mark.parametrize("scale", [0.6, 1.5])
def test_changing_the_future_never_changes_the_past(sol, scale):
    settings = Settings(strategy=StrategyConfig(score_threshold=0.55, use_regime_filter=False))
    before = run_backtest(NoExchange(), ["SOLUSDT"], settings, klines_data={"SOLUSDT": sol}, quiet=True)
    assert len(before.trades) >= 10, "the test needs trades"
    for cut in range(40, len(sol), 9):
        changed = sol.copy()
        future = changed.index >= cut
        for column in ("open", "high", "low", "close"):
            changed.loc[future, column] *= scale
        changed.loc[future, "volume"] *= 9 * scale
        after = run_backtest(NoExchange(), ["SOLUSDT"], settings, klines_data={"SOLUSDT": changed},
                             quiet=True)
        # Trades closed before the cut are the same; so are the decisions taken
        # before it (an entry at the cut was decided on the bar before).
        assert ([t for t in after.trades if t.exit_index < cut]
                == [t for t in before.trades if t.exit_index < cut]), cut
        assert ([t.entry_index for t in after.trades if t.entry_index <= cut]
                == [t.entry_index for t in before.trades if t.entry_index <= cut]), cut
        cut_time = sol["open_time"].iloc[cut]
        pd.testing.assert_series_equal(after.equity[after.equity.index < cut_time],
                                       before.equity[before.equity.index < cut_time])


def test_only_listed_symbols_are_traded(candles):
    frames = {"UPUSDT": ramp(candles, 14), "OTHERUSDT": ramp(candles, 14)}
    result = run_backtest(NoExchange(), ["UPUSDT"], small_settings(), klines_data=frames, quiet=True)
    assert {t.symbol for t in result.trades} == {"UPUSDT"}
    assert result.metrics["num_trades"] == 4


class RecordingExchange:
    def __init__(self, frames):
        self.frames, self.calls = frames, []

    def get_klines(self, symbol, timeframe, limit):
        self.calls.append((symbol, timeframe, limit))
        return self.frames.get(symbol)


def test_missing_frames_are_fetched(candles):
    ex = RecordingExchange({"UPUSDT": ramp(candles, 14)})
    result = run_backtest(ex, ["UPUSDT", "GONEUSDT"], dataclasses.replace(small_settings(), timeframe="4h"),
                          klines_data={}, quiet=True)
    assert ex.calls == [("UPUSDT", "4h", FETCH_LIMIT), ("GONEUSDT", "4h", FETCH_LIMIT)]
    assert result.metrics["num_trades"] == 4 and result.skipped == ["GONEUSDT"]


@pytest.mark.parametrize("turn, offset, first_allowed", [
    # same open times; falls, then at bar 200 jumps above every earlier close: allowed from 200
    (200, 0, 200),
    # starts 100 bars later and only rises: allowed once its 20-bar average exists
    (0, 100, 119),
])
def test_regime_filter(candles, sol, turn, offset, first_allowed):
    bars = np.arange(len(sol) - offset)
    close = np.where(bars < turn, 200.0 - 0.1 * bars, 300.0 + bars)
    start = sol["open_time"].iloc[offset]
    frames = {"SOLUSDT": sol, "BTCUSDT": candles(close, start=start)}
    strategy = StrategyConfig(score_threshold=0.5, regime_ma=20, ema_slow=20)
    settings = Settings(strategy=strategy)
    filtered = run_backtest(NoExchange(), ["SOLUSDT"], settings, klines_data=frames, quiet=True)
    decisions = [t.entry_index - 1 for t in filtered.trades]
    assert decisions and min(decisions) >= first_allowed

    free = run_backtest(NoExchange(), ["SOLUSDT"], dataclasses.replace(
        settings, strategy=dataclasses.replace(strategy, use_regime_filter=False)),
        klines_data=frames, quiet=True)
    assert min(t.entry_index - 1 for t in free.trades) < first_allowed


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
def test_numeric_open_times_are_read_by_their_size(sol, unit):
    settings = Settings(strategy=StrategyConfig(score_threshold=0.55, regime_ma=20))
    regime = sol.copy()
    regime["close"] = 100.0 + np.sin(np.arange(len(sol)) / 15.0)
    as_dates = run_backtest(NoExchange(), ["SOLUSDT"], settings,
                            klines_data={"SOLUSDT": sol, "BTCUSDT": regime}, quiet=True)
    numeric = regime.copy()
    numeric["open_time"] = (regime["open_time"] - pd.Timestamp(0, tz="UTC")) // pd.Timedelta(1, unit)
    as_numbers = run_backtest(NoExchange(), ["SOLUSDT"], settings,
                              klines_data={"SOLUSDT": sol, "BTCUSDT": numeric}, quiet=True)
    assert as_dates.metrics["num_trades"] >= 3
    assert as_numbers.trades == as_dates.trades


def test_regime_candles_after_the_traded_ones_warn(candles, sol, caplog):
    late = candles(np.linspace(100, 200, 100), start=sol["open_time"].iloc[-1] + pd.Timedelta(hours=1))
    with caplog.at_level(logging.WARNING, logger="vantrex.backtest"):
        result = run_backtest(NoExchange(), ["SOLUSDT"], Settings(strategy=StrategyConfig(regime_ma=20)),
                              klines_data={"SOLUSDT": sol, "BTCUSDT": late}, quiet=True)
    assert result.trades == []
    assert [r.getMessage() for r in caplog.records] == [
        "regime filter: the candles of SOLUSDT end before those of BTCUSDT begin, so it takes no entry"]


def test_regime_filter_without_regime_candles(candles):
    with pytest.raises(ValueError, match="no candles for BTCUSDT"):
        run_backtest(RecordingExchange({}), ["UPUSDT"], small_settings(regime=True),
                     klines_data={"UPUSDT": ramp(candles, 14)}, quiet=True)


def test_frame_without_open_time(candles):
    frame = ramp(candles, 14).drop(columns=["open_time"])
    with pytest.raises(ValueError, match="UPUSDT lack the columns: open_time"):
        run_backtest(NoExchange(), ["UPUSDT"], small_settings(), klines_data={"UPUSDT": frame}, quiet=True)


@pytest.mark.parametrize("symbols, klines_data, problem", [
    ("UPUSDT", None, r"'symbols' must be a list of symbols, not str 'UPUSDT' \(write \['UPUSDT'\]\)"),
    (b"UPUSDT", None, "'symbols' must be a list of symbols, not bytes"),
    (5, None, "'symbols' must be a list of symbols, not int"),
    (["UPUSDT", 5], None, "'symbols' must hold str symbols, got int 5"),
    (["UPUSDT"], [("UPUSDT", None)], "'klines_data' must be a mapping of symbol to candle frame, not list"),
])
def test_wrong_argument_types_name_the_argument(candles, symbols, klines_data, problem):
    with pytest.raises(TypeError, match=problem):
        run_backtest(RecordingExchange({"UPUSDT": ramp(candles, 14)}), symbols, small_settings(),
                     klines_data=klines_data, quiet=True)


def test_any_iterable_of_symbols(candles):
    frames = {"UPUSDT": ramp(candles, 14)}
    result = run_backtest(NoExchange(), iter(["UPUSDT"]), small_settings(), klines_data=frames, quiet=True)
    assert result.metrics["num_trades"] == 4


@pytest.mark.parametrize("quiet, printed", [(True, False), (False, True)])
def test_quiet(candles, capsys, quiet, printed):
    run_backtest(NoExchange(), ["UPUSDT"], small_settings(), klines_data={"UPUSDT": ramp(candles, 14)},
                 quiet=quiet)
    assert bool(capsys.readouterr().out) is printed


@pytest.mark.parametrize("frames, counts", [
    ({"UPUSDT": 6}, "1 symbol, 1 trade"),
    ({"UPUSDT": 14}, "1 symbol, 4 trades"),
    ({"UPUSDT": 14, "ALSOUSDT": 6}, "2 symbols, 5 trades"),
    ({"UPUSDT": 3}, "1 symbol, 0 trades"),
])
def test_summary_line_counts(candles, capsys, frames, counts):
    data = {s: ramp(candles, n) for s, n in frames.items()}
    run_backtest(NoExchange(), list(data), small_settings(), klines_data=data)
    assert capsys.readouterr().out.startswith(f"backtest: {counts}, return ")


def test_inputs_are_left_alone(candles):
    frame = ramp(candles, 14)
    copy = frame.copy()
    data = {"UPUSDT": frame}
    run_backtest(NoExchange(), ["UPUSDT"], small_settings(), klines_data=data, quiet=True)
    assert list(data) == ["UPUSDT"]
    pd.testing.assert_frame_equal(frame, copy)


def test_default_grid_on_the_sample_market():
    """Every combination of the optimizer's grid trades, and the parameters matter."""
    ex = Exchange()
    symbols = ["ETHUSDT", "SOLUSDT", "LINKUSDT"]
    data = {s: ex.get_klines(s, "1h", 1000) for s in symbols + ["BTCUSDT"]}
    seen = set()
    for threshold in (0.5, 0.7):
        for stop, target in ((1.5, 2.0), (2.5, 4.0)):
            settings = Settings(strategy=StrategyConfig(score_threshold=threshold),
                                risk=RiskConfig(stop_loss_atr_mult=stop, take_profit_atr_mult=target))
            m = run_backtest(ex, symbols, settings, klines_data=data, quiet=True).metrics
            assert m["num_trades"] >= 5
            seen.add((m["num_trades"], round(m["total_return_pct"], 6)))
    assert len(seen) == 4
    assert backtest.FETCH_LIMIT >= 1000


@pytest.mark.parametrize("equity, defined", [
    ([101.0, 99.0, 102.0], True),
    ([60.0, 0.0, 5.0], False),     # ruined: a return over 0 is undefined
    ([50.0, -20.0, 10.0], False),  # a fixed stake can lose more than is left
])
def test_sharpe_is_undefined_once_the_equity_reaches_zero(equity, defined):
    from vantrex import backtest

    sharpe = backtest._sharpe(pd.Series(equity), 100.0, "1h")
    assert (sharpe is not None) is defined
