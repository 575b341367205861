import types

import numpy as np
import pytest

from helpers import METHODS, module_entries

COMPUTE = "kiv_debug_engine.DebugPostionEngine.compute_tag_position"
OPTIMIZE = "kiv_debug_engine.DebugPostionEngine._optimize"


def start(x=1.0, y=2.0, corrections=None):
    return types.SimpleNamespace(x=x, y=y, corrections=[] if corrections is None else corrections)


def test_new_engine_state(Engine):
    e = Engine(None)
    assert e.get_sse() == 0 and type(e.get_sse()) is int
    assert e.nb_anchors is None
    assert not hasattr(e, "anchor_positions")
    assert set(vars(e)) == {"sse", "nb_anchors"}
    assert Engine(1).get_sse() is e.get_sse()


def test_class_shape(Engine):
    assert Engine.__bases__ == (object,) and type(Engine) is type
    assert Engine.__module__ == "kiv_debug_engine" and Engine.__qualname__ == "DebugPostionEngine"
    assert Engine.__doc__ is None
    names = ["__module__"] + [m.name for m in METHODS if m.owner == "DebugPostionEngine"]
    assert list(vars(Engine))[:len(names)] == names


def test_set_anchor_positions_stores_the_very_object(engine, square_anchors):
    assert engine.set_anchor_positions(square_anchors) is None
    assert engine.anchor_positions is square_anchors
    other = []
    engine.set_anchor_positions(anchor_positions=other)
    assert engine.anchor_positions is other


def test_get_sse_reads_the_attribute(engine):
    marker = object()
    engine.sse = marker
    assert engine.get_sse() is marker
    del engine.sse
    with pytest.raises(AttributeError, match="'sse'") as info:
        engine.get_sse()
    assert module_entries(info.value) == [("kiv_debug_engine.DebugPostionEngine.get_sse", 26)]


class Refusing:
    refused = None

    def __setattr__(self, attribute, value):
        if attribute == self.refused:
            raise ValueError(attribute)
        object.__setattr__(self, attribute, value)


@pytest.mark.parametrize(
    "refused, line, kept",
    [("sse", 16, set()), ("nb_anchors", 17, {"sse"})],
)
def test_init_stops_at_the_failing_assignment(Engine, refused, line, kept):
    target = Refusing()
    target.refused = refused
    with pytest.raises(ValueError) as info:
        Engine.__init__(target, 3)
    assert set(vars(target)) == {"refused"} | kept
    assert module_entries(info.value) == [("kiv_debug_engine.DebugPostionEngine.__init__", line)]


def test_set_anchor_positions_failure_line(Engine):
    target = Refusing()
    target.refused = "anchor_positions"
    with pytest.raises(ValueError) as info:
        Engine.set_anchor_positions(target, [])
    assert module_entries(info.value) == [
        ("kiv_debug_engine.DebugPostionEngine.set_anchor_positions", 20)
    ]


@pytest.fixture
def recording_engine(engine):
    calls = []

    def optimize(*args):
        calls.append(args)
        return "result"

    engine._optimize = optimize
    engine.calls = calls
    return engine


@pytest.mark.parametrize(
    "corrections, expected",
    [
        ([0.5, 0.25, 0.125], [1.0, 2.0, 0.5, 0.25, 0.125]),
        ([], [1.0, 2.0]),
        (np.array([0.5]), np.array([1.5, 2.5])),
        (np.array([0.5, 0.25]), np.array([1.5, 2.25])),
    ],
)
def test_fit_vector_is_python_addition(recording_engine, corrections, expected):
    measurements = object()
    before = list(corrections)
    assert recording_engine.compute_tag_position(measurements, start(corrections=corrections)) == "result"
    ((got_measurements, fit_vector),) = recording_engine.calls
    assert got_measurements is measurements
    assert type(fit_vector) is type(expected)
    assert np.array_equal(fit_vector, expected)
    assert list(corrections) == before


@pytest.mark.parametrize(
    "corrections, error, message",
    [
        ((0.5, 0.25), TypeError, 'can only concatenate list (not "tuple") to list'),
        (np.zeros(3), ValueError, "operands could not be broadcast together"),
        (None, TypeError, 'can only concatenate list (not "NoneType") to list'),
    ],
)
def test_fit_vector_failures(recording_engine, corrections, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")) as info:
        recording_engine.compute_tag_position([1.0], types.SimpleNamespace(x=1.0, y=2.0, corrections=corrections))
    assert recording_engine.calls == []
    assert module_entries(info.value) == [(COMPUTE, 23)]


@pytest.mark.parametrize("missing", ["x", "y", "corrections"])
def test_initial_position_attributes_are_read_in_order(recording_engine, missing):
    reads = []

    class Start:
        def __getattr__(self, attribute):
            reads.append(attribute)
            if attribute == missing:
                raise AttributeError(attribute)
            return [] if attribute == "corrections" else 0.0

    with pytest.raises(AttributeError, match=missing) as info:
        recording_engine.compute_tag_position([], Start())
    order = ["x", "y", "corrections"]
    assert reads == order[: order.index(missing) + 1]
    assert recording_engine.calls == []
    assert module_entries(info.value) == [(COMPUTE, 23)]


def test_initial_position_z_is_never_read(recording_engine, Position):
    recording_engine.compute_tag_position([], start())
    p = Position(1.0, 2.0, 0)
    with pytest.raises(AttributeError, match="corrections"):
        recording_engine.compute_tag_position([], p)
    assert len(recording_engine.calls) == 1


def test_result_of_optimize_is_returned_unchanged(engine):
    engine._optimize = lambda measurements, fit: None
    assert engine.compute_tag_position([], start()) is None


def test_subclass_override_gets_self_first(Engine):
    class Sub(Engine):
        def _optimize(self, measurements, fit_vector):
            return (self, measurements, fit_vector)

    e = Sub(1)
    got = e.compute_tag_position("m", start())
    assert got == (e, "m", [1.0, 2.0])


def test_exception_from_optimize_passes_through(engine):
    def optimize(measurements, fit):
        raise LookupError("inner")

    engine._optimize = optimize
    with pytest.raises(LookupError, match="inner") as info:
        engine.compute_tag_position([], start())
    assert module_entries(info.value) == [(COMPUTE, 23)]


def test_unanchored_engine(engine, capsys, monkeypatch, kde):
    def minimize(*args, **kwargs):
        raise AssertionError("the minimiser must not run")

    monkeypatch.setattr(kde, "minimize", minimize)
    with pytest.raises(AttributeError, match="anchor_positions") as info:
        engine.compute_tag_position([1.0], start(corrections=[0.0]))
    assert module_entries(info.value) == [(COMPUTE, 23), (OPTIMIZE, 42)]
    assert engine.get_sse() == 0
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "compute_tag_position() takes exactly 3 positional arguments (2 given)"),
        ((), {"measurements": 1, "initial_position": 2, "x": 3},
         "compute_tag_position() got an unexpected keyword argument 'x'"),
    ],
)
def test_compute_binding(engine, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        engine.compute_tag_position(*args, **kwargs)
    assert str(info.value) == message
    assert module_entries(info.value) == [(COMPUTE, 22)]
