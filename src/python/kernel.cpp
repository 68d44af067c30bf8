// The Kernel class: the constructor, which validates the grid and builds the
// solver record inside the object, and the three methods that run the core on
// the memory of a State's array, plus error_to_exception, the one conversion of
// a KernelError into a Python error.
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "grid/complex.hpp"
#include "grid/errors.hpp"
#include "grid/fatal.hpp"
#include "grid/records.hpp"
#include "kernel/kernel.hpp"
#include "python/access.hpp"
#include "python/binding.hpp"
#include "python/guard.hpp"
#include "python/numpy_api.hpp"
#include "python/objects.hpp"
#include "python/results.hpp"

namespace quvo::py {
namespace {

// Payload-free variants keep their fixed text by reference; the others carry a
// text of their own, and all of them are RuntimeErrors.
PyError error_to_exception(KernelError error) {
    if (const char* fixed = KernelError::fixed_message(error.kind())) {
        return PyError::lazy(PyExc_ValueError, fixed);
    }
    return PyError::lazy(PyExc_RuntimeError, std::move(error).into_message());
}

// A result object the call has every reason to be able to make: failing to is a
// broken invariant, reported with the Python error's repr.
OwnedRef expect_result(PyResult<OwnedRef> made) {
    if (made) return std::move(made).value();
    OwnedRef exception = std::move(made).error().into_exception();
    OwnedRef repr = OwnedRef::steal(PyObject_Repr(exception.get()));
    const char* utf8 = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
    std::string text = utf8 != nullptr ? utf8 : "<unprintable error>";
    if (utf8 == nullptr) PyErr_Clear();
    fatal("a result expected to be valid held an error: " + text);
}

// Ends two accesses in the call's order (first, then second) on every way out,
// a fatal error included; declared after both, it runs before their own ends.
template <class First, class Second>
class ReleaseInOrder {
public:
    ReleaseInOrder(First& first, Second& second) noexcept : first_(first), second_(second) {}
    ~ReleaseInOrder() {
        first_.release();
        second_.release();
    }
    ReleaseInOrder(const ReleaseInOrder&) = delete;
    ReleaseInOrder& operator=(const ReleaseInOrder&) = delete;

private:
    First& first_;
    Second& second_;
};

enum class Writes : bool { no, yes };

// The State's array as the flat buffer the core works on: its own memory, N
// complex128 values, N the product of its current dimensions. The State tested
// the array when it was made, but Python code can since have changed its shape,
// strides, flags or dtype in place; only what the core relies on is tested.
PyResult<std::span<complex128>> flat_buffer(PyObject* psi, Writes writes) {
    ensure_numpy_api();
    auto* array = reinterpret_cast<PyArrayObject*>(psi);
    void* data = PyArray_DATA(array);
    if (!PyArray_CHKFLAGS(array, NPY_ARRAY_C_CONTIGUOUS) || data == nullptr) {
        return PyError::lazy(PyExc_ValueError, "psi must be a C-contiguous numpy.ndarray");
    }
    // A reassigned dtype changes how many bytes N elements span, so the core
    // would read or write past the array's memory.
    PyArray_Descr* wanted = PyArray_DescrFromType(NPY_CDOUBLE);
    PyArray_Descr* actual = PyArray_DESCR(array);
    const bool complex128_elements = actual == wanted || PyArray_EquivTypes(actual, wanted);
    Py_XDECREF(wanted);
    if (!complex128_elements) {
        return PyError::lazy(PyExc_ValueError, "psi must be a numpy.ndarray with dtype complex128");
    }
    if (writes == Writes::yes && !PyArray_CHKFLAGS(array, NPY_ARRAY_WRITEABLE)) {
        return PyError::lazy(PyExc_ValueError, "psi must be a writeable numpy.ndarray");
    }
    const int ndim = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    std::uint64_t n = 1;
    for (int i = 0; i < ndim; ++i) n *= static_cast<std::uint64_t>(dims[i]);
    return std::span<complex128>(static_cast<complex128*>(data), static_cast<std::size_t>(n));
}

// ---- constructor -------------------------------------------------------------

constexpr const char* kernel_names[] = {"grid", "config"};
constexpr Signature kernel_signature{"Kernel.__new__()", kernel_names, 2};

PyObject* kernel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyResult<OwnedRef> {
        Arguments<2> arg;
        if (auto bound = bind_arguments(kernel_signature, args, kwargs, arg); !bound) {
            return std::move(bound).error();
        }
        auto grid_access = for_argument(extract_grid_ref(arg[0]), "grid");
        if (!grid_access) return std::move(grid_access).error();
        GridRef grid = std::move(grid_access).value();
        auto config_access = for_argument(extract_config_ref(arg[1]), "config");
        if (!config_access) return std::move(config_access).error();
        ConfigRef config = std::move(config_access).value();
        ReleaseInOrder release(config, grid);

        // Deliberately with the interpreter lock held throughout, as in diagnostics:
        // building a large grid's tables and plans blocks other Python threads, and
        // an interrupt takes effect only after the call. Do not release it here.
        const quvo::Grid grid_values = grid->grid;
        const quvo::Config config_values = config->config;
        if (Result<void> valid = quvo::Grid::validate(grid_values); !valid) {
            return error_to_exception(std::move(valid).error());
        }
        Result<quvo::Kernel> made = quvo::Kernel::create(grid_values, config_values);
        if (!made) return error_to_exception(std::move(made).error());

        // On failure the record is released with `made`.
        auto allocated = allocate<KernelObject>(type);
        if (!allocated) return std::move(allocated).error();
        KernelObject* self = allocated.value();
        new (&self->kernel) quvo::Kernel(std::move(made).value());
        self->borrow_flag = 0;
        return OwnedRef::steal(reinterpret_cast<PyObject*>(self));
    });
}

// ---- methods -----------------------------------------------------------------

constexpr const char* state_names[] = {"state"};
constexpr const char* step_n_names[] = {"state", "steps"};
constexpr Signature diagnostics_signature{"Kernel.diagnostics()", state_names, 1};
constexpr Signature step_signature{"Kernel.step()", state_names, 1};
constexpr Signature step_n_signature{"Kernel.step_n()", step_n_names, 2};

PyObject* kernel_diagnostics(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) {
    return guard([&]() -> PyResult<OwnedRef> {
        Arguments<1> arg;
        if (auto bound = bind_arguments(diagnostics_signature, args, nargsf, kwnames, arg); !bound) {
            return std::move(bound).error();
        }
        auto kernel_access = extract_kernel_ref(self);
        if (!kernel_access) return std::move(kernel_access).error();
        KernelRef kernel = std::move(kernel_access).value();
        auto state_access = for_argument(extract_state_ref(arg[0]), "state");
        if (!state_access) return std::move(state_access).error();
        StateRef state = std::move(state_access).value();
        ReleaseInOrder release(kernel, state);

        auto psi = flat_buffer(state->psi, Writes::no);
        if (!psi) return std::move(psi).error();

        // The interpreter lock stays held for the whole measurement, on a dedicated
        // pool too. That is the method's contract, not an oversight: no other Python
        // thread runs meanwhile, so none meets this call's accesses (a step never
        // fails with "Already borrowed" because of a measurement) or touches the
        // array while it is read. The price, other threads blocked during a long
        // measurement, is accepted, and no signal is tested. Do not release it here.
        Result<Diagnostics> measured = kernel->kernel.diagnostics(psi.value());
        if (!measured) return error_to_exception(std::move(measured).error());
        return expect_result(new_diagnostics_object(measured.value()));
    });
}

// The common body of step and step_n: binding, both exclusive accesses, the
// array tests, then `run` on the record and the buffer without the interpreter
// lock, and the result object made by `wrap`.
template <std::size_t Arity, class Prepare, class Run, class Wrap>
PyObject* stepping_call(const Signature& signature, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargsf, PyObject* kwnames, Prepare prepare, Run run, Wrap wrap) {
    return guard([&]() -> PyResult<OwnedRef> {
        Arguments<Arity> arg;
        if (auto bound = bind_arguments(signature, args, nargsf, kwnames, arg); !bound) {
            return std::move(bound).error();
        }
        auto kernel_access = extract_kernel_mut(self);
        if (!kernel_access) return std::move(kernel_access).error();
        KernelMut kernel = std::move(kernel_access).value();
        auto state_access = for_argument(extract_state_mut(arg[0]), "state");
        if (!state_access) return std::move(state_access).error();
        StateMut state = std::move(state_access).value();
        ReleaseInOrder release(kernel, state);

        auto extra = prepare(arg);
        if (!extra) return std::move(extra).error();
        auto psi = flat_buffer(state->psi, Writes::yes);
        if (!psi) return std::move(psi).error();

        auto outcome = [&] {
            // Both exclusive marks stay held, so no other thread reaches the
            // record or the State while the core runs; the lock is retaken
            // before the accesses end, also when a fatal error unwinds.
            WithoutInterpreterLock unlocked;
            return run(kernel->kernel, psi.value(), extra.value());
        }();
        if (!outcome) return error_to_exception(std::move(outcome).error());
        return expect_result(wrap(outcome.value()));
    });
}

// step takes nothing beyond the state.
PyResult<std::uint64_t> no_extra(const Arguments<1>&) { return std::uint64_t{0}; }

PyObject* kernel_step(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return stepping_call<1>(
        step_signature, self, args, nargsf, kwnames, no_extra,
        [](quvo::Kernel& record, std::span<complex128> psi, std::uint64_t) { return record.step(psi); },
        [](const Diagnostics& d) { return new_diagnostics_object(d); });
}

PyObject* kernel_step_n(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return stepping_call<2>(
        step_n_signature, self, args, nargsf, kwnames,
        [](const Arguments<2>& arg) { return for_argument(to_count(arg[1]), "steps"); },
        [](quvo::Kernel& record, std::span<complex128> psi, std::uint64_t steps) {
            return record.step_n(psi, steps);
        },
        [](const DiagnosticsSummary& s) { return new_summary_object(s); });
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
