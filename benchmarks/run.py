"""Benchmarks of kiv_debug_engine against its pure-Python model, interleaved in one process.

    python benchmarks/run.py              # the full table (resident memory over 100,000 fits)
    python benchmarks/run.py --quick      # a short smoke run

Each case times the module and the model alternately, round after round, and reports the median
time per call and the ratio module / model. Every timed input is first checked to give
bit-identical results of the same type from both.
"""

import argparse
import math
import pathlib
import random
import statistics
import sys
import time
import tracemalloc
import types

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import kiv_debug_engine  # noqa: E402
import model  # noqa: E402
from differential import equivalent  # noqa: E402

IMPLEMENTATIONS = {"module": kiv_debug_engine, "model": model}


def layout(ns, anchors, seed=5):
    rng = random.Random(seed)
    points = [(rng.uniform(-20, 20), rng.uniform(-20, 20)) for _ in range(anchors)]
    tag = (rng.uniform(-5, 5), rng.uniform(-5, 5))
    positions = [ns.Position(x, y, 0) for x, y in points]
    ranges = [math.hypot(tag[0] - x, tag[1] - y) + rng.gauss(0, 0.05) for x, y in points]
    x = np.array([tag[0] + 0.3, tag[1] - 0.2] + [rng.gauss(0, 0.01) for _ in range(anchors)])
    return positions, ranges, x


def per_call(operation, calls):
    began = time.perf_counter_ns()
    for _ in range(calls):
        operation()
    return (time.perf_counter_ns() - began) / calls


def compare(operations, calls, rounds):
    """Median nanoseconds per call of each implementation, timed alternately."""
    times = {name: [] for name in operations}
    for _ in range(rounds):
        for name, operation in operations.items():
            times[name].append(per_call(operation, calls))
    return {name: statistics.median(values) for name, values in times.items()}


def check_identical(results):
    module, reference = results["module"], results["model"]
    assert equivalent(module, reference), (module, reference)


def row(table, case, medians, unit="µs", extra=""):
    module, reference = medians["module"] / 1000, medians["model"] / 1000
    table.append((case, f"{module:.2f} {unit}", f"{reference:.2f} {unit}", f"{module / reference:.2f}", extra))


def mse_cases(table, quick):
    for anchors in (3, 4, 8, 16):
        operations, results = {}, {}
        for name, ns in IMPLEMENTATIONS.items():
            positions, ranges, x = layout(ns, anchors)
            engine = ns.DebugPostionEngine(anchors)
            operations[name] = lambda e=engine, x=x, p=positions, r=ranges: e._mse(x, p, r)
            results[name] = operations[name]()
        check_identical(results)
        row(table, f"_mse, {anchors} anchors", compare(operations, 200 if quick else 2000, 3 if quick else 9))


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


def fit_cases(table, quick):
    for anchors in (4, 8):
        operations, results, cost_times = {}, {}, {}
        for name, ns in IMPLEMENTATIONS.items():
            positions, ranges, x = layout(ns, anchors)
            engine = ns.DebugPostionEngine(anchors)
            engine.set_anchor_positions(positions)
            operations[name] = lambda e=engine, r=ranges, n=ns: e.compute_tag_position(r, start(n, anchors))
            fitted = operations[name]()
            results[name] = (fitted, engine.get_sse())
            cost_times[name] = lambda e=engine, x=x, p=positions, r=ranges: e._mse(x, p, r)
        check_identical(results)
        medians = compare(operations, 20 if quick else 100, 3 if quick else 7)
        cost = compare(cost_times, 200 if quick else 2000, 3 if quick else 7)
        evaluations = cost_evaluations(kiv_debug_engine, anchors)
        assert evaluations == cost_evaluations(model, anchors)
        shares = {name: evaluations * cost[name] / medians[name] for name in medians}
        floor = medians["module"] - evaluations * cost["module"]
        row(table, f"compute_tag_position, {anchors} anchors", medians,
            extra=(f"{1e9 / medians['module']:.0f} vs {1e9 / medians['model']:.0f} fits/s; "
                   f"{evaluations} cost calls; SciPy's share {floor / 1000:.0f} µs; cost's share "
                   f"{100 * shares['module']:.1f} % vs {100 * shares['model']:.1f} %"))


def overhead_cases(table, quick):
    cases = {
        "get_sse()": lambda ns: (lambda e=ns.DebugPostionEngine(4): e.get_sse()),
        "Position(1.0, 2.0, 0)": lambda ns: (lambda P=ns.Position: P(1.0, 2.0, 0)),
        "repr(pos)": lambda ns: (lambda p=ns.Position(1.25, -3.5, 0): repr(p)),
        "set_anchor_positions(a)": lambda ns: (lambda e=ns.DebugPostionEngine(4), a=[]: e.set_anchor_positions(a)),
    }
    for case, make in cases.items():
        operations = {name: make(ns) for name, ns in IMPLEMENTATIONS.items()}
        check_identical({name: operation() for name, operation in operations.items()})
        row(table, case, compare(operations, 2000 if quick else 50000, 3 if quick else 9), unit="µs")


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


def allocation_cases(table):
    if sys.version_info < (3, 9):  # tracemalloc.reset_peak arrived in 3.9
        return
    cases = {
        "_mse, 4 anchors": lambda ns: (lambda e=ns.DebugPostionEngine(4), a=layout(ns, 4): e._mse(a[2], a[0], a[1])),
        "e.get_sse()": lambda ns: (lambda e=ns.DebugPostionEngine(4): e.get_sse()),
        "e.set_anchor_positions(a)": lambda ns: (lambda e=ns.DebugPostionEngine(4), a=[]: e.set_anchor_positions(a)),
    }
    for case, make in cases.items():
        peaks = {name: peak_bytes(make(ns)) for name, ns in IMPLEMENTATIONS.items()}
        table.append((f"memory at the peak of one call: {case}", f"{peaks['module']} B", f"{peaks['model']} B", "", ""))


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
    args = parser.parse_args(argv)
    fits = args.rss_fits if args.rss_fits is not None else (500 if args.quick else 100_000)

    table = []
    mse_cases(table, args.quick)
    fit_cases(table, args.quick)
    overhead_cases(table, args.quick)
    allocation_cases(table)
    table.append((f"resident memory growth over {fits} fits", f"{resident_growth(fits)} KiB", "", "", ""))

    headers = ("case", "module", "model", "ratio", "")
    widths = [max(len(str(r[i])) for r in table + [headers]) for i in range(5)]
    print(f"CPython {sys.version.split()[0]}, NumPy {np.__version__}")
    print("| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in table:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
