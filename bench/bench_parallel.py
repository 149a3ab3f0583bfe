"""An optimizer run spread over worker processes against the same run in this
process, on the bundled sample market, through ``run_optimization`` with the
command line's relay in place (as ``python -m vantrex optimize --jobs N`` runs).

    python bench/bench_parallel.py [--jobs 1,2,4,8] [--values 20] [--symbols A,B,...]

The grid has ``--values`` values each of score_threshold, stop_loss_atr_mult
and take_profit_atr_mult (20: 8,000 combinations).  Prints, for the serial run
and for each number of processes: the whole run, the time to the first
in-sample result (the fixed cost: the pool and its workers starting, the
candles reaching them, the first batch), the time per combination, the
speed-up over the serial run, and whether the leaderboard is the serial one.
Each run is timed in a fresh interpreter, as each command is one: a run on
processes pays for starting the fork server (which imports pandas and the
engine) every time.  A speed-up is bounded by the machine's cores, printed first.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import subprocess
import sys
import time

from vantrex import _parallel, optimize
from vantrex.config import Settings
from vantrex.exchange import Exchange


def grid(values: int) -> dict[str, list[float]]:
    return {"score_threshold": [round(0.3 + 0.6 * i / values, 4) for i in range(values)],
            "stop_loss_atr_mult": [1.0 + 0.25 * i for i in range(values)],
            "take_profit_atr_mult": [1.5 + 0.25 * i for i in range(values)]}


def timed_run(jobs: int | None, symbols: list[str], searched: dict, limit: int) -> tuple[float, float, list]:
    """(seconds of the whole run, seconds to the first in-sample result, leaderboard)."""
    settings, exchange = Settings(), Exchange()
    combos = optimize.grid_combos(searched)
    first: list[float] = []
    backend = _parallel.ProcessPool(jobs) if jobs else None
    started = time.perf_counter()

    def done() -> None:
        if not first:
            first.append(time.perf_counter() - started)

    with backend if backend is not None else contextlib.nullcontext(), \
            _parallel.BacktestRelay(optimize, combos, settings, backend=backend, on_done=done):
        result = optimize.run_optimization(exchange, symbols, settings, total_limit=limit, grid=searched)
    return time.perf_counter() - started, first[0], result.leaderboard


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", default="1,2,4,8")
    parser.add_argument("--values", type=int, default=20)
    parser.add_argument("--symbols", default="BTCUSDT,ETHUSDT,SOLUSDT")
    parser.add_argument("--limit", type=int, default=1000)
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)  # time one run (0: serial), print JSON
    args = parser.parse_args()
    symbols = args.symbols.split(",")
    searched = grid(args.values)
    if args.one is not None:
        took, first, board = timed_run(args.one or None, symbols, searched, args.limit)
        print(json.dumps({"took": took, "first": first, "board": repr(board)}))
        return
    n = len(optimize.grid_combos(searched))
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{n:,} combinations on {', '.join(symbols)}, {args.limit} candles; "
          f"{cores} cores for this process (load average {os.getloadavg()[0]:.1f})")
    print(f"{'run':>12} {'whole':>9} {'1st result':>11} {'per combo':>10} {'speed-up':>9}  same")
    base = [sys.executable, os.path.abspath(__file__), "--values", str(args.values),
            "--symbols", args.symbols, "--limit", str(args.limit), "--one"]
    serial = None
    for jobs in [0, *(int(j) for j in args.jobs.split(","))]:
        run = json.loads(subprocess.run([*base, str(jobs)], check=True, capture_output=True,
                                        text=True).stdout)
        if serial is None:
            serial = run
        name = f"--jobs {jobs}" if jobs else "serial"
        same = "-" if run is serial else "yes" if run["board"] == serial["board"] else "NO"
        print(f"{name:>12} {run['took']:8.2f}s {run['first'] * 1e3:9.1f}ms {run['took'] / n * 1e3:8.3f}ms "
              f"{serial['took'] / run['took']:8.2f}x  {same}")


def cases() -> list:
    """None for bench/run.py: each figure here is a whole run in a fresh interpreter."""
    return []


if __name__ == "__main__":
    main()
