"""The binary element-wise operators on the nyx device against torch on the CPU: arithmetic with
promotion and alpha, division modes, power, comparisons, where, masked fill, clamp, bitwise and
logical operators, over dtype pairs and broadcast shapes, with in-place and out= forms."""

import itertools

import pytest
import torch

DEV = "nyx"

SHAPES = [((2, 3), (3,)), ((2, 1), (1, 4)), ((), (5,)), ((7,), (7,)), ((3, 0), (3, 1))]
DTYPE_PAIRS = [(torch.float32, torch.float32), (torch.int32, torch.int32),
               (torch.int64, torch.int32), (torch.int32, torch.float32),
               (torch.float16, torch.float16), (torch.float64, torch.float32),
               (torch.uint8, torch.int16)]


def values(shape, dtype, seed):
    """Deterministic values without zeros, negatives included (non-negative for uint8)."""
    n = 1
    for s in shape:
        n *= s
    t = (torch.arange(n, dtype=torch.float64) * 3 + seed) % 11 - 5
    t = torch.where(t == 0, torch.full_like(t, 7), t)
    if dtype == torch.uint8:
        t = t.abs()
    return t.reshape(shape).to(dtype)


def check(got, expected, tol=1e-5):
    assert got.device.type == DEV
    assert got.dtype == expected.dtype, (got.dtype, expected.dtype)
    assert got.shape == expected.shape
    torch.testing.assert_close(got.cpu(), expected, rtol=tol, atol=tol, equal_nan=True)


ARITHMETIC = {
    "add": lambda a, b: torch.add(a, b, alpha=2),
    "sub": lambda a, b: torch.sub(a, b, alpha=3),
    "rsub": lambda a, b: torch.rsub(a, b, alpha=3),
    "mul": torch.mul,
    "div": torch.div,
    "div_trunc": lambda a, b: torch.div(a, b, rounding_mode="trunc"),
    "div_floor": lambda a, b: torch.div(a, b, rounding_mode="floor"),
    "floor_divide": torch.floor_divide,
}


@pytest.mark.parametrize("name", ARITHMETIC)
@pytest.mark.parametrize("dtypes", DTYPE_PAIRS, ids=str)
@pytest.mark.parametrize("shapes", SHAPES, ids=str)
def test_arithmetic_matches_cpu(name, dtypes, shapes):
    fn = ARITHMETIC[name]
    a, b = values(shapes[0], dtypes[0], 1), values(shapes[1], dtypes[1], 4)
    tol = 1e-2 if torch.float16 in dtypes else 1e-5
    check(fn(a.to(DEV), b.to(DEV)), fn(a, b), tol)


@pytest.mark.parametrize("name", ["add", "sub", "mul", "div", "floor_divide"])
def test_arithmetic_out_and_inplace_forms(name):
    a, b = values((2, 3), torch.float32, 1), values((3,), torch.float32, 2)
    fn = getattr(torch, name)
    out = torch.empty(5, device=DEV)
    fn(a.to(DEV), b.to(DEV), out=out)
    check(out, fn(a, b))
    x = a.to(DEV)
    getattr(x, name + "_")(b.to(DEV))
    check(x, fn(a, b))
    with pytest.raises(RuntimeError, match="doesn't match the broadcast shape"):
        getattr(b.to(DEV), name + "_")(a.to(DEV))


def test_host_zero_dim_operands():
    x = values((4,), torch.float32, 2)
    s = torch.tensor(1.5, dtype=torch.float64)
    check(torch.add(s, x.to(DEV), alpha=2), torch.add(s, x, alpha=2))
    check(torch.sub(s, x.to(DEV), alpha=2), torch.sub(s, x, alpha=2))
    check(torch.rsub(x.to(DEV), s, alpha=3), torch.rsub(x, s, alpha=3))
    check(torch.div(x.to(DEV), s), torch.div(x, s))
    check(x.to(DEV) * s, x * s)
    c = torch.tensor(2)
    d = torch.tensor([1, 2, 3]).to(DEV)
    check(torch.gt(c, d), torch.gt(c, torch.tensor([1, 2, 3])))
    check(torch.eq(d, c), torch.tensor([False, True, False]))


def test_python_numbers_promote_like_cpu():
    # The framework passes a Python number as a wrapped zero-dimensional host tensor.
    x = torch.tensor([1, 2, -3], dtype=torch.int32)
    check(x.to(DEV) + 2.5, x + 2.5)
    check(x.to(DEV) / 2, x / 2)
    check(x.to(DEV) * 3, x * 3)
    check(2 - x.to(DEV), 2 - x)


def test_out_dtype_rules():
    a = torch.tensor([3, -4]).to(DEV)
    out = torch.empty(0, device=DEV)
    torch.mul(a, a, out=out)
    check(out, torch.tensor([9.0, 16.0]))
    f = torch.tensor([1.5], device=DEV)
    long_out = torch.empty(3, dtype=torch.long, device=DEV)
    with pytest.raises(RuntimeError, match="result type Float can't be cast to the desired "
                                           "output type Long"):
        torch.add(f, f, out=long_out)
    # Refused before the resize, as the CPU refuses it.
    assert long_out.shape == (3,)


def test_non_contiguous_outputs():
    a, b = values((3, 4), torch.float32, 1), values((3, 4), torch.float32, 5)
    base = torch.zeros(4, 3, device=DEV)
    torch.mul(a.to(DEV), b.to(DEV), out=base.t())
    check(base.t(), a * b)
    storage = torch.full((10,), -1.0, device=DEV)
    storage[3:7].add_(1.5, alpha=2)
    expected = torch.full((10,), -1.0)
    expected[3:7] += 3
    check(storage, expected)
    y = torch.zeros(4, 3, device=DEV)
    torch.gt(a.to(DEV), b.to(DEV), out=y.t())
    check(y.t(), (a > b).float())


def test_division_modes():
    a, b = torch.tensor([7, -7]), torch.tensor([2, 2])
    check(torch.div(a.to(DEV), b.to(DEV)), torch.tensor([3.5, -3.5]))
    check(torch.div(a.to(DEV), b.to(DEV), rounding_mode="trunc"), torch.tensor([3, -3]))
    check(torch.div(a.to(DEV), b.to(DEV), rounding_mode="floor"), torch.tensor([3, -4]))
    with pytest.raises(RuntimeError, match="but found 'round'"):
        torch.div(a.to(DEV), b.to(DEV), rounding_mode="round")
    f = torch.tensor([1.5], device=DEV)
    bad = torch.empty(3, dtype=torch.long, device=DEV)
    with pytest.raises(RuntimeError, match="can't be cast"):
        torch.div(f, f, out=bad)
    assert bad.shape == (3,)


@pytest.mark.parametrize("base,exponent,out_dtype", [
    (1, torch.tensor([False, True]), torch.bool),
    (1, torch.tensor([[3], [-2]]), torch.bool),
    (1.0, torch.tensor([3, 0]), torch.int32),
    (1, torch.tensor([float("nan"), float("inf"), -0.0]), torch.int64),
    (1, torch.tensor([2.5, float("nan")]), torch.float16),
    (2, torch.tensor([True]), torch.bool),
    (2, torch.tensor([3, 1]), torch.int32),
    (-1, torch.tensor([3, 2]), torch.int8),
])
def test_pow_of_a_number_into_an_out(base, exponent, out_dtype):
    # A base of exactly 1 fills out with 1 in out's dtype before any promotion.
    def run(e, out):
        try:
            return torch.pow(base, e, out=out)
        except RuntimeError as err:
            return type(err)
    want = run(exponent, torch.full((1,), 7, dtype=out_dtype))
    got = run(exponent.to(DEV), torch.full((1,), 7, dtype=out_dtype, device=DEV))
    if isinstance(want, type):
        assert got is want
    else:
        assert got.dtype == want.dtype and torch.equal(got.cpu(), want)


def test_pow():
    x = torch.tensor([float("nan"), 2.0])
    check(torch.pow(x.to(DEV), 0), torch.tensor([1.0, 1.0]))
    li = torch.tensor([5, -6])
    check(torch.pow(li.to(DEV), 1), li)
    check(torch.pow(li.to(DEV), 1.0), li.float())
    check(torch.tensor([1.5, -2.0], device=DEV) ** 2, torch.tensor([2.25, 4.0]))
    check(torch.pow(2, torch.tensor([0.0, 3.0], device=DEV)), torch.tensor([1.0, 8.0]))
    base, e = values((2, 3), torch.float32, 0).abs(), values((3,), torch.float32, 2) / 4
    check(torch.pow(base.to(DEV), e.to(DEV)), torch.pow(base, e))
    # The host casts the result into any out that can hold it, and refuses one that cannot.
    wide = torch.empty(0, dtype=torch.float64, device=DEV)
    check(torch.pow(base.to(DEV), e.to(DEV), out=wide), torch.pow(base, e).double())
    with pytest.raises(RuntimeError, match="result type Float can't be cast"):
        torch.pow(base.to(DEV), e.to(DEV), out=torch.empty(0, dtype=torch.int64, device=DEV))


SPECIAL = torch.tensor([-0.0, float("-inf"), float("inf"), 0.0, 4.0, -2.0, 3.3, 1e-30, 1e20,
                        float("nan")])


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16], ids=str)
@pytest.mark.parametrize("exponent", [0.5, -0.5, -1, 2, 3, -2, 2.0])
def test_pow_scalar_exponents_give_the_hosts_values(dtype, exponent):
    # The host computes these powers of float and double as square roots, reciprocals and
    # products: signed zeros, infinities and roundings must come out the same, in place too.
    x = SPECIAL.to(dtype)
    want = x.pow(exponent)
    for got in (x.to(DEV).pow(exponent), x.to(DEV).pow_(exponent)):
        assert got.device.type == DEV and got.dtype == want.dtype and got.shape == want.shape
        got = got.cpu()
        assert torch.equal(got.isnan(), want.isnan())
        finite_got = torch.where(got.isnan(), 0, got)
        finite_want = torch.where(want.isnan(), 0, want)
        assert torch.equal(finite_got, finite_want), (got, want)
        assert torch.equal(finite_got.signbit(), finite_want.signbit()), (got, want)


COMPARISONS = [torch.gt, torch.lt, torch.le, torch.eq]


@pytest.mark.parametrize("fn", COMPARISONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtypes", [(torch.float32, torch.float32), (torch.int32, torch.int32),
                                    (torch.int64, torch.float32), (torch.float16, torch.float16)],
                         ids=str)
@pytest.mark.parametrize("shapes", SHAPES[:4], ids=str)
def test_comparisons_match_cpu(fn, dtypes, shapes):
    a, b = values(shapes[0], dtypes[0], 1), values(shapes[1], dtypes[1], 3)
    check(fn(a.to(DEV), b.to(DEV)), fn(a, b))
    check(fn(a.to(DEV), 1), fn(a, 1))
    out = torch.empty(1, device=DEV)
    fn(a.to(DEV), b.to(DEV), out=out)
    check(out, fn(a, b).float())


def test_comparison_errors_and_scalar_conversion():
    x = torch.tensor([1, 2, 3], dtype=torch.int32).to(DEV)
    check(torch.eq(x, 2.5), torch.tensor([False, False, False]))  # compared in float
    with pytest.raises(RuntimeError, match="doesn't match the broadcast shape"):
        x.gt_(torch.zeros(2, 3, dtype=torch.int32, device=DEV))
    # A host zero-dimensional operand is taken in place as in the functional form.
    check(x.gt_(torch.tensor(1, dtype=torch.int32)), torch.tensor([0, 1, 1], dtype=torch.int32))


def test_where_and_masked_fill():
    c = torch.tensor([[True], [False], [True]])
    x, y = values((1, 4), torch.float32, 1), values((4,), torch.float32, 2)
    check(torch.where(c.to(DEV), x.to(DEV), y.to(DEV)), torch.where(c, x, y))
    check(torch.where(c.to(DEV), x.to(DEV), y.int().to(DEV)), torch.where(c, x, y.int()))
    check(torch.where(c.to(DEV), c.to(DEV), c.to(DEV)), torch.where(c, c, c))

    base = values((3, 4), torch.float32, 0)
    mask = base > 0
    dev = base.to(DEV).t()
    dev.masked_fill_(mask.t().to(DEV), 3)
    check(dev.t(), base.masked_fill(mask, 3))
    i = torch.zeros(2, dtype=torch.int32).to(DEV)
    i.masked_fill_(torch.tensor([True, False]).to(DEV), torch.tensor(2 ** 24 + 1).to(DEV))
    check(i, torch.tensor([2 ** 24 + 1, 0], dtype=torch.int32), tol=0)  # never through float


def transposed(t):
    return t.t().contiguous().t()


# where's result takes the layout the host's element-wise iterator gives it (a transposed
# condition, a permuted operand): a view that reads the storage directly then sees the same
# elements, with a zero-dimensional int64 operand of a value beyond 2^53 among them.
WHERE_LAYOUTS = [
    ("transposed condition, 0-dim int64 and bool",
     lambda d: ((torch.rand(33, 4) > 0.5).to(d).t(),
                torch.tensor(-8808273544128295665).to(d), (torch.rand(4, 33) > 0.3).to(d))),
    ("all transposed", lambda d: (transposed(torch.rand(5, 3) > 0.5).to(d),
                                  transposed(values((5, 3), torch.float32, 1)).to(d),
                                  transposed(values((5, 3), torch.float32, 2)).to(d))),
    ("permuted self, host scalar other", lambda d: (
        torch.tensor(True).to(d), values((2, 3, 4), torch.int64, 1).to(d).permute(2, 0, 1),
        torch.tensor(7))),
    ("broadcast row", lambda d: (transposed(torch.rand(3, 4) > 0.5).to(d),
                                 values((3, 1), torch.float32, 1).to(d),
                                 values((4,), torch.float32, 2).to(d))),
]


@pytest.mark.parametrize("name,make", WHERE_LAYOUTS, ids=[r[0] for r in WHERE_LAYOUTS])
def test_where_result_layout(name, make):
    torch.manual_seed(0)
    want = torch.where(*make("cpu"))
    torch.manual_seed(0)
    got = torch.where(*make(DEV))
    assert got.stride() == want.stride()
    check(got, want, tol=0)
    flat = (want.numel(),)
    check(got.as_strided(flat, (1,)), want.as_strided(flat, (1,)), tol=0)


def test_clamp():
    x = values((2, 3), torch.float32, 0)
    check(torch.clamp(x.to(DEV), -1, 2), torch.clamp(x, -1, 2))
    check(torch.clamp(x.to(DEV), max=3), torch.clamp_max(x, 3))
    check(torch.clamp_min(x.to(DEV), 0.5), torch.clamp_min(x, 0.5))
    ints = torch.tensor([-3, 1, 5], dtype=torch.int32)
    check(torch.clamp(ints.to(DEV), 0.5, 2.5), torch.clamp(ints, 0.5, 2.5))  # promotes to float
    t = values((3,), torch.float32, 4) / 2
    check(torch.clamp(x.to(DEV), min=t.to(DEV)), torch.clamp(x, min=t))
    check(torch.clamp(x.to(DEV), t.to(DEV), t.to(DEV) + 1), torch.clamp(x, t, t + 1))
    with pytest.raises(RuntimeError, match="At least one of 'min' or 'max' must not be None"):
        torch.clamp(x.to(DEV))
    check(torch.clamp(ints.to(DEV), t.to(DEV), t.to(DEV)), torch.clamp(ints, t, t))
    with pytest.raises(RuntimeError, match="result type Float can't be cast to the desired output"):
        torch.clamp(ints.to(DEV), t.to(DEV), t.to(DEV), out=ints.to(DEV))
    b = torch.tensor([True, False, True])
    check(torch.clamp(b.to(DEV), max=b.flip(0)[:2].to(DEV).reshape(2, 1)),
          torch.clamp(b, max=b.flip(0)[:2].reshape(2, 1)))
    for bounds in [(False, True), (b.to(DEV), b.to(DEV))]:
        with pytest.raises(NotImplementedError, match="not implemented for 'Bool'"):
            torch.clamp(b.to(DEV), *bounds)
    y = x.to(DEV)
    y.clamp_(t.to(DEV), t.to(DEV) + 1)
    check(y, torch.clamp(x, t, t + 1))


@pytest.mark.parametrize("bound_shape", [(), (1,), (70,), (3, 1), (3, 70)], ids=str)
def test_clamp_bounds_broadcast_against_the_input(bound_shape):
    # The kernel reads bounds in their own shapes (0-d, a row, a column, whole) against an input
    # with a vector leftover along its rows, in both bounds, one at a time and in place.
    x = values((3, 70), torch.float32, 1)
    lo = values(bound_shape, torch.float32, 2) / 4 - 1
    hi = lo + 2
    check(torch.clamp(x.to(DEV), lo.to(DEV), hi.to(DEV)), torch.clamp(x, lo, hi))
    check(torch.clamp(x.to(DEV), min=lo.to(DEV)), torch.clamp(x, min=lo))
    check(torch.clamp(x.to(DEV), max=hi.to(DEV)), torch.clamp(x, max=hi))
    y = x.to(DEV)
    y.clamp_(lo.to(DEV), hi.to(DEV))
    check(y, torch.clamp(x, lo, hi))


BITWISE = [torch.bitwise_and, torch.bitwise_or, torch.bitwise_xor]
LOGICAL = [torch.logical_and, torch.logical_or, torch.logical_xor]


@pytest.mark.parametrize("fn", BITWISE + LOGICAL, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", [torch.int32, torch.int64, torch.uint8, torch.bool], ids=str)
def test_bitwise_and_logical_match_cpu(fn, dtype):
    a = values((2, 3), dtype, 1)
    b = values((3,), dtype, 5)
    check(fn(a.to(DEV), b.to(DEV)), fn(a, b))
    x = a.to(DEV)
    getattr(x, fn.__name__ + "_")(b.to(DEV))
    check(x, getattr(a.clone(), fn.__name__ + "_")(b))


def test_bitwise_specifics():
    x = torch.tensor([5, 3, 12], dtype=torch.int32)
    check(torch.bitwise_and(x.to(DEV), 6), torch.tensor([4, 2, 4], dtype=torch.int32))
    check(torch.bitwise_and(torch.tensor(6), x.to(DEV)), torch.tensor([4, 2, 4], dtype=torch.int32))
    check(torch.bitwise_not(torch.tensor([True, False]).to(DEV)), torch.tensor([False, True]))
    check(torch.bitwise_not(torch.tensor([0, 5], dtype=torch.int32).to(DEV)),
          torch.tensor([-1, -6], dtype=torch.int32))
    with pytest.raises(NotImplementedError, match="not implemented for 'Float'"):
        torch.bitwise_not(torch.ones(2, device=DEV))
    f = values((3,), torch.float32, 1)
    check(torch.logical_and(f.to(DEV), f.to(DEV) - 1), torch.logical_and(f, f - 1))
    o = torch.empty(1, dtype=torch.bool, device=DEV)
    torch.logical_or(torch.tensor([True, False]).to(DEV), torch.tensor([False]).to(DEV), out=o)
    check(o, torch.tensor([True, False]))


@pytest.mark.parametrize("exponent", [2147483647, -2147483647, 16777217, 2**40 + 1])
def test_pow_odd_exponent_past_float_keeps_the_sign(exponent):
    # Float rounds these odd exponents to even ones; the power (in double, rounded to float)
    # keeps a negative base's sign: -0.5 ** 2147483647 is -0, -1 ** it is -1. Into a strided out.
    x = torch.cat([SPECIAL, torch.tensor([-1.0, 1.0, -0.5, 0.5, -1.0000001, 0.9999999, -2.0])])
    want = x.double().pow(exponent).float()
    out = torch.full((2, x.numel()), 7.0, device=DEV).t()[:, 0]
    for got in (x.to(DEV).pow(exponent), torch.pow(x.to(DEV), exponent, out=out)):
        got = got.cpu()
        torch.testing.assert_close(got, want, rtol=1e-5, atol=0, equal_nan=True)
        assert torch.equal(got.signbit() & ~got.isnan(), want.signbit() & ~want.isnan())
