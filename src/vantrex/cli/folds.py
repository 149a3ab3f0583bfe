"""``vantrex optimize --folds K``: walk-forward validation of the grid search
(:mod:`vantrex.walkforward`), its report, JSON section and picture."""

from __future__ import annotations

import argparse
import contextlib
import sys
import time

from rich.console import Console
from rich.table import Table
from rich.text import Text

from vantrex.cli import document, output, period
from vantrex.cli.output import UsageError, cell
from vantrex.cli.parser import int_at_least
from vantrex.config import settings_block

__all__ = ["add_options", "check", "run"]


def _open_fraction(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"must be greater than 0 and less than 1, got {text}")
    return value


def add_options(opt):
    """The walk-forward options of the ``optimize`` parser."""
    group = opt.add_argument_group("walk-forward validation")
    group.add_argument("--folds", type=int_at_least(1), metavar="K",
                       help="run the search K times, each fold choosing its parameters on the bars "
                            "before its own out-of-sample window, and string the out-of-sample "
                            "parts together (1: the plain run)")
    group.add_argument("--anchored", action="store_true",
                       help="with --folds: every in-sample window starts at the first bar "
                            "(default: rolling windows of equal length)")
    group.add_argument("--fold-frac", type=_open_fraction, metavar="F",
                       help="with --folds: in-sample share of one rolling fold window "
                            "(default: the --is-frac value)")


def check(args, command):
    """Refuse the walk-forward options without --folds (``command`` is the subparser)."""
    if args.folds is not None:
        return
    for option, given in (("--anchored", args.anchored), ("--fold-frac", args.fold_frac is not None)):
        if given:
            command.error(f"argument {option}: only with --folds")


def run(args, config, grid, combos, source, symbols, limit):
    """The walk-forward run and its report, ``limit`` candles per symbol; --jobs and
    --cluster spread the backtests.  Returns the exit status."""
    from vantrex import _parallel, _picture, optimize, walkforward

    fold_frac = args.fold_frac if args.fold_frac is not None else args.is_frac
    if not 0 < fold_frac < 1:
        raise UsageError(f"argument --fold-frac: the in-sample share of a fold must be less than 1, "
                         f"got {fold_frac} (from --is-frac); give --fold-frac")
    backend = _parallel.backend(args.jobs, args.cluster)  # after every refusal: a cluster is connected to
    console = args.stderr
    progress, task = output.progress(console, f"backtests of {args.folds} folds", args.folds * len(combos))
    with contextlib.ExitStack() as stack:
        if backend is not None:
            stack.enter_context(backend)
        stack.enter_context(progress)
        started = time.monotonic()
        wf = walkforward.walk_forward(source, symbols, config, folds=args.folds, anchored=args.anchored,
                                      fold_frac=fold_frac, total_limit=limit, lead=args.lead,
                                      grid=grid, min_trades=args.min_trades, combos=combos,
                                      backend=backend, on_done=lambda: progress.advance(task))
        took = time.monotonic() - started
    if console.is_terminal:
        console.print(f"{args.folds} folds x {len(combos)} combinations backtested in {took:.1f} s "
                      f"({backend or 'this process'})", markup=False, highlight=False)

    doc = None
    if args.json:
        last = wf.folds[-1]
        doc = document.build(last.result, config, symbols, args, grid or optimize.DEFAULT_GRID)
        doc["settings"].update(total_limit=limit, limit_given=args.limit, lead=wf.lead,
                               start=period.iso(args.start), end=period.iso(args.end))
        doc["run"] = document.provenance(args)
        doc["walk_forward"] = to_json(wf)
        if args.json == "-":
            document.write(doc, sys.stdout)
    report = _console(wf, stderr=args.json == "-")
    report.print(table(wf))
    for line in summary(wf):
        report.print(Text(line), soft_wrap=True)
    made = document.provenance(args)
    report.print(Text(f"Run by vantrex {made['vantrex']} on {made['python']}: {made['command']}"),
                 soft_wrap=True)
    report.print(Text("The last fold's parameters, for config.yaml:"), soft_wrap=True)
    report.print(Text(settings_block(wf.folds[-1].params)), soft_wrap=True)
    if getattr(args, "verbose", False):
        from vantrex import _panel

        for fold in wf.folds:
            report.print(Text(f"Fold {fold.window.number}", style="bold"))
            report.print(_panel.panel(fold.luck))
    if doc is not None and args.json != "-":
        document.save(doc, args.json)
    if args.plot:
        _picture.write_walk_forward(args.plot, wf)
        report.print(Text(f"picture written to {args.plot}"), soft_wrap=True)
    return 0


# -- the report ------------------------------------------------------------------------

_HEADERS = ("#", "IS", "OOS", "Parameters", "IS return %", "IS Sharpe", "IS trades",
            "OOS return %", "OOS Sharpe", "OOS trades", "WFE")


def _span(first, last):
    return f"{first:%Y-%m-%d %H:%M} → {last:%Y-%m-%d %H:%M}"


def _params(params):
    return ", ".join(f"{k}={v}" for k, v in params.items())


def _rows(wf):
    for fold in wf.folds:
        w = fold.window
        yield (str(w.number), _span(w.is_first, w.is_last), _span(w.oos_first, w.oos_last),
               _params(fold.params),
               fold.in_sample.get("total_return_pct"), fold.in_sample.get("sharpe"),
               fold.in_sample.get("num_trades"),
               fold.out_sample.get("total_return_pct"), fold.out_sample.get("sharpe"),
               fold.out_sample.get("num_trades"), fold.efficiency)


def table(wf):
    """One row per fold: its windows, the chosen parameters, its figures in and out of sample."""
    kind = "anchored" if wf.anchored else "rolling"
    t = Table(title=f"Walk-forward: {len(wf.folds)} folds, {kind}, in-sample share {wf.fold_frac:g}")
    for i, header in enumerate(_HEADERS):
        t.add_column(header, justify="right" if i >= 4 else "left", no_wrap=True)
    for row in _rows(wf):
        t.add_row(*(cell(value) for value in row))
    return t


def summary(wf):
    """The lines under the table: the stitched result, the efficiency, the changes."""
    s = wf.stitched
    sharpe = "-" if s.sharpe is None else f"{s.sharpe:.2f}"
    yield (f"Stitched out of sample: return {s.total_return_pct:+.2f} %, Sharpe {sharpe}, "
           f"max drawdown {s.max_drawdown_pct:.2f} %, {s.num_trades} trades")
    if wf.efficiency is None:
        yield "Walk-forward efficiency: - (the folds' in-sample returns do not sum above 0)"
    else:
        yield f"Walk-forward efficiency: {wf.efficiency:.2f}"
    yield f"parameters changed {wf.changes} of {len(wf.folds) - 1} times"


def _console(wf, stderr=False):
    """The report's console, wide enough for the table's rows uncut."""
    console = Console(stderr=stderr)
    widths = [len(h) for h in _HEADERS]
    for row in _rows(wf):
        widths = [max(w, len(cell(v).plain)) for w, v in zip(widths, row)]
    needed = sum(w + 3 for w in widths) + 1
    return console if console.width >= needed else Console(stderr=stderr, width=needed)


# -- JSON ------------------------------------------------------------------------------

def _window_json(first, last, start, stop):
    return {"first": first.isoformat(), "last": last.isoformat(), "bars": stop - start,
            "start": start, "stop": stop}


def to_json(wf):
    """The ``walk_forward`` section of the JSON document."""
    from vantrex import _panel

    folds = []
    for fold in wf.folds:
        w = fold.window
        folds.append({
            "fold": w.number,
            "in_sample_window": _window_json(w.is_first, w.is_last, w.is_start, w.is_stop),
            "out_of_sample_window": _window_json(w.oos_first, w.oos_last, w.oos_start, w.oos_stop),
            "params": fold.params, "in_sample": fold.in_sample, "out_sample": fold.out_sample,
            "efficiency": fold.efficiency, "overfitting": _panel.to_json(fold.luck),
        })
    s = wf.stitched
    equity = s.equity
    stitched = {"total_return_pct": s.total_return_pct, "sharpe": s.sharpe,
                "max_drawdown_pct": s.max_drawdown_pct, "num_trades": s.num_trades,
                "bars": len(equity), "capital": s.capital,
                "first": equity.index[0].isoformat() if len(equity) else None,
                "last": equity.index[-1].isoformat() if len(equity) else None,
                "final_equity": float(equity.iloc[-1]) if len(equity) else s.capital}
    return {"n_folds": len(wf.folds), "anchored": wf.anchored, "fold_frac": wf.fold_frac,
            "lead": wf.lead, "n_bars": wf.n_bars, "folds": folds, "stitched": stitched,
            "efficiency": wf.efficiency, "changes": wf.changes}
