"""A user's script that calls every public function of the package.

CI checks it with ``mypy --strict`` against the installed package (the host
layer's annotations and the compiled modules' stubs), and
tests/test_package.py runs it, so it stays both well-typed and working.
Each module has its own ``use_<module>`` function; ``main`` calls them all.
A module that gains public functions, or a compiled module that is added
(vantrex.screener, vantrex.optimize), gets its calls here.
"""

from __future__ import annotations

import io
import logging
import os
import pathlib
import tempfile
from typing import Any

from rich.console import Console

from vantrex import (analysis, backtest, config, exchange, optimize, relaylang, research, sealvault, threadtag,
                     tickstash, walkforward)


def use_config(folder: pathlib.Path) -> config.Settings:
    path = folder / "config.yaml"
    path.write_text("timeframe: 1h\nstrategy:\n  score_threshold: 0.55\n", encoding="utf-8")
    found: str | None = config.find_config(path)
    assert found == str(path)
    settings: config.Settings = config.load_settings(path)
    assert settings.config_file is not None
    strategy: config.StrategyConfig = settings.strategy
    risk: config.RiskConfig = settings.risk
    universe: config.UniverseConfig = settings.universe
    source: config.ExchangeConfig = settings.exchange
    threshold: float = strategy.score_threshold
    top: int = universe.max_symbols
    assert threshold == 0.55 and top > 0 and risk.fee_pct >= 0 and source.source == "sample"
    seconds: int = config.TIMEFRAMES[settings.timeframe]
    assert seconds == 3600
    bad = folder / "bad.yaml"
    bad.write_text("universe:\n  max_symbols: 1e2\n", encoding="utf-8")
    try:
        config.load_settings(bad)
    except config.ConfigError as error:
        key: str | None = error.key
        assert key == "universe.max_symbols" and "write 100" in error.problem
    return settings


def use_exchange(settings: config.Settings) -> exchange.Exchange:
    ex = exchange.Exchange.from_settings(settings)
    also = exchange.Exchange("sample", seed=7, ttl={"klines": 5.0})
    assert ex.cache_id == also.cache_id
    symbols: list[str] = ex.get_usdt_symbols()
    stats = ex.get_24h_stats()
    assert stats is not None and len(stats) == len(symbols)
    frame = ex.get_klines("BTCUSDT", settings.timeframe, 100)
    assert frame is not None and len(frame) == 100
    times = exchange.open_times_ms(frame["open_time"])
    assert int(times[-1]) > int(times[0])
    columns: tuple[str, ...] = exchange.CANDLE_COLUMNS
    assert list(frame.columns) == list(columns)
    try:
        ex.get_klines("BTCUSDT", "7m", 10)
    except exchange.ExchangeError as error:
        where: str = error.source
        assert where
    return ex


def use_backtest(ex: exchange.Exchange, settings: config.Settings) -> None:
    warmup: int = backtest._warmup(settings)
    data = {s: ex.get_klines(s, settings.timeframe, 500) for s in ("ETHUSDT", "BTCUSDT")}
    frames = {s: f for s, f in data.items() if f is not None}
    result: backtest.BacktestResult = backtest.run_backtest(ex, ["ETHUSDT"], settings,
                                                            klines_data=frames, quiet=True)
    metrics: dict[str, Any] = result.metrics
    assert metrics["num_trades"] == len(result.trades) and warmup > 0
    for trade in result.trades:
        held: float = trade.exit_price - trade.entry_price
        assert trade.entry_time is not None and trade.exit_time is not None
        assert trade.exit_index >= trade.entry_index and isinstance(held, float)
    assert result.equity is not None and result.skipped == []


def use_analysis(ex: exchange.Exchange, settings: config.Settings) -> None:
    s = settings.strategy
    early: dict[str, Any] = analysis.run_generic_analysis(
        ex, "early-pump", min_qv=s.ph_min_qv, max_qv=s.ph_max_qv, top_k=s.ph_top_k,
        interval=s.ph_scan_interval, recent_n=s.ph_recent_n, baseline_w=s.ph_baseline_w,
        use_cache=True)
    buying: dict[str, Any] = analysis.large_order_scan(
        ex, side="buy", min_qv=s.ph_min_qv, max_qv=s.ph_max_qv, top_k=s.ph_top_k,
        interval=s.ph_scan_interval, recent_n=s.ph_recent_n, baseline_w=s.ph_baseline_w)
    assert early["results"] and buying["results"]


def use_optimize(ex: exchange.Exchange, settings: config.Settings) -> None:
    result: optimize.OptimizationResult = optimize.run_optimization(
        ex, ["ETHUSDT"], settings, total_limit=400, grid={"score_threshold": [0.5, 0.6]}, min_trades=1)
    # out_sample is always a dict: empty when there were no out-of-sample slices.
    oos_trades: int = result.out_sample.get("num_trades", 0)
    score: float = optimize.objective(result.in_sample, 1)
    assert result.n_combos == 2 and oos_trades >= 0 and score == result.leaderboard[0]["score"]
    snippet: str = optimize.config_snippet(result.best_params)
    report = Console(file=io.StringIO(), width=120)
    optimize.print_optimization(result, settings, console=report, top_n=1)
    assert snippet.startswith("strategy:")


def use_research(ex: exchange.Exchange, settings: config.Settings) -> None:
    study: research.Study = research.optimize(ex, ["ETHUSDT"], settings, total_limit=400,
                                              grid={"score_threshold": [0.5, 0.6]}, min_trades=1)
    rows: int = study.returns.matrix.shape[0]
    assert rows == len(study.combos) == study.result.n_combos
    if study.deflated is not None:
        dsr: float | None = study.deflated.dsr
        assert dsr is None or 0.0 <= dsr <= 1.0
    lead: int = research.smallest_warmup(settings, study.combos)
    assert lead == study.lead


def use_walkforward(ex: exchange.Exchange, settings: config.Settings) -> None:
    wf: walkforward.WalkForward = walkforward.walk_forward(
        ex, ["ETHUSDT"], settings, folds=2, total_limit=600, grid={"score_threshold": [0.5, 0.6]},
        min_trades=1)
    chosen: dict[str, Any] = wf.folds[-1].params
    stitched: float = wf.stitched.total_return_pct
    assert len(wf.folds) == 2 and chosen and stitched == stitched


def use_tickstash() -> None:
    value: list[int] = tickstash.get_or_call(("typing", 1), 5.0, lambda: [1, 2])
    assert value == [1, 2]
    entries: int = tickstash.stats()["entries"]
    assert entries >= 1
    tickstash.clear()


def use_threadtag() -> None:
    threadtag.set_bot("bot-1")
    bot: str = threadtag.get_bot()
    assert bot == "bot-1"
    record = logging.LogRecord("vantrex", logging.INFO, __file__, 1, "hello", None, None)
    kept: bool = threadtag.BotIdFilter().filter(record)
    assert kept and getattr(record, "bot") == "bot-1"
    threadtag.set_bot(None)


def use_relaylang() -> None:
    english: str = relaylang.translate("Bot başlatıldı", "en")
    assert isinstance(english, str) and relaylang.NOTIFY_PATTERNS


def use_sealvault() -> None:
    usable: bool = sealvault.available()
    stored: str = sealvault.encrypt("api-secret")
    assert usable and sealvault.decrypt(stored) == "api-secret"
    assert sealvault.decrypt(None) == ""


def main() -> None:
    """Every use; sealvault needs TOLVARA_SECRET_KEY set (a passphrase of your own)."""
    if not os.environ.get("TOLVARA_SECRET_KEY"):
        raise SystemExit("set TOLVARA_SECRET_KEY to run this script")
    with tempfile.TemporaryDirectory() as folder:
        settings = use_config(pathlib.Path(folder))
    ex = use_exchange(settings)
    use_backtest(ex, settings)
    use_analysis(ex, settings)
    use_optimize(ex, settings)
    use_research(ex, settings)
    use_walkforward(ex, settings)
    use_tickstash()
    use_threadtag()
    use_relaylang()
    use_sealvault()


if __name__ == "__main__":
    main()
