"""Activations and their gradients against CPU where they went wrong: gradients far from 0, at the
largest values a dtype holds, at the infinities and at NaN (the tanh form of GELU cancelled), and
NaN through every activation and clamp, in their functional, in-place and out forms. Each row
runs on CPU and on the device over the same inputs, in float32, float64 and half."""

import pytest
import torch
import torch.nn.functional as F

import lumo  # noqa: F401
from op_checks import DEV
from test_cpu_parity import check

aten = torch.ops.aten
NYX = torch.ops.nyx
NAN = float("nan")
INF = float("inf")
DTYPES = [torch.float32, torch.float64, torch.float16]


def edges(dtype):
    """NaN first and last, the infinities, the largest finite values, values far from 0 and a few
    near it: 17 elements, so that the vector kernels also meet a leftover."""
    big = torch.finfo(dtype).max
    return torch.tensor([NAN, -INF, -big, -1e4, -100, -30, -5, -0.5, 0, 0.5, 5, 30, 100, 1e4, big,
                         INF, NAN], dtype=dtype)


def edges_but_nan_in_double(dtype):
    """CPU's float64 elu gradient of NaN depends on the tensor's length (NaN in its vector loop, g
    in its scalar one, which is also its float32 answer): no NaN in float64."""
    x = edges(dtype)
    return x[1:-1] if dtype == torch.float64 else x


def edges_but_top_in_float(dtype):
    """CPU's exact GELU gives inf at the largest float32 and NaN at +inf in float32 and half, from
    the order of its own arithmetic; the device gives the value and inf, as CPU float64 does."""
    x = edges(dtype)
    return x if dtype == torch.float64 else torch.cat([x[:-3], x[-1:]])


def edges_but_largest(dtype):
    """CPU's hardswish gives inf at the largest finite values (x * 6 overflows before / 6); the
    device gives x, the exact value: test_hardswish_stays_finite checks them."""
    x = edges(dtype)
    return torch.cat([x[:2], x[3:-3], x[-2:]])


def grads_for(x):
    return torch.linspace(-2, 3, x.numel(), dtype=x.dtype)


def autograd_of(fn):
    """The input gradient of fn at x for the incoming gradient g, on x's device."""
    def run(g, x):
        x = x.clone().requires_grad_()
        return torch.autograd.grad(fn(x), x, g)[0]
    return run


def fast_gelu_backward(g, x):
    """The custom library's gradient of the tanh form; CPU's own is gelu_backward's."""
    if x.device.type == DEV:
        return NYX.fast_gelu_backward(g, x)
    return aten.gelu_backward(g, x, approximate="tanh")


def fast_gelu_autograd(g, x):
    x = x.clone().requires_grad_()
    y = NYX.fast_gelu(x) if x.device.type == DEV else F.gelu(x, approximate="tanh")
    return torch.autograd.grad(y, x, g)[0]


def gelu_backward(approximate):
    return lambda g, x: aten.gelu_backward(g, x, approximate=approximate)


# Gradients: (name, function of (g, x), inputs for a dtype).
GRADIENTS = [
    # The example: 1 - tanh(u)^2 with tanh rounded below 1, times a term of order x^3.
    ("gelu_tanh_issue", gelu_backward("tanh"),
     lambda d: [torch.ones(3, dtype=d), torch.tensor([-100.0, 30.0, 1000.0], dtype=d)]),
    ("fast_gelu_issue", fast_gelu_backward,
     lambda d: [torch.ones(3, dtype=d), torch.tensor([-100.0, 30.0, 1000.0], dtype=d)]),
    *[(f"{name}_edges", fn, lambda d, inputs=inputs: [grads_for(inputs(d)), inputs(d)])
      for name, fn, inputs in [
          ("gelu_backward_tanh", gelu_backward("tanh"), edges),
          ("gelu_backward_none", gelu_backward("none"), edges),
          ("fast_gelu_backward", fast_gelu_backward, edges),
          ("gelu_tanh_autograd", autograd_of(lambda x: F.gelu(x, approximate="tanh")), edges),
          ("gelu_autograd", autograd_of(F.gelu), edges),
          ("fast_gelu_autograd", fast_gelu_autograd, edges),
          ("silu_autograd", autograd_of(F.silu), edges),
          ("elu_autograd", autograd_of(lambda x: F.elu(x, alpha=1.5)), edges_but_nan_in_double),
          ("selu_autograd", autograd_of(F.selu), edges_but_nan_in_double),
          ("celu_autograd", autograd_of(lambda x: F.celu(x, alpha=0.5)),
           edges_but_nan_in_double),
          ("elu_backward", lambda g, x: aten.elu_backward(g, 1.5, 1.0, 1.0, False, x),
           edges_but_nan_in_double),
          ("elu_backward_of_result",
           lambda g, x: aten.elu_backward(g, 1.5, 1.0, 1.0, True, F.elu(x, alpha=1.5)),
           edges_but_nan_in_double),
      ]],
    # The moderate range where the cancellation first shows, on a strided gradient.
    ("gelu_tanh_moderate", gelu_backward("tanh"),
     lambda d: [torch.linspace(-1, 1, 120, dtype=d).reshape(12, 10).t(),
                torch.linspace(-12, 12, 120, dtype=d).reshape(12, 10).t()]),
    # Operands of two dtypes compute in the type they promote to.
    ("gelu_tanh_mixed_dtypes", gelu_backward("tanh"),
     lambda d: [torch.ones(4), torch.tensor([-50.0, 0.5, 7.0, 60.0], dtype=d)]),
    ("gelu_tanh_empty", gelu_backward("tanh"),
     lambda d: [torch.ones(0, 3, dtype=d), torch.ones(0, 3, dtype=d)]),
]


def out_of(fn):
    """fn's out= form into a new empty tensor on x's device."""
    return lambda x: fn(x, out=torch.empty(0, dtype=x.dtype, device=x.device))


def in_place(fn):
    return lambda x: fn(x.clone())


def bounds_with_nan(x):
    """Tensor bounds of x's shape, -1 and 1 with NaN at a few places, on x's device."""
    lo = torch.full(x.shape, -1.0, dtype=x.dtype)
    hi = torch.full(x.shape, 1.0, dtype=x.dtype)
    if x.numel() > 12:
        lo[2], hi[5], lo[9], hi[12] = NAN, NAN, NAN, NAN
    return lo.to(x.device), hi.to(x.device)


# NaN through the activations and clamps: (name, function of x[, inputs for a dtype]).
NAN_ROWS = [
    ("hardsigmoid", F.hardsigmoid),
    ("hardsigmoid_", in_place(aten.hardsigmoid_)),
    ("hardsigmoid_out", out_of(aten.hardsigmoid.out)),
    ("sigmoid", torch.sigmoid),
    ("sigmoid_", in_place(aten.sigmoid_)),
    ("sigmoid_out", out_of(aten.sigmoid.out)),
    ("silu", F.silu),
    ("silu_", in_place(aten.silu_)),
    ("silu_out", out_of(aten.silu.out)),
    ("hardswish", F.hardswish, edges_but_largest),
    ("hardswish_", in_place(aten.hardswish_), edges_but_largest),
    ("hardswish_out", out_of(aten.hardswish.out), edges_but_largest),
    ("relu", F.relu),
    ("relu_", in_place(aten.relu_)),
    ("relu6", F.relu6),
    ("selu", F.selu),
    ("selu_", in_place(aten.selu_)),
    ("elu", lambda x: F.elu(x, alpha=1.5)),
    ("elu_", in_place(lambda x: aten.elu_(x, 1.5))),
    ("elu_out", out_of(lambda x, out: aten.elu.out(x, 1.5, out=out))),
    ("celu", lambda x: F.celu(x, alpha=0.5)),
    ("gelu", F.gelu, edges_but_top_in_float),
    ("gelu_tanh", lambda x: F.gelu(x, approximate="tanh")),
    ("gelu_out", out_of(lambda x, out: aten.gelu.out(x, approximate="tanh", out=out))),
    ("hardtanh", lambda x: F.hardtanh(x, -2.0, 3.0)),
    ("hardtanh_", in_place(lambda x: aten.hardtanh_(x, -2.0, 3.0))),
    ("hardtanh_out", out_of(lambda x, out: aten.hardtanh.out(x, -2.0, 3.0, out=out))),
    ("clamp", lambda x: x.clamp(-1, 1)),
    ("clamp_min", lambda x: x.clamp_min(-1)),
    ("clamp_max", lambda x: x.clamp_max(1)),
    ("clamp_", in_place(lambda x: x.clamp_(-1, 1))),
    ("clamp_out", out_of(lambda x, out: torch.clamp(x, -1, 1, out=out))),
    ("clamp_min_out", out_of(lambda x, out: aten.clamp_min.out(x, -1, out=out))),
    ("clamp_max_", in_place(lambda x: x.clamp_max_(1))),
    # A NaN bound gives NaN everywhere, as the framework gives.
    ("clamp_nan_min", lambda x: x.clamp(min=NAN)),
    ("clamp_nan_max", lambda x: x.clamp(max=NAN)),
    ("clamp_nan_both", lambda x: x.clamp(NAN, 1)),
    ("clamp_min_nan", lambda x: x.clamp_min(NAN)),
    ("clamp_max_nan_", in_place(lambda x: x.clamp_max_(NAN))),
    # Tensor bounds with NaN in some places.
    ("clamp_tensor_bounds", lambda x: x.clamp(*bounds_with_nan(x))),
    ("clamp_tensor_min", lambda x: x.clamp(min=bounds_with_nan(x)[0])),
    ("clamp_tensor_max_", in_place(lambda x: x.clamp_(max=bounds_with_nan(x)[1]))),
    ("clamp_min_tensor_out",
     out_of(lambda x, out: aten.clamp_min.Tensor_out(x, bounds_with_nan(x)[0], out=out))),
]


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("fn,make", [pytest.param(f, m, id=name) for name, f, m in GRADIENTS])
def test_gradients_match_cpu(fn, make, dtype):
    check(fn, *make(dtype))


def fast_gelu(x):
    """The custom library's tanh form; CPU's own is gelu's."""
    return NYX.fast_gelu(x) if x.device.type == DEV else F.gelu(x, approximate="tanh")


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("fn,make", [pytest.param(row[1], row[2] if len(row) > 2 else edges,
                                                  id=row[0]) for row in NAN_ROWS])
def test_nan_and_infinities_match_cpu(fn, make, dtype):
    check(fn, make(dtype))
    check(fn, torch.empty(0, dtype=dtype))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16], ids=str)
def test_hardswish_stays_finite(dtype):
    big = torch.finfo(dtype).max
    x = torch.tensor([-big, -big / 3, big / 7, big / 2, big], dtype=dtype)
    want = torch.where(x >= 3, x, x * 0)  # exact out here, where x * 6 would overflow
    torch.testing.assert_close(F.hardswish(x.to(DEV)).cpu(), want, rtol=0, atol=0)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16], ids=str)
def test_fast_gelu_edges_match_cpu(dtype):
    check(fast_gelu, edges(dtype))


INTEGER_ROWS = [
    ("silu", F.silu), ("silu_", lambda x: F.silu(x, inplace=True)),
    ("silu_out_long", lambda x: aten.silu.out(x, out=torch.empty(0, dtype=x.dtype, device=x.device))),
    ("silu_out_float", lambda x: aten.silu.out(x, out=torch.empty(0, device=x.device))),
    ("hardsigmoid", F.hardsigmoid), ("hardsigmoid_", lambda x: F.hardsigmoid(x, inplace=True)),
    ("hardswish", F.hardswish), ("hardswish_", lambda x: F.hardswish(x, inplace=True)),
    ("gelu", F.gelu), ("gelu_tanh", lambda x: F.gelu(x, approximate="tanh")),
    ("gelu_out", lambda x: aten.gelu.out(x, out=torch.empty(0, dtype=x.dtype, device=x.device))),
    # the ones the host computes for integers too
    ("relu", F.relu), ("relu6", F.relu6), ("hardtanh", F.hardtanh), ("sigmoid", torch.sigmoid),
]


@pytest.mark.parametrize("dtype", [torch.int64, torch.int32, torch.bool], ids=str)
@pytest.mark.parametrize("fn", [pytest.param(f, id=name) for name, f in INTEGER_ROWS])
def test_integer_inputs_as_on_cpu(fn, dtype):
    """The floating-only activations refuse integral and bool inputs as the host does, instead of
    computing in float and rounding back."""
    check(fn, torch.tensor([-3, 0, 1, 4]).to(dtype))
