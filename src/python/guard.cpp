/*
 * Implements the boundary helpers declared in the header: value constructors that turn an
 * interpreter failure into a fatal error, a panic exception class made on first use, and the
 * detail routines the guards call. A body's PyError is restored as the current exception. A C++
 * exception in flight is sorted by panic_message, reported unless it is a FatalError, and raised
 * as a panic exception carrying its text. If converting either kind itself throws, uncaught_panic
 * reports it and aborts the process. raise_panic and report_panic_unraisable rethrow the exception
 * in flight, so they work only inside a catch handler.
 */
#include "python/guard.hpp"

#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "grid/fatal.hpp"

namespace quvo::py {
namespace {

// Holds the one panic class for the process; panic_type fills it on first use and it is never
// released.
PyObject* panic_slot = nullptr;

[[noreturn]] void uncaught_panic(std::source_location where = std::source_location::current()) noexcept {
    report_fatal("uncaught panic at ffi boundary", where);
    std::abort();
}

// The message of the exception in flight. Only FatalError comes with its report
// already written; anything else gets one here.
std::string panic_message() {
    try {
        // Rethrows the exception in flight so it can be sorted by type; outside a catch handler
        // this would call std::terminate.
        throw;
    } catch (const FatalError& e) {
        return e.message().empty() ? std::string("fatal error without a message") : e.message();
    } catch (const std::bad_alloc&) {
        // The failed request's size is not known here.
        allocation_failed(0);
    } catch (const std::exception& e) {
        report_fatal(e.what(), std::source_location::current());
        return e.what();
    } catch (...) {
        report_fatal("unknown exception", std::source_location::current());
        return "unknown exception";
    }
}

// Makes the panic exception carrying `message` the current exception.
void set_panic(const std::string& message) {
    OwnedRef text = new_str(message);
    OwnedRef exception = OwnedRef::steal(PyObject_CallOneArg(panic_type(), text.get()));
    if (!exception) api_failed();
    // PyErr_SetRaisedException steals the reference, hence release rather than get.
    PyErr_SetRaisedException(exception.release());
}

}  // namespace

void api_failed(std::source_location where) {
    PyErr_Print();
    fatal("Python API call failed", where);
}

OwnedRef new_int(std::uint64_t value, std::source_location where) {
    PyObject* made = PyLong_FromUnsignedLongLong(value);
    if (made == nullptr) api_failed(where);
    return OwnedRef::steal(made);
}

OwnedRef new_float(double value, std::source_location where) {
    PyObject* made = PyFloat_FromDouble(value);
    if (made == nullptr) api_failed(where);
    return OwnedRef::steal(made);
}

OwnedRef new_str(std::string_view utf8, std::source_location where) {
    PyObject* made = PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
    if (made == nullptr) api_failed(where);
    return OwnedRef::steal(made);
}

OwnedRef new_tuple(std::initializer_list<PyObject*> items, std::source_location where) {
    PyObject* made = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (made == nullptr) {
        // The tuple would have owned the items, so their references are dropped here; Py_XDECREF
        // skips null items.
        for (PyObject* item : items) Py_XDECREF(item);
        api_failed(where);
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyTuple_SET_ITEM(made, i++, item);
    return OwnedRef::steal(made);
}

PyObject* panic_type() {
    if (panic_slot == nullptr) {
        PyObject* made = PyErr_NewException("pyquvo.PanicException", PyExc_BaseException, nullptr);
        if (made == nullptr) api_failed();
        // If the slot was filled while the class was being made, the new class is dropped so that
        // only one stays cached.
        if (panic_slot == nullptr) {
            panic_slot = made;
        } else {
            Py_DECREF(made);
        }
    }
    return panic_slot;
}

namespace detail {

PyObject* raise_error(PyError&& error) noexcept {
    try {
        std::move(error).restore();
    } catch (...) {
        uncaught_panic();
    }
    return nullptr;
}

PyObject* raise_panic() noexcept {
    try {
        set_panic(panic_message());
    } catch (...) {
        uncaught_panic();
    }
    return nullptr;
}

void report_panic_unraisable() noexcept {
    try {
        // A deallocation may run while another exception is pending; keep it.
        OwnedRef pending = OwnedRef::steal(PyErr_GetRaisedException());
        set_panic(panic_message());
        // Writing the unraisable panic clears it, so the saved pending exception can be put back
        // afterwards.
        PyErr_WriteUnraisable(nullptr);
        if (pending) PyErr_SetRaisedException(pending.release());
    } catch (...) {
        uncaught_panic();
    }
}

}  // namespace detail
}  // namespace quvo::py
