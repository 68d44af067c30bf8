// Taking an instance for use: the type test, the borrow flag and one strong
// reference, all released (flag first, then reference) when the access ends.
//
// The flag is a plain word: every change happens with the interpreter lock held,
// which orders them. 0 is free, n is n shared uses, all bits set is exclusive.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "python/objects.hpp"
#include "python/py_error.hpp"

namespace quvo::py {

enum class Use { shared, exclusive, plain };

inline constexpr std::uint64_t exclusive_flag = ~std::uint64_t{0};

template <class Object, Use use>
class Access {
public:
    // Type test, then the borrow, then the reference.
    static PyResult<Access> take(PyObject* object) {
        PyTypeObject* type = PyClass<Object>::type();
        PyTypeObject* actual = Py_TYPE(object);
        if (actual != type && !PyType_IsSubtype(actual, type)) {
            return PyError::type_mismatch(actual, PyClass<Object>::name);
        }
        return borrow(reinterpret_cast<Object*>(object));
    }

    // The borrow and the reference without the type test: for attribute getters,
    // which the interpreter calls only with instances of their class.
    static PyResult<Access> borrow(Object* object) {
        if constexpr (use == Use::shared) {
            if (object->borrow_flag == exclusive_flag) {
                return PyError::lazy(PyExc_RuntimeError, "Already mutably borrowed");
            }
            object->borrow_flag += 1;
        } else if constexpr (use == Use::exclusive) {
            if (object->borrow_flag != 0) return PyError::lazy(PyExc_RuntimeError, "Already borrowed");
            object->borrow_flag = exclusive_flag;
        }
        Py_INCREF(reinterpret_cast<PyObject*>(object));
        return Access(object);
    }

    Access(Access&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Access& operator=(Access&&) = delete;
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    ~Access() { release(); }

    Object* operator->() const noexcept { return object_; }
    Object& operator*() const noexcept { return *object_; }
    PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(object_); }

    // Ends the access now rather than at the end of the scope.
    void release() noexcept {
        if (object_ == nullptr) return;
        if (!holds_interpreter()) {
            object_ = nullptr;  // see holds_interpreter
            return;
        }
        if constexpr (use == Use::shared) {
            object_->borrow_flag -= 1;
        } else if constexpr (use == Use::exclusive) {
            object_->borrow_flag = 0;
        }
        // Last: dropping the reference may free the object.
        Py_DECREF(reinterpret_cast<PyObject*>(std::exchange(object_, nullptr)));
    }

private:
    explicit Access(Object* object) noexcept : object_(object) {}
    Object* object_;
};

using GridRef = Access<GridObject, Use::shared>;
using ConfigRef = Access<ConfigObject, Use::shared>;
using StateRef = Access<StateObject, Use::shared>;
using StateMut = Access<StateObject, Use::exclusive>;
using KernelRef = Access<KernelObject, Use::shared>;
using KernelMut = Access<KernelObject, Use::exclusive>;
using DiagnosticsRef = Access<DiagnosticsObject, Use::plain>;
using SummaryRef = Access<SummaryObject, Use::plain>;

inline PyResult<StateRef> extract_state_ref(PyObject* o) { return StateRef::take(o); }
inline PyResult<GridRef> extract_grid_ref(PyObject* o) { return GridRef::take(o); }
inline PyResult<KernelRef> extract_kernel_ref(PyObject* o) { return KernelRef::take(o); }
inline PyResult<ConfigRef> extract_config_ref(PyObject* o) { return ConfigRef::take(o); }
inline PyResult<DiagnosticsRef> extract_diagnostics_ref(PyObject* o) { return DiagnosticsRef::take(o); }
inline PyResult<SummaryRef> extract_summary_ref(PyObject* o) { return SummaryRef::take(o); }
inline PyResult<KernelMut> extract_kernel_mut(PyObject* o) { return KernelMut::take(o); }
inline PyResult<StateMut> extract_state_mut(PyObject* o) { return StateMut::take(o); }

}  // namespace quvo::py
