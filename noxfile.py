"""The test suite on every CPython that this machine has, one session per version.

    python -m pip install nox && python -m nox          # every version found
    python -m nox -s tests-3.12                          # one of them
"""

import glob
import os

import nox

# The supported versions, one list for every tool of the project.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools", "python-versions")) as _f:
    PYTHONS = [line.strip() for line in _f if line.strip() and not line.startswith("#")]

# pyenv's shims answer only for the versions selected in the shell; the interpreters themselves
# sit in per-version folders, so those are put on the path for nox to find.
_pyenv_bins = sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin")))
os.environ["PATH"] = os.pathsep.join(_pyenv_bins + [os.environ.get("PATH", "")])

nox.options.default_venv_backend = "venv"
nox.options.reuse_existing_virtualenvs = True
nox.options.error_on_missing_interpreters = False
nox.options.sessions = ["tests"]


@nox.session(python=PYTHONS)
def tests(session):
    # The type checkers' tests run in the main run only (pyproject.toml's test-core).
    session.install(".[test-core]")
    session.run("python", "-m", "pytest", "-p", "no:cacheprovider", *session.posargs)
