"""``vantrex backtest``: one parameter set backtested over the whole period, or
in sample and out of sample as the optimizer splits the candles, beside
buy-and-hold of the same symbols; its trades, JSON document and picture.

The parameter set is the configuration with ``--set key=value`` laid over,
or the winner of an optimize run (``--from RUN.json``) laid over that run's
own configuration, period and split: so the winner's figures come out as the
run reported them.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
import json
import sys
import types

import numpy as np
import pandas as pd
from rich.table import Table
from rich.text import Text

from vantrex._files import check_writable, write_whole
from vantrex.cli import document, period
from vantrex.cli.output import CommandError, UsageError, cell
from vantrex.cli.parser import MIN_SHARE, exchange, fraction, int_at_least, plot_path, settings, symbol_list
from vantrex.config import ConfigError, broken_rule, checked_parameter, parameter, settings_from_mapping

__all__ = ["add_to", "run", "buy_and_hold", "PARTS"]

#: The parts a run can have, in the order they are reported.
PARTS = {"whole": "whole period", "in_sample": "in sample", "out_of_sample": "out of sample"}

#: The settings a backtest reads, in the order the parameters are listed.
BACKTEST_KEYS = ("score_threshold", "regime_symbol", "use_regime_filter", "regime_ma", "ema_fast",
                 "ema_slow", "rsi_period", "atr_period", "volume_window", "breakout_window",
                 "stop_loss_atr_mult", "take_profit_atr_mult", "fee_pct", "position_size_pct",
                 "initial_capital")

#: Columns of the --trades file.
TRADE_COLUMNS = ("part", "symbol", "entry_time", "entry_price", "exit_time", "exit_price", "reason",
                 "quantity", "profit")


def _setting(text):
    try:
        return parameter(text, "--set")
    except ConfigError as e:
        raise argparse.ArgumentTypeError(f"{e.key}: {e.problem}" if e.key else e.problem) from None


def add_to(commands, common, market):
    bt = commands.add_parser(
        "backtest", parents=[common, market],
        help="backtest one parameter set (the configuration's, or an optimize run's winner)",
        description="Backtest one parameter set on the candles of each symbol, over the whole period "
                    "or in sample and out of sample, and print its figures beside buy-and-hold of "
                    "the same symbols. With --from, the winner of an optimize run on that run's "
                    "configuration, period and split: its figures are the run's.")
    bt.add_argument("--symbols", type=symbol_list, metavar="A,B,...",
                    help="symbols to trade (default: those of --from, else the configured "
                         "volume-ranked universe)")
    period.add_options(bt)
    bt.add_argument("--from", dest="from_", metavar="RUN.json",
                    help="the winner of an optimize run's --json document, on its configuration; its "
                         "symbols, period and split are the defaults of the options above and below")
    bt.add_argument("--set", dest="sets", type=_setting, action="append", default=[],
                    metavar="KEY=VALUE",
                    help="a strategy or risk setting, written as in config.yaml (repeat for more; "
                         "applied after the winner of --from)")
    bt.add_argument("--is-frac", type=fraction, metavar="F",
                    help="backtest in sample (this share of each symbol's candles) and out of sample "
                         "(the rest) as the optimizer does (default: one backtest over the whole "
                         "period, or the split of --from)")
    bt.add_argument("--lead", type=int_at_least(0), metavar="N",
                    help="lead-in bars of the out-of-sample part (default: the warmup of the "
                         "parameter set, or the lead of --from)")
    bt.add_argument("--trades", metavar="PATH",
                    help="also write every trade to a CSV file, oldest entry first")
    bt.add_argument("--json", metavar="PATH",
                    help="also write the figures, the parameters and the settings as JSON ('-': to "
                         "standard output, the report then goes to standard error); --from reads it "
                         "back")
    bt.add_argument("--plot", type=plot_path, metavar="PATH",
                    help="also draw the equity, its drawdown and the trades of each symbol to a .png "
                         "or .svg file (needs the 'plot' extra)")
    bt.set_defaults(run=run, check=_check)


def _check(args, command):
    period.check(args, command)
    if args.from_ is not None and args.config is not None:
        command.error("argument --config: not allowed with argument --from (the configuration is "
                      "the document's; change single settings with --set)")
    if args.lead is not None and args.is_frac is None and args.from_ is None:
        command.error("argument --lead: needs --is-frac (or --from): a backtest over the whole "
                      "period has no out-of-sample part")


# -- the run document of --from -------------------------------------------------------------

def _refuse(path, problem):
    raise CommandError(f"--from {path}: not an optimize run document: {problem}")


def _field(mapping, key, where, path, kinds, what, allow_none=False):
    if key not in mapping:
        _refuse(path, f"{where}{key} is missing")
    value = mapping[key]
    if value is None and allow_none:
        return None
    if not isinstance(value, kinds) or isinstance(value, bool) and bool not in kinds:
        _refuse(path, f"{where}{key} must be {what}, got {_json_kind(value)}")
    return value


def _json_kind(value):
    return {dict: "an object", list: "a list", str: "a text", bool: "true or false", int: "a number",
            float: "a number", type(None): "null"}.get(type(value), type(value).__name__)


def _read_document(path):
    """The run of an optimize (or backtest) ``--json`` document, checked: nothing of it is run."""
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        raise CommandError(f"--from {path}: file not found") from None
    except IsADirectoryError:
        raise CommandError(f"--from {path}: is a folder, not a file") from None
    except UnicodeDecodeError as e:
        raise CommandError(f"--from {path}: not UTF-8 text ({e.reason} at byte {e.start})") from None
    except json.JSONDecodeError as e:
        raise CommandError(f"--from {path}: not JSON ({e.msg} at line {e.lineno}, column {e.colno})") from None
    except RecursionError:
        raise CommandError(f"--from {path}: nested too deeply") from None
    except OSError as e:
        raise CommandError(f"--from {path}: cannot read the file ({e.strerror or e})") from None
    if not isinstance(doc, dict):
        _refuse(path, f"it holds {_json_kind(doc)}, not an object")
    result = _field(doc, "result", "", path, (dict,), "an object")
    block = _field(doc, "settings", "", path, (dict,), "an object")
    winner = _field(result, "best_params", "result.", path, (dict,), "an object")
    params = {}
    for key, value in winner.items():
        try:
            params[key] = checked_parameter(key, value, "result.best_params")
        except ConfigError as e:
            _refuse(path, str(e))
    symbols = _field(block, "symbols", "settings.", path, (list,), "a list of symbols")
    if not symbols or not all(isinstance(s, str) and s and s.isalnum() for s in symbols):
        _refuse(path, "settings.symbols must be a non-empty list of symbols")
    found = {"params": params, "symbols": [s.upper() for s in symbols],
             "result": result}
    for key in ("total_limit", "limit_given"):
        value = _field(block, key, "settings.", path, (int,), "a whole number", allow_none=key != "total_limit")
        if value is not None and value < 1:
            _refuse(path, f"settings.{key} must be at least 1, got {value}")
        found[key] = value
    for key in ("start", "end"):
        value = _field(block, key, "settings.", path, (str,), "an ISO date", allow_none=True)
        if value is not None:
            try:
                value = period.date(value)
            except argparse.ArgumentTypeError as e:
                _refuse(path, f"settings.{key}: {e}")
        found[key] = value
    is_frac = _field(block, "is_frac", "settings.", path, (int, float), "a number", allow_none=True)
    if is_frac is not None and not 0 < is_frac <= 1:
        _refuse(path, f"settings.is_frac must be greater than 0 and at most 1, got {is_frac}")
    found["is_frac"] = None if is_frac is None else float(is_frac)
    lead = _field(block, "lead", "settings.", path, (int,), "a whole number", allow_none=is_frac is None)
    if lead is not None and lead < 0:
        _refuse(path, f"settings.lead must be 0 or more, got {lead}")
    found["lead"] = lead
    try:
        found["config"] = settings_from_mapping(_field(block, "config", "settings.", path, (dict,),
                                                       "an object"), "settings", "config")
    except ConfigError as e:
        _refuse(path, f"{e.key}: {e.problem}")
    return found


# -- the parameter set ------------------------------------------------------------------------

def _parameter_set(args):
    """(configuration, parameters laid over it, the settings they make, the document or None)."""
    from vantrex import optimize

    doc = None
    if args.from_ is not None:
        doc = _read_document(args.from_)
        config = settings(args, base=doc["config"])
        # The document's run, unless an option says otherwise.
        if args.symbols is None:
            args.symbols_from = doc["symbols"]
        for key in ("limit", "start", "end"):
            if getattr(args, key) is None:
                setattr(args, key, doc["limit_given" if key == "limit" else key])
        if args.start is not None and args.end is not None and args.end <= args.start:
            raise UsageError(f"the period is empty: --end {period.iso(args.end)} is not after --start "
                             f"{period.iso(args.start)}")
        if args.is_frac is None:
            args.is_frac = doc["is_frac"]
        if args.lead is None and args.is_frac is not None:
            args.lead_from = doc["lead"]
        params = dict(doc["params"])
    else:
        config = settings(args)
        params = {}
    params.update(dict(args.sets))
    used = optimize.apply_params(config, params)
    broken = broken_rule(used)
    if broken is not None:
        where = "--set" if args.sets else f"--from {args.from_}"
        raise UsageError(f"{where}: {broken[0]} {broken[1]}")
    return config, params, used, doc


# -- the candles --------------------------------------------------------------------------------

def _fetch(args, used, source, symbols, given):
    """(cap, frames by symbol) as the optimizer fetches them: every traded symbol and the
    regime symbol, each left out when it has fewer than 60 % of the cap; and the
    symbols so left out, with their number of candles."""
    timeframe = used.timeframe
    asked = period.limit(args)
    first = {}
    for symbol in symbols:
        frame = source.get_klines(symbol, timeframe, asked)
        if frame is None and given:
            raise CommandError(f"--symbols: no candles for {symbol}: {source.no_candles(symbol, timeframe)}")
        if frame is not None and len(frame):
            first[symbol] = frame
    where = period.describe(args)
    if not first:
        raise CommandError(f"no candles{' ' + where if where else ''} for {', '.join(symbols)}")
    # Without a cap the period decides, as in an optimize run.
    limit = asked if asked != period.NO_CAP else max(len(f) for f in first.values())
    strategy = used.strategy
    fetch = list(symbols)
    if strategy.use_regime_filter and strategy.regime_symbol not in fetch:
        fetch.append(strategy.regime_symbol)
    data, short = {}, {}
    for symbol in fetch:
        frame = first.get(symbol) if limit == asked else None
        if frame is None:
            frame = source.get_klines(symbol, timeframe, limit)
        if frame is None:
            continue
        if len(frame) >= int(float(limit) * MIN_SHARE):
            data[symbol] = frame
        else:
            short[symbol] = len(frame)
    if strategy.use_regime_filter:
        _check_regime(strategy.regime_symbol, data, short, symbols, limit, args, source, timeframe)
    return limit, data, short


def _check_regime(regime, data, short, symbols, limit, args, source, timeframe):
    way_out = "or turn the filter off (--no-regime-filter)"
    frame = data.get(regime)
    if frame is None and regime not in short:
        raise CommandError(f"the regime filter is on but there are no candles for {regime}: "
                           f"{source.no_candles(regime, timeframe)}; give it candles, name another with "
                           f"--regime-symbol, {way_out}")
    if frame is None:
        where = period.describe(args)
        cap = f"--limit {limit}" if args.limit is not None or not where else f"the {limit} candles {where}"
        raise CommandError(f"the regime symbol {regime} has {short[regime]} candles, fewer than "
                           f"{MIN_SHARE:.0%} of {cap}, so the backtest would go without it; give it more "
                           f"candles, lower --limit, {way_out}")
    last = frame["open_time"].iloc[-1]
    for symbol in symbols:
        traded = data.get(symbol)
        if traded is not None and traded["open_time"].iloc[-1] > last:
            raise CommandError(f"the candles of the regime symbol {regime} end at {last}, before those of "
                               f"{symbol} ({traded['open_time'].iloc[-1]}): its last state would rule the "
                               f"bars after it; give {regime} candles up to the same time, {way_out}")


def _too_short(symbols, short, limit):
    counts = ", ".join(f"{s} {short[s]:,}" for s in symbols if s in short)
    return (f"no traded symbol has enough candles ({counts}), fewer than {MIN_SHARE:.0%} of the "
            f"{limit:,} asked for: lower --limit")


# -- buy-and-hold -----------------------------------------------------------------------------

def buy_and_hold(data, symbols, warmup, capital, timeframe):
    """Equal shares of ``capital`` in each of ``symbols`` bought at the close of its
    first traded bar (row ``warmup`` of its frame) and held to its last close.

    Returns the figures (return %, max drawdown %, Sharpe, by the engine's own
    rules) and the portfolio's value after each bar over the union of the bars
    (each holding's value carried forward, its stake in cash before its first
    bar), or None when no symbol has a bar after the warmup.
    """
    from vantrex import backtest
    from vantrex.exchange import open_times_ms

    holdings = []
    for symbol in symbols:
        frame = data.get(symbol)
        if frame is None or len(frame) <= warmup:
            continue
        close = frame["close"].to_numpy(float)[warmup:]
        times = open_times_ms(frame["open_time"], strict=False)[warmup:]
        holdings.append((symbol, times, close / close[0]))
    if not holdings:
        return None
    stake = capital / len(holdings)
    joined = pd.concat([pd.Series(stake * growth, index=times, name=symbol)
                        for symbol, times, growth in holdings], axis=1).sort_index()
    values = joined.ffill().fillna(stake).sum(axis=1)
    array = values.to_numpy(np.float64)
    figures = {"symbols": [h[0] for h in holdings],
               "total_return_pct": float((array[-1] / capital - 1) * 100),
               "max_drawdown_pct": backtest._max_drawdown_pct(array, capital),
               "sharpe": backtest._sharpe(array, capital, timeframe)}
    equity = pd.Series(array, index=pd.to_datetime(values.index, unit="ms", utc=True))
    return figures, equity


# -- the run ------------------------------------------------------------------------------------

def run(args):
    from vantrex import _backtest_picture, optimize, screener

    for option, path in (("--json", args.json), ("--trades", args.trades), ("--plot", args.plot)):
        if path and (path != "-" or option != "--json"):
            problem = check_writable(path)
            if problem:
                raise CommandError(f"{option}: {problem}")
    if args.plot:
        try:
            _backtest_picture.require_matplotlib()
        except ImportError:
            raise CommandError("--plot needs matplotlib, which is not installed: "
                               "pip install '.[plot]'") from None
    args.symbols_from = args.lead_from = None
    config, params, used, doc = _parameter_set(args)
    warmup = int(optimize._warmup(used))
    split = args.is_frac is not None
    lead = None
    if split:
        lead = args.lead if args.lead is not None else args.lead_from
        if lead is None:
            lead = warmup
        if lead > warmup:
            given = "argument --lead" if args.lead is not None else f"--from {args.from_}: the lead"
            raise UsageError(f"{given}: {lead} is more than the warmup of the parameter set, "
                             f"{warmup} bars, so the out-of-sample backtest would trade in-sample bars")

    market = exchange(config)
    source = period.source(args, market)
    symbols = args.symbols or args.symbols_from
    if symbols is None:
        symbols = screener.screen_universe(market, config)
        if not symbols:
            raise CommandError("the universe screen found no symbols; name them with --symbols")
    limit, data, short = _fetch(args, used, source, symbols, given=args.symbols is not None)

    if split:
        is_data, oos_data = optimize.split_data(data, args.is_frac, lead)
        if not is_data:
            raise CommandError("the in-sample part is empty: raise --limit or --is-frac, or lower --lead")
        parts = {"in_sample": (is_data, [s for s in symbols if s in is_data]),
                 "out_of_sample": (oos_data, [s for s in symbols if s in oos_data])}
        if not parts["in_sample"][1]:
            raise CommandError(_too_short(symbols, short, limit) if not any(s in data for s in symbols)
                               else "no traded symbol has candles in sample: raise --is-frac or --limit")
    else:
        parts = {"whole": (data, [s for s in symbols if s in data])}
        if not parts["whole"][1]:
            raise CommandError(_too_short(symbols, short, limit))

    capital = used.risk.initial_capital
    results, held = {}, {}
    for part, (frames, traded) in parts.items():
        # As the optimizer runs it: an out-of-sample part without candles has no figures.
        if frames:
            results[part] = optimize.run_backtest(source, traded, used, klines_data=frames, quiet=True)
        else:
            results[part] = None
        held[part] = buy_and_hold(frames, traded, warmup, capital, used.timeframe)
    metrics = {part: (r.metrics if r is not None else {}) for part, r in results.items()}

    covered = _periods(parts, data, symbols, lead, args.lead is not None)
    made = document.provenance(args)
    doc_out = None
    if args.json:
        doc_out = _document(args, config, params, doc, symbols, limit, lead, metrics, held, covered, made)
    report = _console(stderr=args.json == "-")
    if args.json == "-":
        document.write(doc_out, sys.stdout)

    report.print(_figures_table(metrics, held, symbols, used.timeframe))
    for note in _notes(metrics, doc, params, args, short, limit):
        report.print(Text(note, style="yellow"), soft_wrap=True)
    report.print(_parameters_table(args, config, used, params, doc))
    report.print(_periods_table(covered, used.timeframe, split))
    for line in _period_lines(covered, args, split, warmup):
        report.print(Text(line), soft_wrap=True)
    report.print(Text(f"Run by vantrex {made['vantrex']} on {made['python']}: {made['command']}"),
                 soft_wrap=True)

    # The files after the report, so a write that fails still leaves it on screen.
    if args.trades:
        write_whole(args.trades, lambda f: _write_trades(results, f))
        report.print(Text(f"trades written to {args.trades}"), soft_wrap=True)
    if doc_out is not None and args.json != "-":
        document.save(doc_out, args.json)
    if args.plot:
        shown = {part: r for part, r in results.items() if r is not None}
        drawn = [s for s in symbols if s in data]
        _backtest_picture.write_plot(args.plot, shown, {p: h[1] for p, h in held.items() if h}, data,
                                     drawn, used, PARTS)
        more = len(drawn) - _backtest_picture.MAX_SYMBOLS
        report.print(Text(f"picture written to {args.plot}"
                          + (f" (the trades of {more} more symbols are not drawn)" if more > 0 else "")),
                     soft_wrap=True)
    return 0


#: Columns the report needs: the periods table of a split run is wide, and a
#: narrower console squeezes its symbols out.
REPORT_WIDTH = 132


def _console(stderr):
    from rich.console import Console

    console = Console(stderr=stderr)
    return console if console.width >= REPORT_WIDTH else Console(stderr=stderr, width=REPORT_WIDTH)


# -- the report ------------------------------------------------------------------------------

#: Rows of the figures table: (metric key, row name, whether buy-and-hold has it).
_FIGURES = (("num_trades", "trades", False), ("win_rate", "win %", False),
            ("total_return_pct", "return %", True), ("profit_factor", "profit factor", False),
            ("max_drawdown_pct", "max drawdown %", True), ("sharpe", "Sharpe", True))


def _figures_table(metrics, held, symbols, timeframe):
    table = Table(title=f"Backtest of {', '.join(symbols)} ({timeframe} candles)")
    table.add_column("")
    for part in metrics:
        table.add_column(PARTS[part], justify="right")
        table.add_column("buy & hold", justify="right", style="dim")
    for key, name, both in _FIGURES:
        cells = []
        for part, figures in metrics.items():
            value = figures.get(key)
            cells.append(Text(str(value)) if key == "num_trades" and value is not None else cell(value))
            hold = held[part][0] if held[part] else {}
            cells.append(cell(hold.get(key)) if both else Text(""))
        table.add_row(name, *cells)
    return table


def _same(mine, theirs):
    # The document holds JSON's forms: "inf" and "nan" for what JSON cannot write.
    return document.plain(mine) == theirs


def _notes(metrics, doc, params, args, short, limit):
    for symbol, rows in short.items():
        yield (f"{symbol} was left out: {rows:,} candles, fewer than {MIN_SHARE:.0%} of {limit:,} "
               "(the optimizer's rule).")
    if doc is None or "in_sample" not in metrics:
        return
    result = doc["result"]
    if args.sets or not isinstance(result.get("in_sample"), dict) or "out_sample" not in result:
        return
    if _same(metrics["in_sample"], result["in_sample"]) and _same(metrics["out_of_sample"],
                                                                  result.get("out_sample")):
        yield f"These are the figures {args.from_} reports for its winner."
    else:
        yield (f"These figures differ from those {args.from_} reports for its winner: the candles or "
               "the options given are not those of its run.")


def _parameters_table(args, config, used, params, doc):
    base = (f"configuration of {args.from_}" if doc is not None else config.config_file or "defaults")
    winner = doc["params"] if doc is not None else {}
    sets = dict(args.sets)
    table = Table(title="Parameters")
    table.add_column("setting")
    table.add_column("value", justify="right")
    table.add_column("from")
    for key in BACKTEST_KEYS:
        section = used.risk if hasattr(used.risk, key) else used.strategy
        if key in sets:
            where = "--set"
        elif key in winner:
            where = f"winner of {args.from_}"
        elif key in ("regime_symbol", "use_regime_filter") and (args.regime_symbol or args.no_regime_filter):
            where = "--regime-symbol" if args.regime_symbol else "--no-regime-filter"
        else:
            where = base
        table.add_row(key, Text(repr(getattr(section, key)) if isinstance(getattr(section, key), float)
                                else str(getattr(section, key))), Text(where))
    table.add_row("timeframe", Text(used.timeframe), Text("--timeframe" if args.timeframe else base))
    return table


def _periods(parts, data, symbols, lead, lead_given):
    """What each part covered, per symbol fetched (as an optimize run's periods)."""
    if "whole" in parts:
        frames, traded = parts["whole"]
        study = types.SimpleNamespace(in_sample_data=frames, oos_data={}, lead=None, lead_given=False,
                                      in_sample_symbols=traded, oos_symbols=[])
        covered = period.periods(study, symbols)
        return {"symbols": {s: {"whole": p["in_sample"], "traded": p["traded"]}
                            for s, p in covered["symbols"].items()},
                "traded": {"whole": list(traded)}}
    (is_data, is_traded), (oos_data, oos_traded) = parts["in_sample"], parts["out_of_sample"]
    study = types.SimpleNamespace(in_sample_data=is_data, oos_data=oos_data, lead=lead, lead_given=lead_given,
                                  in_sample_symbols=is_traded, oos_symbols=oos_traded)
    return period.periods(study, symbols)


def _periods_table(covered, timeframe, split):
    if split:
        return period.table(covered, timeframe)
    table = Table(title=f"Period ({timeframe} candles, UTC)")
    for name, justify in (("symbol", "left"), ("bars", "right"), ("from", "left"), ("to", "left")):
        table.add_column(name, justify=justify, no_wrap=name != "symbol")
    for symbol, parts in covered["symbols"].items():
        got = parts["whole"]
        cells = ["-", "", ""] if got is None else [f"{got['bars']:,}", _day(got["first"]), _day(got["last"])]
        table.add_row(Text(symbol if parts["traded"] else f"{symbol} (regime, not traded)"), *cells)
    return table


def _day(text):
    return text.replace("T", " ").replace(":00Z", "").replace("Z", "")


def _period_lines(covered, args, split, warmup):
    yield (f"The first {warmup} bars of each part only warm the indicators up (the warmup of this "
           "parameter set); buy-and-hold buys at the close of the bar after them.")
    if split:
        how = "given with --lead" if args.lead is not None else (
            f"that of {args.from_}" if args.lead_from is not None else "the warmup")
        yield (f"Lead-in of the out-of-sample part: {covered['lead']} bars ({how}), taken from the end of "
               "the in-sample part; not counted above.")
    for part, traded in covered["traded"].items():
        yield f"Traded {PARTS[part]}: {', '.join(traded) or 'none'}."
    where = period.describe(args)
    if where:
        yield f"Candles asked for: {where}."


# -- the files -----------------------------------------------------------------------------------

def _stamp(value):
    return None if value is None else value.isoformat().replace("+00:00", "Z")


def _write_trades(results, stream):
    """Every trade of every part as CSV rows, oldest entry first within each part;
    numbers written in full (repr), so the profits add up to the return reported."""
    out = csv.writer(stream, lineterminator="\n")
    out.writerow(TRADE_COLUMNS)
    for part, result in results.items():
        if result is None:
            continue
        for t in sorted(result.trades, key=lambda t: t.entry_time):
            out.writerow([part, t.symbol, _stamp(t.entry_time), repr(float(t.entry_price)), _stamp(t.exit_time),
                          repr(float(t.exit_price)), t.reason, repr(float(t.quantity)), repr(float(t.pnl))])


def _document(args, config, params, doc, symbols, limit, lead, metrics, held, covered, made):
    """The run as JSON-ready data; its "result" and "settings" read back with --from."""
    result = {"best_params": params}
    if "whole" in metrics:
        result["whole"] = metrics["whole"]
    else:
        result["in_sample"], result["out_sample"] = metrics["in_sample"], metrics["out_of_sample"]
    return {
        "result": result,
        "metrics": metrics,
        "buy_and_hold": {part: (h[0] if h else None) for part, h in held.items()},
        "params": params,
        "params_from": {"document": args.from_, "winner": doc["params"] if doc is not None else None,
                        "set": dict(args.sets)},
        "settings": {"symbols": list(symbols), "total_limit": limit, "limit_given": args.limit,
                     "start": period.iso(args.start), "end": period.iso(args.end),
                     "is_frac": args.is_frac, "lead": lead, "lead_given": args.lead is not None,
                     "config": dataclasses.asdict(config)},
        "periods": covered,
        "run": made,
    }
