"""Fuzz target: argument binding of every method, by every call path.

An input picks a method (by its code, its first byte: see common.py) and a path, then positional
arguments and keywords: the parameters' names (as the literal, as a str made at run time, as a
str subclass whose comparison meddles), names of no parameter, names of parameters already given
by position, non-str keys; in an order of its own. Values are mostly what the method expects, so
bodies run, and sometimes hostile.
"""

import numpy as np

import hostile
from common import (AVOID, DICT_PATHS, PATHS, Engine, Position, caller, choose_method,
                    depth_and_stack, guarded)
from common import normalized  # noqa: F401 (tests/fuzz/run.py normalize rewrites inputs by it)
from source import Source

MAX_ANCHORS = 4


def plausible(src, method, parameter, n):
    cls, name, _ = method
    if parameter == "self":
        return Position(0.0, 0.0, 0) if cls is Position else _engine(n)
    if parameter in ("x",) and name == "_mse":
        return np.array([src.float() for _ in range(2 + n)])
    if parameter in ("x", "y", "z"):
        return src.float()
    if parameter == "nb_anchors":
        return n
    if parameter in ("anchor_positions", "locations"):
        return _anchors(src, n)
    if parameter in ("measurements", "distances"):
        return [src.float() for _ in range(n)]
    start = Position(src.float(), src.float(), 0)
    start.corrections = [0.0] * n
    if name == "_optimize":
        return [start.x, start.y] + start.corrections
    return start


def _engine(n):
    engine = Engine(n)
    engine.set_anchor_positions([Position(3.0 * i, 4.0 - i, 0) for i in range(n)])
    return engine


def _anchors(src, n):
    return [Position(src.float(), src.float(), 0) for _ in range(n)]


def value(src, method, parameter, n):
    if src.flag(6):
        return hostile.hostile(src) if src.flag() else hostile.odd_value(src)
    return plausible(src, method, parameter, n)


def key(src, parameters):
    kind = src.below(10)
    name = src.choice(parameters)
    if kind < 5:
        return name
    if kind == 5:
        return "".join(list(name))               # equal, not the interned object
    if kind == 6:
        target = hostile.hostile(src)
        return hostile.Meddler(name, target)
    if kind == 7:
        return src.choice(("nb_anchors", "zzz", "", "selff", "X", "x" * 300, "é"))
    if kind == 8:
        return src.choice((1, None, b"x", 2.5, (name,)))
    return hostile.Hostile(0.0)                  # a non-str key that meddles when hashed


def one_input(data):
    guarded(lambda: _call(Source(data)))


def _call(src):
    call = hostile.reset()
    chosen = choose_method(src)
    cls, name, parameters = chosen
    method = vars(cls)[name]
    path = src.choice(PATHS)
    n = 1 + src.below(MAX_ANCHORS)
    positional = [value(src, chosen, p, n)
                  for p in (parameters + ("extra",))[:src.count(len(parameters) + 1)]]
    pairs = []
    for parameter in parameters[len(positional):]:
        if not src.flag(8):
            pairs.append((parameter, value(src, chosen, parameter, n)))
    for _ in range(src.count(3) if src.flag(3) else 0):
        pairs.append((key(src, parameters), value(src, chosen, "extra", n)))
    order = list(range(len(pairs)))
    for i in range(len(order) - 1, 0, -1):
        j = src.below(i + 1)
        order[i], order[j] = order[j], order[i]
    kwargs = {}
    for i in order:
        try:
            kwargs[pairs[i][0]] = pairs[i][1]
        except Exception:
            pass                                  # a key whose hash raised
    # The dictionaries are then the values' only holders, so a hostile object that empties
    # them frees what the method was handed.
    del pairs
    meddling = any(isinstance(k, (hostile.Meddler, hostile.Hostile)) for k in kwargs)
    dropping = meddling or call.actions & hostile.DICT_DROPPING
    if "keyword-dict" in AVOID and path in DICT_PATHS and dropping:
        return
    run = caller(path, method, positional, kwargs, src.below(3), call)
    call.again = caller("pyobject_call" if path == "thread" else path, method, positional,
                        kwargs, 0, call)
    call.mutables.append(kwargs)
    depth_and_stack(src)
    if "recursion" in AVOID and "reenter" in call.actions:
        return
    del kwargs
    run()
