"""Soak: many fits in one process, with resident memory watched after a warm-up.

    python tools/soak.py [--fits 100000] [--warmup 5000]

Prints resident memory at intervals and exits non-zero if it grew by more than 1 MiB between
the end of the warm-up and the end of the run.
"""

import argparse
import math
import random
import resource
import sys
import time
import types

import kiv_debug_engine as kde


def resident_kib():
    """Current resident set size, from /proc where it exists (else the peak, from getrusage)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fits", type=int, default=100_000)
    parser.add_argument("--warmup", type=int, default=5_000)
    parser.add_argument("--limit-kib", type=int, default=1024)
    args = parser.parse_args(argv)

    rng = random.Random(1)
    anchors = [kde.Position(x, y, 0) for x, y in [(0, 0), (12, 0), (12, 8), (0, 8), (6, 4.5)]]
    engine = kde.DebugPostionEngine(len(anchors))
    engine.set_anchor_positions(anchors)
    start = types.SimpleNamespace(x=6.0, y=4.0, corrections=[0.0] * len(anchors))
    report_every = max(1, args.fits // 10)

    began = time.perf_counter()
    baseline = None
    for fit in range(1, args.fits + 1):
        tag = (rng.uniform(1, 11), rng.uniform(1, 7))
        ranges = [math.hypot(tag[0] - a.x, tag[1] - a.y) + rng.gauss(0, 0.05) for a in anchors]
        engine.compute_tag_position(ranges, start)
        if fit == args.warmup:
            baseline = resident_kib()
            print(f"after warm-up ({fit} fits): {baseline} KiB resident")
        elif fit % report_every == 0:
            print(f"{fit:>8} fits: {resident_kib()} KiB resident")
    final = resident_kib()
    elapsed = time.perf_counter() - began
    growth = final - (baseline if baseline is not None else final)
    print(f"{args.fits} fits in {elapsed:.1f} s ({args.fits / elapsed:.0f} fits/s); "
          f"resident grew by {growth} KiB after warm-up (limit {args.limit_kib} KiB)")
    return 0 if growth <= args.limit_kib else 1


if __name__ == "__main__":
    sys.exit(main())
