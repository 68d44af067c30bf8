"""Types of the extension module _quvo, as it behaves at run time.

Every parameter may be passed by position or by keyword. No class can be
subclassed and every attribute is read-only.
"""

from typing import Self, SupportsFloat, SupportsIndex, TypeAlias, final

import numpy as np
from numpy._typing import _64Bit
from numpy.typing import NDArray

__all__ = ["Grid", "Config", "State", "Kernel", "Diagnostics", "DiagnosticsSummary"]

# A count goes through __index__: ints, bools and NumPy integers pass, floats do not.
# A real goes through PyFloat_AsDouble, which takes __float__ or __index__.
_Real: TypeAlias = SupportsFloat | SupportsIndex

# psi: an ndarray (or subclass) of complex128 values. NumPy types complex
# arithmetic such as `x + 0j` as complexfloating[Any, Any], which complex128
# refuses; complexfloating[_64Bit, _64Bit] (NumPy's own base of complex128, only
# under a private name) takes it and still refuses an array typed as complex64
# or clongdouble. Two gaps remain, both NumPy's typing: an array made inline in
# the call (State(np.zeros(s, dtype=np.complex64)), even dtype=np.float64) is
# typed from this parameter by NumPy's overloads and is not reported; and an
# array of unknown dtype plus a float is typed float64 and is reported although
# it is complex128. Being 3-D and C-contiguous is left to the run-time checks:
# NumPy's types often do not carry the number of dimensions.
_Psi: TypeAlias = NDArray[np.complexfloating[_64Bit, _64Bit]]

@final
class Grid:
    # Tuples (named tuples too) of three; a list, an array or a tuple[int, ...] is refused.
    def __new__(
        cls,
        shape: tuple[SupportsIndex, SupportsIndex, SupportsIndex],
        lengths: tuple[_Real, _Real, _Real],
    ) -> Self: ...
    @property
    def shape(self) -> tuple[int, int, int]: ...
    @property
    def lengths(self) -> tuple[float, float, float]: ...

@final
class Config:
    # threads: None and 0 both mean the default pool and both read back as None.
    def __new__(cls, dt: _Real, poisson_scale: _Real, threads: SupportsIndex | None = None) -> Self: ...
    @property
    def dt(self) -> float: ...
    @property
    def poisson_scale(self) -> float: ...
    @property
    def threads(self) -> int | None: ...

@final
class State:
    def __new__(cls, psi: _Psi) -> Self: ...
    # The very array given, of complex128 values: steps rewrite it in place.
    @property
    def psi(self) -> NDArray[np.complex128]: ...

@final
class Kernel:
    # Building a Kernel and diagnostics keep the interpreter lock; step and step_n
    # release it. Of a State's array only the element count is compared with the
    # grid: any 3-D shape of nx*ny*nz values steps, read in C order.
    def __new__(cls, grid: Grid, config: Config) -> Self: ...
    def diagnostics(self, state: State) -> Diagnostics: ...
    def step(self, state: State) -> Diagnostics: ...
    def step_n(self, state: State, steps: SupportsIndex) -> DiagnosticsSummary: ...

@final
class Diagnostics:
    def __new__(cls, mass: _Real, max_density: _Real, l2_norm: _Real) -> Self: ...
    @property
    def mass(self) -> float: ...
    @property
    def max_density(self) -> float: ...
    @property
    def l2_norm(self) -> float: ...
    def __repr__(self) -> str: ...

@final
class DiagnosticsSummary:
    def __new__(
        cls,
        initial_mass: _Real,
        final_mass: _Real,
        min_mass: _Real,
        max_mass: _Real,
        max_mass_drift: _Real,
        steps: SupportsIndex,
    ) -> Self: ...
    @property
    def initial_mass(self) -> float: ...
    @property
    def final_mass(self) -> float: ...
    @property
    def min_mass(self) -> float: ...
    @property
    def max_mass(self) -> float: ...
    @property
    def max_mass_drift(self) -> float: ...
    @property
    def steps(self) -> int: ...
    def __repr__(self) -> str: ...
