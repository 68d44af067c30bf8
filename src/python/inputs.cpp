// The input classes Grid, Config and State: constructors that test types only,
// and read-only attributes.
#include <array>
#include <cstdint>
#include <new>
#include <string>

#include "python/access.hpp"
#include "python/binding.hpp"
#include "python/guard.hpp"
#include "python/numpy_api.hpp"
#include "python/objects.hpp"

namespace quvo::py {
namespace {

// A tuple (or tuple subclass) of exactly three elements, each converted in order.
template <class T, class Convert>
PyResult<std::array<T, 3>> tuple_of_three(PyObject* value, Convert convert) {
    // PyTuple_Check also accepts tuple subclasses; a list such as [1, 2, 3] fails here with a
    // TypeError naming PyTuple.
    if (!PyTuple_Check(value)) return PyError::type_mismatch(Py_TYPE(value), "PyTuple");
    const Py_ssize_t length = PyTuple_GET_SIZE(value);
    // For (8, 8) this gives ValueError "expected tuple of length 3, but got tuple of length 2"; a
    // ValueError is not prefixed by for_argument.
    if (length != 3) {
        return PyError::lazy(PyExc_ValueError, "expected tuple of length 3, but got tuple of length " +
                                                   std::to_string(length));
    }
    std::array<T, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        // PyTuple_GET_ITEM returns a borrowed reference; the first element that fails to convert
        // ends the loop, and its error names no index.
        PyResult<T> element = convert(PyTuple_GET_ITEM(value, static_cast<Py_ssize_t>(i)));
        if (!element) return std::move(element).error();
        out[i] = element.value();
    }
    return out;
}

// ---- Grid ------------------------------------------------------------------

constexpr const char* grid_names[] = {"shape", "lengths"};
// Both parameters are required, so after a successful bind neither slot is NULL.
constexpr Signature grid_signature{"Grid.__new__()", grid_names, 2};

PyObject* grid_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyResult<OwnedRef> {
        Arguments<2> arg;
        if (auto bound = bind_arguments(grid_signature, args, kwargs, arg); !bound) {
            return std::move(bound).error();
        }
        // A TypeError here becomes, for shape=[4, 4, 4], "argument 'shape': ..." followed by the
        // type-mismatch text.
        auto shape = for_argument(tuple_of_three<std::uint64_t>(arg[0], to_count), "shape");
        if (!shape) return std::move(shape).error();
        auto lengths = for_argument(tuple_of_three<double>(arg[1], to_float), "lengths");
        if (!lengths) return std::move(lengths).error();

        auto made = allocate<GridObject>(type);
        if (!made) return std::move(made).error();
        GridObject* self = made.value();
        // allocate returns raw storage, so the Grid is built in place with placement new before
        // anything reads it.
        new (&self->grid) quvo::Grid{shape.value(), lengths.value()};
        // The access flag is set before the object is handed to Python, so the first borrow sees a
        // defined value.
        self->borrow_flag = 0;
        return OwnedRef::steal(reinterpret_cast<PyObject*>(self));
    });
}

PyObject* grid_shape(PyObject* self, void*) {
    return guard([&]() -> PyResult<OwnedRef> {
        // A failed borrow becomes the getter's error, and the guard raises it instead of the
        // attribute.
        auto access = GridRef::borrow(reinterpret_cast<GridObject*>(self));
        if (!access) return std::move(access).error();
        const auto& shape = access.value()->grid.shape;
        // new_tuple takes over the three references released from new_int, so the tuple owns them
        // and nothing is decremented here.
        return new_tuple({new_int(shape[0]).release(), new_int(shape[1]).release(),
                          new_int(shape[2]).release()});
    });
}

PyObject* grid_lengths(PyObject* self, void*) {
    return guard([&]() -> PyResult<OwnedRef> {
        auto access = GridRef::borrow(reinterpret_cast<GridObject*>(self));
        if (!access) return std::move(access).error();
        const auto& lengths = access.value()->grid.lengths;
        return new_tuple({new_float(lengths[0]).release(), new_float(lengths[1]).release(),
                          new_float(lengths[2]).release()});
    });
}

// Each attribute has a getter and no setter, so assigning to it from Python raises AttributeError.
PyGetSetDef grid_getset[] = {
    {"shape", grid_shape, nullptr, "", nullptr},
    {"lengths", grid_lengths, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The doc text's first line followed by "--" is the form the interpreter reads as the
// constructor's text signature.
PyType_Slot grid_slots[] = {
    {Py_tp_doc, const_cast<char*>("Grid(shape, lengths)\n--\n\n")},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(grid_new)},
    {Py_tp_getset, grid_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_plain)},
    {0, nullptr},
};

// Default flags without Py_TPFLAGS_BASETYPE, so Grid cannot be subclassed from Python; itemsize 0
// means a fixed size.
PyType_Spec grid_spec = {"builtins.Grid", sizeof(GridObject), 0, Py_TPFLAGS_DEFAULT, grid_slots};
// The cached type object that type_from_spec receives together with the spec.
PyTypeObject* grid_type = nullptr;

// ---- Config ----------------------------------------------------------------

constexpr const char* config_names[] = {"dt", "poisson_scale", "threads"};
// Only dt and poisson_scale are required, so arg[2] is NULL when threads is omitted.
constexpr Signature config_signature{"Config.__new__()", config_names, 2};

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyResult<OwnedRef> {
        Arguments<3> arg;
        if (auto bound = bind_arguments(config_signature, args, kwargs, arg); !bound) {
            return std::move(bound).error();
        }
        auto dt = for_argument(to_float(arg[0]), "dt");
        if (!dt) return std::move(dt).error();
        auto poisson_scale = for_argument(to_float(arg[1]), "poisson_scale");
        if (!poisson_scale) return std::move(poisson_scale).error();
        std::optional<std::uint64_t> threads;
        // Omitted and None are treated alike; threads=4 stores 4, while threads=0, None or no
        // argument all leave the optional empty.
        if (arg[2] != nullptr && arg[2] != Py_None) {
            auto count = for_argument(to_count(arg[2]), "threads");
            if (!count) return std::move(count).error();
            // 0 and absent both select the default pool; keep one spelling of it.
            if (count.value() != 0) threads = count.value();
        }

        auto made = allocate<ConfigObject>(type);
        if (!made) return std::move(made).error();
        ConfigObject* self = made.value();
        new (&self->config) quvo::Config{dt.value(), poisson_scale.value(), threads};
        self->borrow_flag = 0;
        return OwnedRef::steal(reinterpret_cast<PyObject*>(self));
    });
}

PyObject* config_dt(PyObject* self, void*) {
    return guard([&]() -> PyResult<OwnedRef> {
        auto access = ConfigRef::borrow(reinterpret_cast<ConfigObject*>(self));
        if (!access) return std::move(access).error();
        return new_float(access.value()->config.dt);
    });
}

PyObject* config_poisson_scale(PyObject* self, void*) {
    return guard([&]() -> PyResult<OwnedRef> {
        auto access = ConfigRef::borrow(reinterpret_cast<ConfigObject*>(self));
        if (!access) return std::move(access).error();
        return new_float(access.value()->config.poisson_scale);
    });
}

PyObject* config_threads(PyObject* self, void*) {
    return guard([&]() -> PyResult<OwnedRef> {
        auto access = extract_config_ref(self);
        if (!access) return std::move(access).error();
        const auto& threads = access.value()->config.threads;
        // The guard hands out the reference it holds, so None is returned through OwnedRef::borrow
        // rather than stolen.
        if (!threads) return OwnedRef::borrow(Py_None);
        return new_int(*threads);
    });
}

PyGetSetDef config_getset[] = {
    {"dt", config_dt, nullptr, "", nullptr},
    {"poisson_scale", config_poisson_scale, nullptr, "", nullptr},
    {"threads", config_threads, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot config_slots[] = {
    {Py_tp_doc, const_cast<char*>("Config(dt, poisson_scale, threads=None)\n--\n\n")},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_getset, config_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_plain)},
    {0, nullptr},
};

PyType_Spec config_spec = {"builtins.Config", sizeof(ConfigObject), 0, Py_TPFLAGS_DEFAULT,
                           config_slots};
PyTypeObject* config_type = nullptr;

// ---- State -----------------------------------------------------------------

constexpr const char* state_names[] = {"psi"};
// psi is required, so arg[0] is never NULL after a successful bind.
constexpr Signature state_signature{"State.__new__()", state_names, 1};

// NumPy's boolean scalar: numpy.bool (NumPy 2) or numpy.bool_ (NumPy 1).
bool is_numpy_bool(PyTypeObject* type) {
    // Both calls return new references, or NULL with an error set.
    OwnedRef name = OwnedRef::steal(PyType_GetName(type));
    OwnedRef module = OwnedRef::steal(PyType_GetModuleName(type));
    // A type whose name or module cannot be read is simply not NumPy's bool, and its error is
    // discarded.
    if (!name || !module) {
        PyErr_Clear();
        return false;
    }
    // Matches name "bool" or "bool_" in module "numpy"; a plain Python bool was accepted before
    // this is called.
    return (PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0) &&
           PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// psi.flags["C_CONTIGUOUS"], read as the array's own Python code would see it.
PyResult<bool> c_contiguous_flag(PyObject* psi) {
    // An ordinary attribute lookup, so an object without flags, such as a list, fails here with
    // AttributeError before any dtype test.
    OwnedRef flags = OwnedRef::steal(PyObject_GetAttrString(psi, "flags"));
    if (!flags) return PyError::fetch();
    OwnedRef key = new_str("C_CONTIGUOUS");
    OwnedRef item = OwnedRef::steal(PyObject_GetItem(flags.get(), key.get()));
    if (!item) return PyError::fetch();
    // A Python bool needs no conversion; only NumPy's bool scalar is accepted besides it.
    if (PyBool_Check(item.get())) return item.get() == Py_True;
    PyTypeObject* type = Py_TYPE(item.get());
    if (!is_numpy_bool(type)) return PyError::type_mismatch(type, "PyBool");
    // The type's own nb_bool slot is called when present, otherwise PyObject_IsTrue decides.
    const int truth = type->tp_as_number != nullptr && type->tp_as_number->nb_bool != nullptr
                          ? type->tp_as_number->nb_bool(item.get())
                          : PyObject_IsTrue(item.get());
    // A negative result means the conversion raised; that error is returned.
    if (truth < 0) return PyError::fetch();
    return truth != 0;
}

bool is_complex128_array(PyObject* psi) {
    // PyArray_Check also accepts ndarray subclasses.
    if (!PyArray_Check(psi)) return false;
    PyArray_Descr* actual = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(psi));
    // PyArray_DescrFromType returns a new reference, dropped after the comparison; pointer
    // equality is the fast path before PyArray_EquivTypes.
    PyArray_Descr* wanted = PyArray_DescrFromType(NPY_CDOUBLE);
    const bool same = actual == wanted || PyArray_EquivTypes(actual, wanted);
    Py_XDECREF(wanted);
    return same;
}

PyObject* state_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyResult<OwnedRef> {
        Arguments<1> arg;
        if (auto bound = bind_arguments(state_signature, args, kwargs, arg); !bound) {
            return std::move(bound).error();
        }
        PyObject* psi = arg[0];
        // Read before the dtype and dimension tests, so State([1, 2]) reports the missing flags
        // attribute rather than the complex128 message.
        auto contiguous = c_contiguous_flag(psi);
        if (!contiguous) return std::move(contiguous).error();
        // The NumPy C API must be loaded before PyArray_Check and the descriptor calls below.
        ensure_numpy_api();
        if (!is_complex128_array(psi)) {
            return PyError::lazy(PyExc_ValueError, "psi must be a numpy.ndarray with dtype complex128");
        }
        // A complex128 array of shape (4, 4) passes the dtype test and fails here.
        if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(psi)) != 3) {
            return PyError::lazy(PyExc_ValueError, "psi must be a 3D numpy.ndarray");
        }
        // Tested last, so a non-contiguous 2D array reports its dimension count, not its layout.
        if (!contiguous.value()) {
            return PyError::lazy(PyExc_ValueError, "psi must be a C-contiguous numpy.ndarray");
        }

        // The reference is taken before allocating, so if allocation fails, the OwnedRef drops it
        // on return.
        OwnedRef held = OwnedRef::borrow(psi);
        auto made = allocate<StateObject>(type);
        if (!made) return std::move(made).error();
        StateObject* self = made.value();
        // The State keeps this reference until state_dealloc clears it.
        self->psi = held.release();
        self->borrow_flag = 0;
        return OwnedRef::steal(reinterpret_cast<PyObject*>(self));
    });
}

PyObject* state_psi(PyObject* self, void*) {
    return guard([&]() -> PyResult<OwnedRef> {
        auto access = extract_state_ref(self);
        if (!access) return std::move(access).error();
        // Returns the very array the State holds, not a copy, so changes made through it reach the
        // State.
        return OwnedRef::borrow(access.value()->psi);
    });
}

void state_dealloc(PyObject* self) {
    guard_dealloc([&] {
        // Py_CLEAR sets the field to NULL before dropping the reference.
        Py_CLEAR(reinterpret_cast<StateObject*>(self)->psi);
        free_instance(self);
    });
}

PyGetSetDef state_getset[] = {
    {"psi", state_psi, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// State uses its own dealloc because, unlike Grid and Config, it holds a Python reference that
// must be dropped.
PyType_Slot state_slots[] = {
    {Py_tp_doc, const_cast<char*>("State(psi)\n--\n\n")},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(state_new)},
    {Py_tp_getset, state_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(state_dealloc)},
    {0, nullptr},
};

PyType_Spec state_spec = {"builtins.State", sizeof(StateObject), 0, Py_TPFLAGS_DEFAULT, state_slots};
PyTypeObject* state_type = nullptr;

}  // namespace

// Each accessor passes its cached pointer and spec to type_from_spec.
PyResult<PyTypeObject*> type_object_Grid() { return type_from_spec(grid_type, grid_spec); }
PyResult<PyTypeObject*> type_object_Config() { return type_from_spec(config_type, config_spec); }
PyResult<PyTypeObject*> type_object_State() { return type_from_spec(state_type, state_spec); }

}  // namespace quvo::py
