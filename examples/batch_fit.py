"""Fit many tags' measurement sets in parallel, across processes, threads or on a Dask cluster.

Engines travel to the workers by pickling, anchors included; each thread fits with a copy of its
own. The run fits the same sets with 1, 2 and all cores and prints fits per second for each,
after checking that every worker count gives the same positions, bit for bit.

Each worker process runs with one BLAS thread (threadpoolctl: `pip install ".[batch]"`).

    python examples/batch_fit.py                          # process pool, 1, 2 and all cores
    python examples/batch_fit.py --threads                # threads of this process, 1, 2 and all cores
    python examples/batch_fit.py --threads 8              # 1, 2 and 8 threads
    python examples/batch_fit.py --dask                   # a local Dask cluster
    python examples/batch_fit.py --dask --scheduler tcp://host:8786   # an existing cluster

Threads fit in parallel only on a free-threaded CPython (3.13t and later) with the GIL off;
under the GIL they take turns, and give the same positions.
"""

import argparse
import concurrent.futures
import contextlib
import copy
import importlib
import math
import os
import random
import sys
import sysconfig
import threading
import time
from typing import Any, Iterator, List, Optional, Sequence, Tuple

# Set before NumPy loads, these keep its and SciPy's OpenBLAS from starting a thread per core
# at all, here and in the processes started from here; threadpoolctl below covers a program
# that loaded NumPy before it imported this one.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

try:
    from threadpoolctl import threadpool_info, threadpool_limits
except ImportError:
    sys.exit('batch_fit.py needs threadpoolctl: python -m pip install ".[batch]"')

from kiv_debug_engine import DebugPostionEngine, Position

ANCHORS = [(0.0, 0.0), (20.0, 0.0), (20.0, 15.0), (0.0, 15.0), (10.0, -2.0), (10.0, 17.0)]


Fit = Tuple[float, float, float]


def limit_blas_threads() -> None:
    """Runs in each worker: one BLAS thread. The parallelism is the processes themselves, and a
    fit's linear algebra is far too small to share out, yet NumPy's and SciPy's OpenBLAS each
    start a thread per core, which spin between the calls: fifteen workers with thirty such
    threads each fit twenty times slower or worse than with one."""
    threadpool_limits(limits=1, user_api="blas")


def blas_threads() -> List[int]:
    """The thread count of every BLAS library loaded in this process."""
    return [library["num_threads"] for library in threadpool_info() if library["user_api"] == "blas"]


def measurement_sets(
    count: int, seed: int, noise: float = 0.05, anchors: Sequence[Tuple[float, float]] = ANCHORS
) -> Iterator[List[float]]:
    rng = random.Random(seed)
    for _ in range(count):
        tag = (rng.uniform(1.0, 19.0), rng.uniform(1.0, 14.0))
        yield [math.hypot(tag[0] - x, tag[1] - y) + rng.gauss(0.0, noise) for x, y in anchors]


def make_engine(anchors: Sequence[Tuple[float, float]] = ANCHORS) -> DebugPostionEngine:
    engine = DebugPostionEngine(len(anchors))
    engine.set_anchor_positions([Position(x, y, 0) for x, y in anchors])
    return engine


def fit_batch(engine: DebugPostionEngine, batch: Sequence[List[float]]) -> List[Fit]:
    """Runs in a worker: fits each measurement set from the room's centre."""
    results: List[Fit] = []
    for ranges in batch:
        start = Position(10.0, 7.5, 0)
        start.corrections = [0.0] * len(ranges)
        fit = engine.compute_tag_position(ranges, start)
        results.append((float(fit.x), float(fit.y), float(engine.get_sse())))
    return results


def chunks(items: Sequence[List[float]], count: int) -> List[Sequence[List[float]]]:
    size = max(1, math.ceil(len(items) / count))
    return [items[i:i + size] for i in range(0, len(items), size)]


def make_pool(workers: int) -> concurrent.futures.ProcessPoolExecutor:
    return concurrent.futures.ProcessPoolExecutor(max_workers=workers, initializer=limit_blas_threads)


def run_pool(engine: DebugPostionEngine, sets: Sequence[List[float]], workers: int) -> Tuple[List[Fit], float]:
    batches = chunks(sets, workers * 4)
    began = time.perf_counter()
    with make_pool(workers) as pool:
        parts = list(pool.map(fit_batch, [engine] * len(batches), batches))
    return [r for part in parts for r in part], time.perf_counter() - began


def run_threads(engine: DebugPostionEngine, sets: Sequence[List[float]], threads: int) -> Tuple[List[Fit], float]:
    """Fits the sets in this process, a contiguous share per thread, each thread with a copy of
    the engine (anchors included) as a worker process gets one: threads that shared one engine
    would give the same positions, but would contend for its objects' reference counts. The time
    runs from a common start, once every thread is ready."""
    batches = chunks(sets, threads)
    engines = [copy.deepcopy(engine) for _ in batches]
    parts: List[List[Fit]] = [[] for _ in batches]
    errors: List[BaseException] = []
    ready = threading.Barrier(len(batches) + 1)

    def work(index: int) -> None:
        try:
            ready.wait()
            parts[index] = fit_batch(engines[index], batches[index])
        except BaseException as exc:  # raised again in the calling thread
            errors.append(exc)

    workers = [threading.Thread(target=work, args=(index,)) for index in range(len(batches))]
    for worker in workers:
        worker.start()
    ready.wait()
    began = time.perf_counter()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - began
    if errors:
        raise errors[0]
    return [r for part in parts for r in part], elapsed


def gil_state() -> str:
    """Whether this interpreter runs with its GIL: only a free-threaded build can run without."""
    is_enabled = getattr(sys, "_is_gil_enabled", None)
    if is_enabled is None or not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return "a GIL build"
    return "GIL enabled" if is_enabled() else "GIL disabled"


def run_dask(
    engine: DebugPostionEngine, sets: Sequence[List[float]], scheduler: Optional[str], workers: int
) -> Tuple[List[Fit], float, int]:
    # Dask's own annotations are partial (untyped functions, and results typed as either a value
    # or a coroutine), so the example takes the module untyped.
    try:
        distributed: Any = importlib.import_module("dask.distributed")
    except ImportError:
        sys.exit('--dask needs Dask: python -m pip install ".[dask]"')
    Client, LocalCluster = distributed.Client, distributed.LocalCluster
    # The client closes first, then the local cluster it was made with: a cluster left to the
    # interpreter's exit can lose its workers' connections while they still talk to it.
    with contextlib.ExitStack() as stack:
        if scheduler:
            client = stack.enter_context(Client(scheduler))
        else:
            cluster = stack.enter_context(LocalCluster(n_workers=workers, threads_per_worker=1,
                                                       processes=True, dashboard_address=None))
            client = stack.enter_context(Client(cluster))
        client.run(limit_blas_threads)
        workers = max(1, len(client.scheduler_info()["workers"]))
        batches = chunks(sets, workers * 4)
        began = time.perf_counter()
        remote_engine = client.scatter(engine, broadcast=True)
        futures = client.map(fit_batch, [remote_engine] * len(batches), batches, pure=False)
        parts = client.gather(futures)
        elapsed = time.perf_counter() - began
    return [r for part in parts for r in part], elapsed, workers


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--sets", type=int, default=3000, help="measurement sets to fit")
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="?", const=0, metavar="N",
                        help="fit with 1, 2 and N threads of this process (default: all cores)")
    parser.add_argument("--dask", action="store_true", help="run on a Dask cluster")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    args = parser.parse_args(argv)
    if args.threads is not None and args.threads < 0:
        parser.error("--threads takes a positive count")
    if args.threads is not None and args.dask:
        parser.error("--threads and --dask are two ways of running the batch: give one")

    # This process fits too (the reference results), and its idle BLAS threads would spin on
    # the cores that the workers need.
    limit_blas_threads()
    sets = list(measurement_sets(args.sets, args.seed))
    engine = make_engine()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    expected = fit_batch(engine, sets[:50])

    if args.dask:
        results, elapsed, workers = run_dask(engine, sets, args.scheduler, cores)
        assert results[:50] == expected, "the cluster's fits differ from the local ones"
        print(f"Dask, {workers} workers: {len(sets)} fits in {elapsed:.2f} s, "
              f"{len(sets) / elapsed:.0f} fits/s")
        return 0

    threads = args.threads is not None
    most = (args.threads or cores) if threads else cores
    kind, owner, run = ("threads", "threads'", run_threads) if threads else ("workers", "pool's", run_pool)
    print(f"{kind:>7} {'fits/s':>8} {'speed-up':>8}")
    baseline: Optional[float] = None
    reference: Optional[List[Fit]] = None
    for workers in sorted({1, min(2, most), most}):
        results, elapsed = run(engine, sets, workers)
        if reference is None:
            reference = results
            assert results[:50] == expected, f"the {owner} fits differ from the local ones"
        assert results == reference, f"{workers} {kind} gave other positions than 1"
        rate = len(sets) / elapsed
        baseline = baseline or rate
        print(f"{workers:>7} {rate:>8.0f} {rate / baseline:>7.2f}x")
    where = f" in one process, {gil_state()}" if threads else ""
    print(f"({len(sets)} measurement sets of {len(ANCHORS)} anchors{where}; identical results for every count)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
