"""Track a simulated tag among fixed anchors with kiv_debug_engine.

The tag walks a closed path through a room with 5 anchors; each epoch the anchors measure their
distance to it with seeded Gaussian noise, and the engine fits the tag's position from those
ranges, starting from the previous fit. The run prints one row per epoch and a summary.

    python examples/track_tag.py                 # 1000 epochs, a few seconds
    python examples/track_tag.py --plot path.png # also draw it (needs matplotlib)
"""

import argparse
import math
import os
import random
import sys
import time
from typing import Iterator, List, Optional, Sequence, Tuple

from kiv_debug_engine import DebugPostionEngine, Position

ANCHORS = [(0.0, 0.0), (12.0, 0.0), (12.0, 8.0), (0.0, 8.0), (6.0, 4.5)]


def tag_path(epochs: int) -> Iterator[Tuple[float, float]]:
    """A smooth closed loop through the room, one point per epoch."""
    for epoch in range(epochs):
        t = 2.0 * math.pi * epoch / epochs
        yield 6.0 + 4.5 * math.cos(t) + 0.8 * math.cos(3 * t), 4.0 + 2.8 * math.sin(t)


def measure(tag: Tuple[float, float], anchors: Sequence[Position], rng: random.Random, noise: float) -> List[float]:
    return [math.hypot(tag[0] - a.x, tag[1] - a.y) + rng.gauss(0.0, noise) for a in anchors]


def percentile(values: Sequence[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


Track = Tuple[List[Position], List[Tuple[float, float]], List[Tuple[float, float]], List[float]]


def track(epochs: int, noise: float, seed: int, every: int) -> Track:
    anchors = [Position(x, y, 0) for x, y in ANCHORS]
    engine = DebugPostionEngine(len(anchors))
    engine.set_anchor_positions(anchors)
    rng = random.Random(seed)

    start = Position(6.0, 4.0, 0)
    truth: List[Tuple[float, float]] = []
    fitted: List[Tuple[float, float]] = []
    errors: List[float] = []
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
    return anchors, truth, fitted, errors


def plot(
    path: str,
    anchors: Sequence[Position],
    truth: Sequence[Tuple[float, float]],
    fitted: Sequence[Tuple[float, float]],
    errors: Sequence[float],
) -> int:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("--plot needs matplotlib: pip install matplotlib (or pip install \".[plot]\")")
        return 1
    # At centimetre noise the fitted points cover the true path, so the errors get panels of
    # their own: over time, and as a distribution with its 95th percentile.
    p95 = percentile(errors, 0.95)
    figure = plt.figure(figsize=(12, 5.5))
    grid = figure.add_gridspec(2, 2, width_ratios=(1.25, 1.0))
    room = figure.add_subplot(grid[:, 0])
    over_time = figure.add_subplot(grid[0, 1])
    spread = figure.add_subplot(grid[1, 1])

    room.plot([x for x, _ in truth], [y for _, y in truth], "-", color="0.6", label="true path")
    dots = room.scatter([x for x, _ in fitted], [y for _, y in fitted], c=errors, s=4,
                        cmap="viridis", label="fitted positions")
    room.plot([float(a.x) for a in anchors], [float(a.y) for a in anchors], "^", color="C3",
              markersize=10, label="anchors")
    figure.colorbar(dots, ax=room, shrink=0.6, label="error (m)")
    room.set_aspect("equal")
    room.set_xlabel("x (m)")
    room.set_ylabel("y (m)")
    room.set_title("path")
    room.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=3)

    epochs = range(len(errors))
    over_time.plot(epochs, errors, linewidth=0.7, color="C0", label="error")
    over_time.axhline(p95, color="C3", linestyle="--", label=f"95th percentile {p95:.3f} m")
    # A run of one epoch still gets an axis one epoch wide, and errors of zero one a metre
    # high: matplotlib warns about limits that coincide.
    over_time.set_xlim(0, max(1, len(errors) - 1))
    over_time.set_ylim(0.0, 1.35 * max(errors) or 1.0)
    over_time.set_xlabel("epoch")
    over_time.set_ylabel("error (m)")
    over_time.set_title("position error over time")
    over_time.legend(loc="upper right", ncol=2)

    ordered = sorted(errors)
    shares = [(rank + 1) / len(ordered) for rank in range(len(ordered))]
    spread.step(ordered, shares, where="post", color="C0")
    spread.axvline(p95, color="C3", linestyle="--")
    spread.axhline(0.95, color="C3", linestyle=":", linewidth=0.8)
    spread.annotate(f"95 % within\n{p95:.3f} m", (p95, 0.95), xytext=(6, -60),
                    textcoords="offset points", color="C3")
    spread.set_xlim(left=0.0)
    spread.set_ylim(0.0, 1.02)
    spread.set_xlabel("error (m)")
    spread.set_ylabel("share of epochs")
    spread.set_title("error distribution (CDF)")

    figure.tight_layout()
    # Given a name without an extension, matplotlib writes its default format and appends that
    # format's extension; the name is completed here, so that the message names the file.
    if not os.path.splitext(path)[1]:
        path = f"{path}.{matplotlib.rcParams['savefig.format']}"
    figure.savefig(path, dpi=120)
    print(f"plot written to {path}")
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--epochs", type=int, default=1000)
    parser.add_argument("--noise", type=float, default=0.05, help="range noise, metres (sd)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--every", type=int, default=50, help="print every N-th epoch")
    parser.add_argument("--plot", metavar="FILE.png")
    args = parser.parse_args(argv)
    if args.epochs < 1 or args.every < 1:
        parser.error("--epochs and --every must be positive")
    anchors, truth, fitted, errors = track(args.epochs, args.noise, args.seed, args.every)
    return plot(args.plot, anchors, truth, fitted, errors) if args.plot else 0


if __name__ == "__main__":
    sys.exit(main())
