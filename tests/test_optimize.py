import collections
import math
import types

import numpy as np
import pytest

import kiv_debug_engine
from helpers import module_entries

COMPUTE = "kiv_debug_engine.DebugPostionEngine.compute_tag_position"
OPTIMIZE = "kiv_debug_engine.DebugPostionEngine._optimize"
MSE = "kiv_debug_engine.DebugPostionEngine._mse"


def ranges(tag, anchors):
    return [math.hypot(tag[0] - a.x, tag[1] - a.y) for a in anchors]


def initial(Position, x, y, corrections):
    p = Position(x, y, 0)
    p.corrections = list(corrections)
    return p


@pytest.mark.parametrize("tag", [(3.0, 4.0), (5.0, 5.0), (8.5, 1.5), (1.0, 9.0), (6.0, 3.0)])
def test_noiseless_fit_recovers_the_tag(engine, square_anchors, Position, tag, capsys):
    engine.set_anchor_positions(square_anchors)
    start = initial(Position, 5.0, 5.0, [0.0] * 4)
    result = engine.compute_tag_position(ranges(tag, square_anchors), start)
    assert type(result) is Position
    assert math.hypot(result.x - tag[0], result.y - tag[1]) < 0.25
    assert type(result.z) is int and result.z == 0
    assert type(result.corrections) is np.ndarray and result.corrections.shape == (4,)
    assert engine.get_sse() is not None and engine.get_sse() < 0.05
    assert start.corrections == [0.0] * 4
    assert capsys.readouterr().out == ""


class Recorder:
    """A stand-in for the module's `minimize` that records its call and returns a set result."""

    def __init__(self, success=True, message="done", solution=(1.5, 2.5, 0.25, -0.5)):
        self.calls = []
        self.result = types.SimpleNamespace(
            fun=np.float64(0.125), success=success, message=message, x=np.array(solution)
        )

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.fixture
def recorder(monkeypatch):
    stand_in = Recorder()
    monkeypatch.setattr(kiv_debug_engine, "minimize", stand_in)
    return stand_in


def test_minimize_is_called_exactly_as_specified(engine, square_anchors, recorder, Position):
    engine.set_anchor_positions(square_anchors)
    measurements = [1.0, 2.0, 3.0, 4.0]
    result = engine.compute_tag_position(measurements, initial(Position, 0.5, 0.75, [0.1, 0.2]))
    ((args, kwargs),) = recorder.calls
    cost, fit_vector = args
    assert cost.__func__ is vars(type(engine))["_mse"] and cost.__self__ is engine
    assert fit_vector == [0.5, 0.75, 0.1, 0.2]
    assert list(kwargs) == ["args", "method", "options"]
    assert type(kwargs["args"]) is tuple and len(kwargs["args"]) == 2
    assert kwargs["args"][0] is square_anchors and kwargs["args"][1] is measurements
    assert kwargs["method"] == "L-BFGS-B"
    assert list(kwargs["options"].items()) == [("ftol", 0.1), ("maxiter", 100)]
    assert [type(v) for v in kwargs["options"].values()] == [float, int]

    assert engine.get_sse() is recorder.result.fun
    assert type(result) is Position
    assert (result.x, result.y, result.z) == (1.5, 2.5, 0) and type(result.z) is int
    assert type(result.x) is np.float64
    assert np.array_equal(result.corrections, [0.25, -0.5])
    assert result.corrections.base is recorder.result.x


@pytest.mark.parametrize("success", [False, None, np.bool_(False), 0, []])
def test_unsuccessful_fit_prints_one_line_and_still_returns(engine, recorder, success, capsys):
    recorder.result.success = success
    recorder.result.message = "ABNORMAL: stopped"
    engine.set_anchor_positions([])
    result = engine._optimize([], [0.0, 0.0])
    assert capsys.readouterr().out == "opt not succeeded ABNORMAL: stopped\n"
    assert engine.get_sse() is recorder.result.fun
    assert result.x == 1.5


@pytest.mark.parametrize("success", [True, np.bool_(True), 1, [0]])
def test_successful_fit_prints_nothing(engine, recorder, success, capsys):
    recorder.result.success = success
    del recorder.result.message
    engine.set_anchor_positions([])
    engine._optimize([], [0.0, 0.0])
    assert capsys.readouterr().out == ""


def test_failure_inside_the_cost_during_a_fit(engine, Position):
    engine.set_anchor_positions([Position(0.0, 0.0, 0), Position(1.0, 1.0, 0)])
    with pytest.raises(IndexError) as info:
        engine.compute_tag_position([1.0, 1.0], initial(Position, 0.0, 0.0, [0.0]))
    assert module_entries(info.value) == [(COMPUTE, 23), (OPTIMIZE, 39), (MSE, 32)]
    assert engine.get_sse() == 0


class NoBool:
    def __bool__(self):
        raise ValueError("no truth")


class Unsliceable:
    def __getitem__(self, index):
        return 1.0


def result_with(**changes):
    result = dict(fun=1.0, success=True, message="m", x=np.array([1.0, 2.0, 3.0]))
    result.update(changes)
    return types.SimpleNamespace(**{k: v for k, v in result.items() if v is not None})


@pytest.mark.parametrize(
    "result, error, line, sse_set",
    [
        (result_with(fun=None), AttributeError, 49, False),
        (result_with(success=None), AttributeError, 51, True),
        (result_with(success=NoBool()), ValueError, 51, True),
        (result_with(success=False, message=None), AttributeError, 52, True),
        (result_with(x=None), AttributeError, 54, True),
        (result_with(x=[1.0]), IndexError, 54, True),
        (result_with(x=collections.deque([1.0, 2.0])), TypeError, 55, True),
    ],
)
def test_failures_after_the_minimiser(engine, monkeypatch, result, error, line, sse_set):
    monkeypatch.setattr(kiv_debug_engine, "minimize", lambda *a, **k: result)
    engine.set_anchor_positions([])
    with pytest.raises(error) as info:
        engine._optimize([], [0.0, 0.0])
    assert module_entries(info.value) == [(OPTIMIZE, line)]
    assert engine.get_sse() == (1.0 if sse_set else 0)


def test_failures_before_the_minimiser_returns_leave_sse(engine, monkeypatch):
    engine.set_anchor_positions([])

    def failing(*args, **kwargs):
        raise RuntimeError("minimiser failed")

    monkeypatch.setattr(kiv_debug_engine, "minimize", failing)
    with pytest.raises(RuntimeError) as info:
        engine._optimize([], [0.0, 0.0])
    assert module_entries(info.value) == [(OPTIMIZE, 39)]
    monkeypatch.delattr(kiv_debug_engine, "minimize")
    with pytest.raises(NameError, match="^name 'minimize' is not defined$") as info:
        engine._optimize([], [0.0, 0.0])
    assert module_entries(info.value) == [(OPTIMIZE, 39)]
    assert engine.get_sse() == 0


def test_missing_position_global(engine, recorder, monkeypatch):
    engine.set_anchor_positions([])
    monkeypatch.delattr(kiv_debug_engine, "Position")
    with pytest.raises(NameError, match="^name 'Position' is not defined$") as info:
        engine._optimize([], [0.0, 0.0])
    assert module_entries(info.value) == [(OPTIMIZE, 54)]


def test_reading_the_cost_method_fails_at_line_40(Engine, recorder):
    class Sub(Engine):
        @property
        def _mse(self):
            raise LookupError("no cost")

    with pytest.raises(LookupError) as info:
        Sub(1)._optimize([], [0.0, 0.0])
    assert module_entries(info.value) == [(OPTIMIZE, 40)]
    assert recorder.calls == []


def test_setting_sse_fails_at_line_49(Engine, recorder):
    class Sub(Engine):
        def __setattr__(self, attribute, value):
            if attribute == "sse" and value != 0:
                raise ValueError("refused")
            super().__setattr__(attribute, value)

    e = Sub(1)
    e.set_anchor_positions([])
    with pytest.raises(ValueError) as info:
        e._optimize([], [0.0, 0.0])
    assert module_entries(info.value) == [(OPTIMIZE, 49)]


def test_anchors_are_read_once_and_passed_to_every_cost_call(engine, Position):
    reads = []

    class Watched(type(engine)):
        def __getattribute__(self, attribute):
            if attribute == "anchor_positions":
                reads.append(attribute)
            return super().__getattribute__(attribute)

    e = Watched(1)
    anchors = [Position(0.0, 0.0, 0), Position(4.0, 0.0, 0)]
    e.set_anchor_positions(anchors)
    e.compute_tag_position([2.0, 2.0], initial(Position, 1.0, 1.0, [0.0, 0.0]))
    assert reads == ["anchor_positions"]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2, 3), {}, "_optimize() takes exactly 3 positional arguments (4 given)"),
        ((1, 2), {"measurements": 2}, "_optimize() got multiple values for keyword argument 'measurements'"),
    ],
)
def test_optimize_binding(engine, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        engine._optimize(*args, **kwargs)
    assert str(info.value) == message
    assert module_entries(info.value) == [(OPTIMIZE, 38)]
