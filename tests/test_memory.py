"""Allocations failing inside the module: a MemoryError comes out, nothing crashes, and the
module works normally afterwards. Each case runs in an interpreter of its own, forking one child
per failing allocation where the operation can succeed only once in a process."""

import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import run_python

if sys.version_info < (3, 8):
    # There a failed allocation leaves the import system (an OSError on the next import) and
    # NumPy 1.21 (a bogus casting error in later fits) broken, whatever module is being used.
    pytest.skip("CPython 3.7 and its NumPy do not recover from failed allocations",
                allow_module_level=True)

if not hasattr(os, "fork"):
    pytest.skip("each case forks its children, and this system has no fork", allow_module_level=True)
_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter cannot make allocations fail", allow_module_level=True)

TESTS = os.path.dirname(os.path.abspath(__file__))

FORKING = f"""
import sys
sys.path.insert(0, {TESTS!r})
""" + """
import _testcapi, collections, json, os

from helpers import module_frames

def under_pressure(i, operation):
    _testcapi.set_nomemory(i, i + 1)
    try:
        operation()
    except MemoryError as exc:
        _testcapi.remove_mem_hooks()
        return ["MemoryError", [line for _, line in module_frames(exc)]]
    except RuntimeError as exc:
        _testcapi.remove_mem_hooks()
        return ["RuntimeError", str(exc)]
    except (SystemError, IndexError, TypeError, ValueError) as exc:
        # NumPy can lose the MemoryError of a failed allocation, in its own calls or in those
        # SciPy makes of it (a SystemError), and SciPy's Fortran wrappers replace it with their
        # own conversion error; such an exception raised from inside NumPy or SciPy is theirs.
        _testcapi.remove_mem_hooks()
        tb = exc.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        inside = any(name in tb.tb_frame.f_code.co_filename for name in ("numpy", "scipy"))
        return ["lost inside NumPy or SciPy" if inside else repr(exc)]
    finally:
        _testcapi.remove_mem_hooks()
    return ["ok"]

def in_children(indices, child, stop_after_successes=None):
    if "KIV_PRESSURE_INDEX" in os.environ:  # a rerun of one case, under a debugger
        print(json.dumps(child(int(os.environ["KIV_PRESSURE_INDEX"]))))
        return
    outcomes, crashes, successes = collections.Counter(), [], 0
    for i in indices:
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            try:
                message = json.dumps(child(i))
            except BaseException as exc:
                message = json.dumps(["afterwards", type(exc).__name__, str(exc)])
            os.write(write, message.encode())
            os._exit(0)
        os.close(write)
        message = os.read(read, 65536).decode()
        os.close(read)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            crashes.append(i)
            continue
        outcomes[message] += 1
        successes = successes + 1 if message == '["ok"]' else 0
        if stop_after_successes is not None and successes == stop_after_successes:
            break
    print(json.dumps({"outcomes": outcomes, "crashes": crashes}))
"""

# Allocation counts depend on dictionary layouts, so every run uses one hash seed; one BLAS
# thread keeps the forked children light.
SEED = {"PYTHONHASHSEED": "0", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}


def crashing_frame(script, index):
    """The first frame of the crash's native backtrace that is not the C library's."""
    gdb = shutil.which("gdb")
    if gdb is None:
        pytest.fail(f"case {index} crashed, and without gdb there is no telling where")
    env = dict(os.environ, KIV_PRESSURE_INDEX=str(index), **SEED)
    trace = subprocess.run(
        [gdb, "-q", "-batch", "-ex", "run", "-ex", "bt", "--args", sys.executable, "-c",
         textwrap.dedent(script)],
        capture_output=True, text=True, env=env, timeout=300,
    ).stdout
    frames = [line for line in trace.splitlines() if re.match(r"#\d+ ", line)]
    assert frames, f"case {index} did not crash again under gdb:\n{trace[-2000:]}"
    return next((f for f in frames if "libc.so" not in f and " __mem" not in f), frames[0])


def sweep(script):
    """Runs the cases; a crash is accepted only when it happened outside the module, in the
    interpreter or in NumPy (both have such faults: CPython 3.12.1 and 3.13.0 crash in
    PyFunction_NewWithQualName or type(), NumPy 1.24 in NpyIter, when an allocation fails)."""
    result = json.loads(run_python(FORKING + script, env=SEED).stdout.splitlines()[-1])
    for index in result["crashes"][:3]:
        frame = crashing_frame(FORKING + script, index)
        assert "kiv_debug_engine" not in frame, f"case {index} crashed in the module: {frame}"
    return result["outcomes"]


def test_import_under_memory_pressure():
    outcomes = sweep(
        """
import math, numpy, scipy.optimize

def child(i):
    def load():
        import kiv_debug_engine
    outcome = under_pressure(i, load)
    import kiv_debug_engine
    assert repr(kiv_debug_engine.Position(1, 2.5, None)) == "(1, 2.5, None)"
    assert kiv_debug_engine.DebugPostionEngine(1).get_sse() == 0
    return outcome

# Past the module's last allocation every import succeeds.
in_children(range(5000), child, stop_after_successes=60)
"""
    )
    kinds = {json.loads(k)[0] if k.startswith("[") else k for k in outcomes}
    assert kinds <= {"ok", "MemoryError", "RuntimeError"}, [k for k in outcomes if "afterwards" in k]
    failing_lines = {line for k in outcomes if k.startswith('["MemoryError"') for line in json.loads(k)[1]}
    # Execution failed at every kind of statement, and each time a later import succeeded.
    assert {1, 5, 14} <= failing_lines, outcomes
    assert all(json.loads(k)[1] == "can't allocate lock" for k in outcomes if k.startswith('["RuntimeError"'))


def test_attributes_and_traceback_entries_under_memory_pressure():
    outcomes = sweep(
        """
import kiv_debug_engine as k

def child(i):
    m = vars(k.DebugPostionEngine)["_mse"]
    def first_uses():
        m.__name__
        m.__dict__
        m.__annotations__
        try:
            k.Position(1, 2)
        except TypeError:
            pass
    outcome = under_pressure(i, first_uses)
    assert m.__name__ == "_mse" and m.__dict__ == {} and m.__annotations__ == {}
    try:
        k.Position(1, 2)
    except TypeError as exc:
        assert [line for _, line in module_frames(exc)] == [6]
        assert str(exc) == "__init__() takes exactly 4 positional arguments (3 given)"
    return outcome

in_children(range(120), child)
"""
    )
    # Either the allocation failed inside an attribute read or an entry (no entry then), or it
    # failed while the TypeError was being made, and the MemoryError got the binding's entry.
    assert set(outcomes) <= {'["ok"]', '["MemoryError", []]', '["MemoryError", [6]]'}, outcomes
    assert outcomes['["MemoryError", []]'] > 5


# These interpreters mishandle an allocation that fails while they make a function object (as
# PyFrame_New does for every traceback entry, and SciPy's code at every fit): they crash in
# PyFunction_NewWithQualName, or go on with a stale function that a later call trips over,
# which shows as a TypeError naming a function that was never called.
FUNCTION_CREATION_FAULTS = {(3, 12, 1), (3, 13, 0)}


# Free-threaded 3.13 mishandles an allocation that fails in a list display (BUILD_LIST), in any
# Python code: in SciPy's that calls the cost (`fun(x, *args)`, whose positional arguments are a
# list first), after a pure-Python fit alike, and in this script's own `[0.0] * 4`. References
# are lost or gained on the way out (the anchors' and ranges' lists among them), and a later fit
# reads freed memory or crashes in SciPy. The module runs no bytecode of its own, so such a case
# is the interpreter's, and there it ends after the failure.
BUILD_LIST_FAULT = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.skipif(sys.version_info[:3] in FUNCTION_CREATION_FAULTS,
                    reason="this CPython mishandles failed allocations in function creation")
def test_fits_under_memory_pressure():
    outcomes = sweep(
        f"""
import types
import kiv_debug_engine as k

from helpers import SOURCE_PATH

# The instruction the MemoryError came from (none for an entry of the module's, which ran none),
# noted by what under_pressure calls only after the failure, so that its own frame stays as it is.
failed_at = []
frames_of_the_module = module_frames

def module_frames(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    import dis
    failed_at[:] = [None if code.co_filename == SOURCE_PATH else dis.opname[code.co_code[tb.tb_lasti]]]
    return frames_of_the_module(exc)

engine = k.DebugPostionEngine(4)
engine.set_anchor_positions([k.Position(0.0, 0.0, 0), k.Position(10.0, 0.0, 0),
                             k.Position(0.0, 10.0, 0), k.Position(10.0, 10.0, 0)])
ranges = [5.0, 8.06225774829855, 6.708203932499369, 9.219544457292887]

def fit():
    p = engine.compute_tag_position(ranges, types.SimpleNamespace(x=5.0, y=5.0, corrections=[0.0] * 4))
    return float(p.x), float(p.y), p.corrections.tolist(), float(engine.get_sse())

expected = fit()

def child(i):
    outcome = under_pressure(i, fit)
    if {BUILD_LIST_FAULT} and failed_at == ["BUILD_LIST"]:
        return ["MemoryError in BUILD_LIST"]
    assert fit() == expected
    return outcome[:1]

in_children(list(range(500)) + list(range(500, 30000, 151)), child)
"""
    )
    kinds = {json.loads(k)[0] for k in outcomes}
    faults = {"MemoryError in BUILD_LIST"} if BUILD_LIST_FAULT else set()
    assert kinds <= {"ok", "MemoryError", "lost inside NumPy or SciPy"} | faults, outcomes
    assert outcomes['["MemoryError"]'] > 100 and outcomes['["ok"]'] > 10


# A frame object that outlives its frame (an exception's traceback holds it) is linked to its
# caller's frame object when the frame returns, and CPython makes that one then if it has not
# been made yet. When that allocation fails, 3.11 to 3.13 drop both the exception in flight and
# the MemoryError, and the caller's next instruction raises "SystemError: error return without
# exception set" — after a pure-Python failure just as after one of the module's. With the
# callers' frame objects made beforehand, no exception can be lost on the way out.
@pytest.mark.parametrize("frames", ["made beforehand", "made lazily"])
def test_failing_cost_under_memory_pressure_keeps_its_exception(frames):
    outcomes = {}
    for implementation in ("kiv_debug_engine", "model"):
        outcomes[implementation] = sweep(
            f"""
import _testcapi, sys
import numpy as np
import model
import {implementation} as k
from helpers import module_entries

MADE_BEFOREHAND = {frames == "made beforehand"}
engine = k.DebugPostionEngine(2)
x = np.array([0.5, 0.0, 0.0, 0.0])

class NoX:
    y = 0.0

anchors = [k.Position(0.0, 0.0, 0), NoX()]

def caller(i):
    if MADE_BEFOREHAND:
        frame = sys._getframe()
        while frame is not None:
            frame = frame.f_back
    _testcapi.set_nomemory(i, i + 1)
    return engine._mse(x, anchors, [1.0, 2.0])

def outer(i):
    return caller(i)

def child(i):
    try:
        outer(i)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        if isinstance(exc, AttributeError):
            entries = module_entries(exc) if k is not model else model.expected_entries(exc)
            return [type(exc).__name__, str(exc), [line for _, line in entries]]
        return [type(exc).__name__, str(exc)]
    finally:
        _testcapi.remove_mem_hooks()
    return ["ok"]

in_children(range(150), child)
"""
        )
    kinds = {name: {json.loads(k)[0] for k in o} for name, o in outcomes.items()}
    assert set(outcomes["kiv_debug_engine"]) == set(outcomes["model"]), outcomes
    assert '["AttributeError", "\'NoX\' object has no attribute \'x\'", [31]]' in (
        outcomes["kiv_debug_engine"]
    ), outcomes
    lost = (3, 11) <= sys.version_info[:2] <= (3, 13) and frames == "made lazily"
    assert ("SystemError" in kinds["kiv_debug_engine"]) == lost, outcomes
