"""Numerics the CPU defines beyond the result dtype: Python scalars with half tensors, outputs of
another dtype than the operands', and signed zeros through clamping activations and extrema."""

import pytest
import torch
import torch.nn.functional as F

from op_checks import DEV

# Floating results of one rounding may differ by an ulp; integers, booleans and the sign of zero
# are compared exactly.
TOL = {torch.float16: (2e-3, 1.2e-7), torch.float32: (1e-5, 1e-30), torch.float64: (1e-12, 1e-300)}


class Host:
    """An operand that stays on the host (a CPU zero-dimensional tensor) in the device call."""

    def __init__(self, tensor):
        self.tensor = tensor


def to_dev(arg):
    if isinstance(arg, Host):
        return arg.tensor
    if isinstance(arg, torch.Tensor):
        return arg.clone().to(DEV)
    return arg


def to_cpu(arg):
    if isinstance(arg, Host):
        return arg.tensor
    if isinstance(arg, torch.Tensor):
        return arg.clone()
    return arg


def flat(result):
    return list(result) if isinstance(result, (tuple, list)) else [result]


def assert_matches(got, want):
    """Device result `got` has want's dtype, shape, values (exact where exact) and zero signs."""
    assert got.device.type == DEV
    assert got.dtype == want.dtype and got.shape == want.shape
    got = got.cpu()
    if not want.dtype.is_floating_point:
        assert torch.equal(got, want), (got, want)
        return
    rtol, atol = TOL[want.dtype]
    torch.testing.assert_close(got, want, rtol=rtol, atol=atol, equal_nan=True)
    assert torch.equal(torch.signbit(got), torch.signbit(want)), (got, want)


def check_against_cpu(fn, args):
    want = flat(fn(*[to_cpu(a) for a in args]))
    got = flat(fn(*[to_dev(a) for a in args]))
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert_matches(g, w)


def row(name, fn, *args):
    return pytest.param(fn, args, id=name)


# ---- half tensors with Python scalars and zero-dimensional operands --------------------------------

H = torch.tensor([0.5, 3.0, 60000.0, -0.0, 2048.0, 0.4998], dtype=torch.float16)
H2 = torch.tensor([[0.5, 3.0], [60000.0, 0.4998]], dtype=torch.float16)
U8 = torch.tensor([200, 3, 255], dtype=torch.uint8)

HALF_SCALAR_ROWS = [
    # A multiplier or divisor stays float; only the result is rounded to half.
    row("div", lambda t: t / 1e5, H),
    row("div_", lambda t: t.div_(1e5), H),
    row("mul", lambda t: t * 70000.0, H),
    row("mul_tiny", lambda t: t * 3e-8, H),
    row("mul_int", lambda t: t * 70001, H),
    row("rmul", lambda t: 3e-8 * t, H),
    row("mul_", lambda t: t.mul_(3e-8), H),
    row("mul_noncontiguous_", lambda t: t.t().mul_(3e-8), H2),
    row("rdiv", lambda t: 1e5 / t, H),
    row("floor_divide", lambda t: t // 0.1, H),
    row("floor_divide_", lambda t: t.floor_divide_(0.1), H),
    row("div_floor", lambda t: torch.div(t, 0.1, rounding_mode="floor"), H),
    row("div_floor_", lambda t: t.div_(0.1, rounding_mode="floor"), H),
    # Truncation, comparisons, powers, bounds and sums round the scalar to half first.
    row("div_trunc", lambda t: torch.div(t, 0.1, rounding_mode="trunc"), H),
    row("div_trunc_", lambda t: t.div_(0.3, rounding_mode="trunc"), H),
    row("div_trunc_noncontiguous_", lambda t: t.t().div_(0.1, rounding_mode="trunc"), H2),
    row("eq", lambda t: t == 60015.0, H),
    row("le", lambda t: t <= 59990.0, H),
    row("gt", lambda t: t > 60000.5, H),
    row("lt", lambda t: t < 60015.0, H),
    row("pow", lambda t: t ** 1.0001, H),
    row("clamp", lambda t: torch.clamp(t, 0.50001, 2048.9), H),
    row("add", lambda t: t + 1.0001, H),
    row("sub_alpha", lambda t: torch.sub(t, 1.0001, alpha=2), H),
    # A float32 zero-dimensional tensor with a half one: the wrapped-number rules give half, and
    # the second operand of a product or division is read in float as a scalar is.
    row("mul_host_0dim", lambda t, s: t * s, H, Host(torch.tensor(3e-8))),
    row("div_host_0dim", lambda t, s: t / s, H, Host(torch.tensor(1e5))),
    row("floor_divide_host_0dim", lambda t, s: t // s, H, Host(torch.tensor(0.1))),
    row("mul_host_0dim_first", lambda t, s: s * t, H, Host(torch.tensor(3e-8))),
    row("mul_device_0dim", lambda t, s: t * s, H, torch.tensor(3e-8)),
    row("mul_device_0dim_first", lambda t, s: s * t, H, torch.tensor(3e-8)),
    row("div_device_0dim", lambda t, s: t / s, H, torch.tensor(1e5)),
    row("div_trunc_device_0dim", lambda t, s: torch.div(t, s, rounding_mode="trunc"), H,
        torch.tensor(0.1)),
    row("add_device_0dim", lambda t, s: t + s, H, torch.tensor(1.0001)),
    # A long zero-dimensional tensor with a uint8 one is cast to uint8 (-1 is 255).
    row("uint8_gt_long_0dim", lambda t, s: t > s, U8, torch.tensor(-1)),
    row("uint8_eq_long_0dim", lambda t, s: t == s, U8, torch.tensor(-1)),
    row("uint8_floor_divide_long_0dim", lambda t, s: t // s, U8, torch.tensor(-1)),
    row("uint8_mul_long_0dim", lambda t, s: t * s, U8, torch.tensor(-1)),
]


@pytest.mark.parametrize("fn,args", HALF_SCALAR_ROWS)
def test_scalar_operands_compute_as_the_cpu(fn, args):
    check_against_cpu(fn, args)


# ---- outputs of another dtype --------------------------------------------------------------------


def into(dtype, call, shape=None):
    """`call(*args, out=...)` with a fresh out of `dtype` on the operands' device, returning out;
    `shape` makes it a transposed (non-contiguous) out of that shape."""

    def fn(*args):
        device = next(a.device for a in args if isinstance(a, torch.Tensor))
        out = torch.empty(0, dtype=dtype, device=device)
        if shape is not None:
            out = torch.empty(shape[::-1], dtype=dtype, device=device).t()
        call(*args, out=out)
        return out

    return fn


B = torch.tensor([True, False, True])
I8 = torch.tensor([127, -128, 5], dtype=torch.int8)
I8_OTHER = torch.tensor([100, -1, -7], dtype=torch.int8)
HB = torch.tensor([60000.0, 1.5, 0.4998], dtype=torch.float16)
HB_OTHER = torch.tensor([60000.0, 1e-3, 0.1], dtype=torch.float16)
F32 = torch.tensor([1.5, -2.7, 1.0])
F32_OTHER = torch.tensor([0.1, 0.3, 3.0])
I8_2D = torch.tensor([[127, 1], [100, -128]], dtype=torch.int8)
f32, f64, i32, i64 = torch.float32, torch.float64, torch.int32, torch.int64

OUT_ROWS = [
    # The result is computed in the operands' dtype, then cast into out.
    row("add_bool_float", into(f32, torch.add), B, B),
    row("add_half_float", into(f32, torch.add), HB, HB_OTHER),
    row("add_alpha_half_float", into(f32, lambda a, b, out: torch.add(a, b, alpha=2, out=out)),
        HB, HB),
    row("add_int8_int32", into(i32, torch.add), I8, I8_OTHER),
    row("add_scalar_int8_int32", into(i32, lambda a, out: torch.add(a, 100, out=out)), I8),
    row("add_scalar_half_float", into(f32, lambda a, out: torch.add(a, 60000.0, out=out)), HB),
    row("add_int8_noncontiguous_int32", into(i32, torch.add, shape=(2, 2)), I8_2D, I8_2D),
    row("sub_int8_int32", into(i32, torch.sub), I8, -I8_OTHER),
    row("mul_half_float", into(f32, torch.mul), HB, HB),
    row("mul_scalar_int8_int32", into(i32, lambda a, out: torch.mul(a, 2, out=out)), I8),
    row("mul_scalar_half_float", into(f32, lambda a, out: torch.mul(a, 3e-8, out=out)), HB),
    row("div_half_float", into(f32, torch.div), HB, HB_OTHER),
    row("div_float_double", into(f64, torch.div), F32, F32_OTHER),
    row("div_scalar_half_float", into(f32, lambda a, out: torch.div(a, 1e5, out=out)), HB),
    row("div_int_double", into(f64, torch.div), I8, I8_OTHER),
    row("div_trunc_float_double",
        into(f64, lambda a, b, out: torch.div(a, b, rounding_mode="trunc", out=out)), F32, F32_OTHER),
    row("div_trunc_half_float",
        into(f32, lambda a, b, out: torch.div(a, b, rounding_mode="trunc", out=out)), HB, HB_OTHER),
    row("div_trunc_int8_int32",
        into(i32, lambda a, b, out: torch.div(a, b, rounding_mode="trunc", out=out)), I8, I8_OTHER),
    row("div_floor_half_float",
        into(f32, lambda a, b, out: torch.div(a, b, rounding_mode="floor", out=out)), HB, HB_OTHER),
    row("floor_divide_float_double", into(f64, torch.floor_divide), F32, F32_OTHER),
    row("floor_divide_int8_int32", into(i32, torch.floor_divide), I8, I8_OTHER),
    row("floor_divide_scalar_half_float",
        into(f32, lambda a, out: torch.floor_divide(a, 0.1, out=out)), HB),
    row("pow_int8_int32", into(i32, torch.pow), torch.tensor([3, 2, -2], dtype=torch.int8),
        torch.tensor([5, 7, 7], dtype=torch.int8)),
    row("pow_half_float", into(f32, torch.pow), HB, torch.full((3,), 2.0, dtype=torch.float16)),
    row("bitwise_and_uint8_int32", into(i32, torch.bitwise_and), U8, U8),
    row("bitwise_or_int8_long", into(i64, torch.bitwise_or), I8, I8_OTHER),
    row("eq_float", into(f32, torch.eq), F32, F32),
    row("gt_half_float", into(f32, torch.gt), HB, HB_OTHER),
    row("clamp_tensor_half_float", into(f32, lambda a, lo, out: torch.clamp(a, lo, out=out)), HB,
        torch.tensor([70000.0, 0.0, 0.0])),
    row("exp_half_float", into(f32, torch.exp), torch.tensor([12.0, 1.0], dtype=torch.float16)),
    row("sum_half_float", into(f32, lambda a, out: torch.sum(a, 0, out=out)),
        HB.expand(3, 3).contiguous()),
    # In place the result is cast back into self's dtype.
    row("add_int32_long_inplace", lambda a, b: a.add_(b),
        torch.tensor([2**31 - 1, 5], dtype=torch.int32), torch.tensor([1, 2**32])),
    # Refused as the CPU refuses them.
    row("div_int_refused", into(i32, torch.div), I8, I8_OTHER),
    row("add_float_into_int_refused", into(i32, torch.add), F32, F32),
    row("where_half_float_refused",
        into(f32, lambda c, a, b, out: torch.where(c, a, b, out=out)), B, HB, HB),
]


@pytest.mark.parametrize("fn,args", OUT_ROWS)
def test_out_of_another_dtype_receives_the_cpu_result(fn, args):
    try:
        want = fn(*[to_cpu(a) for a in args])
    except RuntimeError as error:
        with pytest.raises(type(error)):
            fn(*[to_dev(a) for a in args])
        return
    assert_matches(fn(*[to_dev(a) for a in args]), want)


# ---- signed zeros --------------------------------------------------------------------------------

SIGNED_ZERO_ROWS = [
    row("relu", torch.relu, torch.tensor([-0.0, 0.0, -1.0, 2.0])),
    row("relu_", torch.relu_, torch.tensor([-0.0, 0.0, -1.0, 2.0])),
    row("relu6", F.relu6, torch.tensor([-0.0, 0.0, 6.0, 7.0])),
    row("hardtanh_zero_low", lambda t: F.hardtanh(t, 0.0, 1.0), torch.tensor([-0.0, 0.0, 2.0])),
    row("hardtanh_zero_high", lambda t: F.hardtanh(t, -1.0, 0.0), torch.tensor([-0.0, 0.0, 2.0])),
    row("hardtanh_negative_zero_low", lambda t: F.hardtanh(t, -0.0, 1.0),
        torch.tensor([-0.0, 0.0, -2.0])),
    row("hardtanh_nan", lambda t: F.hardtanh(t, 0.0, 1.0), torch.tensor([float("nan"), -0.0])),
    # The negative branch is exact near zero, and keeps -0.
    row("elu", F.elu, torch.tensor([-0.0, 0.0, -1e-8, -1.0])),
    row("selu", torch.selu, torch.tensor([-0.0, 0.0, -1e-8, -1.0])),
    row("celu", lambda t: F.celu(t, 2.0), torch.tensor([-0.0, 0.0, -1e-8, -1.0])),
    row("clamp_min_zero", lambda t: torch.clamp(t, 0.0), torch.tensor([-0.0, 0.0])),
    row("clamp_max_zero", lambda t: torch.clamp(t, None, 0.0), torch.tensor([-0.0, 0.0])),
    row("clamp_tensor_zero", lambda t, lo: torch.clamp(t, lo), torch.tensor([-0.0, 0.0]),
        torch.tensor([0.0, -0.0])),
    # Among equal extrema the first stays.
    row("amax_negative_first", torch.amax, torch.tensor([-0.0, 0.0])),
    row("amax_positive_first", torch.amax, torch.tensor([0.0, -0.0])),
    row("amin_negative_first", torch.amin, torch.tensor([-0.0, 0.0])),
    row("amin_positive_first", torch.amin, torch.tensor([0.0, -0.0])),
    row("amax_below_zero", torch.amax, torch.tensor([-1.0, -0.0, 0.0])),
    row("amax_rows", lambda t: torch.amax(t, 1), torch.tensor([[-0.0, 0.0], [0.0, -0.0]])),
    row("amax_columns", lambda t: torch.amax(t, 0), torch.tensor([[-0.0, 0.0], [0.0, -0.0]])),
    row("amin_columns", lambda t: torch.amin(t, 0), torch.tensor([[0.0, -0.0], [-0.0, 0.0]])),
    row("max_dim", lambda t: torch.max(t, 1), torch.tensor([[-0.0, 0.0], [0.0, -0.0]])),
    row("min_dim", lambda t: torch.min(t, 0), torch.tensor([[-0.0, 0.0], [0.0, -0.0]])),
]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("fn,args", SIGNED_ZERO_ROWS)
def test_signed_zeros_follow_the_cpu(fn, args, dtype):
    check_against_cpu(fn, [a.to(dtype) for a in args])
