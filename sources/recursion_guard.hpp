// A call into the module counts against the recursion limit as the Python function it stands for
// does, so that recursion through it ends in RecursionError, not in a C stack overflow. Up to
// 3.11 one counter serves Python frames and C calls; from 3.12 Python frames have their own
// (sys.setrecursionlimit's), which the interpreter keeps in the public thread state, beside the
// C-level guard that Py_EnterRecursiveCall keeps (compat.hpp reads and writes the counts). Before
// 3.8 the interpreter's generic call also counts every call of a callable object, so there a
// method call counts one level more; without the module's own level, a recursion through NumPy's
// protocol lookups (which swallow the RecursionError) could still reach 3.7's fatal "Cannot
// recover from stack overflow".
// Before 3.14 the interpreter's limits count calls, not bytes, and C code between two counted
// calls (NumPy converting an object through its __float__, say) can use kilobytes of stack: a
// high recursion limit could still exhaust the thread's stack. So a call that finds the stack
// within a margin of its end (stack_bound.hpp) raises RecursionError. From 3.14
// Py_EnterRecursiveCall itself measures the stack.
#ifndef KIV_RECURSION_GUARD_HPP
#define KIV_RECURSION_GUARD_HPP

#include <Python.h>

#include "compat.hpp"
#include "stack_bound.hpp"

namespace kiv {

// Before 3.14, where the interpreter's limit does not see the stack.
inline bool stack_nearly_exhausted() noexcept
{
    return !compat::kRecursionLimitSeesStack && stack::nearly_exhausted();
}

// The calls this thread may still make before the interpreter raises RecursionError, as the
// lower of its counts: up to 3.10 the depth against the interpreter's limit, in 3.11 one count
// down for Python frames and C calls, in 3.12 and 3.13 one for each. From 3.14 only Python frames
// are counted, and C calls are held to the stack: near its end no call is taken to be safe
// (before 3.14 enter_recursive_call refused that stack already).
inline int recursion_room(PyThreadState *thread) noexcept
{
    if (compat::kRecursionLimitSeesStack && stack::nearly_exhausted()) {
        return 0;
    }
    int python = compat::py_recursion_remaining(thread);
    int c = compat::c_recursion_remaining(thread);
    return python < c ? python : c;
}

// `thread` is what leave_recursive_call needs back.
inline int enter_recursive_call(PyThreadState *&thread) noexcept
{
    if (stack_nearly_exhausted()) {
        thread = nullptr;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return -1;
    }
    if constexpr (!compat::kPythonFramesCountedApart) {
        thread = nullptr;
        return Py_EnterRecursiveCall("") != 0 ? -1 : 0;
    } else {
        thread = PyThreadState_Get();
        // Handling a RecursionError may go 50 frames further, as the interpreter allows.
        int floor = compat::recursion_headroom(thread) ? -50 : 0;
        if (compat::py_recursion_remaining(thread) <= floor) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            return -1;
        }
        if (compat::enter_c_recursive_call(thread) < 0) {
            return -1;
        }
        compat::py_recursion_add(thread, -1);
        return 0;
    }
}

inline void leave_recursive_call(PyThreadState *thread) noexcept
{
    if constexpr (!compat::kPythonFramesCountedApart) {
        (void)thread;
        Py_LeaveRecursiveCall();
    } else {
        compat::py_recursion_add(thread, 1);
        compat::leave_c_recursive_call(thread);
    }
}

}  // namespace kiv

#endif  // KIV_RECURSION_GUARD_HPP
