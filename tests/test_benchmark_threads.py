import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import threading

BENCHMARK = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "threads.py"


def load_benchmark():
    spec = importlib.util.spec_from_file_location("benchmark_threads", str(BENCHMARK))
    benchmark = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(benchmark)
    return benchmark


def test_threads_benchmark_smoke_run():
    """One line per thread count, in the order asked for, each thread's fits equal to one
    thread's; the interpreter and its GIL state come first, the load average around the rows."""
    out = subprocess.run([sys.executable, str(BENCHMARK), "--fits", "3", "--threads", "1", "3", "2"],
                         capture_output=True, text=True, check=True, timeout=300).stdout
    lines = out.splitlines()
    assert re.match(r"CPython \S+ \((a GIL build|GIL enabled|GIL disabled) after import\), "
                    r"\d+ processors, 3 four-anchor fits per thread$", lines[0]), lines[0]
    assert lines[1].startswith("load average before: ") and lines[-1].startswith("load average after: ")
    rows = [re.match(r" *(\d+) threads: +\d+ fits/s +\d+\.\d\d x one thread$", line) for line in lines[2:-1]]
    assert all(rows), lines
    assert [int(row.group(1)) for row in rows] == [1, 3, 2]


def test_threads_benchmark_reports_positions_that_differ_from_one_thread(monkeypatch, capsys):
    # Loading the benchmark sets the BLAS libraries' thread counts in the environment, where
    # the later tests' interpreters would find them.
    for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        monkeypatch.setenv(variable, os.environ.get(variable, "1"))
    benchmark = load_benchmark()
    fit_all = benchmark.fit_all
    main_thread = threading.main_thread()

    def shifted_off_the_main_thread(engine, sets):
        results = fit_all(engine, sets)
        if threading.current_thread() is not main_thread and len(results) > 1:
            results[1] = (results[1][0] + 1e-12,) + results[1][1:]
        return results

    monkeypatch.setattr(benchmark, "fit_all", shifted_off_the_main_thread)
    assert benchmark.main(["--fits", "2", "--threads", "1", "2"]) == 1
    rows = capsys.readouterr().out.splitlines()[2:-1]
    assert [row.endswith("POSITIONS DIFFER FROM ONE THREAD") for row in rows] == [True, True]
