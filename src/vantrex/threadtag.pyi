"""Per-thread bot id and a logging filter that adds it to every record as `bot`."""

import logging as logging
import threading as threading

_local: threading.local

def set_bot(bot_id: str | None) -> None: ...
def get_bot() -> str: ...

class BotIdFilter(logging.Filter):
    """Logging filter for handlers: sets record.bot to the bot id of the thread that logs."""

    def filter(self, record: logging.LogRecord) -> bool: ...
