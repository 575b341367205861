import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import threading

import pytest

BENCHMARK = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "threads.py"


def load_benchmark():
    spec = importlib.util.spec_from_file_location("benchmark_threads", str(BENCHMARK))
    benchmark = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(benchmark)
    return benchmark


PART = r" *(\d+) {}: +\d+ fits/s +\d+\.\d\d x one thread, +\d+ us CPU/fit"
LOAD = r"load \d+\.\d\d"


def run_benchmark(*arguments):
    return subprocess.run([sys.executable, str(BENCHMARK), *arguments], capture_output=True, text=True,
                          check=True, timeout=300).stdout.splitlines()


@pytest.mark.parametrize("pool", [True, False], ids=["with the pool", "threads only"])
def test_threads_benchmark_smoke_run(pool):
    """One line per thread count, in the order asked for, each thread's fits (and each pool's)
    equal to one thread's, with the load average; the interpreter and its GIL state come first,
    the load average around the rows."""
    lines = run_benchmark("--fits", "3", "--threads", "1", "3", "2", *([] if pool else ["--no-pool"]))
    assert re.match(r"CPython \S+ \((a GIL build|GIL enabled|GIL disabled) after import\), "
                    r"\d+ processors, 3 four-anchor fits per thread$", lines[0]), lines[0]
    assert lines[1].startswith("load average before: ") and lines[-1].startswith("load average after: ")
    parts = [PART.format("threads")] + ([PART.format("processes")] if pool else []) + [LOAD]
    rows = [re.fullmatch(r" \| ".join(parts), line) for line in lines[2:-1]]
    assert all(rows), lines
    assert [[int(count) for count in row.groups()] for row in rows] == [[n] * (1 + pool) for n in (1, 3, 2)]


def test_threads_benchmark_counts_default_to_powers_of_two_and_every_core():
    lines = run_benchmark("--fits", "1", "--no-pool")
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    assert [int(line.split()[0]) for line in lines[2:-1]] == sorted({1, 2, 4, 8, cores})


def shifted(results):
    """The fits with the second one's x a little off."""
    return results[:1] + [(results[1][0] + 1e-12,) + results[1][1:]] + results[2:]


@pytest.fixture
def benchmark(monkeypatch):
    # Loading the benchmark sets the BLAS libraries' thread counts in the environment, where
    # the later tests' interpreters would find them, and puts the examples on the path.
    for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        monkeypatch.setenv(variable, os.environ.get(variable, "1"))
    monkeypatch.setattr(sys, "path", list(sys.path))
    return load_benchmark()


def test_threads_benchmark_reports_positions_that_differ_from_one_thread(benchmark, monkeypatch, capsys):
    # The threads fit with batch_fit's own fitting function: a change of the positions that it
    # gives off the main thread alone shows in every thread count's row.
    batch_fit = benchmark.batch_fit
    fit_batch = batch_fit.fit_batch
    main_thread = threading.main_thread()

    def shifted_off_the_main_thread(engine, sets):
        results = fit_batch(engine, sets)
        return shifted(results) if threading.current_thread() is not main_thread else results

    monkeypatch.setattr(batch_fit, "fit_batch", shifted_off_the_main_thread)
    assert benchmark.main(["--fits", "2", "--threads", "1", "2", "--no-pool"]) == 1
    rows = capsys.readouterr().out.splitlines()[2:-1]
    assert [row.split(" | ")[0].endswith("POSITIONS DIFFER FROM ONE THREAD") for row in rows] == [True, True]


def test_threads_benchmark_reports_a_pool_whose_positions_differ(benchmark, monkeypatch, capsys):
    batch_fit = benchmark.batch_fit
    monkeypatch.setattr(batch_fit, "run_pool",
                        lambda engine, sets, workers: (shifted(batch_fit.fit_batch(engine, sets)), 1.0))
    assert benchmark.main(["--fits", "2", "--threads", "1", "2"]) == 1
    rows = [row.split(" | ") for row in capsys.readouterr().out.splitlines()[2:-1]]
    assert [[part.endswith("POSITIONS DIFFER FROM ONE THREAD") for part in row] for row in rows] == [
        [False, True, False], [False, True, False]]
