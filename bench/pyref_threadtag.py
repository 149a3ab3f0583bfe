"""Pure-Python vantrex.threadtag, line by line, for the benchmarks: the same
module attributes in the same order, the same argument and result checks."""

from __future__ import annotations

import logging
import threading

_local = threading.local()


def set_bot(bot_id: str | None) -> None:
    if bot_id is not None and type(bot_id) is not str:
        raise TypeError(f"Argument 'bot_id' has incorrect type (expected str, got {type(bot_id).__name__})")
    _local.bot = bot_id or "-"


def get_bot() -> str:
    try:
        bot = _local.bot
    except AttributeError:
        return "-"
    if bot is not None and type(bot) is not str:
        raise TypeError(f"Expected str, got {type(bot).__name__}")
    return bot


class BotIdFilter(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        record.bot = get_bot()
        return True
