"""Reductions, cumulative sum and equal against CPU: ops x dims x keepdim x dtypes, the result
dtypes, inputs without elements, out= forms and the refusals."""

import math
from fractions import Fraction

import pytest
import torch

import lumo  # noqa: F401
from op_checks import DEV, expect, expect_or_past_range

aten = torch.ops.aten


def sample(*sizes, dtype=torch.float32, seed=0, low=-4, high=5):
    gen = torch.Generator().manual_seed(seed)
    if dtype.is_floating_point:
        return (torch.rand(sizes, generator=gen) * (high - low) + low).to(dtype)
    if dtype == torch.bool:
        return torch.randint(0, 2, sizes, generator=gen).bool()
    return torch.randint(low, high, sizes, generator=gen).to(dtype)


def reference(fn, x, *args, **kwargs):
    """CPU result; half is computed in float and rounded once, as the device does."""
    if x.dtype == torch.float16:
        return fn(x.float(), *args, **kwargs).half()
    return fn(x, *args, **kwargs)


# Every axes set the device reduces: consecutive ones, [0, 2] of 3-D, [0, 2, 3] of 4-D.
DIM_CASES = [((7,), [0]), ((4, 33), [1]), ((4, 33), [0]), ((4, 33), [-1, 0]), ((3, 5, 6), [1]),
             ((3, 5, 6), [0, 2]), ((2, 3, 4, 5), [0, 2, 3]), ((2, 3, 4, 5), [2, 1]),
             ((3, 70, 2), [1])]
OPS = {
    "sum": lambda x, d, k: torch.sum(x, d, keepdim=k),
    "mean": lambda x, d, k: torch.mean(x, d, keepdim=k),
    "amax": lambda x, d, k: torch.amax(x, d, keepdim=k),
    "amin": lambda x, d, k: torch.amin(x, d, keepdim=k),
    "var": lambda x, d, k: torch.var(x, d, keepdim=k),
    "var0": lambda x, d, k: torch.var(x, d, correction=0, keepdim=k),
}


@pytest.mark.parametrize("op", sorted(OPS))
@pytest.mark.parametrize("shape,dims", DIM_CASES)
@pytest.mark.parametrize("keepdim", [False, True])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=str)
def test_float_reductions_match_cpu(op, shape, dims, keepdim, dtype):
    x = sample(*shape, dtype=dtype)
    expect(OPS[op](x.to(DEV), dims, keepdim), reference(OPS[op], x, dims, keepdim))


@pytest.mark.parametrize("shape,dim", [((5,), 0), ((3, 4), 1), ((3, 4), 0), ((2, 3, 4), -2)])
@pytest.mark.parametrize("keepdim", [False, True])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int32], ids=str)
def test_prod_matches_cpu(shape, dim, keepdim, dtype):
    x = sample(*shape, dtype=dtype, low=-2, high=3) if not dtype.is_floating_point else \
        sample(*shape, dtype=dtype, low=0.5, high=1.5)
    got = torch.prod(x.to(DEV), dim, keepdim=keepdim)
    expect(got, reference(torch.prod, x, dim, keepdim=keepdim))
    expect(torch.prod(x.to(DEV)), reference(torch.prod, x))


def exact_prod(values):
    """The product over the extended reals: NaN for a NaN or an infinity times 0, an infinity of
    the signs' product, else the exact product rounded to float64 once."""
    if any(math.isnan(v) for v in values):
        return math.nan
    sign = math.prod(math.copysign(1.0, v) for v in values)
    if any(math.isinf(v) for v in values):
        return math.nan if 0.0 in values else sign * math.inf
    p = Fraction(1)
    for v in values:
        p *= Fraction(v)
    try:
        return math.copysign(float(p), sign) if p == 0 else float(p)
    except OverflowError:
        return sign * math.inf


@pytest.mark.parametrize("name, values", [
    # Subnormal and large factors: the product rounds to 0, but partial products of separate
    # lanes went to 0 and to inf, whose product is NaN.
    ("subnormals and large", [-1.1754946e-39] * 8 + [78.4, -193.7, 1000.0, 23.55, -46.3] * 20),
    # Tiny and huge factors alternate: each lane's partial under- or overflows, the whole is 1.
    ("alternating 1e-30 and 1e30", [1e-30, 1e30] * 40),
    ("exact 2^-149 times 2^127 pairs", [2.0 ** -149, 2.0 ** 127, 2.0 ** 22] * 8),
])
def test_prod_whose_partials_leave_float_range(name, values):
    """Partial products past the range: the exact product or any non-finite value (the range
    rule), never a finite value far from the exact one."""
    x = torch.tensor(values, dtype=torch.float32)
    want = torch.tensor(exact_prod(x.double().tolist()), dtype=torch.float32)
    expect_or_past_range(torch.prod(x.to(DEV)), want)
    rows = torch.stack([x, x.flip(0)])
    expect_or_past_range(torch.prod(rows.to(DEV), 1), want.expand(2))
    h = torch.tensor([2.0 ** -24] * 8 + [60000.0] * 10, dtype=torch.float16)
    expect_or_past_range(torch.prod(h.to(DEV), dtype=torch.float32),
                         torch.tensor(exact_prod(h.double().tolist()), dtype=torch.float32))


INF = math.inf
NAN = math.nan
BIG = 1.7976931348623157e308
TINY = 2.2250738585072014e-308


@pytest.mark.parametrize("name, values, want", [
    # An infinite factor among lanes that overflow and underflow (inf * 0 = NaN between lanes):
    # the product is an infinity of the sign of the product of signs.
    ("-inf among huge and tiny", [-INF, -BIG, BIG, -BIG, TINY, -TINY, 2.2e-16, 1e4, -0.5] * 6
     + [1.5, -2.0], -INF),
    ("+inf among huge and tiny", [INF, BIG, TINY, 1e-300, 1e300, 3.0] * 7, INF),
    # Still NaN where a factor is NaN, or an infinity meets a true zero.
    ("NaN factor", [INF, BIG, TINY, 1e-300, NAN] * 7, NAN),
    ("zero and inf", [INF, BIG, TINY, 1e-300, -0.0] * 7, NAN),
])
def test_prod_of_doubles_with_an_infinity(name, values, want):
    """An infinite factor among factors whose partial products over- and underflow: the
    infinity or another non-finite value (the range rule: an infinity may meet a zero the CPU's
    order skips); NaN where a factor is NaN or an infinity meets a true zero. Rows of -1 beside
    them are exact."""
    x = torch.tensor(values, dtype=torch.float64)
    expect_or_past_range(torch.prod(x.to(DEV)), torch.tensor(want, dtype=torch.float64))
    rows = torch.stack([x, x.flip(0), torch.full_like(x, -1.0)])
    row_want = torch.tensor([want, want, (-1.0) ** x.numel()], dtype=torch.float64)
    past = torch.tensor([True, True, False])
    for got in (torch.prod(rows.to(DEV), 1), torch.prod(rows.t().to(DEV), 0),
                torch.prod(rows.to(DEV), 1, keepdim=True).flatten()):
        expect_or_past_range(got, row_want, past)


# A half product into half, rounded to half at each step as the CPU's: lanes whose partials round
# to inf and to 0 pass the range (the range rule); NaN and a zero beside an infinity stay NaN.
@pytest.mark.parametrize("name, values", [
    ("tiny factors before two 65504", [-7.04e-4, 4.27e-4, 8.1e-6, -5.2e-5, 5.56e-4, 1.69e-3,
                                       -4.37e-4, 65504.0, -8.5e-5, 0.5, 6.1e-5, 65504.0]),
    ("subnormals before large, long row", [6e-8, -6e-8, 1e-3] * 4 + [60000.0, -300.0] * 30),
    ("NaN factor", [1e-4] * 8 + [NAN] + [60000.0] * 8),
    ("zero and inf", [0.0] + [1e-4] * 8 + [INF] + [60000.0] * 8),
])
def test_prod_of_halves_whose_lanes_over_and_underflow(name, values):
    x = torch.tensor(values, dtype=torch.float16)
    rows = torch.stack([x, x.flip(0), torch.full_like(x, -1.0)])
    product = exact_prod(x.double().tolist())
    exact = torch.tensor([product, product, (-1.0) ** x.numel()], dtype=torch.float64)
    by_row = torch.tensor([True, True, False])
    for make, past, e in ((lambda t: torch.prod(t[0]), True, exact[0]),
                          (lambda t: torch.prod(t, 1), by_row, exact),
                          (lambda t: torch.prod(t.t().contiguous(), 0), by_row, exact)):
        expect_or_past_range(make(rows.to(DEV)), make(rows), past, e)


# Products whose partial products pass the range in the CPU's order (in order for short rows and
# columns) or in the device's lanes: the range rule; rows of -1 beside them are exact.
SUB = 2.0 ** -1074


@pytest.mark.parametrize("dtype, values", [
    (torch.float64, [BIG, 2.0, 0.5]),  # inf midway, the exact product BIG
    (torch.float64, [SUB, 0.5, 4.0, -3.0]),  # 0 midway, the exact product -SUB * 6
    (torch.float64, [0.5, -1.5, -0.0, -BIG, 1e-30] + [1.03] * 10),  # -0: no inf * 0
    (torch.float64, [BIG, 2.0, 0.5, -0.0] + [1.0] * 11),  # inf * -0 = NaN in order
    (torch.float64, [-INF, 0.5, SUB, 3.0, NAN, 2.0]),
    (torch.float16, [300.0, 300.0, 1 / 300]),
    (torch.float16, [-65504.0, 0.12, 1.5, -0.3, 2.0] * 5),  # rounded to half at each step
    (torch.float16, [6e-8, 0.25, 65504.0, 4.0] + [0.9] * 40 + [-1.1] * 19),
    (torch.float16, [INF, 6e-8, 0.5, 0.0, -2.0]),
])
def test_prod_past_the_range_in_rows_and_columns(dtype, values):
    x = torch.tensor(values, dtype=dtype)
    n = x.numel()
    rows = torch.stack([x, x.flip(0), torch.full_like(x, -1.0)])
    columns = x.view(n, 1).expand(n, 3).contiguous()
    by_row = torch.tensor([True, True, False])
    product = exact_prod(x.double().tolist())
    exact = torch.tensor([product, product, (-1.0) ** n], dtype=torch.float64)
    for make, past in ((lambda t: torch.prod(t[0]), True), (lambda t: torch.prod(t, 1), by_row),
                       (lambda t: torch.prod(t.t(), 0), by_row),
                       (lambda t: torch.prod(t.t().contiguous(), 0), by_row)):
        expect_or_past_range(make(rows.to(DEV)), make(rows), past,
                             exact if past is by_row else exact[0])
    long_columns = torch.cat([columns] + [torch.ones(3, dtype=dtype).expand(70, 3)])
    expect_or_past_range(torch.prod(long_columns.to(DEV), 0), torch.prod(long_columns, 0),
                         exact=exact[0])


# Longer rows whose lanes overflow and underflow (NaN of inf * 0, or inf) where the product does
# not: the exact product or a non-finite value (the range rule). The factors below multiply
# exactly, so every grouping of the finite ones gives the same value.
@pytest.mark.parametrize("dtype, values, want", [
    (torch.float64, [BIG, 2.0, 0.5] + [1.0] * 13, BIG),
    (torch.float64, [2.0 ** 600] * 6 + [2.0 ** -700] * 5 + [-3.0] + [1.0] * 8,
     -3.0 * 2.0 ** 100),
    (torch.float64, [SUB, 2.0 ** 1000, 2.0 ** 100, -0.75] + [1.0] * 20, -0.75 * 2.0 ** 26),
    (torch.float64, [SUB, 0.5] * 8 + [2.0 ** 1023] * 8, 2.0 ** -416),
    (torch.float64, [-0.0] + [BIG] * 20 + [2.0 ** -1000] * 20, -0.0),
    (torch.float64, [BIG] * 20 + [0.0, 1.0] + [-INF], NAN),
    (torch.float64, [2.0 ** -1000] * 20 + [-INF] + [1.0] * 3, -INF),
    (torch.float64, [BIG] * 10 + [NAN] + [0.0] * 10, NAN),
    (torch.float64, [4.0] * 600 + [2.0 ** -1000] + [-1.0], -(2.0 ** 200)),
    (torch.float16, [65504.0, 2.0, 0.5] + [1.0] * 70, 65504.0),
    (torch.float16, [2.0 ** -24] * 4 + [2.0 ** 15] * 7 + [-0.5] + [1.0] * 60, -256.0),
    (torch.float16, [6e-8] + [1024.0] * 3 + [0.0] + [1.0] * 70, 0.0),
    (torch.float16, [2.0 ** 15] * 40 + [2.0 ** -14] * 40 + [INF], INF),
    (torch.float16, [2.0 ** 15] * 40 + [0.0] + [INF], NAN),
])
def test_prod_of_long_rows_past_the_range(dtype, values, want):
    x = torch.tensor(values, dtype=dtype)
    want = torch.tensor(want, dtype=dtype)
    rows = torch.stack([x, x.flip(0)])
    padded = torch.cat([torch.ones(9000, dtype=dtype), x, torch.ones(12000, dtype=dtype)])
    for got in (torch.prod(x.to(DEV)), *torch.prod(rows.to(DEV), 1), torch.prod(padded.to(DEV)),
                torch.prod(padded.view(1, -1).to(DEV), 1)[0]):
        expect_or_past_range(got, want)


# Strided inputs whose partial products pass the range in some order: the range rule holds, in
# every layout.
@pytest.mark.parametrize("dtype, big", [(torch.float64, BIG), (torch.float16, 65504.0)])
def test_prod_of_strided_rows_past_the_range(dtype, big):
    x = torch.tensor([big, 2.0, 0.5, -0.0] + [1.0] * 80 + [-1.0], dtype=dtype)  # in order NaN
    y = torch.tensor([big, 2.0, 0.5] + [1.0] * 80 + [-1.0], dtype=dtype)  # in order -inf
    for t in (x, y):
        across = torch.stack([t, t], 1).t()  # rows whose elements lie two apart
        exact = torch.tensor(exact_prod(t.double().tolist()), dtype=torch.float64)
        expect_or_past_range(torch.prod(across.to(DEV), 1), torch.prod(across, 1), exact=exact)
        expect_or_past_range(torch.prod(across.to(DEV), 1, keepdim=True),
                             torch.prod(across, 1, keepdim=True), exact=exact)
    # A whole transposed tensor: in memory order 300 * 300 is inf; in logical order not.
    side = 3 if dtype == torch.float64 else 5  # in order below 16 doubles, 64 halves
    m = torch.ones(side * side, dtype=dtype)
    m[[0, 1, side]] = torch.tensor([big, 2.0, 0.5] if dtype == torch.float64
                                   else [300.0, 300.0, 1 / 300], dtype=dtype)
    whole = m.view(side, side).t()
    expect_or_past_range(torch.prod(whole.to(DEV)), torch.prod(whole),
                         exact=torch.tensor(exact_prod(whole.double().flatten().tolist()),
                                      dtype=torch.float64))
    every_other = torch.stack([y, y, y, y]).to(DEV)[::2]  # rows dense, the tensor not
    exact = torch.tensor([-big, -big], dtype=dtype)
    expect_or_past_range(torch.prod(every_other, 1), exact)
    expect_or_past_range(torch.prod(every_other.t(), 0), exact)


# Into Bool a product is the logical and of the factors and a sum their logical or: an integral
# product wrapped to 0 (a multiple of 2^64), or a count of 256 non-zeros, is still true.
@pytest.mark.parametrize("dtype", [torch.uint8, torch.int32, torch.float16], ids=str)
def test_sum_and_prod_into_bool(dtype):
    x = torch.tensor([128, 203, 162, 24, 0, 112], dtype=dtype)
    rows = torch.stack([x[:4].repeat(64), x[:4].repeat(64), x.repeat(43)[:256],
                        torch.zeros(256, dtype=dtype)])
    for t, dim in ((rows[0], 0), (rows, 1), (rows.t().contiguous(), 0)):
        for op in (lambda a, out: aten.prod.int_out(a, dim, False, out=out),
                   lambda a, out: aten.sum.IntList_out(a, [dim], False, out=out)):
            want = op(t, torch.empty(0, dtype=torch.bool))
            got = op(t.to(DEV), torch.empty(0, dtype=torch.bool, device=DEV))
            expect(got, want)


@pytest.mark.parametrize("dtype", [torch.int32, torch.int8, torch.uint8, torch.int64, torch.bool],
                         ids=str)
def test_integral_reductions_and_result_dtypes(dtype):
    x = sample(3, 4, 5, dtype=dtype, low=-3 if dtype != torch.uint8 else 0, high=4)
    d = x.to(DEV)
    # Integral and Bool inputs sum into Long.
    expect(torch.sum(d, [1, 2]), torch.sum(x, [1, 2]))
    expect(torch.sum(d), torch.sum(x))
    if dtype != torch.bool:
        expect(torch.amax(d, 1, keepdim=True), torch.amax(x, 1, keepdim=True))
        expect(torch.amin(d, [0, 1]), torch.amin(x, [0, 1]))
        expect(torch.max(d), torch.max(x))
        expect(torch.min(d), torch.min(x))


def test_requested_dtypes():
    x = sample(4, 6, dtype=torch.int32)
    d = x.to(DEV)
    expect(torch.sum(d, 1, dtype=torch.int32), torch.sum(x, 1, dtype=torch.int32))
    expect(torch.sum(d, dtype=torch.float32), torch.sum(x, dtype=torch.float32))
    # mean of an integral input is refused, as on CPU, unless a floating dtype is requested.
    with pytest.raises(RuntimeError, match="could not infer output dtype"):
        torch.mean(d, 1)
    expect(torch.mean(d, 1, dtype=torch.float32), torch.mean(x.float(), 1))
    expect(torch.prod(d, 1, dtype=torch.int32), torch.prod(x, 1, dtype=torch.int32))
    h = sample(3, 40, dtype=torch.float16)
    expect(torch.sum(h.to(DEV), 1, dtype=torch.float32), torch.sum(h.float(), 1))


@pytest.mark.parametrize("n", [4097, 20000])
def test_whole_tensor_reduction_of_many_elements(n):
    x = sample(n, low=-1, high=1)
    d = x.to(DEV)
    expect(torch.sum(d), torch.sum(x))
    expect(torch.mean(d), torch.mean(x))
    expect(torch.amax(d), torch.amax(x))
    expect(torch.min(d), torch.min(x))
    expect(torch.var(d), torch.var(x))


def test_zero_dim_inputs():
    s = torch.tensor(2.5)
    d = s.to(DEV)
    expect(torch.max(d), s)
    expect(torch.sum(d), s)
    expect(torch.var(d, correction=0), torch.var(s, correction=0))


def test_inputs_without_elements():
    e = torch.empty(3, 0, device=DEV)
    expect(torch.sum(e, 1), torch.zeros(3))
    expect(torch.sum(e, 0, keepdim=True), torch.zeros(1, 0))
    expect(torch.sum(e), torch.tensor(0.0))
    expect(torch.sum(torch.empty(2, 0, dtype=torch.int32, device=DEV), 1),
           torch.zeros(2, dtype=torch.int64))
    expect(torch.all(e), torch.tensor(True))
    expect(torch.all(torch.empty(0, dtype=torch.uint8, device=DEV)),
           torch.tensor(1, dtype=torch.uint8))
    expect(torch.all(e, 1), torch.ones(3, dtype=torch.bool))
    expect(torch.all(e, 1, keepdim=True), torch.ones(3, 1, dtype=torch.bool))
    expect(torch.any(torch.empty(0, device=DEV)), torch.tensor(False))
    out = torch.ones(4, dtype=torch.bool, device=DEV)
    torch.any(torch.empty(0, device=DEV), out=out)
    expect(out, torch.tensor(False))
    expect(torch.var(torch.empty(0, device=DEV)), torch.tensor(float("nan")))


@pytest.mark.parametrize("dtype", [torch.bool, torch.float32, torch.uint8, torch.int32], ids=str)
def test_all_any_match_cpu(dtype):
    x = sample(4, 6, 3, dtype=dtype, low=0, high=3)
    x[0].fill_(1)
    d = x.to(DEV)
    for fn in (torch.all, torch.any):
        expect(fn(d), fn(x))
        for dim in (0, 1, -1):
            expect(fn(d, dim), fn(x, dim))
            expect(fn(d, dim, keepdim=True), fn(x, dim, keepdim=True))


# A Byte out: the host converts the input to bytes first (0.5 and 256 are false, NaN is 0), except
# a single element, which it tests for truth.
BYTE_OUT_INPUTS = [
    [0.5], [[0.5]], 0.5, [-0.0655], [float("nan")], [0.5, 0.25], [256.0, 512.0],
    [float("nan"), 0.0], [[0.5, 0.5], [0.0, 1.0]], [[0.5], [1.0]], [-15.25, -3.0, -11.5], [],
]


@pytest.mark.parametrize("values", BYTE_OUT_INPUTS, ids=str)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int32], ids=str)
def test_all_any_byte_out(values, dtype):
    x = torch.tensor(values).to(dtype)
    d = x.to(DEV)
    for op in (aten.all, aten.any):
        calls = [lambda t, o: op.all_out(t, out=o)]
        if x.dim() > 0:
            calls.append(lambda t, o: op.out(t, -1, out=o))
        for call in calls:
            out = torch.full((0,), 7, dtype=torch.uint8, device=DEV)
            call(d, out)
            expect(out, call(x, torch.full((0,), 7, dtype=torch.uint8)))


def test_all_any_checks_and_out_forms():
    x = sample(2, 3, dtype=torch.float32, low=0, high=2)
    d = x.to(DEV)
    with pytest.raises(IndexError, match=r"expected to be in range of \[-2, 1\], but got 2\)"):
        torch.all(d, 2)
    with pytest.raises(IndexError, match=r"expected to be in range of \[-1, 0\], but got 1\)"):
        torch.all(torch.tensor(1.0, device=DEV), 1)
    with pytest.raises(RuntimeError, match="all only supports bool tensor for result, got: Float"):
        torch.all(d, 0, out=torch.empty(3, device=DEV))
    byte_out = torch.empty(0, dtype=torch.uint8, device=DEV)
    torch.all(d, 0, out=byte_out)
    # The host reads the input as bytes for a Byte out (0.5 is false).
    expect(byte_out, torch.all(x, 0, out=torch.empty(0, dtype=torch.uint8)))
    # A transposed out receives the values through its own strides.
    base = torch.zeros(3, 1, dtype=torch.bool, device=DEV)
    torch.all(d, 0, keepdim=True, out=base.t())
    expect(base, torch.all(x, 0, keepdim=True).t())
    # any's out is Bool or Byte, as all's.
    with pytest.raises(RuntimeError, match="any only supports bool tensor for result, got: Float"):
        torch.any(d, 0, out=torch.empty(3, device=DEV))
    bool_out = torch.empty(3, dtype=torch.bool, device=DEV)
    torch.any(d, 0, out=bool_out)
    expect(bool_out, torch.any(x, 0))
    no_dim = aten.any.dim(d, -2**63, True)
    expect(no_dim, torch.any(x).reshape(1, 1))


def test_out_forms():
    x = sample(4, 5, 6)
    d = x.to(DEV)
    base = torch.full((6, 4), 7.0, device=DEV)
    returned = torch.sum(d, 1, out=base.t())
    expect(base, torch.sum(x, 1).t())
    assert returned.data_ptr() == base.data_ptr()
    out = torch.empty(1, device=DEV)
    torch.mean(d, [0, 1], keepdim=True, out=out)
    expect(out, torch.mean(x, [0, 1], keepdim=True))
    torch.amax(d, 2, out=out)
    expect(out, torch.amax(x, 2))
    torch.var(d, 0, out=out)
    expect(out, torch.var(x, 0))
    dout = torch.empty(0, dtype=torch.float64, device=DEV)
    torch.sum(d, 2, dtype=torch.float64, out=dout)
    expect(dout, torch.sum(x, 2, dtype=torch.float64))
    i = sample(3, 4, dtype=torch.int32, low=1, high=3).to(DEV)
    # Without a dtype the product is taken in out's dtype; with one, out must have it.
    iout = torch.empty(3, dtype=torch.int32, device=DEV)
    torch.prod(i, 1, out=iout)
    expect(iout, torch.prod(i.cpu(), 1, out=torch.empty(3, dtype=torch.int32)))
    with pytest.raises(RuntimeError, match="Expected out tensor to have dtype long"):
        torch.prod(i, 1, dtype=torch.int64, out=iout)
    with pytest.raises(RuntimeError, match="Excepted dtype Float but got dtype Long"):
        torch.sum(d, 1, out=torch.empty(0, dtype=torch.int64, device=DEV), dtype=torch.float32)


def extended_sum(values, wide):
    """The sum over the extended reals, in a dtype whose range the finite terms cannot leave: NaN
    for a NaN or infinities of both signs, else the infinity present, else the finite sum."""
    import numpy
    v = numpy.asarray(values, dtype=wide)
    if numpy.isnan(v).any() or (numpy.isposinf(v).any() and numpy.isneginf(v).any()):
        return NAN
    if numpy.isinf(v).any():
        return float(v[numpy.isinf(v)][0])
    return v.sum(dtype=wide)


# Terms past the range beside an infinity: the float sum is NaN or the infinity by the order of
# its additions ([M, M, -inf] is NaN, [M, -inf, M] -inf). Where the finite terms' partial sums
# may pass the accumulation's range, the range rule; elsewhere the extended sum (NaN and lone
# infinities propagate).
SUM_EDGES = {
    "M, M, -inf": lambda m: [m, m, -INF],
    "M, -inf, M": lambda m: [m, -INF, m],
    "-M, -M, inf, 1": lambda m: [-m, -m, INF, 1.0],
    "M, M, -M, -M, -inf": lambda m: [m, m, -m, -m, -INF],
    "inf, -inf": lambda m: [INF, 1.0, -INF],
    "NaN beside infinities": lambda m: [m, m, NAN, -INF],
    "NaN beside M": lambda m: [NAN, m, m],
    "finite": lambda m: [1.5, -0.25, 3.0],
    # Finite terms whose partial sums overflow in some order although the sum is finite.
    "-B/2 x8, B, B, B/2": lambda m: [-big(m) / 2] * 8 + [big(m), big(m), big(m) / 2],
    "-B x3, B x2, B/2 x2": lambda m: [-big(m)] * 3 + [big(m)] * 2 + [big(m) / 2] * 2,
}


def big(m):
    """The largest power of two of the dtype whose maximum is m."""
    return math.ldexp(1.0, math.frexp(m)[1] - 1)
SUM_WIDE = {torch.float16: "float64", torch.float32: "float64", torch.float64: "longdouble"}


@pytest.mark.parametrize("case", sorted(SUM_EDGES))
@pytest.mark.parametrize("dtype", [torch.float16, torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("length", [0, 41, 5000], ids=lambda n: f"n{n}")
def test_sums_of_infinities_and_overflowing_terms(case, dtype, length):
    import numpy
    m = torch.finfo(dtype).max
    terms = SUM_EDGES[case](m)
    # Long rows spread the terms among zeros (and tiny values), over lanes, items and groups.
    values = list(terms)
    if length > len(terms):
        values = [0.0] * (length - 1) + [-0.0]
        for k, t in enumerate(terms):
            values[(k * 7919) % (length - 1)] = t
    wide = getattr(numpy, SUM_WIDE[dtype])
    want = extended_sum(values, wide)
    finite = [abs(v) for v in values if math.isfinite(v)]
    accumulation = torch.float32 if dtype == torch.float16 else dtype
    past = bool(numpy.asarray(finite, dtype=wide).sum() >= torch.finfo(accumulation).max)
    by_row = torch.tensor([past, past, False])
    n = len(values)
    x = torch.tensor(values, dtype=dtype)
    rows = torch.stack([x, x.flip(0), torch.ones_like(x)])
    row_sum = torch.tensor([float(want), float(want), float(n)], dtype=torch.float64).to(dtype)
    got = {
        "whole": (torch.sum(x.to(DEV)), row_sum[0], past),
        "rows": (torch.sum(rows.to(DEV), 1), row_sum, by_row),
        "columns": (torch.sum(rows.t().contiguous().to(DEV), 0), row_sum, by_row),
        "middle": (torch.sum(rows.t().contiguous().unsqueeze(0).expand(2, -1, -1).contiguous()
                             .to(DEV), 1), row_sum.expand(2, -1), by_row),
        "mean": (torch.mean(x.to(DEV)), torch.tensor(float(want / wide(n)),
                                                     dtype=torch.float64).to(dtype), past),
        "row means": (torch.mean(rows.to(DEV), 1),
                      torch.tensor([float(want / wide(n))] * 2 + [1.0],
                                   dtype=torch.float64).to(dtype), by_row),
    }
    for layout, (g, w, p) in got.items():
        assert g.dtype == dtype, layout
        expect_or_past_range(g, w, p)


# var into an out of another floating dtype: the host converts the input to out's dtype first.
@pytest.mark.parametrize("in_dtype,out_dtype", [(torch.float16, torch.float32),
                                                (torch.float32, torch.float16),
                                                (torch.float32, torch.float64),
                                                (torch.float16, torch.float64)], ids=str)
@pytest.mark.parametrize("correction", [1, 0, 1e-40, 2])
def test_var_out_of_another_dtype(in_dtype, out_dtype, correction):
    x = torch.tensor([[-0.330322265625, 1.138671875, -1.16796875, 0.05523681640625, 0.99951171875,
                       -0.9052734375],
                      [1.0001, 1.0002, 1.0007, 1.00011, 1.0, 1.0003]]).to(in_dtype)
    x = torch.cat([x, torch.tensor([[65504.0, -65504.0, 0.0, 1e-7, float("inf"), 2.0],
                                    [float("nan"), 1.0, 1.0, 1.0, 1.0, 1.0]]).to(in_dtype)])
    for dims in ([1], [0], [0, 1] if in_dtype == out_dtype else [1]):
        want = aten.var.correction_out(x, dims, correction=correction,
                                       out=torch.empty(0, dtype=out_dtype))
        got = torch.full((3, 1), 7, dtype=out_dtype, device=DEV).t()
        aten.var.correction_out(x.to(DEV), dims, correction=correction, out=got)
        expect(got, want)


# Values near the top of the range whose sum overflows: along dimensions the host keeps a finite
# mean (variance 0, or 0/0 past the degrees of freedom); over the whole tensor, a single output,
# it takes the overflowing sum over the count (inf). The range rule: the exact variance (0, or
# NaN past the degrees of freedom) or a non-finite value.
@pytest.mark.parametrize("name, make", [
    ("rows", lambda t: (t.view(6, 6), [1])),
    ("columns", lambda t: (t.view(6, 6), [0])),
    ("outer and inner", lambda t: (t.view(3, 2, 6), [0, 2])),
    ("strided expand", lambda t: (t.view(1, 2, 18)[:, :, :12].expand(3, 2, 12), [0, 2])),
    ("long rows", lambda t: (t.repeat(200).view(4, 1800), [1])),
    ("one output", lambda t: (t.view(1, 36), [1])),
    ("whole", lambda t: (t, None)),
    ("whole, in runs joined", lambda t: (t.repeat(140), None)),
])
@pytest.mark.parametrize("correction", [0, 1, 100])
@pytest.mark.parametrize("fill", [1.0, -1.0, 1 / 3])
def test_var_of_values_whose_sum_overflows(name, make, correction, fill):
    x = torch.full((36,), torch.finfo(torch.float64).max * fill, dtype=torch.float64)
    t, dims = make(x)
    want = torch.var(t, dims, correction=correction)
    count = t.numel() // want.numel()
    exact = torch.full_like(want, 0.0 if count > correction else math.nan)
    expect_or_past_range(torch.var(t.to(DEV), dims, correction=correction), want, exact=exact)


# A single output of a double variance into a float out is the double variance converted once:
# past float's range it is inf (an infinite variance) or refused (a finite one), where the input
# converted first would hold an infinity (NaN); 2.5e-21 where the converted input is equal.
@pytest.mark.parametrize("values", [[0.5306588224164139, 1.4025723027421027, 5.992310449541052e307],
                                    [1.0, 1.0 + 1e-10], [1.0, 3e38, -3e38]], ids=str)
@pytest.mark.parametrize("correction", [1, 10000.0])
def test_var_of_double_into_a_float_out(values, correction):
    x = torch.tensor(values, dtype=torch.float64)
    for dims, keepdim in ((None, True), ([0], False)):
        def run(t, out):
            return aten.var.correction_out(t, dims, correction=correction, keepdim=keepdim,
                                           out=out)
        try:
            want = run(x, torch.empty(0))
        except RuntimeError as e:
            with pytest.raises(RuntimeError, match="without overflow"):
                run(x.to(DEV), torch.full((2,), 7.0, device=DEV))
            assert "without overflow" in str(e)
            continue
        # (Squares past the range: the range rule.)
        expect_or_past_range(run(x.to(DEV), torch.full((2,), 7.0, device=DEV)), want,
                             ~torch.isfinite(want))
    # Several outputs are computed in out's dtype.
    rows = torch.stack([x, x])
    want = aten.var.correction_out(rows, [1], correction=correction, out=torch.empty(0))
    got = torch.empty(0, device=DEV)
    aten.var.correction_out(rows.to(DEV), [1], correction=correction, out=got)
    expect_or_past_range(got, want, ~torch.isfinite(want))


# A fractional correction is taken whole in double: 0.001 as a float moved the variance by 1e-12.
@pytest.mark.parametrize("correction", [0.001, 0.1, 1 / 3, 2.5, 1e-12])
@pytest.mark.parametrize("dims", [[0, 1, 2], [2], [1]], ids=str)
def test_var_float64_fractional_correction_exact(correction, dims):
    x = torch.tensor([[2.2e-16, -0.413, 0.4268, 10000.0, 1.0209, -1.1128, -0.0679],
                      [2.0, -0.9378, -2.2e-308, -1.5973, 0.1755, 0.5, -1.4115],
                      [0.0, -0.6761, -0.4067, 0.2519, -1.5392, -1.0, 2.2642]],
                     dtype=torch.float64).expand(2, 3, 7)
    got = torch.var(x.to(DEV), dims, correction=correction, keepdim=True).cpu()
    # Exact sums of squared deviations over N - correction, rounded once.
    want = torch.empty_like(got)
    moved = x.movedim(dims, list(range(-len(dims), 0)))
    groups = moved.reshape(-1, int(torch.Size([x.shape[d] for d in dims]).numel()))
    flat = want.view(-1)
    for i, g in enumerate(groups.tolist()):
        v = [Fraction(a) for a in g]
        m = sum(v) / len(v)
        flat[i] = float(sum((a - m) ** 2 for a in v) / (len(v) - Fraction(correction)))
    torch.testing.assert_close(got, want, rtol=1e-14, atol=0)


# A half input into a single-element out of a wider dtype takes the host's whole-tensor path,
# which refuses half; several outputs, an empty input or a half out compute.
@pytest.mark.parametrize("shape,dims,out_dtype", [
    ((3, 4), None, torch.float32), ((3, 4), [0, 1], torch.float64), ((3, 1), [0], torch.float32),
    ((1,), None, torch.float32), ((3, 4), [0], torch.float32), ((0, 4), None, torch.float32),
    ((3, 4), None, torch.float16),
], ids=str)
def test_var_out_of_a_half_input_refused_as_cpu(shape, dims, out_dtype):
    x = torch.arange(float(torch.Size(shape).numel())).reshape(shape).half()
    results = []
    for dev in ("cpu", DEV):
        try:
            results.append(aten.var.correction_out(x.to(dev), dims, correction=1,
                                                   out=torch.empty(0, dtype=out_dtype, device=dev)))
        except RuntimeError as e:
            results.append(e)
    want, got = results
    if isinstance(want, Exception):
        assert isinstance(got, RuntimeError) and str(got) == str(want)
    else:
        expect(got, want)


# mean into an integral or Bool out: the host sums into out in out's dtype, then refuses the
# dtype at its division; out keeps that sum.
@pytest.mark.parametrize("out_dtype", [torch.uint8, torch.bool, torch.int32, torch.int64],
                         ids=str)
@pytest.mark.parametrize("dims", [[1], [], [0, 1]], ids=str)
def test_mean_out_refused_dtype_keeps_the_sum(out_dtype, dims):
    x = torch.tensor([[1.5, 0.0, 0.0, 1.5, float("nan"), -1.5],
                      [0.25, 300.0, -1.0, 0.0, 0.0, 2.0]])
    outs = []
    for dev in ("cpu", DEV):
        out = torch.full((4, 5), 7, dtype=out_dtype, device=dev)
        with pytest.raises(RuntimeError, match="can't be cast to the desired output type"):
            aten.mean.out(x.to(dev), dims, out=out)
        outs.append(out)
    assert outs[1].shape == outs[0].shape
    expect(outs[1], outs[0])


def test_refused_axes_and_empty_extrema():
    d = torch.ones(2, 3, 4, 5, device=DEV)
    expect(torch.sum(d, [0, 2]), torch.sum(d.cpu(), [0, 2]))
    with pytest.raises(RuntimeError):
        torch.amax(torch.empty(0, device=DEV))


@pytest.mark.parametrize("shape,dim", [((9,), 0), ((4, 33), 1), ((4, 33), -2), ((3, 5, 6), 1),
                                       ((2, 3, 300), -1), ((), 0)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int32, torch.int16,
                                   torch.bool], ids=str)
def test_cumsum_matches_cpu(shape, dim, dtype):
    x = sample(*shape, dtype=dtype, low=-3, high=4)
    got = torch.cumsum(x.to(DEV), dim)
    # Integral and Bool inputs give Long, every other dtype its own.
    want = torch.cumsum(x, dim)
    expect(got, reference(torch.cumsum, x, dim) if dtype == torch.float16 else want)


def test_cumsum_forms():
    x = sample(4, 7)
    d = x.to(DEV)
    expect(torch.cumsum(d, 1, dtype=torch.float32), torch.cumsum(x, 1))
    expect(torch.cumsum(d.t(), 0), torch.cumsum(x.t(), 0))
    base = torch.zeros(7, 4, device=DEV)
    torch.cumsum(d, 0, out=base.t())
    expect(base, torch.cumsum(x, 0).t())
    # The out form writes in out's own dtype; a dtype given must be out's.
    out = torch.empty(0, dtype=torch.float64, device=DEV)
    torch.cumsum(d, 1, out=out)
    expect(out, torch.cumsum(x.double(), 1))
    torch.cumsum(d, 1, dtype=torch.float64, out=out)
    expect(out, torch.cumsum(x.double(), 1))
    with pytest.raises(RuntimeError, match="Expected out tensor to have dtype c10::Half"):
        torch.cumsum(d, 1, dtype=torch.float16, out=out)
    inplace = d.clone()
    inplace.cumsum_(0)
    expect(inplace, torch.cumsum(x, 0))
    with pytest.raises(Exception):
        torch.cumsum(d, 2)


def test_cumsum_keeps_float64():
    x = torch.arange(6.0)
    a = torch.cumsum(x.to(DEV), 0, dtype=torch.float64)
    expect(a, torch.cumsum(x, 0, dtype=torch.float64))
    out = torch.empty(6, device=DEV, dtype=torch.float64)
    torch.cumsum(x.to(DEV), 0, out=out)
    expect(out, torch.cumsum(x.double(), 0))


def test_equal():
    x = sample(3, 4)
    d = x.to(DEV)
    assert torch.equal(d, x.clone().to(DEV))
    y = x.clone()
    y[2, 3] += 1
    assert not torch.equal(d, y.to(DEV))
    assert not torch.equal(torch.ones(2, 3, device=DEV), torch.ones(3, 2, device=DEV))
    assert not torch.equal(torch.ones(2, 3, device=DEV),
                           torch.ones(3, 2, dtype=torch.int32, device=DEV))
    assert torch.equal(torch.empty(0, 2, device=DEV), torch.empty(0, 2, device=DEV))
    assert torch.equal(d.t(), x.t().contiguous().to(DEV))
    # Two dtypes compare in their common one, as on the CPU.
    rounded = x.to(torch.int32)
    assert torch.equal(d, rounded.to(DEV)) == torch.equal(x, rounded)
    assert torch.equal(rounded.to(DEV), rounded.double().to(DEV))


EMPTY_EXTREMA = [
    ("max dim", lambda t: t.max(dim=0)),
    ("min dim", lambda t: t.min(dim=-2)),
    ("argmax dim", lambda t: t.argmax(dim=0)),
    ("argmin all", lambda t: t.argmin()),
    ("amax dim", lambda t: t.amax(dim=0)),
    ("amin dims", lambda t: t.amin(dim=(0, 1))),
    ("max all", lambda t: t.max()),
]


@pytest.mark.parametrize("fn", [c[1] for c in EMPTY_EXTREMA], ids=[c[0] for c in EMPTY_EXTREMA])
def test_extrema_over_an_empty_dimension_are_refused_as_on_the_host(fn):
    with pytest.raises(Exception) as on_cpu:
        fn(torch.empty(0, 3))
    with pytest.raises(type(on_cpu.value)) as on_device:
        fn(torch.empty(0, 3, device=DEV))
    assert str(on_device.value).split("\n")[0] == str(on_cpu.value).split("\n")[0]


# Infinities and NaN in long rows: the running sums keep +-inf (NaN only where +inf meets -inf
# or a NaN comes), past every block and carry, along the last axis and down a leading one.
INF, NAN = float("inf"), float("nan")
CUMSUM_EDGES = {
    "neg_inf_first": {0: -INF},
    "pos_inf_late": {200: INF},
    "inf_then_neg_inf": {5: INF, 260: -INF},
    "nan_mid": {130: NAN},
    "overflow": {k: 6e4 for k in range(0, 300, 3)},
}


@pytest.mark.parametrize("case", sorted(CUMSUM_EDGES))
@pytest.mark.parametrize("dtype", [torch.float16, torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("layout", ["row", "column", "column_vec"])
def test_cumsum_keeps_infinities(case, dtype, layout):
    x = torch.ones(300, dtype=dtype)
    for k, v in CUMSUM_EDGES[case].items():
        x[k] = v
    if layout == "row":
        x, dim = x.reshape(1, 300), 1
    elif layout == "column":
        x, dim = x.reshape(300, 1), 0
    else:
        x, dim = torch.stack([x, -x, x.flip(0), torch.ones_like(x)], 1), 0
    got = torch.cumsum(x.to(DEV), dim).cpu()
    want = reference(torch.cumsum, x, dim)
    assert torch.equal(got.isnan(), want.isnan())
    assert torch.equal(got.isinf() & (got > 0), want.isinf() & (want > 0))
    assert torch.equal(got.isinf() & (got < 0), want.isinf() & (want < 0))
    expect(torch.cumsum(x.to(DEV), dim), want)


# Sets holding both zeros: the lengths cross the vector widths (8 and 16 lanes), the blocks of a
# work-item and the tail; the zeros lie at either end, in one lane, or in body and tail.
ZERO_LENGTHS = [1, 2, 3, 7, 8, 9, 16, 17, 33, 64, 65, 129, 300]
ZERO_PLACES = [(0, -1), (-1, 0), (1, -2), (-2, 1), ("mid", 1), (1, "mid")]


def both_zeros(n, ismax, dtype, strided, rows=1):
    """rows x n values below (for max) or above the zeros, row r holding +0 and -0 at the r-th
    pair of ZERO_PLACES (a row of one element +0 only), laid out contiguously or strided."""
    x = torch.full((rows, n), -1.5 if ismax else 1.5, dtype=torch.float64)
    x[:, ::3] *= 2
    for r in range(rows):
        pos, neg = (n // 2 if p == "mid" else p % n for p in ZERO_PLACES[r % len(ZERO_PLACES)])
        x[r, neg] = -0.0
        x[r, pos] = 0.0
    x = x.to(dtype)
    return torch.stack([x, x + 1], -1)[..., 0] if strided else x


def signs(t):
    return torch.signbit(t.cpu()).tolist()


@pytest.mark.parametrize("n", ZERO_LENGTHS)
@pytest.mark.parametrize("strided", [False, True], ids=["contiguous", "strided"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16], ids=str)
def test_max_and_min_dim_of_both_zeros_keep_the_first(n, strided, dtype):
    """max.dim and min.dim give the value at the first index of the extremum, -0 and +0 tied, as
    the host does: rows, columns and an out= form."""
    for ismax, fn in ((True, torch.max), (False, torch.min)):
        x = both_zeros(n, ismax, dtype, strided, rows=len(ZERO_PLACES))
        for t, dim in ((x, 1), (x.t(), 0), (x.t().contiguous(), 0)):
            want, got = fn(t, dim), fn(t.to(DEV), dim)
            assert torch.equal(got.values.cpu(), want.values)
            assert signs(got.values) == signs(want.values)
            assert torch.equal(got.indices.cpu(), want.indices)
        out = (torch.empty(0, dtype=dtype, device=DEV),
               torch.empty(0, dtype=torch.long, device=DEV))
        fn(x.to(DEV), 1, keepdim=True, out=out)
        assert signs(out[0]) == signs(fn(x, 1, keepdim=True).values)


@pytest.mark.parametrize("n", ZERO_LENGTHS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16], ids=str)
def test_amax_and_amin_of_zeros(n, dtype):
    """The host's amax and amin of a contiguous row holding both zeros pick either by their lanes
    (of a strided one, the first), the device's by its lanes in every layout: it gives a zero
    there, the one zero a row holds otherwise, and NaN wherever it lies. Rows and a whole row,
    contiguous and strided, out= too."""
    for ismax, fn in ((True, torch.amax), (False, torch.amin)):
        for t in (both_zeros(n, ismax, dtype, s, rows=len(ZERO_PLACES)) for s in (False, True)):
            d = t.to(DEV)
            out = torch.empty(0, dtype=dtype, device=DEV)
            for got in (fn(d, 1), fn(d, 1, out=out), torch.stack([fn(row) for row in d])):
                assert torch.equal(got.cpu(), fn(t, 1))
            for zero in (0.0, -0.0):
                one = torch.where(t == 0, torch.tensor(zero, dtype=dtype), t)
                assert signs(fn(one.to(DEV), 1)) == signs(fn(one, 1))
                negative = math.copysign(1, zero) < 0
                assert signs(fn(one[3].to(DEV))) == signs(fn(one[3])) == negative
            nan = t.clone()
            nan[torch.arange(nan.shape[0]), torch.arange(nan.shape[0]) * 7 % n] = math.nan
            assert torch.isnan(fn(nan.to(DEV), 1).cpu()).all() and torch.isnan(fn(nan, 1)).all()


@pytest.mark.parametrize("n", ZERO_LENGTHS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16], ids=str)
def test_whole_max_and_min_of_zeros(n, dtype):
    """The host's whole-tensor max and min pick either zero of a set holding both by their lanes:
    the device gives a zero there, the one zero a set holds otherwise, and NaN wherever it lies."""
    for ismax, fn in ((True, torch.max), (False, torch.min)):
        x = both_zeros(n, ismax, dtype, False, rows=len(ZERO_PLACES))
        for t in (x, x.t(), x[:, ::2]):
            got = fn(t.to(DEV)).cpu()
            assert got.dtype == dtype and got.item() == 0
            for zero in (0.0, -0.0):
                one = torch.where(t == 0, torch.tensor(zero, dtype=dtype), t)
                assert signs(fn(one.to(DEV))) == signs(fn(one)) == (math.copysign(1, zero) < 0)
            for k in (0, t.numel() // 2, t.numel() - 1):
                nan = t.flatten().clone()
                nan[k] = math.nan
                assert math.isnan(fn(nan.to(DEV)).item()) and math.isnan(fn(nan).item())
