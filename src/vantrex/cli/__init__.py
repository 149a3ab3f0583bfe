"""The command line, ``python -m vantrex <command>``.

Commands, one module each:

- ``optimize`` (:mod:`vantrex.cli.optimize`): the walk-forward grid search of
  ``vantrex.optimize`` and its report, on the bundled sample market unless
  told otherwise, with a progress bar; ``--jobs N`` / ``--cluster ADDRESS``
  spread the backtests.  After the report, a panel on how much of the winner
  is luck (see ``vantrex._panel``), and with ``--plot PATH`` a picture of the
  run (``vantrex._picture``).  The data options and the periods a run covered
  are in :mod:`vantrex.cli.period`; ``--folds K`` makes it a walk-forward run
  (:mod:`vantrex.cli.folds`, ``vantrex.walkforward``).
- ``backtest`` (:mod:`vantrex.cli.backtest`): one parameter set (``--set``, or
  ``--from`` an optimize run's winner) over the whole period or in and out of
  sample, beside buy-and-hold, with its trades and picture.
- ``screen`` (:mod:`vantrex.cli.screen`): the symbols of one trading cycle
  (``vantrex.screener``).
- ``seal`` / ``unseal`` (:mod:`vantrex.cli.seal`): a secret read from
  standard input turned into its stored form and back (``vantrex.sealvault``).
- ``translate`` (:mod:`vantrex.cli.translate`): a notification text in
  another language (``vantrex.relaylang``).

The shared parts: :mod:`vantrex.cli.parser` (the parser and the options
common to several commands), :mod:`vantrex.cli.output` (console, log lines,
errors and exit codes) and :mod:`vantrex.cli.document` (the ``--json``
document).

It composes the modules through their public attributes, as any host does,
and changes nothing in them.  Exit status: 0 on success, 2 on bad usage,
1 on a failure (one line on standard error; ``--debug`` adds the traceback),
130 when interrupted.
"""

from __future__ import annotations

from vantrex.cli import backtest, optimize, output, parser, screen, seal, translate

__all__ = ["main"]

#: The commands in the order ``vantrex --help`` lists them.
COMMANDS = (optimize, backtest, screen, seal, translate)


def main(argv=None) -> int:
    """Run one command; returns the exit status."""
    args = parser.parse(COMMANDS, argv)
    if isinstance(args, int):  # --help, --version or a usage error, already shown
        return args
    return output.run(args)
