// Position: a plain point value that stores what it is given and formats it.
#include <Python.h>

#include <iterator>

#include "calls.hpp"
#include "compat.hpp"
#include "kiv_debug_engine.hpp"
#include "method_object.hpp"
#include "py_ref.hpp"
#include "traceback_entry.hpp"

namespace kiv {
namespace {

constexpr const char *kInitFunction = function_name_of<N::Position, N::dunder_init>;
constexpr const char *kReprFunction = function_name_of<N::Position, N::dunder_repr>;

// Lines of the same Python source as those in engine_lines.hpp, which says where they come from.
constexpr int kLineClass = 5;
constexpr int kLineInit = 6;
constexpr int kLineSetX = 7;
constexpr int kLineSetY = 8;
constexpr int kLineSetZ = 9;
constexpr int kLineRepr = 11;
constexpr int kLineReprBody = 12;

// `setattr(obj, name, value)` for one of the module's interned names. PyObject_SetAttr would
// only intern the name once more before handing it to the type's tp_setattro, which is where
// descriptors and a `__setattr__` take part; a type without one gets PyObject_SetAttr's error.
int set_attribute(PyObject *obj, N key, PyObject *value) noexcept
{
    setattrofunc set = Py_TYPE(obj)->tp_setattro;
    if (set == nullptr) {
        return PyObject_SetAttr(obj, name(key), value);
    }
    return set(obj, name(key), value);
}

// __init__(self, x, y, z): the coordinates are stored as given, in this order.
PyObject *position_init(Parameters<N::self, N::x, N::y, N::z> parameters) noexcept
{
    PyObject *self = parameters.of<N::self>();
    int line = kLineSetX;
    if (set_attribute(self, N::x, parameters.of<N::x>()) < 0) {
        goto fail;
    }
    line = kLineSetY;
    if (set_attribute(self, N::y, parameters.of<N::y>()) < 0) {
        goto fail;
    }
    line = kLineSetZ;
    if (set_attribute(self, N::z, parameters.of<N::z>()) < 0) {
        goto fail;
    }
    Py_RETURN_NONE;
fail:
    add_traceback_entry(kInitFunction, line);
    return nullptr;
}

// __repr__(self): "({}, {}, {})".format(self.x, self.y, self.z), all at line 12. `format` on the
// constant, an exact str, is str.format and its lookup can neither fail nor run code, so it is
// looked up with the call, as the interpreter's method calls do, without a bound method.
PyObject *position_repr(PyObject *self) noexcept
{
    Ref x, y, z, text;
    x = Ref::steal(PyObject_GetAttr(self, name(N::x)));
    if (!x) {
        goto fail;
    }
    y = Ref::steal(PyObject_GetAttr(self, name(N::y)));
    if (!y) {
        goto fail;
    }
    z = Ref::steal(PyObject_GetAttr(self, name(N::z)));
    if (!z) {
        goto fail;
    }
    text =
        Ref::steal(call_method(name(N::repr_format), name(N::format), x.get(), y.get(), z.get()));
    if (!text) {
        goto fail;
    }
    return text.release();
fail:
    add_traceback_entry(kReprFunction, kLineReprBody);
    return nullptr;
}

// ---- calling the class ------------------------------------------------------------------------

// `Position(...)` without the argument tuple and dict of the interpreter's generic class call,
// whose steps it takes itself as long as they would reach this module's __init__: type.__call__
// has object.__new__ make the instance and slot_tp_init then runs whatever `__init__` the class
// has at that moment. Any other state of the class (a rebound or deleted `__init__`, a `__new__`,
// a changed slot) takes the generic call. The type's vectorcall entry is not inherited, so a
// subclass is always called the generic way.

// The __init__ method object of the class as made, held so that its address cannot be reused;
// and the tp_init that `type` gave the class for a Python-level __init__ (slot_tp_init). Both
// are set by module execution, before the class is seen by any other code; where there is no
// GIL, a later execution (after a failed one) may set them while another thread calls a class
// that the failed one made, so they are read and stored whole, and an __init__ once held stays
// held.
PyObject *made_init = nullptr;
initproc made_init_slot = nullptr;

// Keyword and positional arguments that fit on the stack; a longer call takes the generic way.
constexpr Py_ssize_t kStackArguments = 8;

// What the interpreter does for a class without a vectorcall entry (_PyObject_MakeTpCall): the
// arguments as a tuple and a dict, and type.__call__ under the same recursion guard.
PyObject *call_generic(PyObject *cls, PyObject *const *args, Py_ssize_t positional,
                       PyObject *kwnames) noexcept
{
    Ref arguments = Ref::steal(PyTuple_New(positional));
    if (!arguments) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(arguments.get(), i, args[i]);
    }
    Ref keywords;
    const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (keyword_count != 0) {
        keywords = Ref::steal(PyDict_New());
        if (!keywords) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < keyword_count; ++i) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[positional + i]) <
                0) {
                return nullptr;
            }
        }
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    PyObject *result = Py_TYPE(cls)->tp_call(cls, arguments.get(), keywords.get());
    Py_LeaveRecursiveCall();
    return result;
}

// type.__call__'s steps for this class: object.__new__ (with no arguments, which it would only
// have checked for excess, allowed here since the class defines __init__), then __init__ with
// the new instance in front of the call's arguments, whose result must be None.
PyObject *make_instance(PyTypeObject *type, PyObject *init, PyObject *const *args,
                        Py_ssize_t positional, PyObject *kwnames, Py_ssize_t total) noexcept
{
    // The tp_new that was checked, which another thread may have replaced since.
    Ref self = Ref::steal(PyBaseObject_Type.tp_new(type, shared.empty_tuple, nullptr));
    if (!self) {
        return nullptr;
    }
    PyObject *stack[kStackArguments + 1];
    stack[0] = self.get();
    for (Py_ssize_t i = 0; i < total; ++i) {
        stack[i + 1] = args[i];
    }
    // `init` is made_init, held for the life of the process, so no reference is taken here.
    Ref result = Ref::steal(PyObject_Vectorcall(init, stack, positional + 1, kwnames));
    if (!result) {
        return nullptr;
    }
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return self.release();
}

PyObject *position_class_vectorcall(PyObject *cls, PyObject *const *args, size_t nargsf,
                                    PyObject *kwnames) noexcept
{
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls);
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = positional + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    // Where there is no GIL another thread may rebind the class's __init__ or __new__ meanwhile,
    // which changes these slots and the lookup: each is read whole, and the call then goes on
    // with what was read, as type.__call__ would had the rebinding come after its own reads. A
    // lookup that finds made_init found an object that is held; any other is only compared.
    PyObject *init = compat::load_relaxed(made_init);
    if (compat::load_relaxed(type->tp_new) != PyBaseObject_Type.tp_new ||
        compat::load_relaxed(type->tp_init) != compat::load_relaxed(made_init_slot) ||
        type_lookup(type, name(N::dunder_init)) != init || total > kStackArguments) {
        return call_generic(cls, args, positional, kwnames);
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    PyObject *result = make_instance(type, init, args, positional, kwnames, total);
    Py_LeaveRecursiveCall();
    return result;
}

// Gives the class made by `type` its own call entry, for the __init__ it has now; a class that
// can have none holds no __init__ either. A plain `if`: under `if constexpr` the entry would go
// unused before 3.8, and clang warns of an unneeded function.
void position_finish(PyObject *cls) noexcept
{
    if (compat::kHaveTypeVectorcall) {
        PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls);
        PyObject *init = type_lookup(type, name(N::dunder_init));
        if (init == nullptr) {
            return;
        }
        Py_INCREF(init);
        PyObject *previous = made_init;
        compat::store_relaxed(made_init, init);
        compat::store_relaxed(made_init_slot, type->tp_init);
        if constexpr (!compat::kFreeThreaded) {
            Py_XDECREF(previous);
        }
        compat::type_set_vectorcall(type, position_class_vectorcall);
    }
}

using PositionMethods = MethodsOf<N::Position>;

constexpr MethodEntry position_methods[] = {
    PositionMethods::named<N::dunder_init, position_init>(kLineInit),
    PositionMethods::one_argument<N::dunder_repr, position_repr>(kLineRepr),
};

MethodObjects position_objects[std::size(position_methods)] = {};

}  // namespace

const ClassSpec position_class =
    checked_class<N::Position, position_methods>(kLineClass, position_objects, position_finish);

}  // namespace kiv
