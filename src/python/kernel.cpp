// The Kernel class: its slot table and method table. The constructor and the
// three methods are not built yet.
#include <memory>

#include "python/access.hpp"
#include "python/guard.hpp"
#include "python/objects.hpp"

namespace quvo::py {
namespace {

PyResult<OwnedRef> not_built_yet() { return PyError::lazy(PyExc_RuntimeError, "not built yet"); }

PyObject* kernel_new(PyTypeObject*, PyObject*, PyObject*) {
    return guard([&] { return not_built_yet(); });
}

PyObject* kernel_diagnostics(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return guard([&] { return not_built_yet(); });
}

PyObject* kernel_step(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return guard([&] { return not_built_yet(); });
}

PyObject* kernel_step_n(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return guard([&] { return not_built_yet(); });
}

void kernel_dealloc(PyObject* self) {
    guard_dealloc([&] {
        std::destroy_at(&reinterpret_cast<KernelObject*>(self)->kernel);
        free_instance(self);
    });
}

// The fast calling convention's signature differs from PyCFunction's.
template <class Function>
PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef kernel_methods[] = {
    {"diagnostics", as_method(kernel_diagnostics), METH_FASTCALL | METH_KEYWORDS,
     "diagnostics($self, state)\n--\n\n"},
    {"step", as_method(kernel_step), METH_FASTCALL | METH_KEYWORDS, "step($self, state)\n--\n\n"},
    {"step_n", as_method(kernel_step_n), METH_FASTCALL | METH_KEYWORDS,
     "step_n($self, state, steps)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kernel_slots[] = {
    {Py_tp_doc, const_cast<char*>("Kernel(grid, config)\n--\n\n")},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(kernel_new)},
    {Py_tp_methods, kernel_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(kernel_dealloc)},
    {0, nullptr},
};

PyType_Spec kernel_spec = {"builtins.Kernel", sizeof(KernelObject), 0, Py_TPFLAGS_DEFAULT,
                           kernel_slots};
PyTypeObject* kernel_type = nullptr;

}  // namespace

PyResult<PyTypeObject*> type_object_Kernel() { return type_from_spec(kernel_type, kernel_spec); }

}  // namespace quvo::py
