"""``vantrex translate``: a notification text in another language."""

from __future__ import annotations

import sys

__all__ = ["LANGUAGES", "add_to", "run"]

LANGUAGES = ("en", "es", "de", "ar", "pt", "tr")


def add_to(commands, common, market):
    tr = commands.add_parser(
        "translate", parents=[common], help="print a notification text in another language",
        description="Translate a (Turkish) notification text.")
    tr.add_argument("--lang", choices=LANGUAGES,
                    help="target language (default: TOLVARA_NOTIFY_LANG; tr leaves the text as it is)")
    tr.add_argument("text", nargs="+", metavar="TEXT", help="the text (several words are joined by blanks)")
    tr.set_defaults(run=run)


def run(args):
    from vantrex import relaylang

    sys.stdout.write(relaylang.translate(" ".join(args.text), args.lang) + "\n")
    sys.stdout.flush()
    return 0
