import collections
import functools
import json
import math
import os
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import model
from conftest import examples, run_python
from helpers import module_entries, outcome

MSE = "kiv_debug_engine.DebugPostionEngine._mse"
TESTS = os.path.dirname(os.path.abspath(__file__))

# The cost as the model computes it; like the module's, it never uses `self`.
reference_mse = functools.partial(model.DebugPostionEngine._mse, None)


def anchor(Position, x, y, z=0):
    return Position(x, y, z)


@pytest.mark.parametrize(
    "x, anchors, distances, expected",
    [
        ((0, 0, 0), [(3, 4)], (5,), 0.0),
        ((0, 0, 1), [(3, 4)], (5,), 2.0),
        ((0, 0, 0.5, -0.5), [(3, 4), (0, 2)], (5, 1), 1.75),
        ((0, 0, 0.5, -0.5), [(3, 4)], (5, 1), 0.625),
        ((0, 0, 0.5, -0.5), [(3, 4), (0, 2), (7, 7)], (5, 1), 1.75),
        ((0, 0, 3.0), [], (1, 2, 3), 3.0),
    ],
)
@pytest.mark.parametrize("as_array", [False, True])
def test_worked_cases(engine, Position, x, anchors, distances, expected, as_array):
    if as_array:
        x = np.array(x, dtype=float)
    result = engine._mse(x, [anchor(Position, *a) for a in anchors], distances)
    assert result == expected
    assert type(result) is (np.float64 if as_array else type(reference_mse(x, [anchor(Position, *a) for a in anchors], distances)))


def test_anchor_z_never_matters(engine, Position):
    x = np.array([1.0, 2.0, 0.1, 0.2])
    a = [Position(3.0, 4.0, 0), Position(-1.0, 0.5, 0)]
    b = [Position(3.0, 4.0, 99.0), Position(-1.0, 0.5, "not a number")]
    assert engine._mse(x, a, [2.0, 3.0]) == engine._mse(x, b, [2.0, 3.0])


def test_empty_distances_divide_numpy_scalar_by_zero(engine):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = engine._mse(np.array([0.0, 0.0, 0.0]), [], [])
    assert type(result) is np.float64 and math.isnan(result)
    assert [w.category for w in caught] == [RuntimeWarning]


def test_self_is_never_used(Engine, Position):
    assert Engine._mse(None, [0, 0, 1], [Position(3, 4, 0)], [5]) == 2.0


class Traced:
    """A number that records every operation done on it, to compare orders of operations."""

    def __init__(self, log, label):
        self.log, self.label = log, label

    def _op(self, name, other, reflected=False):
        other_label = other.label if isinstance(other, Traced) else repr(other)
        left, right = (other_label, self.label) if reflected else (self.label, other_label)
        label = f"({left} {name} {right})"
        self.log.append(label)
        return Traced(self.log, label)

    def __sub__(self, other):
        return self._op("-", other)

    def __rsub__(self, other):
        return self._op("-", other, True)

    def __add__(self, other):
        return self._op("+", other)

    def __radd__(self, other):
        return self._op("+", other, True)

    def __iadd__(self, other):
        return self._op("+=", other)

    def __pow__(self, other, modulo=None):
        assert modulo is None
        return self._op("**", other)

    def __truediv__(self, other):
        return self._op("/", other)

    def __rtruediv__(self, other):
        return self._op("/", other, True)

    def __abs__(self):
        self.log.append(f"abs {self.label}")
        return Traced(self.log, f"|{self.label}|")

    def __float__(self):
        self.log.append(f"float {self.label}")
        return 4.0


class TracedPoint:
    def __init__(self, log, name):
        self._log, self._name = log, name

    def __getattr__(self, attribute):
        self._log.append(f"get {self._name}.{attribute}")
        return Traced(self._log, f"{self._name}.{attribute}")


class TracedVector(list):
    def __init__(self, log, items):
        super().__init__(items)
        self.log = log

    def __getitem__(self, index):
        self.log.append(f"x[{index}]")
        return super().__getitem__(index)


def traced_inputs(n_pairs, n_corrections):
    log = []
    x = TracedVector(log, [Traced(log, f"x{i}") for i in range(2 + n_corrections)])
    anchors = [TracedPoint(log, f"a{i}") for i in range(n_pairs)]
    distances = [Traced(log, f"d{i}") for i in range(n_pairs)]
    return log, x, anchors, distances


@pytest.mark.parametrize("n_pairs, n_corrections", [(1, 1), (3, 3), (2, 4)])
def test_order_of_operations_matches_python(engine, n_pairs, n_corrections):
    module_log, *args = traced_inputs(n_pairs, n_corrections)
    module_result = engine._mse(*args)
    reference_log, *reference_args = traced_inputs(n_pairs, n_corrections)
    reference_result = reference_mse(*reference_args)
    assert module_log == reference_log
    assert module_result.label == reference_result.label


@pytest.mark.parametrize(
    "x, anchors, distances, error, line",
    [
        ([0, 0, 0], [object()], [1], AttributeError, 31),
        ([0], [(3, 4)], [5], IndexError, 31),
        ([0, 0, 0], [(3, 4), (0, 2)], [5, 1], IndexError, 32),
        ([0, 0, 0], [(3, 4)], ["5"], TypeError, 32),
        ([0, 0, "c"], [], [1], TypeError, 34),
        ([0, 0, 0], 5, [1], TypeError, 30),
        ([0, 0, 0], [(3, 4)], iter([5]), TypeError, 36),
    ],
)
def test_failures_carry_their_line(engine, Position, x, anchors, distances, error, line):
    if isinstance(anchors, list):
        anchors = [a if not isinstance(a, tuple) else Position(*a, 0) for a in anchors]
    with pytest.raises(error) as info:
        engine._mse(x, anchors, distances)
    assert module_entries(info.value) == [(MSE, line)]
    with pytest.raises(error) as reference_info:
        reference_mse(x, anchors, distances)
    assert str(info.value) == str(reference_info.value)


def test_slicing_needs_a_mapping_subscription(engine):
    with pytest.raises(TypeError, match=r"^'collections\.deque' object is unsliceable$") as info:
        engine._mse(collections.deque([0, 0]), [], [1])
    assert module_entries(info.value) == [(MSE, 34)]


def test_short_fit_vector_computes_earlier_pairs_first(engine, Position):
    log = []

    class Loud(Position):
        def __getattribute__(self, attribute):
            if attribute in ("x", "y"):
                log.append(attribute)
            return super().__getattribute__(attribute)

    with pytest.raises(IndexError):
        engine._mse([0.0, 0.0, 0.0], [Loud(1, 1, 0), Loud(2, 2, 0)], [1.0, 1.0])
    assert log == ["x", "y", "x", "y"]


# ---- bit-for-bit agreement with Python arithmetic ----------------------------------------------

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
    st.integers(min_value=-(10**6), max_value=10**6),
    st.floats(min_value=-1e3, max_value=1e3),
)


@st.composite
def cost_inputs(draw):
    n_anchors = draw(st.integers(0, 6))
    n_distances = draw(st.integers(0, 6))
    n_corrections = draw(st.integers(0, 8))
    vector = draw(st.lists(numbers, min_size=2 + n_corrections, max_size=2 + n_corrections))
    kind = draw(st.sampled_from(["array", "list", "float32"]))
    if kind == "array":
        x = np.array(vector, dtype=np.float64)
    elif kind == "float32":
        with np.errstate(over="ignore"):
            x = np.array(vector, dtype=np.float32)
    else:
        x = vector
    anchors = [
        (draw(numbers), draw(numbers)) for _ in range(n_anchors)
    ]
    distance_kind = draw(st.sampled_from([float, np.float64, lambda v: v]))
    distances = [distance_kind(draw(numbers)) for _ in range(n_distances)]
    return x, anchors, distances


@settings(max_examples=examples(400), deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(cost_inputs(), st.sampled_from(["warn", "raise"]))
def test_matches_python_arithmetic_bit_for_bit(Engine, Position, inputs, error_mode):
    engine = Engine(4)
    x, anchor_coordinates, distances = inputs
    anchors = [Position(ax, ay, 0) for ax, ay in anchor_coordinates]
    with np.errstate(all=error_mode):
        got = outcome(lambda: engine._mse(x, anchors, distances))
        expected = outcome(lambda: reference_mse(x, anchors, distances), model.expected_entries)
    assert got == expected



def test_unpacking_a_pair_fails_as_the_interpreter_unpacks():
    # The pairs come from the builtin zip as it was at import, so a zip that yields other things
    # than pairs is put in place first, in a fresh interpreter. Whatever the running CPython says
    # for `location, distance = item` (3.14 added the number of values for exact lists, tuples
    # and dicts), the module says the same, with its traceback entry at line 30.
    out = run_python(
        f"""
        import builtins, json, sys
        sys.path.insert(0, {TESTS!r})
        from helpers import module_entries
        real_zip = builtins.zip
        items = []
        # NumPy and SciPy use zip while they import; they get the real one.
        builtins.zip = lambda *sequences, **options: (
            iter(items) if items else real_zip(*sequences, **options))
        import kiv_debug_engine as k

        class Listed(list):
            pass

        class Unlistable:
            def __iter__(self):
                raise KeyError("no iteration")

        # Made twice, as an iterator is used up by the first unpacking.
        makers = {{
            "list": lambda: [1, 2, 3], "tuple": lambda: (1, 2, 3),
            "dict": lambda: dict.fromkeys("abc"), "list of 4": lambda: [1, 2, 3, 4],
            "list of 1": lambda: [1], "empty tuple": lambda: (), "dict of 1": lambda: {{1: 0}},
            "pair": lambda: (k.Position(3.0, 4.0, 0), 5.0), "iterator": lambda: iter([1, 2, 3]),
            "str": lambda: "abc", "bytes": lambda: b"abc", "range": lambda: range(3),
            "set": lambda: {{1, 2, 3}}, "list subclass": lambda: Listed([1, 2, 3]),
            "generator": lambda: (x for x in range(5)), "int": lambda: 5, "None": lambda: None,
            "unlistable": Unlistable,
        }}
        engine = k.DebugPostionEngine(1)
        outcomes = {{}}
        for name, make in makers.items():
            try:
                location, distance = make()
                expected = None
            except Exception as exc:
                expected = [type(exc).__name__, str(exc)]
            items[:] = [make()]
            try:
                engine._mse([0.0, 0.0, 0.0], [], [])
                got = None
            except Exception as exc:
                got = [type(exc).__name__, str(exc)] + [list(e) for e in module_entries(exc)]
            items.clear()
            outcomes[name] = [expected, got]
        print(json.dumps([sys.version_info[:2], outcomes]))
        """
    ).stdout
    version, outcomes = json.loads(out)
    entry = [MSE, 30]
    for name, (expected, got) in outcomes.items():
        if expected is None:
            assert got is None, name
        else:
            assert got == expected + [entry], name
    counted = "too many values to unpack (expected 2, got 3)"
    plain = "too many values to unpack (expected 2)"
    assert outcomes["list"][1][:2] == ["ValueError", counted if version >= [3, 14] else plain]
    assert outcomes["list subclass"][1][:2] == ["ValueError", plain]
