"""The README's API example, as a program (the type checks run mypy on it)."""

from kiv_debug_engine import DebugPostionEngine, Position

anchors = [Position(0.0, 0.0, 0), Position(10.0, 0.0, 0),
           Position(0.0, 10.0, 0), Position(10.0, 10.0, 0)]
engine = DebugPostionEngine(len(anchors))
engine.set_anchor_positions(anchors)

start = Position(5.0, 5.0, 0)
start.corrections = [0.0] * len(anchors)  # one range correction per anchor
fit = engine.compute_tag_position([5.0, 8.06, 6.71, 9.22], start)
print(fit)
print(fit.corrections)
print(engine.get_sse())
