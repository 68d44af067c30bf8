// PyError, the Python error a body returns to its entry guard, and PyResult,
// a value or such an error. Bodies never leave an error pending in the
// interpreter: the guard alone sets it, after the body's cleanup has run.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include "grid/errors.hpp"
#include "python/py_ref.hpp"

namespace quvo::py {

class PyError {
public:
    // The interpreter's pending exception, taken out of the interpreter; SystemError
    // "attempted to fetch exception but none was set" when nothing is pending.
    static PyError fetch();
    // An exception object made by hand.
    static PyError raised(OwnedRef exception);
    // An exception class and its message, not yet an exception object: kernel
    // errors and fixed validation texts cost no Python object until raised.
    static PyError lazy(PyObject* exception_class, const char* fixed_message);
    static PyError lazy(PyObject* exception_class, std::string message);
    // TypeError "'T' object cannot be converted to 'C'"; T, the qualified name of
    // `type`, is read only when the error is raised.
    static PyError type_mismatch(PyTypeObject* type, const char* expected);

    // True when the exception will be of exactly this class (not a subclass).
    bool is_exactly(PyObject* exception_class) const;
    // The exception object, made now if it is still lazy.
    OwnedRef into_exception() &&;
    // Makes this the interpreter's current exception.
    void restore() &&;

private:
    enum class Kind { raised, lazy, type_mismatch };
    PyError(Kind kind, OwnedRef object) : kind_(kind), object_(std::move(object)) {}
    std::string message_text() const;

    Kind kind_;
    OwnedRef object_;             // raised: the exception; lazy: its class; type_mismatch: the type
    const char* fixed_ = nullptr;  // lazy: a constant message; type_mismatch: the expected name
    std::string owned_;           // lazy: a message of its own when fixed_ is NULL
};

template <class T>
using PyResult = BasicResult<T, PyError>;

}  // namespace quvo::py
