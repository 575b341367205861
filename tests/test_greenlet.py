"""Greenlets that switch away at every level of a recursion through `_mse`, down to the recursion
limit and back up through the RecursionError. Each case runs in an interpreter of its own, beside
the same recursion in pure Python (the model), so that a crash is told apart from greenlet's own.

On CPython 3.13 greenlet saves the thread's deferred-deallocation list on every switch by taking
a reference to its head, an object already being deallocated, and gives that reference back on
the next switch: the object is deallocated again and the list walked through freed memory. The
list fills only while the C recursion counter is within its last 50 calls, which a recursion
reaches when every level passes through C: one through the module does, and so does pure Python
calling through a C function, which crashes the same way. The module's own counting plays no
part: counted through Py_EnterRecursiveCall, or not counted at all, the recursion crashes alike,
since the interpreter's own calls from C fill the counter. Wherever the pure-Python recursion
crashes, the case is skipped as greenlet's.
"""

import importlib.util
import os
import sys
import textwrap

import pytest

from conftest import run_python

# Looked up, never imported here: greenlet's free-threaded builds enable the GIL when imported,
# and the suite's process keeps it off. The cases import it in their own interpreters.
if importlib.util.find_spec("greenlet") is None:
    pytest.skip("greenlet is not installed", allow_module_level=True)

TESTS = os.path.dirname(os.path.abspath(__file__))

SCRIPT = """
import sys
sys.path.insert(0, {tests!r})
import greenlet
import numpy as np
import {implementation} as k

sys.setrecursionlimit(10000)
engine = k.DebugPostionEngine(1)
main = greenlet.getcurrent()
x = np.array([0.5, 0.0, 0.0])

def cost(anchors):
    # Through C: a bound method's own __call__ slot enters the interpreter afresh.
    return {call}

class Anchor:
    y = 0.0

    @property
    def x(self):
        if {before!r}:
            main.switch()
        try:
            return cost([Anchor()])
        finally:
            if not {before!r}:
                main.switch()

def run():
    try:
        cost([Anchor()])
    except RecursionError as exc:
        return type(exc).__name__
    return "returned"

worker = greenlet.greenlet(run)
switches = 0
while not worker.dead:
    outcome = worker.switch()
    switches += 1
print(outcome, switches > 400)
"""

CALLS = {
    "directly": "engine._mse(x, anchors, [0.0])",
    "through C": "type(engine._mse).__call__(engine._mse, x, anchors, [0.0])",
}


def run_case(implementation, call, before):
    script = SCRIPT.format(tests=TESTS, implementation=implementation, call=CALLS[call],
                           before=before)
    return run_python(textwrap.dedent(script), check=False)


@pytest.mark.parametrize("before", [True, False], ids=["switch before recursing", "switch while unwinding"])
def test_recursion_through_the_cost_with_greenlet_switches(before):
    module = run_case("kiv_debug_engine", "directly", before)
    python = {call: run_case("model", call, before) for call in CALLS}
    crashed = [call for call, process in python.items() if process.returncode < 0]
    if crashed:
        pytest.skip(
            f"greenlet's own fault on CPython {sys.version_info[0]}.{sys.version_info[1]}: "
            f"the pure-Python recursion called {' and '.join(crashed)} crashes the same way "
            f"(signal {-python[crashed[0]].returncode})"
        )
    for process in [module, *python.values()]:
        assert process.returncode == 0, process.stderr[-3000:]
        assert process.stdout.split() == ["RecursionError", "True"], process.stdout
