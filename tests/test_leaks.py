"""Every public operation, on its success path and on each failure path, leaks nothing."""

import contextlib
import gc
import io
import itertools
import sys
import types

import numpy as np
import pytest

import kiv_debug_engine as kde
from helpers import call_directly

Engine, Position = kde.DebugPostionEngine, kde.Position


class Refuses:
    def __init__(self, name):
        object.__setattr__(self, "refused", name)

    def __setattr__(self, name, value):
        if name == self.refused:
            raise ValueError(name)
        object.__setattr__(self, name, value)


class BadFormat:
    def __format__(self, spec):
        raise ValueError("format")


class NoTruth:
    def __bool__(self):
        raise ValueError("truth")


class NoCost(Engine):
    @property
    def _mse(self):
        raise LookupError("no cost")


ANCHORS = [Position(0.0, 0.0, 0), Position(10.0, 0.0, 0), Position(0.0, 10.0, 0), Position(10.0, 10.0, 0)]
RANGES = [5.0, 8.06225774829855, 6.708203932499369, 9.219544457292887]
X = np.array([1.0, 2.0, 0.1, -0.1, 0.0, 0.2])


def start(corrections=(0.0, 0.0, 0.0, 0.0), **changes):
    attributes = dict(x=5.0, y=5.0, corrections=list(corrections))
    attributes.update(changes)
    return types.SimpleNamespace(**{k: v for k, v in attributes.items() if v is not None})


def anchored_engine():
    e = Engine(4)
    e.set_anchor_positions(ANCHORS)
    return e


def stand_in_result(**changes):
    attributes = dict(fun=np.float64(0.5), success=True, message="stopped", x=np.array([1.0, 2.0, 0.1]))
    attributes.update(changes)
    return types.SimpleNamespace(**{k: v for k, v in attributes.items() if v is not None})


ENGINE = anchored_engine()
M_MSE = vars(Engine)["_mse"]
M_GET_SSE = vars(Engine)["get_sse"]

# (name, arguments kept alive across the run, operation, exception it may raise)
OPERATIONS = [
    ("Position ok", (1.0, 2.0, 3.0), lambda a, b, c: repr(Position(a, b, c)), None),
    ("Position by keyword", (1.0,), lambda a: Position(x=a, y=a, z=a), None),
    ("Position count", (1.0,), lambda a: Position(a), TypeError),
    ("Position multiple", (1.0,), lambda a: Position(a, a, a, x=a), TypeError),
    ("Position unexpected", (1.0,), lambda a: Position(a, a, a, w=a), TypeError),
    ("Position non-str key", (1.0,), lambda a: call_directly(vars(Position)["__init__"], (Position.__new__(Position), a, a, a), {1: a}), TypeError),
    ("Position set x", (Refuses("x"),), lambda t: Position.__init__(t, 1, 2, 3), ValueError),
    ("Position set y", (Refuses("y"),), lambda t: Position.__init__(t, 1, 2, 3), ValueError),
    ("Position set z", (Refuses("z"),), lambda t: Position.__init__(t, 1, 2, 3), ValueError),
    ("repr missing", (object(),), lambda o: Position.__repr__(o), AttributeError),
    ("repr format", (Position(BadFormat(), 0, 0),), repr, ValueError),
    ("repr keywords", (Position(1, 2, 3),), lambda p: Position.__repr__(self=p), TypeError),
    ("repr count", (Position(1, 2, 3),), lambda p: Position.__repr__(p, p), TypeError),
    ("engine ok", (4,), lambda n: Engine(n).get_sse(), None),
    ("engine set sse", (Refuses("sse"),), lambda t: Engine.__init__(t, 1), ValueError),
    ("engine set nb_anchors", (Refuses("nb_anchors"),), lambda t: Engine.__init__(t, 1), ValueError),
    ("engine count", (), lambda: Engine(), TypeError),
    ("set anchors", (ANCHORS,), lambda a: ENGINE.set_anchor_positions(a), None),
    ("set anchors fails", (Refuses("anchor_positions"), ANCHORS), lambda t, a: Engine.set_anchor_positions(t, a), ValueError),
    ("get_sse fails", (Engine(1),), lambda e: (delattr(e, "sse") if hasattr(e, "sse") else None, e.get_sse()), AttributeError),
    ("get_sse count", (ENGINE,), lambda e: M_GET_SSE(e, e), TypeError),
    ("mse ok", (X, ANCHORS, RANGES), lambda x, a, d: ENGINE._mse(x, a, d), None),
    ("mse list", ([1.0, 2.0, 0.0, 0.0, 0.0, 0.0], ANCHORS, RANGES), lambda x, a, d: ENGINE._mse(x, a, d), None),
    ("mse line 30", (X, 5, RANGES), lambda x, a, d: ENGINE._mse(x, a, d), TypeError),
    ("mse line 31", (X, [object()], RANGES), lambda x, a, d: ENGINE._mse(x, a, d), AttributeError),
    ("mse line 32", (X[:3], ANCHORS, RANGES), lambda x, a, d: ENGINE._mse(x, a, d), IndexError),
    ("mse line 34", ([0.0, 0.0, "c"], [], RANGES), lambda x, a, d: ENGINE._mse(x, a, d), TypeError),
    ("mse line 36", (X, ANCHORS, iter(RANGES)), lambda x, a, d: ENGINE._mse(x, a, d), TypeError),
    ("mse keywords", (X, ANCHORS, RANGES), lambda x, a, d: ENGINE._mse(x, a, distances=d, locations=a), TypeError),
    ("mse non-str key", (X, ANCHORS, RANGES), lambda x, a, d: call_directly(M_MSE, (ENGINE, x, a, d), {2: 1}), TypeError),
    ("compute line 23", (RANGES, start(corrections=())), lambda d, s: ENGINE.compute_tag_position(d, types.SimpleNamespace(x=1, y=2)), AttributeError),
    ("compute addition", (RANGES,), lambda d: ENGINE.compute_tag_position(d, start(corrections=None) and types.SimpleNamespace(x=1, y=2, corrections=(1,))), TypeError),
    ("compute unanchored", (RANGES,), lambda d: Engine(1).compute_tag_position(d, start()), AttributeError),
    ("optimize line 40", (RANGES,), lambda d: NoCost(1)._optimize(d, [0.0, 0.0]), LookupError),
]

STAND_IN_OPERATIONS = [
    ("optimize ok", stand_in_result(), None),
    ("optimize not succeeded", stand_in_result(success=False), None),
    ("optimize line 49", stand_in_result(fun=None), AttributeError),
    ("optimize line 51", stand_in_result(success=NoTruth()), ValueError),
    ("optimize line 52", stand_in_result(success=False, message=None), AttributeError),
    ("optimize line 54", stand_in_result(x=[1.0]), IndexError),
    ("optimize line 55", stand_in_result(x=types.SimpleNamespace(__getitem__=None)), TypeError),
]


def run(operation, arguments, error):
    try:
        operation(*arguments)
    except Exception as exc:
        if error is None or not isinstance(exc, error):
            raise


def kept(operation, arguments, error, repeats):
    """The blocks, and the references to each argument, that `repeats` runs keep. The counts are
    taken here, next to the runs: the caller's bookkeeping may hold small ints, which an
    argument can be too."""
    gc.collect()
    blocks = sys.getallocatedblocks()
    references = [sys.getrefcount(a) for a in arguments]
    for _ in itertools.repeat(None, repeats):
        run(operation, arguments, error)
    gc.collect()
    after = [sys.getrefcount(a) for a in arguments]  # before any difference, which may be small
    return sys.getallocatedblocks() - blocks, [a - r for a, r in zip(after, references)]


def assert_no_leak(operation, arguments, error, repeats=1000, tolerance=0):
    """A leak of even one block, or of one reference to an argument, per call would keep
    `repeats` of them; the measurement itself keeps what an empty run keeps. What a first run
    keeps once (a cache filled, a shared small int stored somewhere) is not kept again."""
    with contextlib.redirect_stdout(io.StringIO()):
        kept(operation, arguments, error, 100)  # warm the caches up
        blocks, references = [], []
        for _ in range(3):
            (full, full_references), (empty, empty_references) = (
                kept(operation, arguments, error, repeats), kept(operation, arguments, error, 0))
            blocks.append(full - empty)
            references.append([f - e for f, e in zip(full_references, empty_references)])
            if blocks[-1] <= tolerance and not any(references[-1]):
                break
    assert min(blocks) <= tolerance, f"{blocks} blocks kept over {repeats} calls"
    assert [0] * len(arguments) in references, f"{references} references to the arguments kept"


@pytest.mark.parametrize("name, arguments, operation, error", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_no_leak(name, arguments, operation, error):
    assert_no_leak(operation, arguments, error)


@pytest.mark.parametrize("name, result, error", STAND_IN_OPERATIONS, ids=[o[0] for o in STAND_IN_OPERATIONS])
def test_no_leak_in_the_driver(monkeypatch, name, result, error):
    monkeypatch.setattr(kde, "minimize", lambda *args, **kwargs: result)
    assert_no_leak(lambda d, s: ENGINE.compute_tag_position(d, s), (RANGES, start()), error)


@pytest.mark.parametrize("failing_minimizer", [False, True])
def test_no_leak_in_real_fits(monkeypatch, failing_minimizer):
    if failing_minimizer:
        def minimize(*args, **kwargs):
            raise RuntimeError("minimiser failed")

        monkeypatch.setattr(kde, "minimize", minimize)
        error = RuntimeError
    else:
        error = None
    # SciPy's own caches settle slowly, and under load they keep a few dozen blocks over a run
    # of fits, as the pure-Python model does; a leak of one block per fit would keep 200, one
    # in the cost alone thousands.
    assert_no_leak(lambda d, s: ENGINE.compute_tag_position(d, s), (RANGES, start()), error,
                   repeats=200, tolerance=100)


def test_no_leak_in_method_object_attributes():
    m = vars(Engine)["compute_tag_position"]

    def touch():
        m.__doc__ = "doc"
        del m.__doc__
        m.__annotations__ = {}
        m.__annotations__ = None
        m.__annotations__
        m.__defaults__ = (1,)
        m.__defaults__ = None
        m.__kwdefaults__ = {}
        m.__kwdefaults__ = None
        m.extra = [1]
        del m.extra
        old = m.__name__
        m.__name__ = "other"
        m.__name__ = old
        for attribute, value in (("__name__", 1), ("__qualname__", 2), ("__dict__", 3), ("__defaults__", 4)):
            try:
                setattr(m, attribute, value)
            except TypeError:
                pass
        m.__get__(ENGINE, Engine)()
        m.__reduce__()
        repr(m)

    assert_no_leak(lambda: touch(), (), TypeError)


# On a debug build of CPython the interpreter also counts every reference. NumPy's wheels are
# release builds whose references go uncounted, so only the operations that do not reach NumPy
# can be held to an exact total.
WITHOUT_NUMPY = [o for o in OPERATIONS if o[0].split()[0] in ("Position", "repr", "engine", "set", "get_sse")]


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of CPython")
@pytest.mark.parametrize("name, arguments, operation, error", WITHOUT_NUMPY, ids=[o[0] for o in WITHOUT_NUMPY])
def test_total_reference_count_is_flat(name, arguments, operation, error):
    def total_after(repeats):
        _ = None  # bound whether or not the loop runs, so that both runs hold the same
        for _ in itertools.repeat(None, repeats):
            run(operation, arguments, error)
        gc.collect()
        return sys.gettotalrefcount()

    def kept(repeats):
        start = total_after(0)
        return total_after(repeats) - start

    total_after(100)
    # What an empty run keeps is the measurement's own; a leak would show a thousand more.
    excess = [kept(1000) - kept(0) for _ in range(3)]
    assert min(abs(e) for e in excess) == 0, excess
