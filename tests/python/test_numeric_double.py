"""Numerics against CPU: float64 kept in double (folding, pooling, activation parameters),
max-pool indices of -inf and NaN windows, reduction shapes and types, and cumsum precision."""

import pytest
import torch
import torch.nn.functional as F

import lumo  # noqa: F401
from op_checks import DEV, TOL

# Tight enough that one float32 rounding anywhere (about 6e-8 relative) shows.
F64 = (1e-12, 1e-12)


def close(got, want, tol=None):
    """`got` (a device tensor) has want's dtype and shape and its values within `tol`."""
    assert got.device.type == DEV
    assert got.dtype == want.dtype and got.shape == want.shape
    rtol, atol = tol or (F64 if want.dtype == torch.float64 else TOL.get(want.dtype, (0, 0)))
    torch.testing.assert_close(got.cpu(), want, rtol=rtol, atol=atol, equal_nan=True)


def f64(*sizes, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return torch.randn(sizes, generator=gen, dtype=torch.float64)


def input_grad(fn, x):
    """The gradient of sum(fn(x) * w) with respect to x, for a fixed random w."""
    x = x.detach().clone().requires_grad_()
    y = fn(x)
    w = f64(*y.shape, seed=7).to(x.device)
    (y * w).sum().backward()
    return x.grad


# ---------------------------------------------------------------- float64 computed in double

WEIGHT = f64(2, 3, 3, 3, seed=1)

# Each row builds its result on a device from float64 inputs.
DOUBLE_CASES = {
    "fold_tiny_offset": lambda d: F.fold(torch.full((1, 1, 1), 1 + 1e-12, dtype=torch.float64,
                                                    device=d), (1, 1), 1),
    "fold_overlapping": lambda d: F.fold(f64(2, 2 * 9, 42).to(d), (6, 7), 3, padding=1, stride=1),
    "fold_dilated_strided": lambda d: F.fold(f64(1, 3 * 4, 9).to(d), (6, 6), 2, dilation=2,
                                             stride=2, padding=1),
    "unfold": lambda d: F.unfold(f64(2, 3, 6, 5).to(d), (2, 3), dilation=(2, 1), padding=1,
                                 stride=(1, 2)),
    "conv_transpose2d": lambda d: F.conv_transpose2d(f64(1, 2, 5, 4).to(d), WEIGHT.to(d),
                                                     stride=2, padding=1, output_padding=1),
    "nyx_conv_transpose2d": lambda d: (
        torch.ops.nyx.mira_conv_transpose2d(f64(1, 2, 5, 4).to(d), WEIGHT.to(d), None, [1, 1],
                                            [1, 1], [2, 2], [1, 1], 1)
        if d == DEV else
        F.conv_transpose2d(f64(1, 2, 5, 4), WEIGHT, stride=2, padding=1, output_padding=1)),
    "conv2d_input_grad": lambda d: input_grad(
        lambda x: F.conv2d(x, WEIGHT.transpose(0, 1).contiguous().to(d), stride=2, padding=1),
        f64(1, 2, 7, 6).to(d)),
    "adaptive_avg_pool2d": lambda d: F.adaptive_avg_pool2d(f64(1, 1, 7, 5).to(d), (3, 2)),
    "adaptive_avg_pool2d_grow": lambda d: F.adaptive_avg_pool2d(f64(2, 3, 5, 4).to(d), (7, 6)),
    "adaptive_avg_pool1d": lambda d: F.adaptive_avg_pool1d(f64(2, 3, 11).to(d), 4),
    "adaptive_avg_pool2d_grad": lambda d: input_grad(
        lambda x: F.adaptive_avg_pool2d(x, (3, 4)), f64(2, 2, 7, 9).to(d)),
    "max_pool2d_values": lambda d: F.max_pool2d(f64(1, 2, 7, 6).to(d), 3, 2, 1),
    "cumsum_rows": lambda d: f64(3, 1000).to(d).cumsum(1),
    "cumsum_columns": lambda d: f64(1000, 5).to(d).cumsum(0),
    "mean": lambda d: f64(5, 301).to(d).mean(1),
    "mean_of_float_as_double": lambda d: f64(4, 77).float().to(d).mean(1, dtype=torch.float64),
    "prod": lambda d: (1 + f64(4, 50) / 50).to(d).prod(1),
}


@pytest.mark.parametrize("case", list(DOUBLE_CASES), ids=str)
def test_float64_is_computed_in_double(case):
    build = DOUBLE_CASES[case]
    close(build(DEV), build("cpu"))


# ---------------------------------------------------------------- activation parameters

ACTIVATION_CASES = [  # id, function
    ("elu_1.7", lambda x: F.elu(x, 1.7)),
    ("elu_inplace_0.3", lambda x: F.elu(x.clone(), 0.3, inplace=True)),
    ("celu_1.3", lambda x: F.celu(x, 1.3)),
    ("selu", F.selu),
    ("hardtanh_-0.3_0.1", lambda x: F.hardtanh(x, -0.3, 0.1)),
    ("hardtanh_inplace", lambda x: F.hardtanh(x.clone(), -0.7, 0.35, inplace=True)),
    ("hardsigmoid", F.hardsigmoid),
]
ACTIVATION_INPUT = [-20.0, -1.0, -0.5, -0.31, -0.3, 0.05, 0.1, 0.4, 2.5]


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32, torch.float16], ids=str)
@pytest.mark.parametrize("fn", [c[1] for c in ACTIVATION_CASES],
                         ids=[c[0] for c in ACTIVATION_CASES])
def test_activation_parameters_reach_the_compute_type(fn, dtype):
    x = torch.tensor(ACTIVATION_INPUT, dtype=dtype)
    close(fn(x.to(DEV)), fn(x))


@pytest.mark.parametrize("dtype,error", [(torch.float64, None), (torch.float32, RuntimeError)],
                         ids=str)
def test_hardtanh_bounds_beyond_float(dtype, error):
    x = torch.tensor([-1.0, 2.0], dtype=dtype)
    if error is None:
        close(F.hardtanh(x.to(DEV), -1e40, 1e40), F.hardtanh(x, -1e40, 1e40))
        return
    with pytest.raises(error, match="overflow"):
        F.hardtanh(x, -1e40, 1e40)
    with pytest.raises(error, match="overflow"):
        F.hardtanh(x.to(DEV), -1e40, 1e40)


# ---------------------------------------------------------------- max-pool indices

INF = float("inf")
NAN = float("nan")


def row(*values):
    return torch.tensor(values).reshape(1, 1, 1, -1)


POOL_INDEX_CASES = {  # input, call
    # Windows of -inf starting in the padding with dilation 2: the index is the first tap inside.
    "max_pool2d_-inf_dilated": (torch.full((1, 1, 1, 5), -INF),
                                lambda x: F.max_pool2d(x, (1, 3), 1, (0, 1), (1, 2),
                                                       return_indices=True)),
    "max_pool2d_-inf_2d_dilated": (torch.full((1, 2, 5, 6), -INF),
                                   lambda x: F.max_pool2d(x, 3, 2, 1, 2, return_indices=True)),
    "max_pool1d_-inf_dilated": (torch.full((2, 7), -INF),
                                lambda x: F.max_pool1d(x, 3, 1, 1, 3, return_indices=True)),
    "max_pool1d_-inf_ceil": (torch.full((1, 2, 8), -INF),
                             lambda x: F.max_pool1d(x, 2, 3, 1, 2, ceil_mode=True,
                                                    return_indices=True)),
    "max_pool2d_nan_windows": (row(1.0, NAN, 2.0, NAN, 0.0, 3.0, -INF),
                               lambda x: F.max_pool2d(x, (1, 3), 1, (0, 1),
                                                      return_indices=True)),
    "max_pool2d_nan_dilated": (row(NAN, -INF, 5.0, NAN, -INF, 1.0),
                               lambda x: F.max_pool2d(x, (1, 3), 1, (0, 1), (1, 2),
                                                      return_indices=True)),
    "adaptive_max_pool2d_-inf_nan": (row(-INF, -INF, NAN, 1.0, NAN, -INF, -INF),
                                     lambda x: F.adaptive_max_pool2d(x, (1, 3),
                                                                     return_indices=True)),
}


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16], ids=str)
@pytest.mark.parametrize("case", list(POOL_INDEX_CASES), ids=str)
def test_max_pool_indices_of_special_windows(case, dtype):
    x, call = POOL_INDEX_CASES[case]
    x = x.to(dtype)
    got_values, got_indices = call(x.to(DEV))
    want_values, want_indices = call(x)
    close(got_values, want_values)
    assert torch.equal(got_indices.cpu(), want_indices)


# ---------------------------------------------------------------- reductions

def half(*values):
    return torch.tensor(values, dtype=torch.float16)


REDUCTION_CASES = {
    "argmax_keepdim": lambda x: x.argmax(keepdim=True),
    "argmin_keepdim": lambda x: x.argmin(keepdim=True),
    "argmax_no_keepdim": lambda x: x.argmax(),
    "argmax_dim_keepdim": lambda x: x.argmax(1, keepdim=True),
    "argmin_out_keepdim": lambda x: torch.argmin(
        x, keepdim=True, out=torch.empty(0, dtype=torch.long, device=x.device)),
    "argmax_scalar_keepdim": lambda x: x[0, 0].argmax(keepdim=True),
    # Half products round every step: an intermediate beyond the half range is inf.
    "prod_half_overflow": lambda x: half(300, 300, 1 / 300).to(x.device).prod(),
    "prod_half_dim": lambda x: half(300, 300, 1 / 300, 2, 0.5, 4).to(x.device).reshape(2, 3)
    .prod(1),
    "prod_half_underflow": lambda x: half(1e-4, 1e-4, 1e4).to(x.device).prod(),
    "prod_float_as_half": lambda x: torch.tensor([300.0, 300.0, 1 / 300]).to(x.device)
    .prod(dtype=torch.float16),
    # A half mean of another type is taken in float and rounded once.
    "mean_float_as_half": lambda x: torch.tensor([1.0001, -1.0]).to(x.device)
    .mean(dtype=torch.float16),
    "mean_double_as_half": lambda x: torch.tensor([1.0001, -1.0], dtype=torch.float64)
    .to(x.device).mean(dtype=torch.float16),
    "mean_half_large": lambda x: half(60000, 60000, -60000).to(x.device).mean(),
    "mean_float_as_half_dim": lambda x: (x * 1000 + 0.3).mean(1, dtype=torch.float16),
    # sum with a dtype converts the input first.
    "sum_float_as_half": lambda x: torch.tensor([1.0001, -1.0]).to(x.device)
    .sum(dtype=torch.float16),
    "sum_half": lambda x: half(60000, 60000, -60000).to(x.device).sum(),
    "sum_double_as_float": lambda x: torch.tensor([1 + 1e-12, -1.0], dtype=torch.float64)
    .to(x.device).sum(dtype=torch.float32),
}


@pytest.mark.parametrize("case", list(REDUCTION_CASES), ids=str)
def test_reduction_shapes_and_types(case):
    x = torch.randn(3, 4, generator=torch.Generator().manual_seed(3))
    fn = REDUCTION_CASES[case]
    got, want = fn(x.to(DEV)), fn(x)
    if want.dtype == torch.int64:
        assert got.shape == want.shape
        assert torch.equal(got.cpu(), want)
    else:
        close(got, want)


# ---------------------------------------------------------------- cumsum precision

@pytest.mark.parametrize("shape,dim", [((1 << 24,), 0), ((3, 1 << 20), 1), ((1 << 20, 3), 0)],
                         ids=str)
def test_long_float_cumsum_stays_within_a_unit_of_the_exact_sum(shape, dim):
    x = torch.randn(shape, generator=torch.Generator().manual_seed(5)) + 1
    exact = x.double().cumsum(dim)
    got = x.to(DEV).cumsum(dim).cpu()
    assert got.dtype == torch.float32
    # The CPU rounds each exact prefix once (half a unit); a float carry drifts by hundreds.
    unit = exact.abs().clamp_min(1) * 2.0 ** -23
    assert ((got.double() - exact).abs() <= unit).all()


F64MAX = torch.finfo(torch.float64).max


@pytest.mark.parametrize("row", [
    [5.1, -F64MAX, -11.6, 3.5, F64MAX, 8.07, F64MAX, -2.2e-308],  # cancels, then reaches the edge
    [F64MAX, F64MAX, -F64MAX, 1.0],  # overflows in order and stays infinite
    [1.0, 1e16, -1e16, 1.0, 3.0, -1e16, 1e16, 0.5] * 40,  # long row: rounding in order
], ids=["edge", "overflow", "long"])
def test_float64_cumsum_rows_sum_in_order(row):
    """A double row has no wider accumulator: its prefix sums are the host's, in order."""
    x = torch.tensor([row, row[::-1]], dtype=torch.float64)
    for t in (x, x.t().contiguous().t()):
        torch.testing.assert_close(t.to(DEV).cumsum(1).cpu(), t.cumsum(1), rtol=0, atol=0,
                                   equal_nan=True)
