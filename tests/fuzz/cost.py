"""Fuzz target: the cost and the fit on hostile anchors, distances and fit vectors.

An input builds anchors, distances and a fit vector (plain floats with NaNs, infinities and
subnormals, NumPy arrays of any dtype, shape and layout, subclasses of float, list and ndarray,
objects whose attributes and special methods meddle), may rebind the module's `np`, `math` and
`minimize` or set NumPy's error state, and then calls `_mse`, `_optimize` or
`compute_tag_position`.
"""

import itertools
import types
import warnings

import numpy as np

import hostile
import kiv_debug_engine as kde
from common import AVOID, Engine, Position, depth_and_stack, guarded
from source import Source

MAX_ANCHORS = 6


def number(src):
    if src.flag(8):
        return hostile.hostile(src) if src.flag() else hostile.odd_value(src)
    return src.float() if src.flag(4) else float(src.below(20))


def anchor(src):
    kind = src.below(16)
    if kind < 14:
        return Position(number(src), number(src), 0)
    if kind == 14:
        return hostile.hostile(src)
    return hostile.odd_value(src)


def container(src, items, call):
    kind = src.below(10)
    if kind < 5:
        result = list(items)
        call.mutables.append(result)
        return result
    if kind == 5:
        return tuple(items)
    if kind == 6:
        result = hostile.ListSub(items)
        hostile._plan(result, src, 0)
        call.mutables.append(result)
        return result
    if kind == 7:
        return iter(items)
    if kind == 8:
        try:
            return np.array(items, dtype=src.choice(("f8", "O", "f4", ">f8")))
        except Exception:
            return np.array(items, dtype="O")
    return hostile.hostile(src) if src.flag() else hostile.odd_value(src)


def fit_vector(src, n):
    kind = src.below(10)
    values = [number(src) if src.flag(3) else src.float() for _ in range(2 + n + src.below(3) - 1)]
    if kind < 4:
        try:
            return np.array(values, dtype="f8")
        except Exception:
            return np.zeros(2 + n)
    if kind == 4:
        try:
            return np.array(values, dtype="f8").astype(src.choice((">f8", "f4", "f2", "g", "O", "c16")))
        except Exception:
            return np.zeros(2 + n, dtype="O")
    if kind == 5:
        return values
    if kind == 6:
        return tuple(values)
    if kind == 7:
        return hostile.odd_array(src)
    return hostile.hostile(src)


def fake_minimize(src, call):
    """A stand-in for SciPy's minimize that calls the cost as it pleases and returns an odd
    result."""
    vectors = [hostile.odd_array(src) if src.flag() else np.array([src.float()] * 3)
               for _ in range(src.count(2))]
    result = types.SimpleNamespace()
    for field in ("fun", "success", "message", "x"):
        if not src.flag(6):
            setattr(result, field, hostile.odd_value(src))

    def minimize(fun, x0, args=(), **options):
        for vector in vectors:
            fun(vector, *args)
        if call.again is not None and "reenter" in call.actions:
            call.again()
        return result

    return minimize


def rebind(src, call):
    for _ in range(src.count(2) if src.flag(3) else 0):
        which = src.below(4)
        if which == 0:
            kde.math = types.SimpleNamespace(sqrt=src.choice((np.sqrt, abs, hostile.hostile(src))))
        elif which == 1:
            kde.np = types.SimpleNamespace(sum=src.choice((np.sum, sum, np.max, hostile.hostile(src))),
                                           abs=src.choice((np.abs, abs, np.negative)))
        elif which == 2:
            kde.minimize = fake_minimize(src, call)
        else:
            kde.__dict__.pop(src.choice(("np", "math", "minimize", "Position")), None)


def one_input(data):
    guarded(lambda: _fit(Source(data)))


def _fit(src):
    call = hostile.reset()
    n = src.below(MAX_ANCHORS + 1)
    engine = Engine(n)
    anchors = container(src, [anchor(src) for _ in range(n)], call)
    distances = container(src, [number(src) for _ in range(n + src.below(3) - 1)], call)
    x = fit_vector(src, n)
    entry = src.below(8)
    err = src.choice(("ignore", "warn", "raise", "ignore", "ignore"))
    warnings_as_errors = src.flag(6)
    np.seterr(all=err)
    if warnings_as_errors:
        warnings.simplefilter("error")
    rebind(src, call)
    depth_and_stack(src)
    if "recursion" in AVOID and "reenter" in call.actions:
        return
    if entry < 5:
        call.again = lambda: engine._mse(x, anchors, distances)
    elif entry < 7:
        engine.set_anchor_positions(anchors)
        if entry == 5:
            call.again = lambda: engine._optimize(distances, x)
        else:
            start = hostile.hostile(src) if src.flag(4) else Position(number(src), number(src), 0)
            try:
                start.corrections = x if src.flag(4) else list(itertools.islice(x, 64))
            except Exception:
                pass
            call.again = lambda: engine.compute_tag_position(distances, start)
    else:
        call.again = lambda: Position.__repr__(anchors)
    result = call.again()
    repr(result)
    engine.get_sse()
