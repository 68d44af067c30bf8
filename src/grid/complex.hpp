#pragma once

#include <complex>

namespace quvo {

// Two doubles, real part then imaginary part: the layout of NumPy's complex128.
using complex128 = std::complex<double>;

}  // namespace quvo
