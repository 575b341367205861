"""KIV_DEBUG_ENGINE_EXACT_COST=0 at import turns the cost's exact arithmetic off: every step then
runs on the objects. Either way the module agrees with the model; which way it went shows in the
memory one cost call takes at its peak (the exact arithmetic allocates only the result)."""

import json
import os

import pytest

from conftest import run_python
from helpers import EXACT_ARITHMETIC

CHILD = """
import json, os, sys
sys.path.insert(0, {tests!r})
import numpy as np
import kiv_debug_engine, model
from differential import assert_same, model_outcome, module_outcome
from helpers import peak_bytes_of_call as peak_bytes

def exact_call():
    anchors = [kiv_debug_engine.Position(3.0, 4.0, 0), kiv_debug_engine.Position(0.0, 2.0, 0)]
    engine, x = kiv_debug_engine.DebugPostionEngine(0), np.array([0.5, -0.25, 0.1, -0.2])
    return lambda: engine._mse(x, anchors, [5.0, 1.0])

HUGE = np.finfo(float).max
COSTS = [  # x, anchor coordinates, distances, NumPy's error state
    ([0.5, -0.25, 0.1, -0.2], [(3.0, 4.0), (0.0, 2.0)], [5.0, 1.0], "warn"),
    ([HUGE, 0.0, 0.1], [(-HUGE, 0.0)], [1.0], "warn"),
    ([HUGE, 0.0, 0.1], [(-HUGE, 0.0)], [1.0], "raise"),
    ([0.5, HUGE, 0.1], [(0.0, -HUGE)], [1.0], "raise"),
    ([0.5, 1.5, 0.1, 0.3], [(3, 4), (0.0, np.float64(2.0))], (np.float64(5.0), 1), "warn"),
    ([0.5, 1.5, 0.1], [(1.0, 2.0)], [float("nan")], "raise"),
]

def cost(ns, x, coordinates, distances, state):
    with np.errstate(all=state):
        anchors = [ns.Position(a, b, 0) for a, b in coordinates]
        return ns.DebugPostionEngine(0)._mse(np.array(x), anchors, distances)

def fit(ns):
    engine = ns.DebugPostionEngine(3)
    engine.set_anchor_positions([ns.Position(0.0, 0.0, 0), ns.Position(4.0, 0.0, 0),
                                 ns.Position(0.0, 3.0, 0)])
    pos = engine.compute_tag_position([2.6, 2.4, 2.1], [1.0, 1.0, 0.0, 0.0, 0.0])
    return (pos.x, pos.y, pos.corrections, engine.get_sse())

def agree():
    calls = [lambda ns, case=case: cost(ns, *case) for case in COSTS] + [fit]
    for call in calls:
        assert_same(module_outcome(lambda: call(kiv_debug_engine)), model_outcome(lambda: call(model)))
    return len(calls)

at_import = peak_bytes(exact_call())
# Read once, at import: changing the variable afterwards changes nothing.
os.environ["KIV_DEBUG_ENGINE_EXACT_COST"] = "1" if os.environ["KIV_DEBUG_ENGINE_EXACT_COST"] == "0" else "0"
print(json.dumps({{"peaks": [at_import, peak_bytes(exact_call())], "agreed": agree(),
                  "result": sys.getsizeof(np.float64(0.0))}}))
"""


@pytest.mark.parametrize("setting, exact", [("1", True), ("0", False)])
def test_switch_turns_the_exact_arithmetic_off_and_changes_no_outcome(setting, exact):
    code = CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)))
    process = run_python(code, env={"KIV_DEBUG_ENGINE_EXACT_COST": setting})
    report = json.loads(process.stdout)
    assert report["agreed"] == 7
    result_only = 2 * report["result"]
    for peak in report["peaks"]:
        assert (peak <= result_only) == (exact and EXACT_ARITHMETIC), report
