"""Softmax, log-softmax, layer and batch normalisation over extents that take every head length
of a vector row (1 to 3 elements before the whole vectors), rows of one, two and three elements,
primes, and vector counts about the row work-group's 64: against the CPU, and with no program
built for an extent once its vector width has been seen."""

import pytest
import torch

import lumo  # noqa: F401
from op_checks import DEV

aten = torch.ops.aten

# Head lengths 0 to 3 (4 to 7), one, two and three lanes, primes, vector counts of 63, 64 and 65
# with each head length, and long rows with and without the single-pass softmax.
EXTENTS = [1, 2, 3, 4, 5, 6, 7, 13, 61, 252, 253, 254, 255, 256, 257, 262, 263, 1021, 4096, 4099]


def sample(*sizes, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return torch.randn(sizes, generator=gen) * 3 + 0.5


def softmax_case(log, dim):
    forward = aten._log_softmax if log else aten._softmax
    backward = aten._log_softmax_backward_data if log else aten._softmax_backward_data

    def run(extent, device):
        # The extent along `dim`; 3 rows (or columns of 3) around it.
        shape = (3, extent) if dim == 1 else (extent, 3)
        x, dy = sample(*shape).to(device), sample(*shape, seed=1).to(device)
        y = forward(x, dim, False)
        return [y, backward(dy, y, dim, x.dtype)]

    return run


def layer_norm_case(extent, device):
    x, dy = sample(3, extent).to(device), sample(3, extent, seed=1).to(device)
    w, b = sample(extent, seed=2).to(device), sample(extent, seed=3).to(device)
    y, mean, rstd = aten.native_layer_norm(x, [extent], w, b, 1e-5)
    return [y, mean, rstd,
            *aten.native_layer_norm_backward(dy, x, [extent], mean, rstd, w, b, [True] * 3)]


def batch_norm_case(train):
    def run(extent, device):
        # The extent is the plane of each of the 2 x 3 rows.
        x, dy = sample(2, 3, extent).to(device), sample(2, 3, extent, seed=1).to(device)
        w, b = sample(3, seed=2).to(device), sample(3, seed=3).to(device)
        mean, var = sample(3, seed=4).to(device), (sample(3, seed=5).abs() + 0.5).to(device)
        y, save_mean, save_invstd = aten.native_batch_norm(x, w, b, mean, var, train, 0.1, 1e-5)
        grads = aten.native_batch_norm_backward(dy, x, w, mean, var, save_mean, save_invstd,
                                                train, 1e-5, [True] * 3)
        return [y, *grads, mean, var] if train else [y, *grads]

    return run


CASES = {
    "softmax_last": softmax_case(False, 1),
    "softmax_first": softmax_case(False, 0),
    "log_softmax_last": softmax_case(True, 1),
    "log_softmax_first": softmax_case(True, 0),
    "layer_norm": layer_norm_case,
    "batch_norm_train": batch_norm_case(True),
    "batch_norm_eval": batch_norm_case(False),
}


def close(got, want):
    # Sums over thousands of elements differ from the CPU's order in the last bits; a row of one
    # element has deviations of 0, which the CPU rounds to about 1e-7 and rstd (1 / sqrt(eps))
    # scales to about 1e-4.
    torch.testing.assert_close(got.cpu(), want, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("name", sorted(CASES))
def test_every_extent_matches_cpu(name):
    for extent in EXTENTS:
        for got, want in zip(CASES[name](extent, DEV), CASES[name](extent, "cpu")):
            assert got.shape == want.shape, (extent, got.shape, want.shape)
            close(got, want)


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_new_extent_builds_no_program(name, monkeypatch, capfd):
    # Rows of one, two and three lanes and of whole four-lane vectors: every vector width.
    for extent in (1, 2, 3, 4):
        CASES[name](extent, DEV)
    torch.nyx.synchronize()
    monkeypatch.setenv("MIRA_DEBUG_BUILD_LOG", "1")
    capfd.readouterr()
    for extent in (5, 6, 7, 8, 13, 257, 1021):
        CASES[name](extent, DEV)
    torch.nyx.synchronize()
    builds = [line for line in capfd.readouterr().err.splitlines() if "Build log of" in line]
    assert builds == []
