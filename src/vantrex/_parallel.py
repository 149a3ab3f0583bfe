"""The backtests of one optimization run: counted, and spread over processes or a cluster.

:class:`BacktestRelay` takes the place of the module attribute
``vantrex.optimize.run_backtest`` for one ``run_optimization`` call and puts
the original back on every way out.  The optimizer calls it once per
combination on the in-sample data, in grid order, and once more for the
winner on the out-of-sample data.

Without a backend each call runs the original backtest on the spot.  With a
backend (:class:`ProcessPool` or :class:`DaskCluster`) the first in-sample
call sends out the backtests of every combination at once, the candles and
symbols going to each worker a single time, and every in-sample call then
hands back its own combination's result; the optimizer itself stays serial,
so its leaderboard, winner and log line are exactly those of a serial run.
The out-of-sample backtest runs in this process as usual.  The backtests go
out in batches of consecutive combinations, far fewer round trips than one
per combination, and the engine's own results come back packed (metrics and
arrays) and are made whole here, equal to those of a serial run.

The relay keeps what passes through it: every in-sample result in grid order,
and the winner's out-of-sample result; :meth:`BacktestRelay.in_sample_returns`
turns the in-sample equity curves into one matrix of per-bar returns.
"""

from __future__ import annotations

import concurrent.futures as cf
import contextlib
import dataclasses
import functools
import math
import multiprocessing
import multiprocessing.forkserver
import multiprocessing.resource_tracker
import os
import pickle
import shutil
import signal
import socket
import struct
import tempfile
import threading
import time
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable

import numpy as np

__all__ = ["BacktestFailed", "BacktestRelay", "DaskCluster", "ProcessPool", "TrialReturns",
           "align_returns", "backend", "equity_curve"]


class BacktestFailed(RuntimeError):
    """The backtest of one combination raised, or its worker died.

    ``number`` counts combinations from 1 in grid order, ``params`` is the
    combination; the original exception is the ``__cause__``.
    """

    def __init__(self, number, total, params, problem, message=None):
        self.number, self.total, self.params = number, total, params
        super().__init__(message or f"backtest of combination {number}/{total} {params} failed: {problem}")


@dataclasses.dataclass
class _Shared:
    """What every in-sample backtest of a run has in common; sent to each worker once."""

    backtest: Callable[..., Any]
    exchange: Any
    symbols: list
    klines_data: dict
    quiet: bool

    def run(self, settings):
        from vantrex import backtest

        if self.backtest is not backtest.run_backtest:  # a replacement gets the plain call
            return self.backtest(self.exchange, self.symbols, settings,
                                 klines_data=self.klines_data, quiet=self.quiet)
        # The engine's own backtest reads the frames once per worker, for every combination.
        market = self.__dict__.get("_market")
        if market is None:
            market = self.__dict__["_market"] = backtest.PreparedMarket(self.klines_data)
        return backtest.backtest_prepared(market, self.exchange, self.symbols, settings, self.quiet, lazy=True)

    def run_batch(self, start, settings_list, progress=None):
        """[(True, result) or (False, exception)] of consecutive combinations from
        ``start``, up to the first that raises (the run stops there).  The engine's
        lazy results are packed, each sharing its bar times with the one before.

        ``progress`` (one byte per combination of the run, or None) gets 1 when
        a combination starts and 2 when it is through, so that the one running
        when a worker died can be named.
        """
        from vantrex import backtest

        outcomes = []
        like = None
        for index, settings in enumerate(settings_list, start):
            if progress is not None:
                progress[index] = 1
            try:
                result = self.run(settings)
                if isinstance(result, backtest._LazyResult):
                    result = like = result.packed(like)
                outcomes.append((True, result))
            except Exception as e:
                outcomes.append((False, e))
            if progress is not None:
                progress[index] = 2
            if not outcomes[-1][0]:
                break
        return outcomes


def _batches(count, workers):
    """(start, stop) of consecutive combinations per task: about 8 tasks per worker,
    so the last ones still spread over the workers, at least one combination each."""
    size = max(1, count // (max(1, workers) * 8))
    return [(start, min(start + size, count)) for start in range(0, count, size)]


class BacktestRelay:
    """Stands in for ``module.run_backtest`` while a ``with`` block runs.

    ``combos`` are the run's combinations in grid order and ``settings`` the
    base configuration they are laid over (as ``run_optimization`` gets
    them).  ``backend`` is None (run each backtest here) or a started
    :class:`ProcessPool` / :class:`DaskCluster`.  ``on_done`` is called with
    no argument each time an in-sample backtest finishes (from another thread
    when a backend runs them).  ``results`` holds the in-sample results in
    grid order once the run is through, ``capitals`` the initial capital of
    each (None for settings without one), ``oos_result`` the winner's
    out-of-sample result (None when the optimizer ran no such backtest).
    ``in_sample_data``/``in_sample_symbols`` and ``oos_data``/``oos_symbols``
    are the frames and the traded symbols the optimizer gave the first
    in-sample backtest and the out-of-sample one (None until it did).
    """

    def __init__(self, module, combos, settings, *, backend=None, on_done=None):
        self.module = module
        self.combos = list(combos)
        self.settings = settings
        self.backend = backend
        self.on_done = on_done or (lambda: None)
        self.results = []
        self.oos_result = None
        self.capitals = []
        self._original = None
        self._calls = 0
        self._shared = None
        self._expected = None
        self._futures = None  # per combination: (its batch's future, its place in the batch)
        self._loaded = {}  # the batch being read: its future and its results
        self._market = None  # the engine's prepared frames of the run's in-sample part
        # What the optimizer handed to the backtests: the periods of the run.
        self.in_sample_data = self.in_sample_symbols = None
        self.oos_data = self.oos_symbols = None

    def __enter__(self):
        self._original = self.module.run_backtest
        self.module.run_backtest = self
        return self

    def __exit__(self, *exc_info):
        # What was sent out and is not done is the backend's to cancel when it
        # stops: a future cancelled here, while the pool sets the error of a
        # dead worker on it, makes the pool's thread fail with a traceback.
        # Another replacement made during the run stays; it is not ours to undo.
        if self.module.run_backtest is self:
            self.module.run_backtest = self._original
        return False

    def __call__(self, exchange, symbols, settings, klines_data=None, quiet=False):
        index = self._calls
        self._calls += 1
        if index >= len(self.combos):  # the winner's out-of-sample check
            self.oos_data, self.oos_symbols = klines_data, list(symbols)
            self.oos_result = self._original(exchange, symbols, settings, klines_data=klines_data,
                                             quiet=quiet)
            return self.oos_result
        if index == 0:
            self._market = None
            self.in_sample_data, self.in_sample_symbols = klines_data, list(symbols)
            if self.backend is not None:
                self._send_all(exchange, symbols, klines_data, quiet)
        result = self._in_sample(index, exchange, symbols, settings, klines_data, quiet)
        self._collect(result, settings)
        return result

    def _collect(self, result, settings):
        # Every in-sample result passes here, in grid order.  The equity before
        # the first bar is the combination's own initial capital.
        self.results.append(result)
        risk = getattr(settings, "risk", None)
        self.capitals.append(getattr(risk, "initial_capital", None))

    def in_sample_returns(self):
        """The per-bar in-sample returns of every combination, aligned by bar:
        a :class:`TrialReturns` from the collected results (see :func:`align_returns`)."""
        return align_returns(self.results, self.capitals)

    def _send_all(self, exchange, symbols, klines_data, quiet):
        apply_params = self.module.apply_params
        self._expected = [apply_params(self.settings, combo) for combo in self.combos]
        self._shared = _Shared(self._original, exchange, list(symbols), klines_data, quiet)
        batches = self.backend.submit_all(self._shared, self._expected)
        self._futures = [None] * len(self._expected)
        for future, start, stop in batches:
            for index in range(start, stop):
                self._futures[index] = (future, index - start)
            future.add_done_callback(functools.partial(self._finished, stop - start))

    def _finished(self, count, future):
        if not future.cancelled():
            for _ in range(count):
                self.on_done()

    def _in_sample(self, index, exchange, symbols, settings, klines_data, quiet):
        if self._futures is None or not self._same_call(index, exchange, symbols, settings,
                                                        klines_data, quiet):
            # Serial, or a call unlike the one sent out: run it here, so the
            # result is the serial one whatever happens.
            try:
                from vantrex import backtest

                if self._original is backtest.run_backtest:
                    # The engine's own backtest: the run's frames are read once, at
                    # the first in-sample call, for every combination.
                    if self._market is None or self._market.klines_data is not klines_data:
                        self._market = backtest.PreparedMarket(klines_data)
                    result = backtest.backtest_prepared(self._market, exchange, symbols, settings, quiet,
                                                        lazy=True)
                else:
                    result = self._original(exchange, symbols, settings, klines_data=klines_data,
                                            quiet=quiet)
            except Exception as e:
                raise self._failure(index, e) from e
            if self._futures is None:  # otherwise the future sent out counts it
                self.on_done()
            return result
        future, place = self._futures[index]
        try:
            outcomes = self._loaded.get(future)
            if outcomes is None:
                outcomes = self._result(future)
                if isinstance(outcomes, _Spooled):
                    outcomes = outcomes.load()
                self._loaded = {future: outcomes}  # the batch of the calls to come
        except BrokenProcessPool as e:
            raise self._worker_died(index) from e
        except Exception as e:
            raise self._failure(index, e) from e
        if place >= len(outcomes):  # the batch stopped at a failure the optimizer went past
            self._futures[index] = None
            return self._in_sample(index, exchange, symbols, settings, klines_data, quiet)
        ok, value = outcomes[place]
        if not ok:
            raise self._failure(index, value) from value
        from vantrex import backtest

        return value.unpack() if isinstance(value, backtest._PackedResult) else value

    def _result(self, future):
        # The pool notices a dead worker by itself, except one that died in the
        # middle of sending a result: its thread then waits for the rest for
        # good.  So the wait looks at the workers now and then.
        lost = getattr(self.backend, "lost_worker", None)
        while not cf.wait([future], timeout=LOOK_EVERY).done:
            if lost is not None and lost():
                raise BrokenProcessPool("a worker process died")
        return future.result()

    def _same_call(self, index, exchange, symbols, settings, klines_data, quiet):
        shared = self._shared
        return (self._futures[index] is not None
                and exchange is shared.exchange and klines_data is shared.klines_data
                and quiet == shared.quiet and list(symbols) == shared.symbols
                and settings == self._expected[index])

    def _worker_died(self, index):
        # The pool does not say whose backtest killed the worker: it is one of
        # those that had started and not come back.
        suspects = self.backend.unfinished() or [index]
        total = len(self.combos)
        first = suspects[0]
        if len(suspects) == 1:
            return BacktestFailed(first + 1, total, self.combos[first], "its worker process died")
        named = "; ".join(f"{i + 1}/{total} {self.combos[i]}" for i in suspects)
        return BacktestFailed(first + 1, total, self.combos[first], None,
                              f"a worker process died during the backtest of one of the combinations {named}")

    def _failure(self, index, problem):
        if isinstance(problem, BaseException):
            problem = f"{type(problem).__name__}: {problem}" if str(problem) else type(problem).__name__
        return BacktestFailed(index + 1, len(self.combos), self.combos[index], problem)


# -- per-bar returns ---------------------------------------------------------------

@dataclasses.dataclass(frozen=True, eq=False)
class TrialReturns:
    """The per-bar returns of a run's combinations.

    ``matrix`` has one row per combination (grid order) and one column per
    bar; ``times`` holds the bars' open times (UTC, ``datetime64[ns]``): the
    union of the combinations' bars, oldest first.  A bar where a combination
    has no equity value (one with a longer warmup starts later) is a 0 return
    for it, as it holds no position there.  ``reason`` is None, or says why
    there are no returns, and ``matrix`` then has no bars.
    """

    matrix: np.ndarray
    times: np.ndarray
    reason: str | None = None


def align_returns(results, capitals):
    """:class:`TrialReturns` of backtest results and the initial capital of each.

    A result's return over a bar is its equity change over that bar (from
    the initial capital for the first bar) divided by its initial capital.
    The backtest stakes a fixed share of the initial capital on every trade,
    so profits add up rather than compound, and a bar's profit over that
    capital is its return.  Over the equity before the bar instead, the
    return would lose its meaning once a losing combination's equity falls
    to zero or below, which a large grid does meet.
    """
    n = len(results)
    curves = []
    for number, (result, capital) in enumerate(zip(results, capitals), 1):
        curve = _bar_returns(result, capital)
        if isinstance(curve, str):
            return TrialReturns(np.zeros((n, 0)), np.array([], dtype="datetime64[ns]"),
                                f"the backtest of combination {number}/{n} {curve}")
        curves.append(curve)
    if not curves:
        return TrialReturns(np.zeros((0, 0)), np.array([], dtype="datetime64[ns]"))
    first = curves[0][0]
    if all(np.array_equal(times, first) for times, _ in curves):  # the usual case: one set of bars
        return TrialReturns(np.vstack([returns for _, returns in curves]), first)
    distinct = []
    for times, _ in curves:
        if not any(np.array_equal(times, seen) for seen in distinct):
            distinct.append(times)
    union = np.unique(np.concatenate(distinct))
    matrix = np.zeros((n, len(union)))
    for row, (times, returns) in zip(matrix, curves):
        row[np.searchsorted(union, times)] = returns
    return TrialReturns(matrix, union)


def equity_curve(result):
    """(open times as ``datetime64[ns]``, equity values as float64) of a backtest
    result's ``equity`` series; ValueError saying what is wrong with it otherwise."""
    from vantrex import backtest

    if type(result) is backtest._LazyResult and "_equity" not in result.__dict__:
        # The engine's own result whose series was never asked for: the same bars
        # and values straight from its arrays, without making a series per trial.
        if not result._legs:
            return np.array([], dtype="datetime64[ns]"), np.array([], dtype=np.float64)
        return (result._times.astype("datetime64[ms]").astype("datetime64[ns]"),
                np.asarray(result._values, dtype=np.float64))
    equity = getattr(result, "equity", None)
    if equity is None:
        raise ValueError("returned no equity curve")
    malformed = "returned an equity curve that is not a series of numbers indexed by time"
    try:
        values = np.asarray(equity, dtype=np.float64)
        times = np.asarray(equity.index.to_numpy(dtype="datetime64[ns]"))
    except (AttributeError, TypeError, ValueError):
        raise ValueError(malformed) from None
    if values.ndim != 1 or times.shape != values.shape:
        raise ValueError(malformed)
    return times, values


def _bar_returns(result, capital):
    """(open times, returns) of one result's equity curve, or what is wrong with it."""
    try:
        times, values = equity_curve(result)
    except ValueError as e:
        return str(e)
    if np.isnat(times).any() or not (times[1:] > times[:-1]).all():
        return "returned an equity curve whose bars are out of order or repeated"
    if isinstance(capital, bool) or not isinstance(capital, (int, float)) or not capital > 0 \
            or not math.isfinite(capital):
        return "has no positive initial capital to start its equity from"
    if not np.isfinite(values).all():
        return "has an equity curve with values that are not numbers"
    return times, np.diff(values, prepend=float(capital)) / float(capital)


# -- backends ------------------------------------------------------------------

class ProcessPool:
    """``jobs`` local worker processes (``concurrent.futures.ProcessPoolExecutor``).

    Use as a context manager; leaving it cancels what has not started and
    waits for the running backtests, so no worker outlives the run, and
    removes the pool's temporary directory: the run's candles, written once
    for the workers to read, and the batches' results.

    A batch's results (MBs) go through a file in that directory; only its
    name goes through the pool's pipe.  A worker killed in the middle of
    writing a message that long into the pipe would leave the pool's thread
    waiting for the rest of it for good; a name is written whole or not at all.
    """

    def __init__(self, jobs):
        if jobs < 1:
            raise ValueError(f"jobs must be at least 1, got {jobs}")
        self.jobs = jobs
        self._executor = None
        self._progress = None
        self._directory = None

    def __str__(self):
        return f"{self.jobs} processes"

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc_info):
        executor, self._executor = self._executor, None
        try:
            if executor is not None:
                _shut_down(executor, failed=exc_type is not None)
        finally:
            self._remove_directory()
        return False

    def lost_worker(self):
        """Whether a worker process has ended while the pool still runs."""
        processes = getattr(self._executor, "_processes", None) or {}
        return any(process.exitcode is not None for process in list(processes.values()))

    def _remove_directory(self):
        directory, self._directory = self._directory, None
        if directory is not None:
            shutil.rmtree(directory, ignore_errors=True)

    def submit_all(self, shared, settings_list):
        """Send the backtests out in batches: [(future, start, stop)], each future's
        result being :meth:`_Shared.run_batch`'s for ``settings_list[start:stop]``."""
        context = _process_context()
        # The fork server and the workers are started with SIGINT blocked, and
        # keep it so: Ctrl-C at a terminal reaches the whole process group,
        # and a worker it cut off while reading its task would print a
        # traceback after the command's own "interrupted".  This process
        # stops them; a Ctrl-C meanwhile is held, not lost.
        forkserver = context.get_start_method() == "forkserver"
        if forkserver:
            # What every backtest needs, imported once, before the first task.
            context.set_forkserver_preload(["pandas", "vantrex.backtest"])
            # Started first: starting it unblocks SIGINT on its way out.
            multiprocessing.resource_tracker.ensure_running()
        with _stops_held():
            # The candles go to the workers as a file, written once here (held
            # from Ctrl-C, so that it is always known, and removed): as the pool's
            # arguments they would be pickled again for every worker, this
            # process blocked writing each copy into the worker's pipe.
            self._write_shared(shared)
            if forkserver:
                multiprocessing.forkserver.ensure_running()
            # One byte per combination, set by the worker as it starts and ends it.
            self._progress = context.RawArray("b", len(settings_list))
            self._executor = cf.ProcessPoolExecutor(self.jobs, mp_context=context,
                                                    initializer=_start_worker,
                                                    initargs=(self._directory, self._progress))
            return [(self._executor.submit(_run_in_worker, start, settings_list[start:stop]), start, stop)
                    for start, stop in _batches(len(settings_list), self.jobs)]

    def _write_shared(self, shared):
        if self._directory is None:
            self._directory = tempfile.mkdtemp(prefix="vantrex-run-")
        with open(os.path.join(self._directory, _SHARED_FILE), "wb") as f:
            pickle.dump(shared, f, protocol=pickle.HIGHEST_PROTOCOL)

    def unfinished(self):
        """Indexes of the backtests that started and gave no result, in grid order:
        those a worker was running when the pool broke."""
        if self._progress is None:
            return []
        return [i for i, state in enumerate(self._progress) if state == 1]


#: The signals that stop a run; their Python handlers wait while workers start.
_STOPPING = (signal.SIGINT, signal.SIGTERM)


@contextlib.contextmanager
def _stops_held():
    """SIGINT and SIGTERM held back while the block runs, then acted on as
    they would have been.

    An interrupt in the middle of starting a worker would leave one that is
    started and not yet known to the pool, so nothing stops it.  As any
    thread may take a signal, their Python handlers only note it meanwhile.
    SIGINT is also blocked in this thread, so that the processes started
    here (the fork server, and the workers it forks) inherit it blocked.
    """
    caught = []
    previous = {}
    if threading.current_thread() is threading.main_thread():
        for signum in _STOPPING:
            handler = signal.getsignal(signum)
            if callable(handler):
                previous[signum] = signal.signal(signum, lambda n, frame: caught.append((n, frame)))
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        for signum, frame in caught[:1]:
            previous[signum](signum, frame)


#: Seconds between two looks at the workers while waiting for a result.
LOOK_EVERY = 0.5
#: Seconds the workers get to finish the backtest they hold when the pool stops.
GRACE = 5.0


def _shut_down(executor, failed):
    """Stop the pool, and wait for its thread for a bounded time.

    At the end of a run the workers are idle and stop.  On any other way out
    (an interrupt, a signal, a failed backtest, a dead worker) their work is
    of no use and the pool's queues may be in a state it never leaves (a
    worker killed while it held the task queue's lock, or while it sent a
    result): the workers are killed at once, the task queue is not waited
    for and what is left in its pipe is read away, and if the pool's thread
    still reads a half-sent result after the grace time, this process
    completes it with padding so the read ends.
    (The pool's attributes are those of CPython 3.10 to 3.13; its shutdown
    clears them, so they are read first.)
    """
    if not failed:
        executor.shutdown(wait=True, cancel_futures=True)
        return
    thread = getattr(executor, "_executor_manager_thread", None)
    processes = list((getattr(executor, "_processes", None) or {}).values())
    writer = getattr(getattr(executor, "_result_queue", None), "_writer", None)
    queue = getattr(executor, "_call_queue", None)
    if queue is not None:
        queue.cancel_join_thread()
    executor.shutdown(wait=False, cancel_futures=True)
    _kill_workers(processes)
    if queue is not None:
        _drain(queue)
    if thread is None:
        return
    thread.join(GRACE)
    if thread.is_alive() and writer is not None and not writer.closed:
        with contextlib.suppress(OSError):
            _pad(writer.fileno(), thread)


def _drain(queue):
    # With its workers gone, the task queue's feeder thread may be blocked
    # writing a batch into a pipe nobody reads, and the pool's thread waits
    # for the feeder when the pool breaks.  Reading the pipe empty (no worker
    # is left to want what is in it) lets the feeder finish and end.
    feeder = getattr(queue, "_thread", None)
    reader = getattr(queue, "_reader", None)
    if feeder is None or reader is None or reader.closed:
        return
    deadline = time.monotonic() + GRACE
    try:
        # The pool's thread closes this end when it is done with it.
        fd = reader.fileno()
        os.set_blocking(fd, False)
        while feeder.is_alive() and time.monotonic() < deadline:
            try:
                if not os.read(fd, 1 << 20):
                    break
            except (BlockingIOError, InterruptedError):
                feeder.join(0.01)
    except OSError:
        return


def _pad(fd, thread):
    # The pool's thread reads a message that a killed worker sent part of.
    # Zeros make up the rest: the thread then fails to read them as a
    # result, takes the pool as broken and ends, as for any dead worker.
    # Written without blocking, so this process never waits on the pipe.
    zeros = bytes(1 << 16)
    deadline = time.monotonic() + GRACE
    try:
        os.set_blocking(fd, False)
        while thread.is_alive() and time.monotonic() < deadline:
            with contextlib.suppress(BlockingIOError, InterruptedError):
                os.write(fd, zeros)
            thread.join(0.05)
    except OSError:  # closed meanwhile by the pool's thread, which is then done
        return


def _kill_workers(processes):
    # Those the pool knows, and any the fork server started that it does not
    # know yet: every child of this process's fork server is a worker of ours.
    pids = {process.pid for process in processes} | _fork_server_children()
    for pid in pids:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)
    for process in processes:
        process.join(GRACE)


def _fork_server_children():
    server = getattr(multiprocessing.forkserver._forkserver, "_forkserver_pid", None)
    children = set()
    if not server:
        return children
    with contextlib.suppress(OSError):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            # The fields after the command name, which may hold anything, in parentheses.
            fields = stat.rpartition(b")")[2].split()
            if len(fields) > 1 and int(fields[1]) == server:
                children.add(int(entry))
    return children


def _process_context():
    # A fork of this process would copy its threads' locks (the progress
    # display's among them); a fork server starts clean.
    method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
    return multiprocessing.get_context(method)


_SHARED_FILE = "shared.pickle"

_worker_shared = _worker_progress = _worker_directory = None


def _start_worker(directory, progress):
    global _worker_shared, _worker_progress, _worker_directory
    # Ctrl-C reaches the whole process group; the parent stops the pool.  (A
    # worker started by the fork server has SIGINT blocked already.)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    with open(os.path.join(directory, _SHARED_FILE), "rb") as f:
        _worker_shared = pickle.load(f)
    _worker_progress, _worker_directory = progress, directory


def _run_in_worker(start, settings_list):
    outcomes = _worker_shared.run_batch(start, settings_list, _worker_progress)
    path = os.path.join(_worker_directory, f"batch-{start}.pickle")
    with open(path, "wb") as f:
        pickle.dump(outcomes, f, protocol=pickle.HIGHEST_PROTOCOL)
    return _Spooled(path)


class _Spooled:
    """A batch's results in a file of the pool's directory, read (and removed) once."""

    def __init__(self, path):
        self.path = path

    def load(self):
        with open(self.path, "rb") as f:
            outcomes = pickle.load(f)
        os.unlink(self.path)
        return outcomes


def _run_shared_batch(shared, start, settings_list):
    return shared.run_batch(start, settings_list)


def _connect_timeout():
    """Seconds to reach a Dask scheduler and hear its greeting: Dask's own connect timeout."""
    import dask.config
    import dask.utils

    return float(dask.utils.parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"),
                                            default="seconds"))


#: A scheduler's greeting is a few hundred bytes; a length beyond this is no greeting.
_GREETING_LIMIT = 1 << 20


def _probe_scheduler(address, timeout):
    """Check that a Dask scheduler answers at a TCP ``address``; OSError otherwise.

    A scheduler speaks first: on each new connection it sends its greeting,
    a message whose first 8 bytes give its length.  Anything else that
    listens there (a web server waits for a request; another program may
    answer with text) would leave the client waiting, or reading a length
    of exabytes from the first bytes of that text.  Addresses of other
    transports are left to the client.
    """
    scheme, sep, rest = address.rpartition("://")
    if sep and scheme != "tcp":
        return
    host, port = _host_port(rest if sep else address)
    with socket.create_connection((host, port), timeout=timeout) as conn:
        conn.settimeout(timeout)
        head = b""
        try:
            while len(head) < 8:
                chunk = conn.recv(8 - len(head))
                if not chunk:
                    break
                head += chunk
        except socket.timeout:
            raise TimeoutError(f"no Dask scheduler answered within {timeout:g} s") from None
    if len(head) < 8 or not 0 < struct.unpack("<Q", head)[0] <= _GREETING_LIMIT:
        raise ConnectionError("what answers there is not a Dask scheduler")


def _host_port(text):
    """(host, port) of "host:port", "[v6 address]:port" or "host" (Dask's port, 8786)."""
    if text.startswith("["):
        host, _, tail = text[1:].partition("]")
        port = tail[1:] if tail.startswith(":") else ""
    else:
        host, sep, port = text.rpartition(":")
        if not sep:
            host, port = text, ""
    try:
        return host, int(port) if port else 8786
    except ValueError:
        raise ConnectionError(f"{text!r} is not a host and port") from None


def backend(jobs=1, cluster=None):
    """Where the backtests run: a :class:`DaskCluster` at ``cluster``, a
    :class:`ProcessPool` of ``jobs`` processes, or None (this process).  A
    cluster is connected to at once; a pool starts when its context is entered."""
    if cluster is not None:
        return DaskCluster(cluster)
    if int(jobs) > 1:
        return ProcessPool(int(jobs))
    return None


class DaskCluster:
    """A running Dask cluster, reached through ``distributed.Client(address)``.

    Connects when made (so a wrong address fails before any work); leaving
    the context cancels the backtests not yet done and closes the client.
    The workers need the same vantrex (and host layer) installed.
    """

    def __init__(self, address):
        try:
            import distributed
        except ImportError:
            raise RuntimeError("--cluster needs Dask distributed: pip install '.[cluster]'") from None
        self.address = address
        try:
            _probe_scheduler(address, _connect_timeout())
            self._client = distributed.Client(address)
        except (OSError, TimeoutError) as e:
            raise RuntimeError(f"cannot connect to the Dask cluster at {address}: {e}") from None
        self._executor = None

    def __str__(self):
        return f"Dask cluster {self.address}"

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        try:
            if self._executor is not None:
                self._executor.shutdown(wait=False)  # cancels what is not done
        finally:
            self._client.close()
        return False

    def submit_all(self, shared, settings_list):
        # One copy of the candles on every worker; each task only names it.
        [on_workers] = self._client.scatter([shared], broadcast=True)
        self._executor = self._client.get_executor()
        workers = sum(self._client.nthreads().values())
        return [(self._executor.submit(_run_shared_batch, on_workers, start, settings_list[start:stop]),
                 start, stop)
                for start, stop in _batches(len(settings_list), workers)]
