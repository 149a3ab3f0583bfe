"""The command line, ``python -m vantrex <command>``.

Commands:

- ``optimize``: the walk-forward grid search of ``vantrex.optimize`` and its
  report, on the bundled sample market unless told otherwise, with a
  progress bar; ``--jobs N`` / ``--cluster ADDRESS`` spread the backtests.
  After the report, a panel on how much of the winner is luck (see
  ``vantrex._panel``), and with ``--plot PATH`` a picture of the run.
- ``screen``: the symbols of one trading cycle (``vantrex.screener``).
- ``seal`` / ``unseal``: a secret read from standard input turned into its
  stored form and back (``vantrex.sealvault``).
- ``translate``: a notification text in another language (``vantrex.relaylang``).

It composes the modules through their public attributes, as any host does,
and changes nothing in them.  Exit status: 0 on success, 2 on bad usage,
1 on a failure (one line on standard error; ``--debug`` adds the traceback),
130 when interrupted.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import getpass
import json
import logging
import math
import os
import sys
import tempfile
import time
import traceback
import types
import typing

import yaml
from rich.console import Console
from rich.progress import BarColumn, Progress, ProgressColumn, TextColumn, TimeRemainingColumn
from rich.table import Table
from rich.text import Text

import vantrex
from vantrex import threadtag
from vantrex.config import ConfigError, RiskConfig, StrategyConfig, load_settings

__all__ = ["main"]

logger = logging.getLogger(__name__)

#: The bot id of every log line the command line writes.
BOT_ID = "cli"
LANGUAGES = ("en", "es", "de", "ar", "pt", "tr")
LOG_FORMAT = "%(levelname)s [%(bot)s] %(name)s: %(message)s"


class CommandError(Exception):
    """A failure the user can act on; its text is the whole message."""


# -- argument types ----------------------------------------------------------

def _int_at_least(low):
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


def _fraction(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"must be greater than 0 and at most 1, got {text}")
    return value


def _plot_path(text):
    from vantrex._panel import PLOT_SUFFIXES

    if os.path.splitext(text)[1].lower() not in PLOT_SUFFIXES:
        raise argparse.ArgumentTypeError(f"the file name must end in .png or .svg, got {text!r}")
    return text


def _symbol_list(text):
    symbols = [s.strip().upper() for s in text.split(",")]
    if not all(symbols):
        raise argparse.ArgumentTypeError(f"empty symbol in {text!r} (write A,B,C)")
    seen = set()
    for s in symbols:
        if s in seen:
            raise argparse.ArgumentTypeError(f"{s} is listed twice")
        seen.add(s)
    return symbols


# -- the parser --------------------------------------------------------------

def _parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-v", "--verbose", action="store_true", help="show INFO log lines")
    common.add_argument("--debug", action="store_true", help="show DEBUG log lines and tracebacks")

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

    parser = argparse.ArgumentParser(
        prog="vantrex", description="vantrex: optimizer, screener, secrets and notifications.",
        epilog="Run 'vantrex COMMAND --help' for the options of a command.")
    parser.add_argument("--version", action="version", version=f"vantrex {vantrex.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    opt = commands.add_parser(
        "optimize", parents=[common, market],
        help="grid search with in-sample/out-of-sample validation, and its report",
        description="Backtest every combination of a parameter grid on the first part of each "
                    "symbol's candles, validate the best one on the rest, and print the report. "
                    "Needs no network and no configuration: by default it runs on the bundled "
                    "sample market.")
    opt.add_argument("--symbols", type=_symbol_list, metavar="A,B,...",
                     help="symbols to trade (default: the configured volume-ranked universe)")
    opt.add_argument("--limit", type=_int_at_least(1), default=1000, metavar="N",
                     help="candles per symbol (default: %(default)s)")
    opt.add_argument("--is-frac", type=_fraction, default=0.7, metavar="F",
                     help="in-sample share of each symbol's candles (default: %(default)s)")
    opt.add_argument("--lead", type=_int_at_least(0), metavar="N",
                     help="lead-in bars of the out-of-sample part (default: the smallest warmup)")
    opt.add_argument("--grid", metavar="PATH",
                     help="a YAML or JSON file mapping each parameter to its candidate values")
    opt.add_argument("--min-trades", type=_int_at_least(1), default=5, metavar="N",
                     help="fewest trades a combination needs to be scored (default: %(default)s)")
    opt.add_argument("--top", type=_int_at_least(0), default=10, metavar="N",
                     help="leaderboard rows to show (default: %(default)s)")
    opt.add_argument("--json", metavar="PATH",
                     help="also write the result, the leaderboard and the settings used as JSON "
                          "('-': to standard output, the report then goes to standard error); "
                          "infinite and undefined numbers are written as \"inf\", \"-inf\", \"nan\"")
    opt.add_argument("--plot", type=_plot_path, metavar="PATH",
                     help="also draw the run (score heatmap, the winner's equity, the overfitting "
                          "logits) to a .png or .svg file (needs the 'plot' extra)")
    spread = opt.add_mutually_exclusive_group()
    spread.add_argument("--jobs", type=_int_at_least(1), default=1, metavar="N",
                        help="run the backtests on N local processes (default: 1, in this process)")
    spread.add_argument("--cluster", metavar="ADDRESS",
                        help="run the backtests on a running Dask cluster, e.g. tcp://10.0.0.5:8786 "
                             "(needs the 'cluster' extra)")
    opt.set_defaults(run=_optimize)

    scr = commands.add_parser(
        "screen", parents=[common, market], help="the symbols of one trading cycle",
        description="Show the symbols a bot would evaluate this cycle: the volume-ranked universe, "
                    "or with the pump_hunter strategy the candidates that all three scans confirm.")
    scr.add_argument("--strategy", choices=("momentum", "pump_hunter"),
                     help="strategy type (default: the configured one)")
    scr.set_defaults(run=_screen)

    seal = commands.add_parser(
        "seal", parents=[common], help="print the stored form of a secret read from standard input",
        description="Read a secret from standard input (without echo on a terminal) and print the "
                    "form to store. Uses TOLVARA_SECRET_KEY; see the README.")
    seal.set_defaults(run=_seal)

    unseal = commands.add_parser(
        "unseal", parents=[common], help="print the secret of a stored value read from standard input",
        description="Read a stored value from standard input and print the secret it holds.")
    unseal.set_defaults(run=_unseal)

    tr = commands.add_parser(
        "translate", parents=[common], help="print a notification text in another language",
        description="Translate a (Turkish) notification text.")
    tr.add_argument("--lang", choices=LANGUAGES,
                    help="target language (default: TOLVARA_NOTIFY_LANG; tr leaves the text as it is)")
    tr.add_argument("text", nargs="+", metavar="TEXT", help="the text (several words are joined by blanks)")
    tr.set_defaults(run=_translate)
    return parser


# -- main --------------------------------------------------------------------

def main(argv=None) -> int:
    """Run one command; returns the exit status."""
    parser = _parser()
    try:
        args, extra = parser.parse_known_args(argv)
        if extra and args.command in ("seal", "unseal"):
            # What was typed may be the secret itself: it is not repeated back.
            parser.error(f"{args.command} takes no arguments (not shown); it reads from standard input")
        if extra:
            parser.error("unrecognized arguments: " + " ".join(extra))
        if getattr(args, "data", None) and args.testnet:
            parser.error("argument --testnet: not allowed with argument --data")
    except SystemExit as e:  # --help, --version and usage errors
        return e.code if isinstance(e.code, int) else 2
    if getattr(args, "testnet", False):
        args.live = True
    # One console for standard error, so log lines print above the progress bar.
    args.stderr = Console(stderr=True)

    with _logging(args):
        try:
            return args.run(args) or 0
        except KeyboardInterrupt:
            _fail("interrupted")
            return 130
        except BrokenPipeError:
            # The reader of our output went away; say nothing more to it.
            with contextlib.suppress(OSError):
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
        except Exception as e:
            if args.debug:
                traceback.print_exc()
            _fail(_describe(e))
            return 1


def _describe(error):
    """One line for a failure: its own text for the errors users meet, else its type too."""
    text = str(error)
    if not isinstance(error, (CommandError, ConfigError, RuntimeError, ValueError, OSError)) or not text:
        text = f"{type(error).__name__}: {text}" if text else type(error).__name__
    return " ".join(text.split("\n"))


def _fail(text):
    sys.stderr.write(f"vantrex: error: {text}\n")
    sys.stderr.flush()


class _ConsoleHandler(logging.Handler):
    """Log lines on a rich console, so they print above a running progress bar."""

    def __init__(self, console):
        super().__init__()
        self.console = console

    def emit(self, record):
        try:
            line = self.format(record)
            self.console.print(line, markup=False, highlight=False, emoji=False, soft_wrap=True)
        except Exception:
            self.handleError(record)


@contextlib.contextmanager
def _logging(args):
    """Log lines of the vantrex loggers on standard error, tagged with the bot id."""
    handler = _ConsoleHandler(args.stderr)
    handler.setFormatter(logging.Formatter(LOG_FORMAT))
    handler.addFilter(threadtag.BotIdFilter())
    root, ours = logging.getLogger(), logging.getLogger("vantrex")
    saved = root.level, ours.level, threadtag.get_bot()
    root.addHandler(handler)
    if root.level == logging.NOTSET or root.level > logging.WARNING:
        root.setLevel(logging.WARNING)
    ours.setLevel(logging.DEBUG if args.debug else logging.INFO if args.verbose else logging.WARNING)
    threadtag.set_bot(BOT_ID)
    try:
        yield
    finally:
        root.removeHandler(handler)
        root.setLevel(saved[0])
        ours.setLevel(saved[1])
        threadtag.set_bot(saved[2])


# -- shared pieces -------------------------------------------------------------

def _settings(args):
    """The configuration (the file given, else config.yaml of the working directory, else the
    defaults) with the data source options laid over."""
    settings = load_settings(args.config)
    if args.config is None and settings.config_file:  # a file nobody named: say so
        args.stderr.print(f"configuration read from {settings.config_file}", markup=False,
                          highlight=False, soft_wrap=True)
    exchange = settings.exchange
    if args.data:
        exchange = dataclasses.replace(exchange, source="files", data_dir=os.path.abspath(args.data))
    elif args.live:
        exchange = dataclasses.replace(exchange, source="rest")
    return dataclasses.replace(settings, exchange=exchange, testnet=settings.testnet or args.testnet)


def _exchange(settings):
    from vantrex.exchange import Exchange

    return Exchange.from_settings(settings)


def _cell(value):
    # Text, not markup: names and values from a market are shown as they are.
    if isinstance(value, float):
        return Text(f"{value:,.2f}")
    return Text("-" if value is None else str(value))


# -- optimize ------------------------------------------------------------------

def _optimize(args):
    from vantrex import _panel, _parallel, optimize, screener

    for option, path in (("--json", args.json), ("--plot", args.plot)):
        if path and path != "-":
            folder = os.path.dirname(os.path.abspath(path))
            if not os.path.isdir(folder):
                raise CommandError(f"{option}: no such folder: {folder}")
    if args.plot:
        try:
            _panel.require_matplotlib()
        except ImportError:
            raise CommandError("--plot needs matplotlib, which is not installed: "
                               "pip install 'vantrex[plot]'") from None
    settings = _settings(args)
    grid = load_grid(args.grid) if args.grid else None
    combos = optimize.grid_combos(grid or optimize.DEFAULT_GRID)
    exchange = _exchange(settings)
    symbols = args.symbols
    if symbols is None:
        symbols = screener.screen_universe(exchange, settings)
        if not symbols:
            raise CommandError("the universe screen found no symbols; name them with --symbols")

    if args.cluster:
        backend = _parallel.DaskCluster(args.cluster)
    elif args.jobs > 1:
        backend = _parallel.ProcessPool(args.jobs)
    else:
        backend = None

    console = args.stderr
    progress = Progress(TextColumn("{task.description}"), BarColumn(),
                        TextColumn("{task.completed}/{task.total}"), _RateColumn(),
                        TextColumn("left"), TimeRemainingColumn(), console=console, transient=True,
                        disable=not console.is_terminal)
    task = progress.add_task("in-sample backtests", total=len(combos))
    with contextlib.ExitStack() as stack:
        if backend is not None:
            stack.enter_context(backend)
        stack.enter_context(progress)
        relay = stack.enter_context(_parallel.BacktestRelay(
            optimize, combos, settings, backend=backend,
            on_done=lambda: progress.advance(task)))
        started = time.monotonic()
        result = optimize.run_optimization(exchange, symbols, settings, total_limit=args.limit,
                                           is_frac=args.is_frac, lead=args.lead, grid=grid,
                                           min_trades=args.min_trades)
        took = time.monotonic() - started
    if console.is_terminal:  # the bar is gone; say what it measured
        console.print(f"{len(combos)} combinations backtested in {took:.1f} s "
                      f"({backend or 'this process'})", markup=False, highlight=False)

    started = time.monotonic()
    figures = _panel.compute(relay, result)
    added = time.monotonic() - started  # what the panel costs the command, logged below

    report = Console()
    if args.json:
        document = _json_document(result, settings, symbols, args, grid or optimize.DEFAULT_GRID)
        started = time.monotonic()
        document["overfitting"] = _panel.to_json(figures)
        added += time.monotonic() - started
        if args.json == "-":
            _write_json(document, sys.stdout)
            report = Console(stderr=True)
        else:
            _save_json(document, args.json)
    optimize.print_optimization(result, settings, console=report, top_n=args.top)
    started = time.monotonic()
    report.print(_panel.panel(figures))
    added += time.monotonic() - started
    logger.debug("luck panel: %d trials x %d bars, %.3f s", *figures.returns.matrix.shape, added)
    if args.plot:
        started = time.monotonic()
        _panel.write_plot(args.plot, figures, result, relay, grid or optimize.DEFAULT_GRID)
        logger.debug("picture drawn in %.3f s", time.monotonic() - started)
        report.print(Text(f"picture written to {args.plot}"), soft_wrap=True)  # a path, whole
    return 0


class _RateColumn(ProgressColumn):
    """Backtests per second."""

    def render(self, task):
        speed = task.finished_speed or task.speed
        return Text("" if speed is None else f"{speed:.1f}/s")


def load_grid(path):
    """A parameter grid from a YAML or JSON file: parameter name -> list of candidates.

    Each name must be a strategy or risk setting and each candidate a value
    that setting accepts (an integer where whole numbers are meant, a number
    within the setting's range, ...); raises :class:`ConfigError` otherwise.
    """
    path = os.fspath(path)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        raise ConfigError(path, None, "file not found") from None
    except (OSError, UnicodeError) as e:
        raise ConfigError(path, None, f"cannot read the file ({getattr(e, 'strerror', None) or e})") from None
    try:
        doc = json.loads(text) if path.lower().endswith(".json") else yaml.safe_load(text)
    except ValueError as e:  # json's errors are ValueErrors
        raise ConfigError(path, None, f"not valid JSON ({e})") from None
    except yaml.YAMLError as e:
        raise ConfigError(path, None, f"not valid YAML ({getattr(e, 'problem', None) or e})") from None
    if not isinstance(doc, dict) or not doc:
        raise ConfigError(path, None, "must map each parameter to a list of candidate values, "
                                      "e.g. score_threshold: [0.5, 0.6]")
    fields = {}
    for cls in (StrategyConfig, RiskConfig):
        hints = typing.get_type_hints(cls)
        for f in dataclasses.fields(cls):
            fields.setdefault(f.name, (hints[f.name], f.metadata.get("check")))
    grid = {}
    for key, values in doc.items():
        if key not in fields:
            raise ConfigError(path, key, "not a strategy or risk setting (those are: "
                                         + ", ".join(fields) + ")")
        if not isinstance(values, list) or not values:
            raise ConfigError(path, key, f"must be a non-empty list of candidate values, got {values!r}")
        hint, check = fields[key]
        grid[key] = [_candidate(path, key, v, hint, check) for v in values]
    return grid


_WORDS = {bool: "true or false", int: "an integer", float: "a number", str: "a text"}


def _candidate(path, key, value, hint, check):
    """One candidate value, checked as the configuration loader checks the setting."""
    optional = typing.get_origin(hint) is typing.Union or isinstance(hint, types.UnionType)
    tp = next(a for a in typing.get_args(hint) if a is not type(None)) if optional else hint
    if value is None and optional:
        return None
    if tp is float and isinstance(value, (int, float)) and not isinstance(value, bool):
        value = float(value)
        ok = math.isfinite(value)
    else:
        ok = type(value) is tp
    if not ok:
        raise ConfigError(path, key, f"candidate {value!r} must be {_WORDS.get(tp, tp.__name__)}")
    if check is not None and hasattr(check, "test") and not check.test(value):
        raise ConfigError(path, key, f"candidate {value!r}: {check.text}")
    return value


def _json_document(result, settings, symbols, args, grid):
    leaderboard = [{"rank": rank, "params": row["params"], "score": row["score"],
                    "is_metrics": row["is_metrics"]}
                   for rank, row in enumerate(result.leaderboard, 1)]
    return {
        "result": {"best_params": result.best_params, "in_sample": result.in_sample,
                   "out_sample": result.out_sample, "n_combos": result.n_combos,
                   "n_symbols": result.n_symbols},
        "leaderboard": leaderboard,
        "settings": {"symbols": symbols, "total_limit": args.limit, "is_frac": args.is_frac,
                     "lead": args.lead, "min_trades": args.min_trades, "grid": grid,
                     "config": dataclasses.asdict(settings)},
    }


def _plain(value):
    """``value`` in JSON's own types; numbers JSON cannot write become "inf", "-inf" or "nan"."""
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return float(value)
    if hasattr(value, "item"):  # a NumPy scalar
        return _plain(value.item())
    return str(value)


def _write_json(document, stream):
    json.dump(_plain(document), stream, indent=2, ensure_ascii=False, allow_nan=False)
    stream.write("\n")
    stream.flush()


def _save_json(document, path):
    """Write the file whole or not at all."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=".vantrex-", suffix=".json", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            _write_json(document, f)
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


# -- screen --------------------------------------------------------------------

#: The fields of a large-order scan row shown for each pump_hunter candidate.
SCAN_FIELDS = (
    ("score", "order score"),
    ("net_pressure", "pressure"),
    ("window_price_change_pct", "window %"),
    ("price_change_24h_pct", "24h %"),
    ("quote_volume_24h", "24h volume (USDT)"),
    ("suspicious_wash", "wash?"),
)


def _screen(args):
    from vantrex import screener

    settings = _settings(args)
    if args.strategy:
        settings = dataclasses.replace(
            settings, strategy=dataclasses.replace(settings.strategy, strategy_type=args.strategy))
    exchange = _exchange(settings)
    symbols, scan_ctx = screener.get_symbols_for_cycle(exchange, settings)

    if settings.strategy.strategy_type == "pump_hunter":
        table = Table(title=f"pump_hunter: {len(symbols)} candidates confirmed by the three scans")
        table.add_column("#", justify="right", style="cyan")
        table.add_column("symbol")
        for _, header in SCAN_FIELDS:
            table.add_column(header, justify="right")
        for rank, symbol in enumerate(symbols, 1):
            row = scan_ctx.get(symbol) or {}
            table.add_row(str(rank), Text(symbol), *(_cell(row.get(k)) for k, _ in SCAN_FIELDS))
    else:
        universe = settings.universe
        table = Table(title=f"Universe: {len(symbols)} USDT pairs with a 24h quote volume of at least "
                            f"{universe.min_24h_quote_volume:,.0f} USDT (at most {universe.max_symbols})")
        table.add_column("#", justify="right", style="cyan")
        table.add_column("symbol")
        table.add_column("24h quote volume (USDT)", justify="right")
        stats = exchange.get_24h_stats() if symbols else None
        for rank, symbol in enumerate(symbols, 1):
            volume = None
            if stats is not None and symbol in stats.index:
                volume = float(stats.loc[symbol, "quote_volume"])
            table.add_row(str(rank), Text(symbol), _cell(volume))
    console = Console()
    console.print(table)
    if not symbols:
        console.print("No symbols this cycle.", markup=False)
    return 0


# -- seal / unseal ---------------------------------------------------------------

def _read_stdin(prompt, what):
    """One value from standard input: without echo on a terminal, else all of it less the final line break."""
    if sys.stdin is None:
        raise CommandError(f"no standard input to read the {what} from")
    try:
        if sys.stdin.isatty():
            text = getpass.getpass(prompt)
        else:
            text = sys.stdin.read()
            if text.endswith("\n"):
                text = text[:-2] if text.endswith("\r\n") else text[:-1]
    except UnicodeError:
        # The codec's message would quote a piece of the input.
        raise CommandError(f"the {what} on standard input is not valid UTF-8 text") from None
    if not text:
        raise CommandError(f"no {what} on standard input")
    return text


def _seal(args):
    from vantrex import sealvault

    secret = _read_stdin("Secret (not shown): ", "secret")
    try:
        stored = sealvault.encrypt(secret)
    except UnicodeError:
        raise CommandError("the secret on standard input is not valid UTF-8 text") from None
    sys.stdout.write(stored + "\n")
    sys.stdout.flush()
    return 0


def _unseal(args):
    from vantrex import sealvault

    stored = _read_stdin("Stored value (not shown): ", "stored value")
    try:
        secret = sealvault.decrypt(stored)
    except RuntimeError:
        raise  # the module's own texts name the setting at fault and nothing else
    except Exception as e:
        # Decoding and cipher errors could quote a piece of the value or the secret.
        if type(e).__name__ == "InvalidToken":
            raise CommandError("the stored value does not decrypt: another TOLVARA_SECRET_KEY or "
                               "TOLVARA_SECRET_KDF_ITERS than when it was written, or a damaged value") from None
        raise CommandError(f"the stored value is damaged ({type(e).__name__})") from None
    sys.stdout.write(secret + "\n")
    sys.stdout.flush()
    return 0


# -- translate -------------------------------------------------------------------

def _translate(args):
    from vantrex import relaylang

    sys.stdout.write(relaylang.translate(" ".join(args.text), args.lang) + "\n")
    sys.stdout.flush()
    return 0
