"""translate() of a matching message with a [mode·bot] prefix, of a message
that fits no template, and of a matching message whose language comes from
TOLVARA_NOTIFY_LANG, against the pure-Python reference."""

from __future__ import annotations

import os

import pyref_relaylang as pyref
from run import Case

from vantrex import relaylang

SALE = "[live\u00b7b1] \U0001F534 SAT ETHUSDT \u00b7 pnl -12.40 (-1.8%)"
OTHER = "[live\u00b7b1] Bot started: 3 symbols, mode live"
ERROR = "\u26a0 run_cycle hatas\u0131: Timeout (10s)"


def cases() -> list[Case]:
    os.environ["TOLVARA_NOTIFY_LANG"] = "de"
    for text in (SALE, OTHER, ERROR):
        assert relaylang.translate(text, "en") == pyref.translate(text, "en")
        assert relaylang.translate(text) == pyref.translate(text)
    return [
        Case("relaylang.translate matching, prefix", lambda: relaylang.translate(SALE, "en"),
             lambda: pyref.translate(SALE, "en"), number=50_000),
        Case("relaylang.translate no template", lambda: relaylang.translate(OTHER, "en"),
             lambda: pyref.translate(OTHER, "en"), number=50_000),
        Case("relaylang.translate matching, env lang", lambda: relaylang.translate(ERROR),
             lambda: pyref.translate(ERROR), number=50_000),
    ]
