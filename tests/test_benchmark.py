import pathlib
import subprocess
import sys

BENCHMARK = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "run.py"


def test_benchmark_smoke_run():
    """The benchmark checks module and model against each other on every input it times."""
    out = subprocess.run([sys.executable, str(BENCHMARK), "--quick", "--rss-fits", "50"],
                         capture_output=True, text=True, check=True, timeout=300).stdout
    lines = out.splitlines()
    assert [cell.strip() for cell in lines[1].split("|")[1:5]] == ["case", "module", "model", "ratio"]
    cases = [line.split("|")[1].strip() for line in lines[3:]]
    assert cases[:4] == ["_mse, 3 anchors", "_mse, 4 anchors", "_mse, 8 anchors", "_mse, 16 anchors"]
    assert "get_sse()" in cases and cases[-1] == "resident memory growth over 50 fits"
