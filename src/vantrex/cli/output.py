"""What every command shares on the way out: the console, the log lines,
one line per failure and the exit status."""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import sys
import threading
import traceback

from rich.console import Console
from rich.progress import BarColumn, Progress, ProgressColumn, TextColumn, TimeRemainingColumn
from rich.text import Text

from vantrex import threadtag
from vantrex.config import ConfigError

__all__ = ["BOT_ID", "LOG_FORMAT", "CommandError", "UsageError", "run", "cell", "progress"]

#: The bot id of every log line the command line writes.
BOT_ID = "cli"
LOG_FORMAT = "%(levelname)s [%(bot)s] %(name)s: %(message)s"


def progress(console, description, total):
    """(a progress bar of backtests on ``console``, shown only on a terminal and gone
    when done; its task of ``total`` steps)."""
    bar = Progress(TextColumn("{task.description}"), BarColumn(),
                   TextColumn("{task.completed}/{task.total}"), _RateColumn(),
                   TextColumn("left"), TimeRemainingColumn(), console=console, transient=True,
                   disable=not console.is_terminal)
    return bar, bar.add_task(description, total=total)


class _RateColumn(ProgressColumn):
    """Backtests per second."""

    def render(self, task):
        speed = task.finished_speed or task.speed
        return Text("" if speed is None else f"{speed:.1f}/s")


class CommandError(Exception):
    """A failure the user can act on; its text is the whole message."""


class UsageError(CommandError):
    """Options that cannot go together, found out after parsing: exit status 2."""


class Terminated(BaseException):
    """SIGTERM arrived: the command unwinds as from Ctrl-C, stopping what it started."""


def _terminated(signum, frame):
    raise Terminated


@contextlib.contextmanager
def _sigterm_unwinds():
    # Only the main thread may set a handler; elsewhere SIGTERM keeps its own.
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def run(args):
    """Run the parsed command ``args.run(args)``; returns the exit status."""
    # One console for standard error, so log lines print above the progress bar.
    args.stderr = Console(stderr=True)
    with _logging(args):
        try:
            with _sigterm_unwinds():
                return args.run(args) or 0
        except Terminated:
            _fail("terminated")
            return 143
        except UsageError as e:
            _fail(str(e))
            return 2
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


def cell(value):
    """A table cell; text, not markup, so names and values from a market show as they are."""
    if isinstance(value, float):
        return Text(f"{value:,.2f}")
    return Text("-" if value is None else str(value))
