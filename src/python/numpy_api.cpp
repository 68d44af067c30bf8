/*
 * Loads NumPy's C array API table into the pointer that the header's PyArray_* macros read. It
 * imports numpy and reads the major number of its __version__ to pick the multiarray module, takes
 * the pointer out of that module's "_ARRAY_API" capsule, and records the running feature version.
 * Defining QUVO_NUMPY_API_OWNER before the include leaves NO_IMPORT_ARRAY unset, so this
 * translation unit defines the table that the other files only declare. Every failure along the
 * way ends in fatal rather than in a Python exception.
 */
#define QUVO_NUMPY_API_OWNER
#include "python/numpy_api.hpp"

#include <cstdlib>
#include <string>

#include "grid/fatal.hpp"
#include "python/py_ref.hpp"

namespace quvo::py {
namespace {

// The pending Python error's text, for the fatal report; clears it.
std::string pending_error_text() {
    // PyErr_GetRaisedException hands over the pending exception and clears it from the
    // interpreter.
    OwnedRef exception = OwnedRef::steal(PyErr_GetRaisedException());
    if (!exception) return "no error set";
    OwnedRef text = OwnedRef::steal(PyObject_Str(exception.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // PyObject_Str or PyUnicode_AsUTF8 failed and left its own error pending, so that error is
    // cleared before the fallback text is returned.
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "unprintable error";
    }
    return utf8;
}

[[noreturn]] void capsule_failed(const std::string& detail) {
    fatal("Failed to access NumPy array API capsule: " + detail);
}

// NumPy 2 moved its core package from numpy.core to numpy._core.
const char* multiarray_module_name() {
    OwnedRef numpy = OwnedRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) capsule_failed(pending_error_text());
    OwnedRef version = OwnedRef::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
    const char* text = version ? PyUnicode_AsUTF8(version.get()) : nullptr;
    if (text == nullptr) capsule_failed(pending_error_text());
    // strtol reads only the leading digits: "2.1.0" gives 2 and "1.26.4" gives 1. A version that
    // does not start with a digit gives 0 and picks numpy.core.
    const long major = std::strtol(text, nullptr, 10);
    return major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

}  // namespace

void ensure_numpy_api() {
    // After the first successful load, each later call costs only this pointer check.
    if (PyArray_API != nullptr) return;
    const char* module_name = multiarray_module_name();
    OwnedRef module = OwnedRef::steal(PyImport_ImportModule(module_name));
    if (!module) capsule_failed(pending_error_text());
    OwnedRef capsule = OwnedRef::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) capsule_failed(pending_error_text());
    if (!PyCapsule_CheckExact(capsule.get())) capsule_failed("_ARRAY_API is not a capsule");
    // A nullptr name only matches a capsule that was created without a name; any other capsule
    // fails here with an error pending.
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (table == nullptr) capsule_failed(pending_error_text());
    PyArray_API = static_cast<void**>(table);
    // Header macros that differ between NumPy 1 and 2 consult the running version.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
}

}  // namespace quvo::py
