"""Diagnostics and DiagnosticsSummary: construction, attributes, representations."""

import math
import re
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from pyquvo._quvo import Diagnostics, DiagnosticsSummary


def next_below(x):
    return struct.unpack("<d", struct.pack("<q", struct.unpack("<q", struct.pack("<d", x))[0] - 1))[0]


def repr_text(x):
    """The text of one double as the representations write it."""
    text = repr(Diagnostics(x, 0.0, 0.0))
    return re.fullmatch(r"Diagnostics\(mass=(.*), max_density=0\.0, l2_norm=0\.0\)", text).group(1)


FLOAT_TEXTS = [
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (0.00012, "0.00012"),
    (123.45, "123.45"),
    (100.0, "100.0"),
    (0.1 + 0.2, "0.30000000000000004"),
    (0.0001, "0.0001"),
    (next_below(0.0001), "9.999999999999999e-5"),
    (1.5e-7, "1.5e-7"),
    (1e16, "1e16"),
    (2.5e300, "2.5e300"),
    (1.7976931348623157e308, "1.7976931348623157e308"),
    (5e-324, "5e-324"),
    (next_below(1e16), "9999999999999998.0"),
    (math.inf, "inf"),
    (-math.inf, "-inf"),
    (math.nan, "NaN"),
    (-math.nan, "NaN"),
    (struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000123))[0], "NaN"),
    (-1.0, "-1.0"),
    (1.0, "1.0"),
    (-123456.789, "-123456.789"),
    (1e-5, "1e-5"),
    (1.25e22, "1.25e22"),
    (0.5, "0.5"),
    (12345678901234567.0, "1.2345678901234568e16"),
]


@pytest.mark.parametrize("value, text", FLOAT_TEXTS, ids=[t for _, t in FLOAT_TEXTS])
def test_format_repr_float_table(value, text):
    assert repr_text(value) == text


def python_style_to_ours(x):
    """Python's repr has the same shortest digits and the same thresholds; only the
    exponent is spelled differently (e-05, e+16)."""
    text = repr(x)
    return re.sub(r"e([+-])0*(\d+)", lambda m: "e" + ("-" if m.group(1) == "-" else "") + m.group(2), text)


@settings(max_examples=2000, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_format_repr_float_round_trips_with_shortest_digits(x):
    text = repr_text(x)
    assert float(text) == x
    assert text == python_style_to_ours(x)


@pytest.mark.parametrize(
    "args, kwargs, fields, text",
    [
        ((1, 2, 3), {}, (1.0, 2.0, 3.0), "Diagnostics(mass=1.0, max_density=2.0, l2_norm=3.0)"),
        ((), {"l2_norm": 1e-5, "mass": 0.5, "max_density": 1e16}, (0.5, 1e16, 1e-5),
         "Diagnostics(mass=0.5, max_density=1e16, l2_norm=1e-5)"),
        ((-1.0, math.nan, -math.inf), {}, (-1.0, math.nan, -math.inf),
         "Diagnostics(mass=-1.0, max_density=NaN, l2_norm=-inf)"),
        ((-0.0, True, 0), {}, (-0.0, 1.0, 0.0), "Diagnostics(mass=-0.0, max_density=1.0, l2_norm=0.0)"),
    ],
)
def test_diagnostics(args, kwargs, fields, text):
    d = Diagnostics(*args, **kwargs)
    read = (d.mass, d.max_density, d.l2_norm)
    assert all(type(v) is float for v in read)
    assert [repr(v) for v in read] == [repr(v) for v in fields]  # sign of zero and NaN kept
    assert repr(d) == text
    assert str(d) == text


def test_diagnostics_keeps_nan_payload():
    payload = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000ABC))[0]
    read = Diagnostics(payload, 0, 0).mass
    assert struct.pack("<d", read) == struct.pack("<d", payload)


@pytest.mark.parametrize(
    "args, text",
    [
        ((1.0, 1.0000000000000002, 0.9999999999999998, 1.0000000000000002, 2.220446049250313e-16, 10),
         "DiagnosticsSummary(initial_mass=1.0, final_mass=1.0000000000000002, min_mass=0.9999999999999998, "
         "max_mass=1.0000000000000002, max_mass_drift=2.220446049250313e-16, steps=10)"),
        ((0, 0, 0, 0, 0, 0),
         "DiagnosticsSummary(initial_mass=0.0, final_mass=0.0, min_mass=0.0, max_mass=0.0, "
         "max_mass_drift=0.0, steps=0)"),
        ((math.nan, -math.inf, 1e-300, 1e300, -0.0, 2**64 - 1),
         "DiagnosticsSummary(initial_mass=NaN, final_mass=-inf, min_mass=1e-300, max_mass=1e300, "
         "max_mass_drift=-0.0, steps=18446744073709551615)"),
        ((1, 1, 1, 1, 0, True),
         "DiagnosticsSummary(initial_mass=1.0, final_mass=1.0, min_mass=1.0, max_mass=1.0, "
         "max_mass_drift=0.0, steps=1)"),
    ],
)
def test_summary_repr(args, text):
    assert repr(DiagnosticsSummary(*args)) == text


def test_summary_attributes():
    names = ["initial_mass", "final_mass", "min_mass", "max_mass", "max_mass_drift", "steps"]
    values = [1.5, 2.5, 0.5, 3.5, 2.0, 7]
    s = DiagnosticsSummary(**dict(zip(names, values)))
    assert [getattr(s, n) for n in names] == values
    assert type(s.steps) is int and type(s.initial_mass) is float


@pytest.mark.parametrize(
    "args, exception, message",
    [
        ((1, 1, 1, 1, 0, 3.0), TypeError, "argument 'steps': 'float' object cannot be interpreted as an integer"),
        ((1, 1, 1, 1, 0, -1), OverflowError, None),
        ((1, 1, 1, 1, 0, 2**64), OverflowError, None),
        (("x", 1, 1, 1, 0, -1), TypeError, "argument 'initial_mass': must be real number, not str"),
        ((1, 1, 1, 1, [], 1), TypeError, "argument 'max_mass_drift': must be real number, not list"),
    ],
)
def test_summary_errors(args, exception, message):
    with pytest.raises(exception) as info:
        DiagnosticsSummary(*args)
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "obj, name",
    [
        (Diagnostics(1, 2, 3), "mass"),
        (Diagnostics(1, 2, 3), "l2_norm"),
        (DiagnosticsSummary(1, 1, 1, 1, 0, 5), "steps"),
        (DiagnosticsSummary(1, 1, 1, 1, 0, 5), "max_mass"),
    ],
)
def test_results_are_frozen(obj, name):
    before = getattr(obj, name)
    with pytest.raises(AttributeError):
        setattr(obj, name, 42)
    with pytest.raises(AttributeError):
        delattr(obj, name)
    assert getattr(obj, name) == before


def test_results_compare_by_identity():
    a, b = Diagnostics(1, 2, 3), Diagnostics(1, 2, 3)
    assert a != b and a == a
