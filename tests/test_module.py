"""Import, creation and execution of the module; each case runs in an interpreter of its own."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import kiv_debug_engine
from conftest import run_python

SOURCES = pathlib.Path(__file__).resolve().parent.parent / "sources"
TESTS = str(pathlib.Path(__file__).resolve().parent)
MODULE_FILE = kiv_debug_engine.__file__


def test_attributes_after_import(kde):
    names = {name for name in vars(kde) if not name.startswith("__")}
    assert names == {"minimize", "math", "np", "Position", "DebugPostionEngine"}
    import builtins
    import math

    import numpy
    import scipy.optimize

    assert kde.minimize is scipy.optimize.minimize
    assert kde.math is math
    assert kde.np is numpy
    assert not hasattr(kde, "numpy")
    assert kde.__test__ == {}
    assert kde.__builtins__ is builtins
    assert kde.__doc__ is None
    assert kde.__name__ == "kiv_debug_engine"
    assert kde.__file__ == kde.__spec__.origin
    assert kde.__loader__ is kde.__spec__.loader
    assert kde.__package__ == ""
    assert not hasattr(kde, "__path__")


def test_reimport_after_removal_gives_the_same_module_and_classes():
    run_python(
        """
        import sys
        import kiv_debug_engine as first
        classes = first.Position, first.DebugPostionEngine
        first.np = "sentinel"
        del sys.modules["kiv_debug_engine"]
        import kiv_debug_engine as second
        assert second is first
        assert (second.Position, second.DebugPostionEngine) == classes
        assert second.np == "sentinel"
        """
    )


def test_reload_runs_nothing_again():
    run_python(
        """
        import importlib
        import kiv_debug_engine as module
        engine_class = module.DebugPostionEngine
        module.np = "sentinel"
        assert importlib.reload(module) is module
        assert module.np == "sentinel"
        assert module.DebugPostionEngine is engine_class
        """
    )


def test_executing_a_second_module_object_fails():
    run_python(
        """
        import ctypes, types
        import kiv_debug_engine as module
        get_def = ctypes.pythonapi.PyModule_GetDef
        get_def.restype = ctypes.c_void_p
        get_def.argtypes = [ctypes.py_object]
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        other = types.ModuleType("other")
        try:
            exec_def(other, get_def(module))
        except RuntimeError as exc:
            assert str(exc) == ("Module 'kiv_debug_engine' has already been imported. "
                                "Re-initialisation is not supported."), exc
            assert exc.__traceback__.tb_next is None
        else:
            raise AssertionError("no RuntimeError")
        assert vars(other).keys() == {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}
        assert module.Position(1, 2, 3).x == 1
        assert exec_def(module, get_def(module)) == 0
        """
    )


def test_sub_interpreter_is_refused():
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "run_in_subinterp"):
        pytest.skip("no run_in_subinterp")
    out = run_python(
        """
        import sys, _testcapi
        import kiv_debug_engine
        code = '''
        try:
            import kiv_debug_engine
        except ImportError as exc:
            print(type(exc).__name__, exc)
        '''
        import textwrap
        sys.stdout.flush()
        _testcapi.run_in_subinterp(textwrap.dedent(code))
        """
    ).stdout
    assert out == (
        "ImportError Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.\n"
    )


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="only a free-threaded build of CPython can run without the GIL")
def test_import_on_a_free_threaded_build_leaves_the_gil_disabled():
    # Nothing asks for the GIL here (PYTHON_GIL and -X gil unset), so it stays off unless a module
    # imported says it needs it; the interpreter then turns it on with a RuntimeWarning.
    env = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    process = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(
            """
            import sys, warnings
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                import numpy, scipy.optimize
                before = sys._is_gil_enabled()
                import kiv_debug_engine
            print(before, sys._is_gil_enabled(), [str(w.message) for w in caught])
            """
        )],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert (process.returncode, process.stdout, process.stderr) == (0, "False False []\n", "")


def entries_script(prelude):
    return f"""
        import json, sys
        sys.path.insert(0, {TESTS!r})
        from helpers import module_frames
        {prelude}
        try:
            import kiv_debug_engine
        except Exception as exc:
            entries = [[frame.f_code.co_name, line, sorted(
                k for k in ("minimize", "math", "np", "Position") if k in frame.f_globals)]
                for frame, line in module_frames(exc)]
            print(json.dumps([type(exc).__name__, str(exc), entries]))
        else:
            print(json.dumps(None))
        """


def test_without_scipy_fails_at_line_1_and_a_later_import_succeeds():
    out = run_python(
        entries_script('sys.modules["scipy.optimize"] = None')
        + """
        del sys.modules["scipy.optimize"]
        import kiv_debug_engine
        print(json.dumps(kiv_debug_engine.minimize.__name__))
        """
    ).stdout.splitlines()
    assert json.loads(out[0]) == [
        "ModuleNotFoundError",
        "import of scipy.optimize halted; None in sys.modules",
        [["init kiv_debug_engine", 1, []]],
    ]
    assert json.loads(out[1]) == "minimize"


def test_scipy_optimize_without_minimize():
    out = run_python(
        entries_script(
            'import types; fake = types.ModuleType("scipy.optimize"); '
            'import scipy; sys.modules["scipy.optimize"] = fake; scipy.optimize = fake'
        )
    ).stdout
    assert json.loads(out) == [
        "ImportError",
        "cannot import name minimize",
        [["init kiv_debug_engine", 1, []]],
    ]


def test_without_numpy_fails_at_line_3_after_minimize_and_math_are_bound():
    out = run_python(entries_script('import scipy.optimize; sys.modules["numpy"] = None')).stdout
    assert json.loads(out) == [
        "ModuleNotFoundError",
        "import of numpy halted; None in sys.modules",
        [["init kiv_debug_engine", 3, ["math", "minimize"]]],
    ]


def test_loaded_under_another_name_registers_itself():
    run_python(
        f"""
        import importlib.util, sys
        spec = importlib.util.spec_from_file_location("pkg.kiv_debug_engine", {MODULE_FILE!r})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        assert sys.modules["kiv_debug_engine"] is module
        assert module.__name__ == "pkg.kiv_debug_engine"
        assert module.__package__ == "pkg"
        assert module.Position.__module__ == "kiv_debug_engine"
        assert module.DebugPostionEngine.__module__ == "kiv_debug_engine"
        """
    )


def test_an_existing_sys_modules_entry_is_left_alone():
    run_python(
        f"""
        import importlib.util, sys
        sys.modules["kiv_debug_engine"] = "placeholder"
        spec = importlib.util.spec_from_file_location("pkg.kiv_debug_engine", {MODULE_FILE!r})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        assert sys.modules["kiv_debug_engine"] == "placeholder"
        """
    )


def test_module_creation_copies_the_spec():
    """The creation slot, called through the interpreter with hand-made specs."""
    run_python(
        f"""
        import ctypes
        library = ctypes.PyDLL({MODULE_FILE!r})
        library.PyInit_kiv_debug_engine.restype = ctypes.c_void_p
        definition = library.PyInit_kiv_debug_engine()
        assert library.PyInit_kiv_debug_engine() == definition
        create = ctypes.pythonapi.PyModule_FromDefAndSpec2
        create.restype = ctypes.py_object
        create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]

        class Full:
            name = "made"
            loader = "the loader"
            origin = None
            parent = None
            submodule_search_locations = ["here"]

        class Bare:
            name = "bare"
            submodule_search_locations = None

        class Failing:
            name = "failing"
            loader = None
            @property
            def origin(self):
                raise ValueError("no origin")

        full = create(definition, Full(), 1013)
        assert full.__name__ == "made" and full.__doc__ is None
        assert full.__loader__ == "the loader"
        assert full.__file__ is None and full.__package__ is None
        assert full.__path__ == ["here"]
        assert "Position" not in vars(full)
        bare = create(definition, Bare(), 1013)
        assert bare.__loader__ is None and not hasattr(bare, "__path__")
        assert not hasattr(bare, "__file__")
        try:
            create(definition, Failing(), 1013)
        except ValueError as exc:
            assert str(exc) == "no origin"
        else:
            raise AssertionError("no ValueError")
        """
    )


def test_print_is_kept_and_np_is_looked_up_at_call_time(capsys):
    out = run_python(
        """
        import builtins, types
        import numpy as np
        import kiv_debug_engine as k
        builtins.print = lambda *a: None
        builtins.zip = None
        e = k.DebugPostionEngine(1)
        e.set_anchor_positions([k.Position(3.0, 4.0, 0)])
        k.minimize = lambda f, x0, **kw: types.SimpleNamespace(
            fun=1.0, success=False, message="stub", x=np.array([1.0, 2.0, 3.0]))
        e.compute_tag_position([5.0], types.SimpleNamespace(x=0.0, y=0.0, corrections=[0.0]))
        calls = []
        class FakeNp:
            def __getattr__(self, attribute):
                calls.append("get " + attribute)
                def function(value):
                    calls.append("call " + attribute)
                    return getattr(np, attribute)(value)
                return function
        k.np = FakeNp()
        e._mse(np.array([0.0, 0.0, 0.0]), [k.Position(3.0, 4.0, 0)], [5.0])
        assert calls == ["get sum", "get abs", "call abs", "call sum"], calls
        del k.np
        try:
            e._mse(np.array([0.0, 0.0, 0.0]), [], [5.0])
        except NameError as exc:
            assert str(exc) == "name 'np' is not defined"
        builtins.np = np
        assert e._mse(np.array([0.0, 0.0, 1.0]), [], [1.0]) == 1.0
        """
    ).stdout
    assert out == "opt not succeeded stub\n"


@pytest.fixture(scope="module")
def mismatched_build(tmp_path_factory):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    directory = tmp_path_factory.mktemp("mismatched")
    target = directory / ("kiv_debug_engine" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        [compiler, "-std=c++17", "-O0", "-shared", "-fPIC",
         "-I" + sysconfig.get_paths()["include"],
         "-DKIV_COMPILED_PY_MAJOR=3", "-DKIV_COMPILED_PY_MINOR=6",
         *sorted(str(p) for p in SOURCES.glob("*.cpp")), "-o", str(target)],
        check=True,
    )
    return directory


def test_version_mismatch_warns_and_imports(mismatched_build):
    running = "%d.%d" % sys.version_info[:2]
    out = run_python(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import kiv_debug_engine
        print(len(caught), caught[0].category.__name__, caught[0].message)
        print(kiv_debug_engine.Position(1, 2, 3))
        """,
        env={"PYTHONPATH": str(mismatched_build)},
    ).stdout
    assert out == (
        f"1 RuntimeWarning compiletime version 3.6 of module 'kiv_debug_engine' does not match "
        f"runtime version {running}\n(1, 2, 3)\n"
    )


def test_version_mismatch_as_error_fails_and_a_later_import_starts_again(mismatched_build):
    out = run_python(
        """
        import sys, warnings
        warnings.simplefilter("error")
        try:
            import kiv_debug_engine
        except RuntimeWarning as exc:
            tb = exc.__traceback__
            files = []
            while tb is not None:
                files.append(tb.tb_frame.f_code.co_filename)
                tb = tb.tb_next
            print("kiv" in str(files), "kiv_debug_engine" in sys.modules)
        warnings.simplefilter("ignore")
        import kiv_debug_engine
        print(kiv_debug_engine.DebugPostionEngine(1).get_sse())
        """,
        env={"PYTHONPATH": str(mismatched_build)},
    ).stdout
    assert out == "False False\n0\n"


def test_matching_build_does_not_warn():
    run_python("import kiv_debug_engine", "-W", "error")
    out = run_python(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import kiv_debug_engine
        print(len(caught))
        """
    ).stdout
    assert out == "0\n"
