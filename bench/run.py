"""Benchmarks: each hot path of the compiled modules against a pure-Python
implementation of the same algorithm, timed in the same process.

    python bench/run.py [name-filter ...] [--repeat N]

Every bench/bench_<module>.py defines ``cases()``, which returns a list of
``Case`` objects.  Each case is timed as the median over several repeats of a
loop of calls, native and Python interleaved, and reported with the ratio
python/native (above 1 means the native one is faster).  A benchmark reports;
it never fails a build.
"""

from __future__ import annotations

import argparse
import dataclasses
import gc
import importlib
import pathlib
import statistics
import sys
import time
from typing import Callable

HERE = pathlib.Path(__file__).resolve().parent


@dataclasses.dataclass
class Case:
    """One hot path: two zero-argument callables doing the same work."""

    name: str
    native: Callable[[], object]
    python: Callable[[], object]
    number: int = 20_000  # calls per timed loop
    target: float | None = None  # the ratio we aim for; each row says whether it was met


def _time_loop(fn: Callable[[], object], number: int) -> float:
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def measure(case: Case, repeat: int) -> tuple[float, float]:
    """Median seconds per call of the native and the Python version."""
    native, python = [], []
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        _time_loop(case.native, max(1, case.number // 10))
        _time_loop(case.python, max(1, case.number // 10))
        for _ in range(repeat):
            native.append(_time_loop(case.native, case.number))
            python.append(_time_loop(case.python, case.number))
    finally:
        if gc_was_enabled:
            gc.enable()
    return statistics.median(native), statistics.median(python)


def _fmt_time(seconds: float) -> str:
    if seconds < 1e-6:
        return f"{seconds * 1e9:8.1f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.2f} us"
    return f"{seconds * 1e3:8.2f} ms"


def load_cases(filters: list[str]) -> list[Case]:
    sys.path.insert(0, str(HERE))
    cases: list[Case] = []
    for path in sorted(HERE.glob("bench_*.py")):
        module = importlib.import_module(path.stem)
        for case in module.cases():
            if not filters or any(f in case.name for f in filters):
                cases.append(case)
    return cases


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("filters", nargs="*", help="run only cases whose name contains one of these")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args(argv)
    print(f"Python {sys.version.split()[0]}; median of {args.repeat} repeats")
    print(f"{'case':44} {'native':>11} {'python':>11} {'ratio':>7}  target")
    missed = 0
    for case in load_cases(args.filters):
        native, python = measure(case, args.repeat)
        ratio = python / native
        print(f"{case.name:44} {_fmt_time(native)} {_fmt_time(python)} {ratio:6.2f}x  {_verdict(ratio, case.target)}")
        missed += case.target is not None and ratio < case.target
    if missed:
        print(f"{missed} case(s) below target")
    return 0


def _verdict(ratio: float, target: float | None) -> str:
    """The target and whether this run met it, so that a miss shows at a glance."""
    if target is None:
        return ""
    return f">= {target:g}x  " + ("met" if ratio >= target else "NOT MET")


if __name__ == "__main__":
    sys.exit(main())
