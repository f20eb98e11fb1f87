"""Closed-form results for geometry inside the closed grid stay bit for bit what they
were (the outside geometry takes a separate path)."""

import numpy as np
import pytest
from cf_reference import REFERENCE, digest, inside_cases, outputs
from kernels import precision


@pytest.mark.parametrize("name", [c[0] for c in inside_cases()])
def test_inside_geometry_results_are_unchanged(dtype, name):
    _, vertices, simplices, shape = next(c for c in inside_cases() if c[0] == name)
    reference = np.load(REFERENCE)
    for kind, array in outputs(vertices, simplices, shape, dtype).items():
        key = f"{name}_{precision(dtype)}_{kind}"
        if key in reference:
            assert array.dtype == reference[key].dtype and np.array_equal(array, reference[key]), key
        else:
            assert np.array_equal(digest(array), reference[key + "_sha256"]), key
