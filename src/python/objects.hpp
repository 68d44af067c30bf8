// The instance records of the six classes: the object header, the core record,
// then, for the four classes that can be borrowed, the borrow flag.
#pragma once

#include <Python.h>

#include <cstdint>

#include "grid/records.hpp"
#include "kernel/kernel.hpp"
#include "python/py_error.hpp"

namespace quvo::py {

struct GridObject {
    PyObject_HEAD
    quvo::Grid grid;
    std::uint64_t borrow_flag;
};

struct ConfigObject {
    PyObject_HEAD
    quvo::Config config;
    std::uint64_t borrow_flag;
};

struct StateObject {
    PyObject_HEAD
    PyObject* psi;  // strong reference to the caller's array
    std::uint64_t borrow_flag;
};

struct KernelObject {
    PyObject_HEAD
    quvo::Kernel kernel;  // constructed in place by the constructor
    std::uint64_t borrow_flag;
};

struct DiagnosticsObject {
    PyObject_HEAD
    quvo::Diagnostics diagnostics;
};

struct SummaryObject {
    PyObject_HEAD
    quvo::DiagnosticsSummary summary;
};

// Type objects, built once per process on first use. The module body reports a
// failure as an import error; everyone else needs the type and calls required_type.
PyResult<PyTypeObject*> type_object_Grid();
PyResult<PyTypeObject*> type_object_Config();
PyResult<PyTypeObject*> type_object_State();
PyResult<PyTypeObject*> type_object_Kernel();
PyResult<PyTypeObject*> type_object_Diagnostics();
PyResult<PyTypeObject*> type_object_DiagnosticsSummary();

// The type itself, or (after printing the build's error) the fatal error
// "failed to create type object for <name>".
PyTypeObject* required_type(PyResult<PyTypeObject*> built, const char* name);

// PyType_FromSpec once per process into `slot`; a slot filled meanwhile keeps its value.
PyResult<PyTypeObject*> type_from_spec(PyTypeObject*& slot, PyType_Spec& spec);

// Deallocation of a class that owns nothing but its values.
void dealloc_plain(PyObject* self);
// Frees the memory of an instance and drops its reference to its class.
void free_instance(PyObject* self);

// Allocates an instance of `type` with its contents zeroed (tp_alloc), or the allocation's error.
template <class Object>
PyResult<Object*> allocate(PyTypeObject* type) {
    PyObject* made = type->tp_alloc(type, 0);
    if (made == nullptr) return PyError::fetch();
    return reinterpret_cast<Object*>(made);
}

// Name and type object of each class, for the type test of the access layer.
template <class Object>
struct PyClass;

template <>
struct PyClass<GridObject> {
    static constexpr const char* name = "Grid";
    static PyTypeObject* type() { return required_type(type_object_Grid(), name); }
};
template <>
struct PyClass<ConfigObject> {
    static constexpr const char* name = "Config";
    static PyTypeObject* type() { return required_type(type_object_Config(), name); }
};
template <>
struct PyClass<StateObject> {
    static constexpr const char* name = "State";
    static PyTypeObject* type() { return required_type(type_object_State(), name); }
};
template <>
struct PyClass<KernelObject> {
    static constexpr const char* name = "Kernel";
    static PyTypeObject* type() { return required_type(type_object_Kernel(), name); }
};
template <>
struct PyClass<DiagnosticsObject> {
    static constexpr const char* name = "Diagnostics";
    static PyTypeObject* type() { return required_type(type_object_Diagnostics(), name); }
};
template <>
struct PyClass<SummaryObject> {
    static constexpr const char* name = "DiagnosticsSummary";
    static PyTypeObject* type() { return required_type(type_object_DiagnosticsSummary(), name); }
};

}  // namespace quvo::py
