"""Fits from many threads at once: no crash, and every result is the single-threaded one."""

import itertools
import math
import os
import random
import sys
import threading
import types

import numpy
import pytest

import kiv_debug_engine as kde
from helpers import module_entries

# KIV_THREAD_STRESS scales the number of calls of every test here, for longer runs (under
# ThreadSanitizer, where each call takes tens of times as long, the default is a minute or two).
# KIV_THREAD_FITS is the fits per thread of the two tests of plain fits; tools/free-threaded
# --tsan gives fewer, since those fits are what makes a sanitized run long.
STRESS = float(os.environ.get("KIV_THREAD_STRESS", "1"))
THREADS = 8
FITS_PER_THREAD = max(1, int(int(os.environ.get("KIV_THREAD_FITS", "150")) * STRESS))


def layout(seed):
    rng = random.Random(seed)
    anchors = [kde.Position(rng.uniform(-20, 20), rng.uniform(-20, 20), 0) for _ in range(4)]
    tag = (rng.uniform(-10, 10), rng.uniform(-10, 10))
    ranges = [math.hypot(tag[0] - a.x, tag[1] - a.y) + rng.gauss(0, 0.05) for a in anchors]
    return anchors, ranges


def fit(engine, ranges):
    start = types.SimpleNamespace(x=0.0, y=0.0, corrections=[0.0] * len(ranges))
    position = engine.compute_tag_position(ranges, start)
    return (float(position.x), float(position.y), tuple(position.corrections.tolist()))


LAYOUTS = [layout(seed) for seed in range(THREADS)]


def expected_results():
    results = []
    for anchors, ranges in LAYOUTS:
        engine = kde.DebugPostionEngine(4)
        engine.set_anchor_positions(anchors)
        results.append(fit(engine, ranges))
    return results


def run_threads(target):
    errors = []

    def guarded(index):
        try:
            target(index)
        except BaseException as exc:  # reported below, with the thread's index
            errors.append((index, exc))

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(THREADS)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads often, inside the module's calls too
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []


def test_each_thread_on_its_own_engine():
    expected = expected_results()
    mismatches = []

    def work(index):
        anchors, ranges = LAYOUTS[index]
        engine = kde.DebugPostionEngine(4)
        engine.set_anchor_positions(anchors)
        for _ in range(FITS_PER_THREAD):
            if fit(engine, ranges) != expected[index]:
                mismatches.append(index)

    run_threads(work)
    assert mismatches == []


def test_all_threads_on_one_engine_with_anchors_replaced_meanwhile():
    """Every thread's anchors have the same coordinates, so a racing replacement of the anchor
    list changes no result, while the list objects themselves keep changing under the fits."""
    anchors, ranges = LAYOUTS[0]
    (expected,) = expected_results()[:1]
    shared = kde.DebugPostionEngine(4)
    shared.set_anchor_positions(anchors)
    mismatches = []
    sse_values = set()

    def work(index):
        for round_ in range(FITS_PER_THREAD):
            if index % 2 == 0 and round_ % 3 == 0:
                shared.set_anchor_positions([kde.Position(a.x, a.y, 0) for a in anchors])
            got = fit(shared, ranges)
            sse_values.add(float(shared.get_sse()))
            if got != expected:
                mismatches.append((index, got))

    run_threads(work)
    assert mismatches == []
    assert len(sse_values) == 1


# ---- Races with what the methods read --------------------------------------------------------------
#
# Worker threads call one operation again and again while another thread keeps changing what it
# reads (an engine's anchors, the module's globals, math's and NumPy's attributes, the anchors list,
# the start position). Every outcome must be one that some interleaving of a Python implementation
# gives: the outcomes allowed are computed beforehand on this thread, with the module, in each state
# the changer passes through (or in each mix of them where the operation reads one thing several
# times). Once the changer has stopped in a final state, each worker's next call must give that
# state's outcome, so that nothing remembered on any thread outlives the change.

WORKERS = 6
MSE_CALLS = max(1, int(150 * STRESS))
FIT_CALLS = max(1, int(6 * STRESS))

real_math_sqrt, real_numpy_sum, real_numpy_abs = math.sqrt, numpy.sum, numpy.abs


def outcome(operation):
    """What an operation gives, as a value that compares exactly: its result, or its exception
    with the traceback entries that the module added."""
    try:
        return ("result", operation())
    except Exception as exc:  # the exception is the outcome
        return ("raised", type(exc).__name__, str(exc), tuple(module_entries(exc)))


def fit_outcome(engine, ranges, start):
    position = engine.compute_tag_position(ranges, start)
    corrections = position.corrections
    return (type(position).__name__, float(position.x), float(position.y), tuple(corrections.tolist()))


class Race:
    """One operation and the steps that the changing thread takes, in a cycle.

    Each of `states` sets one state (from the one before it); the changer stops after step
    `final`; `mixes` are states that are no step of the cycle but that one call can see as well,
    since it reads the changed things more than once; `restore` puts back what the race changed;
    `one_outcome` says that no state changes the outcome."""

    def __init__(self, operation, states, final=1, mixes=(), restore=None, one_outcome=False):
        self.operation, self.states, self.final = operation, states, final
        self.mixes, self.restore = mixes, restore or states[0]
        self.one_outcome = one_outcome

    def allowed(self):
        allowed = set()
        for state in list(self.states) + list(self.mixes):
            state()
            allowed.add(outcome(self.operation))
        return allowed


def race(case):
    """Runs the race; returns the outcomes seen and the ones allowed."""
    try:
        allowed = case.allowed()
        for state in case.states[:case.final + 1]:
            state()
        final_outcome = outcome(case.operation)
        case.states[0]()
        return run_race(case, allowed, final_outcome)
    finally:
        case.restore()


def run_race(case, allowed, final_outcome):
    calls = case.calls
    start = threading.Barrier(WORKERS + 1)
    stopped = threading.Event()
    racing_done = threading.Barrier(WORKERS, action=stopped.set)
    final_set = threading.Barrier(WORKERS + 1)
    seen = [[] for _ in range(WORKERS)]
    finals = [None] * WORKERS
    errors = []

    def work(index):
        try:
            start.wait()
            seen[index] = [outcome(case.operation) for _ in range(calls)]
            racing_done.wait()
            final_set.wait()
            finals[index] = outcome(case.operation)
        except BaseException as exc:  # reported below
            errors.append(exc)
            start.abort(), racing_done.abort(), final_set.abort()

    def change():
        try:
            start.wait()
            while not stopped.is_set():
                for state in case.states:
                    state()
            for state in case.states[:case.final + 1]:
                state()
            final_set.wait()
        except BaseException as exc:  # reported below
            errors.append(exc)
            start.abort(), racing_done.abort(), final_set.abort()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(WORKERS)]
    threads.append(threading.Thread(target=change))
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    assert finals == [final_outcome] * WORKERS
    return {o for outcomes in seen for o in outcomes}, allowed


ANCHORS, RANGES = LAYOUTS[0]
OTHER_ANCHORS, _ = LAYOUTS[1]
MSE_X = numpy.array([0.5, 0.0, -0.5])
MSE_ANCHOR = [kde.Position(0.0, 0.0, 0)]


def mse_of(engine, locations=None, distances=(0.0,), x=None):
    locations = MSE_ANCHOR if locations is None else locations
    x = MSE_X if x is None else x
    return lambda: float(engine._mse(x, locations, list(distances)))


MISSING = object()


def rebinding(owner, name, *values):
    """One state per value: `owner.name` bound to it, or deleted for the value MISSING."""
    def bind(value):
        def state():
            if value is MISSING:
                owner.__dict__.pop(name, None)
            else:
                setattr(owner, name, value)
        return state
    return [bind(value) for value in values]


def standing_in_minimize(*args, **kwargs):
    return types.SimpleNamespace(fun=7.0, success=True, message="",
                                 x=numpy.array([1.0, 2.0, 0.0, 0.25, 0.5, 0.75]))


def case_shared_engine_anchors():
    engine = kde.DebugPostionEngine(4)
    states = [lambda: engine.set_anchor_positions(ANCHORS), lambda: engine.set_anchor_positions(OTHER_ANCHORS)]
    start = types.SimpleNamespace(x=0.0, y=0.0, corrections=[0.0] * 4)
    case = Race(lambda: fit_outcome(engine, RANGES, start), states)
    # Each fit uses the anchors it read once; sse is the last write of any thread's fit.
    fits = Race.allowed(case)
    sses = set()
    for state in states:
        state()
        engine.compute_tag_position(RANGES, start)
        sses.add(float(engine.get_sse()))
    case.operation = lambda: (outcome(lambda: fit_outcome(engine, RANGES, start)), float(engine.get_sse()))
    case.allowed = lambda: {("result", (fit, sse)) for fit in fits for sse in sses}
    case.calls = FIT_CALLS
    return case


def case_mse_shared_engine_anchor_moved():
    anchor = kde.Position(0.0, 0.0, 0)
    engine = kde.DebugPostionEngine(1)
    states = rebinding(anchor, "x", 0.0, 1.5, 3.0)
    case = Race(mse_of(engine, [anchor], (1.0,)), states)
    case.calls = MSE_CALLS
    return case


def case_module_global(name, *values, mixes=(), fit=False):
    def make():
        states = rebinding(kde, name, *values)
        engine = kde.DebugPostionEngine(4)
        engine.set_anchor_positions(ANCHORS)
        start = kde.Position(0.0, 0.0, 0)
        start.corrections = [0.0] * 4
        if fit:
            operation = lambda: fit_outcome(engine, RANGES, start)
        else:
            operation = mse_of(kde.DebugPostionEngine(1))
        case = Race(operation, states, mixes=mixes)
        case.calls = FIT_CALLS if fit else MSE_CALLS
        return case
    return make


def case_module_attribute(owner, name, *values):
    def make():
        case = Race(mse_of(kde.DebugPostionEngine(1)), rebinding(owner, name, *values))
        case.calls = MSE_CALLS
        return case
    return make


def case_wrapreduction():
    if not hasattr(numpy.sum, "__wrapped__"):
        pytest.skip("this NumPy's sum is no Python code")
    fromnumeric = sys.modules[numpy.sum.__wrapped__.__module__]
    case = case_module_attribute(fromnumeric, "_wrapreduction", fromnumeric._wrapreduction,
                                 lambda *args, **kwargs: 100.0)()
    if len(case.allowed()) < 2:
        case.restore()
        pytest.skip("this NumPy's sum does not call fromnumeric._wrapreduction")
    return case


FAKE_NP = types.SimpleNamespace(sum=lambda v: float(real_numpy_sum(v)) + 100.0, abs=lambda v: v * 4)


def np_mixes():
    # `np` is looked up twice in one cost: for numpy.sum, then for numpy.abs.
    return [rebinding(kde, "np", types.SimpleNamespace(sum=numpy.sum, abs=FAKE_NP.abs))[0],
            rebinding(kde, "np", types.SimpleNamespace(sum=FAKE_NP.sum, abs=numpy.abs))[0]]


class Distances:
    """Distances that the cost reads one by one and whose length it reads at the end."""

    def __init__(self, values, length):
        self.values, self.length = values, length

    def __iter__(self):
        return iter(self.values)

    def __len__(self):
        return self.length


def case_cost_list(which):
    """The anchors list or the distances list changes under the cost: items replaced by new
    objects (so that the ones replaced are freed at once), the list cut short and filled again.
    The cost reads the lists item by item and the distances' length at the end: each item, or
    the end of the list, and the length may each come from any state that the cycle passes
    through. The allowed outcomes are the costs of what such reads can give."""
    def make():
        if which == "anchors":
            items = [(a.x, a.y) for a in ANCHORS] + [(99.0, 99.0)]
            changed = (ANCHORS[1].x + 1.0, ANCHORS[1].y)
            fresh = lambda item: kde.Position(item[0], item[1], 0)  # noqa: E731
        else:
            # The replaced distances stay alive, each value's copies taken in turn: on 3.13t the
            # interpreter's own iteration of a list whose replaced floats are freed (and their
            # memory taken for new floats at once) can give values that no state held, the
            # model's cost too. The anchors, freed at once, test that the cost holds what it reads.
            items, changed = list(RANGES), RANGES[1] + 1.0
            copies = {item: itertools.cycle([float(repr(item)) for _ in range(64)]) for item in items + [changed]}
            fresh = lambda item: next(copies[item])  # noqa: E731
        changing = [fresh(item) for item in items]
        x = numpy.array([0.5, -0.5, 0.25, -0.25, 0.125, 0.0])
        engine = kde.DebugPostionEngine(4)
        anchors = changing if which == "anchors" else list(ANCHORS)
        distances = changing if which == "distances" else list(RANGES)

        shown = list(items)  # what `changing` holds, as items

        def put(item):
            def state():
                changing[1], shown[1] = fresh(item), item
            return state

        def cut_to(length):
            def state():
                del changing[length:], shown[length:]
            return state

        def refill():
            changing[:], shown[:] = [fresh(item) for item in items], items

        # Distances are never all taken away: the cost would divide by zero, with NumPy's warning.
        states = [refill, put(changed), cut_to(4), put(items[1]), cut_to(2), refill,
                  cut_to(0 if which == "anchors" else 1)]
        snapshots = []
        for state in states:
            state()
            snapshots.append(list(shown))
        case = Race(lambda: float(engine._mse(x, anchors, distances)), states, restore=refill)

        def allowed():
            pairs = min(len(ANCHORS), len(RANGES))
            read, growing = [], [[]]
            for index in range(pairs + 1):
                if index == pairs or any(len(snapshot) <= index for snapshot in snapshots):
                    read += growing
                growing = [prefix + [snapshot[index]] for prefix in growing for snapshot in snapshots
                           if index < min(len(snapshot), pairs)]
            costs = set()
            for prefix in read:
                if which == "anchors":
                    arguments = [([fresh(item) for item in prefix], list(RANGES))]
                else:
                    arguments = [(list(ANCHORS), Distances(prefix, len(snapshot))) for snapshot in snapshots]
                for locations, values in arguments:
                    costs.add(outcome(lambda: float(engine._mse(x, locations, values))))
            return costs
        case.allowed = allowed
        case.calls = MSE_CALLS
        return case
    return make


def case_anchors_replaced_by_equal_ones():
    """The anchors list changes under the fits in ways that cannot change their result: an
    anchor replaced by another object at the same place, and the anchor past the last distance
    taken away and put back."""
    anchors = list(ANCHORS) + [kde.Position(99.0, 99.0, 0)]

    def put(value):
        def state():
            anchors[1] = value()
        return state

    def refill():
        anchors[:] = list(ANCHORS) + [kde.Position(99.0, 99.0, 0)]

    states = [refill, put(lambda: types.SimpleNamespace(x=ANCHORS[1].x, y=ANCHORS[1].y)),
              lambda: anchors.pop(), put(lambda: ANCHORS[1])]
    engine = kde.DebugPostionEngine(4)
    engine.set_anchor_positions(anchors)
    start = types.SimpleNamespace(x=0.0, y=0.0, corrections=[0.0] * 4)
    case = Race(lambda: fit_outcome(engine, RANGES, start), states, restore=refill, one_outcome=True)
    case.calls = FIT_CALLS
    return case


def case_start_position(what, start_type):
    def make():
        start = start_type(0.0, 0.0, 0) if start_type is kde.Position else types.SimpleNamespace(x=0.0, y=0.0)
        start.corrections = [0.0] * 4
        engine = kde.DebugPostionEngine(4)
        engine.set_anchor_positions(ANCHORS)
        mixes = []
        if what == "x and y":
            states = [lambda: (setattr(start, "x", 0.0), setattr(start, "y", 0.0)),
                      lambda: setattr(start, "x", 3.0), lambda: setattr(start, "y", -2.0),
                      lambda: setattr(start, "x", 0.0)]
            mixes = [lambda: (setattr(start, "x", 3.0), setattr(start, "y", 0.0))]
        elif what == "corrections replaced":
            states = rebinding(start, "corrections", [0.0] * 4, [0.0] * 3, [0.5] * 4, "not a list")
        else:  # the corrections list changed in place
            corrections = start.corrections

            def change(action):
                def state():
                    action(corrections)
                return state
            states = [change(lambda c: c.__setitem__(slice(None), [0.0] * 4)),
                      change(lambda c: c.__setitem__(0, 0.5)), change(lambda c: c.pop()),
                      change(lambda c: c.__setitem__(0, 0.0))]
        case = Race(lambda: fit_outcome(engine, RANGES, start), states,
                    restore=lambda: None, mixes=mixes)
        case.calls = FIT_CALLS
        return case
    return make


RACES = {
    "one engine's anchors replaced (fits)": case_shared_engine_anchors,
    "an anchor's x changed (cost)": case_mse_shared_engine_anchor_moved,
    "global math rebound": case_module_global("math", math, types.SimpleNamespace(sqrt=lambda v: 100.0)),
    "global math deleted": case_module_global("math", math, MISSING),
    "global np rebound": case_module_global("np", numpy, FAKE_NP, mixes=np_mixes()),
    "global minimize rebound (fits)": case_module_global("minimize", kde.minimize, standing_in_minimize,
                                                         fit=True),
    "global Position rebound (fits)": case_module_global(
        "Position", kde.Position, lambda x, y, z: types.SimpleNamespace(x=x, y=y, z=z), fit=True),
    "math.sqrt rebound": case_module_attribute(math, "sqrt", real_math_sqrt, lambda v: 100.0),
    "numpy.sum rebound": case_module_attribute(numpy, "sum", real_numpy_sum, lambda v: 100.0),
    "numpy.abs rebound": case_module_attribute(numpy, "abs", real_numpy_abs, lambda v: v * 4),
    "what numpy.sum calls rebound": case_wrapreduction,
    "anchors list items replaced and removed (cost)": case_cost_list("anchors"),
    "distances list items replaced and removed (cost)": case_cost_list("distances"),
    "anchors list items replaced by equal ones (fits)": case_anchors_replaced_by_equal_ones,
    "start x and y (fits, Position)": case_start_position("x and y", kde.Position),
    "start x and y (fits, other object)": case_start_position("x and y", types.SimpleNamespace),
    "start corrections replaced (fits)": case_start_position("corrections replaced", kde.Position),
    "start corrections changed in place (fits)": case_start_position("corrections in place", kde.Position),
}


@pytest.mark.parametrize("name", list(RACES))
def test_outcomes_under_a_racing_change_are_those_of_some_interleaving(name):
    case = RACES[name]()
    seen, allowed = race(case)
    # The states are told apart, but for changes that a Python implementation does not see.
    assert len(allowed) == 1 if case.one_outcome else len(allowed) > 1
    assert seen <= allowed, seen - allowed
