/*
 * Builds PyError values and converts them into Python exceptions. fetch and raised hold a live
 * exception object. The two lazy forms and type_mismatch hold only a class or a type plus the
 * source of a message. message_text turns that source into text only when into_exception or
 * restore needs a real exception. Both conversions are rvalue-qualified, so they are called on an
 * error that is being given up.
 */
#include "python/py_error.hpp"

#include "python/guard.hpp"

namespace quvo::py {

PyError PyError::fetch() {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        // Returning a SystemError keeps the rule that a failed result always carries an exception,
        // even when the interpreter had none pending.
        return lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return PyError(Kind::raised, OwnedRef::steal(raised));
}

PyError PyError::raised(OwnedRef exception) { return PyError(Kind::raised, std::move(exception)); }

PyError PyError::lazy(PyObject* exception_class, const char* fixed_message) {
    PyError error(Kind::lazy, OwnedRef::borrow(exception_class));
    // Only the pointer is stored, so the message must outlive the error; in practice this means a
    // string literal.
    error.fixed_ = fixed_message;
    return error;
}

PyError PyError::lazy(PyObject* exception_class, std::string message) {
    PyError error(Kind::lazy, OwnedRef::borrow(exception_class));
    error.owned_ = std::move(message);
    return error;
}

PyError PyError::type_mismatch(PyTypeObject* type, const char* expected) {
    PyError error(Kind::type_mismatch, OwnedRef::borrow(reinterpret_cast<PyObject*>(type)));
    error.fixed_ = expected;
    return error;
}

bool PyError::is_exactly(PyObject* exception_class) const {
    switch (kind_) {
        // The exact type of the object is compared, so an instance of a subclass gives false.
        case Kind::raised: return reinterpret_cast<PyObject*>(Py_TYPE(object_.get())) == exception_class;
        case Kind::lazy: return object_.get() == exception_class;
        case Kind::type_mismatch: return exception_class == PyExc_TypeError;
    }
    return false;
}

std::string PyError::message_text() const {
    // A lazy error uses fixed_ when it is set and its own owned_ string otherwise.
    if (kind_ == Kind::lazy) return fixed_ != nullptr ? std::string(fixed_) : owned_;
    // type_mismatch: a name that cannot be read or encoded is replaced, and the
    // failure to read it is dropped.
    std::string name = "<failed to extract type name>";
    OwnedRef qualname =
        OwnedRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(object_.get())));
    const char* utf8 = nullptr;
    Py_ssize_t size = 0;
    if (qualname) utf8 = PyUnicode_AsUTF8AndSize(qualname.get(), &size);
    if (utf8 != nullptr) {
        name.assign(utf8, static_cast<std::size_t>(size));
    } else {
        // Clears the error from PyType_GetQualName or PyUnicode_AsUTF8AndSize, so the placeholder
        // name is used and nothing stays pending.
        PyErr_Clear();
    }
    // For example, a list passed where "float" is expected gives "'list' object cannot be
    // converted to 'float'".
    return "'" + name + "' object cannot be converted to '" + fixed_ + "'";
}

OwnedRef PyError::into_exception() && {
    if (kind_ == Kind::raised) return std::move(object_);
    PyObject* exception_class = kind_ == Kind::lazy ? object_.get() : PyExc_TypeError;
    OwnedRef message = new_str(message_text());
    OwnedRef exception = OwnedRef::steal(PyObject_CallOneArg(exception_class, message.get()));
    // If building the exception fails, the exception raised by that failure is returned in its
    // place.
    if (!exception) return OwnedRef::steal(PyErr_GetRaisedException());
    return exception;
}

void PyError::restore() && {
    if (kind_ == Kind::raised) {
        // PyErr_SetRaisedException steals its argument, so the reference is released from object_
        // rather than dropped by it.
        PyErr_SetRaisedException(object_.release());
        return;
    }
    PyObject* exception_class = kind_ == Kind::lazy ? object_.get() : PyExc_TypeError;
    OwnedRef message = new_str(message_text());
    // PyErr_SetObject takes its own references, and the OwnedRef then drops the message.
    PyErr_SetObject(exception_class, message.get());
}

}  // namespace quvo::py
