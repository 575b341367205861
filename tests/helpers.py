"""What the tests share: the module's traceback entries and what a call did.

Only the standard library is imported here, so that a fresh interpreter can use these before it
imports NumPy, SciPy or the module (or while it keeps them from being imported); NumPy is
imported where a value's bits are read.
"""

import collections
import contextlib
import ctypes
import ctypes.util
import io
import platform
import sys
import tracemalloc
import warnings

SOURCE_PATH = "tarvo_manager\\sources\\kiv_debug_engine"

# The module's methods, the one list the tests, the model's line table and the fuzz targets take
# them from, in the order each class defines them. A method's first line is that of its `def` in
# the source the traceback entries name (and in tests/model.py); `local_names` follow the
# parameters in its code object. `fuzz_code` is the byte by which a fuzz input names the method
# (tests/fuzz/common.py): a new method takes the next unused code, and a code never changes, so
# that no stored input changes its meaning.
Method = collections.namedtuple("Method",
                                "owner name parameters first_line local_names fuzz_code")
METHODS = (
    Method("Position", "__init__", ("self", "x", "y", "z"), 6, (), 0),
    Method("Position", "__repr__", ("self",), 11, (), 1),
    Method("DebugPostionEngine", "__init__", ("self", "nb_anchors"), 15, (), 2),
    Method("DebugPostionEngine", "set_anchor_positions", ("self", "anchor_positions"), 19, (), 3),
    Method("DebugPostionEngine", "compute_tag_position",
           ("self", "measurements", "initial_position"), 22, (), 4),
    Method("DebugPostionEngine", "get_sse", ("self",), 25, (), 5),
    Method("DebugPostionEngine", "_mse", ("self", "x", "locations", "distances"), 28,
           ("mse", "idx", "location", "distance", "distance_calculated"), 6),
    Method("DebugPostionEngine", "_optimize", ("self", "measurements", "initial_position"), 38,
           ("result", "pos"), 7),
)

# The architecture of this process as the module's sources tell them apart, by the name that
# platform.machine() gives it on Linux, macOS or Windows; None for any other, and for a 32-bit
# process on a 64-bit machine.
ARCHITECTURE = ({"x86_64": "x86_64", "amd64": "x86_64", "aarch64": "aarch64", "arm64": "aarch64"}
                .get(platform.machine().lower()) if sys.maxsize > 2**32 else None)

# The cost runs on C doubles only where the module can read the unit's floating-point control
# register (x86-64's MXCSR, aarch64's FPCR) to see that it runs as NumPy expects; elsewhere
# (32-bit, ppc64le, s390x, riscv64, ...) every step goes to the object operations, by design.
EXACT_ARITHMETIC = ARCHITECTURE is not None


def c_math_library():
    """The C library's floating-point environment functions (fesetround, feraiseexcept, ...), or
    None where they cannot be reached by name: libm where it is a library of its own, else the
    process's own symbols, in which musl's libc and macOS's libSystem carry them."""
    if sys.platform == "win32":
        return None  # the C runtime numbers the rounding modes and flags its own way
    library = ctypes.CDLL(ctypes.util.find_library("m"))
    return library if hasattr(library, "fesetround") else None


def module_frames(exc):
    """The frames of the traceback entries that the module added, each with its line, innermost
    last."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == SOURCE_PATH:
            found.append((tb.tb_frame, tb.tb_lineno))
        tb = tb.tb_next
    return found


def module_entries(exc):
    """The traceback entries that the module added, innermost last, as (function, line)."""
    return [(frame.f_code.co_name, line) for frame, line in module_frames(exc)]


def comparable(value):
    """A value as `==` can tell it apart: its exact type with its attributes, or with its bits."""
    if hasattr(value, "__dict__"):
        return (type(value), vars(value))
    import numpy as np

    return (type(value), np.asarray(value).tobytes())


def outcome(call, entries=module_entries, caught=None, as_is=False):
    """What a call did: ("value", its value) or ("raised", type, message, the traceback entries
    that `entries` finds), then what it printed and the warnings it gave.

    The value is made `comparable` unless `as_is`. Warnings are recorded here, every one, unless
    the caller records them in `caught` (under a state of its own); then the call's are those it
    adds to `caught`.
    """
    printed = io.StringIO()
    with contextlib.ExitStack() as stack:
        if caught is None:
            caught = stack.enter_context(warnings.catch_warnings(record=True))
            warnings.simplefilter("always")
        stack.enter_context(contextlib.redirect_stdout(printed))
        before = len(caught)
        try:
            value = call()
        except Exception as exc:  # the comparison is the point
            result = ("raised", type(exc), str(exc), entries(exc))
        else:
            result = ("value", value if as_is else comparable(value))
    return result + (printed.getvalue(), tuple((w.category, str(w.message)) for w in caught[before:]))


def call_directly(callable_, args, kwargs):
    """The type's call slot with exactly this tuple and dict, past the interpreter's own keyword
    checks: through the slot's wrapper, which hands both over as they are."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(type(callable_).__call__, (callable_, *args), kwargs)


def peak_bytes_of_call(call):
    """What `call()` allocates at its peak, beyond what it started with (after a warm-up call)."""
    call()  # warm caches and free lists
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        result = call()
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    del result
    return peak


def numpy_sum_runs_python_code():
    """Whether numpy.sum of an ndarray runs Python code that a profile function sees, as it does
    up to NumPy 2.4."""
    import sys

    import numpy as np

    seen, vector = [], np.arange(3.0)
    sys.setprofile(lambda frame, event, arg: seen.append(event == "call"))
    try:
        np.sum(vector)
    finally:
        sys.setprofile(None)
    return any(seen)
