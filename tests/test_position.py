import pytest

from helpers import METHODS, module_entries


@pytest.mark.parametrize(
    "coordinates, text",
    [
        ((1, 2.5, None), "(1, 2.5, None)"),
        (("a", "b", "c"), "(a, b, c)"),
        ((-0.0, 1e300, 2**70), "(-0.0, 1e+300, 1180591620717411303424)"),
    ],
)
def test_text_form_from_repr_and_str(Position, coordinates, text):
    p = Position(*coordinates)
    assert repr(p) == text
    assert str(p) == text


def test_nested_position_shows_its_own_text_form(Position):
    assert repr(Position(Position(1, 2, 3), 4, 5)) == "((1, 2, 3), 4, 5)"


def test_value_with_own_format_is_formatted_by_it(Position):
    class Fancy:
        def __format__(self, spec):
            return f"fancy[{spec}]"

    assert repr(Position(Fancy(), 0, 0)) == "(fancy[], 0, 0)"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 2, 3), {}),
        ((), {"x": 1, "y": 2, "z": 3}),
        ((1,), {"z": 3, "y": 2}),
        ((1, 2), {"z": 3}),
    ],
)
def test_coordinates_bind_by_position_or_keyword(Position, args, kwargs):
    p = Position(*args, **kwargs)
    assert (p.x, p.y, p.z) == (1, 2, 3)


def test_coordinates_keep_identity_and_are_not_copied(Position):
    a, b, c = [1], object(), {"k": 1}
    p = Position(a, b, c)
    assert p.x is a and p.y is b and p.z is c
    a.append(2)
    assert repr(p).startswith("([1, 2], ")


def test_new_position_has_no_corrections_and_takes_new_attributes(Position):
    p = Position(1, 2, 3)
    assert not hasattr(p, "corrections")
    p.corrections = [0.5]
    assert p.__dict__ == {"x": 1, "y": 2, "z": 3, "corrections": [0.5]}


def test_equality_and_hash_by_identity(Position):
    p, q = Position(1, 2, 3), Position(1, 2, 3)
    assert p != q and p == p
    assert hash(p) == object.__hash__(p)


def test_class_shape(Position):
    assert Position.__bases__ == (object,)
    assert type(Position) is type
    assert Position.__module__ == "kiv_debug_engine"
    assert Position.__qualname__ == "Position"
    assert Position.__doc__ is None
    names = ["__module__"] + [m.name for m in METHODS if m.owner == "Position"]
    assert list(vars(Position))[:len(names)] == names
    assert "__qualname__" not in vars(Position)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2), {}, "__init__() takes exactly 4 positional arguments (3 given)"),
        ((1, 2, 3, 4), {}, "__init__() takes exactly 4 positional arguments (5 given)"),
        ((1, 2, 3), {"x": 1}, "__init__() got multiple values for keyword argument 'x'"),
        ((1, 2, 3), {"w": 1}, "__init__() got an unexpected keyword argument 'w'"),
        ((), {"x": 1, "z": 3}, "__init__() takes exactly 4 positional arguments (2 given)"),
    ],
)
def test_binding_failures(Position, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Position(*args, **kwargs)
    assert str(info.value) == message
    assert module_entries(info.value) == [("kiv_debug_engine.Position.__init__", 6)]


class Refusing:
    """Refuses to take one named attribute."""

    def __init__(self, refused):
        object.__setattr__(self, "refused", refused)

    def __setattr__(self, attribute, value):
        if attribute == self.refused:
            raise ValueError(f"no {attribute}")
        object.__setattr__(self, attribute, value)


@pytest.mark.parametrize(
    "refused, line, kept", [("x", 7, set()), ("y", 8, {"x"}), ("z", 9, {"x", "y"})]
)
def test_failing_assignment_stops_init_at_its_line(Position, refused, line, kept):
    target = Refusing(refused)
    with pytest.raises(ValueError, match=f"no {refused}") as info:
        Position.__init__(target, 1, 2, 3)
    assert set(vars(target)) - {"refused"} == kept
    assert module_entries(info.value) == [("kiv_debug_engine.Position.__init__", line)]


def test_init_through_class_with_self_by_keyword_resets_coordinates(Position):
    p = Position(1, 2, 3)
    assert Position.__init__(self=p, x=4, y=5, z=6) is None
    assert (p.x, p.y, p.z) == (4, 5, 6)


def test_repr_of_any_object_with_coordinates(Position):
    class Plain:
        x, y, z = 1, 2, 3

    assert Position.__repr__(Plain()) == "(1, 2, 3)"
    with pytest.raises(AttributeError) as info:
        Position.__repr__(object())
    assert module_entries(info.value) == [("kiv_debug_engine.Position.__repr__", 12)]


def test_repr_failures_carry_line_12(Position):
    p = Position(1, 2, 3)
    del p.y
    with pytest.raises(AttributeError, match="'y'") as info:
        repr(p)
    assert module_entries(info.value) == [("kiv_debug_engine.Position.__repr__", 12)]
    reads = []

    class Sub(Position):
        @property
        def x(self):
            reads.append("x")
            return 1

        @x.setter
        def x(self, value):
            pass

    s = Sub(0, 2, 3)
    del s.y
    with pytest.raises(AttributeError, match="'y'"):
        repr(s)
    assert reads == ["x"]

    class Bad:
        def __format__(self, spec):
            raise RuntimeError("format refused")

    with pytest.raises(RuntimeError, match="format refused") as info:
        repr(Position(1, Bad(), 3))
    assert module_entries(info.value) == [("kiv_debug_engine.Position.__repr__", 12)]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda P: P.__repr__(), "__repr__() takes exactly one argument (0 given)"),
        (lambda P: P.__repr__(P(1, 2, 3), 1), "__repr__() takes exactly one argument (2 given)"),
        (lambda P: P.__repr__(self=P(1, 2, 3)), "__repr__() takes no keyword arguments"),
    ],
)
def test_repr_one_argument_form_refusals_have_no_entry(Position, call, message):
    with pytest.raises(TypeError) as info:
        call(Position)
    assert str(info.value) == message
    assert module_entries(info.value) == []
