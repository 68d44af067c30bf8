"""The module _quvo and the shape of its six classes."""

import subprocess
import sys
import textwrap
import weakref

import pytest

from pyquvo import _quvo

CLASS_NAMES = ["Grid", "Config", "State", "Kernel", "Diagnostics", "DiagnosticsSummary"]

SIGNATURES = {
    "Grid": "(shape, lengths)",
    "Config": "(dt, poisson_scale, threads=None)",
    "State": "(psi)",
    "Kernel": "(grid, config)",
    "Diagnostics": "(mass, max_density, l2_norm)",
    "DiagnosticsSummary": "(initial_mass, final_mass, min_mass, max_mass, max_mass_drift, steps)",
}


def sample_instances():
    import numpy as np

    return [
        _quvo.Grid((2, 2, 2), (1.0, 1.0, 1.0)),
        _quvo.Config(0.1, 1.0),
        _quvo.State(np.zeros((2, 2, 2), dtype=np.complex128)),
        _quvo.Diagnostics(1.0, 2.0, 3.0),
        _quvo.DiagnosticsSummary(1.0, 1.0, 1.0, 1.0, 0.0, 1),
    ]


def test_module_attributes():
    assert _quvo.__all__ == CLASS_NAMES
    assert _quvo.__doc__ == ""
    assert not hasattr(_quvo, "__version__")
    callables = sorted(n for n in dir(_quvo) if callable(getattr(_quvo, n)))
    assert callables == sorted(CLASS_NAMES)


def test_package_reexports_the_classes():
    import pyquvo

    assert pyquvo.__all__ == CLASS_NAMES
    for name in CLASS_NAMES:
        assert getattr(pyquvo, name) is getattr(_quvo, name)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_names_docs_and_signatures(name):
    cls = getattr(_quvo, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__text_signature__ == SIGNATURES[name]
    assert cls.__doc__ == ""
    assert "__dictoffset__" not in vars(cls) or cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_kernel_methods():
    assert [m for m in ("diagnostics", "step", "step_n") if m in vars(_quvo.Kernel)] == [
        "diagnostics",
        "step",
        "step_n",
    ]
    assert _quvo.Kernel.diagnostics.__text_signature__ == "($self, state)"
    assert _quvo.Kernel.step.__text_signature__ == "($self, state)"
    assert _quvo.Kernel.step_n.__text_signature__ == "($self, state, steps)"
    assert _quvo.Kernel.step_n.__doc__ is None


@pytest.mark.parametrize("instance", sample_instances(), ids=lambda o: type(o).__name__)
def test_instances_have_no_dict_and_no_weakref(instance):
    with pytest.raises(AttributeError):
        instance.not_an_attribute = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)


def test_default_repr_and_identity_equality():
    a = _quvo.Grid((2, 2, 2), (1.0, 1.0, 1.0))
    b = _quvo.Grid((2, 2, 2), (1.0, 1.0, 1.0))
    assert repr(a).startswith("<builtins.Grid object at 0x")
    assert repr(_quvo.Config(0.1, 1.0)).startswith("<builtins.Config object at 0x")
    assert a != b
    assert a == a
    assert hash(a) != hash(b)


def test_class_refcount_back_after_instance_deleted():
    # Counts are taken into plain ints: assertion rewriting keeps its operands alive.
    cls = _quvo.Grid
    before = sys.getrefcount(cls)
    grid = cls((2, 2, 2), (1.0, 1.0, 1.0))
    during = sys.getrefcount(cls)
    del grid
    after = sys.getrefcount(cls)
    assert (during, after) == (before + 1, before)


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


def test_reimport_gives_same_module_and_types():
    result = run_python(
        """
        import sys
        import pyquvo._quvo as first
        types = [getattr(first, n) for n in first.__all__]
        del sys.modules["pyquvo._quvo"]
        import importlib
        second = importlib.import_module("pyquvo._quvo")
        assert second is first
        assert [getattr(second, n) for n in second.__all__] == types
        assert second.__all__ == ["Grid", "Config", "State", "Kernel", "Diagnostics", "DiagnosticsSummary"]
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_import_from_second_interpreter_fails():
    # A legacy configuration lets single-phase modules load in the sub-interpreter,
    # so the refusal seen there is the module's own.
    result = run_python(
        """
        import _interpreters
        import pyquvo._quvo as q
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            err = _interpreters.exec(interp, "import pyquvo._quvo")
        finally:
            _interpreters.destroy(interp)
        print(err.type.__name__)
        print(err.msg)
        print(q.Grid((1, 2, 3), (1.0, 1.0, 1.0)).shape)
        """
    )
    assert result.returncode == 0, result.stderr
    kind, message, shape = result.stdout.strip().splitlines()
    assert kind == "ImportError"
    assert "sub-interpreters" in message
    assert shape == "(1, 2, 3)"


def test_fatal_error_becomes_panic_exception():
    # Without NumPy the array API cannot be loaded: a fatal error inside State().
    result = run_python(
        """
        import sys
        sys.modules["numpy"] = None
        from pyquvo import State

        class FlagsOnly:
            flags = {"C_CONTIGUOUS": True}

        for _ in range(2):
            try:
                State(FlagsOnly())
            except Exception:
                print("caught by except Exception")
            except BaseException as exc:
                print(type(exc).__bases__ == (BaseException,), len(exc.args), exc.args[0])
        print("still running")
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.strip().splitlines()
    assert lines[-1] == "still running"
    for line in lines[:2]:
        assert line.startswith("True 1 Failed to access NumPy array API capsule")
    assert "Failed to access NumPy array API capsule" in result.stderr
