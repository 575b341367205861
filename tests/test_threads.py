"""Fits from many threads at once: no crash, and every result is the single-threaded one."""

import math
import random
import sys
import threading
import types

import kiv_debug_engine as kde

THREADS = 8
FITS_PER_THREAD = 150


def layout(seed):
    rng = random.Random(seed)
    anchors = [kde.Position(rng.uniform(-20, 20), rng.uniform(-20, 20), 0) for _ in range(4)]
    tag = (rng.uniform(-10, 10), rng.uniform(-10, 10))
    ranges = [math.hypot(tag[0] - a.x, tag[1] - a.y) + rng.gauss(0, 0.05) for a in anchors]
    return anchors, ranges


def fit(engine, ranges):
    start = types.SimpleNamespace(x=0.0, y=0.0, corrections=[0.0] * len(ranges))
    position = engine.compute_tag_position(ranges, start)
    return (float(position.x), float(position.y), tuple(position.corrections.tolist()))


LAYOUTS = [layout(seed) for seed in range(THREADS)]


def expected_results():
    results = []
    for anchors, ranges in LAYOUTS:
        engine = kde.DebugPostionEngine(4)
        engine.set_anchor_positions(anchors)
        results.append(fit(engine, ranges))
    return results


def run_threads(target):
    errors = []

    def guarded(index):
        try:
            target(index)
        except BaseException as exc:  # reported below, with the thread's index
            errors.append((index, exc))

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(THREADS)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads often, inside the module's calls too
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []


def test_each_thread_on_its_own_engine():
    expected = expected_results()
    mismatches = []

    def work(index):
        anchors, ranges = LAYOUTS[index]
        engine = kde.DebugPostionEngine(4)
        engine.set_anchor_positions(anchors)
        for _ in range(FITS_PER_THREAD):
            if fit(engine, ranges) != expected[index]:
                mismatches.append(index)

    run_threads(work)
    assert mismatches == []


def test_all_threads_on_one_engine_with_anchors_replaced_meanwhile():
    """Every thread's anchors have the same coordinates, so a racing replacement of the anchor
    list changes no result, while the list objects themselves keep changing under the fits."""
    anchors, ranges = LAYOUTS[0]
    (expected,) = expected_results()[:1]
    shared = kde.DebugPostionEngine(4)
    shared.set_anchor_positions(anchors)
    mismatches = []
    sse_values = set()

    def work(index):
        for round_ in range(FITS_PER_THREAD):
            if index % 2 == 0 and round_ % 3 == 0:
                shared.set_anchor_positions([kde.Position(a.x, a.y, 0) for a in anchors])
            got = fit(shared, ranges)
            sse_values.add(float(shared.get_sse()))
            if got != expected:
                mismatches.append((index, got))

    run_threads(work)
    assert mismatches == []
    assert len(sse_values) == 1
