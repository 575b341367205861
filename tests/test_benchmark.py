import importlib.util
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


def test_each_implementation_is_timed_through_call_sites_of_its_own():
    """A call site that sees both implementations de-specialises on 3.11+ and slows the model's
    calls: each operation and each timing loop has code of its own, with the same instructions."""
    spec = importlib.util.spec_from_file_location("benchmark_run", str(BENCHMARK))
    run = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(run)
    codes = []
    for case in run.all_cases(quick=True):
        module, reference = (case.operations[name].__code__ for name in ("module", "model"))
        assert module.co_code == reference.co_code and module.co_names == reference.co_names, case.label
        codes += [module, reference]
    loops = [run.timing_loop().__code__ for _ in range(2)]
    assert loops[0].co_code == loops[1].co_code
    codes += loops
    assert len(set(map(id, codes))) == len(codes)
