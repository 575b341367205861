// Owned references.
//
// The rules, stated once for the whole module:
//  * A borrowed pointer is a plain `PyObject *`: arguments, tuple items, dictionary values and the
//    process-wide caches. Nothing releases it.
//  * Every new reference a function holds lives in a `Ref`, which releases it when it goes out of
//    scope, so every failure path gives back what it holds without further code.
//  * Ownership is chosen by name at the call site: `Ref::steal` takes over a new reference,
//    `Ref::borrow` adds one. `get()` lends the pointer; `release()` hands the reference on and is
//    used only where ownership really passes (a return to the interpreter, an API that steals).
//  * There is no implicit conversion to `PyObject *`, so a `Ref` cannot reach `Py_DECREF` by
//    mistake, and no `Ref` lives in static storage: its destructor would run after the
//    interpreter is gone.
#ifndef KIV_PY_REF_HPP
#define KIV_PY_REF_HPP

#include <Python.h>

namespace kiv {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept
    {
        PyObject *old = object_;
        object_ = other.object_;
        other.object_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    static Ref steal(PyObject *object) noexcept { return Ref(object); }
    static Ref borrow(PyObject *object) noexcept
    {
        Py_XINCREF(object);
        return Ref(object);
    }

    PyObject *get() const noexcept { return object_; }
    PyObject *release() noexcept
    {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }
    explicit operator bool() const noexcept { return object_ != nullptr; }

  private:
    explicit Ref(PyObject *object) noexcept : object_(object) {}
    PyObject *object_ = nullptr;
};

}  // namespace kiv

#endif  // KIV_PY_REF_HPP
