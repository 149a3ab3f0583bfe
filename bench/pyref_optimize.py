"""Pure-Python vantrex.optimize, step by step, for the benchmarks and as the
oracle of the tests: the same imports and module attributes in the same
order, every module-level name read at its use, the same typed parameters
and the same texts.

Four small helpers (``_arg``, ``_int_arg``, ``_float_arg``, ``_expect``) stand
in for the compiled module's argument conversions; they are the only names
the compiled module does not have.  Like it, this module needs the host
package (vantrex.config, vantrex.exchange, vantrex.backtest) at import.
"""

import itertools
import logging
from dataclasses import dataclass, replace

import pandas as pd
from rich.console import Console
from rich.table import Table

from vantrex.backtest import _warmup, run_backtest
from vantrex.config import RiskConfig, Settings, StrategyConfig
from vantrex.exchange import Exchange

logger = logging.getLogger("vantrex.optimize")

DEFAULT_GRID = {
    "score_threshold": [0.5, 0.6, 0.7],
    "stop_loss_atr_mult": [1.5, 2.0, 2.5],
    "take_profit_atr_mult": [2.0, 3.0, 4.0],
}

_STRATEGY_FIELDS = set(StrategyConfig.__dataclass_fields__.keys())
_RISK_FIELDS = set(RiskConfig.__dataclass_fields__.keys())


# -- argument conversions of the compiled module ---------------------------

def _arg(value, expected, name, none=False):
    """An argument that must be exactly `expected` (a subclass is refused)."""
    if type(value) is expected or (none and value is None):
        return value
    raise TypeError(f"Argument '{name}' has incorrect type (expected {expected.__name__}, "
                    f"got {type(value).__name__})")


def _int_arg(value, name, none=False):
    """An int argument: an exact int as it is, any other number through int()."""
    if type(value) is int or (none and value is None):
        return value
    kind = type(value)
    if (isinstance(value, (int, float, complex)) or hasattr(kind, "__index__")
            or hasattr(kind, "__int__") or hasattr(kind, "__float__")):
        return int(value)
    raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {kind.__name__})")


def _float_arg(value):
    """A float argument: the interpreter's float conversion (a text is no number)."""
    if type(value) is float:
        return value
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"must be real number, not {type(value).__name__}")
    return float(value)


def _expect(value, expected):
    """The result of a replaceable function declared to return `expected` (None passes)."""
    if value is None or type(value) is expected:
        return value
    raise TypeError(f"Expected {expected.__name__}, got {type(value).__name__}")


@dataclass
class OptimizationResult:
    """Optimization output."""

    best_params: "dict"
    in_sample: "dict"
    out_sample: "dict"
    leaderboard: "list[dict]"
    n_combos: "int"
    n_symbols: "int"


def grid_combos(grid: "dict[str, list]") -> "list[dict]":
    """Expands a parameter grid into the list of its combinations, in product order."""
    _arg(grid, dict, "grid")
    keys = list(grid.keys())
    values = [grid[k] for k in keys]
    return [dict(zip(keys, combo)) for combo in itertools.product(*values)]


def apply_params(settings: "Settings", params: "dict") -> "Settings":
    """Returns a new Settings with the combination laid over the strategy and risk parts."""
    _arg(params, dict, "params")
    unknown = set(params.keys()) - _STRATEGY_FIELDS - _RISK_FIELDS
    if unknown:
        raise ValueError(f"Bilinmeyen optimizasyon parametresi: {sorted(unknown)}")
    strat_over = {k: v for k, v in params.items() if k in _STRATEGY_FIELDS}
    risk_over = {k: v for k, v in params.items() if k in _RISK_FIELDS}
    new_strat = replace(settings.strategy, **strat_over)
    new_risk = replace(settings.risk, **risk_over)
    return replace(settings, strategy=new_strat, risk=new_risk)


def split_data(data: "dict[str, pd.DataFrame]", is_frac: "float",
               lead: "int") -> "tuple[dict[str, pd.DataFrame], dict[str, pd.DataFrame]]":
    """Splits every symbol's candles into an in-sample slice and an out-of-sample
    slice that starts `lead` bars before the split point."""
    _arg(data, dict, "data")
    is_frac = _float_arg(is_frac)
    lead = _int_arg(lead, "lead")
    is_data = {}
    oos_data = {}
    for sym, df in data.items():
        n = len(df)
        split = int(n * is_frac)
        # A negative split point would count from the end and leak OOS bars into IS.
        is_slice = df.iloc[:max(split, 0)]
        oos_slice = df.iloc[max(split - lead, 0):]
        if len(is_slice) > lead:
            is_data[sym] = is_slice
        if len(oos_slice) > lead:
            oos_data[sym] = oos_slice
    return is_data, oos_data


def objective(metrics: "dict", min_trades: "int" = 5) -> "float":
    """Risk-adjusted score of one backtest: Sharpe, else return over drawdown,
    shrunk for small samples; negative infinity below `min_trades` trades."""
    _arg(metrics, dict, "metrics")
    min_trades = _int_arg(min_trades, "min_trades")
    num_trades = int(metrics.get("num_trades", 0) or 0)
    if num_trades < min_trades:
        return float("-inf")
    ret = float(metrics.get("total_return_pct", float("-inf")))
    if ret == float("-inf"):
        return float("-inf")
    sharpe = metrics.get("sharpe")
    max_dd = float(metrics.get("max_drawdown_pct", 0.0) or 0.0)
    if sharpe is not None and sharpe != float("inf") and sharpe != float("-inf"):
        base = float(sharpe)
    elif max_dd > 0:
        base = ret / max_dd
    else:
        base = ret / 100
    confidence = num_trades / (num_trades + min_trades)
    return float(confidence * base)


def run_optimization(exchange: "Exchange", symbols: "list[str]", settings: "Settings",
                     total_limit: "int" = 1000, is_frac: "float" = 0.7, lead: "int | None" = None,
                     grid: "dict[str, list] | None" = None,
                     min_trades: "int" = 5) -> "OptimizationResult":
    """Walk-forward grid search: every combination backtested on the in-sample
    slices, the best one validated on the out-of-sample slices."""
    _arg(symbols, list, "symbols")
    total_limit = _int_arg(total_limit, "total_limit")
    is_frac = _float_arg(is_frac)
    lead = _int_arg(lead, "lead", none=True)
    _arg(grid, dict, "grid", none=True)
    min_trades = _int_arg(min_trades, "min_trades")

    if not grid:
        grid = DEFAULT_GRID
    combos = _expect(grid_combos(grid), list)
    if not combos:
        raise ValueError("Boş parametre ızgarası.")

    trading_symbols = list(symbols)
    fetch_symbols = list(symbols)
    rsym = settings.strategy.regime_symbol
    if settings.strategy.use_regime_filter and rsym not in fetch_symbols:
        fetch_symbols.append(rsym)

    data = {}
    for sym in fetch_symbols:
        df = exchange.get_klines(sym, settings.timeframe, total_limit)
        if df is not None and len(df) >= int(total_limit * 0.6):
            data[sym] = df
    if not data:
        raise RuntimeError("Optimizasyon için yeterli veri çekilemedi.")

    if lead is None:
        lead = int(min(_warmup(apply_params(settings, c)) for c in combos))

    is_data, oos_data = split_data(data, is_frac, lead)
    if not is_data:
        raise RuntimeError("In-sample dilimi boş; total_limit/is_frac/lead ayarlarını gözden geçirin.")
    is_symbols = [s for s in trading_symbols if s in is_data]
    oos_symbols = [s for s in trading_symbols if s in oos_data]
    if not is_symbols:
        raise RuntimeError("In-sample işlem sembolü kalmadı (veri/slice ayarlarını gözden geçirin).")

    logger.info("Optimizasyon: %d combo × %d sembol (IS=%d sembol, OOS=%d sembol, lead=%d)",
                len(combos), len(data), len(is_symbols), len(oos_symbols), lead)

    leaderboard = []
    for params in combos:
        s = apply_params(settings, params)
        res = run_backtest(exchange, is_symbols, s, klines_data=is_data, quiet=True)
        leaderboard.append({"params": params, "is_metrics": res.metrics,
                            "score": objective(res.metrics, min_trades)})
    leaderboard.sort(key=lambda r: r["score"], reverse=True)
    best = leaderboard[0]

    oos_metrics = {}
    if oos_data:
        s_best = apply_params(settings, best["params"])
        oos_res = run_backtest(exchange, oos_symbols, s_best, klines_data=oos_data, quiet=True)
        oos_metrics = _expect(oos_res.metrics, dict)

    return OptimizationResult(best_params=best["params"], in_sample=best["is_metrics"],
                              out_sample=oos_metrics, leaderboard=leaderboard,
                              n_combos=len(combos), n_symbols=len(data))


def print_optimization(result: "OptimizationResult", settings: "Settings",
                       console: "Console | None" = None, top_n: "int" = 10) -> "None":
    """Prints the leaderboard + IS/OOS validation + overfitting warning + config block."""
    top_n = _int_arg(top_n, "top_n")
    if top_n < 0:
        raise ValueError(f"top_n negatif olamaz: {top_n}")
    if not console:
        console = Console()
    keys = list(result.best_params.keys())

    shown = min(top_n, len(result.leaderboard))
    table = Table(title="Grid-Search Liderlik Tablosu (In-Sample) — en iyi " + str(shown) + "/"
                  + str(result.n_combos) + " combo, " + str(result.n_symbols) + " sembol")
    table.add_column("#", justify="right", style="cyan")
    for k in keys:
        table.add_column(k, justify="right")
    table.add_column("IS getiri %", justify="right", style="green")
    table.add_column("PF", justify="right")
    table.add_column("İşlem", justify="right")
    table.add_column("MaxDD %", justify="right")
    for i, row in enumerate(result.leaderboard[:top_n], 1):
        params = [str(row["params"][k]) for k in keys]  # the cells in column order
        m = row["is_metrics"]
        table.add_row(str(i), *params,
                      _fmt(m, "total_return_pct"), _fmt(m, "profit_factor"),
                      str(m.get("num_trades", 0)), _fmt(m, "max_drawdown_pct"))
    console.print(table)

    val = Table(title="En İyi Parametreler — IS vs OUT-OF-SAMPLE Doğrulama")
    val.add_column("Metrik", style="cyan")
    val.add_column("In-Sample", justify="right")
    val.add_column("Out-of-Sample", justify="right", style="bold")
    for label, key in (("Getiri %", "total_return_pct"), ("İşlem sayısı", "num_trades"),
                       ("Kazanma %", "win_rate"), ("Profit factor", "profit_factor"),
                       ("Maks. düşüş %", "max_drawdown_pct"), ("Sharpe", "sharpe")):
        val.add_row(label, _fmt(result.in_sample, key), _fmt(result.out_sample, key))
    console.print(val)

    console.print("\n[bold]En iyi parametreler:[/] " + str(result.best_params))

    is_ret = result.in_sample.get("total_return_pct", 0.0)
    if not result.out_sample:
        console.print("[yellow]OOS dilimi oluşturulamadı (yetersiz veri).[/]")
    else:
        oos_ret = result.out_sample.get("total_return_pct", 0.0)
        if oos_ret < 0 and is_ret > 0:
            console.print("[bold red]UYARI:[/] OOS getiri NEGATİF ama IS pozitif — güçlü "
                          "AŞIRI-UYUM işareti. Bu parametrelere güvenmeyin; daha çok "
                          "sembol/veriyle veya daha dar ızgarayla tekrar deneyin.")
        elif is_ret > 0 and oos_ret < is_ret * 0.4:
            console.print("[yellow]NOT:[/] OOS getiri IS'in epey altında — sağlamlık zayıf "
                          "olabilir; tek bir parametre setine fazla güvenmeyin.")
        elif oos_ret > 0:
            console.print("[green]OOS getiri POZİTİF — parametreler görülmeyen veride de "
                          "tutarlı görünüyor (yine de kâr garantisi DEĞİL).[/]")

    if is_ret == float("-inf") or result.leaderboard[0]["score"] == float("-inf"):
        console.print("[yellow]NOT:[/] Hiçbir combo min işlem sayısını geçmedi; sonuçlar "
                      "güvenilmez. total_limit'i artırın veya score_threshold'u düşürün.")

    console.print("\n[bold]config.yaml'a uygulamak için:[/]")
    console.print(config_snippet(result.best_params))


def config_snippet(params: "dict") -> "str":
    """Returns the best parameters as a block that can be pasted into config.yaml."""
    _arg(params, dict, "params")
    strat = {k: v for k, v in params.items() if k in _STRATEGY_FIELDS}
    risk = {k: v for k, v in params.items() if k in _RISK_FIELDS}
    lines = []
    if strat:
        lines.append("strategy:")
        for k, v in strat.items():
            lines.append("  " + str(k) + ": " + str(v))
    if risk:
        lines.append("risk:")
        for k, v in risk.items():
            lines.append("  " + str(k) + ": " + str(v))
    return "\n".join(lines)


def _fmt(metrics: "dict", key: "str") -> "str":
    _arg(metrics, dict, "metrics")
    _arg(key, str, "key")
    v = metrics.get(key)
    if v is None:
        return "-"
    if v == float("inf"):
        return "inf"
    if isinstance(v, float):
        return format(v, ".2f")
    return str(v)
