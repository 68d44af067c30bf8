"""Grid, Config and State: type tests at construction, read-only attributes."""

import math
import sys
from collections import namedtuple

import numpy as np
import pytest

from pyquvo._quvo import Config, Grid, State

ONES = (1.0, 1.0, 1.0)


def cube(n=4, **kw):
    return np.zeros((n, n, n), dtype=np.complex128, **kw)


# ---- Grid -------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, lengths, read_shape, read_lengths",
    [
        ((0, 4, 4), ONES, (0, 4, 4), ONES),  # values are tested only by Kernel
        ((4, True, 4), (1, 2, 3), (4, 1, 4), (1.0, 2.0, 3.0)),
        ((2**64 - 1, 1, 1), (-0.0, math.inf, -2.0), (2**64 - 1, 1, 1), (-0.0, math.inf, -2.0)),
        ((np.uint8(3), np.int64(5), 7), (np.float32(0.5), 2, True), (3, 5, 7), (0.5, 2.0, 1.0)),
    ],
)
def test_grid_stores_values_untested(shape, lengths, read_shape, read_lengths):
    grid = Grid(shape, lengths)
    assert grid.shape == read_shape
    assert all(type(v) is int for v in grid.shape)
    assert all(type(v) is float for v in grid.lengths)
    assert [math.copysign(1, v) for v in grid.lengths] == [math.copysign(1, v) for v in read_lengths]
    assert grid.lengths == read_lengths


def test_grid_nan_length_reads_back():
    lengths = Grid((1, 1, 1), (1.0, math.nan, -2.0)).lengths
    assert lengths[0] == 1.0 and math.isnan(lengths[1]) and lengths[2] == -2.0


def test_grid_named_tuple_accepted():
    Shape = namedtuple("Shape", "nx ny nz")
    assert Grid(Shape(2, 3, 4), ONES).shape == (2, 3, 4)


@pytest.mark.parametrize(
    "shape, lengths, exception, message",
    [
        ((4, 4), ONES, ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ((4, 4, 4), (1.0, 1.0, 1.0, 1.0), ValueError, "expected tuple of length 3, but got tuple of length 4"),
        ((), ONES, ValueError, "expected tuple of length 3, but got tuple of length 0"),
        ([4, 4, 4], ONES, TypeError, "argument 'shape': 'list' object cannot be converted to 'PyTuple'"),
        ((4, 4, 4), [1.0, 1.0, 1.0], TypeError, "argument 'lengths': 'list' object cannot be converted to 'PyTuple'"),
        ((4, 4, 4.0), ONES, TypeError, "argument 'shape': 'float' object cannot be interpreted as an integer"),
        ((4, 4, -1), ONES, OverflowError, "can't convert negative int to unsigned"),
        ((4, 4, 2**64), ONES, OverflowError, None),
        # Only the first failing argument is reported.
        ([4], [1.0], TypeError, "argument 'shape': 'list' object cannot be converted to 'PyTuple'"),
        (("a", -1, 4), ONES, TypeError, "argument 'shape': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_grid_errors(shape, lengths, exception, message):
    with pytest.raises(exception) as info:
        Grid(shape, lengths)
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message


def test_grid_attributes_new_each_read_and_frozen():
    grid = Grid((2, 3, 4), ONES)
    first, second = grid.shape, grid.shape
    assert first == second and first is not second
    assert grid.lengths is not grid.lengths
    for _ in range(1000):  # shared reads end and leave the object free
        grid.shape, grid.lengths
    for name in ("shape", "lengths"):
        with pytest.raises(AttributeError):
            setattr(grid, name, (1, 1, 1))
        with pytest.raises(AttributeError):
            delattr(grid, name)
    assert grid.shape == (2, 3, 4)


# ---- Config -----------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, threads",
    [
        ((0.1, 1.0), {}, None),
        ((0.1, 1.0, None), {}, None),
        ((0.1, 1.0), {"threads": 0}, None),
        ((0.1, 1.0), {"threads": 4}, 4),
        ((0.1, 1.0, True), {}, 1),
        ((0.1, 1.0, np.int32(3)), {}, 3),
        ((0.1, 1.0, 2**64 - 1), {}, 2**64 - 1),
    ],
)
def test_config_threads(args, kwargs, threads):
    assert Config(*args, **kwargs).threads == threads


def test_config_values_untested():
    config = Config(-0.1, math.inf)
    assert (config.dt, config.poisson_scale) == (-0.1, math.inf)
    assert math.isnan(Config(math.nan, 0).dt)
    config = Config(dt=1, poisson_scale=True)
    assert (config.dt, config.poisson_scale) == (1.0, 1.0)
    assert type(config.dt) is float


@pytest.mark.parametrize(
    "kwargs, exception, message",
    [
        ({"threads": -1}, OverflowError, None),
        ({"threads": 2**64}, OverflowError, None),
        ({"threads": 2.0}, TypeError, "argument 'threads': 'float' object cannot be interpreted as an integer"),
        ({"threads": "2"}, TypeError, "argument 'threads': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_config_thread_errors(kwargs, exception, message):
    with pytest.raises(exception) as info:
        Config(0.1, 1.0, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_config_frozen():
    config = Config(0.1, 1.0, 2)
    for name in ("dt", "poisson_scale", "threads"):
        with pytest.raises(AttributeError):
            setattr(config, name, 5)
    assert (config.dt, config.poisson_scale, config.threads) == (0.1, 1.0, 2)


# ---- State ------------------------------------------------------------------


class FlagsOnly:
    """Not an array, but with a flags mapping."""

    def __init__(self, item):
        self.flags = {"C_CONTIGUOUS": item}


class RaisingFlags:
    @property
    def flags(self):
        raise KeyError("no flags today")


@pytest.mark.parametrize(
    "psi, exception, message",
    [
        ([[[0j]]], AttributeError, "'list' object has no attribute 'flags'"),
        (RaisingFlags(), KeyError, "'no flags today'"),
        (FlagsOnly(True), ValueError, "psi must be a numpy.ndarray with dtype complex128"),
        (FlagsOnly(np.True_), ValueError, "psi must be a numpy.ndarray with dtype complex128"),
        (FlagsOnly(np.False_), ValueError, "psi must be a numpy.ndarray with dtype complex128"),
        (FlagsOnly(1), TypeError, "'int' object cannot be converted to 'PyBool'"),
        (FlagsOnly(None), TypeError, "'NoneType' object cannot be converted to 'PyBool'"),
        (type("NoKey", (), {"flags": {}})(), KeyError, "'C_CONTIGUOUS'"),
        (np.zeros((4, 4, 4)), ValueError, "psi must be a numpy.ndarray with dtype complex128"),
        (np.zeros((4, 4, 4), dtype=np.complex64), ValueError, "psi must be a numpy.ndarray with dtype complex128"),
        # The dtype test comes before the dimension and layout tests.
        (np.zeros((4, 8))[:, ::2], ValueError, "psi must be a numpy.ndarray with dtype complex128"),
        (np.zeros((4, 4), dtype=np.complex128), ValueError, "psi must be a 3D numpy.ndarray"),
        (np.zeros((2, 2, 2, 2), dtype=np.complex128)[:, ::2], ValueError, "psi must be a 3D numpy.ndarray"),
        (cube(order="F"), ValueError, "psi must be a C-contiguous numpy.ndarray"),
        (cube()[:, ::2, :], ValueError, "psi must be a C-contiguous numpy.ndarray"),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, str) else v[:20],
)
def test_state_errors(psi, exception, message):
    with pytest.raises(exception) as info:
        State(psi)
    assert type(info.value) is exception
    assert str(info.value) == message


@pytest.mark.parametrize(
    "psi",
    [
        cube(),
        np.zeros((1, 1, 1), dtype=np.complex128),
        np.zeros((0, 3, 2), dtype=np.complex128),  # sizes are never tested here
        np.zeros((2, 3, 4), dtype=np.dtype("<c16")),
    ],
)
def test_state_accepts_complex128_c_arrays(psi):
    assert State(psi).psi is psi


def test_state_array_subclass_accepted():
    class Sub(np.ndarray):
        pass

    psi = cube().view(Sub)
    assert State(psi).psi is psi


def test_state_shares_memory_and_holds_one_reference():
    a = cube(2)
    before = sys.getrefcount(a)
    state = State(a)
    during = sys.getrefcount(a)
    a[1, 1, 1] = 3 + 4j
    seen = state.psi[1, 1, 1]
    del state
    after = sys.getrefcount(a)
    assert (during, after) == (before + 1, before)
    assert seen == 3 + 4j


def test_state_keeps_array_alive_and_is_frozen():
    state = State(cube(2))
    psi = state.psi
    del psi
    assert state.psi.shape == (2, 2, 2)
    with pytest.raises(AttributeError):
        state.psi = cube(2)
    for _ in range(1000):
        state.psi
