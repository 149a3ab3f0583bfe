"""The parser of ``python -m vantrex`` and the options several commands share.

Each command module adds its own subparser (``add_to(commands, common,
market)``) and runs it (``run(args)``); ``common`` holds the logging options
of every command, ``market`` those that say where candles come from.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import sys

import vantrex
from vantrex.config import TIMEFRAMES, load_settings

__all__ = ["MIN_SHARE", "exchange", "fraction", "int_at_least", "parse", "plot_path", "settings",
           "symbol_list"]


def int_at_least(low):
    """An argument type: an integer of at least ``low``."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {value}")
        return value
    parse.__name__ = "integer"
    return parse


#: Share of the candles asked for a symbol must reach to take part (the optimizer's rule).
MIN_SHARE = 0.6


def fraction(text):
    """An argument type: a number greater than 0 and at most 1."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"must be greater than 0 and at most 1, got {text}")
    return value


def plot_path(text):
    """An argument type: a picture's file name, .png or .svg."""
    from vantrex._picture import PLOT_SUFFIXES

    if os.path.splitext(text)[1].lower() not in PLOT_SUFFIXES:
        raise argparse.ArgumentTypeError(f"the file name must end in .png or .svg, got {text!r}")
    return text


def symbol_list(text):
    """An argument type: distinct symbols, A,B,C."""
    symbols = [s.strip().upper() for s in text.split(",")]
    if not all(symbols):
        raise argparse.ArgumentTypeError(f"empty symbol in {text!r} (write A,B,C)")
    seen = set()
    for s in symbols:
        if s in seen:
            raise argparse.ArgumentTypeError(f"{s} is listed twice")
        seen.add(s)
    return symbols


def _symbol(text):
    symbol = text.strip().upper()
    if not symbol or not symbol.isalnum():
        raise argparse.ArgumentTypeError(f"not a symbol: {text!r}")
    return symbol


def _logging_options(parser, default):
    parser.add_argument("-v", "--verbose", action="store_true", default=default,
                        help="show INFO log lines")
    parser.add_argument("--debug", action="store_true", default=default,
                        help="show DEBUG log lines and tracebacks")


def _build(commands):
    # The logging options go before or after the command (vantrex -v optimize,
    # vantrex optimize -v); a command's own copy leaves what was given before it.
    common = argparse.ArgumentParser(add_help=False)
    _logging_options(common, argparse.SUPPRESS)

    market = argparse.ArgumentParser(add_help=False)
    market.add_argument("--config", metavar="PATH",
                        help="a config.yaml (default: config.yaml in the working directory if there "
                             "is one, else the built-in defaults)")
    source = market.add_mutually_exclusive_group()
    source.add_argument("--data", metavar="DIR",
                        help="candle files (SYMBOL_TIMEFRAME.csv or .parquet) instead of the sample market")
    source.add_argument("--live", action="store_true", help="the exchange's public REST endpoints")
    market.add_argument("--testnet", action="store_true",
                        help="the exchange's test network (public REST; implies --live)")
    market.add_argument("--timeframe", choices=tuple(TIMEFRAMES), metavar="TF",
                        help="the candles' timeframe, one of " + ", ".join(TIMEFRAMES)
                             + " (default: the configured one)")
    regime = market.add_mutually_exclusive_group()
    regime.add_argument("--regime-symbol", type=_symbol, metavar="SYMBOL",
                        help="the symbol whose trend allows entries (default: the configured one)")
    regime.add_argument("--no-regime-filter", action="store_true",
                        help="trade without the regime filter (then no regime symbol is needed)")

    parser = argparse.ArgumentParser(
        prog="vantrex", description="vantrex: optimizer, screener, secrets and notifications.",
        epilog="Run 'vantrex COMMAND --help' for the options of a command.")
    parser.add_argument("--version", action="version", version=f"vantrex {vantrex.__version__}")
    _logging_options(parser, False)
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in commands:
        command.add_to(subparsers, common, market)
    return parser, subparsers.choices


def parse(commands, argv=None):
    """The parsed arguments of ``argv`` for ``commands`` (modules), or the exit
    status when there is nothing to run (--help, --version, a usage error)."""
    parser, by_name = _build(commands)
    try:
        args, extra = parser.parse_known_args(argv)
        # Errors found after parsing are the command's: its usage line is shown.
        command = by_name.get(args.command, parser)
        if extra and args.command in ("seal", "unseal"):
            # What was typed may be the secret itself: it is not repeated back.
            command.error(f"{args.command} takes no arguments (not shown); it reads from standard input")
        if extra:
            command.error("unrecognized arguments: " + " ".join(extra))
        if getattr(args, "data", None) and args.testnet:
            command.error("argument --testnet: not allowed with argument --data")
        check = getattr(args, "check", None)
        if check is not None:
            check(args, command)
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else 2
    if getattr(args, "testnet", False):
        args.live = True
    args.argv = list(sys.argv[1:] if argv is None else argv)
    return args


def settings(args, base=None):
    """The configuration (``base``, else the file given, else config.yaml of the
    working directory, else the defaults) with the data options laid over: the
    source, the timeframe, the regime symbol (which turns the filter on) or no
    regime filter."""
    found = load_settings(args.config) if base is None else base
    # A file nobody named: say so (with -v the log line already does).
    if base is None and args.config is None and found.config_file and not (args.verbose or args.debug):
        args.stderr.print(f"configuration read from {found.config_file}", markup=False,
                          highlight=False, soft_wrap=True)
    source = found.exchange
    if args.data:
        source = dataclasses.replace(source, source="files", data_dir=os.path.abspath(args.data))
    elif args.live:
        source = dataclasses.replace(source, source="rest")
    found = dataclasses.replace(found, exchange=source, testnet=found.testnet or args.testnet)
    if args.timeframe:
        found = dataclasses.replace(found, timeframe=args.timeframe)
    if args.regime_symbol or args.no_regime_filter:
        strategy = found.strategy
        if args.regime_symbol:
            strategy = dataclasses.replace(strategy, regime_symbol=args.regime_symbol,
                                           use_regime_filter=True)
        else:
            strategy = dataclasses.replace(strategy, use_regime_filter=False)
        found = dataclasses.replace(found, strategy=strategy)
    return found


def exchange(settings):
    """The market data source the settings name."""
    from vantrex.exchange import Exchange

    return Exchange.from_settings(settings)
