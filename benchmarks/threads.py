"""Fits per second with 1, 2, 4, 8 and all cores' threads of one process, each thread with an
engine of its own, next to as many worker processes of examples/batch_fit.py's pool, and every
count's positions checked against one thread's, bit for bit.

    python benchmarks/threads.py                    # 400 fits per thread (or process)
    python benchmarks/threads.py --fits 100 --threads 1 2 16 --no-pool
    PYTHON_GIL=0 python3.13t benchmarks/threads.py  # free-threaded, the GIL kept off

The fitting, the engines and the pool are batch_fit's (it needs threadpoolctl), with four
anchors. Under the GIL the threads take turns, so the rate cannot rise with them; on a
free-threaded CPython (tools/free-threaded --python builds one) it can. Each rate is given as a
ratio to the one-thread rate of the same run. The first line says which interpreter ran and
whether its GIL was on once the module was imported; the load average is printed before and
after and with each row, since the figures mean little on a busy machine. Each rate comes with
the CPU time per fit (of the threads, or of the pool's workers and this process), which waiting
for a core that other programs hold does not raise and which contention between the threads
(shared reference counts, cache lines, locks) does.
"""

import argparse
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))

# batch_fit sets the BLAS libraries to one thread before NumPy loads: a fit's linear algebra is
# far too small to share out, and a BLAS thread per core would compete with the fitting threads.
import batch_fit  # noqa: E402

ANCHORS = [(0.0, 0.0), (20.0, 0.0), (20.0, 15.0), (0.0, 15.0)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fits", type=int, default=400, help="fits per thread (default 400)")
    parser.add_argument("--threads", type=int, nargs="+", help="thread counts (default 1 2 4 8 and all cores)")
    parser.add_argument("--no-pool", action="store_true", help="threads only, no process pool")
    args = parser.parse_args(argv)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    counts = args.threads or sorted({1, 2, 4, 8, cores})

    batch_fit.limit_blas_threads()
    print(f"CPython {sys.version.split()[0]} ({batch_fit.gil_state()} after import), "
          f"{cores} processors, {args.fits} four-anchor fits per thread")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    engine = batch_fit.make_engine(ANCHORS)
    # Thread i fits the same sets whatever the thread count, so that each count's positions can
    # be compared with one thread's fits of those sets.
    sets = [ranges for seed in range(max(counts))
            for ranges in batch_fit.measurement_sets(args.fits, seed, anchors=ANCHORS)]
    reference = batch_fit.fit_batch(engine, sets)
    one_thread_rate = None
    status = 0
    for count in counts:
        batch = sets[:count * args.fits]
        began = cpu_time()
        results, elapsed = batch_fit.run_threads(engine, batch, count)
        cpu = (cpu_time() - began) / len(batch)
        rate = len(batch) / elapsed
        if one_thread_rate is None and count == 1:
            one_thread_rate = rate
        row = [row_part(count, "threads", rate, cpu, one_thread_rate, results == reference[:len(batch)])]
        if not args.no_pool:
            began = cpu_time()
            results, elapsed = batch_fit.run_pool(engine, batch, count)
            row.append(row_part(count, "processes", len(batch) / elapsed, (cpu_time() - began) / len(batch),
                                one_thread_rate, results == reference[:len(batch)]))
        status |= any(part.endswith("ONE THREAD") for part in row)
        print(" | ".join(row + ["load %.2f" % os.getloadavg()[0]]))
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())
    return status


def cpu_time():
    """CPU seconds of this process and of its children that have ended (a pool's workers, once
    it has shut down)."""
    children = os.times()
    return time.process_time() + children.children_user + children.children_system


def row_part(count, kind, rate, cpu, one_thread_rate, identical):
    scaling = f"  {rate / one_thread_rate:5.2f} x one thread" if one_thread_rate else ""
    return (f"{count:3d} {kind}: {rate:8.0f} fits/s{scaling}, {cpu * 1e6:6.0f} us CPU/fit"
            f"{'' if identical else '  POSITIONS DIFFER FROM ONE THREAD'}")


if __name__ == "__main__":
    sys.exit(main())
