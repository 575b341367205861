"""Track a simulated tag among fixed anchors with kiv_debug_engine.

The tag walks a closed path through a room with 5 anchors; each epoch the anchors measure their
distance to it with seeded Gaussian noise, and the engine fits the tag's position from those
ranges, starting from the previous fit. The run prints one row per epoch and a summary.

    python examples/track_tag.py                 # 1000 epochs, a few seconds
    python examples/track_tag.py --plot path.png # also draw it (needs matplotlib)
"""

import argparse
import math
import random
import sys
import time

from kiv_debug_engine import DebugPostionEngine, Position

ANCHORS = [(0.0, 0.0), (12.0, 0.0), (12.0, 8.0), (0.0, 8.0), (6.0, 4.5)]


def tag_path(epochs):
    """A smooth closed loop through the room, one point per epoch."""
    for epoch in range(epochs):
        t = 2.0 * math.pi * epoch / epochs
        yield 6.0 + 4.5 * math.cos(t) + 0.8 * math.cos(3 * t), 4.0 + 2.8 * math.sin(t)


def measure(tag, anchors, rng, noise):
    return [math.hypot(tag[0] - a.x, tag[1] - a.y) + rng.gauss(0.0, noise) for a in anchors]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def track(epochs, noise, seed, every):
    anchors = [Position(x, y, 0) for x, y in ANCHORS]
    engine = DebugPostionEngine(len(anchors))
    engine.set_anchor_positions(anchors)
    rng = random.Random(seed)

    start = Position(6.0, 4.0, 0)
    truth, fitted, errors = [], [], []
    print(f"{'epoch':>5} {'true x':>7} {'true y':>7} {'fit x':>7} {'fit y':>7} {'error':>6} {'sse':>9}")
    began = time.perf_counter()
    for epoch, tag in enumerate(tag_path(epochs)):
        ranges = measure(tag, anchors, rng, noise)
        # Each fit starts where the last one ended, with fresh corrections: the returned
        # corrections are a NumPy array, which `+` would add element-wise, not append.
        start.corrections = [0.0] * len(anchors)
        fit = engine.compute_tag_position(ranges, start)
        start = Position(float(fit.x), float(fit.y), 0)
        error = math.hypot(fit.x - tag[0], fit.y - tag[1])
        truth.append(tag)
        fitted.append((float(fit.x), float(fit.y)))
        errors.append(error)
        if epoch % every == 0:
            print(
                f"{epoch:5d} {tag[0]:7.3f} {tag[1]:7.3f} {fit.x:7.3f} {fit.y:7.3f} "
                f"{error:6.3f} {float(engine.get_sse()):9.2e}"
            )
    elapsed = time.perf_counter() - began
    print(
        f"\n{epochs} fits, {len(anchors)} anchors, range noise {noise} m: "
        f"mean error {sum(errors) / len(errors):.3f} m, "
        f"95th percentile {percentile(errors, 0.95):.3f} m, "
        f"{epochs / elapsed:.0f} fits/s"
    )
    return anchors, truth, fitted


def plot(path, anchors, truth, fitted):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("--plot needs matplotlib: pip install matplotlib (or pip install \".[plot]\")")
        return 1
    figure, axes = plt.subplots(figsize=(7, 5))
    axes.plot(*zip(*truth), "-", color="0.6", label="true path")
    axes.plot(*zip(*fitted), ".", markersize=3, label="fitted positions")
    axes.plot([a.x for a in anchors], [a.y for a in anchors], "^", markersize=10, label="anchors")
    axes.set_aspect("equal")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=3)
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    print(f"plot written to {path}")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=1000)
    parser.add_argument("--noise", type=float, default=0.05, help="range noise, metres (sd)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--every", type=int, default=50, help="print every N-th epoch")
    parser.add_argument("--plot", metavar="FILE.png")
    args = parser.parse_args(argv)
    if args.epochs < 1 or args.every < 1:
        parser.error("--epochs and --every must be positive")
    anchors, truth, fitted = track(args.epochs, args.noise, args.seed, args.every)
    return plot(args.plot, anchors, truth, fitted) if args.plot else 0


if __name__ == "__main__":
    sys.exit(main())
