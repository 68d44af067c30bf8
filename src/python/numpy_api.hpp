// NumPy's C array API for this module. Every file that uses PyArray_* includes
// this header; the API table is loaded once per process by ensure_numpy_api,
// on first use rather than at import, so importing the module never imports NumPy.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL quvo_PyArray_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef QUVO_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace quvo::py {

// Loads the capsule "_ARRAY_API" of numpy._core.multiarray (NumPy 2 and later)
// or numpy.core.multiarray (NumPy 1) the first time; a failure is the fatal
// error "Failed to access NumPy array API capsule ...".
void ensure_numpy_api();

}  // namespace quvo::py
