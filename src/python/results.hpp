// The frozen result classes Diagnostics and DiagnosticsSummary as seen from the
// rest of the module: making them from the core's records, and the float text
// of their representations.
#pragma once

#include <string>

#include "grid/records.hpp"
#include "python/py_error.hpp"
#include "python/py_ref.hpp"

namespace quvo::py {

// A new Diagnostics / DiagnosticsSummary object holding the record's fields, or
// the allocation's error.
PyResult<OwnedRef> new_diagnostics_object(const quvo::Diagnostics& record);
PyResult<OwnedRef> new_summary_object(const quvo::DiagnosticsSummary& record);

// The shortest round-trip digits of x, in decimal form for 1e-4 <= |x| < 1e16
// and exponent form otherwise; "NaN", "inf", "-inf", "0.0", "-0.0" for the specials.
std::string format_repr_float(double x);

}  // namespace quvo::py
