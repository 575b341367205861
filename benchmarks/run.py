"""Benchmarks of kiv_debug_engine against its pure-Python model, interleaved in one process.

    python benchmarks/run.py              # the full table (resident memory over 100,000 fits)
    python benchmarks/run.py --quick      # a short smoke run
    python benchmarks/run.py --instructions   # and instructions per call under callgrind

Each case times the module and the model alternately, round after round, and reports the median
time per call with the fastest and slowest round, and the ratio module / model (its median over
the rounds, and its range). Timings move with the machine's load; the instruction counts of
--instructions (valgrind's callgrind, the script run again under it) do not. Every timed input is
first checked to give bit-identical results of the same type from both.

Each implementation's operation, and the loop that times it, is compiled on its own, so that its
call sites see only that implementation's types, as in a program that uses one of them: the
specialising interpreter (3.11+) de-specialises a site that sees both, and a lambda shared by
the two would have slowed the model's calls down. Library code that both call, such as SciPy's
minimize in a fit, is shared all the same; the instruction counts run one implementation alone.
"""

import argparse
import concurrent.futures
import json
import math
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
import types

import numpy as np
import scipy

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import kiv_debug_engine  # noqa: E402
import model  # noqa: E402
from differential import equivalent  # noqa: E402

IMPLEMENTATIONS = {"module": kiv_debug_engine, "model": model}
CHECK = True  # each case checks its implementations against each other (not under callgrind)


def own_code(source, **names):
    """What the expression `source` gives, with `names` as its globals, compiled anew: its code
    objects, and so its call sites and their specialisations, are its own."""
    return eval(compile(source, "<benchmark>", "eval"), dict(names))


def operation(body, **bound):
    """A function of no arguments that evaluates `body` with `bound` in its defaults, like
    `lambda e=engine: e.get_sse()`, but with call sites of its own."""
    return own_code("lambda %s: %s" % (", ".join("%s=%s" % (name, name) for name in bound), body), **bound)


def layout(ns, anchors, seed=5):
    rng = random.Random(seed)
    points = [(rng.uniform(-20, 20), rng.uniform(-20, 20)) for _ in range(anchors)]
    tag = (rng.uniform(-5, 5), rng.uniform(-5, 5))
    positions = [ns.Position(x, y, 0) for x, y in points]
    ranges = [math.hypot(tag[0] - x, tag[1] - y) + rng.gauss(0, 0.05) for x, y in points]
    x = np.array([tag[0] + 0.3, tag[1] - 0.2] + [rng.gauss(0, 0.01) for _ in range(anchors)])
    return positions, ranges, x


TIMING_LOOP = """
def per_call(operation, calls):
    began = time.perf_counter_ns()
    for _ in range(calls):
        operation()
    return (time.perf_counter_ns() - began) / calls
"""


def timing_loop():
    """per_call(operation, calls): nanoseconds per call of `operation`, by a loop compiled anew
    for each operation, so that its call of the operation is a site of its own."""
    namespace = {"time": time}
    exec(compile(TIMING_LOOP, "<benchmark>", "exec"), namespace)
    return namespace["per_call"]


class Figure:
    """One implementation's nanoseconds per call over the rounds."""

    def __init__(self, values):
        self.median = statistics.median(values)
        self.low = min(values)
        self.high = max(values)


def compare(operations, calls, rounds):
    """Nanoseconds per call of each implementation, timed alternately round after round, and
    the ratio module / model of each round (both timed under the same load)."""
    times = {name: [] for name in operations}
    loops = {name: timing_loop() for name in operations}
    for _ in range(rounds):
        for name, operation in operations.items():
            times[name].append(loops[name](operation, calls))
    figures = {name: Figure(values) for name, values in times.items()}
    if "module" in times and "model" in times:
        figures["ratio"] = Figure([m / r for m, r in zip(times["module"], times["model"])])
    return figures


def check_identical(results):
    if not CHECK:
        return
    module, reference = results["module"], results["model"]
    assert equivalent(module, reference), (module, reference)


class Case:
    """A row of the table: one operation per implementation, each called `calls` times a round.
    `notes`, given the timed figures, says more about the row (timing runs only)."""

    def __init__(self, label, operations, calls, rounds, notes=None):
        self.label, self.operations, self.calls, self.rounds = label, operations, calls, rounds
        self.notes = notes


def mse_cases(quick):
    for anchors in (3, 4, 8, 16):
        operations, results = {}, {}
        for name, ns in IMPLEMENTATIONS.items():
            positions, ranges, x = layout(ns, anchors)
            engine = ns.DebugPostionEngine(anchors)
            operations[name] = operation("e._mse(x, p, r)", e=engine, x=x, p=positions, r=ranges)
            results[name] = operations[name]() if CHECK else None
        check_identical(results)
        yield Case(f"_mse, {anchors} anchors", operations, 200 if quick else 2000, 3 if quick else 9)


def cost_evaluations(ns, anchors):
    """How many times one fit calls its cost."""
    calls = []

    class Counting(ns.DebugPostionEngine):
        def _mse(self, *args):
            calls.append(1)
            return super()._mse(*args)

    positions, ranges, _ = layout(ns, anchors)
    engine = Counting(anchors)
    engine.set_anchor_positions(positions)
    engine.compute_tag_position(ranges, start(ns, anchors))
    return len(calls)


def start(ns, anchors):
    return types.SimpleNamespace(x=0.0, y=0.0, corrections=[0.0] * anchors)


def fit_notes(anchors, cost_times, quick):
    def notes(figures):
        medians = {name: figures[name].median for name in IMPLEMENTATIONS}
        cost = compare(cost_times, 200 if quick else 2000, 3 if quick else 7)
        evaluations = cost_evaluations(kiv_debug_engine, anchors)
        assert evaluations == cost_evaluations(model, anchors)
        shares = {name: evaluations * cost[name].median / medians[name] for name in medians}
        floor = medians["module"] - evaluations * cost["module"].median
        return (f"{1e9 / medians['module']:.0f} vs {1e9 / medians['model']:.0f} fits/s; "
                f"{evaluations} cost calls; SciPy's share {floor / 1000:.0f} µs; cost's share "
                f"{100 * shares['module']:.1f} % vs {100 * shares['model']:.1f} %")
    return notes


def fit_cases(quick):
    for anchors in (4, 8, 16):
        operations, results, cost_times = {}, {}, {}
        for name, ns in IMPLEMENTATIONS.items():
            positions, ranges, x = layout(ns, anchors)
            engine = ns.DebugPostionEngine(anchors)
            engine.set_anchor_positions(positions)
            operations[name] = operation("e.compute_tag_position(r, start(n, anchors))", e=engine, r=ranges,
                                         n=ns, start=start, anchors=anchors)
            results[name] = (operations[name](), engine.get_sse()) if CHECK else None
            cost_times[name] = operation("e._mse(x, p, r)", e=engine, x=x, p=positions, r=ranges)
        check_identical(results)
        yield Case(f"compute_tag_position, {anchors} anchors", operations, 20 if quick else 100,
                   3 if quick else 7, fit_notes(anchors, cost_times, quick))


def overhead_cases(quick):
    cases = {
        "the timing loop alone: a call of lambda: None": lambda ns: operation("None"),
        "get_sse()": lambda ns: operation("e.get_sse()", e=ns.DebugPostionEngine(4)),
        "Position(1.0, 2.0, 0)": lambda ns: operation("P(1.0, 2.0, 0)", P=ns.Position),
        "repr(pos)": lambda ns: operation("repr(p)", p=ns.Position(1.25, -3.5, 0)),
        "set_anchor_positions(a)": lambda ns: operation("e.set_anchor_positions(a)", e=ns.DebugPostionEngine(4), a=[]),
    }
    for case, make in cases.items():
        operations = {name: make(ns) for name, ns in IMPLEMENTATIONS.items()}
        if CHECK:
            check_identical({name: op() for name, op in operations.items()})
        yield Case(case, operations, 2000 if quick else 50000, 3 if quick else 9)


def all_cases(quick):
    yield from mse_cases(quick)
    yield from fit_cases(quick)
    yield from overhead_cases(quick)


def spread(figure, scale=1000, unit=" µs"):
    digits = 0 if figure.median / scale >= 100 else 2
    return (f"{figure.median / scale:.{digits}f}{unit} "
            f"({figure.low / scale:.{digits}f}–{figure.high / scale:.{digits}f})")


# ---- instruction counts --------------------------------------------------------------------

# Each count comes from whole runs of this script under callgrind, one case and implementation
# at a time: a run with n calls of the timed loop and one with 2n, the same but for the loop, so
# their difference is what n calls cost. n is a whole round's calls: over fewer, a collection of
# the young objects, which comes every 2,000 or so allocations, would weigh on the figure as a
# whole or not at all. Markers inside the interpreter would be quicker, but
# builds with link-time optimisation inline its functions and Debian's strip their names.

WARM_UP_CALLS = 20  # enough for the interpreter's specialised instructions to settle


def instructions_child(label, implementation, calls, quick):
    """Runs inside callgrind: makes one case, warms it up and runs its loop `calls` times."""
    global CHECK
    CHECK = False  # the other implementation is made but never called, here
    case = next(case for case in all_cases(quick) if case.label == label)
    timed = case.operations[implementation]
    for _ in range(WARM_UP_CALLS):  # the same in every run, so that it cancels out
        timed()
    timing_loop()(timed, calls)


def callgrind_total(label, implementation, calls, quick, directory):
    """Ir of one run of this script under callgrind."""
    out = tempfile.NamedTemporaryFile(dir=directory, delete=False).name
    command = [shutil.which("valgrind"), "--tool=callgrind", "--quiet", f"--callgrind-out-file={out}",
               sys.executable, os.path.abspath(__file__), "--instructions-child",
               json.dumps([label, implementation, calls])]
    if quick:
        command.append("--quick")
    # One BLAS thread: the idle spinning of a thread pool would be counted too, and would differ
    # from one run to the next.
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
               MKL_NUM_THREADS="1")
    child = subprocess.run(command, capture_output=True, text=True, env=env)
    if child.returncode != 0:
        raise SystemExit(f"the run under callgrind failed:\n{child.stderr}")
    with open(out) as dump:
        for line in dump:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise SystemExit(f"callgrind wrote no total to {out}")


def instruction_counts(quick):
    """{case: {implementation: Ir per call}}."""
    if shutil.which("valgrind") is None:
        raise SystemExit("--instructions needs valgrind on the PATH")
    runs = [(case.label, name, case.calls * factor)
            for case in all_cases(quick) for name in case.operations for factor in (1, 2)]
    with tempfile.TemporaryDirectory(prefix="kiv-callgrind-") as directory, \
            concurrent.futures.ThreadPoolExecutor(max(1, (os.cpu_count() or 2) // 2)) as pool:
        totals = dict(zip(runs, pool.map(lambda run: callgrind_total(*run, quick, directory), runs)))
    counts = {}
    for (label, name, calls), total in totals.items():
        if (label, name, 2 * calls) in totals:
            counts.setdefault(label, {})[name] = (totals[label, name, 2 * calls] - total) / calls
    return counts


def instruction_cells(counts):
    if counts is None:
        return ("", "", "")
    module, reference = counts["module"], counts["model"]
    return (f"{module:,.0f}", f"{reference:,.0f}", f"{module / reference:.2f}")


def raw_peak_bytes(operation, calls):
    operation()
    tracemalloc.start()
    try:
        peaks = []
        for _ in range(calls):
            tracemalloc.reset_peak()
            before = tracemalloc.get_traced_memory()[0]
            result = operation()
            peaks.append(tracemalloc.get_traced_memory()[1] - before)
            del result
    finally:
        tracemalloc.stop()
    return max(peaks)


def nothing():
    return None


def peak_bytes(operation, calls=200):
    """The most memory that tracemalloc sees allocated at once during one call, result included,
    less what the measuring itself allocates."""
    return raw_peak_bytes(operation, calls) - raw_peak_bytes(nothing, calls)


def allocation_rows():
    if sys.version_info < (3, 9):  # tracemalloc.reset_peak arrived in 3.9
        return
    cases = {
        "_mse, 4 anchors": lambda ns: operation("e._mse(a[2], a[0], a[1])", e=ns.DebugPostionEngine(4), a=layout(ns, 4)),
        "e.get_sse()": lambda ns: operation("e.get_sse()", e=ns.DebugPostionEngine(4)),
        "e.set_anchor_positions(a)": lambda ns: operation("e.set_anchor_positions(a)", e=ns.DebugPostionEngine(4), a=[]),
    }
    for case, make in cases.items():
        peaks = {name: peak_bytes(make(ns)) for name, ns in IMPLEMENTATIONS.items()}
        yield (f"memory at the peak of one call: {case}", f"{peaks['module']} B", f"{peaks['model']} B")


def resident_growth(fits):
    def resident_kib():  # Linux: the current resident set, from /proc
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

    positions, ranges, _ = layout(kiv_debug_engine, 4)
    engine = kiv_debug_engine.DebugPostionEngine(4)
    engine.set_anchor_positions(positions)
    for _ in range(min(2000, fits)):
        engine.compute_tag_position(ranges, start(kiv_debug_engine, 4))
    baseline = resident_kib()
    for _ in range(fits):
        engine.compute_tag_position(ranges, start(kiv_debug_engine, 4))
    return resident_kib() - baseline


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short rounds, for a smoke run")
    parser.add_argument("--rss-fits", type=int, default=None, help="fits for the memory figure")
    parser.add_argument("--instructions", action="store_true",
                        help="also count instructions per call under valgrind's callgrind")
    parser.add_argument("--instructions-child", metavar="RUN", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.instructions_child:
        instructions_child(*json.loads(args.instructions_child), args.quick)
        return 0
    fits = args.rss_fits if args.rss_fits is not None else (500 if args.quick else 100_000)

    figures = []
    for case in all_cases(args.quick):
        timed = compare(case.operations, case.calls, case.rounds)
        notes = case.notes(timed) if case.notes else ""
        figures.append((case.label, timed, notes))
    counts = instruction_counts(args.quick) if args.instructions else {}

    table = []
    for label, timed, notes in figures:
        table.append((label, spread(timed["module"]), spread(timed["model"]),
                      spread(timed["ratio"], scale=1, unit=""),
                      *instruction_cells(counts.get(label)), notes))
    for label, module, reference in allocation_rows():
        table.append((label, module, reference, "", "", "", "", ""))
    table.append((f"resident memory growth over {fits} fits", f"{resident_growth(fits)} KiB",
                  "", "", "", "", "", ""))

    headers = ("case", "module", "model", "ratio", "module Ir", "model Ir", "Ir ratio", "")
    if not args.instructions:
        headers = headers[:4] + headers[7:]
        table = [r[:4] + r[7:] for r in table]
    widths = [max(len(str(r[i])) for r in table + [headers]) for i in range(len(headers))]
    print(f"CPython {sys.version.split()[0]}, NumPy {np.__version__}, SciPy {scipy.__version__}; "
          "median per call (min–max of the rounds); ratio module / model per round; Ir: "
          "instructions per call under callgrind")
    print("| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in table:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
