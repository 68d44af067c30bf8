// The result classes Diagnostics and DiagnosticsSummary.
#include "python/results.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>

#include "grid/fatal.hpp"
#include "python/access.hpp"
#include "python/binding.hpp"
#include "python/guard.hpp"
#include "python/objects.hpp"

namespace quvo::py {

// Formats a double for the reprs below. NaN, signed infinity and signed zero are handled first.
// Other values use the shortest round-trip digits: values from 0.0001 up to, but not including,
// 1e16 are written in fixed notation, and all others as d.ddde<exponent>. std::signbit keeps the
// sign of -0.0, which gives "-0.0".
std::string format_repr_float(double x) {
    if (std::isnan(x)) return "NaN";
    const std::string sign = std::signbit(x) ? "-" : "";
    const double magnitude = std::fabs(x);
    if (std::isinf(x)) return sign + "inf";
    if (magnitude == 0.0) return sign + "0.0";

    // Shortest round-trip digits as "d[.ddd]e[-]XX": D = d1..dk, value 0.D x 10^E.
    char buffer[32];
    // to_chars with a format but no precision produces the shortest digits that read back to the
    // same double. The mantissa, point and exponent fit well within 32 chars.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                                         std::chars_format::scientific);
    if (ec != std::errc()) fatal("float formatting failed");
    std::string digits;
    const char* p = buffer;
    // Collects the mantissa digits and skips the point. For 123.45, to_chars gives "1.2345e+02",
    // so digits is "12345" and p stops at 'e'.
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') digits += *p;
    }
    // The scientific exponent belongs to d.ddd. Adding one turns it into E for the form 0.D. For
    // example, "+02" parses to 2, so E is 3 and 123.45 is 0.12345 x 10^3.
    const int exponent = std::atoi(std::string(p + 1, static_cast<const char*>(end)).c_str()) + 1;
    const int k = static_cast<int>(digits.size());

    std::string text = sign;
    if (magnitude >= 0.0001 && magnitude < 1e16) {
        // For 0.001, to_chars gives "1e-03", so E is -2 and the text is "0." then two zeros then
        // "1", which is "0.001".
        if (exponent <= 0) {
            text.append("0.").append(static_cast<std::size_t>(-exponent), '0').append(digits);
        } else if (exponent < k) {
            text.append(digits, 0, static_cast<std::size_t>(exponent)).append(".");
            text.append(digits, static_cast<std::size_t>(exponent));
        } else {
            // For 100.0, digits is "1" and E is 3, so two zeros are padded and ".0" is added,
            // giving "100.0".
            text.append(digits).append(static_cast<std::size_t>(exponent - k), '0').append(".0");
        }
    } else {
        // For 1.5e-05, digits is "15" and E is -4, which gives "1.5e-5". For 1e16, k is 1, so no
        // point is written and the text is "1e16".
        text.append(digits, 0, 1);
        if (k > 1) text.append(".").append(digits, 1);
        text.append("e").append(std::to_string(exponent - 1));
    }
    return text;
}

namespace {

// These stay null until the first type_object_* call, which fills them through type_from_spec.
PyTypeObject* diagnostics_type = nullptr;
PyTypeObject* summary_type = nullptr;

// ---- Diagnostics -------------------------------------------------------------

constexpr const char* diagnostics_names[] = {"mass", "max_density", "l2_norm"};
// The names are in the order of arg[i] below, and the loop also uses them as the names reported
// for failing arguments.
constexpr Signature diagnostics_signature{"Diagnostics.__new__()", diagnostics_names, 3};

// tp_alloc zeroes the memory but constructs nothing, so placement new copies the record into the
// field. steal takes over the allocation's single reference.
PyResult<OwnedRef> make_diagnostics(PyTypeObject* type, const quvo::Diagnostics& record) {
    auto made = allocate<DiagnosticsObject>(type);
    if (!made) return std::move(made).error();
    new (&made.value()->diagnostics) quvo::Diagnostics(record);
    return OwnedRef::steal(reinterpret_cast<PyObject*>(made.value()));
}

// The type received by tp_new is passed on, so the instance is allocated through that type's own
// tp_alloc.
PyObject* diagnostics_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyResult<OwnedRef> {
        Arguments<3> arg;
        if (auto bound = bind_arguments(diagnostics_signature, args, kwargs, arg); !bound) {
            return std::move(bound).error();
        }
        double values[3];
        for (std::size_t i = 0; i < 3; ++i) {
            // Each argument is converted with to_float; for_argument ties a failure to the
            // parameter's name before the error is returned.
            auto value = for_argument(to_float(arg[i]), diagnostics_names[i]);
            if (!value) return std::move(value).error();
            values[i] = value.value();
        }
        return make_diagnostics(type, quvo::Diagnostics{values[0], values[1], values[2]});
    });
}

PyObject* diagnostics_repr(PyObject* self) {
    return guard([&]() -> PyResult<OwnedRef> {
        // self is checked by extract_diagnostics_ref and held through access while the text is
        // built; a failed check returns its error unchanged.
        auto access = extract_diagnostics_ref(self);
        if (!access) return std::move(access).error();
        const quvo::Diagnostics& d = access.value()->diagnostics;
        return new_str("Diagnostics(mass=" + format_repr_float(d.mass) +
                       ", max_density=" + format_repr_float(d.max_density) +
                       ", l2_norm=" + format_repr_float(d.l2_norm) + ")");
    });
}

// Getter of one double field of a frozen record: a plain reference is held while reading.
template <class Object, auto record, auto field>
PyObject* float_field(PyObject* self, void*) {
    return guard([&]() -> PyResult<OwnedRef> {
        OwnedRef held = OwnedRef::borrow(self);
        // record selects the embedded core record and field selects a double inside it; for "mass"
        // this reads self->diagnostics.mass.
        return new_float(reinterpret_cast<Object*>(self)->*record.*field);
    });
}

// Each setter is nullptr, so every attribute is read-only and the record stays frozen after
// construction.
PyGetSetDef diagnostics_getset[] = {
    {"mass", float_field<DiagnosticsObject, &DiagnosticsObject::diagnostics, &quvo::Diagnostics::mass>,
     nullptr, "", nullptr},
    {"max_density",
     float_field<DiagnosticsObject, &DiagnosticsObject::diagnostics, &quvo::Diagnostics::max_density>,
     nullptr, "", nullptr},
    {"l2_norm",
     float_field<DiagnosticsObject, &DiagnosticsObject::diagnostics, &quvo::Diagnostics::l2_norm>,
     nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text before "\n--\n\n" in tp_doc follows the CPython convention for a signature, and it
// gives the class its __text_signature__.
PyType_Slot diagnostics_slots[] = {
    {Py_tp_doc, const_cast<char*>("Diagnostics(mass, max_density, l2_norm)\n--\n\n")},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(diagnostics_new)},
    {Py_tp_repr, reinterpret_cast<void*>(diagnostics_repr)},
    {Py_tp_getset, diagnostics_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_plain)},
    {0, nullptr},
};

// The "builtins." prefix sets __module__ to builtins. The flags leave out Py_TPFLAGS_BASETYPE, so
// Python code cannot subclass the class.
PyType_Spec diagnostics_spec = {"builtins.Diagnostics", sizeof(DiagnosticsObject), 0,
                                Py_TPFLAGS_DEFAULT, diagnostics_slots};

// ---- DiagnosticsSummary --------------------------------------------------------

constexpr const char* summary_names[] = {"initial_mass", "final_mass",     "min_mass",
                                         "max_mass",     "max_mass_drift", "steps"};
// Five float fields are followed by steps, which is the only field that is a count.
constexpr Signature summary_signature{"DiagnosticsSummary.__new__()", summary_names, 6};

PyResult<OwnedRef> make_summary(PyTypeObject* type, const quvo::DiagnosticsSummary& record) {
    auto made = allocate<SummaryObject>(type);
    if (!made) return std::move(made).error();
    new (&made.value()->summary) quvo::DiagnosticsSummary(record);
    return OwnedRef::steal(reinterpret_cast<PyObject*>(made.value()));
}

PyObject* summary_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyResult<OwnedRef> {
        Arguments<6> arg;
        if (auto bound = bind_arguments(summary_signature, args, kwargs, arg); !bound) {
            return std::move(bound).error();
        }
        // Only the first five arguments are floats; arg[5] is converted separately with to_count.
        double values[5];
        for (std::size_t i = 0; i < 5; ++i) {
            auto value = for_argument(to_float(arg[i]), summary_names[i]);
            if (!value) return std::move(value).error();
            values[i] = value.value();
        }
        auto steps = for_argument(to_count(arg[5]), "steps");
        if (!steps) return std::move(steps).error();
        return make_summary(type, quvo::DiagnosticsSummary{values[0], values[1], values[2], values[3],
                                                           values[4], steps.value()});
    });
}

// The float fields use format_repr_float, but steps is written as a plain integer with
// std::to_string.
PyObject* summary_repr(PyObject* self) {
    return guard([&]() -> PyResult<OwnedRef> {
        auto access = extract_summary_ref(self);
        if (!access) return std::move(access).error();
        const quvo::DiagnosticsSummary& s = access.value()->summary;
        return new_str("DiagnosticsSummary(initial_mass=" + format_repr_float(s.initial_mass) +
                       ", final_mass=" + format_repr_float(s.final_mass) +
                       ", min_mass=" + format_repr_float(s.min_mass) +
                       ", max_mass=" + format_repr_float(s.max_mass) +
                       ", max_mass_drift=" + format_repr_float(s.max_mass_drift) +
                       ", steps=" + std::to_string(s.steps) + ")");
    });
}

// Follows the same pattern as float_field, but builds an int, because steps is a count rather than
// a double.
PyObject* summary_steps(PyObject* self, void*) {
    return guard([&]() -> PyResult<OwnedRef> {
        OwnedRef held = OwnedRef::borrow(self);
        return new_int(reinterpret_cast<SummaryObject*>(self)->summary.steps);
    });
}

// Fixes the object type and the record member, so that each summary getter names only its field.
template <auto field>
constexpr auto summary_float = float_field<SummaryObject, &SummaryObject::summary, field>;

PyGetSetDef summary_getset[] = {
    {"initial_mass", summary_float<&quvo::DiagnosticsSummary::initial_mass>, nullptr, "", nullptr},
    {"final_mass", summary_float<&quvo::DiagnosticsSummary::final_mass>, nullptr, "", nullptr},
    {"min_mass", summary_float<&quvo::DiagnosticsSummary::min_mass>, nullptr, "", nullptr},
    {"max_mass", summary_float<&quvo::DiagnosticsSummary::max_mass>, nullptr, "", nullptr},
    {"max_mass_drift", summary_float<&quvo::DiagnosticsSummary::max_mass_drift>, nullptr, "", nullptr},
    {"steps", summary_steps, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot summary_slots[] = {
    {Py_tp_doc, const_cast<char*>("DiagnosticsSummary(initial_mass, final_mass, min_mass, max_mass, "
                                  "max_mass_drift, steps)\n--\n\n")},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(summary_new)},
    {Py_tp_repr, reinterpret_cast<void*>(summary_repr)},
    {Py_tp_getset, summary_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_plain)},
    {0, nullptr},
};

PyType_Spec summary_spec = {"builtins.DiagnosticsSummary", sizeof(SummaryObject), 0,
                            Py_TPFLAGS_DEFAULT, summary_slots};

}  // namespace

// The first call builds the type and stores it in the slot; later calls return the stored type.
PyResult<PyTypeObject*> type_object_Diagnostics() {
    return type_from_spec(diagnostics_type, diagnostics_spec);
}
PyResult<PyTypeObject*> type_object_DiagnosticsSummary() {
    return type_from_spec(summary_type, summary_spec);
}

// Lets other code wrap a core record. Going through required_type turns a failed type build into a
// fatal error rather than a returned error.
PyResult<OwnedRef> new_diagnostics_object(const quvo::Diagnostics& record) {
    return make_diagnostics(PyClass<DiagnosticsObject>::type(), record);
}

PyResult<OwnedRef> new_summary_object(const quvo::DiagnosticsSummary& record) {
    return make_summary(PyClass<SummaryObject>::type(), record);
}

}  // namespace quvo::py
