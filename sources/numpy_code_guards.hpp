// Whether a shortcut that leaves out a call could be told from that call. The cost's shortcuts
// skip math.sqrt, zip and, for the penalty, numpy.sum and numpy.abs, which on most NumPy releases
// run Python code. The invariant: a shortcut is taken only where leaving the calls out shows
// nowhere. No RecursionError could have come from them (room below the recursion limit and the
// end of the stack); for numpy.sum, no trace or profile function on the thread nor sys.monitoring
// tool would have seen its frames, everything its code reads is as it was when the module
// imported (so that it would still reduce with NumPy's own add in NumPy's own way), and NumPy's
// ufuncs run with the default buffer size, which decides the order of the sum before NumPy 2.3.
// Whatever is not known is taken as seen or changed, and the objects run.
#ifndef KIV_NUMPY_CODE_GUARDS_HPP
#define KIV_NUMPY_CODE_GUARDS_HPP

#include <Python.h>

namespace kiv::exact {

// Takes NumPy's own numpy.sum and numpy.abs from the modules that define them, and what
// numpy.sum's code reads. False when anything is missing or unexpected, perhaps with an
// exception to clear.
bool numpy_functions_captured() noexcept;

// Which of numpy.sum's ways the NumPy release found at import has.
void release_captured(int major, int minor) noexcept;

// sys.monitoring's own functions and the audit hook, where the interpreter does not show every
// tool's events. Never fails: without them, sys.monitoring counts as in use.
void monitoring_captured() noexcept;

// `thread` is the calling thread's state, read once per call of the cost.
//
// Whether this thread is far enough from the recursion limit, and from the end of its stack,
// that the calls a shortcut leaves out (of math.sqrt, zip, numpy.sum and its frames) could not
// raise RecursionError.
bool room_for_calls(PyThreadState *thread) noexcept;

// `sum` and `abs` are the captured numpy.sum and numpy.abs.
bool are_numpy_sum_and_abs(PyObject *sum, PyObject *abs) noexcept;

// numpy.sum's Python code (on the NumPy releases where it is Python) would run unobserved and
// unchanged: no trace or profile function on this thread nor sys.monitoring tool, room for its
// frames below the recursion limit, NumPy's default ufunc buffer size (before NumPy 2.3, where
// it decides the order of the sum), and everything that code reads as it was.
bool sum_runs_unobserved_and_unchanged(PyThreadState *thread) noexcept;

}  // namespace kiv::exact

#endif  // KIV_NUMPY_CODE_GUARDS_HPP
