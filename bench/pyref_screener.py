"""Pure-Python vantrex.screener, line by line, for the benchmarks and as the
oracle of the differential tests: the same module attributes in the same
order, read at each call, the same argument checks and error texts, the
literal pandas chain of rank_by_volume, and the same log lines on the same
logger ("vantrex.screener"), so that records of both can be compared."""

from __future__ import annotations

import logging
import operator

import pandas as pd

from vantrex.config import Settings

# The compiled module's logger, not this file's: both write the same records.
logger = logging.getLogger("vantrex.screener")


def _type_error(name, expected, value):
    return TypeError(f"Argument '{name:.200}' has incorrect type "
                     f"(expected {expected:.200}, got {type(value).__name__:.200})")


def _float_arg(value):
    # float() would also parse a text; the typed parameter takes numbers only.
    kind = type(value)
    if hasattr(kind, "__float__"):
        return float(value)
    if hasattr(kind, "__index__"):
        return float(operator.index(value))
    raise TypeError(f"must be real number, not {kind.__name__}")


def _int_arg(name, value):
    if type(value) is int:
        return value
    kind = type(value)
    if any(hasattr(kind, m) for m in ("__index__", "__int__", "__float__")) or isinstance(value, complex):
        return int(value)
    raise _type_error(name, "int", value)


def rank_by_volume(stats_df: pd.DataFrame, allowed: set[str], min_vol: float, top_n: int) -> list[str]:
    if type(allowed) is not set:
        raise _type_error("allowed", "set", allowed)
    min_vol = _float_arg(min_vol)
    top_n = _int_arg("top_n", top_n)

    if stats_df is None or stats_df.empty:
        logger.warning("24h istatistikleri boş; taranacak sembol yok.")
        return []
    if "quote_volume" not in stats_df.columns:
        logger.error("24h istatistiklerinde 'quote_volume' sütunu yok; mevcut sütunlar: %s",
                     list(stats_df.columns))
        return []
    if top_n <= 0:
        return []

    df = stats_df.copy()
    mask_allowed = df.index.isin(allowed)
    df = df[mask_allowed]
    df = df.assign(quote_volume=pd.to_numeric(df["quote_volume"], errors="coerce"))
    df = df[df["quote_volume"].notna()]
    df = df[df["quote_volume"] >= float(min_vol)]
    passed = len(df)
    df = df.sort_values("quote_volume", ascending=False, kind="mergesort")
    result = [str(s) for s in df.index.tolist()][:top_n]

    logger.info("Evren tarandı: %d izinli sembolden %d tanesi hacim>=%.0f eşiğini geçti, ilk %d seçildi.",
                len(allowed), passed, float(min_vol), len(result))
    return result


def screen_universe(exchange, settings: Settings) -> list[str]:
    cfg = settings.universe
    allowed = set(exchange.get_usdt_symbols())
    stats = exchange.get_24h_stats()
    result = rank_by_volume(stats_df=stats, allowed=allowed, min_vol=cfg.min_24h_quote_volume,
                            top_n=cfg.max_symbols)
    if result is not None and type(result) is not list:
        raise TypeError(f"Expected list, got {type(result).__name__:.200}")
    return result


def get_symbols_for_cycle(exchange, settings: Settings) -> tuple[list[str], dict]:
    cfg = settings.strategy
    if cfg.strategy_type != "pump_hunter":
        universe = screen_universe(exchange, settings)
        if universe is not None and type(universe) is not list:
            raise TypeError(f"Expected list, got {type(universe).__name__:.200}")
        return universe, {}

    try:
        from vantrex import analysis

        kw = {
            "min_qv": cfg.ph_min_qv,
            "max_qv": cfg.ph_max_qv,
            "top_k": cfg.ph_top_k,
            "interval": cfg.ph_scan_interval,
            "recent_n": cfg.ph_recent_n,
            "baseline_w": cfg.ph_baseline_w,
            "use_cache": True,
        }
        early = analysis.run_generic_analysis(exchange, "early-pump", **dict(kw))
        wake = analysis.run_generic_analysis(exchange, "wakeup", **dict(kw))
        buys = analysis.large_order_scan(exchange, side="buy", **dict(kw))

        buy_map = {}
        for row in buys.get("results", []):
            buy_map[row["symbol"]] = row
        wake_map = {}
        for row in wake.get("results", []):
            wake_map[row["symbol"]] = row

        survivors = []
        for row in early.get("results", []):
            sym = row["symbol"]
            b = buy_map.get(sym)
            w = wake_map.get(sym)
            if b is None or w is None:
                continue
            if b.get("suspicious_wash"):
                continue
            if b.get("net_pressure") != "BUY":
                continue
            if (b.get("window_price_change_pct") or 0) <= 0:
                continue
            if (b.get("price_change_24h_pct") or 0) > cfg.ph_max_24h_change_pct:
                continue
            if (w.get("score") or 0) < cfg.ph_wakeup_min:
                continue
            if w.get("net_pressure") != "BUY":
                continue
            survivors.append(row)

        survivors.sort(key=lambda r: r.get("score", 0.0), reverse=True)
        syms = [r["symbol"] for r in survivors[:cfg.ph_candidate_pool]]
        logger.info("pump_hunter: %d küçük-cap tarandı, %d aday ikili-teyitten geçti -> %s",
                    early.get("scanned", 0), len(survivors), syms)
        return syms, buy_map
    except Exception as e:
        logger.warning("pump_hunter tarama başarısız: %s", e)
        return [], {}
