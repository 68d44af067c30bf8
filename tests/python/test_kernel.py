"""Kernel: grid validation at construction, the three methods on a State's own
memory, the call-time array tests, and results checked against independent truth."""

import ctypes
import gc
import math
import sys
import warnings

import numpy as np
import pytest

from pyquvo import _quvo
from pyquvo._quvo import Config, Diagnostics, Grid, Kernel, State

ONES = (1.0, 1.0, 1.0)
SHAPE_MESSAGE = "grid shape must contain only positive dimensions"
LENGTHS_MESSAGE = "grid lengths must be finite and positive"
MISMATCH_MESSAGE = "state shape does not match kernel grid"
CONTIGUOUS_MESSAGE = "psi must be a C-contiguous numpy.ndarray"
WRITEABLE_MESSAGE = "psi must be a writeable numpy.ndarray"
DTYPE_MESSAGE = "psi must be a numpy.ndarray with dtype complex128"


def kernel(shape=(4, 4, 4), lengths=ONES, dt=0.01, poisson_scale=1.0, threads=1):
    return Kernel(Grid(shape, lengths), Config(dt, poisson_scale, threads))


def field(shape=(4, 4, 4), seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def values(d):
    return (d.mass, d.max_density, d.l2_norm)


def in_place(array, **attributes):
    """Changes shape, strides or dtype of the array object itself, as
    Python code may do after a State was made over it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for name, value in attributes.items():
            setattr(array, name, value)
    return array


def raises_exactly(kind, message, call):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is kind
    assert info.value.args == (message,)


# ---- constructor -----------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, lengths, message",
    [
        ((0, 8, 8), (-1.0, 1.0, 1.0), SHAPE_MESSAGE),  # the shape is tested before the lengths
        ((8, 8, 0), (math.nan, 1.0, 1.0), SHAPE_MESSAGE),
        ((2, 2, 2), (0.0, 1.0, 1.0), LENGTHS_MESSAGE),
        ((2, 2, 2), (1.0, -0.0, 1.0), LENGTHS_MESSAGE),
        ((2, 2, 2), (1.0, 1.0, math.nan), LENGTHS_MESSAGE),
        ((2, 2, 2), (math.inf, 1.0, 1.0), LENGTHS_MESSAGE),
        ((2, 2, 2), (1.0, -math.inf, 1.0), LENGTHS_MESSAGE),
        ((2, 2, 2), (1.0, 1.0, -1.0), LENGTHS_MESSAGE),
    ],
)
def test_constructor_refuses_invalid_grid(shape, lengths, message):
    raises_exactly(ValueError, message, lambda: Kernel(Grid(shape, lengths), Config(0.1, 1.0)))


def test_smallest_subnormal_length_is_accepted():
    k = Kernel(Grid((2, 2, 2), (5e-324, 1.0, 1.0)), Config(0.1, 1.0, 1))
    assert type(k) is Kernel


def test_constructor_takes_keywords_in_either_order():
    grid, config = Grid((2, 2, 2), ONES), Config(0.1, 1.0, 1)
    psi = np.ones((2, 2, 2), dtype=np.complex128)
    for k in (Kernel(grid=grid, config=config), Kernel(config=config, grid=grid), Kernel(grid, config=config)):
        assert k.diagnostics(State(psi)).mass == 1.0


def test_kernel_copies_grid_and_config():
    grid, config = Grid((4, 4, 4), (2.0, 2.0, 2.0)), Config(0.01, 1.0, 1)
    counts = sys.getrefcount(grid), sys.getrefcount(config)
    k = Kernel(grid, config)
    assert (sys.getrefcount(grid), sys.getrefcount(config)) == counts
    del grid, config
    gc.collect()
    psi = np.ones((4, 4, 4), dtype=np.complex128)
    assert k.diagnostics(State(psi)).mass == 8.0
    assert k.step(State(psi)).mass == pytest.approx(8.0, rel=1e-14)


K = kernel()
S = State(np.zeros((4, 4, 4), dtype=np.complex128))
GRID, CONFIG = Grid((4, 4, 4), ONES), Config(0.1, 1.0)

BINDING_CASES = [
    (lambda: Kernel(GRID), "Kernel.__new__() missing 1 required positional argument: 'config'"),
    (lambda: Kernel(), "Kernel.__new__() missing 2 required positional arguments: 'grid' and 'config'"),
    (lambda: Kernel(GRID, CONFIG, 1), "Kernel.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: Kernel(CONFIG, GRID), "argument 'grid': 'Config' object cannot be converted to 'Grid'"),
    (lambda: Kernel(GRID, GRID), "argument 'config': 'Grid' object cannot be converted to 'Config'"),
    (lambda: Kernel(GRID, CONFIG, grid=GRID), "Kernel.__new__() got multiple values for argument 'grid'"),
    (lambda: K.diagnostics(), "Kernel.diagnostics() missing 1 required positional argument: 'state'"),
    (lambda: K.diagnostics(S, S), "Kernel.diagnostics() takes 1 positional arguments but 2 were given"),
    (lambda: K.diagnostics(psi=S), "Kernel.diagnostics() got an unexpected keyword argument 'psi'"),
    (lambda: K.diagnostics(S.psi), "argument 'state': 'ndarray' object cannot be converted to 'State'"),
    (lambda: K.step(), "Kernel.step() missing 1 required positional argument: 'state'"),
    (lambda: K.step(state=GRID), "argument 'state': 'Grid' object cannot be converted to 'State'"),
    (lambda: K.step_n(S), "Kernel.step_n() missing 1 required positional argument: 'steps'"),
    (lambda: K.step_n(steps=1), "Kernel.step_n() missing 1 required positional argument: 'state'"),
    (lambda: K.step_n(S, 1, steps=1), "Kernel.step_n() got multiple values for argument 'steps'"),
    # `state` is converted before `steps`.
    (lambda: K.step_n(1, -1), "argument 'state': 'int' object cannot be converted to 'State'"),
    (lambda: K.step_n(S, 1.5), "argument 'steps': 'float' object cannot be interpreted as an integer"),
    (lambda: K.step_n(S, "2"), "argument 'steps': 'str' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("call, message", BINDING_CASES)
def test_binding_and_type_errors(call, message):
    raises_exactly(TypeError, message, call)
    # Whatever the failed call had taken is free again.
    assert K.step_n(S, 0).steps == 0


@pytest.mark.parametrize("steps", [-1, 2**64])
def test_step_n_count_overflow_has_no_prefix(steps):
    with pytest.raises(OverflowError) as info:
        K.step_n(S, steps)
    assert type(info.value) is OverflowError
    assert not str(info.value).startswith("argument")
    assert K.step_n(S, 0).steps == 0


def test_fatal_error_in_constructor_is_the_panic_exception():
    # 2**32 * 2**32 * 2 points cannot be counted in 64 bits.
    grid, config = Grid((2**32, 2**32, 2), ONES), Config(0.1, 1.0)
    for _ in range(2):
        try:
            Kernel(grid, config)
        except Exception:
            pytest.fail("the panic exception must not be an Exception")
        except BaseException as exc:
            panic = exc
        assert type(panic).__bases__ == (BaseException,)
        assert panic.args == ("capacity overflow",)
    # The interpreter, and the objects the failed call held, are still usable.
    assert grid.shape == (2**32, 2**32, 2)
    assert type(Kernel(Grid((2, 2, 2), ONES), config)) is Kernel


# ---- what each call leaves behind ------------------------------------------------

CALLS = {
    "diagnostics": lambda k, s: k.diagnostics(s),
    "step": lambda k, s: k.step(s),
    "step_n": lambda k, s: k.step_n(s, 3),
}


@pytest.mark.parametrize("name", CALLS)
def test_wrong_element_count_leaves_array_unchanged(name):
    k = kernel((4, 4, 4))
    psi = field((4, 4, 2))
    state = State(psi)
    before = psi.copy()
    raises_exactly(ValueError, MISMATCH_MESSAGE, lambda: CALLS[name](k, state))
    assert same_bits(psi, before)
    # Neither object stays borrowed after the failure.
    assert state.psi is psi
    assert type(k.step(State(field()))) is Diagnostics


def test_step_n_zero_steps():
    k = kernel(lengths=(1.0, 2.0, 3.0))
    psi = field()
    before = psi.copy()
    summary = k.step_n(State(psi), 0)
    assert summary.steps == 0
    mass = summary.initial_mass
    assert mass > 0
    assert (summary.final_mass, summary.min_mass, summary.max_mass) == (mass, mass, mass)
    assert summary.max_mass_drift == 0.0
    assert same_bits(psi, before)


def test_step_n_true_runs_one_step():
    psi_a, psi_b = field(), field()
    summary = kernel().step_n(State(psi_a), True)
    diagnostics = kernel().step(State(psi_b))
    assert summary.steps == 1
    assert summary.final_mass == diagnostics.mass
    assert same_bits(psi_a, psi_b)


def test_step_n_takes_numpy_integer():
    assert kernel().step_n(State(field()), np.uint8(2)).steps == 2


# ---- call-time array tests -------------------------------------------------------

# Each makes the array behind an existing State unusable as a flat buffer.
BAD_ARRAYS = {
    "fortran strides": (lambda a: in_place(a, strides=(16, 64, 256)), CONTIGUOUS_MESSAGE),
    "repeated last axis": (lambda a: in_place(a, strides=(256, 64, 0)), CONTIGUOUS_MESSAGE),
    "transposed 2-d": (lambda a: in_place(a, shape=(8, 8), strides=(16, 128)), CONTIGUOUS_MESSAGE),
    # Contiguity is tested first.
    "fortran and read-only": (
        lambda a: in_place(a, strides=(16, 64, 256)).setflags(write=False),
        CONTIGUOUS_MESSAGE,
    ),
    "float64 view": (lambda a: in_place(a, dtype=np.float64), DTYPE_MESSAGE),
    "pair of int64": (lambda a: in_place(a, dtype=np.dtype("i8,i8")), DTYPE_MESSAGE),
    "byte-swapped complex": (lambda a: in_place(a, dtype=np.dtype(">c16")), DTYPE_MESSAGE),
}


@pytest.mark.parametrize("case", BAD_ARRAYS)
@pytest.mark.parametrize("name", CALLS)
def test_changed_array_is_refused_before_use(name, case):
    change, message = BAD_ARRAYS[case]
    k = kernel()
    psi = field()
    state = State(psi)
    change(psi)
    before = psi.tobytes()
    raises_exactly(ValueError, message, lambda: CALLS[name](k, state))
    assert psi.tobytes() == before
    # Both objects are free again: the same kernel steps a usable State.
    assert type(k.step(State(field()))) is Diagnostics


@pytest.mark.parametrize("name", ["step", "step_n"])
def test_read_only_array_is_refused_by_stepping(name):
    k = kernel()
    psi = field()
    state = State(psi)
    psi.setflags(write=False)
    raises_exactly(ValueError, WRITEABLE_MESSAGE, lambda: CALLS[name](k, state))
    assert k.diagnostics(state).mass == kernel().diagnostics(State(field())).mass


@pytest.mark.parametrize("shape", [(64,), (2, 32, 1, 1), (8, 8), (1, 1, 64)])
def test_array_reshaped_in_place_is_the_flat_buffer(shape):
    psi, reference = field(), field()
    state = State(psi)
    in_place(psi, shape=shape)
    assert values(kernel().step(state)) == values(kernel().step(State(reference)))
    assert same_bits(psi.reshape(4, 4, 4), reference)


def test_zero_dimensional_array_holds_one_point():
    psi = np.full((1, 1, 1), 3 + 4j)
    state = State(psi)
    in_place(psi, shape=())
    d = kernel((1, 1, 1), (2.0, 1.0, 1.0)).diagnostics(state)
    assert (d.mass, d.max_density, d.l2_norm) == (50.0, 25.0, math.sqrt(50.0))


# ---- results against independent truth -------------------------------------------


def numpy_step(psi, lengths, dt, poisson_scale):
    """One symmetric split step written directly with NumPy's FFT."""
    axes = [2 * np.pi * np.fft.fftfreq(n, d=length / n) for n, length in zip(psi.shape, lengths)]
    kx, ky, kz = np.meshgrid(*axes, indexing="ij")
    k2 = kx * kx + ky * ky + kz * kz
    with np.errstate(divide="ignore"):
        green = np.where(k2 == 0.0, 0.0, -poisson_scale / k2)

    def half_kick(psi):
        potential = np.fft.ifftn(np.fft.fftn(np.abs(psi) ** 2) * green).real
        return psi * np.exp(-0.5j * potential * dt)

    psi = half_kick(psi)
    psi = np.fft.ifftn(np.fft.fftn(psi) * np.exp(-1j * k2 * dt))
    return half_kick(psi)


def test_plane_wave_turns_by_its_kinetic_phase():
    # A plane wave has a uniform density, hence no potential: one step turns it
    # by exp(-i |k|^2 dt).
    shape, lengths, dt = (8, 8, 8), (1.0, 2.0, 3.0), 0.003
    x = [np.arange(n) * (length / n) for n, length in zip(shape, lengths)]
    X, Y, Z = np.meshgrid(*x, indexing="ij")
    for modes in [(0, 0, 0), (1, 0, 0), (1, -2, 3), (4, 4, -4)]:
        k = [2 * np.pi * m / length for m, length in zip(modes, lengths)]
        psi = np.exp(1j * (k[0] * X + k[1] * Y + k[2] * Z))
        expected = psi * np.exp(-1j * (k[0] ** 2 + k[1] ** 2 + k[2] ** 2) * dt)
        kernel(shape, lengths, dt, poisson_scale=5.0).step(State(psi))
        np.testing.assert_allclose(psi, expected, rtol=0, atol=1e-12)


def test_step_matches_numpy_split_step():
    shape, lengths, dt, scale = (8, 6, 4), (2.0, 1.5, 1.0), 0.01, 3.0
    psi = field(shape, seed=3)
    expected = numpy_step(psi.copy(), lengths, dt, scale)
    kernel(shape, lengths, dt, scale).step(State(psi))
    np.testing.assert_allclose(psi, expected, rtol=0, atol=1e-12 * np.abs(expected).max())


def test_mass_is_conserved_over_twenty_steps():
    psi = field((8, 8, 8), seed=1)
    lengths = (2.0, 3.0, 4.0)
    mass = (24.0 / 512) * np.sum(psi.real**2 + psi.imag**2)
    summary = kernel((8, 8, 8), lengths, dt=0.05, poisson_scale=10.0).step_n(State(psi), 20)
    assert summary.steps == 20
    assert summary.initial_mass == pytest.approx(mass, rel=1e-13)
    assert summary.max_mass_drift <= 1e-12 * mass
    assert abs(summary.final_mass - mass) <= 1e-12 * mass
    assert summary.min_mass <= summary.final_mass <= summary.max_mass


@pytest.mark.parametrize("threads", [1, 3])
def test_diagnostics_match_numpy(threads):
    shape, lengths = (6, 5, 7), (0.5, 3.0, 7.0)
    psi = field(shape, seed=2)
    density = psi.real * psi.real + psi.imag * psi.imag
    d = kernel(shape, lengths, threads=threads).diagnostics(State(psi))
    mass = (0.5 * 3.0 * 7.0 / psi.size) * np.sum(density)
    assert d.mass == pytest.approx(mass, rel=1e-13)
    assert d.max_density == density.max()
    assert d.l2_norm == math.sqrt(d.mass)


# ---- the same numbers as the C interface -----------------------------------------


class GridDesc(ctypes.Structure):
    _fields_ = [("nx", ctypes.c_uint64), ("ny", ctypes.c_uint64), ("nz", ctypes.c_uint64),
                ("Lx", ctypes.c_double), ("Ly", ctypes.c_double), ("Lz", ctypes.c_double)]


class ConfigDesc(ctypes.Structure):
    _fields_ = [("dt", ctypes.c_double), ("reserved", ctypes.c_uint64), ("poisson_scale", ctypes.c_double),
                ("threads", ctypes.c_uint32), ("padding", ctypes.c_uint32)]


class DiagnosticsRecord(ctypes.Structure):
    _fields_ = [("mass", ctypes.c_double), ("max_density", ctypes.c_double), ("l2_norm", ctypes.c_double)]


class SummaryRecord(ctypes.Structure):
    _fields_ = [("initial_mass", ctypes.c_double), ("final_mass", ctypes.c_double),
                ("min_mass", ctypes.c_double), ("max_mass", ctypes.c_double),
                ("max_mass_drift", ctypes.c_double), ("steps", ctypes.c_uint64)]


@pytest.fixture(scope="module")
def capi():
    lib = ctypes.CDLL(_quvo.__file__)
    status = ctypes.POINTER(ctypes.c_int32)
    lib.quvo_create.restype = ctypes.c_void_p
    lib.quvo_create.argtypes = [GridDesc, ConfigDesc, status]
    lib.quvo_destroy.argtypes = [ctypes.c_void_p]
    lib.quvo_diagnostics.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64,
                                     ctypes.POINTER(DiagnosticsRecord), status]
    lib.quvo_step.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64, status]
    lib.quvo_step_n.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64,
                                ctypes.POINTER(SummaryRecord), status]
    return lib


def test_results_equal_the_c_interface(capi):
    shape, lengths, dt, scale = (8, 4, 6), (1.0, 2.0, 0.5), 0.02, 4.0
    status = ctypes.c_int32(-1)
    handle = capi.quvo_create(GridDesc(*shape, *lengths), ConfigDesc(dt, 0, scale, 1, 0), ctypes.byref(status))
    assert handle and status.value == 0
    try:
        k = kernel(shape, lengths, dt, scale, threads=1)
        py_psi = field(shape, seed=4)
        c_psi = py_psi.copy()
        n = py_psi.size

        py_d = k.diagnostics(State(py_psi))
        c_d = DiagnosticsRecord()
        assert capi.quvo_diagnostics(handle, c_psi.ctypes.data, n, ctypes.byref(c_d), ctypes.byref(status)) == 0
        assert values(py_d) == values(c_d)

        py_d = k.step(State(py_psi))
        assert capi.quvo_step(handle, c_psi.ctypes.data, n, ctypes.byref(status)) == 0
        assert same_bits(py_psi, c_psi)
        assert capi.quvo_diagnostics(handle, c_psi.ctypes.data, n, ctypes.byref(c_d), ctypes.byref(status)) == 0
        assert values(py_d) == values(c_d)

        py_s = k.step_n(State(py_psi), 5)
        c_s = SummaryRecord()
        assert capi.quvo_step_n(handle, c_psi.ctypes.data, n, 5, ctypes.byref(c_s), ctypes.byref(status)) == 0
        assert same_bits(py_psi, c_psi)
        assert (py_s.initial_mass, py_s.final_mass, py_s.min_mass, py_s.max_mass, py_s.steps) == (
            c_s.initial_mass, c_s.final_mass, c_s.min_mass, c_s.max_mass, c_s.steps)
        # The C record gives the drift relative to the initial mass.
        assert c_s.max_mass_drift == py_s.max_mass_drift / abs(py_s.initial_mass)
    finally:
        capi.quvo_destroy(handle)
