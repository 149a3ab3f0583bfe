"""vantrex.threadtag against its pure-Python counterpart: the thread's bot id
read and written, and the filter as a log handler runs it for each record."""

from __future__ import annotations

import functools
import logging

import pyref_threadtag
from run import Case

from vantrex import threadtag


def _handler(filter_type: type[logging.Filter]) -> tuple[logging.Filter, logging.Handler]:
    flt = filter_type()
    handler = logging.NullHandler()
    handler.addFilter(flt)
    return flt, handler


def cases() -> list[Case]:
    threadtag.set_bot("bench-bot")
    pyref_threadtag.set_bot("bench-bot")
    record = logging.LogRecord("vantrex.screener", logging.INFO, __file__, 1, "msg %s", ("x",), None)
    native_flt, native_handler = _handler(threadtag.BotIdFilter)
    python_flt, python_handler = _handler(pyref_threadtag.BotIdFilter)
    return [
        Case("threadtag.get_bot", native=threadtag.get_bot, python=pyref_threadtag.get_bot,
             number=500_000, target=2),
        Case("threadtag.set_bot",
             native=functools.partial(threadtag.set_bot, "bench-bot"),
             python=functools.partial(pyref_threadtag.set_bot, "bench-bot"),
             number=500_000),
        # What a user writes, method lookup included on both sides.
        Case("threadtag.BotIdFilter.filter direct",
             native=lambda: native_flt.filter(record),
             python=lambda: python_flt.filter(record),
             number=500_000, target=2),
        Case("threadtag.BotIdFilter.filter via handler",
             native=functools.partial(native_handler.filter, record),
             python=functools.partial(python_handler.filter, record),
             number=200_000, target=2),
    ]
