// The entry guard around every entry from the interpreter, and the helpers that
// make the Python values a body returns. A body returns a PyResult; the guard
// turns its error, or a fatal error thrown inside it, into the interpreter's
// current exception, so no exception of ours unwinds into the interpreter; only
// the interpreter's own unwind of a thread it ends passes through (see below).
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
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

// A thread that wants the interpreter back while the interpreter finalizes is
// ended by it with pthread_exit, a forced unwind, from PyEval_RestoreThread or
// from Python code that a call runs. It must pass through every frame of this
// module: the guards rethrow it, nothing on its way is noexcept, and what it
// releases on the way touches no Python object, since the thread no longer holds
// the interpreter (holds_interpreter).

namespace detail {
PyObject* raise_error(PyError&& error) noexcept;
// Called inside a catch handler: converts the exception in flight.
PyObject* raise_panic() noexcept;
void report_panic_unraisable() noexcept;

// Called inside a catch handler: whether the exception in flight is not a C++
// exception object, i.e. the forced unwind that ends the thread. (Catching it by
// its type, abi::__forced_unwind, binds a reference to an object it lacks.)
inline bool is_forced_unwind() noexcept { return !std::current_exception(); }
}  // namespace detail

// Detaches the calling thread from the interpreter for its scope. Declared after
// the accesses a call holds, it retakes the lock before they are released, also
// when a fatal error unwinds through the scope.
class WithoutInterpreterLock {
public:
    WithoutInterpreterLock() noexcept : saved_(PyEval_SaveThread()) {}
    // Retaking the lock during finalization ends the thread instead of returning.
    ~WithoutInterpreterLock() noexcept(false) { PyEval_RestoreThread(saved_); }
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

private:
    PyThreadState* saved_;
};

// Runs a body returning PyResult<OwnedRef> and gives the interpreter a new
// reference, or NULL with the current exception set.
template <class Body>
PyObject* guard(Body&& body) {
    try {
        PyResult<OwnedRef> result = body();
        if (result) return std::move(result).value().release();
        return detail::raise_error(std::move(result).error());
    } catch (...) {
        if (detail::is_forced_unwind()) throw;  // the interpreter is ending this thread
        return detail::raise_panic();
    }
}

// A deallocation has no result to carry an error: a fatal error in it is
// reported as unraisable and the deallocation returns normally.
template <class Body>
void guard_dealloc(Body&& body) {
    try {
        body();
    } catch (...) {
        if (detail::is_forced_unwind()) throw;
        detail::report_panic_unraisable();
    }
}

}  // namespace quvo::py
