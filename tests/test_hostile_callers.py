"""What a hostile or unusual caller can do to the module and still get an exception, not a crash:
arguments dropped from under a call, code objects run as functions, deep recursion through the
methods, and interpreters that come and go."""

import sys
import types

import pytest

from conftest import run_python
from helpers import METHODS

RECURSION_MESSAGES = ("maximum recursion depth exceeded", "Stack overflow")


# ---- keyword arguments bound from a dict that the call's own code empties -------------------

DROP_KEYWORDS = """
    import _thread, functools, gc, threading, time, kiv_debug_engine as k
    E = k.DebugPostionEngine
    e = E(1)
    e.set_anchor_positions([k.Position(3.0, 4.0, 0)])

    class Start:
        corrections = [0.0]
        y = 0.0

        @property
        def x(self):
            # Drops every dict that still holds this start position, then frees what it held.
            for holder in gc.get_referrers(self):
                if type(holder) is dict and "initial_position" in holder:
                    holder.clear()
            gc.collect()
            return 0.0

    m = vars(E)["compute_tag_position"]

    def arguments():
        return {"measurements": [5.0], "initial_position": Start()}

    print(type(m).__call__(m, e, **arguments()))
    print(functools.partial(type(m).__call__, m)(e, **arguments()))
    # A thread calls with the very dict given here; a failure would reach stderr.
    fitted = threading.Event()
    def minimize(*args, real=k.minimize, **kwargs):
        result = real(*args, **kwargs)
        fitted.set()
        return result
    k.minimize = minimize
    _thread.start_new_thread(m, (e,), arguments())
    assert fitted.wait(60)
    while _thread._count():
        time.sleep(0.01)
    print(m(e, [5.0], initial_position=Start()))
"""


def test_keyword_arguments_outlive_the_callers_dict():
    process = run_python(DROP_KEYWORDS)
    assert process.stdout.splitlines() == ["(0.0, 0.0, 0)"] * 3
    assert process.stderr == ""


DAEMONS_AT_EXIT = """
    import threading, time, kiv_debug_engine as k
    e = k.DebugPostionEngine(1)
    e.set_anchor_positions([k.Position(3.0, 4.0, 0)])
    class Start:
        x = y = 0.0
        corrections = [0.0]
    def fit_forever():
        while True:
            e.compute_tag_position([5.0], Start())
    for _ in range(4):
        threading.Thread(target=fit_forever, daemon=True).start()
    time.sleep(0.2)
    print("exit")
"""


def test_daemon_threads_inside_the_module_at_exit():
    process = run_python(DAEMONS_AT_EXIT, check=False)
    assert (process.returncode, process.stdout, process.stderr) == (0, "exit\n", "")


# ---- code objects run as functions -----------------------------------------------------------

RUN_CODE_OBJECTS = """
    import types, kiv_debug_engine as k
    methods = [vars(getattr(k, owner))[name] for owner, name in {methods!r}]
    for method in methods:
        code = method.__code__
        function = types.FunctionType(code, {{}})
        for run in (lambda: function(*[None] * code.co_argcount), lambda: exec(code, {{}})):
            try:
                run()
            except Exception as exc:
                print(code.co_name, type(exc).__name__)
            else:
                print(code.co_name, "returned")
"""


def test_code_objects_only_raise_when_run():
    methods = [(m.owner, m.name) for m in METHODS]
    out = run_python(RUN_CODE_OBJECTS.format(methods=methods)).stdout.splitlines()
    assert len(out) == 2 * len(methods)
    for line in out:
        name, outcome = line.split()
        assert outcome not in ("returned", "SystemError"), line


# ---- recursion through the methods ------------------------------------------------------------

RECURSE = """
    import os, sys, threading, kiv_debug_engine as k
    e = k.DebugPostionEngine(1)
    e.set_anchor_positions([k.Position(3.0, 4.0, 0)])

    class Anchor:
        y = 0.0
        @property
        def x(self):
            return e._mse([0.0, 0.0, 0.0], [Anchor()], [1.0])

    class Start:
        x = y = 0.0
        corrections = [0.0]

    def minimize(*args, **kwargs):
        return e.compute_tag_position([5.0], Start())

    def through_the_cost():
        e._mse([0.0, 0.0, 0.0], [Anchor()], [1.0])

    def through_the_minimiser():
        k.minimize = minimize
        e.compute_tag_position([5.0], Start())

    def run(target):
        try:
            target()
        except RecursionError as exc:
            print("RecursionError", exc)
        else:
            print("returned")

    def in_thread(stack_size):
        threading.stack_size(stack_size)
        thread = threading.Thread(target=run, args=(target,))
        thread.start()
        thread.join()

    target = globals()[sys.argv[1]]
    # AddressSanitizer's red zones make the module's frames several times larger: under it the
    # stacks are eight times the size (the main thread's, 8 MiB, by running in a thread).
    scale = 8 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1
    if sys.argv[2] == "thread":
        in_thread(scale << 20)
    else:
        sys.setrecursionlimit(int(sys.argv[2]))
        if scale == 1:
            run(target)
        else:
            in_thread(scale << 23)
"""


@pytest.mark.parametrize("target", ["through_the_cost", "through_the_minimiser"])
@pytest.mark.parametrize("where", ["thread", "10000"], ids=["thread-1MiB-stack", "limit-10000"])
def test_recursion_through_the_module_raises_recursion_error(target, where):
    process = run_python(RECURSE, target, where, check=False)
    assert process.returncode == 0, process.stderr[-2000:]
    kind, _, message = process.stdout.strip().partition(" ")
    assert kind == "RecursionError"
    assert message.startswith(RECURSION_MESSAGES)


def deepest_call(call):
    """The deepest Python recursion at which `call()` still succeeds, below the limit."""

    def descend(depth):
        if depth:
            return descend(depth - 1)
        return call()

    low, high = 0, sys.getrecursionlimit()
    while low < high:
        middle = (low + high + 1) // 2
        try:
            descend(middle)
        except RecursionError:
            high = middle - 1
        else:
            low = middle
    return low


def python_get_sse():
    return None


def python_set_anchor_positions(anchors):
    return None


@pytest.mark.parametrize(
    "call_method, call_python_function",
    [
        (lambda engine: engine.get_sse(), lambda: python_get_sse()),
        (lambda engine: engine.set_anchor_positions([]), lambda: python_set_anchor_positions([])),
    ],
    ids=["get_sse", "set_anchor_positions"],
)
@pytest.mark.skipif(sys.version_info < (3, 8), reason="3.7's generic call counts each call of a "
                    "callable object itself, so a method call counts one level more there")
def test_a_method_call_counts_as_a_python_function_call(Engine, call_method, call_python_function):
    engine = Engine(0)
    assert deepest_call(lambda: call_method(engine)) == deepest_call(lambda: call_python_function())


# ---- one interpreter per process, even when an interpreter's address is reused -----------------

SUCCESSIVE_SUB_INTERPRETERS = """
    import sys, textwrap, _testcapi
    code = textwrap.dedent('''
        import sys
        sys.modules["scipy"] = None
        try:
            import kiv_debug_engine
        except ImportError as exc:
            print(type(exc).__name__, exc)
    ''')
    for _ in range(3):
        sys.stdout.flush()
        _testcapi.run_in_subinterp(code)
"""


def test_a_later_sub_interpreter_is_refused_though_the_first_is_gone():
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "run_in_subinterp"):
        pytest.skip("no run_in_subinterp")
    out = run_python(SUCCESSIVE_SUB_INTERPRETERS).stdout.splitlines()
    refused = (
        "ImportError Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.")
    assert out[0].startswith("ModuleNotFoundError ")
    assert out[1:] == [refused, refused]


# ---- the cost's running sum starts as the shared float 0.0 -------------------------------------


class Seen:
    """A number whose reflected additions record what they were added to."""

    def __init__(self, log):
        self.log = log

    def __rsub__(self, other):
        return self

    def __sub__(self, other):
        return self

    def __pow__(self, other):
        return self

    def __radd__(self, other):
        self.log.append(other)
        return 1.0


def test_the_running_sum_hands_out_the_shared_start_value(kde, Engine, Position, monkeypatch):
    engine = Engine(1)
    log = []
    # The first residual meets `mse` while it still holds its start value.
    for _ in range(2):
        engine._mse([0.0, 0.0, 0.0], [Position(3.0, 4.0, 0)], [Seen(log)])
    # So does the penalty when there are no anchors.
    monkeypatch.setattr(kde, "np", types.SimpleNamespace(abs=lambda v: v, sum=lambda v: Seen(log)))
    for _ in range(2):
        engine._mse([0.0, 0.0], [], [1.0])
    assert len(log) == 4
    assert all(type(start) is float and start == 0.0 for start in log)
    assert all(start is log[0] for start in log)
