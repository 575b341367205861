import ctypes
import gc
import os
import pickle
import re
import sys
import types
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kiv_debug_engine
from conftest import examples, run_python
import helpers
from helpers import SOURCE_PATH, call_directly, module_entries, outcome

Engine = kiv_debug_engine.DebugPostionEngine
Position = kiv_debug_engine.Position

# (class, name, parameters, first line), from the one list of the module's methods
METHODS = [(getattr(kiv_debug_engine, m.owner), m.name, m.parameters, m.first_line)
           for m in helpers.METHODS]
LOCALS = {(m.owner, m.name): m.local_names for m in helpers.METHODS}
METHOD_IDS = [f"{cls.__name__}.{name}" for cls, name, _, _ in METHODS]


def fresh_method(cls, name):
    return vars(cls)[name]


@pytest.mark.parametrize("cls, name, parameters, line", METHODS, ids=METHOD_IDS)
def test_attributes_of_every_method(cls, name, parameters, line):
    m = fresh_method(cls, name)
    assert m.__name__ == name
    assert m.__qualname__ == f"{cls.__name__}.{name}"
    assert m.__module__ == "kiv_debug_engine"
    assert m.__globals__ is vars(kiv_debug_engine)
    for attribute in ("__closure__", "__self__", "__defaults__", "__kwdefaults__", "__doc__"):
        assert getattr(m, attribute) is None
    code = m.__code__
    assert code.co_name == name
    assert code.co_filename == SOURCE_PATH
    assert code.co_firstlineno == line
    assert code.co_argcount == len(parameters)
    assert code.co_kwonlyargcount == 0
    assert code.co_varnames == parameters + LOCALS[cls.__name__, name]
    assert code.co_nlocals == len(code.co_varnames)
    assert code.co_flags & 3 == 3
    assert code.co_consts == () and code.co_names == ()
    assert m.__reduce__() is m.__qualname__
    assert re.fullmatch(rf"<kiv_debug_engine method {cls.__name__}\.{name} at 0x[0-9a-f]+>", repr(m))
    assert hex(id(m)) in repr(m)


@pytest.mark.parametrize("cls, name, parameters, line", METHODS, ids=METHOD_IDS)
def test_names_are_one_interned_object_each(cls, name, parameters, line):
    # As a def makes them: the function and its code object hold the same interned str, so that
    # comparing or hashing them, and pickling by name, meets that one object.
    m = fresh_method(cls, name)
    code = m.__code__
    assert m.__name__ is code.co_name is sys.intern(name)
    assert m.__qualname__ is sys.intern(f"{cls.__name__}.{name}")
    if sys.version_info >= (3, 11):
        assert code.co_qualname is m.__qualname__


def test_the_module_has_the_listed_methods_and_no_other():
    # A method added to the module or taken from it without the list fails here first.
    method_type = type(vars(Engine)["get_sse"])
    found = [(cls, name) for cls in (Position, Engine)
             for name, value in vars(cls).items() if type(value) is method_type]
    others = [name for name, value in vars(kiv_debug_engine).items() if type(value) is method_type]
    assert (found, others) == ([(cls, name) for cls, name, _, _ in METHODS], [])
    assert len(set(METHOD_IDS)) == len(METHOD_IDS)


def test_the_model_defines_the_listed_methods_at_their_lines():
    # The model's tracebacks stand for the module's only while its methods start where the
    # module's traceback entries say they do.
    import model

    assert model.FUNCTIONS_BY_FIRST_LINE == {
        line: f"{cls.__name__}.{name}" for cls, name, _, line in METHODS}
    for cls, name, parameters, _ in METHODS:
        code = vars(getattr(model, cls.__name__))[name].__code__
        assert code.co_varnames[:code.co_argcount] == parameters


def test_aliases_reach_the_same_fields():
    m = fresh_method(Engine, "compute_tag_position")
    assert m.func_name is m.__name__
    assert m.func_globals is m.__globals__
    assert m.func_code is m.__code__
    assert m.func_dict is m.__dict__
    assert m.func_closure is None and m.func_defaults is None and m.func_doc is None


def test_descriptor_binds_like_a_function(engine):
    m = vars(Engine)["get_sse"]
    bound = engine.get_sse
    assert type(bound) is type(engine.__init__)
    assert bound.__func__ is m and bound.__self__ is engine
    assert Engine.get_sse is m and Engine.get_sse is Engine.get_sse
    assert m.__get__(None, Engine) is m
    assert m.__get__(5).__self__ == 5

    class Sub(Engine):
        pass

    assert Sub.get_sse is m


def test_instance_dictionary_hides_the_method(engine):
    engine.get_sse = lambda: "mine"
    assert engine.get_sse() == "mine"


def test_type_is_final_and_not_callable():
    method_type = type(vars(Engine)["get_sse"])
    with pytest.raises(TypeError):

        class Sub(method_type):
            pass

    with pytest.raises(TypeError):
        method_type()


def test_name_and_qualname_assignment_rules():
    m = fresh_method(Engine, "get_sse")
    original_name, original_qualname = m.__name__, m.__qualname__
    for attribute in ("__name__", "__qualname__"):
        for action in (lambda: setattr(m, attribute, 5), lambda: delattr(m, attribute)):
            with pytest.raises(TypeError) as info:
                action()
            assert str(info.value) == f"{attribute} must be set to a string object"
    assert m.__name__ is original_name and m.__qualname__ is original_qualname

    class Text(str):
        pass

    try:
        m.__name__ = Text("renamed")
        assert m.__name__ == "renamed" and type(m.__name__) is Text
        with pytest.raises(TypeError) as info:
            Engine(1).get_sse(1)
        assert str(info.value) == "get_sse() takes exactly one argument (2 given)"
        m.__qualname__ = "Other.thing"
        assert "Other.thing at" in repr(m) and m.__reduce__() == "Other.thing"
    finally:
        m.__name__ = original_name
        m.__qualname__ = original_qualname


def test_doc_module_defaults_kwdefaults_rules():
    m = fresh_method(Position, "__repr__")
    try:
        m.__doc__ = 5
        assert m.__doc__ == 5
        del m.__doc__
        assert m.__doc__ is None
        del m.__module__
        assert m.__module__ is None
        m.__module__ = "elsewhere"
        assert m.__module__ == "elsewhere"

        m.__defaults__ = (None,)
        assert m.__defaults__ == (None,)
        del m.__defaults__
        assert m.__defaults__ is None
        with pytest.raises(TypeError, match=r"^__defaults__ must be set to a tuple object$"):
            m.__defaults__ = [1]

        m.__kwdefaults__ = {"a": 1}
        assert m.__kwdefaults__ == {"a": 1}
        m.__kwdefaults__ = None
        assert m.__kwdefaults__ is None
        with pytest.raises(TypeError, match=r"^__kwdefaults__ must be set to a dict object$"):
            m.__kwdefaults__ = 1
    finally:
        m.__module__ = "kiv_debug_engine"
        m.__defaults__ = None
        m.__kwdefaults__ = None


def test_defaults_are_never_consulted_by_binding(engine):
    m = fresh_method(Engine, "set_anchor_positions")
    m.__defaults__ = (None,)
    try:
        assert m.__defaults__ == (None,)
        with pytest.raises(TypeError) as info:
            engine.set_anchor_positions()
        assert str(info.value) == (
            "set_anchor_positions() takes exactly 2 positional arguments (1 given)"
        )
    finally:
        m.__defaults__ = None


def test_dict_rules():
    m = fresh_method(Engine, "_mse")
    d = m.__dict__
    assert m.__dict__ is d
    m.tag = 1
    assert m.__dict__ == {"tag": 1} and m.tag == 1
    del m.tag
    assert not hasattr(m, "tag")
    with pytest.raises(TypeError, match="^function's dictionary may not be deleted$"):
        del m.__dict__
    with pytest.raises(TypeError, match="^setting function's dictionary to a non-dict$"):
        m.__dict__ = []
    replacement = {"other": 2}
    m.__dict__ = replacement
    assert m.__dict__ is replacement and m.other == 2
    m.__dict__ = {}


def test_annotations_rules():
    m = fresh_method(Engine, "_optimize")
    first = m.__annotations__
    assert first == {} and m.__annotations__ is first
    m.__annotations__ = None
    second = m.__annotations__
    assert second == {} and second is not first
    with pytest.raises(TypeError, match="^__annotations__ must be set to a dict object$"):
        m.__annotations__ = []
    del m.__annotations__
    assert m.__annotations__ is not second


@pytest.mark.parametrize(
    "attribute",
    ["__globals__", "func_globals", "__closure__", "func_closure", "__code__", "func_code", "__self__"],
)
def test_read_only_attributes(attribute):
    m = fresh_method(Engine, "get_sse")
    before = getattr(m, attribute)
    with pytest.raises(AttributeError):
        setattr(m, attribute, None)
    with pytest.raises(AttributeError):
        delattr(m, attribute)
    assert getattr(m, attribute) is before


def test_weak_references_and_garbage_collection():
    m = fresh_method(Engine, "get_sse")
    ref = weakref.ref(m)
    assert ref() is m
    assert gc.is_tracked(m)
    assert any(r is vars(kiv_debug_engine) for r in gc.get_referents(m))


@pytest.mark.parametrize("attribute", ["__qualname__", "__name__"])
@pytest.mark.parametrize("holder", ["text", "type(text)"])
def test_cycle_through_a_str_subclass_name_is_collected(attribute, holder):
    # The class must let go of its method for the cycle to be the method's last reference, so
    # this runs in its own interpreter. The method stays readable while the collector runs.
    process = run_python(
        f"""
        import gc, weakref
        import kiv_debug_engine

        engine = kiv_debug_engine.DebugPostionEngine
        method = vars(engine)["get_sse"]
        del engine.get_sse

        class Text(str):
            pass

        text = Text("engine.get_sse")
        {holder}.method = method
        setattr(method, "{attribute}", text)
        assert getattr(method, "{attribute}") is text
        ref = weakref.ref(method, lambda _: print("collected"))
        seen = repr(method)
        del method, text, Text
        gc.collect()
        assert ref() is None
        print(seen)
        """
    )
    expected_name = "engine.get_sse" if attribute == "__qualname__" else "DebugPostionEngine.get_sse"
    assert process.stdout.splitlines()[0] == "collected"
    assert process.stdout.splitlines()[1].startswith(f"<kiv_debug_engine method {expected_name} at ")


def test_pickle_by_qualified_name():
    assert pickle.loads(pickle.dumps(Engine.get_sse)) is Engine.get_sse


# ---- binding -----------------------------------------------------------------------------------

x, l, d = object(), object(), object()


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__init__() takes exactly 2 positional arguments (1 given)"),
        ((1, 2), {}, "__init__() takes exactly 2 positional arguments (3 given)"),
        ((1,), {"nb_anchors": 1}, "__init__() got multiple values for keyword argument 'nb_anchors'"),
        ((), {"nb": 1}, "__init__() takes exactly 2 positional arguments (1 given)"),
        ((), {"nb_anchors": 1, "extra": 2}, "__init__() got an unexpected keyword argument 'extra'"),
        ((), {"self": 1, "nb_anchors": 1}, "__init__() got multiple values for keyword argument 'self'"),
    ],
)
def test_constructor_binding(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Engine(*args, **kwargs)
    assert str(info.value) == message
    assert module_entries(info.value) == [("kiv_debug_engine.DebugPostionEngine.__init__", 15)]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((x,), {"distances": d}, "_mse() takes exactly 4 positional arguments (2 given)"),
        ((x,), {"locations": l}, "_mse() takes exactly 4 positional arguments (3 given)"),
        ((x, l), {"nb_anchors": 1}, "_mse() takes exactly 4 positional arguments (3 given)"),
        ((x, l, d), {"nb_anchors": 1}, "_mse() got an unexpected keyword argument 'nb_anchors'"),
        ((x, l, d), {"x": 1}, "_mse() got multiple values for keyword argument 'x'"),
        ((x, l, d), {"nb_anchors": 1, "x": 1}, "_mse() got an unexpected keyword argument 'nb_anchors'"),
        ((x, l, d), {"x": 1, "nb_anchors": 1}, "_mse() got multiple values for keyword argument 'x'"),
        ((x, l, d, 4), {}, "_mse() takes exactly 4 positional arguments (5 given)"),
        ((x, l, d, 4), {"z": 1}, "_mse() takes exactly 4 positional arguments (5 given)"),
    ],
)
def test_mse_binding_order_of_checks(engine, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        engine._mse(*args, **kwargs)
    assert str(info.value) == message
    assert module_entries(info.value) == [("kiv_debug_engine.DebugPostionEngine._mse", 28)]


def test_non_str_keywords_are_refused_by_the_module(engine):
    m = vars(Engine)["_mse"]
    with pytest.raises(TypeError) as info:
        call_directly(m, (engine, x, l, d), {1: 2})
    assert str(info.value) == "_mse() keywords must be strings"
    assert module_entries(info.value) == [("kiv_debug_engine.DebugPostionEngine._mse", 28)]
    # A parameter given by keyword is matched by identity before the key's type is looked at.
    with pytest.raises(TypeError, match=r"^_mse\(\) keywords must be strings$"):
        call_directly(m, (engine, x, l), {"distances": d, 1: 2})


def test_keywords_built_at_run_time_and_str_subclasses_bind(engine, Position):
    class Text(str):
        pass

    class Touchy(str):
        def __eq__(self, other):
            raise AssertionError("the keyword pass compares by content, not by __eq__")

        __hash__ = str.__hash__

    name = "".join(["dis", "tances"])
    assert name is not "distances"  # noqa: F632
    anchors = [Position(3, 4, 0)]
    assert engine._mse([0, 0, 0], anchors, **{name: [5]}) == 0.0
    m = vars(Engine)["set_anchor_positions"]
    call_directly(m, (engine,), {Text("anchor_positions"): anchors})
    assert engine.anchor_positions is anchors
    with pytest.raises(TypeError, match=r"^set_anchor_positions\(\) got an unexpected keyword argument 'other'$"):
        call_directly(m, (engine, anchors), {Touchy("other"): 1})
    with pytest.raises(TypeError, match=r"^set_anchor_positions\(\) got multiple values for keyword argument 'self'$"):
        call_directly(m, (engine, anchors), {Touchy("self"): 1})


class Logged(str):
    """A keyword whose hash and equality are its own, and which logs every call of them."""

    log = []

    def __new__(cls, text, hash_as=None, equal=None):
        key = super().__new__(cls, text)
        key.hash_as, key.equal = hash_as if hash_as is not None else text, equal
        return key

    def __hash__(self):
        Logged.log.append(("hash", str(self)))
        return hash(self.hash_as)

    def __eq__(self, other):
        Logged.log.append(("eq", str(self), str(other)))
        if isinstance(self.equal, Exception):
            raise self.equal
        return NotImplemented if self.equal is None else self.equal


# Keyword dicts for the named-parameter methods: str subclasses hashing as a parameter's name or
# not, equal to it by their __eq__ or not (NotImplemented: by str's), raising, and with other
# keys before and after them.
KEYWORDS = {
    "equal by its __eq__": ("set_anchor_positions", 1, lambda: {Logged("anchor_positions", equal=True): []}),
    "equal by str's": ("set_anchor_positions", 1, lambda: {Logged("anchor_positions"): []}),
    "other hash": ("set_anchor_positions", 1, lambda: {Logged("anchor_positions", hash_as="other"): []}),
    "unequal by its __eq__": ("set_anchor_positions", 1, lambda: {Logged("anchor_positions", equal=False): []}),
    "raising __eq__": ("set_anchor_positions", 1, lambda: {Logged("anchor_positions", equal=KeyError("eq")): []}),
    "other text, same hash, equal": ("set_anchor_positions", 1, lambda: {Logged("other", "anchor_positions", True): []}),
    "unequal, then the name": (
        "set_anchor_positions", 1, lambda: {Logged("anchors", "anchor_positions", False): 1, "anchor_positions": []}),
    "the name, then equal": (
        "set_anchor_positions", 1, lambda: {"anchor_positions": [], Logged("anchors", "anchor_positions", True): 1}),
    "several parameters": ("_mse", 2, lambda: {
        Logged("locations", equal=False): [], Logged("x", "distances", True): [], "locations": [],
        Logged("distances", "x", None): [5.0]}),
    "a later one raises": ("_mse", 2, lambda: {
        Logged("locations", equal=True): [], Logged("y", "distances", ValueError("late")): 0}),
    "twenty names, some of its hash": ("set_anchor_positions", 1, lambda: {
        **{Logged(f"k{i}", "anchor_positions" if i % 3 == 0 else None, False): i for i in range(20)},
        "anchor_positions": []}),
}


def vectorcall_with(callable_, args, kwargs):
    """The vectorcall entry with the dict's keys as the keyword names, in its order: as the
    interpreter unpacks `**kwargs`, without the copy into a new dict that `f(**kwargs)` makes."""
    call = ctypes.pythonapi.PyObject_VectorcallDict
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    return call(callable_, (ctypes.py_object * len(args))(*args), len(args), kwargs)


def tp_call_with(callable_, args, kwargs):
    """The type's call slot itself with this tuple and dict: the slot's wrapper may hand a dict of
    its own making over, which compares the keys again as it is made."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    slot = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)
    return slot(get_slot(type(callable_), 50))(callable_, args, kwargs)  # 50: Py_tp_call


def bind_both_ways(engine, case):
    method, positional, make = KEYWORDS[case]
    m = vars(Engine)[method]
    args = (engine, [0.0, 0.0, 0.0])[:positional]
    seen = []
    for call in (lambda kw: tp_call_with(m, args, kw), lambda kw: vectorcall_with(m, args, kw)):
        kw = make()
        Logged.log = []
        result = outcome(lambda: call(kw), as_is=True)
        seen.append((result, list(Logged.log)))
    return seen


@pytest.mark.skipif(sys.version_info < (3, 10), reason="PyType_GetSlot takes static types from 3.10")
@pytest.mark.parametrize("case", sorted(KEYWORDS))
def test_both_call_paths_bind_keywords_as_a_dict_lookup(engine, case):
    (dict_result, dict_log), (vector_result, vector_log) = bind_both_ways(engine, case)
    # The dict holds the hashes its maker computed; the names of a vectorcall are hashed in the
    # caller's order as lookups reach them, once each.
    hashed = [entry for entry in vector_log if entry[0] == "hash"]
    assert len(set(hashed)) == len(hashed)
    assert vector_result == dict_result and [entry for entry in vector_log if entry[0] == "eq"] == dict_log


# Where a key of the parameter's hash sits in the dict's index, and whether the lookup meets it
# twice on its probe path, follows from the hash: other hash seeds give other paths.
OTHER_HASH_SEEDS = f"""
import sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
import test_method_object as t
engine = t.Engine(1)
differing = []
for case in sorted(t.KEYWORDS):
    (dict_result, dict_log), (vector_result, vector_log) = t.bind_both_ways(engine, case)
    if (vector_result, [entry for entry in vector_log if entry[0] == "eq"]) != (dict_result, dict_log):
        differing.append(case)
print(differing)
"""


@pytest.mark.skipif(sys.version_info < (3, 10), reason="PyType_GetSlot takes static types from 3.10")
@pytest.mark.parametrize("seed", range(8))
def test_both_call_paths_bind_alike_under_other_hash_seeds(seed):
    assert run_python(OTHER_HASH_SEEDS, env={"PYTHONHASHSEED": str(seed)}).stdout == "[]\n"


def test_self_may_be_given_by_keyword(engine):
    Engine.__init__(self=engine, nb_anchors=7)
    assert engine.nb_anchors == 7
    assert Engine(nb_anchors=4).nb_anchors == 4


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.get_sse(1), "get_sse() takes exactly one argument (2 given)"),
        (lambda e: Engine.get_sse(), "get_sse() takes exactly one argument (0 given)"),
        (lambda e: Engine.get_sse(self=e), "get_sse() takes no keyword arguments"),
        (lambda e: e.get_sse(x=1), "get_sse() takes no keyword arguments"),
    ],
)
def test_one_argument_form(engine, call, message):
    with pytest.raises(TypeError) as info:
        call(engine)
    assert str(info.value) == message
    assert module_entries(info.value) == []


def test_one_argument_form_accepts_an_empty_keyword_dict(engine):
    assert engine.get_sse(**{}) == 0
    assert call_directly(vars(Engine)["get_sse"], (engine,), {}) == 0


def test_huge_argument_counts(engine):
    with pytest.raises(TypeError, match=r"\(100001 given\)"):
        engine._mse(*range(100000))
    with pytest.raises(TypeError, match=r"\(100000 given\)"):
        Engine.get_sse(*range(100000))


def test_binding_borrows_and_leaves_arguments_untouched(engine, Position):
    import sys

    anchors = [Position(3, 4, 0)]
    before = sys.getrefcount(anchors)
    for _ in range(100):
        engine._mse([0, 0, 0], anchors, [5])
        with pytest.raises(TypeError):
            engine._mse([0, 0, 0], anchors, [5], extra=1)
    assert sys.getrefcount(anchors) == before


# ---- random calls against the binding rules -----------------------------------------------------

def call_without_keywords(callable_, args):
    """The type's call slot with no keyword dictionary at all."""
    call = ctypes.pythonapi.PyObject_CallObject
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object]
    return call(type(callable_).__call__, (callable_, *args))


def binding_error(name, parameters, one_argument, args, kwargs):
    """The message the binding rules give for this call, or None when it binds."""
    if one_argument:
        if kwargs:
            return f"{name}() takes no keyword arguments"
        if len(args) != 1:
            return f"{name}() takes exactly one argument ({len(args)} given)"
        return None
    n, p = len(parameters), len(args)

    def count(given):
        return f"{name}() takes exactly {n} positional argument{'s' if n != 1 else ''} ({given} given)"

    if not kwargs:
        return count(p) if p != n else None
    if p > n:
        return count(p)
    for i in range(p, n):
        if parameters[i] not in kwargs:
            return count(i)
    if len(kwargs) > n - p:
        for key in kwargs:
            if not isinstance(key, str):
                return f"{name}() keywords must be strings"
            if key in parameters[p:]:
                continue
            if key in parameters[:p]:
                return f"{name}() got multiple values for keyword argument '{key}'"
            return f"{name}() got an unexpected keyword argument '{key}'"
    return None


class Text(str):
    pass


keys = st.one_of(
    st.sampled_from(list(dict.fromkeys(p for _, _, parameters, _ in METHODS for p in parameters))
                    + ["other", "xx", ""]),
    st.sampled_from(["x", "self", "distances", "q"]).map(Text),
    st.sampled_from(["x", "dis" + "tances"]).map(lambda s: "".join(list(s))),
    st.integers(0, 3),
    st.just(None),
)


@settings(max_examples=examples(1500), deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    st.sampled_from(METHODS),
    st.integers(0, 6),
    st.one_of(st.none(), st.dictionaries(keys, st.integers(), max_size=5)),
)
def test_random_calls_follow_the_binding_rules(monkeypatch, method, positional, kwargs):
    cls, name, parameters, line = method
    monkeypatch.setattr(kiv_debug_engine, "minimize", lambda *a, **k: (_ for _ in ()).throw(LookupError))
    m = vars(cls)[name]
    one_argument = len(parameters) == 1
    args = [types.SimpleNamespace(x=0.0, y=0.0, z=0, corrections=[], anchor_positions=[], sse=0)
            for _ in range(positional)]
    expected = binding_error(name, parameters, one_argument, args, kwargs)
    # The call slot gets the tuple and dict as they are; the interpreter's own calls come through
    # the vectorcall entry, with the keyword names in a tuple (and only str names pass there).
    callers = [lambda: call_without_keywords(m, args) if kwargs is None else call_directly(m, args, kwargs)]
    if kwargs is None or all(isinstance(key, str) for key in kwargs):
        callers.append(lambda: m(*args, **(kwargs or {})))
    for caller in callers:
        try:
            caller()
        except Exception as exc:
            entries = module_entries(exc)
            if expected is None:
                # It bound: whatever failed did so in the body, past the definition line.
                assert entries == [] or entries[0][1] != line
            else:
                assert type(exc) is TypeError and str(exc) == expected
                assert entries == ([] if one_argument else [(f"kiv_debug_engine.{cls.__name__}.{name}", line)])
        else:
            assert expected is None



def blocks_on_entry_to_get_sse(engine_class):
    """Memory blocks alive when get_sse's body reads `sse`, beyond those alive before the call."""
    seen = []

    class Probe(engine_class):
        @property
        def sse(self):
            seen.append(sys.getallocatedblocks())
            return 0

        @sse.setter
        def sse(self, value):
            pass

    e = Probe(1)
    e.get_sse()
    before = sys.getallocatedblocks()
    e.get_sse()
    return seen[-1] - before


@pytest.mark.skipif(sys.version_info < (3, 8), reason="no vectorcall before CPython 3.8")
def test_calls_through_an_instance_make_no_bound_method():
    import model

    # A Python method called through an instance makes neither a bound method nor a tuple.
    assert blocks_on_entry_to_get_sse(Engine) == blocks_on_entry_to_get_sse(model.DebugPostionEngine)
    assert type(Engine(1).get_sse).__name__ == "method"
