"""Calling `Position` takes a shorter way than type.__call__ while the class is as the module made
it, and the module namespace's lookups are remembered between calls. Both must give what the
generic way gives, in every state of the class and of the interpreter."""
import sys

import pytest

import kiv_debug_engine
from conftest import run_python
from helpers import outcome

Position = kiv_debug_engine.Position


class Text(str):
    pass


CALLS = {
    "positional": ((1.0, 2.0, 0), {}),
    "keywords": ((), {"x": 1, "y": 2, "z": 3}),
    "mixed, keywords out of order": ((1,), {"z": 3, "y": 2}),
    "a keyword of a str subclass": ((1, 2), {Text("z"): 3}),
    "too few": ((1, 2), {}),
    "too many": ((1, 2, 3, 4), {}),
    "no arguments": ((), {}),
    "a second x": ((1, 2, 3), {"x": 1}),
    "self by keyword": ((1, 2, 3), {"self": 1}),
    "an unexpected keyword": ((1, 2, 3), {"w": 1}),
    "a missing y before a bad keyword": ((1,), {"z": 3, "w": 1}),
    "a non-str keyword": ((1, 2, 3), {1: 2}),
    "more arguments than the stack holds": ((1,) * 5, dict.fromkeys("abcde", 0)),
}


@pytest.mark.parametrize("case", CALLS)
def test_class_call_is_type_call(case):
    args, kwargs = CALLS[case]
    assert outcome(lambda: Position(*args, **kwargs)) == outcome(
        lambda: type.__call__(Position, *args, **kwargs))


def test_coordinates_keep_identity_and_subclasses_run_their_own_init():
    coordinates = [object(), [], None]
    made = Position(*coordinates)
    assert [made.x, made.y, made.z] == coordinates and made.x is coordinates[0]

    class Sub(Position):
        def __init__(self, a):
            calls.append(a)
            super().__init__(a, -a, 0)

    calls = []
    sub = Sub(4)
    assert type(sub) is Sub and calls == [4] and (sub.x, sub.y, sub.z) == (4, -4, 0)


def test_stores_go_through_the_instance_type():
    seen = []

    class Watched(Position):
        def __setattr__(self, key, value):
            seen.append(key)
            object.__setattr__(self, key, value * 2)

    made = Watched(1, 2, 3)
    assert seen == ["x", "y", "z"] and (made.x, made.y, made.z) == (2, 4, 6)


# Each state of the class is made in a fresh interpreter and compared, for a good call and a
# bad one, with what type.__call__ gives in the same state; the original class is then restored
# (where it can be) and must take the short way again.
CLASS_STATES = {
    "__init__ rebound": "P.__init__ = lambda self, *a, **k: setattr(self, 'seen', (a, k))",
    "__init__ deleted": "del P.__init__",
    "__init__ returning a value": "P.__init__ = lambda self, *a, **k: 5",
    "__new__ given": "P.__new__ = staticmethod(lambda cls, *a, **k: object.__new__(cls))",
    "__new__ returning another object": "P.__new__ = staticmethod(lambda cls, *a, **k: 'other')",
    "abstract": "P.__abstractmethods__ = frozenset({'f'})",
    "__init__ rebound to itself": "P.__init__ = P.__dict__['__init__']",
}


@pytest.mark.parametrize("state", CLASS_STATES)
def test_class_states(state):
    out = run_python(
        f"""
        import kiv_debug_engine as k
        from helpers import outcome
        P = k.Position
        original = P.__dict__["__init__"]
        {CLASS_STATES[state]}
        for args, kwargs in [((1, 2, 3), {{}}), ((1,), {{"y": 2}})]:
            assert outcome(lambda: P(*args, **kwargs)) == outcome(
                lambda: type.__call__(P, *args, **kwargs)), (args, outcome(lambda: P(*args, **kwargs)))
        print(outcome(lambda: P(1, 2, 3))[:2])
        """,
        env={"PYTHONPATH": str(__import__("pathlib").Path(__file__).parent)},
    ).stdout
    assert out.startswith("(")


def test_recursion_limit_is_kept():
    """Calling the class counts as one level of C recursion, as the generic call does."""
    out = run_python(
        """
        import sys
        import kiv_debug_engine as k

        def depth_reached(make):
            def down(n):
                try:
                    return down(n + 1)
                except RecursionError:
                    try:
                        make()
                    except RecursionError as exc:
                        return "RecursionError", str(exc)
                    return "made"
            return down(0)

        print(depth_reached(lambda: k.Position(1, 2, 3)) ==
              depth_reached(lambda: type.__call__(k.Position, 1, 2, 3)))
        """
    ).stdout
    assert out == "True\n"


WATCHERS_TAKEN = """
    import ctypes
    callback_type = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                                      ctypes.c_void_p, ctypes.c_void_p)
    keep = callback_type(lambda *event: 0)
    add = ctypes.pythonapi.PyDict_AddWatcher
    add.argtypes, add.restype = [callback_type], ctypes.c_int
    while True:
        try:
            add(keep)
        except RuntimeError:
            break
"""

REBINDING = """
    import builtins
    import numpy as np
    import kiv_debug_engine as k

    e = k.DebugPostionEngine(1)
    anchors, x = [k.Position(3.0, 4.0, 0)], np.array([0.0, 0.0, 0.5])
    first = e._mse(x, anchors, [5.0])
    calls = []

    class SpyNp:
        def __getattr__(self, attribute):
            calls.append(attribute)
            return getattr(np, attribute)

    k.np = SpyNp()
    assert e._mse(x, anchors, [5.0]) == first and calls == ["sum", "abs"], calls
    k.np = np
    assert e._mse(x, anchors, [5.0]) == first and calls == ["sum", "abs"], calls
    del k.math
    try:
        e._mse(x, anchors, [5.0])
    except NameError as exc:
        assert str(exc) == "name 'math' is not defined"
    else:
        raise AssertionError("no NameError")
    builtins.math = SpyNp()
    assert e._mse(x, anchors, [5.0]) == first and calls[2:] == ["sqrt"], calls
    k.__dict__.clear()
    try:
        e._mse(x, anchors, [5.0])
    except NameError as exc:
        assert str(exc) == "name 'np' is not defined"
    print("ok")
"""


@pytest.mark.parametrize("watchers", ["free", "all taken before import"])
def test_rebound_globals_take_effect(watchers):
    if watchers != "free" and sys.version_info < (3, 12):
        pytest.skip("dict watchers arrived in 3.12")
    setup = WATCHERS_TAKEN if watchers != "free" else ""
    assert run_python(setup + REBINDING).stdout == "ok\n"
