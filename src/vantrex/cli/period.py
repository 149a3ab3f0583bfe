"""Which candles a run reads: ``--limit``, ``--start`` and ``--end``, and the
periods the run actually covered."""

from __future__ import annotations

import argparse
import datetime

from vantrex.cli.parser import int_at_least

__all__ = ["DEFAULT_LIMIT", "Window", "add_options", "periods", "source"]

#: Candles per symbol when no period is given.
DEFAULT_LIMIT = 1000

#: The cap asked of the source when ``--start`` is given without ``--limit``:
#: every candle of the period.
NO_CAP = 1 << 62


def date(text):
    """An ISO 8601 date or time, UTC unless it carries an offset."""
    try:
        value = datetime.datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not an ISO date: {text!r} (write 2024-01-31 or 2024-01-31T12:00)") from None
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return value.astimezone(datetime.timezone.utc)


def add_options(parser):
    parser.add_argument("--limit", type=int_at_least(1), metavar="N",
                        help=f"candles per symbol at most: the last N of the period (default: "
                             f"{DEFAULT_LIMIT}, or every candle of the period when --start is given)")
    parser.add_argument("--start", type=date, metavar="DATE",
                        help="the first candle's open at the earliest (ISO date or time, UTC), "
                             "e.g. 2024-01-01")
    parser.add_argument("--end", type=date, metavar="DATE",
                        help="the candles that open before DATE (ISO date or time, UTC)")


def check(args, command):
    """Refuse a period that holds nothing (``command`` is the subparser)."""
    if args.start is not None and args.end is not None and args.end <= args.start:
        command.error(f"argument --end: {args.end.isoformat()} is not after --start "
                      f"{args.start.isoformat()}")


def limit(args):
    """The cap to ask the source for."""
    if args.limit is not None:
        return args.limit
    return NO_CAP if args.start is not None else DEFAULT_LIMIT


def ms(value):
    """A time as milliseconds since 1970 (None stays None)."""
    return None if value is None else int(value.timestamp() * 1000)


class Window:
    """A candle source that gives only the candles of a period.

    ``get_klines(symbol, timeframe, limit)`` is the source's own with
    ``start``/``end``: the last ``limit`` candles that open in the period.
    With ``every`` the source is always asked for every candle of the period
    and the last ``limit`` are cut here: the command asks once to learn how
    many there are and then again for that many, and the same question twice
    is one fetch (the exchange's cache), where two caps would be two.
    Everything else is the source's.
    """

    def __init__(self, exchange, start, end, every=False):
        self.exchange = exchange
        self.start = start  # milliseconds since 1970, or None
        self.end = end
        self.every = every

    def get_klines(self, symbol, timeframe, limit):
        if not self.every:
            return self.exchange.get_klines(symbol, timeframe, limit, start=self.start, end=self.end)
        limit = int(limit)
        if limit <= 0:
            raise ValueError(f"limit must be positive, got {limit}")
        frame = self.exchange.get_klines(symbol, timeframe, NO_CAP, start=self.start, end=self.end)
        return None if frame is None else frame.iloc[-limit:].reset_index(drop=True)

    def __getattr__(self, name):
        if name.startswith("__") or name == "exchange":  # unpickling, before __dict__ is filled
            raise AttributeError(name)
        return getattr(self.exchange, name)

    def __repr__(self):
        return f"Window({self.exchange!r}, start={self.start}, end={self.end}, every={self.every})"


def source(args, exchange):
    """``exchange``, or a :class:`Window` of it when a period is given."""
    if args.start is None and args.end is None:
        return exchange
    return Window(exchange, ms(args.start), ms(args.end), every=limit(args) == NO_CAP)


def describe(args):
    """The period asked for, in words."""
    if args.start is None and args.end is None:
        return None
    start = "the first candle" if args.start is None else iso(args.start)
    end = "the last candle" if args.end is None else iso(args.end)
    return f"from {start} to before {end}" if args.end is not None else f"from {start} on"


def iso(value):
    """A --start/--end value as ISO text (None stays None)."""
    return None if value is None else value.isoformat().replace("+00:00", "Z")


def _stamp(value):
    """An open time as ISO text (UTC)."""
    try:
        return value.isoformat().replace("+00:00", "Z")
    except AttributeError:
        return str(value)


def _part(frame, skip):
    """Bars and first/last open times of ``frame`` after ``skip`` lead-in bars."""
    if frame is None or len(frame) <= skip:
        return None
    times = frame["open_time"]
    return {"bars": len(frame) - skip, "first": _stamp(times.iloc[skip]), "last": _stamp(times.iloc[-1])}


def periods(study, symbols):
    """What a run covered, from the frames its backtests were given.

    Per symbol fetched: the bars and the first and last open times in sample
    and out of sample (the out-of-sample part without its lead-in bars, which
    only warm the indicators up); the lead; the symbols each part traded.
    """
    is_data = study.in_sample_data or {}
    oos_data = study.oos_data or {}
    fetched = list(dict.fromkeys([*is_data, *oos_data]))
    return {
        "lead": study.lead,
        "lead_given": study.lead_given,
        "symbols": {s: {"in_sample": _part(is_data.get(s), 0),
                        "out_of_sample": _part(oos_data.get(s), study.lead),
                        "traded": s in symbols} for s in fetched},
        "traded": {"in_sample": list(study.in_sample_symbols or []),
                   "out_of_sample": list(study.oos_symbols or [])},
    }


def table(covered, timeframe):
    """The periods as a table: one row per symbol fetched."""
    from rich.table import Table
    from rich.text import Text

    table = Table(title=f"Periods ({timeframe} candles, UTC)")
    table.add_column("symbol", no_wrap=True)
    for part in ("in sample", "out of sample"):
        table.add_column(f"{part}: bars", justify="right")
        table.add_column("from", no_wrap=True)
        table.add_column("to", no_wrap=True)
    for symbol, parts in covered["symbols"].items():
        cells = []
        for part in ("in_sample", "out_of_sample"):
            got = parts[part]
            cells += ["-", "", ""] if got is None else [f"{got['bars']:,}", _day(got["first"]),
                                                         _day(got["last"])]
        name = symbol if parts["traded"] else f"{symbol} (regime, not traded)"
        table.add_row(Text(name), *cells)
    return table


def _day(text):
    return text.replace("T", " ").replace(":00Z", "").replace("Z", "")


def lines(covered, args):
    """The lead and the symbols each part traded, in words."""
    lead = covered["lead"]
    how = "given with --lead" if covered["lead_given"] else "the smallest warmup of the grid"
    yield (f"Lead-in of the out-of-sample part: {lead} bars ({how}), taken from the end of the "
           "in-sample part to warm the indicators up; not counted above.")
    traded = covered["traded"]
    yield f"Traded in sample: {', '.join(traded['in_sample']) or 'none'}."
    yield f"Traded out of sample: {', '.join(traded['out_of_sample']) or 'none'}."
    where = describe(args)
    if where:
        yield f"Candles asked for: {where}."
    made = covered.get("run")
    if made:
        yield f"Run by vantrex {made['vantrex']} on {made['python']}: {made['command']}"

