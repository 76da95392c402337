"""mm, addmm, matmul and linear against CPU: transposed operands without copies, broadcasting
batches and biases, out= forms, dtypes and the refusals."""

import math

import pytest
import torch

import lumo  # noqa: F401
from fuzz_programs import in_order_product
from op_checks import DEV, expect


def sample(*sizes, dtype=torch.float32, seed=0):
    gen = torch.Generator().manual_seed(seed)
    if dtype.is_floating_point:
        return (torch.rand(sizes, generator=gen) * 2 - 1).to(dtype)
    return torch.randint(-4, 5, sizes, generator=gen).to(dtype)


def ref_mm(a, b):
    """CPU product; half is multiplied in float and rounded once, as the device does."""
    if a.dtype == torch.float16:
        return (a.float() @ b.float()).half()
    return a @ b


def layouts(t):
    """(name, device tensor) pairs holding t's values: contiguous, a transposed view of a
    contiguous matrix, and a non-contiguous column slice that must be copied."""
    wide = torch.zeros(t.shape[0], t.shape[1] * 2, dtype=t.dtype)
    wide[:, ::2] = t
    return [("contiguous", t.to(DEV)), ("transposed", t.t().contiguous().to(DEV).t()),
            ("strided", wide.to(DEV)[:, ::2])]


@pytest.mark.parametrize("m,k,n", [(1, 1, 1), (3, 5, 4), (17, 33, 9), (64, 70, 65)])
@pytest.mark.parametrize("a_layout", [0, 1, 2])
@pytest.mark.parametrize("b_layout", [0, 1, 2])
def test_mm_layouts(m, k, n, a_layout, b_layout):
    a, b = sample(m, k), sample(k, n, seed=1)
    da, db = layouts(a)[a_layout][1], layouts(b)[b_layout][1]
    expect(torch.mm(da, db), a @ b)


@pytest.mark.parametrize("dtype", [torch.float16, torch.float64, torch.int32, torch.int64],
                         ids=str)
def test_mm_dtypes(dtype):
    a, b = sample(6, 10, dtype=dtype), sample(10, 7, dtype=dtype, seed=1)
    expect(torch.mm(a.to(DEV), b.to(DEV)), ref_mm(a, b))
    expect(torch.mm(a.to(DEV), b.t().contiguous().to(DEV).t()), ref_mm(a, b))


def test_mm_out_and_refusals():
    a, b = sample(4, 3), sample(3, 5, seed=1)
    da, db = a.to(DEV), b.to(DEV)
    base = torch.full((5, 4), 9.0, device=DEV)
    returned = torch.mm(da, db, out=base.t())
    assert returned.data_ptr() == base.data_ptr() and returned.stride() == (1, 4)
    expect(base, (a @ b).t())
    # An out of another dtype is refused, as on the CPU.
    with pytest.raises(RuntimeError, match="Expected out tensor to have dtype float, but got "
                                           "double instead"):
        torch.mm(da, db, out=torch.empty(4, 5, dtype=torch.float64, device=DEV))
    with pytest.raises(RuntimeError, match="both arguments to matmul need to be 2D, but they are "
                                           "3D and 2D"):
        torch.ops.aten.mm(torch.ones(2, 4, 3, device=DEV), db)
    # Operands at a storage offset, plain or transposed.
    big, wide, tall = sample(6, 3), sample(4, 5), sample(6, 3, seed=2)
    expect(torch.mm(big.to(DEV)[2:], db), big[2:] @ b)
    expect(torch.mm(da, wide.to(DEV)[1:]), a @ wide[1:])
    expect(torch.mm(da, tall.to(DEV)[1:].t()), a @ tall[1:].t())
    with pytest.raises(RuntimeError):
        torch.mm(da, torch.ones(4, 5, device=DEV))


@pytest.mark.parametrize("bias_shape", [(5,), (1, 5), (4, 5), (4, 1)])
@pytest.mark.parametrize("beta,alpha", [(1, 1), (0, 1), (0.5, 2.0)])
def test_addmm(bias_shape, beta, alpha):
    c, a, b = sample(*bias_shape, seed=2), sample(4, 6), sample(6, 5, seed=1)
    want = torch.addmm(c, a, b, beta=beta, alpha=alpha)
    expect(torch.addmm(c.to(DEV), a.to(DEV), b.to(DEV), beta=beta, alpha=alpha), want)
    bt = b.t().contiguous().to(DEV).t()
    expect(torch.addmm(c.to(DEV), a.to(DEV), bt, beta=beta, alpha=alpha), want)


@pytest.mark.parametrize("self_shape", [(1,), (5,), (1, 5), (3, 5, 5), (0,)])
def test_addmm_inplace_refuses_a_self_that_would_broadcast(self_shape):
    """In place, self is the output: the CPU refuses any shape but the product's."""
    a, b = sample(5, 4), sample(4, 5, seed=1)
    with pytest.raises(RuntimeError, match="Bad in-place call"):
        sample(*self_shape).addmm_(a, b)
    d = sample(*self_shape).to(DEV)
    with pytest.raises(RuntimeError, match="Bad in-place call"):
        d.addmm_(a.to(DEV), b.to(DEV))
    expect(d, sample(*self_shape))


def test_addmm_inplace_and_out():
    c, a, b = sample(5, 4, seed=2), sample(4, 6), sample(6, 5, seed=1)
    # A non-contiguous self gets beta * self + alpha * (a @ b) written back through its view.
    base = c.to(DEV)
    view = base.t()
    returned = view.addmm_(a.to(DEV), b.to(DEV), beta=0.5, alpha=2.0)
    assert returned.data_ptr() == base.data_ptr()
    expect(base, torch.addmm(c.t(), a, b, beta=0.5, alpha=2.0).t())
    contiguous = c.t().contiguous()
    dc = contiguous.to(DEV)
    dc.addmm_(a.to(DEV), b.to(DEV))
    expect(dc, torch.addmm(contiguous, a, b))
    out = torch.zeros(5, 4, device=DEV).t()
    torch.addmm(sample(5).to(DEV), a.to(DEV), b.to(DEV), out=out)
    expect(out, torch.addmm(sample(5), a, b))


@pytest.mark.parametrize("a_shape,b_shape", [((3, 4), (4, 5)), ((2, 3, 4), (4, 5)),
                                             ((2, 2, 3, 4), (4, 6))])
def test_matmul_and_linear(a_shape, b_shape):
    a, b = sample(*a_shape), sample(*b_shape, seed=1)
    expect(torch.matmul(a.to(DEV), b.to(DEV)), a @ b)
    w, bias = sample(b_shape[1], b_shape[0], seed=3), sample(b_shape[1], seed=4)
    expect(torch.nn.functional.linear(a.to(DEV), w.to(DEV), bias.to(DEV)),
           torch.nn.functional.linear(a, w, bias))
    expect(torch.nn.functional.linear(a.to(DEV), w.to(DEV)), torch.nn.functional.linear(a, w))


# Extents on both sides of the device's blocks (64 x 256 outputs, K steps of 128 on PoCL's CPU
# device; single rows or columns and smaller blocks for small problems), in float and half.
BLOCK_EDGE_SHAPES = [(1, 1, 1), (1, 300, 1), (1, 300, 520), (520, 300, 1), (61, 67, 131),
                     (63, 127, 255), (64, 128, 256), (65, 129, 257), (130, 257, 300)]


def close_to_cpu(got, a, b):
    """The device sums in float in another order than the CPU: allow for K roundings."""
    want = ref_mm(a, b) if a.dim() == 2 and b.dim() == 2 else torch.matmul(
        a.float(), b.float()).to(a.dtype)
    assert got.device.type == DEV and got.dtype == want.dtype and got.shape == want.shape
    tol = 2e-3 if a.dtype == torch.float16 else 1e-5 * a.shape[-1] ** 0.5
    torch.testing.assert_close(got.cpu(), want, rtol=tol, atol=tol)


@pytest.mark.parametrize("m,k,n", BLOCK_EDGE_SHAPES, ids=str)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=str)
@pytest.mark.parametrize("ta,tb", [(False, False), (True, False), (False, True), (True, True)])
def test_mm_across_block_edges(m, k, n, dtype, ta, tb):
    a, b = sample(m, k, dtype=dtype), sample(k, n, dtype=dtype, seed=1)
    da = a.t().contiguous().to(DEV).t() if ta else a.to(DEV)
    db = b.t().contiguous().to(DEV).t() if tb else b.to(DEV)
    close_to_cpu(torch.mm(da, db), a, b)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=str)
@pytest.mark.parametrize("a_shape", [(3, 70, 131), (2, 3, 65, 129)], ids=str)
def test_matmul_batches_across_block_edges(a_shape, dtype):
    a, b = sample(*a_shape, dtype=dtype), sample(a_shape[-1], 257, dtype=dtype, seed=1)
    close_to_cpu(torch.matmul(a.to(DEV), b.to(DEV)), a, b)


U8, I8, I64 = torch.uint8, torch.int8, torch.int64
FMAX = torch.finfo(torch.float32).max
DMAX = torch.finfo(torch.float64).max


def ints(*sizes, dtype, seed=0):
    gen = torch.Generator().manual_seed(seed)
    low = 0 if dtype == U8 else -4
    return torch.randint(low, 5, sizes, generator=gen).to(dtype)


def self_term(value, dtype):
    """A 3 x 4 self that is `value` everywhere but one ordinary column."""
    t = torch.full((3, 4), value, dtype=dtype)
    t[:, 0] = 1.5
    return t


def int_row(name, dtype, beta, alpha, self_shape=(2, 3)):
    return (name, lambda: (ints(*self_shape, dtype=dtype), ints(2, 4, dtype=dtype, seed=1),
                           ints(4, 3, dtype=dtype, seed=2), beta, alpha))


def no_products_row(name, dtype, m, n, beta):
    return (name, lambda: (torch.ones(1, dtype=dtype), torch.ones(m, 0, dtype=dtype),
                           torch.ones(0, n, dtype=dtype), beta, 1))


# Each row: (self, mat1, mat2, beta, alpha), run on both devices; the same values or the same
# exception class. Integral products take alpha and beta truncated to their own type (beta 0.5
# is 0), refusing one beyond it; a self that does not expand to the product's 2-D shape is
# refused; a floating input term beyond the range meets an infinite product as the exact sum
# does (inf, not NaN).
ADDMM_ROWS = [
    int_row("uint8 beta 0.5 alpha 0", U8, 0.5, 0),
    int_row("int8 beta 0.5 alpha 0", I8, 0.5, 0),
    int_row("uint8 beta -1 alpha 0", U8, -1, 0),
    int_row("uint8 beta -1 alpha -1", U8, -1, -1),
    int_row("int8 beta 1.7 alpha 2.9, a row of self", I8, 1.7, 2.9, self_shape=(3,)),
    int_row("int8 beta -1.5 alpha 0.5", I8, -1.5, 0.5),
    int_row("int64 beta 2.5 alpha 0", I64, 2.5, 0),
    int_row("uint8 beta 300", U8, 300, 1),
    int_row("uint8 beta -1.5", U8, -1.5, 1),
    int_row("int8 alpha -129", I8, 1, -129),
    ("3-D self with a leading 2", lambda: (sample(2, 1, 3), sample(2, 4), sample(4, 3, seed=1),
                                           1, 1)),
    ("3-D self with a leading 1", lambda: (sample(1, 2, 3), sample(2, 4), sample(4, 3, seed=1),
                                           0.5, 1)),
    ("3-D self without elements", lambda: (torch.zeros(2, 1, 0, dtype=torch.float64),
                                           torch.ones(1, 3, dtype=torch.float64),
                                           torch.ones(3, 0, dtype=torch.float64), 1, 1)),
    # Without products the input is scaled by beta in its own dtype, refused where beta's type
    # does not cast to it, but only for a result with elements.
    no_products_row("bool, no products, empty result", torch.bool, 0, 2, 1),
    no_products_row("bool, no products, empty result of rows", torch.bool, 2, 0, 2),
    no_products_row("bool, no products, integer beta", torch.bool, 2, 2, 1),
    no_products_row("int32, no products, empty result, beta 0.5", torch.int32, 0, 2, 0.5),
    no_products_row("int32, no products, beta 0.5", torch.int32, 2, 2, 0.5),
    # Without products beta scales the input in its own dtype: int64 exactly, beta rounded to a
    # half or float first (1e5 is a half inf, 1e300 a float inf meeting 0), never refused.
    ("int64 past float's precision, no products", lambda: (
        torch.full((1, 3), 2**31 - 1), torch.ones(2, 0, dtype=torch.int64),
        torch.ones(0, 3, dtype=torch.int64), 2, -2)),
    ("int64 wrapping, no products", lambda: (
        torch.full((3,), 2**62), torch.ones(2, 0, dtype=torch.int64),
        torch.ones(0, 3, dtype=torch.int64), 3, 1)),
    ("half beta 1e5, no products", lambda: (
        torch.tensor([3.0, 1e-5], dtype=torch.float16), torch.ones(2, 0, dtype=torch.float16),
        torch.ones(0, 2, dtype=torch.float16), 1e5, 1)),
    ("half beta 0.1, no products", lambda: (
        torch.tensor([3.0, -7.0], dtype=torch.float16), torch.ones(2, 0, dtype=torch.float16),
        torch.ones(0, 2, dtype=torch.float16), 0.1, 1)),
    ("float beta 1e300 alpha 1e300, no products", lambda: (
        torch.tensor([0.0, 1.0, -2.0]), torch.ones(2, 0), torch.ones(0, 3), 1e300, 1e300)),
    ("self that does not broadcast", lambda: (sample(4), sample(2, 4), sample(4, 3, seed=1), 1, 1)),
    ("float -max self, infinite product", lambda: (
        self_term(-FMAX, torch.float32),
        torch.tensor([[88.8, 1.0], [2.0, 0.5], [-1.0, 1.0]]),
        torch.tensor([[-FMAX, 1.0, -FMAX, 0.5], [1.0, float("inf"), 2.0, 1.0]]), 2, -2)),
    ("float max self, alpha 0.5", lambda: (
        self_term(FMAX, torch.float32), torch.tensor([[1.0], [-2.0], [0.5]]),
        torch.tensor([[1.0, -float("inf"), float("inf"), 3.0]]), 2, 0.5)),
    ("double -max self, infinite product", lambda: (
        self_term(-DMAX, torch.float64),
        torch.tensor([[float("inf"), 1.0], [1.0, 2.0], [-1.0, 1.0]], dtype=torch.float64),
        torch.tensor([[1.1, 1.0, 1.0, 1.0], [1.0, float("inf"), -float("inf"), 2.0]],
                     dtype=torch.float64), 2, 0.5)),
    ("double max self, NaN product", lambda: (
        self_term(DMAX, torch.float64), torch.tensor([[float("nan")], [1.0], [0.0]],
                                                     dtype=torch.float64),
        torch.tensor([[1.0, 2.0, float("inf"), 3.0]], dtype=torch.float64), 2, 1)),
    # no products: beta * self alone, exact in an integral dtype (and alpha never meets the
    # empty sum)
    ("int32 self, no products", lambda: (
        torch.tensor([[1073741823, -1073741824]], dtype=torch.int32),
        torch.ones(1, 0, dtype=torch.int32), torch.ones(0, 2, dtype=torch.int32), 3, 1)),
    ("float self, no products, infinite alpha", lambda: (
        torch.tensor([[1.5, float("nan")]]), torch.ones(1, 0), torch.ones(0, 2), 0.5,
        float("inf"))),
]


def addmm_outcome(make, dev, form):
    s, a, b, beta, alpha = make()
    s, a, b = s.to(dev), a.to(dev), b.to(dev)
    try:
        if form == "out":
            out = torch.full((0,), 7, dtype=s.dtype, device=dev)
            torch.ops.aten.addmm.out(s, a, b, beta=beta, alpha=alpha, out=out)
            return "ok", out.cpu()
        return "ok", torch.addmm(s, a, b, beta=beta, alpha=alpha).cpu()
    except RuntimeError as e:
        return RuntimeError, str(e)


@pytest.mark.parametrize("name,make", ADDMM_ROWS, ids=[r[0] for r in ADDMM_ROWS])
@pytest.mark.parametrize("form", ["functional", "out"])
def test_addmm_scalars_shapes_and_range_edges(name, make, form):
    """The CPU's result; where that is NaN or an infinity the device may give the result of the
    CPU's main kernels' order instead (in_order_product: the CPU's library rounds beta * self and
    each product apart on some processors)."""
    want_kind, want = addmm_outcome(make, "cpu", form)
    got_kind, got = addmm_outcome(make, DEV, form)
    assert got_kind == want_kind, f"cpu: {want}\nnyx: {got}"
    if want_kind == "ok":
        if want.is_floating_point() and got.shape == want.shape:
            s, a, b, beta, alpha = make()
            ordered = in_order_product(a, b, s, beta, alpha)
            if ordered is not None:
                same = lambda u, v: (u == v) | (u.isnan() & v.isnan())  # noqa: E731
                other = ~want.isfinite() & ~same(got, want) & same(got, ordered)
                want = torch.where(other, got, want)
        torch.testing.assert_close(got, want, rtol=1e-6, atol=0, equal_nan=True)


# A float product whose sum passes the range while alpha * sum does not: the exact value is
# finite, and the device gives it in every layout. (The CPU's product gives inf or the finite
# value depending on the operands' layouts and sizes, so the reference is the float64 sum.)
@pytest.mark.parametrize("ta,tb", [(False, False), (True, False), (False, True), (True, True)])
@pytest.mark.parametrize("m,k,n", [(1, 2, 1), (5, 2, 64), (17, 33, 9)], ids=str)
@pytest.mark.parametrize("alpha,beta", [(0.5, 0), (-0.25, 1), (0.1, 2)])
def test_addmm_scaled_down_sum_past_the_range(ta, tb, m, k, n, alpha, beta):
    a, b = sample(m, k), sample(k, n, seed=1)
    a[:, :2] = 1.0
    b[:2] = FMAX * 0.6  # the first two terms sum to 1.2 * FMAX
    c = sample(m, n, seed=2)
    want = (alpha * (a.double() @ b.double()) + beta * c.double()).float()
    assert want.isfinite().all()
    da = a.t().contiguous().to(DEV).t() if ta else a.to(DEV)
    db = b.t().contiguous().to(DEV).t() if tb else b.to(DEV)
    got = torch.addmm(c.to(DEV), da, db, beta=beta, alpha=alpha)
    torch.testing.assert_close(got.cpu(), want, rtol=k * 2e-7, atol=0)


# alpha * (mat1 @ mat2) alone past the range beside an input that brings the sum back within it
# (-max + 2 * max): the exact sum, max, not the infinity of the product's term; where the sum
# itself passes the range, the infinity. (The CPU's product gives the exact sum or the infinity
# depending on the dtype and the layouts.)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("m,k,n", [(2, 1, 3), (17, 33, 9), (64, 5, 70)], ids=str)
@pytest.mark.parametrize("form", ["functional", "out", "inplace"])
def test_addmm_product_term_past_the_range_beside_the_input(dtype, m, k, n, form):
    import numpy
    top = torch.finfo(dtype).max
    a = torch.zeros(m, k, dtype=dtype)
    a[:, 0] = 1.0
    a[1, 0] = 0.5
    b = torch.zeros(k, n, dtype=dtype)
    b[0] = top
    b[0, 1] = -top
    b[-1, 2] = 3.0
    c = torch.full((m, n), -top, dtype=dtype)
    c[0, 1] = 1.5
    c[1] = top
    wide = lambda t: t.numpy().astype(numpy.longdouble)  # noqa: E731
    with numpy.errstate(over="ignore"):
        want = torch.from_numpy((wide(c) + 2 * (wide(a) @ wide(b))).astype(numpy.float64))
    want = want.to(dtype)
    assert want[0, 0] == top and want[0, 1] == -math.inf and want[1, 0] == math.inf
    dc, da, db = c.to(DEV), a.to(DEV), b.to(DEV)
    if form == "out":
        got = torch.full((0,), 7, dtype=dtype, device=DEV)
        torch.ops.aten.addmm.out(dc, da, db, beta=1, alpha=2, out=got)
    elif form == "inplace":
        got = dc.addmm_(da, db, beta=1, alpha=2)
    else:
        got = torch.addmm(dc, da, db, beta=1, alpha=2)
    torch.testing.assert_close(got.cpu(), want, rtol=0, atol=0)


def overflowing_rows(m, k, n, dtype):
    """Operands whose first rows hold an infinite term and a term past the range (max * -1.9):
    in row 0's even columns the infinity comes first, in row 1's odd columns the overflowing
    product does; row 2's first column is a sum that is exact only when each product enters it
    unrounded (-1, then (1 + eps)(1 - eps))."""
    big, eps = torch.finfo(dtype).max, torch.finfo(dtype).eps
    a, b = sample(m, k, dtype=dtype), sample(k, n, dtype=dtype, seed=1)
    p, q = k // 3, 2 * k // 3  # apart: different lanes where a kernel splits k into vectors
    b[p, ::2], b[q, ::2] = 1.0, -1.9
    b[p, 1::2], b[q, 1::2] = -1.9, 1.0
    a[0, p], a[0, q] = float("inf"), big
    if m > 1:
        a[1, p], a[1, q] = big, float("inf")
    if m > 2 and k > 2:
        a[2] = 0.0
        a[2, 0], b[0, 0] = -1.0, 1.0
        a[2, q - 1], b[q - 1, 0] = 1 + eps, 1 - eps
    return a, b


# A float sum takes each product unrounded, in order of k, as the CPU's main kernels do: inf
# followed by a product past the range stays inf; the other order is inf - inf. Every kernel (dot
# products, panels, blocks; the widths of their vectors and their leftovers) must give those NaN
# and inf positions. (The CPU's library rounds each product apart in some shapes on some
# processors: NaN for the first order too. The reference is that order itself.)
@pytest.mark.parametrize("m,k,n", [(1, 2, 1), (3, 17, 5), (5, 33, 64), (70, 100, 9),
                                   (67, 129, 131), (130, 250, 257)], ids=str)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("ta,tb", [(False, False), (True, False), (False, True), (True, True)])
def test_mm_products_past_the_range_meet_infinities_in_order(m, k, n, dtype, ta, tb):
    a, b = overflowing_rows(m, k, n, dtype)
    c = sample(m, n, dtype=dtype, seed=3)
    want = in_order_product(a, b)
    assert want[0, ::2].isposinf().all()
    if m > 1 and n > 1:
        assert want[1, 1::2].isnan().all()
    da = a.t().contiguous().to(DEV).t() if ta else a.to(DEV)
    db = b.t().contiguous().to(DEV).t() if tb else b.to(DEV)
    tol = k * 1e-6
    torch.testing.assert_close(torch.mm(da, db).cpu(), want, rtol=tol, atol=tol, equal_nan=True)
    torch.testing.assert_close(torch.addmm(c.to(DEV), da, db, beta=0.5).cpu(),
                               in_order_product(a, b, c, 0.5), rtol=tol, atol=tol, equal_nan=True)
