"""What the standard library and the tools make of the module: signatures, help, pickling,
copies, doctest, mocks and type checking."""

import ast
import copy
import doctest
import fnmatch
import importlib.util
import inspect
import pathlib
import pickle
import pydoc
import re
import subprocess
import sys
from unittest import mock

import numpy as np
import pytest

import kiv_debug_engine
from kiv_debug_engine import DebugPostionEngine, Position
from test_method_object import METHODS, METHOD_IDS

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("cls, name, parameters, line", METHODS, ids=METHOD_IDS)
def test_signatures(cls, name, parameters, line):
    assert list(inspect.signature(getattr(cls, name)).parameters) == list(parameters)
    instance = cls.__new__(cls)
    assert list(inspect.signature(getattr(instance, name)).parameters) == list(parameters[1:])


def test_class_signatures():
    assert str(inspect.signature(Position)) == "(x, y, z)"
    assert str(inspect.signature(DebugPostionEngine)) == "(nb_anchors)"


def test_help_and_pydoc_render():
    text = pydoc.render_doc(kiv_debug_engine, renderer=pydoc.plaintext)
    for name in ("class DebugPostionEngine", "class Position", "compute_tag_position(self, measurements, initial_position)"):
        assert name in text
    pydoc.HTMLDoc().document(kiv_debug_engine)


def fitted_position():
    p = Position(1.5, np.float64(2.5), 0)
    p.corrections = np.array([0.25, -0.5])
    return p


@pytest.mark.parametrize("copier", [lambda o: pickle.loads(pickle.dumps(o)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_positions_and_engines_round_trip(copier):
    p = copier(fitted_position())
    assert type(p) is Position and (p.x, p.y, p.z) == (1.5, 2.5, 0)
    assert type(p.y) is np.float64 and np.array_equal(p.corrections, [0.25, -0.5])

    engine = DebugPostionEngine(2)
    engine.set_anchor_positions([Position(0.0, 0.0, 0), Position(4.0, 0.0, 0)])
    engine.sse = np.float64(0.125)
    clone = copier(engine)
    assert type(clone) is DebugPostionEngine and clone.nb_anchors == 2 and clone.get_sse() == 0.125
    assert [repr(a) for a in clone.anchor_positions] == ["(0.0, 0.0, 0)", "(4.0, 0.0, 0)"]
    start = Position(2.0, 1.0, 0)
    start.corrections = [0.0, 0.0]
    assert repr(clone.compute_tag_position([2.0, 2.0], start)) == repr(engine.compute_tag_position([2.0, 2.0], start))


@pytest.mark.parametrize("cls, name, parameters, line", METHODS, ids=METHOD_IDS)
def test_method_objects_pickle_and_copy_by_name(cls, name, parameters, line):
    m = vars(cls)[name]
    assert pickle.loads(pickle.dumps(m)) is m
    assert copy.deepcopy(m) is m and copy.copy(m) is m


def test_doctest_runs_clean():
    result = doctest.testmod(kiv_debug_engine)
    assert (result.failed, result.attempted) == (0, 0)


def test_autospec():
    spec = mock.create_autospec(DebugPostionEngine, instance=True)
    spec.compute_tag_position([1.0], Position(0, 0, 0))
    spec.compute_tag_position.assert_called_once_with([1.0], mock.ANY)
    with pytest.raises(AttributeError):
        spec.not_a_method
    # The constructor's signature is enforced; methods are checked only when they are Python
    # functions, which is mock's rule for every native callable.
    constructor = mock.create_autospec(DebugPostionEngine)
    constructor(nb_anchors=4)
    with pytest.raises(TypeError):
        constructor()


def mypy(*arguments, cwd):
    pytest.importorskip("mypy")
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", *arguments],
                          capture_output=True, text=True, cwd=cwd, timeout=300)


def test_stubs_type_check_the_readme_program(tmp_path):
    process = mypy("--strict", str(ROOT / "examples" / "readme_usage.py"), cwd=tmp_path)
    assert process.returncode == 0, process.stdout
    misuse = tmp_path / "misuse.py"
    misuse.write_text(
        "from kiv_debug_engine import DebugPostionEngine, Position\n"
        "Position(1.0, 2.0)\n"
        "DebugPostionEngine(4).set_anchor_positions()\n"
        "reveal_type(DebugPostionEngine(4).compute_tag_position([], None))\n"
    )
    process = mypy("--strict", str(misuse), cwd=tmp_path)
    assert 'Missing positional argument "z" in call to "Position"' in process.stdout
    assert 'Missing positional argument "anchor_positions"' in process.stdout
    assert 'Revealed type is "kiv_debug_engine.FittedPosition"' in process.stdout


def type_check_only_classes():
    """The classes that the stubs declare for type checkers only, absent from the module."""
    tree = ast.parse((ROOT / "kiv_debug_engine.pyi").read_text())
    return [node.name for node in tree.body if isinstance(node, ast.ClassDef)
            and any(getattr(d, "id", None) == "type_check_only" for d in node.decorator_list)]


def test_stubs_match_the_module(tmp_path):
    pytest.importorskip("mypy")
    arguments = []
    stubtest = pathlib.Path(importlib.util.find_spec("mypy").submodule_search_locations[0], "stubtest.py")
    if "is_type_check_only" not in stubtest.read_text():
        # Older stubtest (mypy 1.4, the last release for CPython 3.7) looks for the classes marked
        # @type_check_only in the module too; newer ones check that they are absent from it.
        allowlist = tmp_path / "allowlist"
        allowlist.write_text("".join(f"kiv_debug_engine.{name}\n" for name in type_check_only_classes()))
        arguments = ["--allowlist", str(allowlist)]
    process = subprocess.run([sys.executable, "-m", "mypy.stubtest", "kiv_debug_engine", *arguments],
                             capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert process.returncode == 0, process.stdout
    assert type_check_only_classes() == ["FittedPosition", "Anchor", "StartPosition", "SizedIterable"]
    assert not any(hasattr(kiv_debug_engine, name) for name in type_check_only_classes())


def supported_versions():
    lines = (ROOT / "tools" / "python-versions").read_text().splitlines()
    return [line for line in lines if line and not line.startswith("#")]


def test_every_list_of_supported_versions_is_the_one_list():
    versions = supported_versions()
    assert versions[0] == "3.7" and "%d.%d" % sys.version_info[:2] in versions
    pyproject = (ROOT / "pyproject.toml").read_text()
    classified = re.findall(r'"Programming Language :: Python :: (3\.\d+)"', pyproject)
    assert classified == versions
    assert 'requires-python = ">=%s"' % versions[0] in pyproject
    built = re.search(r'^build = "([^"]*)"$', pyproject, re.M).group(1).split()
    assert built == ["cp%s-*" % version.replace(".", "") for version in versions] + [
        "cp%st-*" % version.replace(".", "") for version in FREE_THREADED]
    assert set(FREE_THREADED) <= set(versions)


# The CPythons that each cibuildwheel release of the wheel workflow builds, oldest and newest.
CIBUILDWHEEL_PYTHONS = {"2.23.3": ("3.7", "3.13"), "3.4.1": ("3.8", "3.14"), "4.2.0": ("3.9", "3.15")}
# The free-threaded CPythons that the wheels are built for, and those that each release builds
# by default and once `enable` has cpython-freethreading (4.2.0 no longer has 3.13t).
FREE_THREADED = ("3.13", "3.14")
CIBUILDWHEEL_FREE_THREADED = {"2.23.3": ((), ("3.13",)), "3.4.1": (("3.14",), ("3.13",)),
                              "4.2.0": (("3.14", "3.15"), ())}
# The system of each runner, its section of [tool.cibuildwheel] and its classifier.
SYSTEMS = {
    "ubuntu": ("linux", "Operating System :: POSIX :: Linux"),
    "windows": ("windows", "Operating System :: Microsoft :: Windows"),
    "macos": ("macos", "Operating System :: MacOS"),
}
# The versions of which CPython itself has no build for a platform.
NO_CPYTHON_BUILD = {("macos", "arm64"): {"3.7"}, ("windows", "ARM64"): {"3.7", "3.8"}}


def version_key(version):
    return tuple(int(part) for part in version.split("."))


def test_wheel_jobs_build_every_supported_version_once_on_every_platform():
    from packaging.specifiers import SpecifierSet

    versions = supported_versions()
    pyproject = (ROOT / "pyproject.toml").read_text()
    archs = {section: re.findall(r'"([^"]+)"', listed) for section, listed in re.findall(
        r'^\[tool\.cibuildwheel\.(\w+)\]\n(?:[^\[].*\n|\n)*?archs = \[([^\]]*)\]', pyproject, re.M)}
    assert sorted(archs) == sorted(section for section, _ in SYSTEMS.values())
    workflow = (ROOT / ".github" / "workflows" / "wheels.yml").read_text()
    jobs = [{key: quoted or bare for key, quoted, bare in re.findall(r'(\w+): (?:"([^"]*)"|([^",}\s]+))', entry)}
            for entry in re.findall(r"^ +- (\{ runner: .*\})$", workflow, re.M)]
    assert jobs
    built = {(section, arch): [] for section, listed in archs.items() for arch in listed}
    built_free_threaded = {platform: [] for platform in built}
    for job in jobs:
        section, _ = SYSTEMS[job["runner"].split("-")[0]]
        oldest, newest = CIBUILDWHEEL_PYTHONS[job["cibuildwheel"]]
        by_default, when_enabled = CIBUILDWHEEL_FREE_THREADED[job["cibuildwheel"]]
        enabled = job.get("enable") == "cpython-freethreading"
        # A job's `build` (CIBW_BUILD) replaces pyproject.toml's selection.
        selected = job.get("build", " ".join(["cp%s-*" % v.replace(".", "") for v in versions] +
                                             ["cp%st-*" % v.replace(".", "") for v in FREE_THREADED]))
        in_job = SpecifierSet(job["python"])

        def chosen(version, suffix=""):
            name = "cp%s%s-%s" % (version.replace(".", ""), suffix, "x")
            return version in in_job and any(fnmatch.fnmatch(name, glob) for glob in selected.split())

        taken = [version for version in versions if chosen(version)]
        # Those of the selection that the release has: it ignores the others.
        available = by_default + (when_enabled if enabled else ())
        free_threaded = [version for version in FREE_THREADED if chosen(version, "t") and version in available]
        assert taken or free_threaded, job
        if taken:
            assert version_key(oldest) <= version_key(taken[0]) and version_key(taken[-1]) <= version_key(newest), job
        assert not enabled or set(free_threaded) & set(when_enabled), job  # no needless enable
        built[section, job["arch"]] += taken
        built_free_threaded[section, job["arch"]] += free_threaded
    expected = {platform: [version for version in versions if version not in NO_CPYTHON_BUILD.get(platform, ())]
                for platform in built}
    assert {platform: sorted(taken, key=version_key) for platform, taken in built.items()} == expected
    assert {platform: sorted(taken, key=version_key) for platform, taken in built_free_threaded.items()} == {
        platform: list(FREE_THREADED) for platform in built}
    systems = set(re.findall(r'"(Operating System :: [^"]+)"', pyproject))
    assert systems == {classifier for _, classifier in SYSTEMS.values()}


def test_free_threaded_wheels_are_tested_with_the_gil_off():
    tomllib = pytest.importorskip("tomllib")
    config = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["cibuildwheel"]
    identifiers = ["cp%s%s-%s" % (version.replace(".", ""), suffix, platform) for version in FREE_THREADED
                   for suffix in ("", "t") for platform in ("manylinux_aarch64", "macosx_x86_64", "win_amd64")]
    gil_off = [identifier for identifier in identifiers
               if any(fnmatch.fnmatch(identifier, override["select"]) and override.get("environment") == {"PYTHON_GIL": "0"}
                      for override in config["overrides"])]
    assert gil_off == [identifier for identifier in identifiers if identifier.split("-")[0].endswith("t")]
    # Added to the platform's environment (macOS's deployment target) and the emulated runs', not instead.
    (override,) = [override for override in config["overrides"] if override.get("environment") == {"PYTHON_GIL": "0"}]
    assert override["inherit"] == {"environment": "append"}
