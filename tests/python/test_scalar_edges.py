"""Bounds, scalars and dtype promotion at the edges, one table per family against the CPU: NaN and
extreme bounds, Python floats beyond float32's range with float64 tensors, integers rounded to a
half operand, half results cast into float outputs, and host zero-dimensional operands in every
form that takes them."""

import warnings

import pytest
import torch
import torch.nn.functional as F

from op_checks import DEV
from test_numeric_scalars import (Host, assert_matches, check_against_cpu, into, row, to_cpu,
                                  to_dev)

nan, inf = float("nan"), float("inf")
I32_MAX, I64_MAX = 2**31 - 1, 2**63 - 1

X32 = torch.tensor([-3.0, -1.0, -0.0, 0.0, 0.5, 2.0, nan, inf, -inf, 1e-45])
X16 = X32.half()
X64 = X32.double()
I32 = torch.tensor([-(2**31), -5, 0, 7, I32_MAX], dtype=torch.int32)
I64 = torch.tensor([-(2**63), -5, 0, 7, I64_MAX])

# ---- hardtanh: NaN limits and the integer limits ------------------------------------------------

HARDTANH_ROWS = [
    row("nan_min", lambda t: F.hardtanh(t, nan, 1.0), X32),
    row("nan_both", lambda t: F.hardtanh(t, nan, nan), X32),
    row("nan_max", lambda t: F.hardtanh(t, -1.0, nan), X32),
    row("nan_min_half", lambda t: F.hardtanh(t, nan, 1.0), X16),
    row("nan_max_double", lambda t: F.hardtanh(t, -1.0, nan), X64),
    row("nan_min_inplace", lambda t: F.hardtanh(t, nan, 1.0, inplace=True), X32),
    row("int32_max", lambda t: F.hardtanh(t, 0, I32_MAX), I32),
    row("int32_max_inplace", lambda t: F.hardtanh(t, 0, I32_MAX, inplace=True), I32),
    row("int64_max", lambda t: F.hardtanh(t, 0, I64_MAX), I64),
]


@pytest.mark.parametrize("fn,args", HARDTANH_ROWS)
def test_hardtanh_limits(fn, args):
    check_against_cpu(fn, args)


# ---- masked_fill: a Bool tensor takes the value's truth -----------------------------------------

MASK = torch.tensor([True, False, True])


@pytest.mark.parametrize("value", [0.5, -0.25, 3e-8, -1e-300])
def test_bool_masked_fill_takes_the_truth_of_the_value(value):
    falses, trues = torch.zeros(3, dtype=torch.bool), torch.ones(3, dtype=torch.bool)
    check_against_cpu(lambda t, m: t.masked_fill(m, value), [falses, MASK])
    check_against_cpu(lambda t, m: t.masked_fill_(m, value), [trues, MASK])


EXPANDED_ROWS = [
    # (stored shape, expanded shape, mask, dtype, value)
    ((1, 3), (2, 3), [[True, False, False], [False, False, False]], torch.float32, 2.5),
    ((3, 1, 4), (3, 5, 4), [[True], [False], [False], [True], [False]], torch.float64, 1e300),
    ((2, 1, 1), (2, 3, 4), [[[False] * 4] * 3, [[False] * 3 + [True]] * 3], torch.int32, 2**24 + 1),
    ((1,), (5,), [False, False, True, False, False], torch.bool, 0.5),
]


@pytest.mark.parametrize("stored,expanded,mask,dtype,value", EXPANDED_ROWS)
def test_masked_fill_of_an_expanded_tensor_warns_and_computes(stored, expanded, mask, dtype,
                                                             value):
    results = []
    for device in ("cpu", DEV):
        t = torch.zeros(stored, dtype=dtype, device=device).expand(expanded)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t.masked_fill_(torch.tensor(mask, device=device), value)
        assert any("expanded tensors" in str(w.message) for w in caught)
        results.append(t.cpu())
    assert torch.equal(results[0], results[1]), results


# Positions that share memory through overlapping strides (with or without a stride of 0): only
# the masked positions are written, so an element holds the value if any of its positions is
# masked and keeps its contents otherwise; memory between the positions is untouched.
SHARED_ROWS = [
    # (storage size, sizes, strides, storage offset, permutation, dtype, value)
    (60, (3, 16, 5, 3, 1), (5, 2, 2, 0, 1), 0, (4, 0, 3, 1, 2), torch.float32, 3.0),
    (60, (3, 16, 5, 3, 1), (5, 2, 2, 0, 1), 0, (0, 1, 2, 3, 4), torch.float32, 3.0),
    (40, (6, 4), (2, 3), 1, (1, 0), torch.float32, torch.tensor(-2.5)),
    (30, (4, 4), (3, 4), 2, (1, 0), torch.float64, 1e300),
    (25, (5, 3, 2), (4, 1, 2), 0, (2, 1, 0), torch.int32, 2**24 + 1),
    (12, (4, 3), (2, 1), 0, (1, 0), torch.bool, False),
    (20, (3, 3, 2), (4, 0, 3), 3, (1, 2, 0), torch.float16, float("nan")),
]


@pytest.mark.parametrize("size,sizes,strides,offset,perm,dtype,value", SHARED_ROWS)
def test_masked_fill_of_positions_sharing_memory(size, sizes, strides, offset, perm, dtype,
                                                 value):
    gen = torch.Generator().manual_seed(size)
    base = torch.arange(1, size + 1).to(dtype)
    # The mask broadcasts along the last dimension.
    mask = torch.rand([sizes[p] for p in perm][:-1] + [1], generator=gen) < 0.3
    results = []
    for device in ("cpu", DEV):
        b = base.to(device, copy=True)
        v = value.to(device) if isinstance(value, torch.Tensor) else value
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            b.as_strided(sizes, strides, offset).permute(perm).masked_fill_(mask.to(device), v)
        results.append(b.cpu())
    torch.testing.assert_close(results[1], results[0], equal_nan=True, rtol=0, atol=0)


# ---- integers compared with a half operand: rounded to half first -------------------------------

INTS = torch.tensor([70000, 2049, 5, -70000, 2048])
INTS32 = INTS.int()
H2048 = torch.tensor(2048.0, dtype=torch.float16)
HINF = torch.tensor(inf, dtype=torch.float16)

HALF_COMPARE_ROWS = [
    row("eq_device_0dim", torch.eq, INTS, H2048),
    row("eq_host_0dim", torch.eq, INTS, Host(H2048)),
    row("eq_first", lambda a, b: torch.eq(b, a), INTS, H2048),
    row("eq_int32", torch.eq, INTS32, H2048),
    row("gt", torch.gt, INTS, H2048),
    row("gt_host", torch.gt, INTS, Host(H2048)),
    row("le", torch.le, INTS, H2048),
    row("gt_int32", torch.gt, INTS32, Host(H2048)),
    row("le_neg_inf", torch.le, INTS, -HINF),
    row("eq_inf", torch.eq, INTS, Host(HINF)),
    row("eq_neg_inf", torch.eq, INTS, -HINF),
    row("eq_out", into(torch.bool, torch.eq), INTS, H2048),
    row("lt_out_host", into(torch.float32, torch.lt), INTS, Host(H2048)),
    # The arithmetic families round the same way before computing.
    row("sub", torch.sub, INTS, H2048),
    row("rsub_host", lambda a, b: torch.sub(b, a), INTS, Host(H2048)),
]


@pytest.mark.parametrize("fn,args", HALF_COMPARE_ROWS)
def test_integers_meet_a_half_operand_rounded_to_half(fn, args):
    check_against_cpu(fn, args)


# ---- half operands into a float32 out: computed in half, then cast ------------------------------

HALF = torch.tensor([4004.0, 60000.0, 0.1, -2049.0, 65504.0, -0.0, nan, inf], dtype=torch.float16)
f32 = torch.float32


def trunc(a, b, out):
    return torch.div(a, b, rounding_mode="trunc", out=out)


HALF_OUT_ROWS = [
    row("div_trunc_scalar", into(f32, lambda a, out: trunc(a, 1 / 3, out)), HALF),
    row("div_trunc_device_0dim", into(f32, trunc), HALF, torch.tensor(1 / 3, dtype=torch.float16)),
    row("div_trunc_host_0dim", into(f32, trunc), HALF, Host(torch.tensor(1 / 3))),
    row("div_trunc_double_out", into(torch.float64, lambda a, out: trunc(a, 1 / 3, out)), HALF),
    row("div_trunc_noncontiguous", into(f32, lambda a, out: trunc(a, 0.1, out), shape=(2, 4)),
        HALF.reshape(4, 2).t()),
]


@pytest.mark.parametrize("fn,args", HALF_OUT_ROWS)
def test_half_operands_into_a_float_out(fn, args):
    check_against_cpu(fn, args)


# ---- float64 operands with Python floats beyond float32's range --------------------------------

D = torch.tensor([1.0, -2.5, 0.0, 1e-300, nan, inf])
D2 = torch.tensor([[1.0, 2.0], [3.0, 4.0]], dtype=torch.float64)
DMASK = torch.tensor([True, False, True, False, True, False])

DOUBLE_SCALAR_ROWS = [
    row("add_alpha", lambda a: torch.add(a, a, alpha=1e300), D.double()),
    row("add_alpha_inplace", lambda a, b: a.add_(b, alpha=-1e300), D.double(), D.double()),
    row("add_scalar_alpha", lambda a: torch.add(a, 2.0, alpha=1e300), D.double()),
    row("sub_alpha", lambda a: torch.sub(a, a * 3, alpha=1e300), D.double()),
    row("rsub_alpha", lambda a: torch.rsub(a, 1.0, alpha=1e300), D.double()),
    row("masked_fill", lambda a, m: a.masked_fill(m, 1e300), D.double(), DMASK),
    row("masked_fill_neg", lambda a, m: a.masked_fill(m, -1e300), D.double(), DMASK),
    row("masked_fill_tensor",
        lambda a, m: a.masked_fill(m, torch.tensor(1e300, dtype=torch.float64)),
        D.double(), DMASK),
    row("pad_value", lambda a: F.pad(a, (1, 1), value=-1e39), D.double()),
    row("pad_value_2d", lambda a: F.pad(a, (1, 0, 0, 1), value=1e300), D2),
    row("addmm_alpha", lambda c, a, b: torch.addmm(c, a, b, alpha=1e300), D2, D2, D2),
    row("addmm_beta", lambda c, a, b: torch.addmm(c, a, b, beta=-1e300), D2, D2, D2),
    row("addmm_alpha_beta_tenth", lambda c, a, b: torch.addmm(c, a, b, beta=0.1, alpha=0.1), D2,
        D2 / 3, D2 / 7),
    row("addmm_alpha_inplace", lambda c, a, b: c.addmm_(a, b, alpha=1e300), D2, D2, D2),
    row("addmm_alpha_out", into(torch.float64, lambda c, a, b, out: torch.addmm(
        c, a, b, alpha=1e300, out=out)), D2, D2, D2),
]


@pytest.mark.parametrize("fn,args", DOUBLE_SCALAR_ROWS)
def test_double_operands_take_scalars_beyond_float_range(fn, args):
    check_against_cpu(fn, args)


# ---- add and sub with alpha: alpha times the operand is fused into the sum, as on the CPU -------

TINY64 = torch.finfo(torch.float64).tiny
NEAR_ONE, ALPHA_NEAR_ONE = 1.0 + 2.0 ** -52, 1.0 + 2.0 ** -20  # the alpha exact in float
F64, F32 = torch.float64, torch.float32
F64MAX = torch.finfo(F64).max

FUSED_ALPHA_ROWS = [
    # the product alone rounds to -0; fused, the sum is a negative value below the subnormals
    ("add_signed_zero", torch.add, 0.0, -TINY64, 2.0 ** -100, F64),
    # the product overflows alone
    ("add_product_past_range", torch.add, -1e308, 1e308, 2.0, F64),
    ("sub_product_past_range", torch.sub, 1.7e308, 1e308, 2.0, F64),
    ("add_exact_alpha_past_range", torch.add, -1e308, 1e308, 1.5, F64),
    # the rounding error of the product survives
    ("add_residue", torch.add, -(NEAR_ONE * ALPHA_NEAR_ONE), NEAR_ONE, ALPHA_NEAR_ONE, F64),
    ("add_float_past_range", torch.add, -3e38, 3e38, 1.5, F32),
    ("sub_float_past_range", torch.sub, -3e38, 3e38, -1.5, F32),
    ("add_float_signed_zero", torch.add, 0.0, -1e-38, 1e-10, F32),
    # a double's alpha that float cannot hold: unrounded, and fused as well (the product alone
    # overflows to the other infinity)
    ("add_double_alpha_past_range", torch.add, inf, -F64MAX, 2147483647, F64),
    ("sub_double_alpha_past_range", torch.sub, inf, -F64MAX, -2147483647, F64),
    ("add_double_alpha_residue", torch.add, -(NEAR_ONE * 0.1), NEAR_ONE, 0.1, F64),
]

# The ways of calling them: functional, in place, into an out=, rsub, and a number operand.
FUSED_ALPHA_FORMS = {
    "functional": lambda fn, a, b, alpha: fn(a, b, alpha=alpha),
    "inplace": lambda fn, a, b, alpha: getattr(a, fn.__name__ + "_")(b, alpha=alpha),
    "out": lambda fn, a, b, alpha: fn(a, b, alpha=alpha, out=torch.empty_like(a)),
    "rsub": lambda fn, a, b, alpha: torch.rsub(b, a, alpha=alpha if fn is torch.sub
                                               else -alpha),
    "number": lambda fn, a, b, alpha: fn(a, b[0].item(), alpha=alpha),
}


# One element and a vector with a leftover; a number operand one element only: the CPU's scalar
# tail rounds its product first there, its vector body does not.
FUSED_ALPHA_SIZES = [(form, n) for form in sorted(FUSED_ALPHA_FORMS) for n in (1, 67)
                     if form != "number" or n == 1]


@pytest.mark.parametrize("form,n", FUSED_ALPHA_SIZES)
@pytest.mark.parametrize("fn,a,b,alpha,dtype", [pytest.param(*r[1:], id=r[0])
                                                for r in FUSED_ALPHA_ROWS])
def test_alpha_is_fused_into_the_sum(fn, a, b, alpha, dtype, form, n):
    call = FUSED_ALPHA_FORMS[form]
    x, y = torch.full((n,), a, dtype=dtype), torch.full((n,), b, dtype=dtype)
    want = call(fn, x.clone(), y, alpha)
    got = call(fn, x.to(DEV), y.to(DEV), alpha).cpu()
    assert torch.equal(got, want), (got, want)
    assert torch.equal(torch.signbit(got), torch.signbit(want)), (got, want)


# ---- addmm with alpha zero: the product is left out ---------------------------------------------

MAT_NAN = torch.tensor([[inf, 1.0], [nan, -inf]])
MAT = torch.tensor([[1.0, 2.0], [0.0, -1.0]])
BIAS = torch.tensor([[0.5, -1.0], [nan, 3.0]])

ADDMM_ALPHA0_ROWS = [
    row("inf_nan_mat1", lambda c, a, b: torch.addmm(c, a, b, alpha=0), BIAS, MAT_NAN, MAT),
    row("inf_nan_mat2", lambda c, a, b: torch.addmm(c, a, b, alpha=0), BIAS, MAT, MAT_NAN),
    row("beta_two", lambda c, a, b: torch.addmm(c, a, b, beta=2, alpha=0), BIAS, MAT_NAN, MAT_NAN),
    row("beta_zero", lambda c, a, b: torch.addmm(c, a, b, beta=0, alpha=0), BIAS, MAT_NAN, MAT),
    row("broadcast_bias", lambda c, a, b: torch.addmm(c, a, b, alpha=0), torch.tensor([1.0, nan]),
        MAT_NAN, MAT),
    row("double", lambda c, a, b: torch.addmm(c, a, b, alpha=0.0), BIAS.double(), MAT.double(),
        MAT_NAN.double()),
    row("inplace", lambda c, a, b: c.addmm_(a, b, alpha=0), BIAS, MAT_NAN, MAT),
    row("out", into(torch.float32, lambda c, a, b, out: torch.addmm(c, a, b, alpha=0, out=out)),
        BIAS, MAT, MAT_NAN),
]


@pytest.mark.parametrize("fn,args", ADDMM_ALPHA0_ROWS)
def test_addmm_alpha_zero_leaves_the_product_out(fn, args):
    check_against_cpu(fn, args)


# ---- 3-D replicate padding cropping the depth ---------------------------------------------------

V = torch.arange(24.0).reshape(1, 1, 2, 3, 4)
V4 = torch.arange(60.0).reshape(1, 5, 3, 4)

REPLICATE_3D_ROWS = [
    row("crop_front", lambda t: F.pad(t, (0, 0, 0, 0, -1, 0), mode="replicate"), V),
    row("crop_front_pad_width", lambda t: F.pad(t, (1, 2, 0, 0, -1, 0), mode="replicate"), V),
    row("crop_front_unbatched", lambda t: F.pad(t, (0, 0, 0, 0, -4, 0), mode="replicate"), V4),
    row("crop_front_and_back", lambda t: F.pad(t, (0, 1, 1, 0, -2, -2), mode="replicate"), V4),
    row("crop_front_half", lambda t: F.pad(t, (0, 0, 1, 0, -1, 0), mode="replicate"), V.half()),
]


@pytest.mark.parametrize("fn,args", REPLICATE_3D_ROWS)
def test_replicate_pad_crops_depth_from_its_side(fn, args):
    check_against_cpu(fn, args)


# ---- host zero-dimensional operands in the out and in-place forms ------------------------------

T = torch.tensor([0.25, 0.5, nan, -inf, 1.0])
TI = torch.tensor([0, 1, 2, -3])
HOST_HALF = Host(torch.tensor(0.5))
COMPARISONS = [torch.eq, torch.lt, torch.le, torch.gt]

def into_device(dtype, call):
    """`call(*args, out=...)` with a fresh out of `dtype` on the device of the first operand that
    is not zero-dimensional (not the host scalar's), returning out."""

    def fn(*args):
        out = torch.empty(0, dtype=dtype, device=next(a.device for a in args if a.dim() > 0))
        call(*args, out=out)
        return out

    return fn


HOST_0DIM_ROWS = [
    *[row(f"{op.__name__}_out", into(torch.bool, op), T, HOST_HALF) for op in COMPARISONS],
    *[row(f"{op.__name__}_out_host_first", into_device(torch.bool, op), HOST_HALF, T)
      for op in COMPARISONS],
    *[row(f"{op.__name__}_", lambda t, s, name=op.__name__: getattr(t, name + "_")(s), T, HOST_HALF)
      for op in COMPARISONS],
    row("lt_out_float", into(torch.float32, torch.lt), T, HOST_HALF),
    row("lt_int_inplace", lambda t, s: t.lt_(s), TI, Host(torch.tensor(1.5))),
    row("eq_noncontiguous_inplace", lambda t, s: t.t().eq_(s), T[:4].reshape(2, 2),
        Host(torch.tensor(0.5))),
    row("where_cond", lambda c, a, b: torch.where(c, a, b), Host(torch.tensor(False)), T,
        T.flip(0)),
    row("where_cond_true", lambda c, a, b: torch.where(c, a, b), Host(torch.tensor(True)), T,
        TI[:1]),
    row("where_cond_scalar_operand", lambda c, a, b: torch.where(c, a, b), Host(torch.tensor(True)),
        Host(torch.tensor(2.5)), T),
    row("where_cond_out",
        into_device(torch.float32, lambda c, a, b, out: torch.where(c, a, b, out=out)),
        Host(torch.tensor(True)), T, T.flip(0)),
]


@pytest.mark.parametrize("fn,args", HOST_0DIM_ROWS)
def test_host_zero_dim_operands_in_out_and_inplace_forms(fn, args):
    check_against_cpu(fn, args)


def test_gradient_of_pow_by_a_host_zero_dim_exponent():
    grads = []
    for device in ("cpu", DEV):
        a = torch.tensor([0.0, -1.5, 2.0, 3.0], device=device, requires_grad=True)
        torch.pow(a, torch.tensor(3)).sum().backward()
        grads.append(a.grad.cpu())
    torch.testing.assert_close(grads[1], grads[0])


@pytest.mark.parametrize("fn,out_dtype", [
    (lambda t, other, o: torch.eq(t, other, out=o), torch.bool),
    (lambda t, other, o: torch.where(other > 0, t, t, out=o), torch.float32),
], ids=["eq_out", "where_out"])
def test_a_host_scalar_is_taken_where_a_host_tensor_is_refused(fn, out_dtype):
    t = T.to(DEV)
    want = fn(T, torch.tensor(0.5), torch.empty(5, dtype=out_dtype))
    got = fn(t, torch.tensor(0.5), torch.empty(5, dtype=out_dtype, device=DEV))
    torch.testing.assert_close(got.cpu(), want, equal_nan=True)
    with pytest.raises(RuntimeError, match="device"):
        fn(t, torch.ones(5), torch.empty(5, dtype=out_dtype, device=DEV))


# ---- sub and rsub: CPU adds -alpha times the operand, and an integral 0 negates to +0 ---------

ZEROS = torch.tensor([-0.0, 0.0, -0.0, -0.0])
SUBTRAHEND = torch.tensor([1.0, -1.0, 0.0, -0.0])
LONGS = torch.tensor([1, 2, 0, -1])

SUB_ALPHA_ZERO_ROWS = [
    row("rsub_scalar_long", lambda t: torch.rsub(t, -0.0, alpha=0), LONGS),
    row("rsub_scalar_float", lambda t: torch.rsub(t, -0.0, alpha=0), SUBTRAHEND),
    row("rsub_scalar_half", lambda t: torch.rsub(t, -0.0, alpha=0), SUBTRAHEND.half()),
    row("rsub_scalar_double", lambda t: torch.rsub(t, -0.0, alpha=0), SUBTRAHEND.double()),
    row("rsub_scalar_float_alpha", lambda t: torch.rsub(t, -0.0, alpha=0.0), SUBTRAHEND),
    row("rsub_scalar_negative_zero_alpha", lambda t: torch.rsub(t, -0.0, alpha=-0.0), SUBTRAHEND),
    row("rsub_tensor", lambda t, z: torch.rsub(t, z, alpha=0), SUBTRAHEND, ZEROS),
    row("sub", lambda z, t: torch.sub(z, t, alpha=0), ZEROS, SUBTRAHEND),
    row("sub_long_operand", lambda z, t: torch.sub(z, t, alpha=0), ZEROS, LONGS),
    row("sub_", lambda z, t: z.sub_(t, alpha=0), ZEROS, SUBTRAHEND),
    row("sub_out", lambda z, t: torch.sub(z, t, alpha=0, out=torch.empty_like(z)), ZEROS,
        SUBTRAHEND),
    row("sub_scalar", lambda z: torch.sub(z, 1.0, alpha=0), ZEROS),
]


I8 = torch.tensor([2, -128, 127, 0], dtype=torch.int8)
BOOLS = torch.tensor([True, False, True, False])
BOOL_OTHER = torch.tensor([True, True, False, False])

ALPHA_RANGE_ROWS = [
    # -alpha must fit the dtype as well (sub adds -alpha times the operand)
    row("sub_scalar_int8_min_alpha", lambda t: torch.sub(t, -1, alpha=-128), I8),
    row("sub_int8_min_alpha_inplace", lambda t: t.sub_(1, alpha=-128), I8),
    row("rsub_int8_min_alpha", lambda t: torch.rsub(t, -1, alpha=-128), I8),
    row("sub_int8_max_alpha", lambda t: torch.sub(t, 1, alpha=127), I8),
    row("sub_long_min_alpha", lambda t: torch.sub(t, 1, alpha=-2 ** 63), I8.long()),
    # bool arithmetic takes alpha's truth
    row("add_bool_alpha_255", lambda a, b: torch.add(a, b, alpha=255), BOOLS, BOOL_OTHER),
    row("add_bool_alpha_256", lambda a, b: torch.add(a, b, alpha=256), BOOLS, BOOL_OTHER),
    row("add_bool_alpha_minus_one", lambda a, b: torch.add(a, b, alpha=-1), BOOLS, BOOL_OTHER),
    row("add_bool_alpha_zero", lambda a, b: torch.add(a, b, alpha=0), BOOLS, BOOL_OTHER),
    row("add_bool_host_0dim", lambda a: a.add_(torch.tensor(True), alpha=255), BOOLS),
]


@pytest.mark.parametrize("fn,args", ALPHA_RANGE_ROWS)
def test_alpha_beyond_the_dtype(fn, args):
    try:
        want = fn(*[to_cpu(a) for a in args])
    except RuntimeError as e:
        with pytest.raises(RuntimeError, match="without overflow"):
            fn(*[to_dev(a) for a in args])
        assert "without overflow" in str(e)
        return
    assert_matches(fn(*[to_dev(a) for a in args]), want)


@pytest.mark.parametrize("fn,args", SUB_ALPHA_ZERO_ROWS)
def test_subtraction_with_an_integral_zero_alpha(fn, args):
    check_against_cpu(fn, args)
