"""The ``--json`` document of an optimization run."""

from __future__ import annotations

import dataclasses
import json
import math

from vantrex._files import write_whole

__all__ = ["build", "plain", "provenance", "write", "save"]


def build(result, settings, symbols, args, grid):
    """The run as JSON-ready data: the result, the leaderboard and the settings used."""
    from vantrex._panel import scored

    # A row that was not scored (too few trades) has a place, not a rank.
    leaderboard = [{"rank": rank, "params": row["params"], "score": row["score"],
                    "scored": scored(row), "is_metrics": row["is_metrics"]}
                   for rank, row in enumerate(result.leaderboard, 1)]
    return {
        "result": {"best_params": result.best_params, "in_sample": result.in_sample,
                   "out_sample": result.out_sample, "n_combos": result.n_combos,
                   "n_symbols": result.n_symbols},
        "leaderboard": leaderboard,
        "settings": {"symbols": symbols, "total_limit": args.limit, "is_frac": args.is_frac,
                     "lead": args.lead, "min_trades": args.min_trades, "grid": grid,
                     "config": dataclasses.asdict(settings)},
    }


def provenance(args):
    """What made the run: the package's version, the interpreter and the command line."""
    import platform
    import shlex

    import vantrex

    return {"vantrex": vantrex.__version__,
            "python": f"{platform.python_implementation()} {platform.python_version()}",
            "command": shlex.join(["vantrex", *getattr(args, "argv", [])])}


def plain(value):
    """``value`` in JSON's own types; numbers JSON cannot write become "inf", "-inf" or "nan"."""
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return float(value)
    if hasattr(value, "item"):  # a NumPy scalar
        return plain(value.item())
    return str(value)


def write(document, stream):
    """The document on an open text stream, flushed."""
    json.dump(plain(document), stream, indent=2, ensure_ascii=False, allow_nan=False)
    stream.write("\n")
    stream.flush()


def save(document, path):
    """The document in the file ``path``, whole or not at all."""
    write_whole(path, lambda f: write(document, f))
