import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import run_python

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "batch_fit.py"


def run_example(*arguments):
    return subprocess.run([sys.executable, str(EXAMPLE), *arguments], capture_output=True,
                          text=True, check=True, timeout=300).stdout.splitlines()


def test_process_pool_gives_the_same_fits_for_every_worker_count():
    lines = run_example("--sets", "60")
    assert lines[0].split() == ["workers", "fits/s", "speed-up"]
    rows = [line.split() for line in lines[1:-1]]
    assert rows[0][0] == "1" and rows[0][2] == "1.00x"
    assert all(re.fullmatch(r"\d+", row[1]) for row in rows)
    assert lines[-1] == "(60 measurement sets of 6 anchors; identical results for every count)"


@pytest.mark.parametrize("threads, counts", [("3", ["1", "2", "3"]), (None, None)], ids=["3", "every core"])
def test_threads_give_the_same_fits_for_every_thread_count(threads, counts):
    lines = run_example("--sets", "60", "--threads", *([threads] if threads else []))
    assert lines[0].split() == ["threads", "fits/s", "speed-up"]
    rows = [line.split() for line in lines[1:-1]]
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    assert [row[0] for row in rows] == (counts or sorted({"1", str(min(2, cores)), str(cores)}, key=int))
    assert rows[0][2] == "1.00x" and all(re.fullmatch(r"\d+", row[1]) for row in rows)
    assert re.fullmatch(r"\(60 measurement sets of 6 anchors in one process, (a GIL build|GIL enabled|GIL disabled); "
                        r"identical results for every count\)", lines[-1]), lines[-1]


@pytest.mark.parametrize("arguments, message", [
    (["--threads", "-1"], "--threads takes a positive count"),
    (["--threads", "2", "--dask"], "--threads and --dask are two ways of running the batch: give one"),
])
def test_threads_arguments_that_do_not_fit(arguments, message):
    process = subprocess.run([sys.executable, str(EXAMPLE), *arguments], capture_output=True, text=True, timeout=60)
    assert process.returncode == 2 and process.stderr.splitlines()[-1].endswith(f"error: {message}")


def test_threads_fit_each_with_an_engine_of_their_own_and_as_one_thread_does():
    # Every thread fits a contiguous share with a copy of the engine (never the caller's, nor
    # another thread's); the positions are those of one thread, of the pool and of a plain loop.
    process = run_python(
        f"""
        import sys, threading
        sys.path.insert(0, {str(EXAMPLE.parent)!r})
        import batch_fit

        engine = batch_fit.make_engine()
        sets = list(batch_fit.measurement_sets(20, 5))
        expected = batch_fit.fit_batch(engine, sets)
        fit_batch, calls = batch_fit.fit_batch, []

        def recorded(each, batch):
            calls.append((threading.get_ident(), each, batch[0]))
            return fit_batch(each, batch)

        batch_fit.fit_batch = recorded
        results, elapsed = batch_fit.run_threads(engine, sets, 3)
        batch_fit.fit_batch = fit_batch
        engines = [each for _, each, _ in calls]
        print(results == expected, elapsed > 0, len({{ident for ident, _, _ in calls}}),
              len({{id(each) for each in engines}}), any(each is engine for each in engines),
              sorted(sets.index(first) for _, _, first in calls),
              [each.anchor_positions is engine.anchor_positions for each in engines],
              [(p.x, p.y) for p in engines[0].anchor_positions] == batch_fit.ANCHORS,
              batch_fit.run_threads(engine, sets, 1)[0] == expected,
              batch_fit.run_pool(engine, sets, 2)[0] == expected)
        """
    )
    assert process.stdout.split() == ["True", "True", "3", "3", "False", "[0,", "7,", "14]",
                                      "[False,", "False,", "False]", "True", "True", "True"]


def test_dask_local_cluster():
    pytest.importorskip("dask.distributed")
    (line,) = [line for line in run_example("--dask", "--sets", "40") if line.startswith("Dask")]
    assert re.fullmatch(r"Dask, \d+ workers: 40 fits in \S+ s, \d+ fits/s", line)


def test_dask_closes_the_client_and_the_local_cluster_it_made():
    pytest.importorskip("dask.distributed")
    process = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(EXAMPLE.parent)!r})
        import dask.distributed as distributed
        import batch_fit

        made = []

        def recording(base):
            class Recorded(base):
                def __init__(self, *args, **kwargs):
                    super().__init__(*args, **kwargs)
                    made.append(self)
            return Recorded

        distributed.Client = recording(distributed.Client)
        distributed.LocalCluster = recording(distributed.LocalCluster)
        sets = list(batch_fit.measurement_sets(8, 3))
        results, elapsed, workers = batch_fit.run_dask(batch_fit.make_engine(), sets, None, 2)
        print(len(results), [(type(each).__mro__[1].__name__, getattr(each.status, "name", each.status))
                             for each in made])
        """
    )
    assert process.stdout.splitlines()[-1] == "8 [('LocalCluster', 'closed'), ('Client', 'closed')]"


def test_workers_run_with_one_blas_thread():
    pytest.importorskip("threadpoolctl")
    # NumPy and SciPy are loaded before the example, with their default thread counts, as in a
    # program that imports it; only the workers' own limit keeps them to one thread each.
    process = run_python(
        f"""
        import sys
        import numpy, scipy.optimize
        sys.path.insert(0, {str(EXAMPLE.parent)!r})
        import batch_fit
        with batch_fit.make_pool(2) as pool:
            counts = [pool.submit(batch_fit.blas_threads).result() for _ in range(4)]
        print(batch_fit.blas_threads(), counts)
        """,
        env={"OPENBLAS_NUM_THREADS": "", "OMP_NUM_THREADS": "", "MKL_NUM_THREADS": ""},
    )
    parent, workers = process.stdout.strip().split("] ", 1)
    parent = [int(count) for count in parent.strip("[").split(", ")]
    assert min(parent) > 1 or os.cpu_count() == 1, parent
    assert workers == repr([[1] * len(parent)] * 4)
