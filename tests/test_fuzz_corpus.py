"""The fuzzers' stored inputs, replayed on this build: each must end in a return or an exception.

The replay runs in a subprocess, so that a crash fails the test instead of ending the run; it
prints each input's path before running it, so the failure names the input.
"""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "fuzz", "run.py")


@pytest.mark.parametrize("target", ["binding", "cost"])
def test_stored_corpus_replays_without_a_crash(target):
    folder = os.path.join(HERE, "fuzz-corpus", target)
    count = len(os.listdir(folder))
    assert count > 0
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_FUZZ")}
    process = subprocess.run(
        [sys.executable, RUNNER, "replay", target, folder],
        capture_output=True, text=True, env=env, timeout=600,
    )
    lines = process.stdout.splitlines()
    assert process.returncode == 0, (
        f"exit {process.returncode} at {lines[-1:]}\n{process.stderr[-4000:]}"
    )
    assert lines[-1] == f"replayed {count} inputs"
