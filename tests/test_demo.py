import pathlib
import re
import subprocess
import sys

from conftest import run_python

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "track_tag.py"


def test_demo_tracks_the_tag():
    out = subprocess.run(
        [sys.executable, str(DEMO), "--epochs", "40", "--every", "10"],
        capture_output=True, text=True, check=True, timeout=120,
    ).stdout
    lines = out.splitlines()
    assert lines[0].split() == ["epoch", "true", "x", "true", "y", "fit", "x", "fit", "y", "error", "sse"]
    assert [line.split()[0] for line in lines[1:5]] == ["0", "10", "20", "30"]
    summary = re.fullmatch(
        r"40 fits, 5 anchors, range noise 0\.05 m: mean error (\S+) m, "
        r"95th percentile (\S+) m, \d+ fits/s",
        lines[-1],
    )
    assert summary is not None, lines[-1]
    assert float(summary.group(1)) < 0.5


def test_demo_plot_without_matplotlib_says_how_to_get_it(tmp_path):
    process = run_python(
        f"""
        import runpy, sys
        sys.modules["matplotlib"] = None
        sys.argv = ["track_tag.py", "--epochs", "3", "--plot", {str(tmp_path / "p.png")!r}]
        try:
            runpy.run_path({str(DEMO)!r}, run_name="__main__")
        except SystemExit as exit:
            print("exit", exit.code)
        """
    )
    assert process.stdout.splitlines()[-2:] == [
        '--plot needs matplotlib: pip install matplotlib (or pip install ".[plot]")',
        "exit 1",
    ]
    assert not (tmp_path / "p.png").exists()
