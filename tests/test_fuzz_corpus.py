"""The fuzzers' stored inputs, replayed on this build: each must end in a return or an exception.

The replay runs in a subprocess, so that a crash fails the test instead of ending the run; it
prints each input's path before running it, so the failure names the input. A stored input keeps
its meaning when a method is added.
"""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import run_python
from helpers import METHODS

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "fuzz", "run.py")
BINDING_CORPUS = os.path.join(HERE, "fuzz-corpus", "binding")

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


def test_methods_have_the_fuzz_codes_0_to_n():
    # A new method takes the next code; the codes a byte may stand for (byte % 8) are all taken.
    assert sorted(m.fuzz_code for m in METHODS) == list(range(len(METHODS)))
    assert len(METHODS) >= 8


def test_stored_binding_inputs_name_their_method_by_its_code():
    codes = {m.fuzz_code for m in METHODS}
    others = []
    for name in sorted(os.listdir(BINDING_CORPUS)):
        with open(os.path.join(BINDING_CORPUS, name), "rb") as stream:
            data = stream.read()
        if data and data[0] not in codes:
            others.append(name)
    # tools/fuzz normalizes what it stores; an input moved in by hand may need
    # `python tests/fuzz/run.py normalize binding FILE`.
    assert others == []


# Decodes each binding input into the call it makes, without making it: with the methods as they
# are, and with one method more, of the next code.
DECODE_WITH_ONE_METHOD_MORE = """
import json, sys
sys.path[:0] = [{fuzz!r}, {tests!r}]
import binding, common, hostile, source

made = []
below = source.Source.below

def recorded_below(self, n):
    result = below(self, n)
    made.append((n, result))
    return result

def caller(path, method, args, kwargs, split, call):
    made.append((method.__qualname__, path, split, [type(a).__name__ for a in args],
                 [k if type(k) is str else type(k).__name__ for k in kwargs]))
    return lambda: None

source.Source.below = recorded_below
binding.caller = caller
binding.depth_and_stack = lambda src: made.append(("depth", src.below(8)))

def decoded(data):
    made.clear()
    saved = hostile.snapshot()
    try:
        binding._call(source.Source(data))
    except Exception as exc:
        made.append(type(exc).__name__)
    finally:
        hostile.restore(saved)
    return repr(made)

paths = sys.argv[1:]
before = [decoded(open(path, "rb").read()) for path in paths]

class Extended(common.Engine):
    def added(self, anchor_positions):
        pass

code = max(common.METHODS_BY_CODE) + 1
common.METHODS_BY_CODE[code] = (Extended, "added", ("self", "anchor_positions"))
after = [decoded(open(path, "rb").read()) for path in paths]
print(json.dumps({{
    "decoded": len(after),
    "changed": [path for path, old, new in zip(paths, before, after) if old != new],
    "reached": "Extended.added" in decoded(bytes((code, 0, 0))),
}}))
"""


def test_a_new_method_changes_no_stored_binding_input():
    paths = [os.path.join(BINDING_CORPUS, name) for name in sorted(os.listdir(BINDING_CORPUS))]
    script = DECODE_WITH_ONE_METHOD_MORE.format(fuzz=os.path.join(HERE, "fuzz"), tests=HERE)
    outcome = json.loads(run_python(script, *paths).stdout)
    assert outcome == {"decoded": len(paths), "changed": [], "reached": True}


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
