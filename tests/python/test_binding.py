"""Argument binding, the number conversions and the argument-name prefix."""

import numpy as np
import pytest

from pyquvo import _quvo
from pyquvo._quvo import Config, Diagnostics, DiagnosticsSummary, Grid, Kernel, State

G = ((2, 2, 2), (1.0, 1.0, 1.0))

BINDING_CASES = [
    (lambda: Grid(), "Grid.__new__() missing 2 required positional arguments: 'shape' and 'lengths'"),
    (lambda: Grid(G[0]), "Grid.__new__() missing 1 required positional argument: 'lengths'"),
    (lambda: Grid(lengths=G[1]), "Grid.__new__() missing 1 required positional argument: 'shape'"),
    (lambda: Grid(*G, 3), "Grid.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: State(), "State.__new__() missing 1 required positional argument: 'psi'"),
    (lambda: State(1, 2), "State.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: Config(), "Config.__new__() missing 2 required positional arguments: 'dt' and 'poisson_scale'"),
    (lambda: Config(1, 2, 3, 4), "Config.__new__() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: Diagnostics(),
     "Diagnostics.__new__() missing 3 required positional arguments: 'mass', 'max_density', and 'l2_norm'"),
    (lambda: Diagnostics(1), "Diagnostics.__new__() missing 2 required positional arguments: 'max_density' and 'l2_norm'"),
    (lambda: Diagnostics(1, 2), "Diagnostics.__new__() missing 1 required positional argument: 'l2_norm'"),
    (lambda: Diagnostics(1, 2, 3, 4), "Diagnostics.__new__() takes 3 positional arguments but 4 were given"),
    # Too many positional arguments is tested before any keyword.
    (lambda: Diagnostics(1, 2, 3, 4, foo=1), "Diagnostics.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: Diagnostics(1, 2, 3, mass=1), "Diagnostics.__new__() got multiple values for argument 'mass'"),
    # Keyword errors come before the missing-argument test.
    (lambda: Diagnostics(1, foo=2), "Diagnostics.__new__() got an unexpected keyword argument 'foo'"),
    (lambda: Grid(G[0], shape=G[0]), "Grid.__new__() got multiple values for argument 'shape'"),
    (lambda: DiagnosticsSummary(),
     "DiagnosticsSummary.__new__() missing 6 required positional arguments: 'initial_mass', 'final_mass', "
     "'min_mass', 'max_mass', 'max_mass_drift', and 'steps'"),
    (lambda: Config(0.1, 1.0, None, threads=2), "Config.__new__() got multiple values for argument 'threads'"),
    (lambda: Config(0.1, 1.0, Threads=2), "Config.__new__() got an unexpected keyword argument 'Threads'"),
]


@pytest.mark.parametrize("call, message", BINDING_CASES)
def test_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


# A lone surrogate has no UTF-8 form: such a keyword names no parameter, through
# the constructor's dictionary and through a method's keyword names alike.
@pytest.mark.parametrize("call, message", [
    (lambda: Grid(*G, **{"\udcff": 1}), "Grid.__new__() got an unexpected keyword argument '\udcff'"),
    (lambda: Grid(G[0], **{"x\ud800y": 1, "lengths": G[1]}),
     "Grid.__new__() got an unexpected keyword argument 'x\ud800y'"),
    (lambda: Kernel(Grid(*G), Config(0.1, 1.0)).step(**{"\udcff": 1}), "Kernel.step() got an unexpected keyword argument '\udcff'"),
])
def test_unencodable_keyword_is_unexpected(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_keyword_arguments_in_any_order():
    d = Diagnostics(l2_norm=3, max_density=2, mass=1)
    assert (d.mass, d.max_density, d.l2_norm) == (1.0, 2.0, 3.0)
    g = Grid(lengths=(1.0, 2.0, 3.0), shape=(4, 5, 6))
    assert g.shape == (4, 5, 6)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.mark.parametrize(
    "value, expected",
    [
        (7, 7),
        (True, 1),
        (Index(5), 5),
        (np.int64(9), 9),
        (np.uint64(2**64 - 1), 2**64 - 1),
        (2**64 - 1, 2**64 - 1),
        (0, 0),
    ],
)
def test_count_conversion(value, expected):
    assert DiagnosticsSummary(1, 1, 1, 1, 0, value).steps == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (3, 3.0),
        (True, 1.0),
        (Floaty(2.5), 2.5),
        (Floaty(-1.0), -1.0),
        (Index(4), 4.0),
        (np.float32(0.5), 0.5),
        (np.int16(-3), -3.0),
        (-1.0, -1.0),
    ],
)
def test_float_conversion(value, expected):
    assert Diagnostics(value, 0, 0).mass == expected


@pytest.mark.parametrize(
    "call, exception, message",
    [
        # OverflowError passes without the argument name.
        (lambda: Config(0.1, 1.0, threads=-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda: DiagnosticsSummary(1, 1, 1, 1, 0, 2**64), OverflowError, None),
        (lambda: Diagnostics(10**400, 0, 0), OverflowError, "int too large to convert to float"),
        (lambda: Grid((4, 4, -1), G[1]), OverflowError, None),
        # TypeErrors gain it.
        (lambda: Config(0.1, 1.0, threads=2.0), TypeError,
         "argument 'threads': 'float' object cannot be interpreted as an integer"),
        (lambda: DiagnosticsSummary(1, 1, 1, 1, 0, 3.0), TypeError,
         "argument 'steps': 'float' object cannot be interpreted as an integer"),
        (lambda: Diagnostics("1", 0, 0), TypeError, "argument 'mass': must be real number, not str"),
        (lambda: Diagnostics("1", "2", "3"), TypeError, "argument 'mass': must be real number, not str"),
        (lambda: Config(0.1, None), TypeError, "argument 'poisson_scale': must be real number, not NoneType"),
        (lambda: Grid((4, 4, 4.0), G[1]), TypeError,
         "argument 'shape': 'float' object cannot be interpreted as an integer"),
        (lambda: Grid(G[0], (1.0, "x", 1.0)), TypeError, "argument 'lengths': must be real number, not str"),
    ],
)
def test_conversion_errors(call, exception, message):
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message
    if exception is not TypeError:
        assert not str(info.value).startswith("argument '")


def test_prefix_keeps_the_cause_and_drops_the_original():
    root = KeyError("root")

    class BadIndex:
        def __index__(self):
            raise TypeError("no index here") from root

    with pytest.raises(TypeError) as info:
        Config(0.1, 1.0, threads=BadIndex())
    assert str(info.value) == "argument 'threads': no index here"
    assert info.value.__cause__ is root
    assert info.value.__context__ is None


class MyTypeError(TypeError):
    pass


@pytest.mark.parametrize("error", [MyTypeError("sub"), ValueError("val"), ZeroDivisionError("zero")])
def test_prefix_only_for_exact_type_error(error):
    class Raising:
        def __index__(self):
            raise error

    with pytest.raises(type(error)) as info:
        DiagnosticsSummary(1, 1, 1, 1, 0, Raising())
    assert info.value is error


class NamedTriple(tuple):
    pass


def weird_type(qualname):
    cls = type("Weird", (), {})
    cls.__qualname__ = qualname
    return cls()


@pytest.mark.parametrize(
    "value, name",
    [
        ([4, 4, 4], "list"),
        (None, "NoneType"),
        (np.array([4, 4, 4]), "ndarray"),
        (weird_type("Outer.Inner"), "Outer.Inner"),
        (weird_type("caf\u00e9"), "caf\u00e9"),
        # A qualified name that cannot be encoded as UTF-8 is replaced.
        (weird_type("\udc80"), "<failed to extract type name>"),
    ],
)
def test_type_test_message(value, name):
    with pytest.raises(TypeError) as info:
        Grid(value, G[1])
    assert str(info.value) == f"argument 'shape': '{name}' object cannot be converted to 'PyTuple'"
    assert info.value.__cause__ is None


def test_tuple_subclass_accepted():
    assert Grid(NamedTriple((1, 2, 3)), NamedTriple((1.0, 2.0, 3.0))).shape == (1, 2, 3)

