// Position: a plain point value that stores what it is given and formats it.
#include <Python.h>

#include "compat.hpp"
#include "kiv_debug_engine.hpp"
#include "method_object.hpp"
#include "py_ref.hpp"
#include "traceback_entry.hpp"

namespace kiv {
namespace {

constexpr char kInitFunction[] = "kiv_debug_engine.Position.__init__";
constexpr char kReprFunction[] = "kiv_debug_engine.Position.__repr__";

constexpr int kLineClass = 5;
constexpr int kLineInit = 6;
constexpr int kLineSetX = 7;
constexpr int kLineSetY = 8;
constexpr int kLineSetZ = 9;
constexpr int kLineRepr = 11;
constexpr int kLineReprBody = 12;

// __init__(self, x, y, z): the coordinates are stored as given, in this order.
PyObject *position_init(PyObject *const *parameters) noexcept
{
    PyObject *self = parameters[0];
    int line = kLineSetX;
    if (PyObject_SetAttr(self, name(N::x), parameters[1]) < 0) {
        goto fail;
    }
    line = kLineSetY;
    if (PyObject_SetAttr(self, name(N::y), parameters[2]) < 0) {
        goto fail;
    }
    line = kLineSetZ;
    if (PyObject_SetAttr(self, name(N::z), parameters[3]) < 0) {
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
    text = Ref::steal(compat::call_method(name(N::repr_format), name(N::format), x.get(), y.get(),
                                          z.get()));
    if (!text) {
        goto fail;
    }
    return text.release();
fail:
    add_traceback_entry(kReprFunction, kLineReprBody);
    return nullptr;
}

constexpr N kInitVariables[] = {N::self, N::x, N::y, N::z};
constexpr N kReprVariables[] = {N::self};

const MethodEntry position_methods[] = {
    {"__init__", N::dunder_init, N::qual_position_init, kInitFunction, kLineInit,
     CallingForm::kNamedParameters, position_init, nullptr, nullptr, kInitVariables, 4, 4, 0},
    {"__repr__", N::dunder_repr, N::qual_position_repr, kReprFunction, kLineRepr,
     CallingForm::kOneArgument, nullptr, position_repr, nullptr, kReprVariables, 1, 1, 1},
};

}  // namespace

const ClassSpec position_class = {N::Position, kLineClass, position_methods, 2};

}  // namespace kiv
