import pathlib
import re
import subprocess
import sys

import pytest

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


def test_demo_plot_shows_the_errors_and_their_95th_percentile(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "track.png"
    process = run_python(
        f"""
        import runpy, sys
        sys.argv = ["track_tag.py", "--epochs", "60", "--every", "60", "--plot", {str(png)!r}]
        try:
            runpy.run_path({str(DEMO)!r}, run_name="__main__")
        except SystemExit as exit:
            assert exit.code == 0, exit.code
        import matplotlib.pyplot as plt
        room, over_time, spread, colorbar = plt.gcf().axes
        print("panels", [room.get_title(), over_time.get_title(), spread.get_title(), colorbar.get_ylabel()])
        errors = over_time.lines[0].get_ydata()
        print("errors", len(errors), max(errors))
        print("marked", over_time.lines[1].get_ydata()[0], spread.lines[1].get_xdata()[0])
        """
    )
    lines = process.stdout.splitlines()
    assert lines[-4] == f"plot written to {png}"
    summary = re.search(r"mean error (\S+) m, 95th percentile (\S+) m", lines[-5])
    assert lines[-3] == "panels ['path', 'position error over time', 'error distribution (CDF)', 'error (m)']"
    count, largest = lines[-2].split()[1:]
    assert int(count) == 60 and float(largest) >= float(summary.group(2))
    marked_over_time, marked_in_cdf = map(float, lines[-1].split()[1:])
    assert marked_over_time == marked_in_cdf and f"{marked_over_time:.3f}" == summary.group(2)
    header = png.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    assert (int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")) == (1440, 660)


@pytest.mark.parametrize("name, written, epochs", [
    ("noext", "noext.png", 3),       # matplotlib adds its default format's extension
    ("track.svg", "track.svg", 3),   # and writes the format that the extension names
    ("one.png", "one.png", 1),       # a single epoch: no axis whose limits coincide
])
def test_demo_plot_names_the_file_it_wrote_and_warns_of_nothing(tmp_path, name, written, epochs):
    pytest.importorskip("matplotlib")
    process = run_python(
        f"""
        import runpy, sys, warnings
        sys.argv = ["track_tag.py", "--epochs", "{epochs}", "--plot", {str(tmp_path / name)!r}]
        # With the default filters, as a user runs it: libraries' own deprecations stay hidden.
        with warnings.catch_warnings(record=True) as caught:
            try:
                runpy.run_path({str(DEMO)!r}, run_name="__main__")
            except SystemExit as exit:
                assert exit.code == 0, exit.code
        print("warnings", [str(warning.message) for warning in caught])
        """
    )
    lines = process.stdout.splitlines()
    assert lines[-2:] == [f"plot written to {tmp_path / written}", "warnings []"]
    assert [path.name for path in tmp_path.iterdir()] == [written]
    assert (tmp_path / written).read_bytes()[:5] == (b"<?xml" if written.endswith(".svg") else b"\x89PNG\r")
