// An owned strong reference: the one way this module holds a Python object
// across statements, so every path out of a body drops what it took.
#pragma once

#include <Python.h>

#include <utility>

namespace quvo::py {

// Whether this thread holds the interpreter. Wherever this module releases a
// Python object it does, except while the interpreter ends the thread during
// finalization (see guard.hpp): then the release is skipped, and the object is
// left as it is to a process that is ending.
inline bool holds_interpreter() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

class OwnedRef {
public:
    OwnedRef() = default;
    // Takes over a new reference (may be NULL).
    static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    // Takes a new reference to a borrowed object.
    static OwnedRef borrow(PyObject* object) noexcept { return OwnedRef(Py_XNewRef(object)); }

    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() {
        if (object_ != nullptr && holds_interpreter()) Py_DECREF(object_);
    }

    PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace quvo::py
