// Binding call arguments to parameter names, the two number conversions that
// arguments share, and the argument-name prefix on a conversion's TypeError.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "python/py_error.hpp"

namespace quvo::py {

// One constructor or method: every parameter may come by position or keyword;
// the first `required` of them must be given.
struct Signature {
    const char* full_name;  // e.g. "Grid.__new__()"
    std::span<const char* const> names;
    std::size_t required;
};

// Bound arguments, borrowed from the call, in parameter order; NULL for an
// optional parameter that was not given.
template <std::size_t N>
using Arguments = std::array<PyObject*, N>;

// Constructors: a tuple and an optional dict.
PyResult<void> bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                              std::span<PyObject*> out);
// Methods: a vector of positional then keyword values, and the keyword names.
PyResult<void> bind_arguments(const Signature& signature, PyObject* const* args,
                              Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> out);

// To an unsigned 64-bit integer: ints directly, anything else through __index__.
PyResult<std::uint64_t> to_count(PyObject* value);
// To a double: exact floats directly, anything else through PyFloat_AsDouble.
PyResult<double> to_float(PyObject* value);

// A TypeError (exactly) becomes TypeError "argument '<name>': <message>" keeping
// the original's cause; any other error passes unchanged.
PyError with_argument_name(PyError error, const char* name);

template <class T>
PyResult<T> for_argument(PyResult<T> result, const char* name) {
    if (result) return result;
    return with_argument_name(std::move(result).error(), name);
}

}  // namespace quvo::py
