#!/usr/bin/env python3
"""Runs a fuzz target under atheris, or replays stored inputs through it without atheris.

    python tests/fuzz/run.py fuzz TARGET [libFuzzer options and corpus folders]
    python tests/fuzz/run.py replay TARGET FILE_OR_FOLDER...
    python tests/fuzz/run.py normalize binding FILE_OR_FOLDER...

TARGET is `binding` or `cost`. Replay prints one line per input before running it, so that the
last line before a crash names the input that made it, and ends with a count. Normalize rewrites
binding inputs whose first byte is no method's code to the code it stands for, the same call
(tests/fuzz/common.py); an input named by its SHA-1 is renamed by the new one.
"""

import hashlib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]

# Everything the targets import but their own code is loaded before atheris instruments
# imports, so that only the targets' Python code is traced for coverage.
import ctypes  # noqa: E402,F401
import fractions  # noqa: E402,F401
import decimal  # noqa: E402,F401
import functools  # noqa: E402,F401
import numpy  # noqa: E402,F401
import scipy.optimize  # noqa: E402,F401
import kiv_debug_engine  # noqa: E402,F401
import helpers  # noqa: E402,F401

TARGETS = ("binding", "cost")


def load(target):
    if target not in TARGETS:
        sys.exit(f"unknown target {target!r}; expected one of {', '.join(TARGETS)}")
    return __import__(target).one_input


def inputs(places):
    files = []
    for place in places:
        if os.path.isdir(place):
            files.extend(sorted(os.path.join(place, name) for name in os.listdir(place)))
        else:
            files.append(place)
    return files


def replay(target, places):
    one_input = load(target)
    files = inputs(places)
    for path in files:
        print(path, flush=True)
        with open(path, "rb") as stream:
            one_input(stream.read())
    print(f"replayed {len(files)} inputs", flush=True)


def normalize(target, places):
    normalized = getattr(__import__(target), "normalized", None) if target in TARGETS else None
    if normalized is None:
        sys.exit(f"only binding inputs name a method; {target!r} has nothing to normalize")
    files = inputs(places)
    changed = 0
    for path in files:
        with open(path, "rb") as stream:
            data = stream.read()
        new = normalized(data)
        if new == data:
            continue
        changed += 1
        folder, name = os.path.split(path)
        if re.fullmatch("[0-9a-f]{40}", name) and name == hashlib.sha1(data).hexdigest():
            os.remove(path)
            path = os.path.join(folder, hashlib.sha1(new).hexdigest())
        with open(path, "wb") as stream:
            stream.write(new)
    print(f"normalized {changed} of {len(files)} inputs", flush=True)


def fuzz(target, arguments):
    import atheris

    with atheris.instrument_imports():
        one_input = load(target)
    atheris.Setup([sys.argv[0]] + arguments, one_input)
    atheris.Fuzz()


def main():
    # libFuzzer runs its merge and fork workers as argv[0] with libFuzzer's options only, so
    # the target travels in the environment and this file is started again with those alone.
    target = os.environ.get("KIV_FUZZ_TARGET")
    if target:
        fuzz(target, sys.argv[1:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "fuzz":
        os.environ["KIV_FUZZ_TARGET"] = sys.argv[2]
        script = os.path.abspath(__file__)
        os.execv(sys.executable, [sys.executable, script] + sys.argv[3:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "replay":
        replay(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "normalize":
        normalize(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
