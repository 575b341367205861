"""The fuzzers' stored inputs, replayed on this build: each must end in a return or an exception.

The replay runs in a subprocess, so that a crash fails the test instead of ending the run; it
prints each input's path before running it, so the failure names the input.
"""

import os
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import run_python

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "fuzz", "run.py")

# Inputs that the interpreter itself cannot get through on some versions, with the first
# version that can. Up to 3.8 a RecursionError sets a flag that is cleared only once the
# recursion has unwound 50 levels below the limit; while it is set no RecursionError is raised,
# and 50 levels past the limit the interpreter stops with "Cannot recover from stack overflow".
# A __del__ whose RecursionError is ignored near the limit leaves the flag set, and the next
# recursion ends there, in pure Python as through the module
# (test_recursion_after_an_ignored_recursion_error_near_the_limit).
ONLY_FROM = {
    "cost-py38-3beedb9259e9f5e21604771f261013f8197a7d30": (
        (3, 9), "a __del__ ignores a RecursionError near the limit, which up to 3.8 leaves the "
                "interpreter's overflow flag set; a later input's recursion then ends in its "
                "fatal \"Cannot recover from stack overflow\"",
    ),
}


@pytest.mark.parametrize("target", ["binding", "cost"])
def test_stored_corpus_replays_without_a_crash(target):
    folder = os.path.join(HERE, "fuzz-corpus", target)
    names = sorted(
        name for name in os.listdir(folder)
        if sys.version_info[:2] >= ONLY_FROM.get(name, ((0, 0),))[0]
    )
    assert names
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_FUZZ")}
    process = subprocess.run(
        [sys.executable, RUNNER, "replay", target] + [os.path.join(folder, n) for n in names],
        capture_output=True, text=True, env=env, timeout=600,
    )
    lines = process.stdout.splitlines()
    assert process.returncode == 0, (
        f"exit {process.returncode} at {lines[-1:]}\n{process.stderr[-4000:]}"
    )
    assert lines[-1] == f"replayed {len(names)} inputs"


def test_inputs_left_out_of_a_replay_are_in_the_corpus():
    stored = set(os.listdir(os.path.join(HERE, "fuzz-corpus", "cost")))
    stored |= set(os.listdir(os.path.join(HERE, "fuzz-corpus", "binding")))
    assert set(ONLY_FROM) <= stored


RECURSION_AFTER_AN_IGNORED_RECURSION_ERROR = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import {implementation} as k

engine = k.DebugPostionEngine(1)
x = np.array([0.5, 0.0, 0.0])

class Anchor:
    y = 0.0

    def __init__(self, read_x):
        self.read_x = read_x

    @property
    def x(self):
        return self.read_x()

def descend(levels, stop, tail):
    # One level of recursion through the cost: _mse reads the anchor's x, which goes on.
    levels[0] += 1
    if levels[0] == stop:
        return tail()
    return engine._mse(x, [Anchor(lambda: descend(levels, stop, tail))], [0.0])

def reachable():
    levels = [0]
    try:
        descend(levels, None, None)
    except RecursionError:
        return levels[0]

class IgnoresRecursionError:
    def __del__(self):
        descend([0], None, None)

outcome = []

def tail():
    IgnoresRecursionError()
    try:
        descend([0], 100, lambda: 0.0)
        outcome.append("returned")
    except RecursionError as exc:
        outcome.append(str(exc))
    return 0.0

# A few levels below the deepest reachable, within 50 counted calls of the limit.
descend([0], reachable() - 4, tail)
print(*outcome)
"""


def test_recursion_after_an_ignored_recursion_error_near_the_limit():
    processes = {}
    for implementation in ("kiv_debug_engine", "model"):
        script = RECURSION_AFTER_AN_IGNORED_RECURSION_ERROR.format(
            tests=HERE, implementation=implementation)
        processes[implementation] = process = run_python(textwrap.dedent(script), check=False)
        # "Exception ignored in: <function ...>", from 3.14 on "... while calling deallocator"
        assert re.search(r"Exception ignored (in:|while calling deallocator) "
                         r"<function IgnoresRecursionError.__del__", process.stderr), process.stderr
        if sys.version_info < (3, 9):
            assert process.returncode == -6, process.stderr[-3000:]
            assert "Fatal Python error: Cannot recover from stack overflow." in process.stderr
        else:
            assert process.returncode == 0, process.stderr[-3000:]
            assert process.stdout.startswith("maximum recursion depth exceeded"), process.stdout
    # Where the recursion raises, the message names what the interpreter was doing there.
    assert processes["kiv_debug_engine"].stdout == processes["model"].stdout
