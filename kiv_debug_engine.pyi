# Types of kiv_debug_engine, the native module. Its methods compute with Python's semantics on
# whatever objects they are given, so most parameters are honestly `Any`.

from types import ModuleType
from typing import Any, Callable, Dict

minimize: Callable[..., Any]
math: ModuleType
np: ModuleType
__test__: Dict[str, Any]

class Position:
    x: Any
    y: Any
    z: Any
    # Set by the engine on every position it returns (a NumPy array of the fitted corrections),
    # and read from the starting position of a fit; a new Position has none until it is set.
    corrections: Any
    def __init__(self, x: Any, y: Any, z: Any) -> None: ...

class DebugPostionEngine:
    # The int 0 until a fit's minimiser returns, then that fit's final cost.
    sse: Any
    nb_anchors: Any
    # Exists once set_anchor_positions has been called.
    anchor_positions: Any
    def __init__(self, nb_anchors: Any) -> None: ...
    def set_anchor_positions(self, anchor_positions: Any) -> None: ...
    def compute_tag_position(self, measurements: Any, initial_position: Any) -> Position: ...
    def get_sse(self) -> Any: ...
    def _mse(self, x: Any, locations: Any, distances: Any) -> Any: ...
    def _optimize(self, measurements: Any, initial_position: Any) -> Position: ...
