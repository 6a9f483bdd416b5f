"""Binding and conversion of arguments, and the keyword options turned into driver settings."""
import inspect
import os

import pytest

import vorn
from programs import BELL, CALIBRATION, TWO_ERRORS

np = pytest.importorskip("numpy", reason="numpy is not installed")

UNEXPECTED = ("unexpected keyword argument `{}`, expected one of name, opt, gates, exclude, "
              "resynth, cost, coupling, relabel, calibration, reuse or noisy")


def notes(error):
    return getattr(error, "__notes__", [])


@pytest.mark.parametrize("function,signature", [
    (vorn.compile, "(source, *, emit='qir', **options)"),
    (vorn.diff, "(source, other=None, **options)"),
    (vorn.cost, "(source, **options)"),
])
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


@pytest.mark.parametrize("call,message", [
    (lambda: vorn.compile(), "compile() missing 1 required positional argument: 'source'"),
    (lambda: vorn.compile(BELL, "qir"), "compile() takes 1 positional argument but 2 were given"),
    (lambda: vorn.compile(BELL, source=BELL),
     "compile() got multiple values for argument 'source'"),
    (lambda: vorn.diff(BELL, BELL, BELL),
     "diff() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: vorn.diff(BELL, other=BELL, source=BELL),
     "diff() got multiple values for argument 'source'"),
    (lambda: vorn.cost(), "cost() missing 1 required positional argument: 'source'"),
])
def test_binding_errors_name_function_and_parameter(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert notes(caught.value) == []


@pytest.mark.parametrize("call,error,parameter", [
    (lambda: vorn.compile(5), TypeError, "source"),
    (lambda: vorn.compile(None), TypeError, "source"),
    (lambda: vorn.compile(b"OPENQASM 2.0;"), TypeError, "source"),
    (lambda: vorn.compile("\ud800"), UnicodeEncodeError, "source"),
    (lambda: vorn.compile(BELL, emit=None), TypeError, "emit"),
    (lambda: vorn.compile(BELL, emit="q\udcffir"), UnicodeEncodeError, "emit"),
    (lambda: vorn.diff(BELL, other=5), TypeError, "other"),
    (lambda: vorn.diff(BELL, "\ud800"), UnicodeEncodeError, "other"),
    (lambda: vorn.cost(1.5), TypeError, "source"),
])
def test_conversion_errors_keep_their_type_and_get_a_note(call, error, parameter):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert notes(caught.value) == [f"while processing '{parameter}'"]


def test_keyword_source_and_other():
    assert vorn.compile(source=BELL) == vorn.compile(BELL)
    assert vorn.diff(source=BELL, other=BELL) == vorn.diff(BELL, BELL) == "equivalent"
    assert vorn.diff(BELL, None) == vorn.diff(BELL) == "equivalent"


# ---- option keys ----

@pytest.mark.parametrize("call,key", [
    (lambda: vorn.compile(BELL, nosy=True), "nosy"),
    (lambda: vorn.compile(BELL, shots=5), "shots"),
    (lambda: vorn.compile(BELL, Opt=1), "Opt"),
    (lambda: vorn.cost(BELL, emit="qir"), "emit"),
    (lambda: vorn.diff(BELL, seed=1), "seed"),
    # Values are judged only at the end, so a bad key after a bad value still names the key.
    (lambda: vorn.compile(BELL, opt="x", nosy=1), "nosy"),
])
def test_unknown_keys(call, key):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == UNEXPECTED.format(key)


@pytest.mark.parametrize("value", [None, 5, b"x"])
def test_name_must_be_a_str(value):
    with pytest.raises(TypeError) as caught:
        vorn.compile(BELL, name=value)
    assert notes(caught.value) == []


@pytest.mark.parametrize("options,message", [
    ({"opt": True}, "invalid optimisation level `-O`"),
    ({"opt": 4}, "optimisation level 4 is out of range"),
    ({"opt": "fast"}, "invalid optimisation level `-Ofast`"),
    ({"resynth": 7}, "resynthesis length `7` must be 1 to 6"),
    ({"cost": "area"}, "unknown cost model `area`, expected gates, cx or ibm"),
    ({"coupling": "moon"}, "unknown coupling map `moon`"),
    ({"gates": True}, "--gates needs a gate set"),
    ({"noisy": True}, "--noisy, --mitigate and --zne need --calibration for its error rates"),
])
def test_the_parser_judges_the_values(options, message):
    with pytest.raises(ValueError) as caught:
        vorn.compile(BELL, **options)
    assert str(caught.value) == message


def test_missing_calibration_file(tmp_path):
    missing = str(tmp_path / "cal.txt")
    with pytest.raises(ValueError) as caught:
        vorn.compile(BELL, calibration=missing)
    assert str(caught.value).startswith(f"cannot read calibration {missing}: ")


@pytest.mark.parametrize("same,other", [
    ({"opt": False}, {}),                      # False adds nothing: level 1 stays
    ({"opt": None}, {"opt": 1}),
    ({"opt": 0}, {"opt": "0"}),
    ({"opt": np.int64(3)}, {"opt": 3}),
    ({"reuse": np.bool_(True)}, {"reuse": True}),
    ({"reuse": np.bool_(False)}, {"reuse": None}),
    ({"relabel": False}, {}),
    ({"gates": "rz-sx-cx", "resynth": 2}, {"resynth": 2, "gates": "rz-sx-cx"}),
])
def test_equal_settings_give_equal_texts(same, other):
    assert vorn.compile(BELL, emit="ir", **same) == vorn.compile(BELL, emit="ir", **other)


def test_options_reach_the_pipeline():
    # Level 0 keeps a cancelling pair that level 1 removes.
    source = BELL.replace("h q[0];", "h q[0];\nx q[1];\nx q[1];")
    assert vorn.compile(source, emit="check", opt=0) == \
        "ok: 2 qubits, 2 results, 4 gates, depth 3, profile base_profile\n"
    assert vorn.compile(source, emit="check") == \
        "ok: 2 qubits, 2 results, 2 gates, depth 2, profile base_profile\n"
    # The ibm set has no h: it is rewritten into rz and sx.
    ibm = vorn.compile(BELL, emit="ir", gates="ibm")
    assert " h " not in ibm and "sx" in ibm


def test_noisy_with_a_calibration_is_accepted(tmp_path):
    cal = tmp_path / "device.cal"
    cal.write_text(CALIBRATION)
    assert vorn.compile(BELL, emit="stim", calibration=str(cal), noisy=True) != \
        vorn.compile(BELL, emit="stim", calibration=str(cal))


# ---- values stay values ----

HOSTILE_NAMES = ["-o", "-h", "--help", "submit", "diff", "--target", "-v", "--emit", ""]


@pytest.mark.parametrize("name", HOSTILE_NAMES)
def test_hostile_names_are_names(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert vorn.compile(BELL, name=name) == vorn.compile(BELL)
    assert vorn.diff(BELL, name=name) == "equivalent"
    assert vorn.cost(BELL, name=name) == vorn.cost(BELL)
    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(TWO_ERRORS, name=name)
    assert f" --> {name}:3:3" in str(caught.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("options,key", [
    ({"reuse": "-o"}, "reuse"),
    ({"reuse": 1}, "reuse"),
    ({"noisy": "x"}, "noisy"),
    ({"relabel": 1}, "relabel"),
    ({"relabel": "--target"}, "relabel"),
    ({"noisy": 0.0}, "noisy"),
])
def test_switches_take_only_booleans(options, key, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for call in (lambda: vorn.compile(BELL, **options), lambda: vorn.diff(BELL, **options),
                 lambda: vorn.cost(BELL, **options)):
        with pytest.raises(TypeError) as caught:
            call()
        assert f"`{key}`" in str(caught.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("options", [
    {"gates": "-o"},
    {"coupling": "-o", "reuse": True},
    {"exclude": True, "gates": "-o", "reuse": True},
    {"exclude": True, "coupling": "-o", "relabel": True},
    {"exclude": "-o"},
    {"calibration": "-o"},
    {"cost": "--target"},
])
def test_values_that_read_as_options_write_nothing(options, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError):
        vorn.compile(BELL, **options)
    with pytest.raises(ValueError):
        vorn.diff(BELL, **options)
    assert os.listdir(tmp_path) == []
