import pathlib
import re
import subprocess
import sys

import pytest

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
