"""Helpers for comparing the module with the pure-Python model on the same inputs."""

import re

import numpy as np

import model
from helpers import module_entries, outcome

_ADDRESS = re.compile(r"0x[0-9a-fA-F]+")


def masked(result):
    """An outcome with the addresses in its message masked, as each run makes its objects anew."""
    if result[0] != "raised":
        return result
    return result[:2] + (_ADDRESS.sub("0x?", result[2]),) + result[3:]


def module_outcome(call):
    return masked(outcome(call, module_entries, as_is=True))


def model_outcome(call):
    return masked(outcome(call, model.expected_entries, as_is=True))


def equivalent(a, b):
    """Same type (by name, so that the module's classes match the model's) and same bits."""
    if type(a).__name__ != type(b).__name__:
        return False
    if isinstance(a, np.ndarray):
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype == object:
            return all(equivalent(p, q) for p, q in zip(a.ravel(), b.ravel()))
        return a.tobytes() == b.tobytes()
    if isinstance(a, (float, complex, np.generic)):
        return np.asarray(a).tobytes() == np.asarray(b).tobytes()
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(equivalent(p, q) for p, q in zip(a, b))
    if type(a).__name__ == "Position":
        return vars(a).keys() == vars(b).keys() and all(
            equivalent(vars(a)[k], vars(b)[k]) for k in vars(a)
        )
    if a is b:
        return True
    try:
        if a == b:
            return True
    except Exception:
        pass
    # Objects built afresh for each run: alike when their types, texts and attributes are.
    same_text = _ADDRESS.sub("", repr(a)) == _ADDRESS.sub("", repr(b))
    same_attributes = getattr(a, "__dict__", {}).keys() == getattr(b, "__dict__", {}).keys()
    return type(a) is type(b) and same_text and same_attributes


_NOT_SUBSCRIPTABLE = re.compile(r"'(.+)' object is not subscriptable")
_SLICING_LINES = {34, 55}


def documented_slicing_message(expected):
    """Slicing from 2 goes through the mapping subscription only, and a type without one is
    reported as "unsliceable" where the interpreter says "not subscriptable"."""
    if expected[0] != "raised" or expected[1] is not TypeError or not expected[3]:
        return expected
    match = _NOT_SUBSCRIPTABLE.fullmatch(expected[2])
    if match is None or expected[3][-1][1] not in _SLICING_LINES:
        return expected
    return expected[:2] + (f"'{match.group(1)}' object is unsliceable",) + expected[3:]


def assert_same(got, expected):
    expected = documented_slicing_message(expected)
    assert got[0] == expected[0], (got, expected)
    if got[0] == "value":
        assert equivalent(got[1], expected[1]), (got, expected)
        assert got[2:] == expected[2:], (got, expected)
    else:
        assert got == expected
