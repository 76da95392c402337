"""What the element-wise operators refuse, and the Scalars they check, against the CPU: Bool
operands, host zero-dimensional operands, numbers that overflow the result's dtype (bounds,
padding values, alpha), and dtypes the device cannot compute. Each row runs one function on CPU
and on the device over the same inputs: the values must agree, or both must raise the same kind
of exception with a message of normal length."""


import pytest
import torch
import torch.nn.functional as F

import lumo  # noqa: F401

DEV = "nyx"
INF = float("inf")
NAN = float("nan")
# Half computes in float on the device and rounds once.
TOL = {torch.float16: (1e-3, 1e-3), torch.float32: (1e-6, 1e-6), torch.float64: (1e-12, 1e-12)}


def t(values, dtype=None):
    return torch.tensor(values, dtype=dtype)


B = t([True, False])
H = t([0.5, 3.0, 60000.0], torch.float16)
I8 = t([1, 2, 100], torch.int8)
U8 = t([1, 2, 7], torch.uint8)
I32 = t([1, -2, 3], torch.int32)
F32 = t([1.5, -2.0, 3.0])
I16 = t([1, -2, 300], torch.int16)
H_EDGES = t([-INF, -0.0, 6e-8, 65504.0, INF, NAN], torch.float16)
F32_EDGES = t([-INF, -0.0, 1e-45, 3.4e38, INF, NAN])


def outcome(fn, inputs):
    try:
        return fn(*inputs)
    except Exception as error:  # noqa: BLE001 - the kind and the message are compared below
        return error


def compare(got, want):
    if isinstance(want, Exception):
        assert isinstance(got, Exception), f"the device gave {got}, CPU raised {want!r}"
        assert type(got) is type(want), (got, want)
        message = str(got)
        assert "INTERNAL ASSERT" not in message and len(message) < 400, message
        return
    assert not isinstance(got, Exception), f"the device raised {got!r}, CPU gave {want}"
    if isinstance(want, (tuple, list)):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            compare(g, w)
        return
    assert got.device.type == DEV, got.device
    assert (got.dtype, got.shape) == (want.dtype, want.shape)
    rtol, atol = TOL.get(want.dtype, (0, 0))
    torch.testing.assert_close(got.cpu(), want, rtol=rtol, atol=atol, equal_nan=True)


def check(fn, inputs):
    """Every input is a fresh copy on each side: in-place rows change theirs. Host
    zero-dimensional tensors that a row makes itself stay on the host."""
    want = outcome(fn, [x.clone() for x in inputs])
    got = outcome(fn, [x.to(DEV) for x in inputs])
    compare(got, want)


def neg_out(x):
    return torch.neg(x, out=torch.empty_like(x))


def sub_out(x, y):
    return torch.sub(x, y, out=torch.empty(x.shape, dtype=torch.int64, device=x.device))


def floor_divide_out(x, y):
    return torch.floor_divide(x, y, out=torch.empty(x.shape, dtype=torch.int64, device=x.device))


# Bool operands of the operators that have no Bool form, and their neighbours that do.
BOOL = [
    ("neg", lambda x: -x, [B]),
    ("neg_", lambda x: x.neg_(), [B]),
    ("neg_out", neg_out, [B]),
    ("sub_bool_bool", lambda x: x - x, [B]),
    ("rsub_number_bool", lambda x: 1 - x, [B]),
    ("sub_bool_number", lambda x: x - 1, [B]),
    ("sub_bool_true", lambda x: x - True, [B]),
    ("sub_", lambda x: x.sub_(x), [B]),
    ("sub_scalar_", lambda x: x.sub_(True), [B]),
    ("sub_alpha", lambda x: torch.sub(x, x, alpha=2), [B]),
    ("sub_out", sub_out, [B, B]),
    ("rsub_tensors", lambda x: torch.rsub(x, x), [B]),
    ("sub_int_bool_tensor", lambda x, y: x - y, [I32[:2], B]),
    ("sub_int_host_bool", lambda x: x - torch.tensor(True), [I32]),
    ("sub_float_true", lambda x: x - True, [F32]),
    ("sub_float_true_", lambda x: x.sub_(True), [F32]),
    ("rsub_int_true", lambda x: torch.rsub(x, True), [I32]),
    ("sub_bool_alpha_on_float", lambda x: torch.sub(x, x, alpha=True), [F32]),
    ("add_bool_bool", lambda x: x + x, [B]),
    ("add_bool_alpha", lambda x: torch.add(x, x, alpha=2), [B]),
    ("abs", lambda x: x.abs(), [B]),
    ("abs_", lambda x: x.abs_(), [B]),
    ("abs_out", lambda x: torch.abs(x, out=torch.empty_like(x)), [B]),
    ("floor", lambda x: x.floor(), [B]),
    ("ceil", lambda x: x.ceil(), [B]),
    ("trunc", lambda x: x.trunc(), [B]),
    ("floor_", lambda x: x.floor_(), [B]),
    ("floor_of_int", lambda x: x.floor(), [I32]),
    ("exp_of_bool", lambda x: x.exp(), [B]),
    ("floor_divide_true", lambda x: x // True, [B]),
    ("floor_divide_bools", lambda x: torch.floor_divide(x, x), [B]),
    ("floor_divide_", lambda x: x.floor_divide_(x), [B]),
    ("floor_divide_out", floor_divide_out, [B, B]),
    ("floor_divide_bool_by_int", lambda x: x // 2, [B]),
    ("floor_divide_int_by_true", lambda x: x // True, [I32]),
    ("argmax", lambda x: x.argmax(), [B]),
    ("argmin", lambda x: x.argmin(), [B]),
    ("argmax_dim", lambda x: x.argmax(0), [B]),
    ("argmin_out", lambda x: torch.argmin(x, 0, out=torch.empty((), dtype=torch.long,
                                                               device=x.device)), [B]),
    ("argmax_empty_bool", lambda x: x.argmax(), [B[:0]]),
    ("topk", lambda x: x.topk(1), [B]),
    ("pow_bools", lambda x: x ** x, [B]),
    ("pow_true_base", lambda x: True ** x, [B]),
    ("pow_out_bools", lambda x: torch.pow(x, x, out=torch.empty(2, dtype=torch.long,
                                                              device=x.device)), [B]),
    ("pow_bool_by_true", lambda x: x ** True, [B]),
    ("pow_bool_by_false", lambda x: x ** False, [B]),
    ("pow_bool_by_two", lambda x: x ** 2, [B]),
    ("topk_k_too_large", lambda x: x.topk(3), [B]),
]

# Host zero-dimensional tensors taken as numbers, as every device takes them.
HOST_SCALARS = [
    ("pow_tensor_host", lambda x: x ** torch.tensor(2.0), [F32]),
    ("pow_host_tensor", lambda x: torch.pow(torch.tensor(2.0), x), [F32]),
    ("pow_", lambda x: x.pow_(torch.tensor(2.0)), [F32]),
    ("pow_host_int_exponent", lambda x: x ** torch.tensor(3), [I32]),
    ("pow_host_float_on_int", lambda x: x ** torch.tensor(0.5), [t([1, 4, 9])]),
    ("pow_out", lambda x: torch.pow(x, torch.tensor(3.0), out=torch.empty_like(x)), [F32]),
    ("pow_half_by_host_float", lambda x: x ** torch.tensor(2.0), [H]),
    ("add", lambda x: x + torch.tensor(2.5), [F32]),
    ("where", lambda x: torch.where(x > 0, x, torch.tensor(-1.0)), [F32]),
    ("clamp", lambda x: torch.clamp(x, torch.tensor(-1.0), torch.tensor(2.0)), [F32]),
    ("clamp_int_by_host_float", lambda x: torch.clamp(x, min=torch.tensor(0.5)), [I32]),
    ("gt", lambda x: x > torch.tensor(1.0), [F32]),
]

# Numbers that do not fit the dtype they are converted to: the CPU refuses them, except where it
# takes a number operand as a double and rounds the result (an inf in half).
OVERFLOW = [
    ("where_half_number", lambda x: torch.where(x > 1, x, 1e6), [H]),
    ("where_number_half", lambda x: torch.where(x > 1, 1e6, x), [H]),
    ("where_int8_number", lambda x: torch.where(x > 1, x, 300), [I8]),
    ("pow_number_half", lambda x: 70000.0 ** x, [H]),
    ("pow_half_number", lambda x: x ** 70000.0, [H]),
    ("pow_half_number_", lambda x: x.pow_(1e6), [H]),
    ("pow_float_huge_exponent", lambda x: x ** 1e39, [F32.abs()]),
    ("pow_float_huge_negative_exponent", lambda x: x ** -1e39, [F32.abs()]),
    ("pow_int8_number", lambda x: x ** 300, [I8]),
    ("clamp_int8", lambda x: x.clamp(-5, 300), [I8]),
    ("clamp_int32", lambda x: x.clamp(0, 2**40), [I32]),
    ("clamp_", lambda x: x.clamp_(-5, 300), [I8]),
    ("clamp_min", lambda x: x.clamp_min(300), [I8]),
    ("clamp_max", lambda x: x.clamp_max(-300), [I8]),
    ("clamp_min_", lambda x: x.clamp_min_(300), [I8]),
    ("clamp_max_", lambda x: x.clamp_max_(-300), [I8]),
    ("clamp_out", lambda x: torch.clamp(x, -5, 300, out=torch.empty_like(x)), [I8]),
    ("clamp_half", lambda x: x.clamp(0, 1e6), [H]),
    ("clamp_half_inf", lambda x: x.clamp(0, INF), [H]),
    ("clamp_int8_float_bounds", lambda x: x.clamp(0.5, 300.5), [I8]),
    ("clamp_uint8_wraps_minus_one", lambda x: x.clamp(-1, 5), [U8]),
    ("clamp_uint8_256", lambda x: x.clamp(0, 256), [U8]),
    ("hardtanh_uint8_negative", lambda x: F.hardtanh(x, -1, 5), [U8]),
    ("hardtanh_int8", lambda x: F.hardtanh(x, -1, 300), [I8]),
    ("hardtanh_int8_fits", lambda x: F.hardtanh(x, -1.5, 50.7), [I8]),
    ("hardtanh_half", lambda x: F.hardtanh(x, -1e6, 1e6), [H]),
    ("hardtanh_", lambda x: F.hardtanh(x, -1, 300, inplace=True), [I8]),
    ("relu6_uint8", lambda x: F.relu6(x), [U8]),
    ("pad_int8", lambda x: torch.constant_pad_nd(x, [1, 1], 300), [I8]),
    ("pad_half", lambda x: torch.constant_pad_nd(x, [1, 1], 1e5), [H]),
    ("pad_empty_int8", lambda x: torch.constant_pad_nd(x, [1, 0], 300), [I8[:0]]),
    ("pad_empty_half_one_element", lambda x: torch.constant_pad_nd(x, [1, 0], 1e5), [H[:0]]),
    ("fill_half", lambda x: x.fill_(1e6), [H]),
    ("fill_one_half", lambda x: x[:1].fill_(1e6), [H]),
    ("fill_one_int8", lambda x: x[:1].fill_(300), [I8]),
    ("pad_crop_reads_no_value", lambda x: torch.constant_pad_nd(x, [-1, 0], 300), [I8]),
    ("pad_int8_fraction", lambda x: torch.constant_pad_nd(x, [1, 0], 2.5), [I8]),
    ("pad_bool_number", lambda x: torch.constant_pad_nd(x, [1, 1], 2), [B]),
    # Two number bounds with a NaN among them fill the result with NaN, converting neither.
    ("clamp_half_nan_and_huge", lambda x: x.clamp(NAN, 1e300), [H]),
    ("clamp_half_huge_and_nan_out",
     lambda x: torch.clamp(x, 1e300, NAN, out=torch.empty_like(x)), [H]),
    ("clamp_half_nan_and_huge_", lambda x: x.clamp_(NAN, -1e300), [H_EDGES]),
    ("clamp_half_nan_and_huge_empty", lambda x: x[:0].clamp(NAN, 1e300), [H]),
    ("clamp_float_nan_and_huge", lambda x: x.clamp(-1e300, NAN), [F32_EDGES]),
    ("clamp_int8_nan_and_huge", lambda x: x.clamp(NAN, 1e300), [I8]),
    ("clamp_half_nan_min_only", lambda x: x.clamp(min=NAN), [H_EDGES]),
    ("clamp_half_huge_beside_a_number", lambda x: x.clamp(0.5, 1e300), [H]),
    # A tensor value is copied into self, converted as a copy converts it (no overflow check):
    # integers wrap, a double beyond an integer's range goes through the CPU's own conversion.
    ("fill_int16_by_huge_int64", lambda x, v: x.fill_(v), [I16, t(-390786159085543717)]),
    ("fill_int16_by_host_huge_int64",
     lambda x: x.fill_(torch.tensor(-390786159085543717)), [I16]),
    ("fill_uint8_by_negative_int32", lambda x, v: x.fill_(v), [U8, t(-129, torch.int32)]),
    ("fill_int8_by_double_fraction", lambda x, v: x.fill_(v), [I8, t(70000.7, torch.float64)]),
    ("fill_int8_by_huge_double", lambda x: x.fill_(torch.tensor(1e300, dtype=torch.float64)),
     [I8]),
    ("fill_int32_by_nan", lambda x, v: x.fill_(v), [I32, t(NAN, torch.float64)]),
    ("fill_int64_by_inf", lambda x, v: x.fill_(v), [t([1, 2], torch.int64), t(INF)]),
    ("fill_half_by_huge_float", lambda x, v: x.fill_(v), [H, t(1e6)]),
    ("fill_half_by_double_rounding_up", lambda x, v: x.fill_(v),
     [H, t(65519.99, torch.float64)]),
    ("fill_bool_by_nan", lambda x, v: x.fill_(v), [B, t(NAN)]),
    ("fill_empty_int8_by_huge_int64", lambda x, v: x.fill_(v), [I8[:0], t(2**40)]),
]

# alpha is converted to the result's dtype: refused when it overflows, rounded in half.
ALPHA = [
    ("sub_half_rounds", lambda x: torch.sub(x, x, alpha=1.0001), [H]),
    ("add_half_rounds", lambda x: torch.add(x, x * 0, alpha=1.0001), [H]),
    ("sub_half_overflow", lambda x: torch.sub(x, x, alpha=70000.0), [H]),
    ("add_half_overflow", lambda x: torch.add(x, x, alpha=70000.0), [H]),
    ("add_half_number_overflow", lambda x: torch.add(x, 1, alpha=70000.0), [H]),
    ("sub_half_scalar_", lambda x: x.sub_(1, alpha=1.0001), [H]),
    ("add_half_out", lambda x: torch.add(x, x, alpha=70000.0, out=torch.empty_like(x)), [H]),
    ("rsub_half", lambda x: torch.rsub(x, x, alpha=1.0001), [H]),
    ("add_int8_overflow", lambda x: torch.add(x, x, alpha=300), [I8]),
    ("add_int8_fits", lambda x: torch.add(x, x, alpha=-2), [I8]),
    ("add_float_alpha_on_int", lambda x: torch.add(x, x, alpha=0.5), [I32]),
    ("add_bool_alpha_on_float", lambda x: torch.add(x, 1, alpha=True), [F32]),
    ("add_float_overflow", lambda x: torch.add(x, x, alpha=1e39), [F32]),
]

# Operands whose shapes do not broadcast and whose dtype the operator also refuses: the shapes
# are refused first.
D24 = torch.ones(2, 4, dtype=torch.float64)
D22 = torch.ones(2, 2, dtype=torch.float64)
B24 = torch.ones(2, 4, dtype=torch.bool)
B22 = torch.ones(2, 2, dtype=torch.bool)
B14 = torch.ones(1, 4, dtype=torch.bool)
I24 = torch.ones(2, 4, dtype=torch.int64)
I22 = torch.ones(2, 2, dtype=torch.int64)
SHAPE_FIRST = [
    ("bitwise_or_double", torch.bitwise_or, [D24, D22]),
    ("bitwise_xor_half", torch.bitwise_xor, [D24.half(), D22.half()]),
    ("bitwise_and_out_double", lambda x, y: torch.bitwise_and(x, y, out=torch.empty_like(x)),
     [D24, D22]),
    ("floor_divide_bool", torch.floor_divide, [B24, B22]),
    ("floor_divide_bool_", lambda x, y: x.floor_divide_(y), [B24, B22]),
    ("clamp_bool", torch.clamp, [B24, B22, B22]),
    ("clamp_bool_out", lambda x, lo, hi: torch.clamp(x, lo, hi, out=torch.empty_like(x)),
     [B24, B22, B22]),
    ("gelu_backward_int8", lambda g, x: torch.ops.aten.gelu_backward(g, x, approximate="tanh"),
     [I24.to(torch.int8), I22.to(torch.int8)]),
    ("gelu_backward_long_empty", torch.ops.aten.gelu_backward, [I24[:0], I22]),
    ("gelu_backward_int_by_double", torch.ops.aten.gelu_backward, [I24, D22]),
    # In place, self must have the broadcast shape: refused before its dtype.
    ("floor_divide_bool_ into a smaller self", lambda x, y: x.floor_divide_(y), [B14, B24]),
    ("floor_divide_bool out= aliasing a smaller operand",
     lambda x, y: torch.floor_divide(x, y, out=y), [B24, B14]),
    ("div_floor_bool_ into a smaller self", lambda x, y: x.div_(y, rounding_mode="floor"),
     [B14, B24]),
    ("div_trunc_bool_ into a smaller self", lambda x, y: x.div_(y, rounding_mode="trunc"),
     [B14, B24]),
    ("div_trunc_bool", lambda x, y: torch.div(x, y, rounding_mode="trunc"), [B24, B22]),
    ("clamp_bool_ into a smaller self", lambda x, lo, hi: x.clamp_(lo, hi), [B14, B24, B14]),
    ("clamp_bool_ by one bound into a smaller self", lambda x, lo: x.clamp_(lo, x),
     [B14, B24]),
]

FAMILIES = {"bool": BOOL, "host_scalar": HOST_SCALARS, "overflow": OVERFLOW, "alpha": ALPHA,
            "shape_first": SHAPE_FIRST}


@pytest.mark.parametrize("fn,inputs", [pytest.param(f, i, id=f"{family}-{name}")
                                       for family, table in FAMILIES.items()
                                       for name, f, i in table])
def test_matches_cpu(fn, inputs):
    check(fn, inputs)


def bf16(x):
    return x.to(torch.bfloat16)


# Element-wise operators of a dtype the device may lack (bfloat16 without the vendor extension).
BFLOAT16 = [
    ("add_number", lambda x: x + 1),
    ("mul", lambda x: x * x),
    ("relu", torch.relu),
    ("exp", torch.exp),
    ("neg", torch.neg),
    ("where", lambda x: torch.where(x > 0, x, x)),
    ("clamp", lambda x: x.clamp(-1, 1)),
    ("sum", torch.sum),
    ("float", lambda x: x.float()),
]


@pytest.mark.parametrize("fn", [pytest.param(f, id=name) for name, f in BFLOAT16])
def test_bfloat16_computes_or_is_refused_before_any_build(fn, capfd):
    x = bf16(t([-1.5, 0.25, 2.0]))
    want = fn(x)
    try:
        got = fn(x.to(DEV))
    except RuntimeError as error:
        message = str(error)
        assert "cl_kor_bhalf" in message and len(message) < 300, message
        # Refused before the compiler ran: it printed nothing.
        assert capfd.readouterr().err == ""
        return
    compare(got, want)


def queue_long_work(base):
    """Device work that takes a good while (a third of a second here, more on a loaded machine)."""
    a = base
    for _ in range(3):
        a = torch.mm(a, a) * (1.0 / a.shape[0])
    return a


# Operators with a Scalar or host zero-dimensional operand return once their work is queued.
QUEUED = [
    ("clamp", lambda x: torch.clamp(x, 0, 1)),
    ("clamp_min", lambda x: torch.clamp_min(x, 0)),
    ("clamp_max", lambda x: torch.clamp_max(x, 1)),
    ("clamp_", lambda x: x.clamp_(0, 1)),
    ("clamp_min_", lambda x: x.clamp_min_(0)),
    ("clamp_max_", lambda x: x.clamp_max_(1)),
    ("clamp_host_tensor", lambda x: torch.clamp(x, torch.tensor(0.0), torch.tensor(1.0))),
    ("where_host_tensor", lambda x: torch.where(x > 0, x, torch.tensor(-1.0))),
    ("pow_host_tensor", lambda x: x ** torch.tensor(2.0)),
    ("add", lambda x: x + 1),
]


@pytest.mark.parametrize("fn", [pytest.param(f, id=name) for name, f in QUEUED])
def test_scalar_operands_do_not_wait_for_the_queue(fn):
    base = t([-0.5, 0.5, 1.5])
    x = base.to(DEV)
    fn(x.clone())  # builds its programs
    big = torch.ones(2048, 2048, device=DEV)
    torch.nyx.synchronize()
    pending = queue_long_work(big)
    result = fn(x)
    # Recorded as the operator returns: an operator that waited would leave nothing unfinished.
    returned = torch.Event(device="nyx")
    returned.record()
    assert not returned.query()
    torch.nyx.synchronize()
    torch.testing.assert_close(result.cpu(), fn(base.clone()))
    assert pending[0, 0].item() == 1.0
