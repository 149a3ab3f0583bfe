"""``vantrex screen``: the symbols of one trading cycle."""

from __future__ import annotations

import dataclasses

from rich.console import Console
from rich.table import Table
from rich.text import Text

from vantrex.cli.output import cell
from vantrex.cli.parser import exchange, settings

__all__ = ["SCAN_FIELDS", "add_to", "run"]

#: The fields of a large-order scan row shown for each pump_hunter candidate.
SCAN_FIELDS = (
    ("score", "order score"),
    ("net_pressure", "pressure"),
    ("window_price_change_pct", "window %"),
    ("price_change_24h_pct", "24h %"),
    ("quote_volume_24h", "24h volume (USDT)"),
    ("suspicious_wash", "wash?"),
)


def add_to(commands, common, market):
    scr = commands.add_parser(
        "screen", parents=[common, market], help="the symbols of one trading cycle",
        description="Show the symbols a bot would evaluate this cycle: the volume-ranked universe, "
                    "or with the pump_hunter strategy the candidates that all three scans confirm.")
    scr.add_argument("--strategy", choices=("momentum", "pump_hunter"),
                     help="strategy type (default: the configured one)")
    scr.set_defaults(run=run)


def run(args):
    from vantrex import screener

    config = settings(args)
    if args.strategy:
        config = dataclasses.replace(
            config, strategy=dataclasses.replace(config.strategy, strategy_type=args.strategy))
    source = exchange(config)
    symbols, scan_ctx = screener.get_symbols_for_cycle(source, config)

    if config.strategy.strategy_type == "pump_hunter":
        table = Table(title=f"pump_hunter: {len(symbols)} candidates confirmed by the three scans")
        table.add_column("#", justify="right", style="cyan")
        table.add_column("symbol")
        for _, header in SCAN_FIELDS:
            table.add_column(header, justify="right")
        for rank, symbol in enumerate(symbols, 1):
            row = scan_ctx.get(symbol) or {}
            table.add_row(str(rank), Text(symbol), *(cell(row.get(k)) for k, _ in SCAN_FIELDS))
    else:
        universe = config.universe
        pairs = "1 USDT pair" if len(symbols) == 1 else f"{len(symbols)} USDT pairs"
        table = Table(title=f"Universe: {pairs} with a 24h quote volume of at least "
                            f"{universe.min_24h_quote_volume:,.0f} USDT (at most {universe.max_symbols})")
        table.add_column("#", justify="right", style="cyan")
        table.add_column("symbol")
        table.add_column("24h quote volume (USDT)", justify="right")
        stats = source.get_24h_stats() if symbols else None
        for rank, symbol in enumerate(symbols, 1):
            volume = None
            if stats is not None and symbol in stats.index:
                volume = float(stats.loc[symbol, "quote_volume"])
            table.add_row(str(rank), Text(symbol), cell(volume))
    console = Console()
    console.print(table)
    if not symbols:
        console.print("No symbols this cycle.", markup=False)
    return 0
