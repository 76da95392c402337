"""mm, addmm, matmul and linear against CPU: transposed operands without copies, broadcasting
batches and biases, out= forms, dtypes and the refusals."""

import pytest
import torch

import lumo  # noqa: F401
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
