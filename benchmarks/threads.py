"""Fits per second with 1, 2, 4 and 8 threads of one process, each thread with an engine of its
own, and every thread count's positions checked against one thread's, bit for bit.

    python benchmarks/threads.py                    # 400 fits per thread
    python benchmarks/threads.py --fits 100 --threads 1 2 16
    PYTHON_GIL=0 python3.13t benchmarks/threads.py  # free-threaded, the GIL kept off

Under the GIL the threads take turns, so the rate cannot rise with them; on a free-threaded
CPython (tools/free-threaded --python builds one) it can. The first line says which interpreter
ran and whether its GIL was on once the module was imported; the load average is printed before
and after, since the figures mean little on a busy machine.
"""

import argparse
import math
import os
import random
import sys
import threading
import time

# Set before NumPy loads: a fit's linear algebra is far too small to share out, and each BLAS
# thread per core would compete with the fitting threads themselves.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

from kiv_debug_engine import DebugPostionEngine, Position  # noqa: E402

ANCHORS = [(0.0, 0.0), (20.0, 0.0), (20.0, 15.0), (0.0, 15.0)]


def measurement_sets(count, seed, noise=0.05):
    rng = random.Random(seed)
    sets = []
    for _ in range(count):
        tag = (rng.uniform(1.0, 19.0), rng.uniform(1.0, 14.0))
        sets.append([math.hypot(tag[0] - x, tag[1] - y) + rng.gauss(0.0, noise) for x, y in ANCHORS])
    return sets


def make_engine():
    engine = DebugPostionEngine(len(ANCHORS))
    engine.set_anchor_positions([Position(x, y, 0) for x, y in ANCHORS])
    return engine


def fit_all(engine, sets):
    results = []
    for ranges in sets:
        start = Position(10.0, 7.5, 0)
        start.corrections = [0.0] * len(ranges)
        fit = engine.compute_tag_position(ranges, start)
        results.append((float(fit.x), float(fit.y), float(engine.get_sse())))
    return results


def run(threads, sets_per_thread):
    """Seconds for every thread to fit its sets, from a common start, and each thread's fits."""
    engines = [make_engine() for _ in range(threads)]
    results = [None] * threads
    errors = []
    barrier = threading.Barrier(threads + 1)

    def work(index):
        try:
            barrier.wait()
            results[index] = fit_all(engines[index], sets_per_thread[index])
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    started = time.perf_counter()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - started
    if errors:
        raise errors[0]
    return elapsed, results


def gil_state():
    is_enabled = getattr(sys, "_is_gil_enabled", None)
    if is_enabled is None:
        return "a GIL build"
    return "GIL enabled" if is_enabled() else "GIL disabled"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fits", type=int, default=400, help="fits per thread (default 400)")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    args = parser.parse_args(argv)

    print(f"CPython {sys.version.split()[0]} ({gil_state()} after import), "
          f"{os.cpu_count()} processors, {args.fits} four-anchor fits per thread")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    most = max(args.threads)
    # Thread i fits the same sets whatever the thread count, so that each count's positions can
    # be compared with one thread's fits of those sets.
    sets = [measurement_sets(args.fits, seed) for seed in range(most)]
    reference = [fit_all(make_engine(), thread_sets) for thread_sets in sets]
    one_thread_rate = None
    status = 0
    for threads in args.threads:
        elapsed, results = run(threads, sets[:threads])
        rate = threads * args.fits / elapsed
        if one_thread_rate is None and threads == 1:
            one_thread_rate = rate
        identical = results == reference[:threads]
        status |= not identical
        scaling = f"  {rate / one_thread_rate:5.2f} x one thread" if one_thread_rate else ""
        print(f"{threads:3d} threads: {rate:8.0f} fits/s{scaling}"
              f"{'' if identical else '  POSITIONS DIFFER FROM ONE THREAD'}")
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())
    return status


if __name__ == "__main__":
    sys.exit(main())
