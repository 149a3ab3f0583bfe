"""vantrex: a multi-bot crypto trading package.

Its modules are imported by their dotted names; importing the package itself
imports none of them, and a module imports only the modules it uses:
vantrex.threadtag, vantrex.tickstash, vantrex.relaylang, vantrex.sealvault,
vantrex.config and vantrex.stats import no other module of the package, while
vantrex.optimize, for one, brings in the backtest engine it calls and, with
it, the configuration and the market data layer.  The compiled core is a set
of extension modules, the host layer plain Python.
"""

import pkgutil as _pkgutil

__version__ = "0.1.0"

# What each module is for, in the order the contents are listed.
_COMPILED = {
    "optimize": "grid search with in-sample/out-of-sample validation and its report",
    "screener": "the symbols of each trading cycle",
    "sealvault": "API secrets at rest",
    "tickstash": "the shared market data cache",
    "relaylang": "translation of the notification texts",
    "threadtag": "the bot id of the thread, stamped on log records",
}
_HOST = {
    "config": "the configuration and its config.yaml loader",
    "exchange": "market data: the sample market, candle files, the REST API",
    "backtest": "the backtest engine",
    "analysis": "the market scanners",
    "stats": "statistics of backtest results",
    "research": "an optimization run with its luck figures, from Python",
    "walkforward": "walk-forward validation: the optimizer fold by fold, stitched out of sample",
    "cli": "the command line (python -m vantrex)",
}


def _contents(found: set[str]) -> str:
    """The docstring's list of the modules of this installation."""
    lines = []
    for title, table in (("Compiled modules", _COMPILED), ("Python modules", _HOST)):
        present = [f"    vantrex.{name}: {text}" for name, text in table.items() if name in found]
        if table is _HOST:  # a module this list does not know yet still shows
            present += [f"    vantrex.{name}" for name in sorted(found)
                        if not name.startswith("_") and name not in _COMPILED and name not in _HOST]
        if present:
            lines += ["", f"{title} in this installation:", *present]
    missing = [f"vantrex.{name}" for name in _COMPILED if name not in found]
    if missing:
        lines += ["", "Not built in this installation: " + ", ".join(missing) + "."]
    return "\n".join(lines) + "\n"


# Found on disk, not imported: help(vantrex) states what is really there.
__doc__ = (__doc__ or "") + _contents({m.name for m in _pkgutil.iter_modules(__path__)})
