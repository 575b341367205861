"""What both targets share: the methods, the ways of calling them, and the outcome rules.

An input must end in a return or a Python exception. A crash or a sanitizer report ends the
process; a SystemError means the module broke the C API's contract (a result with an exception
set, or a failure without one), so it escapes to the fuzzer as a finding too.
"""

import _thread
import atexit
import contextlib
import ctypes
import functools
import os
import sys
import time
import warnings

import kiv_debug_engine as kde

import helpers
import hostile

Position = kde.Position
Engine = kde.DebugPostionEngine

# A binding input names its method by its first byte, the method's code (tests/helpers.py). A
# byte that is no method's code stands for the code byte % FIRST_CODES, as every byte did while
# the eight first methods were chosen by byte % 8; the corpus is kept to bytes that are codes
# (tools/fuzz rewrites the others by `normalized`), so that the byte a new method takes as its
# code, the next unused one, is in no stored input and no stored input changes its meaning.
FIRST_CODES = 8
METHODS_BY_CODE = {m.fuzz_code: (getattr(kde, m.owner), m.name, m.parameters)
                   for m in helpers.METHODS}


def method_code(byte):
    return byte if byte in METHODS_BY_CODE else byte % FIRST_CODES


def choose_method(src):
    """(class, name, parameters) of the method an input names."""
    return METHODS_BY_CODE[method_code(src.below(256))]


def normalized(data):
    """The same input, with its first byte the code of the method it names."""
    if not data or data[0] in METHODS_BY_CODE:
        return data
    return bytes((method_code(data[0]),)) + data[1:]

# Ordinary calls reach the vectorcall entry. The slot wrapper and the method-wrapper hand the
# call slot a tuple and a dictionary of their own; functools.partial and C code calling
# PyObject_Call with its own dictionary (ctypes here, _thread in a new thread) reach the call
# slot where the interpreter has no vectorcall, and from 3.8 on the vectorcall entry with the
# dictionary unpacked.
PATHS = ("call", "bound", "slot", "method_wrapper", "partial", "pyobject_call", "thread")
DICT_PATHS = frozenset({"slot", "method_wrapper", "partial", "pyobject_call", "thread"})

# Known faults, left out of a run on request so that the fuzzer can look past them:
# KIV_FUZZ_AVOID=keyword-dict skips inputs where the call slot's keyword dictionary may drop a
# value the method was bound to while it runs; KIV_FUZZ_AVOID=recursion skips inputs that call
# a method again from inside itself (on the sanitizer build a fit recursing at the default
# limit already overflows the stack). Both skip only: the bytes decode as they always do.
AVOID = frozenset(os.environ.get("KIV_FUZZ_AVOID", "").replace(",", " ").split())

_object_call = ctypes.pythonapi.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = (ctypes.py_object, ctypes.py_object, ctypes.py_object)

# KIV_FUZZ_TRACE=1 prints each input's outcome, to see what the decoded calls reach.
TRACE = bool(os.environ.get("KIV_FUZZ_TRACE"))

_devnull = open(os.devnull, "w")
atexit.register(_devnull.close)


def caller(path, method, args, kwargs, split, call):
    """A function of no arguments making the call by `path`; it registers the dictionaries the
    callee sees, for the hostile objects to meddle with."""
    args = tuple(args)
    if path == "call":
        return lambda: method(*args, **kwargs)
    if path == "bound":
        if not args:
            return lambda: method(**kwargs)
        bound = method.__get__(args[0], type(args[0]))
        return lambda: bound(*args[1:], **kwargs)
    if path == "slot":
        return lambda: type(method).__call__(method, *args, **kwargs)
    if path == "method_wrapper":
        return lambda: method.__call__(*args, **kwargs)
    if path == "partial":
        first, later = {}, {}
        for i, key in enumerate(kwargs):
            (first if i < split else later)[key] = kwargs[key]
        partial = functools.partial(method, *args[:split], **first)
        call.mutables.append(partial.keywords)
        return lambda: partial(*args[split:], **later)
    own = dict(kwargs)
    call.mutables.append(own)
    if path == "pyobject_call":
        return lambda: _object_call(method, args, own)
    return lambda: _in_thread(method, args, own)


def _in_thread(method, args, kwargs):
    """PyObject_Call from a new thread; the thread's exception is raised here."""
    errors = []
    # sys.unraisablehook arrived in 3.8; before it a thread's exception is only printed.
    old_hook = getattr(sys, "unraisablehook", None)

    def hook(unraisable):
        errors.append(unraisable.exc_value)

    sys.unraisablehook = hook
    # The new thread holds the keyword dictionary (a fresh one, unlike an empty argument tuple)
    # until its function has returned or raised and the exception has gone to the hook.
    held = sys.getrefcount(kwargs)
    try:
        _thread.start_new_thread(method, args, kwargs)
        deadline = time.monotonic() + 60
        while sys.getrefcount(kwargs) > held and time.monotonic() < deadline:
            time.sleep(0.0002)
    finally:
        if old_hook is None:
            del sys.unraisablehook
        else:
            sys.unraisablehook = old_hook
    if errors:
        raise errors[0]


# AddressSanitizer's red zones make the module's frames several times larger, so under it the
# 1 MiB becomes 8 MiB (and tools/fuzz gives the main thread eight times its usual stack).
STACK_SCALE = 8 if "asan" in os.environ.get("LD_PRELOAD", "") else 1


def depth_and_stack(src):
    """The last decision of an input: a recursion limit of 10,000, as programs that recurse
    deeply set it, or a 1 MiB stack for new threads. The interpreter's own recursion through
    Python code and C calls ends in RecursionError under either, though not under both."""
    choice = src.below(8)
    if choice == 6:
        sys.setrecursionlimit(10000)
    elif choice == 7:
        _thread.stack_size(STACK_SCALE << 20)
    hostile.CURRENT.depth_limited = choice >= 6


def guarded(run):
    """Runs `run()` with the process-wide settings restored afterwards, output discarded and
    every exception but SystemError taken as an answer."""
    saved = hostile.snapshot()
    try:
        with warnings.catch_warnings(), contextlib.redirect_stdout(_devnull):
            warnings.simplefilter("ignore")
            run()
    except SystemError:
        raise
    except Exception as exc:
        if TRACE:
            print(f"raised {type(exc).__name__}: {str(exc)[:120]}", file=sys.stderr)
    else:
        if TRACE:
            print("returned", file=sys.stderr)
    finally:
        hostile.restore(saved)
