// The module _quvo: its single-phase initialiser and the module body that adds
// the six classes. The module may live in one interpreter of the process only,
// because the type objects and the borrow flags are process-wide.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "python/guard.hpp"
#include "python/objects.hpp"

namespace quvo::py {
namespace {

// The module is created with the C API version of the headers it is built
// with, pinned here to 1013, the 3.13 value it is written for: other headers
// fail the build instead of changing what the module announces.
static_assert(PYTHON_API_VERSION == 1013);

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quvo",  // m_name
    "",       // m_doc
    0,        // m_size
    nullptr,  // m_methods
    nullptr,  // m_slots
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

std::atomic<std::int64_t> recorded_interpreter{-1};
PyObject* module_slot = nullptr;

struct ClassEntry {
    const char* name;
    PyResult<PyTypeObject*> (*type_object)();
};

constexpr ClassEntry classes[] = {
    {"Grid", type_object_Grid},
    {"Config", type_object_Config},
    {"State", type_object_State},
    {"Kernel", type_object_Kernel},
    {"Diagnostics", type_object_Diagnostics},
    {"DiagnosticsSummary", type_object_DiagnosticsSummary},
};

// Appends `name` to the module's __all__, creating the list before the first class.
PyResult<void> add_to_all(PyObject* module, const char* name) {
    PyObject* all = nullptr;
    const int found = PyObject_GetOptionalAttrString(module, "__all__", &all);
    if (found < 0) return PyError::fetch();
    OwnedRef list = OwnedRef::steal(all);
    if (found == 0) {
        list = OwnedRef::steal(PyList_New(0));
        if (!list) api_failed();
        if (PyModule_AddObjectRef(module, "__all__", list.get()) < 0) return PyError::fetch();
    }
    OwnedRef text = new_str(name);
    if (PyList_Append(list.get(), text.get()) < 0) return PyError::fetch();
    return {};
}

PyResult<void> module_body(PyObject* module) {
    for (const ClassEntry& entry : classes) {
        PyResult<PyTypeObject*> type = entry.type_object();
        if (!type) {
            OwnedRef cause = std::move(type).error().into_exception();
            OwnedRef message = new_str(std::string("An error occurred while initializing class ") + entry.name);
            OwnedRef error = OwnedRef::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
            if (!error) return PyError::fetch();
            PyException_SetCause(error.get(), cause.release());
            return PyError::raised(std::move(error));
        }
        if (auto added = add_to_all(module, entry.name); !added) return added;
        if (PyModule_AddObjectRef(module, entry.name, reinterpret_cast<PyObject*>(type.value())) < 0) {
            return PyError::fetch();
        }
    }
    return {};
}

PyResult<OwnedRef> initialise() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return PyError::fetch();
    std::int64_t expected = -1;
    if (!recorded_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        return PyError::lazy(PyExc_ImportError,
                             "module _quvo does not support sub-interpreters: it is already "
                             "initialised in another interpreter of this process");
    }
    if (module_slot != nullptr) return OwnedRef::borrow(module_slot);

    OwnedRef module = OwnedRef::steal(PyModule_Create2(&module_def, PYTHON_API_VERSION));
    if (!module) return PyError::fetch();
    if (auto body = module_body(module.get()); !body) return std::move(body).error();
    module_slot = Py_NewRef(module.get());
    return module;
}

}  // namespace
}  // namespace quvo::py

PyMODINIT_FUNC PyInit__quvo(void) { return quvo::py::guard(quvo::py::initialise); }
