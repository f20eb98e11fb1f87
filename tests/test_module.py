"""The module's surface: attributes, enumerations, log level and registration."""

import enum
import shutil
import subprocess
import sys
from importlib import metadata

import pytest

import kel
import kel_ext


def test_attributes():
    # pyproject.toml holds the version: the extension and the package report that one.
    assert kel_ext.__version__ == kel.__version__ == metadata.version("kel_ext")
    assert kel_ext.build_type() == "Release"
    assert type(kel_ext.DefaultSamplingFlags) is int
    assert kel_ext.DefaultSamplingFlags == 3


def test_sampling_flags_is_int_enum():
    flags = kel_ext.SamplingFlags
    assert issubclass(flags, enum.IntEnum)
    assert [(m.name, int(m)) for m in flags] == [("Empty", 0), ("Adaptive", 1), ("Stratified", 2)]
    assert flags.Stratified == 2
    # An IntEnum, not a flag enumeration: or-ing members gives a plain int.
    combined = flags.Adaptive | flags.Stratified
    assert combined == kel_ext.DefaultSamplingFlags
    assert not isinstance(combined, flags)


def test_log_level_is_plain_enum():
    level = kel_ext.LogLevel
    assert issubclass(level, enum.Enum) and not issubclass(level, int)
    assert [(m.name, m.value) for m in level] == [
        ("Trace", 0), ("Debug", 1), ("Info", 2), ("Warn", 3), ("Error", 4)]
    assert level.Warn.value == 3
    assert level.Warn != 3


@pytest.mark.parametrize("value", list(kel_ext.LogLevel) + [0, 1, 2, 3, 4])
def test_set_log_level_accepts_members_and_their_values(value):
    try:
        assert kel_ext.set_log_level(value) is None
    finally:
        kel_ext.set_log_level(kel_ext.LogLevel.Warn)


@pytest.mark.parametrize("value", [7, -1, 5, 2.0, "Warn", None])
def test_set_log_level_rejects_other_values(value):
    with pytest.raises(TypeError):
        kel_ext.set_log_level(value)


def test_functions_registered_in_order():
    names = [n for n in vars(kel_ext) if n.startswith("voxelize_")]
    expected = [
        f"voxelize_{mode}{family}_{p}"
        for p in ("f32", "f64")
        for family in ("mc", "cf")
        for mode in ("", "forward_", "backward_")
    ]
    assert names == expected


def test_no_docstrings_on_functions():
    for name in ("build_type", "set_log_level", "voxelize_cf_f32", "voxelize_mc_f64"):
        doc = getattr(kel_ext, name).__doc__ or ""
        # nanobind renders the signature; nothing beyond it.
        assert doc.startswith(name + "(") and "\n" not in doc.strip()


@pytest.mark.skipif(shutil.which("nm") is None or sys.platform != "linux", reason="needs nm on Linux")
def test_module_exports_only_its_init_function():
    out = subprocess.run(["nm", "-D", "--defined-only", kel_ext.__file__], capture_output=True, text=True,
                         check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_kel_ext"]
