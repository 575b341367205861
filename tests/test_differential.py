"""The module against the pure-Python model, on random and hostile inputs."""

import functools
import types

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kiv_debug_engine
from conftest import examples
import model
from differential import assert_same, model_outcome, module_outcome

SETTINGS = settings(
    max_examples=examples(300), deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)

# ---- values ------------------------------------------------------------------------------------

floats = st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True)
ints = st.one_of(st.integers(-1000, 1000), st.integers(-(2**80), 2**80))
numpy_scalars = st.one_of(
    floats.map(np.float64),
    st.floats(width=32, allow_subnormal=True).map(np.float32),
    st.integers(-(2**31), 2**31).map(np.int64),
    st.booleans().map(np.bool_),
)
scalars = st.one_of(
    floats, ints, numpy_scalars, st.none(), st.booleans(), st.text(max_size=3), st.just(-0.0)
)


@st.composite
def arrays(draw):
    dtype = draw(st.sampled_from([np.float64, np.float32, np.int64, np.bool_, object]))
    shape = draw(st.sampled_from([(0,), (1,), (2,), (3,), (5,), (2, 2), (3, 1), ()]))
    size = int(np.prod(shape))
    values = draw(st.lists(st.floats(-1e6, 1e6, allow_subnormal=True), min_size=size, max_size=size))
    with np.errstate(all="ignore"):
        return np.array(values, dtype=dtype).reshape(shape)


class WeirdBase:
    """Instances whose special methods raise or return odd things, by recipe."""

    def __repr__(self):
        return f"<Weird {type(self).__name__}>"


BEHAVIOURS = {
    "__getattr__": {
        "raise": lambda self, name: (_ for _ in ()).throw(RuntimeError(f"getattr {name}")),
        "attribute error": lambda self, name: (_ for _ in ()).throw(AttributeError(name)),
        "one": lambda self, name: 1.0 if not name.startswith("__") else (_ for _ in ()).throw(AttributeError(name)),
    },
    "__sub__": {
        "raise": lambda self, other: (_ for _ in ()).throw(ArithmeticError("sub")),
        "not implemented": lambda self, other: NotImplemented,
        "text": lambda self, other: "difference",
        "half": lambda self, other: 0.5,
    },
    "__rsub__": {
        "raise": lambda self, other: (_ for _ in ()).throw(ArithmeticError("rsub")),
        "two": lambda self, other: 2,
    },
    "__pow__": {
        "raise": lambda self, other, modulo=None: (_ for _ in ()).throw(OverflowError("pow")),
        "list": lambda self, other, modulo=None: [1, 2],
        "nine": lambda self, other, modulo=None: 9.0,
    },
    "__len__": {
        "raise": lambda self: (_ for _ in ()).throw(KeyError("len")),
        "negative": lambda self: -1,
        "huge": lambda self: 2**70,
        "float": lambda self: 2.0,
        "three": lambda self: 3,
    },
    "__iter__": {
        "raise": lambda self: (_ for _ in ()).throw(StopIteration("odd")),
        "non-iterator": lambda self: 5,
        "pairs": lambda self: iter([model.Position(1.0, 2.0, 0), model.Position(3.0, -1.0, 0)]),
        "empty": lambda self: iter(()),
    },
    "__format__": {
        "raise": lambda self, spec: (_ for _ in ()).throw(ValueError("format")),
        "non-str": lambda self, spec: 5,
        "text": lambda self, spec: "weird",
    },
    "__bool__": {
        "raise": lambda self: (_ for _ in ()).throw(ZeroDivisionError("bool")),
        "non-bool": lambda self: 2,
        "false": lambda self: False,
        "true": lambda self: True,
    },
}


@functools.lru_cache(maxsize=None)
def weird_type(recipe):
    namespace = {special: BEHAVIOURS[special][behaviour] for special, behaviour in recipe}
    return type("Weird", (WeirdBase,), namespace)


@st.composite
def weird(draw, attribute_values=None):
    specials = draw(st.lists(st.sampled_from(sorted(BEHAVIOURS)), unique=True, max_size=3))
    recipe = tuple((s, draw(st.sampled_from(sorted(BEHAVIOURS[s])))) for s in specials)
    attributes = {}
    if attribute_values is not None:
        for name in draw(st.lists(st.sampled_from(["x", "y", "z", "corrections"]), unique=True)):
            attributes[name] = draw(attribute_values)
    return Builder(weird_type(recipe), attributes)


class Builder:
    """Makes a fresh object per run, so that the module's run and the model's share nothing."""

    def __init__(self, cls, attributes):
        self.cls, self.attributes = cls, attributes

    def __call__(self):
        obj = self.cls.__new__(self.cls)
        for name, value in self.attributes.items():
            object.__setattr__(obj, name, build(value))
        return obj

    def __repr__(self):
        return f"Builder({self.cls.__dict__.keys() - {'__module__', '__doc__'}}, {self.attributes})"


def build(value):
    if isinstance(value, Builder):
        return value()
    if isinstance(value, list):
        return [build(v) for v in value]
    if isinstance(value, tuple):
        return tuple(build(v) for v in value)
    if isinstance(value, np.ndarray):
        return value.copy()
    return value


values = st.recursive(
    st.one_of(scalars, arrays(), weird()),
    lambda inner: st.one_of(
        st.lists(inner, max_size=4), st.lists(inner, max_size=4).map(tuple), weird(inner)
    ),
    max_leaves=8,
)
number_like = st.one_of(floats, ints, numpy_scalars, weird(), st.none(), st.text(max_size=2))


class Point:
    """A plain anchor; built fresh per run."""

    def __init__(self, **coordinates):
        self.__dict__.update(coordinates)


@st.composite
def anchor(draw):
    kind = draw(st.sampled_from(["point", "point", "weird", "other"]))
    if kind == "point":
        coordinates = {"x": draw(number_like), "y": draw(number_like)}
        return Builder(Point, coordinates)
    if kind == "weird":
        return draw(weird(number_like))
    return draw(values)


fit_vectors = st.one_of(
    st.lists(st.floats(-1e3, 1e3), min_size=0, max_size=8).map(lambda v: np.array(v)),
    st.lists(number_like, max_size=8),
    st.lists(number_like, max_size=8).map(tuple),
    arrays(),
    values,
)
anchor_lists = st.one_of(st.lists(anchor(), max_size=5), st.lists(anchor(), max_size=5).map(tuple), values)
distance_lists = st.one_of(st.lists(number_like, max_size=5), values)


def both(call):
    """Runs `call(namespace)` against the module and against the model."""
    got = module_outcome(lambda: call(kiv_debug_engine))
    expected = model_outcome(lambda: call(model))
    return got, expected


# ---- the methods -------------------------------------------------------------------------------


@SETTINGS
@given(values, values, values)
def test_position_init_and_repr(x, y, z):
    got, expected = both(lambda ns: repr(ns.Position(build(x), build(y), build(z))))
    assert_same(got, expected)


@SETTINGS
@given(st.one_of(weird(values), values))
def test_position_repr_of_any_object(obj):
    got, expected = both(lambda ns: ns.Position.__repr__(build(obj)))
    assert_same(got, expected)


@SETTINGS
@given(st.one_of(weird(values), values))
def test_position_init_on_any_object(obj):
    def call(ns):
        target = build(obj)
        ns.Position.__init__(target, 1, 2.5, None)
        return [getattr(target, name, "absent") for name in ("x", "y", "z")]

    got, expected = both(call)
    assert_same(got, expected)


@SETTINGS
@given(values, values)
def test_engine_state_methods(nb_anchors, anchors):
    def call(ns):
        engine = ns.DebugPostionEngine(build(nb_anchors))
        engine.set_anchor_positions(build(anchors))
        return (engine.get_sse(), type(engine.nb_anchors).__name__, type(engine.anchor_positions).__name__)

    got, expected = both(call)
    assert_same(got, expected)


@settings(max_examples=examples(1500), deadline=None)
@given(fit_vectors, anchor_lists, distance_lists, st.sampled_from(["warn", "raise", "ignore"]))
def test_cost(x, anchors, distances, error_mode):
    def call(ns):
        with np.errstate(all=error_mode):
            return ns.DebugPostionEngine(0)._mse(build(x), build(anchors), build(distances))

    got, expected = both(call)
    assert_same(got, expected)


@st.composite
def minimizer_results(draw):
    attributes = {}
    for name, strategy in (
        ("fun", number_like),
        ("success", st.one_of(st.booleans(), st.none(), numpy_scalars, weird())),
        ("message", st.one_of(st.text(max_size=8), weird())),
        ("x", st.one_of(arrays(), st.lists(number_like, max_size=4), weird(), st.none())),
    ):
        if draw(st.integers(0, 9)) > 0:
            attributes[name] = draw(strategy)
    return attributes


@SETTINGS
@given(
    minimizer_results(),
    values,
    st.one_of(weird(values), st.builds(types.SimpleNamespace, x=number_like, y=number_like,
                                        corrections=values)),
    st.booleans(),
)
def test_fit_with_a_stand_in_minimiser(monkeypatch, result, measurements, start, anchored):
    calls = {}

    def stand_in(fun, x0, **kwargs):
        calls.setdefault("seen", []).append((type(fun).__name__, list(kwargs), kwargs["method"]))
        return types.SimpleNamespace(**{k: build(v) for k, v in result.items()})

    monkeypatch.setattr(kiv_debug_engine, "minimize", stand_in)
    monkeypatch.setattr(model, "minimize", stand_in)

    def call(ns):
        engine = ns.DebugPostionEngine(3)
        if anchored:
            engine.set_anchor_positions([ns.Position(0.0, 0.0, 0)])
        initial = build(start) if not isinstance(start, types.SimpleNamespace) else types.SimpleNamespace(
            **{k: build(v) for k, v in vars(start).items()})
        position = engine.compute_tag_position(build(measurements), initial)
        return position, engine.get_sse()

    got, expected = both(call)
    assert_same(got, expected)


@settings(max_examples=examples(40), deadline=None)
@given(
    st.lists(st.tuples(st.floats(-50, 50), st.floats(-50, 50)), min_size=1, max_size=6),
    st.lists(st.floats(0, 80), min_size=1, max_size=6),
    st.tuples(st.floats(-50, 50), st.floats(-50, 50)),
)
def test_real_fits_are_bit_identical(anchor_coordinates, measurements, start):
    def call(ns):
        engine = ns.DebugPostionEngine(len(anchor_coordinates))
        engine.set_anchor_positions([ns.Position(x, y, 0) for x, y in anchor_coordinates])
        initial = ns.Position(start[0], start[1], 0)
        initial.corrections = [0.0] * len(anchor_coordinates)
        position = engine.compute_tag_position(list(measurements), initial)
        return position, engine.get_sse()

    got, expected = both(call)
    assert_same(got, expected)
