"""The cost's arithmetic on C doubles against the object operations and the model, bit for bit.

The module computes `_mse` on doubles when the fit vector is a native float64 array and the
coordinates and distances are floats; a byte-swapped copy of the same vector holds the same
values but leaves every step to the object operations, so each input runs three ways: exact,
generic and the pure-Python model.
"""

import builtins
import ctypes
import gc
import math
import os
import platform
import sys
import types
import warnings
import weakref

import numpy as np
import pytest

import kiv_debug_engine
import model
from conftest import examples, run_python
from helpers import (ARCHITECTURE, EXACT_ARITHMETIC, c_math_library, module_entries,
                     numpy_sum_runs_python_code, outcome, peak_bytes_of_call)

NUMPY_DEFAULTS = dict(divide="warn", over="warn", invalid="warn", under="ignore")
ERROR_STATES = {
    "defaults": NUMPY_DEFAULTS,
    "raise": dict(all="raise"),
    "raise on underflow only": dict(NUMPY_DEFAULTS, under="raise"),
}
# The C library's constants of the floating-point environment: on these architectures they are
# the bits of the unit's own control and status registers, in glibc, musl and Apple's libc alike.
FENV = {
    "x86_64": dict(rounding={"to nearest": 0, "downward": 0x400, "upward": 0x800, "toward zero": 0xC00},
                   invalid=0x01, divide_by_zero=0x04, overflow=0x08, underflow=0x10),
    "aarch64": dict(rounding={"to nearest": 0, "upward": 0x400000, "downward": 0x800000,
                              "toward zero": 0xC00000},
                    invalid=0x01, divide_by_zero=0x02, overflow=0x04, underflow=0x08),
}


def generic_copy(x):
    """The same values in the byte order that the exact arithmetic leaves to NumPy."""
    return x.astype(x.dtype.newbyteorder())


def run(ns, x, coordinates, distances, caught, entries):
    anchors = [ns.Position(ax, ay, 0) for ax, ay in coordinates]
    return outcome(lambda: ns.DebugPostionEngine(0)._mse(x, anchors, distances), entries, caught)


def three_ways_within(caught, x, coordinates, distances):
    """The three outcomes, inside a warnings recorder and an error state set by the caller."""
    exact = run(kiv_debug_engine, x, coordinates, distances, caught, module_entries)
    generic = run(kiv_debug_engine, generic_copy(x), coordinates, distances, caught, module_entries)
    reference = run(model, x, coordinates, distances, caught, model.expected_entries)
    return exact, generic, reference


class recording:
    """Records every warning, under the given NumPy error state."""

    def __init__(self, state):
        self.state = state

    def __enter__(self):
        self.warnings = warnings.catch_warnings(record=True)
        caught = self.warnings.__enter__()
        warnings.simplefilter("always")
        self.errstate = np.errstate(**self.state)
        self.errstate.__enter__()
        return caught

    def __exit__(self, *exc_info):
        self.errstate.__exit__(*exc_info)
        return self.warnings.__exit__(*exc_info)


def three_ways(x, coordinates, distances, state):
    with recording(state) as caught:
        return three_ways_within(caught, x, coordinates, distances)


def assert_three_ways_agree(x, coordinates, distances, state):
    exact, generic, reference = three_ways(x, coordinates, distances, state)
    assert exact == reference, (x, coordinates, distances)
    assert generic == reference, (x, coordinates, distances)


# ---- random inputs -----------------------------------------------------------------------------

def value_pools(rng):
    """Generators of n doubles, each of one kind the exact arithmetic must tell apart."""
    sign = lambda n: rng.choice([-1.0, 1.0], n)  # noqa: E731
    return [
        (0.55, lambda n: rng.uniform(-50, 50, n)),
        (0.10, lambda n: rng.standard_normal(n) * 10.0 ** rng.integers(-300, 300, n).astype(float)),
        (0.06, lambda n: sign(n) * rng.integers(1, 2**52, n).astype(float) * 2.0**-1074),
        # Around the magnitudes whose squares leave the normal range.
        (0.09, lambda n: sign(n) * np.ldexp(1.0 + rng.integers(-3, 4, n) * 2.0**-52,
                                            rng.choice([-538, -512, -511, -510, -509, 510, 511, 512], n))),
        (0.10, lambda n: rng.choice([np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0,
                                     np.finfo(float).max, np.finfo(float).tiny], n)),
        # Any bit pattern: NaN payloads, signalling NaNs, every exponent.
        (0.10, lambda n: rng.integers(0, 2**63, n, dtype=np.uint64).view(np.float64) * sign(n)),
    ]


def random_doubles(rng, pools, n):
    weights = np.array([w for w, _ in pools])
    choice = rng.choice(len(pools), n, p=weights / weights.sum())
    values = np.empty(n)
    for index, (_, draw) in enumerate(pools):
        where = choice == index
        with np.errstate(all="ignore"):
            values[where] = draw(int(where.sum()))
    return values


def random_inputs(rng, count):
    """Fit inputs; a third of them of ordinary values only, the rest mixed with special ones."""
    mixed = value_pools(rng)
    streams = {"ordinary": [mixed[0], mixed[1]], "mixed": mixed}
    drawn = {kind: (random_doubles(rng, pools, 0), 0) for kind, pools in streams.items()}
    for _ in range(count):
        anchors = int(rng.integers(0, 9))
        distances = max(0, anchors + int(rng.integers(-1, 2))) if rng.random() < 0.95 else 0
        corrections = max(0, anchors + int(rng.integers(-1, 2)))
        needed = 2 + corrections + 2 * anchors + distances
        kind = "ordinary" if rng.random() < 1 / 3 else "mixed"
        stream, used = drawn[kind]
        if used + needed > len(stream):
            stream, used = random_doubles(rng, streams[kind], 50_000), 0
        values = stream[used:used + needed]
        drawn[kind] = (stream, used + needed)
        x = values[: 2 + corrections].copy()
        coordinates = [(float(a), float(b)) for a, b in values[2 + corrections:][: 2 * anchors].reshape(-1, 2)]
        measured = values[2 + corrections + 2 * anchors:]
        kind = rng.integers(0, 3)
        if kind == 0:
            measured = [float(d) for d in measured]
        elif kind == 1:
            measured = [np.float64(d) for d in measured]
        else:
            measured = tuple(float(d) for d in measured)
        yield x, coordinates, measured


# Half a million inputs per error state, dealt out in shards of their own seeds so that a
# parallel run spreads them over its workers.
RANDOM_SHARDS = 10


@pytest.mark.parametrize("shard", range(RANDOM_SHARDS))
@pytest.mark.parametrize("state", ["defaults", "raise"])
def test_random_inputs_agree_bit_for_bit(state, shard):
    rng = np.random.default_rng([20261230 + len(state), shard])
    with recording(ERROR_STATES[state]) as caught:
        for x, coordinates, distances in random_inputs(rng, examples(500_000 // RANDOM_SHARDS)):
            exact, generic, reference = three_ways_within(caught, x, coordinates, distances)
            assert exact == reference, (x, coordinates, distances)
            assert generic == reference, (x, coordinates, distances)
            del caught[:]


@pytest.mark.parametrize("count", [0, 1, 7, 8, 9, 15, 16, 17, 127, 128, 129, 255, 256, 1000, 8192, 8193, 10_000])
def test_long_correction_sums_follow_numpy_order(count):
    # Magnitudes over many decades make every change of summation order show in the last bits.
    rng = np.random.default_rng(count)
    x = np.concatenate(([0.5, -0.25], rng.standard_normal(count) * 10.0 ** rng.uniform(-8, 8, count)))
    assert_three_ways_agree(x, [(1.0, 2.0)], [3.0], NUMPY_DEFAULTS)


# ---- edges of the exact arithmetic, under every error state ------------------------------------

HUGE = np.finfo(float).max
TINY = np.finfo(float).tiny
POW_APART = [float.fromhex(h) for h in
             ("-0x1.fe12fa2c289b3p+4", "0x1.f3206e65c60d0p+4", "0x1.ed41f86c5bc2cp+4", "-0x1.670c0a699f4fcp+5")]
EDGES = {
    "ordinary": ([0.5, -0.25, 0.1, -0.2], [(3.0, 4.0), (0.0, 2.0)], [5.0, 1.0]),
    "square overflows": ([1e200, 0.0, 0.0], [(0.0, 0.0)], [1.0]),
    "square underflows": ([1e-200, 0.0, 0.0], [(0.0, 0.0)], [1.0]),
    "offset at the square's lower bound": ([2.0**-510, 2.0**-510 * (1 - 2**-53), 0.0], [(0.0, 0.0)], [0.0]),
    "offset just below it": ([2.0**-510 * (1 - 2**-53), 0.0, 0.0], [(0.0, 0.0)], [0.0]),
    "square at the normal range": ([2.0**-511, 0.0, 0.0], [(0.0, 0.0)], [0.0]),
    "offset at the upper bound": ([2.0**511, 0.0, 0.0], [(0.0, 0.0)], [0.0]),
    "offset just above it": ([2.0**511 * (1 + 2**-52), 0.0, 0.0], [(0.0, 0.0)], [0.0]),
    "subnormal offset": ([5e-324, 0.0, 0.0], [(0.0, 0.0)], [0.0]),
    "residual overflows": ([0.0, 0.0, -HUGE], [(0.0, 0.0)], [HUGE]),
    "sum of squares overflows": ([0.0, 0.0, 1e154, 1e154, 1e154], [(0.0, 0.0)] * 3, [0.0, 0.0, 0.0]),
    "penalty sum overflows": ([0.0, 0.0, HUGE, HUGE], [], [1.0]),
    "penalty square overflows": ([0.0, 0.0, 1e160], [], [1.0]),
    "penalty square underflows": ([0.0, 0.0, 1e-170], [], [1.0]),
    "subnormal corrections": ([0.0, 0.0, 5e-324, 5e-324], [], [1.0]),
    "quotient underflows": ([TINY ** 0.5, 0.0, 0.0], [(0.0, 0.0)], [0.0] * 3),
    "quotient at the normal range": ([(4 * TINY) ** 0.5, 0.0, 0.0], [(0.0, 0.0)], [0.0] * 4),
    "no distances": ([0.5, 0.5, 0.5], [], []),
    "no distances and no penalty": ([0.5, 0.5], [], []),
    "inf - inf": ([np.inf, 0.0, 0.0], [(np.inf, 0.0)], [1.0]),
    "infinite distance": ([0.0, 0.0, 0.0], [(1.0, 1.0)], [np.inf]),
    "NaN anchor": ([0.0, 0.0, 0.0], [(np.nan, 1.0)], [1.0]),
    "two NaN payloads": ([np.frombuffer(np.uint64(0x7FF8000000000123).tobytes())[0], 0.0, 0.0],
                         [(-np.nan, 0.0)], [np.nan]),
    "signed zeros": ([-0.0, -0.0, -0.0], [(0.0, -0.0)], [-0.0]),
    # pow rounds these squares to the other side of halfway than their product does.
    "offsets that pow squares apart from the product":
        ([POW_APART[0], POW_APART[1], 0.0], [(0.0, 0.0)], [0.0]),
    "residual that pow squares apart from the product": ([0.0, 0.0, 0.0], [(0.0, 0.0)], [-POW_APART[2]]),
    "penalty that pow squares apart from the product": ([0.0, 0.0, POW_APART[3]], [], [1.0]),
}
ROUNDING_MODES = ["to nearest", "downward", "upward", "toward zero"]


def test_the_squares_that_pow_rounds_apart_are_such():
    assert all(math.pow(v, 2.0) != v * v for v in POW_APART)


@pytest.mark.parametrize("state", ERROR_STATES)
@pytest.mark.parametrize("case", EDGES)
def test_edges_agree_bit_for_bit(case, state):
    x, coordinates, distances = EDGES[case]
    assert_three_ways_agree(np.array(x), coordinates, distances, ERROR_STATES[state])


@pytest.fixture
def fenv():
    """The C library's floating-point environment functions and this architecture's constants."""
    if ARCHITECTURE not in FENV:
        pytest.skip(f"no table of the floating-point constants for {platform.machine()}")
    libm = c_math_library()
    if libm is None:
        pytest.skip("no C99 floating-point environment functions by name here")
    return libm, FENV[ARCHITECTURE]


@pytest.mark.parametrize("mode", ROUNDING_MODES)
def test_edges_agree_in_every_rounding_mode(fenv, mode):
    libm, constants = fenv
    results = {}
    assert libm.fesetround(constants["rounding"][mode]) == 0
    try:
        assert libm.fegetround() == constants["rounding"][mode]
        for case, (x, coordinates, distances) in EDGES.items():
            for state in ("defaults", "raise"):
                results[case, state] = three_ways(np.array(x), coordinates, distances,
                                                  ERROR_STATES[state])
    finally:
        libm.fesetround(0)
    for key, (exact, generic, reference) in results.items():
        assert exact == reference, key
        assert generic == reference, key


def test_flags_left_raised_before_the_call_change_nothing(fenv):
    libm, constants = fenv
    all_flags = sum(constants[flag] for flag in ("invalid", "divide_by_zero", "overflow", "underflow"))
    for case, (x, coordinates, distances) in EDGES.items():
        assert libm.feraiseexcept(all_flags) == 0
        assert libm.fetestexcept(all_flags) == all_flags
        exact, _, reference = three_ways(np.array(x), coordinates, distances, ERROR_STATES["raise"])
        assert exact == reference, case


# Where glibc and musl keep the bits that make the unit flush tiny numbers to zero in their
# fenv_t, which fesetenv loads whole: x86-64's MXCSR at byte 28, aarch64's FPCR at byte 0.
FLUSHING = {
    "x86_64": (28, {"flush to zero": 0x8000, "denormals are zero": 0x0040}),
    "aarch64": (0, {"flush to zero": 1 << 24}),
}
# A product that each mode turns into zero: a subnormal result, or a subnormal operand.
FLUSHED = {"flush to zero": (2.0**-1000, 2.0**-60), "denormals are zero": (5e-324, 2.0)}


@pytest.mark.parametrize("mode", FLUSHED)
def test_flushing_modes_leave_every_step_to_the_object_operations(fenv, mode):
    libm, _ = fenv
    offset, modes = FLUSHING[ARCHITECTURE]
    if not sys.platform.startswith("linux") or mode not in modes:
        pytest.skip(f"no {mode} mode known by its place in this C library's fenv_t")
    saved = ctypes.create_string_buffer(64)
    assert libm.fegetenv(saved) == 0
    flushing = ctypes.create_string_buffer(saved.raw, 64)
    control = int.from_bytes(saved.raw[offset:offset + 4], sys.byteorder) | modes[mode]
    flushing[offset:offset + 4] = control.to_bytes(4, sys.byteorder)
    call = EXACT_CALLS["float distances"]()
    results = {}
    assert libm.fesetenv(flushing) == 0
    try:
        flushed = np.multiply(*FLUSHED[mode])
        peak = peak_bytes_of_call(call)
        for case, (x, coordinates, distances) in EDGES.items():
            for state in ("defaults", "raise"):
                results[case, state] = three_ways(np.array(x), coordinates, distances,
                                                  ERROR_STATES[state])
    finally:
        assert libm.fesetenv(saved) == 0
    assert flushed == 0.0 and np.multiply(*FLUSHED[mode]) != 0.0
    assert peak > 2 * sys.getsizeof(np.float64(0.0))
    for key, (exact, generic, reference) in results.items():
        assert exact == reference, key
        assert generic == reference, key


# ---- rebound globals and functions -------------------------------------------------------------

class Spy:
    """Calls through to `function` and counts the calls."""

    def __init__(self, function):
        self.function, self.calls = function, 0

    def __call__(self, *args):
        self.calls += 1
        return self.function(*args)


def rebind_math_global(monkeypatch, spy_sqrt):
    fake = types.SimpleNamespace(sqrt=spy_sqrt)
    monkeypatch.setattr(kiv_debug_engine, "math", fake)
    monkeypatch.setattr(model, "math", fake)


def rebind_np_global(monkeypatch, spy_sum, spy_abs):
    fake = types.SimpleNamespace(sum=spy_sum, abs=spy_abs)
    monkeypatch.setattr(kiv_debug_engine, "np", fake)
    monkeypatch.setattr(model, "np", fake)


def shadow_by_class(monkeypatch, module, functions):
    """Gives `module` a class whose properties answer for `functions`, its dict untouched: the
    class's data descriptors come before the module's dict in every attribute read."""
    properties = {name: property(lambda self, function=function: function)
                  for name, function in functions.items()}
    monkeypatch.setattr(module, "__class__", type("Shadowing", (types.ModuleType,), properties))


REBINDINGS = {
    "math.sqrt": lambda mp, spies: mp.setattr(math, "sqrt", spies["sqrt"]),
    "numpy.sum": lambda mp, spies: mp.setattr(np, "sum", spies["sum"]),
    "numpy.abs": lambda mp, spies: mp.setattr(np, "abs", spies["abs"]),
    "the global math": lambda mp, spies: rebind_math_global(mp, spies["sqrt"]),
    "the global np": lambda mp, spies: rebind_np_global(mp, spies["sum"], spies["abs"]),
}


@pytest.mark.parametrize("rebinding", REBINDINGS)
def test_rebound_functions_are_called(monkeypatch, rebinding):
    real = {"sqrt": math.sqrt, "sum": np.sum, "abs": np.abs}
    coordinates, distances = [(3.0, 4.0), (0.0, 2.0), (1.0, 1.0)], [5.0, 1.0, 2.0]
    x = np.array([0.5, -0.25, 0.1, -0.2, 0.3])
    counts = {}
    for ns in (kiv_debug_engine, model):
        spies = {key: Spy(function) for key, function in real.items()}
        anchors = [ns.Position(ax, ay, 0) for ax, ay in coordinates]
        before = ns.DebugPostionEngine(0)._mse(x, anchors, distances)  # what the module remembers
        with monkeypatch.context() as mp:
            REBINDINGS[rebinding](mp, spies)
            value = ns.DebugPostionEngine(0)._mse(x, anchors, distances)
        counts[ns.__name__] = ({key: spy.calls for key, spy in spies.items()},
                               type(value), np.asarray(value).tobytes())
        after = ns.DebugPostionEngine(0)._mse(x, anchors, distances)
        assert sum(spy.calls for spy in spies.values()) == sum(counts[ns.__name__][0].values())
        assert np.asarray(after).tobytes() == np.asarray(before).tobytes()
    assert counts["kiv_debug_engine"] == counts["model"]
    assert sum(counts["model"][0].values()) > 0


# In a fresh interpreter: once a process has started a second thread, free-threaded CPython 3.13
# makes every new module object immortal (its stand-in for deferred reference counting), and the
# suite's process has threads (pytest-xdist's among them), so the stand-in could never go there.
MODULE_READ_ONCE = f"""
import gc, sys, types, weakref
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np
import kiv_debug_engine
import model

global_name = sys.argv[1]
alive = []
for ns in (kiv_debug_engine, model):
    stand_in = types.ModuleType("stand_in")
    vars(stand_in).update(vars(getattr(ns, global_name)))
    kept = getattr(ns, global_name)
    setattr(ns, global_name, stand_in)
    try:
        ns.DebugPostionEngine(0)._mse(np.array([0.5, -0.25, 0.1]), [ns.Position(3.0, 4.0, 0)], [5.0])
    finally:
        setattr(ns, global_name, kept)
    gone = weakref.ref(stand_in)
    del stand_in
    gc.collect()
    alive.append(gone() is not None)
print(alive)
"""


@pytest.mark.parametrize("global_name", ["math", "np"])
def test_a_module_read_once_is_not_kept(global_name):
    # Nothing of a call survives it: a module the cost read through a rebound global goes when
    # its caller lets it go, as it does with the model.
    assert run_python(MODULE_READ_ONCE, global_name).stdout.split() == ["[False,", "False]"]


# A module whose class shadows its dict. The interpreter's own specialised reads of module
# attributes may keep reading the dict here (3.14 does), so the module is held to the attribute
# rules themselves: the class's data descriptors come first, at every read.
SHADOWING_CLASSES = {
    "math's class": (lambda mp, spies: shadow_by_class(mp, math, {"sqrt": spies["sqrt"]}),
                     {"sqrt": 3, "sum": 0, "abs": 0}),
    "numpy's class": (lambda mp, spies: shadow_by_class(mp, np, {"sum": spies["sum"], "abs": spies["abs"]}),
                      {"sqrt": 0, "sum": 1, "abs": 1}),
}


@pytest.mark.parametrize("case", SHADOWING_CLASSES)
def test_a_class_that_shadows_a_modules_dict_is_followed(monkeypatch, case):
    shadow, expected_calls = SHADOWING_CLASSES[case]
    spies = {key: Spy(function) for key, function in {"sqrt": math.sqrt, "sum": np.sum, "abs": np.abs}.items()}
    anchors = [kiv_debug_engine.Position(ax, ay, 0) for ax, ay in [(3.0, 4.0), (0.0, 2.0), (1.0, 1.0)]]
    x = np.array([0.5, -0.25, 0.1, -0.2, 0.3])
    call = lambda: kiv_debug_engine.DebugPostionEngine(0)._mse(x, anchors, [5.0, 1.0, 2.0])  # noqa: E731
    before = call()  # what the module remembers
    with monkeypatch.context() as mp:
        shadow(mp, spies)
        shadowed = call()
    assert {key: spy.calls for key, spy in spies.items()} == expected_calls
    assert np.asarray(shadowed).tobytes() == np.asarray(before).tobytes()


class CountingNumpy:
    """NumPy as numpy.sum's own code may name it, with an `add` whose reductions are counted."""

    def __init__(self):
        self.add = types.SimpleNamespace(reduce=Spy(np.add.reduce))
        self.spy = self.add.reduce

    def __getattr__(self, name):
        return getattr(np, name)


def sum_global(name, replacement):
    """Rebinds a global of numpy.sum's Python code, where it has that code and global."""

    def rebind(mp):
        function = getattr(np.sum, "__wrapped__", np.sum)
        namespace = getattr(function, "__globals__", {})
        if name not in namespace:
            pytest.skip(f"numpy.sum reads no global {name} here")
        mp.setitem(namespace, name, replacement)

    return rebind


def counted_isinstance(mp):
    spy = Spy(isinstance)
    mp.setattr(builtins, "isinstance", spy)
    return spy


def counting_numpy(mp):
    fake = CountingNumpy()
    sum_global("np", fake)(mp)
    return fake.spy


def multiplying_code(mp):
    """numpy.sum's own function made to multiply the magnitudes instead."""
    function = getattr(np.sum, "__wrapped__", np.sum)
    if not hasattr(function, "__code__"):
        pytest.skip("numpy.sum is no Python function here")
    mp.setattr(function, "__code__", (lambda a, *args, **kwargs: np.multiply.reduce(a)).__code__)


# What numpy.sum's Python code reads besides NumPy's add and _wrapreduction (on the NumPy
# releases where the sum of an ndarray runs it); each returns the spy it installs, if any.
SUM_CODE_CHANGES = {
    "its _gentype": sum_global("_gentype", np.ndarray),  # every array a generator: TypeError
    "its np": counting_numpy,
    "the builtin isinstance": counted_isinstance,
    "its code": multiplying_code,
}


@pytest.mark.skipif(not numpy_sum_runs_python_code(), reason="numpy.sum of an ndarray runs no Python code")
@pytest.mark.parametrize("change", SUM_CODE_CHANGES)
def test_changes_to_what_numpy_sums_code_reads_are_followed(monkeypatch, change):
    x = np.array([0.5, -0.25, 0.1, -0.2, 0.3])
    results = []
    for ns, entries in ((model, model.expected_entries), (kiv_debug_engine, module_entries)):
        anchors = [ns.Position(3.0, 4.0, 0), ns.Position(0.0, 2.0, 0)]
        call = lambda: ns.DebugPostionEngine(0)._mse(x, anchors, [5.0, 1.0])  # noqa: E731
        plain = outcome(call, entries)  # also what the module remembers
        with monkeypatch.context() as mp:
            spy = SUM_CODE_CHANGES[change](mp)
            changed = outcome(call, entries)
        results.append((changed, spy.calls if spy is not None else None))
    assert results[0] == results[1]


# A key of math's or NumPy's dict that compares by Python code, met before the name looked up:
# every lookup of that name runs it, as the interpreter's attribute reads do.
KEY_THAT_COMPARES = f"""
import sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np
import kiv_debug_engine
import model

module, attribute = {{"math": (kiv_debug_engine.math, "sqrt"), "np": (np, "sum")}}[sys.argv[1]]

class Key(str):
    compared = 0
    __hash__ = str.__hash__

    def __eq__(self, other):
        Key.compared += 1
        return False

x = np.array([0.5, -0.25, 0.1, -0.2, 0.3])
counts = []
for ns in (kiv_debug_engine, model):
    anchors = [ns.Position(3.0, 4.0, 0), ns.Position(0.0, 2.0, 0), ns.Position(1.0, 1.0, 0)]
    ns.DebugPostionEngine(0)._mse(x, anchors, [5.0, 1.0, 2.0])
    namespace = vars(module)
    value = namespace.pop(attribute)
    key = Key(attribute)
    namespace[key] = None
    namespace[attribute] = value
    Key.compared = 0
    for _ in range(3):
        ns.DebugPostionEngine(0)._mse(x, anchors, [5.0, 1.0, 2.0])
    counts.append(Key.compared)
    del namespace[key]
print(counts)
"""


@pytest.mark.parametrize("module", ["math", "np"])
def test_a_key_that_compares_runs_at_every_lookup(module):
    counts = eval(run_python(KEY_THAT_COMPARES, module).stdout)
    assert counts[0] == counts[1] > 0


def test_rebound_function_with_other_results_is_followed(monkeypatch):
    monkeypatch.setattr(math, "sqrt", lambda value: 10.0)
    anchors = [kiv_debug_engine.Position(3.0, 4.0, 0)]
    value = kiv_debug_engine.DebugPostionEngine(0)._mse(np.array([0.0, 0.0, 0.0]), anchors, [5.0])
    assert value == 25.0 and type(value) is np.float64


# ---- Python code between the reads -------------------------------------------------------------

def meddling_anchor_class(ns, meddle):
    """An anchor class whose `x` property runs `meddle` before answering."""

    class Meddling(ns.Position):
        @property
        def x(self):
            meddle(self)
            return self.__dict__["x"]

        @x.setter
        def x(self, value):
            self.__dict__["x"] = value

    return Meddling


MEDDLING = {
    "writes the fit vector": lambda ctx, anchor: ctx["x"].__setitem__(slice(None), 7.5),
    "shrinks the fit vector": lambda ctx, anchor: ctx["x"].resize((1,), refcheck=False),
    "grows the fit vector": lambda ctx, anchor: ctx["x"].resize((40,), refcheck=False),
    "reinterprets the fit vector": lambda ctx, anchor: setattr(ctx["x"], "dtype", np.int64),
    "reshapes the fit vector": lambda ctx, anchor: setattr(ctx["x"], "shape", (2, -1)),
    "rebinds math.sqrt": lambda ctx, anchor: setattr(ctx["math"], "sqrt", lambda v: 1.0),
    "rebinds numpy.sum": lambda ctx, anchor: setattr(ctx["np"], "sum", lambda v: np.float64(3.0)),
    "empties the anchors": lambda ctx, anchor: ctx["anchors"].clear(),
    "adds a distance": lambda ctx, anchor: ctx["distances"].append(0.5),
    "turns a distance into an int": lambda ctx, anchor: ctx["distances"].__setitem__(-1, 2),
}


@pytest.mark.parametrize("meddling", MEDDLING)
def test_python_code_between_reads_is_honoured(monkeypatch, meddling):
    outcomes = []
    for ns in (kiv_debug_engine, model):
        with monkeypatch.context() as mp:
            mp.setattr(math, "sqrt", math.sqrt)
            mp.setattr(np, "sum", np.sum)
            ctx = {"x": np.array([0.5, -0.25, 0.1, -0.2, 0.3, 0.4]), "math": math, "np": np}
            Meddling = meddling_anchor_class(ns, lambda anchor: MEDDLING[meddling](ctx, anchor))
            ctx["anchors"] = [ns.Position(1.0, 2.0, 0), Meddling(3.0, 4.0, 0), ns.Position(0.0, 1.0, 0)]
            ctx["distances"] = [1.0, 2.0, 3.0]
            entries = module_entries if ns is kiv_debug_engine else model.expected_entries
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                call = lambda: ns.DebugPostionEngine(0)._mse(ctx["x"], ctx["anchors"], ctx["distances"])  # noqa: E731
                outcomes.append(outcome(call, entries, caught))
    assert outcomes[0] == outcomes[1]


# ---- the exact arithmetic is taken ------------------------------------------------------------

def cost_call(x, distances, anchors=None):
    Position = kiv_debug_engine.Position
    anchors = anchors if anchors is not None else [Position(3.0, 4.0, 0), Position(0.0, 2.0, 0)]
    engine = kiv_debug_engine.DebugPostionEngine(0)
    return lambda: engine._mse(x, anchors, distances)


EXACT_CALLS = {
    "float distances": lambda: cost_call(np.array([0.5, -0.25, 0.1, -0.2]), [5.0, 1.0]),
    "float64 distances in a tuple": lambda: cost_call(np.array([0.5, -0.25, 0.1, -0.2]),
                                                      (np.float64(5.0), np.float64(1.0))),
    "a strided fit vector": lambda: cost_call(np.arange(8.0)[::2], [5.0, 1.0]),
    "more corrections than pairs": lambda: cost_call(np.arange(30.0), [5.0, 1.0]),
}
GENERIC_CALLS = {
    "byte-swapped fit vector": lambda: cost_call(generic_copy(np.array([0.5, -0.25, 0.1, -0.2])), [5.0, 1.0]),
    "float32 fit vector": lambda: cost_call(np.array([0.5, -0.25, 0.1, -0.2], np.float32), [5.0, 1.0]),
    "int distances": lambda: cost_call(np.array([0.5, -0.25, 0.1, -0.2]), [5, 1]),
    "int coordinates": lambda: cost_call(np.array([0.5, -0.25, 0.1, -0.2]), [5.0, 1.0],
                                         [kiv_debug_engine.Position(3, 4, 0)]),
}


@pytest.mark.parametrize("case", EXACT_CALLS)
def test_exact_cost_allocates_only_its_result(case):
    # The result, a NumPy float64, is all the exact arithmetic allocates, wherever it runs.
    assert (peak_bytes_of_call(EXACT_CALLS[case]()) <= 2 * sys.getsizeof(np.float64(0.0))) == EXACT_ARITHMETIC


@pytest.mark.parametrize("case", GENERIC_CALLS)
def test_other_operands_take_the_object_operations(case):
    assert peak_bytes_of_call(GENERIC_CALLS[case]()) > 2 * sys.getsizeof(np.float64(0.0))
