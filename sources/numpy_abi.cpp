#include "numpy_abi.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "py_ref.hpp"

namespace kiv::exact {
namespace {

// The leading fields of NumPy's array object (`PyArrayObject_fields` in its public headers),
// laid out alike in every NumPy release since 1.7. `layout_confirmed` checks them on an array
// it makes before any vector is read through them.
struct ArrayFields {
    PyObject_HEAD
    char *data;
    int nd;
    Py_intptr_t *dimensions;
    Py_intptr_t *strides;
    PyObject *base;
    PyObject *descr;
};

// The leading fields of NumPy's dtype object (`PyArray_Descr`), common to NumPy 1 and 2. The
// element size and the structure fields follow at places that differ between the two;
// `layout_confirmed` finds and checks them.
struct DescrHead {
    PyObject_HEAD
    PyTypeObject *typeobj;
    char kind;
    char type;
    char byteorder;
    char flags;
    int type_num;
};

// NumPy 1's `PyArray_Descr` and NumPy 2's `_PyArray_LegacyDescr`, up to the names of the fields.
struct DescrNumPy1 {
    DescrHead head;
    int elsize;
    int alignment;
    void *subarray;
    PyObject *fields;
    PyObject *names;
};

struct DescrNumPy2 {
    DescrHead head;
    std::uint64_t flags;
    Py_intptr_t elsize;
    Py_intptr_t alignment;
    PyObject *metadata;
    Py_hash_t hash;
    void *reserved_null[2];
    void *subarray;
    PyObject *fields;
    PyObject *names;
};

constexpr int kNpyDouble = 12;  // NPY_DOUBLE, the same in every NumPy release
#if PY_LITTLE_ENDIAN
constexpr char kNativeByteOrder = '<';
#else
constexpr char kNativeByteOrder = '>';
#endif

// NumPy's types, as `layout_confirmed` found them; null while the exact arithmetic is off.
struct NumPyTypes {
    PyTypeObject *ndarray = nullptr;
    PyTypeObject *float64 = nullptr;
    PyObject *float64_dtype = nullptr;  // the dtype NumPy gives its native float64 arrays
    PyTypeObject *float64_dtype_type = nullptr;
    bool numpy2_descr = false;
};

NumPyTypes types;

// A native-byte-order float64 dtype without fields or subarray, such as a pickle gives an array
// instead of NumPy's own float64 dtype object. Its elements are read exactly as those of that one.
bool native_float64_descr(PyObject *descr) noexcept
{
    if (Py_TYPE(descr) != types.float64_dtype_type) {
        return false;
    }
    const auto *head = reinterpret_cast<const DescrHead *>(descr);
    if (head->typeobj != types.float64 || head->kind != 'f' || head->type_num != kNpyDouble ||
        (head->byteorder != '=' && head->byteorder != kNativeByteOrder)) {
        return false;
    }
    if (types.numpy2_descr) {
        const auto *full = reinterpret_cast<const DescrNumPy2 *>(descr);
        return full->elsize == 8 && full->subarray == nullptr && full->names == nullptr;
    }
    const auto *full = reinterpret_cast<const DescrNumPy1 *>(descr);
    return full->elsize == 8 && full->subarray == nullptr && full->names == nullptr;
}

// A vector the exact arithmetic can read: the fields are taken afresh at every read, because
// Python code run in between (an anchor's property, a warning filter) may reshape, retype or
// resize the array.
bool vector_fields(PyObject *x, const ArrayFields *&fields) noexcept
{
    if (Py_TYPE(x) != types.ndarray) {  // null while the exact arithmetic is off
        return false;
    }
    fields = reinterpret_cast<const ArrayFields *>(x);
    return fields->nd == 1 &&
           (fields->descr == types.float64_dtype || native_float64_descr(fields->descr));
}

}  // namespace

// Whether the array fields, the dtype fields and the float64 scalars are what this file takes
// them to be, tried on numpy.arange(3.0), numpy.float64(0.5) and a float64 dtype with fields.
bool layout_confirmed(PyObject *numpy, NumPyRelease &release) noexcept
{
    Ref probe = Ref::steal(PyObject_CallMethod(numpy, "arange", "d", 3.0));
    if (!probe || !PyType_Check(reinterpret_cast<PyObject *>(Py_TYPE(probe.get())))) {
        return false;
    }
    Ref dtype = Ref::steal(PyObject_GetAttrString(probe.get(), "dtype"));
    Ref scalar_type = dtype ? Ref::steal(PyObject_GetAttrString(dtype.get(), "type")) : Ref();
    Ref version = Ref::steal(PyObject_GetAttrString(numpy, "__version__"));
    if (!scalar_type || !PyType_Check(scalar_type.get()) || !version ||
        !PyUnicode_Check(version.get())) {
        return false;
    }
    types.ndarray = Py_TYPE(probe.get());
    types.float64 = reinterpret_cast<PyTypeObject *>(scalar_type.get());
    types.float64_dtype_type = Py_TYPE(dtype.get());
    const char *version_text = PyUnicode_AsUTF8(version.get());
    int major, minor;
    if (version_text == nullptr || std::sscanf(version_text, "%d.%d", &major, &minor) != 2) {
        return false;
    }
    types.numpy2_descr = major >= 2;
    release.major = major;
    release.minor = minor;
    if (!PyType_IsSubtype(types.float64, &PyFloat_Type) ||
        types.float64->tp_basicsize != static_cast<Py_ssize_t>(sizeof(PyFloatObject))) {
        return false;
    }
    Ref half = Ref::steal(PyObject_CallFunction(scalar_type.get(), "d", 0.5));
    if (!half || Py_TYPE(half.get()) != types.float64 || PyFloat_AS_DOUBLE(half.get()) != 0.5) {
        return false;
    }
    const auto *fields = reinterpret_cast<const ArrayFields *>(probe.get());
    if (fields->nd != 1 || fields->dimensions[0] != 3 || fields->descr != dtype.get()) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        double value;
        std::memcpy(&value, fields->data + i * fields->strides[0], sizeof value);
        if (value != i) {
            return false;
        }
    }
    // NumPy's own float64 dtype passes the dtype check, a float64 with named fields fails it.
    Ref with_fields = Ref::steal(
        PyObject_CallMethod(numpy, "dtype", "((s[(ss)(ss)]))", "f8", "a", "i4", "b", "i4"));
    Ref names =
        with_fields ? Ref::steal(PyObject_GetAttrString(with_fields.get(), "names")) : Ref();
    if (!names || !PyTuple_Check(names.get()) ||
        Py_TYPE(with_fields.get()) != types.float64_dtype_type ||
        !native_float64_descr(dtype.get())) {
        return false;
    }
    const PyObject *found_names =
        types.numpy2_descr ? reinterpret_cast<const DescrNumPy2 *>(with_fields.get())->names
                           : reinterpret_cast<const DescrNumPy1 *>(with_fields.get())->names;
    if (found_names != names.get() || native_float64_descr(with_fields.get())) {
        return false;
    }
    Py_XSETREF(types.float64_dtype, dtype.release());
    return true;
}

void layout_forgotten() noexcept
{
    types.ndarray = nullptr;
    types.float64 = nullptr;
}

bool element(PyObject *x, Py_ssize_t index, double &value) noexcept
{
    const ArrayFields *fields;
    if (!vector_fields(x, fields) || index >= fields->dimensions[0]) {
        return false;
    }
    std::memcpy(&value, fields->data + index * fields->strides[0], sizeof value);
    return true;
}

bool number(PyObject *object, double &value) noexcept
{
    // No step takes a number without also reading an element of the vector, which nothing
    // passes for while the exact arithmetic is off.
    PyTypeObject *type = Py_TYPE(object);
    if (type != &PyFloat_Type && type != types.float64) {
        return false;
    }
    value = PyFloat_AS_DOUBLE(object);
    return true;
}

bool float64_value(PyObject *object, double &value) noexcept
{
    if (Py_TYPE(object) != types.float64) {  // null while the exact arithmetic is off
        return false;
    }
    value = PyFloat_AS_DOUBLE(object);
    return true;
}

PyObject *float64(double value) noexcept
{
    PyObject *scalar = types.float64->tp_alloc(types.float64, 0);
    if (scalar != nullptr) {
        reinterpret_cast<PyFloatObject *>(scalar)->ob_fval = value;
    }
    return scalar;
}

bool float64_vector(PyObject *x, Float64Vector &vector) noexcept
{
    const ArrayFields *fields;
    if (!vector_fields(x, fields)) {
        return false;
    }
    vector.data = fields->data;
    vector.stride = fields->strides[0];
    vector.length = fields->dimensions[0];
    return true;
}

}  // namespace kiv::exact
