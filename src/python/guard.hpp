// The entry guard around every entry from the interpreter, and the helpers that
// make the Python values a body returns. A body returns a PyResult; the guard
// turns its error, or a fatal error thrown inside it, into the interpreter's
// current exception, so nothing ever unwinds into the interpreter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string_view>

#include "python/py_error.hpp"
#include "python/py_ref.hpp"

namespace quvo::py {

// The interpreter could not make an int, float, str, tuple or list: prints the
// pending error, then the fatal error "Python API call failed".
[[noreturn]] void api_failed(std::source_location where = std::source_location::current());

// New values; a failure to make one is api_failed.
OwnedRef new_int(std::uint64_t value, std::source_location where = std::source_location::current());
OwnedRef new_float(double value, std::source_location where = std::source_location::current());
OwnedRef new_str(std::string_view utf8, std::source_location where = std::source_location::current());
// A tuple that takes over the given references.
OwnedRef new_tuple(std::initializer_list<PyObject*> items,
                   std::source_location where = std::source_location::current());

// The exception class of fatal errors at this boundary, derived directly from
// BaseException so that `except Exception` leaves it alone. Built once per process.
PyObject* panic_type();

namespace detail {
PyObject* raise_error(PyError&& error) noexcept;
// Called inside a catch handler: converts the exception in flight.
PyObject* raise_panic() noexcept;
void report_panic_unraisable() noexcept;
}  // namespace detail

// Detaches the calling thread from the interpreter for its scope. Declared after
// the accesses a call holds, it retakes the lock before they are released, also
// when a fatal error unwinds through the scope.
class WithoutInterpreterLock {
public:
    WithoutInterpreterLock() noexcept : saved_(PyEval_SaveThread()) {}
    ~WithoutInterpreterLock() { PyEval_RestoreThread(saved_); }
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

private:
    PyThreadState* saved_;
};

// Runs a body returning PyResult<OwnedRef> and gives the interpreter a new
// reference, or NULL with the current exception set.
template <class Body>
PyObject* guard(Body&& body) noexcept {
    try {
        PyResult<OwnedRef> result = body();
        if (result) return std::move(result).value().release();
        return detail::raise_error(std::move(result).error());
    } catch (...) {
        return detail::raise_panic();
    }
}

// A deallocation has no result to carry an error: a fatal error in it is
// reported as unraisable and the deallocation returns normally.
template <class Body>
void guard_dealloc(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        detail::report_panic_unraisable();
    }
}

}  // namespace quvo::py
