"""Objects that misbehave where the module touches them, decided by the fuzzer's bytes.

A hostile object carries a plan: for some of its attributes and special methods, an action to
run when the module reaches it (raise, drop the call's dictionaries or lists, call the method
again, rebind the module's globals, collect garbage) and an odd value to hand back. Everything
it does not plan behaves like a float, so a call can get past one trap to the next.
"""

import _thread
import gc
import sys
import types
from fractions import Fraction
from decimal import Decimal

import numpy as np

import kiv_debug_engine as kde

TRIGGERS = (
    "x", "y", "corrections", "__sub__", "__rsub__", "__add__", "__radd__", "__iadd__", "__pow__",
    "__rpow__", "__truediv__", "__rtruediv__", "__abs__", "__float__", "__index__", "__len__",
    "__iter__", "__next__", "__getitem__", "__format__", "__bool__", "__call__", "__array__",
    "__eq__", "__hash__", "__del__",
)

# Actions that can drop the last reference to an object the module was handed in a dictionary.
DICT_DROPPING = frozenset({"clear_referrer_dicts", "clear_mutables", "replace_mutables"})

ACTIONS = (
    "none", "raise", "clear_referrer_dicts", "clear_mutables", "grow_mutables",
    "replace_mutables", "reenter", "rebind_globals", "collect",
)

EXCEPTIONS = (ValueError, TypeError, ZeroDivisionError, OverflowError, StopIteration,
              IndexError, AttributeError, KeyError, RecursionError, MemoryError, ArithmeticError)

GLOBALS = ("np", "math", "minimize", "Position")


class Call:
    """What the current input is doing, for the hostile objects to reach."""

    __slots__ = ("again", "mutables", "actions", "depth_limited")

    def __init__(self):
        self.again = None       # calls the method again with the same arguments
        self.mutables = []      # the call's own lists and dictionaries
        self.actions = set()    # every action some plan holds, decided before the call
        self.depth_limited = False  # a raised recursion limit or a small thread stack


CURRENT = Call()


def reset():
    global CURRENT
    CURRENT = Call()
    return CURRENT


def odd_value(src, depth=0):
    """A value of a kind the module may not expect."""
    kind = src.below(20)
    if kind == 0:
        return src.float()
    if kind == 1:
        return src.choice((0, 1, -1, 2, 10**400, -(10**400), True))
    if kind == 2:
        return None
    if kind == 3:
        return src.choice(("", "x", "5", "nan"))
    if kind == 4:
        return [src.float() for _ in range(src.count(3))]
    if kind == 5:
        return tuple(src.float() for _ in range(src.count(3)))
    if kind == 6:
        return src.choice((np.float32, np.float16, np.float64, np.longdouble, np.int64,
                           np.complex128, np.bool_))(src.float() if src.flag() else 1)
    if kind == 7:
        return odd_array(src)
    if kind == 8:
        return complex(src.float(), src.float())
    if kind == 9:
        return src.choice((Fraction(1, 3), Decimal("1.5"), Decimal("nan")))
    if kind == 10:
        return FloatSub(src.float())
    if kind == 11:
        return b"x"
    if kind == 12:
        return object()
    if kind == 13:
        return kde.Position(src.float(), src.float(), 0)
    if kind == 14 and depth < 2:
        return hostile(src, depth + 1)
    if kind == 15:
        return {"x": 1.0}
    if kind == 16:
        return range(src.count(4))
    if kind == 17:
        return iter([src.float() for _ in range(src.count(3))])
    return src.float()


def odd_array(src):
    dtype = src.choice(("f8", "f4", "f2", ">f8", "i8", "u1", "c16", "O", "?", "g", "M8[s]"))
    shape = src.choice(((0,), (1,), (3,), (6,), (), (2, 3), (3, 1), (12,)))
    size = int(np.prod(shape))
    values = [src.float() for _ in range(min(size, 8))] + [1.0] * max(0, size - 8)
    try:
        array = np.array(values, dtype="f8").reshape(shape).astype(dtype)
    except (TypeError, ValueError):
        array = np.zeros(shape, dtype="f8")
    if src.flag(4) and array.ndim == 1 and array.size > 1:
        array = np.repeat(array, 2)[::2]       # not contiguous
    if src.flag(4):
        array.flags.writeable = False
    if src.flag(4):
        array = array.view(ArraySub)
        _plan(array, src, 0)
    return array


def _plan(obj, src, depth):
    plan = {}
    for _ in range(1 + src.count(2)):
        trigger = src.choice(TRIGGERS)
        action = src.choice(ACTIONS)
        error = src.choice(EXCEPTIONS)
        name = src.choice(GLOBALS)
        plan[trigger] = (action, error, name, odd_value(src, depth + 1) if src.flag() else None)
        CURRENT.actions.add(action)
    obj.__dict__["_plan"] = plan
    return obj


def hostile(src, depth=0):
    """A new hostile object of one of the kinds the module may meet."""
    kind = src.below(4)
    if kind == 0:
        obj = Hostile(src.float())
    elif kind == 1:
        obj = FloatSub(src.float())
    elif kind == 2:
        obj = ListSub(src.float() for _ in range(src.count(4)))
    else:
        obj = np.array([src.float() for _ in range(src.count(6))]).view(ArraySub)
    return _plan(obj, src, depth)


def _act(obj, trigger, default):
    plan = obj.__dict__.get("_plan") if hasattr(obj, "__dict__") else None
    if not plan or trigger not in plan:
        return default()
    action, error, name, value = plan[trigger]
    call = CURRENT
    if action == "raise":
        raise error(f"hostile {trigger}")
    if action == "clear_referrer_dicts":
        for holder in gc.get_referrers(obj):
            if type(holder) is dict and holder is not kde.__dict__:
                holder.clear()
    elif action in ("clear_mutables", "grow_mutables", "replace_mutables"):
        for target in list(call.mutables):
            if action == "clear_mutables":
                target.clear()
            elif isinstance(target, list):
                if action == "grow_mutables":
                    target.append(value)
                elif target:
                    target[0] = value
            elif action == "grow_mutables":
                target[f"k{len(target)}"] = value
            else:
                for key in list(target):
                    target[key] = value
    elif action == "reenter" and call.again is not None:
        call.again()
    elif action == "rebind_globals":
        if value is None:
            kde.__dict__.pop(name, None)
        else:
            setattr(kde, name, value)
    elif action == "collect":
        gc.collect()
    return default() if value is None else value


def _binary(name, op):
    def method(self, *args):
        def default():
            try:
                return op(float(self.value), *args)
            except Exception:
                return NotImplemented
        return _act(self, name, default)
    method.__name__ = name
    return method


class Hostile:
    def __init__(self, value):
        self.value = value

    def __getattr__(self, name):
        if name in ("x", "y"):
            return _act(self, name, lambda: self.value)
        if name == "corrections":
            return _act(self, name, lambda: [self.value])
        raise AttributeError(name)

    __sub__ = _binary("__sub__", lambda a, b: a - b)
    __rsub__ = _binary("__rsub__", lambda a, b: b - a)
    __add__ = _binary("__add__", lambda a, b: a + b)
    __radd__ = _binary("__radd__", lambda a, b: b + a)
    __iadd__ = _binary("__iadd__", lambda a, b: a + b)
    __pow__ = _binary("__pow__", lambda a, b, m=None: a ** b)
    __rpow__ = _binary("__rpow__", lambda a, b, m=None: b ** a)
    __truediv__ = _binary("__truediv__", lambda a, b: a / b)
    __rtruediv__ = _binary("__rtruediv__", lambda a, b: b / a)
    __abs__ = _binary("__abs__", abs)
    __float__ = _binary("__float__", float)
    __call__ = _binary("__call__", lambda a, *rest: a)

    def __index__(self):
        return _act(self, "__index__", lambda: 0)

    def __len__(self):
        return _act(self, "__len__", lambda: 1)

    def __iter__(self):
        return _act(self, "__iter__", lambda: iter([self.value]))

    def __next__(self):
        def default():
            raise StopIteration   # every iteration of the harness's own objects ends
        return _act(self, "__next__", default)

    def __getitem__(self, key):
        return _act(self, "__getitem__", lambda: self.value)

    def __format__(self, spec):
        return _act(self, "__format__", lambda: format(self.value, spec))

    def __bool__(self):
        return _act(self, "__bool__", lambda: True)

    def __array__(self, dtype=None, copy=None):
        return _act(self, "__array__", lambda: np.asarray(self.value))

    def __eq__(self, other):
        return _act(self, "__eq__", lambda: self is other)

    def __hash__(self):
        return _act(self, "__hash__", lambda: id(self) >> 4)

    def __del__(self):
        _act(self, "__del__", lambda: None)


class FloatSub(float):
    def _op(name):
        def method(self, *args):
            return _act(self, name, lambda: getattr(float, name)(self, *args))
        method.__name__ = name
        return method

    __sub__ = _op("__sub__")
    __rsub__ = _op("__rsub__")
    __add__ = _op("__add__")
    __radd__ = _op("__radd__")
    __pow__ = _op("__pow__")
    __rpow__ = _op("__rpow__")
    __truediv__ = _op("__truediv__")
    __rtruediv__ = _op("__rtruediv__")
    __abs__ = _op("__abs__")
    __float__ = _op("__float__")
    __format__ = _op("__format__")
    __eq__ = _op("__eq__")
    __hash__ = _op("__hash__")
    del _op


class ListSub(list):
    def __iter__(self):
        return _act(self, "__iter__", lambda: list.__iter__(self))

    def __len__(self):
        return _act(self, "__len__", lambda: list.__len__(self))

    def __getitem__(self, key):
        return _act(self, "__getitem__", lambda: list.__getitem__(self, key))

    def __add__(self, other):
        return _act(self, "__add__", lambda: list.__add__(self, other))

    def __radd__(self, other):
        return _act(self, "__radd__", lambda: other + list(self))


class ArraySub(np.ndarray):
    def __getitem__(self, key):
        return _act(self, "__getitem__", lambda: np.ndarray.__getitem__(self, key))

    def __iter__(self):
        return _act(self, "__iter__", lambda: np.ndarray.__iter__(self))

    def __len__(self):
        return _act(self, "__len__", lambda: np.ndarray.__len__(self))


class Meddler(str):
    """A keyword equal to a parameter's name whose comparison runs a plan (through hostile)."""

    def __new__(cls, text, target):
        self = str.__new__(cls, text)
        self.target = target
        return self

    def __eq__(self, other):
        return _act(self.target, "__eq__", lambda: str.__eq__(self, other))

    def __hash__(self):
        return str.__hash__(self)


def snapshot():
    """The module namespace and interpreter settings an input may change, to put back after."""
    return dict(kde.__dict__), sys.getrecursionlimit(), np.geterr(), _thread.stack_size()


def restore(saved):
    namespace, limit, err, stack = saved
    kde.__dict__.clear()
    kde.__dict__.update(namespace)
    sys.setrecursionlimit(limit)
    np.seterr(**err)
    _thread.stack_size(stack)
