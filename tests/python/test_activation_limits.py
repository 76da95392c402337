"""Activations and their gradients against CPU where they went wrong: gradients far from 0, at the
largest values a dtype holds, at the infinities and at NaN (the tanh form of GELU cancelled), and
NaN through every activation and clamp, in their functional, in-place and out forms. Each row
runs on CPU and on the device over the same inputs, in float32, float64 and half."""

import math

import numpy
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


def edges_but_nan(dtype):
    """CPU's elu gradient of NaN depends on the element's place (NaN in its vector loop, g in its
    scalar one): test_elu_gradient_of_nan_is_nan checks NaN."""
    return edges(dtype)[1:-1]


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
          ("elu_autograd", autograd_of(lambda x: F.elu(x, alpha=1.5)), edges_but_nan),
          ("selu_autograd", autograd_of(F.selu), edges_but_nan),
          ("celu_autograd", autograd_of(lambda x: F.celu(x, alpha=0.5)),
           edges_but_nan),
          ("elu_backward", lambda g, x: aten.elu_backward(g, 1.5, 1.0, 1.0, False, x),
           edges_but_nan),
          ("elu_backward_of_result",
           lambda g, x: aten.elu_backward(g, 1.5, 1.0, 1.0, True, F.elu(x, alpha=1.5)),
           edges_but_nan),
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


def assert_same(got, want, rtol, atol=0.0):
    """Values within rtol (NaN and infinities in place) and zeros of the same sign."""
    got = got.cpu()
    assert (got.dtype, got.shape) == (want.dtype, want.shape)
    torch.testing.assert_close(got, want, rtol=rtol, atol=atol, equal_nan=True)
    zero = (want == 0) & (got == 0)
    assert torch.equal(torch.signbit(got)[zero], torch.signbit(want)[zero]), (got, want)


RTOL = {torch.float32: 1e-6, torch.float64: 1e-14, torch.float16: 1e-3}


def elu_inputs(dtype):
    """Both zeros, negatives from tiny (where exp(x) - 1 cancels) to -inf, NaN, positives; 70
    elements, so that CPU's vector loop and its scalar tail both see them."""
    row = [-0.0, 0.0, -1e-30, -1e-8, -1e-4, -0.01, -1.0, -20.0, -1e4, -INF, INF, NAN, 1e-30, 0.5,
           3.0, 1e30]
    return torch.tensor((row * 5)[:70], dtype=torch.float64).to(dtype)


# elu's (alpha, scale, input_scale): scale times x for x >= 0 (both zeros: their sign follows
# scale's), expm1(input_scale x) (alpha scale) below, alpha scale rounded in the compute type.
ELU_PARAMETERS = [
    ("plain", (1.0, 1.0, 1.0)),
    ("input_scale_zero", (1.0, 1.0, 0.0)),
    ("negative_scale_large_input_scale", (-1.0, -1.5, 2.0**40)),
    ("negative_alpha", (-1.0, 1.0, 1.0)),
    ("negative_input_scale", (2.0, -1.0, -1.0)),
    ("coefficient_product_overflows_float", (1e30, 1e30, 1.0)),
    ("small_scale", (0.3, 1e-3, 1e4)),
    ("selu_constants", (1.6732632423543772848170429916717, 1.0507009873554804934193349852946, 1.0)),
    ("celu_negative_alpha", (-2.0, 1.0, -0.5)),
]
ELU_FORMS = [
    ("functional", lambda x, p: aten.elu(x, *p)),
    ("inplace", lambda x, p: aten.elu_(x.clone(), *p)),
    ("out", lambda x, p: aten.elu.out(x, *p, out=torch.empty(0, dtype=x.dtype, device=x.device))),
    ("inplace_strided", lambda x, p: aten.elu_(x.clone().reshape(10, 7).t(), *p)),
]


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("form", [pytest.param(f, id=n) for n, f in ELU_FORMS])
@pytest.mark.parametrize("params", [pytest.param(p, id=n) for n, p in ELU_PARAMETERS])
def test_elu_parameters_as_cpu(params, form, dtype):
    x = elu_inputs(dtype)
    assert_same(form(x.to(DEV), params), form(x, params), RTOL[dtype])


# Coefficients beyond float's range: refused for float and half (the CPU converts them to float),
# taken by double.
ELU_BEYOND_FLOAT = [(1e39, 1.0, 1.0), (1.0, 1e39, 1.0), (1.0, 1.0, 1e39), (1e200, 1e200, 1.0)]


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("params", ELU_BEYOND_FLOAT, ids=str)
def test_elu_coefficients_beyond_float(params, dtype):
    x = elu_inputs(dtype)
    g = torch.linspace(-2, 3, x.numel(), dtype=dtype)
    calls = [lambda x, g: aten.elu(x, *params),
             lambda x, g: aten.elu.out(x, *params, out=torch.empty_like(x)),
             lambda x, g: aten.elu_backward(g, *params, False, x),
             lambda x, g: aten.elu_backward(g, *params, True, x)]
    for call in calls:
        if dtype != torch.float64:
            with pytest.raises(RuntimeError, match="cannot be converted to type float"):
                call(x, g)
            with pytest.raises(RuntimeError, match="cannot be converted to type float"):
                call(x.to(DEV), g.to(DEV))
        else:
            assert_same(call(x.to(DEV), g.to(DEV)), call(x, g), RTOL[dtype], atol=1e-300)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("is_result", [False, True])
def test_elu_gradient_of_nan_is_nan(is_result, dtype):
    """A NaN input gives a NaN gradient, as CPU's vector loop gives wherever it covers it (its
    scalar tail gives g there); elsewhere the CPU's values."""
    x = elu_inputs(dtype)[:-1].clone()  # 69: a tail for every vector width
    x[[0, 1, 40, 68]] = NAN
    g = torch.linspace(-2, 3, x.numel(), dtype=dtype)
    want = aten.elu_backward(g, 1.5, 2.0, 0.5, is_result, x)
    got = aten.elu_backward(g.to(DEV), 1.5, 2.0, 0.5, is_result, x.to(DEV)).cpu()
    assert torch.isnan(want[0]) and torch.isnan(want[40])  # inside CPU's vector loop
    assert torch.isnan(got[torch.isnan(x)]).all()
    keep = ~torch.isnan(x)
    assert_same(got[keep], want[keep], RTOL[dtype], atol=1e-6 if dtype == torch.float16 else 0)


def gelu_tanh_inputs(dtype):
    """From where tanh(u) rounds to -1 in float (about x < -5.5) and in double (about x < -7.7),
    through the cancellation of 1 + tanh(u), to +inf."""
    return torch.cat([torch.linspace(-40, -2, 191, dtype=torch.float64),
                      torch.tensor([-1e13, -INF, INF, 1e13, -0.0, 0.0, 1.0])]).to(dtype)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_gelu_tanh_where_tanh_saturates(dtype):
    """Where tanh(u) rounds to -1 in the compute type, the CPU's result (a zero of x's sign, NaN
    at -inf), whatever the gradient's magnitude; elsewhere the exact value (a float64 reference,
    long double for double's GELU, where the CPU's 1 + tanh(u) cancels into its tanh's rounding:
    -0 for -3.0e-16 at x = -7.17 by one of its bodies, -4.0e-16 by the other); double's
    gradient follows the CPU's own rounding."""
    x = gelu_tanh_inputs(dtype)
    compute = torch.float64 if dtype == torch.float64 else torch.float32
    u = math.sqrt(2 / math.pi) * (x.to(compute) + 0.044715 * x.to(compute) ** 3)
    saturated = torch.tanh(u).abs() == 1
    g = torch.where(torch.arange(x.numel()) % 2 == 0, torch.tensor(torch.finfo(dtype).max / 2),
                    torch.tensor(-1.0)).to(dtype)
    for fn in (lambda x: F.gelu(x, approximate="tanh"),
               lambda g, x: aten.gelu_backward(g, x, approximate="tanh")):
        args = (x,) if fn.__code__.co_argcount == 1 else (g, x)
        want = fn(*args)
        got = fn(*[a.to(DEV) for a in args]).cpu()
        assert_same(got[saturated], want[saturated], 0)
        if dtype == torch.float64 and len(args) == 1:
            v = x.numpy().astype(numpy.longdouble)
            with numpy.errstate(all="ignore"):
                w = numpy.sqrt(numpy.longdouble(2) / numpy.longdouble(math.pi)) * (
                    v + numpy.longdouble(0.044715) * v ** 3)
                exact = torch.from_numpy((v / (1 + numpy.exp(-2 * w))).astype(numpy.float64))
            keep = ~saturated & ~torch.isnan(exact)
            assert_same(got[keep], exact[keep], 1e-13, atol=1e-300)
        elif dtype == torch.float64:
            assert_same(got, want, 1e-12, atol=1e-300)
        else:
            exact = fn(*[a.double() for a in args]).to(dtype).double()
            torch.testing.assert_close(got[~saturated].double(), exact[~saturated],
                                       rtol=2e-3 if dtype == torch.float16 else 1e-5, atol=1e-30,
                                       equal_nan=True)


def gelu_tail(dtype):
    """Below -2, where 1 + erf(x / sqrt 2) cancels, to past where the value underflows; then the
    dtype's lowest value, -inf, subnormals, both zeros, NaN and a few values above -2."""
    fi = torch.finfo(dtype)
    edge = [-INF, -fi.max, -fi.tiny, -fi.tiny / 4, fi.tiny / 4, -0.0, 0.0, NAN, -1.5, -0.5, 2.0]
    return torch.cat([torch.linspace(-40, -2, 153, dtype=torch.float64),
                      torch.tensor(edge, dtype=torch.float64)]).to(dtype)


def cpu_gelu(t, got):
    """The CPU's GELU of t; where it cancels to a zero whose sign differs from the device's zero
    in got, its one-element form's zero where that has got's sign (the sign of the CPU's zero is
    that of its vector body on some processors, the exact sign in its one-element form)."""
    want, one = F.gelu(t), torch.cat([F.gelu(v.view(1)) for v in t])
    zero = (want == 0) & (got == 0) & (torch.signbit(got) != torch.signbit(want))
    return torch.where(zero & (torch.signbit(got) == torch.signbit(one)), one, want)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_gelu_far_negative_tail(dtype):
    """float64 GELU below 0 is the exact one: x erfc(-x / sqrt 2) / 2, where the CPU's double
    cancels to 0 (from x = -8, where the value is still 1e-15); float and half give the CPU's
    cancelling form (within x times an ulp of 1 of it); at the zeros, NaN and the infinities the
    CPU's answer. The reversed order puts vectors of lanes all above -2 beside vectors with lanes
    below."""
    x = gelu_tail(dtype)
    # each lane its own value whatever its neighbours: values above -2 in vectors of their own,
    # and beside one far below
    v = torch.linspace(-2, 2, 401, dtype=torch.float64).to(dtype).repeat_interleave(4)
    beside = v.clone()
    beside[3::4] = -30
    torch.testing.assert_close(F.gelu(beside.to(DEV)).cpu()[::4], F.gelu(v.to(DEV)).cpu()[::4],
                               rtol=0, atol=0)
    for t in (x, x.flip(0)):
        t64 = t.double()
        exact = (0.5 * t64 * torch.erfc(-t64 / math.sqrt(2))).to(dtype)
        got = F.gelu(t.to(DEV)).cpu()
        value = torch.isfinite(exact) & (exact != 0)
        if dtype != torch.float64:
            exact = cpu_gelu(t, got)  # 1 + erf(x / sqrt 2) cancels: a rounding of 1 each
            atol = 40 * torch.finfo(dtype).eps
        else:
            atol = 1e-6 * torch.finfo(dtype).smallest_normal
        # The rounding of x / sqrt 2 (half an ulp) moves erfc there by up to y^2 ulp, and
        # subnormal results keep fewer bits.
        assert_same(got[value], exact[value], 2e-13 if dtype == torch.float64 else 1e-3,
                    atol=atol)
        assert_same(got[~value], cpu_gelu(t, got)[~value], 0)


def test_gelu_tanh_gradient_near_its_zero():
    # The derivative crosses 0 at x = -0.75, where its two terms cancel to a few digits: the
    # framework's own form keeps them (1 + tanh(u) is exact there), a rewritten one did not.
    x = torch.tensor([-0.7593207955360413, -0.7, -0.72, -0.8, -0.85, -0.6, 0.9, -1.1] * 5)
    for g in (x, torch.linspace(-2, 2, x.numel())):
        want = aten.gelu_backward(g, x, approximate="tanh")
        got = aten.gelu_backward(g.to(DEV), x.to(DEV), approximate="tanh").cpu()
        torch.testing.assert_close(got, want, rtol=64 * torch.finfo(torch.float32).eps, atol=0)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16], ids=str)
def test_hardsigmoid_near_its_corners(dtype):
    # (x + 3) / 6 as the framework computes it: near x = -3 the sum cancels exactly, where
    # x / 6 + 0.5 kept the rounding of x / 6 (a relative error of 1e-14 in double at 0.001).
    three = torch.tensor(3.0, dtype=dtype)
    steps = torch.arange(-40, 41, dtype=dtype) * torch.finfo(dtype).eps * 64
    x = torch.cat([-three + steps, three + steps, -three * (1 + steps), torch.tensor(
        [-2.9937024684754705, -2.999, 0.0, -0.0, 1e-30, -1e30], dtype=dtype)])
    for fn in (F.hardsigmoid, lambda t: aten.hardsigmoid_(t.clone())):
        assert torch.equal(fn(x.to(DEV)).cpu(), fn(x))
