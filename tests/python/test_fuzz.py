"""Every entry of _quvo fed arbitrary objects and argument shapes: the only outcomes
are a result of the right class or one of the module's documented exception types.
Never the panic exception, never a crash, and every instance the call touched is
free for exclusive use afterwards.

QUVO_FUZZ_EXAMPLES scales the number of examples per test (default 300)."""

import ctypes
import math
import os
import re
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.errors import InvalidArgument

import pyquvo
from pyquvo._quvo import Config, Diagnostics, DiagnosticsSummary, Grid, Kernel, State

EXAMPLES = int(os.environ.get("QUVO_FUZZ_EXAMPLES", "300"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

CLASSES = (Grid, Config, State, Kernel, Diagnostics, DiagnosticsSummary)
PANIC = pyquvo.PanicException if hasattr(pyquvo, "PanicException") else None


class Custom(Exception):
    """What the test's own hostile objects raise; it must pass through unchanged."""


# ---- hostile and odd objects -----------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Flags:
    """Not an array, but it answers the layout question."""

    def __init__(self, flags):
        self.flags = flags


class RaisingFlags:
    @property
    def flags(self):
        raise Custom("flags")


class Unnameable:
    pass


Unnameable.__qualname__ = "\udc80"


def in_place(array, **attributes):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for name, value in attributes.items():
            setattr(array, name, value)
    return array


ints = st.one_of(
    st.integers(-3, 4),
    st.sampled_from([-1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63), 2**1000, -(2**1000)]),
    st.integers(),
    st.booleans(),
    st.builds(np.uint8, st.integers(0, 3)),
    st.builds(np.int64, st.integers(-(2**63), 2**63 - 1)),
)
floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
    st.sampled_from([0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 5e-324, 1.7976931348623157e308]),
    st.builds(np.float32, st.floats(width=32)),
    st.builds(np.float64, st.floats()),
)
hostile_numbers = st.one_of(
    st.builds(Index, st.one_of(st.integers(-5, 3), st.sampled_from([2**64, -1, 1.5, "x", Custom("i")]))),
    st.builds(Float, st.one_of(st.floats(), st.sampled_from([-1.0, 1, "x", Custom("f")]))),
)
DTYPES = ["c16", ">c16", "c8", "f8", "i8", "u1", "?", "O", "U3", "i8,i8", "c16,c16", "V16", "M8[s]"]


class SubArray(np.ndarray):
    pass


@st.composite
def odd_arrays(draw):
    """Arrays of any dtype, rank, layout and writeability, with few elements."""
    dtype = np.dtype(draw(st.one_of(st.just("c16"), st.sampled_from(DTYPES))))
    rank = draw(st.one_of(st.just(3), st.integers(0, 4)))
    shape = tuple(draw(st.lists(st.integers(0, 3), min_size=rank, max_size=rank)))
    array = np.zeros(shape, dtype=dtype)
    if dtype.kind == "c" and array.size:
        array.real = draw(st.sampled_from([1.0, math.nan, math.inf, 1e-300]))
    layout = draw(st.sampled_from(["c", "c", "c", "fortran", "strided", "broadcast", "transpose"]))
    if layout == "fortran":
        array = np.asfortranarray(array)
    elif layout == "strided" and array.ndim:
        array = np.repeat(array, 2, axis=-1)[..., ::2]
    elif layout == "broadcast" and array.ndim:
        array = np.broadcast_to(array[..., :1], shape)
    elif layout == "transpose":
        array = array.T
    if draw(st.booleans()) and array.flags.writeable:
        array.setflags(write=False)
    if draw(st.booleans()):
        array = array.view(np.matrix) if array.ndim == 2 else array.view(SubArray)
    return array


def tiny_field(shape):
    rng = np.random.default_rng(sum(shape))
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


TINY_SHAPES = [(1, 1, 1), (2, 1, 1), (1, 2, 3), (2, 2, 2), (3, 1, 2)]


@st.composite
def grids(draw):
    """Grids a Kernel may be built from: tiny, or refused by the grid check."""
    shape = draw(st.sampled_from(TINY_SHAPES + [(0, 2, 2), (2, 0, 2 ** 40), (2 ** 40, 2 ** 40, 0)]))
    lengths = draw(st.tuples(*[st.one_of(st.just(1.0), floats)] * 3))
    return Grid(shape, lengths)


@st.composite
def configs(draw):
    threads = draw(st.sampled_from([None, 0, 1, 1, 1, 2]))
    return Config(draw(floats), draw(floats), threads)


@st.composite
def kernels(draw):
    return Kernel(Grid(draw(st.sampled_from(TINY_SHAPES)), (1.0, 2.0, 0.5)), draw(configs()))


@st.composite
def states(draw):
    """A State over a usable array, perhaps changed in place afterwards."""
    shape = draw(st.sampled_from(TINY_SHAPES + [(2, 2, 1), (4, 1, 1), (0, 1, 1)]))
    psi = tiny_field(shape)
    state = State(psi)
    change = draw(st.sampled_from(["none", "none", "readonly", "fortran", "reshape", "retype", "zero-d"]))
    if change == "readonly":
        psi.setflags(write=False)
    elif change == "fortran" and psi.ndim == 3:
        in_place(psi, strides=(16, 16 * shape[0], 16 * shape[0] * shape[1]))
    elif change == "reshape":
        in_place(psi, shape=(psi.size,))
    elif change == "retype":
        in_place(psi, dtype=draw(st.sampled_from([np.float64, np.dtype("i8,i8"), np.dtype(">c16")])))
    elif change == "zero-d" and psi.size == 1:
        in_place(psi, shape=())
    return state


@st.composite
def anything(draw):
    kind = draw(st.integers(0, 13))
    if kind == 0:
        return draw(ints)
    if kind == 1:
        return draw(floats)
    if kind == 2:
        return draw(hostile_numbers)
    if kind == 3:
        return draw(st.one_of(st.none(), st.text(max_size=5), st.binary(max_size=5), st.complex_numbers()))
    if kind == 4:
        return tuple(draw(st.lists(st.one_of(ints, floats, hostile_numbers), max_size=4)))
    if kind == 5:
        return draw(st.lists(ints, max_size=4))
    if kind == 6:
        return draw(odd_arrays())
    if kind == 7:
        return draw(grids())
    if kind == 8:
        return draw(configs())
    if kind == 9:
        return draw(states())
    if kind == 10:
        return draw(kernels())
    if kind == 11:
        return draw(st.sampled_from([
            Diagnostics(1.0, 2.0, 3.0), DiagnosticsSummary(1, 1, 1, 1, 0, 0), Unnameable(), object(),
            Grid, Kernel, RaisingFlags(), {"C_CONTIGUOUS": True},
        ]))
    if kind == 12:
        flag = draw(st.sampled_from([True, False, np.bool_(True), 1, None, "yes", Custom("b")]))
        return Flags({"C_CONTIGUOUS": flag} if not isinstance(flag, Custom) else {})
    return draw(st.tuples(ints, ints, ints))


def counts3():
    return st.tuples(*[st.one_of(st.integers(0, 2**64 - 1), st.sampled_from([0, 1, 2**64 - 1]))] * 3)


def typed(name):
    """Values of the type a parameter wants (not necessarily valid ones)."""
    if name == "shape":
        return st.one_of(st.tuples(ints, ints, ints), st.lists(ints, max_size=4).map(tuple))
    if name == "lengths":
        return st.one_of(st.tuples(floats, floats, floats), st.lists(floats, max_size=4).map(tuple))
    if name == "threads":
        return st.one_of(st.none(), ints)
    if name in ("steps",):
        return STEP_COUNTS
    if name == "psi":
        return odd_arrays()
    if name == "grid":
        return grids()
    if name == "config":
        return configs()
    if name == "state":
        return states()
    return floats


@st.composite
def arguments(draw, names):
    """Positional and keyword mixes: the right one most often, then too few, too
    many, repeated and unknown names."""
    values = [draw(st.one_of(typed(n), typed(n), typed(n), anything())) for n in names]
    split = draw(st.integers(0, len(names)))
    args = values[:split]
    kwargs = dict(zip(names[split:], values[split:]))
    mutation = draw(st.sampled_from(["none"] * 4 + ["drop", "extra", "unknown", "repeat", "reorder"]))
    if mutation == "drop" and kwargs:
        kwargs.pop(draw(st.sampled_from(sorted(kwargs))))
    elif mutation == "drop" and args:
        args.pop()
    elif mutation == "extra":
        args.append(draw(anything()))
    elif mutation == "unknown":
        kwargs[draw(st.sampled_from(["psi", "shape_", "x", "self", ""]))] = draw(anything())
    elif mutation == "repeat" and args:
        kwargs[names[draw(st.integers(0, len(args) - 1))]] = draw(anything())
    elif mutation == "reorder":
        kwargs = dict(reversed(list(kwargs.items())))
    return args, kwargs


# ---- outcomes ------------------------------------------------------------------------

ALLOWED = (TypeError, ValueError, OverflowError, RuntimeError)


def tally(name):
    """Counts an outcome for --hypothesis-show-statistics, inside examples only."""
    try:
        event(name)
    except InvalidArgument:
        pass


def outcome(call, allowed=ALLOWED):
    """Runs `call`; returns its result or the exception, failing on any other ending."""
    try:
        got = call()
        tally("result")
        return got
    except BaseException as exc:  # noqa: B036 - the panic type derives from BaseException
        if PANIC is not None and isinstance(exc, PANIC):
            pytest.fail(f"panic exception: {exc!r}")
        if type(exc).__bases__ == (BaseException,) and type(exc).__module__ == "pyquvo":
            pytest.fail(f"panic exception: {exc!r}")
        if not isinstance(exc, allowed + (Custom,)):
            raise
        if isinstance(exc, RuntimeError) and type(exc) is RuntimeError:
            # Nothing else holds these objects, so no use of them can be refused.
            pytest.fail(f"refused use on a single thread: {exc!r}")
        tally(type(exc).__name__)
        return exc


PROBE_STATE_SHAPE = (1, 1, 1)


def assert_free(objects):
    """Every Kernel and State among `objects` can be taken for exclusive use again."""
    probe_kernel = Kernel(Grid(PROBE_STATE_SHAPE, (1.0, 1.0, 1.0)), Config(0.01, 1.0, 1))
    for obj in objects:
        if type(obj) is Kernel:
            got = outcome(lambda: obj.step_n(State(np.zeros(PROBE_STATE_SHAPE, complex)), 0))
        elif type(obj) is State:
            got = outcome(lambda: probe_kernel.step_n(obj, 0))
        else:
            continue
        # A mismatch or an array refusal shows both flags were taken and given back.
        assert not isinstance(got, RuntimeError), got


def everything(args, kwargs):
    return list(args) + list(kwargs.values())


# ---- constructors ------------------------------------------------------------------

CONSTRUCTORS = {
    Grid: ("shape", "lengths"),
    Config: ("dt", "poisson_scale", "threads"),
    State: ("psi",),
    Diagnostics: ("mass", "max_density", "l2_norm"),
    DiagnosticsSummary: ("initial_mass", "final_mass", "min_mass", "max_mass", "max_mass_drift", "steps"),
}


@pytest.mark.parametrize("cls", list(CONSTRUCTORS), ids=lambda c: c.__name__)
@FUZZ
@given(data=st.data())
def test_constructors(cls, data):
    args, kwargs = data.draw(arguments(CONSTRUCTORS[cls]))
    # State reads psi.flags["C_CONTIGUOUS"] and lets those reads' errors through.
    allowed = ALLOWED + ((AttributeError, KeyError) if cls is State else ())
    got = outcome(lambda: cls(*args, **kwargs), allowed)
    if not isinstance(got, BaseException):
        assert type(got) is cls
        for name in CONSTRUCTORS[cls]:
            if cls is not State:
                getattr(got, name)
        assert isinstance(repr(got), str)
    assert_free(everything(args, kwargs))


@FUZZ
@given(grid=anything(), config=anything(), by_keyword=st.booleans())
def test_kernel_constructor(grid, config, by_keyword):
    # Only tiny grids reach here, so a valid one builds at once.
    call = (lambda: Kernel(config=config, grid=grid)) if by_keyword else (lambda: Kernel(grid, config))
    got = outcome(call)
    if not isinstance(got, BaseException):
        assert type(got) is Kernel
        assert_free([got])
    assert_free([grid, config])


@FUZZ
@given(data=st.data())
def test_kernel_constructor_argument_shapes(data):
    args, kwargs = data.draw(arguments(("grid", "config")))
    got = outcome(lambda: Kernel(*args, **kwargs))
    assert isinstance(got, (Kernel, BaseException))
    assert_free(everything(args, kwargs))


@FUZZ
@given(cls=st.sampled_from(CLASSES), other=st.sampled_from(CLASSES + (object, int)), args=st.lists(anything(), max_size=3))
def test_new_called_for_another_class(cls, other, args):
    got = outcome(lambda: cls.__new__(other, *args), ALLOWED + (AttributeError, KeyError))
    if not isinstance(got, BaseException):
        assert type(got) is cls


# ---- methods -----------------------------------------------------------------------

STEP_COUNTS = st.one_of(
    st.integers(0, 3), st.booleans(), st.sampled_from([-1, 2**64, 2**100, 1.0, "2", None]),
    st.builds(Index, st.sampled_from([0, 2, -1, 2**64, Custom("s")])), st.builds(np.uint8, st.integers(0, 2)),
)
METHODS = {
    "step": ("state",),
    "step_n": ("state", "steps"),
    "diagnostics": ("state",),
}


def bounded_count(args, kwargs):
    """A valid count above a few steps would run for ages: it becomes 3."""
    def bounded(value):
        if isinstance(value, (int, np.integer)) and 3 < value < 2**64:
            return 3
        return value

    if len(args) >= 2:
        args[1] = bounded(args[1])
    if "steps" in kwargs:
        kwargs["steps"] = bounded(kwargs["steps"])


@pytest.mark.parametrize("name", list(METHODS))
@FUZZ
@given(data=st.data(), kernel=kernels())
def test_methods(name, data, kernel):
    args, kwargs = data.draw(arguments(METHODS[name]))
    if name == "step_n":
        bounded_count(args, kwargs)
    before = [(a, a.psi.tobytes()) for a in everything(args, kwargs) if type(a) is State]
    got = outcome(lambda: getattr(kernel, name)(*args, **kwargs))
    if isinstance(got, BaseException):
        # A refused call leaves every array as it was.
        for state, data_before in before:
            assert state.psi.tobytes() == data_before
    else:
        assert type(got) is (DiagnosticsSummary if name == "step_n" else Diagnostics)
        assert isinstance(repr(got), str)
    assert_free([kernel] + everything(args, kwargs))


@pytest.mark.parametrize("name", list(METHODS))
@FUZZ
@given(self_=anything(), state=states())
def test_methods_unbound_on_any_self(name, self_, state):
    args = (state, 1) if name == "step_n" else (state,)
    got = outcome(lambda: getattr(Kernel, name)(self_, *args))
    assert isinstance(got, (Diagnostics, DiagnosticsSummary, BaseException))
    assert_free([self_, state])


# ---- attribute reads and representations ---------------------------------------------

ATTRIBUTES = {
    Grid: ("shape", "lengths"),
    Config: ("dt", "poisson_scale", "threads"),
    State: ("psi",),
    Kernel: (),
    Diagnostics: ("mass", "max_density", "l2_norm"),
    DiagnosticsSummary: ("initial_mass", "final_mass", "min_mass", "max_mass", "max_mass_drift", "steps"),
}
REPR_FLOAT = r"(-?(\d+\.\d+|\d(\.\d+)?e-?\d+|inf)|NaN)"


@st.composite
def instances(draw):
    kind = draw(st.sampled_from(CLASSES))
    if kind is Grid:
        return Grid(draw(counts3()), draw(st.tuples(floats, floats, floats)))
    if kind is Config:
        return draw(configs())
    if kind is State:
        return draw(states())
    if kind is Kernel:
        return draw(kernels())
    if kind is Diagnostics:
        return Diagnostics(*draw(st.tuples(floats, floats, floats)))
    return DiagnosticsSummary(*draw(st.tuples(floats, floats, floats, floats, floats)),
                              draw(st.integers(0, 2**64 - 1)))


@FUZZ
@given(obj=instances(), name=st.one_of(st.text(max_size=8).filter(lambda n: not n.startswith("__")), st.sampled_from(
    ["shape", "lengths", "dt", "threads", "psi", "mass", "steps", "__dict__", "__weakref__"])), value=anything())
def test_attribute_reads_writes_and_reprs(obj, name, value):
    cls = type(obj)
    for attribute in ATTRIBUTES[cls]:
        got = getattr(obj, attribute)
        assert got is not None or attribute == "threads"
    if name not in ATTRIBUTES[cls]:
        outcome(lambda: getattr(obj, name), ALLOWED + (AttributeError,))
    # No attribute can be set or deleted.
    with pytest.raises(AttributeError):
        setattr(obj, name, value)
    with pytest.raises(AttributeError):
        delattr(obj, name)
    text = repr(obj)
    if cls is Diagnostics:
        assert re.fullmatch(rf"Diagnostics\(mass={REPR_FLOAT}, max_density={REPR_FLOAT}, l2_norm={REPR_FLOAT}\)", text)
    elif cls is DiagnosticsSummary:
        fields = ", ".join(f"{n}={REPR_FLOAT}" for n in ATTRIBUTES[cls][:-1])
        assert re.fullmatch(rf"DiagnosticsSummary\({fields}, steps=\d+\)", text)
    else:
        assert text.startswith(f"<builtins.{cls.__name__} object at ")
    assert_free([obj])


# ---- the array changed while step_n holds it ------------------------------------------

# step_n converts its count after taking both objects and before testing the array,
# so a count's __index__ can change the array under the held State.
CHANGES_DURING_CONVERSION = {
    "fortran strides": (lambda a: in_place(a, strides=(16, 32, 64)), "psi must be a C-contiguous numpy.ndarray"),
    "read-only": (lambda a: a.setflags(write=False), "psi must be a writeable numpy.ndarray"),
    "retyped": (lambda a: in_place(a, dtype=np.float64), "psi must be a numpy.ndarray with dtype complex128"),
    "grown": (lambda a: a.resize((3, 3, 3), refcheck=False), "state shape does not match kernel grid"),
    "emptied": (lambda a: a.resize((0,), refcheck=False), "state shape does not match kernel grid"),
    "reshaped": (lambda a: in_place(a, shape=(8,)), None),
}


def raw(array):
    """The array's memory as it lies, whatever its strides say."""
    return ctypes.string_at(array.ctypes.data, array.nbytes)


@pytest.mark.parametrize("case", CHANGES_DURING_CONVERSION)
def test_array_changed_while_the_count_converts(case):
    change, message = CHANGES_DURING_CONVERSION[case]
    psi = tiny_field((2, 2, 2))
    state = State(psi)
    kernel = Kernel(Grid((2, 2, 2), (1.0, 1.0, 1.0)), Config(0.01, 1.0, 1))
    expected = tiny_field((2, 2, 2))
    kernel.step(State(expected))

    class Count:
        def __index__(self):
            with pytest.raises(RuntimeError):
                state.psi
            change(psi)
            self.before = raw(psi)
            return 1

    count = Count()
    got = outcome(lambda: kernel.step_n(state, count))
    if message is None:
        assert type(got) is DiagnosticsSummary
        assert psi.tobytes() == expected.tobytes()
    else:
        assert type(got) is ValueError and got.args == (message,)
        assert raw(psi) == count.before
    assert_free([kernel, state])
