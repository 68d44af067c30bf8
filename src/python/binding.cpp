/*
 * Binds a Python call's arguments, in either the tuple/dict form or the vectorcall form, to a
 * Signature's parameter slots, and words its TypeErrors like the interpreter's own. A Binder
 * clears the slots, fills the leading ones from positional values, places each keyword by name,
 * and finally checks the required slots. Keywords must come after positionals, because a slot that
 * is already filled is how a duplicate is detected. The file also converts arguments to counts and
 * floats, and prefixes TypeErrors with the argument's name.
 */
#include "python/binding.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "python/guard.hpp"

namespace quvo::py {
namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string name_list(const std::span<const char* const> names) {
    // Example: {"a", "b"} gives 'a' and 'b', while three names give 'a', 'b', and 'c'.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // A comma separates names only when there are three or more.
            if (names.size() > 2) text += ",";
            if (i + 1 == names.size()) {
                text += " and";
            }
            text += " ";
        }
        text += "'";
        text += names[i];
        text += "'";
    }
    return text;
}

class Binder {
public:
    Binder(const Signature& signature, std::span<PyObject*> out) : sig_(signature), out_(out) {
        // A null slot means "not yet given", which both keyword and finish rely on.
        for (PyObject*& slot : out_) slot = nullptr;
    }

    PyResult<void> positional(PyObject* const* values, std::size_t count) {
        const std::size_t params = sig_.names.size();
        // Example: three names, one required and four passed give "f takes from 1 to 3 positional
        // arguments but 4 were given".
        if (count > params) {
            std::string text = std::string(sig_.full_name) + " takes ";
            if (sig_.required == params) {
                text += std::to_string(params);
            } else {
                text += "from " + std::to_string(sig_.required) + " to " + std::to_string(params);
            }
            text += " positional arguments but " + std::to_string(count) +
                    (count == 1 ? " was given" : " were given");
            return PyError::lazy(PyExc_TypeError, std::move(text));
        }
        // The values are stored without taking a reference.
        for (std::size_t i = 0; i < count; ++i) out_[i] = values[i];
        return {};
    }

    PyResult<void> keyword(PyObject* name, PyObject* value) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
        if (utf8 == nullptr) {
            // A name with a lone surrogate has no UTF-8 form, so it names no
            // parameter; any other failure is the interpreter's own.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return PyError::fetch();
            PyErr_Clear();
            // The name cannot be turned into UTF-8, so the message is built from the name object
            // itself.
            return unexpected_keyword(name);
        }
        const std::string_view key(utf8, static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < sig_.names.size(); ++i) {
            if (key != sig_.names[i]) continue;
            // A slot already filled by a positional value or an earlier keyword counts as a
            // duplicate.
            if (out_[i] != nullptr) {
                return PyError::lazy(PyExc_TypeError, std::string(sig_.full_name) +
                                                          " got multiple values for argument '" +
                                                          sig_.names[i] + "'");
            }
            out_[i] = value;
            return {};
        }
        return PyError::lazy(PyExc_TypeError, std::string(sig_.full_name) +
                                                  " got an unexpected keyword argument '" +
                                                  std::string(key) + "'");
    }

    // The message built from the name object itself, as the interpreter shows it.
    PyError unexpected_keyword(PyObject* name) const {
        OwnedRef message = OwnedRef::steal(PyUnicode_FromFormat(
            "%s got an unexpected keyword argument '%U'", sig_.full_name, name));
        if (!message) api_failed();
        // The TypeError is created by calling the class, so PyError carries a finished exception
        // rather than a lazy one.
        OwnedRef error = OwnedRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
        if (!error) return PyError::fetch();
        return PyError::raised(std::move(error));
    }

    PyResult<void> finish() const {
        // At most 16 missing names are collected.
        const char* missing[16];
        std::size_t count = 0;
        // Only the first `required` slots are checked, so required parameters must come before
        // optional ones in the signature.
        for (std::size_t i = 0; i < sig_.required; ++i) {
            if (out_[i] == nullptr && count < std::size(missing)) missing[count++] = sig_.names[i];
        }
        if (count == 0) return {};
        return PyError::lazy(PyExc_TypeError,
                             std::string(sig_.full_name) + " missing " + std::to_string(count) +
                                 " required positional " + (count == 1 ? "argument" : "arguments") +
                                 ": " + name_list({missing, count}));
    }

private:
    const Signature& sig_;
    std::span<PyObject*> out_;
};

}  // namespace

PyResult<void> bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                              std::span<PyObject*> out) {
    Binder binder(signature, out);
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    // With no positional arguments there is no item 0 to point at, so null is passed.
    PyResult<void> bound = binder.positional(count > 0 ? &PyTuple_GET_ITEM(args, 0) : nullptr, count);
    if (!bound) return bound;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next visits keywords in insertion order, so the first bad keyword is the one
        // reported.
        while (PyDict_Next(kwargs, &pos, &name, &value)) {
            bound = binder.keyword(name, value);
            if (!bound) return bound;
        }
    }
    return binder.finish();
}

PyResult<void> bind_arguments(const Signature& signature, PyObject* const* args,
                              Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> out) {
    Binder binder(signature, out);
    // PyVectorcall_NARGS removes the offset flag bit from nargsf.
    const auto count = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    PyResult<void> bound = binder.positional(args, count);
    if (!bound) return bound;
    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            // In vectorcall, the keyword values follow the positional ones in args, so the i-th
            // keyword's value is args[count + i].
            bound = binder.keyword(PyTuple_GET_ITEM(kwnames, i), args[count + static_cast<std::size_t>(i)]);
            if (!bound) return bound;
        }
    }
    return binder.finish();
}

PyResult<std::uint64_t> to_count(PyObject* value) {
    unsigned long long converted = 0;
    if (PyLong_Check(value)) {
        converted = PyLong_AsUnsignedLongLong(value);
    } else {
        // A value that is not an int goes through __index__, so a float raises TypeError, and a
        // negative value raises OverflowError at the conversion.
        OwnedRef index = OwnedRef::steal(PyNumber_Index(value));
        if (!index) return PyError::fetch();
        converted = PyLong_AsUnsignedLongLong(index.get());
    }
    // All bits set is also a valid value: only a pending error marks failure.
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyError::fetch();
    return static_cast<std::uint64_t>(converted);
}

PyResult<double> to_float(PyObject* value) {
    // An exact float is read directly, while any other object goes through the general conversion.
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    const double converted = PyFloat_AsDouble(value);
    if (converted == -1.0 && PyErr_Occurred()) return PyError::fetch();
    return converted;
}

PyError with_argument_name(PyError error, const char* name) {
    // Only an exception that is exactly TypeError is renamed; subclasses and other errors are
    // returned unchanged.
    if (!error.is_exactly(PyExc_TypeError)) return error;
    OwnedRef original = std::move(error).into_exception();
    OwnedRef text = OwnedRef::steal(PyObject_Str(original.get()));
    if (!text) return PyError::fetch();
    // Example: name "dt" and text "must be real number, not str" give "argument 'dt': must be real
    // number, not str".
    OwnedRef message = OwnedRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) api_failed();
    OwnedRef renamed = OwnedRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!renamed) return PyError::fetch();
    // The cause carries over; the original exception itself is not chained.
    PyException_SetCause(renamed.get(), PyException_GetCause(original.get()));
    return PyError::raised(std::move(renamed));
}

}  // namespace quvo::py
