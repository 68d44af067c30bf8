/*
 * Shared helpers for the six classes. They build each heap type once from its spec, turn a failed
 * build into a fatal error, and provide the plain deallocation path.
 */
#include "python/objects.hpp"

#include <string>

#include "grid/fatal.hpp"
#include "python/guard.hpp"

namespace quvo::py {

PyTypeObject* required_type(PyResult<PyTypeObject*> built, const char* name) {
    if (built) return built.value();
    // The error is put back into the interpreter so that PyErr_PrintEx has something to print
    // before the process stops.
    std::move(built).error().restore();
    PyErr_PrintEx(0);
    fatal(std::string("failed to create type object for ") + name);
}

PyResult<PyTypeObject*> type_from_spec(PyTypeObject*& slot, PyType_Spec& spec) {
    if (slot != nullptr) return slot;
    PyObject* made = PyType_FromSpec(&spec);
    if (made == nullptr) return PyError::fetch();
    if (slot == nullptr) {
        slot = reinterpret_cast<PyTypeObject*>(made);
    } else {
        Py_DECREF(made);
    }
    return slot;
}

void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The type is read before tp_free because the instance's header is gone afterwards.
    type->tp_free(self);
    // Instances of heap types hold a reference to their class.
    Py_DECREF(type);
}

void dealloc_plain(PyObject* self) {
    guard_dealloc([&] { free_instance(self); });
}

}  // namespace quvo::py
