"""What observers of numpy.sum's Python code (NumPy up to 2.4) see while the cost runs, and what
that code reads: the recursion limit reached inside its frames, sys.monitoring tools, its
dispatcher's code replaced, and the namespaces, closure cells and module classes it reads.

Each state is process-wide, so each check runs in a fresh interpreter, with NumPy 2.4 where the
installed NumPy's numpy.sum is no longer Python code (the `python_code_numpy` fixture). In each
the module must do what the model does and what its own object operations do
(KIV_DEBUG_ENGINE_EXACT_COST=0).
"""

import json
import os
import sys

import pytest

from conftest import numpy_sum_is_python_code, run_python

TESTS = os.path.dirname(os.path.abspath(__file__))

PROLOGUE = f"""
import sys
sys.path.insert(0, {TESTS!r})
import importlib, json, os
import numpy as np
import model
from helpers import module_entries
ns = importlib.import_module(sys.argv[1])
entries = model.expected_entries if ns is model else module_entries
NUMPY_DIR = os.path.dirname(np.__file__)


def described(result):
    # A value by its type and bits; an exception by its type, message, the module's traceback
    # entries (or those the model's frames call for) and the frames of NumPy's code it passed.
    if not isinstance(result, BaseException):
        return ["value", type(result).__name__, np.asarray(result).tobytes().hex()]
    frames, tb = [], result.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename.startswith(NUMPY_DIR):
            frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return ["raised", type(result).__name__, str(result), entries(result), frames]
"""

# The three ways a cost is computed: the model, the module, the module on objects only.
WAYS = {"model": ("model", {}), "module": ("kiv_debug_engine", {}),
        "objects": ("kiv_debug_engine", {"KIV_DEBUG_ENGINE_EXACT_COST": "0"})}


def three_ways(code, python_code_numpy, *args):
    python, env = python_code_numpy
    results = {}
    for way, (namespace, extra) in WAYS.items():
        process = run_python(code, namespace, *args, python=python, env={**env, **extra})
        results[way] = json.loads(process.stdout.splitlines()[-1])
    return results


# ---- the recursion limit ------------------------------------------------------------------------

NEAR_THE_LIMIT = PROLOGUE + """
x = np.array([0.5, -0.25, 0.1, -0.2])
anchors = [ns.Position(3.0, 4.0, 0), ns.Position(0.0, 2.0, 0)]
engine = ns.DebugPostionEngine(2)


def at(depth):
    if depth > 0:
        return at(depth - 1)
    try:
        return engine._mse(x, anchors, [5.0, 1.0])
    except RecursionError as exc:
        return exc


limit = 200
sys.setrecursionlimit(limit)
seen = []
for depth in range(limit - 80, limit):
    try:
        seen.append(described(at(depth)))
    except RecursionError:
        seen.append("before the call")
print(json.dumps(seen))
"""


@pytest.fixture(params=["installed NumPy", "NumPy whose numpy.sum is Python code"])
def near_the_limit_numpy(request):
    if request.param == "installed NumPy":
        return (sys.executable, {}), numpy_sum_is_python_code()
    if numpy_sum_is_python_code():
        pytest.skip("the installed NumPy's numpy.sum is Python code: tested as installed")
    return request.getfixturevalue("python_code_numpy"), True


def test_near_the_recursion_limit_the_cost_raises_where_python_does(near_the_limit_numpy):
    # math.sqrt and zip are calls that may raise there too, whatever NumPy's numpy.sum is.
    interpreter, sum_is_python_code = near_the_limit_numpy
    results = three_ways(NEAR_THE_LIMIT, interpreter)
    assert results["module"] == results["objects"]
    if sys.version_info >= (3, 8):
        # Before 3.8 a call into the module counts one level more than a Python function's call,
        # as the interpreter's generic call counts it too, so its limit comes a level sooner.
        assert results["module"] == results["model"]
    model_run = results["model"]
    raised = [r for r in model_run if r != "before the call" and r[0] == "raised"]
    assert raised and model_run[0][0] == "value", model_run
    # Where numpy.sum is Python code, the limit was met inside its frames at some depth.
    assert any(r[4] for r in raised) == sum_is_python_code, model_run


# ---- sys.monitoring tools -----------------------------------------------------------------------

MONITORED = PROLOGUE + """
scenario = sys.argv[2]
m = sys.monitoring
E = m.events
x = np.array([0.5, -0.25, 0.1, -0.2])
anchors = [ns.Position(3.0, 4.0, 0), ns.Position(0.0, 2.0, 0)]
engine = ns.DebugPostionEngine(2)
seen = []


class Refusal(Exception):
    pass


def cost():
    try:
        return engine._mse(x, anchors, [5.0, 1.0])
    except Refusal as exc:
        return exc


def numpy_code(code):
    return code.co_filename.startswith(NUMPY_DIR)


def on_start(code, offset):
    if numpy_code(code):
        seen.append(code.co_name)


def refusing(code, offset):
    if code.co_name == "_wrapreduction":
        raise Refusal("no reductions here")


def on_line(code, line):
    seen.append((code.co_name, line - code.co_firstlineno))


results = []
if scenario == "py_start":
    m.use_tool_id(3, "observer")
    m.register_callback(3, E.PY_START, on_start)
    m.set_events(3, E.PY_START)
    results.append(described(cost()))
elif scenario == "raising callback":
    m.use_tool_id(2, "refuser")
    m.register_callback(2, E.PY_START, refusing)
    m.set_events(2, E.PY_START)
    results.append(described(cost()))
elif scenario == "local line events":
    from numpy._core import fromnumeric
    m.use_tool_id(4, "lines")
    m.register_callback(4, E.LINE, on_line)
    m.set_local_events(4, fromnumeric._wrapreduction.__code__, E.LINE)
    results.append(described(cost()))
elif scenario == "local events of the dispatcher":
    from numpy._core import fromnumeric
    m.use_tool_id(4, "starts")
    m.register_callback(4, E.PY_START, on_start)
    m.set_local_events(4, fromnumeric._sum_dispatcher.__code__, E.PY_START)
    results.append(described(cost()))
elif scenario == "events switched on later":
    # A tool that registered its callback before the cost ran once, and switches its events on
    # and off as it pleases: no further audit event.
    m.use_tool_id(5, "switching")
    m.register_callback(5, E.PY_START, on_start)
    results.append(described(cost()))
    m.set_events(5, E.PY_START)
    results.append(described(cost()))
    m.set_events(5, 0)
    results.append(described(cost()))
elif scenario == "tool freed and another one come":
    m.use_tool_id(1, "first")
    m.register_callback(1, E.PY_START, on_start)
    m.set_events(1, E.PY_START)
    results.append(described(cost()))
    m.set_events(1, 0)
    m.register_callback(1, E.PY_START, None)
    m.free_tool_id(1)
    results.append(described(cost()))
    m.use_tool_id(0, "second")
    m.register_callback(0, E.PY_START, on_start)
    m.set_events(0, E.PY_START)
    results.append(described(cost()))
elif scenario == "cProfile":
    import cProfile, pstats
    profiler = cProfile.Profile()
    profiler.enable()
    value = cost()
    profiler.disable()
    results.append(described(value))
    stats = pstats.Stats(profiler).stats
    seen = sorted(name for (filename, line, name) in stats if filename.startswith(NUMPY_DIR))
print(json.dumps([results, seen]))
"""

MONITORING_SCENARIOS = ["py_start", "raising callback", "local line events", "local events of the dispatcher",
                        "events switched on later",
                        "tool freed and another one come", "cProfile"]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring arrived in CPython 3.12")
@pytest.mark.parametrize("scenario", MONITORING_SCENARIOS)
def test_monitoring_tools_see_numpy_sums_frames(python_code_numpy, scenario):
    results = three_ways(MONITORED, python_code_numpy, scenario)
    assert results["module"] == results["model"] == results["objects"]
    outcomes, seen = results["model"]
    # numpy.sum's code was seen, or raised, in the model.
    assert seen or any(r[0] == "raised" for r in outcomes), results["model"]


FAKE_MONITORING = f"""
import sys, types, importlib, json, os
sys.path.insert(0, {TESTS!r})
real = sys.monitoring
calls = []


def recorded(name):
    def function(*args):
        calls.append(name)
        return getattr(real, name)(*args)
    return function


# A namespace in sys.monitoring's place while the module is imported, whose functions are Python
# code: the cost must not run them, as Python's own cost does not.
fake = types.ModuleType("sys.monitoring")
fake.__dict__.update({{name: getattr(real, name) for name in dir(real) if not name.startswith("__")}})
for name in ("get_tool", "get_events", "get_local_events"):
    setattr(fake, name, recorded(name))
sys.monitoring = fake
ns = importlib.import_module(sys.argv[1])
sys.monitoring = real
import numpy as np
NUMPY_DIR = os.path.dirname(np.__file__)
seen = []


def on_start(code, offset):
    if code.co_filename.startswith(NUMPY_DIR):
        seen.append(code.co_name)


real.use_tool_id(3, "observer")
real.register_callback(3, real.events.PY_START, on_start)
real.set_events(3, real.events.PY_START)
anchors = [ns.Position(3.0, 4.0, 0), ns.Position(0.0, 2.0, 0)]
value = ns.DebugPostionEngine(2)._mse(np.array([0.5, -0.25, 0.1, -0.2]), anchors, [5.0, 1.0])
real.set_events(3, 0)
print(json.dumps([np.float64(value).tobytes().hex(), sorted(set(seen)), calls]))
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring arrived in CPython 3.12")
def test_a_namespace_in_place_of_sys_monitoring_at_import_is_never_called(python_code_numpy):
    results = three_ways(FAKE_MONITORING, python_code_numpy)
    assert results["module"] == results["model"] == results["objects"]
    value, seen, calls = results["model"]
    assert seen and calls == [], results["model"]


# ---- what numpy.sum's code reads ----------------------------------------------------------------

REBOUND = PROLOGUE + """
import types
scenario = sys.argv[2]
fromnumeric = sys.modules.get("numpy._core.fromnumeric") or sys.modules["numpy.core.fromnumeric"]
multiarray = sys.modules.get("numpy._core.multiarray") or sys.modules["numpy.core.multiarray"]
x = np.array([0.5, -0.25, 0.1, -0.2, 3.0])
anchors = [ns.Position(3.0, 4.0, 0), ns.Position(0.0, 2.0, 0)]
engine = ns.DebugPostionEngine(2)


def cost():
    try:
        return engine._mse(x, anchors, [5.0, 1.0])
    except Exception as exc:
        return exc


def refuse(a, axis=None, dtype=None, out=None, keepdims=None, initial=None, where=None):
    return 1 / 0


results = [described(cost())]
if scenario == "the dispatcher's code replaced":
    fromnumeric._sum_dispatcher.__code__ = refuse.__code__
elif scenario == "the dispatcher's cell rebound":
    cells = getattr(np.sum, "__closure__", None) or ()
    held = [cell for cell in cells if cell.cell_contents is fromnumeric._sum_dispatcher]
    if not held:
        print("null")
        sys.exit()
    held[0].cell_contents = refuse
elif scenario == "the implementation's cell rebound":
    cells = getattr(np.sum, "__closure__", None) or ()
    held = [cell for cell in cells if cell.cell_contents is np.sum.__wrapped__]
    if not held:
        print("null")
        sys.exit()
    held[0].cell_contents = lambda a, *args, **kwargs: np.multiply.reduce(a)
elif scenario == "a class of numpy's with an add property":
    class Shadowing(types.ModuleType):
        add = property(lambda self: np.multiply)
    np.__class__ = Shadowing
elif scenario == "multiarray.ndarray removed":
    del multiarray.ndarray
elif scenario == "the add ufunc's reduce shadowed":
    try:
        np.add.reduce = lambda *args, **kwargs: np.float64(100.0)
    except (AttributeError, TypeError):  # a ufunc without a dict of its own
        print("null")
        sys.exit()
results.append(described(cost()))
print(json.dumps(results))
"""

REBINDINGS = ["the dispatcher's code replaced", "the dispatcher's cell rebound",
              "the implementation's cell rebound", "a class of numpy's with an add property",
              "multiarray.ndarray removed", "the add ufunc's reduce shadowed"]


@pytest.mark.parametrize("scenario", REBINDINGS)
def test_numpy_sum_follows_what_its_code_reads(python_code_numpy, scenario):
    results = three_ways(REBOUND, python_code_numpy, scenario)
    if results["model"] is None:
        pytest.skip("this NumPy has no such state")
    assert results["module"] == results["model"] == results["objects"]
    before, after = results["model"]
    assert before != after, results["model"]


# ---- threads ------------------------------------------------------------------------------------

THREADED = PROLOGUE + """
import threading
scenario = sys.argv[2]
fromnumeric = sys.modules.get("numpy._core.fromnumeric") or sys.modules["numpy.core.fromnumeric"]
multiarray = sys.modules.get("numpy._core.multiarray") or sys.modules["numpy.core.multiarray"]
x = np.array([0.5, -0.25, 0.1, -0.2, 3.0])
anchors = [ns.Position(3.0, 4.0, 0), ns.Position(0.0, 2.0, 0)]


def refuse(a, axis=None, dtype=None, out=None, keepdims=None, initial=None, where=None):
    return 1 / 0


saved_code = fromnumeric._sum_dispatcher.__code__
saved_ndarray = multiarray.ndarray


def change(changed):
    if scenario == "the dispatcher's code replaced":
        fromnumeric._sum_dispatcher.__code__ = refuse.__code__ if changed else saved_code
    elif changed:
        del multiarray.ndarray
    else:
        multiarray.ndarray = saved_ndarray


THREADS = 4
barrier = threading.Barrier(THREADS + 1)
seen = [[] for _ in range(THREADS)]
mixed = [set() for _ in range(THREADS)]
calls = [0] * THREADS
stop = threading.Event()


def worker(index):
    # Each thread has its own engine, and has checked what numpy.sum reads before the change.
    engine = ns.DebugPostionEngine(2)

    def cost():
        try:
            return engine._mse(x, anchors, [5.0, 1.0])
        except Exception as exc:
            return exc

    for _ in range(3):  # as read, changed by another thread, changed back
        seen[index].append(json.dumps(described(cost())))
        barrier.wait()
        barrier.wait()
    while not stop.is_set():  # and while another thread keeps changing it
        mixed[index].add(json.dumps(described(cost())))
        calls[index] += 1


threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
for thread in threads:
    thread.start()
try:
    for changed in (True, False, True):
        barrier.wait()
        change(changed)
        barrier.wait()
    i = 0
    while min(calls) < 50 and i < 100000:
        change(i % 2 == 1)
        i += 1
finally:
    stop.set()
    for thread in threads:
        thread.join()
    change(False)
print(json.dumps({"seen": seen, "mixed": [sorted(values) for values in mixed]}))
"""


@pytest.mark.parametrize("scenario", ["the dispatcher's code replaced", "multiarray.ndarray removed"])
def test_a_change_by_another_thread_is_seen_by_every_thread(python_code_numpy, scenario):
    # Each thread remembers for itself what it found numpy.sum's code reads: a change that
    # another thread makes, and its undoing, show in its next call; while the changes go on, each
    # call gives what one of the two states gives.
    results = three_ways(THREADED, python_code_numpy, scenario)
    assert results["module"]["seen"] == results["model"]["seen"] == results["objects"]["seen"]
    for way in WAYS:
        for before, changed, restored in results[way]["seen"]:
            assert before == restored != changed
        assert set().union(*results[way]["mixed"]) <= {before, changed}, way
