"""What the stubs let type checkers accept and reject: mypy --strict and pyright, on the examples,
on calls with NumPy arrays, floats and duck-typed anchors and start positions, and on misuses
that could not work, among them the two that the README warns about: a NumPy array as a start's
corrections, and a fitted position (whose corrections are one) as the next start."""

import json
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))

PRELUDE = """\
from typing import TYPE_CHECKING, List, NamedTuple, SupportsFloat, Tuple

import numpy as np

from kiv_debug_engine import DebugPostionEngine, Position

engine = DebugPostionEngine(3)
start = Position(5.0, 5.0, 0)
start.corrections = [0.0, 0.0, 0.0]
"""

# Calls that work, with the kinds of values callers have; the program also runs.
ACCEPTED = PRELUDE + """\


class Anchor(NamedTuple):
    x: float
    y: float


class Start:
    def __init__(self, x: SupportsFloat, y: SupportsFloat, corrections: List[float]) -> None:
        self.x = x
        self.y = y
        self.corrections = corrections


if TYPE_CHECKING:
    import numpy.typing as npt

    from kiv_debug_engine import FittedPosition, StartPosition, _StartPosition


def spread(fit: "FittedPosition") -> float:
    corrections: "npt.NDArray[np.float64]" = fit.corrections
    return float(np.sum(np.abs(corrections))) + float(fit.x - fit.y) * fit.z


def restart(fit: "FittedPosition", previous: "_StartPosition[float]") -> "StartPosition[float]":
    start = Position(float(fit.x), float(fit.y), 0)
    start.corrections = [0.0] * len(previous.corrections)
    return start


engine.set_anchor_positions([Position(0.0, 0.0, 0), Position(10, 0, 0), Position(np.float64(0.0), 10.0, 0)])
fits = [
    engine.compute_tag_position([5.0, 8.06, 6.71], start),
    engine.compute_tag_position((5, 8, 7), Start(5.0, 5.0, [0.0, 0.0, 0.0])),
    engine.compute_tag_position(np.array([5.0, 8.06, 6.71]), start),
    engine.compute_tag_position([np.float64(5.0), np.float32(8.06), 6.71], Start(np.float64(5.0), 5, [0.0] * 3)),
]
engine.set_anchor_positions((Anchor(0.0, 0.0), Anchor(10.0, 0.0), Anchor(0.0, 10.0)))
again = Position(float(fits[0].x), float(fits[0].y), 0)
again.corrections = list(fits[0].corrections)
fits.append(engine.compute_tag_position([5.0, 8.06, 6.71], again))
fits.append(engine.compute_tag_position([5.0, 8.06, 6.71], restart(fits[-1], start)))
kept: List[Position] = [fits[0], start]
fits.append(engine._optimize([5.0, 8.06, 6.71], np.array([5.0, 5.0, 0.0, 0.0, 0.0])))
costs = [
    engine._mse(np.array([5.0, 5.0, 0.0, 0.0, 0.0]), engine.anchor_positions, [5.0, 8.06, 6.71]),
    engine._mse([5, 5.0, np.float64(0.0)], [Anchor(0.0, 0.0)], np.array([5.0])),
    engine._mse(np.zeros(3, dtype=np.float32), [Position(3, 4, 0)], (5,)),
]
sse: float = engine.get_sse()
total = sse + sum(float(c) for c in costs) + sum(float(f.x) + float(f.y) + spread(f) for f in fits)
print(len(fits), len(kept), total > 0.0, repr(Position(1, 2, 3)))
"""

REVEALED = PRELUDE + """\
engine.set_anchor_positions([Position(0.0, 0.0, 0)])
reveal_type(engine.compute_tag_position([5.0], start))
reveal_type(engine._optimize([5.0], [5.0, 5.0, 0.0]))
reveal_type(engine.get_sse())
reveal_type(engine._mse(np.zeros(3), engine.anchor_positions, [5.0]))
reveal_type(engine.compute_tag_position)
reveal_type(engine.set_anchor_positions)
"""
# The revealed types, in the spelling of each checker.
REVEALED_TYPES = {
    "mypy": ["kiv_debug_engine.FittedPosition", "kiv_debug_engine.FittedPosition", "float", "numpy.floating[Any]"],
    "pyright": ["FittedPosition", "FittedPosition", "float", "floating[Any]"],
}

# Each of these lines is one misuse; the checkers must report it there, and nothing else.
REJECTED = {
    "ndarray_corrections": "start.corrections = np.zeros(3)",
    "a_fit_as_the_next_start": (
        "fit = engine.compute_tag_position([5.0, 8.1, 6.7], start)\n"
        "engine.compute_tag_position([5.0, 8.1, 6.7], fit)"
    ),
    "an_int_as_anchors": "engine.set_anchor_positions(3)",
    "an_int_as_measurements": "engine.compute_tag_position(5, start)",
    "tuples_as_anchors": "engine.set_anchor_positions([(0.0, 0.0), (10.0, 0.0)])",
    "strings_as_measurements": 'engine.compute_tag_position(["5.0", "8.1", "6.7"], start)',
    "a_tuple_as_start": "engine.compute_tag_position([5.0, 8.1, 6.7], (5.0, 5.0))",
    "a_start_without_corrections": (
        "class XY(NamedTuple):\n    x: float\n    y: float\n"
        "engine.compute_tag_position([5.0, 8.1, 6.7], XY(5.0, 5.0))"
    ),
    "tuple_corrections": (
        "class Start(NamedTuple):\n    x: float\n    y: float\n    corrections: Tuple[float, ...]\n"
        "engine.compute_tag_position([5.0, 8.1, 6.7], Start(5.0, 5.0, (0.0, 0.0, 0.0)))"
    ),
    "string_corrections": (
        "class Start(NamedTuple):\n    x: float\n    y: float\n    corrections: List[str]\n"
        "engine.compute_tag_position([5.0, 8.1, 6.7], Start(5.0, 5.0, ['0']))"
    ),
    "anchors_as_the_anchor_count": "DebugPostionEngine([Position(0.0, 0.0, 0)])",
    "a_str_as_fit_vector": "engine._mse('0.0', [Position(0.0, 0.0, 0)], [1.0])",
}


@pytest.fixture(scope="module")
def snippets(tmp_path_factory):
    """The programs to check, as {name: path}; a misuse is the last line of its program."""
    folder = tmp_path_factory.mktemp("snippets")
    programs = {path.stem: path for path in EXAMPLES}
    sources = dict(accepted=ACCEPTED, revealed=REVEALED,
                   **{f"rejected_{name}": PRELUDE + line + "\n" for name, line in REJECTED.items()})
    for name, source in sources.items():
        programs[name] = folder / f"{name}.py"
        programs[name].write_text(source)
    return programs


def expected_error_lines(programs):
    """The lines where errors belong: the last line of each misuse, none anywhere else."""
    expected = {name: [] for name in programs}
    for name in REJECTED:
        expected[f"rejected_{name}"] = [len(programs[f"rejected_{name}"].read_text().splitlines())]
    return expected


def run_mypy(programs, cwd):
    pytest.importorskip("mypy")
    process = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--config-file",
         str(ROOT / "pyproject.toml"), "--show-error-codes", *map(str, programs.values())],
        capture_output=True, text=True, cwd=cwd, timeout=300)
    by_path = {str(path): name for name, path in programs.items()}
    errors = {name: [] for name in programs}
    revealed = []
    for line in process.stdout.splitlines():
        found = re.match(r"(.+?):(\d+): (error|note): (.*)", line)
        if not found:
            continue
        path, number, kind, message = found.groups()
        if kind == "error":
            errors[by_path[path]].append(int(number))
        elif message.startswith("Revealed type is"):
            # Older mypy spells builtin types with their module.
            revealed.append(re.sub(r"\bbuiltins\.", "", re.fullmatch(r'Revealed type is "(.*)"', message).group(1)))
    return process.stdout, errors, revealed


def run_pyright(programs, cwd):
    pytest.importorskip("pyright")
    # As with mypy's settings for the examples' optional libraries: one that is missing (Dask)
    # is a warning, and an untyped one (threadpoolctl, matplotlib before 3.8) is not guessed at
    # from its code. The revealed types show that the module's own stubs are found.
    config = cwd / "pyrightconfig.json"
    config.write_text(json.dumps({"reportMissingImports": "warning", "reportMissingModuleSource": "none",
                                  "useLibraryCodeForTypes": False}))
    process = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable,
         "-p", str(config), *map(str, programs.values())],
        capture_output=True, text=True, cwd=cwd, timeout=300)
    report = json.loads(process.stdout)
    by_path = {str(path.resolve()): name for name, path in programs.items()}
    errors = {name: [] for name in programs}
    revealed = []
    transcript = []
    for diagnostic in report["generalDiagnostics"]:
        name = by_path[str(pathlib.Path(diagnostic["file"]).resolve())]
        transcript.append(f"{name}:{diagnostic['range']['start']['line'] + 1}: {diagnostic['severity']}: "
                          f"{diagnostic['message']}")
        if diagnostic["severity"] == "error":
            errors[name].append(diagnostic["range"]["start"]["line"] + 1)
        elif diagnostic["message"].startswith("Type of"):
            revealed.append(re.fullmatch(r'Type of ".*" is "(.*)"', diagnostic["message"]).group(1))
    return "\n".join(transcript), errors, revealed


@pytest.mark.parametrize("checker", [run_mypy, run_pyright], ids=["mypy", "pyright"])
def test_checkers_accept_the_examples_and_reject_each_misuse(checker, snippets, tmp_path):
    transcript, errors, revealed = checker(snippets, tmp_path)
    assert {name: sorted(set(lines)) for name, lines in errors.items()} == expected_error_lines(snippets), \
        transcript
    assert revealed[:4] == REVEALED_TYPES[checker.__name__[len("run_"):]], transcript
    # What an editor shows for the two methods names the protocols by their public names.
    compute, anchors = revealed[4:]
    assert "SizedIterable[" in compute and "StartPosition[" in compute and "FittedPosition" in compute
    assert "Iterable[" in anchors and "Anchor]" in anchors
    assert not re.search(r"\b_(Anchor|StartPosition|SizedIterable)\b", compute + anchors), transcript


def test_the_accepted_calls_run(snippets):
    process = subprocess.run([sys.executable, str(snippets["accepted"])], capture_output=True,
                             text=True, timeout=120)
    assert process.returncode == 0, process.stderr
    assert process.stdout.splitlines()[-1] == "7 2 True (1, 2, 3)"


def test_the_readme_example_is_the_checked_program():
    readme = (ROOT / "README.md").read_text()
    (block,) = re.findall(r"```python\n(.*?)```", readme, flags=re.S)
    program = (ROOT / "examples" / "readme_usage.py").read_text()
    body = program.split('"""', 2)[2].lstrip("\n")
    assert textwrap.dedent(block).split() == body.split()
