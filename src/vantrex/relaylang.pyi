"""Server-side translation of the bot's Telegram notifications (see the module docstring)."""

import os as os
import re as re

NOTIFY_PATTERNS: dict[str, dict[str, str]]
_PREFIX_RE: re.Pattern[str]
_COMPILED: list[tuple[re.Pattern[str], dict[str, str]]]

def _lang() -> str: ...
def translate(text: str, lang: str | None = None) -> str:
    """Translate a composed notification message into `lang` (or TOLVARA_NOTIFY_LANG)."""
