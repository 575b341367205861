"""Tag positioning from anchor distances, fitted with SciPy's L-BFGS-B.

Give a :class:`DebugPostionEngine` the anchors once, then ask it for the tag's position once per
set of measured distances. Every method computes with Python's semantics on whatever objects it
is given; these types describe what those operations need of them, so that a type checker
catches a call that could not work.

:class:`FittedPosition`, :class:`Anchor`, :class:`StartPosition` and :class:`SizedIterable`
exist only for type checkers: the module has no such attributes at run time. Import them under
``if typing.TYPE_CHECKING:`` to annotate your own code with them.
"""

from types import ModuleType
from typing import Any, Callable, Dict, Iterable, Iterator, List, Sequence, SupportsFloat, TypeVar, Union, type_check_only

import numpy
import numpy.typing
from typing_extensions import Protocol, TypeAlias

_F = TypeVar("_F", bound=SupportsFloat)
_T_co = TypeVar("_T_co", covariant=True)

class Position:
    """A plain point: stores the three objects it is given, unchecked and uncopied.

    ``repr()`` and ``str()`` give ``(x, y, z)``. Positions compare and hash by identity.

    To type checkers, a ``Position`` made by you is a start or an anchor, and its
    ``corrections`` is a list of floats; one that a fit returns is a :class:`FittedPosition`,
    whose ``corrections`` is a NumPy array.
    """

    x: Any
    """The first coordinate, the very object given."""
    y: Any
    """The second coordinate, the very object given."""
    z: Any
    """The third coordinate, the very object given."""
    corrections: List[float]
    """Not set by the class: set it yourself, to a list of one starting range correction per
    anchor (usually zeros), on a position you start a fit from. Reading it before it is set
    raises ``AttributeError``, which type checkers cannot see.

    It must be a list: the fit vector is ``[x, y] + corrections``, and Python's ``+`` would add
    a NumPy array element-wise instead of appending it."""

    def __init__(self, x: object, y: object, z: object) -> None:
        """Store ``x``, ``y`` and ``z``, in this order, as attributes of the same names."""

    def __repr__(self) -> str:
        """``"({}, {}, {})".format(self.x, self.y, self.z)``."""

class DebugPostionEngine:
    """The positioning engine (the name is spelled so).

    Make one, give it the anchors with :meth:`set_anchor_positions`, then call
    :meth:`compute_tag_position` once per set of measured distances.
    """

    sse: float
    """The int 0 until a fit's minimiser returns, then that fit's final cost (a NumPy float64)."""
    nb_anchors: int
    """The constructor's argument, kept but never consulted."""
    anchor_positions: Iterable[Anchor]
    """The very object given to :meth:`set_anchor_positions`; absent until it is called."""

    def __init__(self, nb_anchors: int) -> None:
        """Make an engine whose ``sse`` is the int 0 and that keeps ``nb_anchors``.

        Nothing compares ``nb_anchors`` with the number of anchors or measurements.
        """

    def set_anchor_positions(self, anchor_positions: Iterable[Anchor]) -> None:
        """Keep ``anchor_positions`` (the very object, not a copy) for the fits that follow.

        Every fit iterates it anew, in step with its measurements, and reads ``x`` and ``y``
        of each anchor; a list changed in place after this call is seen by the next fit.
        """

    def compute_tag_position(
        self, measurements: SizedIterable[SupportsFloat], initial_position: StartPosition[_F]
    ) -> FittedPosition:
        """Fit the tag's position to ``measurements``, starting at ``initial_position``.

        ``measurements`` are the distances to the anchors, in anchor order. Neither their
        number nor that of the corrections is checked against the anchors: anchors and
        distances are paired as ``zip`` pairs them, so extra ones on either side are ignored,
        while the cost is still divided by the number of distances.

        Returns a new :class:`Position` with the fitted ``x`` and ``y`` (NumPy float64), the
        int 0 as ``z``, and the fitted corrections, a NumPy array, as ``corrections``
        (a :class:`FittedPosition` to type checkers). Prints ``opt not succeeded <message>``
        when the minimiser reports that the fit did not succeed, and still returns its
        position.
        """

    def get_sse(self) -> float:
        """The final cost of the last fit whose minimiser returned; the int 0 before any."""

    def _mse(self, x: _FitVector, locations: Iterable[Anchor], distances: SizedIterable[SupportsFloat]) -> numpy.floating[Any]:
        """The cost of the fit vector ``x``: the mean squared range residual plus a penalty.

        With rᵢ the planar distance from ``(x[0], x[1])`` to anchor i, dᵢ its distance and
        cᵢ = ``x[2 + i]``: ``(Σ ((rᵢ − dᵢ) − cᵢ)² + (Σ |x[2:]|)²) / len(distances)``, the
        first sum over the pairs that ``zip(locations, distances)`` makes, the penalty over
        every element from index 2.
        """

    def _optimize(self, measurements: SizedIterable[SupportsFloat], initial_position: _FitVector) -> FittedPosition:
        """One fit: ``minimize(self._mse, initial_position, args=(self.anchor_positions,
        measurements), method="L-BFGS-B", options={"ftol": 0.1, "maxiter": 100})``.

        Stores the result's ``fun`` as ``sse`` and returns the fitted :class:`Position`, as
        :meth:`compute_tag_position` describes.
        """

@type_check_only
class FittedPosition(Position):
    """A :class:`Position` that a fit returned, as type checkers see it: at run time it is a
    plain ``Position`` (``type(fit) is Position``), and the module has no ``FittedPosition``.

    Its ``corrections`` is a NumPy array, so it cannot start the next fit: make a new start
    position with list corrections, such as
    ``Position(float(fit.x), float(fit.y), 0)`` with ``corrections = [0.0] * len(anchors)``.
    """

    x: numpy.float64
    """The fitted x."""
    y: numpy.float64
    """The fitted y."""
    z: int
    """The int 0: the fit is planar."""
    corrections: numpy.typing.NDArray[numpy.float64]  # type: ignore[assignment]
    """The fitted range corrections, one per element of the start's ``corrections``."""

@type_check_only
class Anchor(Protocol):
    """An anchor: any object whose ``x`` and ``y`` can be read as numbers.

    A :class:`Position`, a ``NamedTuple`` or a dataclass will do. Its ``z`` is never read: the
    fit is planar.
    """

    @property
    def x(self) -> SupportsFloat: ...
    @property
    def y(self) -> SupportsFloat: ...

@type_check_only
class StartPosition(Protocol[_F]):
    """Where a fit starts: ``x``, ``y`` and a list ``corrections``.

    ``corrections`` holds one starting range correction per anchor, usually zeros; a
    :class:`Position` on which ``corrections`` was set will do, a position that a fit returned
    (:class:`FittedPosition`) will not.

    ``corrections`` must be a list: the fit vector is ``[x, y] + corrections``, and Python's
    ``+`` would add a NumPy array element-wise instead of appending it.
    """

    @property
    def x(self) -> SupportsFloat: ...
    @property
    def y(self) -> SupportsFloat: ...
    @property
    def corrections(self) -> List[_F]: ...

@type_check_only
class SizedIterable(Protocol[_T_co]):
    """What the measured distances must be: iterable, and with a length.

    A list, a tuple or a one-dimensional NumPy array of floats will do.
    """

    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_T_co]: ...

minimize: Callable[..., Any]
"""``scipy.optimize.minimize``, looked up here at every fit."""
math: ModuleType
"""The standard ``math`` module; the cost calls its ``sqrt``."""
np: ModuleType
"""NumPy; the cost calls its ``sum`` and ``abs``."""
__test__: Dict[str, Any]
"""Empty: doctest finds no tests in the module."""

_FitVector: TypeAlias = Union[Sequence[SupportsFloat], numpy.typing.NDArray[Union[numpy.floating[Any], numpy.integer[Any]]]]
"""A fit vector: the tag's x and y, then one range correction per anchor."""

# The protocols' earlier names.
_Anchor = Anchor
_StartPosition = StartPosition
_SizedIterable = SizedIterable
