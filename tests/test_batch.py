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
