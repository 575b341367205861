from scipy.optimize import minimize
import math
import numpy as np

class Position:
    def __init__(self, x, y, z):
        self.x = x
        self.y = y
        self.z = z

    def __repr__(self):
        return "({}, {}, {})".format(self.x, self.y, self.z)

class DebugPostionEngine:
    def __init__(self, nb_anchors):
        self.sse = 0
        self.nb_anchors = nb_anchors

    def set_anchor_positions(self, anchor_positions):
        self.anchor_positions = anchor_positions

    def compute_tag_position(self, measurements, initial_position):
        return self._optimize(measurements, [initial_position.x, initial_position.y] + initial_position.corrections)

    def get_sse(self):
        return self.sse

    def _mse(self, x, locations, distances):
        mse = 0.0
        for idx, (location, distance) in enumerate(zip(locations, distances)):
            distance_calculated = math.sqrt((x[0] - location.x) ** 2 + (x[1] - location.y) ** 2)
            mse += ((distance_calculated - distance) - x[2 + idx]) ** 2

        mse += np.sum(np.abs(x[2:])) ** 2

        return mse / len(distances)

    def _optimize(self, measurements, initial_position):
        result = minimize(
            self._mse,
            initial_position,
            args=(self.anchor_positions, measurements),
            method="L-BFGS-B",
            options={
                "ftol": 0.1,
                "maxiter": 100,
            },
        )
        self.sse = result.fun

        if not result.success:
            print("opt not succeeded", result.message)

        pos = Position(result.x[0], result.x[1], 0)
        pos.corrections = result.x[2:]
        return pos

# A pure-Python model of kiv_debug_engine, used by the tests as an oracle and by the benchmarks
# as a baseline. Its statements stand at the lines that the module's traceback entries report,
# so that the model's own tracebacks tell which lines the module must report.
FUNCTIONS_BY_FIRST_LINE = {
    function.__code__.co_firstlineno: function.__qualname__
    for cls in (Position, DebugPostionEngine)
    for function in vars(cls).values() if hasattr(function, "__code__")
}


def expected_entries(exc):
    """The module's traceback entries that the model's traceback of `exc` calls for."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == __file__:
            function = FUNCTIONS_BY_FIRST_LINE.get(code.co_firstlineno)
            if function is not None:
                entries.append(("kiv_debug_engine." + function, tb.tb_lineno))
        tb = tb.tb_next
    return entries
