"""``vantrex optimize``: the grid search, its report, the luck panel, the JSON
document and the picture."""

from __future__ import annotations

import logging
import sys
import time

from rich.console import Console
from rich.text import Text

from vantrex._files import check_writable
from vantrex import _search
from vantrex.cli import document, folds, output, period
from vantrex.cli.output import CommandError, UsageError
from vantrex.cli.parser import MIN_SHARE, exchange, fraction, int_at_least, plot_path, settings, symbol_list
from vantrex.config import broken_rule, load_grid_file, settings_block

__all__ = ["add_to", "run"]

logger = logging.getLogger(__name__)


def add_to(commands, common, market):
    opt = commands.add_parser(
        "optimize", parents=[common, market],
        help="grid search with in-sample/out-of-sample validation, and its report",
        description="Backtest every combination of a parameter grid on the first part of each "
                    "symbol's candles, validate the best one on the rest, and print the report. "
                    "Needs no network and no configuration: by default it runs on the bundled "
                    "sample market.")
    opt.add_argument("--symbols", type=symbol_list, metavar="A,B,...",
                     help="symbols to trade (default: the configured volume-ranked universe)")
    period.add_options(opt)
    opt.add_argument("--is-frac", type=fraction, default=0.7, metavar="F",
                     help="in-sample share of each symbol's candles (default: %(default)s)")
    opt.add_argument("--lead", type=int_at_least(0), metavar="N",
                     help="lead-in bars of the out-of-sample part (default: the smallest warmup)")
    opt.add_argument("--grid", metavar="PATH",
                     help="a YAML or JSON file mapping each parameter to its candidate values, and "
                          "optionally 'constraints:' between them, e.g. [\"ema_fast < ema_slow\"]")
    opt.add_argument("--search", choices=("grid", "random"), default="grid",
                     help="every combination of the grid, or --trials of them drawn at random "
                          "(default: %(default)s)")
    opt.add_argument("--trials", type=int_at_least(1), metavar="N",
                     help="combinations to draw with --search random (the whole grid when N is at "
                          "least its size)")
    opt.add_argument("--seed", type=int_at_least(0), metavar="S",
                     help="the seed of the random draw, to repeat it (default: a fresh one, printed)")
    opt.add_argument("--min-trades", type=int_at_least(1), default=5, metavar="N",
                     help="fewest trades a combination needs to be scored (default: %(default)s)")
    opt.add_argument("--top", type=int_at_least(0), default=10, metavar="N",
                     help="leaderboard rows to show (default: %(default)s)")
    opt.add_argument("--validate-top", type=int_at_least(1), metavar="K",
                     help="also backtest the K best in-sample combinations out of sample and show "
                          "their figures side by side, the winner's first")
    opt.add_argument("--json", metavar="PATH",
                     help="also write the result, the leaderboard and the settings used as JSON "
                          "('-': to standard output, the report then goes to standard error); "
                          "infinite and undefined numbers are written as \"inf\", \"-inf\", \"nan\"")
    opt.add_argument("--plot", type=plot_path, metavar="PATH",
                     help="also draw the run (score heatmap, the winner's equity, the overfitting "
                          "logits) to a .png or .svg file (needs the 'plot' extra)")
    spread = opt.add_mutually_exclusive_group()
    spread.add_argument("--jobs", type=int_at_least(1), default=1, metavar="N",
                        help="run the backtests on N local processes (default: 1, in this process)")
    spread.add_argument("--cluster", metavar="ADDRESS",
                        help="run the backtests on a running Dask cluster, e.g. tcp://10.0.0.5:8786 "
                             "(needs the 'cluster' extra)")
    folds.add_options(opt)
    opt.set_defaults(run=run, check=_check_args)


def _check_args(args, command):
    period.check(args, command)
    folds.check(args, command)
    if args.folds is not None and args.validate_top is not None:
        command.error("argument --validate-top: not with --folds (each fold checks its own winner out "
                      "of sample)")
    if args.search == "random" and args.trials is None:
        command.error("argument --search: random needs --trials N")
    for option, value in (("--trials", args.trials), ("--seed", args.seed)):
        if value is not None and args.search != "random":
            command.error(f"argument {option}: only with --search random")


def run(args):
    from vantrex import _panel, _picture, optimize, research, screener

    # Checked before the run: a file that cannot be written would otherwise be
    # found out only once every backtest is done.
    for option, path in (("--json", args.json), ("--plot", args.plot)):
        if path and path != "-":
            problem = check_writable(path)
            if problem:
                raise CommandError(f"{option}: {problem}")
    if args.plot:
        try:
            _picture.require_matplotlib()
        except ImportError:
            raise CommandError("--plot needs matplotlib, which is not installed: "
                               "pip install '.[plot]'") from None
    config = settings(args)
    grid, constraints = load_grid_file(args.grid) if args.grid else (None, [])
    plan = _plan(args, grid or optimize.DEFAULT_GRID, constraints)
    combos = plan.combos
    market = exchange(config)
    source = period.source(args, market)
    symbols = args.symbols
    if symbols is None:
        symbols = screener.screen_universe(market, config)
        if not symbols:
            raise CommandError("the universe screen found no symbols; name them with --symbols")

    limit, frames = _check_run(args, config, grid or optimize.DEFAULT_GRID, combos, source, symbols)
    if args.folds is not None:
        return folds.run(args, config, grid, combos, source, symbols, limit)

    console = args.stderr
    progress, task = output.progress(console, "in-sample backtests", len(combos))
    with progress:
        started = time.monotonic()
        study = research.optimize(source, symbols, config, total_limit=limit, is_frac=args.is_frac,
                                  lead=args.lead, grid=grid, min_trades=args.min_trades,
                                  jobs=args.jobs, cluster=args.cluster,
                                  combos=combos if _chosen(args, plan) else None,
                                  trials_are=_trials_are(args, plan),
                                  on_done=lambda: progress.advance(task))
        took = time.monotonic() - started
    result, figures = study.result, study.figures
    if console.is_terminal:  # the bar is gone; say what it measured
        console.print(f"{len(combos)} combinations backtested in {took:.1f} s "
                      f"({study.ran_on})", markup=False, highlight=False)

    covered = period.periods(study, symbols)
    covered["run"] = document.provenance(args)
    validated = _validate_top(study, config, source, args.validate_top) if args.validate_top else None
    report = _console(result, args.top)
    doc = None
    if args.json:
        doc = document.build(result, config, symbols, args, grid or optimize.DEFAULT_GRID)
        doc["settings"]["total_limit"] = limit
        doc["settings"]["limit_given"] = args.limit
        doc["settings"]["start"] = period.iso(args.start)
        doc["settings"]["end"] = period.iso(args.end)
        doc["settings"]["search"] = {"kind": args.search, "trials": plan.trials, "seed": plan.seed,
                                     "constraints": constraints, "grid_size": plan.size,
                                     "removed": plan.removed, "combinations": len(combos)}
        doc["settings"]["lead"] = study.lead
        doc["settings"]["lead_given"] = study.lead_given
        doc["periods"] = {k: v for k, v in covered.items() if k != "run"}
        if validated is not None:
            doc["validate_top"] = validated
        doc["run"] = covered["run"]
        started = time.monotonic()
        doc["overfitting"] = _panel.to_json(figures)
        logger.debug("luck figures as JSON in %.3f s", time.monotonic() - started)
        if args.json == "-":
            document.write(doc, sys.stdout)
            report = _console(result, args.top, stderr=True)
    optimize.print_optimization(result, config, console=report, top_n=args.top)
    for line in _search_lines(args, plan, constraints):
        report.print(Text(line), soft_wrap=True)
    for note in _notes(result, args):
        report.print(Text(note, style="yellow"), soft_wrap=True)
    for note in _cut_notes(args, config, market, symbols, frames, limit):
        report.print(Text(note, style="yellow"), soft_wrap=True)
    block = _block(result)
    if block is not None:
        report.print(Text("The block above does not load back as written; this one does:",
                          style="yellow"), soft_wrap=True)
        report.print(Text(block), soft_wrap=True)
    report.print()  # the block above ends here, for whoever copies it
    if validated is not None:
        report.print(_validation_table(validated))
    report.print(period.table(covered, config.timeframe))
    for line in period.lines(covered, args):
        report.print(Text(line), soft_wrap=True)
    started = time.monotonic()
    report.print(_panel.panel(figures))
    logger.debug("luck panel: %d trials x %d bars, %.3f s", *figures.returns.matrix.shape,
                 time.monotonic() - started)
    # The files after the report, so a write that fails still leaves it on screen.
    if doc is not None and args.json != "-":
        document.save(doc, args.json)
    if args.plot:
        started = time.monotonic()
        _picture.write_plot(args.plot, figures, result, study._relay, grid or optimize.DEFAULT_GRID)
        logger.debug("picture drawn in %.3f s", time.monotonic() - started)
        report.print(Text(f"picture written to {args.plot}"), soft_wrap=True)  # a path, whole
    return 0


def _plan(args, grid, constraints):
    """The run's combinations: the grid's, less those a constraint refuses, or a
    random draw of them."""
    try:
        return _search.plan(grid, constraints, trials=args.trials if args.search == "random" else None,
                            seed=args.seed)
    except ValueError as e:
        raise CommandError(f"--grid: {e}") from None


def _chosen(args, plan):
    """Whether the run's combinations are not simply the whole grid."""
    return plan.removed > 0 or plan.seed is not None


def _trials_are(args, plan):
    if plan.seed is not None:
        left = f" the constraints left of the grid's {plan.size:,}" if plan.removed else \
            f" of the grid's {plan.size:,}"
        if plan.removed and plan.size <= _search.MAX_COMBOS:
            left = f"{plan.size - plan.removed:,}{left}"
            return f"every combination drawn at random ({len(plan.combos):,} of the {left})"
        return f"every combination drawn at random ({len(plan.combos):,}{left})"
    if plan.removed:
        return (f"every combination the constraints left ({len(plan.combos):,} of the grid's "
                f"{plan.size:,})")
    return None


def _search_lines(args, plan, constraints):
    """How the run's combinations were chosen, when not simply the whole grid."""
    if constraints:
        yield (f"The constraints ({'; '.join(constraints)}) removed {plan.removed:,} of the grid's "
               f"{plan.size:,} combinations" + (" (counted over the draws)" if plan.size > _search.MAX_COMBOS else "")
               + ".")
    if args.search == "random":
        if plan.seed is None:
            yield (f"--trials {args.trials:,} is at least the {len(plan.combos):,} combinations "
                   "allowed, so every one of them was run.")
        else:
            yield (f"Random search: {len(plan.combos):,} combinations drawn with seed {plan.seed}; "
                   f"--seed {plan.seed} draws the same ones again.")


#: The figures of a row of the --validate-top table.
_VALIDATED = (("total_return_pct", "return %"), ("sharpe", "Sharpe"), ("num_trades", "trades"))


def _validate_top(study, config, source, k):
    """The K best in-sample combinations backtested out of sample too, best first.

    The winner's out-of-sample figures are the run's own; the others go
    through the module's ``run_backtest`` on the same frames and symbols.
    """
    from vantrex import optimize

    rows = []
    for rank, row in enumerate(study.result.leaderboard[:k], 1):
        params = row["params"]
        if rank == 1:
            oos = study.result.out_sample
        elif study.oos_data:
            oos = optimize.run_backtest(source, list(study.oos_symbols), optimize.apply_params(config, params),
                                        klines_data=study.oos_data, quiet=True).metrics
        else:
            oos = {}
        rows.append({"rank": rank, "params": params, "score": row["score"],
                     "in_sample": {key: row["is_metrics"].get(key) for key, _ in _VALIDATED},
                     "out_of_sample": {key: (oos or {}).get(key) for key, _ in _VALIDATED}})
    return rows


def _validation_table(rows):
    from rich.table import Table

    from vantrex.cli.output import cell

    table = Table(title=f"The {len(rows)} best in sample, out of sample too (the winner first)")
    table.add_column("#", justify="right", style="cyan")
    keys = list(rows[0]["params"]) if rows else []
    for key in keys:
        table.add_column(key, justify="right")
    for part in ("IS", "OOS"):
        for _, header in _VALIDATED:
            table.add_column(f"{part} {header}", justify="right")
    for row in rows:
        table.add_row(str(row["rank"]), *(Text(str(row["params"].get(key))) for key in keys),
                      *(cell(row["in_sample"][key]) for key, _ in _VALIDATED),
                      *(cell(row["out_of_sample"][key]) for key, _ in _VALIDATED))
    return table


def _cut_notes(args, config, market, symbols, frames, limit):
    """Say so when --limit left candles of a candle file out: the run then
    covers less than the file, which nothing else would show."""
    if config.exchange.source != "files" or args.limit is None:
        return
    cut = []
    for symbol, frame in frames.items():
        whole = market.get_klines(symbol, config.timeframe, period.NO_CAP,
                                  start=period.ms(args.start) if args.start else 0,
                                  end=period.ms(args.end))
        if whole is not None and len(whole) > len(frame):
            cut.append(f"{symbol} {len(whole):,}")
    if cut:
        where = period.describe(args)
        yield (f"--limit {limit:,} kept the last {limit:,} candles of each symbol"
               f"{' ' + where if where else ''}; the files hold more ({', '.join(cut)}), and the "
               "older ones were left out. Raise --limit, or give --start to use them.")


#: Widest cell of a metric column of the leaderboard ("-12,345.67", "inf").
_METRIC_CELL = 10


def _console(result, top, stderr=False):
    """The report's console, at least as wide as the leaderboard needs: on a
    narrower one rich would cut the parameter names ("score_…"), which are
    what the table is read by."""
    console = Console(stderr=stderr)
    keys = list(result.best_params)
    rows = result.leaderboard[:top]
    needed = len(str(len(rows))) + 4  # the "#" column and the left border
    for key in keys:
        cells = [len(str(row.get("params", {}).get(key, ""))) for row in rows]
        needed += max([len(str(key)), *cells]) + 3
    for header in ("IS getiri %", "PF", "İşlem", "MaxDD %"):
        needed += max(len(header), _METRIC_CELL) + 3
    return console if console.width >= needed else Console(stderr=stderr, width=needed)


def _notes(result, args):
    """What the report leaves unsaid, in the command's own terms."""
    from vantrex._panel import scored

    board = result.leaderboard
    unscored = sum(not scored(row) for row in board)
    if board and unscored == len(board):
        yield (f"Nothing earned its place: no combination made the {args.min_trades} trades in sample "
               "it needs to be scored, so there is no winner and the block above is no setting to "
               "use. Raise --limit, lower --min-trades or widen the grid.")
        return
    if unscored:
        yield (f"{unscored} of the {len(board)} combinations made fewer than {args.min_trades} trades "
               "in sample and were not scored: they are not ranked, whatever their figures.")
    best = board[0]["is_metrics"].get("total_return_pct") if board else None
    if isinstance(best, (int, float)) and best <= 0:
        yield (f"Nothing earned its place: every scored combination lost money in sample (the best "
               f"{best:+.2f} %), so the block above is only the least bad of the grid, not a setting "
               "to trade.")
    if result.out_sample and not result.out_sample.get("num_trades"):
        yield ("The out-of-sample part made no trade: it is too short to judge the winner, whatever "
               "the verdict above says. Lower --is-frac or raise --limit.")


def _block(result):
    """The winner's block for config.yaml when the report's own would not load back to
    exactly the winner's values (a value such as None or 1e-05 written as Python
    writes it), else None."""
    import yaml

    from vantrex import optimize

    params = result.best_params
    printed = optimize.config_snippet(params)
    try:
        doc = yaml.safe_load(printed) or {}
        loaded = {k: v for section in doc.values() if isinstance(section, dict) for k, v in section.items()}
    except yaml.YAMLError:
        loaded = {}
    if all(k in loaded and _same(loaded[k], v) for k, v in params.items()):
        return None
    return settings_block(params)


def _same(loaded, value):
    # As the configuration loader takes it: an int for a float setting is that float.
    if isinstance(value, float) and isinstance(loaded, int) and not isinstance(loaded, bool):
        loaded = float(loaded)
    return type(loaded) is type(value) and loaded == value


def _check_run(args, config, grid, combos, source, symbols):
    """Refuse, before any backtest, a run whose figures could not be trusted."""
    from vantrex import optimize

    for key, values in grid.items():
        if key == "strategy_type" or key.startswith("ph_"):
            raise CommandError(f"--grid: {key} cannot change a backtest (it tunes the screener), so "
                               "its values would only repeat the same trials")
        for i, value in enumerate(values):
            if any(type(seen) is type(value) and seen == value for seen in values[:i]):
                raise CommandError(f"--grid: {key} lists {value!r} twice; a repeated value only "
                                   "repeats the same trials")

    # Each combination must be a configuration that config.yaml could hold,
    # or the printed block of the winner would not load.
    runs = []
    for number, combo in enumerate(combos, 1):
        settings = optimize.apply_params(config, combo)
        broken = broken_rule(settings)
        if broken is not None:
            raise CommandError(f"--grid: combination {number}/{len(combos)} {combo}: {broken[0]} "
                               f"{broken[1]}")
        runs.append(settings)

    smallest = min(int(optimize._warmup(s)) for s in runs)
    if args.lead is not None and args.lead > smallest:
        raise UsageError(f"argument --lead: {args.lead} is more than the smallest warmup of the grid, "
                         f"{smallest} bars, so the out-of-sample backtest would trade in-sample bars; "
                         f"the largest lead that keeps the two parts apart is {smallest}")

    timeframe = config.timeframe
    asked = period.limit(args)
    frames = {}
    for symbol in symbols:
        frame = source.get_klines(symbol, timeframe, asked)
        if frame is None and args.symbols is not None:
            raise CommandError(f"--symbols: no candles for {symbol}: "
                               f"{source.no_candles(symbol, timeframe)}")
        if frame is not None and len(frame):
            frames[symbol] = frame
    where = period.describe(args)
    if where and not frames:
        raise CommandError(f"no candles {where} for {', '.join(symbols)}")
    # Without a cap the period decides: the run asks for as many candles as
    # the longest symbol has in it, and the optimizer's share rule applies to that.
    limit = asked if asked != period.NO_CAP else max(len(f) for f in frames.values())
    cap = f"--limit {limit}" if args.limit is not None or not where else f"the {limit} candles {where}"
    regimes = sorted({s.strategy.regime_symbol for s in runs if s.strategy.use_regime_filter})
    for regime in regimes:
        way_out = "or turn the filter off (--no-regime-filter)"
        frame = source.get_klines(regime, timeframe, limit)
        if frame is None:
            raise CommandError(f"the regime filter is on but there are no candles for {regime}: "
                               f"{source.no_candles(regime, timeframe)}; give it candles, name another "
                               f"with --regime-symbol, {way_out}")
        if len(frame) < MIN_SHARE * limit:
            raise CommandError(f"the regime symbol {regime} has {len(frame)} candles, fewer than "
                               f"{MIN_SHARE:.0%} of {cap}, so the run would leave it "
                               f"out; give it more candles, lower --limit, {way_out}")
        last = frame["open_time"].iloc[-1]
        for symbol, traded in frames.items():
            if traded["open_time"].iloc[-1] > last:
                raise CommandError(f"the candles of the regime symbol {regime} end at {last}, before "
                                   f"those of {symbol} ({traded['open_time'].iloc[-1]}): its last "
                                   f"state would rule the bars after it; give {regime} candles up "
                                   f"to the same time, {way_out}")
    return limit, frames
