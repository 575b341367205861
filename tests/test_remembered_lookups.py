"""What the module remembers of its lookups (globals, module attributes, what numpy.sum's code
reads) against a fresh lookup, in the states where other code meddles with the dict watchers
(CPython 3.12+, with _testcapi standing in for another extension) or the namespaces hold keys
that compare by Python code."""

import os
import sys

import pytest

from conftest import run_python

try:
    import _testcapi
except ImportError:
    _testcapi = None

# What the cost is once `what` gives 100.0: the penalty, or the one distance.
REBOUND_COST = {"np": 10000.25, "np.sum": 10000.25, "math.sqrt": 10000.0, "_wrapreduction": 10000.25}

needs_dict_watchers = pytest.mark.skipif(
    not hasattr(_testcapi, "add_dict_watcher"), reason="dict watchers arrived in CPython 3.12, with _testcapi"
)

def skip_unless_numpy_sum_runs_python(what, expected):
    if what == "_wrapreduction" and expected == 0.25:
        pytest.skip("this NumPy's sum does not call fromnumeric._wrapreduction")


PRELUDE = f"""
import math, sys, types
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np
import _testcapi

def free_watcher_ids():
    taken = []
    while len(taken) < 8:
        try:
            taken.append(_testcapi.add_dict_watcher(0))
        except RuntimeError:
            break
    for watcher in taken:
        _testcapi.clear_dict_watcher(watcher)
    return set(taken)

free = free_watcher_ids()
import kiv_debug_engine as kde
import model
module_watchers = sorted(free - free_watcher_ids())  # the module's, not the interpreter's own

x, d = np.array([0.5, 0.0, 0.0]), [0.0]

def call(ns):
    return float(ns.DebugPostionEngine(1)._mse(x, [ns.Position(0.0, 0.0, 0)], d))

def rebind(what, ns):
    # The old value is held by the namespace alone, so that the store frees it (but for
    # _wrapreduction, whose memory is the module's check that numpy.sum's code is NumPy's).
    if what == "np":
        ns.np = types.SimpleNamespace(sum=lambda v: 100.0, abs=np.abs)
    elif what == "math.sqrt":
        math.sqrt = lambda v: 100.0
    elif what == "np.sum":
        np.sum = lambda v: 100.0
    elif what == "_wrapreduction":  # what numpy.sum's Python code calls
        fromnumeric._wrapreduction = lambda *args, **kwargs: 100.0

fromnumeric = sys.modules[np.sum.__wrapped__.__module__]

def watched(what):
    return {{"np": vars(kde), "math.sqrt": vars(math), "np.sum": vars(np), "_wrapreduction": vars(fromnumeric)}}[what]

what = sys.argv[1]
if what == "np":
    kde.np = model.np = types.SimpleNamespace(sum=np.sum, abs=np.abs)
elif what == "math.sqrt":
    math.sqrt = lambda v, sqrt=math.sqrt: sqrt(v)
elif what == "np.sum":
    np.sum = lambda v, sum=np.sum: sum(v)
"""

# Another extension's watcher on the same dict, called after the module's, fails: its error goes
# to sys.unraisablehook while the dict still holds the old value, and a cost computed there
# finds that value. The store frees it next; the module must not keep it.
IN_THE_WINDOW = PRELUDE + """
before = [call(kde), call(model)]
failing = _testcapi.add_dict_watcher(1)
_testcapi.watch_dict(failing, watched(what))
inside = []
sys.unraisablehook = lambda unraisable: inside.append(call(kde))
rebind(what, kde)
sys.unraisablehook = sys.__unraisablehook__
_testcapi.unwatch_dict(failing, watched(what))
_testcapi.clear_dict_watcher(failing)
if what == "np":
    rebind(what, model)
print([before, inside, [call(kde), call(kde)], call(model)])
"""


@needs_dict_watchers
@pytest.mark.parametrize("what", ["np", "math.sqrt", "np.sum", "_wrapreduction"])
def test_a_lookup_made_while_a_store_is_announced_is_not_kept(what):
    before, inside, after, expected = eval(run_python(IN_THE_WINDOW, what).stdout)
    skip_unless_numpy_sum_runs_python(what, expected)
    assert before == [0.25, 0.25] and inside == [0.25]
    assert expected == REBOUND_COST[what] and after == [expected, expected]


# Other code takes away what tells the module of changes: it unwatches the dicts the module
# watches, or clears every watcher it can (the module's among them), or then registers its own
# watchers under the freed ids.
MEDDLE = {
    "unwatch": """
for watcher in module_watchers:
    for dict_ in (vars(kde), vars(math), vars(np), vars(fromnumeric)):
        try:
            _testcapi.unwatch_dict(watcher, dict_)
        except ValueError:
            pass
""",
    "clear": """
for watcher in module_watchers:
    _testcapi.clear_dict_watcher(watcher)
""",
    "clear and take the ids": """
for watcher in module_watchers:
    _testcapi.clear_dict_watcher(watcher)
for _ in range(8):
    try:
        _testcapi.add_dict_watcher(0)
    except RuntimeError:
        break
""",
}

# From 3.14 on the module cannot tell its watcher from another one registered under the same id.
MEDDLE_NOT_SEEN = {"clear and take the ids"} if sys.version_info >= (3, 14) else set()


def meddling(names):
    return [pytest.param(name, marks=pytest.mark.xfail(
        strict=True, reason="a watcher registered under the module's freed id goes unnoticed"))
        if name in MEDDLE_NOT_SEEN else name for name in sorted(names)]

AFTER_MEDDLING = PRELUDE + """
before = [call(kde), call(model)]
exec(sys.argv[2])
call(kde)
rebind(what, kde)
if what == "np":
    rebind(what, model)
print([len(module_watchers), before, [call(kde), call(kde)], call(model)])
"""

# The version tag needs no watcher up to 3.13; from 3.14 the module has one.
MODULE_WATCHERS = 1 if sys.version_info >= (3, 14) else 0


@needs_dict_watchers
@pytest.mark.parametrize("meddle", meddling(MEDDLE))
@pytest.mark.parametrize("what", ["np", "math.sqrt", "np.sum", "_wrapreduction"])
def test_changes_are_seen_after_other_code_stops_the_watchers(what, meddle):
    watchers, before, after, expected = eval(run_python(AFTER_MEDDLING, what, MEDDLE[meddle]).stdout)
    skip_unless_numpy_sum_runs_python(what, expected)
    assert watchers == MODULE_WATCHERS and before == [0.25, 0.25]
    assert expected == REBOUND_COST[what] and after == [expected, expected]


# The fit's own globals: a rebound `minimize` is called after the watchers were stopped.
REBOUND_MINIMIZE = PRELUDE + """
exec(sys.argv[2])
engine = kde.DebugPostionEngine(1)
engine.set_anchor_positions([kde.Position(0.0, 0.0, 0)])
start = kde.Position(0.5, 0.0, 0)
start.corrections = [0.0]
engine.compute_tag_position([0.0], start)
calls = []
def minimize(*args, **kwargs):
    calls.append(list(args[1]))
    return types.SimpleNamespace(fun=7.0, success=True, message="", x=np.array([1.0, 2.0, 3.0]))
kde.minimize = minimize
fit = engine.compute_tag_position([0.0], start)
print([calls, float(fit.x), float(fit.y), float(engine.get_sse())])
"""


@needs_dict_watchers
@pytest.mark.parametrize("meddle", meddling(MEDDLE))
def test_a_rebound_minimize_is_called_after_other_code_stops_the_watchers(meddle):
    calls, x, y, sse = eval(run_python(REBOUND_MINIMIZE, "minimize", MEDDLE[meddle]).stdout)
    assert calls == [[0.5, 0.0, 0.0]] and (x, y, sse) == (1.0, 2.0, 7.0)


# A key of the module namespace that hashes as a global's name and compares by Python code, met
# before the name itself: every lookup of that global runs its __eq__, which answers "equal"
# from the second call on, so that from then on the key's value is the global's. (What it
# answers depends on the call, not on how often it ran: a lookup may meet a key twice.)
KEY_THAT_COMPARES = f"""
import sys, types
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np
import kiv_debug_engine
import model

name = sys.argv[1]

class Key(str):
    compared = 0
    equal = False
    __hash__ = str.__hash__

    def __eq__(self, other):
        Key.compared += 1
        return Key.equal

def fitted(*args, **kwargs):
    return types.SimpleNamespace(fun=7.0, success=True, message="", x=np.array([1.0, 2.0, 3.0]))

STAND_INS = {{
    "math": types.SimpleNamespace(sqrt=lambda value: 100.0),
    "np": types.SimpleNamespace(sum=lambda value: 100.0, abs=np.abs),
    "minimize": fitted,
    "Position": lambda x, y, z: types.SimpleNamespace(x=x, y=y, z=z),
}}

def run(ns):
    engine = ns.DebugPostionEngine(1)
    x = np.array([0.5, 0.0, 0.5])
    if name in ("math", "np"):
        return float(engine._mse(x, [ns.Position(0.0, 0.0, 0)], [0.0]))
    engine.set_anchor_positions([ns.Position(0.0, 0.0, 0)])
    start = ns.Position(0.5, 0.0, 0)
    start.corrections = [0.5]
    fit = engine.compute_tag_position([0.0], start)
    return (type(fit).__name__, float(fit.x), float(fit.y), float(engine.get_sse()))

seen = []
for ns in (kiv_debug_engine, model):
    run(ns)
    namespace = vars(ns)
    value = namespace.pop(name)
    key = Key(name)
    namespace[key] = STAND_INS[name]
    Key.equal = False
    namespace[name] = value
    results, consulted = [], []
    for call in range(3):
        Key.equal, before = call > 0, Key.compared
        results.append(run(ns))
        consulted.append(Key.compared > before)
    seen.append((results, consulted))
    Key.equal = False
    del namespace[key]
print(seen)
"""


@pytest.mark.parametrize("name", ["math", "np", "minimize", "Position"])
def test_a_namespace_key_that_compares_runs_at_every_global_lookup(name):
    module, python = eval(run_python(KEY_THAT_COMPARES, name).stdout)
    assert module == python and python[1] == [True, True, True] and python[0][1] != python[0][0]
